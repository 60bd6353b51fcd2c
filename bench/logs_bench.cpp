// The run log's costs: what `Logs::log` costs the calling thread (plain,
// with sensitive names to mask, with 1 MiB of details), the writer's
// throughput (entries made in the loop, or beforehand) beside its peer, the
// same rows stored by plain prepared INSERTs, and a text search over a log
// at its 200 MiB cap.
//
// The judged pair, ours and the peer in one run, with wall and CPU time:
//   logs_bench --benchmark_filter='BM_WriterVsRaw|BM_LogPlain$'
// On a loaded machine the CPU ratios are the steadier figures.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "full_log.hpp"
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

// CPU time: of the whole process, or of one thread.
double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The ids of this process's threads named "logs".
std::vector<long> log_threads() {
  std::vector<long> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "logs") ids.push_back(std::stol(task.path().filename().string()));
  }
  return ids;
}

// A new log, and the CPU clock of its writer thread when it can be told
// apart from the writers of logs still closing: Linux's clock id of a thread
// of this process, as glibc's pthread_getcpuclockid makes it.
struct Watched {
  std::shared_ptr<logs::Logs> log;
  std::optional<clockid_t> writer;
};
Watched watched(const std::string& name) {
  const auto before = log_threads();
  Watched w{fresh(name), std::nullopt};
  std::optional<long> found;
  // The writer names itself once it runs.
  for (int i = 0; i < 1000 && !found; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (long id : log_threads()) {
      if (std::find(before.begin(), before.end(), id) != before.end()) continue;
      if (found) return w;  // two new ones: not told apart
      found = id;
    }
  }
  if (found) w.writer = static_cast<clockid_t>((~static_cast<clockid_t>(*found) << 3) | 6);
  return w;
}

// Waits (boundedly) until a thread's CPU clock stands still for 2 ms: the
// writer has ended what it does after a flush (a checkpoint, a trim), so
// that none of it falls into the peer's turn.
void settle(std::optional<clockid_t> thread) {
  if (!thread) return;
  double last = cpu_seconds(*thread);
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double now = cpu_seconds(*thread);
    if (now == last) return;
    last = now;
  }
}

// Entries stored per second: a full queue's worth is offered (after a flush
// the queue is empty, so none is dropped) and then flushed.
void BM_WriterThroughput(benchmark::State& state) {
  auto [log, writer] = watched("writer");
  const double w0 = writer ? cpu_seconds(*writer) : 0;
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
  if (writer) {
    state.counters["thread_cpu_ns"] =
        (cpu_seconds(*writer) - w0) * 1e9 /
        static_cast<double>(state.iterations() * (logs::queue_capacity - 1));
  }
}

