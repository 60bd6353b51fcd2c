/*
 * Checks the log of reads at three levels: the exact text of a line, the file it is appended to,
 * and a store that hands its reads to it. The first needs no file, as `ReadAudit::line` builds the
 * text from a caller, a read and a given time. The file tests each get a folder of their own and
 * read the finished file back, splitting it at line feeds and parsing the JSON. The rest cover
 * failure: a device that refuses writes and a path that can't be created must give an
 * `unavailable` error.
 */
#include "velmo_core/audit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "velmo_core/files.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::audit {
namespace {

using store::Caller;
using store::User;
using store::Via;

constexpr std::int64_t at = 1'765'000'000;  // 2025-12-06T05:46:40Z

// Compares whole lines as text, so the order of the keys and the spacing are fixed along with the
// values. An absent user or e-mail is written as null, while an absent answer, query or row count
// leaves its key out.
TEST(ReadAudit, WritesOneCompactLinePerRead) {
  const User ann{"u1", "ann@example.com", "Ann"};
  struct Case {
    const char* what;
    Caller caller;
    bool developer;
    Via via;
    Read read;
    std::string expected;
  };
  // The cases pin down how `as` is chosen: the developer argument wins over both flags of the
  // caller; without it both flags give test-user; the first flag alone, with no user, gives
  // script-role; with no flags a user gives user and nobody gives visitor.
  const std::vector<Case> cases = {
      {"a visitor's list", Caller{}, false, Via::api, Read{"list", "tasks", {"a1", 7}, {}, {}, 2},
       R"({"ts":"2025-12-06T05:46:40Z","user":null,"email":null,"roles":[],"as":"visitor",)"
       R"("via":"api","op":"list","table":"tasks","ids":["a1",7],"rows":2})"},
      {"a user without e-mail gets a missing record", Caller{{"staff", "boss"}, User{"u2", {}, {}}},
       false, Via::file, Read{"get", "tasks", {"x"}, false, {}, {}},
       R"({"ts":"2025-12-06T05:46:40Z","user":"u2","email":null,"roles":["staff","boss"],)"
       R"("as":"user","via":"file","op":"get","table":"tasks","ids":["x"],"answered":"not-found"})"},
      {"the developer, whatever the flags say", Caller{{}, ann, true, true}, true, Via::export_,
       Read{"export", "tasks", {}, {}, std::string(store::export_query), 12},
       R"({"ts":"2025-12-06T05:46:40Z","user":"u1","email":"ann@example.com","roles":[],)"
       R"("as":"developer","via":"export","op":"export","table":"tasks","ids":[],)"
       R"("query":"the app's file, with every record","rows":12})"},
      {"both flags: a test user", Caller{{"staff"}, ann, true, true}, false, Via::script,
       Read{"get", "tasks", {"a"}, true, {}, {}},
       R"({"ts":"2025-12-06T05:46:40Z","user":"u1","email":"ann@example.com","roles":["staff"],)"
       R"("as":"test-user","via":"script","op":"get","table":"tasks","ids":["a"],)"
       R"("answered":"found"})"},
      {"a script's role", Caller{{"bot"}, {}, true, false}, false, Via::agent,
       Read{"aggregate", "tasks", {}, {}, R"({"aggregate":"count"})", 3},
       R"({"ts":"2025-12-06T05:46:40Z","user":null,"email":null,"roles":["bot"],)"
       R"("as":"script-role","via":"agent","op":"aggregate","table":"tasks","ids":[],)"
       R"("query":"{\"aggregate\":\"count\"}","rows":3})"},
  };
  for (const Case& c : cases) {
    // The line feed is part of what `line` returns, so it is added here rather than to each
    // expected text.
    EXPECT_EQ(ReadAudit::line(c.caller, c.developer, c.via, c.read, at), c.expected + "\n")
        << c.what;
  }
}

class ReadAuditFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new id in the folder's name keeps tests that run at the same time out of each other's
    // files.
    dir = std::filesystem::temp_directory_path() / ("velmo-audit-" + id::new_id());
    std::filesystem::create_directories(dir);
    path = (dir / "reads.jsonl").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string path;
};

// Four threads share one audit and append 25 lines each; a second audit opened on the same path
// then adds one more, so 101 whole lines are expected.
TEST_F(ReadAuditFile, AppendsDurableLinesFromManyThreads) {
  auto audit = ReadAudit::open(path, std::set<std::string>{"tasks"});
  ASSERT_TRUE(audit.ok()) << audit.error().message;
  // An audit opened with a set of tables covers just those; the second one below is opened without
  // a set and covers a table that this one doesn't.
  EXPECT_TRUE((*audit)->covers("tasks"));
  EXPECT_FALSE((*audit)->covers("people"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits: the owner may read and write, the group and others have no
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  constexpr int threads = 4, each = 25;
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // Ids long enough that a torn write would show.
        Read read{"list", "tasks", {std::string(300, static_cast<char>('a' + t)), i}, {}, {}, 2};
        auto done = (*audit)->record(Caller{{"staff"}, User{"u", {}, {}}}, false, Via::api, read);
        EXPECT_TRUE(done.ok());
      }
    });
  }
  // The threads hold references to the audit and to locals of this test, so they are joined before
  // anything is read back.
  for (auto& r : readers) r.join();

  // A second audit on the same file appends after the lines before it.
  auto again = ReadAudit::open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->covers("people"));
  ASSERT_TRUE(
      (*again)->record(Caller{}, false, Via::api, Read{"get", "t", {1}, true, {}, {}}).ok());

  auto text = files::read_all(path);
  ASSERT_TRUE(text.ok());
  std::vector<std::string> lines;
  // Each turn takes the text up to the next line feed and starts again right after it. A last line
  // without its line feed fails the assertion instead of being counted.
  for (std::size_t start = 0, end; start < text->size(); start = end + 1) {
    end = text->find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the file ends with a line feed";
    lines.push_back(text->substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * each + 1));
  // The last line is left out, as it comes from the second audit and has another shape.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    auto line = json::Value::parse(lines[i]);
    const std::string id = line["ids"][0];
    // The order of the threads' lines is not fixed, so each id is compared with 300 copies of its
    // own first letter: bytes of another thread's line mixed into it would differ.
    EXPECT_EQ(id, std::string(300, id[0]));
    EXPECT_EQ(line["as"], "user");
  }
  EXPECT_EQ(json::Value::parse(lines.back())["op"], "get");
}

