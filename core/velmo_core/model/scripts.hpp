#pragma once
// The `scripts` section: the app's flows, each with the trigger that starts
// it, the role it may run as, its time-out and the built-in services it uses.
// A script's `steps` are kept as written (JSON values); the flow reader turns
// them into steps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/model/builtin.hpp"

namespace velmo_core::flows {
struct Step;
using Steps = std::vector<Step>;
}  // namespace velmo_core::flows

namespace velmo_core::model {

enum class RecordEvent {
  before_create,
  after_create,
  before_update,
  after_update,
  before_delete,
  after_delete
};

// "beforeCreate", "afterCreate", ...
std::string_view event_name(RecordEvent e);
// The JSON string of its name, as a record script's event object carries it.
json::Value to_json(RecordEvent e);

// How a webhook request proves where it comes from. The secret is named,
// never held: its value lives in the app's settings.
struct WebhookAuth {
  struct Header {  // the header holds the secret's value itself
    std::string header, secret;
  };
  struct Hmac {  // the header holds the body's HMAC-SHA-256 keyed with the secret, in hex
    std::string header, secret;
  };
  std::variant<Header, Hmac> value;
};

// What starts a script.
struct Trigger {
  struct Button {};
  struct Record {
    std::string table;
    std::vector<RecordEvent> events;  // in document order
  };
  struct Schedule {
    std::string cron;                     // five fields
    std::optional<std::string> timezone;  // IANA name; UTC when absent
  };
  struct Webhook {
    std::optional<std::string> name;  // the hook's name; the script's when absent
    WebhookAuth auth;
  };
  std::variant<Button, Record, Schedule, Webhook> value;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
};

struct Script {
  std::optional<std::vector<json::Value>> steps;  // the flow, as written
  std::optional<std::string> file;                // a Python script of an older app
  std::optional<std::string> description;
  Trigger trigger;
  std::optional<std::string> run_as;     // a `scriptsOnly` role
  std::optional<std::uint64_t> timeout;  // seconds; a run takes at most 30 without one
  std::vector<BuiltIn> services;

  // The steps read as a flow (problems dropped: model checking reports them
  // from its own reading); none when the script has no `steps`. Written with
  // the flow reader (flows/analysis.cpp), above the model: a caller includes
  // flows/step.hpp to use the steps.
  std::optional<flows::Steps> flow() const;
};

}  // namespace velmo_core::model

namespace velmo_core::json {
template <>
struct Read<model::RecordEvent> {
  static void read(Reader& r, model::RecordEvent& out);
};
template <>
struct Read<model::WebhookAuth> {
  static void read(Reader& r, model::WebhookAuth& out);
};
template <>
struct Read<model::Trigger> {
  static void read(Reader& r, model::Trigger& out);
};
template <>
struct Read<model::Script> {
  static void read(Reader& r, model::Script& out);
};
}  // namespace velmo_core::json
