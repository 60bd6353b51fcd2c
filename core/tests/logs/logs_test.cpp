/*
 * Checks the run log from the building of an entry to its storing, searching and trimming. Entries
 * passed to log() are queued and written in batches by a thread of the log's own, so a test
 * flushes, searches or closes the log before it looks at the rows. Many tests open a second
 * connection to the same SQLite file, to see what was really stored, to plant rows the log would
 * not write itself, or to lock or break the table under the writer. The trimming tests do without
 * the writer and call insert and retain on a bare connection.
 */
#include "velmo_core/logs/logs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "store/temp.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/logs/redact.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::logs {
namespace {

using namespace std::chrono_literals;
using json::Value;
using store::sqlite::Connection;

// A connection apart from the log's own: what it reads is what has been committed to the file, and
// the locks it takes hold up the writer.
Connection connect(const std::filesystem::path& file) {
  auto c = logs::open(file, false);
  if (!c.ok()) ADD_FAILURE() << c.error();
  return std::move(c).value();
}

// The first column of every row, as text ("NULL" for a null).
std::vector<std::string> column(Connection& c, std::string_view sql) {
  std::vector<std::string> out;
  auto s = c.prepare(sql);
  EXPECT_TRUE(s.ok()) << s.error().message;
  if (!s.ok()) return out;
  while (*s->step()) out.push_back(s->is_null(0) ? "NULL" : std::string(s->view(0)));
  return out;
}

// The condition is pasted into the SQL as it stands; the default "1" is true for every row. If the
// statement can't be prepared, column gives an empty list and at(0) throws.
std::int64_t count(Connection& c, std::string_view where = "1") {
  return std::stoll(column(c, "SELECT count(*) FROM logs WHERE " + std::string(where)).at(0));
}

// For rows whose order or age matters: the stamp is given rather than taken from the clock. Run,
// user and details stay empty.
Entry stamped(std::string ts, std::string message, Level level = Level::info,
              Kind kind = Kind::script) {
  return Stored::entry(std::move(ts), level, kind, std::nullopt, std::nullopt, std::move(message),
                       nullptr);
}

// Stores entries straight into the file, beside the log's own writer.
void store(const std::filesystem::path& file, std::vector<Entry> entries) {
  // The rows are in the file when this returns, with no flush needed. They get their ids in the
  // order of the vector, which decides between equal stamps in a search.
  auto c = connect(file);
  std::vector<Message> batch;
  for (auto& e : entries) batch.emplace_back(std::move(e));
  auto r = insert(c, batch);
  ASSERT_TRUE(r.ok()) << r.error().message;
}

std::vector<std::string> messages(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.emplace_back(e.message());
  return out;
}

// Gives each test a log of its own with a running writer. A test that needs the log closed resets
// the pointer, which stores what is still queued.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten years: the rows the tests store carry fixed dates, which the first
    // trim must not take.
    auto opened = Logs::open(folder(), default_cap, retention);
    ASSERT_TRUE(opened.ok()) << opened.error();
    logs = std::move(opened).value();
  }
  static constexpr std::uint32_t retention = 3650;
  // Nothing in the fixture creates these folders, so opening the log has to.
  std::filesystem::path folder() const { return dir.path() / "apps" / "a1"; }
  std::filesystem::path file() const { return folder() / "logs.db"; }

  // Searches with the default bound, under which no more than 500 entries come back whatever limit
  // is asked for.
  Result<std::vector<Entry>, std::string> find(Search s) { return logs->search(s); }

  // Declared before the log so that it is destroyed after it: the writer must be done with the
  // file before its folder goes.
  velmo_test::TempDir dir;
  std::shared_ptr<Logs> logs;
};

