// The outbox's costs: a key's claim through `claim` (the blocking pool, the
// store's writer lock) against the same INSERT on a bare connection to the
// same file, opened with the writer's own settings; the two parts of the
// difference apart (the store's claim on the calling thread, the pool's
// round trip with no work); a claim's wait while another connection holds
// the write lock for a second; and delivering 100 keyless messages to a
// fake sender against 100 direct sends.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "testing/fake_sender.hpp"
#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/outbox/outbox.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/time.hpp"

namespace {

using namespace velmo_core;

constexpr int batch = 100;

struct Fixture {
  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<logs::Logs> logs;
  runtime::Runtime rt{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
  std::atomic<std::uint64_t> next{0};

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("velmo-outbox-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    path = (dir / "app.velmodb").string();
    auto s = store::Store::open_file(path);
    if (!s.ok()) std::abort();
    store = *s;
    auto l = logs::Logs::open(dir / "log", 1ull << 30, 30);
    if (!l.ok()) std::abort();
    logs = *l;
  }
  ~Fixture() {
    store.reset();
    logs.reset();
    std::filesystem::remove_all(dir);
  }
  std::string key() { return "key-" + std::to_string(next++); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

sqlite3* bare_open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    std::abort();
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL",
               nullptr, nullptr, nullptr);
  return db;
}

// `batch` claims awaited one after another in one task, as a delivery does.
void BM_ClaimThroughOutbox(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::vector<std::string> keys;
    for (int i = 0; i < batch; ++i) keys.push_back(f.key());
    auto claims = [](std::vector<std::string> keys,
                     std::shared_ptr<store::Store> store) -> runtime::Task<int> {
      int won = 0;
      for (auto& k : keys) {
        auto claiming = outbox::claim(std::move(k), "run-bench", store);
        auto got = co_await std::move(claiming);
        if (got.ok() && *got) ++won;
      }
      co_return won;
    };
    auto got = runtime::block_on(f.rt, claims(std::move(keys), f.store));
    if (!got.ok() || *got != batch) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ClaimThroughOutbox)->Unit(benchmark::kMicrosecond);

// The same statement with a fresh UTC time per row, prepared once, in
// autocommit on a connection made as the store makes its writer (WAL,
// synchronous NORMAL, the 5 s busy time-out, foreign keys, the hardening,
// the guard authorizer and the size cap), driven through SQLite's own API.
void BM_ClaimBareInsert(benchmark::State& state) {
  auto& f = fixture();
  auto opened = store::sqlite::connect(f.path, false);
  if (!opened.ok()) std::abort();
  store::sqlite::Connection c = std::move(opened).value();
  if (!store::sqlite::cap(c, store::sqlite::default_cap).ok()) std::abort();
  sqlite3* db = c.handle();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO _velmo_sent (key, sent_at, run_id) VALUES (?1, ?2, ?3) ON "
                         "CONFLICT (key) DO NOTHING",
                         -1, &s, nullptr) != SQLITE_OK)
    std::abort();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      std::string k = f.key();
      std::string now = time::utc_now();
      sqlite3_bind_text(s, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, "run-bench", -1, SQLITE_STATIC);
      if (sqlite3_step(s) != SQLITE_DONE) std::abort();
      if (sqlite3_changes(db) != 1) std::abort();
      sqlite3_reset(s);
    }
  }
  sqlite3_finalize(s);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ClaimBareInsert)->Unit(benchmark::kMicrosecond);

// The store's claim called on this thread: what the store adds to the bare
// INSERT, without the pool.
void BM_ClaimSentOnCaller(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      auto got = f.store->claim_sent(f.key(), "run-bench");
      if (!got.ok() || !*got) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ClaimSentOnCaller)->Unit(benchmark::kMicrosecond);

