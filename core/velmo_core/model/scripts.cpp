/*
 * Reads scripts and their triggers from JSON and gives record events their names. A trigger and a
 * webhook's auth are objects whose `type` picks the alternative, so both are read in two steps:
 * `tagged` collects the object and finds the kind's index, then `kind_record` reads the remaining
 * members as that kind. A webhook trigger goes through this twice, since its `auth` is such an
 * object inside the first one's `rest`.
 */
#include "velmo_core/model/scripts.hpp"

#include <array>

namespace velmo_core::model {
namespace {
// In the order of `RecordEvent`, whose value is the index; the list in `Read<RecordEvent>` must
// keep the same order.
constexpr std::array<std::string_view, 6> event_names = {
    "beforeCreate", "afterCreate", "beforeUpdate", "afterUpdate", "beforeDelete", "afterDelete"};
}

std::string_view event_name(RecordEvent e) {
  return event_names[static_cast<std::size_t>(e)];
}

json::Value to_json(RecordEvent e) {
  return json::Value(std::string(event_name(e)));
}

}  // namespace velmo_core::model

namespace velmo_core::json {
namespace {

// A tagged union's object: its `type` names the kind, read from wherever it
// stands; the other members, kept in their order, are the kind's.
std::size_t tagged(Reader& r, std::string_view type, std::span<const std::string_view> kinds,
                   Value& rest) {
  // Checked before `r.map`, so that a wrong type is reported with the union's name and not as a
  // plain map.
  if (r.peek() != Token::begin_object) r.invalid_type("struct " + std::string(type));
  std::optional<Value> tag;
  rest = Value::object();
  r.map([&](Reader& r, const std::string& key) {
    if (key == "type") {
      tag = r.value();
    } else {
      // Held back as values because `type` may come last, when the kind these members belong to is
      // still unknown.
      rest[key] = r.value();
    }
  });
  if (!tag) r.fail("missing field `type`");
  auto kind = read_value<std::size_t>(
      *tag, [&](Reader& inner, std::size_t& out) { out = inner.variant(kinds); });
  // The tag was read by a reader of its own, so its message is raised again on `r`; the return
  // below relies on `fail` not coming back.
  if (!kind.ok()) r.fail(kind.error().message);
  return *kind;
}

template <class T, class F>
T kind_record(Reader& r, const Value& rest, F&& body) {
  auto read = read_value<T>(rest, std::forward<F>(body));
  if (!read.ok()) r.fail(read.error().message);
  return std::move(*read);
}

}  // namespace

void Read<model::RecordEvent>::read(Reader& r, model::RecordEvent& out) {
  static constexpr std::array<std::string_view, 6> names = {
      "beforeCreate", "afterCreate", "beforeUpdate", "afterUpdate", "beforeDelete", "afterDelete"};
  out = static_cast<model::RecordEvent>(r.variant(names));
}

void Read<model::WebhookAuth>::read(Reader& r, model::WebhookAuth& out) {
  static constexpr std::array<std::string_view, 2> kinds = {"header", "hmac"};
  Value rest;
  const std::size_t kind = tagged(r, "WebhookAuth", kinds, rest);
  // Both kinds have the same two members, so one read serves them and `kind` then picks the
  // struct: "hmac" is at 1 and takes the second branch.
  auto pair = kind_record<std::pair<std::string, std::string>>(
      r, rest, [](Reader& inner, std::pair<std::string, std::string>& p) {
        inner.record("WebhookAuth", Unknown::skip, required("header", p.first),
                     required("secret", p.second));
      });
  if (kind == 0) {
    out.value = model::WebhookAuth::Header{std::move(pair.first), std::move(pair.second)};
  } else {
    out.value = model::WebhookAuth::Hmac{std::move(pair.first), std::move(pair.second)};
  }
}

void Read<model::Trigger>::read(Reader& r, model::Trigger& out) {
  static constexpr std::array<std::string_view, 4> kinds = {"button", "record", "schedule",
                                                            "webhook"};
  Value rest;
  // The index follows `kinds`: `{"cron": "0 8 * * *", "type": "schedule"}` gives 2, with `cron`
  // left in `rest` and `timezone` unset.
  switch (tagged(r, "Trigger", kinds, rest)) {
    case 0:
      // A button takes nothing, and ignores what else stands beside `type`.
      out.value = model::Trigger::Button{};
      break;
    case 1:
      out.value = kind_record<model::Trigger::Record>(
          r, rest, [](Reader& inner, model::Trigger::Record& k) {
            inner.record("Record", Unknown::skip, required("table", k.table),
                         required("events", k.events));
          });
      break;
    case 2:
      out.value = kind_record<model::Trigger::Schedule>(
          r, rest, [](Reader& inner, model::Trigger::Schedule& k) {
            inner.record("Schedule", Unknown::skip, required("cron", k.cron),
                         optional("timezone", k.timezone));
          });
      break;
    default:
      out.value = kind_record<model::Trigger::Webhook>(
          r, rest, [](Reader& inner, model::Trigger::Webhook& k) {
            inner.record("Webhook", Unknown::skip, optional("name", k.name),
                         required("auth", k.auth));
          });
      break;
  }
}

void Read<model::Script>::read(Reader& r, model::Script& out) {
  // `steps` and `file` are each optional, so a script with neither is still read here.
  r.record("Script", Unknown::skip, optional("steps", out.steps), optional("file", out.file),
           optional("description", out.description), required("trigger", out.trigger),
           optional("runAs", out.run_as), optional("timeout", out.timeout),
           defaulted("services", out.services));
}

}  // namespace velmo_core::json
