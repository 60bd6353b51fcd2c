/*
 * Sends one raw MIME message through SES and reads the outcome. send_raw has request build and
 * sign the exchange, awaits it, and passes the status and body to answer, which gives the message
 * id or a SesError. The signature covers the body and the date, so request hands the same texts to
 * the signing and to the HTTP request. Texts taken from an answer or from the HTTP client pass
 * through masked first.
 */
#include "velmo_core/aws/ses.hpp"

#include <chrono>

#include "velmo_core/aws/sign.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::aws {

namespace {

using namespace std::chrono_literals;

// The key is written as it stands, so it must need no JSON escaping; the list's entries get their
// quotes and escapes from json::dump. An empty list gives "key":[].
void append_list(std::string& out, std::string_view key, const std::vector<std::string>& list) {
  out += '"';
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += json::dump(json::Value(list[i]));
  }
  out += ']';
}

// Written by hand rather than through a JSON value: the raw message is
// most of the body, and a value would hold its Base64 twice more.
std::string body_of(const Destination& d, std::string_view raw) {
  std::string out;
  // Base64 makes 4 characters of every 3 bytes begun: 10 bytes need (10 + 2) / 3 * 4 = 16. The 256
  // are for the JSON around it; long address lists just make the string grow.
  out.reserve((raw.size() + 2) / 3 * 4 + 256);
  out += "{\"Destination\":{";
  append_list(out, "ToAddresses", d.to);
  out += ',';
  append_list(out, "CcAddresses", d.cc);
  out += ',';
  append_list(out, "BccAddresses", d.bcc);
  out += "},\"Content\":{\"Raw\":{\"Data\":\"";
  // The Base64 alphabet holds nothing that JSON must escape, so the text can stand between the
  // quotes directly.
  out += base64::encode(raw);
  out += "\"}}}";
  return out;
}

std::string masked(std::string text, const std::string& secret) {
  // An empty secret would match at every position without moving `from`, and the loop would never
  // end.
  if (secret.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(secret, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from).append("[secret]");
    // Goes on behind the match, so the inserted "[secret]" is never searched itself.
    from = at + secret.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The pointer leads into `answer` and holds only as long as that value does. A missing key, a
// value that is not a string and an answer that is not an object all give nullptr.
const std::string* string_at(const json::Value& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  const auto found = answer.find(key);
  if (found == answer.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// Counts code points rather than bytes, so the cut never falls inside a multi-byte character.
std::string first_characters(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) text::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

}  // namespace

std::string Ses::host() const {
  return "email." + region + ".amazonaws.com";
}

http::Request Ses::request(const Destination& destination, std::string_view raw,
                           std::uint64_t seconds) const {
  const std::string host_name = host();
  const std::string date = amz_date(seconds);
  std::string body = body_of(destination, raw);
  // sign_v4 signs the headers in the order given, so they stand here already sorted by name. The
  // array holds views: host_name and date must outlive the signing.
  const std::pair<std::string_view, std::string_view> signed_headers[] = {
      {"content-type", "application/json"}, {"host", host_name}, {"x-amz-date", date}};
  Signing signing;
  signing.method = "POST";
  signing.path = ses_path;
  signing.query = "";
  signing.headers = signed_headers;
  signing.body = body;
  signing.region = region;
  signing.service = "ses";
  signing.key_id = key_id;
  signing.secret = secret;
  signing.amz_date = date;
  std::string authorization = sign_v4(signing);

  // ses_path begins with a slash, so those at the end of a configured base are dropped to avoid a
  // double one.
  std::string address = base ? *base : "https://" + host_name;
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += ses_path;

  http::Request r;
  r.method = "POST";
  r.url = std::move(address);
  r.headers = {{"content-type", "application/json"},
               {"x-amz-date", date},
               {"authorization", std::move(authorization)}};
  r.body = std::move(body);
  r.timeout = 30s;
  r.connect = 10s;
  r.idle = 10s;
  r.limit = ses_answer_limit;
  return r;
}

Result<std::string, SesError> Ses::answer(int status, std::string_view body) const {
  const std::string text = text::valid_or_replaced(body);
  // The system's reader: nesting is bounded, and text that is not JSON
  // counts as null, so every field below is then missing.
  auto read = json::parse(text);
  const json::Value parsed = read ? std::move(read).value() : json::Value(nullptr);
  const auto code = static_cast<std::uint16_t>(status);
  if (status >= 200 && status <= 299) {
    if (const std::string* id = string_at(parsed, "MessageId")) return *id;
    return err(SesError{"", "SES's answer has no message id", code, false});
  }
  SesError e;
  e.status = code;
  const std::string* type = string_at(parsed, "__type");
  // "code" is looked at only when "__type" is missing or not a string.
  if (!type) type = string_at(parsed, "code");
  if (type) {
    // Keeps what follows the last '#': "some.namespace#MessageRejected" becomes "MessageRejected",
    // and a type without '#' stays whole.
    const std::size_t hash = type->rfind('#');
    e.code = hash == std::string::npos ? *type : type->substr(hash + 1);
  }
  if (const std::string* m = string_at(parsed, "message")) {
    e.message = *m;
  } else if (const std::string* m2 = string_at(parsed, "Message")) {
    e.message = *m2;
  } else {
    // With neither spelling of the field, the start of the body itself serves as the message, so
    // an answer that is not JSON still tells something.
    e.message = first_characters(text, 500);
  }
  e.message = masked(std::move(e.message), secret);
  return err(std::move(e));
}

http::Task<Result<std::string, SesError>> Ses::send_raw(const http::Client& client,
                                                        const Destination& destination,
                                                        std::string_view raw) const {
  http::Request r = request(destination, raw, time::now_seconds());
  auto sent = co_await client.send(std::move(r));
  if (sent) co_return answer(sent->status, sent->body);
  const http::Error& e = sent.error();
  // The headers came but the body did not (cut, too large, too slow): the
  // status stands, with a body that counts as empty.
  if (e.status >= 100) co_return answer(e.status, "");
  co_return err(
      SesError{"", masked("SES can't be reached: " + e.message, secret), std::nullopt, e.sent});
}

}  // namespace velmo_core::aws
