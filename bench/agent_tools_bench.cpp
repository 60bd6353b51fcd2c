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
//
// add_migration (ALTER TABLE ADD COLUMN) on app files of 10 MB and 200 MB,
// beside the same work raw through SQLite: VACUUM INTO a copy, open it, the
// ALTER there, then the ALTER on the app file (peak_disk_mb: the app file
// and its copy at once). propose_table on a 20 MiB workbook and on a CSV of
// 20,000 rows, beside reading the file and calling sheets::read, propose and
// detect directly.
//   agent_tools_bench --benchmark_filter='Beside|Patch'

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/control/control.hpp"
#include "api/control/desktop.hpp"
#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/mcp/dispatch.hpp"
#include "api/tools/history.hpp"
#include "api/tools/model.hpp"
#include "timing.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/sheets/detect.hpp"
#include "velmo_core/sheets/write_xlsx.hpp"
#include "velmo_core/store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using vc::json::Value;
using Clock = std::chrono::steady_clock;

// Owns a fresh directory for one benchmark and removes it with its contents when it goes out of
// scope. World holds it as its first member, so it is destroyed last, after whatever works on
// files inside it.
struct Temp {
  fs::path path;
  Temp() {
    // mkdtemp writes the unique name over the X's in place, so the pattern has to be a mutable
    // string and not a temporary or a literal.
    std::string pattern = (fs::temp_directory_path() / "velmo-tools-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Temp() { fs::remove_all(path); }
};

// Stands in for the desktop that the tools' context asks for. The window calls finish at once with
// success and touch nothing, so no window work gets into the timings, and there is no apps folder
// to report.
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

// Blocks the calling thread until the task is done and turns a failed run into an exception. Where
// T is itself a Result, as with serve, only the outer failure is thrown; the caller still has to
// look at the inner one.
template <class T>
T wait(vc::runtime::Runtime& rt, vc::runtime::Task<T> task) {
  auto r = vc::runtime::block_on(rt, std::move(task));
  if (!r) throw std::runtime_error(r.error().text);
  // For a void task there is nothing to hand back, and the function simply ends here.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

using velmo_bench::percentile;

// Runs n pairs strictly one after the other: a(i) is awaited to its end before b(i) starts.
// Returns the microseconds of a first and of b second, index by index. Both callables are taken by
// value and so live in this coroutine's frame; they are lambdas that are coroutines themselves and
// read their captures while they are awaited, so they must outlive each co_await.
template <class A, class B>
vc::runtime::Task<std::pair<std::vector<double>, std::vector<double>>> alternating(int n, A a,
                                                                                   B b) {
  std::vector<double> first, second;
  for (int i = 0; i < n; ++i) {
    auto begin = Clock::now();
    co_await a(i);
    // One clock reading ends the first call and starts the second, so no gap between the two goes
    // unmeasured.
    auto middle = Clock::now();
    co_await b(i);
    first.push_back(std::chrono::duration<double, std::micro>(middle - begin).count());
    second.push_back(std::chrono::duration<double, std::micro>(Clock::now() - middle).count());
  }
  co_return std::pair{std::move(first), std::move(second)};
}

// Puts the medians of the two sides into the counters. added_us is the difference of the medians,
// not the median of the differences: 200 us bare and 260 us wrapped give 60 and a ratio of 1.3. A
// bare median of 0 gives a ratio of 0 instead of a division by zero. A later call overwrites the
// counters of an earlier one.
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
  // The default screen is t0, so at least one table has to be asked for.
  Value model =
      vc::json::parse(R"({"format": 1, "app": {"name": "Big", "defaultScreen": "t0"}})").value();
  Value all = Value::object();
  Value screens = Value::object();
  std::string sql;
  for (int t = 0; t < tables; ++t) {
    const std::string name = "t" + std::to_string(t);
    Value table = Value::object();
    table["label"] = "Table " + std::to_string(t);
    // Within the loop body this object hides the namespace alias of the same name.
    Value fs = Value::object();
    // The statement is built up alongside the model, so that columns and fields stay in step. One
    // table of two fields gives: CREATE TABLE t0 (id TEXT PRIMARY KEY, f0 TEXT, f1 TEXT) STRICT;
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
    // The list names f1, which exists only from two fields a table on; a caller asking for fewer
    // would get a screen that points at a missing field.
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

// One served app in its own directory, with what a tool call needs. The order of the members
// matters: they are destroyed in reverse, so the store, the context and the apps go before the
// runtime, and the directory goes last.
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
    // The document is kept, because the benchmarks derive their changed versions from it and
    // validate it themselves.
    model = std::move(document);
    {
      // The inner scope lets go of the handle from create before the file is added to the apps and
      // served.
      auto made = vc::appfile::create(file, "Big");
      if (!made) throw std::runtime_error(made.error());
      // Both the model and the migration have to be in the file before it is served: the
      // benchmarks insert into t0 and t7 right after construction and count on the tables being
      // there.
      if (!(*made)->set_definition_file("app.json", api::tools::model_text(model)) ||
          !(*made)->set_definition_file("migrations/0002_big.sql", sql)) {
        throw std::runtime_error("the definition");
      }
    }
    app = *apps->add(file);
    // Two failures are possible here: wait throws when the task could not run, and served carries
    // the error of serving itself.
    auto served = wait(runtime, apps->serve(app.id));
    if (!served) throw std::runtime_error(served.error());
    // The bare sides work through the store of the served app, so that both halves of a pair meet
    // the same file and the same open store.
    store = served->app->store;
  }
  // Runs before any member is destroyed, while the runtime that carries the closing and the
  // directory with the files are still there.
  ~World() { wait(runtime, apps->close_all()); }
};

// Pairs in one pass of the model benchmark, and rounds in one pass of the patch benchmark.
constexpr int saves = 30;

void BM_UpdateModelBesideValidateAndWrite(benchmark::State& state) {
  World w(50, 20);
  state.counters["app_json_kb"] =
      static_cast<double>(api::tools::model_text(w.model).size()) / 1024;
  // Two names in turn, so that every save writes a changed file.
  auto named = [&w](int i) {
    // Copies the whole document. Both sides call this inside their timed part, so the copy weighs
    // on each of them and mostly cancels out in added_us.
    Value m = w.model;
    m["app"]["name"] = "Big " + std::to_string(i);
    return m;
  };
  auto bare = [&w, &named](int i) -> vc::runtime::Task<void> {
    auto job = [store = w.store, m = named(i)]() mutable -> vc::Result<bool, std::string> {
      // The text has to be made first, since validate takes the document by move on the next line;
      // that move is also why the lambda is mutable.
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
    // A call can go wrong in two ways: the dispatch gives no answer, or the tool answers with
    // failed set. Either one stops the benchmark, so that a quick refusal is not counted as a
    // quick save.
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
  // Makes n replace operations that go round the 1,000 fields of World(50, 20). Operation 237 hits
  // table 237 / 20 = 11 and field 237 % 20 = 17, so /data/tables/t11/fields/f17/label. Above 1,000
  // operations the same labels are replaced again: with 2,000, operation 1237 follows 237 on that
  // label. The numbers 1,000 and 20 have to match the size of the World.
  auto patch_of = [n](int round) {
    Value patch = Value::array();
    for (int i = 0; i < n; ++i) {
      const int field = i % 1'000;
      const std::string path = "/data/tables/t" + std::to_string(field / 20) + "/fields/f" +
                               std::to_string(field % 20) + "/label";
      // The round is part of the label, so a round doesn't repeat the labels of the one before it.
      patch.push_back({{"op", "replace"},
                       {"path", path},
                       {"value", "Label " + std::to_string(round) + "." + std::to_string(i)}});
    }
    return patch;
  };
  std::vector<double> micros;
  auto step = [&](int round) -> vc::runtime::Task<void> {
    // The patch is built before the clock starts, so its cost, which also grows with n, stays out
    // of the time measured.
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
  // Holds a share of the fixed save, so it falls as n grows. If 1,000 operations took 30,000 us
  // and 2,000 took 40,000, this would show 30 and 20, while one more operation costs 10.
  state.counters["us_per_op"] = p50 / n;
}

void BM_QueryBesideTheStoresQuery(benchmark::State& state) {
  // The query reads t7, so at least eight tables are needed.
  World w(100, 5);
  // A hundred records in the table read.
  auto filled =
      w.store->sqlite().write([](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
        // Fills ids r1 to r100, with a text in the sensitive f0 as well, so that masking has
        // something to work on; the other fields stay null.
        auto r = c.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
            "INSERT INTO t7 (id, f0, f1) SELECT 'r' || i, 'secret', 'text ' || i FROM n;");
        if (!r.ok()) return vc::err(vc::store::Error::from(r.error()));
        return {};
      });
  if (!filled) throw std::runtime_error(filled.error().message);
  const std::string sql = "SELECT id, f0, f1 FROM t7 ORDER BY id";
  // Validated once, outside the timed calls, from a copy because validate consumes its argument.
  // The jobs share the result as a constant.
  auto model =
      std::make_shared<const vc::model::Model>(vc::loader::validate(Value(w.model)).value());
  auto bare = [&](int) -> vc::runtime::Task<void> {
    auto job = [store = w.store, model, &sql]() -> vc::Result<Value, std::string> {
      // Masking lies over a policy without restrictions and is built anew for each call, so its
      // cost counts on the bare side.
      const vc::permissions::Masked policy(std::make_shared<const vc::store::Unrestricted>());
      auto rows =
          store->query(*model, policy, vc::store::Caller{}, sql, 200, std::chrono::seconds(5));
      if (!rows) return vc::err(rows.error().message);
      // Turning the rows into JSON belongs to the bare side too; otherwise the tool's answer would
      // be set against unconverted rows.
      return Value(*rows);
    };
    auto got = co_await api::local::on_pool(job);
    // Both sides insist on all 100 rows, so a shortened answer can't pass for a faster one.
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

// SQL on a raw connection of the SQLite library, failing loudly.
void raw_exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message belongs to SQLite, so its text is copied before it is freed. It can be null,
    // hence the fallback.
    std::string text = message ? message : "sqlite3_exec";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

// The caller owns the connection and has to close it with sqlite3_close.
sqlite3* raw_open(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  // The served app keeps the same file open, so a lock may be held for a moment. SQLite then
  // retries for up to 10 seconds instead of giving up at once with a busy error.
  sqlite3_busy_timeout(db, 10'000);
  return db;
}

void BM_AddMigrationBesideRaw(benchmark::State& state) {
  World w(1, 3);
  const auto megabytes = static_cast<std::uint64_t>(state.range(0));
  // Rows of about 1 KiB until the file holds the size asked for.
  auto filled = w.store->sqlite().write(
      [megabytes](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
        // 480 random bytes make 960 hex digits, about 1 KB a row with the id and the short text.
        // At 1,000 rows a megabyte, an argument of 10 gives 10,000 rows and 200 gives 200,000.
        auto r =
            c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(megabytes * 1000) +
                   ") INSERT INTO t0 (id, f1, f2) SELECT 'r' || i, hex(randomblob(480)), "
                   "'text ' || i FROM n;");
        if (!r.ok()) return vc::err(vc::store::Error::from(r.error()));
        return {};
      });
  if (!filled) throw std::runtime_error(filled.error().message);
  // Brings the inserted rows into the app file itself, so that the file sizes taken below count
  // them.
  if (!w.store->checkpoint()) throw std::runtime_error("checkpoint");
  const fs::path file = w.app.path;
  const fs::path copy = w.dir.path / "raw-copy.velmodb";
  double peak = 0;
  auto bare = [&](int i) -> vc::runtime::Task<void> {
    auto job = [&, i]() -> vc::Result<bool, std::string> {
      sqlite3* db = raw_open(file);
      // VACUUM INTO refuses a target that already has content, which is why each round removes the
      // copy before the next one starts.
      raw_exec(db, "VACUUM INTO '" + copy.string() + "'");
      sqlite3* trial = raw_open(copy);
      // Both sides alter the same t0, and SQLite refuses a second column of the same name, so each
      // uses its own letter with the round's number. In round 2 the copy gets r2, the app file q2,
      // and the tool adds c2. The r columns vanish with the copy; the q and c columns pile up in
      // the app file.
      raw_exec(trial, "ALTER TABLE t0 ADD COLUMN r" + std::to_string(i) + " TEXT");
      sqlite3_close(trial);
      // Has to be taken while both files exist, so before the copy is removed. The value is that
      // of the last raw round and doesn't measure what the tool puts on disk.
      peak = static_cast<double>(fs::file_size(file) + fs::file_size(copy)) / 1e6;
      fs::remove(copy);
      raw_exec(db, "ALTER TABLE t0 ADD COLUMN q" + std::to_string(i) + " TEXT");
      sqlite3_close(db);
      return true;
    };
    auto got = co_await api::local::on_pool(job);
    if (!got) throw std::runtime_error(got.error());
  };
  auto tool = [&](int i) -> vc::runtime::Task<void> {
    Value arguments = {{"app", w.app.id},
                       {"name", "c" + std::to_string(i)},
                       {"sql", "ALTER TABLE t0 ADD COLUMN c" + std::to_string(i) + " TEXT;"}};
    auto got =
        co_await api::mcp::call_tool(*w.context, "add_migration", arguments, api::mcp::Who::Agent);
    if (!got || got->failed) throw std::runtime_error("add_migration failed");
  };
  // A raw round writes a copy of the whole file, so the large file gets 3 pairs and the small one
  // 10.
  const int rounds = megabytes > 50 ? 3 : 10;
  for (auto _ : state) {
    auto [b, t] = wait(w.runtime, alternating(rounds, bare, tool));
    compare(state, b, t);
  }
  state.counters["file_mb"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["peak_disk_mb"] = peak;
}

// A workbook of random texts of at most `bytes`, as large as it comes.
std::string workbook_of(std::size_t bytes) {
  // The fixed seed gives the same cells on every run. Both calls of rows_of below draw from this
  // one generator, so the final rows go on from where the trial rows stopped.
  std::mt19937 random(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::vector<std::string> headers = {"Name", "City", "Code", "Note", "Amount", "Ref"};
  auto rows_of = [&](std::size_t n) {
    std::vector<std::vector<vc::sheets::Cell>> rows;
    rows.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<vc::sheets::Cell> row;
      for (std::size_t c = 0; c < headers.size(); ++c) {
        if (headers[c] == "Amount") {
          // An amount from 0 to 999.99 in whole hundredths: a draw that leaves 12345 becomes
          // 123.45.
          row.push_back(vc::sheets::Cell::Number(static_cast<double>(random() % 100'000) / 100));
          continue;
        }
        std::string text(12, 'a');
        // Random letters compress poorly, so the size of the zipped workbook grows nearly in line
        // with its rows, which the estimate below relies on.
        for (char& ch : text) ch = letters[random() % letters.size()];
        row.push_back(vc::sheets::Cell::Text(std::move(text)));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const std::size_t probe = 20'000;
  auto small = vc::sheets::write_xlsx("Clients", headers, rows_of(probe)).value();
  // Scales the trial's rows up to the size wanted and keeps 3% in hand. If 20,000 rows came to
  // 2,000,000 bytes and 20,971,520 were allowed, that gives 20,000 * 0.97 * 10.48576, cut to
  // 203,423 rows.
  const auto n =
      static_cast<std::size_t>(static_cast<double>(probe) * 0.97 * static_cast<double>(bytes) /
                               static_cast<double>(small.size()));
  auto out = vc::sheets::write_xlsx("Clients", headers, rows_of(n)).value();
  // The size is only estimated, so the result is checked, and a workbook over the limit is never
  // returned.
  if (out.size() > bytes) throw std::runtime_error("the workbook came out too large");
  return out;
}

void BM_ProposeTableBesideSheets(benchmark::State& state) {
  World w(1, 3);
  const bool xlsx = state.range(0) == 0;
  fs::path file;
  if (xlsx) {
    file = w.dir.path / "clients.xlsx";
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its size is read.
    std::ofstream(file, std::ios::binary) << workbook_of(api::tools::sheet_file_cap);
  } else {
    file = w.dir.path / "clients.csv";
    // Closes at the end of this branch, which likewise has to come before file_size.
    std::ofstream out(file, std::ios::binary);
    out << "Name,City,Amount,Since\n";
    for (int r = 0; r < 20'000; ++r) {
      // The months run from 01 to 09 and the days from 10 to 19, so every date is valid. Row 12
      // reads: Client 12,City 12,15,2024-04-12.
      out << "Client " << r << ",City " << r % 97 << "," << r * 1.25 << ",2024-0" << 1 + r % 9
          << "-1" << r % 10 << "\n";
    }
  }
  state.counters["file_mb"] = static_cast<double>(fs::file_size(file)) / 1e6;
  auto bare = [&](int) -> vc::runtime::Task<void> {
    auto job = [&]() -> vc::Result<std::size_t, std::string> {
      // The file is read anew in each round, so reading is part of the bare time.
      auto bytes = vc::files::read_all(file);
      if (!bytes) return vc::err(bytes.error());
      auto sheet = vc::sheets::read(*bytes, file.string());
      if (!sheet) return vc::err(sheet.error());
      auto proposed = vc::sheets::propose("clients", "Clients", *sheet);
      auto detected = vc::sheets::detect(*sheet);
      // The sum makes use of both results; its value is not looked at.
      return proposed.second.size() + detected.size();
    };
    auto got = co_await api::local::on_pool(job);
    if (!got) throw std::runtime_error(got.error());
  };
  const Value arguments = {{"app", w.app.id}, {"file", file.string()}, {"table", "clients"}};
  auto tool = [&](int) -> vc::runtime::Task<void> {
    auto got =
        co_await api::mcp::call_tool(*w.context, "propose_table", arguments, api::mcp::Who::Agent);
    if (!got || got->failed) throw std::runtime_error("propose_table failed");
  };
  for (auto _ : state) {
    // Five pairs for the workbook, ten for the CSV.
    auto [b, t] = wait(w.runtime, alternating(xlsx ? 5 : 10, bare, tool));
    compare(state, b, t);
  }
}

}  // namespace

// With a single iteration the function runs its pairs once, and its results are in the counters;
// the time the library prints is that of the whole pass, not of one call.
BENCHMARK(BM_UpdateModelBesideValidateAndWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchOfOperations)
    ->Arg(1'000)
    ->Arg(2'000)
    ->Arg(4'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryBesideTheStoresQuery)->Iterations(1)->Unit(benchmark::kMillisecond);
// The argument is the size of the app file in megabytes.
BENCHMARK(BM_AddMigrationBesideRaw)
    ->Arg(10)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// 0: a 20 MiB workbook; 1: a CSV of 20,000 rows.
BENCHMARK(BM_ProposeTableBesideSheets)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
