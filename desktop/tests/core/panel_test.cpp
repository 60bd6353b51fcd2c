// The studio panel's requests through the real POST /api/dev/studio of a
// served app, with the studio key and the hook the set-up installs, the
// questions answered by the fake shell; the dispatch's names, the readers'
// whole numbers, and the panel's files.

#include "desktop/account/tokens.hpp"
#include "desktop/cloud/link.hpp"
#include "desktop/panel/ask.hpp"
#include "desktop/panel/files.hpp"
#include "desktop/panel/history.hpp"
#include "desktop/panel/views.hpp"
#include "desktop_fixture.hpp"
#include "velmo_core/store/store.hpp"

namespace desktop::testing {
namespace {

using panel::Json;
using shell::DialogAnswer;

// The number is the place of the chosen button. The version question shows {"Create version",
// "Cancel"}, so 0 agrees and 1 declines.
constexpr DialogAnswer agree{0};
constexpr DialogAnswer decline{1};

// What the route answered: its status and its body as JSON.
struct Asked {
  // Stays 0 when the request could not be sent, a value that none of the expected statuses
  // matches.
  int status = 0;
  Json body;
};

// A test scripts the answers for the fake shell's dialogs, posts a command over HTTP to the served
// app, then checks three sides: the JSON that came back, the dialogs the shell recorded, and the
// store or data folder behind the app. Answers have to be scripted before the request that asks,
// because the request waits for the dialog's result.
class PanelTest : public DesktopTest {
 protected:
  // The order matters: the state has to exist before an app can be listed, the listing gives the
  // id to serve, and serving gives the address that post() builds on.
  void SetUp() override {
    start();
    ASSERT_TRUE(eventually([&] { return state_of(*shell_) != nullptr; }));
    id_ = listed_app("shop.velmodb", "Shop");
    serve_again();
    auto client = vc::http::Client::make(vc::runtime::shared());
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  // Serves the app and keeps only its address.
  void serve_again() {
    auto served = run(desktop().apps->serve(id_));
    ASSERT_TRUE(served) << served.error();
    url_ = served->url;
  }

  // Without a key the app's real studio key goes along. A test passes its own to see the request
  // turned away.
  Asked post(const Json& request, std::optional<std::string> key = std::nullopt) {
    vc::http::Request r;
    r.method = "POST";
    // The address of the served app ends in a slash, so the route is appended without one.
    r.url = url_ + "api/dev/studio";
    r.headers = {{"content-type", "application/json"},
                 {"x-velmo-studio", key.value_or(desktop().apps->studio_key())}};
    r.body = request.dump();
    auto sent = run(client_->send(std::move(r)));
    // An ASSERT can't be used in a function that returns a value, so the failure is recorded here
    // and the return below it ends the helper by hand.
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
    if (!sent) return {};
    // With exceptions turned off, a body that is not JSON becomes a discarded value, so the status
    // still reaches the test.
    return {sent->status, Json::parse(sent->body, nullptr, false)};
  }
  // The answer of a request that must succeed.
  Json ok(const Json& request) {
    // The request and the answer are both in the failure text, since many calls in a test share
    // this one check.
    auto a = post(request);
    EXPECT_EQ(a.status, 200) << request.dump() << " -> " << a.body.dump();
    return a.body;
  }
  // The sentence of a request that must fail.
  std::string failed(const Json& request) {
    auto a = post(request);
    // The status and the code are checked here for every refused command, which leaves the tests
    // to compare just the sentence.
    EXPECT_EQ(a.status, 412) << request.dump() << " -> " << a.body.dump();
    EXPECT_EQ(a.body.value("code", ""), "failed-precondition");
    return a.body.value("error", "");
  }
  static Json command(const std::string& name) { return Json{{"command", name}}; }
  // Asks for the running store at each call. Callers use the pointer within one expression and let
  // it go, so a test doesn't hold the store open while a trial starts or ends.
  std::shared_ptr<vc::store::Store> store() { return run(desktop().apps->running_store(id_)); }
  fs::path folder() { return desktop().apps->data_dir(id_); }
  // Empty when no dialog was shown. The last dialog has to be a message: std::get throws for
  // another kind.
  std::string last_message() {
    auto shown = shell_->dialogs();
    if (shown.empty()) return {};
    return std::get<shell::MessageDialog>(shown.back().dialog).text;
  }
  // Writes through the running store, so the change is a draft the panel sees at its next request.
  // A failed ASSERT here ends this helper, not the test that called it.
  void put_file(const std::string& path, const std::string& text) {
    auto wrote = store()->set_definition_file(path, text);
    ASSERT_TRUE(wrote) << wrote.error().message;
  }

  std::string id_;
  std::string url_;
  // Empty until SetUp makes the client, which can fail.
  std::optional<vc::http::Client> client_;
};

TEST_F(PanelTest, TheAppStateHasEveryKeyInOrder) {
  Json state = ok(command("app"));
  std::vector<std::string> keys;
  for (const auto& [k, _] : state.items()) keys.push_back(k);
  // This order is not alphabetical, so the check holds only while Json keeps its keys in the order
  // they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "trying", "version", "changed",
                                            "cloud", "behind", "migrations", "migrationsError",
                                            "panel"}));
  EXPECT_EQ(state["id"], id_);
  EXPECT_EQ(state["name"], "Shop");
  EXPECT_EQ(state["path"], desktop().apps->get(id_)->path.string());
  EXPECT_EQ(state["trying"], false);
  EXPECT_TRUE(state["version"].is_null());
  EXPECT_EQ(state["changed"], true);  // no version yet: everything is a draft change
  EXPECT_TRUE(state["cloud"].is_null());
  EXPECT_EQ(state["behind"], false);
  EXPECT_EQ(state["migrations"], Json::array());
  EXPECT_TRUE(state["migrationsError"].is_null());
  EXPECT_EQ(state["panel"], true);
  // "No version" recorded as seen.
  EXPECT_EQ(text_of(folder() / "seen.json"), R"({"version":null})");
}

