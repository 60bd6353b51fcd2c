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
  if (const auto* s = k.as<Kind::Set>()) co_return set_step(Where(at), *s);
  if (const auto* s = k.as<Kind::Return>()) co_return return_step(Where(at), *s);
  if (const auto* s = k.as<Kind::Refuse>()) co_return refuse_step(Where(at), *s);
  if (const auto* s = k.as<Kind::Log>()) co_return log_step(Where(at), *s);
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
// whatsapp, excel, pdf, files and askFolder (Interpreter::built_in). A kind
// that is none of these fails, as a fault of this program that `onError`
// may catch, with a message naming the kind.
runtime::Task<Tried<Done>> Interpreter::outside_step(std::string at, const Kind& k) {
  if (const auto* s = k.as<Kind::Http>()) {
    auto task = http(std::move(at), s->args);
    co_return co_await std::move(task);
  }
  if (const auto* s = k.as<Kind::Other>()) {
    auto task = built_in(std::move(at), s->name, s->args);
    co_return co_await std::move(task);
  }
  co_return err(Failure::of(
      std::move(at), store::Code::internal,
      fmt::format("the `{}` step is not available in this version of the program", k.name())));
}

runtime::Task<Tried<Done>> Interpreter::if_step(std::string at, const Kind::If& step) {
  auto holds = condition(Where(at), step);
  if (!holds) co_return err(std::move(holds).error());
  const bool yes = *holds;
  std::string branch_at = flows::pointer(at, yes ? "then" : "else");
  auto task = steps(std::move(branch_at), yes ? step.then : step.otherwise);
  Tried<Next> next = co_await std::move(task);
  if (!next) co_return err(std::move(next).error());
  Done done{json::Value(nullptr), std::move(next).value(), std::nullopt};
  co_return done;
}

runtime::Task<Tried<Done>> Interpreter::for_each(std::string at, const Kind::ForEach& step) {
  auto got = loop_list(Where(at), step);
  if (!got) co_return err(std::move(got).error());
  Loop loop = std::move(got).value();
  const std::string body_at = flows::pointer(at, "do");
  Tried<Next> out = Next{};
  for (std::size_t i = 0; i < loop.items->size(); ++i) {
    round(loop, i);
    std::string item_at = body_at;
    auto task = steps(std::move(item_at), step.body);
    out = co_await std::move(task);
    if (!out || out->ends()) break;
  }
  end_loop(loop);
  if (!out) co_return err(std::move(out).error());
  Done done{json::Value(nullptr), std::move(out).value(), std::nullopt};
  co_return done;
}

Tried<Done> Interpreter::set_step(const Where& at, const Kind::Set& step) {
  if (auto failed = assign(at, step)) return err(std::move(*failed));
  // The trace keeps the arguments only while it has room: past that, none.
  if (!tracing()) return Done{json::Value(nullptr), Next{}, std::nullopt};
  return Done{json::Value(nullptr), Next{}, traced_set(step), true};
}

json::Value Interpreter::traced_set(const Kind::Set& step) const {
  // Each name is read where `set` put it, innermost first. Names of one
  // step never repeat: they are the keys of an object.
  auto member = [this](const std::string& name) {
    const Slot* slot = bound(name);
    return Member{&name, &slot->value()};
  };
  if (step.values.size() == 1) {
    const Member one[] = {member(step.values.front().first)};
    return traced_object(one);
  }
  std::vector<Member> members;
  members.reserve(step.values.size());
  for (const auto& [name, value] : step.values) members.push_back(member(name));
  return traced_object(members);
}

std::optional<Failure> Interpreter::assign(const Where& at, const Kind::Set& step) {
  if (step.values.size() == 1) {
    const auto& [name, value] = step.values.front();
    return assign_one(at, name, value);
  }
  // Every value is evaluated before any is set: a value that reads another
  // name of the same step sees it as it was before the step.
  std::vector<Slot> got;
  got.reserve(step.values.size());
  for (const auto& [name, value] : step.values) {
    Tried<Slot> v = slot(Where(at, name), value);
    if (!v) return std::move(v).error();
    got.push_back(std::move(*v));
  }
  for (std::size_t i = 0; i < got.size(); ++i) set(step.values[i].first, std::move(got[i]));
  return std::nullopt;
}

Tried<Done> Interpreter::return_step(const Where& at, const Kind::Return& step) {
  VELMO_TRY(auto v, eval(at, step.value));
  // The trace's copy is made of the value's traced form, not of the value.
  std::optional<json::Value> args;
  if (tracing()) args = traced(v);
  return Done{json::Value(nullptr), Next{std::move(v)}, std::move(args), true};
}

Tried<Done> Interpreter::refuse_step(const Where& at, const Kind::Refuse& step) {
  VELMO_TRY(auto reason, text(at, step.value));
  json::Value end = json::Value::object();
  end["refuse"] = std::move(reason);
  return Done{json::Value(nullptr), Next{std::move(end)}, std::nullopt};
}

Tried<Done> Interpreter::log_step(const Where& at, const Kind::Log& step) {
  VELMO_TRY(auto message, eval(Where(at, "message"), step.args.message));
  std::string line =
      message.is_string() ? message.get_ref<const std::string&>() : json::dump(message);
  json::Value fields(nullptr);
  if (step.args.fields) {
    VELMO_TRY(auto got, eval(Where(at, "fields"), *step.args.fields));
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
