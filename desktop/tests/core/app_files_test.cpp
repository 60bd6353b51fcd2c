// The start screen's commands on apps over the fake shell, with scripted
// file dialogs and real app files: the list and its state lines, the
// examples, adding, creating, converting, relocating, removing and undoing,
// the saves that would replace a file nobody confirmed, and the arguments.

#include <sys/stat.h>

#include "desktop/apps/app_files.hpp"
#include "desktop/apps/change_lines.hpp"
#include "desktop/studio/page_commands.hpp"
#include "desktop/studio/start_list.hpp"
#include "desktop/windows.hpp"
#include "desktop_fixture.hpp"
#include "velmo_core/templates/templates.hpp"

namespace desktop::testing {
namespace {

using shell::FileAnswer;
using shell::FileDialog;
using shell::Json;
using shell::Picked;

// A save or open dialog's answer naming a local file.
FileAnswer chosen_file(const fs::path& path) { return Picked{"file://" + path.string(), path}; }
// An empty answer means the person cancelled; a Picked one names a file.
const FileAnswer dialog_cancelled = std::nullopt;

// Runs the real list, control and command handlers on a temporary data folder. A test scripts the
// dialog answers, calls a command through invoke as a page would, then looks at the reply, the
// windows, the dialogs and the files.
class AppFilesTest : public DesktopTest {
 protected:
  // The state with an examples folder, then the handlers and the loop.
  void begin(std::optional<fs::path> examples = std::nullopt) {
    // The folder's lock is taken before anything is loaded from it, then moved into the Desktop,
    // which holds it from there on.
    auto held = lock::take(data_);
    ASSERT_TRUE(held && *held);
    auto apps = api::local::LocalApps::make(data_);
    ASSERT_TRUE(apps) << apps.error();
    auto control = api::control::Control::load(data_);
    ASSERT_TRUE(control) << control.error();
    shell_->manage(std::make_shared<Desktop>(data_, std::move(examples), *apps, *control,
                                             std::move(**held)));
    docs_ = temp_->path() / "docs";
    fs::create_directories(docs_);
    // The dialogs suggest this folder, and pointing it into the temporary one keeps the test's
    // saves out of the real documents.
    shell_->set_documents_dir(docs_);
    // The handlers are wired before the loop starts, so no command can arrive without one.
    wire(shell_);
    shell_->start();
  }
  void SetUp() override {
    // A derived fixture sets manual_ when it has files to lay out first, and then calls begin
    // itself.
    if (!manual_) begin();
  }

  shell::Outcome invoke(const std::string& name, Json args = nullptr,
                        const std::string& label = "main") {
    auto future = shell_->invoke(label, name, std::move(args));
    // A command that never answers becomes a failure with its name after a minute, instead of a
    // test run that hangs.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return velmo_core::err(std::string("no answer"));
    }
    auto got = future.get();
    // Lets the work the command queued finish, so a test can look at windows and dialogs right
    // after the reply.
    shell_->settle();
    return got;
  }
  // The file dialogs shown since the start, in order.
  std::vector<FileDialog> file_dialogs() {
    std::vector<FileDialog> out;
    // Message dialogs are left out, so counts and indexes in the tests refer to file dialogs
    // alone.
    for (const auto& shown : shell_->dialogs()) {
      if (auto* d = std::get_if<FileDialog>(&shown.dialog)) out.push_back(*d);
    }
    return out;
  }
  // In the list's own order, so comparing the result checks an app's place as well as its
  // presence.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& v : desktop().apps->views()) out.push_back(v.id);
    return out;
  }
  // Gives an empty id when no listed app has exactly this path.
  std::string id_of_path(const fs::path& path) {
    for (const auto& v : desktop().apps->views()) {
      if (v.path == path.string()) return v.id;
    }
    return {};
  }

  bool manual_ = false;
  fs::path docs_;
};

// ---- The list --------------------------------------------------------------

