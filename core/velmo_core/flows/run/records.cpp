// The record steps: get, list, create, update, delete and aggregate, each
// one database call (one per measure for aggregate) through the run's
// services, as the run's caller under its access rules.
//
// The run session travels into each call and back. It must come back
// whatever the call does: a run that went on without it would find later
// writes refused as a `before*` run's, while the writes before the failure
// were silently dropped with it.

#include <fmt/format.h>

#include <unordered_map>

#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/store/records/query.hpp"

namespace velmo_core::flows::run {

namespace {

using services::DbCall;

// A `limit` or `offset` value: a JSON integer of 0 or more.
bool whole(const json::Value& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

json::Value object_of(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

}  // namespace

namespace {

// One call on a session the caller keeps; what the store throws is its
// internal failure.
store::Outcome<json::Value> carried(const services::DbContext& context,
                                    std::optional<store::session::RunSession>& session,
                                    const DbCall& call) {
  try {
    return services::carry_out_on(context, session, call);
  } catch (...) {
    return store::Outcome<json::Value>(
        err(store::Error::internal(runtime::detail::describe(std::current_exception()))));
  }
}

}  // namespace

runtime::Task<Tried<json::Value>> Interpreter::db(DbCall call, std::string at) {
  std::optional<store::Outcome<json::Value>> made;
  if (in_place_) {
    made.emplace(carried(services.data, services.session, call));
  } else {
    // The session stays in this holder, which the job and this frame
    // share; the job's body hands it back even when the store throws, so
    // only a cancelled wait (the run is being dropped) leaves it with the
    // job.
    auto held =
        std::make_shared<std::optional<store::session::RunSession>>(std::move(services.session));
    services.session.reset();
    auto job = [context = services.data, held, call = std::move(call)]() {
      return carried(context, *held, call);
    };
    auto done = co_await runtime::blocking(std::move(job));
    if (!done) {
      // Without its session the run can't go on: it stops here, whatever
      // `onError` would do.
      co_return err(
          Failure{std::move(at), std::move(done).error().text, true, store::Code::internal});
    }
    services.session = std::move(*held);
    made.emplace(std::move(done).value());
  }
  store::Outcome<json::Value> answer = std::move(*made);
  if (answer) co_return std::move(answer).value();
  store::Error e = std::move(answer).error();
  if (e.code == store::Code::permission_denied) {
    services.log_entry(logs::Entry(logs::Level::warning, logs::Kind::permission_denied, e.message));
  }
  co_return err(Failure::of(std::move(at), e.code, std::move(e.message)));
}

runtime::Task<Tried<Done>> Interpreter::record_step(std::string at, const Kind& k) {
  if (const auto* s = k.as<Kind::Get>()) {
    auto id_ = id(flows::pointer(at, "id"), s->args.id);
    if (!id_) co_return err(std::move(id_).error());
    DbCall call{DbCall::Get{s->args.table, json::dump(*id_)}};
    auto task = db(std::move(call), at);
    auto got = co_await std::move(task);
    if (!got) co_return err(std::move(got).error());
    Done done{std::move(got).value(), Next{},
              object_of({{"table", s->args.table}, {"id", std::move(id_).value()}})};
    co_return done;
  }
  if (const auto* s = k.as<Kind::List>()) {
    auto query = list_query(at, s->args);
    if (!query) co_return err(std::move(query).error());
    DbCall call{DbCall::List{s->args.table, json::dump(*query)}};
    auto task = db(std::move(call), at);
    auto got = co_await std::move(task);
    if (!got) co_return err(std::move(got).error());
    json::Value args = std::move(query).value();
    args["table"] = s->args.table;
    Done done{std::move(got).value(), Next{}, std::move(args)};
    co_return done;
  }
  if (const auto* s = k.as<Kind::Create>()) {
    auto values_ = values(flows::pointer(at, "values"), s->args.values);
    if (!values_) co_return err(std::move(values_).error());
    DbCall call{DbCall::Create{s->args.table, json::dump(*values_)}};
    auto task = db(std::move(call), at);
    auto got = co_await std::move(task);
    if (!got) co_return err(std::move(got).error());
    Done done{std::move(got).value(), Next{},
              object_of({{"table", s->args.table}, {"values", std::move(values_).value()}})};
    co_return done;
  }
  if (const auto* s = k.as<Kind::Update>()) {
    if (!s->args.id) {
      co_return err(Failure::invalid(std::move(at), "an update needs the record's `id`"));
    }
    auto id_ = id(flows::pointer(at, "id"), *s->args.id);
    if (!id_) co_return err(std::move(id_).error());
    auto values_ = values(flows::pointer(at, "values"), s->args.values);
    if (!values_) co_return err(std::move(values_).error());
    DbCall call{DbCall::Update{s->args.table, json::dump(*id_), json::dump(*values_)}};
    auto task = db(std::move(call), at);
    auto got = co_await std::move(task);
    if (!got) co_return err(std::move(got).error());
    Done done{std::move(got).value(), Next{},
              object_of({{"table", s->args.table},
                         {"id", std::move(id_).value()},
                         {"values", std::move(values_).value()}})};
    co_return done;
  }
  if (const auto* s = k.as<Kind::Delete>()) {
    auto id_ = id(flows::pointer(at, "id"), s->args.id);
    if (!id_) co_return err(std::move(id_).error());
    DbCall call{DbCall::Delete{s->args.table, json::dump(*id_)}};
    auto task = db(std::move(call), at);
    auto got = co_await std::move(task);
    if (!got) co_return err(std::move(got).error());
    Done done{json::Value(nullptr), Next{},
              object_of({{"table", s->args.table}, {"id", std::move(id_).value()}})};
    co_return done;
  }
  const auto& a = k.as<Kind::Aggregate>()->args;
  auto where = conditions(at, a.where);
  if (!where) co_return err(std::move(where).error());
  auto task = groups(at, a, *where);
  auto got = co_await std::move(task);
  if (!got) co_return err(std::move(got).error());
  Done done{std::move(got).value(), Next{},
            object_of({{"table", a.table},
                       {"where", std::move(where).value()},
                       {"groupBy", json::Value(a.group_by)}})};
  co_return done;
}

Tried<json::Value> Interpreter::list_query(const std::string& at, const flows::List& args) {
  json::Value query = json::Value::object();
  VELMO_TRY(query["where"], conditions(at, args.where));
  if (args.search) {
    VELMO_TRY(auto text_,
              text(flows::pointer(flows::pointer(at, "search"), "text"), args.search->text));
    json::Value search = json::Value::object();
    search["text"] = std::move(text_);
    search["fields"] = args.search->fields;
    query["search"] = std::move(search);
  }
  if (!args.sort.empty()) query["sort"] = args.sort;
  using Given = std::pair<std::string_view, const std::optional<json::Value>*>;
  for (const auto& [name, given] : {Given{"limit", &args.limit}, Given{"offset", &args.offset}}) {
    if (!*given) continue;
    const std::string where = flows::pointer(at, name);
    VELMO_TRY(auto v, eval(where, **given));
    // The last page's `next` is null: an offset of null is the first page.
    if (v.is_null() && name == "offset") continue;
    if (!whole(v)) {
      return err(Failure::invalid(
          where, fmt::format("`{}` is a whole number, not {}", name, kind_name(v))));
    }
    query[name] = std::move(v);
  }
  return query;
}

runtime::Task<Tried<json::Value>> Interpreter::aggregate(std::string at,
                                                         const flows::Aggregate& args) {
  auto where = conditions(at, args.where);
  if (!where) co_return err(std::move(where).error());
  auto task = groups(std::move(at), args, *where);
  co_return co_await std::move(task);
}

runtime::Task<Tried<json::Value>> Interpreter::groups(std::string at, const flows::Aggregate& args,
                                                      const json::Value& where) {
  // Groups by the JSON text of their keys, in the order first met.
  std::vector<json::Value> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& [name, measure] : args.measures) {
    json::Value query = json::Value::object();
    query["query"] = object_of({{"where", where}});
    query["aggregate"] = store::records::name(measure.function);
    query["field"] = measure.field ? json::Value(*measure.field) : json::Value(nullptr);
    query["groupBy"] = args.group_by;
    DbCall call{DbCall::Aggregate{args.table, json::dump(query)}};
    auto task = db(std::move(call), at);
    auto got = co_await std::move(task);
    if (!got) co_return err(std::move(got).error());
    const json::Value& answer = *got;
    auto truncated = answer.find("truncated");
    if (truncated != answer.end() && *truncated == true) {
      co_return err(Failure::of(std::move(at), store::Code::resource_exhausted,
                                "more than 1,000 groups: group by fewer values"));
    }
    const bool zero = measure.function == store::records::Function::count ||
                      measure.function == store::records::Function::sum;
    auto list = answer.find("groups");
    if (list == answer.end() || !list->is_array()) continue;
    for (const auto& entry : *list) {
      json::Value keys = json::Value::array();
      if (auto k = entry.find("keys"); k != entry.end() && k->is_array()) keys = *k;
      auto [slot, added] = index.emplace(json::dump(keys), out.size());
      if (added) {
        json::Value group = json::Value::object();
        for (std::size_t i = 0; i < args.group_by.size(); ++i) {
          group[args.group_by[i]] = i < keys.size() ? keys[i] : json::Value(nullptr);
        }
        out.push_back(std::move(group));
      }
      json::Value value(nullptr);
      if (auto v = entry.find("value"); v != entry.end()) value = *v;
      if (value.is_null() && zero) value = 0;
      out[slot->second][name] = std::move(value);
    }
  }
  co_return json::Value(std::move(out));
}

}  // namespace velmo_core::flows::run
