// Spreadsheet writing, beside Python doing the same in the same run
// (bench/python/sheets_write.py):
//   - `write_xlsx` and `write_csv` of 100,000 rows x 10 columns (numbers,
//     texts unique and repeated, booleans, date texts, quotes and commas,
//     empty cells), the bytes written to a file, against openpyxl's
//     write-only workbook and the csv module;
//   - excel.write of 200,000 rows x 5 columns (a date column, a number
//     format) against xlsxwriter in constant_memory mode doing the same job:
//     the writing job alone from rows in memory, and the whole call from the
//     arguments' JSON text (json.loads on the Python side);
//   - the read of those arguments alone, as excel.write reads them and by
//     the strict reader's events, without a peer.
// Each pair runs 3 times, ours and Python's alternating; the summary gives
// the medians of wall and CPU time (this process's, Python's own), their
// ratios and peak memory; --benchmark_filter picks the pairs too
// (--benchmark_filter=write_csv: the CSV comparison alone). Peak memory is the high-water mark
// of a process doing one write, rows included (this program runs itself
// with --peak; the Python script reports its own, its interpreter with it).
// excel.write's peak is also given for 1,048,575 rows, as the growth during
// the write alone (the mark reset once the rows are made), which constant
// memory mode keeps flat.
//
// The aims: xlsx at most 0.3x openpyxl, CSV at most 1x the csv module,
// excel.write at most 0.5x xlsxwriter, and its growth at 1,048,575 rows
// within 10% of that at 200,000.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/programs.hpp"
#include "velmo_core/builtins/call.hpp"
#include "velmo_core/builtins/excel.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/sheets/write_csv.hpp"
#include "velmo_core/sheets/write_xlsx.hpp"

using namespace velmo_core;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSheetRows = 100'000;
constexpr std::size_t kExcelRows = 200'000;

const std::string script = std::string(VELMO_SOURCE_DIR) + "/bench/python/sheets_write.py";

std::string python() {
  if (const char* p = std::getenv("VELMO_PYTHON")) return p;
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

const char* const kCities[] = {"Paris", "Lyon", "Genève", "Zürich", "Lille", "Nantes", "Bern"};

std::string day(std::size_t r) {
  char text[16];
  std::snprintf(text, sizeof text, "2024-%02zu-%02zu", r % 12 + 1, r % 28 + 1);
  return text;
}

// The same cells as the Python side's `cells`.
const std::vector<std::string> kHeaders = {"id",  "name",     "city", "amount", "paid",
                                           "day", "quantity", "note", "ratio",  "extra"};
std::vector<std::vector<sheets::Cell>> sheet_rows(std::size_t rows) {
  using sheets::Cell;
  std::vector<std::vector<Cell>> out;
  out.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double d = static_cast<double>(r);
    out.push_back({
        Cell::Number(d + 1),
        Cell::Text("Customer " + std::to_string(r)),
        Cell::Text(kCities[r % 7]),
        Cell::Number(static_cast<double>(r * 37 % 10007) / 100.0 + 0.25),
        Cell::Bool(r % 3 == 0),
        Cell::Text(day(r)),
        Cell::Number(static_cast<double>(r % 97)),
        Cell::Text(r % 10 == 0 ? "said \"hi\", then left" : "note " + std::to_string(r)),
        Cell::Number(d / 7.0),
        r % 4 == 0 ? Cell() : Cell::Number(d * 3),
    });
  }
  return out;
}

// The same rows as the Python side's `record`.
json::Value excel_rows(std::size_t rows) {
  json::Value out = json::Value::array();
  out.get_ref<json::Value::array_t&>().reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    json::Value row = json::Value::object();
    row["id"] = r + 1;
    row["customer"] = "Customer " + std::to_string(r);
    row["amount"] = static_cast<double>(r * 37 % 10007) / 100.0 + 0.25;
    row["when"] = day(r);
    row["paid"] = r % 3 == 0;
    out.push_back(std::move(row));
  }
  return out;
}

builtins::excel::Request excel_request(std::size_t rows) {
  builtins::excel::Request request;
  request.path = "/files/sales.xlsx";
  request.sheets.emplace_back("Sales", excel_rows(rows));
  request.formats.emplace_back("amount", "#,##0.00");
  return request;
}

fs::path folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("velmo-sheets-write-bench-" + std::to_string(getpid()));
    fs::create_directories(d / "files");
    return d;
  }();
  return dir;
}

bool spit(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return 0;
}

// The high-water mark starts again from what is resident now.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

bool xlsx_once(const std::vector<std::vector<sheets::Cell>>& rows, const fs::path& to) {
  auto bytes = sheets::write_xlsx("Data", kHeaders, rows);
  return bytes.ok() && spit(to, *bytes);
}

bool csv_once(const std::vector<std::vector<sheets::Cell>>& rows, const fs::path& to) {
  return spit(to, sheets::write_csv(kHeaders, rows));
}

