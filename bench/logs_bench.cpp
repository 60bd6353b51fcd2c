// The run log's costs: what `Logs::log` costs the calling thread (plain,
// with sensitive names to mask, with 1 MiB of details), the writer's
// throughput (entries made in the loop, or beforehand) beside its peer, the
// same rows stored by plain prepared INSERTs, and a text search over a log
// at its 200 MiB cap.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "velmo_core/logs/logs.hpp"
#include "velmo_core/logs/redact.hpp"

namespace {

using namespace velmo_core;
using logs::Entry;
using logs::Kind;
using logs::Level;

std::filesystem::path scratch(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / "velmo-logs-bench" / name;
  return p;
}

std::shared_ptr<logs::Logs> fresh(const std::string& name) {
  auto folder = scratch(name);
  std::filesystem::remove_all(folder);
  auto opened = logs::Logs::open(folder, logs::default_cap, logs::default_retention_days);
  if (!opened.ok()) throw std::runtime_error(opened.error());
  return std::move(opened).value();
}

json::Value small_details() {
  return {{"method", "POST"},
          {"url", "https://api.example.com/v1/orders"},
          {"status", 201},
          {"durationMs", 48},
          {"headers", {{"Accept", "application/json"}, {"Authorization", "Bearer abc"}}}};
}

// About 1 MiB of rows, as a script's data request might log them.
json::Value big_details() {
  json::Value rows = json::Value::array();
  for (int i = 0; rows.dump().size() < (1 << 20) && i < 100'000; i += 64) {
    for (int j = 0; j < 64; ++j) {
      rows.push_back({{"id", std::to_string(i + j)},
                      {"name", "Customer " + std::to_string(i + j)},
                      {"phone", "+41 79 555 01 23"},
                      {"email", "someone@example.com"},
                      {"note", "a short remark about this customer"}});
    }
  }
  return {{"table", "customers"}, {"rows", std::move(rows)}};
}

std::vector<std::string> sensitive_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 18; ++i) names.push_back("field_" + std::to_string(i));
  names.push_back("phone");
  names.push_back("salary");
  return names;
}