TEST_F(LogsTest, OpensItsOwnFileWithTheSchemaAndSettings) {
  EXPECT_EQ(logs->path(), file());
  auto c = connect(file());
  // 2 is SQLite's incremental mode: pages freed by deletes stay in the file until they are asked
  // to be given back, which the trim relies on.
  EXPECT_EQ(column(c, "PRAGMA auto_vacuum"), std::vector<std::string>{"2"});
  EXPECT_EQ(column(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // NORMAL: in WAL mode an OS crash may lose the last entries, never the file.
  EXPECT_EQ(column(c, "PRAGMA synchronous"), std::vector<std::string>{"1"});
  // A strict table refuses a value that doesn't fit its column's type, instead of storing it as it
  // comes.
  EXPECT_EQ(column(c, "SELECT strict FROM pragma_table_list WHERE name = 'logs'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(column(c, "SELECT name FROM pragma_table_info('logs')"),
            (std::vector<std::string>{"id", "ts", "level", "kind", "run_id", "user_id", "message",
                                      "details"}));
  // Compares the index definitions word for word, so a change to the schema's wording has to be
  // made here as well.
  EXPECT_EQ(column(c,
                   "SELECT name || ':' || sql FROM sqlite_master WHERE type = 'index' "
                   "ORDER BY name"),
            (std::vector<std::string>{"logs_kind:CREATE INDEX logs_kind ON logs (kind, ts)",
                                      "logs_run_id:CREATE INDEX logs_run_id ON logs (run_id)",
                                      "logs_ts:CREATE INDEX logs_ts ON logs (ts)"}));
#if defined(__linux__)
  // The writer names itself once it runs, which a loaded machine may delay.
  auto named = [] {
    // Linux lists each thread of the process as a folder here, with the thread's name in its comm
    // file.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "logs") return true;
    }
    return false;
  };
  bool found = named();
  // Up to 200 waits of 25 ms, 5 seconds in all, ending as soon as the name shows up.
  for (int i = 0; !found && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    found = named();
  }
  EXPECT_TRUE(found) << "the writer thread is named logs";
#endif
}

TEST_F(LogsTest, ReopensAnExistingFileWithItsRows) {
  logs->log(Entry(Level::info, Kind::admin, "kept"));
  // No flush comes before this, so closing has to write the queued entry. Its stamp is the current
  // time, which keeps it within the default retention on reopening.
  logs.reset();
  auto again = Logs::open(folder(), default_cap, default_retention_days);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(messages(*(*again)->search({})), std::vector<std::string>{"kept"});
}

TEST(LogsOpen, NamesThePathThatFailed) {
  velmo_test::TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  auto under_file = Logs::open(dir.path() / "plain" / "a1", default_cap, 30);
  ASSERT_FALSE(under_file.ok());
  // rfind from position 0 finds only a match at the very start, so this asks whether the error
  // begins with the path.
  EXPECT_EQ(under_file.error().rfind((dir.path() / "plain" / "a1").string() + ": ", 0), 0u)
      << under_file.error();

  // The folder is fine here and only the database can't be opened, so the error must name the file
  // rather than the folder.
  std::filesystem::create_directories(dir.path() / "a2" / "logs.db");  // not a database
  auto not_a_file = Logs::open(dir.path() / "a2", default_cap, 30);
  ASSERT_FALSE(not_a_file.ok());
  EXPECT_EQ(not_a_file.error().rfind((dir.path() / "a2" / "logs.db").string() + ": ", 0), 0u)
      << not_a_file.error();
}

TEST(Entry, StampsCutsAndChains) {
  EXPECT_TRUE(
      std::regex_match(now_millis(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  Entry plain(Level::warning, Kind::permission_denied, "refused");
  json::Value j = plain;
  // The four are ts, level, kind and message. Parts that aren't set are left out of the JSON, not
  // written as null.
  EXPECT_EQ(j.size(), 4u);
  EXPECT_EQ(j["level"], "warning");
  EXPECT_EQ(j["kind"], "permission_denied");
  EXPECT_FALSE(j.contains("runId") || j.contains("userId") || j.contains("details"));

  // One byte over the limit of 4096, with user set, cleared and set again: the last call decides.
  // The keys below keep their fixed order although run comes after details here.
  Entry full = Entry(Level::error, Kind::http_out, std::string(4097, 'm'))
                   .user("u1")
                   .details({{"apiKey", "k"}, {"n", 1}})
                   .run("r1")
                   .user(std::nullopt)
                   .user("u2");
  j = full;
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "level", "kind", "runId", "userId", "message",
                                            "details"}));
  EXPECT_EQ(j["runId"], "r1");
  EXPECT_EQ(j["userId"], "u2");
  EXPECT_EQ(j["message"], std::string(4096, 'm') + "\u2026 (truncated, 4097 bytes)");
  // The value under apiKey is masked without any log involved, so this doesn't depend on the names
  // given to set_sensitive.
  EXPECT_EQ(j["details"].dump(), R"({"apiKey":"[redacted]","n":1})");
  EXPECT_EQ(Entry(Level::info, Kind::agent, "x").user("u").user(std::nullopt).user_id(),
            std::nullopt);
}

TEST(Entry, ReplacesBadUtf8InTheMessageAndTheIds) {
  // Texts from outside (an answer's status line, a header) may hold any
  // bytes; an entry never carries them on to its JSON or its row.
  Entry e = Entry(Level::error, Kind::http_out, "got \xff\xfe from \xc3")
                .run("r\x80")
                .user(std::string("u\xed\xa0\x80"));
  // The two stray bytes give one replacement character each, and so does the sequence cut off at
  // the end.
  EXPECT_EQ(e.message(), "got \uFFFD\uFFFD from \uFFFD");
  EXPECT_EQ(e.run_id(), "r\uFFFD");
  // Checks only that the result is valid: how many replacement characters the encoded surrogate
  // turns into is left open.
  EXPECT_TRUE(text::valid_utf8(*e.user_id())) << *e.user_id();
  const json::Value j = e;
  EXPECT_EQ(json::dump(j["message"]), "\"got \uFFFD\uFFFD from \uFFFD\"");

  // Cut after the replacement, so the stored text keeps its bound.
  Entry cut(Level::info, Kind::script, std::string(5000, '\xff'));
  EXPECT_TRUE(text::valid_utf8(cut.message()));
  EXPECT_EQ(cut.message(), [] {
    std::string kept;
    // Each bad byte becomes a character of 3 bytes, 15'000 in all. Of these, 1365 fit whole into
    // 4096 (4095 bytes); the one byte left over stays unused rather than splitting a character.
    for (int i = 0; i < 1365; ++i) kept += "\uFFFD";
    return kept + "\u2026 (truncated, 15000 bytes)";
  }());
}

TEST(Entry, KeepsEachPartWhenBuildersComeInAnyOrderOrTwice) {
  Entry e = Entry(Level::info, Kind::agent, "m")
                .details({{"a", 1}})
                .user("u1")
                .details({{"b", "two"}})
                .run("r1")
                .user("u2")
                .details(nullptr)
                .details({{"c", Value::array({1, 2})}});
  EXPECT_EQ(e.message(), "m");
  EXPECT_EQ(e.run_id(), "r1");
  EXPECT_EQ(e.user_id(), "u2");
  // A later details call replaces the earlier one, it doesn't merge: neither a nor b is left. The
  // null in between clears them and doesn't stop the next call from setting new ones.
  EXPECT_EQ(e.details_text(), R"({"c":[1,2]})");
  EXPECT_EQ(e.details(), (json::Value{{"c", json::Value::array({1, 2})}}));
  Entry none = Entry(Level::info, Kind::agent, "m").details({{"a", 1}}).details(nullptr);
  EXPECT_EQ(none.details(), nullptr);
  EXPECT_FALSE(json::Value(none).contains("details"));
}

TEST(Entry, NamesLevelsAndKinds) {
  // named is exact, also in case, and gives nothing for an unknown name; parse, further down,
  // falls back to a default instead.
  EXPECT_EQ(Level::named("warning"), Level::warning);
  EXPECT_EQ(Level::named("Warning"), std::nullopt);
  EXPECT_EQ(Level::named("fatal"), std::nullopt);
  for (std::size_t i = 0; i < Kind::names.size(); ++i) {
    // The place of a name in the list must equal its enum value, so a new kind has to be added at
    // the same position in both.
    EXPECT_EQ(Kind::named(Kind::names[i]), Kind(static_cast<Kind::Value>(i)));
    EXPECT_EQ(Kind::parse(Kind::names[i]).name(), Kind::names[i]);
  }
  EXPECT_EQ(Kind::named("other"), std::nullopt);
  EXPECT_EQ(Kind::parse("other"), Kind::request);
}

TEST(SearchJson, ReadsTheObjectOrTheArrayOfSevenStrictly) {
  auto s = json::from_text<Search>(
      R"({"since": "2026-11-07T00:00:00Z", "kind": "service", "level": "warning",
          "limit": 5, "text": null, "runId": "r1"})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->since, "2026-11-07T00:00:00Z");
  EXPECT_EQ(s->until, std::nullopt);
  EXPECT_EQ(s->kind, Kind::service);
  EXPECT_EQ(s->level, Level::warning);
  EXPECT_EQ(s->limit, 5u);
  EXPECT_EQ(s->text, std::nullopt);
  EXPECT_EQ(s->run_id, "r1");

  // In the array form the position decides: until is second, kind third, limit fifth. A null
  // leaves its field unset, but its place must still be there, as the last of the bad cases shows.
  auto a = json::from_text<Search>(R"([null, "u", "agent", null, 3, "t", null])");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->until, "u");
  EXPECT_EQ(a->kind, Kind::agent);
  EXPECT_EQ(a->limit, 3u);

  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"runid": "r"})", "unknown field `runid`"},
      {R"({"limit": 1, "limit": 2})", "duplicate field `limit`"},
      {R"({"kind": "other"})", "unknown variant `other`"},
      {R"({"limit": -1})", "invalid value: integer `-1`"},
      {R"([null, null])", "invalid length 2, expected struct Search with 7 elements"},
  };
  // Looks for a part of the message only, so whatever else the reader puts around it doesn't
  // matter here.
  for (const auto& b : bad) {
    auto r = json::from_text<Search>(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().message.find(b.message), std::string::npos) << r.error().message;
  }
}

