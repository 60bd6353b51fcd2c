// `run_script`: one run of an app's script for an agent, as a test user or
// the developer, its messages shown rather than sent unless it asks. Every
// read the run makes, and the button's record it is handed, goes through
// `permissions::Masked`: no sensitive value reaches the run, its trace, its
// log or the agent.

#include "api/app.hpp"
#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/mcp/calls.hpp"
#include "api/mcp/dispatch.hpp"
#include "api/scripts/runs.hpp"
#include "api/tools/reader.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/time.hpp"

namespace api::mcp {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

constexpr const char* record_event_needed =
    "a record event's script needs `event`: {\"trigger\": \"record\", \"event\": \"afterCreate\", "
    "\"table\": ..., \"record\": {...}}";
constexpr const char* test_note =
    "test mode: these messages were not sent; give `send: true` to send them";

// The button's record, read as the agent with every record in reach and
// its sensitive fields masked.
vc::Result<Value, std::string> button_record(vc::store::Store& store, const vc::model::Model& model,
                                             const std::string& table, const Value& id) {
  const vc::permissions::Masked policy(std::make_shared<const vc::store::Unrestricted>());
  const vc::store::Caller nobody;
  const vc::store::Actor actor{model, policy, nobody, nullptr, vc::store::Via::agent};
  auto record = store.get(actor, table, id);
  // Only the message survives: the agent is given errors as plain sentences, so the rest of the
  // store's error is dropped here.
  if (!record) return vc::err(std::move(record).error().message);
  return std::move(*record);
}

// Takes the run by value and empties it, so the caller reads what it needs of the run first. The
// result holds either "output" or "error". A test run that queued two messages gets "messages"
// with two entries and the note; a run that queued none has neither key.
Value run_result(scripts::Run run, bool test) {
  Value out = Value::object();
  out["runId"] = std::move(run.id);
  if (run.result) {
    out["output"] = std::move(*run.result);
  } else {
    out["error"] = std::move(run.result).error();
  }
  if (!run.deliveries.empty()) {
    Value messages = Value::array();
    for (const auto& d : run.deliveries) messages.push_back(Value(d));
    out["messages"] = std::move(messages);
    if (test) out["note"] = test_note;
  }
  return out;
}

}  // namespace

// Leading slashes go first so that the folder prefix can match: "/scripts/report.py" becomes
// "scripts/report.py", then "report.py", then "report". Prefix and suffix are each taken off once,
// so "scripts/scripts/a.py" gives "scripts/a".
std::string script_name(std::string_view given) {
  while (given.starts_with('/')) given.remove_prefix(1);
  if (given.starts_with("scripts/")) given.remove_prefix(8);
  if (given.ends_with(".py")) given.remove_suffix(3);
  return std::string(given);
}

// Whatever stops the call before or at the start of the run comes back as an error sentence. A
// script that ran and failed comes back as an outcome with its flag set, so the agent still gets
// the run's id and messages.
vc::runtime::Task<Body> run_script(const Context& context, const Value& arguments) {
  auto script = string(arguments, "script");
  if (!script) co_return vc::err(std::move(script).error());
  const std::string name = script_name(*script);
  auto app = co_await served(context, arguments);
  if (!app) co_return vc::err(std::move(app).error());
  const App served_app = app->server.app;
  std::shared_ptr<vc::store::Store> store = served_app->store;

  // The model as the file holds it now, not the server's cached one.
  auto parsed = vc::appfile::model(*store);
  if (!parsed) {
    co_return vc::err("the model (app.json) is not valid: " + local::in_a_line(parsed.error()));
  }
  auto model = std::make_shared<const vc::model::Model>(std::move(*parsed));
  // Points into `model`, which has to stay alive for as long as `found` is read below.
  const vc::model::Script* found = model->scripts.find(name);
  if (!found) {
    std::string names;
    for (const auto& [n, s] : model->scripts) {
      (void)s;
      if (!names.empty()) names += ", ";
      names += n;
    }
    co_return vc::err("no script `" + name + "` in the app's model: the scripts are " + names);
  }

  Value trigger;
  const Value& event = member(arguments, "event");
  const Value& input = member(arguments, "input");
  // An event given by the agent is used as it stands, whatever trigger the script declares. Only a
  // null one leads to a trigger made up from the script's own kind.
  if (!event.is_null()) {
    if (!event.is_object()) co_return vc::err(std::string("event must be an object"));
    trigger = event;
  } else if (found->trigger.as<vc::model::Trigger::Record>()) {
    // A schedule, webhook or button trigger can be filled in without an event; a record trigger
    // needs an event name, a table and a record that nothing here could supply.
    co_return vc::err(std::string(record_event_needed));
  } else if (found->trigger.as<vc::model::Trigger::Schedule>()) {
    trigger = Value::object();
    trigger["trigger"] = "schedule";
    trigger["at"] = vc::time::utc_now();
  } else if (found->trigger.as<vc::model::Trigger::Webhook>()) {
    Value request = Value::object();
    request["headers"] = Value::object();
    // The agent's `input` stands in as the request's body, and the headers stay empty.
    request["body"] = input;
    trigger = Value::object();
    trigger["trigger"] = "webhook";
    trigger["request"] = std::move(request);
  } else {
    // Stays null unless `record` is an object, so a button script can be run without a record.
    Value record;
    if (const Value& named = member(arguments, "record"); named.is_object()) {
      auto table = string(named, "table");
      if (!table) co_return vc::err(std::move(table).error());
      // Owns its table and id and shares the store and model, so the pool's read holds no
      // reference into `arguments`.
      auto read = [store, model, table = std::move(*table), id = member(named, "id")]() {
        return button_record(*store, *model, table, id);
      };
      auto got = co_await local::on_pool(read);
      if (!got) co_return vc::err(std::move(got).error());
      record = std::move(*got);
    }
    trigger = Value::object();
    trigger["trigger"] = "button";
    trigger["input"] = input;
    trigger["record"] = std::move(record);
  }

  auto eyes = tools::reader(arguments, *store);
  if (!eyes) co_return vc::err(std::move(eyes).error());
  // Masking is laid over the reader's own policy: the limits of the chosen user stay, and
  // sensitive fields are hidden on top.
  auto policy = std::make_shared<const vc::permissions::Masked>(std::move(eyes->policy));
  // Sending needs the boolean true. A missing `send`, the string "true" or the number 1 all leave
  // the run in test mode.
  const bool test = member(arguments, "send") != Value(true);
  auto run = served_app.try_script(std::move(eyes->caller), std::move(trigger), name,
                                   std::move(policy), test);
  auto done = co_await std::move(run);
  if (!done) co_return vc::err(std::move(done).error().message);
  // Read before the next line moves the run away.
  const bool failed = !done->result.ok();
  co_return Outcome{run_result(std::move(*done), test), failed};
}

}  // namespace api::mcp
