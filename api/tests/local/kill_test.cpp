// The local apps killed in the middle of what they do to an app's file:
// a file moved while it is served and added again under its new name, and a
// trial copy's changes being kept. Whatever moment the kill hits, the app's
// own file holds every record it was given and never half of a keep.
//
// The children are this test program itself, started again with
// VELMO_TEST_MOVING or VELMO_TEST_KEEPING naming the data folder; they work
// from the test environment's set-up and never reach the tests.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "local_fixture.hpp"
#include "velmo_core/store/sqlite/transaction.hpp"

extern char** environ;

namespace api::local::testing {
namespace {

constexpr int before_move = 40;
constexpr int after_move = 10;

// A migration that changes every row of the real data.
constexpr const char* mark_all =
    "ALTER TABLE tasks ADD COLUMN marked INTEGER NOT NULL DEFAULT 0;\n"
    "UPDATE tasks SET marked = 1;\n";
constexpr int rows = 1500;

std::string padded(int i) {
  std::string title = "task " + std::to_string(i) + " ";
  title.resize(200, 'x');
  return title;
}

// Tasks of these ids and titles, in one transaction.
vc::store::Outcome<void> insert(Store& store,
                                const std::vector<std::pair<std::string, std::string>>& tasks) {
  return store.sqlite().write([&](vc::store::sqlite::Connection& c) {
    return vc::store::sqlite::transaction(
        c, [&](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
          auto s = c.prepare("INSERT INTO \"tasks\" (\"id\", \"title\") VALUES (?1, ?2)");
          if (!s.ok()) return vc::err(vc::store::Error::from(s.error()));
          for (const auto& [id, title] : tasks) {
            (void)s->bind(1, id);
            (void)s->bind(2, title);
            if (auto r = s->run(); !r.ok()) return vc::err(vc::store::Error::from(r.error()));
            s->reset();
          }
          return {};
        });
  });
}

vc::store::Outcome<void> insert(Store& store, const std::string& id) {
  return insert(store, {{id, id}});
}

void ready(const fs::path& data) {
  std::ofstream(data / "ready.partial") << "ready";
  fs::rename(data / "ready.partial", data / "ready");
}

// Serves the one app of `data`, writes tasks, moves its file into
// `data/moved/`, adds it there (unless `add_again` is false) and writes more;
// then waits to be killed.
[[noreturn]] void move_and_wait(const fs::path& data, bool add_again) {
  vc::runtime::Runtime runtime;
  auto made = LocalApps::make(data);
  if (!made) std::_Exit(3);
  auto apps = *made;
  const LocalApp app = apps->registry()->apps().at(0);
  {
    auto served = vc::runtime::block_on(runtime, apps->serve(app.id));
    if (!served || !*served) std::_Exit(4);
    for (int i = 0; i < before_move; ++i) {
      if (!insert(*(*served)->app->store, "before" + std::to_string(i))) std::_Exit(5);
    }
  }
  const fs::path moved = data / "moved" / app.path.filename();
  fs::create_directories(moved.parent_path());
  fs::rename(app.path, moved);
  if (!add_again) {
    ready(data);
    for (;;) ::pause();
  }
  auto added = vc::runtime::block_on(runtime, apps->add(moved));
  if (!added || !*added) std::_Exit(6);
  {
    auto again = vc::runtime::block_on(runtime, apps->running(app.id));
    if (!again || !*again) std::_Exit(7);
    for (int i = 0; i < after_move; ++i) {
      if (!insert(*(**again).app->store, "after" + std::to_string(i))) std::_Exit(8);
    }
  }
  ready(data);
  for (;;) ::pause();
}

// Keeps the trial copy of the one app of `data`, no file of it growing past
// VELMO_TEST_KEEP_LIMIT bytes: the kernel kills the process at the write
// that would.
[[noreturn]] void keep_within(const fs::path& data) {
  vc::runtime::Runtime runtime;
  auto made = LocalApps::make(data);
  if (!made) std::_Exit(3);
  auto apps = *made;
  const std::string id = apps->registry()->apps().at(0).id;
  if (const char* limit = std::getenv("VELMO_TEST_KEEP_LIMIT")) {
    const rlim_t bytes = std::strtoull(limit, nullptr, 10);
    rlimit at{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &at) != 0) std::_Exit(4);
  }
  auto kept = vc::runtime::block_on(runtime, apps->keep_trial(id));
  std::_Exit(kept && *kept ? 0 : 5);
}

class Children : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* data = std::getenv("VELMO_TEST_MOVING")) move_and_wait(data, true);
    if (const char* data = std::getenv("VELMO_TEST_MOVED")) move_and_wait(data, false);
    if (const char* data = std::getenv("VELMO_TEST_KEEPING")) keep_within(data);
  }
};
[[maybe_unused]] auto* const children = ::testing::AddGlobalTestEnvironment(new Children);

