// Loading a definition: `loader::validate` on a typical app (10 tables) and on
// a near-maximal one (200 tables of 20 fields), its first call (which builds
// the schema's validator) and later ones; then the app schema alone, ours
// beside ajv (the widely used JavaScript validator, run by node from
// bench/node/ajv, installed by scripts/setup) on the same instances in the
// same run, with the ratio; and the reading of the large app's text beside
// JSON.parse, alone and followed by the schema check.

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/model/validator.hpp"
#include "velmo_core/schema/validator.hpp"

namespace {

using velmo_core::json::Value;
namespace model = velmo_core::model;
namespace schema = velmo_core::schema;
namespace loader = velmo_core::loader;

// Gives field number `i` one of seven definitions, by `i % 7`, so the kinds repeat: f0 and f7 are
// both currency-free text fields, f1 and f8 both amounts. `app` counts on this order: its filter
// reads f4 as a checkbox, its "Twice" column doubles f1 as a number, and its forms and lists show
// f0 as text. Reordering the cases means changing those expressions too.
Value field(int i) {
  switch (i % 7) {
    case 0:
      return {{"type", "text"},
              {"label", "Name " + std::to_string(i)},
              {"required", true},
              {"maxLength", 200}};
    case 1:
      return {{"type", "number"},
              {"label", "Amount"},
              {"min", 0},
              {"format", {{"style", "currency"}, {"currency", "EUR"}}}};
    case 2:
      return {{"type", "date"}, {"label", "Due"}, {"default", "today"}};
    case 3:
      return {{"type", "choice"},
              {"label", "Stage"},
              {"options", Value::array({{{"value", "new"}, {"color", "blue"}},
                                        {{"value", "won"}, {"label", "Won"}}})}};
    case 4:
      return {{"type", "checkbox"}, {"label", "Done"}};
    // Each relation points at t0, whichever table holds it, so an app needs at least that one
    // table for the reference to resolve.
    case 5:
      return {{"type", "relation"}, {"label", "Owner"}, {"table", "t0"}, {"onDelete", "setNull"}};
    default:
      return {{"type", "text"},
              {"label", "Notes"},
              {"format", "multiline"},
              {"description", "Anything worth knowing"}};
  }
}

// An app of `tables` tables of `fields` fields, with a list screen and a
// record screen for each of the first ones, two roles and a few scripts.
Value app(int tables, int fields) {
  // The skeleton holds empty `navigation`, `tables` and `screens`, which the loops below fill in
  // place.
  Value doc = {
      {"format", 1},
      {"app", {{"name", "Bench"}, {"defaultScreen", "s0"}, {"navigation", Value::array()}}},
      {"data", {{"tables", Value::object()}}},
      {"screens", Value::object()}};
  for (int t = 0; t < tables; ++t) {
    const std::string name = "t" + std::to_string(t);
    Value fs = Value::object();
    for (int f = 0; f < fields; ++f) fs["f" + std::to_string(f)] = field(f);
    doc["data"]["tables"][name] = {
        {"label", "Table " + std::to_string(t)}, {"display", "f0"}, {"fields", fs}};
    // Only the first 20 tables get a navigation entry. Each entry names a screen that exists,
    // because the screen loop below covers at least those tables.
    if (t < 20)
      doc["app"]["navigation"].push_back({{"screen", "s" + std::to_string(t)}, {"icon", "list"}});
  }
  // Screens stop at 100 tables, two for each: 10 tables give 20 screens, 200 tables give 200, with
  // t100 to t199 left without one.
  const int screens = std::min(tables, 100);
  for (int s = 0; s < screens; ++s) {
    const std::string table = "t" + std::to_string(s);
    // The list screen leads to its record screen: selecting a row navigates to `r<s>` and passes
    // the row's id, so both screens must be made for the same `s`.
    doc["screens"]["s" + std::to_string(s)] = {
        {"title", "Table " + std::to_string(s)},
        {"body", Value::array({{{"type", "list"},
                                {"id", "list" + std::to_string(s)},
                                {"source",
                                 {{"table", table},
                                  {"sort", Value::array({{{"field", "f0"}}})},
                                  {"filter", "record.f4 == false"}}},
                                {"primary", {{"field", "f0"}}},
                                {"secondary",
                                 Value::array({{{"value", "record.f1 * 2"}, {"label", "Twice"}}})},
                                {"onSelect",
                                 {{"type", "navigate"},
                                  {"screen", "r" + std::to_string(s)},
                                  {"record", "record.id"}}}},
                               {{"type", "button"},
                                {"id", "add" + std::to_string(s)},
                                {"label", "Add"},
                                {"action",
                                 {{"type", "create"},
                                  {"table", table},
                                  {"values", {{"f0", "'New'"}}},
                                  {"then", {{"type", "back"}}}}}}})}};
    doc["screens"]["r" + std::to_string(s)] = {
        {"title", "{{ screen.record.f0 }}"},
        {"record", {{"table", table}}},
        {"body",
         Value::array({{{"type", "record"}, {"id", "rec" + std::to_string(s)}, {"editable", true}},
                       {{"type", "form"},
                        {"id", "form" + std::to_string(s)},
                        {"mode", "edit"},
                        {"fields", Value::array({{{"field", "f0"}}, {{"field", "f1"}}})}}})}};
  }
  // The scripts name t0, f0 and f4 literally, so `fields` must be at least 5 for them to refer to
  // fields that exist.
  auto rest = velmo_core::json::parse(R"({
    "roles": {"member": {"tables": {"*": {"ops": ["read", "create", "update"]}}},
              "robot": {"scriptsOnly": true, "tables": {"t0": {"ops": ["update"]}}}},
    "access": {"signedIn": "member"},
    "scripts": {
      "remind": {"trigger": {"type": "schedule", "cron": "0 8 * * 1"}, "runAs": "robot", "services": ["mail"],
                 "steps": [{"id": "open", "list": {"table": "t0", "where": [{"field": "f4", "op": "eq", "value": false}]}},
                           {"forEach": {"in": "=open.records", "as": "r",
                                        "do": [{"mail": {"to": "=r.f0", "subject": "Reminder"}}]}}]},
      "mark": {"trigger": {"type": "button"},
               "steps": [{"update": {"table": "t0", "id": "=input.id", "values": {"f4": true}}}]}
    },
    "theme": {"colors": {"primary": "#336699"}, "font": "sans"}
  })");
  // Adds roles, access, scripts and theme at the top level; none of these keys is in `doc` yet, so
  // nothing built above is replaced.
  for (auto& [key, value] : rest->items()) doc[key] = value;
  return doc;
}