TEST_F(PanelTest, AnAppOnTheCloudIsBehindOnlyWhenItsDefinitionMoved) {
  // The link is written straight into the data folder: no publishing happens in this test.
  ASSERT_TRUE(cloud::save(folder(), cloud::Link{"c/1", "https://shop.example/"}));
  // No record of what was published: not behind.
  Json state = ok(command("app"));
  // The slash in the id is escaped, so c/1 becomes c%2F1 and stays one segment of the page's path.
  EXPECT_EQ(state["cloud"],
            (Json{{"url", "https://shop.example/"},
                  {"page", velmo::VELMO().console() + "/admin/apps/c%2F1"}}));
  EXPECT_EQ(state["behind"], false);
  auto files = store()->definition();
  ASSERT_TRUE(files);
  // Records the present definition as the published one. The two are equal until the new script
  // below makes them differ.
  write_text(folder() / "cloud-published.json", vc::model::to_json(*files).dump());
  EXPECT_EQ(ok(command("app"))["behind"], false);
  put_file("scripts/new.js", "// new");
  EXPECT_EQ(ok(command("app"))["behind"], true);
}

TEST_F(PanelTest, VersionsAreMadeAskedAndListedNewestFirst) {
  // The first version may be made without changes: asked with the list.
  shell_->script_answers({decline});
  // Declining is a success with null as its answer, not a failure.
  EXPECT_TRUE(ok(command("createVersion")).is_null());
  EXPECT_TRUE(last_message().starts_with("Create a new version of Shop?\n\n")) << last_message();
  shell_->script_answers({agree});
  Json first = ok(command("createVersion"));
  EXPECT_EQ(first["number"], 1);
  // The first version was allowed with nothing edited because there was none to compare with. Now
  // version 1 equals the draft, so the same request is refused.
  EXPECT_EQ(failed(command("createVersion")), "Nothing changed since the latest version.");
  const auto asked = shell_->dialogs().size();
  put_file("scripts/extra.js", "// more");
  shell_->script_answers({agree});
  EXPECT_EQ(ok(command("createVersion"))["number"], 2);
  // One dialog more than before: the question is asked once for a version.
  EXPECT_EQ(shell_->dialogs().size(), asked + 1);
  auto shown = std::get<shell::MessageDialog>(shell_->dialogs().back().dialog);
  EXPECT_EQ(shown.title, "Create version");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Create version", "Cancel"}));
  EXPECT_EQ(shown.default_button, 0u) << "a version loses nothing";

  Json versions = ok(command("versions"));
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["number"], 2);
  EXPECT_EQ(versions[1]["number"], 1);
  // A version just made equals the draft, so the list of changes starts empty again.
  EXPECT_EQ(ok(command("changes")), Json::array());
  Json state = ok(command("app"));
  EXPECT_EQ(state["version"], 2);
  EXPECT_EQ(state["changed"], false);
  EXPECT_EQ(text_of(folder() / "seen.json"), R"({"version":2})");
  // The same version seen again writes nothing.
  const auto written = fs::last_write_time(folder() / "seen.json");
  // Setting the time an hour back makes a rewrite visible even if it came too soon after the first
  // write for the file system's clock to tell them apart.
  fs::last_write_time(folder() / "seen.json", written - std::chrono::hours(1));
  (void)ok(command("app"));
  EXPECT_EQ(fs::last_write_time(folder() / "seen.json"), written - std::chrono::hours(1));

  // A change shows in "changes" and "app".
  put_file("scripts/later.js", "// later");
  Json changes = ok(command("changes"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["path"], "scripts/later.js");
  EXPECT_EQ(ok(command("app"))["changed"], true);

  // Rolling back: declined is false and nothing moves; accepted is true.
  shell_->script_answers({decline});
  // A declined rollback answers false, where a declined version answers null: the caller can tell
  // from true or false whether the definition moved.
  EXPECT_EQ(ok(Json{{"command", "rollBack"}, {"number", 1}}), false);
  EXPECT_EQ(last_message(),
            "Put Shop's model and scripts back as they were in version 1?\n\nIts data stay as "
            "they are; your changes since then go, unless a version keeps them.");
  EXPECT_EQ(std::get<shell::MessageDialog>(shell_->dialogs().back().dialog).default_button, 1u)
      << "a rollback loses the changes since: Enter is Cancel";
  // The one change is still scripts/later.js, so declining left the draft alone.
  EXPECT_EQ(ok(command("changes")).size(), 1u);
  shell_->script_answers({agree});
  EXPECT_EQ(ok(Json{{"command", "rollBack"}, {"number", 1}}), true);
  auto files = store()->definition();
  ASSERT_TRUE(files);
  // extra.js came with version 2 and later.js was in the draft alone. Version 1 has neither, so
  // going back removes files as well as restoring them.
  EXPECT_FALSE(files->files.contains("scripts/extra.js"));
  EXPECT_FALSE(files->files.contains("scripts/later.js"));
  shell_->script_answers({agree});
  // 9 is a valid number, so it passes the reader, and the failure is about the version that was
  // not made.
  EXPECT_EQ(failed(Json{{"command", "rollBack"}, {"number", 9}}), "no version 9");
}

