#include "velmo_core/builtins/excel.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>

#include "velmo_core/builtins/call.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/direct.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/sqlite/descriptors.hpp"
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

// Characters a workbook can't hold anywhere: U+0000 (the writer takes C
// strings, so a text would end there) and the noncharacters U+FFFE and
// U+FFFF, which XML has no way to write; with `controls`, every C0 control
// and DEL too, which the writer escapes in a cell's text but nowhere else.
// The first one, as "U+XXXX".
std::optional<std::string> unholdable(std::string_view s, bool controls) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0 || (controls && (c < 0x20 || c == 0x7F))) return fmt::format("U+{:04X}", c);
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
      return fmt::format("U+{:04X}", 0xFFFE + (static_cast<unsigned char>(s[i + 2]) - 0xBE));
    }
  }
  return std::nullopt;
}

// The column letters of a 0-based column: A, Z, AA, XFD.
std::string letters(std::size_t n) {
  std::string out;
  while (true) {
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    if (n < 26) break;
    n = n / 26 - 1;
  }
  return out;
}

// A text as the writer is to store it: a run that reads as an escaped
// character (_x0041_ is A) keeps its underscore as _x005F_. The writer
// escapes control characters itself.
std::string spreadsheet_text(std::string_view text) {
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) &&
        hex(text[i + 3]) && hex(text[i + 4]) && hex(text[i + 5]) && text[i + 6] == '_') {
      out += "_x005F";
    }
    out += text[i];
  }
  return out;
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

}  // namespace

// The writer keeps a constant-memory worksheet's rows in a temporary file
// and writes each number there with 16 significant digits ("%.16G"), which
// loses the 17th that a double may need: 0.30000000000000004 reads back as
// 0.3, the largest double as infinity. So the worksheet's temporary file is
// put behind a stream of this class. It passes the writer's text through,
// and in place of the digits of each number cell (a <c> without a type)
// writes the shortest text that reads back as the same double, taking the
// numbers in the order the sheet gave them: the writer writes a row's cells
// in column order and the rows top to bottom, as the sheet hands them over.
// The writer's own digits must be %.16G of that number; anything else means
// the two went out of step, and the workbook is refused rather than written
// with a wrong value.
class Digits {
 public:
  // The stream put in place of the worksheet's temporary file; null when
  // the C library can't make one.
  static std::unique_ptr<Digits> attach(lxw_worksheet* worksheet) {
    auto digits = std::unique_ptr<Digits>(new Digits(worksheet->optimize_tmpfile));
    const cookie_io_functions_t io{&Digits::read, &Digits::write, &Digits::seek, &Digits::close};
    FILE* stream = fopencookie(digits.get(), "w+", io);
    if (!stream) return nullptr;
    digits->stream_ = stream;
    worksheet->optimize_tmpfile = stream;
    worksheet->file = stream;
    return digits;
  }
  Digits(const Digits&) = delete;
  Digits& operator=(const Digits&) = delete;
  ~Digits() {
    // A workbook freed before it was saved may leave its streams open.
    if (stream_ && !closed_) std::fclose(stream_);
  }

  // A number the sheet has handed to the writer.
  void number(double x) { numbers_.push_back(x); }