// The caller's cost: building the entry (stamp, details through redact) and
// `log` (masking, the offer). The queue is emptied every few thousand calls
// outside the timing, so the offers measured are ones that queue.
void log_call(benchmark::State& state, bool with_names) {
  auto log = fresh(with_names ? "log-sensitive" : "log-plain");
  if (with_names) log->set_sensitive(sensitive_names());
  const json::Value details = small_details();
  std::int64_t n = 0;
  for (auto _ : state) {
    log->log(Entry(Level::info, Kind::http_out, "POST https://api.example.com/v1/orders: 201")
                 .run("r0123456789abcdefghij")
                 .details(details));
    if (++n % 5'000 == 0) {
      state.PauseTiming();
      log->flush();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
}

void BM_LogPlain(benchmark::State& state) {
  log_call(state, false);
}
void BM_LogSensitiveNames(benchmark::State& state) {
  log_call(state, true);
}

// 1 MiB of details: the entry is built outside the timing for the second
// variant, so that `log` alone (masking 1 MiB, then the offer) is measured.
void BM_LogOneMiBDetails(benchmark::State& state) {
  const bool names = state.range(0) != 0;
  auto log = fresh("log-big");
  if (names) log->set_sensitive(sensitive_names());
  const json::Value details = big_details();
  state.counters["detail_bytes"] = static_cast<double>(details.dump().size());
  std::int64_t n = 0;
  for (auto _ : state) {
    log->log(Entry(Level::info, Kind::service, "db.list customers").details(details));
    if (++n % 16 == 0) {
      state.PauseTiming();
      log->flush();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
}

void BM_LogOneMiBDetailsLogOnly(benchmark::State& state) {
  auto log = fresh("log-big-only");
  log->set_sensitive(sensitive_names());
  const json::Value details = big_details();
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Entry e = Entry(Level::info, Kind::service, "db.list customers").details(details);
    if (n % 16 == 0) log->flush();
    state.ResumeTiming();
    log->log(std::move(e));
    ++n;
  }
  state.SetItemsProcessed(n);
}

// Entries stored per second: a full queue's worth is offered (after a flush
// the queue is empty, so none is dropped) and then flushed.
void BM_WriterThroughput(benchmark::State& state) {
  auto log = fresh("writer");
  const json::Value details = logs::redact(small_details());
  for (auto _ : state) {
    for (std::size_t i = 0; i < logs::queue_capacity - 1; ++i) {
      log->log(Entry(Level::info, Kind::http_out, "POST https://api.example.com/v1/orders: 201")
                   .run("r0123456789abcdefghij")
                   .details(details));
    }
    log->flush();
  }
  state.SetItemsProcessed(state.iterations() * (logs::queue_capacity - 1));
}

// The peer of the writer: the same rows put into the same file layout by
// plain prepared INSERTs, 1,000 to a transaction, with SQLite's own
// checkpointing, from texts made beforehand.
class RawLog {
 public:
  explicit RawLog(const std::string& name) {
    auto folder = scratch(name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto c = logs::open(folder / "logs.db", false);
    if (!c.ok() || !c->exec(logs::schema).ok()) throw std::runtime_error("open");
    connection_ = std::move(c).value();
    sqlite3_prepare_v2(connection_.handle(),
                       "INSERT INTO logs (ts, level, kind, run_id, user_id, message, details) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       -1, &insert_, nullptr);
  }
  RawLog(const RawLog&) = delete;
  RawLog& operator=(const RawLog&) = delete;
  ~RawLog() { sqlite3_finalize(insert_); }

  // Stores `rows` copies of the row; false on a failure.
  bool store(std::size_t rows) {
    sqlite3* db = connection_.handle();
    bool ok = true;
    for (std::size_t i = 0; i < rows;) {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (std::size_t n = 0; n < logs::batch_size && i < rows; ++n, ++i) {
        sqlite3_reset(insert_);
        text(1, ts_);
        text(2, "info");
        text(3, "http_out");
        text(4, run_);
        sqlite3_bind_null(insert_, 5);
        text(6, message_);
        text(7, details_);
        ok = sqlite3_step(insert_) == SQLITE_DONE && ok;
      }
      ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    }
    return ok;
  }

 private:
  void text(int at, std::string_view t) {
    sqlite3_bind_text(insert_, at, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
  }
  store::sqlite::Connection connection_;
  sqlite3_stmt* insert_ = nullptr;
  const std::string ts_ = logs::now_millis();
  const std::string message_ = "POST https://api.example.com/v1/orders: 201";
  const std::string run_ = "r0123456789abcdefghij";
  const std::string details_ = logs::redact(small_details()).dump();
};

void BM_RawInserts(benchmark::State& state) {
  RawLog raw("raw");
  constexpr std::size_t rows = logs::queue_capacity - 1;
  for (auto _ : state) {
    if (!raw.store(rows)) state.SkipWithError("insert");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// The writer with the entries made beforehand, outside the timing: the
// offers and the storing only.
void BM_WriterPrebuilt(benchmark::State& state) {
  auto log = fresh("writer-prebuilt");
  const json::Value details = logs::redact(small_details());
  constexpr std::size_t rows = logs::queue_capacity - 1;
  std::vector<Entry> entries;
  for (auto _ : state) {
    state.PauseTiming();
    entries.clear();
    for (std::size_t i = 0; i < rows; ++i) {
      entries.push_back(
          Entry(Level::info, Kind::http_out, "POST https://api.example.com/v1/orders: 201")
              .run("r0123456789abcdefghij")
              .details(details));
    }
    state.ResumeTiming();
    for (auto& e : entries) log->log(std::move(e));
    log->flush();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// Ours and the peer in turn, each iteration: a queue's worth logged and
// flushed, then as many rows stored by plain INSERTs into a file of the
// same layout. Prints both rates (entries per second) and their ratio.
void BM_WriterVsRaw(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  auto log = fresh("writer-vs");
  RawLog raw("raw-vs");
  const json::Value details = logs::redact(small_details());
  constexpr std::size_t rows = logs::queue_capacity - 1;
  clock::duration ours{};
  clock::duration peer{};
  for (auto _ : state) {
    auto t0 = clock::now();
    for (std::size_t i = 0; i < rows; ++i) {
      log->log(Entry(Level::info, Kind::http_out, "POST https://api.example.com/v1/orders: 201")
                   .run("r0123456789abcdefghij")
                   .details(details));
    }
    log->flush();
    auto t1 = clock::now();
    if (!raw.store(rows)) state.SkipWithError("insert");
    auto t2 = clock::now();
    ours += t1 - t0;
    peer += t2 - t1;
  }
  const auto rate = [&](clock::duration d) {
    return static_cast<double>(state.iterations() * rows) /
           std::chrono::duration<double>(d).count();
  };
  state.counters["writer_per_s"] = rate(ours);
  state.counters["raw_per_s"] = rate(peer);
  state.counters["ratio"] = rate(ours) / rate(peer);
}

// A log at its cap: built once (and kept between runs) straight through
// `insert`, with one entry in 2,000 carrying the word searched for.
std::filesystem::path full_log() {
  auto folder = scratch("full");
  auto file = folder / "logs.db";
  if (std::filesystem::exists(folder / "complete")) return folder;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto c = logs::open(file, false);
  if (!c.ok()) throw std::runtime_error(c.error());
  if (!c->exec(logs::schema).ok()) throw std::runtime_error("schema");
  std::mt19937 random(7);
  const char* words[] = {"order", "invoice", "customer", "payment", "shipment", "refund"};
  std::uint64_t used = 0;
  std::int64_t row = 0;
  while (used < logs::default_cap - logs::default_cap / 50) {
    std::vector<logs::Message> batch;
    for (int i = 0; i < 1'000; ++i, ++row) {
      std::string word = words[random() % 6];
      if (row % 2'000 == 1'999) word = "quarantine";
      batch.emplace_back(
          Entry(Level::info, Kind::script, "step " + word + " " + std::to_string(row))
              .run("r" + std::to_string(row / 50))
              .details({{"table", word},
                        {"record", std::to_string(random())},
                        {"values",
                         {{"name", "Customer " + std::to_string(random() % 1000)},
                          {"amount", random() % 100000},
                          {"note", std::string(120 + random() % 120, 'x')}}}}));
    }
    if (!logs::insert(*c, batch).ok()) throw std::runtime_error("insert");
    auto s = c->prepare(
        "SELECT (page_count - freelist_count) * page_size FROM pragma_page_count, "
        "pragma_freelist_count, pragma_page_size");
    (void)s->step();
    used = static_cast<std::uint64_t>(*s->integer(0));
  }
  (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::ofstream(folder / "complete") << row;
  return folder;
}

void search(benchmark::State& state, const char* text) {
  auto folder = full_log();
  auto opened = logs::Logs::open(folder, logs::default_cap, logs::default_retention_days);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  auto log = std::move(opened).value();
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(folder / "logs.db")) / (1 << 20);
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = log->search({.limit = 500, .text = text});
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    found = r->size();
  }
  state.counters["found"] = static_cast<double>(found);
}

void BM_SearchRareText(benchmark::State& state) {
  search(state, "quarantine");
}
void BM_SearchCommonText(benchmark::State& state) {
  search(state, "invoice");
}
void BM_SearchAbsentText(benchmark::State& state) {
  search(state, "50%_off");
}

}  // namespace

BENCHMARK(BM_LogPlain);
BENCHMARK(BM_LogSensitiveNames);
BENCHMARK(BM_LogOneMiBDetails)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_LogOneMiBDetailsLogOnly)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_WriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterPrebuilt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawInserts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchRareText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCommonText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchAbsentText)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
