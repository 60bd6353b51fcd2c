// The database and migration tools on real app files: the next migration's
// number and name, the trial on a copy (its failures, the sensitive fields
// it guards, the folder it leaves nothing in), calls at once, an apply that
// fails after its trial passed, and what the listing and the schema show.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "api/tools/model.hpp"
#include "api/tools/schema.hpp"
#include "tools_fixture.hpp"

namespace api::tools {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using testing::ToolsFixture;
using vc::json::Value;

constexpr const char* bad_name = "name is lower-case letters, digits and `_`: `add_status`";

class Migrations : public ToolsFixture {
 protected:
  void TearDown() override {
    set_after_trial(nullptr);
    set_trial_deadline(default_trial_deadline);
  }
  // Deals, served, with 0001 and 0002 applied.
  local::LocalApp served_deals(const std::string& name = "Deals") {
    auto app = deals(name);
    store_of(app);
    return app;
  }
  mcp::Outcome add(const local::LocalApp& app, const std::string& name, const std::string& sql) {
    return outcome("add_migration", args({{"app", app.id}, {"name", name}, {"sql", sql}}));
  }
  using ToolsFixture::add;
  std::vector<std::string> migration_files(const local::LocalApp& app) {
    auto files = store_of(app)->definition();
    EXPECT_TRUE(files);
    std::vector<std::string> out;
    if (files)
      for (const auto& [path, text] : files->files)
        if (path.starts_with("migrations/")) out.push_back(path);
    return out;
  }
  std::vector<std::string> applied(const local::LocalApp& app) {
    auto rows = store_of(app)->applied_migrations();
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& a : *rows) out.push_back(a.name);
    return out;
  }
  // Trial folders in this test's own data folder: each call removes its own.
  bool trials_left() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(apps_->data() / "trials", ec)) {
      if (entry.path().filename().string().starts_with("scratch-")) return true;
    }
    return false;
  }
};

TEST_F(Migrations, TheNextFileIsNumberedAfterTheOthersAndApplied) {
  auto app = served_deals();
  auto got = add(app, "add_status", "ALTER TABLE deals ADD COLUMN status TEXT;\r\n");
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(vc::json::dump(got.value),
            R"({"written":"migrations/0003_add_status.sql","applied":["0003_add_status.sql"]})");
  // The text is kept as given; the database and the schema have the column.
  EXPECT_EQ(*store_of(app)->definition_file("migrations/0003_add_status.sql").value(),
            "ALTER TABLE deals ADD COLUMN status TEXT;\r\n");
  EXPECT_EQ(applied(app),
            (std::vector<std::string>{"0001_init.sql", "0002_deals.sql", "0003_add_status.sql"}));
  auto schema = answered("describe_schema", args({{"app", app.id}}));
  const Value& columns = schema.value["tables"]["deals"]["columns"];
  EXPECT_EQ(columns.back()["name"], "status");
  EXPECT_FALSE(trials_left());
}

TEST_F(Migrations, AMigrationStillPendingIsAppliedWithTheNewOne) {
  auto app = served_deals();
  put(*store_of(app), "migrations/0003_later.sql",
      "CREATE TABLE later (id TEXT PRIMARY KEY) STRICT;");
  auto got = add(app, "more", "ALTER TABLE later ADD COLUMN note TEXT;");
  EXPECT_FALSE(got.failed) << vc::json::dump(got.value);
  EXPECT_EQ(got.value["written"], "migrations/0004_more.sql");
  EXPECT_EQ(got.value["applied"], Value::array({"0003_later.sql", "0004_more.sql"}));
}

TEST_F(Migrations, NamesAndMissingArguments) {
  auto app = served_deals();
  for (const char* name : {"Add-Status", "ñ", "", "add status", "a.b"}) {
    EXPECT_EQ(
        refusal("add_migration", args({{"app", app.id}, {"name", name}, {"sql", "SELECT 1;"}})),
        bad_name)
        << name;
  }
  // The missing text is refused first, whatever the name's form.
  EXPECT_EQ(refusal("add_migration", args({{"app", app.id}, {"name", "Add-Status"}})),
            "sql is required, as a string");
  EXPECT_EQ(refusal("add_migration", args({{"app", app.id}, {"name", 3}, {"sql", "SELECT 1;"}})),
            "name is required, as a string");
  EXPECT_EQ(migration_files(app).size(), 2u);
  // Digits first and a bare "_" are names too.
  EXPECT_EQ(add(app, "2_x", "CREATE TABLE two (id TEXT PRIMARY KEY) STRICT;").value["written"],
            "migrations/0003_2_x.sql");
  EXPECT_EQ(add(app, "_", "CREATE TABLE three (id TEXT PRIMARY KEY) STRICT;").value["written"],
            "migrations/0004__.sql");
}