TEST_F(PanelTest, MigrationsWaitUntilApplied) {
  EXPECT_EQ(ok(command("migrations")), Json::parse(R"({"pending":[],"error":null})"));
  // With nothing pending the answer is an empty list and no question is asked, which the dialog
  // count of 0 below confirms.
  EXPECT_EQ(ok(command("applyMigrations")), Json::array());
  const auto before = shell_->dialogs().size();
  EXPECT_EQ(before, 0u);
  put_file("migrations/0002_notes.sql", "ALTER TABLE tasks ADD COLUMN notes TEXT;\n");
  // Pending migrations are listed by file name, without the migrations/ folder.
  EXPECT_EQ(ok(command("migrations")),
            Json::parse(R"({"pending":["0002_notes.sql"],"error":null})"));
  EXPECT_EQ(ok(command("app"))["migrations"], Json::parse(R"(["0002_notes.sql"])"));
  shell_->script_answers({agree});
  // A waiting migration blocks the version although the definition did change and the question has
  // its agreement ready.
  EXPECT_EQ(failed(command("createVersion")), "new migrations wait: apply them first");
  shell_->script_answers({decline});
  // Declining gives the same empty list as having nothing to apply: the answer names what was
  // applied, which is nothing in both cases.
  EXPECT_EQ(ok(command("applyMigrations")), Json::array());
  EXPECT_TRUE(last_message().starts_with("Apply to Shop's data:\n\n0002_notes.sql\n\n"));
  shell_->script_answers({agree});
  // The answer lists what was applied, and the same names are gone from the pending list
  // afterwards.
  EXPECT_EQ(ok(command("applyMigrations")), Json::parse(R"(["0002_notes.sql"])"));
  EXPECT_EQ(ok(command("migrations"))["pending"], Json::array());
}

