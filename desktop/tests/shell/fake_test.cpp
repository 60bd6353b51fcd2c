/*
 * Checks the fake window shell and the helpers that run over it: command replies, hops to the main
 * thread, dialogs, scripts sent to pages, channels and program launches. A test that needs a shell
 * makes its own, opens windows inside on_main_wait, and then reads back what the fake recorded.
 * Window events and closes are delivered after the call that caused them, so settle() comes before
 * such checks. Coroutines run on the shared runtime through fake_run, which blocks the test's
 * thread until they end.
 */
#include "desktop/shell/fake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using desktop::shell::Channel;
using desktop::shell::DialogAnswer;
using desktop::shell::FakeShell;
using desktop::shell::FileAnswer;
using desktop::shell::Json;
using desktop::shell::Outcome;
using desktop::shell::Reply;
using desktop::shell::WindowEvent;
using desktop::shell::WindowSpec;
namespace rt = velmo_core::runtime;

// Runs a task on the shared runtime and waits for its value.
template <class T>
T fake_run(rt::Task<T> task) {
  // A task's error is thrown with its own text, so the test fails with the reason instead of
  // reading a value that isn't there.
  auto got = rt::block_on(rt::shared(), std::move(task));
  if (!got.ok()) throw std::runtime_error(got.error().text);
  // A void task has no value to move out, so this return is compiled for the other types only.
  if constexpr (!std::is_void_v<T>) return std::move(got).value();
}

TEST(ShellFake, StartMakesTheHiddenStartScreenThenReportsReady) {
  FakeShell shell;
  // One entry is added for each ready event. Comparing the whole vector with {true} therefore
  // shows both that ready came exactly once and that the start screen existed by then.
  std::vector<bool> main_existed;
  shell.on_run([&](desktop::shell::RunEvent e) {
    if (e == desktop::shell::RunEvent::ready) main_existed.push_back(shell.exists("main"));
  });
  shell.start();
  EXPECT_EQ(main_existed, std::vector<bool>{true});
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->spec.page, "index.html");
  EXPECT_EQ(main->spec.size, (desktop::shell::Size{840, 560}));
  EXPECT_EQ(main->spec.min_size, (desktop::shell::Size{640, 440}));
}

TEST(ShellFake, WindowOperationsNeedAnOpenWindowAndTheMainThread) {
  FakeShell shell;
  // Off the main thread, touching the shell is a broken invariant.
  EXPECT_THROW((void)shell.show("main"), velmo_core::Broken);
  shell.on_main_wait([&] {
    auto spec = WindowSpec::studio("settings", "settings.html", "Settings", {640, 640});
    EXPECT_TRUE(shell.open(spec).ok());
    // A label names one window at a time. Opening it again is an ordinary error for the caller to
    // handle, unlike the wrong thread above, which throws.
    auto again = shell.open(spec);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "a window labelled settings is open already");
    using Op = velmo_core::Result<void, std::string> (FakeShell::*)(const std::string&);
    // Member pointers put the five operations through the same check: an unknown label gives an
    // error that names it, and nothing is thrown.
    for (Op op : {Op(&FakeShell::show), Op(&FakeShell::hide), Op(&FakeShell::focus),
                  Op(&FakeShell::close), Op(&FakeShell::unminimise)}) {
      auto r = (shell.*op)("nowhere");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "no window labelled nowhere");
    }
  });
}

TEST(ShellFake, CloseRequestsThenDestroysAfterTheCallReturns) {
  FakeShell shell;
  std::vector<std::pair<std::string, WindowEvent>> seen;
  shell.on_window([&](const std::string& l, WindowEvent e) { seen.emplace_back(l, e); });
  shell.on_main_wait([&] {
    auto spec = WindowSpec::app("app-a", "http://127.0.0.1:9/", "A", {1100, 760}, "a", "k");
    // `seen` is compared whole below, so a focus event for this window would break the match.
    spec.visible = false;
    ASSERT_TRUE(shell.open(spec).ok());
    ASSERT_TRUE(shell.close("app-a").ok());
    // Still there inside the call.
    EXPECT_TRUE(shell.exists("app-a"));
  });
  // Waits until the queued close has run and both of its events have reached the handler.
  shell.settle();
  EXPECT_FALSE(shell.window("app-a"));
  using P = std::pair<std::string, WindowEvent>;
  EXPECT_EQ(seen, (std::vector<P>{{"app-a", WindowEvent::close_requested},
                                  {"app-a", WindowEvent::destroyed}}));
}

