// The agent tools on app.json and the records beside the work they wrap,
// each pair taken in turn call after call inside one task on the runtime,
// so that both meet the same load of the machine (bare_p50_us,
// tool_p50_us, added_us, ratio):
//
// - update_app_model through the dispatch with a whole app.json of about
//   300 KB (50 tables, 1,000 fields), beside validating the same document
//   and writing its text as the definition file, on the blocking pool;
// - query through the dispatch on an app of 100 tables, beside the store's
//   query with the same masked policy and caller, on the blocking pool.
//
// And update_app_model with a patch of 1,000, 2,000 and 4,000 operations,
// each changing a field's label (p50_us, us_per_op): the cost grows with
// the operations, not faster (the save of the whole document is the same
// for all three, so the difference between two sizes is the operations').
//   agent_tools_bench --benchmark_filter='Beside|Patch'

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/control/control.hpp"
#include "api/control/desktop.hpp"
#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/mcp/dispatch.hpp"
#include "api/tools/model.hpp"
#include "timing.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using vc::json::Value;
using Clock = std::chrono::steady_clock;

struct Temp {
  fs::path path;
  Temp() {
    std::string pattern = (fs::temp_directory_path() / "velmo-tools-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Temp() { fs::remove_all(path); }
};

class NoWindows final : public api::control::Desktop {
 public:
  vc::runtime::Task<vc::Result<void, std::string>> open_window(api::local::LocalApp,
                                                               std::string) override {
    co_return vc::Result<void, std::string>{};
  }
  vc::runtime::Task<vc::Result<void, std::string>> hand_over(api::local::LocalApp, std::string,
                                                             std::string) override {
    co_return vc::Result<void, std::string>{};
  }
  std::optional<fs::path> apps_folder() override { return std::nullopt; }
  vc::runtime::Task<vc::Result<void, std::string>> close_window(api::local::LocalApp) override {
    co_return vc::Result<void, std::string>{};
  }
};

template <class T>
T wait(vc::runtime::Runtime& rt, vc::runtime::Task<T> task) {
  auto r = vc::runtime::block_on(rt, std::move(task));
  if (!r) throw std::runtime_error(r.error().text);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

using velmo_bench::percentile;

template <class A, class B>
vc::runtime::Task<std::pair<std::vector<double>, std::vector<double>>> alternating(int n, A a,
                                                                                   B b) {
  std::vector<double> first, second;
  for (int i = 0; i < n; ++i) {
    auto begin = Clock::now();
    co_await a(i);
    auto middle = Clock::now();
    co_await b(i);
    first.push_back(std::chrono::duration<double, std::micro>(middle - begin).count());
    second.push_back(std::chrono::duration<double, std::micro>(Clock::now() - middle).count());
  }
  co_return std::pair{std::move(first), std::move(second)};
}

void compare(benchmark::State& state, const std::vector<double>& bare,
             const std::vector<double>& wrapped) {
  const double b = percentile(bare, 0.5), w = percentile(wrapped, 0.5);
  state.counters["bare_p50_us"] = b;
  state.counters["tool_p50_us"] = w;
  state.counters["added_us"] = w - b;
  state.counters["ratio"] = b > 0 ? w / b : 0;
}

// An app of `tables` tables of `fields` fields each (the first sensitive),
// a list screen per table, every field described at some length; and the
// migration that makes the tables.
std::pair<Value, std::string> big_app(int tables, int fields) {
  Value model =
      vc::json::parse(R"({"format": 1, "app": {"name": "Big", "defaultScreen": "t0"}})").value();
  Value all = Value::object();
  Value screens = Value::object();
  std::string sql;
  for (int t = 0; t < tables; ++t) {
    const std::string name = "t" + std::to_string(t);
    Value table = Value::object();
    table["label"] = "Table " + std::to_string(t);
    Value fs = Value::object();
    sql += "CREATE TABLE " + name + " (id TEXT PRIMARY KEY";
    for (int f = 0; f < fields; ++f) {
      const std::string field = "f" + std::to_string(f);
      Value one = Value::object();
      one["type"] = "text";
      one["label"] = "Field " + std::to_string(f) + " of " + name;
      one["description"] =
          "What the person writes in field " + std::to_string(f) + " of table " + name +
          ": a line of text that the screens show beside the record, kept as it is given. "
          "Leave it empty when nothing is known.";
      if (f == 0) one["sensitive"] = true;
      fs[field] = std::move(one);
      sql += ", " + field + " TEXT";
    }
    sql += ") STRICT;\n";
    table["fields"] = std::move(fs);
    all[name] = std::move(table);
    Value list = {{"id", name + "-list"},
                  {"type", "list"},
                  {"source", {{"table", name}}},
                  {"primary", {{"field", "f1"}}}};
    screens[name] = {{"title", "Table " + std::to_string(t)}, {"body", Value::array({list})}};
  }
  model["data"] = {{"tables", std::move(all)}};
  model["screens"] = std::move(screens);
  return {std::move(model), std::move(sql)};
}

struct World {
  Temp dir;
  vc::runtime::Runtime runtime;
  std::shared_ptr<api::local::LocalApps> apps;
  std::shared_ptr<api::mcp::Context> context;
  api::local::LocalApp app;
  std::shared_ptr<vc::store::Store> store;
  Value model;

  World(int tables, int fields) {
    apps = *api::local::LocalApps::make(dir.path / "data");
    auto control = *api::control::Control::load(dir.path / "data");
    context = std::make_shared<api::mcp::Context>(apps, std::make_shared<NoWindows>(), control);
    const fs::path file = dir.path / "big.velmodb";
    auto [document, sql] = big_app(tables, fields);
    model = std::move(document);
    {
      auto made = vc::appfile::create(file, "Big");
      if (!made) throw std::runtime_error(made.error());
      if (!(*made)->set_definition_file("app.json", api::tools::model_text(model)) ||
          !(*made)->set_definition_file("migrations/0002_big.sql", sql)) {
        throw std::runtime_error("the definition");
      }
    }
    app = *apps->add(file);
    auto served = wait(runtime, apps->serve(app.id));
    if (!served) throw std::runtime_error(served.error());
    store = served->app->store;
  }
  ~World() { wait(runtime, apps->close_all()); }
};

constexpr int saves = 30;

void BM_UpdateModelBesideValidateAndWrite(benchmark::State& state) {
  World w(50, 20);
  state.counters["app_json_kb"] =
      static_cast<double>(api::tools::model_text(w.model).size()) / 1024;
  // Two names in turn, so that every save writes a changed file.
  auto named = [&w](int i) {
    Value m = w.model;
    m["app"]["name"] = "Big " + std::to_string(i);
    return m;
  };
  auto bare = [&w, &named](int i) -> vc::runtime::Task<void> {
    auto job = [store = w.store, m = named(i)]() mutable -> vc::Result<bool, std::string> {
      const std::string text = api::tools::model_text(m);
      auto parsed = vc::loader::validate(std::move(m));
      if (!parsed) return vc::err(std::string("invalid"));
      auto wrote = store->set_definition_file("app.json", text);
      if (!wrote) return vc::err(wrote.error().message);
      return true;
    };
    auto got = co_await api::local::on_pool(job);
    if (!got) throw std::runtime_error(got.error());
  };
  auto tool = [&w, &named](int i) -> vc::runtime::Task<void> {
    Value arguments = Value::object();
    arguments["app"] = w.app.id;
    // Moved in: an initializer list would copy the document once more.
    arguments["model"] = named(i + 1);
    auto got = co_await api::mcp::call_tool(*w.context, "update_app_model", arguments,
                                            api::mcp::Who::Agent);
    if (!got || got->failed) throw std::runtime_error("update_app_model failed");
  };
  for (auto _ : state) {
    auto [b, t] = wait(w.runtime, alternating(saves, bare, tool));
    compare(state, b, t);
  }
}

void BM_PatchOfOperations(benchmark::State& state) {
  World w(50, 20);
  const int n = static_cast<int>(state.range(0));
  auto patch_of = [n](int round) {
    Value patch = Value::array();
    for (int i = 0; i < n; ++i) {
      const int field = i % 1'000;
      const std::string path = "/data/tables/t" + std::to_string(field / 20) + "/fields/f" +
                               std::to_string(field % 20) + "/label";
      patch.push_back({{"op", "replace"},
                       {"path", path},
                       {"value", "Label " + std::to_string(round) + "." + std::to_string(i)}});
    }
    return patch;
  };
  std::vector<double> micros;
  auto step = [&](int round) -> vc::runtime::Task<void> {
    Value arguments = {{"app", w.app.id}, {"patch", patch_of(round)}};
    auto begin = Clock::now();
    auto got = co_await api::mcp::call_tool(*w.context, "update_app_model", arguments,
                                            api::mcp::Who::Agent);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if (!got || got->failed) throw std::runtime_error("the patch failed");
  };
  auto rounds = [&]() -> vc::runtime::Task<void> {
    for (int round = 0; round < saves; ++round) co_await step(round);
  };
  for (auto _ : state) wait(w.runtime, rounds());
  const double p50 = percentile(micros, 0.5);
  state.counters["p50_us"] = p50;
  state.counters["us_per_op"] = p50 / n;
}

void BM_QueryBesideTheStoresQuery(benchmark::State& state) {
  World w(100, 5);
  // A hundred records in the table read.
  auto filled =
      w.store->sqlite().write([](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
        auto r = c.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
            "INSERT INTO t7 (id, f0, f1) SELECT 'r' || i, 'secret', 'text ' || i FROM n;");
        if (!r.ok()) return vc::err(vc::store::Error::from(r.error()));
        return {};
      });
  if (!filled) throw std::runtime_error(filled.error().message);
  const std::string sql = "SELECT id, f0, f1 FROM t7 ORDER BY id";
  auto model =
      std::make_shared<const vc::model::Model>(vc::loader::validate(Value(w.model)).value());
  auto bare = [&](int) -> vc::runtime::Task<void> {
    auto job = [store = w.store, model, &sql]() -> vc::Result<Value, std::string> {
      const vc::permissions::Masked policy(std::make_shared<const vc::store::Unrestricted>());
      auto rows =
          store->query(*model, policy, vc::store::Caller{}, sql, 200, std::chrono::seconds(5));
      if (!rows) return vc::err(rows.error().message);
      return Value(*rows);
    };
    auto got = co_await api::local::on_pool(job);
    if (!got || (*got)["rows"].size() != 100) throw std::runtime_error("the store's query");
  };
  const Value arguments = {{"app", w.app.id}, {"sql", sql}, {"developer", true}};
  auto tool = [&](int) -> vc::runtime::Task<void> {
    auto got = co_await api::mcp::call_tool(*w.context, "query", arguments, api::mcp::Who::Agent);
    if (!got || got->failed || got->value["rows"].size() != 100) {
      throw std::runtime_error("query failed");
    }
  };
  for (auto _ : state) {
    auto [b, t] = wait(w.runtime, alternating(200, bare, tool));
    compare(state, b, t);
  }
}

}  // namespace

BENCHMARK(BM_UpdateModelBesideValidateAndWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchOfOperations)
    ->Arg(1'000)
    ->Arg(2'000)
    ->Arg(4'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryBesideTheStoresQuery)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