// `batch` round trips to the blocking pool with nothing to do, awaited one
// after another as the claims are: what the pool adds.
void BM_BlockingRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto trips = []() -> runtime::Task<int> {
      int done = 0;
      for (int i = 0; i < batch; ++i) {
        auto job = [i] { return i; };
        auto got = co_await runtime::blocking(job);
        if (got.ok()) ++done;
      }
      co_return done;
    };
    auto got = runtime::block_on(f.rt, trips());
    if (!got.ok() || *got != batch) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BlockingRoundTrip)->Unit(benchmark::kMicrosecond);

// One claim while another connection holds BEGIN IMMEDIATE for 1 s: it
// waits on the busy time-out, then goes through.
void BM_ClaimWhileAnotherWrites(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    sqlite3* other = bare_open(f.path);
    if (sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      std::abort();
    std::thread holder([other] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    auto start = std::chrono::steady_clock::now();
    auto got = runtime::block_on(f.rt, outbox::claim(f.key(), "run-bench", f.store));
    auto took = std::chrono::steady_clock::now() - start;
    holder.join();
    sqlite3_close(other);
    if (!got.ok() || !got->ok() || !**got) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_ClaimWhileAnotherWrites)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A sender that answers each message at once with a fresh id and keeps
// nothing: the scripted test sender records every call, which over a run's
// iterations grows into a cost of its own on both sides.
class Instant : public outbox::Sender {
 public:
  runtime::Task<outbox::SendResult> send(std::shared_ptr<store::Store>,
                                         const outbox::Outgoing&) const override {
    co_return outbox::Sent{"sent-" + std::to_string(next_++), {}};
  }

 private:
  mutable std::atomic<std::uint64_t> next_{0};
};

std::vector<outbox::Outgoing> keyless(int n) {
  std::vector<outbox::Outgoing> out;
  for (int i = 0; i < n; ++i) {
    outbox::Outgoing m;
    m.id = "m" + std::to_string(i);
    m.service = builtins::BuiltIn::whatsapp;
    m.function = "whatsapp.send";
    m.summary = {{"to", "+33612345678"}, {"template", nullptr}, {"language", nullptr}};
    m.payload = {{"to", "+33612345678"}, {"text", "Your order is ready"}};
    m.preview = "Your order is ready";
    out.push_back(std::move(m));
  }
  return out;
}

// A fresh scripted test sender for each batch (it records every message, so
// one kept for the whole run would grow without end), or the instant one.
std::shared_ptr<outbox::Sender> sender_of(benchmark::State& state) {
  if (state.range(1)) return std::make_shared<Instant>();
  return std::make_shared<velmo_testing::FakeSender>();
}

// 100 messages through `deliver` (with the run log or without one), to the
// scripted sender (sender:0) or to the instant one (sender:1).
void BM_Deliver100(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto messages = keyless(batch);
    outbox::Post post{{{builtins::BuiltIn::whatsapp, sender_of(state)}},
                      f.store,
                      "run-bench",
                      state.range(0) ? f.logs : nullptr,
                      std::string("u1")};
    state.ResumeTiming();
    auto got = runtime::block_on(f.rt, post.deliver(std::move(messages)));
    if (!got.ok() || got->size() != batch) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Deliver100)
    ->ArgNames({"log", "sender"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

// The same 100 messages handed straight to the same sender.
void BM_Send100(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto messages = keyless(batch);
    std::shared_ptr<const outbox::Sender> sender = sender_of(state);
    state.ResumeTiming();
    auto sends = [](std::vector<outbox::Outgoing> messages,
                    std::shared_ptr<const outbox::Sender> sender,
                    std::shared_ptr<store::Store> store) -> runtime::Task<int> {
      int sent = 0;
      for (const auto& m : messages) {
        auto sending = sender->send(store, m);
        auto got = co_await std::move(sending);
        if (got.ok()) ++sent;
      }
      co_return sent;
    };
    auto got = runtime::block_on(f.rt, sends(std::move(messages), sender, f.store));
    if (!got.ok() || *got != batch) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Send100)
    ->ArgNames({"log", "sender"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
