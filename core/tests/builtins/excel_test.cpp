/*
 * Runs excel.write against a temporary folder that stands for /files and checks the reply, the
 * files on disk and the log. A fixture test hands JSON arguments to call(), which builds a Call
 * and blocks on the runtime until the coroutine has its outcome. Workbooks that were written are
 * copied to a second directory and read back with openpyxl in a Python process. The full-disk test
 * does without the fixture and calls excel::write itself in a forked child. The old file from
 * SetUp is the witness: failing calls must leave its bytes alone, and a good call replaces it.
 */
#include "velmo_core/builtins/excel.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sheets/fixtures.hpp"
#include "store/temp.hpp"
#include "velmo_core/builtins/call.hpp"
#include "velmo_core/logs/logs.hpp"

namespace velmo_core::builtins {
namespace {

namespace fs = std::filesystem;

// The runtime hands a task's value over default-built first.
runtime::Task<std::optional<store::Outcome<json::Value>>> write(const Call& c, std::string args) {
  // The task keeps c as a reference, so the Call has to outlive it. The tests here see to that by
  // blocking on the task in the scope that holds the Call.
  co_return co_await c.excel_write(std::move(args));
}

// Not a real workbook, just bytes that can be compared after a call. Whatever a failing call wrote
// to the file would show as a difference.
const std::string old_bytes = "an old file that every failing call leaves as it is";

// Gives each test its own directory, log and runtime. Members are destroyed in reverse order, so
// the runtime goes first and the directory last, after the log that was opened inside it.
class ExcelWrite : public ::testing::Test {
 protected:
  // The files folder has to exist before old.xlsx is put there. A log that can't be opened ends
  // the set-up, since value() is taken from it right after.
  void SetUp() override {
    fs::create_directories(dir_.path() / "files");
    auto log = logs::Logs::open(dir_.path() / "log", 1ull << 30, 30);
    ASSERT_TRUE(log.ok()) << log.error();
    logs_ = std::move(log).value();
    auto paths = std::make_shared<Paths>();
    paths->files = dir_.path() / "files";
    paths_ = paths;
    std::ofstream(file("old.xlsx"), std::ios::binary) << old_bytes;
  }

  // Turns a bare name into the real path behind /files/name, so a test can look at the disk
  // without going through the call.
  std::string file(const std::string& name) const {
    return (dir_.path() / "files" / name).string();
  }

  // Unwraps two layers around the call's own outcome: block_on may fail, and the optional may be
  // empty. Both become an internal error reading "the task failed", which no expected message
  // equals, so a broken task can't pass for a refusal that a test waits for.
  store::Outcome<json::Value> call(const json::Value& args) {
    const Call c{Allowed("report", {}),
                 "run1",
                 std::string("u1"),
                 nullptr,
                 nullptr,
                 Answers(),
                 paths_,
                 logs_};
    auto got = runtime::block_on(rt_, write(c, json::dump(args)));
    if (!got.ok() || !got->has_value()) return err(store::Error::internal("the task failed"));
    return std::move(**got);
  }