// Built on the first call and shared from then on by reference. The benchmarks ask for it as an
// argument, before their loop starts, so making the app is not part of their time.
const Value& typical() {
  static const Value v = app(10, 8);
  return v;
}
const Value& big() {
  static const Value v = app(200, 20);
  return v;
}

// Times `loader::validate` alone as far as its input goes: the call consumes its document, so each
// iteration needs a new copy, made while the timer is paused. Releasing the result `m` happens at
// the end of the iteration with the timer running, and so is counted.
void load(benchmark::State& state, const Value& doc) {
  for (auto _ : state) {
    state.PauseTiming();
    Value copy = doc;
    state.ResumeTiming();
    auto m = loader::validate(std::move(copy));
    // A refused document turns the run into an error carrying the first message, so that the time
    // of a refusal isn't taken for that of a full validation.
    if (!m.ok()) state.SkipWithError(m.error().front().text().c_str());
    benchmark::DoNotOptimize(m);
  }
}

void BM_Validate_Typical(benchmark::State& state) {
  load(state, typical());
}
void BM_Validate_Big(benchmark::State& state) {
  load(state, big());
}
BENCHMARK(BM_Validate_Typical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Validate_Big)->Unit(benchmark::kMillisecond);

// What a first call pays besides a later one: reading and compiling the
// embedded schema.
void BM_CompileAppSchema(benchmark::State& state) {
  // Both the parse of the schema text and the compile are repeated in each iteration, and so is
  // the release of their results; nothing is kept between iterations.
  for (auto _ : state) {
    auto doc = velmo_core::json::parse(model::schema_text());
    auto v = schema::Validator::compile(*doc);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CompileAppSchema)->Unit(benchmark::kMicrosecond);

void schema_only(benchmark::State& state, const Value& doc, bool all_errors) {
  // Fetched once before the loop, so that only the check itself is timed.
  const auto& v = *model::validator::VALIDATOR;
  for (auto _ : state) {
    // `valid` gives just a yes or no, `validate` the errors; the comparison with ajv reports them
    // as "first error" and "all errors".
    if (all_errors) {
      benchmark::DoNotOptimize(v.validate(doc));
    } else {
      benchmark::DoNotOptimize(v.valid(doc));
    }
  }
}
void BM_Schema_Typical(benchmark::State& state) {
  schema_only(state, typical(), false);
}
void BM_Schema_Big(benchmark::State& state) {
  schema_only(state, big(), false);
}
void BM_SchemaAllErrors_Typical(benchmark::State& state) {
  schema_only(state, typical(), true);
}
void BM_SchemaAllErrors_Big(benchmark::State& state) {
  schema_only(state, big(), true);
}
BENCHMARK(BM_Schema_Typical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Schema_Big)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchemaAllErrors_Typical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchemaAllErrors_Big)->Unit(benchmark::kMicrosecond);