TEST_F(PanelTest, AMigrationThatCantBeReadIsTheViewsErrorAndTheRequestsFailure) {
  // The name lacks the four digits and the underscore that give a migration its place in the
  // order.
  put_file("migrations/notes.sql", "ALTER TABLE tasks ADD COLUMN notes TEXT;\n");
  const std::string why =
      "migrations/notes.sql: the name must be NNNN_<name>.sql, e.g. 0002_status.sql";
  // The view still succeeds and carries the sentence in its error field, so the panel can show it
  // in place. Applying answers 412 with the same sentence.
  EXPECT_EQ(ok(command("migrations")), (Json{{"pending", Json::array()}, {"error", why}}));
  EXPECT_EQ(failed(command("applyMigrations")), why);
  // The draft changes can't be read either, and without them no state.
  EXPECT_EQ(failed(command("app")), why);
  // The names are read before the question is put, so a list that can't be read leads to no
  // dialog.
  EXPECT_TRUE(shell_->dialogs().empty());
}

TEST_F(PanelTest, TrialRequestsAnswerAtOnceAndShowTheirFailures) {
  shell_->script_answers({agree});
  // The answer comes back before the trial has begun, so the test has to wait for trying() to turn
  // true instead of checking it at once.
  EXPECT_TRUE(ok(command("tryOnCopy")).is_null());
  ASSERT_TRUE(eventually([&] { return desktop().apps->trying(id_); }));
  // Served again: the copy now. Only its address is kept: a test holding
  // the served app would hold its store open, and keeping the changes waits
  // for the copy's store to close before deleting it.
  serve_again();
  EXPECT_EQ(ok(command("app"))["trying"], true);
  // Tried already: the request is null, its failure a dialog of its own.
  shell_->script_answers({agree});
  EXPECT_TRUE(ok(command("tryOnCopy")).is_null());
  // The three dialogs are the first question, the second question and the failure. The request was
  // already answered with null, so the count is waited for.
  ASSERT_TRUE(eventually([&] {
    auto shown = shell_->dialogs();
    return shown.size() == 3u;
  }));
  auto failure = std::get<shell::MessageDialog>(shell_->dialogs().back().dialog);
  EXPECT_EQ(failure.text, "Shop is tried on a copy already");
  EXPECT_EQ(failure.title, "Velmo Studio");
  // The one scripted answer went to the question, so the failure dialog is answered here, with no
  // button chosen.
  shell_->answer(DialogAnswer(std::nullopt));
  // Declined: nothing changes, no dialog beyond the question.
  shell_->script_answers({decline});
  EXPECT_TRUE(ok(command("throwAway")).is_null());
  // The fourth dialog is this question. Waiting for it makes sure that the trial is checked after
  // the command got that far.
  ASSERT_TRUE(eventually([&] { return shell_->dialogs().size() == 4u; }));
  EXPECT_TRUE(desktop().apps->trying(id_));
  shell_->script_answers({agree});
  EXPECT_TRUE(ok(command("keepChanges")).is_null());
  // Keeping the changes goes on after the request has been answered, so its end is waited for
  // before the app is served again.
  ASSERT_TRUE(eventually([&] { return !desktop().apps->trying(id_); }));
  serve_again();
  shell_->script_answers({agree});
  // Keeping again: not tried any more, said in a dialog.
  EXPECT_TRUE(ok(command("keepChanges")).is_null());
  // The text is waited for, not a count, because the question comes first and the failure replaces
  // it as the last dialog.
  ASSERT_TRUE(eventually([&] { return last_message() == "Shop isn't tried on a copy"; }));
}

