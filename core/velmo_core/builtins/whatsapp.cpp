/*
 * Queues WhatsApp messages during a run and later posts them to the Cloud API.
 * `Call::whatsapp_message` reads a script's arguments, brings the number to one form, checks the
 * message, the settings, the token and the day's count, and packs the message as JSON into an
 * `outbox::Outgoing`. `WhatsappSender::send` reads that payload back into a `Message`, loads the
 * settings and the token anew and posts the body built from it. The payload is the only link
 * between the two halves, so the `Message` reader and its `to_json` must agree on the keys. Error
 * answers of the service pass through `refusal`, which maps them to the store's error codes.
 */
#include "velmo_core/builtins/whatsapp.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "velmo_core/builtins/call.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/logs/redact.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::json {

// An unknown key is refused, so a misspelt "txt" is an error the script sees, not a message
// without its text. That a call gives a text or a template, not both, is left to `Message::check`.
void Read<builtins::whatsapp::Request>::read(Reader& r, builtins::whatsapp::Request& out) {
  r.record("Request", Unknown::refuse, required("to", out.to), optional("text", out.text),
           optional("template", out.template_), optional("language", out.language),
           defaulted("params", out.params), optional("key", out.key));
}

// Reads the payload that `to_json` wrote when the message was queued. Unknown keys are skipped
// here, unlike in the script's request, so a payload with more keys still reads. The request's
// `key` isn't among them: it travels in the `Outgoing` itself.
void Read<builtins::whatsapp::Message>::read(Reader& r, builtins::whatsapp::Message& out) {
  r.record("Message", Unknown::skip, required("to", out.to), optional("text", out.text),
           optional("template", out.template_), optional("language", out.language),
           defaulted("params", out.params));
}

// Both keys are optional, so an empty object reads as nothing set. An unknown key fails the read,
// for an admin's input and for stored settings alike.
void Read<builtins::whatsapp::Settings>::read(Reader& r, builtins::whatsapp::Settings& out) {
  r.record("Settings", Unknown::refuse, optional("phoneNumberId", out.phone_number_id),
           optional("dailyMessages", out.daily_messages));
}

}  // namespace velmo_core::json