// Keeps one dump of the large app, so that the parse benchmarks and the file handed to node hold
// the same bytes.
const std::string& big_text() {
  static const std::string text = velmo_core::json::dump(big());
  return text;
}

// Reading the large app's text into a value, and reading it then checking it
// against the app schema: what a definition sent over HTTP costs.
void BM_Parse_Big(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = velmo_core::json::parse(big_text());
    if (!doc.ok()) state.SkipWithError(doc.error().text().c_str());
    benchmark::DoNotOptimize(doc);
  }
  // Iterations times the text's size lets the library print a throughput beside the time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_text().size()));
}
void BM_ParseSchema_Big(benchmark::State& state) {
  const auto& v = *model::validator::VALIDATOR;
  for (auto _ : state) {
    auto doc = velmo_core::json::parse(big_text());
    // The order matters: `*doc` may only be read once `ok()` has held, which the short circuit
    // ensures.
    if (!doc.ok() || !v.valid(*doc)) state.SkipWithError("the large app was refused");
  }
}
BENCHMARK(BM_Parse_Big)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSchema_Big)->Unit(benchmark::kMicrosecond);

// Processor time of the process in nanoseconds, as the ajv script counts it.
double cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The mean processor time of one call in nanoseconds, over about a second,
// measured the way the ajv script measures.
template <class F>
double mean_ns(F&& f) {
  // Twenty calls outside the measure let caches and the allocator settle first.
  for (int i = 0; i < 20; ++i) f();
  const double start = cpu_ns();
  long n = 0;
  double elapsed = 0;
  // Calls run in batches of five between clock reads, until a batch ends past one second of
  // processor time. A call of 400 us takes 500 batches, so n = 2500; one of 300 ms stops after the
  // first batch with 1.5e9 / 5 = 3e8 ns. At least one batch runs, so `n` is never zero in the
  // division.
  while (elapsed < 1e9) {
    for (int i = 0; i < 5; ++i) f();
    n += 5;
    elapsed = cpu_ns() - start;
  }
  return elapsed / static_cast<double>(n);
}

