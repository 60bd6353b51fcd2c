// The paid builtins at their largest.
//
// BM_AskBody: the llm.ask body of a question with five PDFs of 18 MiB in
// all (Base64 and JSON once, then the copy one attempt sends), against
// Python's base64 and json building the same body from the same bytes in a
// child process of the same run. The counters give the time of each, the
// ratio of ours to Python's (the aim: at most 1), and the peak memory of
// each (resident pages added while one body is built) as a multiple of the
// body's size (the aim for ours: under 2.5).
//
// BM_PageOf: a 5 MiB Firecrawl answer parsed and turned into the page,
// against the parse alone, timed in alternation so that a busy machine
// weighs on both alike (the aim: under 1.2).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "velmo_core/builtins/llm.hpp"
#include "velmo_core/builtins/web.hpp"
#include "velmo_core/json/reader.hpp"

namespace {

namespace llm = velmo_core::builtins::llm;
namespace web = velmo_core::builtins::web;

constexpr std::size_t kFiles = 5;
constexpr std::size_t kFileBytes = llm::most_together / kFiles;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct Question {
  std::vector<std::string> files;
  llm::Request request;

  Question() {
    for (std::size_t i = 0; i < kFiles; ++i) {
      files.push_back(random_bytes(kFileBytes, static_cast<unsigned>(i + 1)));
      request.files.push_back("/files/invoice-" + std::to_string(i + 1) + ".pdf");
    }
    request.prompt = "Read the five invoices and give their totals, one per invoice.";
    request.system = "You read invoices for a small shop.";
  }

  std::vector<llm::Attached> attached() const {
    std::vector<llm::Attached> out;
    for (const std::string& f : files) out.push_back({llm::kind_of(".pdf"), f});
    return out;
  }
};

const Question& question() {
  static const Question q;
  return q;
}

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
  }
  return 0;
}

// Resident bytes added at the peak of `work`.
template <class F>
std::size_t peak_of(F&& work) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = status_kib("VmRSS:");
  work();
  return (status_kib("VmHWM:") - before) * 1024;
}

// One body and the copy that an attempt sends.
std::size_t build_and_copy(std::vector<llm::Attached> files) {
  const Question& q = question();
  std::string body = llm::body(q.request, "claude-sonnet-5-5", 8000, std::move(files));
  std::string attempt = body;
  benchmark::DoNotOptimize(attempt.data());
  return body.size();
}

using Peer = velmo_bench::PythonPeer;

const char* const kPeerScript = R"(
import base64, json, sys, time
d, rounds = sys.argv[1], int(sys.argv[2])
files = [open(f'{d}/f{i}', 'rb').read() for i in range(5)]
def build():
    content = [{'type': 'document', 'source': {'type': 'base64', 'media_type': 'application/pdf',
                'data': base64.b64encode(f).decode('ascii')}} for f in files]
    content.append({'type': 'text', 'text': 'Read the five invoices and give their totals, one per invoice.'})
    body = {'model': 'claude-sonnet-5-5', 'max_tokens': 8000,
            'messages': [{'role': 'user', 'content': content}],
            'system': 'You read invoices for a small shop.', 'fallbacks': 'default'}
    text = json.dumps(body, separators=(',', ':'), ensure_ascii=False)
    attempt = text.encode('utf-8')
    return len(attempt)
def kib(field):
    for line in open('/proc/self/status'):
        if line.startswith(field):
            return int(line.split()[1])
open('/proc/self/clear_refs', 'w').write('5')
before = kib('VmRSS:')
size = build()
peak = (kib('VmHWM:') - before) * 1024
start = time.perf_counter()
for _ in range(rounds):
    build()
print((time.perf_counter() - start) / rounds, peak, size)
)";