TEST_F(LogsTest, StoresEntriesAsTheyAreAndReadsThemBack) {
  logs->log(Entry(Level::info, Kind::script, "bare"));
  logs->log(Entry(Level::error, Kind::service, std::string(4096, 'e'))
                .run("r")
                .user("u")
                .details(json::Value::object()));
  logs->log(Entry(Level::debug, Kind::agent, std::string(4097, 'f')).details({{"bad", "\xff"}}));
  logs->flush();

  auto c = connect(file());
  // An empty object is stored as {} and stays distinct from no details, which is NULL. The bad
  // byte reaches the file already replaced.
  EXPECT_EQ(
      column(c,
             "SELECT coalesce(run_id, 'NULL') || coalesce(user_id, 'NULL') || "
             "coalesce(details, 'NULL') FROM logs ORDER BY id"),
      (std::vector<std::string>{"NULLNULLNULL", "ru{}", "NULLNULL{\"bad\":\"\xEF\xBF\xBD\"}"}));
  // The cast makes length count bytes instead of characters. 4123 is the 4096 kept plus 27 for the
  // note: 3 for the ellipsis and 24 for " (truncated, 4097 bytes)".
  EXPECT_EQ(column(c, "SELECT length(CAST(message AS BLOB)) FROM logs ORDER BY id"),
            (std::vector<std::string>{"4", "4096", "4123"}));

  auto found = find({});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 3u);
  // Results come newest first: index 1 is the middle entry from either end, and index 2 is the one
  // logged first.
  const Entry& second = (*found)[1];
  EXPECT_EQ(second.level(), Level::error);
  EXPECT_EQ(second.kind(), Kind::service);
  EXPECT_EQ(second.run_id(), "r");
  EXPECT_EQ(second.user_id(), "u");
  EXPECT_EQ(second.details(), json::Value::object());
  const json::Value bare = (*found)[2];
  EXPECT_EQ(bare.size(), 4u) << bare.dump();  // no runId, userId or details
  EXPECT_EQ(bare["message"], "bare");
}

