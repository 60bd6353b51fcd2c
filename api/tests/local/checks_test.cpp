// The whole-app check on real app files, registered or not, served or not:
// the database's migrations and tables (after pending migrations, on a
// preview copy the own file never sees) and secrets with and without a vault.

#include "local_fixture.hpp"
#include "velmo_core/store/memory_vault.hpp"

namespace api::local::testing {
namespace {

using vc::check::Problem;
using vc::check::Severity;

constexpr const char* firecrawl = "FIRECRAWL_API_KEY";

// The helpers change an app file through a store of their own and then look at what the check
// reports about it.
class ChecksTest : public LocalAppsTest {
 protected:
  // A failed check is recorded and gives an empty list, so tests that expect an error call
  // apps_->check themselves.
  std::vector<Problem> check(const std::string& query) {
    auto r = run(apps_->check(query));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<Problem>{};
  }
  // The app's script uses the web service, which needs FIRECRAWL_API_KEY.
  static void use_web(Store& store) {
    // The whole model is read, changed and written back, so it must still parse when this is
    // called.
    auto model = model_of(store);
    model["scripts"]["clear_done"]["services"] = {"web"};
    put_model(store, model);
  }
  // Keeps one file's problems in their order, so a test can count them without regard to the
  // others.
  static std::vector<Problem> on(const std::vector<Problem>& all, const std::string& file) {
    std::vector<Problem> out;
    for (const auto& p : all)
      if (p.file == file) out.push_back(p);
    return out;
  }
  static bool mentions(const std::vector<Problem>& all, const std::string& word) {
    for (const auto& p : all)
      if (p.message.find(word) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ChecksTest, AGoodAppHasNoProblem) {
  auto app = add("Shop");
  EXPECT_EQ(check(app.id), std::vector<Problem>{});
  // The same file again while it is served: the answer must not depend on who has it open.
  serve(app.id);
  EXPECT_EQ(check(app.id), std::vector<Problem>{});
}

TEST_F(ChecksTest, QueriesThatNameNoApp) {
  auto old = folder_app("old");
  auto app = add("Shop");
  auto unknown = run(apps_->check("nope"));
  ASSERT_FALSE(unknown);
  // Compared with what path() says, so both refuse an unknown query in the same words.
  EXPECT_EQ(unknown.error(), apps_->path("nope").error());
  // A registered app of before, not served.
  EXPECT_EQ(run(apps_->check(old.id)).error(), "File not found: " + old.path.string());
  // A registered file that is gone.
  fs::remove(app.path);
  EXPECT_EQ(run(apps_->check(app.id)).error(), "File not found: " + app.path.string());
  // SQLite creates a missing file by default when it opens one; the check must not bring the app
  // back as an empty database.
  EXPECT_FALSE(fs::exists(app.path));
}

TEST_F(ChecksTest, SecretsCountInTheVaultOrTheFile) {
  auto app = add("Shop");
  use_web(*open(app.path));
  auto vault = std::make_shared<vc::store::assignments::MemoryVault>();
  // Every app gets this same vault by shared pointer, so the secret set further down is seen
  // without setting the hook again.
  apps_->set_vaults([vault](const std::string&) { return vault; });
  // Set nowhere: one warning on app.json, whether served or not.
  auto unset = on(check(app.id), "app.json");
  ASSERT_EQ(unset.size(), 1u);
  EXPECT_EQ(unset[0].severity, Severity::warning);
  EXPECT_NE(unset[0].message.find(firecrawl), std::string::npos) << unset[0].message;
  ASSERT_TRUE(vault->set(firecrawl, "fc-1"));
  EXPECT_TRUE(check(app.id).empty());
  serve(app.id);
  EXPECT_TRUE(check(app.id).empty());
}

TEST_F(ChecksTest, AnUnregisteredFileIsCheckedWithoutAVault) {
  const fs::path path = dir_.path() / "loose.velmodb";
  ASSERT_TRUE(vc::appfile::create(path, "Loose"));
  use_web(*open(path));
  auto vault = std::make_shared<vc::store::assignments::MemoryVault>();
  ASSERT_TRUE(vault->set(firecrawl, "in the vault"));
  apps_->set_vaults([vault](const std::string&) { return vault; });
  // The vault does hold the secret, yet the warning stays: a file that isn't registered gets no
  // vault. Only the secret stored in the file itself clears it.
  EXPECT_EQ(on(check(path.string()), "app.json").size(), 1u);
  plain_secret(*open(path), firecrawl, "in the file");
  EXPECT_TRUE(check(path.string()).empty());
}

// The tables are compared after the migrations that wait, on a copy.
TEST_F(ChecksTest, APendingMigrationIsPreviewedAndTheOwnFileKeepsItsTables) {
  auto app = add("Shop");
  {
    auto own = open(app.path);
    put(*own, "migrations/0002_notes.sql", "ALTER TABLE tasks ADD COLUMN notes TEXT;\n");
    auto model = model_of(*own);
    // The model already has the column that only the waiting migration adds, so the two agree only
    // if the check applies 0002 before comparing.
    model["data"]["tables"]["tasks"]["fields"]["notes"] = {{"type", "text"}, {"label", "Notes"}};
    put_model(*own, model);
  }
  EXPECT_TRUE(on(check(app.id), "app.json").empty());
  // Opened again after the check: no "notes" column, and 0001 is still the one migration applied.
  auto own = open(app.path);
  const auto schema = own->schema();
  for (const auto& c : schema->tables.at("tasks").columns) EXPECT_NE(c.name, "notes");
  EXPECT_EQ(own->applied_migrations()->size(), 1u);
}

TEST_F(ChecksTest, AColumnNoMigrationMakesIsAnErrorOnTheModel) {
  auto app = add("Shop");
  {
    auto own = open(app.path);
    auto model = model_of(*own);
    // The same change to the model as in the preview test, but with no migration waiting, so
    // nothing can supply the column.
    model["data"]["tables"]["tasks"]["fields"]["notes"] = {{"type", "text"}, {"label", "Notes"}};
    put_model(*own, model);
  }
  auto problems = on(check(app.id), "app.json");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].severity, Severity::error);
  // The problem is placed by its path inside the model, at the start of the message, not by a
  // line.
  EXPECT_EQ(problems[0].line, std::nullopt);
  EXPECT_TRUE(problems[0].message.starts_with("/data/tables/tasks")) << problems[0].message;
}

TEST_F(ChecksTest, AnEditedAppliedMigrationIsReported) {
  auto app = add("Shop");
  // 0001 has already run, so its new text differs from what was applied. Rebuilding the tables
  // from this text would leave only id and raise problems on app.json as well.
  put(*open(app.path), "migrations/0001_init.sql", "CREATE TABLE tasks (id TEXT PRIMARY KEY);\n");
  auto problems = check(app.id);
  EXPECT_EQ(on(problems, "migrations/0001_init.sql").size(), 1u);
  // The tables compared are the database's own: it still has every column.
  EXPECT_TRUE(on(problems, "app.json").empty());
}

TEST_F(ChecksTest, AModelThatDoesntParseGivesTheDefinitionsProblemsOnly) {
  auto app = add("Shop");
  // Done before the model is broken, since it has to parse it. The missing secret would give a
  // warning if the check went on past the model.
  use_web(*open(app.path));
  put(*open(app.path), "app.json", "{ not json");
  auto problems = check(app.id);
  ASSERT_FALSE(problems.empty());
  EXPECT_FALSE(mentions(problems, firecrawl));
  EXPECT_FALSE(mentions(problems, "/data/tables"));
}

TEST(CheckProblems, ModelProblemsBecomeErrorsOnTheModel) {
  struct Case {
    vc::model::Problem in;
    std::string message;
  };
  // With a path the message is "path: text"; with an empty one it is the text alone, without a
  // leading colon.
  for (const auto& c :
       std::vector<Case>{{{"/data/tables/a", "no table"}, "/data/tables/a: no table"},
                         {{"", "no model"}, "no model"}}) {
    auto out = check_problems({c.in});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Problem::error("app.json", std::nullopt, c.message));
  }
}

}  // namespace
}  // namespace api::local::testing