  // Everything written so far is in the file: nothing, or why not.
  std::optional<std::string> flush() {
    errno = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_) || std::fflush(file_) != 0 ||
        std::ferror(file_)) {
      const int why = errno;
      return fmt::format("its rows could not be kept: {}", std::strerror(why ? why : EIO));
    }
    return trouble();
  }

  // After the workbook is saved (the writer writes the last row then, and
  // reads the rows back): nothing, or what went wrong meanwhile.
  std::optional<std::string> trouble() const {
    if (lost_) return std::string("its rows could not be kept");
    if (out_of_step_) return std::string("its numbers could not be written exactly");
    return std::nullopt;
  }

 private:
  explicit Digits(FILE* file) : file_(file) {}

  static ssize_t write(void* cookie, const char* data, std::size_t n) {
    auto* self = static_cast<Digits*>(cookie);
    self->out_.clear();
    self->take(std::string_view(data, n));
    const std::string& out = self->out_;
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), self->file_) != out.size()) {
      self->lost_ = true;
      return -1;
    }
    return static_cast<ssize_t>(n);
  }
  static ssize_t read(void* cookie, char* data, std::size_t n) {
    auto* self = static_cast<Digits*>(cookie);
    const std::size_t got = std::fread(data, 1, n, self->file_);
    if (got == 0 && std::ferror(self->file_)) {
      self->lost_ = true;
      return -1;
    }
    return static_cast<ssize_t>(got);
  }
  static int seek(void* cookie, off64_t* at, int whence) {
    auto* self = static_cast<Digits*>(cookie);
    if (std::fflush(self->file_) != 0 || fseeko(self->file_, *at, whence) != 0) return -1;
    const off_t now = ftello(self->file_);
    if (now < 0) return -1;
    *at = now;
    return 0;
  }
  static int close(void* cookie) {
    auto* self = static_cast<Digits*>(cookie);
    self->closed_ = true;
    return std::fclose(self->file_) == 0 ? 0 : -1;
  }

  // The writer's text, passed on to out_ but for the digits of a number
  // cell's value. A piece may end anywhere, in a tag or in the digits.
  void take(std::string_view text) {
    while (!text.empty()) {
      const char wanted = in_tag_ ? '>' : '<';
      const std::size_t at = std::min(text.find(wanted), text.size());
      const std::string_view run = text.substr(0, at);
      if (in_value_) {
        held_ += run;
      } else {
        out_ += run;
        if (in_tag_ && tag_.size() < 256) tag_ += run.substr(0, 256 - tag_.size());
      }
      if (at == text.size()) return;
      text.remove_prefix(at + 1);
      if (in_value_) {
        in_value_ = false;
        out_ += exact(held_);
        held_.clear();
      }
      out_ += wanted;
      in_tag_ = !in_tag_;
      if (in_tag_) {
        tag_.clear();
      } else if (tag_.starts_with("c ") || tag_ == "c") {
        number_cell_ = tag_.find(" t=\"") == std::string::npos && !tag_.ends_with("/");
      } else if (tag_ == "v") {
        in_value_ = number_cell_;
      } else if (tag_ == "/c") {
        number_cell_ = false;
      }
    }
  }

  // The shortest text of the number whose %.16G text the writer wrote.
  std::string exact(const std::string& written) {
    if (numbers_.empty()) {
      out_of_step_ = true;
      return written;
    }
    const double x = numbers_.front();
    numbers_.pop_front();
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.16G", x);
    if (written != buffer) {
      out_of_step_ = true;
      return written;
    }
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
    if (ec != std::errc()) {
      out_of_step_ = true;
      return written;
    }
    std::string shortest(buffer, end);
    for (char& ch : shortest) {
      if (ch == 'e') ch = 'E';
    }
    return shortest;
  }

  FILE* file_;  // the writer's own temporary file
  FILE* stream_ = nullptr;
  bool closed_ = false;
  std::deque<double> numbers_;
  std::string tag_, held_, out_;
  bool in_tag_ = false, in_value_ = false, number_cell_ = false;
  bool out_of_step_ = false, lost_ = false;
};

namespace {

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
  if (auto c = unholdable(name, true)) {
    return err(
        Error::invalid(fmt::format("{} is not a sheet's name: it holds {}, which a workbook "
                                   "can't hold",
                                   text::quoted(name), *c)));
  }
  return {};
}