TEST_F(LogsTest, ReadsUnknownNamesAndBrokenDetailsLeniently) {
  auto c = connect(file());
  // Planted by hand, since an Entry can't carry these names. One odd row must not fail the whole
  // search: the level falls back to info, the kind to request and the details to null.
  ASSERT_TRUE(c.exec("INSERT INTO logs (ts, level, kind, message, details) VALUES "
                     "('2026-01-01T00:00:00.000Z', 'fatal', 'other', 'm', '{broken')")
                  .ok());
  auto found = find({});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).level(), Level::info);
  EXPECT_EQ(found->at(0).kind(), Kind::request);
  EXPECT_EQ(found->at(0).details(), nullptr);
}

TEST_F(LogsTest, MasksSensitiveFieldsInDetailsButNeverTheMessage) {
  logs->set_sensitive({"password", "phone"});
  logs->log(Entry(Level::info, Kind::admin, "phone changed")
                .details({{"password", "p"}, {"row", {{"phone", "555"}, {"name", "A"}}}}));
  // Cleared with no flush in between, so the writer may not have reached the first entry yet. That
  // one must still be masked: the names in force when log is called are what count.
  logs->set_sensitive({});
  logs->log(Entry(Level::info, Kind::admin, "after").details({{"phone", "556"}}));
  auto found = find({});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 2u);
  // The message holds the word phone, a sensitive name, and is kept as it is; masking goes by
  // field names in the details, at any depth shown here.
  EXPECT_EQ(found->at(1).message(), "phone changed");
  EXPECT_EQ(found->at(1).details().dump(),
            R"({"password":"[sensitive]","row":{"phone":"[sensitive]","name":"A"}})");
  EXPECT_EQ(found->at(0).details().dump(), R"({"phone":"556"})");
}

TEST_F(LogsTest, MasksDetailsWhoseTextIsNotTheValueAsTheValue) {
  // A key of bad UTF-8 reads back as U+FFFD: it must not be taken for a
  // sensitive field of that name. A number that isn't finite is stored as
  // null, but its key is still masked.
  logs->set_sensitive({"\uFFFD", "ratio"});
  logs->log(Entry(Level::info, Kind::admin, "odd")
                .details({{"\xff", "kept"}, {"ratio", std::nan("")}, {"plain", 1}}));
  auto found = find({});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).details().dump(),
            "{\"\uFFFD\":\"kept\",\"ratio\":\"[sensitive]\",\"plain\":1}");
}