TEST_F(AppFilesTest, TheStateLineComesFromTheDataFolderAndTheTrialCopy) {
  // One row: the two files' texts, whether a trial copy is in use, and the line expected, with
  // none meaning no line at all.
  struct Case {
    std::optional<std::string> seen;   // seen.json's text, none for no file
    std::optional<std::string> cloud;  // cloud.json's text
    bool trying;
    std::optional<std::string> line;
  };
  // Both keys matter here: a later row leaves out the URL and gets no line for the cloud.
  const std::string link = R"({"app": "a1", "url": "https://a1.velmo.app"})";
  // A version counts only as a whole number from 0 up to 18446744073709551615, the largest that 64
  // bits hold; a string, a negative, a fraction or null is ignored. The parts are joined by middle
  // dots and whichever comes first gets the capital: "On Velmo Cloud" alone, but "on Velmo Cloud"
  // after a version.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, std::nullopt},
      {R"({"version": 3})", link, true, "Version 3 \u00b7 on Velmo Cloud \u00b7 trying on a copy"},
      {R"({"version": 0})", std::nullopt, false, "Version 0"},
      {R"({"version": "3"})", std::nullopt, false, std::nullopt},
      {R"({"version": -1})", std::nullopt, false, std::nullopt},
      {R"({"version": 2.5})", std::nullopt, false, std::nullopt},
      {R"({"version": null})", std::nullopt, false, std::nullopt},
      {R"({"version": 18446744073709551615})", std::nullopt, false,
       "Version 18446744073709551615"},
      {"[3]", std::nullopt, false, std::nullopt},
      {"not json", std::nullopt, false, std::nullopt},
      {std::nullopt, link, false, "On Velmo Cloud"},
      {std::nullopt, R"({"app": "a1"})", false, std::nullopt},
      {std::nullopt, std::nullopt, true, "Trying on a copy"},
      {R"({"version": 7})", std::nullopt, true, "Version 7 \u00b7 trying on a copy"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder for each case, so no file from an earlier row is read. The increment makes the
    // number in a failure message count from 1.
    const fs::path folder = temp_->path() / ("state-" + std::to_string(n++));
    fs::create_directories(folder);
    if (c.seen) write_text(folder / "seen.json", *c.seen);
    if (c.cloud) write_text(folder / "cloud.json", *c.cloud);
    EXPECT_EQ(state_line(folder, c.trying), c.line) << n;
  }
  // A folder, or a FIFO, in place of seen.json is no record.
  const fs::path odd = temp_->path() / "odd";
  fs::create_directories(odd / "seen.json");
  EXPECT_EQ(state_line(odd, false), std::nullopt);
  fs::remove(odd / "seen.json");
  // Opening a FIFO to read blocks until somebody writes to it, so a state_line that merely opened
  // the path would hang here.
  ASSERT_EQ(::mkfifo((odd / "seen.json").c_str(), 0600), 0);
  EXPECT_EQ(state_line(odd, false), std::nullopt);
}

TEST_F(AppFilesTest, ListAppsGivesEveryRowInTheRegistrysOrder) {
  const std::string shop = listed_app("shop.velmodb", "Shop");
  const std::string notes = listed_app("notes.velmodb", "Notes");
  write_text(desktop().apps->data_dir(notes) / "seen.json", R"({"version": 2})");
  // Its file moved away: the row is still built from its data folder.
  fs::remove(*desktop().apps->path(notes));
  // Both apps are listed but never opened, and only the second has a record, so the two rows show
  // the empty and the filled state.
  auto got = invoke("list_apps");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  const Json& first = (*got)[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // The order of the keys is compared too, and keys without a value are still there: "opened" and
  // "state" are null in the first row.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "found", "folder",
                                            "grantedFolders", "opened", "trying", "state"}));
  EXPECT_EQ(first["id"], shop);
  EXPECT_EQ(first["opened"], Json(nullptr));
  EXPECT_EQ(first["state"], Json(nullptr));
  EXPECT_EQ((*got)[1]["id"], notes);
  // A missing file turns "found" false but keeps the row, with the version read from the data
  // folder.
  EXPECT_EQ((*got)[1]["found"], false);
  EXPECT_EQ((*got)[1]["state"], "Version 2");
}

TEST(ListedChanges, DestructiveFirstAndAtMostTwentyLines) {
  using velmo_core::versions::Change;
  auto change = [](std::string summary, bool destructive) {
    Change c;
    c.summary = std::move(summary);
    c.destructive = destructive;
    return c;
  };
  EXPECT_EQ(listed({}), "");
  std::vector<Change> few{change("a", false), change("b", true), change("c", false),
                          change("d", true)};
  // Destructive changes move to the front, and within each group the given order stays: a, b, c, d
  // with b and d destructive becomes b, d, a, c.
  EXPECT_EQ(listed(few), "\u26a0 b\n\u26a0 d\n\u2022 a\n\u2022 c");
  std::vector<Change> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(change(std::to_string(i), false));
  auto lines = [](const std::string& text) {
    // One more than the line breaks, as the text doesn't end with one.
    return std::count(text.begin(), text.end(), '\n') + 1;
  };
  EXPECT_EQ(lines(listed(twenty)), 20);
  EXPECT_EQ(listed(twenty).find("more"), std::string::npos);
  // The 21st change is destructive and comes last, so it must be sorted before the cut. Twenty are
  // shown, "last" and then 0 to 18; number 19 falls off and is counted in a closing line, which
  // makes 21 lines.
  twenty.push_back(change("last", true));
  const std::string cut = listed(twenty);
  EXPECT_EQ(lines(cut), 21);
  EXPECT_TRUE(cut.starts_with("\u26a0 last\n\u2022 0\n"));
  EXPECT_TRUE(cut.ends_with("\n\u2022 18\n\u2026 and 1 more"));
}