// This program again, with `vars` added to its environment.
pid_t spawn_self(const std::vector<std::string>& vars) {
  static std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> own = vars;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (auto& v : own) env.push_back(v.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=Killed.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  return child;
}

class Killed : public LocalAppsTest {
 protected:
  // Starts the child with `vars` and kills it once it says it is ready in
  // `data`; it must not end before.
  static void kill_once_ready(const std::vector<std::string>& vars, const fs::path& data) {
    pid_t child = spawn_self(vars);
    ASSERT_GT(child, 0);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 6000 && !fs::exists(data / "ready"); ++i) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_FALSE(exited) << "the child ended with " << status;
    ASSERT_TRUE(fs::exists(data / "ready"));
  }
  std::string integrity(Store& store) {
    auto check = store.sqlite().read([](vc::store::sqlite::Connection& c) {
      auto s = c.prepare("PRAGMA integrity_check");
      EXPECT_TRUE(s.ok());
      EXPECT_TRUE(*s->step());
      return vc::store::Outcome<std::string>(std::string(s->view(0)));
    });
    return check ? *check : check.error().message;
  }
  static bool has_marked(Store& store) {
    const auto schema = store.schema();
    for (const auto& c : schema->tables.at("tasks").columns) {
      if (c.name == "marked") return true;
    }
    return false;
  }
  static std::vector<std::string> applied(Store& store) {
    std::vector<std::string> out;
    auto rows = store.applied_migrations();
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows)
      for (const auto& a : *rows) out.push_back(a.name);
    return out;
  }
};

TEST_F(Killed, AFileMovedWhileServedAndAddedAgainKeepsEveryRecordThroughAKill) {
  auto app = add("Shop");
  const fs::path data = dir_.path() / "data";
  ASSERT_NO_FATAL_FAILURE(kill_once_ready({"VELMO_TEST_MOVING=" + data.string()}, data));

  const fs::path moved = data / "moved" / app.path.filename();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(app.path.string() + suffix)) << suffix;
  }
  auto store = open(moved);
  ASSERT_TRUE(store);
  EXPECT_EQ(tasks(*store), before_move + after_move);
  EXPECT_EQ(integrity(*store), "ok");
  auto listed = registry::Registry::load(data / "apps.json");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->apps().at(0).path, fs::canonical(moved));
}

// Killed after the move and before any add: the records are in the old
// name's log, and the studio started again carries them into the file when
// the file is added under its new name.
TEST_F(Killed, AFileMovedWhileServedAndKilledBeforeAnyAddKeepsEveryRecordOnceAdded) {
  auto app = add("Shop");
  const fs::path data = dir_.path() / "data";
  run(apps_->close_all());
  ASSERT_NO_FATAL_FAILURE(kill_once_ready({"VELMO_TEST_MOVED=" + data.string()}, data));

  const fs::path moved = data / "moved" / app.path.filename();
  auto again = LocalApps::make(data);
  ASSERT_TRUE(again) << again.error();
  apps_ = *again;
  auto added = run(apps_->add(moved));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->id, app.id);
  run(apps_->close_all());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(app.path.string() + suffix)) << suffix;
  }
  auto store = open(moved);
  ASSERT_TRUE(store);
  EXPECT_EQ(tasks(*store), before_move);
  EXPECT_EQ(integrity(*store), "ok");
}