runtime::Task<std::optional<store::Outcome<json::Value>>> call_excel(const builtins::Call& c,
                                                                     std::string args) {
  co_return co_await c.excel_write(std::move(args));
}

runtime::Runtime& runtime_of() {
  static runtime::Runtime rt{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
  return rt;
}

builtins::Call excel_call() {
  auto paths = std::make_shared<builtins::Paths>();
  paths->files = folder() / "files";
  return builtins::Call{builtins::Allowed("report", {}),
                        "run1",
                        std::nullopt,
                        nullptr,
                        nullptr,
                        builtins::Answers(),
                        paths,
                        nullptr};
}

bool excel_call_once(const std::string& arguments) {
  auto got = runtime::block_on(runtime_of(), call_excel(excel_call(), arguments));
  return got.ok() && got->has_value() && (*got)->ok();
}

void bm_write_xlsx(benchmark::State& state) {
  const auto rows = sheet_rows(kSheetRows);
  for (auto _ : state) {
    if (!xlsx_once(rows, folder() / "ours.xlsx")) state.SkipWithError("write_xlsx failed");
  }
}

void bm_write_csv(benchmark::State& state) {
  const auto rows = sheet_rows(kSheetRows);
  for (auto _ : state) {
    if (!csv_once(rows, folder() / "ours.csv")) state.SkipWithError("write_csv failed");
  }
}

void bm_excel_write(benchmark::State& state) {
  const auto request = excel_request(kExcelRows);
  for (auto _ : state) {
    auto done = builtins::excel::write(request, folder() / "files" / "sales.xlsx");
    if (!done.ok()) state.SkipWithError(done.error().message.c_str());
  }
}

// The arguments' JSON text of excel.write for `rows` rows, as a script
// would hand it over.
std::string excel_arguments(std::size_t rows) {
  json::Value formats = json::Value::object();
  formats["amount"] = "#,##0.00";
  json::Value sheets = json::Value::object();
  sheets["Sales"] = excel_rows(rows);
  json::Value arguments = json::Value::object();
  arguments["path"] = "/files/sales.xlsx";
  arguments["sheets"] = std::move(sheets);
  arguments["formats"] = std::move(formats);
  return json::dump(arguments);
}

// The read of those arguments alone, without the workbook: the way
// excel.write reads them, and the strict reader's events for every token.
void bm_excel_arguments(benchmark::State& state, bool strict) {
  const std::string text = excel_arguments(kExcelRows);
  for (auto _ : state) {
    auto request = strict ? json::from_text<builtins::excel::Request>(text)
                          : builtins::excel::read_request(text);
    if (!request) state.SkipWithError(request.error().text().c_str());
    benchmark::DoNotOptimize(request);
  }
  state.counters["mib"] = static_cast<double>(text.size()) / (1 << 20);
}

// This process's CPU time in ms: steadier than the wall on a loaded
// machine, and it counts a call's hop to the pool's threads too.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Took {
  double ms = -1;
  double cpu_ms = -1;
};

Took took(const std::function<bool()>& f) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_ms();
  if (!f()) return {};
  return {
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
      cpu_ms() - cpu_start};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Theirs {
  double ms = -1;
  double cpu_ms = -1;
  double mib = 0;
};

Theirs python_write(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {python(), script};
  argv.insert(argv.end(), args.begin(), args.end());
  const velmo_testing::Ran ran = velmo_testing::run_program(argv);
  const auto j = json::Value::parse(ran.out, nullptr, false);
  if (!ran.ok || !j.is_object()) return {};
  return {j["seconds"].get<double>() * 1000, j.value("cpu_seconds", -0.001) * 1000,
          j.value("peak_kb", 0.0) / 1024.0};
}

double peak_mib(const std::string& self, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {self, "--peak"};
  argv.insert(argv.end(), args.begin(), args.end());
  const velmo_testing::Ran ran = velmo_testing::run_program(argv);
  return ran.ok && !ran.out.empty() ? std::stod(ran.out) / 1024.0 : -1;
}

struct Pair {
  const char* name;
  const char* benchmark;  // the benchmark of ours it sits beside
  std::function<bool()> ours;
  std::vector<std::string> theirs;
  std::vector<std::string> peak;
  const char* aim;
};

