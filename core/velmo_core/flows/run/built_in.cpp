// The built-in calls: the step's arguments evaluated once into an ordered
// object, which is at the same time the function's input (as its compact
// JSON text, read by the function's own typed reader, so a wrong type or an
// unknown key is refused there), the map `files` and `askFolder` read and
// the trace's arguments.
//
// A function's store error becomes a failure at the step, never a limit, so
// `onError` sees budget and cap refusals as well; the failures of the
// evaluation, of `within`, of `files` and of `askFolder` pass as they are.

#include <fmt/format.h>

#include <limits>

#include "velmo_core/builtins/call.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"

namespace velmo_core::flows::run {

namespace {

Failure at_step(std::string at, store::Error e) {
  return Failure::of(std::move(at), e.code, std::move(e.message));
}

bool recipients(std::string_view key) {
  return key == "to" || key == "cc" || key == "bcc";
}

}  // namespace

runtime::Task<Tried<Done>> Interpreter::built_in(std::string at, std::string_view name,
                                                 const flows::Map& args) {
  // The arguments are one value the step builds, held to the value limit
  // as a whole while it is made: the values of its keys are counted
  // together.
  const Where whole(at);
  Build counted{whole, 2};
  json::Value given = json::Value::object();
  for (const auto& [key, value] : args) {
    const std::uint64_t before = counted.bytes;
    json::Value got;
    // A schema is JSON Schema as written: its own texts may begin with "=".
    const bool cel_text = value.is_string() && value.get_ref<const std::string&>().starts_with('=');
    if (key == "schema" && !cel_text) {
      copy_within(value, std::numeric_limits<std::uint64_t>::max(), counted.bytes, got);
    } else {
      auto evaluated = build(Where(whole, key), value, counted);
      if (!evaluated) co_return err(std::move(evaluated).error());
      got = std::move(evaluated).value();
    }
    if (got.is_null()) {
      counted.bytes = before;
      continue;
    }
    std::uint64_t more = key.size() + 3;
    if (name == "mail" && recipients(key) && got.is_string()) {
      json::Value one = json::Value::array();
      one.push_back(std::move(got));
      got = std::move(one);
      more += 3;
    }
    if (auto over = grow(counted, more)) co_return err(std::move(*over));
    given[key] = std::move(got);
  }

  Tried<json::Value> value = json::Value(nullptr);
  if (name == "files") {
    auto task = files(at, given);
    value = co_await std::move(task);
  } else if (name == "askFolder") {
    auto task = ask_folder(at, given);
    value = co_await std::move(task);
  } else if (name == "mail" || name == "whatsapp") {
    auto task = message(at, name, json::dump(given));
    value = co_await std::move(task);
  } else if (name == "ask" || name == "scrape" || name == "excel" || name == "pdf") {
    const builtins::Call call = services.call();
    std::string arguments = json::dump(given);
    store::Outcome<json::Value> answer = json::Value(nullptr);
    if (name == "ask") {
      auto task = call.llm_ask(std::move(arguments));
      answer = co_await std::move(task);
    } else if (name == "scrape") {
      auto task = call.web_scrape(std::move(arguments));
      answer = co_await std::move(task);
    } else if (name == "excel") {
      auto task = call.excel_write(std::move(arguments));
      answer = co_await std::move(task);
    } else {
      auto task = call.pdf_render(std::move(arguments));
      answer = co_await std::move(task);
    }
    if (answer) {
      value = std::move(answer).value();
    } else {
      value = err(at_step(at, std::move(answer).error()));
    }
  } else {
    co_return err(Failure::invalid(std::move(at), fmt::format("no step `{}`", name)));
  }

  if (!value) co_return err(std::move(value).error());
  if (auto fits = within(at, *value); !fits) co_return err(std::move(fits).error());
  Done done{std::move(value).value(), Next{}, std::move(given)};
  co_return done;
}

}  // namespace velmo_core::flows::run