TEST_F(Migrations, AFailingTrialChangesNothingAndLeavesNoCopy) {
  auto app = served_deals();
  exec(app, "INSERT INTO deals (id, title) VALUES ('d1', 'One');");
  const struct {
    const char* sql;
    const char* error;  // a part of the failure
  } cases[] = {
      {"ALTER TABLE nowhere ADD COLUMN x TEXT;", "migrations/0003_bad.sql"},
      {"CREATE TABLE ok (id TEXT PRIMARY KEY);\nCREAT TABLE x (id TEXT);", "line 2"},
      {"INSERT INTO deals (id, title) VALUES ('d1', 'again');", "UNIQUE"},
      {"DELETE FROM _velmo_settings;", "_velmo_"},
  };
  for (const auto& c : cases) {
    auto got = add(app, "bad", c.sql);
    EXPECT_TRUE(got.failed) << c.sql;
    EXPECT_EQ(got.value["written"], false) << c.sql;
    ASSERT_TRUE(got.value["error"].is_string()) << vc::json::dump(got.value);
    EXPECT_NE(got.value["error"].get<std::string>().find(c.error), std::string::npos)
        << got.value["error"];
  }
  EXPECT_EQ(migration_files(app).size(), 2u);
  EXPECT_EQ(applied(app).size(), 2u);
  auto listed = answered("list_migrations", args({{"app", app.id}}));
  EXPECT_EQ(listed.value["migrations"].size(), 2u);
  EXPECT_FALSE(store_of(app)->schema()->table("ok"));
  EXPECT_FALSE(trials_left());
}

TEST_F(Migrations, TheTrialsCopyIsMadeInTheDataFolder) {
  auto app = served_deals();
  // A file where the trials' folder goes: the trial can't make its copy.
  const fs::path trials = apps_->data() / "trials";
  std::ofstream(trials) << "in the way";
  auto got = add(app, "add_status", "ALTER TABLE deals ADD COLUMN status TEXT;");
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.value["written"], false);
  const std::string error = got.value["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with(trials.string() + ": ")) << error;
  EXPECT_EQ(migration_files(app).size(), 2u);
}

TEST_F(Migrations, ATrialThatDoesntEndIsStopped) {
  auto app = served_deals();
  set_trial_deadline(std::chrono::milliseconds(300));
  auto got = add(app, "forever",
                 "CREATE TABLE n (i INTEGER);\n"
                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) "
                 "INSERT INTO n SELECT i FROM c;");
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.value["written"], false);
  const std::string error = got.value["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("migrations/0003_forever.sql, line 2")) << error;
  EXPECT_NE(error.find("interrupted"), std::string::npos) << error;
  EXPECT_EQ(migration_files(app).size(), 2u);
  EXPECT_FALSE(trials_left());
  // The app's turn was handed back.
  EXPECT_FALSE(add(app, "next", "ALTER TABLE deals ADD COLUMN next TEXT;").failed);
}

TEST_F(Migrations, ASensitiveFieldCantBeRead) {
  const std::string refused =
      "this migration reads `deals.margin`, a sensitive field: an agent's migration may not, since "
      "it could copy it where AI models read (ALTER TABLE ADD, DROP or RENAME COLUMN keep its data "
      "in place)";
  auto check = [&](const local::LocalApp& app) {
    for (const char* sql : {"UPDATE deals SET notes = margin;",
                            "CREATE TABLE copied AS SELECT id, margin FROM deals;",
                            "INSERT INTO people (id, name) SELECT id, margin FROM deals;"}) {
      auto got = add(app, "copy", sql);
      EXPECT_TRUE(got.failed) << sql;
      EXPECT_NE(got.value["error"].get<std::string>().find(refused), std::string::npos)
          << got.value["error"];
    }
    EXPECT_EQ(migration_files(app).size(), 2u);
    // The same table, its other fields read: taken.
    auto got = add(app, "fine", "UPDATE deals SET notes = title;");
    EXPECT_FALSE(got.failed) << vc::json::dump(got.value);
  };
  check(served_deals());
  // A model that isn't valid keeps its marks, and so does the guard.
  auto broken = served_deals("Broken");
  auto document = vc::json::parse(testing::deals_model);
  (*document)["access"]["signedIn"] = "nobody-has-this-role";
  put(*store_of(broken), "app.json", document->dump(2));
  ASSERT_FALSE(valid_model(*store_of(broken)));
  check(broken);
}