// The pairs whose benchmark `filter` selects (Google Benchmark's pattern),
// so --benchmark_filter=write_csv runs that comparison alone.
void summary(const std::string& self, const std::string& filter) {
  const auto rows = sheet_rows(kSheetRows);
  const auto request = excel_request(kExcelRows);
  const fs::path dir = folder();
  const std::string arguments_file = (dir / "arguments.json").string();
  velmo_testing::run_program(
      {python(), script, "json", std::to_string(kExcelRows), arguments_file});
  const std::string arguments = slurp(arguments_file);
  const std::string rows_text = std::to_string(kSheetRows);
  const std::string excel_text = std::to_string(kExcelRows);
  const std::vector<Pair> pairs = {
      {"write_xlsx 100000x10 / openpyxl",
       "write_xlsx/100000x10",
       [&] { return xlsx_once(rows, dir / "ours.xlsx"); },
       {"openpyxl", rows_text, (dir / "theirs.xlsx").string()},
       {"xlsx"},
       "0.3"},
      {"write_xlsx 100000x10 / xlsxwriter streaming",
       "write_xlsx/100000x10",
       [&] { return xlsx_once(rows, dir / "ours.xlsx"); },
       {"xlsxwriter-sheet", rows_text, (dir / "theirs-s.xlsx").string()},
       {"xlsx"},
       "1"},
      {"write_csv 100000x10 / csv",
       "write_csv/100000x10",
       [&] { return csv_once(rows, dir / "ours.csv"); },
       {"csv", rows_text, (dir / "theirs.csv").string()},
       {"csv"},
       "1"},
      {"excel.write job 200000x5 / xlsxwriter",
       "excel.write/200000x5",
       [&] { return builtins::excel::write(request, dir / "files" / "sales.xlsx").ok(); },
       {"xlsxwriter", excel_text, (dir / "theirs-x.xlsx").string()},
       {"excel", excel_text},
       "0.5"},
      {"excel.write call from JSON / json+xlsxwriter",
       "excel.write/200000x5",
       [&] { return excel_call_once(arguments); },
       {"xlsxwriter-json", arguments_file, (dir / "theirs-j.xlsx").string()},
       {},
       "0.5"},
  };
  const std::regex selected(filter.empty() || filter == "all" ? "." : filter);
  std::printf("\n%-46s %9s %9s %6s %9s %9s %6s %4s %8s %8s\n", "median of 3, alternating",
              "ours ms", "py ms", "ratio", "ours cpu", "py cpu", "ratio", "aim", "ours MiB",
              "py MiB");
  bool growth = false;
  for (const Pair& p : pairs) {
    if (!std::regex_search(p.benchmark, selected)) continue;
    growth = growth || std::string_view(p.benchmark).starts_with("excel.write");
    std::vector<double> ours, ours_cpu, theirs, theirs_cpu, their_mib;
    for (int i = 0; i < 3; ++i) {
      const Took t = took(p.ours);
      ours.push_back(t.ms);
      ours_cpu.push_back(t.cpu_ms);
      const Theirs py = python_write(p.theirs);
      theirs.push_back(py.ms);
      theirs_cpu.push_back(py.cpu_ms);
      their_mib.push_back(py.mib);
    }
    const double mine = median(ours), other = median(theirs);
    const double mine_cpu = median(ours_cpu), other_cpu = median(theirs_cpu);
    const double mine_mib = p.peak.empty() ? -1 : peak_mib(self, p.peak);
    std::printf("%-46s %9.1f %9.1f %6.3f %9.1f %9.1f %6.3f %4s %8.1f %8.1f\n", p.name, mine, other,
                other > 0 ? mine / other : 0, mine_cpu, other_cpu,
                other_cpu > 0 ? mine_cpu / other_cpu : 0, p.aim, mine_mib, median(their_mib));
  }
  if (!growth) return;
  const double at_200k = peak_mib(self, {"excel-growth", excel_text});
  const double at_max = peak_mib(self, {"excel-growth", std::to_string(builtins::excel::max_rows)});
  std::printf(
      "excel.write growth while writing: %.1f MiB at 200,000 rows, %.1f MiB at "
      "1,048,575 rows (ratio %.3f, aim within 10%%)\n",
      at_200k, at_max, at_200k > 0 ? at_max / at_200k : 0);
}

// One write in this process; prints its peak in KiB.
int peak_mode(int argc, char** argv) {
  const std::string what = argv[2];
  bool ok = false;
  if (what == "xlsx" || what == "csv") {
    const auto rows = sheet_rows(kSheetRows);
    ok = what == "xlsx" ? xlsx_once(rows, folder() / "peak.xlsx")
                        : csv_once(rows, folder() / "peak.csv");
    std::printf("%ld\n", status_kb("VmHWM:"));
  } else if ((what == "excel" || what == "excel-growth") && argc > 3) {
    const auto request = excel_request(std::stoul(argv[3]));
    const bool growth = what == "excel-growth";
    long before = 0;
    if (growth) {
      reset_peak();
      before = status_kb("VmRSS:");
    }
    ok = builtins::excel::write(request, folder() / "files" / "peak.xlsx").ok();
    std::printf("%ld\n", status_kb("VmHWM:") - before);
  }
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--peak") return peak_mode(argc, argv);
  benchmark::RegisterBenchmark("write_xlsx/100000x10", bm_write_xlsx)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("write_csv/100000x10", bm_write_csv)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("excel.write_arguments/200000x5", bm_excel_arguments, false)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("excel.write_arguments_strict/200000x5", bm_excel_arguments, true)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("excel.write/200000x5", bm_excel_write)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_filter=")) filter = arg.substr(19);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  summary(n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]), filter);
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