Peer python_peer(int rounds) {
  return velmo_bench::python_peer(
      "velmo-paid-bench", kPeerScript, rounds, [&](const std::filesystem::path& dir) {
        const Question& q = question();
        for (std::size_t i = 0; i < q.files.size(); ++i) {
          std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << q.files[i];
        }
      });
}

void BM_AskBody(benchmark::State& state) {
  const Question& q = question();
  std::size_t size = 0;
  double ours = 0;
  for (auto _ : state) {
    std::vector<llm::Attached> files = q.attached();  // as read from disk
    const auto t0 = std::chrono::steady_clock::now();
    size = build_and_copy(std::move(files));
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  ours /= static_cast<double>(state.iterations());
  std::size_t peak = 0;
  {
    std::vector<llm::Attached> files = q.attached();
    peak = peak_of([&] { build_and_copy(std::move(files)); });
  }
  state.counters["body_mib"] = static_cast<double>(size) / (1 << 20);
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["ours_peak_x_body"] = static_cast<double>(peak) / static_cast<double>(size);
  const Peer peer = python_peer(5);
  if (!peer.ran) return;
  state.counters["python_ms"] = peer.seconds * 1e3;
  state.counters["ours_over_python"] = ours / peer.seconds;
  state.counters["python_peak_x_body"] = peer.peak / static_cast<double>(peer.size);
  state.counters["python_body_mib"] = static_cast<double>(peer.size) / (1 << 20);
}
BENCHMARK(BM_AskBody)->Unit(benchmark::kMillisecond)->Iterations(10);

// A Firecrawl answer of about 5 MiB: markdown, html and links of a long page.
std::string firecrawl_answer() {
  std::string markdown, html;
  const std::string para = "Die Öffnungszeiten: Mo–Fr 9–18 Uhr, Sa 10–14 Uhr. \"Angebot\" gilt.\n";
  while (markdown.size() < (2u << 20)) markdown += para;
  const std::string row = "<tr><td class=\"a\">Position</td><td>12,50 €</td></tr>\n";
  while (html.size() < (2u << 20)) html += row;
  // The links' JSON text grows to 900 KiB: "[" "]", each link quoted, commas
  // between (counted as it grows, not dumped again each time).
  velmo_core::json::Value links = velmo_core::json::Value::array();
  for (std::size_t i = 0, size = 2; size < (900u << 10); ++i) {
    std::string link = "https://shop.example/produkte/" + std::to_string(i);
    size += link.size() + 2 + (i > 0 ? 1 : 0);
    links.push_back(std::move(link));
  }
  velmo_core::json::Value answer = {{"success", true},
                                    {"data",
                                     {{"markdown", markdown},
                                      {"html", html},
                                      {"links", links},
                                      {"metadata",
                                       {{"title", "Shop"},
                                        {"sourceURL", "https://shop.example/"},
                                        {"url", "https://shop.example/"},
                                        {"statusCode", 200},
                                        {"creditsUsed", 1}}}}}};
  return velmo_core::json::dump(answer);
}

void BM_PageOf(benchmark::State& state) {
  const std::string answer = firecrawl_answer();
  double with_page = 0, parse_only = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      auto parsed = velmo_core::json::parse(answer);
      velmo_core::json::Value data = std::move((*parsed)["data"]);
      benchmark::DoNotOptimize(web::page_of(std::move(data), "https://shop.example/"));
    }
    const auto t1 = std::chrono::steady_clock::now();
    {
      auto parsed = velmo_core::json::parse(answer);
      benchmark::DoNotOptimize(parsed);
    }
    const auto t2 = std::chrono::steady_clock::now();
    with_page += std::chrono::duration<double>(t1 - t0).count();
    parse_only += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["answer_mib"] = static_cast<double>(answer.size()) / (1 << 20);
  state.counters["page_ms"] = with_page / n * 1e3;
  state.counters["parse_ms"] = parse_only / n * 1e3;
  state.counters["page_over_parse"] = with_page / parse_only;
}
BENCHMARK(BM_PageOf)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