TEST(ShellFake, FocusMovesFromOneWindowToTheOther) {
  FakeShell shell;
  shell.on_main_wait([&] {
    ASSERT_TRUE(
        shell.open(WindowSpec::studio("main", "index.html", "Velmo Studio", {840, 560})).ok());
    ASSERT_TRUE(
        shell.open(WindowSpec::studio("settings", "settings.html", "Settings", {640, 640})).ok());
  });
  // The settings window was opened last and holds the focus, so this one action must take it from
  // there and give it to main.
  shell.user_focus("main");
  shell.settle();
  EXPECT_TRUE(shell.window("main")->focused);
  EXPECT_FALSE(shell.window("settings")->focused);
  auto events = shell.window_events();
  using P = std::pair<std::string, WindowEvent>;
  // Opening the windows may record events of its own, so only the last two are compared. Their
  // order matters: the loss comes before the gain.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], (P{"settings", WindowEvent::focus_lost}));
  EXPECT_EQ(events.back(), (P{"main", WindowEvent::focus_gained}));
}

// The fake checks a command's sender as the real shell does: only a studio
// window's main frame reaches the handler.
TEST(ShellFake, CommandsReachTheHandlerOnlyFromAStudioMainFrame) {
  FakeShell shell;
  std::atomic<int> calls{0};
  // The count goes up before the name is looked at, so it shows that a command arrived even when
  // the handler declines it. Returning false leaves the answer to the shell, which fails the call
  // as unknown.
  shell.on_command([&](const desktop::shell::Command& c, Reply reply) {
    ++calls;
    if (c.name != "echo") return false;
    reply.ok(c.args);
    return true;
  });
  shell.on_main_wait([&] {
    ASSERT_TRUE(
        shell.open(WindowSpec::studio("main", "index.html", "Velmo Studio", {840, 560})).ok());
    ASSERT_TRUE(
        shell.open(WindowSpec::app("app-x", "http://127.0.0.1:9/", "X", {1100, 760}, "x", "k"))
            .ok());
  });
  struct Case {
    std::string label, name;
    bool main_frame;
    bool reaches;
    std::optional<std::string> failure;
  };
  // "Echo" reaches the handler and is then unknown, as names are matched by case. "nothing" from
  // app-x gets the sender's refusal and not the unknown-command text, which shows that the sender
  // is checked before the name.
  const Case cases[] = {
      {"main", "echo", true, true, std::nullopt},
      {"main", "Echo", true, true, FakeShell::unknown_command("Echo")},
      {"main", "echo", false, false, FakeShell::refused_sender()},
      {"app-x", "echo", true, false, FakeShell::refused_sender()},
      {"app-x", "nothing", true, false, FakeShell::refused_sender()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.name);
    int before = calls;
    // get() waits for the answer, so the count is final when it is compared on the next line.
    Outcome got = shell.invoke(c.label, c.name, Json{{"b", 1}, {"a", 2}}, c.main_frame).get();
    EXPECT_EQ(calls - before, c.reaches ? 1 : 0);
    if (c.failure) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.failure);
    } else {
      ASSERT_TRUE(got.ok());
      // The keys keep the order they were given in; a sorted object would read {"a":2,"b":1}.
      EXPECT_EQ(got.value().dump(), R"({"b":1,"a":2})");
    }
  }
}