TEST_F(PanelTest, UnknownNamesAndBadNumbers) {
  const std::string no = "Velmo Studio has no command \u201c";
  // Some of these differ from app by case or by one letter, so a lookup that ignored case or
  // matched a prefix would be caught.
  for (const char* name : {"App", "apps", "ap", "", "publishcloud", "Account", "appp"}) {
    EXPECT_EQ(failed(command(name)), no + name + "\u201d") << name;
  }
  struct Row {
    Json number;
    bool whole;
  };
  // The limits are those of an unsigned 32-bit number: 4294967295 passes and 4294967296, one more,
  // does not. 2.0 is refused despite its whole value, because JSON reads it as a floating-point
  // number.
  const std::vector<Row> rows = {
      {Json(-1), false},          {Json(4294967296LL), false}, {Json(3.5), false},
      {Json(2.0), false},         {Json("3"), false},          {Json(nullptr), false},
      {Json::array(), false},     {Json(0), true},             {Json(4294967295LL), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.number.dump());
    // Declining lets the accepted numbers be tested without a rollback.
    shell_->script_answers({decline});
    Json request{{"command", "rollBack"}, {"number", row.number}};
    auto a = post(request);
    if (row.whole) {
      EXPECT_EQ(a.status, 200) << a.body.dump();
      // Neither 0 nor 4294967295 is a version here, yet the answer is the declined false: whether
      // the version exists is not settled before the question.
      EXPECT_EQ(a.body, false);
    } else {
      EXPECT_EQ(a.status, 412);
      EXPECT_EQ(a.body.value("error", ""), "the version's number");
    }
  }
  // A missing number gets the same sentence as a bad one.
  EXPECT_EQ(failed(command("rollBack")), "the version's number");
  // A wrong key never reaches the panel.
  auto refused = post(command("app"), std::string(64, '0'));
  EXPECT_EQ(refused.status, 403);
  // An id the local apps don't know.
  EXPECT_EQ(run(panel::ask(shell_, "nope", command("app"))).error(), "no such app");
  EXPECT_EQ(run(panel::ask(shell_, "nope", command("createVersion"))).error(), "no such app");
  // For an unknown app this view reads as nothing pending, while the two commands above fail.
  EXPECT_EQ(*run(panel::ask(shell_, "nope", command("migrations"))),
            Json::parse(R"({"pending":[],"error":null})"));
  // Without a command, or with a number as one.
  EXPECT_EQ(run(panel::ask(shell_, id_, Json::object())).error(), no + "\u201d");
  // A command that is missing or not text reads as the empty name, so the quotes in the sentence
  // have nothing between them.
  EXPECT_EQ(run(panel::ask(shell_, id_, Json{{"command", 3}})).error(), no + "\u201d");
}

// ---- Dispatch and readers, without a server.

TEST(PanelDispatch, NamesAreOrderedByLengthThenBytes) {
  auto names = panel::names();
  // Each name is compared with its neighbour, and the order is strict, so a duplicate fails too.
  // By length, app comes before changes and changes before versions.
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_TRUE(names[i - 1].size() < names[i].size() ||
                (names[i - 1].size() == names[i].size() && names[i - 1] < names[i]))
        << names[i - 1] << " " << names[i];
  }
  // The list may hold further names: these are the ones that have to be in it.
  for (const char* mine : {"app", "changes", "versions", "createVersion", "rollBack", "migrations",
                           "applyMigrations", "tryOnCopy", "keepChanges", "throwAway"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), mine), names.end()) << mine;
  }
}

