// Trying an app on a copy, keeping or throwing the copy away and applying
// migrations, on real app files and real servers, the questions answered by
// the fake shell; each switch of the served file raced by serves; what a
// definition changes against a published record; granted folders.

#include <atomic>
#include <thread>

#include "desktop/apps/grants.hpp"
#include "desktop/apps/trials.hpp"
#include "desktop/windows.hpp"
#include "desktop_fixture.hpp"
#include "velmo_core/folders/grants.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/versions/diff.hpp"

namespace desktop::testing {
namespace {

using shell::DialogAnswer;
using vc::store::Store;

// An answer is the place of the pressed button: 0 is the one that goes ahead, 1 is Cancel. An
// answer of nullopt, used below, means that no button was chosen.
constexpr DialogAnswer agree{0};
constexpr DialogAnswer decline{1};

// A failed ASSERT in here ends only this helper; the calling test is marked as failed but goes on.
void put_file(Store& store, const std::string& path, const std::string& text) {
  auto wrote = store.set_definition_file(path, text);
  ASSERT_TRUE(wrote) << path << ": " << wrote.error().message;
}

class TrialsTest : public DesktopTest {
 protected:
  // The app is listed but not served yet, so a test that needs a running server or a window has to
  // ask for it. Several tests rely on starting without either.
  void SetUp() override {
    make_state();
    wire(shell_);
    shell_->start();
    id_ = listed_app("shop.velmodb", "Shop");
    own_ = desktop().apps->get(id_)->path;
  }
  api::local::LocalApps& apps() { return *desktop().apps; }
  // This starts the server when none runs, so it can't tell whether one was running; served_file
  // can. The returned pointer keeps the store alive for as long as the test holds it.
  std::shared_ptr<Store> served_store() {
    auto served = run(apps().serve(id_));
    EXPECT_TRUE(served) << (served ? "" : served.error());
    return served ? served->app->store : nullptr;
  }
  // The file the running server works on, none when it isn't served.
  std::optional<fs::path> served_file() {
    auto store = run(apps().running_store(id_));
    if (!store) return std::nullopt;
    // Both this and trial() bring paths to one form, so a link in the temporary folder can't make
    // the same file look like two. The weak form also accepts a path whose file doesn't exist, as
    // that of a trial not begun.
    return fs::weakly_canonical(store->path());
  }
  fs::path trial() { return fs::weakly_canonical(apps().trial_path(id_)); }
  void open_app_window() {
    auto served = run(apps().serve(id_));
    ASSERT_TRUE(served);
    ASSERT_TRUE(run(open_window(shell_, id_, "Shop", served->url)));
  }
  // Without a window the title is empty, so a comparison fails plainly instead of reading a window
  // that isn't there.
  std::string title() {
    auto w = shell_->window("app-" + id_);
    return w ? w->spec.title : std::string();
  }
  // Runs `action` while another thread serves the app again and again, as
  // an agent or the panel would while the file switches underneath.
  template <class A>
  A raced(vc::runtime::Task<A> action) {
    // Shared by the two threads, hence atomic. The thread refers to it on this stack frame, so it
    // has to be joined before the function returns.
    std::atomic<bool> done{false};
    std::thread serving([&] {
      while (!done.load()) {
        // The result is dropped on purpose: what counts is the state after the switch, not whether
        // a serve in the middle of it succeeded.
        auto served = vc::runtime::block_on(vc::runtime::shared(), apps().serve(id_));
        (void)served;
      }
    });
    A result = run(std::move(action));
    // Set before the join, since the loop ends only when it sees the flag; the other way round the
    // join would wait forever.
    done.store(true);
    serving.join();
    return result;
  }
  std::string message() {
    auto shown = shell_->dialogs();
    EXPECT_FALSE(shown.empty());
    if (shown.empty()) return {};
    return std::get<shell::MessageDialog>(shown.back().dialog).text;
  }