namespace velmo_core::builtins::whatsapp {

using store::Code;
using store::Error;

namespace {

// Counted in code points; the limits on names, languages, parameters and keys below are compared
// with `size()`, so in bytes.
constexpr std::size_t text_limit = 4096;
constexpr std::size_t template_name_limit = 512;
constexpr std::size_t language_limit = 8;
constexpr std::size_t params_limit = 20;
constexpr std::size_t param_limit = 1024;
constexpr std::size_t key_limit = 200;
constexpr std::size_t preview_limit = 500;
constexpr std::size_t sending_number_limit = 32;
constexpr std::uint32_t per_run = 50;
// 1,048,576 bytes. `send` treats an answer past it as a status with an empty body.
constexpr std::size_t answer_limit = 1 << 20;
constexpr std::chrono::milliseconds send_timeout{20'000};

// True for an empty string, so callers must test for emptiness or length themselves.
bool ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

json::Value text_or_null(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

}  // namespace

// Drops the separators, then wants "+" or "00" before the country code. "+33 (6) 12-34-56-78" and
// "0033 6 12 34 56 78" both give "+33612345678", while "06 12 34 56 78" is refused, since nothing
// tells its country.
store::Outcome<std::string> e164(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') continue;
    // U+00A0, the no-break space, as UTF-8.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      // Steps onto the pair's second byte; the loop's own increment then moves past it.
      ++i;
      continue;
    }
    kept.push_back(c);
  }
  // Quotes the text as the script gave it, not the stripped form, so its writer recognizes it.
  auto no_country = [&] {
    return err(Error::invalid(fmt::format(
        "{}: give the number with its country code, `+33612345678`", text::quoted(text))));
  };
  std::string_view rest = kept;
  if (rest.empty()) return no_country();
  if (rest.front() == '+') {
    rest.remove_prefix(1);
  } else if (rest.starts_with("00")) {
    rest.remove_prefix(2);
  } else {
    return no_country();
  }
  // The length is that of the digits without their prefix: "+1234567" has 7 and is refused. Any
  // letter or second "+" that was kept fails the digit test, and a third leading zero after "00"
  // fails the last one. The size test comes first, so `front()` never meets an empty view.
  if (rest.size() < 8 || rest.size() > 15 || !ascii_digits(rest) || rest.front() == '0') {
    return err(Error::invalid(fmt::format("{} is not a phone number", text::quoted(text))));
  }
  return "+" + std::string(rest);
}

// Stops at the first fault. For a text, `language` and `params` aren't looked at, and `body`
// doesn't send them either. `to` isn't checked here: the step passes it through `e164` beforehand.
store::Outcome<void> Message::check() const {
  // Equal means both are given or neither is; one comparison refuses both cases.
  if (text.has_value() == template_.has_value()) {
    return err(Error::invalid("a message is a text, or a template"));
  }
  if (text) {
    // Blankness is judged on the trimmed text but the length on the whole, because the text is
    // sent untrimmed and its outer spaces count.
    if (text::trim(*text).empty() || text::code_points(*text) > text_limit) {
      return err(Error::invalid(fmt::format("a WhatsApp text is 1 to {} characters", text_limit)));
    }
    return {};
  }
  const std::string& name = *template_;
  bool name_ok = !name.empty() && name.size() <= template_name_limit;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) name_ok = false;
  }
  if (!name_ok) {
    return err(Error::invalid(
        fmt::format("{} is not a template's name: `appointment_reminder`", text::quoted(name))));
  }
  // A template without a language fails here, so a checked template message has a code to put in
  // its body.
  bool language_ok = language && !language->empty() && language->size() <= language_limit;
  if (language) {
    for (char c : *language) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) language_ok = false;
    }
  }
  if (!language_ok) {
    return err(Error::invalid("a template's language is its code, as approved: `fr`, `en_US`"));
  }
  // No parameters at all is fine, for a template without placeholders; an empty one among them is
  // not.
  bool params_ok = params.size() <= params_limit;
  for (const auto& p : params) {
    if (p.empty() || p.size() > param_limit) params_ok = false;
  }
  if (!params_ok) {
    return err(Error::invalid(
        fmt::format("a template takes {} parameters at most, each a text", params_limit)));
  }
  return {};
}

