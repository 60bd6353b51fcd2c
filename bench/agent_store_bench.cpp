// The assistant's stored conversations and the files of a person's ask,
// each beside a Python peer doing the least the same job needs:
//
// - `Conversations::list` over 50 conversation files of about 5 MB each
//   (two attached images and 200 rounds of text, tool calls and tool
//   results), beside Python's `json.load` of each file picking the four
//   keys of a summary and sorting them (ours_ms, python_ms,
//   ours_over_python; aim: at most 1x and under 200 ms), with the time of
//   reading the files alone (read_alone_ms), the floor of a list that
//   keeps no index;
// - `UserTurn::make` on an ask of five files, 24 MiB of Base64 together
//   (a PDF, a PNG, a JPEG, a text and a CSV), beside Python's
//   `base64.b64decode` of the same five texts (aim: at most 1.5x), and the
//   resident peak of one make in a child over its resident size before the
//   ask was built, large blocks given back to the system at once
//   (resident_peak_x_ask; aim: under 2).
//
// Both sides read files the page cache holds: the folder is read once
// before any round is timed.
//   agent_store_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_history.hpp"
#include "api/agent/conversations.hpp"
#include "api/agent/turns.hpp"
#include "bench_support.hpp"
#include "timing.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
namespace agent = api::agent;
using vc::json::Value;
using Clock = std::chrono::steady_clock;

constexpr int conversations = 50;
constexpr int list_rounds = 5;

using velmo_bench::noise;

double median(std::vector<double> v) { return velmo_bench::percentile(std::move(v), 0.5); }

// A conversation of the size the assistant reaches after a long afternoon:
// two images the person attached, then rounds of the model reading the
// app's records through a tool.
agent::Conversation long_conversation(int n) {
  agent::Conversation c;
  c.id = "c" + std::to_string(1000 + n);
  c.title = "Invoices of March, cleaned up (" + std::to_string(n) + ")";
  c.created_at = "2026-03-01T09:00:00Z";
  // A few equal times, so the stable order is part of the work.
  c.updated_at = "2026-03-" + std::to_string(10 + n % 17) + "T17:30:00Z";
  c.system = std::string(3000, 's');
  c.messages = velmo_bench::long_history(1'320'000, 200, static_cast<std::uint64_t>(n));
  c.usage.add(Value{{"input_tokens", 120000 + n}, {"output_tokens", 9000}});
  c.attached[0] = {{"invoice-1.png", "image/png", 1'320'000},
                   {"invoice-2.png", "image/png", 1'320'000}};
  return c;
}

struct Folder {
  fs::path root;
  agent::Conversations store{fs::path()};
  std::size_t bytes = 0;

