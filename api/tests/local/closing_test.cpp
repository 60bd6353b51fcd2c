// What the local apps have open on an app file, and waiting for it to close:
// one file is one app whatever its names (a hard link, a file moved while it
// is served), a relocation that waits for the old store, a trial copy that
// is deleted only once its store has closed, and the closing of every store
// at the end of the program, which leaves each app file alone beside its
// app, holding every record, or says why it could not.

#include <algorithm>
#include <future>

#include "local_fixture.hpp"
#include "testing/fake_service.hpp"
#include "testing/programs.hpp"

namespace api::local::testing {
namespace {

using vc::json::Value;

// A script that writes one task through its run's own session.
constexpr const char* add_script = R"({"trigger": {"type": "button"}, "steps": [
  {"create": {"table": "tasks", "values": {"id": "=input.id", "title": "=input.id"}}}]})";

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class ClosingTest : public LocalAppsTest {
 protected:
  using LocalAppsTest::LocalAppsTest;
  // An app whose model has the writing script.
  LocalApp writing(const std::string& name) {
    auto app = add(name);
    auto store = open(app.path);
    auto model = model_of(*store);
    model["scripts"]["add"] = *vc::json::parse(add_script);
    put_model(*store, model);
    return app;
  }
  void write_task(const Served& served, const std::string& id) {
    auto ran = run(served.app.run_script(
        "add", Value{{"trigger", "button"}, {"input", Value{{"id", id}}}}, vc::store::Caller{}));
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_TRUE(ran->result) << ran->result.error();
  }
  std::int64_t tasks_in(const fs::path& file) {
    auto store = open(file);
    return store ? tasks(*store) : -1;
  }
};

// Waits that last a thousandth of what they ask, until `patient`: a store
// held open for the whole of a bounded wait outlasts it at once.
class HeldOpenTest : public ClosingTest {
 protected:
  HeldOpenTest() : ClosingTest(hurried(clock_)) {}
  static vc::runtime::Runtime::Options hurried(
      std::shared_ptr<velmo_testing::SteeredClock>& clock) {
    clock = std::make_shared<velmo_testing::SteeredClock>(1000);
    vc::runtime::Runtime::Options o;
    o.clock = clock;
    return o;
  }
  // Then waits as long as asked, and longer: the next close is waited for.
  void patient() { clock_->patient(); }
  // Static: the base, which makes the runtime, comes before any member here.
  static inline std::shared_ptr<velmo_testing::SteeredClock> clock_;
};

TEST_F(ClosingTest, AFileMovedWhileServedAndAddedAgainIsTheSameApp) {
  auto shop = add("Shop");
  serve(shop.id);
  const fs::path moved = dir_.path() / "Moved.velmodb";
  fs::rename(shop.path, moved);
  auto again = run(apps_->add(moved));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, shop.id);
  EXPECT_EQ(again->path, fs::canonical(moved));
  EXPECT_EQ(apps_->views().size(), 1u);
  // A hard link of it is that app too.
  const fs::path hard = dir_.path() / "Hard.velmodb";
  fs::create_hard_link(moved, hard);
  auto linked = run(apps_->add(hard));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->id, shop.id);
  EXPECT_EQ(apps_->views().size(), 1u);
  auto found = apps_->find(hard.string());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->id, shop.id);
}

TEST_F(ClosingTest, AStoreOpenUnderAnotherNameIsWaitedForBeforeTheFileOpensAgain) {
  auto shop = writing("Shop");
  std::optional<Served> served = serve(shop.id);
  write_task(*served, "t1");
  served.reset();
  const fs::path moved = dir_.path() / "Moved.velmodb";
  fs::rename(shop.path, moved);
  // The old server goes, and with it the old store, before the file is
  // opened again under its new name, and served there.
  ASSERT_TRUE(run(apps_->add(moved)));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(shop.path.string() + suffix)) << suffix;
  }
  served = run(apps_->running(shop.id));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->app->store->path(), fs::canonical(moved));
  write_task(*served, "t2");
  served.reset();
  auto said = run(apps_->close_stores());
  EXPECT_TRUE(said.empty());
  for (const char* suffix : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(moved.string() + suffix));
  EXPECT_EQ(tasks_in(moved), 2);
  auto store = open(moved);
  auto check = store->sqlite().read([](vc::store::sqlite::Connection& c) {
    auto s = c.prepare("PRAGMA integrity_check");
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(*s->step());
    return vc::store::Outcome<std::string>(std::string(s->view(0)));
  });
  EXPECT_EQ(*check, "ok");
}

TEST_F(HeldOpenTest, RelocatingWaitsForTheOldStoreToClose) {
  auto shop = add("Shop");
  auto other = add("Other");
  // Onto another name of the other app's file: refused.
  const fs::path hard = dir_.path() / "Hard.velmodb";
  fs::create_hard_link(other.path, hard);
  auto onto_other = run(apps_->relocate(shop.id, hard));
  ASSERT_FALSE(onto_other);
  EXPECT_EQ(onto_other.error(), hard.string() + " is already another app");
  // Its old store still open: the registry keeps the old path.
  std::shared_ptr<Store> held = serve(shop.id).app->store;
  const fs::path moved = dir_.path() / "Moved.velmodb";
  fs::rename(shop.path, moved);
  auto waited = run(apps_->relocate(shop.id, moved));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "Shop's file is still in use: try again in a moment");
  EXPECT_EQ(apps_->get(shop.id)->path, shop.path);
  EXPECT_TRUE(apps_->served_ids().empty());
  held.reset();
}

