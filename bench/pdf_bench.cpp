// pdf.render of a one-page invoice (a real app file, a real worker, the
// engine host under its confinement, the PDF saved into the files area)
// beside the bare typesetting host doing the same job: the same node
// command and environment given the same request on its standard input,
// its answer's PDF decoded and written to a file, with nothing around it
// (no worker process, no turns, no store, no sandbox).
//
// Then 8 apps at once: one pdf.render per app file from 8 threads, the wall
// time against one render alone (each app has its own turn; the shared
// turns are 8). And the same invoice typeset with the desktop program as the
// worker, as the studio starts it.
//
// And beside the bare engine: the typesetting package itself, called by a
// tiny script of its own from a fresh node on the same markup and data,
// writing the PDF to a file; it is given the same font configuration as the
// host, so both typeset with the engine's own fonts and neither scans the
// machine's.
//
// The summary runs the single renders on one processor (14, or
// VELMO_BENCH_CPU) and every case 5 times, alternating ours, the bare engine
// and the bare host, and gives the medians of the wall time and, for one
// render, of the CPU time; --benchmark_filter picks its cases too. The
// aims: one render at most 1.2x the bare engine; 8 apps at once at most 2x
// the wall time of one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "velmo_core/base64.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/pdf/host.hpp"
#include "velmo_core/pdf/render.hpp"
#include "velmo_core/pdf/worker.hpp"
#include "velmo_core/store/memory_vault.hpp"
#include "velmo_core/store/store.hpp"

extern char** environ;

using namespace velmo_core;
using namespace velmo_core::builtins::pdf;
namespace fs = std::filesystem;