  velmo_test::TempDir dir_;
  std::shared_ptr<const Paths> paths_;
  std::shared_ptr<logs::Logs> logs_;
  runtime::Runtime rt_{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
};

// Names the sheets S0, S1 and so on, all without rows. A count of 0 gives an empty object rather
// than null, so the arguments still have the right type and the count is what gets refused.
json::Value sheets_of(std::size_t count) {
  json::Value s = json::Value::object();
  for (std::size_t i = 0; i < count; ++i) s["S" + std::to_string(i)] = json::Value::array();
  return s;
}

// Rows that bring `columns` distinct keys between them, at most 1,024 each:
// the columns are the union of the rows' keys.
json::Value rows_of(std::size_t columns) {
  json::Value rows = json::Value::array();
  for (std::size_t i = 0; i < columns; ++i) {
    // A new row starts at 0, 1024, 2048 and so on: 16,384 columns make 16 full rows, and 16,385
    // add a 17th row with a single key.
    if (i % 1024 == 0) rows.push_back(json::Value::object());
    // Appends to the object's own list of members without looking for an existing key, which holds
    // because i gives a new name each time.
    rows.back().get_ref<json::Value::object_t&>().emplace_back("c" + std::to_string(i), 1);
  }
  return rows;
}

// `runs` runs that read as an escaped character, 7 characters each.
std::string escapes(std::size_t runs) {
  // With 32,767 / 7 = 4,681 runs the text is exactly 32,767 characters and fits as given. Keeping
  // a run as text stores it as _x005F_x0041_, 13 characters instead of 7, so the stored form comes
  // to 60,853 and is over the limit.
  std::string out;
  for (std::size_t i = 0; i < runs; ++i) out += "_x0041_";
  return out;
}

// Covers refusals made before any writing as well as one that comes from the workbook writer: the
// sheets S and s pass the name check, and the writer then rejects the second as a duplicate, which
// is why that code is internal.
TEST_F(ExcelWrite, ChecksInOrderAndAnOldFileSurvivesEveryFailure) {
  using store::Code;
  const json::Value one = {{"S", json::Value::array()}};
  // Several cases carry two faults, to pin which is reported first. /etc/old.XLSX with no sheets
  // is refused for its folder, /files/old.XLSX with no sheets for its ending. A sheet whose value
  // is 1 still gets its name or its format reported before its rows. The columns in the first two
  // messages count characters of the dumped arguments: 52 is the closing quote of "format", 19 the
  // last brace of {"sheets":{"S":[]}}.
  const struct {
    json::Value args;
    Code code;
    std::string message;
  } cases[] = {
      {{{"path", "/files/old.xlsx"}, {"sheets", one}, {"format", json::Value::object()}},
       Code::invalid_argument,
       "the workbook: unknown field `format`, expected one of `path`, `sheets`, `formats` at "
       "line 1 column 52"},
      {{{"sheets", one}},
       Code::invalid_argument,
       "the workbook: missing field `path` at line 1 column 19"},
      {{{"path", "/etc/old.XLSX"}, {"sheets", json::Value::object()}},
       Code::permission_denied,
       "/etc/old.XLSX: not a file this script may write: /files, /tmp, or a folder the user gave "
       "it to write"},
      {{{"path", "/files/old.XLSX"}, {"sheets", json::Value::object()}},
       Code::invalid_argument,
       "/files/old.XLSX: excel.write writes .xlsx files"},
      {{{"path", "/files/old.csv"}, {"sheets", one}},
       Code::invalid_argument,
       "/files/old.csv: excel.write writes .xlsx files"},
      {{{"path", "/files/old.xlsx"}, {"sheets", sheets_of(0)}},
       Code::invalid_argument,
       "a workbook has 1 to 50 sheets"},
      {{{"path", "/files/old.xlsx"}, {"sheets", sheets_of(51)}},
       Code::invalid_argument,
       "a workbook has 1 to 50 sheets"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"ok", 1}, {"", 1}}}},
       Code::invalid_argument,
       "\"\" is not a sheet's name: 31 characters at most, without []:*?/\\"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{std::string(32, 'x'), 1}}}},
       Code::invalid_argument,
       "\"" + std::string(32, 'x') +
           "\" is not a sheet's name: 31 characters at most, without []:*?/\\"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"a/\"b\"", 1}}}},
       Code::invalid_argument,
       "\"a/\\\"b\\\"\" is not a sheet's name: 31 characters at most, without []:*?/\\"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"'quoted", 1}}}},
       Code::invalid_argument,
       "\"'quoted\" is not a sheet's name: 31 characters at most, without []:*?/\\"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"S", 1}}}, {"formats", {{"amount", 2}}}},
       Code::invalid_argument,
       "the format of amount is Excel's, as text: `#,##0.00`"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"S", json::Value::object()}}}},
       Code::invalid_argument,
       "the sheet S: rows (a list of dicts)"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"S", {{{"a", 1}}, 1}}}}},
       Code::invalid_argument,
       "a sheet's rows are dicts: a column each key"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"S", rows_of(16'385)}}}},
       Code::invalid_argument,
       "a sheet has 16384 columns at most"},
      {{{"path", "/files/old.xlsx"},
        {"sheets", {{"S", json::Value::array()}, {"s", json::Value::array()}}}},
       Code::internal,
       "the workbook: Worksheet name is already in use."},
      // A text too long for a cell is the script's own data: named by its
      // place, whether it is too long as given or only once its runs that
      // read as escapes (_x0041_) are kept as text.
      {{{"path", "/files/old.xlsx"},
        {"sheets", {{"S", {{{"a", 1}}, {{"a", 2}, {"t", std::string(32'768, 'x')}}}}}}},
       Code::invalid_argument,
       "the sheet S, row 3, column B: a text exceeds Excel's limit of 32,767 characters: a CSV "
       "holds texts of any length"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"S", {{{"t", escapes(32'767 / 7)}}}}}}},
       Code::invalid_argument,
       "the sheet S, row 2, column A: a text exceeds Excel's limit of 32,767 characters: a CSV "
       "holds texts of any length"},
      // Characters a workbook can't hold, or that its writer would put into
      // the sheet names and styles unescaped.
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"ok", 1}, {"a\tb", 1}}}},
       Code::invalid_argument,
       "\"a\\tb\" is not a sheet's name: it holds U+0009, which a workbook can't hold"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"a\xEF\xBF\xBF", 1}}}},
       Code::invalid_argument,
       "\"a\xEF\xBF\xBF\" is not a sheet's name: it holds U+FFFF, which a workbook can't hold"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{std::string("n\0", 2), 1}}}},
       Code::invalid_argument,
       "\"n\\0\" is not a sheet's name: it holds U+0000, which a workbook can't hold"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"S", 1}}}, {"formats", {{"amount", "0\x01"}}}},
       Code::invalid_argument,
       "the format of amount holds U+0001, which a workbook can't hold"},
      {{{"path", "/files/old.xlsx"},
        {"sheets", {{"S", 1}}},
        {"formats", {{"amount", "0"}, {"due", "yyyy\xEF\xBF\xBE"}}}},
       Code::invalid_argument,
       "the format of due holds U+FFFE, which a workbook can't hold"},
      {{{"path", "/files/old.xlsx"},
        {"sheets", {{"Deals", {{{"a", 1}}, {{"a", 2}, {"b", std::string("x\0y", 3)}}}}}}},
       Code::invalid_argument,
       "the sheet Deals, row 3, column B: a text holds U+0000, which a workbook can't hold"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"S", {{{"a", 1}, {"b", {1, "\xEF\xBF\xBF"}}}}}}}},
       Code::invalid_argument,
       "the sheet S, row 2, column B: a text holds U+FFFF, which a workbook can't hold"},
      {{{"path", "/files/old.xlsx"}, {"sheets", {{"S", {{{std::string("k\0", 2), 1}}}}}}},
       Code::invalid_argument,
       "the sheet S, row 1, column A: a text holds U+0000, which a workbook can't hold"},
  };
  for (const auto& c : cases) {
    auto got = call(c.args);
    // The arguments are cut to 200 characters because some cases hold thousands of columns or a
    // text of 32,768 characters.
    ASSERT_FALSE(got.ok()) << json::dump(c.args).substr(0, 200);
    EXPECT_EQ(got.error().code, c.code) << c.message;
    EXPECT_EQ(got.error().message, c.message);
  }
  // Checked once after the loop: no case writes these bytes back, so damage done by an earlier one
  // would still be there.
  EXPECT_EQ(velmo_test::bytes_of(file("old.xlsx")), old_bytes);
  // No replacement file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "files"), {}), 1);
  // Flushed before the search, so that an entry still waiting to be written would be found.
  // Refused calls are expected to leave no entry at all.
  logs_->flush();
  auto entries = logs_->search(logs::Search{});
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
}

