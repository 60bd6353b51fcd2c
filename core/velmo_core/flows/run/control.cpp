// The dispatch of a step's kind, and the kinds that steer the flow or write
// to the app's log: if, forEach, set, return, refuse, log.

#include <fmt/format.h>

#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::flows::run {

runtime::Task<Tried<Done>> Interpreter::kind(std::string at, const Kind& k) {
  if (const auto* s = k.as<Kind::If>()) {
    auto task = if_step(std::move(at), *s);
    co_return co_await std::move(task);
  }
  if (const auto* s = k.as<Kind::ForEach>()) {
    auto task = for_each(std::move(at), *s);
    co_return co_await std::move(task);
  }
  if (const auto* s = k.as<Kind::Set>()) co_return set_step(at, *s);
  if (const auto* s = k.as<Kind::Return>()) co_return return_step(at, *s);
  if (const auto* s = k.as<Kind::Refuse>()) co_return refuse_step(at, *s);
  if (const auto* s = k.as<Kind::Log>()) co_return log_step(at, *s);
  if (k.as<Kind::Get>() || k.as<Kind::List>() || k.as<Kind::Create>() || k.as<Kind::Update>() ||
      k.as<Kind::Delete>() || k.as<Kind::Aggregate>()) {
    auto task = record_step(std::move(at), k);
    co_return co_await std::move(task);
  }
  auto task = outside_step(std::move(at), k);
  co_return co_await std::move(task);
}

// ---- steps that reach outside the app: `http` and the built-in calls
//
// `http` (Interpreter::http) and the built-in calls scrape, ask, mail,
// whatsapp, excel, pdf, files and askFolder (Interpreter::built_in) are
// carried out here. Until their handlers exist each fails, as a fault of
// this program that `onError` may catch, with a message naming the kind.
runtime::Task<Tried<Done>> Interpreter::outside_step(std::string at, const Kind& k) {
  co_return err(Failure::of(
      std::move(at), store::Code::internal,
      fmt::format("the `{}` step is not available in this version of the program", k.name())));
}

runtime::Task<Tried<Done>> Interpreter::if_step(std::string at, const Kind::If& step) {
  std::string condition_at = flows::pointer(at, "condition");
  auto condition = cel(condition_at, step.condition);
  if (!condition) co_return err(std::move(condition).error());
  if (!condition->is(cel::Kind::boolean)) {
    co_return err(Failure::invalid(std::move(condition_at),
                                   fmt::format("`{}` gives {}: a condition is true or false",
                                               step.condition, cel::debug(*condition, 200))));
  }
  const bool yes = condition->as_bool();
  std::string branch_at = flows::pointer(at, yes ? "then" : "else");
  auto task = steps(std::move(branch_at), yes ? step.then : step.otherwise);
  Tried<Next> next = co_await std::move(task);
  if (!next) co_return err(std::move(next).error());
  Done done{json::Value(nullptr), std::move(next).value(), std::nullopt};
  co_return done;
}

runtime::Task<Tried<Done>> Interpreter::for_each(std::string at, const Kind::ForEach& step) {
  std::string in_at = flows::pointer(at, "in");
  auto got = eval(in_at, step.in);
  if (!got) co_return err(std::move(got).error());
  json::Value list = std::move(got).value();
  if (!list.is_array()) {
    co_return err(Failure::invalid(
        std::move(in_at), fmt::format("a loop goes through a list, not {}", kind_name(list))));
  }
  if (list.size() > limits.items) {
    co_return err(Failure::limit(
        std::move(in_at),
        fmt::format("{} items: a loop goes through {} at most", list.size(), limits.items)));
  }
  const std::string body_at = flows::pointer(at, "do");
  auto& items = list.get_ref<json::Value::array_t&>();
  Next ended;
  for (auto& item : items) {
    Scope one;
    one.emplace_back(step.as, Slot::of(std::move(item)));
    scopes.push_back(std::move(one));
    std::string item_at = body_at;
    auto task = steps(std::move(item_at), step.body);
    Tried<Next> next = co_await std::move(task);
    scopes.pop_back();
    if (!next) co_return err(std::move(next).error());
    if (next->ends()) {
      ended = std::move(next).value();
      break;
    }
  }
  Done done{json::Value(nullptr), std::move(ended), std::nullopt};
  co_return done;
}

Tried<Done> Interpreter::set_step(const std::string& at, const Kind::Set& step) {
  // Every value is evaluated before any is set: a value that reads another
  // name of the same step sees it as it was before the step.
  std::vector<json::Value> got;
  got.reserve(step.values.size());
  for (const auto& [name, value] : step.values) {
    VELMO_TRY(auto v, eval(flows::pointer(at, name), value));
    got.push_back(std::move(v));
  }
  // The trace keeps the arguments only while it has room: past that, no copy.
  std::optional<json::Value> args;
  if (trace.size() < most_traced) {
    args = json::Value::object();
    for (std::size_t i = 0; i < got.size(); ++i) (*args)[step.values[i].first] = copy(got[i]);
  }
  for (std::size_t i = 0; i < got.size(); ++i) set(step.values[i].first, std::move(got[i]));
  return Done{json::Value(nullptr), Next{}, std::move(args)};
}

Tried<Done> Interpreter::return_step(const std::string& at, const Kind::Return& step) {
  VELMO_TRY(auto v, eval(at, step.value));
  json::Value args = copy(v);
  return Done{json::Value(nullptr), Next{std::move(v)}, std::move(args)};
}

Tried<Done> Interpreter::refuse_step(const std::string& at, const Kind::Refuse& step) {
  VELMO_TRY(auto reason, text(at, step.value));
  json::Value end = json::Value::object();
  end["refuse"] = std::move(reason);
  return Done{json::Value(nullptr), Next{std::move(end)}, std::nullopt};
}

Tried<Done> Interpreter::log_step(const std::string& at, const Kind::Log& step) {
  VELMO_TRY(auto message, eval(flows::pointer(at, "message"), step.args.message));
  std::string line =
      message.is_string() ? message.get_ref<const std::string&>() : json::dump(message);
  json::Value fields(nullptr);
  if (step.args.fields) {
    VELMO_TRY(auto got, eval(flows::pointer(at, "fields"), *step.args.fields));
    fields = std::move(got);
  }
  const std::string level = step.args.level.value_or("info");
  services.log(level, line, json::dump(fields));
  json::Value args = json::Value::object();
  args["level"] = level;
  args["message"] = std::move(line);
  args["fields"] = std::move(fields);
  return Done{json::Value(nullptr), Next{}, std::move(args)};
}

}  // namespace velmo_core::flows::run
