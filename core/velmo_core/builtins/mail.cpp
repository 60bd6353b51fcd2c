/*
 * Checks a mail before it goes out and the admin's mail settings before they are stored, turns
 * both into JSON, and sorts the errors SES returns into the store's error codes. The functions
 * keep no state between calls, and a check stops at its first failure, so the order of the tests
 * decides which message the caller sees. Settings pass through `check_settings` on the way in,
 * which trims and validates them, and through `settings_of` on the way out, which only parses
 * them.
 */
#include "velmo_core/builtins/mail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "velmo_core/text.hpp"

namespace velmo_core::builtins::mail {

namespace {

using store::Code;
using store::Error;

// U+0000 to U+001F and U+007F to U+009F, line breaks and tabs included.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Decoding moves `i` on by a whole code point. Testing single bytes would refuse ordinary
    // letters: É is C3 89 in UTF-8, and 0x89 alone falls in the control range.
    const char32_t c = text::next_code_point(s, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

// An absent text becomes null, so a mail's object has the same keys whatever is set.
json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

bool lower_letters(std::string_view s) {
  // `all_of` is true for an empty range, hence the separate test for empty.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

void to_json(json::Value& out, const Attached& a) {
  out = json::Value::object();
  out["name"] = a.name;
  out["contentType"] = a.content_type;
  out["data"] = a.data;
}

void to_json(json::Value& out, const Mail& m) {
  out = json::Value::object();
  out["from"] = optional_text(m.from);
  out["to"] = m.to;
  out["cc"] = m.cc;
  out["bcc"] = m.bcc;
  out["replyTo"] = optional_text(m.reply_to);
  out["subject"] = m.subject;
  out["text"] = optional_text(m.text);
  out["html"] = optional_text(m.html);
  json::Value attachments = json::Value::array();
  for (const Attached& a : m.attachments) attachments.push_back(a);
  out["attachments"] = std::move(attachments);
}

// Unlike a mail's absent texts, absent settings leave no key at all, so the stored object holds
// only what was set.
void to_json(json::Value& out, const Settings& s) {
  out = json::Value::object();
  if (s.from) out["from"] = *s.from;
  if (s.region) out["region"] = *s.region;
  if (s.daily_messages) out["dailyMessages"] = *s.daily_messages;
}

store::Outcome<void> Mail::check() const {
  if (to.empty()) return err(Error::invalid("a message goes `to` someone"));
  // The limit covers the three lists together, and an address given twice counts twice.
  if (to.size() + cc.size() + bcc.size() > max_recipients) {
    return err(Error::invalid(
        fmt::format("a message has {} recipients at most: send several", max_recipients)));
  }
  const std::pair<const std::vector<std::string>*, std::string_view> lists[] = {
      {&to, "to"}, {&cc, "cc"}, {&bcc, "bcc"}};
  for (const auto& [list, label] : lists) {
    for (const std::string& address : *list) VELMO_CHECK(mailbox(address, label));
  }
  if (reply_to) VELMO_CHECK(mailbox(*reply_to, "reply_to"));
  if (from) VELMO_CHECK(mailbox(*from, "the sender"));
  if (text::trim(subject).empty()) return err(Error::invalid("a message has a subject"));
  // The control test sees the subject untrimmed, so a line break at either end is refused too and
  // cannot split the mail's header.
  if (has_control(subject) || subject.size() > max_subject) {
    return err(Error::invalid("a subject is one line, of 998 characters at most"));
  }
  if (!text && !html) return err(Error::invalid("a message has a `text`, an `html`, or both"));
  if ((text && text->size() > max_body) || (html && html->size() > max_body)) {
    return err(Error::invalid("a message's text is 1 MB at most"));
  }
  if (attachments.size() > max_attachments) {
    return err(
        Error::invalid(fmt::format("a message has {} attachments at most", max_attachments)));
  }
  std::uint64_t estimate = 0;
  // Sized as Base64 without decoding: four characters carry three bytes, so 8 characters count as
  // 6. Padding is counted as data, which puts the estimate up to two bytes over for each file.
  for (const Attached& a : attachments) estimate += a.data.size() / 4 * 3;
  if (estimate > max_attachment_bytes) {
    return err(Error::invalid(fmt::format("a message's attachments are {} MB at most together",
                                          max_attachment_bytes >> 20)));
  }
  for (const Attached& a : attachments) {
    // Both separators are refused on any platform, so a name cannot carry a folder.
    if (has_control(a.name) || a.name.find_first_of("/\\") != std::string::npos) {
      return err(Error::invalid(fmt::format("{}: not a file's name", text::quoted(a.name))));
    }
  }
  return {};
}

// Leaves out the sender, the reply address, both bodies and the attachments' data; only the names
// of the files remain.
json::Value Mail::summary() const {
  json::Value out = json::Value::object();
  out["to"] = to;
  out["cc"] = cc;
  out["bcc"] = bcc;
  out["subject"] = subject;
  json::Value names = json::Value::array();
  for (const Attached& a : attachments) names.push_back(a.name);
  out["attachments"] = std::move(names);
  return out;
}

std::string content_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types = {{
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
      {"ics", "text/calendar"},
      {"zip", "application/zip"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  }};
  const std::size_t dot = name.rfind('.');
  // Covers a name without a dot and one ending in a dot. Only the last extension counts:
  // "a.tar.gz" is looked up as "gz", which is not in the table.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [ext, type] : types) {
    if (ext == extension) return std::string(type);
  }
  return "application/octet-stream";
}

Result<Settings, std::string> settings_of(const json::Value& stored) {
  // Nothing stored yet, null included, reads as settings with every field absent rather than as an
  // error.
  if (!stored.is_object() || stored.empty()) return Settings{};
  auto read = json::from_value<Settings>(stored);
  if (!read) return err(read.error().text());
  return std::move(read).value();
}

// Accepts two lower-case words and a number from 0 to 255, joined by dashes. "eu-west-3" splits
// into "eu", "west" and "3".
bool region_form(std::string_view region) {
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dash = region.find('-', from);
    const std::string_view piece = region.substr(from, dash - from);
    // Tested before the store, so a fourth piece ends the search instead of writing past the
    // array.
    if (count == pieces.size()) return false;
    pieces[count++] = piece;
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (count != 3 || !lower_letters(pieces[0]) || !lower_letters(pieces[1])) return false;
  std::string_view number = pieces[2];
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.size() > 16) return false;
  std::uint32_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Stopping at each digit keeps the sum from overflowing: it never exceeds 255 * 10 + 9. "256"
    // fails at its last digit, while "+003" passes as 3.
    if (value > 255) return false;
  }
  return true;
}

store::Outcome<json::Value> check_settings(const json::Value& value) {
  auto read = json::from_value<Settings>(value);
  if (!read) {
    return err(Error::invalid(fmt::format("the settings of `mail`: {}", read.error().text())));
  }
  Settings s = std::move(read).value();
  auto trimmed = [](std::optional<std::string>& field) {
    if (!field) return;
    std::string kept(text::trim(*field));
    if (kept.empty()) {
      field.reset();
    } else {
      *field = std::move(kept);
    }
  };
  // Trimming comes before the checks, so a blank field counts as not given instead of being
  // refused as malformed.
  trimmed(s.from);
  trimmed(s.region);
  if (s.from) VELMO_CHECK(mailbox(*s.from, "the sender"));
  if (s.region && !region_form(*s.region)) {
    return err(Error::invalid(
        fmt::format("{} is not an AWS region: `eu-west-3`", text::quoted(*s.region))));
  }
  return json::Value(s);
}

store::Error refusal(const aws::SesError& e) {
  static constexpr std::string_view keys =
      "SES refused the app's keys (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY): ";
  const std::string& message = e.message;
  // Passing troubles come first: no status at all, throttling and server errors become
  // `unavailable`, whatever else the error says. A throttling code counts even with status 400.
  if (!e.status || *e.status == 429 || *e.status >= 500 || e.code == "TooManyRequestsException" ||
      e.code == "LimitExceededException") {
    return Error(Code::unavailable, "SES: " + message);
  }
  if (*e.status == 403) return Error(Code::permission_denied, std::string(keys) + message);
  // The same trouble with the keys, told by its code when the status is not 403.
  if (e.code == "InvalidClientTokenId" || e.code == "SignatureDoesNotMatch" ||
      e.code == "UnrecognizedClientException") {
    return Error(Code::permission_denied, std::string(keys) + message);
  }
  // Here the keys were accepted but the account or the sender may not send, so the message does
  // not blame the keys.
  if (e.code == "MessageRejected" || e.code == "SendingPausedException" ||
      e.code == "AccountSuspendedException" || e.code == "MailFromDomainNotVerifiedException") {
    return Error(Code::permission_denied, "SES: " + message);
  }
  return Error(Code::invalid_argument, "SES: " + message);
}

}  // namespace velmo_core::builtins::mail
