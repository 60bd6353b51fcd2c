#pragma once
// E-mail from scripts: the mail.send step's request and checks, the e-mail
// record that travels in the outbox, its MIME text (built by GMime), the
// app's mail settings, and the outbox's sender, which hands the MIME text
// to Amazon SES v2.
//
// The step (`Call::mail_message`) checks everything it can while the run
// goes on and queues a `Mail`; nothing leaves before the run commits. The
// sender reads the app's settings and secrets again when it sends, so a
// message queued before the admin changed the account goes out through the
// account of the moment.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/aws/ses.hpp"
#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/outbox/outbox.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::builtins::mail {

inline constexpr std::size_t max_recipients = 50;
inline constexpr std::size_t max_attachments = 10;
inline constexpr std::uint64_t max_attachment_bytes = 26'214'400;  // 25 MiB together
inline constexpr std::size_t max_body = 1'048'576;                 // per body
inline constexpr std::size_t max_subject = 998;                    // bytes of one header line
inline constexpr std::size_t max_mailbox = 320;
inline constexpr std::size_t max_key = 200;
inline constexpr std::uint64_t default_daily = 200;
inline constexpr std::size_t preview_bytes = 500;

// The step's arguments; any key besides these is refused.
struct Request {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::optional<std::string> reply_to;
  std::string subject;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<std::string> attachments;  // script paths: /files/..., /tmp/..., /granted/...
  std::optional<std::string> key;
};

struct Attached {
  std::string name;          // the file name the recipient sees
  std::string content_type;  // "contentType"
  std::string data;          // the bytes in padded standard Base64
};

// One parsed mailbox: the display name ("" for none) and the address.
struct Mailbox {
  std::string name;
  std::string address;
  bool operator==(const Mailbox&) const = default;
};

// One e-mail as it travels in the outbox: the payload of its message.
struct Mail {
  // The app's `from` setting when the step ran; the sender chooses the
  // From header again when it sends.
  std::optional<std::string> from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::optional<std::string> reply_to;
  std::string subject;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<Attached> attachments;

  // The first fault, as invalid-argument: recipients, their count and
  // addresses, the subject, the bodies, the attachments' number, size (by
  // their Base64) and names.
  store::Outcome<void> check() const;
  // {"to", "cc", "bcc", "subject", "attachments": [names]}.
  json::Value summary() const;
  // The whole MIME message from `from` (a mailbox text): multipart/mixed
  // with the text (or a text-and-HTML alternative) first, then the
  // attachments; CRLF lines; no Bcc header. invalid-argument for a refused
  // mailbox, no body, or attachment data or a media type that doesn't read.
  store::Outcome<std::string> mime(std::string_view from) const;
};

// The nine keys in order, absent texts as null.
void to_json(json::Value& out, const Mail& mail);
void to_json(json::Value& out, const Attached& attached);

// The app's mail settings (`service.mail`); any other key is refused.
struct Settings {
  std::optional<std::string> from;    // the sender mailbox of the app's own account
  std::optional<std::string> region;  // its SES region, "eu-west-3"
  std::optional<std::uint64_t> daily_messages;
};

// Only the keys that are set, in order.
void to_json(json::Value& out, const Settings& settings);

// The stored settings as the step and the sender read them: an object with
// at least one key is read as Settings (failing with the reader's message);
// anything else is settings with nothing set.
Result<Settings, std::string> settings_of(const json::Value& stored);

// What an admin sends, checked and normalized into what is stored: `from`
// and `region` trimmed (empty counts as absent), `from` a mailbox, `region`
// an AWS region. invalid-argument otherwise.
store::Outcome<json::Value> check_settings(const json::Value& value);

// Whether `region` has the form of an AWS region: letters-letters-number
// (lower-case letters, a number from 0 to 255, optionally after "+"). The
// region becomes part of a host name, so it is checked again when a message
// is sent.
bool region_form(std::string_view region);

// `text` parsed as exactly one mailbox (a bare address, or a display name
// and the address in angle brackets; a list or a group is refused):
// invalid-argument "{label}: {quoted} is not an e-mail address" otherwise.
// Longer than 320 bytes, a control character or ill-formed UTF-8 are
// refused without parsing.
store::Outcome<Mailbox> mailbox(std::string_view text, std::string_view label);

// The media type of a file name, by its last extension.
std::string content_type(std::string_view name);

// An SES failure as the error a delivery reports: unavailable (tried
// again) for no answer, throttling and SES's own failures; the keys message
// for 403 and refused credentials; permission-denied for refused messages
// and accounts; invalid-argument otherwise.
store::Error refusal(const aws::SesError& error);

// The outbox's sender of mail. Holds the endpoints it was made with and
// nothing else; one serves every delivery of an app.
class MailSender : public outbox::Sender {
 public:
  explicit MailSender(std::shared_ptr<const Endpoints> endpoints)
      : endpoints_(std::move(endpoints)) {}

  // Reads the payload as a Mail (internal with the reader's message when it
  // doesn't), then goes on as through_ses.
  runtime::Task<outbox::SendResult> send(std::shared_ptr<store::Store> store,
                                         const outbox::Outgoing& message) const override;
  // Settings and secrets of now, the account (the app's own or the
  // platform's), the MIME text, the SES call. A success carries
  // {"durationMs": n} as its cost detail.
  runtime::Task<outbox::SendResult> through_ses(std::shared_ptr<store::Store> store,
                                                const Mail& mail) const;

 private:
  std::shared_ptr<const Endpoints> endpoints_;
};

}  // namespace velmo_core::builtins::mail

namespace velmo_core::json {

template <>
struct Read<builtins::mail::Request> {
  static void read(Reader& r, builtins::mail::Request& out) {
    r.record("Request", Unknown::refuse, required("to", out.to), defaulted("cc", out.cc),
             defaulted("bcc", out.bcc), optional("replyTo", out.reply_to),
             required("subject", out.subject), optional("text", out.text),
             optional("html", out.html), defaulted("attachments", out.attachments),
             optional("key", out.key));
  }
};

template <>
struct Read<builtins::mail::Attached> {
  static void read(Reader& r, builtins::mail::Attached& out) {
    r.record("Attached", Unknown::skip, required("name", out.name),
             required("contentType", out.content_type), required("data", out.data));
  }
};

template <>
struct Read<builtins::mail::Mail> {
  static void read(Reader& r, builtins::mail::Mail& out) {
    r.record("Mail", Unknown::skip, optional("from", out.from), required("to", out.to),
             defaulted("cc", out.cc), defaulted("bcc", out.bcc), optional("replyTo", out.reply_to),
             required("subject", out.subject), optional("text", out.text),
             optional("html", out.html), defaulted("attachments", out.attachments));
  }
};

template <>
struct Read<builtins::mail::Settings> {
  static void read(Reader& r, builtins::mail::Settings& out) {
    r.record("Settings", Unknown::refuse, optional("from", out.from),
             optional("region", out.region), optional("dailyMessages", out.daily_messages));
  }
};

}  // namespace velmo_core::json