namespace {

constexpr int kApps = 8;

const std::string kInvoice = R"(#set page(paper: "a4", margin: 2cm)
#set text(font: "Libertinus Serif", size: 10.5pt)
#let d = sys.inputs
#grid(columns: (1fr, auto),
  [*#d.seller.name* \ #d.seller.street \ #d.seller.city],
  align(right)[#text(size: 16pt)[*Invoice #d.number*] \ Date: #d.date \ Due: #d.due])
#v(1cm)
Bill to: \ *#d.customer.name* \ #d.customer.street \ #d.customer.city
#v(0.6cm)
#table(
  columns: (1fr, auto, auto, auto),
  align: (left, right, right, right),
  stroke: 0.4pt + gray,
  table.header([*Item*], [*Qty*], [*Unit price*], [*Amount*]),
  ..d.items.map(i => ([#i.name], [#i.qty], [#i.price], [#calc.round(i.qty * i.price, digits: 2)])).flatten(),
)
#align(right)[
  Subtotal: #calc.round(d.items.map(i => i.qty * i.price).sum(), digits: 2) \
  VAT (#d.vat %): #calc.round(d.items.map(i => i.qty * i.price).sum() * d.vat / 100, digits: 2) \
  *Total: #calc.round(d.items.map(i => i.qty * i.price).sum() * (1 + d.vat / 100), digits: 2)*
]
#v(1fr)
#text(size: 8pt)[Payment within 30 days to #d.seller.iban. Thank you for your business.]
)";

json::Value invoice_data() {
  json::Value items = json::Value::array();
  for (int i = 0; i < 12; ++i) {
    items.push_back({{"name", "Consulting, item " + std::to_string(i + 1)},
                     {"qty", i % 5 + 1},
                     {"price", 40.0 + i * 12.5}});
  }
  return {{"number", "2024-0042"},
          {"date", "2024-03-05"},
          {"due", "2024-04-04"},
          {"vat", 20},
          {"seller",
           {{"name", "Atelier Nord"},
            {"street", "12 rue des Lilas"},
            {"city", "69001 Lyon"},
            {"iban", "FR76 3000 6000 0112 3456 7890 189"}}},
          {"customer",
           {{"name", "Bakery Müller GmbH"}, {"street", "Hauptstraße 5"}, {"city", "3011 Bern"}}},
          {"items", items}};
}

fs::path folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("velmo-pdf-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

runtime::Runtime& runtime_of() {
  static runtime::Runtime rt{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
  return rt;
}

Turns& turns_of() {
  static Turns turns(kApps);
  return turns;
}

struct App {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<logs::Logs> logs;
  std::optional<builtins::Call> call;
};

// The app files, made once; empty when one can't be made.
std::vector<App>& apps() {
  static std::vector<App> all = [] {
    std::vector<App> out(kApps);
    for (int i = 0; i < kApps; ++i) {
      const fs::path dir = folder() / ("app" + std::to_string(i));
      fs::create_directories(dir / "files");
      auto opened = store::Store::open_file(dir / "app.velmodb");
      if (!opened.ok()) return std::vector<App>{};
      out[i].store = std::move(opened).value();
      if (!out[i].store->set_vault(std::make_shared<store::assignments::MemoryVault>()).ok() ||
          !out[i]
               .store
               ->set_definition(
                   fleet::Bundle{{{"app.json", "{}"}, {"templates/invoice.typ", kInvoice}}})
               .ok()) {
        return std::vector<App>{};
      }
      auto log = logs::Logs::open(dir / "log", 1ull << 30, 30);
      if (!log.ok()) return std::vector<App>{};
      out[i].logs = std::move(log).value();
      auto paths = std::make_shared<builtins::Paths>();
      paths->files = dir / "files";
      out[i].call.emplace(builtins::Call{builtins::Allowed("invoice", {}), "run1",
                                         std::string("u1"), out[i].store, nullptr,
                                         builtins::Answers(), paths, out[i].logs});
    }
    return out;
  }();
  return all;
}

const std::string& arguments() {
  static const std::string text = json::dump(json::Value{
      {"template", "invoice.typ"}, {"data", invoice_data()}, {"to", "/files/invoice.pdf"}});
  return text;
}

runtime::Task<std::optional<store::Outcome<json::Value>>> render(const builtins::Call& c,
                                                                 std::string args) {
  co_return co_await pdf_render(c, std::move(args), Waits{}, &turns_of());
}

bool ours_once(int app) {
  auto got = runtime::block_on(runtime_of(), render(*apps()[app].call, arguments()));
  return got.ok() && got->has_value() && (*got)->ok() && (**got)->at("pages") == 1;
}

// The bare host's request: what the typesetting sends the engine for this
// template and data.
const std::string& bare_request() {
  static const std::string text = json::dump(
      json::Value{{"mode", "typeset"},
                  {"main", "templates/invoice.typ"},
                  {"data", json::dump(invoice_data())},
                  {"max_pages", kMaxPages},
                  {"files", {{"templates/invoice.typ", std::string(kDataLine) + kInvoice}}},
                  {"binary", json::Value::object()},
                  {"fonts", json::Value::array()}});
  return text;
}

// A program to start: its arguments and its whole environment.
struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// A font configuration in `root` that names one missing folder, as the
// launcher writes one for the host: no font of the machine is scanned.
fs::path no_fonts(const fs::path& root) {
  std::ofstream(root / "fonts.conf") << "<?xml version=\"1.0\"?>\n<fontconfig><dir>"
                                     << (root / "no-fonts").string() << "</dir></fontconfig>\n";
  return root / "fonts.conf";
}

// The environment the launcher gives the host (its own empty home, a font
// configuration naming one missing folder), so the bare host does the same
// work; only the confinement is left out.
const Command* bare_host() {
  static const std::optional<Command> host = []() -> std::optional<Command> {
    auto found = engine();
    if (!found) return std::nullopt;
    const fs::path root = folder() / "bare";
    fs::create_directories(root / "home");
    const fs::path conf = no_fonts(root);
    const std::string home = (root / "home").string();
    Command h;
    h.argv = {found->node, "--v8-pool-size=1", "--max-old-space-size=128", found->script};
    h.env = {"TZ=UTC",
             "FONTCONFIG_FILE=" + conf.string(),
             "HOME=" + home,
             "XDG_CONFIG_HOME=" + home,
             "XDG_DATA_HOME=" + home,
             "XDG_CACHE_HOME=" + home,
             "XDG_DATA_DIRS=" + home,
             "XDG_CONFIG_DIRS=" + home,
             "RAYON_NUM_THREADS=1",
             "UV_THREADPOOL_SIZE=1",
             "NODE_PATH=" + (fs::path(found->script).parent_path() / "node_modules").string()};
    return h;
  }();
  return host ? &*host : nullptr;
}

// node host.js with the request on its stdin; the PDF of its answer written
// to `to`.
bool bare_once(const fs::path& to) {
  const Command* host = bare_host();
  if (!host) return false;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv, env;
  for (const auto& a : host->argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : host->env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  std::thread feed([&] {
    const std::string& request = bare_request();
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = write(in[1], request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(in[1]);
  });
  std::string answer;
  char buffer[65536];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0)
    answer.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  feed.join();
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const auto j = json::Value::parse(answer, nullptr, false);
  if (!j.is_object() || !j["pdf"].is_string() || j["pages"] != 1) return false;
  const auto pdf = base64::decode(j["pdf"].get<std::string>());
  if (!pdf) return false;
  std::ofstream file(to, std::ios::binary | std::ios::trunc);
  file.write(pdf->data(), static_cast<std::streamsize>(pdf->size()));
  return static_cast<bool>(file);
}

// The bare engine's script: the package's compiler made, given the markup
// and the data as the one input the markup reads, compiled, and its PDF
// written to a file.
constexpr std::string_view kBareEngine = R"js('use strict';
const fs = require('fs');
const { NodeCompiler } = require('@myriaddreamin/typst-ts-node-compiler');
const [markup, data, out] = process.argv.slice(2);
const root = '/bare';
const compiler = NodeCompiler.create({
  workspace: root,
  fontArgs: [{ fontBlobs: [] }],
  inputs: { 'velmo-data': fs.readFileSync(data, 'utf8') },
});
compiler.addSource(root + '/invoice.typ', fs.readFileSync(markup, 'utf8'));
const document = compiler.compile({ mainFilePath: root + '/invoice.typ' }).result;
if (!document || document.numOfPages !== 1) process.exit(1);
fs.writeFileSync(out, compiler.pdf(document));
)js";

// node, the script, the markup and the data in files of their own.
const Command* bare_engine() {
  static const std::optional<Command> bare = []() -> std::optional<Command> {
    auto found = engine();
    if (!found) return std::nullopt;
    const fs::path root = folder() / "engine";
    fs::create_directories(root);
    std::ofstream(root / "bare.js") << kBareEngine;
    std::ofstream(root / "invoice.typ") << kDataLine << kInvoice;
    std::ofstream(root / "data.json") << json::dump(invoice_data());
    const fs::path conf = no_fonts(root);
    Command b;
    b.argv = {found->node, (root / "bare.js").string(), (root / "invoice.typ").string(),
              (root / "data.json").string(), (root / "out.pdf").string()};
    b.env = {"TZ=UTC", "FONTCONFIG_FILE=" + conf.string(),
             "NODE_PATH=" + (fs::path(found->script).parent_path() / "node_modules").string()};
    return b;
  }();
  return bare ? &*bare : nullptr;
}

// One cold PDF from the bare engine; whether it wrote one.
bool bare_engine_once() {
  const Command* bare = bare_engine();
  if (!bare) return false;
  std::vector<char*> argv, env;
  for (const auto& a : bare->argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : bare->env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  std::error_code ec;
  fs::remove(bare->argv.back(), ec);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         fs::file_size(bare->argv.back(), ec) > 1000;
}

// Every thread of the program on `set`: the processes a render starts take
// the mask of the thread that starts them. Whether all of them took it.
bool affinity(const cpu_set_t& set) {
  bool all = true;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    all = sched_setaffinity(tid, sizeof set, &set) == 0 && all;
  }
  return all && !ec;
}

// One processor for the single renders (14, or VELMO_BENCH_CPU), so that a
// figure is the work of every process taking part, not how well they
// overlap; the 8 apps at once get the program's processors back.
class Pinned {
 public:
  Pinned() {
    sched_getaffinity(0, sizeof before_, &before_);
    const char* given = std::getenv("VELMO_BENCH_CPU");
    const int cpu = given && *given ? std::atoi(given) : 14;
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &one);
    if (!affinity(one)) {
      static bool told = false;
      if (!told) std::fprintf(stderr, "not pinned to processor %d: the figures overlap\n", cpu);
      told = true;
    }
  }
  ~Pinned() { affinity(before_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t before_{};
};

// The desktop program as the worker, as the studio starts it: what a cold
// PDF costs there (the program loads everything it links before it can
// serve). VELMO_BENCH_DESKTOP names another build of it.
const Worker* desktop_worker() {
  static const std::optional<Worker> worker = []() -> std::optional<Worker> {
    const char* given = std::getenv("VELMO_BENCH_DESKTOP");
    fs::path program = given && *given ? fs::path(given) : fs::path(VELMO_DESKTOP_PROGRAM);
    if (!fs::is_regular_file(program)) return std::nullopt;
    return Worker{program.string(), {"--typeset-worker"}};
  }();
  return worker ? &*worker : nullptr;
}

bool desktop_once() {
  const Worker* worker = desktop_worker();
  if (!worker) return false;
  auto done =
      typeset_bounded_with(worker, Files{{"templates/invoice.typ", kInvoice}},
                           "templates/invoice.typ", invoice_data(), std::chrono::seconds(30));
  const auto* typeset = std::get_if<Typeset>(&done);
  if (!typeset) return false;
  const auto* rendered = std::get_if<Rendered>(&typeset->outcome);
  if (!rendered || rendered->pages != 1) return false;
  std::ofstream file(folder() / "desktop.pdf", std::ios::binary | std::ios::trunc);
  file.write(rendered->pdf.data(), static_cast<std::streamsize>(rendered->pdf.size()));
  return static_cast<bool>(file);
}

// `job(i)` for i in 0..kApps-1 from a thread each; whether all succeeded.
bool at_once(const std::function<bool(int)>& job) {
  std::vector<std::thread> threads;
  std::vector<char> ok(kApps, 0);
  for (int i = 0; i < kApps; ++i) threads.emplace_back([&, i] { ok[i] = job(i); });
  for (auto& t : threads) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

bool ours_eight() {
  return at_once([](int i) { return ours_once(i); });
}
bool bare_eight() {
  return at_once(
      [](int i) { return bare_once(folder() / ("bare-" + std::to_string(i) + ".pdf")); });
}

void bm(benchmark::State& state, const std::function<bool()>& once) {
  if (apps().empty() || !bare_host() || !bare_engine()) {
    state.SkipWithError("no app file or no engine (scripts/setup installs core/typeset)");
    return;
  }
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError("the render failed");
      return;
    }
  }
}

double ms_of(const std::function<bool()>& f) {
  const auto start = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time of this process and of its children that have been reaped, in
// ms: the worker and the engine host do the work, so their time counts.
double cpu_ms() {
  double ms = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    for (const timeval& t : {u.ru_utime, u.ru_stime})
      ms += static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  }
  return ms;
}

struct Took {
  double ms = -1;
  double cpu_ms = -1;
};

Took took(const std::function<bool()>& f) {
  const double cpu = cpu_ms();
  const double ms = ms_of(f);
  return {ms, cpu_ms() - cpu};
}

// The comparisons whose benchmark `filter` selects (Google Benchmark's
// pattern): --benchmark_filter=invoice gives one render beside the bare host
// alone, --benchmark_filter=at_once the 8 apps.
void summary(const std::string& filter) {
  if (apps().empty() || !bare_host() || !bare_engine()) return;
  const std::regex selected(filter.empty() || filter == "all" ? "." : filter);
  const bool many = std::regex_search("pdf.render/8_apps_at_once", selected) ||
                    std::regex_search("bare_host/8_at_once", selected);
  // The 8 apps are judged against one render, so that one runs beside them.
  const bool single = many || std::regex_search("pdf.render/invoice", selected) ||
                      std::regex_search("bare_engine/invoice", selected) ||
                      std::regex_search("bare_host/invoice", selected);
  const bool desktop = desktop_worker() && (std::regex_search("desktop_worker/invoice", selected) ||
                                            std::regex_search("bare_host/invoice", selected));
  std::vector<double> one, bare, eng, eight, bare8, one_cpu, bare_cpu, eng_cpu, desk, desk_cpu;
  for (int round = 0; round < 5; ++round) {
    if (single) {
      const Pinned pinned;
      const Took o = took([] { return ours_once(0); });
      const Took e = took(bare_engine_once);
      const Took b = took([] { return bare_once(folder() / "bare.pdf"); });
      one.push_back(o.ms);
      one_cpu.push_back(o.cpu_ms);
      eng.push_back(e.ms);
      eng_cpu.push_back(e.cpu_ms);
      bare.push_back(b.ms);
      bare_cpu.push_back(b.cpu_ms);
    }
    if (desktop) {
      const Pinned pinned;
      const Took d = took(desktop_once);
      desk.push_back(d.ms);
      desk_cpu.push_back(d.cpu_ms);
    }
    if (many) {
      eight.push_back(ms_of(ours_eight));
      bare8.push_back(ms_of(bare_eight));
    }
  }
  std::printf("\nmedian of 5, alternating            ms   cpu ms\n");
  if (single) {
    const double o = median(one), b = median(bare), e = median(eng);
    const double oc = median(one_cpu), bc = median(bare_cpu), ec = median(eng_cpu);
    std::printf("pdf.render, one invoice        %8.1f %8.1f\n", o, oc);
    std::printf("bare engine, fresh node        %8.1f %8.1f   ratio %.3f, cpu %.3f (aim <= 1.2)\n",
                e, ec, o / e, oc / ec);
    std::printf("bare host, same job            %8.1f %8.1f   ratio %.3f, cpu %.3f\n", b, bc, o / b,
                oc / bc);
    if (desktop) {
      const double d = median(desk), dc = median(desk_cpu);
      std::printf(
          "velmo-desktop as the worker    %8.1f %8.1f   ratio %.3f, cpu %.3f (aim <= 1.2)\n", d, dc,
          d / e, dc / ec);
    }
  }
  if (many) {
    const double o = median(one), b = median(bare), e = median(eight), b8 = median(bare8);
    std::printf("pdf.render, 8 apps at once     %8.1f            ratio to one %.3f (aim <= 2)\n", e,
                e / o);
    std::printf("bare host, 8 at once           %8.1f            ratio to one %.3f\n", b8, b8 / b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A worker started by a render serves its job and ends here.
  typeset_apart();
  benchmark::RegisterBenchmark("pdf.render/invoice", bm, [] { return ours_once(0); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("bare_engine/invoice", bm, bare_engine_once)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("bare_host/invoice", bm,
                               [] { return bare_once(folder() / "bare.pdf"); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("desktop_worker/invoice", bm, desktop_once)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("pdf.render/8_apps_at_once", bm, ours_eight)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("bare_host/8_at_once", bm, bare_eight)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_filter=")) filter = arg.substr(19);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary(filter);
  apps().clear();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
