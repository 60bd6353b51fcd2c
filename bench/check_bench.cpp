// Checking apps. The model check of a large sound model (50 tables of 30
// fields, 100 screens of 50 blocks, 100 scripts of 50 steps) beside the
// schema validation of its app.json, which `validate` runs before it: the
// check should cost no more. Then the whole-app check of the starter app
// beside what it must do anyway, a bare `Store::open_file` and `migrate` of a
// new file.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmo_core/check/check.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/loader/check.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/migrations/migration.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/model/validator.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/templates/templates.hpp"

namespace {

using velmo_core::json::Value;
namespace model = velmo_core::model;
namespace loader = velmo_core::loader;
namespace fs = std::filesystem;

// A prefix and a number, appended (GCC 12 warns, wrongly, about `"t" +
// std::to_string(i)` at -O3).
std::string named(std::string_view prefix, int n) {
  return std::string(prefix).append(std::to_string(n));
}

// The one source of table names: tables, relations, blocks, steps, screen records and the role all
// go through it, so a reference such as "t7" matches a key that `large()` creates.
std::string t(int i) {
  return named("t", i);
}

// Field j of table i; field 0 is text, 1 a number, 2 a date, 3 a choice, 4 a
// relation to the previous table; then the kinds again.
Value field(int i, int j) {
  // With 30 fields a table gets six of each kind. Blocks and steps name f0, f1, f3 and f4 directly
  // and count on their kinds: f1 is summed and multiplied, f3 groups the kanban and is compared
  // with "new". Reordering the cases would make those references unsound.
  switch (j % 5) {
    case 0:
      return {{"type", "text"}, {"label", "Name"}};
    case 1:
      return {{"type", "number"}, {"label", "Amount"}};
    case 2:
      return {{"type", "date"}, {"label", "Due"}};
    case 3:
      return {{"type", "choice"},
              {"label", "Stage"},
              {"default", "new"},
              {"options", Value::array({{{"value", "new"}}, {{"value", "won"}}})}};
    default:
      // Table 0 has no predecessor, so its relations point at itself; table 7 links to t6.
      return {{"type", "relation"}, {"label", "Link"}, {"table", t(i == 0 ? 0 : i - 1)}};
  }
}

// Block k of a screen. The id carries both numbers, as in "b3_7", so it stays unique across the
// whole app and not just within its screen. As k runs from 0 to 49, each screen touches every
// table once.
Value block(int screen, int k) {
  const std::string id = named("b", screen) + named("_", k);
  const std::string table = t(k % 50);
  switch (k % 5) {
    case 0:
      // The target is always one of screens 50 to 99, the ones that `large()` gives a record. The
      // tables agree too: block 5 lists t5 and opens s55, whose record comes from t(55 - 50) = t5.
      return {
          {"type", "list"},
          {"id", id},
          {"source", {{"table", table}, {"sort", Value::array({{{"field", "f0"}}})}}},
          {"primary", {{"field", "f0"}}},
          {"secondary", Value::array({{{"value", "record.f1 * 2"}, {"label", "Twice"}}})},
          {"onSelect",
           {{"type", "navigate"}, {"screen", named("s", k % 50 + 50)}, {"record", "record.id"}}}};
    case 1:
      return {{"type", "text"}, {"id", id}, {"content", "Hello {{ user.name }}, {{ now }}"}};
    case 2:
      return {{"type", "kanban"},
              {"id", id},
              {"source", {{"table", table}}},
              {"groupBy", "f3"},
              {"fields", Value::array({{{"field", "f0"}}, {{"field", "f4"}}})}};
    case 3:
      // The values are expressions, not literals: "user.name" fills the text field f0 and "1" the
      // number field f1.
      return {{"type", "button"},
              {"id", id},
              {"label", "Add"},
              {"action",
               {{"type", "create"},
                {"table", table},
                {"values", {{"f0", "user.name"}, {"f1", "1"}}},
                {"then", {{"type", "back"}}}}}};
    default:
      return {{"type", "indicator"},          {"id", id},           {"label", "Total"},
              {"source", {{"table", table}}}, {"aggregate", "sum"}, {"field", "f1"}};
  }
}

// Step k of a script. Kinds 1 and 3 read what the step just before them produced, so the order of
// the cases matters, and neither can be step 0, which would refer to a step -1. The table shifts
// with the script: script 99, step 49 uses t48, since 148 % 50 = 48.
Value step(int script, int k) {
  const std::string table = t((script + k) % 50);
  const std::string id = named("x", k);
  switch (k % 5) {
    case 0:
      return {{"id", id},
              {"list",
               {{"table", table},
                {"where", Value::array({{{"field", "f3"}, {"op", "eq"}, {"value", "new"}}})},
                {"limit", 10}}}};
    case 1:
      // Loops over the records of the list step before it: step 6 reads "=x5.records", names each
      // one r6 and logs "=r6.f0".
      return {{"forEach",
               {{"in", named("=x", k - 1) + ".records"},
                {"as", named("r", k)},
                {"do", Value::array({{{"log", {{"message", named("=r", k) + ".f0"}}}}})}}}};
    case 2:
      return {{"set", {{named("v", k), "=input.a + 1"}}}};
    case 3:
      // Uses the variable set one step earlier: step 8 tests "=v7 > 3" and, nested inside `then`,
      // writes v7 into the number field f1.
      return {{"if",
               {{"condition", named("=v", k - 1) + " > 3"},
                {"then", Value::array({{{"update",
                                         {{"table", table},
                                          {"id", "=input.id"},
                                          {"values", {{"f1", named("=v", k - 1)}}}}}}})}}}};
    default:
      return {{"id", id}, {"get", {{"table", table}, {"id", "=input.id"}}}};
  }
}

// The whole app as JSON, built on the first call and shared afterwards by the schema benchmark and
// `large_model()`. The loop bounds here must agree with the `% 50` and `+ 50` arithmetic in
// `block` and `step`, or references would point at tables or screens that do not exist.
const Value& large() {
  static const Value doc = [] {
    Value tables = Value::object();
    for (int i = 0; i < 50; ++i) {
      Value fields = Value::object();
      for (int j = 0; j < 30; ++j) fields[named("f", j)] = field(i, j);
      tables[t(i)] = {{"label", "Table"}, {"display", "f0"}, {"fields", fields}};
    }
    Value screens = Value::object();
    for (int s = 0; s < 100; ++s) {
      Value body = Value::array();
      for (int k = 0; k < 50; ++k) body.push_back(block(s, k));
      Value screen = {{"title", "Screen {{ user.name }}"}, {"body", body}};
      // Only the second half of the screens take a record; these are the targets of the list
      // blocks' `navigate`.
      if (s >= 50) screen["record"] = {{"table", t(s - 50)}};
      screens[named("s", s)] = screen;
    }
    Value scripts = Value::object();
    for (int s = 0; s < 100; ++s) {
      Value steps = Value::array();
      for (int k = 0; k < 50; ++k) steps.push_back(step(s, k));
      scripts[named("script", s)] = {{"trigger", {{"type", "button"}}}, {"steps", steps}};
    }
    Value roles = {
        {"member",
         {{"tables",
           {{t(0), {{"ops", Value::array({"read"})}, {"filter", "record.f0 == user.name"}}}}}}}};
    return Value{{"format", 1},
                 {"app", {{"name", "Large"}, {"defaultScreen", "s0"}}},
                 {"data", {{"tables", tables}}},
                 {"roles", roles},
                 {"scripts", scripts},
                 {"screens", screens}};
  }();
  return doc;
}

// The large app loaded once into a model. A failed load throws with the first problem's text, so a
// mistake in the generators above stops the run instead of yielding a time for a broken app.
const model::Model& large_model() {
  static const model::Model m = [] {
    auto loaded = loader::validate(large());
    if (!loaded.ok()) {
      throw std::runtime_error("the large app has problems: " + loaded.error().front().text());
    }
    return std::move(loaded).value();
  }();
  return m;
}

void BM_ModelCheck_Large(benchmark::State& state) {
  // Fetched ahead of the loop so that generating and loading the app stay out of the measured
  // time.
  const model::Model& m = large_model();
  for (auto _ : state) {
    auto problems = loader::check::check(m);
    // The figure is meant for a sound model, so any problem found marks the benchmark as failed.
    if (!problems.empty()) state.SkipWithError(problems.front().text().c_str());
    benchmark::DoNotOptimize(problems);
  }
}
BENCHMARK(BM_ModelCheck_Large)->Unit(benchmark::kMillisecond);

// What `validate` runs before the check: the schema, at most 50 errors.
void BM_Schema_Large(benchmark::State& state) {
  const Value& doc = large();
  const auto& v = *model::validator::VALIDATOR;
  for (auto _ : state) benchmark::DoNotOptimize(v.validate(doc, model::max_problems));
}
BENCHMARK(BM_Schema_Large)->Unit(benchmark::kMillisecond);

// ---- the whole-app check of the starter app ----

const velmo_core::fleet::Bundle& starter() {
  static const velmo_core::fleet::Bundle b = [] {
    auto files = velmo_core::templates::definition("Starter");
    if (!files.ok()) throw std::runtime_error(files.error());
    return velmo_core::fleet::Bundle{*files};
  }();
  return b;
}

void BM_Definition_Starter(benchmark::State& state) {
  for (auto _ : state) {
    auto problems = velmo_core::check::definition(starter());
    if (!problems.empty()) state.SkipWithError(problems.front().message.c_str());
    benchmark::DoNotOptimize(problems);
  }
}
BENCHMARK(BM_Definition_Starter)->Unit(benchmark::kMillisecond);

// The floor: a new app file opened and migrated, then removed.
void BM_OpenAndMigrate_Starter(benchmark::State& state) {
  // The migrations are worked out once, before the loop; the rounds below time only the file work
  // and `migrate`.
  auto files = velmo_core::migrations::of(starter());
  if (!files.ok()) throw std::runtime_error(files.error().text());
  std::random_device rd;
  // The random suffix keeps two runs at the same time from sharing a folder.
  const fs::path dir =
      fs::temp_directory_path() / std::string("velmo-bench-").append(std::to_string(rd()));
  for (auto _ : state) {
    fs::create_directories(dir);
    {
      // The inner block ends the life of `s` before the folder holding its file is removed.
      auto s = velmo_core::store::Store::open_file(dir / "app.velmodb");
      if (!s.ok()) throw std::runtime_error(s.error().message);
      auto done = (*s)->migrate(*files);
      if (!done.ok()) throw std::runtime_error(done.error().text());
    }
    // Removal is part of each round: without it the next round would open an app file that is
    // already migrated, not a new one.
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_OpenAndMigrate_Starter)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