// Expects a message that passed `check`: with a text set, the template is ignored.
json::Value Message::body() const {
  // The body carries the number without its plus: "+33612345678" goes out as "33612345678".
  std::string_view digits = to;
  while (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  json::Value out = json::Value::object();
  out["messaging_product"] = "whatsapp";
  if (text) {
    out["recipient_type"] = "individual";
    out["to"] = digits;
    out["type"] = "text";
    json::Value t = json::Value::object();
    t["preview_url"] = false;
    t["body"] = *text;
    out["text"] = std::move(t);
    return out;
  }
  out["to"] = digits;
  out["type"] = "template";
  json::Value t = json::Value::object();
  t["name"] = template_.value_or("");
  t["language"] = json::Value{{"code", text_or_null(language)}};
  // The parameters are sent by position, so their order in `params` must be kept. Without any, the
  // whole "components" key is left out.
  if (!params.empty()) {
    json::Value parameters = json::Value::array();
    for (const auto& p : params) parameters.push_back({{"type", "text"}, {"text", p}});
    json::Value component = json::Value::object();
    component["type"] = "body";
    component["parameters"] = std::move(parameters);
    t["components"] = json::Value::array({std::move(component)});
  }
  out["template"] = std::move(t);
  return out;
}

// Leaves out the text and the template's parameters, so the message's content doesn't show here; a
// text is shown, cut, by `preview`.
json::Value Message::summary() const {
  json::Value out = json::Value::object();
  out["to"] = to;
  out["template"] = text_or_null(template_);
  out["language"] = text_or_null(language);
  return out;
}

std::optional<std::string> Message::preview() const {
  if (!text) return std::nullopt;
  return logs::truncate(*text, preview_limit);
}

// Writes the form the `Message` reader takes back at delivery. Renaming a key here means renaming
// it there too, and messages already queued would still carry the old one.
void to_json(json::Value& out, const Message& message) {
  out = json::Value::object();
  out["to"] = message.to;
  out["text"] = text_or_null(message.text);
  out["template"] = text_or_null(message.template_);
  out["language"] = text_or_null(message.language);
  out["params"] = message.params;
}

// The view points into `phone_number_id`, so it must not outlive these settings or a change to
// them. The test for emptiness is needed because `ascii_digits` accepts an empty string.
std::optional<std::string_view> Settings::sending_number() const {
  if (!phone_number_id) return std::nullopt;
  std::string_view id = *phone_number_id;
  if (id.empty() || id.size() > sending_number_limit || !ascii_digits(id)) return std::nullopt;
  return id;
}

void to_json(json::Value& out, const Settings& settings) {
  out = json::Value::object();
  if (settings.phone_number_id) out["phoneNumberId"] = *settings.phone_number_id;
  if (settings.daily_messages) out["dailyMessages"] = *settings.daily_messages;
}

// Trims the id and stores it in that form: " 1234567 " becomes "1234567", and "12a" is refused. A
// blank id counts as unset rather than wrong, which lets an admin clear it. `daily_messages`
// passes through unchanged, 0 included.
store::Outcome<json::Value> check_settings(const json::Value& value) {
  auto read = json::from_value<Settings>(value);
  if (!read) {
    return err(Error::invalid(fmt::format("the settings of `whatsapp`: {}", read.error().text())));
  }
  Settings settings = std::move(read).value();
  if (settings.phone_number_id) {
    std::string trimmed(text::trim(*settings.phone_number_id));
    if (trimmed.empty()) {
      settings.phone_number_id.reset();
    } else if (trimmed.size() > sending_number_limit || !ascii_digits(trimmed)) {
      return err(Error::invalid(
          fmt::format("{} is not a phone number's id: its digits, in WhatsApp Manager",
                      text::quoted(trimmed))));
    } else {
      settings.phone_number_id = std::move(trimmed);
    }
  }
  json::Value out;
  to_json(out, settings);
  return out;
}

namespace {

// The stored settings as the step and the sender read them: anything but a
// readable object with keys counts as nothing set.
Result<Settings, std::string> stored_settings(const json::Value& value) {
  if (!value.is_object() || value.empty()) return Settings{};
  auto read = json::from_value<Settings>(value);
  if (!read) return err(read.error().text());
  return std::move(read).value();
}

}  // namespace

}  // namespace velmo_core::builtins::whatsapp