TEST_F(LogsTest, ReadsBackBadBytesStoredByOthersAsUtf8) {
  auto c = connect(file());
  // The hex texts are r, u and m, each followed by a byte that is not valid UTF-8 there. The casts
  // are needed because the strict table would refuse a blob in a text column, while SQLite doesn't
  // check the bytes of a text.
  ASSERT_TRUE(c.exec("INSERT INTO logs (ts, level, kind, run_id, user_id, message, details) VALUES "
                     "('2026-01-01T00:00:00.000Z', 'info', 'script', CAST(X'72ff' AS TEXT), "
                     "CAST(X'75fe' AS TEXT), CAST(X'6dc3' AS TEXT), NULL)")
                  .ok());
  auto found = find({});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  const json::Value j = found->at(0);
  EXPECT_EQ(json::dump(j), R"({"ts":"2026-01-01T00:00:00.000Z","level":"info","kind":"script",)"
                           "\"runId\":\"r\uFFFD\",\"userId\":\"u\uFFFD\",\"message\":\"m\uFFFD\"}");
}

TEST_F(LogsTest, CopiesTheWriteAheadLogBackWithoutWaitingForTheTrim) {
  // The first batch is followed by the first trim; after it, only the
  // writer's own checkpoints move pages into the file for an hour.
  logs->log(Entry(Level::info, Kind::script, "first"));
  logs->flush();
  // This is the size of the main file alone. Rows that are still in the write-ahead log don't
  // count until a checkpoint copies them over.
  const auto before = std::filesystem::file_size(file());
  const json::Value details = {{"note", std::string(400, 'n')}};
  // Each entry's details take 411 bytes as text, about 3.7 MB for all of them, well over the
  // 2'000'000 bytes of growth waited for below. The flush after every 2'000 entries keeps the
  // queue from filling up, as a full queue drops entries.
  for (int i = 0; i < 9'000; ++i) {
    logs->log(Entry(Level::info, Kind::script, std::to_string(i)).details(details));
    if (i % 2'000 == 1'999) logs->flush();
  }
  logs->flush();
  // The checkpoint runs once nothing is waiting, after the last answer.
  auto grown = [&] { return std::filesystem::file_size(file()) > before + 2'000'000; };
  for (int i = 0; i < 200 && !grown(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(grown()) << std::filesystem::file_size(file()) << " bytes, " << before << " before";
  auto c = connect(file());
  // The 9'000 and the first one: none was dropped on the way.
  EXPECT_EQ(count(c), 9'001);
}

TEST_F(LogsTest, SearchesByEveryFilterNewestFirst) {
  // The two edge rows share a stamp, so only the order in which they are stored can tell them
  // apart.
  store(file(),
        {
            stamped("2026-11-06T23:59:59.999Z", "before", Level::debug, Kind::admin),
            stamped("2026-11-07T00:00:00.500Z", "edge", Level::warning, Kind::service),
            stamped("2026-11-07T00:00:00.500Z", "edge, stored later", Level::error, Kind::service),
            stamped("2026-11-08T00:00:00.000Z", "after", Level::info, Kind::service),
        });
  struct Case {
    const char* name;
    Search search;
    std::vector<std::string> expected;
  } cases[] = {
      {"all, ties broken by storing order", {}, {"after", "edge, stored later", "edge", "before"}},
      // The full stop sorts before the Z: .500Z is after 00:00:00Z's cut only textually.
      {"since", {.since = "2026-11-07T00:00:00Z"}, {"after"}},
      {"until", {.until = "2026-11-07T00:00:00Z"}, {"edge, stored later", "edge", "before"}},
      {"kind", {.kind = Kind::service}, {"after", "edge, stored later", "edge"}},
      {"level debug", {.level = Level::debug}, {"after", "edge, stored later", "edge", "before"}},
      {"level warning", {.level = Level::warning}, {"edge, stored later", "edge"}},
      {"level error", {.level = Level::error}, {"edge, stored later"}},
      {"limit 0 reads one", {.limit = 0}, {"after"}},
      {"limit", {.limit = 2}, {"after", "edge, stored later"}},
      {"empty text is no filter", {.text = ""}, {"after", "edge, stored later", "edge", "before"}},
      {"text, any ASCII case", {.text = "EDGE"}, {"edge, stored later", "edge"}},
  };
  // The level is a minimum: warning finds warning and error but not info or debug. A limit of 0 is
  // raised to 1 instead of giving an empty answer.
  for (const auto& c : cases) {
    auto found = find(c.search);
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error();
    EXPECT_EQ(messages(*found), c.expected) << c.name;
  }
  auto errors = logs->recent_errors(10);
  ASSERT_TRUE(errors.ok());
  EXPECT_EQ(messages(*errors), std::vector<std::string>{"edge, stored later"});
}

TEST_F(LogsTest, TextMatchesPercentUnderscoreAndBackslashLiterally) {
  // In an SQL LIKE pattern, % stands for any run of characters and _ for any single one. Taken
  // that way, 50%_off would also match "50x off", "50%xoff" and "50a_off", which must not be
  // found.
  store(file(),
        {stamped("2026-01-01T00:00:01.000Z", "50%_off"),
         stamped("2026-01-01T00:00:02.000Z", "50x off"),
         stamped("2026-01-01T00:00:03.000Z", "50%xoff"),
         stamped("2026-01-01T00:00:04.000Z", "50a_off"),
         stamped("2026-01-01T00:00:05.000Z", "get 50%_OFF now"),
         stamped("2026-01-01T00:00:06.000Z", "a\\b"), stamped("2026-01-01T00:00:07.000Z", "ab")});
  // Has the text in its details only, which the search must look through as well. Its stamp is the
  // current time, so it is expected ahead of the rows with fixed dates.
  store(file(), {Entry(Level::info, Kind::service, "in details").details({{"code", "50%_off"}})});
  auto found = find({.text = "50%_off"});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(messages(*found),
            (std::vector<std::string>{"in details", "get 50%_OFF now", "50%_off"}));
  // If the backslash were taken as an escape for the b, this would find "ab" instead.
  auto slash = find({.text = "a\\b"});
  ASSERT_TRUE(slash.ok()) << slash.error();
  EXPECT_EQ(messages(*slash), std::vector<std::string>{"a\\b"});
}

TEST_F(LogsTest, BoundsTheLimitAndGivesARunOldestFirst) {
  std::vector<Entry> many;
  // One entry a second, from 00:00:00 to 00:11:39, each with its number as the message.
  for (int i = 0; i < 700; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-01-01T00:%02d:%02d.000Z", i / 60, i % 60);
    many.push_back(Stored::entry(ts, Level::info, Kind::script, "r1", std::nullopt,
                                 std::to_string(i), nullptr));
  }
  store(file(), std::move(many));
  store(file(), {Stored::entry("2027-01-01T00:00:00.000Z", Level::info, Kind::script, "r2",
                               std::nullopt, "other run", nullptr)});
  // 50 is the default and 500 the most that a limit can ask for, unless the caller passes a higher
  // bound: then all 701 come back, the 700 and the one of the other run.
  EXPECT_EQ(find({})->size(), 50u);
  EXPECT_EQ(find({.limit = 1000})->size(), 500u);
  EXPECT_EQ(logs->search({.limit = 1000}, daily_bound)->size(), 701u);

  auto run = logs->run("r1");
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->size(), 500u);
  // The newest 500 of the run's 700 entries are kept, numbers 200 to 699, and then given oldest
  // first. Reading the oldest 500 would lose the end of the run.
  EXPECT_EQ(run->front().message(), "200");
  EXPECT_EQ(run->back().message(), "699");
}

TEST_F(LogsTest, AFullQueueDropsTheRestAndFlushShowsWhatWasKept) {
  // Holding the file's write lock keeps the writer inside its first batch
  // (its busy wait lasts 5 s), so the queue fills behind it.
  auto blocker = connect(file());
  ASSERT_TRUE(blocker.exec("BEGIN IMMEDIATE").ok());
  constexpr int sent = 2 * static_cast<int>(queue_capacity);
  // Messages count from 0 and row ids from 1, so as long as nothing is missing in between, each
  // message is its id less one. The check on the kept rows uses this to find gaps.
  for (int i = 0; i < sent; ++i) logs->log(Entry(Level::info, Kind::script, std::to_string(i)));

  // A flush now waits for room; logging meanwhile neither waits nor queues.
  auto flushed = std::async(std::launch::async, [this] { logs->flush(); });
  // Still waiting after 100 ms: the flush can't be answered while the writer is held up by the
  // lock.
  EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout);
  for (int i = 0; i < 100; ++i) logs->log(Entry(Level::info, Kind::script, "while flushing"));
  // Lets the writer go on. This has to come before its busy wait runs out, or its first batch
  // would fail and be lost.
  ASSERT_TRUE(blocker.exec("COMMIT").ok());
  flushed.get();

  auto c = connect(file());
  const std::int64_t stored = count(c);
  // The writer had already taken at least one entry out when the queue filled, and at most one
  // batch, so the total lies above the capacity by 1 to batch_size.
  EXPECT_GT(stored, static_cast<std::int64_t>(queue_capacity));
  EXPECT_LE(stored, static_cast<std::int64_t>(queue_capacity + batch_size));
  // What was kept is what came first, in order; the rest was dropped.
  EXPECT_EQ(count(c, "CAST(message AS INTEGER) = id - 1"), stored);
  EXPECT_EQ(count(c, "message = 'while flushing'"), 0);
}

// The writer gathers what follows an entry for a moment before it writes;
// a flush request ends the gathering, and what came before it is stored by
// the time it is answered.
TEST_F(LogsTest, EachFlushStoresTheEntriesSentBeforeIt) {
  auto c = connect(file());
  for (int i = 0; i < 20; ++i) {
    logs->log(Entry(Level::info, Kind::script, std::to_string(i)));
    if (i % 2 == 0) logs->log(Entry(Level::info, Kind::script, "and another"));
    logs->flush();
    // i + 1 numbered entries, and one more for each even number up to i. After flush 3 that is 4 +
    // 2 = 6.
    EXPECT_EQ(count(c), i + 1 + (i + 2) / 2) << "after flush " << i;
  }
}

TEST_F(LogsTest, ClosingStoresEverythingQueuedBefore) {
  // log never waits for room, so this also needs the queue, with what the writer takes out
  // meanwhile, to hold all 5'000.
  for (int i = 0; i < 5'000; ++i) logs->log(Entry(Level::info, Kind::script, std::to_string(i)));
  logs.reset();
  auto c = connect(file());
  EXPECT_EQ(count(c), 5'000);
  EXPECT_EQ(column(c, "SELECT message FROM logs ORDER BY id DESC LIMIT 1"),
            std::vector<std::string>{"4999"});
}

TEST_F(LogsTest, AFailedBatchIsReportedAndTheWriterGoesOn) {
  auto c = connect(file());
  // Dropped through the second connection, so the writer finds out only when its next insert
  // fails.
  ASSERT_TRUE(c.exec("DROP TABLE logs").ok());
  ::testing::internal::CaptureStderr();
  logs->log(Entry(Level::info, Kind::script, "lost"));
  // Must return although the batch failed; a flush that waited for success would hang here.
  logs->flush();
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Searched for rather than compared whole: the first batch is followed by the first trim, which
  // meets the missing table as well.
  EXPECT_NE(said.find("logs: no such table: logs\n"), std::string::npos) << said;

  // The log isn't reopened: the same writer has to store the next entry once the table is back.
  ASSERT_TRUE(c.exec(schema).ok());
  logs->log(Entry(Level::info, Kind::script, "kept"));
  auto found = find({});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(messages(*found), std::vector<std::string>{"kept"});
}

// A disk that stays full fails batch after batch: the failure is said once,
// not once a batch, and the entries lost are counted once writing works
// again, or when the log closes still failing.
TEST_F(LogsTest, FailingBatchesAreSaidOnceAndCountedWhenWritingWorksAgain) {
  // The first batch also runs the first trim, which must find the table:
  // the second flush is answered once that trim is over.
  for (const char* m : {"first", "second"}) {
    logs->log(Entry(Level::info, Kind::script, m));
    logs->flush();
  }
  auto c = connect(file());
  ASSERT_TRUE(c.exec("DROP TABLE logs").ok());

  ::testing::internal::CaptureStderr();
  // A flush after each odd i closes a batch of two, which makes 20 failed batches and 40 lost
  // entries.
  for (int i = 0; i < 40; ++i) {
    logs->log(Entry(Level::info, Kind::script, "lost"));
    // Twenty batches of two.
    if (i % 2) logs->flush();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "logs: no such table: logs\n");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(c.exec(schema).ok());
  logs->log(Entry(Level::info, Kind::script, "kept"));
  logs->flush();
  // A second good batch, to show that the count of lost entries is reported once and not again.
  logs->log(Entry(Level::info, Kind::script, "kept too"));
  logs->flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "logs: the run log is written again: 40 entries were lost\n");
  auto found = find({});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(messages(*found), (std::vector<std::string>{"kept too", "kept"}));

  // Failing again is said again; closing while it fails says what was lost.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(c.exec("DROP TABLE logs").ok());
  logs->log(Entry(Level::info, Kind::script, "lost"));
  logs->flush();
  // Lost in the batch written on closing. The count started over after the last report, so it is 2
  // at the end and not 42.
  logs->log(Entry(Level::info, Kind::script, "lost"));
  logs.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "logs: no such table: logs\nlogs: the run log closed: 2 entries were lost\n");
}

TEST_F(LogsTest, ASearchOfAMissingFileFailsWithSQLiteText) {
  // Closed first, so that no writer is using the folder when it is removed.
  logs.reset();
  std::filesystem::remove_all(folder());
  auto reopened = Logs::open(folder(), default_cap, 30);
  ASSERT_TRUE(reopened.ok());
  std::filesystem::remove(file());  // gone under a running writer
  auto found = (*reopened)->search({});
  // The search has to fail here rather than answer with no entries, which would look like an empty
  // log.
  ASSERT_FALSE(found.ok());
  EXPECT_FALSE(found.error().empty());
}

// Calls retain directly on a connection, with no writer running, so when a trim happens and what
// it sees is up to the test.
class Trim : public ::testing::Test {
 protected:
  void SetUp() override {
    c = connect(dir.path() / "logs.db");
    ASSERT_TRUE(c.exec(schema).ok());
  }
  // The default stamp is taken anew on each call, so the rows are too young to be deleted by age.
  // Rows of one call share their stamp, and their messages count up from 0 in storing order, so
  // the lowest numbers are the oldest.
  void fill(int rows, const std::string& ts = now_millis()) {
    std::vector<Entry> entries;
    for (int i = 0; i < rows; ++i) entries.push_back(stamped(ts, std::to_string(i)));
    std::vector<Message> batch;
    for (auto& e : entries) batch.emplace_back(std::move(e));
    ASSERT_TRUE(insert(c, batch).ok());
  }
  // Declared before the connection, which is therefore closed before the folder goes.
  velmo_test::TempDir dir;
  Connection c;
};

TEST_F(Trim, DeletesTheOldestTenthAtLeastOneAPassForTwentyPassesAtMost) {
  struct Case {
    int rows;
    std::int64_t left;  // with a cap of 0 bytes, every pass runs
  } cases[] = {
      {15, 0},    // 1 a pass (15 / 10 is below 2): empty after 15 passes
      {25, 2},    // 2, 2, 2, then 1 a pass: 25 - 6 - 17 after 20 passes
      {100, 16},  // 10, 9, 8, 7, 6, 6, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2, 2, 1, 1
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.exec("DELETE FROM logs").ok());
    fill(k.rows);
    // A database with a table is never down to 0 bytes, so the cap is never met and only the
    // number of passes or an empty table ends the trim. Each pass takes a tenth of the rows still
    // there, rounded down: 10 of 100, 9 of 90, then 8 of 81.
    auto r = retain(c, 0, 30);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(count(c), k.left) << k.rows << " rows";
    // The newest rows are the ones left.
    EXPECT_EQ(count(c, "CAST(message AS INTEGER) >= " + std::to_string(k.rows - k.left)), k.left);
  }
}