// The peer of the writer: the same rows put into a file of the same layout
// (the table, its three indexes, the log's own pragmas) by one prepared
// INSERT, 1,000 rows to a BEGIN IMMEDIATE transaction as the writer takes
// them, with SQLite's own checkpointing. Its texts are made beforehand, the
// time stamps too: one per row, taken as the writer's entries take them.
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

  // The stamps of the next `rows` rows, taken now.
  void stamp(std::size_t rows) {
    stamps_.resize(rows);
    for (auto& s : stamps_) s = logs::now_millis();
  }

  // Stores the rows stamped last; false on a failure.
  bool store() {
    sqlite3* db = connection_.handle();
    bool ok = true;
    const std::size_t rows = stamps_.size();
    for (std::size_t i = 0; i < rows;) {
      ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
      for (std::size_t n = 0; n < logs::batch_size && i < rows; ++n, ++i) {
        sqlite3_reset(insert_);
        text(1, stamps_[i]);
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
  std::vector<std::string> stamps_;
  const std::string message_ = "POST https://api.example.com/v1/orders: 201";
  const std::string run_ = "r0123456789abcdefghij";
  const std::string details_ = logs::redact(small_details()).dump();
};

void BM_RawInserts(benchmark::State& state) {
  RawLog raw("raw");
  constexpr std::size_t rows = logs::queue_capacity - 1;
  for (auto _ : state) {
    state.PauseTiming();
    raw.stamp(rows);
    state.ResumeTiming();
    if (!raw.store()) state.SkipWithError("insert");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// The writer with the entries made beforehand, outside the timing: the
// offers and the storing only.
void BM_WriterPrebuilt(benchmark::State& state) {
  auto [log, writer] = watched("writer-prebuilt");
  const double w0 = writer ? cpu_seconds(*writer) : 0;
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
  if (writer) {
    state.counters["thread_cpu_ns"] =
        (cpu_seconds(*writer) - w0) * 1e9 / static_cast<double>(state.iterations() * rows);
  }
}

// The middle of some figures (the mean of the middle two for an even count).
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The judged comparison. Ours and the peer in turn, each round: a queue's
// worth logged (entries built in the loop, as callers build them) and
// flushed, then as many rows stored by the peer into a file of its own, so
// that both files grow alike and both meet the same load. Before the peer's
// turn the writer is let finish what it does after a flush (its checkpoint),
// which counts to its CPU time but not to its wall time, as a caller never
// waits for it. Prints for each the rate (entries per second, wall time) and
// the CPU time per entry (ours: the caller's thread and the writer's; the
// peer: its one thread), and the writer thread's own CPU time per entry (the
// storing alone). The ratios are the medians of the rounds' ratios, ours
// over the peer's: above 1 is faster for `ratio`, dearer for the CPU ratios.
void BM_WriterVsRaw(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  auto [log, writer] = watched("writer-vs");
  if (!writer) {
    state.SkipWithError("the writer thread was not found");
    return;
  }
  RawLog raw("raw-vs");
  const json::Value details = logs::redact(small_details());
  constexpr std::size_t rows = logs::queue_capacity - 1;
  double ours = 0, peer = 0, ours_cpu = 0, peer_cpu = 0, writer_cpu = 0;
  std::vector<double> rates, cpus, threads;
  const auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
  for (auto _ : state) {
    state.PauseTiming();
    raw.stamp(rows);
    settle(writer);
    state.ResumeTiming();
    const double c0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double w0 = cpu_seconds(*writer);
    const auto t0 = clock::now();
    for (std::size_t i = 0; i < rows; ++i) {
      log->log(Entry(Level::info, Kind::http_out, "POST https://api.example.com/v1/orders: 201")
                   .run("r0123456789abcdefghij")
                   .details(details));
    }
    log->flush();
    const auto t1 = clock::now();
    const double c1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    // What the writer does after answering the flush is its cost too.
    state.PauseTiming();
    settle(writer);
    state.ResumeTiming();
    const double w1 = cpu_seconds(*writer);
    const double c2 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto t2 = clock::now();
    if (!raw.store()) state.SkipWithError("insert");
    const auto t3 = clock::now();
    const double c3 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double caller = c1 - c0;
    const double storing = w1 - w0;
    const double raw_cpu = c3 - c2;
    ours += seconds(t1 - t0);
    peer += seconds(t3 - t2);
    ours_cpu += caller + storing;
    peer_cpu += raw_cpu;
    writer_cpu += storing;
    rates.push_back(seconds(t3 - t2) / seconds(t1 - t0));
    cpus.push_back((caller + storing) / raw_cpu);
    threads.push_back(storing / raw_cpu);
  }
  const double n = static_cast<double>(state.iterations() * rows);
  state.counters["writer_per_s"] = n / ours;
  state.counters["raw_per_s"] = n / peer;
  state.counters["ratio"] = median(rates);
  state.counters["writer_cpu_ns"] = ours_cpu / n * 1e9;
  state.counters["raw_cpu_ns"] = peer_cpu / n * 1e9;
  state.counters["cpu_ratio"] = median(cpus);
  state.counters["thread_cpu_ns"] = writer_cpu / n * 1e9;
  state.counters["thread_cpu_ratio"] = median(threads);
}

void search(benchmark::State& state, const char* text) {
  auto folder = velmo_bench::full_log();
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
BENCHMARK(BM_WriterVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_SearchRareText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCommonText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchAbsentText)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
