#include "velmo_core/builtins/excel.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "velmo_core/builtins/call.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/direct.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::builtins {

namespace excel {

namespace {

using store::Error;

Error writer(lxw_error e) {
  return Error::internal(fmt::format("the workbook: {}", lxw_strerror(e)));
}

// Characters as Unicode scalar values of a well-formed text.
std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool digits(std::string_view s, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int two(std::string_view s, std::size_t at) {
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

struct Date {
  lxw_datetime value;
  bool with_time;
};

// A YYYY-MM-DD date, or a date-time with "T" or a blank and HH:MM[:SS],
// optionally followed by a zone or fractions that are ignored. Positions are
// bytes: every one of them is ASCII. Outside the years 1900 to 9999 (the
// writer's serial numbers) or the clock's ranges the text stays text.
std::optional<Date> date_of(std::string_view s) {
  const std::size_t n = s.size();
  if (n < 10 || !digits(s, 0, 4) || s[4] != '-' || s[7] != '-') return std::nullopt;
  const auto days = time::parse_days(s.substr(0, 10));
  if (!days) return std::nullopt;
  const time::Civil day = time::civil_from_days(*days);
  if (day.year < 1900 || day.year > 9999) return std::nullopt;
  Date out{
      {static_cast<int>(day.year), static_cast<int>(day.month), static_cast<int>(day.day), 0, 0, 0},
      false};
  if (n == 10) return out;
  if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
  if (n < 16 || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2)) return std::nullopt;
  std::size_t end = 16;
  int seconds = 0;
  if (n >= 19 && s[16] == ':' && digits(s, 17, 2)) {
    seconds = two(s, 17);
    end = 19;
  }
  if (end < n && std::string_view("+-.Z").find(s[end]) == std::string_view::npos)
    return std::nullopt;
  const int hour = two(s, 11), minute = two(s, 14);
  if (hour > 23 || minute > 59 || seconds > 59) return std::nullopt;
  out.value.hour = hour;
  out.value.min = minute;
  out.value.sec = seconds;
  out.with_time = true;
  return out;
}

struct WorkbookFree {
  void operator()(lxw_workbook* w) const { lxw_workbook_free(w); }
};

// The constant-memory rows' spool: a private folder, removed with its files.
class Spool {
 public:
  Spool() {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "velmo-xlsx-XXXXXX").string();
    if (ec) pattern = "/tmp/velmo-xlsx-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Spool() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The entries of an object, moved out in document order.
std::vector<std::pair<std::string, json::Value>> entries(json::Value& object) {
  std::vector<std::pair<std::string, json::Value>> out;
  auto& members = object.get_ref<json::Value::object_t&>();
  out.reserve(members.size());
  for (auto& [key, value] : members) out.emplace_back(key, std::move(value));
  return out;
}

// The request in its object form with each member of the type it is read
// as; nothing for any other form, which the strict reader then reads.
std::optional<Request> plain_request(json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  Request out;
  bool path = false, sheets = false;
  for (auto& [key, item] : v.get_ref<json::Value::object_t&>()) {
    if (key == "path" && item.is_string()) {
      out.path = std::move(item.get_ref<std::string&>());
      path = true;
    } else if (key == "sheets" && item.is_object()) {
      out.sheets = entries(item);
      sheets = true;
    } else if (key == "formats" && item.is_object()) {
      out.formats = entries(item);
    } else {
      return std::nullopt;
    }
  }
  if (!path || !sheets) return std::nullopt;
  return out;
}

}  // namespace

Result<Request, json::Error> read_request(std::string_view arguments) {
  if (auto parsed = json::parse_direct(arguments)) {
    if (auto request = plain_request(*parsed)) return std::move(*request);
  }
  return json::from_text<Request>(arguments);
}

store::Outcome<void> sheet_name(std::string_view name) {
  if (name.empty() || characters(name) > 31 ||
      name.find_first_of("[]:*?/\\") != std::string_view::npos || name.front() == '\'') {
    return err(Error::invalid(fmt::format(
        "{} is not a sheet's name: 31 characters at most, without []:*?/\\", text::quoted(name))));
  }
  return {};
}

store::Outcome<std::vector<std::string>> columns_of(const json::Value& rows) {
  std::vector<std::string> columns;
  std::unordered_map<std::string_view, bool> seen;
  for (const json::Value& row : rows) {
    if (!row.is_object()) return err(Error::invalid("a sheet's rows are dicts: a column each key"));
    for (const auto& [key, value] : row.items()) {
      if (seen.emplace(key, true).second) columns.push_back(key);
    }
  }
  return columns;
}

lxw_format* Formats::bold() {
  if (!bold_) {
    bold_ = workbook_add_format(workbook_);
    if (bold_) format_set_bold(bold_);
  }
  return bold_;
}

lxw_format* Formats::number(const std::string& text) {
  auto found = numbers_.find(text);
  if (found != numbers_.end()) return found->second;
  lxw_format* f = workbook_add_format(workbook_);
  if (f) format_set_num_format(f, text.c_str());
  numbers_.emplace(text, f);
  return f;
}

store::Outcome<void> Sheet::header(std::vector<std::string> columns) {
  if (columns.size() > max_columns) {
    return err(Error::invalid(fmt::format("a sheet has {} columns at most", max_columns)));
  }
  columns_ = std::move(columns);
  widths_.resize(columns_.size());
  number_formats_.assign(columns_.size(), nullptr);
  slots_.assign(columns_.size(), nullptr);
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const std::string& name = columns_[c];
    index_.emplace(name, c);
    widths_[c] = characters(name);
    for (const auto& [column, format] : by_column_) {
      if (column == name && format.is_string()) {
        number_formats_[c] = formats_.number(format.get_ref<const std::string&>());
      }
    }
    const lxw_error e = worksheet_write_string(worksheet_, 0, static_cast<lxw_col_t>(c),
                                               name.c_str(), formats_.bold());
    if (e != LXW_NO_ERROR) return err(writer(e));
  }
  worksheet_freeze_panes(worksheet_, 1, 0);
  return {};
}

store::Outcome<void> Sheet::row(const json::Value& object) {
  if (++rows_ > max_rows) {
    return err(Error::invalid(fmt::format(
        "a sheet has {} rows at most, as Excel takes them: split them, or write a CSV", max_rows)));
  }
  if (!object.is_object())
    return err(Error::invalid("a sheet's rows are dicts: a column each key"));
  std::fill(slots_.begin(), slots_.end(), nullptr);
  for (const auto& [key, value] : object.items()) {
    const auto at = index_.find(key);
    if (at != index_.end()) slots_[at->second] = &value;
  }
  for (std::size_t c = 0; c < slots_.size(); ++c) {
    if (!slots_[c]) continue;
    auto done = cell(c, *slots_[c]);
    if (!done) return done;
  }
  return {};
}

store::Outcome<void> Sheet::cell(std::size_t column, const json::Value& value) {
  const auto row = static_cast<lxw_row_t>(rows_);
  const auto col = static_cast<lxw_col_t>(column);
  lxw_format* format = number_formats_[column];
  std::size_t length = 0;
  lxw_error e = LXW_NO_ERROR;
  if (value.is_null()) {
    return {};
  } else if (value.is_boolean()) {
    e = worksheet_write_boolean(worksheet_, row, col, value.get<bool>(), nullptr);
    length = 5;
  } else if (value.is_number()) {
    const double x = value.get<double>();
    e = worksheet_write_number(worksheet_, row, col, x, format);
    length = json::plain_decimal(x).size();
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (auto date = date_of(s)) {
      lxw_format* shown =
          format ? format : formats_.number(date->with_time ? "yyyy-mm-dd hh:mm" : "yyyy-mm-dd");
      e = worksheet_write_datetime(worksheet_, row, col, &date->value, shown);
      length = date->with_time ? 16 : 10;
    } else {
      // Text is never a formula: "=1+1" is written as the text it is.
      e = worksheet_write_string(worksheet_, row, col, s.c_str(), nullptr);
      length = characters(s);
    }
  } else {
    const std::string compact = json::dump(value);
    e = worksheet_write_string(worksheet_, row, col, compact.c_str(), nullptr);
    length = characters(compact);
  }
  if (e != LXW_NO_ERROR) return err(writer(e));
  widths_[column] = std::max(widths_[column], length);
  return {};
}

store::Outcome<void> Sheet::widen() {
  for (std::size_t c = 0; c < widths_.size(); ++c) {
    const double width = static_cast<double>(std::clamp<std::size_t>(widths_[c], 6, 60) + 2);
    const auto col = static_cast<lxw_col_t>(c);
    const lxw_error e = worksheet_set_column(worksheet_, col, col, width, nullptr);
    if (e != LXW_NO_ERROR) return err(writer(e));
  }
  return {};
}

store::Outcome<json::Value> write(const Request& request, const std::filesystem::path& real) {
  Spool spool;
  if (spool.path().empty()) return err(Error::internal("the workbook: no folder for its rows"));
  auto file = files::Replacement::open(real);
  if (!file) return err(Error::internal("the workbook: " + file.error()));
  // The writer opens a path itself: it is handed the replacement's own
  // descriptor, so the file it writes is the new one beside the target.
  const std::string through = fmt::format("/proc/self/fd/{}", file->fd());
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = const_cast<char*>(spool.path().c_str());
  std::unique_ptr<lxw_workbook, WorkbookFree> workbook(workbook_new_opt(through.c_str(), &options));
  if (!workbook) return err(writer(LXW_ERROR_MEMORY_MALLOC_FAILED));
  Formats formats(workbook.get());
  json::Value counts = json::Value::object();
  std::vector<lxw_worksheet*> worksheets;
  for (const auto& [name, rows] : request.sheets) {
    const lxw_error refused = workbook_validate_sheet_name(workbook.get(), name.c_str());
    if (refused != LXW_NO_ERROR) return err(writer(refused));
    lxw_worksheet* worksheet = workbook_add_worksheet(workbook.get(), name.c_str());
    if (!worksheet) return err(writer(LXW_ERROR_MEMORY_MALLOC_FAILED));
    worksheets.push_back(worksheet);
    auto columns = columns_of(rows);
    if (!columns) return err(std::move(columns).error());
    Sheet sheet(worksheet, formats, request.formats);
    if (auto done = sheet.header(std::move(*columns)); !done) return err(std::move(done).error());
    for (const json::Value& row : rows) {
      if (auto done = sheet.row(row); !done) return err(std::move(done).error());
    }
    if (auto done = sheet.widen(); !done) return err(std::move(done).error());
    counts[name] = sheet.rows();
  }
  // The writer does not check its writes to the rows' spool: a full disk
  // there would save a cut-off worksheet as if it were whole.
  for (lxw_worksheet* worksheet : worksheets) {
    FILE* spooled = worksheet->optimize_tmpfile;
    errno = 0;
    if (spooled && (std::fflush(spooled) != 0 || std::ferror(spooled))) {
      const int why = errno;
      return err(Error::internal(fmt::format("the workbook: its rows could not be kept: {}",
                                             std::strerror(why ? why : EIO))));
    }
  }
  const lxw_error saved = workbook_close(workbook.release());
  if (saved != LXW_NO_ERROR) return err(writer(saved));
  if (auto done = file->commit(); !done)
    return err(Error::internal("the workbook: " + done.error()));
  json::Value result = json::Value::object();
  result["path"] = request.path;
  result["sheets"] = std::move(counts);
  return result;
}

}  // namespace excel

runtime::Task<store::Outcome<json::Value>> Call::excel_write(std::string arguments) const {
  using store::Error;
  auto request = excel::read_request(arguments);
  if (!request) co_return err(Error::invalid("the workbook: " + request.error().text()));
  const Call self = *this;
  const std::string path = request->path;
  auto resolve = [areas = self.paths, path]() -> store::Outcome<std::filesystem::path> {
    return areas ? areas->resolve(path, true) : Paths{}.resolve(path, true);
  };
  auto resolved = co_await runtime::blocking(std::move(resolve));
  if (!resolved) co_return err(Error::internal(std::move(resolved).error().text));
  if (!resolved->ok()) co_return err(std::move(*resolved).error());
  std::filesystem::path real = std::move(*resolved).value();
  if (real.extension() != ".xlsx") {
    co_return err(Error::invalid(fmt::format("{}: excel.write writes .xlsx files", path)));
  }
  if (request->sheets.empty() || request->sheets.size() > excel::max_sheets) {
    co_return err(Error::invalid(fmt::format("a workbook has 1 to {} sheets", excel::max_sheets)));
  }
  for (const auto& [name, rows] : request->sheets) {
    if (auto ok = excel::sheet_name(name); !ok) co_return err(std::move(ok).error());
  }
  for (const auto& [column, format] : request->formats) {
    if (!format.is_string()) {
      co_return err(
          Error::invalid(fmt::format("the format of {} is Excel's, as text: `#,##0.00`", column)));
    }
  }
  for (const auto& [name, rows] : request->sheets) {
    if (!rows.is_array()) {
      co_return err(Error::invalid(fmt::format("the sheet {}: rows (a list of dicts)", name)));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto job = [request = std::move(*request), real = std::move(real)] {
    return excel::write(request, real);
  };
  auto written = co_await runtime::blocking(std::move(job));
  if (!written) co_return err(Error::internal(std::move(written).error().text));
  if (!written->ok()) co_return err(std::move(*written).error());
  json::Value result = std::move(*written).value();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  json::Value details = json::Value::object();
  details["function"] = "excel.write";
  details["path"] = path;
  details["sheets"] = result["sheets"];
  details["durationMs"] = took.count();
  self.log(
      logs::Entry(logs::Level::info, logs::Kind::service, "excel.write " + path).details(details));
  co_return result;
}

}  // namespace velmo_core::builtins
