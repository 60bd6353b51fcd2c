// The local apps without serving: construction, the hooks' first-wins rule,
// paths derived from ids (hostile ones included), finding apps by id or
// file, views with grants and trial copies, and the assistant's settings.

#include "api/local/apps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "../served.hpp"
#include "velmo_core/fleet/appfile.hpp"

namespace api::local {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;

// The parent folders come first because ofstream creates none. The stream is a temporary, closed
// at the end of the statement, so the next line of a test already finds the whole content on disk.
void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Each test gets its own fixture, so its own temporary folder. App files go directly in that
// folder and the registry's files in "data" under it, which keeps the two apart when a test lists
// or compares paths.
class AppsTest : public ::testing::Test {
 protected:
  std::shared_ptr<LocalApps> make() {
    auto made = LocalApps::make(data());
    EXPECT_TRUE(made) << made.error();
    // EXPECT_TRUE records a failure without leaving the function, so a failed start still has to
    // return something: null.
    return made ? *made : nullptr;
  }
  // Only names the folder and doesn't create it; the test of an empty start relies on that.
  fs::path data() const { return dir_.path() / "data"; }
  void forget_trial(LocalApps& apps, std::string id) {
    // Runs the coroutine to its end, so a caller can look at the files on the very next line.
    auto done = vc::runtime::block_on(runtime_, apps.forget_trial(std::move(id)));
    EXPECT_TRUE(done) << done.error().text;
  }
  fs::path new_file(const std::string& name) {
    auto path = dir_.path() / (name + ".velmodb");
    auto made = vc::appfile::create(path, name);
    EXPECT_TRUE(made) << made.error();
    // Registered paths are compared with this one, and the registry keeps canonical paths.
    // canonical needs an existing file, so it comes after the create.
    return fs::canonical(path);
  }
  vc::runtime::Runtime runtime_;
  testing::TempDir dir_;
};

TEST_F(AppsTest, AMissingDataFolderGivesAnEmptyStartAndCreatesNothing) {
  // Two instances over the same folder: their keys must differ, so a key belongs to the instance
  // and isn't derived from the folder.
  auto a = make(), b = make();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->views().empty());
  EXPECT_TRUE(std::regex_match(a->studio_key(), std::regex("[0-9a-f]{64}")));
  EXPECT_NE(a->studio_key(), b->studio_key());
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(AppsTest, ADamagedFileStopsTheStartWithItsPath) {
  for (const char* name : {"apps.json", "grants.json"}) {
    // A fresh folder for each name, so the other file is absent and the error can only come from
    // this one.
    testing::TempDir dir;
    put(dir.path() / name, "{\"not\": ");
    auto made = LocalApps::make(dir.path());
    ASSERT_FALSE(made) << name;
    // Only the path prefix is fixed; the parser's own words after it are free to change.
    EXPECT_TRUE(made.error().starts_with((dir.path() / name).string() + ": ")) << made.error();
  }
}

TEST_F(AppsTest, TheFirstHookWins) {
  auto apps = make();
  apps->set_ui_dir("/first");
  apps->set_ui_dir("/second");
  int which = 0;
  apps->set_account([&which]() -> http::Task<vc::Result<vc::json::Value, std::string>> {
    which = 1;
    co_return vc::json::Value("first");
  });
  apps->set_account([&which]() -> http::Task<vc::Result<vc::json::Value, std::string>> {
    which = 2;
    co_return vc::json::Value("second");
  });
  vc::runtime::Runtime runtime;
  // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame, so the
  // hook has to stay alive until block_on returns. Holding it in a local does that.
  auto account = apps->account();
  ASSERT_TRUE(account);
  auto got = vc::runtime::block_on(runtime, (*account)());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "first");
  // Had the second hook run after the first, this would be 2 even with the right value returned.
  EXPECT_EQ(which, 1);
}