TEST(ShellReply, AnswersOnceAndAnUnansweredOneFailsTheCall) {
  std::vector<Outcome> got;
  {
    Reply r([&](Outcome o) { got.push_back(std::move(o)); });
    Reply copy = r;
    // Copies share one answer. The copy's 1 is taken, the later fail on the original is dropped,
    // and the original counts as answered too.
    copy.ok(1);
    r.fail("late");
    EXPECT_TRUE(r.answered());
  }
  {
    // Leaves the block without an answer, and destroying the last copy is what fails the call.
    // Each block adds one outcome, so a late answer let through above would make three.
    Reply r([&](Outcome o) { got.push_back(std::move(o)); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value(), Json(1));
  EXPECT_EQ(got[1].error(), "the command ended without an answer");
}

TEST(ShellOnMain, RunsOnTheMainThreadAndResumesOnTheRuntime) {
  FakeShell shell;
  // The coroutine reaches its captures through the lambda object, so `hop` must stay alive until
  // the task is done; calling a temporary lambda would leave them dangling.
  auto hop = [&]() -> rt::Task<std::pair<bool, bool>> {
    bool on_main = co_await desktop::shell::on_main(shell, [&] { return shell.on_main_thread(); });
    // Evaluated after the co_await, so it tells where the coroutine resumed, while `on_main` tells
    // where the function ran.
    co_return std::make_pair(on_main, rt::shared().on_worker());
  };
  auto [on_main, back] = fake_run(hop());
  EXPECT_TRUE(on_main);
  EXPECT_TRUE(back);
}

TEST(ShellOnMain, AnExceptionOnMainReachesTheAwaiter) {
  FakeShell shell;
  auto hop = [&]() -> rt::Task<std::string> {
    try {
      // The exception is thrown on the main thread and must be carried over to this coroutine,
      // where the catch turns its text into the result.
      co_await desktop::shell::on_main(shell, [] { velmo_core::broken("on main"); });
    } catch (const velmo_core::Broken& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  };
  EXPECT_EQ(fake_run(hop()), "on main");
}

TEST(ShellOnMain, AHopAfterTheLoopEndedFailsInsteadOfHanging) {
  FakeShell shell;
  shell.terminate();
  EXPECT_EQ(shell.quit_status(), 0);
  auto hop = [&]() -> rt::Task<std::string> {
    try {
      // With the loop ended nothing would ever run this function, so the hop has to throw;
      // otherwise fake_run would block for good.
      co_await desktop::shell::on_main(shell, [] { return 1; });
    } catch (const velmo_core::Broken& e) {
      co_return std::string(e.what());
    }
    co_return std::string("ran");
  };
  EXPECT_EQ(fake_run(hop()), "the window shell has stopped");
}

TEST(ShellDialogs, ScriptedAnswersAndOnesGivenLater) {
  FakeShell shell;
  // One answer for one dialog: the first ask uses it up, and the second finds none and stays open.
  shell.script_answers({DialogAnswer{1}});
  auto asked = [&]() -> rt::Task<DialogAnswer> {
    desktop::shell::MessageDialog d{"Title", "Text?", {"Do it", "Cancel"}};
    auto answer = co_await desktop::shell::ask(shell, d);
    co_return answer;
  };
  EXPECT_EQ(fake_run(asked()), DialogAnswer{1});

  // Unscripted: open until answered, and Escape is no button at all.
  std::thread answering([&] {
    while (shell.open_dialogs() == 0) std::this_thread::sleep_for(1ms);
    // There is nothing to answer until the dialog is open, hence the wait before this. It runs on
    // its own thread because fake_run blocks the test's thread until the answer comes.
    EXPECT_TRUE(shell.answer(DialogAnswer{}));
  });
  EXPECT_EQ(fake_run(asked()), DialogAnswer{});
  // A std::thread destroyed while still joinable ends the whole process, so it is joined here.
  answering.join();

  // The answer carries the file both as a URI, with the space written %20, and as a plain path;
  // the test reads the path.
  shell.script_answers({FileAnswer{{"file:///tmp/a%20b.velmodb", "/tmp/a b.velmodb"}}});
  auto picked = [&]() -> rt::Task<FileAnswer> {
    desktop::shell::FileDialog d;
    d.title = "Open";
    auto answer = co_await desktop::shell::pick(shell, d);
    co_return answer;
  };
  auto file = fake_run(picked());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, std::filesystem::path("/tmp/a b.velmodb"));
  auto shown = shell.dialogs();
  // Answered dialogs stay on record in the order they were shown: two messages, then the file
  // dialog.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(std::get<desktop::shell::MessageDialog>(shown[0].dialog).buttons,
            (std::vector<std::string>{"Do it", "Cancel"}));
}

TEST(ShellScripts, EventsAndHashesAreRecordedWithTheirValues) {
  FakeShell shell;
  shell.on_main_wait([&] {
    ASSERT_TRUE(
        shell.open(WindowSpec::studio("settings", "settings.html", "Settings", {640, 640})).ok());
    // The quote inside "ask" would break a script that had the value pasted into its text; it must
    // come back intact as JSON.
    desktop::shell::dispatch(shell, "settings", Json{{"editor", "agent"}, {"ask", "x\"y"}});
    desktop::shell::set_hash(shell, "settings", "updates");
    desktop::shell::emit(shell, "settings", "removed", Json{{"name", "A"}});
  });
  auto events = shell.events("settings");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"editor":"agent","ask":"x\"y"})");
  auto all = shell.scripts("settings");
  // All three calls are recorded as scripts in call order, so the hash is at index 1. events()
  // picks out the dispatched one alone and emitted() the emitted one.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].body, desktop::shell::scripts::hash);
  EXPECT_EQ(all[1].value, Json("updates"));
  EXPECT_EQ(shell.emitted("settings")[0].dump(), R"({"event":"removed","payload":{"name":"A"}})");
}