// The field taken out of the model, its column still holds the values
// entered under the mark: a migration still may not copy them.
TEST_F(Migrations, AColumnStaysGuardedWhenItsMarkedFieldLeavesTheModel) {
  auto app = served_deals();
  auto removed = outcome(
      "update_app_model",
      args({{"app", app.id},
            {"patch", *vc::json::parse(
                          R"([{"op": "remove", "path": "/data/tables/deals/fields/margin"}])")}}));
  ASSERT_FALSE(removed.failed) << vc::json::dump(removed.value);
  auto got = add(app, "copy", "UPDATE deals SET notes = margin;");
  EXPECT_TRUE(got.failed);
  EXPECT_NE(got.value["error"].get<std::string>().find("this migration reads `deals.margin`, a "
                                                       "sensitive field"),
            std::string::npos)
      << got.value["error"];
  // Nor may a rename take the column out from under its guard.
  auto renamed = add(app, "rename", "ALTER TABLE deals RENAME COLUMN margin TO kept;");
  EXPECT_TRUE(renamed.failed);
  EXPECT_NE(renamed.value["error"].get<std::string>().find(
                "renaming `deals.margin`, a sensitive field, is refused"),
            std::string::npos)
      << renamed.value["error"];
  EXPECT_EQ(migration_files(app).size(), 2u);
}

TEST_F(Migrations, TwoCallsAtOnceGetTwoNumbers) {
  auto app = served_deals();
  const Value first =
      args({{"app", app.id}, {"name", "one"}, {"sql", "ALTER TABLE deals ADD COLUMN a TEXT;"}});
  const Value second =
      args({{"app", app.id}, {"name", "two"}, {"sql", "ALTER TABLE deals ADD COLUMN b TEXT;"}});
  std::vector<vc::runtime::Task<std::optional<mcp::Outcome>>> tasks;
  tasks.push_back(mcp::call_tool(*context(), "add_migration", first, mcp::Who::Agent));
  tasks.push_back(mcp::call_tool(*context(), "add_migration", second, mcp::Who::Agent));
  std::vector<std::string> written;
  for (auto& got : all_at_once(std::move(tasks))) {
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->failed) << vc::json::dump(got->value);
    written.push_back(got->value["written"].get<std::string>());
  }
  std::sort(written.begin(), written.end());
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(written[0].starts_with("migrations/0003_")) << written[0];
  EXPECT_TRUE(written[1].starts_with("migrations/0004_")) << written[1];
  EXPECT_EQ(applied(app).size(), 4u);
  auto listed = answered("list_migrations", args({{"app", app.id}}));
  EXPECT_TRUE(listed.value["error"].is_null()) << listed.value["error"];
}

TEST_F(Migrations, AnApplyThatFailsAfterItsTrialTakesTheFileOut) {
  auto app = served_deals();
  exec(app, "INSERT INTO deals (id, title) VALUES ('d1', 'Same');");
  // A clashing row arrives between the trial and the apply.
  set_after_trial([](vc::store::Store& store) {
    auto wrote =
        store.sqlite().write([](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
          auto r = c.exec("INSERT INTO deals (id, title) VALUES ('d2', 'Same');");
          if (!r.ok()) return vc::err(vc::store::Error::from(r.error()));
          return {};
        });
    EXPECT_TRUE(wrote);
  });
  const std::string text = refusal(
      "add_migration", args({{"app", app.id},
                             {"name", "unique_title"},
                             {"sql", "CREATE UNIQUE INDEX deals_title ON deals (title);"}}));
  EXPECT_NE(text.find("migrations/0003_unique_title.sql"), std::string::npos) << text;
  EXPECT_NE(text.find("UNIQUE"), std::string::npos) << text;
  set_after_trial(nullptr);
  EXPECT_EQ(migration_files(app).size(), 2u);
  auto listed = answered("list_migrations", args({{"app", app.id}}));
  EXPECT_FALSE(listed.failed);
  EXPECT_EQ(listed.value["migrations"].size(), 2u);
  // The app opens again: no pending migration that can't be applied.
  run(apps_->stop(app.id));
  serve(app.id);
  EXPECT_EQ(applied(app).size(), 2u);
  EXPECT_FALSE(trials_left());
}