TEST_F(AppsTest, AnIdIsOnePathComponentWhateverItHolds) {
  auto apps = make();
  struct Case {
    std::string id;
    std::string component;
  };
  // A percent sign is itself encoded, so the id "%2F" gives "%252F" and can't collide with the
  // "%2F" that a slash gives. For the same reason the bare "%" of the empty id is free for it
  // alone. "." and ".." are encoded whole because they name folders, while "..." is an ordinary
  // name and stays. The id with a NUL needs its length, 3, or the string would end at "a".
  const Case cases[] = {
      {"abc123", "abc123"}, {"../x", "..%2Fx"}, {"a/b/c", "a%2Fb%2Fc"},
      {"50%", "50%25"},     {"", "%"},          {".", "%2E"},
      {"..", "%2E%2E"},     {"...", "..."},     {std::string("a\0b", 3), "a%00b"},
      {"%2F", "%252F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(component(c.id), c.component);
    EXPECT_EQ(apps->data_dir(c.id), data() / "apps" / c.component);
    EXPECT_EQ(apps->trial_path(c.id), data() / "trials" / (c.component + ".velmodb"));
    // parent_path works on the text alone: a slash left in "a/b/c" would make the parent apps/a/b
    // and fail here. A plain ".." would pass, and only the exact comparison above catches that
    // one.
    EXPECT_EQ(apps->data_dir(c.id).parent_path(), data() / "apps");
  }
  // A hostile id read back from apps.json never reaches outside the folder.
  put(data() / "x.velmodb", "keep");
  // The trial copy lies under its encoded name, while trials/../x.velmodb would be the "keep" file
  // above. Forgetting the trial must delete the first and leave the second.
  put(data() / "trials" / "..%2Fx.velmodb", "trial");
  EXPECT_TRUE(apps->trying("../x"));
  forget_trial(*apps, "../x");
  EXPECT_TRUE(fs::exists(data() / "x.velmodb"));
  EXPECT_FALSE(apps->trying("../x"));
}

TEST_F(AppsTest, FindingByIdOrFileAndThePathOfAnUnlistedFile) {
  auto apps = make();
  auto shop = new_file("shop");
  // The outer dereference opens what block_on gives, the inner result is the one from add.
  auto app = *vc::runtime::block_on(runtime_, apps->add(shop));
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(apps->find(app->id)->path, shop);
  EXPECT_EQ(apps->find(shop.string())->id, app->id);
  // Relative paths are read from the working folder, given back at the end.
  struct Back {
    // Read when `back` is declared, so the declaration must come before the change of folder. The
    // destructor also runs when an ASSERT leaves the test early; the working folder belongs to the
    // whole process and would otherwise leak into later tests.
    fs::path was = fs::current_path();
    ~Back() { fs::current_path(was); }
  } back;
  fs::current_path(dir_.path());
  EXPECT_EQ(apps->find("shop.velmodb")->id, app->id);
  // 13 counts "shop", the NUL and ".velmodb" (4 + 1 + 8). The query must not be cut at the NUL,
  // and the message shows it as \0.
  EXPECT_EQ(apps->find(std::string("shop\0.velmodb", 13)).error(),
            "no app \"shop\\0.velmodb\": give an app's id or file, and open the file in the "
            "desktop app first");
  EXPECT_EQ(apps->find("say \"hi\"").error(),
            "no app \"say \\\"hi\\\"\": give an app's id or file, and open the file in the "
            "desktop app first");

  auto loose = new_file("loose");
  auto rel = fs::path("loose.velmodb");
  // An existing file that isn't listed comes back just as it was given, still relative; a listed
  // id gives the registered path. A file that doesn't exist is refused.
  EXPECT_EQ(*apps->path(rel.string()), rel);
  EXPECT_EQ(*apps->path(app->id), shop);
  EXPECT_FALSE(apps->path((dir_.path() / "none.velmodb").string()));
  EXPECT_TRUE(apps->get(app->id));
  EXPECT_FALSE(apps->get("nobody"));
}

TEST_F(AppsTest, ViewsCountGrantsAndSeeTrialCopies) {
  auto apps = make();
  auto app = **vc::runtime::block_on(runtime_, apps->add(new_file("shop")));
  fs::create_directories(dir_.path() / "a");
  fs::create_directories(dir_.path() / "b");
  // The grants are keyed by the app's id, which exists only after add, so the file is written
  // between two starts.
  put(data() / "grants.json", "{\"" + app.id + "\": [" +
                                  R"({"request": {"message": "a", "write": false}, "path": ")" +
                                  (dir_.path() / "a").string() + R"(", "name": "a"},)" +
                                  R"({"request": {"message": "b", "write": true}, "path": ")" +
                                  (dir_.path() / "b").string() + R"(", "name": "b"}]})");
  // Made again because grants.json is read at the start. The app is still listed, since add saved
  // it in the data folder.
  apps = make();
  // Not a database: the view only needs the file to be there.
  put(apps->trial_path(app.id), "copy");
  auto views = apps->views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].granted_folders, 2u);
  EXPECT_TRUE(views[0].trying);

  // Folders are revoked by their position in the list, so 0 takes "a" and leaves "b".
  ASSERT_TRUE(apps->revoke_folder(app.id, 0));
  EXPECT_EQ(apps->granted_folders(app.id).size(), 1u);
  forget_trial(*apps, app.id);
  views = apps->views();
  EXPECT_EQ(views[0].granted_folders, 1u);
  EXPECT_FALSE(views[0].trying);

  // Only the write-ahead log is left: it goes, nothing is reported.
  put(apps->trial_path(app.id).string() + "-wal", "log");
  forget_trial(*apps, app.id);
  EXPECT_FALSE(fs::exists(apps->trial_path(app.id).string() + "-wal"));

  ASSERT_TRUE(apps->mark_opened(app.id));
  EXPECT_TRUE(apps->views()[0].opened);
  EXPECT_EQ(apps->mark_opened("nobody").error(), "no such app");
}

