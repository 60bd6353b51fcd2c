// The windows over the fake shell: app windows (title, the key, focus of an
// open one, a bad address, the start screen hidden), the studio's windows
// (minimum sizes, the paper in the dark theme, Settings at a part), the
// start screen rebuilt, what "close_own" closes, events into pages, links
// for the browser and the percent-encoder of hand-over requests.

#include "desktop/windows.hpp"

#include <algorithm>
#include <sstream>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "desktop/account/browser.hpp"
#include "desktop/encode.hpp"
#include "desktop_fixture.hpp"

namespace desktop::testing {
namespace {

using shell::Size;

TEST(PercentEncoded, LeavesOnlyAsciiLettersAndDigits) {
  struct Case {
    std::string text, encoded;
  };
  // Bytes are encoded, not characters, so é becomes two escapes and a lone 0xFF still becomes one.
  // Punctuation that URLs allow is encoded as well. The text with a zero byte is given its length
  // of 3, as a plain literal would end at that byte. Text already encoded is encoded again: "%20"
  // becomes "%2520".
  const Case cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"a b", "a%20b"},
      {"\"quoted\"", "%22quoted%22"},
      {"a&b#c", "a%26b%23c"},
      {"-_.~", "%2D%5F%2E%7E"},
      {"é", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"%20", "%2520"},
      {"\xff", "%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encoded(c.text), c.encoded) << c.text;
}

TEST(WebLink, SchemesForTheBrowserInAnyCase) {
  struct Case {
    std::string url;
    bool web;
  };
  // For http and https both slashes are required, though nothing need follow them; for mailto the
  // colon is enough. The match is at the very start, so a leading space already makes the link no
  // web link.
  const Case cases[] = {
      {"https://example.com/", true}, {"HTTPS://example.com", true}, {"Http://x", true},
      {"http://", true},              {"mailto:a@b.c", true},        {"MAILTO:x", true},
      {"ftp://example.com", false},   {"about:blank", false},        {"http:/x", false},
      {"https:", false},              {"mailto", false},             {"", false},
      {"javascript:alert(1)", false}, {" https://x", false},         {"file:///etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_link(c.url), c.web) << c.url;
}

// A recording "xdg-open" first on the PATH: each call's argument, a line.
class BrowserTest : public DesktopTest {
 protected:
  BrowserTest() {
    bin_ = temp_->path() / "bin";
    fs::create_directories(bin_);
    // The script writes down its first argument only. A link split into several on the way would
    // show up cut short, and printf's %s writes it as it came.
    write_text(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                      (temp_->path() / "opened").string() + "\"\n");
    // Without the right to execute it, the file would be passed over in the search of the PATH.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    // The PATH belongs to the whole test program, so the old value is kept and the destructor puts
    // it back for the tests that follow.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  ~BrowserTest() override { ::setenv("PATH", old_path_.c_str(), 1); }
  std::string opened() { return text_of(temp_->path() / "opened"); }
  fs::path bin_;
  std::string old_path_;
};

TEST_F(BrowserTest, OnlyWebLinksReachTheOpenerAsOneArgument) {
  make_state();
  wire(shell_);
  shell_->start();
  ASSERT_TRUE(run(open_window(shell_, "x", "X", "http://127.0.0.1:9/")));
  // Spaces, quotes, a semicolon, an ampersand and $(...) all mean something to a shell. The link
  // arrives whole only if it is passed as an argument and not pasted into a command line.
  const std::string odd = "https://example.com/a b?q=\"1\";rm -rf ~&x=$(id)";
  for (const std::string& url : {odd, std::string("ftp://example.com/"),
                                std::string("about:blank"), std::string("mailto:a@b.c")}) {
    shell_->user_new_window("app-x", url);
  }
  // Each link has an opener of its own, so they may end in either order.
  const auto lines = [&] {
    // Sorted, to compare with a list in a fixed order; the wanted one is already sorted, since "h"
    // comes before "m".
    std::vector<std::string> out;
    std::istringstream in(opened());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> wanted = {odd, "mailto:a@b.c"};
  EXPECT_TRUE(eventually([&] { return lines() == wanted; })) << opened();
  // No window was made for any of them.
  EXPECT_EQ(labels(), (std::vector<std::string>{"main", "app-x"}));
}

TEST_F(BrowserTest, AnOpenerThatCantStartIsNamed) {
  ::setenv("PATH", bin_.c_str(), 1);
  // The PATH now holds only this folder, and it is empty, so an opener installed on the machine
  // can't be found either.
  fs::remove(bin_ / "xdg-open");
  auto started = account::open_browser("https://example.com/");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the browser: No such file or directory");
}

class WindowsTest : public DesktopTest {
 protected:
  void SetUp() override {
    make_state();
    wire(shell_);
    shell_->start();
  }
  // Runs f on the shell's main thread and brings its result back. The optional lets the result's
  // type do without a default constructor, and the captures by reference hold because the call
  // waits until f has run.
  template <class F>
  auto on_main(F f) {
    std::optional<decltype(f())> out;
    shell_->on_main_wait([&] { out.emplace(f()); });
    return std::move(*out);
  }
};

TEST_F(WindowsTest, AnAppWindowIsMadeOnceWithItsTitleKeyAndSize) {
  const std::string id = listed_app("a.velmodb", "Alpha");
  // Shown first, so that the opening of the app window has something to hide.
  ASSERT_TRUE(on_main([&] { return start_screen(*shell_); }));
  ASSERT_TRUE(visible("main"));
  ASSERT_TRUE(run(open_window(shell_, id, "Alpha", "http://127.0.0.1:9/")));
  auto w = shell_->window("app-" + id);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.kind, shell::WindowSpec::Kind::app);
  EXPECT_EQ(w->spec.title, "Alpha");
  EXPECT_EQ(w->spec.size, (Size{1100, 760}));
  EXPECT_EQ(w->spec.min_size, std::nullopt);
  EXPECT_EQ(w->spec.app_id, id);
  EXPECT_EQ(w->spec.studio_key, desktop().apps->studio_key());
  EXPECT_FALSE(visible("main"));
  const auto opened = desktop().apps->get(id)->opened;
  ASSERT_TRUE(opened);

  // A trial copy made since changes nothing of an open window.
  write_text(desktop().apps->trial_path(id), "a copy");
  ASSERT_TRUE(on_main([&] { return start_screen(*shell_); }));
  // The other port tells the two calls apart: the window must still have the address with port 9,
  // so it was only brought to the front and not loaded again.
  ASSERT_TRUE(run(open_window(shell_, id, "Alpha", "http://127.0.0.1:10/")));
  w = shell_->window("app-" + id);
  EXPECT_EQ(w->spec.title, "Alpha");
  EXPECT_EQ(w->spec.url, "http://127.0.0.1:9/");
  EXPECT_TRUE(w->focused);
  // Only the making of a window hides the start screen.
  EXPECT_TRUE(visible("main"));
}

TEST_F(WindowsTest, AnAppOnATrialCopySaysSo) {
  const std::string id = listed_app("a.velmodb", "Alpha");
  // That a file exists at the trial path is enough for the title; it isn't opened here and needn't
  // be a real app file.
  write_text(desktop().apps->trial_path(id), "a copy");
  ASSERT_TRUE(run(open_window(shell_, id, "Alpha", "http://127.0.0.1:9/")));
  EXPECT_EQ(shell_->window("app-" + id)->spec.title, "Alpha (trying on a copy)");
}

TEST_F(WindowsTest, FailuresToOpenAreSentencesAndMakeNoWindow) {
  auto bad = run(open_window(shell_, "x", "X", "not a url"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("not a url: ")) << bad.error();
  // The first failure comes from the address, before any window; this one is scripted in the
  // shell, for an address that is fine. Both must leave the same nothing behind.
  shell_->fail_open("app-x", "the window can't be made");
  auto refused = run(open_window(shell_, "x", "X", "http://127.0.0.1:9/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the window can't be made");
  EXPECT_FALSE(shell_->window("app-x"));
  // A window that was never made must not be remembered, or the next start would try to bring it
  // back.
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
}

TEST_F(WindowsTest, StudioWindowsGetTheirMinimumSizeAndThePaperWhenDark) {
  struct Case {
    std::string label;
    Size size, min;
    shell::Theme theme;
  };
  // The minimum is 480 by 360, but never more than the window's own size: 640 by 640 gets 480 by
  // 360, while 400 by 300 keeps 400 by 300.
  const Case cases[] = {
      {"new-app", {480, 420}, {480, 360}, shell::Theme::light},
      {"settings", {640, 640}, {480, 360}, shell::Theme::dark},
      {"small", {400, 300}, {400, 300}, shell::Theme::dark},
  };
  for (const auto& c : cases) {
    // Set before the window is made, because the background is chosen at that moment.
    shell_->set_theme(c.theme);
    ASSERT_TRUE(on_main([&] {
      return own_window(*shell_, c.label, c.label + ".html", c.size.width, c.size.height, "T");
    }));
    auto w = shell_->window(c.label);
    ASSERT_TRUE(w) << c.label;
    EXPECT_EQ(w->spec.kind, shell::WindowSpec::Kind::studio);
    EXPECT_EQ(w->spec.page, c.label + ".html");
    EXPECT_EQ(w->spec.size, c.size) << c.label;
    EXPECT_EQ(w->spec.min_size, c.min) << c.label;
    EXPECT_EQ(w->background, c.theme == shell::Theme::dark ? std::optional(shell::paper)
                                                            : std::nullopt)
        << c.label;
  }
  // Raised again, a window keeps the background it had.
  shell_->set_theme(shell::Theme::dark);
  // This window was made in the light theme and so has no background. Raising it under the dark
  // theme doesn't choose again.
  ASSERT_TRUE(on_main([&] { return own_window(*shell_, "new-app", "new.html", 480, 420, "T"); }));
  EXPECT_EQ(shell_->window("new-app")->background, std::nullopt);
}

TEST_F(WindowsTest, SettingsTwiceIsOneWindowMovedToThePart) {
  ASSERT_TRUE(on_main([&] { return settings(*shell_, std::nullopt); }));
  ASSERT_TRUE(on_main([&] { return settings(*shell_, std::string("updates")); }));
  auto w = shell_->window("settings");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.page, "settings.html");
  EXPECT_EQ(w->spec.title, "Settings");
  EXPECT_EQ(w->spec.size, (Size{640, 640}));
  auto scripts = shell_->scripts("settings");
  // Exactly one script: the first call named no part and ran none, and the second found the window
  // open and sent it to the part. The part travels as a value beside the fixed script text, not
  // built into it.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].body, shell::scripts::hash);
  EXPECT_EQ(scripts[0].value, "updates");
  const auto open = labels();
  EXPECT_EQ(std::count(open.begin(), open.end(), "settings"), 1);
}

TEST_F(WindowsTest, TheStartScreenIsShownOrBuiltAgain) {
  // At first the window exists but is hidden, so the call below only shows it. After the user
  // closes it there is none, and the same call has to build it with its page and title.
  ASSERT_FALSE(visible("main"));
  ASSERT_TRUE(on_main([&] { return start_screen(*shell_); }));
  EXPECT_TRUE(visible("main"));
  shell_->user_close("main");
  ASSERT_FALSE(shell_->window("main"));
  ASSERT_TRUE(on_main([&] { return start_screen(*shell_); }));
  auto w = shell_->window("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->spec.page, "index.html");
  EXPECT_EQ(w->spec.title, "Velmo Studio");
}

TEST_F(WindowsTest, CloseOwnClosesOnlyNewAppAndSettings) {
  ASSERT_TRUE(run(open_window(shell_, "x", "X", "http://127.0.0.1:9/")));
  shell_->on_main_wait([&] {
    ASSERT_TRUE(own_window(*shell_, "new-app", "new.html", 480, 420, "New app"));
    ASSERT_TRUE(own_window(*shell_, "settings", "settings.html", 640, 640, "Settings"));
    // Only two of these five may go. The start screen, an app window and a label without a window
    // are passed over without an error.
    for (const char* label : {"main", "app-x", "new-app", "settings", "none"}) {
      close_own(*shell_, label);
    }
  });
  // Closing may finish after the call returns, so the shell settles before the labels are read.
  shell_->settle();
  EXPECT_EQ(labels(), (std::vector<std::string>{"main", "app-x"}));
}

TEST_F(WindowsTest, TellFocusesTheAppWindowThenSendsTheEvent) {
  ASSERT_TRUE(run(open_window(shell_, "x", "X", "http://127.0.0.1:9/")));
  ASSERT_TRUE(on_main([&] { return start_screen(*shell_); }));
  const shell::Json detail = {{"editor", "agent"}};
  shell_->on_main_wait([&] {
    // Takes the app's id, not the window's label: "x" reaches the window "app-x".
    tell(*shell_, "x", detail);
    tell(*shell_, "y", detail);  // no window: nothing
  });
  EXPECT_TRUE(shell_->window("app-x")->focused);
  // Compared as a whole list, so the event must arrive once and unchanged; the checks below show
  // that no other window got it.
  EXPECT_EQ(shell_->events("app-x"), std::vector<shell::Json>{detail});
  EXPECT_TRUE(shell_->events("app-y").empty());
  EXPECT_TRUE(shell_->events("main").empty());
}

}  // namespace
}  // namespace desktop::testing