TEST_F(Trim, KeepsAFileWithinItsCapAndGivesFreePagesBack) {
  fill(2'000);
  ASSERT_TRUE(retain(c, default_cap, 30).ok());
  EXPECT_EQ(count(c), 2'000);

  // Deleting alone only marks the pages as free; the second retain has to hand them back, though
  // the file is within its cap and no row is due.
  ASSERT_TRUE(c.exec("DELETE FROM logs WHERE id > 10").ok());
  ASSERT_TRUE(retain(c, default_cap, 30).ok());
  EXPECT_EQ(column(c, "PRAGMA freelist_count"), std::vector<std::string>{"0"});
  // The file is still there but empty, so the trim has also copied the write-ahead log back and
  // cut it to nothing.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "logs.db-wal"), 0u);
}

TEST_F(Trim, DeletesByAgeIncludingTheCutoffSecond) {
  // Read before retain reads its own clock. If a second passes in between, the cutoff only moves
  // later: the first two rows are still deleted, and the third has a day to spare.
  const auto now = static_cast<std::int64_t>(time::now_seconds());
  const std::string cutoff = time::format_utc(now - 30 * 86'400);
  // The first 19 characters run up to the seconds, without the Z, so that milliseconds can be put
  // on. The three rows lie just before the cutoff second, inside it and a day after it.
  fill(1, time::format_utc(now - 30 * 86'400 - 1).substr(0, 19) + ".999Z");
  fill(1, cutoff.substr(0, 19) + ".500Z");
  fill(1, time::format_utc(now - 29 * 86'400).substr(0, 19) + ".000Z");
  ASSERT_TRUE(retain(c, default_cap, 30).ok());
  EXPECT_EQ(column(c, "SELECT ts FROM logs"),
            std::vector<std::string>{time::format_utc(now - 29 * 86'400).substr(0, 19) + ".000Z"});
}

}  // namespace
}  // namespace velmo_core::logs