namespace velmo_core::builtins {

// Runs the checks that need only the arguments first, then those that read the store on a blocking
// thread. Nothing is sent: the result is the message for the caller to queue. `queued` is added to
// the day's count, as messages that count doesn't hold yet.
runtime::Task<store::Outcome<outbox::Outgoing>> Call::whatsapp_message(
    std::size_t queued, std::string arguments) const {
  using namespace whatsapp;
  auto read = json::from_text<Request>(arguments);
  if (!read) co_return err(Error::invalid(fmt::format("the message: {}", read.error().text())));
  Request request = std::move(read).value();
  std::string function = request.template_ ? "whatsapp.send_template" : "whatsapp.send";

  // Texts and templates share one limit of 50, since both ask under the name "whatsapp.send",
  // whichever function name the message itself records.
  if (auto taken = allowed.take(BuiltIn::whatsapp, "whatsapp.send", per_run); !taken) {
    co_return err(std::move(taken).error());
  }
  // An absent key is fine, an empty one is refused.
  if (request.key && (request.key->empty() || request.key->size() > key_limit)) {
    co_return err(Error::invalid("a message's key is 1 to 200 characters"));
  }
  auto to = e164(request.to);
  if (!to) co_return err(std::move(to).error());

  Message message;
  message.to = std::move(to).value();
  message.text = std::move(request.text);
  message.template_ = std::move(request.template_);
  message.language = std::move(request.language);
  // Scripts may pass numbers or booleans: 12 becomes "12" and true becomes "true", by their JSON
  // text. Strings are taken directly, as `dump` would put quotes around them.
  for (const auto& p : request.params) {
    message.params.push_back(p.is_string() ? p.get<std::string>() : json::dump(p));
  }
  // Comes after the conversion, so the limits apply to the parameters as they will be sent.
  if (auto checked = message.check(); !checked) co_return err(std::move(checked).error());

  // The job holds its own shared pointer, which keeps the store alive while the blocking thread
  // reads it, even if this call is gone by then.
  std::shared_ptr<store::Store> from = store;
  auto reading = [from] { return from->service_settings("whatsapp"); };
  auto done = co_await runtime::blocking(std::move(reading));
  // Two layers can fail: `done` tells whether the job itself ran, `stored` whether the store could
  // read.
  if (!done) co_return err(Error::internal(std::move(done).error().text));
  auto stored = std::move(done).value();
  if (!stored) co_return err(std::move(stored).error());
  auto settings = stored_settings(*stored);
  // Unreadable settings are an internal error here, so the run learns the reason; the sender
  // treats them as nothing set.
  if (!settings) {
    co_return err(Error::internal(fmt::format("the settings of `whatsapp`: {}", settings.error())));
  }
  if (!settings->sending_number()) {
    co_return err(Error(Code::failed_precondition,
                        "`whatsapp` needs the id of the phone number it sends from: the app's "
                        "admin sets it in the app's settings, under Secrets"));
  }

  // Read so that a failure to get the token stops the run now, not at delivery. Its value isn't
  // put into the queued message; the sender reads it again.
  auto secret_read = secret(BuiltIn::whatsapp, std::string(token_secret));
  auto token = co_await std::move(secret_read);
  if (!token) co_return err(std::move(token).error());

  // Unset means 200. A stored 0 is kept as 0, and the test below then refuses each message.
  std::uint64_t cap = settings->daily_messages.value_or(default_daily_messages);
  // The count may outlive this call's awaiter: the job holds its own copy.
  auto counting = [self = *this] { return self.sent_today(BuiltIn::whatsapp); };
  auto counted = co_await runtime::blocking(counting);
  if (!counted) co_return err(Error::internal(std::move(counted).error().text));
  // This message would be number counted + queued + 1. With a cap of 200, 197 sent and 2 queued,
  // it is the 200th and passes; with 3 queued, 200 >= 200 refuses it.
  if (*counted + queued >= cap) {
    co_return err(Error(Code::resource_exhausted,
                        fmt::format("the app sent its {} WhatsApp messages of today: its admin "
                                    "raises the number in the app's settings, under Secrets",
                                    cap)));
  }

  outbox::Outgoing out;
  out.id = id::new_id();
  out.service = BuiltIn::whatsapp;
  out.function = std::move(function);
  out.summary = message.summary();
  out.key = std::move(request.key);
  out.preview = message.preview();
  to_json(out.payload, message);
  co_return out;
}

}  // namespace velmo_core::builtins