// The accepted side of the limits that the refusals above test one step further: 31 characters in
// a name, 16,384 columns and 50 sheets.
TEST_F(ExcelWrite, LimitsThatPass) {
  const std::string name31(31, 'n');
  const json::Value args = {
      {"path", "/files/wide.xlsx"},
      {"sheets", {{name31, rows_of(16'384)}, {"Ünïcödé", json::Value::array()}}}};
  auto got = call(args);
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The reply counts rows, not columns: 16,384 keys at 1,024 a row are 16 rows. A sheet without
  // rows is listed too, with 0.
  EXPECT_EQ(json::dump((*got)["sheets"]), "{\"" + name31 + "\":16,\"Ünïcödé\":0}");

  auto fifty = call({{"path", "/files/fifty.xlsx"}, {"sheets", sheets_of(50)}});
  ASSERT_TRUE(fifty.ok()) << fifty.error().message;
  EXPECT_EQ((*fifty)["sheets"].size(), 50u);
}

// Follows one good call from its arguments to the reply, the cells and the log entry. It writes to
// old.xlsx, so it also shows that an existing file is replaced.
TEST_F(ExcelWrite, WritesTheWorkbookOverTheOldFileAndLogsTheCall) {
  // Columns come in the order their keys first appear, so owner, new in the second row, is the
  // last one, E. The when texts step through what counts as a date: a day, a time with T or a
  // space, and an offset, whose clock time is kept unshifted. An impossible day, an hour without
  // minutes, trailing characters, a day in 1899 and hour 25 stay text.
  const json::Value args = json::Value::parse(R"({
    "path": "/files/old.xlsx",
    "sheets": {
      "Deals": [
        {"deal": "=1+1", "amount": 1234.5, "when": "2024-03-05", "won": true},
        {"deal": "b", "owner": "Ann", "when": "2024-03-05T14:30", "amount": null},
        {"deal": "c", "when": "2024-03-05 14:30:15+02:00", "amount": "2024-01-02", "won": false},
        {"deal": "d", "when": "2024-02-30", "owner": [1, {"a": "b"}]},
        {"deal": "e", "when": "2024-03-05T14"},
        {"deal": "f", "when": "2024-03-05x"},
        {"deal": "g", "when": "1899-12-31"},
        {"deal": "h", "when": "2024-03-05T25:00"},
        {"deal": "i", "owner": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}
      ],
      "Empty": []
    },
    "formats": {"amount": "#,##0.00", "won": "0.0"}
  })");
  auto got = call(args);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(json::dump(*got), R"({"path":"/files/old.xlsx","sheets":{"Deals":9,"Empty":0}})");

  sheets::testing::TempDir dir;
  // The Python script opens out.xlsx by its bare name, so the workbook is copied under that name
  // into the directory the script is run with.
  sheets::testing::spit(dir.file("out.xlsx"), velmo_test::bytes_of(file("old.xlsx")));
  // Row 1 holds the keys, so the first data row is row 2. A given format wins over the date
  // format: 2024-01-02 under amount is stored as day number 45293 with #,##0.00, while the
  // booleans under won stay General despite their format. Widths run from 8 for the short columns
  // to 62 for the long owner text. Width 8 is compared as int((8 * 7 + 5) / 7 * 256) / 256 =
  // 8.7109375.
  EXPECT_TRUE(sheets::testing::run_python(dir, R"(
import datetime, openpyxl
wb = openpyxl.load_workbook("out.xlsx")
assert wb.sheetnames == ["Deals", "Empty"], wb.sheetnames
ws = wb["Deals"]
assert [c.value for c in ws[1]] == ["deal", "amount", "when", "won", "owner"], [c.value for c in ws[1]]
assert all(c.font.b for c in ws[1])
assert ws.freeze_panes == "A2", ws.freeze_panes
def at(ref):
    c = ws[ref]
    return (c.value, c.data_type, c.number_format)
want = {
  "A2": ("=1+1", "s", "General"),
  "B2": (1234.5, "n", "#,##0.00"),
  "C2": (datetime.datetime(2024, 3, 5), "d", "yyyy-mm-dd"),
  "D2": (True, "b", "General"),
  "B3": (None, "n", "General"),
  "C3": (datetime.datetime(2024, 3, 5, 14, 30), "d", "yyyy-mm-dd hh:mm"),
  "E3": ("Ann", "s", "General"),
  "B4": (45293, "n", "#,##0.00"),
  "C4": (datetime.datetime(2024, 3, 5, 14, 30, 15), "d", "yyyy-mm-dd hh:mm"),
  "D4": (False, "b", "General"),
  "C5": ("2024-02-30", "s", "General"),
  "E5": ('[1,{"a":"b"}]', "s", "General"),
  "C6": ("2024-03-05T14", "s", "General"),
  "C7": ("2024-03-05x", "s", "General"),
  "C8": ("1899-12-31", "s", "General"),
  "C9": ("2024-03-05T25:00", "s", "General"),
}
for ref, w in want.items():
    assert at(ref) == w, (ref, at(ref), w)
# The writer stores a width in characters with Excel's padding added.
stored = lambda w: int((w * 7 + 5) / 7 * 256) / 256
widths = {k: d.width for k, d in ws.column_dimensions.items()}
want = {k: stored(w) for k, w in {"A": 8, "B": 12, "C": 18, "D": 8, "E": 62}.items()}
assert widths == want, (widths, want)
assert wb["Empty"].max_row == 1 and wb["Empty"]["A1"].value is None
)"));

  logs_->flush();
  auto entries = logs_->search(logs::Search{});
  ASSERT_TRUE(entries.ok());
  // Has to stop the test on a mismatch, as front() on an empty list is undefined.
  ASSERT_EQ(entries->size(), 1u);
  const logs::Entry& e = entries->front();
  EXPECT_EQ(e.level(), logs::Level::info);
  EXPECT_EQ(e.kind(), logs::Kind::service);
  EXPECT_EQ(e.message(), "excel.write /files/old.xlsx");
  EXPECT_EQ(e.run_id(), "run1");
  EXPECT_EQ(e.user_id(), "u1");
  json::Value details = e.details();
  // The duration differs from run to run, so it is checked for its type and then taken out. What
  // is left can be compared as one exact text.
  ASSERT_TRUE(details.contains("durationMs") && details["durationMs"].is_number_integer());
  details.erase("durationMs");
  EXPECT_EQ(
      json::dump(details),
      R"({"function":"excel.write","path":"/files/old.xlsx","sheets":{"Deals":9,"Empty":0}})");
  // Still one file: the new workbook took the place of the old one and nothing temporary stayed
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "files"), {}), 1);
}

// Excel has 1,048,576 rows to a sheet and the header takes one, which leaves the 1,048,575 of the
// message. The target doesn't exist beforehand, so a file left by the failed call would be seen.
TEST_F(ExcelWrite, TheRowPastExcelsLastFailsAndLeavesNoFile) {
  // Puts the JSON together as text, without a Value for more than a million rows: rows(3) is
  // [{},{},{}]. Empty dicts bring no columns, so the row count is the one limit reached.
  const auto rows = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]";
  };
  const auto args = [&](const char* path, std::size_t n) {
    return std::string("{\"path\":\"") + path + "\",\"sheets\":{\"S\":" + rows(n) + "}}";
  };
  // This Call is built by hand because call() takes a Value, not text. It has no user and a null
  // log, so the refusal has to work without either.
  const Call c{
      Allowed("report", {}), "run1", std::nullopt, nullptr, nullptr, Answers(), paths_, nullptr};
  auto too_many = runtime::block_on(rt_, write(c, args("/files/new.xlsx", excel::max_rows + 1)));
  // The outer layers are asserted first: the task ran and holds an outcome. Only then is that
  // outcome dereferenced.
  ASSERT_TRUE(too_many.ok() && too_many->has_value());
  ASSERT_FALSE((*too_many)->ok());
  EXPECT_EQ((*too_many)->error().message,
            "a sheet has 1048575 rows at most, as Excel takes them: split them, or write a CSV");
  EXPECT_FALSE(fs::exists(file("new.xlsx")));
}