TEST_F(AppsTest, CreatingRegistersOnlyANewFile) {
  auto apps = make();
  auto made = apps->create(dir_.path() / "new.velmodb", "New Shop");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->name, "New Shop");
  auto again = apps->create(dir_.path() / "new.velmodb", "Again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (dir_.path() / "new.velmodb").string() + " exists already");
  auto blank = apps->create(dir_.path() / "blank.velmodb", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "the app needs a name");
  // Neither the second create on the same path nor the nameless one was registered.
  EXPECT_EQ(apps->views().size(), 1u);
}

// Names in the words of the system, and a refused create leaves no file,
// hidden or not, where it would have gone.
TEST_F(AppsTest, ARefusedCreateSaysWhyAndLeavesNothingBehind) {
  // A folder of its own, so that the listing at the end holds neither the data folder nor the odd
  // one.
  const fs::path root = dir_.path() / "files";
  fs::create_directories(root / "sub");
  put(root / "plain.txt", "text");
  // The byte 0xff never occurs in UTF-8, so this name can't be written as text in the registry.
  const fs::path odd = dir_.path() / "odd\xff";
  fs::create_directories(odd);
  fs::create_directory_symlink(odd, root / "link");
  const std::string r = root.string();
  struct Case {
    fs::path path;
    std::string error;
  };
  // In the last case the bad byte appears in the message as U+FFFD, which keeps the message itself
  // valid UTF-8.
  const Case cases[] = {
      {root / "nowhere" / "shop.velmodb", r + "/nowhere: no such folder"},
      {root / "plain.txt" / "shop.velmodb", r + "/plain.txt: not a folder"},
      // `velmocli new sub/`: the extension alone, after the folder.
      {root / "sub" / ".velmodb", r + "/sub/.velmodb: an app is a .velmodb file"},
      {root / "shop.db", r + "/shop.db: an app is a .velmodb file"},
      {root / "sh\xffop.velmodb", r + "/sh\uFFFDop.velmodb: the path isn't UTF-8 text"},
  };
  auto apps = make();
  for (const auto& c : cases) {
    auto made = apps->create(c.path, "Shop");
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error(), c.error) << c.path;
  }
  // Only the list can tell this one, once the file is made: the file goes.
  auto linked = apps->create(root / "link" / "shop.velmodb", "Shop");
  // The path as given is clean UTF-8 and passes the early checks; only the resolved one goes
  // through the odd folder. The create must then undo the file it has made there.
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("the path isn't UTF-8 text"), std::string::npos) << linked.error();
  EXPECT_TRUE(fs::is_empty(odd));
  EXPECT_TRUE(fs::is_empty(root / "sub"));
  std::vector<std::string> left;
  // The iterator gives entries in no fixed order, hence the sort, and includes hidden ones, so a
  // leftover temporary file would show.
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"link", "plain.txt", "sub"}));
  EXPECT_TRUE(apps->views().empty());
}