namespace velmo_core::builtins::whatsapp {

namespace {

// What the sender's blocking job brings back in one go. The token is optional because the secret
// may not be set, which is no store error.
struct Reading {
  Settings settings;
  std::optional<std::string> token;
};

// Replaces each occurrence of the token, so a service message that echoes it doesn't carry it into
// an error text: with the token "abc", "bad abc!" becomes "bad [secret]!". An empty token must
// return early: `find` would match it at the same place again and again, and the loop would never
// end.
std::string masked(std::string text, std::string_view token) {
  if (token.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(token, from)) != std::string::npos;
       from = at + token.size()) {
    out.append(text, from, at - from);
    out += "[secret]";
  }
  out.append(text, from);
  return out;
}

bool one_of(std::int64_t code, std::initializer_list<std::int64_t> codes) {
  for (auto c : codes) {
    if (c == code) return true;
  }
  return false;
}

// What the Cloud API's refusal means for the outbox.
Error refusal(int status, const json::Value& answer, std::string_view token) {
  // Points into `answer`, and stays null for an answer that isn't an object or has no "error"
  // object, such as the null that `send` passes for a body that isn't JSON.
  const json::Value* error = nullptr;
  if (answer.is_object()) {
    auto e = answer.find("error");
    if (e != answer.end() && e->is_object()) error = &*e;
  }
  std::optional<std::int64_t> code;
  std::string said = "no answer";
  if (error) {
    auto c = error->find("code");
    if (c != error->end() && c->is_number_integer()) {
      if (c->is_number_unsigned()) {
        // The -1 given to a code that is too large matches no row below, so such an answer is
        // judged by its status.
        auto u = c->get<std::uint64_t>();
        // A code past the signed range is no code of the table.
        code = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(u)
                   : -1;
      } else {
        code = c->get<std::int64_t>();
      }
    }
    auto m = error->find("message");
    if (m != error->end() && m->is_string()) said = m->get<std::string>();
  }
  // Done once before the branches, so whichever of them quotes `said` quotes the masked text.
  said = masked(std::move(said), token);

  if (code) {
    std::int64_t n = *code;
    if (one_of(n, {0, 190})) {
      return Error(Code::permission_denied,
                   "WhatsApp refused the app's token (WHATSAPP_TOKEN): it expired or is wrong");
    }
    // `unavailable` is also the code for a 5xx status and for a service that can't be reached:
    // failures that may pass.
    if (one_of(n, {4, 80007, 130429, 131056})) {
      return Error(Code::unavailable, fmt::format("WhatsApp: too many messages at once: {}", said));
    }
    // These are codes from the answer's body, not HTTP statuses, so 200 to 299 means a refusal
    // here.
    if (n == 10 || (n >= 200 && n <= 299)) {
      return Error(Code::permission_denied,
                   fmt::format("the app's token may not send from this number: {}", said));
    }
    if (one_of(n, {130403, 131021, 131026, 131050})) {
      return Error(Code::failed_precondition,
                   fmt::format("WhatsApp can't deliver to this number: {}", said));
    }
    if (n == 131047) {
      return Error(Code::failed_precondition,
                   "more than 24 hours since the customer's last message: WhatsApp takes a "
                   "template only, `send_template`");
    }
    if (n == 131048) {
      return Error(Code::permission_denied,
                   fmt::format("WhatsApp restricts this number, flagged as spam: {}", said));
    }
    if (one_of(n, {132000, 132012})) {
      return Error(Code::invalid_argument,
                   fmt::format("the template's parameters don't match it: {}", said));
    }
    if (n == 132001) {
      return Error(Code::not_found,
                   "no such template in that language, approved by Meta: check its name and "
                   "language in WhatsApp Manager");
    }
  }
  // No code (a gateway's page, no JSON at all) or one of no row: the status
  // tells a passing outage from a refusal.
  if (status >= 500)
    return Error(Code::unavailable, fmt::format("WhatsApp is unavailable: {}", said));
  // What is left is a status below 500 with no known code: a 400 without one ends as
  // invalid-argument with the service's own words.
  return Error::invalid(fmt::format("WhatsApp: {}", said));
}

}  // namespace