TEST_F(Killed, AKeepCutAnywhereLeavesTheOwnFileWithAllOfTheCopyOrNoneOfIt) {
  auto app = add("Shop");
  {
    auto own = open(app.path);
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < rows; ++i) many.emplace_back("t" + std::to_string(i), padded(i));
    ASSERT_TRUE(insert(*own, many));
  }
  const auto own_files = open(app.path)->definition()->files;
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  const fs::path trial = apps_->trial_path(app.id);
  {
    auto copy = open(trial);
    put(*copy, "migrations/0002_marked.sql", mark_all);
    put(*copy, "scripts/new.js", "new");
    add_task(*copy, "only-in-copy", "copy");
  }
  const auto copy_files = open(trial)->definition()->files;
  run(apps_->close_all());
  // The files as the keep finds them, put back before each cut.
  const fs::path data = dir_.path() / "data";
  const fs::path kept = dir_.path() / "pristine";
  fs::create_directories(kept);
  fs::copy_file(app.path, kept / "own");
  fs::copy_file(trial, kept / "copy");
  auto restore = [&] {
    for (const fs::path& file : {app.path, trial}) {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    }
    fs::copy_file(kept / "own", app.path);
    fs::copy_file(kept / "copy", trial);
  };

  bool none_seen = false, all_seen = false;
  const std::vector<std::string> limits = {"16384",  "49152",  "98304",  "163840", "262144",
                                           "393216", "589824", "917504", ""};
  for (const std::string& limit : limits) {
    SCOPED_TRACE("files capped at " + (limit.empty() ? std::string("nothing") : limit));
    restore();
    std::vector<std::string> vars = {"VELMO_TEST_KEEPING=" + data.string()};
    if (!limit.empty()) vars.push_back("VELMO_TEST_KEEP_LIMIT=" + limit);
    pid_t child = spawn_self(vars);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)) << status;
    if (limit.empty()) {
      EXPECT_TRUE(finished);
    }

    bool all = false;
    {
      auto own = open(app.path);
      ASSERT_TRUE(own);
      EXPECT_EQ(integrity(*own), "ok");
      EXPECT_EQ(tasks(*own), rows);
      const auto files = own->definition()->files;
      all = files == copy_files;
      if (all) {
        EXPECT_EQ(applied(*own), (std::vector<std::string>{"0001_init.sql", "0002_marked.sql"}));
        ASSERT_TRUE(has_marked(*own));
        auto marked = own->sqlite().read([](vc::store::sqlite::Connection& c) {
          auto s = c.prepare("SELECT count(*) FROM tasks WHERE marked = 1");
          EXPECT_TRUE(s.ok());
          EXPECT_TRUE(*s->step());
          return vc::store::Outcome<std::int64_t>(*s->integer(0));
        });
        EXPECT_EQ(*marked, rows);
      } else {
        EXPECT_EQ(files, own_files);
        EXPECT_EQ(applied(*own), std::vector<std::string>{"0001_init.sql"});
        EXPECT_FALSE(has_marked(*own));
      }
    }
    (all ? all_seen : none_seen) = true;
    if (finished) {
      EXPECT_TRUE(all);
    }

    // The copy thrown away, and the app opened as serving opens it: the
    // real data had the copy's migration only if the keep was whole.
    apps_ = *LocalApps::make(data);
    run(apps_->forget_trial(app.id));
    {
      auto opened = run(apps_->open_store(*apps_->get(app.id)));
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(has_marked(**opened), all);
      EXPECT_EQ(tasks(**opened), rows);
    }
    run(apps_->close_all());
  }
  EXPECT_TRUE(none_seen);
  EXPECT_TRUE(all_seen);
}

}  // namespace
}  // namespace api::local::testing
