// Spreadsheet reading: `sheets::read` of a 20,000 x 20 sheet in each format,
// and of a 100,000-row xlsx (read up to its 20,000 rows), then `detect` and
// `value_for` over the 400,000 cells read. In the same run the Python
// readers take the same files (bench/python/sheets.py: openpyxl read-only,
// python3-odf, xlrd, the csv module), and the summary sets time and peak
// memory side by side. Peak memory is the high-water mark of a process that
// does one read: this program runs itself again with --peak, the Python
// script reports its own (its interpreter and modules included).
//
// The aims: xlsx, ods and xls at most 0.25x Python's time, CSV at most 1x,
// the 100,000-row xlsx at most 1.5x the 20,000-row one, detect and
// value_for under 100 ms.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/programs.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/sheets/detect.hpp"
#include "velmo_core/sheets/sheet.hpp"
#include "velmo_core/sheets/values.hpp"

using namespace velmo_core;

namespace {

const std::string script = std::string(VELMO_SOURCE_DIR) + "/bench/python/sheets.py";

std::string python() {
  if (const char* p = std::getenv("VELMO_PYTHON")) return p;
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// This process's own high-water mark of resident memory: ru_maxrss of a
// child would count the pages of the process that forked it.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct File {
  std::string format, path, bytes;
};

std::filesystem::path folder() {
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("velmo-sheets-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

const std::vector<File>& files() {
  static const std::vector<File> all = [] {
    std::vector<File> out;
    const std::string dir = folder().string();
    velmo_testing::run_program({python(), script, "make", dir, "20000"});
    velmo_testing::run_program({python(), script, "make", dir, "100000", "xlsx,ods"});
    for (const char* f : {"xlsx", "ods", "xls", "csv"}) {
      const std::string path = dir + "/sheet-20000." + f;
      out.push_back({f, path, slurp(path)});
    }
    const std::string big = dir + "/sheet-100000.xlsx";
    out.push_back({"xlsx-100k", big, slurp(big)});
    // Far past the rows kept: read against Python's streaming reader.
    const std::string big_ods = dir + "/sheet-100000.ods";
    out.push_back({"ods-100k", big_ods, slurp(big_ods)});
    return out;
  }();
  return all;
}

void read_file(benchmark::State& state, const File* f) {
  if (f->bytes.empty()) {
    state.SkipWithError("the fixture wasn't made (python3-openpyxl, python3-xlwt)");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    auto sheet = sheets::read(f->bytes, f->path);
    if (!sheet) {
      state.SkipWithError(sheet.error().c_str());
      return;
    }
    rows = sheet->rows.size();
    benchmark::DoNotOptimize(sheet);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f->bytes.size()));
}

// A proposal's definition as the field type the import converts to.
model::FieldType field_type(const json::Value& d) {
  const std::string type = d["type"];
  if (type == "number") {
    model::FieldType::Number n;
    n.integer = d.value("integer", false);
    return {n};
  }
  if (type == "checkbox") return {model::FieldType::Checkbox{}};
  if (type == "date") return {model::FieldType::Date{}};
  if (type == "datetime") return {model::FieldType::Datetime{}};
  if (type == "choice") {
    model::FieldType::Choice c;
    for (const auto& o : d["options"]) c.options.push_back({o["value"], std::nullopt});
    return {c};
  }
  return {model::FieldType::Text{}};
}

void detect_and_convert(benchmark::State& state) {
  auto sheet = sheets::read(files()[0].bytes, files()[0].path);
  if (!sheet) {
    state.SkipWithError("the xlsx fixture can't be read");
    return;
  }
  std::size_t values = 0;
  for (auto _ : state) {
    const auto proposals = sheets::detect(*sheet);
    std::vector<model::FieldType> types;
    for (const auto& p : proposals) types.push_back(field_type(p.definition));
    for (const auto& row : sheet->rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        auto v = sheets::value_for(types[i], row[i]);
        values += v && *v;
      }
    }
  }
  benchmark::DoNotOptimize(values);
  state.counters["cells"] = static_cast<double>(sheet->rows.size() * sheet->headers.size());
}

double best_ms(const File& f, int times) {
  double best = 1e300;
  for (int i = 0; i < times; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto sheet = sheets::read(f.bytes, f.path);
    benchmark::DoNotOptimize(sheet);
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }
  return best;
}

void summary(const std::string& self) {
  std::printf("\n%-10s %10s %10s %8s %6s %10s %10s\n", "format", "ours ms", "python ms", "ratio",
              "aim", "ours MiB", "python MiB");
  std::map<std::string, double> ours;
  for (const File& f : files()) {
    if (f.bytes.empty()) continue;
    ours[f.format] = best_ms(f, 5);
    const velmo_testing::Ran peak = velmo_testing::run_program({self, "--peak", f.path});
    const double mine_mib = peak.ok && !peak.out.empty() ? std::stod(peak.out) / 1024.0 : 0;
    if (f.format == "xlsx-100k") {
      std::printf("%-10s %10.1f %10s %8.2f %6s %10.1f %10s   (ratio: to the 20,000-row xlsx)\n",
                  f.format.c_str(), ours[f.format], "-", ours[f.format] / ours["xlsx"], "1.5",
                  mine_mib, "-");
      continue;
    }
    const int repeat = f.format == "ods" ? 1 : 3;
    const std::string peer = f.format == "ods-100k" ? "ods-stream" : f.format;
    const velmo_testing::Ran theirs = velmo_testing::run_program(
        {python(), script, "read", peer, f.path, std::to_string(repeat)});
    const auto j = json::Value::parse(theirs.out, nullptr, false);
    const double their_ms = j.is_object() ? j["seconds"].get<double>() * 1000 : 0;
    const double their_mib = j.is_object() ? j.value("peak_kb", 0.0) / 1024.0 : 0;
    const char* aim = f.format == "csv" || f.format == "ods-100k" ? "1" : "0.25";
    if (their_ms > 0) {
      std::printf("%-10s %10.1f %10.1f %8.3f %6s %10.1f %10.1f\n", f.format.c_str(), ours[f.format],
                  their_ms, ours[f.format] / their_ms, aim, mine_mib, their_mib);
    } else {
      std::printf("%-10s %10.1f %10s (Python did not run: %s)\n", f.format.c_str(), ours[f.format],
                  "-", theirs.out.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One read in a process of its own, for its peak memory.
  if (argc == 3 && std::string(argv[1]) == "--peak") {
    const std::string bytes = slurp(argv[2]);
    auto sheet = sheets::read(bytes, argv[2]);
    std::printf("%ld\n", peak_kb());
    return sheet ? 0 : 1;
  }
  for (const File& f : files()) {
    benchmark::RegisterBenchmark(("read/" + f.format).c_str(), read_file, &f)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("detect_and_value_for/20000x20", detect_and_convert)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  summary(n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]));
  std::error_code ec;
  std::filesystem::remove_all(folder(), ec);
  return 0;
}