TEST_F(ClosingTest, RelocatingGoesOnOnceTheOldStoreHasClosedWithItsChangesInTheFile) {
  auto shop = writing("Shop");
  std::shared_ptr<Store> held;
  {
    auto served = serve(shop.id);
    write_task(served, "t1");
    held = served.app->store;
  }
  const fs::path moved = dir_.path() / "Moved.velmodb";
  fs::rename(shop.path, moved);
  std::promise<vc::Result<void, std::string>> relocated;
  vc::runtime::spawn(
      runtime_,
      [](std::shared_ptr<LocalApps> apps, std::string id, fs::path to,
         std::promise<vc::Result<void, std::string>>* done) -> http::Task<void> {
        done->set_value(co_await apps->relocate(std::move(id), std::move(to)));
      }(apps_, shop.id, moved, &relocated),
      "relocating");
  // The server is taken out first; the registry waits for the store.
  for (int i = 0; i < 1000 && !apps_->served_ids().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(apps_->get(shop.id)->path, shop.path);
  held.reset();
  auto done = relocated.get_future().get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(apps_->get(shop.id)->path, fs::canonical(moved));
  // Nothing of the file stays under its old name.
  for (const char* suffix : {"-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(shop.path.string() + suffix)) << suffix;
  }
  // Relocating takes no checkpoint, and SQLite makes none for a moved file
  // as it closes: the write kept under the old name reached the file all
  // the same.
  EXPECT_EQ(tasks(*serve(shop.id).app->store), 1);
}

TEST_F(HeldOpenTest, ATrialCopyStillOpenIsNotDeleted) {
  auto shop = add("Shop");
  serve(shop.id);
  ASSERT_TRUE(run(apps_->try_on_copy(shop.id)));
  // A request in flight on the copy holds its store.
  std::shared_ptr<Store> held = serve(shop.id).app->store;
  const fs::path trial = apps_->trial_path(shop.id);
  ASSERT_EQ(held->path(), trial);
  run(apps_->stop(shop.id));
  run(apps_->forget_trial(shop.id));
  EXPECT_TRUE(apps_->trying(shop.id));
  EXPECT_TRUE(fs::exists(trial.string() + "-wal"));
  held.reset();
  patient();
  run(apps_->forget_trial(shop.id));
  EXPECT_FALSE(apps_->trying(shop.id));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(trial.string() + suffix)) << suffix;
  }
}

TEST_F(ClosingTest, ClosingLeavesEachAppFileAloneHoldingEveryRecord) {
  auto shop = writing("Shop");
  auto other = writing("Other");
  {
    auto served = serve(shop.id);
    // Three runs, each through a session the store keeps for the next one.
    for (const char* id : {"t1", "t2", "t3"}) write_task(served, id);
    EXPECT_GT(served.app->store->sqlite().idle_session_count(), 0u);
    // A read leaves a reader in the stock.
    EXPECT_EQ(tasks(*served.app->store), 3);
    EXPECT_GT(served.app->store->sqlite().idle(), 0u);
  }
  {
    // An app not served, whose store was opened for a tool and let go.
    auto opened = run(apps_->store_of(other));
    ASSERT_TRUE(opened) << opened.error();
    add_task(**opened, "o1", "one");
  }
  ASSERT_TRUE(fs::exists(shop.path.string() + "-wal"));
  auto said = run(apps_->close_stores());
  EXPECT_TRUE(said.empty()) << said.front();
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"Other.velmodb", "Shop.velmodb", "data"}));
  // The run log closed as well.
  EXPECT_EQ(names_in(apps_->data_dir(shop.id)), std::vector<std::string>{"logs.db"});
  EXPECT_EQ(tasks_in(shop.path), 3);
  EXPECT_EQ(tasks_in(other.path), 1);
  // Nothing opens once the stores are closing.
  EXPECT_EQ(run(apps_->serve(shop.id)).error(), "Velmo Studio is closing");
}

TEST_F(ClosingTest, AClosingThatAReaderBlocksSaysWhereTheLastChangesAre) {
  auto shop = writing("Shop");
  std::optional<Served> served = serve(shop.id);
  write_task(*served, "t1");
  velmo_testing::HeldRead reader(shop.path);
  ASSERT_EQ(reader.begin("SELECT count(*) FROM tasks;"), "1");
  // Past the reader's view of the file: it can't be copied in under it.
  write_task(*served, "t2");
  served.reset();
  auto said = run(apps_->close_stores());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], shop.path.string() +
                         ": another program was reading it as Velmo Studio ended, so its last "
                         "changes are still in Shop.velmodb-wal beside it; keep the two together "
                         "until the app is opened again.");
  EXPECT_GT(fs::file_size(shop.path.string() + "-wal"), 0u);
  reader.end();
  EXPECT_EQ(tasks_in(shop.path), 2);
}

TEST_F(HeldOpenTest, AClosingThatARunOfTheStudioBlocksSaysSo) {
  auto shop = writing("Shop");
  std::optional<Served> served = serve(shop.id);
  write_task(*served, "t1");
  // A run that goes on past the wait, in the middle of its reads.
  std::shared_ptr<Store> held = served->app->store;
  std::optional<vc::store::sqlite::Session> session;
  {
    auto got = held->sqlite().session();
    ASSERT_TRUE(got) << got.error().message;
    session.emplace(std::move(*got));
  }
  ASSERT_TRUE(session->connection().exec("BEGIN").ok());
  {
    auto s = session->connection().prepare("SELECT count(*) FROM tasks");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(*s->step());
  }
  write_task(*served, "t2");
  served.reset();
  auto said = run(apps_->close_stores());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], shop.path.string() +
                         ": a run still going in Velmo Studio was reading it as the studio ended, "
                         "so its last changes are still in Shop.velmodb-wal beside it; keep the "
                         "two together until the app is opened again.");
  // Rolled back, and back to its store, which then closes.
  session.reset();
  held.reset();
}

}  // namespace
}  // namespace api::local::testing