TEST(PanelReaders, AreLenient) {
  // Each reader gets a value of its own type and some of another. The big number is 2^64 - 1, the
  // largest an unsigned 64-bit integer holds.
  const Json r = Json::parse(
      R"({"s":"x","n":3,"b":true,"t":"true","roles":["editor",3,null,"viewer"],"one":"editor",
          "big":18446744073709551615,"neg":-2,"f":1.5})");
  EXPECT_EQ(panel::text_of(r, "s"), "x");
  EXPECT_EQ(panel::text_of(r, "n"), std::nullopt);
  EXPECT_EQ(panel::text_of(r, "none"), std::nullopt);
  // A request that is not an object has no fields, so the reader finds nothing instead of
  // throwing.
  EXPECT_EQ(panel::text_of(Json::array(), "s"), std::nullopt);
  EXPECT_TRUE(panel::flag_of(r, "b"));
  // The text "true" is not a flag: only the JSON boolean counts.
  EXPECT_FALSE(panel::flag_of(r, "t"));
  EXPECT_FALSE(panel::flag_of(r, "none"));
  // The 3 and the null are left out and the texts around them keep their order.
  EXPECT_EQ(panel::roles_of(r), (std::vector<std::string>{"editor", "viewer"}));
  // A single text is not taken for a list of one.
  EXPECT_TRUE(panel::list_of(r, "one").empty());
  // An index may use the full range of size_t, so 2^64 - 1 fits exactly. number_of refuses the
  // same value below because it stops at 32 bits.
  EXPECT_EQ(*panel::index_of(r, "big", "d"), std::numeric_limits<std::size_t>::max());
  // The last argument is the sentence of the failure and comes back unchanged.
  EXPECT_EQ(panel::index_of(r, "neg", "the place").error(), "the place");
  EXPECT_EQ(panel::index_of(r, "f", "the place").error(), "the place");
  EXPECT_EQ(panel::number_of(r, "big", "the number").error(), "the number");
  EXPECT_EQ(*panel::number_of(r, "n", "the number"), 3u);
}