  Folder() {
    std::string pattern = (fs::temp_directory_path() / "velmo-agent-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    store = agent::Conversations(root / "agent");
    for (int i = 0; i < conversations; ++i) {
      auto saved = store.save(long_conversation(i));
      if (!saved) throw std::runtime_error(saved.error());
    }
    for (const auto& e : fs::directory_iterator(root / "agent")) bytes += e.file_size();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

const char* const list_peer = R"(
import json, os, sys, time
d, rounds = sys.argv[1], int(sys.argv[2])
folder = open(os.path.join(d, 'where')).read()
def listed():
    found = []
    for name in os.listdir(folder):
        if not name.endswith('.json') or len(name) <= 5:
            continue
        with open(os.path.join(folder, name), 'rb') as f:
            c = json.load(f)
        if not isinstance(c, dict) or not all(k in c for k in ('id', 'title', 'updatedAt', 'messages')):
            continue
        found.append({'id': c['id'], 'title': c['title'], 'updatedAt': c['updatedAt'],
                      'usage': c.get('usage')})
    found.sort(key=lambda s: s['updatedAt'], reverse=True)
    return found
size = len(listed())
times = []
for _ in range(rounds):
    start = time.perf_counter()
    listed()
    times.append(time.perf_counter() - start)
times.sort()
print(times[len(times) // 2], 0, size)
)";

void BM_ListBesidePython(benchmark::State& state) {
  Folder& f = folder();
  if (f.store.list().size() != conversations) {
    state.SkipWithError("the list lost a conversation");
    return;
  }
  std::vector<double> ours;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto got = f.store.list();
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    if (got.size() != conversations) state.SkipWithError("the list lost a conversation");
    benchmark::DoNotOptimize(got);
  }
  // The floor of any list without an index: reading the files alone.
  std::vector<double> reads;
  for (int i = 0; i < list_rounds; ++i) {
    const auto begin = Clock::now();
    std::size_t bytes = 0;
    for (const auto& e : fs::directory_iterator(f.root / "agent")) {
      auto text = vc::files::read_bounded(e.path(), {.cap = agent::conversation_cap});
      bytes += text ? text->size() : 0;
    }
    benchmark::DoNotOptimize(bytes);
    reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  state.counters["read_alone_ms"] = median(reads);
  state.counters["files"] = conversations;
  state.counters["MB_per_file"] = static_cast<double>(f.bytes) / conversations / 1e6;
  state.counters["ours_ms"] = median(ours);
  const auto peer = velmo_bench::python_peer(
      "velmo-agent-list", list_peer, list_rounds,
      [&](const fs::path& dir) { std::ofstream(dir / "where") << (f.root / "agent").string(); });
  if (!peer.ran || peer.size != conversations) {
    state.SkipWithError("the Python peer did not run");
    return;
  }
  state.counters["python_ms"] = peer.seconds * 1e3;
  state.counters["ours_over_python"] = median(ours) / (peer.seconds * 1e3);
}
BENCHMARK(BM_ListBesidePython)->Iterations(list_rounds)->Unit(benchmark::kMillisecond);

// The five files of the ask, as the panel sends them.
std::vector<agent::Attachment> the_ask() {
  std::string text;
  while (text.size() < 1'000'000) text += "Line of the report, with its figures: 12, 15, 18.\n";
  text.resize(1'000'000);
  std::string csv = "id,customer,amount\n";
  for (int r = 0; csv.size() < 1'000'000; ++r) {
    csv += std::to_string(r) + ",Customer " + std::to_string(r % 977) + "," +
           std::to_string(r * 37 % 10007) + ".25\n";
  }
  csv.resize(1'000'000);
  std::vector<agent::Attachment> files;
  files.push_back({"contract.pdf", "application/pdf", vc::base64::encode(noise(8'960'000, 1))});
  files.push_back({"plan.png", "image/png", vc::base64::encode(noise(4'718'592, 2))});
  files.push_back({"photo.jpg", "image/jpeg", vc::base64::encode(noise(3'145'728, 3))});
  files.push_back({"report.txt", "text/plain", vc::base64::encode(text)});
  files.push_back({"orders.csv", "text/csv", vc::base64::encode(csv)});
  return files;
}

const std::vector<agent::Attachment>& ask() {
  static const std::vector<agent::Attachment> files = the_ask();
  return files;
}

std::size_t ask_bytes(const std::vector<agent::Attachment>& files) {
  std::size_t n = 0;
  for (const auto& a : files) n += a.data.size();
  return n;
}

constexpr std::string_view said = "Here are the files: make a table of the orders.";

// The resident peak of one make in a child that has built the ask, less
// the resident size before it did; 0 when the child failed.
double peak_of_one_make() {
  int out[2];
  if (pipe(out) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // Large blocks mapped and given back at once, as the C library does
    // before it learns otherwise: the resident size then follows what the
    // make holds, not what the library keeps for later.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    const std::size_t before = velmo_bench::status_kib("VmRSS:");
    std::vector<agent::Attachment> files = ask();
    std::ofstream("/proc/self/clear_refs") << "5";
    auto turn = agent::UserTurn::make(said, std::move(files));
    const std::size_t peak = velmo_bench::status_kib("VmHWM:");
    const double bytes = turn ? static_cast<double>(peak - before) * 1024 : 0;
    (void)!write(out[1], &bytes, sizeof bytes);
    _exit(0);
  }
  close(out[1]);
  double bytes = 0;
  if (read(out[0], &bytes, sizeof bytes) != sizeof bytes) bytes = 0;
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return bytes;
}

const char* const decode_peer = R"(
import base64, sys, time
d, rounds = sys.argv[1], int(sys.argv[2])
texts = [open(f'{d}/a{i}', 'rb').read() for i in range(5)]
size = sum(len(base64.b64decode(t)) for t in texts)
times = []
for _ in range(rounds):
    start = time.perf_counter()
    for t in texts:
        base64.b64decode(t)
    times.append(time.perf_counter() - start)
times.sort()
print(times[len(times) // 2], 0, size)
)";

void BM_UserTurnBesidePython(benchmark::State& state) {
  const auto& files = ask();
  const std::size_t bytes = ask_bytes(files);
  std::vector<double> ours;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<agent::Attachment> copy = files;
    state.ResumeTiming();
    const auto begin = Clock::now();
    auto turn = agent::UserTurn::make(said, std::move(copy));
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    if (!turn || turn->content.size() != 6) {
      state.SkipWithError(turn ? "a block is missing" : turn.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(turn);
  }
  state.counters["ask_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["ours_ms"] = median(ours);
  state.counters["resident_peak_x_ask"] = peak_of_one_make() / static_cast<double>(bytes);
  const auto peer =
      velmo_bench::python_peer("velmo-agent-ask", decode_peer, 9, [&](const fs::path& dir) {
        for (std::size_t i = 0; i < files.size(); ++i) {
          std::ofstream(dir / ("a" + std::to_string(i)), std::ios::binary) << files[i].data;
        }
      });
  if (!peer.ran) {
    state.SkipWithError("the Python peer did not run");
    return;
  }
  state.counters["python_ms"] = peer.seconds * 1e3;
  state.counters["ours_over_python"] = median(ours) / (peer.seconds * 1e3);
}
BENCHMARK(BM_UserTurnBesidePython)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