// Goes through the store's `audit` rather than `record`, with one read of a covered table and one
// of a table outside the set. Both calls succeed, but just the first leaves a line.
TEST_F(ReadAuditFile, InstalledInAStoreItWritesWhatTheStoreHandsIt) {
  auto store = store::Store::open_file(dir / "app.velmodb");
  ASSERT_TRUE(store.ok()) << store.error().message;
  auto audit = ReadAudit::open(path, std::set<std::string>{"tasks"});
  ASSERT_TRUE(audit.ok());
  (*store)->install_audit(*audit);
  const Caller ann{{"staff"}, User{"u1", "ann@example.com", {}}};
  ASSERT_TRUE(
      (*store)
          ->audit(store::Unrestricted(), ann, Via::api, Read{"get", "tasks", {"a"}, true, {}, {}})
          .ok());
  // Not covered: no line.
  ASSERT_TRUE(
      (*store)
          ->audit(store::Unrestricted(), ann, Via::api, Read{"get", "people", {"b"}, true, {}, {}})
          .ok());
  auto text = files::read_all(path);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(std::count(text->begin(), text->end(), '\n'), 1);
  const json::Value line = json::Value::parse(*text);
  // The caller has a user and a role, yet the line says developer, because the read was handed
  // over with `Unrestricted`.
  EXPECT_EQ(line["as"], "developer");
  EXPECT_EQ(line["table"], "tasks");
  EXPECT_EQ(line["answered"], "found");
}

// On Linux /dev/full opens normally and fails each write with "No space left on device". The
// second round shows that the audit still answers with the same error after a failed write.
TEST(ReadAudit, AFullDiskFailsTheReadAndLeavesTheAuditUsable) {
  auto audit = ReadAudit::open("/dev/full");
  if (!audit.ok()) GTEST_SKIP() << "no /dev/full";
  const Read read{"list", "tasks", {}, {}, {}, 0};
  for (int i = 0; i < 2; ++i) {
    auto done = (*audit)->record(Caller{}, false, Via::api, read);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().code, store::Code::unavailable);
    EXPECT_EQ(done.error().message,
              "the read audit can't be written (/dev/full: No space left on device): nothing is "
              "read");
  }
}

TEST(ReadAudit, OpeningWhereNoFileCanBeFails) {
  // The parent folder doesn't exist, so the failure must come from `open` itself, before any read
  // is recorded.
  auto audit = ReadAudit::open("/nonexistent-velmo-dir/reads.jsonl");
  ASSERT_FALSE(audit.ok());
  EXPECT_EQ(audit.error().code, store::Code::unavailable);
}

}  // namespace
}  // namespace velmo_core::audit
