// Record writes against bare SQLite on the same file layout. One create
// through the store (target, checks, conversions, a transaction on the
// writer, the record read back on a reader) against the same row put in by
// a prepared INSERT in a transaction of its own; and 1,000 creates in one run
// session against 1,000 prepared INSERTs in one transaction. Both sides use
// WAL and synchronous NORMAL, so the ratio is what the records layer costs.
//
// The peer's INSERT ends with RETURNING "id", the statement the store is
// described with; SessionVsRaw runs both in turn in each iteration, so that
// the ratio it prints is taken in one window. RawThousandInsertsNoReturning
// is the same peer learning the id from sqlite3_last_insert_rowid, as the
// store now does for an integer key: what RETURNING itself costs SQLite.
//
// glibc's malloc is held to one trim threshold for the whole program. Left
// to itself it gives the top of the heap back to the system whenever a
// large block is freed there, and a statement with RETURNING frees one on
// every run: depending on what ran before in the process, the peer then
// costs 20 times as much, in brk calls, as with the heap kept.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/session.hpp"
#include "velmo_core/store/store.hpp"

namespace {

using namespace velmo_core;
using store::sqlite::Connection;

constexpr std::string_view app = R"json({
  "format": 1,
  "app": { "name": "Bench", "defaultScreen": "home" },
  "data": { "tables": {
    "items": { "label": "Item", "fields": {
      "name": { "type": "text", "label": "Name", "required": true },
      "qty": { "type": "number", "label": "Qty", "integer": true },
      "note": { "type": "text", "label": "Note" }
    } }
  } },
  "screens": { "home": { "title": "Home", "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

constexpr const char* table = R"sql(
  CREATE TABLE "items" ("id" INTEGER PRIMARY KEY, "name" TEXT NOT NULL, "qty" INTEGER, "note" TEXT)
)sql";

constexpr const char* insert_sql =
    R"(INSERT INTO "items" ("name", "qty", "note") VALUES (?, ?, ?) RETURNING "id")";
constexpr const char* plain_insert_sql =
    R"(INSERT INTO "items" ("name", "qty", "note") VALUES (?, ?, ?))";

void need(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  std::filesystem::path dir;
  std::string path;
  model::Model model;
  std::shared_ptr<store::Store> store;
  store::Unrestricted policy;
  store::Caller caller;

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("velmo-write-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    path = (dir / "app.velmodb").string();
    auto m = loader::parse(app);
    need(m.ok());
    model = std::move(m).value();
    auto s = store::Store::open_file(path);
    need(s.ok());
    store = *s;
    auto r = store->sqlite().write([&](Connection& c) -> store::Outcome<void> {
      if (!c.exec(table).ok()) return err(store::Error::internal("schema"));
      return store->refresh_schema(c);
    });
    need(r.ok());
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  store::Actor actor() const { return store::Actor{model, policy, caller, nullptr}; }
};

json::Value row(std::int64_t i) {
  return json::Value{{"name", "item " + std::to_string(i)}, {"qty", i}, {"note", "a note"}};
}

// A bare connection with the store's pragmas.
sqlite3* bare(const std::string& path) {
  sqlite3* db = nullptr;
  need(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
  need(sqlite3_exec(db,
                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON",
                    nullptr, nullptr, nullptr) == SQLITE_OK);
  return db;
}

void insert(sqlite3* db, sqlite3_stmt* s, std::int64_t i) {
  std::string name = "item " + std::to_string(i);
  sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, i);
  sqlite3_bind_text(s, 3, "a note", -1, SQLITE_STATIC);
  need(sqlite3_step(s) == SQLITE_ROW);
  benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
  need(sqlite3_step(s) == SQLITE_DONE);
  sqlite3_reset(s);
  (void)db;
}

void StoreCreate(benchmark::State& state) {
  Fixture f;
  auto actor = f.actor();
  std::int64_t i = 0;
  for (auto _ : state) {
    auto r = f.store->create(actor, "items", row(++i));
    need(r.ok());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(StoreCreate);

void RawInsert(benchmark::State& state) {
  Fixture f;
  sqlite3* db = bare(f.path);
  sqlite3_stmt* s = nullptr;
  need(sqlite3_prepare_v2(db, insert_sql, -1, &s, nullptr) == SQLITE_OK);
  std::int64_t i = 0;
  for (auto _ : state) {
    need(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK);
    insert(db, s, ++i);
    need(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(RawInsert);

void SessionThousandCreates(benchmark::State& state) {
  Fixture f;
  auto actor = f.actor();
  std::int64_t i = 0;
  for (auto _ : state) {
    auto run = store::session::RunSession::open(f.store);
    need(run.ok());
    for (int n = 0; n < 1000; ++n) need(run->create(actor, "items", row(++i)).ok());
    need(std::move(*run).finish(true).ok());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(SessionThousandCreates)->Unit(benchmark::kMillisecond);

void RawThousandInserts(benchmark::State& state) {
  Fixture f;
  sqlite3* db = bare(f.path);
  sqlite3_stmt* s = nullptr;
  need(sqlite3_prepare_v2(db, insert_sql, -1, &s, nullptr) == SQLITE_OK);
  std::int64_t i = 0;
  for (auto _ : state) {
    need(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK);
    for (int n = 0; n < 1000; ++n) insert(db, s, ++i);
    need(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(RawThousandInserts)->Unit(benchmark::kMillisecond);

void RawThousandInsertsNoReturning(benchmark::State& state) {
  Fixture f;
  sqlite3* db = bare(f.path);
  sqlite3_stmt* s = nullptr;
  need(sqlite3_prepare_v2(db, plain_insert_sql, -1, &s, nullptr) == SQLITE_OK);
  std::int64_t i = 0;
  for (auto _ : state) {
    need(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK);
    for (int n = 0; n < 1000; ++n) {
      std::string name = "item " + std::to_string(++i);
      sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 2, i);
      sqlite3_bind_text(s, 3, "a note", -1, SQLITE_STATIC);
      need(sqlite3_step(s) == SQLITE_DONE);
      benchmark::DoNotOptimize(sqlite3_last_insert_rowid(db));
      sqlite3_reset(s);
    }
    need(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(RawThousandInsertsNoReturning)->Unit(benchmark::kMillisecond);

// Ours and the peer in turn, each iteration: 1,000 creates in a run session,
// then 1,000 prepared INSERTs into a table of the same layout in the same
// file. Prints both times (ms per 1,000) and their ratio.
void SessionVsRaw(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  Fixture f;
  auto actor = f.actor();
  auto r = f.store->sqlite().write([&](Connection& c) -> store::Outcome<void> {
    if (!c.exec(R"(CREATE TABLE "peer" ("id" INTEGER PRIMARY KEY, "name" TEXT NOT NULL,
                                        "qty" INTEGER, "note" TEXT))")
             .ok())
      return err(store::Error::internal("schema"));
    return {};
  });
  need(r.ok());
  sqlite3* db = bare(f.path);
  sqlite3_stmt* s = nullptr;
  need(sqlite3_prepare_v2(db,
                          R"(INSERT INTO "peer" ("name", "qty", "note") VALUES (?, ?, ?) )"
                          R"(RETURNING "id")",
                          -1, &s, nullptr) == SQLITE_OK);
  std::int64_t i = 0;
  std::int64_t j = 0;
  clock::duration ours{};
  clock::duration peer{};
  for (auto _ : state) {
    auto t0 = clock::now();
    {
      auto run = store::session::RunSession::open(f.store);
      need(run.ok());
      for (int n = 0; n < 1000; ++n) need(run->create(actor, "items", row(++i)).ok());
      need(std::move(*run).finish(true).ok());
    }
    auto t1 = clock::now();
    need(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK);
    for (int n = 0; n < 1000; ++n) insert(db, s, ++j);
    need(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
    auto t2 = clock::now();
    ours += t1 - t0;
    peer += t2 - t1;
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  const auto ms = [&](clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["session_ms"] = ms(ours);
  state.counters["raw_ms"] = ms(peer);
  state.counters["ratio"] = ms(ours) / ms(peer);
}
BENCHMARK(SessionVsRaw)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