  std::string id_;
  // Taken from the list before any trial begins, so tests can tell the app's own file from the
  // copy that is served in its place.
  fs::path own_;
};

TEST_F(TrialsTest, DecliningAnyQuestionChangesNothing) {
  open_app_window();
  const auto before = served_file();
  // Without this check, a server that never ran would be none both before and after, and the
  // comparison at the end would pass for nothing.
  ASSERT_TRUE(before);
  // One answer for each of the three calls below, in their order. The second question is dismissed
  // without a button, which must count as a no.
  shell_->script_answers({decline, DialogAnswer(std::nullopt), decline});
  // Declining is not a failure: each call succeeds and has simply done nothing.
  EXPECT_TRUE(run(try_on_copy(shell_, id_)));
  EXPECT_TRUE(run(keep_trial(shell_, id_)));
  EXPECT_TRUE(run(discard_trial(shell_, id_)));
  EXPECT_EQ(shell_->dialogs().size(), 3u);
  auto ask = std::get<shell::MessageDialog>(shell_->dialogs()[0].dialog);
  EXPECT_EQ(ask.title, "Try on a copy");
  EXPECT_EQ(ask.buttons, (std::vector<std::string>{"Make a copy", "Cancel"}));
  EXPECT_TRUE(ask.text.starts_with("Try changes to Shop on a copy of its file?\n\n")) << ask.text;
  // Enter makes a copy, which loses nothing; it neither keeps nor throws one away.
  std::vector<std::size_t> enter;
  for (const auto& shown : shell_->dialogs()) {
    enter.push_back(std::get<shell::MessageDialog>(shown.dialog).default_button);
  }
  EXPECT_EQ(enter, (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_FALSE(apps().trying(id_));
  EXPECT_EQ(served_file(), before);
  // The window stayed as it was: never closed.
  for (const auto& [label, event] : shell_->window_events()) {
    EXPECT_NE(event, shell::WindowEvent::destroyed) << label;
  }
}

TEST_F(TrialsTest, TryingServesTheCopyEvenWithServesRacingTheSwitch) {
  open_app_window();
  shell_->script_answers({agree});
  // The serves of the other thread could start the server on the old file just as the switch is
  // made. If one slipped in between, the store found below would be that of the own file.
  auto tried = raced(try_on_copy(shell_, id_));
  ASSERT_TRUE(tried) << tried.error();
  ASSERT_TRUE(apps().trying(id_));
  shell_->settle();
  // Whatever served in between, the server now is the copy's, and what is
  // written through it stays out of the own file.
  EXPECT_EQ(fs::weakly_canonical(served_store()->path()), trial());
  EXPECT_EQ(title(), "Shop (trying on a copy)");
  put_file(*served_store(), "scripts/on-copy.js", "// tried");
  // Opened straight from the disk and not through the server, which would only show the copy
  // again.
  auto own = Store::open_file(own_);
  ASSERT_TRUE(own);
  auto files = (*own)->definition();
  ASSERT_TRUE(files);
  EXPECT_FALSE(files->files.contains("scripts/on-copy.js"));
}

TEST_F(TrialsTest, TryingTwiceAsksThenFails) {
  shell_->script_answers({agree, agree});
  // Tried without a window or a running server, so the switch has nothing to close and nothing to
  // bring back.
  ASSERT_TRUE(run(try_on_copy(shell_, id_)));
  EXPECT_EQ(run(try_on_copy(shell_, id_)).error(), "Shop is tried on a copy already");
  // Two dialogs for two calls: the refusal comes after the question was answered, not in its
  // place.
  EXPECT_EQ(shell_->dialogs().size(), 2u);
  EXPECT_EQ(run(try_on_copy(shell_, "nope")).error(), "no such app");
  // No window was open: none is opened, and the server stays stopped.
  EXPECT_FALSE(shell_->window("app-" + id_));
  EXPECT_FALSE(served_file());
}

TEST_F(TrialsTest, KeepingCarriesTheMigrationsOverAndServesTheOwnFileAgain) {
  open_app_window();
  shell_->script_answers({agree});
  ASSERT_TRUE(run(try_on_copy(shell_, id_)));
  shell_->settle();
  {
    // The block ends the test's own hold on the copy's store before the trial is kept, so no
    // handle from here is open on a file that is about to go.
    auto copy = served_store();
    put_file(*copy, "migrations/0002_notes.sql", "ALTER TABLE tasks ADD COLUMN notes TEXT;\n");
    put_file(*copy, "migrations/0003_more.sql", "ALTER TABLE tasks ADD COLUMN more TEXT;\n");
  }
  shell_->script_answers({agree});
  ::testing::internal::CaptureStderr();
  auto kept = raced(keep_trial(shell_, id_));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(kept) << kept.error();
  // The whole captured text is compared, so the serves racing the switch may not write anything
  // there either. The migrations are named in the order of their numbers.
  EXPECT_EQ(err, "Shop: kept, 0002_notes.sql, 0003_more.sql migrated\n");
  EXPECT_EQ(std::get<shell::MessageDialog>(shell_->dialogs().back().dialog).title,
            "Keep the changes");
  EXPECT_FALSE(apps().trying(id_));
  // Keeping carries the changes over and also ends the trial, so the copy's file must be gone, not
  // just out of use.
  EXPECT_FALSE(fs::exists(apps().trial_path(id_)));
  shell_->settle();
  EXPECT_EQ(fs::weakly_canonical(served_store()->path()), fs::weakly_canonical(own_));
  EXPECT_EQ(title(), "Shop");
}

TEST_F(TrialsTest, KeepingWithoutNewMigrationsWritesNoLine) {
  // The first answer is for making the copy, the second for keeping it. Capturing starts in
  // between, so only what keeping writes is compared.
  shell_->script_answers({agree, agree});
  ASSERT_TRUE(run(try_on_copy(shell_, id_)));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run(keep_trial(shell_, id_)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(apps().trying(id_));
}

TEST_F(TrialsTest, KeepingWithoutACopyFailsAfterReopeningTheWindow) {
  open_app_window();
  shell_->script_answers({agree});
  // The question is asked and the window closed before the missing copy is noticed, so the failure
  // has to put the window back.
  EXPECT_EQ(run(keep_trial(shell_, id_)).error(), "Shop isn't tried on a copy");
  shell_->settle();
  bool destroyed = false;
  for (const auto& [label, event] : shell_->window_events()) {
    // Looks through all events for one that destroyed this app's window; those of other windows
    // don't count.
    destroyed |= label == "app-" + id_ && event == shell::WindowEvent::destroyed;
  }
  EXPECT_TRUE(destroyed);
  // Together with the event above this proves a reopening: the window was destroyed, and yet there
  // is one now.
  EXPECT_TRUE(shell_->window("app-" + id_));
}

TEST_F(TrialsTest, ThrowingAwayDeletesTheCopyEvenWithServesRacingTheSwitch) {
  open_app_window();
  shell_->script_answers({agree});
  ASSERT_TRUE(run(try_on_copy(shell_, id_)));
  shell_->settle();
  // A mark that exists only in the copy. If it turned up in the definition read at the end, the
  // copy would still be served or would have been carried over.
  put_file(*served_store(), "scripts/on-copy.js", "// tried");
  shell_->script_answers({agree});
  auto thrown = raced(discard_trial(shell_, id_));
  ASSERT_TRUE(thrown) << thrown.error();
  EXPECT_EQ(std::get<shell::MessageDialog>(shell_->dialogs().back().dialog).buttons,
            (std::vector<std::string>{"Throw it away", "Cancel"}));
  // SQLite keeps its write-ahead log and its shared-memory index in files beside the database.
  // They have to go with it, or a later copy at the same path would meet a log that belongs to
  // another file.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(apps().trial_path(id_).string() + suffix)) << suffix;
  }
  shell_->settle();
  auto store = served_store();
  EXPECT_EQ(fs::weakly_canonical(store->path()), fs::weakly_canonical(own_));
  auto files = store->definition();
  ASSERT_TRUE(files);
  EXPECT_FALSE(files->files.contains("scripts/on-copy.js"));
  // Without a copy it is no failure.
  shell_->script_answers({agree});
  EXPECT_TRUE(run(discard_trial(shell_, id_)));
}

TEST_F(TrialsTest, ApplyingAsksWithTheNamesThenRunsThemOnTheRunningStore) {
  // Nothing waits: no question.
  EXPECT_TRUE(run(apply_migrations(shell_, id_))->empty());
  EXPECT_TRUE(shell_->dialogs().empty());
  auto store = served_store();
  // Written into the definition of a running app, the two files only wait: nothing runs them until
  // they are applied.
  put_file(*store, "migrations/0002_notes.sql", "ALTER TABLE tasks ADD COLUMN notes TEXT;\n");
  put_file(*store, "migrations/0003_more.sql", "ALTER TABLE tasks ADD COLUMN more TEXT;\n");
  shell_->script_answers({decline});
  // Declining gives an empty list, the same as when nothing waited. A caller can tell the two
  // apart only by asking what is still pending, as is done below.
  EXPECT_TRUE(run(apply_migrations(shell_, id_))->empty());
  auto asked = std::get<shell::MessageDialog>(shell_->dialogs().back().dialog);
  EXPECT_EQ(asked.title, "Apply the new migrations?");
  EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Apply", "Cancel"}));
  EXPECT_EQ(asked.default_button, 1u) << "a migration may drop data: Enter is Cancel";
  EXPECT_EQ(asked.text,
            "Apply to Shop's data:\n\n0002_notes.sql\n0003_more.sql\n\nA migration can change or "
            "drop data, and is never undone. To keep the data as they are, save a copy of the "
            "app first (File → Save a copy…).");
  EXPECT_EQ(*run(apps().pending_migrations(id_)),
            (std::vector<std::string>{"0002_notes.sql", "0003_more.sql"}));
  shell_->script_answers({agree});
  auto ran = run(apply_migrations(shell_, id_));
  ASSERT_TRUE(ran) << ran.error();
  // The result names what really ran, in the order shown in the question.
  EXPECT_EQ(*ran, (std::vector<std::string>{"0002_notes.sql", "0003_more.sql"}));
  EXPECT_TRUE(run(apps().pending_migrations(id_))->empty());
  // The server still runs on the same store.
  EXPECT_EQ(run(apps().running_store(id_)), store);
  EXPECT_EQ(run(apply_migrations(shell_, "nope")).error(), "no such app");
}

TEST_F(TrialsTest, ApplyingAfterTheServerStoppedDuringTheQuestionFails) {
  auto store = served_store();
  put_file(*store, "migrations/0002_notes.sql", "ALTER TABLE tasks ADD COLUMN notes TEXT;\n");
  // The test lets go of the store, so that stopping the server below isn't held up by a pointer
  // kept here.
  store.reset();
  // The call waits for the answer, so it runs on a thread of its own while this one stops the
  // server and then presses the button.
  auto applying = std::async(std::launch::async, [&] {
    return vc::runtime::block_on(vc::runtime::shared(), apply_migrations(shell_, id_));
  });
  ASSERT_TRUE(eventually([&] { return shell_->open_dialogs() == 1; }));
  // The server was running when the question came up and is gone when the answer arrives, so the
  // call has to look again after the answer and not rely on what it found before.
  run(apps().stop(id_));
  ASSERT_TRUE(shell_->answer(agree));
  auto r = applying.get();
  // There are two layers here: r only says that the task ran to its end, and the failure of
  // applying is inside it.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), "the app isn't open: its migrations are applied when it opens");
}

// ---- What changes against the last publication.

vc::fleet::Bundle bundle_of(const fs::path& file) {
  // The store is open only for this call; the bundle is returned by value and stays usable after
  // it.
  auto store = Store::open_file(file);
  EXPECT_TRUE(store);
  auto bundle = (*store)->definition();
  EXPECT_TRUE(bundle);
  return *bundle;
}

TEST_F(TrialsTest, WhatChangesAgainstNoRecordAnEqualOneAndManyChanges) {
  const auto bundle = bundle_of(own_);
  const fs::path record = temp_->path() / "published.json";
  // No record exists yet, so everything in the bundle counts as new. This text is what the two
  // unusable records below are compared with.
  auto first = what_changes(record, bundle);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->starts_with("Its first version there:\n\n• ")) << *first;
  // A record that is not a bundle counts as none; so does a folder.
  write_text(record, "{\"files\": 3}");
  EXPECT_EQ(*what_changes(record, bundle), *first);
  fs::create_directories(temp_->path() / "folder.json");
  EXPECT_EQ(*what_changes(temp_->path() / "folder.json", bundle), *first);

  write_text(record, vc::model::to_json(bundle).dump());
  EXPECT_EQ(*what_changes(record, bundle),
            "Nothing changed since this computer last published it there.");

  // 24 new scripts and one field fewer: the field's line first, 19 more,
  // then the rest counted, and the warning.
  auto changed = bundle;
  // Counting from 100 gives all names three digits, s100 to s123, so their order as text is also
  // their order as numbers.
  for (int i = 0; i < 24; ++i) {
    changed.files["scripts/s" + std::to_string(100 + i) + ".js"] = "// " + std::to_string(i);
  }
  auto model = *vc::json::parse(changed.files.at("app.json"));
  // Erasing a key that isn't there does nothing and reports nothing, so the field is checked
  // first; otherwise a changed sample app would only show up as a wrong count later.
  ASSERT_TRUE(model["data"]["tables"]["tasks"]["fields"].contains("due"));
  model["data"]["tables"]["tasks"]["fields"].erase("due");
  changed.files["app.json"] = model.dump(2);
  const auto expected = vc::versions::diff(*vc::versions::snapshot_of(bundle),
                                           *vc::versions::snapshot_of(changed));
  // 24 scripts and one field make 25. The rewritten app.json may be laid out differently from
  // before, but the layout alone must not count as a change.
  ASSERT_EQ(expected.size(), 25u);
  std::size_t destructive = 0;
  // The flag adds 0 or 1, so the sum is the number of changes that lose something: only the
  // dropped field.
  for (const auto& c : expected) destructive += c.destructive;
  ASSERT_EQ(destructive, 1u);
  auto text = what_changes(record, changed);
  ASSERT_TRUE(text) << text.error();
  std::vector<std::string> lines;
  // Splits at each line break and keeps empty lines. After the last break find gives npos, and
  // substr cuts the oversized length down to the rest of the text, so the last line is kept too.
  for (std::size_t at = 0;;) {
    auto next = text->find('\n', at);
    lines.push_back(text->substr(at, next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  // 20 changes, the line counting the rest, an empty line and the explanation of the sign make 23.
  ASSERT_EQ(lines.size(), 23u) << *text;
  // The dropped field comes first, ahead of the scripts: a list cut short must not hide the change
  // that loses data.
  EXPECT_TRUE(lines[0].starts_with("⚠ ")) << lines[0];
  for (std::size_t i = 1; i < 20; ++i) EXPECT_TRUE(lines[i].starts_with("• ")) << lines[i];
  // 25 changes less the 20 that are shown.
  EXPECT_EQ(lines[20], "… and 5 more");
  EXPECT_EQ(lines[21], "");
  EXPECT_EQ(lines[22], "⚠ marks what can lose data or access.");
  // A current definition without app.json is the snapshot's failure.
  EXPECT_EQ(what_changes(record, vc::fleet::Bundle{}).error(), "no app.json");
}

// ---- Granted folders.

class GrantsTest : public DesktopTest {};

TEST_F(GrantsTest, ListedInTheirOrderAndTakenBackByPlace) {
  vc::folders::Grants grants;
  // A grant holds the question and its write flag together, then the folder. The view compared
  // below lays the same out flat, with the flag last.
  grants["a1"] = {{{"Where are the invoices?", false}, "/srv/invoices", "invoices"},
                  {{"Where do letters go?", true}, "/srv/letters", "letters"}};
  // Written before the state is made, so that the grants are there whenever the state reads them.
  write_text(data_ / "grants.json", vc::folders::to_json(grants).dump());
  Desktop& d = make_state();
  const std::vector<GrantView> both = {{"Where are the invoices?", "/srv/invoices", false},
                                       {"Where do letters go?", "/srv/letters", true}};
  EXPECT_EQ(granted_folders(d, "a1"), both);
  EXPECT_EQ(to_json(both[1]).dump(),
            R"({"message":"Where do letters go?","folder":"/srv/letters","write":true})");
  EXPECT_TRUE(granted_folders(d, "never").empty());
  // With two grants the places are 0 and 1, so 2 is the first one past the end. An app without
  // grants fails with the same sentence.
  EXPECT_EQ(revoke_folder(d, "a1", 2).error(), "no such grant");
  EXPECT_EQ(revoke_folder(d, "never", 0).error(), "no such grant");
  EXPECT_EQ(granted_folders(d, "a1"), both);
  // Taking back the first moves the other up: the letters folder was at place 1 and is at 0 from
  // now on. A page that still shows the old list would name the wrong place.
  ASSERT_TRUE(revoke_folder(d, "a1", 0));
  EXPECT_EQ(granted_folders(d, "a1"), std::vector<GrantView>{both[1]});
  // Saved: a new reading of the data folder has the one grant left.
  auto reread = vc::folders::read_grants(text_of(data_ / "grants.json"));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->at("a1").size(), 1u);
  EXPECT_EQ(reread->at("a1")[0].path, "/srv/letters");
}

}  // namespace
}  // namespace desktop::testing
