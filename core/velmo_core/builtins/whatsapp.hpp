#pragma once
// WhatsApp messages: the `whatsapp` step's request and message, the app's
// WhatsApp settings, the phone number rule, and the sender that posts a
// queued message to the WhatsApp Cloud API once its run has committed.
//
// The step (`Call::whatsapp_message`) only checks and queues; the sender
// reads the settings and the token again when it sends, so a change made
// between the run and the delivery counts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/outbox/outbox.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::builtins::whatsapp {

// The step's arguments as the script wrote them.
struct Request {
  std::string to;
  std::optional<std::string> text;
  std::optional<std::string> template_;  // "template"
  std::optional<std::string> language;
  std::vector<json::Value> params;
  std::optional<std::string> key;
};

// One message as it travels in the outbox: a text or a template.
struct Message {
  std::string to;  // E.164: "+" and 8 to 15 digits
  std::optional<std::string> text;
  std::optional<std::string> template_;  // "template"
  std::optional<std::string> language;
  std::vector<std::string> params;

  // Nothing, or invalid-argument naming the first fault.
  store::Outcome<void> check() const;
  // The Cloud API's body for this message.
  json::Value body() const;
  // {"to", "template", "language"}: what the log and the run's answer show.
  json::Value summary() const;
  // A text message's text cut to 500 bytes (the cut marked); none for a template.
  std::optional<std::string> preview() const;
};

// All five keys, absent texts as null.
void to_json(json::Value& out, const Message& message);

// The app's `service.whatsapp` setting.
struct Settings {
  std::optional<std::string> phone_number_id;   // "phoneNumberId"
  std::optional<std::uint64_t> daily_messages;  // "dailyMessages"; 200 when unset

  // A stored id the URL path can carry (1 to 32 ASCII digits), none for
  // anything else: a file edited elsewhere must not reach the path.
  std::optional<std::string_view> sending_number() const;
};

// "phoneNumberId", then "dailyMessages", each only when set.
void to_json(json::Value& out, const Settings& settings);

inline constexpr std::uint64_t default_daily_messages = 200;
inline constexpr std::string_view token_secret = "WHATSAPP_TOKEN";

// An admin's settings, checked and normalized: the object to store, or
// invalid-argument.
store::Outcome<json::Value> check_settings(const json::Value& value);

// A phone number as a script writes it, in E.164 form ("+" and digits).
store::Outcome<std::string> e164(std::string_view text);

// Posts queued WhatsApp messages through the endpoints' shared client.
class WhatsappSender : public outbox::Sender {
 public:
  explicit WhatsappSender(std::shared_ptr<const Endpoints> endpoints)
      : endpoints_(std::move(endpoints)) {}

  runtime::Task<outbox::SendResult> send(std::shared_ptr<store::Store> store,
                                         const outbox::Outgoing& message) const override;

 private:
  std::shared_ptr<const Endpoints> endpoints_;
};

}  // namespace velmo_core::builtins::whatsapp

namespace velmo_core::json {

template <>
struct Read<builtins::whatsapp::Request> {
  static void read(Reader& r, builtins::whatsapp::Request& out);
};
template <>
struct Read<builtins::whatsapp::Message> {
  static void read(Reader& r, builtins::whatsapp::Message& out);
};
template <>
struct Read<builtins::whatsapp::Settings> {
  static void read(Reader& r, builtins::whatsapp::Settings& out);
};

}  // namespace velmo_core::json