TEST_F(AppsTest, TheAssistantsSettingsFollowTheSessionAndTheCloudRecord) {
  const vc::builtins::StudioSession session{"https://gateway.example//", "id-token"};
  struct Case {
    const char* what;
    std::optional<std::string> cloud;  // the file's content, none for no file
    std::optional<std::string> app;
  };
  // A record that is missing, unreadable or of the wrong type means no app rather than an error:
  // the settings are still made, without it.
  const Case cases[] = {
      {"no cloud.json", std::nullopt, std::nullopt},
      {"a string app", R"({"app": "cloud-7"})", "cloud-7"},
      {"a number app", R"({"app": 7})", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"an array", R"(["app"])", std::nullopt},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (c.cloud) put(dir.path() / "cloud.json", *c.cloud);
    EXPECT_EQ(cloud_app(dir.path()), c.app) << c.what;
    // Without a session there are no settings, even when the cloud record names an app.
    EXPECT_FALSE(session_settings(std::nullopt, dir.path())) << c.what;
    auto s = session_settings(session, dir.path());
    ASSERT_TRUE(s) << c.what;
    // Both trailing slashes are gone, so a path can be appended with its own.
    EXPECT_EQ(s->base, "https://gateway.example");
    EXPECT_EQ(s->bearer, "id-token");
    EXPECT_EQ(s->app, c.app) << c.what;
  }
}

TEST(AgentSettings, EffortAndTokenLimitFromTheEnvironment) {
  struct Case {
    const char* effort;
    const char* limit;
    std::string want_effort;
    std::optional<std::uint64_t> want_limit;
  };
  // A blank effort counts as unset and gives "high". The limit must be a whole unsigned number:
  // "12k" isn't read as 12, "-5" doesn't wrap round to a huge value, and one too large for 64 bits
  // is dropped, not clamped.
  const Case cases[] = {
      {nullptr, nullptr, "high", std::nullopt},
      {"low", "12000", "low", 12000},
      {"  ", "12k", "high", std::nullopt},
      {"", "-5", "high", std::nullopt},
      {"max", "99999999999999999999999", "max", std::nullopt},
  };
  for (const Case& c : cases) {
    // The environment outlives a case, so a null has to unset what the case before it left.
    if (c.effort)
      ::setenv("VELMO_AGENT_EFFORT", c.effort, 1);
    else
      ::unsetenv("VELMO_AGENT_EFFORT");
    if (c.limit)
      ::setenv("VELMO_AGENT_TOKEN_LIMIT", c.limit, 1);
    else
      ::unsetenv("VELMO_AGENT_TOKEN_LIMIT");
    auto s = agent::Settings::from_session("https://g/", "t");
    EXPECT_EQ(s.effort, c.want_effort) << (c.effort ? c.effort : "unset");
    EXPECT_EQ(s.token_limit, c.want_limit) << (c.limit ? c.limit : "unset");
    EXPECT_FALSE(s.app);
  }
  ::unsetenv("VELMO_AGENT_EFFORT");
  ::unsetenv("VELMO_AGENT_TOKEN_LIMIT");
}

TEST_F(AppsTest, TheSessionIsReplacedWhole) {
  auto apps = make();
  EXPECT_FALSE(apps->agent_session());
  // Unlike the hooks, the last call counts here, and nullopt clears the session.
  apps->set_agent_session(vc::builtins::StudioSession{"https://g", "t"});
  EXPECT_EQ(apps->agent_session()->token, "t");
  apps->set_agent_session(std::nullopt);
  EXPECT_FALSE(apps->agent_session());
}

TEST(InALine, ProblemsJoinedWithTheirPaths) {
  EXPECT_EQ(in_a_line({}), "");
  // A problem without a path gets no ": " in front, and "; " stands only between problems.
  EXPECT_EQ(in_a_line({{"", "the app has no tables"}, {"/data/tables/x", "needs a field"}}),
            "the app has no tables; /data/tables/x: needs a field");
}

}  // namespace
}  // namespace api::local