void compare_with_ajv() {
  const std::filesystem::path script =
      std::filesystem::path(VELMO_SOURCE_DIR) / "bench/node/ajv/bench.js";
  // Looks for the installed package, not the script: without it the comparison is left out and the
  // benchmark results already printed stand.
  if (!std::filesystem::exists(script.parent_path() / "node_modules/ajv")) {
    std::printf("\najv: not installed; scripts/setup installs it in bench/node/ajv\n");
    return;
  }
  // The process id in the name keeps two runs at the same time from sharing files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmo-schema-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Each stream is a temporary, closed at the end of its statement, so the three files are fully
  // written before node starts.
  std::ofstream(dir / "schema.json") << model::schema_text();
  std::ofstream(dir / "typical.json") << velmo_core::json::dump(typical());
  std::ofstream(dir / "big.json") << big_text();
  // The quotes keep a path with spaces in one argument. The labels `typical` and `big` matter: the
  // loop below picks the document by the `name` in each output line.
  const std::string command = "node '" + script.string() + "' '" + (dir / "schema.json").string() +
                              "' typical='" + (dir / "typical.json").string() + "' big='" +
                              (dir / "big.json").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::printf("\najv: node could not be started\n");
    return;
  }
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Called only once the output has been read to its end, since closing earlier could cut the
  // script off while it writes. The status is non-zero for a failing exit as well as for a signal.
  const int status = pclose(pipe);
  // Node has ended by now, so nothing reads these files any more; removing them here also covers
  // the failure return below.
  std::filesystem::remove_all(dir);
  if (status != 0) {
    std::printf("\najv: the script failed\n%s\n", out.c_str());
    return;
  }
  const auto& v = *model::validator::VALIDATOR;
  std::printf(
      "\nSame instances, same run (mean processor time of one call; ratio = theirs / ours):\n");
  std::printf("%-8s %-24s %12s %12s %8s\n", "app", "what", "ours (us)", "node (us)", "ratio");
  std::size_t at = 0;
  while (at < out.size()) {
    // For a last line without a newline `end` is npos: `end - at` is then a huge count that
    // `substr` cuts at the end of the text, and `at` moves to `out.size()`, which ends the loop.
    std::size_t end = out.find('\n', at);
    auto line = velmo_core::json::parse(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
    // Lines that aren't JSON are passed over; `at` has already moved on, so skipping can't loop
    // forever.
    if (!line.ok()) continue;
    const std::string name = (*line)["name"];
    // Any name other than "typical" is measured on the large app.
    const Value& doc = name == "typical" ? typical() : big();
    if (!(*line)["valid"].get<bool>()) std::printf("ajv: %s is not valid for ajv\n", name.c_str());
    // Our side is measured after node has exited, so the two don't compete for the processor.
    const double ours_first = mean_ns([&] { benchmark::DoNotOptimize(v.valid(doc)); });
    const double ours_all = mean_ns([&] { benchmark::DoNotOptimize(v.validate(doc)); });
    const double ajv_first = (*line)["ns"].get<double>(), ajv_all = (*line)["nsAll"].get<double>();
    // Takes nanoseconds and prints microseconds: ours 50,000 and theirs 120,000 give 50.0, 120.0
    // and a ratio of 2.40, so above 1 means ours is faster.
    auto row = [&](const char* what, double ours, double theirs) {
      std::printf("%-8s %-24s %12.1f %12.1f %8.2f\n", name.c_str(), what, ours / 1000,
                  theirs / 1000, theirs / ours);
    };
    row("schema, first error", ours_first, ajv_first);
    row("schema, all errors", ours_all, ajv_all);
    const std::string text = velmo_core::json::dump(doc);
    const double ours_parse =
        mean_ns([&] { benchmark::DoNotOptimize(velmo_core::json::parse(text)); });
    // The parsed value is released inside the call, so its cost counts here as it does in the
    // parse alone.
    const double ours_both = mean_ns([&] {
      auto parsed = velmo_core::json::parse(text);
      benchmark::DoNotOptimize(parsed.ok() && v.valid(*parsed));
    });
    row("parse (JSON.parse)", ours_parse, (*line)["parseNs"].get<double>());
    row("parse + schema (+ ajv)", ours_both, (*line)["parseCheckNs"].get<double>());
  }
  std::printf("large app text: %zu bytes\n", big_text().size());
  double avg[3] = {0, 0, 0};
  // The averages are printed only if the system supplied all three; they show how busy the machine
  // was when reading the figures above.
  if (getloadavg(avg, 3) == 3)
    std::printf("load average: %.2f, %.2f, %.2f\n", avg[0], avg[1], avg[2]);
}

}  // namespace

int main(int argc, char** argv) {
  // The first call of the process builds the validator.
  {
    // Copied before the clock starts, so that the figure holds only the validation. This block has
    // to stay ahead of the benchmarks, or one of them would make the first call.
    Value copy = typical();
    const auto start = std::chrono::steady_clock::now();
    auto m = loader::validate(std::move(copy));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "first validate of the process (typical app, schema compiled on the way): %.2f ms%s\n", ms,
        m.ok() ? "" : " (refused!)");
  }
  benchmark::Initialize(&argc, argv);
  // `Initialize` has taken out the flags it knows; anything left over ends the program before a
  // benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Not a registered benchmark, so `--benchmark_filter` doesn't affect it.
  compare_with_ajv();
  return 0;
}
