// The store's SQLite layer against bare SQLite on the same file layout:
// reads on a reused reader vs a fresh connection, reads from 8 threads,
// one small write transaction, and 1,000 writes in one transaction. The
// bare side uses the same statements and the same pragmas (WAL,
// synchronous NORMAL), so the ratio is what the layer costs.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "velmo_core/store/sqlite/transaction.hpp"
#include "velmo_core/store/store.hpp"

namespace {

using namespace velmo_core;
using store::sqlite::Connection;

// The read benchmarks keep their ids within 1 to this number, so each lookup finds a row.
constexpr int rows = 10'000;
constexpr const char* select_one = "SELECT \"v\" FROM \"t\" WHERE \"id\" = ?1";
constexpr const char* insert_one = "INSERT INTO \"w\" (\"v\") VALUES (?1)";

// One database for the whole run: "t" is filled here and then only read, while "w" starts empty
// and keeps what the write benchmarks add, so it grows from one to the next.
struct Fixture {
  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<store::Store> store;

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("velmo-store-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    path = (dir / "app.velmodb").string();
    auto s = store::Store::open_file(path);
    if (!s.ok()) std::abort();
    store = *s;
    auto r = store->sqlite().write([](Connection& c) {
      return store::sqlite::transaction(c, [](Connection& t) -> store::Outcome<void> {
        if (!t.exec("CREATE TABLE \"t\" (\"id\" INTEGER PRIMARY KEY, \"v\" TEXT NOT NULL);"
                    "CREATE TABLE \"w\" (\"id\" INTEGER PRIMARY KEY, \"v\" TEXT NOT NULL);")
                 .ok())
          return err(store::Error::internal("schema"));
        // No id is given, so SQLite numbers the rows of the empty table from 1: id 1 holds "value
        // 0" (7 bytes), id 10000 holds "value 9999" (10 bytes).
        auto s = t.prepare("INSERT INTO \"t\" (\"v\") VALUES (?1)");
        for (int i = 0; i < rows; ++i) {
          (void)s->bind(1, "value " + std::to_string(i));
          (void)s->run();
          // SQLite refuses new bindings on a statement that has been stepped and not reset.
          s->reset();
        }
        return {};
      });
    });
    if (!r.ok()) std::abort();
    if (!store->checkpoint().ok()) std::abort();
  }
  ~Fixture() {
    // Members outlive the destructor's body, so without this the store would still be held while
    // its folder is deleted.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call, which C++ makes safe when eight benchmark threads arrive together, and
// destroyed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---- bare SQLite ----

sqlite3* bare_open(const std::string& path, bool read_only) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's lock on the connection, so a connection must not be used by two threads
  // at once; the callers each open their own.
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 5000);
  // Both settings belong to the connection and aren't kept in the file, so each open has to repeat
  // them.
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL", nullptr, nullptr,
               nullptr);
  return db;
}

// Gives the value's length in bytes, or 0 when no row comes back. The length is read before the
// reset, which ends the read and readies the statement for the next id.
std::size_t bare_read(sqlite3_stmt* s, std::int64_t id) {
  sqlite3_bind_int64(s, 1, id);
  std::size_t n = 0;
  if (sqlite3_step(s) == SQLITE_ROW) n = static_cast<std::size_t>(sqlite3_column_bytes(s, 0));
  sqlite3_reset(s);
  return n;
}

// ---- reads ----

store::Outcome<std::size_t> store_read(Connection& c, std::int64_t id) {
  auto s = c.cached(select_one);
  if (!s.ok()) return err(store::Error::from(s.error()));
  (void)s->bind(1, id);
  auto row = s->step();
  if (!row.ok()) return err(store::Error::from(row.error()));
  return *row ? s->view(0).size() : 0;
}

void ReadReusedReader(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t id = 1;
  for (auto _ : state) {
    auto n = f.store->sqlite().read([&](Connection& c) { return store_read(c, id); });
    benchmark::DoNotOptimize(*n);
    // Steps through the ids and wraps: 1 gives 2, 9999 gives 10000, 10000 gives 1.
    id = id % rows + 1;
  }
}
BENCHMARK(ReadReusedReader);

void ReadFreshConnection(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t id = 1;
  for (auto _ : state) {
    // The connection lives for one iteration, so opening it, preparing the statement and closing
    // it are all timed.
    auto c = store::sqlite::connect(f.path, true);
    auto n = store_read(*c, id);
    benchmark::DoNotOptimize(*n);
    id = id % rows + 1;
  }
}
BENCHMARK(ReadFreshConnection);

void ReadBare(benchmark::State& state) {
  auto& f = fixture();
  sqlite3* db = bare_open(f.path, true);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, select_one, -1, &s, nullptr);
  std::int64_t id = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare_read(s, id));
    id = id % rows + 1;
  }
  // The statement goes first: sqlite3_close fails with SQLITE_BUSY while one is still open.
  sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(ReadBare);

void ReadThreads(benchmark::State& state) {
  auto& f = fixture();
  // Spreads the threads over the table: thread 0 starts at id 1, thread 7 at 6980.
  std::int64_t id = 1 + state.thread_index() * 997;
  for (auto _ : state) {
    auto n = f.store->sqlite().read([&](Connection& c) { return store_read(c, id); });
    benchmark::DoNotOptimize(*n);
    id = id % rows + 1;
  }
}
BENCHMARK(ReadThreads)->Threads(8)->UseRealTime();

void ReadThreadsBare(benchmark::State& state) {
  auto& f = fixture();
  // Each thread runs this whole function, so each has its own connection and statement, opened
  // outside the timed loop.
  sqlite3* db = bare_open(f.path, true);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, select_one, -1, &s, nullptr);
  std::int64_t id = 1 + state.thread_index() * 997;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare_read(s, id));
    id = id % rows + 1;
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(ReadThreadsBare)->Threads(8)->UseRealTime();

// ---- writes ----

store::Outcome<void> store_insert(Connection& c, int i) {
  auto s = c.cached(insert_one);
  if (!s.ok()) return err(store::Error::from(s.error()));
  (void)s->bind(1, "written " + std::to_string(i));
  if (auto r = s->run(); !r.ok()) return err(store::Error::from(r.error()));
  return {};
}

void WriteStore(benchmark::State& state) {
  auto& f = fixture();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto r = f.store->sqlite().write([&](Connection& c) {
      // All n inserts share one transaction, so with 1000 the cost of a commit is spread over 1000
      // rows, and with 1 a single row bears it.
      return store::sqlite::transaction(c, [&](Connection& t) -> store::Outcome<void> {
        for (int i = 0; i < n; ++i) VELMO_CHECK(store_insert(t, i));
        return {};
      });
    });
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(WriteStore)->Arg(1)->Arg(1000);

void WriteBare(benchmark::State& state) {
  auto& f = fixture();
  const int n = static_cast<int>(state.range(0));
  sqlite3* db = bare_open(f.path, false);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, insert_one, -1, &s, nullptr);
  for (auto _ : state) {
    // Takes the write lock at the start, so any wait for another writer falls here, under the busy
    // timeout, and not at the first insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < n; ++i) {
      std::string v = "written " + std::to_string(i);
      // SQLite copies the text, because the binding outlasts the reset while v ends with this
      // pass.
      sqlite3_bind_text(s, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError("insert");
      sqlite3_reset(s);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * n);
  sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(WriteBare)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