// The summaries are Markdown, with the labels as the model has them: a native
// dialog shows plain text, and a screen's title that is a template shows as
// what it is named by.
TEST(ListedChanges, SummariesShowAsPlainText) {
  // Backticks go, and so does each closed {{ }} with the space it would leave: "Gifts for {{
  // user.name }}, kept" becomes "Gifts for, kept". When nothing of a title remains, the name in
  // parentheses takes its place without them, as in "A screen, detail". Braces that never close
  // stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"A table, Gifts (`gifts`)", "A table, Gifts (gifts)"},
      {"The table `gifts`, and what screens showed of it",
       "The table gifts, and what screens showed of it"},
      {"A screen, {{ screen.record.title }} (`detail`)", "A screen, detail"},
      {"A screen, Gift {{ screen.record.title }} (`gift`)", "A screen, Gift (gift)"},
      {"A screen, {{a}}{{b}} (`two`)", "A screen, two"},
      {"A screen, Gifts for {{ user.name }}, kept (`gifts`)", "A screen, Gifts for, kept (gifts)"},
      {"A screen, {{ unclosed (`s`)", "A screen, {{ unclosed (s)"},
      {"The block `b1` moved from the screen `a` to `b`",
       "The block b1 moved from the screen a to b"},
      {"A script, `tidy`, run by cron", "A script, tidy, run by cron"},
      {"", ""},
  };
  for (const auto& [summary, shown] : cases) EXPECT_EQ(plain_summary(summary), shown) << summary;
  velmo_core::versions::Change c;
  c.summary = "A screen, {{ screen.record.title }} (`detail`)";
  // The list applies the same plain form, so callers pass summaries as the model has them.
  EXPECT_EQ(listed(std::vector{c}), "\u2022 A screen, detail");
}

// ---- Arguments ---------------------------------------------------------------

TEST_F(AppFilesTest, MissingOrMistypedArgumentsNameTheKeyAndTheCommand) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // Absent arguments count as an object without keys, and a null value counts as missing. Keys
  // match by exact case, so "ID" doesn't serve as "id". Arguments that are no object get an error
  // of their own, which names no key.
  const Case cases[] = {
      {"open_app", nullptr, "open_app: \"id\" is required, as a string"},
      {"open_app", {{"id", 7}}, "open_app: \"id\" is required, as a string"},
      {"open_app", {{"ID", "x"}}, "open_app: \"id\" is required, as a string"},
      {"create_app", {{"description", ""}}, "create_app: \"name\" is required, as a string"},
      {"create_app", {{"name", "Budget"}}, "create_app: \"description\" is required, as a string"},
      {"create_app", {{"name", "Budget"}, {"description", nullptr}},
       "create_app: \"description\" is required, as a string"},
      {"open_example", {{"name", true}}, "open_example: \"name\" is required, as a string"},
      {"convert_app", Json::object(), "convert_app: \"id\" is required, as a string"},
      {"relocate_app", {{"id", Json::array()}}, "relocate_app: \"id\" is required, as a string"},
      {"remove_app", {{"id", nullptr}}, "remove_app: \"id\" is required, as a string"},
      {"open_app", Json::array({"x"}), "open_app: the arguments are an object"},
  };
  // A listed app gives a command that wrongly ran something to act on, which the checks after the
  // loop would show.
  const std::string id = listed_app("shop.velmodb", "Shop");
  for (const auto& c : cases) {
    auto got = invoke(c.name, c.args);
    ASSERT_FALSE(got) << c.name << " " << c.args.dump();
    EXPECT_EQ(got.error(), c.error);
  }
  // Nothing ran: no dialog, no window, the list as it was.
  EXPECT_TRUE(file_dialogs().empty());
  EXPECT_FALSE(shell_->window(app_label(id)));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
}