TEST_F(Migrations, ACallerThatLeavesOnceTheFileIsWrittenStillHasItApplied) {
  auto app = served_deals();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  set_after_trial([&entered, released](vc::store::Store&) {
    entered.set_value();
    released.wait();
  });
  const Value arguments =
      args({{"app", app.id}, {"name", "late"}, {"sql", "ALTER TABLE deals ADD COLUMN late TEXT;"}});
  boost::asio::cancellation_signal stop;
  std::promise<std::optional<mcp::Outcome>> ended;
  boost::asio::co_spawn(
      runtime_.executor(), mcp::call_tool(*context(), "add_migration", arguments, mcp::Who::Agent),
      boost::asio::bind_cancellation_slot(
          stop.slot(), [&ended](std::exception_ptr, std::optional<mcp::Outcome> got) {
            ended.set_value(std::move(got));
          }));
  entered.get_future().wait();
  // The caller leaves while the write and the apply wait.
  std::promise<void> emitted;
  boost::asio::post(runtime_.executor(), [&] {
    stop.emit(boost::asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  release.set_value();
  // The call itself ended without the answer.
  EXPECT_FALSE(ended.get_future().get());
  // The turn comes back only once the apply has ended.
  { auto held = run(apps_->model_turn(app.id)->take()); }
  set_after_trial(nullptr);
  EXPECT_EQ(applied(app).back(), "0003_late.sql");
  EXPECT_TRUE(store_of(app)->definition_file("migrations/0003_late.sql").value());
  EXPECT_TRUE(store_of(app)->schema()->table("deals")->columns.back().name == "late");
}

TEST_F(Migrations, TheListingSaysWhyTheFilesCantBeApplied) {
  auto app = served_deals();
  auto listed = answered("list_migrations", args({{"app", app.id}}));
  EXPECT_FALSE(listed.failed);
  EXPECT_EQ(vc::json::dump(listed.value),
            R"({"migrations":[{"file":"0001_init.sql","applied":true},)"
            R"({"file":"0002_deals.sql","applied":true}],"error":null})");
  // An applied file edited afterwards still reads applied.
  put(*store_of(app), "migrations/0002_deals.sql",
      std::string(testing::deals_tables) + "-- edited\n");
  listed = answered("list_migrations", args({{"app", app.id}}));
  EXPECT_TRUE(listed.failed);
  EXPECT_EQ(listed.value["migrations"][1]["applied"], true);
  EXPECT_EQ(
      listed.value["error"],
      "migrations/0002_deals.sql was changed after it was applied: undo the change, and add a "
      "new migration instead");
  // A file whose name isn't a migration's: nothing listed, the naming failure.
  put(*store_of(app), "migrations/0002_deals.sql", testing::deals_tables);
  put(*store_of(app), "migrations/3_bad.sql", "SELECT 1;");
  listed = answered("list_migrations", args({{"app", app.id}}));
  EXPECT_TRUE(listed.failed);
  EXPECT_EQ(listed.value["migrations"], Value::array());
  EXPECT_NE(listed.value["error"].get<std::string>().find("3_bad.sql"), std::string::npos)
      << listed.value["error"];
  // The same failure refuses a new migration.
  EXPECT_EQ(refusal("add_migration", args({{"app", app.id}, {"name", "x"}, {"sql", "SELECT 1;"}})),
            listed.value["error"].get<std::string>());
}

TEST_F(Migrations, TheSchemaBesideTheModel) {
  auto app = served_deals();
  auto got = answered("describe_schema", args({{"app", app.id}}));
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(keys(got.value), (std::vector<std::string>{"tables", "migrations", "modelProblems"}));
  for (const auto& name : keys(got.value["tables"])) {
    EXPECT_FALSE(name.starts_with("_velmo_") || name.starts_with("sqlite_")) << name;
  }
  EXPECT_TRUE(got.value["tables"].contains("deals"));
  EXPECT_EQ(got.value["migrations"],
            *vc::json::parse(
                R"([{"number":1,"file":"0001_init.sql"},{"number":2,"file":"0002_deals.sql"}])"));
  EXPECT_EQ(got.value["modelProblems"], Value::array());
  // A field the database lacks.
  auto document = *vc::json::parse(testing::deals_model);
  document["data"]["tables"]["deals"]["fields"]["stage"] =
      *vc::json::parse(R"({"type": "text", "label": "Stage"})");
  put(*store_of(app), "app.json", document.dump(2));
  got = answered("describe_schema", args({{"app", app.id}}));
  ASSERT_EQ(got.value["modelProblems"].size(), 1u) << got.value["modelProblems"];
  EXPECT_EQ(got.value["modelProblems"][0]["path"], "/data/tables/deals/fields/stage");
  // A model that isn't valid: its own problems are not this tool's.
  document["access"]["signedIn"] = "nobody-has-this-role";
  put(*store_of(app), "app.json", document.dump(2));
  got = answered("describe_schema", args({{"app", app.id}}));
  EXPECT_EQ(got.value["modelProblems"], Value::array());
  EXPECT_TRUE(got.value["tables"].contains("deals"));
}

}  // namespace
}  // namespace api::tools
