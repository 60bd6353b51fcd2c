// The `files` and `askFolder` steps on real folders: the areas' paths, what
// each operation gives and refuses, files that are not what they seem, the
// run's limits, and the folder answers of a run.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "run_outside_fixture.hpp"
#include "testing/programs.hpp"
#include "velmo_core/store/sqlite/connect.hpp"

namespace velmo_test {
namespace {

namespace fs = std::filesystem;

// Runs `files` and `askFolder` steps on real folders and compares the whole answer as one text.
// The class wraps a single step in a small flow that separates three endings: a result, a failure
// caught by `onError`, and a stop that `onError` can't catch. Two of its methods are bodies of
// child processes, which limit file sizes or race a thread against the steps and report by exit
// code. The tests put files into the areas first, then run tables of cases, some of which build on
// the files left by earlier cases.
class FileSteps : public OutsideFlows {
 protected:
  // One step of `kind`, its result as JSON text; a failure caught by the
  // step's `onError` as "{code} {step}: {message}", one that stops the run
  // as "stopped {at}: {message}".
  std::string step(const char* kind, Value args, folders::Folders given = {}, Limits limits = {}) {
    // `files` is only a placeholder, erased below so that the step holds one kind. The result is
    // returned under `r`, so even a null result, such as that of a delete, leaves a key that tells
    // it from `caught`.
    Value flow = parse(R"([
      {"id": "r", "files": {}, "onError": [{"return": {"caught": "=error"}}]},
      {"return": {"r": "=r"}}])");
    flow[0].erase("files");
    flow[0][kind] = std::move(args);
    Outcome o = run(flow, std::move(given), limits);
    if (!o.result.ok()) return "stopped " + o.result.error().text();
    const Value v = o.result.value();
    // The key is tested, not its value: a delete gives `{"r": null}` and so the text `null`.
    if (v.contains("r")) return json::dump(v["r"]);
    const Value& e = v["caught"];
    return e["code"].get<std::string>() + " " + e["step"].get<std::string>() + ": " +
           e["message"].get<std::string>();
  }
  std::string files(Value args, Limits limits = {}) {
    return step("files", std::move(args), {}, limits);
  }

  // In a child whose files may not pass 64 KiB: the new content cannot be
  // written whole, and the old file must stay as it was.
  void write_past_the_size_limit(const fs::path& folder) {
    // Past this limit the system sends SIGXFSZ, which would kill the child. With the signal
    // ignored, the write fails with the error `File too large` instead, and the step can report
    // it. Exit code 2 is for a setup that failed, 1 for a wrong outcome.
    rlimit most{65'536, 65'536};
    if (::setrlimit(RLIMIT_FSIZE, &most) != 0) std::_Exit(2);
    ::signal(SIGXFSZ, SIG_IGN);
    Value flow = Value::array();
    // 256 KiB is four times the limit, so the write has to fail partway through.
    flow.push_back(
        {{"files", {{"write", "/files/keep.txt"}, {"text", std::string(256 << 10, 'n')}}}});
    const std::string got = said(run(flow));
    const std::string kept = bytes_of((folder / "keep.txt").string());
    // One entry means that only keep.txt is there: a partly written file left beside it would make
    // two.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    const bool sound = got == "/scripts/s/steps/0/files/write: File too large" &&
                       kept == "old content" && entries == 1;
    // The exit code carries the verdict; these values are printed so that a failure can be
    // understood.
    std::fprintf(stderr, "%s / %s / %zu entries\n", got.c_str(), kept.c_str(), entries);
    // `_Exit` ends the child at once, without running destructors, so the fixture is not torn down
    // here and the rest of the test does not run in the child.
    std::_Exit(sound ? 0 : 1);
  }