TEST(ShellChannel, OnlyAnExactChannelObjectIsOne) {
  struct Case {
    const char* arg;
    std::optional<std::uint64_t> id;
  };
  // The object must have this one key and its value must be a number that is not negative; a
  // string "7" or a second key makes it plain data.
  const Case cases[] = {
      {R"({"__velmoChannel": 7})", 7},
      {R"({"__velmoChannel": -1})", std::nullopt},
      {R"({"__velmoChannel": "7"})", std::nullopt},
      {R"({"__velmoChannel": 7, "x": 1})", std::nullopt},
      {R"(7)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // The label comes from the caller, as the argument holds only the id.
    auto ch = desktop::shell::channel_of("settings", Json::parse(c.arg));
    ASSERT_EQ(ch.has_value(), c.id.has_value());
    if (ch) {
      EXPECT_EQ(ch->id, *c.id);
      EXPECT_EQ(ch->label, "settings");
    }
  }
}

TEST(ShellLaunch, StartsByArgumentVectorAndNamesWhatCantStart) {
  // The process id keeps two test runs at the same time out of each other's folder.
  auto dir =
      std::filesystem::temp_directory_path() / ("velmo-launch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / "out";
  // Quotes, ";" and "$(...)" are data: no shell reads them.
  std::string arg = "a b; echo $(id) \"q\" 'é'";
  // In the script $0 is the second "sh", $1 the text and $2 the output path. The text goes to a
  // ".part" file that is then renamed, so once `out` exists it is complete and the loop below
  // can't read half of it.
  ASSERT_TRUE(
      desktop::shell::launch({"sh", "-c", "printf %s \"$1\" > \"$2.part\" && mv \"$2.part\" \"$2\"",
                              "sh", arg, out.string()})
          .ok());
  // launch returns without waiting for the program to end, so the file is polled for up to 500
  // times 10 ms, about 5 seconds. If it never appears, the fopen check fails.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::string text;
  {
    FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    text.assign(buf, n);
  }
  EXPECT_EQ(text, arg);
  auto missing = desktop::shell::launch({"velmo-no-such-program-here"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  // The length is given because a plain literal would end at the NUL. Program arguments are
  // NUL-terminated, so this one could not be passed whole and is refused.
  auto nul = desktop::shell::launch({"echo", std::string("a\0b", 3)});
  EXPECT_FALSE(nul.ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
