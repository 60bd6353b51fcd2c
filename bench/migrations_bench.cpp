// Applying a migration that rebuilds a 100,000-row table (create the new
// table, copy, drop the old, rename), three ways on the same file: the
// runner as the store runs it (migration authorizer, foreign keys off, TEMP
// clean-up, link check and record), the same statements in one transaction
// on a connection under the migration authorizer alone, and under no
// authorizer at all. The difference between the last two is the
// authorizer's cost.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

#include "velmo_core/store/migrations/runner.hpp"
#include "velmo_core/store/sqlite/connect.hpp"

namespace {

using namespace velmo_core;
using store::sqlite::Connection;

constexpr int rows = 100'000;

const std::string rebuild =
    "CREATE TABLE orders_new (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  customer TEXT NOT NULL,\n"
    "  total REAL NOT NULL DEFAULT 0,\n"
    "  status TEXT NOT NULL DEFAULT 'open',\n"
    "  note TEXT\n"
    ") STRICT;\n"
    "INSERT INTO orders_new (id, customer, total, status, note)\n"
    "  SELECT id, customer, total, 'open', note FROM orders;\n"
    "DROP TABLE orders;\n"
    "ALTER TABLE orders_new RENAME TO orders;\n"
    "CREATE INDEX orders_customer ON orders (customer);\n";

std::filesystem::path folder() {
  static const std::filesystem::path dir = [] {
    std::random_device rd;
    auto d = std::filesystem::temp_directory_path() / ("velmo-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// A file with the 100k-row table, made once; each run works on a copy.
const std::filesystem::path& seed() {
  static const std::filesystem::path file = [] {
    auto path = folder() / "seed.velmodb";
    auto c = store::sqlite::connect(path.string(), false);
    if (!c.ok()) throw std::runtime_error(c.error().message);
    auto made = c->exec(
        "CREATE TABLE orders (id TEXT PRIMARY KEY, customer TEXT NOT NULL, total REAL NOT NULL, "
        "note TEXT) STRICT;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO orders SELECT printf('o%019d', i), 'customer ' || (i % 997), i * 0.5, "
        "'a note of some length for row ' || i FROM n;"
        "PRAGMA wal_checkpoint(TRUNCATE);");
    if (!made.ok()) throw std::runtime_error(made.error().message);
    if (auto t = c->exec(std::string(store::migrations::create_table)); !t.ok())
      throw std::runtime_error(t.error().message);
    (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return path;
  }();
  return file;
}

Connection fresh_copy() {
  auto target = folder() / "run.velmodb";
  std::filesystem::remove(target);
  std::filesystem::remove(target.string() + "-wal");
  std::filesystem::remove(target.string() + "-shm");
  std::filesystem::copy_file(seed(), target);
  auto c = store::sqlite::connect(target.string(), false);
  if (!c.ok()) throw std::runtime_error(c.error().message);
  return std::move(c).value();
}

void check_rows(benchmark::State& state, Connection& c) {
  auto s = c.prepare("SELECT count(*) FROM orders");
  if (!s.ok() || !*s->step() || *s->integer(0) != rows) state.SkipWithError("rows lost");
}

void Runner(benchmark::State& state) {
  const auto m = *store::migrations::Migration::create("0002_rebuild.sql", rebuild);
  for (auto _ : state) {
    state.PauseTiming();
    Connection c = fresh_copy();
    state.ResumeTiming();
    auto r = store::migrations::apply(c, {m}, {}, store::migrations::record);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    state.PauseTiming();
    check_rows(state, c);
    state.ResumeTiming();
  }
}

// The statements in one transaction, as a plain batch; the migration
// authorizer (when asked for) is in force for the statements only, as in the
// runner.
void plain(benchmark::State& state, bool authorizer) {
  const store::migrations::Fields none;
  store::migrations::Slot slot("refusal lock");
  auto allow = [&](const store::sqlite::Action& a) {
    return store::migrations::authorize(a, slot, none) == store::migrations::Decision::allow
               ? SQLITE_OK
               : SQLITE_DENY;
  };
  for (auto _ : state) {
    state.PauseTiming();
    Connection c = fresh_copy();
    (void)c.authorize(nullptr);
    state.ResumeTiming();
    auto r = c.exec("BEGIN IMMEDIATE");
    if (r.ok() && authorizer) r = c.authorize(allow);
    if (r.ok()) r = c.exec(rebuild);
    if (r.ok()) r = c.authorize(nullptr);
    if (r.ok()) r = c.exec("COMMIT");
    if (!r.ok()) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    state.PauseTiming();
    check_rows(state, c);
    state.ResumeTiming();
  }
}

void WithAuthorizer(benchmark::State& state) {
  plain(state, true);
}
void WithoutAuthorizer(benchmark::State& state) {
  plain(state, false);
}

BENCHMARK(Runner)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(WithAuthorizer)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(WithoutAuthorizer)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