// Rebuilds the message from the payload before the first wait and works on that copy from then on.
// Each way out is a `Sent` with the provider's id or a `SendError`.
runtime::Task<outbox::SendResult> WhatsappSender::send(std::shared_ptr<store::Store> store,
                                                       const outbox::Outgoing& outgoing) const {
  auto read = json::from_value<Message>(outgoing.payload);
  if (!read) co_return err(outbox::SendError(Error::internal(read.error().text())));
  Message message = std::move(read).value();

  // Settings and token are read in one job, and a store error ends the delivery with that error.
  // Settings that don't read count as empty, so they end in the failed-precondition below.
  auto reading = [store]() -> store::Outcome<Reading> {
    auto stored = store->service_settings("whatsapp");
    if (!stored) return err(std::move(stored).error());
    auto token = store->secret(token_secret);
    if (!token) return err(std::move(token).error());
    auto settings = stored_settings(*stored);
    return Reading{settings ? std::move(settings).value() : Settings{}, std::move(token).value()};
  };
  auto done = co_await runtime::blocking(std::move(reading));
  if (!done) co_return err(outbox::SendError(Error::internal(std::move(done).error().text)));
  auto got = std::move(done).value();
  if (!got) co_return err(outbox::SendError(std::move(got).error()));
  // `number` is a view into `r.settings` and `token` a reference into `r`, so `r` must stay whole
  // and in place until the function ends.
  Reading r = std::move(got).value();
  auto number = r.settings.sending_number();
  if (!number || !r.token) {
    co_return err(outbox::SendError(
        Error(Code::failed_precondition,
              "`whatsapp` needs its phone number's id and the app's secret WHATSAPP_TOKEN")));
  }
  const std::string& token = *r.token;

  // Trailing slashes are dropped, so a base address written with one doesn't give "//" before the
  // number's id.
  std::string_view base = endpoints_->graph;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/{}/messages", base, *number);
  request.headers = {{"Authorization", "Bearer " + token}, {"content-type", "application/json"}};
  request.body = json::dump(message.body());
  request.timeout = send_timeout;
  request.idle = send_timeout;
  request.limit = answer_limit;

  auto sending = endpoints_->client.send(std::move(request));
  auto answered = co_await std::move(sending);
  int status = 0;
  std::string body;
  // Three cases: a full answer, a status whose body was lost, and no status at all. The first two
  // go on to be judged by status; only the last ends here, with `e.sent` handed on to the outbox.
  if (answered) {
    status = answered->status;
    body = std::move(answered->body);
  } else if (answered.error().status != 0) {
    // The status came, its body did not (past the cap, or cut): the body
    // counts as empty.
    status = answered.error().status;
  } else {
    const http::Error& e = answered.error();
    co_return err(outbox::SendError(
        Error(Code::unavailable, fmt::format("WhatsApp can't be reached: {}", e.message)), e.sent));
  }

  // Stays null when the body is empty or isn't JSON, which `refusal` accepts. Invalid UTF-8 is
  // replaced before parsing, so a stray byte in a message text doesn't lose the error code next to
  // it.
  json::Value answer = nullptr;
  if (!body.empty()) {
    auto parsed = json::parse(text::valid_or_replaced(body));
    if (parsed) answer = std::move(parsed).value();
  }
  // A 2xx status alone isn't success: the id must be a string in the first entry of "messages", as
  // in {"messages": [{"id": "x"}]}. One entry is enough, since a request carries one message.
  if (status >= 200 && status <= 299) {
    if (answer.is_object()) {
      auto m = answer.find("messages");
      if (m != answer.end() && m->is_array() && !m->empty() && m->front().is_object()) {
        auto id = m->front().find("id");
        if (id != m->front().end() && id->is_string()) {
          co_return outbox::Sent{id->get<std::string>(), std::nullopt};
        }
      }
    }
    // The provider took the request and gave no id: it may hold the message.
    co_return err(outbox::SendError::maybe(Error::invalid("WhatsApp's answer has no message id")));
  }
  // Takes each status outside 200 to 299, redirects included. A 503 with an HTML page arrives with
  // a null `answer` and becomes "WhatsApp is unavailable: no answer".
  co_return err(outbox::SendError(refusal(status, answer, token)));
}

}  // namespace velmo_core::builtins::whatsapp