store::Outcome<void> number_format(std::string_view column, std::string_view format) {
  if (auto c = unholdable(format, true)) {
    return err(Error::invalid(
        fmt::format("the format of {} holds {}, which a workbook can't hold", column, *c)));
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
    if (auto done = text(0, c, name, formats_.bold()); !done) return done;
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

store::Outcome<void> Sheet::text(std::size_t row, std::size_t column, const std::string& s,
                                 lxw_format* format) {
  if (auto c = unholdable(s, false)) {
    return err(
        Error::invalid(fmt::format("the sheet {}, row {}, column {}: a text holds {}, which "
                                   "a workbook can't hold",
                                   name_, row + 1, letters(column), *c)));
  }
  // A text too long for a cell is the script's data, not a fault of the
  // writer: refused in the words of the sheet's own place.
  const auto too_long = [&] {
    return err(Error::invalid(fmt::format(
        "the sheet {}, row {}, column {}: a text exceeds Excel's limit of {} characters: a "
        "CSV holds texts of any length",
        name_, row + 1, letters(column), text::thousands(max_text_characters))));
  };
  // Excel holds the text's own characters, which the writer measures before
  // any escape of its own; it measures this program's escapes, though, so a
  // text near the limit with runs that look escaped is refused by it.
  if (characters(s) > max_text_characters) return too_long();
  const std::string stored = spreadsheet_text(s);
  const lxw_error e =
      worksheet_write_string(worksheet_, static_cast<lxw_row_t>(row),
                             static_cast<lxw_col_t>(column), stored.c_str(), format);
  if (e == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) return too_long();
  if (e != LXW_NO_ERROR) return err(writer(e));
  return {};
}

store::Outcome<void> Sheet::number(std::size_t column, double x, lxw_format* format) {
  const lxw_error e = worksheet_write_number(worksheet_, static_cast<lxw_row_t>(rows_),
                                             static_cast<lxw_col_t>(column), x, format);
  if (e != LXW_NO_ERROR) return err(writer(e));
  if (digits_) digits_->number(x);
  return {};
}

store::Outcome<void> Sheet::cell(std::size_t column, const json::Value& value) {
  const auto row = static_cast<lxw_row_t>(rows_);
  const auto col = static_cast<lxw_col_t>(column);
  lxw_format* format = number_formats_[column];
  std::size_t length = 0;
  if (value.is_null()) {
    return {};
  } else if (value.is_boolean()) {
    const lxw_error e = worksheet_write_boolean(worksheet_, row, col, value.get<bool>(), nullptr);
    if (e != LXW_NO_ERROR) return err(writer(e));
    length = 5;
  } else if (value.is_number()) {
    const double x = value.get<double>();
    VELMO_CHECK(number(column, x, format));
    length = json::plain_decimal(x).size();
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (auto date = date_of(s)) {
      lxw_format* shown =
          format ? format : formats_.number(date->with_time ? "yyyy-mm-dd hh:mm" : "yyyy-mm-dd");
      // The date's serial number, as the writer's own date cell holds it.
      VELMO_CHECK(number(column, lxw_datetime_to_excel_datetime(&date->value), shown));
      length = date->with_time ? 16 : 10;
    } else {
      // Text is never a formula: "=1+1" is written as the text it is.
      VELMO_CHECK(text(rows_, column, s, nullptr));
      length = characters(s);
    }
  } else {
    const std::string compact = json::dump(value);
    VELMO_CHECK(text(rows_, column, compact, nullptr));
    length = characters(compact);
  }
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

namespace {

Error failed_file(files::Failed f) {
  if (f.why == files::Failed::Why::refused) return Error::denied(std::move(f.words));
  return Error::internal("the workbook: " + f.words);
}

}  // namespace

store::Outcome<json::Value> write(const Request& request, const std::filesystem::path& real) {
  auto target =
      files::Target::locate(real.parent_path().empty() ? "." : real.parent_path(),
                            real.filename().native(), store::sqlite::judge(real.native()));
  if (!target) {
    files::Failed f = std::move(target).error();
    if (f.why == files::Failed::Why::system || f.why == files::Failed::Why::refused)
      return err(failed_file(std::move(f)));
    return err(Error::not_found(fmt::format("{}: no such file", real.native())));
  }
  return write(request, *target);
}

store::Outcome<json::Value> write(const Request& request, const files::Target& target) {
  // Freed after the workbook, which may still hold their streams.
  std::vector<std::unique_ptr<Digits>> digits;
  Spool spool;
  if (spool.path().empty()) return err(Error::internal("the workbook: no folder for its rows"));
  auto file = files::Replacement::open(target);
  if (!file) return err(failed_file(std::move(file).error()));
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
  for (const auto& [name, rows] : request.sheets) {
    const lxw_error refused = workbook_validate_sheet_name(workbook.get(), name.c_str());
    if (refused != LXW_NO_ERROR) return err(writer(refused));
    lxw_worksheet* worksheet = workbook_add_worksheet(workbook.get(), name.c_str());
    if (!worksheet) return err(writer(LXW_ERROR_MEMORY_MALLOC_FAILED));
    auto exact = Digits::attach(worksheet);
    if (!exact) {
      return err(Error::internal(
          fmt::format("the workbook: its rows could not be kept: {}", std::strerror(errno))));
    }
    digits.push_back(std::move(exact));
    auto columns = columns_of(rows);
    if (!columns) return err(std::move(columns).error());
    Sheet sheet(name, worksheet, formats, request.formats, digits.back().get());
    if (auto done = sheet.header(std::move(*columns)); !done) return err(std::move(done).error());
    for (const json::Value& row : rows) {
      if (auto done = sheet.row(row); !done) return err(std::move(done).error());
    }
    if (auto done = sheet.widen(); !done) return err(std::move(done).error());
    counts[name] = sheet.rows();
  }
  // The writer does not check its writes to the rows' spool: a full disk
  // there would save a cut-off worksheet as if it were whole.
  for (const auto& d : digits) {
    if (auto why = d->flush()) return err(Error::internal("the workbook: " + *why));
  }
  const lxw_error saved = workbook_close(workbook.release());
  if (saved != LXW_NO_ERROR) return err(writer(saved));
  for (const auto& d : digits) {
    if (auto why = d->trouble()) return err(Error::internal("the workbook: " + *why));
  }
  if (auto done = file->commit(); !done) return err(failed_file(std::move(done).error()));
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
  auto resolve = [areas = self.paths, path]() -> store::Outcome<files::Target> {
    return areas ? areas->resolve(path, true) : Paths{}.resolve(path, true);
  };
  auto resolved = co_await runtime::blocking(std::move(resolve));
  if (!resolved) co_return err(Error::internal(std::move(resolved).error().text));
  if (!resolved->ok()) co_return err(std::move(*resolved).error());
  files::Target real = std::move(*resolved).value();
  if (real.path().extension() != ".xlsx") {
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
    if (auto ok = excel::number_format(column, format.get_ref<const std::string&>()); !ok) {
      co_return err(std::move(ok).error());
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