TEST(PanelAnswers, ViewsKeepEveryKeyAndRefuseWhatIsNotText) {
  // The text is compared, not the parsed value, so a changed key order or a key left out when it
  // is empty fails here.
  EXPECT_EQ(panel::answer(Migrations{})->dump(), R"({"pending":[],"error":null})");
  EXPECT_EQ(panel::answer(Migrations{{"0002_a.sql"}, std::nullopt})->dump(),
            R"({"pending":["0002_a.sql"],"error":null})");
  EXPECT_EQ(panel::answer(std::optional<vc::versions::Version>{})->dump(), "null");
  // The fields come out under the names message, folder and write, in that order.
  EXPECT_EQ(panel::answer(std::vector<GrantView>{{"m", "/f", true}})->dump(),
            R"([{"message":"m","folder":"/f","write":true}])");
  // A text that is not UTF-8 is the JSON writer's refusal, never cut short.
  auto refused = panel::answer(std::vector<std::string>{"ok", std::string("bad \xff byte")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("UTF-8"), std::string::npos) << refused.error();
}

// ---- The panel's files.

class PanelFilesTest : public ::testing::Test {
 protected:
  PanelFilesTest() : temp_(*vc::files::TempFolder::make("velmo-panel-")) {}
  // The folder is not made here, so the first write in a test also shows that the missing folders
  // are created.
  fs::path folder() { return temp_.path() / "apps" / "a1"; }
  vc::files::TempFolder temp_;
};

TEST_F(PanelFilesTest, PanelJsonReadsAsShownUnlessItSaysFalse) {
  // Nothing exists yet, and a missing file means an open panel.
  EXPECT_TRUE(panel::panel_open(folder()));
  ASSERT_TRUE(panel::keep_panel(folder(), false));
  EXPECT_EQ(text_of(folder() / "panel.json"), R"({"open":false})");
  EXPECT_FALSE(panel::panel_open(folder()));
  ASSERT_TRUE(panel::keep_panel(folder(), true));
  EXPECT_EQ(text_of(folder() / "panel.json"), R"({"open":true})");
  struct Row {
    std::string text;
    bool open;
  };
  // The panel is closed by the boolean false under "open" and by nothing else here. Another JSON
  // type, the text "no" or a broken file leaves it open, and further keys don't matter.
  for (const Row& row : std::vector<Row>{{"[]", true},
                                         {R"({"open":"no"})", true},
                                         {"not json", true},
                                         {R"({"open":false})", false},
                                         {R"({"open":false,"more":1})", false}}) {
    write_text(folder() / "panel.json", row.text);
    EXPECT_EQ(panel::panel_open(folder()), row.open) << row.text;
  }
  // A folder or a FIFO in its place reads as shown, without waiting.
  fs::remove(folder() / "panel.json");
  ASSERT_EQ(::mkfifo((folder() / "panel.json").c_str(), 0600), 0);
  EXPECT_TRUE(panel::panel_open(folder()));
  // A data folder that can't be made is the failure.
  write_text(temp_.path() / "file", "x");
  // The path leads through a regular file, so no folder can be made below it.
  EXPECT_FALSE(panel::keep_panel(temp_.path() / "file" / "a2", false));
}

TEST_F(PanelFilesTest, SeenJsonIsWrittenOnlyWhenItChanges) {
  panel::see_version(folder(), std::nullopt);
  EXPECT_EQ(text_of(folder() / "seen.json"), R"({"version":null})");
  // The largest 32-bit number has to be written unsigned: as a signed one it would read -1.
  panel::see_version(folder(), 4294967295u);
  EXPECT_EQ(text_of(folder() / "seen.json"), R"({"version":4294967295})");
  // An hour back, so that a rewrite would show in the time even right after the first one.
  const auto at = fs::last_write_time(folder() / "seen.json") - std::chrono::hours(1);
  fs::last_write_time(folder() / "seen.json", at);
  panel::see_version(folder(), 4294967295u);
  EXPECT_EQ(fs::last_write_time(folder() / "seen.json"), at);
  // Nothing reported where it can't be written.
  write_text(temp_.path() / "file", "x");
  // There is no result to check: the call passes by returning without an exception.
  panel::see_version(temp_.path() / "file" / "a2", 1);
}

TEST_F(PanelFilesTest, UnpublishedComparesTheDefinitions) {
  // A real app file supplies the definition, so the comparison runs on what a store returns.
  auto made = vc::appfile::create(temp_.path() / "a.velmodb", "Shop");
  ASSERT_TRUE(made) << made.error();
  auto store = vc::store::Store::open_file(temp_.path() / "a.velmodb");
  ASSERT_TRUE(store);
  auto bundle = *(*store)->definition();
  const fs::path record = temp_.path() / "cloud-published.json";
  EXPECT_FALSE(panel::unpublished(record, bundle));  // no record
  write_text(record, vc::model::to_json(bundle).dump());
  EXPECT_FALSE(panel::unpublished(record, bundle));
  // A copy, so the store and the recorded definition stay as they were.
  auto more = bundle;
  more.files["migrations/0002_more.sql"] = "ALTER TABLE tasks ADD COLUMN more TEXT;\n";
  EXPECT_TRUE(panel::unpublished(record, more));
  // A record without app.json compares as nothing changed.
  write_text(record, R"({"files":{"scripts/a.js":"x"}})");
  // The record lacks the added migration too, yet the answer is false: a record that is no full
  // definition can't show that something is unpublished.
  EXPECT_FALSE(panel::unpublished(record, more));
}

}  // namespace
}  // namespace desktop::testing