  // In a child: a thread swaps a link in the granted folder between a
  // harmless file and the open app file while the steps write and read
  // through the link and a record is committed after each round. Exits 0
  // when the app file is still the same file, whole, with every record.
  void swap_a_link_under_the_steps(const fs::path& folder) {
    const fs::path db = folder / "shop.velmodb";
    // The connection stays open through the whole race, which is what makes the file that of an
    // open app.
    auto c = store::sqlite::connect(db.string(), false);
    if (!c.ok() || !c->exec("CREATE TABLE t (x)").ok()) std::_Exit(2);
    // The inode is kept to compare later. A write that replaced the file by renaming another over
    // it would leave a different inode, while one that wrote into it would show in the integrity
    // check.
    struct stat before {};
    if (::stat(db.c_str(), &before) != 0) std::_Exit(2);
    put("granted-rw/harmless.txt", "harmless");
    // Shared by the two threads: this one sets it, the swapper reads it before each turn.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      // The first link goes to the harmless file, and the target changes with each turn.
      for (bool to_app = false; !stop.load(); to_app = !to_app) {
        std::error_code ec;
        // The new link is made under another name and renamed over `swap`. The rename replaces it
        // in one go, so after the first turn the steps always find a link there. Errors go to
        // `ec`, because an exception leaving the thread would end the process.
        fs::remove(folder / "swap.next", ec);
        fs::create_symlink(to_app ? "shop.velmodb" : "harmless.txt", folder / "swap.next", ec);
        fs::rename(folder / "swap.next", folder / "swap", ec);
      }
    });
    // A refused write returns from the flow, so the read is tried only in rounds where the write
    // went through. Either ending is fine, as the link's target at that moment is a matter of
    // chance.
    Value flow = parse(R"([
      {"files": {"write": "/granted/rw/swap", "text": "not a database"},
       "onError": [{"return": "refused"}]},
      {"files": {"read": "/granted/rw/swap"}, "onError": [{"return": "refused"}]}])");
    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until) {
      (void)run(flow);
      ++rounds;
      // `rounds` is raised before the insert. If the insert of round 7 fails, the table holds 6
      // rows against 7 rounds, so the check below fails as it should.
      if (!c->exec("INSERT INTO t VALUES (" + std::to_string(rounds) + ")").ok()) break;
    }
    // The swapper has to be joined before the file is examined, so that nothing moves in the
    // folder during the checks. `stop` is set first, or the join would wait forever.
    stop = true;
    swapper.join();
    struct stat after {};
    const bool same = ::stat(db.c_str(), &after) == 0 && after.st_ino == before.st_ino;
    // A separate sqlite3 process reads the file, so the answer does not depend on what the open
    // connection holds in memory. After 12 rounds the expected output is `ok` and then `12`.
    auto check = velmo_testing::run_program(
        {"sqlite3", db.string(), "PRAGMA integrity_check; SELECT count(*) FROM t;"}, true);
    const bool whole = check.out == "ok\n" + std::to_string(rounds) + "\n";
    std::fprintf(stderr, "%d rounds, same file %d, %s\n", rounds, same, check.out.c_str());
    // More than five rounds are required, so that a run that hardly raced at all does not pass.
    std::_Exit(same && whole && rounds > 5 ? 0 : 1);
  }
};

// The end of a refusal for a path outside the areas. The cases put the code, the step and the path
// as the flow wrote it in front.
constexpr const char* refused_read =
    ": not a file this script may read: /files, /tmp, or a folder the user gave it";
// The same for `write` and `delete`. A folder granted only for reading ends here, though `read`
// accepts it.
constexpr const char* refused_write =
    ": not a file this script may write: /files, /tmp, or a folder the user gave it to write";