// A full disk at saving: the writer's refusal is the call's failure and the
// old file is still there, byte for byte.
TEST(ExcelFullDisk, AFailedSaveLeavesTheOldFile) {
  velmo_test::TempDir dir;
  const fs::path target = dir.path() / "report.xlsx";
  std::ofstream(target, std::ios::binary) << old_bytes;
  excel::Request request;
  // The request keeps the path as a script would give it, while the real place on disk is passed
  // to excel::write as its own argument.
  request.path = "/files/report.xlsx";
  json::Value rows = json::Value::array();
  // 20,000 rows with differing texts, so that the saved workbook is well over the 8,192 bytes the
  // child may write to a file.
  for (int i = 0; i < 20000; ++i)
    rows.push_back({{"n", i}, {"t", "text " + std::to_string(i * 7919)}});
  request.sheets.emplace_back("S", std::move(rows));
  // The file size limit belongs to a process and, once its hard value is lowered, can't normally
  // be raised again. Setting it in a child leaves the test process and the tests after it without
  // the limit.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends a process that writes past the limit. Ignored, the write fails
    // with an error instead, which the writer can report much as it would a full disk.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit small{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &small);
    auto done = excel::write(request, target);
    // The result travels as the exit status, 0 for the expected refusal. _exit leaves at once,
    // without the exit handlers and buffered output the child copied from the test process.
    _exit(!done.ok() && done.error().code == store::Code::internal &&
                  done.error().message.rfind("the workbook: ", 0) == 0
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to read, so this is asserted before WEXITSTATUS
  // is used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(velmo_test::bytes_of(target.string()), old_bytes);
  // Just the old report: what the failed save had begun is gone from the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

// The writer writes numbers with 16 digits and takes texts as they are:
// each number reads back as the same double, and a text that reads as an
// escaped character is kept as the text it is.
TEST_F(ExcelWrite, WritesNumbersExactlyAndTextsAsGiven) {
  // 0.30000000000000004 needs 17 digits and would read back as 0.3 from 16. The others sit at the
  // edges of a double: the largest, the smallest, the smallest normal one, and integers beyond
  // what a double holds exactly, such as 123456789012345678. The keys make the columns n, t, f and
  // when, A to D.
  json::Value args = json::Value::parse(R"({
    "path": "/files/exact.xlsx",
    "sheets": {"S": [
      {"n": 0.30000000000000004, "t": "_x0041_", "f": 0.1},
      {"n": 1.7976931348623157e308, "t": "a_X00e9_b_x12_", "f": 2.5},
      {"n": 5e-324, "t": "bell\u0007 and _xD83D__xDE00_"},
      {"n": 123456789012345678, "when": "2024-03-05T14:30:15", "f": -1e-300},
      {"n": -2.5e-7, "when": "2024-03-05"},
      {"n": 1e21, "f": 4503599627370497},
      {"n": 2.2250738585072014e-308}
    ]},
    "formats": {"f": "0.000"}
  })");
  // Enough rows that the writer's text reaches the file in many pieces,
  // cut anywhere: in a tag, in the digits.
  json::Value many = json::Value::array();
  // Python computes i * 0.1 with the same doubles, so the script can rebuild the expected values
  // instead of listing them.
  for (int i = 0; i < 10'000; ++i) many.push_back({{"x", i * 0.1}, {"y", "t"}, {"z", i}});
  args["sheets"]["Many"] = std::move(many);
  auto got = call(args);
  ASSERT_TRUE(got.ok()) << got.error().message;

  sheets::testing::TempDir dir;
  sheets::testing::spit(dir.file("out.xlsx"), velmo_test::bytes_of(file("exact.xlsx")));
  // Numbers are compared by repr, which gives the shortest text that reads back as the same
  // double, so a difference in the last bit shows. Data row k is sheet row k + 1: the f values are
  // in rows 2, 3, 5 and 7, and a blank cell elsewhere is not read.
  EXPECT_TRUE(sheets::testing::run_python(dir, R"(
import datetime, openpyxl, zipfile
wb = openpyxl.load_workbook("out.xlsx")
many = [(r[0].value, r[2].value) for r in wb["Many"].iter_rows(min_row=2)]
assert many == [(i * 0.1, i) for i in range(10000)], [m for i, m in enumerate(many) if m != (i * 0.1, i)][:3]
ws = wb["S"]
# The last row too: the writer writes it only when the workbook is saved.
numbers = [ws.cell(row=r, column=1).value for r in range(2, 9)]
want = [0.30000000000000004, 1.7976931348623157e308, 5e-324, 123456789012345678.0, -2.5e-7, 1e21,
        2.2250738585072014e-308]
assert [repr(float(n)) for n in numbers] == [repr(w) for w in want], numbers
f = [ws.cell(row=r, column=3).value for r in (2, 3, 5, 7)]
assert [repr(float(x)) for x in f] == ["0.1", "2.5", "-1e-300", "4503599627370497.0"], f
assert ws["C2"].number_format == "0.000", ws["C2"].number_format
assert ws["D5"].value == datetime.datetime(2024, 3, 5, 14, 30, 15), ws["D5"].value
assert ws["D6"].value == datetime.datetime(2024, 3, 5), ws["D6"].value
# openpyxl gives a cell's text as stored: the underscore of a text that
# reads as an escaped character is stored escaped, a control character as
# the writer escapes it; an upper-case X or fewer digits escape nothing.
texts = [ws.cell(row=r, column=2).value for r in (2, 3, 4)]
assert texts == ["_x005F_x0041_", "a_X00e9_b_x12_",
                 "bell_x0007_ and _x005F_xD83D__x005F_xDE00_"], texts
)"));
}

}  // namespace
}  // namespace velmo_core::builtins