TEST_F(AppFilesTest, OpenAppServesAndShowsOrSaysNoSuchApp) {
  auto unknown = invoke("open_app", {{"id", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no such app");
  // The id is looked up before a server is started.
  EXPECT_TRUE(desktop().apps->served_ids().empty());
  const std::string id = listed_app("shop.velmodb", "Shop");
  auto opened = invoke("open_app", {{"id", id}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, Json(nullptr));
  auto window = shell_->window(app_label(id));
  ASSERT_TRUE(window);
  EXPECT_EQ(desktop().apps->served_ids(), std::vector<std::string>{id});
  EXPECT_TRUE(window->spec.url.starts_with("http://127.0.0.1:"));
  // Open already: focused, not built again.
  ASSERT_TRUE(invoke("open_app", {{"id", id}}));
  // The second call found the window by its label. The same URL afterwards shows that the app
  // wasn't served anew on another address.
  auto all = labels();
  EXPECT_EQ(std::count(all.begin(), all.end(), app_label(id)), 1);
  EXPECT_EQ(shell_->window(app_label(id))->spec.url, window->spec.url);
}

TEST_F(AppFilesTest, AWindowThatCantOpenIsTheReplyAndTheServerStays) {
  const std::string id = listed_app("shop.velmodb", "Shop");
  // Makes the fake shell refuse the window with this label, after the app has been served without
  // trouble.
  shell_->fail_open(app_label(id), "no room for a window");
  auto got = invoke("open_app", {{"id", id}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no room for a window");
  // The app is served before its window is built, and a failed window doesn't undo that.
  EXPECT_EQ(desktop().apps->served_ids(), std::vector<std::string>{id});
}

TEST_F(AppFilesTest, NewAppWindowIsOneWindow) {
  ASSERT_TRUE(invoke("new_app_window"));
  ASSERT_TRUE(invoke("new_app_window"));
  auto all = labels();
  // Two commands, one label, one window.
  EXPECT_EQ(std::count(all.begin(), all.end(), "new-app"), 1);
  auto window = shell_->window("new-app");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.page, "new.html");
  EXPECT_EQ(window->spec.title, "New app");
  EXPECT_EQ(window->spec.size, (shell::Size{480, 420}));
  EXPECT_EQ(window->spec.min_size, (shell::Size{480, 360}));
}

// ---- Examples ----------------------------------------------------------------

class ExamplesTest : public AppFilesTest {
 protected:
  // Lays out a folder with one real example, then starts the desktop with it. The base SetUp isn't
  // called, since it would begin without examples.
  void SetUp() override {
    manual_ = true;
    examples_ = temp_->path() / "examples";
    fs::create_directories(examples_);
    gift_ = examples_ / "gift-list.velmodb";
    auto made = velmo_core::appfile::create(gift_, "Gift list");
    ASSERT_TRUE(made) << made.error();
    // Lets go of the new app file, so nothing holds it open when the commands copy it.
    made->reset();
    begin(examples_);
  }
  fs::path examples_, gift_;
};

TEST_F(ExamplesTest, NamesAreExactAndTheFileMustBeThere) {
  // Near misses: another case, an underscore for the hyphen, nothing, and a path. The last shows
  // that the name is matched against the known examples and never joined to the folder as it
  // comes.
  for (const char* name : {"Crm", "gift_list", "", "../gift-list"}) {
    auto got = invoke("open_example", {{"name", name}});
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "no such example");
  }
  // "crm" is an example, but this folder lacks its file.
  auto missing = invoke("open_example", {{"name", "crm"}});
  ASSERT_FALSE(missing);
  // A known name without its file gets a different error from an unknown name, and neither reaches
  // a dialog.
  EXPECT_EQ(missing.error(), "the examples are not in this build");
  EXPECT_TRUE(file_dialogs().empty());
}

TEST_F(ExamplesTest, CancellingLeavesNoFileAndNoEntry) {
  shell_->script_answers({dialog_cancelled});
  auto got = invoke("open_example", {{"name", "gift-list"}});
  ASSERT_TRUE(got) << got.error();
  // Cancelling is no error: the reply succeeds and is null.
  EXPECT_EQ(*got, Json(nullptr));
  auto dialogs = file_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].mode, FileDialog::Mode::save);
  EXPECT_EQ(dialogs[0].title, "Save your copy of the example");
  // The suggestion comes from the example's description, not from its file name "gift-list".
  EXPECT_EQ(dialogs[0].name, "Gift list.velmodb");
  EXPECT_EQ(dialogs[0].folder, docs_);
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Velmo app");
  EXPECT_TRUE(fs::is_empty(docs_));
  EXPECT_TRUE(listed_ids().empty());
}

TEST_F(ExamplesTest, ACopyIsListedServedAndShown) {
  // Typed without the extension: it is added before the copy is made.
  shell_->script_answers({chosen_file(docs_ / "My gifts")});
  // One command copies, lists, serves and shows the example; the checks below take these steps one
  // by one.
  auto got = invoke("open_example", {{"name", "gift-list"}});
  ASSERT_TRUE(got) << got.error();
  const fs::path copy = docs_ / "My gifts.velmodb";
  EXPECT_EQ((*got)["path"], copy.string());
  EXPECT_EQ((*got)["name"], "Gift list");
  // Set because the copy was opened at once; an app that is only listed has null here.
  EXPECT_TRUE((*got)["opened"].is_string());
  EXPECT_EQ(text_of(copy), text_of(gift_));
  // The copy is staged under this name beside its target, and nothing of it may remain.
  EXPECT_FALSE(fs::exists(copy.string() + ".partial"));
  const std::string id = (*got)["id"];
  EXPECT_TRUE(shell_->window(app_label(id)));
  EXPECT_EQ(desktop().apps->served_ids(), std::vector<std::string>{id});
}

TEST_F(ExamplesTest, TheExamplesOwnFileIsRefused) {
  const std::string before = text_of(gift_);
  // The second path spells the same file with a "." in it, so the check has to compare files and
  // not the text of the paths.
  for (const fs::path& answer : {gift_, examples_ / "." / "gift-list.velmodb"}) {
    shell_->script_answers({chosen_file(answer)});
    auto got = invoke("open_example", {{"name", "gift-list"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "a copy goes to another file than the example's own");
  }
  EXPECT_EQ(text_of(gift_), before);
  EXPECT_TRUE(listed_ids().empty());
}

TEST_F(ExamplesTest, ANameNobodyConfirmedIsNotReplaced) {
  // The dialog confirmed "Budget"; ".velmodb" came after it.
  const fs::path budget = app_file("Budget.velmodb", "Budget");
  const std::string before = text_of(budget);
  // Adding the extension turns the answer into a file that exists but that the dialog never asked
  // about, so it has to be refused.
  shell_->script_answers({chosen_file(budget.parent_path() / "Budget")});
  auto got = invoke("open_example", {{"name", "gift-list"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), budget.string() + " exists already");
  EXPECT_EQ(text_of(budget), before);
  EXPECT_TRUE(listed_ids().empty());
}

TEST_F(ExamplesTest, AListedAppsFileOrTrialCopyIsNotReplaced) {
  const std::string id = listed_app("shop.velmodb", "Shop");
  const fs::path own = *desktop().apps->path(id);
  // Puts a trial copy on disk beside the app's own file, so that both can be offered as targets.
  ASSERT_TRUE(run(desktop().apps->serve(id)));
  ASSERT_TRUE(run(desktop().apps->try_on_copy(id)));
  const fs::path trial = desktop().apps->trial_path(id);
  const fs::path link = temp_->path() / "files" / "link.velmodb";
  fs::create_symlink(own, link);
  // Three ways to hit a listed app: its file, its trial copy, and a link to its file. The error
  // names the path as chosen, not what the link leads to.
  for (const fs::path& answer : {own, trial, link}) {
    const std::string before = text_of(answer);
    shell_->script_answers({chosen_file(answer)});
    auto got = invoke("open_example", {{"name", "gift-list"}});
    ASSERT_FALSE(got) << answer;
    EXPECT_EQ(got.error(), answer.string() + " is already in the list");
    EXPECT_EQ(text_of(answer), before);
  }
  // The link was neither replaced by a copy nor removed.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
}

TEST_F(ExamplesTest, AnUnlistedFileTheDialogConfirmedIsReplaced) {
  const fs::path old = app_file("old.velmodb", "Old");
  // The name has its extension already, so the dialog's own question covered exactly this file and
  // replacing it is allowed.
  shell_->script_answers({chosen_file(old)});
  auto got = invoke("open_example", {{"name", "gift-list"}});
  ASSERT_TRUE(got) << got.error();
  // The name is read from the new content, no longer "Old".
  EXPECT_EQ((*got)["name"], "Gift list");
  EXPECT_EQ((*got)["path"], old.string());
}

TEST_F(ExamplesTest, AReplacedFileTakesItsLogAlong) {
  // A log left beside the old file is the old file's: the copy would read
  // it as its own.
  const fs::path old = app_file("old.velmodb", "Old");
  // SQLite keeps its write-ahead log and shared memory under these names beside the database.
  write_text(old.string() + "-wal", "stale");
  write_text(old.string() + "-shm", "stale");
  ASSERT_TRUE(copy_app_file(gift_, old));
  EXPECT_EQ(text_of(old), text_of(gift_));
  EXPECT_FALSE(fs::exists(old.string() + "-wal"));
  EXPECT_FALSE(fs::exists(old.string() + "-shm"));
  EXPECT_FALSE(fs::exists(old.string() + ".partial"));
  // A link at the staging name is replaced, never written through.
  const fs::path aside = temp_->path() / "aside";
  write_text(aside, "keep");
  fs::create_symlink(aside, old.string() + ".partial");
  // Were the link followed, the example's bytes would land in the file it points to, whose text is
  // checked next.
  ASSERT_TRUE(copy_app_file(gift_, old));
  EXPECT_EQ(text_of(aside), "keep");
}

TEST_F(ExamplesTest, ACopyThatCantBeWrittenSaysWhere) {
  // A folder already has the chosen name, so the copy can't be put in place.
  const fs::path folder = docs_ / "taken.velmodb";
  fs::create_directories(folder);
  shell_->script_answers({chosen_file(folder)});
  auto got = invoke("open_example", {{"name", "gift-list"}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(folder.string() + ": ")) << got.error();
  // The staged copy is cleaned up after a failure too.
  EXPECT_FALSE(fs::exists(folder.string() + ".partial"));
  EXPECT_TRUE(listed_ids().empty());
}

TEST(ExampleNames, SuggestedNamesComeFromTheDescriptions) {
  std::vector<std::string> names;
  for (const auto& e : examples()) names.push_back(std::string(e.name) + "=" + suggested_name(e));
  // The complete list in its order, so an example that is added or renamed has to be entered here
  // as well.
  EXPECT_EQ(names, (std::vector<std::string>{"gift-list=Gift list", "crm=Small CRM"}));
}

TEST_F(AppFilesTest, WithoutAnExamplesFolderNoExampleIsThere) {
  // No folder at all gives the same answer as a folder without the file.
  auto got = invoke("open_example", {{"name", "gift-list"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the examples are not in this build");
}

// ---- Adding and creating -------------------------------------------------------

TEST_F(AppFilesTest, AddingPicksListsAndShowsOnce) {
  // Cancelling gives a null reply and no error, as it does for the examples.
  shell_->script_answers({dialog_cancelled});
  auto none = invoke("add_app");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json(nullptr));
  const fs::path file = app_file("shop.velmodb", "Shop");
  shell_->script_answers({chosen_file(file)});
  auto added = invoke("add_app");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)["path"], file.string());
  EXPECT_TRUE((*added)["opened"].is_string());
  const std::string id = (*added)["id"];
  EXPECT_TRUE(shell_->window(app_label(id)));
  // Already listed: its entry, not a second one.
  shell_->script_answers({chosen_file(file)});
  auto again = invoke("add_app");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["id"], id);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
  auto dialogs = file_dialogs();
  // The cancelled one and the two that picked the file; adding a listed app asks like any other.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].mode, FileDialog::Mode::open);
  EXPECT_EQ(dialogs[0].title, "Open an app");
  // Listed but not servable: said in a dialog, and the view still given.
  const fs::path broken = temp_->path() / "broken.velmodb";
  write_text(broken, "not a database");
  // Two answers for two dialogs in turn: the picked file, then the message that the app can't be
  // opened.
  shell_->script_answers({chosen_file(broken), shell::DialogAnswer(0)});
  auto unservable = invoke("add_app");
  ASSERT_TRUE(unservable) << unservable.error();
  // The list holds the resolved path, so the expected one is resolved as well.
  EXPECT_EQ((*unservable)["path"], fs::canonical(broken).string());
  EXPECT_FALSE(shell_->window(app_label((*unservable)["id"].get<std::string>())));
  std::vector<std::string> said;
  for (const auto& shown : shell_->dialogs()) {
    if (auto* m = std::get_if<shell::MessageDialog>(&shown.dialog)) said.push_back(m->text);
  }
  // Only the unservable app led to a message; cancelling and adding twice led to none.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("The app can't be opened: ")) << said[0];
  // Not an app file: the list's own refusal.
  const fs::path text = temp_->path() / "notes.txt";
  // Refused by its extension before it is listed, unlike the broken .velmodb file above, which
  // stays in the list.
  write_text(text, "x");
  shell_->script_answers({chosen_file(text)});
  auto refused = invoke("add_app");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), text.string() + ": an app is a .velmodb file");
}

TEST_F(AppFilesTest, CreatingTrimsTheNameAndAsksWithTheDescription) {
  ASSERT_TRUE(invoke("new_app_window"));
  // A blank name: no dialog at all.
  auto blank = invoke("create_app", {{"name", " \u00a0\t"}, {"description", ""}}, "new-app");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Your app's name, first.");
  EXPECT_TRUE(file_dialogs().empty());

  shell_->script_answers({dialog_cancelled});
  auto none = invoke("create_app", {{"name", "Budget"}, {"description", ""}}, "new-app");
  ASSERT_TRUE(none) << none.error();
  // The page is told false for a cancelled dialog and true for an app made, and its window stays
  // open until the second.
  EXPECT_EQ(*none, Json(false));
  EXPECT_TRUE(shell_->window("new-app"));
  EXPECT_TRUE(fs::is_empty(docs_));

  shell_->script_answers({chosen_file(docs_ / "Budget")});
  auto made = invoke("create_app",
                     {{"name", "  Budget  "}, {"description", " Track gifts & budgets\n"}},
                     "new-app");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, Json(true));
  auto dialogs = file_dialogs();
  // The blank name asked nothing, so these are the cancelled dialog and the one that was answered.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].title, "Create a new app");
  // Built from the trimmed name; the typed one had two spaces on each side.
  EXPECT_EQ(dialogs[1].name, "Budget.velmodb");
  EXPECT_EQ(dialogs[1].folder, docs_);
  const fs::path file = docs_ / "Budget.velmodb";
  const std::string id = id_of_path(file);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(desktop().apps->get(id)->name, "Budget");
  auto window = shell_->window(app_label(id));
  ASSERT_TRUE(window);
  // The description is trimmed, then escaped for the query: a space becomes %20 and the ampersand
  // %26, since a bare one would end the value after "gifts".
  EXPECT_TRUE(window->spec.url.ends_with("/?velmo-ask=Track%20gifts%20%26%20budgets"))
      << window->spec.url;
  EXPECT_FALSE(shell_->window("new-app"));
}

TEST_F(AppFilesTest, CreatingKeepsAnExtensionOfAnyCaseAndRefusesWhatIsThere) {
  // The extension is recognised in capitals and kept as typed, so no second one is added.
  shell_->script_answers({chosen_file(docs_ / "Plan.VELMODB")});
  auto made = invoke("create_app", {{"name", "Plan"}, {"description", "   "}});
  ASSERT_TRUE(made) << made.error();
  const std::string id = id_of_path(docs_ / "Plan.VELMODB");
  ASSERT_FALSE(id.empty());
  auto window = shell_->window(app_label(id));
  ASSERT_TRUE(window);
  // A description of blanks alone counts as none, so the window opens without a question for the
  // agent.
  EXPECT_EQ(window->spec.url.find('?'), std::string::npos);
  // A file the dialog confirmed: creating never replaces it.
  const fs::path there = app_file("there.velmodb", "There");
  const std::string before = text_of(there);
  // Stricter than the example copies, which do replace an unlisted file that the dialog confirmed.
  shell_->script_answers({chosen_file(there)});
  auto refused = invoke("create_app", {{"name", "There"}, {"description", ""}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), there.string() + " exists already");
  EXPECT_EQ(text_of(there), before);
  // Nor a name that exists only with the extension added.
  shell_->script_answers({chosen_file(there.parent_path() / "there")});
  auto unasked = invoke("create_app", {{"name", "There"}, {"description", ""}});
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error(), there.string() + " exists already");
}

// ---- Converting and relocating ------------------------------------------------------

class FolderAppTest : public AppFilesTest {
 protected:
  // Writes an app in the older form, a folder of files, with a list entry that has "folder" in
  // place of a file's path. All of it must exist before begin, which loads apps.json.
  void SetUp() override {
    manual_ = true;
    folder_ = temp_->path() / "old" / "Old app";
    auto files = velmo_core::templates::definition("Old");
    ASSERT_TRUE(files);
    for (const auto& [path, text] : *files) write_text(folder_ / path, text);
    Json entry = {{"id", "old1"}, {"name", "Old"}, {"folder", folder_.string()}};
    write_text(data_ / "apps.json", Json::array({entry}).dump());
    begin();
  }
  fs::path folder_;
};

TEST_F(FolderAppTest, ConvertingAsksBesideTheFolderAndPointsTheListAtTheFile) {
  auto unknown = invoke("convert_app", {{"id", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no such app");
  // The id is checked before the dialog here, while relocating asks first.
  EXPECT_TRUE(file_dialogs().empty());

  shell_->script_answers({dialog_cancelled});
  auto none = invoke("convert_app", {{"id", "old1"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json(nullptr));
  EXPECT_TRUE(desktop().apps->get("old1")->is_folder());

  // Onto a file that is there: the conversion's own refusal.
  const fs::path there = app_file("there.velmodb", "There");
  shell_->script_answers({chosen_file(there)});
  auto refused = invoke("convert_app", {{"id", "old1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), there.string() + " exists already");
  // A conversion that fails leaves the entry pointing at the folder.
  EXPECT_TRUE(desktop().apps->get("old1")->is_folder());

  const fs::path target = folder_.parent_path() / "Old.velmodb";
  // Typed without the extension, so the reply's path shows that it was added.
  shell_->script_answers({chosen_file(folder_.parent_path() / "Old")});
  auto converted = invoke("convert_app", {{"id", "old1"}});
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ((*converted)["path"], target.string());
  EXPECT_EQ((*converted)["folder"], false);
  auto dialogs = file_dialogs();
  // The cancelled, the refused and the successful attempt; the unknown id asked nothing.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].title, "Save the app as one file");
  EXPECT_EQ(dialogs[0].name, "Old.velmodb");
  EXPECT_EQ(dialogs[0].folder, folder_.parent_path());
  // Converting writes a new file and leaves the old folder where it was.
  EXPECT_TRUE(fs::is_directory(folder_));

  // Already one file: shown the dialog, then the view unchanged, nothing
  // written at the path chosen.
  const fs::path elsewhere = docs_ / "again.velmodb";
  // The dialog comes before the check for an app that is already one file, so an answer has to be
  // scripted even though it isn't used.
  shell_->script_answers({chosen_file(elsewhere)});
  auto again = invoke("convert_app", {{"id", "old1"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["path"], target.string());
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(AppFilesTest, RelocatingPointsTheListAtThePickedFile) {
  const std::string id = listed_app("shop.velmodb", "Shop");
  const std::string other = listed_app("other.velmodb", "Other");
  // Opened first, so there is a window and a server whose closing can be seen.
  ASSERT_TRUE(invoke("open_app", {{"id", id}}));
  shell_->script_answers({dialog_cancelled});
  auto none = invoke("relocate_app", {{"id", id}});
  ASSERT_TRUE(none) << none.error();
  // Cancelling happens before anything is closed.
  EXPECT_TRUE(shell_->window(app_label(id)));
  EXPECT_EQ(file_dialogs().back().title, "Where is this app's file now?");

  const fs::path other_file = *desktop().apps->path(other);
  shell_->script_answers({chosen_file(other_file)});
  auto taken = invoke("relocate_app", {{"id", id}});
  ASSERT_FALSE(taken);
  // Two entries may not share one file, so picking another app's file is refused.
  EXPECT_EQ(taken.error(), other_file.string() + " is already another app");
  // Past the dialog the window and the server are gone, whatever came.
  EXPECT_FALSE(shell_->window(app_label(id)));
  EXPECT_TRUE(desktop().apps->served_ids().empty());

  const fs::path moved = temp_->path() / "moved.velmodb";
  // Moves the file as a person would outside the desktop, so the entry's old path no longer
  // exists.
  fs::rename(*desktop().apps->path(id), moved);
  shell_->script_answers({chosen_file(moved)});
  auto done = invoke("relocate_app", {{"id", id}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json(nullptr));
  // The entry keeps its id and only its path changes.
  EXPECT_EQ(desktop().apps->get(id)->path, moved);

  // No lookup before the dialog.
  shell_->script_answers({chosen_file(app_file("unlisted.velmodb", "Unlisted"))});
  auto unknown = invoke("relocate_app", {{"id", "nope"}});
  ASSERT_FALSE(unknown);
  // An answer had to be scripted for this: the unknown id is noticed only after a file was picked.
  EXPECT_EQ(unknown.error(), "no such app");
}

// ---- Removing and undoing ----------------------------------------------------------

TEST_F(AppFilesTest, RemoveThenUndoPutsTheAppBackInItsPlace) {
  const std::string a = listed_app("a.velmodb", "A");
  const std::string b = listed_app("b.velmodb", "B");
  const std::string c = listed_app("c.velmodb", "C");
  // Nothing remembered yet.
  auto nothing = invoke("undo_remove");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, Json(nullptr));

  // Opened, so that the removal has a window to close.
  ASSERT_TRUE(invoke("open_app", {{"id", b}}));
  const fs::path b_file = *desktop().apps->path(b);
  auto removed = invoke("remove_app", {{"id", b}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, Json(nullptr));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{a, c}));
  EXPECT_FALSE(shell_->window(app_label(b)));
  // Removing takes the app off the list and leaves its file on disk, which is what undo depends
  // on.
  EXPECT_TRUE(fs::exists(b_file));
  auto back = invoke("undo_remove");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["id"], b);
  EXPECT_EQ((*back)["name"], "B");
  EXPECT_EQ((*back)["path"], b_file.string());
  // Back between a and c, so the removal remembered the place and not only the entry.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{a, b, c}));
  // The window stays closed; a second undo has nothing.
  EXPECT_FALSE(shell_->window(app_label(b)));
  EXPECT_EQ(*invoke("undo_remove"), Json(nullptr));

  // Remove A, remove C: C comes back, once.
  ASSERT_TRUE(invoke("remove_app", {{"id", a}}));
  ASSERT_TRUE(invoke("remove_app", {{"id", c}}));
  // Only the latest removal is remembered: removing c replaced a, which can't be brought back this
  // way.
  auto last = invoke("undo_remove");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["id"], c);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{b, c}));
  EXPECT_EQ(*invoke("undo_remove"), Json(nullptr));
  // Its place is past the end of the list by now: it goes last.
  ASSERT_TRUE(invoke("remove_app", {{"id", c}}));
  // Removed through the list directly and not by the command, so the remembered removal is still
  // c's. Its place was 1, the list is now empty, and c goes to the end.
  ASSERT_TRUE(run(desktop().apps->remove(b)));
  ASSERT_TRUE(invoke("undo_remove"));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{c});
}

TEST_F(AppFilesTest, RemovingAnUnknownIdForgetsTheRemovalBefore) {
  const std::string a = listed_app("a.velmodb", "A");
  ASSERT_TRUE(invoke("remove_app", {{"id", a}}));
  // Removing an id that isn't listed succeeds, yet it still clears what undo would have restored.
  auto unknown = invoke("remove_app", {{"id", "nope"}});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*invoke("undo_remove"), Json(nullptr));
  EXPECT_TRUE(listed_ids().empty());
}

TEST_F(AppFilesTest, UndoAfterTheFileWasAddedAgainFailsOnce) {
  const std::string a = listed_app("a.velmodb", "A");
  const fs::path file = *desktop().apps->path(a);
  ASSERT_TRUE(invoke("remove_app", {{"id", a}}));
  // Added through the list itself, which leaves the remembered removal in place for the undo to
  // run into.
  ASSERT_TRUE(run(desktop().apps->add(file)));
  auto undo = invoke("undo_remove");
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error(), file.string() + " is already in the list");
  // The failed undo used up the remembered entry, so trying again finds nothing and doesn't repeat
  // the error.
  EXPECT_EQ(*invoke("undo_remove"), Json(nullptr));
  EXPECT_EQ(listed_ids().size(), 1u);
}

TEST_F(AppFilesTest, TellRemovedSendsTheStartScreenTheNameAndPath) {
  const std::string a = listed_app("a.velmodb", "A");
  // A copy of the entry, so the message can be built without looking at the list.
  const auto entry = *desktop().apps->get(a);
  shell_->on_main_wait([&] { tell_removed(*shell_, entry); });
  auto emitted = shell_->emitted("main");
  // Just the one event: telling the screen neither removes the app nor sends anything else.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0]["event"], "removed");
  EXPECT_EQ(emitted[0]["payload"], (Json{{"name", "A"}, {"path", entry.path.string()}}));
}

}  // namespace
}  // namespace desktop::testing