// An open app's file in a folder the user granted is the app's alone: no
// step reads, replaces or deletes it or the journals beside it, and what
// the app committed stays in it.
TEST_F(FileSteps, AnOpenAppsFilesAreRefused) {
  const std::string db = (area("granted-rw") / "shop.velmodb").string();
  // Held open to the end of the test. The refusals depend on it, and so do the `-wal` and `-shm`
  // files beside the database.
  auto c = store::sqlite::connect(db, false);
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_TRUE(c->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
  put("granted-rw/other.txt", "other");
  const std::string at = "/scripts/s/steps/0/files";
  const std::string app = " is the file of an open app: scripts and tools can't read or change it";
  const std::string journal =
      " is a journal of an open app's file: scripts and tools can't read or change it";
  // The database and its `-wal`, `-shm` and `-journal` names are refused. The last case reads
  // another file in the same folder, which shows that the folder itself stays usable.
  struct Case {
    Value args;
    std::string answer;
  } cases[] = {
      {{{"read", "/granted/rw/shop.velmodb"}},
       "permission-denied " + at + "/read: /granted/rw/shop.velmodb" + app},
      {{{"read", "/granted/rw/shop.velmodb-shm"}},
       "permission-denied " + at + "/read: /granted/rw/shop.velmodb-shm" + journal},
      {{{"write", "/granted/rw/shop.velmodb"}, {"text", "not a database"}},
       "permission-denied " + at + "/write: /granted/rw/shop.velmodb" + app},
      {{{"write", "/granted/rw/shop.velmodb-journal"}, {"text", "x"}},
       "permission-denied " + at + "/write: /granted/rw/shop.velmodb-journal" + journal},
      {{{"delete", "/granted/rw/shop.velmodb-wal"}},
       "permission-denied " + at + "/delete: /granted/rw/shop.velmodb-wal" + journal},
      {{{"delete", "/granted/rw/shop.velmodb"}},
       "permission-denied " + at + "/delete: /granted/rw/shop.velmodb" + app},
      {{{"read", "/granted/rw/other.txt"}}, R"({"path":"/granted/rw/other.txt","text":"other"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(json::dump(k.args));
    EXPECT_EQ(files(k.args), k.answer);
  }
  // The app can still commit after the refused steps, so they did not disturb its connection.
  ASSERT_TRUE(c->exec("INSERT INTO t VALUES (2)").ok());
  for (const char* left : {"", "-wal", "-shm"}) EXPECT_TRUE(fs::exists(db + left)) << left;
  // The write to this name was refused before anything was created. The refusal goes by the name,
  // since no such journal is there.
  EXPECT_FALSE(fs::exists(db + "-journal"));
  auto check = velmo_testing::run_program(
      {"sqlite3", db, "PRAGMA integrity_check; SELECT count(*) FROM t;"}, true);
  // Two rows: the one from before the refused steps and the one from after them.
  EXPECT_EQ(check.out, "ok\n2\n");
}

TEST_F(FileSteps, ReadsTextFilesWithinTheLimit) {
  put("files/notes.txt", "h\xc3\xa9llo\n");
  put("tmp/a.txt", "tmp");
  put("granted-ro/r.txt", "granted");
  // The byte E9 is é in Latin-1, but in UTF-8 it opens a three-byte character, and here the file
  // ends right after it.
  put("files/latin1.txt", "caf\xe9");
  // Multi-byte characters across the reader's eight-byte steps, and faults
  // after long runs of ASCII.
  put("files/mixed.txt", std::string(13, 'a') + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + "b");
  // C3 needs a continuation byte and an `a` follows, so the character is broken in the middle of
  // the text.
  put("files/late.txt", std::string(1000, 'a') + "\xc3" + std::string(20, 'a'));
  // The first two of the three bytes of €, so the text ends inside a character.
  put("files/cut.txt", std::string(1000, 'a') + "\xe2\x82");
  // ED A0 80 would be the surrogate U+D800. It has the form of a three-byte character, but UTF-8
  // does not allow it.
  put("files/surrogate.txt", std::string(64, 'a') + "\xed\xa0\x80");
  // 1,048,576 bytes are exactly 1024 KB. With the file below, one byte longer, the two sides of
  // the limit are covered.
  put("files/limit.txt", std::string(1'048'576, 'x'));
  put("files/over.txt", std::string(1'048'577, 'x'));
  fs::create_directory(area("files") / "sub");
  // Opening a FIFO to read normally blocks until a writer comes. There is none here, so a reader
  // that waited would hang the test.
  ASSERT_EQ(::mkfifo((area("files") / "pipe").c_str(), 0600), 0);
  fs::create_symlink(area("files") / "pipe", area("files") / "to-pipe");
  const std::string at = "/scripts/s/steps/0/files";
  // A missing file in an existing folder fails when it is opened, with the system's words. A
  // missing folder fails earlier, while the path is resolved, as `not-found` with the path. The
  // paths with `..`, with an empty part or of an area itself are refused as outside what may be
  // read.
  struct Case {
    Value args;
    std::string said;
  } cases[] = {
      {{{"read", "/files/notes.txt"}}, R"({"path":"/files/notes.txt","text":"héllo\n"})"},
      {{{"read", "/tmp/a.txt"}}, R"({"path":"/tmp/a.txt","text":"tmp"})"},
      {{{"read", "/granted/ro/r.txt"}}, R"({"path":"/granted/ro/r.txt","text":"granted"})"},
      // With "read" and "write" both there, the step reads.
      {{{"write", "/tmp/a.txt"}, {"read", "/tmp/a.txt"}, {"text", "new"}},
       R"({"path":"/tmp/a.txt","text":"tmp"})"},
      {{{"read", "/files/mixed.txt"}}, R"({"path":"/files/mixed.txt","text":"aaaaaaaaaaaaaé€😀b"})"},
      {{{"read", "/files/latin1.txt"}},
       "failed-precondition " + at + "/read: not a text file: UTF-8 is read"},
      {{{"read", "/files/late.txt"}},
       "failed-precondition " + at + "/read: not a text file: UTF-8 is read"},
      {{{"read", "/files/cut.txt"}},
       "failed-precondition " + at + "/read: not a text file: UTF-8 is read"},
      {{{"read", "/files/surrogate.txt"}},
       "failed-precondition " + at + "/read: not a text file: UTF-8 is read"},
      {{{"read", "/files/over.txt"}},
       "failed-precondition " + at +
           "/read: the file is larger than 1024 KB, the most a flow reads"},
      // A file of exactly the limit is read, but its result is over the
      // run's value limit, which no `onError` lifts.
      {{{"read", "/files/limit.txt"}},
       "stopped " + at + ": the value is larger than 1024 KB, the most a flow keeps"},
      {{{"read", "/files/sub"}}, "failed-precondition " + at + "/read: Is a directory"},
      // A FIFO is refused at once, never waited on, as is a link to one.
      {{{"read", "/files/pipe"}}, "failed-precondition " + at + "/read: not a regular file"},
      {{{"read", "/files/to-pipe"}}, "failed-precondition " + at + "/read: not a regular file"},
      {{{"read", "/files/none.txt"}},
       "failed-precondition " + at + "/read: No such file or directory"},
      {{{"read", "/files/none/x.txt"}},
       "not-found " + at + "/read: /files/none/x.txt: no such file"},
      {{{"read", "/files/../x"}}, "permission-denied " + at + "/read: /files/../x" + refused_read},
      {{{"read", "/files//x"}}, "permission-denied " + at + "/read: /files//x" + refused_read},
      {{{"read", "/files"}}, "permission-denied " + at + "/read: /files" + refused_read},
      {{{"read", "/etc/passwd"}}, "permission-denied " + at + "/read: /etc/passwd" + refused_read},
      {{{"read", 5}, {"text", "x"}},
       "invalid-argument " + at + ": `read`, `write`, `list` or `delete`, with a path"},
      {Value::object(),
       "invalid-argument " + at + ": `read`, `write`, `list` or `delete`, with a path"},
  };
  for (const auto& c : cases) EXPECT_EQ(files(c.args), c.said) << c.args.dump();
}

TEST_F(FileSteps, WritesAndDeletesWhereTheAreaAllows) {
  const std::string at = "/scripts/s/steps/0/files";
  ASSERT_EQ(::mkfifo((area("tmp") / "pipe").c_str(), 0600), 0);
  // The order of the cases matters: out.txt is created, replaced, deleted, and then deleted again,
  // which fails. A `text` that is missing, a number or null writes an empty file instead of
  // failing.
  struct Case {
    Value args;
    std::string said;
    const char* file;     // under the test's folder, or null
    const char* content;  // what it holds afterwards
  } cases[] = {
      {{{"write", "/tmp/out.txt"}, {"text", "abc"}},
       R"({"path":"/tmp/out.txt"})",
       "tmp/out.txt",
       "abc"},
      {{{"write", "/tmp/out.txt"}, {"text", "replaced"}},
       R"({"path":"/tmp/out.txt"})",
       "tmp/out.txt",
       "replaced"},
      {{{"write", "/tmp/none.txt"}}, R"({"path":"/tmp/none.txt"})", "tmp/none.txt", ""},
      {{{"write", "/tmp/number.txt"}, {"text", 5}},
       R"({"path":"/tmp/number.txt"})",
       "tmp/number.txt",
       ""},
      {{{"write", "/tmp/null.txt"}, {"text", "=null"}},
       R"({"path":"/tmp/null.txt"})",
       "tmp/null.txt",
       ""},
      {{{"write", "/granted/rw/w.txt"}, {"text", "ok"}},
       R"({"path":"/granted/rw/w.txt"})",
       "granted-rw/w.txt",
       "ok"},
      {{{"write", "/granted/ro/w.txt"}, {"text", "no"}},
       "permission-denied " + at + "/write: /granted/ro/w.txt" + refused_write,
       nullptr,
       nullptr},
      {{{"write", "/files/none/w.txt"}},
       "not-found " + at + "/write: /files/none/w.txt: no such file",
       nullptr,
       nullptr},
      {{{"write", "/tmp/pipe"}, {"text", "x"}},
       "failed-precondition " + at + "/write: Invalid argument",
       nullptr,
       nullptr},
      {{{"delete", "/tmp/out.txt"}}, "null", nullptr, nullptr},
      {{{"delete", "/tmp/out.txt"}},
       "failed-precondition " + at + "/delete: No such file or directory",
       nullptr,
       nullptr},
      {{{"delete", "/granted/ro/x.txt"}},
       "permission-denied " + at + "/delete: /granted/ro/x.txt" + refused_write,
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files(c.args), c.said) << c.args.dump();
    // Refusals and deletes name no file, as there is no content to compare; what they leave behind
    // is checked after the loop.
    if (c.file) {
      EXPECT_EQ(bytes_of((dir.path() / c.file).string()), c.content) << c.args.dump();
    }
  }
  // The delete really removed the file, and the refused write created nothing in the read-only
  // folder.
  EXPECT_FALSE(fs::exists(area("tmp") / "out.txt"));
  EXPECT_FALSE(fs::exists(area("granted-ro") / "w.txt"));
  // Nothing is left beside the files written.
  std::size_t in_tmp = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(area("tmp"))) ++in_tmp;
  EXPECT_EQ(in_tmp, 4u);  // none.txt, number.txt, null.txt and the FIFO
}

TEST_F(FileSteps, AWriteThatFailsKeepsTheOldFile) {
  // In this style the child runs the test program anew instead of going on from a fork, which
  // matters when threads may be running. It repeats the test up to the EXPECT_EXIT, so the lines
  // before it prepare the child's folder too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  put("files/keep.txt", "old content");
  EXPECT_EXIT(write_past_the_size_limit(area("files")), ::testing::ExitedWithCode(0), "");
  // The child checks its own file; this looks at the one seen by the parent.
  EXPECT_EQ(bytes_of((area("files") / "keep.txt").string()), "old content");
}

TEST_F(FileSteps, ALinkSwappedUnderTheStepsNeverReachesTheAppFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The connection, the thread and the checks live in the child, so the parent only learns from
  // exit code 0 that the app file survived.
  EXPECT_EXIT(swap_a_link_under_the_steps(area("granted-rw")), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileSteps, ListsTheFolderFilesByPath) {
  // The files are created out of order, b.csv before a.csv, so the expected order has to come from
  // sorting.
  fs::create_directories(area("files") / "reports" / "sub");
  put("files/reports/b.csv", "123");
  put("files/reports/a.csv", "0123456789");
  put("files/reports/sub/deep.csv", "x");
  // FF is never valid in UTF-8. The listing still has to be valid JSON text, so the byte appears
  // as the replacement character.
  put("files/reports/\xff.txt", "");
  put("files/top.txt", "t");
  // A link to a regular file is left out of the list, as are the FIFO and the subfolder with its
  // deep.csv.
  fs::create_symlink(area("files") / "reports" / "a.csv", area("files") / "reports" / "link.csv");
  ASSERT_EQ(::mkfifo((area("files") / "reports" / "pipe").c_str(), 0600), 0);
  const std::string at = "/scripts/s/steps/0/files";
  const std::string reports =
      R"([{"path":"/files/reports/a.csv","size":10},{"path":"/files/reports/b.csv","size":3},)"
      R"({"path":"/files/reports/�.txt","size":0}])";
  // Slashes at the end make no difference. The folder is resolved through a name `.list` inside
  // it, which is why the refusals show it: `/files/nope` becomes `/files/nope/.list`. A regular
  // file such as top.txt has nothing inside it, so it gives `not-found` as well.
  struct Case {
    const char* path;
    std::string said;
  } cases[] = {
      {"/files/reports", reports},
      {"/files/reports/", reports},
      {"/files/reports//", reports},
      {"/files", R"([{"path":"/files/top.txt","size":1}])"},
      {"/files/", R"([{"path":"/files/top.txt","size":1}])"},
      {"/files/nope", "not-found " + at + "/list: /files/nope/.list: no such file"},
      {"/files/nope/", "not-found " + at + "/list: /files/nope/.list: no such file"},
      {"/files/top.txt", "not-found " + at + "/list: /files/top.txt/.list: no such file"},
      {"/files/../etc", "permission-denied " + at + "/list: /files/../etc/.list" + refused_read},
  };
  for (const auto& c : cases) EXPECT_EQ(files({{"list", c.path}}), c.said) << c.path;
}

TEST_F(FileSteps, AListStopsAtTheRunsByteLimit) {
  fs::create_directories(area("files") / "many");
  // Starting at 1000 gives the names the same width, so sorting them as text is the same as
  // sorting them by number.
  for (int i = 0; i < 300; ++i) put("files/many/file-" + std::to_string(1000 + i) + ".txt", "x");
  Limits small;
  // An entry is about 45 bytes as JSON, so 300 of them come to some 13,500 bytes: over this limit
  // of 8192 and well under the 65,536 used below.
  small.bytes = 8192;
  // `stopped` shows that the step's `onError` did not get to handle this, as it is a limit of the
  // run.
  EXPECT_EQ(
      files({{"list", "/files/many"}}, small),
      "stopped /scripts/s/steps/0/files: the value is larger than 8 KB, the most a flow keeps");
  // A list that fits is whole and sorted.
  small.bytes = 65'536;
  // Run directly and not through `files`, as the entries are read as values, and with the same 300
  // files.
  Value flow = parse(R"([{"id": "r", "files": {"list": "/files/many"}}, {"return": "=r"}])");
  Outcome o = run(flow, {}, small);
  ASSERT_TRUE(o.result.ok()) << said(o);
  ASSERT_EQ(o.result.value().size(), 300u);
  EXPECT_EQ(o.result.value()[0]["path"], "/files/many/file-1000.txt");
  EXPECT_EQ(o.result.value()[299]["path"], "/files/many/file-1299.txt");
}

TEST_F(FileSteps, AskFolderAnswersFromTheRunsFolders) {
  const std::string at = "/scripts/s/steps/0/askFolder";
  // Three questions were answered with a folder and one was refused. Each is stored with whether
  // it asked to write. The folder of `Gone?` does not exist on disk, so that its answer can no
  // longer be used.
  auto grants = [&](bool can_ask) {
    folders::Folders f;
    f.granted = {{{"Where are the invoices?", false}, area("granted-ro").string(), "ro"},
                 {{"Where to save?", true}, area("granted-rw").string(), "rw"},
                 {{"Gone?", false}, (dir.path() / "gone").string(), "gone"}};
    f.refused = {{"Which one?", false}};
    f.can_ask = can_ask;
    return f;
  };
  // A question is matched by its evaluated text, so one put together from two parts finds its
  // grant. A stored answer is given even when the user can't be asked. A `message` or `write` of
  // the wrong type counts as empty text and false, and a grant whose folder is gone leads to a new
  // question.
  struct Case {
    Value args;
    bool can_ask;
    std::string said;
    // The question a run leaves for the user, or nothing if it needs none.
    std::optional<folders::FolderRequest> asked;
  } cases[] = {
      {{{"message", "Where are the invoices?"}}, true, R"("/granted/ro")", std::nullopt},
      {{{"message", "=\"Where \" + \"are the invoices?\""}, {"write", false}},
       false,
       R"("/granted/ro")",
       std::nullopt},
      {{{"message", "Where to save?"}, {"write", true}}, false, R"("/granted/rw")", std::nullopt},
      // Writing where the grant only reads asks again, and the question is
      // a limit: the step's `onError` does not run.
      {{{"message", "Where are the invoices?"}, {"write", true}},
       true,
       "stopped " + at + ": the user is asked for a folder: the run starts again with the answer",
       folders::FolderRequest{"Where are the invoices?", true}},
      {{{"message", "Gone?"}},
       true,
       "stopped " + at + ": the user is asked for a folder: the run starts again with the answer",
       folders::FolderRequest{"Gone?", false}},
      {{{"message", 7}, {"write", "yes"}},
       true,
       "stopped " + at + ": the user is asked for a folder: the run starts again with the answer",
       folders::FolderRequest{"", false}},
      {{{"message", "Which one?"}},
       true,
       "permission-denied " + at + ": the user refused to give a folder",
       std::nullopt},
      {{{"message", "Somewhere?"}},
       false,
       "unavailable " + at +
           ": not available on this server: only the desktop app can ask the user",
       std::nullopt},
  };
  // The flow is run here and not through `step`, as that returns only text and `asked` has to be
  // checked too.
  for (const auto& c : cases) {
    Value flow = parse(R"([
      {"id": "r", "askFolder": {}, "onError": [{"return": {"caught": "=error"}}]},
      {"return": {"r": "=r"}}])");
    flow[0]["askFolder"] = c.args;
    Outcome o = run(flow, grants(c.can_ask));
    std::string got;
    if (!o.result.ok()) {
      got = "stopped " + o.result.error().text();
      // The runs that stop in these cases are those that wait for the user's answer, and they
      // carry this code.
      EXPECT_EQ(o.result.error().code, store::Code::failed_precondition);
    } else if (o.result.value().contains("r")) {
      got = json::dump(o.result.value()["r"]);
    } else {
      const Value& e = o.result.value()["caught"];
      got = e["code"].get<std::string>() + " " + e["step"].get<std::string>() + ": " +
            e["message"].get<std::string>();
    }
    EXPECT_EQ(got, c.said) << c.args.dump();
    // Compared in each case, so a refused or unavailable question is also shown to leave no
    // request behind.
    EXPECT_EQ(o.asked, c.asked) << c.args.dump();
  }
}

}  // namespace
}  // namespace velmo_test
