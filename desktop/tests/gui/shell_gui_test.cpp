// The real shell's windows, pages, commands, keys, links, cookies, dialogs
// and end, under Xvfb.

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "gui/harness.hpp"
#include "testing/fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::shell::Colour;
using desktop::shell::Json;
using desktop::shell::Reply;
using desktop::shell::WindowSpec;

// An app server on 127.0.0.1: its pages, a sign-in that sets the cookie
// "sid" to `who`, and a page that tells which cookies came.
struct AppSite {
  explicit AppSite(std::string who, std::string page = "<!doctype html><title>app</title><p>app")
      : who(std::move(who)), page(std::move(page)) {
    server.on([this](const velmo_testing::Recorded& r) {
      velmo_testing::Reply reply;
      reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      reply.headers.emplace_back("Cache-Control", "no-store");
      if (r.target == "/login") {
        reply.headers.emplace_back("Set-Cookie", "sid=" + this->who + "; Path=/; HttpOnly");
        reply.body = "<!doctype html><title>in</title>signed in";
      } else if (r.target == "/whoami") {
        reply.headers[0].second = "text/plain";
        reply.body = r.header("cookie");
      } else if (auto at = pages.find(r.target); at != pages.end()) {
        reply.body = at->second.body;
        if (at->second.sandboxed) {
          // The app server's own policy for every page it doesn't render.
          reply.headers.emplace_back("Content-Security-Policy", "sandbox allow-scripts");
        }
      } else {
        reply.body = this->page;
      }
      return reply;
    });
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server.http_port()) + path;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.http_port()); }
  struct Page {
    std::string body;
    bool sandboxed = false;
  };
  std::string who, page;
  // Pages by target besides the main one; set before they are asked for.
  std::map<std::string, Page> pages;
  velmo_testing::FakeServer server;
};

WindowSpec studio_window(const std::string& label, const std::string& page) {
  return WindowSpec::studio(label, page, label, {480, 360});
}

WindowSpec app_window(const std::string& label, const AppSite& site, const std::string& path,
                      const std::string& app_id, const std::string& key = "key-of-the-studio") {
  auto spec = WindowSpec::app(label, site.url(path), label, {640, 480}, app_id, key);
  spec.web_dir = gui::scratch() / "web" / app_id;
  return spec;
}

class ShellGui : public testing::Test {
 protected:
  void SetUp() override {
    gui::shell().on_command(nullptr);
    gui::shell().on_new_window(nullptr);
    gui::shell().on_window(nullptr);
  }
  // The handlers hold the test's locals: they go before the windows do.
  void TearDown() override {
    SetUp();
    gui::close_all();
  }
};

TEST_F(ShellGui, AStudioPageIsPaintedFromTheBuiltInPagesUnderTheirPolicy) {
  ASSERT_TRUE(gui::shell().open(studio_window("paint", "test/paint.html")).ok());
  ASSERT_TRUE(gui::loaded("paint", "velmo://studio/test/paint.html"));
  const Colour green{10, 200, 30, 255};
  std::optional<Colour> seen;
  // The page fills the window below its (empty) menu-bar slot.
  EXPECT_TRUE(gui::until([&] { return (seen = gui::pixel("paint", 240, 200)) == green; }))
      << (seen ? std::to_string(seen->red) + "," + std::to_string(seen->green) + "," +
                     std::to_string(seen->blue)
               : "no pixel");
  // The inline script did not run: the policy came with the page.
  EXPECT_EQ(gui::eval("paint", "return document.title;"), Json("paint"));
  EXPECT_EQ(gui::eval("paint", "return window.velmo.home;"),
            Json((gui::scratch() / "home").string()));
}

TEST_F(ShellGui, AStudioPageThatIsNotBuiltInIsNotServed) {
  ASSERT_TRUE(gui::shell().open(studio_window("missing", "test/none.html")).ok());
  ASSERT_TRUE(gui::until([] {
    auto* v = WEBKIT_WEB_VIEW(gui::shell().webview("missing"));
    return !webkit_web_view_is_loading(v);
  }));
  // Whatever the view shows then, it is no page of the program's.
  EXPECT_NE(gui::eval("missing", "return document.title;"), Json("paint"));
  EXPECT_EQ(gui::eval("missing", "return typeof window.velmo;"), Json("undefined"));
}

// Commands from the window's own studio page reach the handler; every other
// sender is refused before the handler sees anything.
TEST_F(ShellGui, CommandsAreAnsweredOnlyForTheStudioPageOfTheMainFrame) {
  std::atomic<int> calls{0};
  std::vector<std::string> labels;
  gui::shell().on_command([&](const desktop::shell::Command& c, Reply reply) {
    ++calls;
    labels.push_back(c.label);
    if (c.name == "echo") {
      reply.ok(c.args);
      return true;
    }
    if (c.name == "later") {
      // Answered from another thread, after the handler returned.
      std::thread([reply, args = c.args] { reply.ok(Json{{"later", args}}); }).detach();
      return true;
    }
    if (c.name == "fails") {
      reply.fail("the app can't be opened");
      return true;
    }
    return false;
  });
  // A page of the program's with no script of its own: the studio's pages
  // give commands as they start.
  ASSERT_TRUE(gui::shell().open(studio_window("cmd", "test/paint.html")).ok());
  ASSERT_TRUE(gui::loaded("cmd", "velmo://studio/test/paint.html"));
  const std::string invoke =
      "try { return { ok: await velmo.invoke(value.name, value.args) }; }"
      " catch (e) { return { err: e }; }";
  struct Case {
    const char* name;
    Json args;
    const char* expected;
  };
  const Case cases[] = {
      {"echo", Json::parse(R"({"z":1,"a":{"y":"é\u0000x","b":[1,2]}})"),
       R"({"ok":{"z":1,"a":{"y":"é\u0000x","b":[1,2]}}})"},
      {"later", Json{{"id", "abc"}}, R"({"ok":{"later":{"id":"abc"}}})"},
      {"fails", nullptr, R"({"err":"the app can't be opened"})"},
      {"Echo", nullptr, R"({"err":"unknown command \"Echo\""})"},
      {"nothing", nullptr, R"({"err":"unknown command \"nothing\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = gui::eval("cmd", invoke, Json{{"name", c.name}, {"args", c.args}});
    EXPECT_EQ(got.dump(), c.expected);
  }
  EXPECT_EQ(calls, 5);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.front(), "cmd");

  // A frame inside a studio page, of the same origin even: refused.
  ASSERT_TRUE(gui::shell().open(studio_window("framed", "test/frame.html")).ok());
  ASSERT_TRUE(gui::loaded("framed", "velmo://studio/test/frame.html"));
  Json inner;
  EXPECT_TRUE(gui::until([&] {
    inner =
        gui::eval("framed", "return window.innerAnswer === undefined ? null : window.innerAnswer;");
    return !inner.is_null();
  }));
  Json refused = Json::object();
  refused["refused"] = desktop::shell::refused_sender();
  EXPECT_EQ(inner.dump(), refused.dump());
  EXPECT_EQ(calls, 5);

  // An app page has neither the glue nor the channel, nor can it load a
  // studio page into a frame of its own.
  AppSite site(
      "a", "<!doctype html><title>app</title><iframe src=\"velmo://studio/index.html\"></iframe>");
  ASSERT_TRUE(gui::shell().open(app_window("app-a", site, "/", "a")).ok());
  ASSERT_TRUE(gui::loaded("app-a", site.url("/")));
  Json reach = gui::eval("app-a",
                         "const h = window.webkit && window.webkit.messageHandlers;"
                         "let framed = null; try { framed = document.querySelector('iframe')"
                         ".contentDocument; } catch (e) {}"
                         "return { velmo: typeof window.velmo, handler: typeof (h && h.velmo),"
                         " framed: framed ? framed.URL : null };");
  EXPECT_EQ(reach["velmo"], Json("undefined"));
  EXPECT_EQ(reach["handler"], Json("undefined"));
  // The frame was refused: it holds an empty document of the app's own, not
  // a studio page (which would be of another origin and unreadable).
  ASSERT_TRUE(reach["framed"].is_string()) << reach.dump();
  EXPECT_NE(reach["framed"].get<std::string>().rfind("velmo:", 0), 0u) << reach.dump();
  EXPECT_EQ(calls, 5);

  // A page of the web led into a studio window gets no glue either.
  (void)gui::eval("cmd", "location.href = value;", site.url("/"));
  ASSERT_TRUE(gui::loaded("cmd", site.url("/")));
  EXPECT_EQ(gui::eval("cmd", "return typeof window.velmo;"), Json("undefined"));
}

// What the desktop sends into pages arrives as data, keys in their order:
// the DOM event, named events, the hash and a progress channel.
TEST_F(ShellGui, EventsHashesAndChannelsReachThePage) {
  std::optional<desktop::shell::Channel> channel;
  gui::shell().on_command([&](const desktop::shell::Command& c, Reply reply) {
    if (c.name != "install_update") return false;
    channel = desktop::shell::channel_of(c.label, c.args.value("progress", Json(nullptr)));
    reply.ok(channel.has_value());
    return true;
  });
  ASSERT_TRUE(gui::shell().open(studio_window("pages", "settings.html")).ok());
  ASSERT_TRUE(gui::loaded("pages", "velmo://studio/settings.html"));
  (void)gui::eval("pages",
                  "window.got = [];"
                  "window.addEventListener('velmo:studio', (e) => got.push(['dom', e.detail]));"
                  "velmo.listen('removed', (e) => got.push(['named', e]));"
                  "const ch = velmo.channel((n) => got.push(['progress', n]));"
                  "return await velmo.invoke('install_update', { progress: ch });");
  ASSERT_TRUE(channel.has_value());
  // A detail that would be code if it were pasted into a script.
  Json detail = Json::parse(R"({"say":"');alert(1);//\u2028</script>","editor":"agent"})");
  desktop::shell::dispatch(gui::shell(), "pages", detail);
  desktop::shell::emit(gui::shell(), "pages", "removed", Json{{"name", "CRM"}, {"path", "/a b"}});
  for (int n : {0, 50, 100}) desktop::shell::send(gui::shell(), *channel, n);
  desktop::shell::set_hash(gui::shell(), "pages", "updates");
  Json got;
  ASSERT_TRUE(gui::until([&] {
    got = gui::eval("pages", "return [window.got, location.hash];");
    return got.is_array() && got[0].size() == 5 && got[1] == "#updates";
  })) << got.dump();
  EXPECT_EQ(got[0][0].dump(), Json::array({"dom", detail}).dump());
  EXPECT_EQ(got[0][1].dump(),
            R"(["named",{"event":"removed","payload":{"name":"CRM","path":"/a b"}}])");
  EXPECT_EQ(got[0][2], Json::array({"progress", 0}));
  EXPECT_EQ(got[0][4], Json::array({"progress", 100}));
}

TEST_F(ShellGui, OnlyTheAppsOwnOriginGetsTheFrozenKey) {
  AppSite app("a");
  ASSERT_TRUE(gui::shell().open(app_window("app-k", app, "/", "k", "k\"ey-1</script>")).ok());
  ASSERT_TRUE(gui::loaded("app-k", app.url("/")));
  const std::string look =
      "const d = Object.getOwnPropertyDescriptor(window, '__VELMO_STUDIO__');"
      "if (!d) return null;"
      "try { window.__VELMO_STUDIO__ = { key: 'mine' }; } catch (e) {}"
      "try { window.__VELMO_STUDIO__.key = 'mine'; } catch (e) {}"
      "return { key: window.__VELMO_STUDIO__.key, frozen: Object.isFrozen(window.__VELMO_STUDIO__),"
      " writable: d.writable, configurable: d.configurable };";
  EXPECT_EQ(gui::eval("app-k", look).dump(),
            R"({"key":"k\"ey-1</script>","frozen":true,"writable":false,"configurable":false})");
  // An address written in capitals names the same origin as the page's own.
  auto upper =
      WindowSpec::app("app-K", "HTTP://127.0.0.1:" + std::to_string(app.server.http_port()) + "/",
                      "K", {640, 480}, "k", "key-2");
  ASSERT_TRUE(gui::shell().open(upper).ok());
  ASSERT_TRUE(gui::loaded("app-K", app.url("/")));
  EXPECT_EQ(
      gui::eval("app-K", "return window.__VELMO_STUDIO__ ? window.__VELMO_STUDIO__.key : null;"),
      Json("key-2"));
}

// Frames of the app's own page, sandboxed or not, and the pages of custom
// blocks (which the app's maker or the agent wrote), even as the window's
// top document, never see the key; the app's own page does.
TEST_F(ShellGui, OnlyTheAppsOwnTopPageGetsTheKey) {
  const std::string tell =
      "<!doctype html><script>parent.postMessage({ key: window.__VELMO_STUDIO__ ?"
      " window.__VELMO_STUDIO__.key : null, origin: self.origin }, '*');</script>";
  const std::string probe = "<!doctype html><title>probe</title><p>probe";
  AppSite app("f",
              "<!doctype html><title>frames</title><script>window.heard = [];"
              "addEventListener('message', (e) => window.heard.push(e.data));</script>"
              "<iframe sandbox=allow-scripts src=/frame></iframe><iframe src=/frame></iframe>"
              "<iframe sandbox=allow-scripts srcdoc=\"" +
                  tell + "\"></iframe>");
  app.pages["/frame"] = {tell};
  app.pages["/sandboxed"] = {probe, true};
  app.pages["/__velmo/custom/block"] = {probe, true};
  app.pages["/__velmo/custom/plain"] = {probe};
  ASSERT_TRUE(gui::shell().open(app_window("app-f", app, "/", "f", "the-key")).ok());
  ASSERT_TRUE(gui::loaded("app-f", app.url("/")));
  EXPECT_EQ(gui::eval("app-f", "return window.__VELMO_STUDIO__.key;"), Json("the-key"));
  ASSERT_TRUE(gui::until([&] { return gui::eval("app-f", "return window.heard.length;") == 3; }));
  for (const auto& heard : gui::eval("app-f", "return window.heard;")) {
    EXPECT_EQ(heard["key"], Json(nullptr)) << heard.dump();
  }
  const std::string look = "return typeof window.__VELMO_STUDIO__;";
  for (const char* path : {"/sandboxed", "/__velmo/custom/block", "/__velmo/custom/plain"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(gui::shell().open(app_window("app-p", app, path, "f", "the-key")).ok());
    ASSERT_TRUE(gui::loaded("app-p", app.url(path)));
    EXPECT_EQ(gui::eval("app-p", "return document.title;"), Json("probe"));
    EXPECT_EQ(gui::eval("app-p", look), Json("undefined"));
    gui::close_all();
  }
}

// An app window shows its own app's origin only: a link to another port
// of this computer and a window.open of a web address, both clicked, go
// to the browser's hook; the page moving itself elsewhere on its own goes
// nowhere, and nothing of any of them reaches the other server.
TEST_F(ShellGui, AnAppWindowGoesNowhereElseAndHandsClickedAddressesToTheBrowser) {
  AppSite other("o");
  const std::string away = other.url("/?k=the-key");
  AppSite app("n",
              "<!doctype html><title>nav</title><style>a,button{display:block;font-size:40px}"
              "</style><a id=away href=\"" +
                  away +
                  "\">away</a><button id=open onclick=\"window.open('https://example.com/w?x=1')"
                  "\">open</button><script>setTimeout(() => { location.href = '" +
                  away + "&self=1'; }, 0);</script>");
  std::vector<std::pair<std::string, std::string>> asked;
  gui::shell().on_new_window(
      [&](const std::string& label, const std::string& url) { asked.emplace_back(label, url); });
  ASSERT_TRUE(gui::shell().open(app_window("app-n", app, "/", "n")).ok());
  ASSERT_TRUE(gui::loaded("app-n", app.url("/")));
  const int toplevels = gui::windows();
  auto click_on = [&](const std::string& id) {
    Json box = gui::eval("app-n",
                         "const r = document.getElementById(value).getBoundingClientRect();"
                         "return [r.left + r.width / 2, r.top + r.height / 2];",
                         id);
    ASSERT_TRUE(box.is_array()) << box.dump();
    auto [x, y] = gui::on_screen("app-n", box[0].get<double>(), box[1].get<double>());
    gui::click(x, y);
  };
  // The window takes its decisions in order: once the clicks are heard, the
  // page's own move, made at its load, was refused.
  click_on("away");
  ASSERT_TRUE(gui::until([&] { return !asked.empty(); }, 30s));
  click_on("open");
  ASSERT_TRUE(gui::until([&] { return asked.size() >= 2; }, 30s));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"app-n", away}, {"app-n", "https://example.com/w?x=1"}}));
  EXPECT_EQ(gui::eval("app-n", "return location.href;"), Json(app.url("/")));
  EXPECT_TRUE(other.server.requests().empty());
  EXPECT_EQ(gui::windows(), toplevels);
  EXPECT_EQ(gui::shell().labels(), std::vector<std::string>{"app-n"});
}

TEST_F(ShellGui, AnAppWindowKeepsItsOwnPagesAndHandsWebLinksToTheBrowser) {
  // A recording xdg-open first on PATH.
  auto bin = gui::scratch() / "bin";
  std::filesystem::create_directories(bin);
  auto record = gui::scratch() / "xdg-open.args";
  {
    std::ofstream s(bin / "xdg-open");
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
      << ".part' && mv '" << record.string() << ".part' '" << record.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  std::string path = std::string(bin) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);

  std::vector<std::pair<std::string, std::string>> asked;
  gui::shell().on_new_window([&](const std::string& label, const std::string& url) {
    asked.emplace_back(label, url);
    (void)desktop::shell::launch({"xdg-open", url});
  });
  const std::string link = "https://example.com/a b?x=1&y='2'#z";
  AppSite site("l",
               "<!doctype html><title>links</title><style>a{display:block;font-size:40px}</style>"
               "<a id=out target=_blank href=\"https://example.com/a b?x=1&amp;y='2'#z\">out</a>"
               "<a id=studio href=\"velmo://studio/index.html\">studio</a>");
  ASSERT_TRUE(gui::shell().open(app_window("app-l", site, "/", "l")).ok());
  ASSERT_TRUE(gui::loaded("app-l", site.url("/")));
  const int toplevels = gui::windows();

  Json box = gui::eval("app-l",
                       "const r = document.getElementById('out').getBoundingClientRect();"
                       "return [r.left + r.width / 2, r.top + r.height / 2];");
  ASSERT_TRUE(box.is_array()) << box.dump();
  auto [x, y] = gui::on_screen("app-l", box[0].get<double>(), box[1].get<double>());
  gui::click(x, y);
  ASSERT_TRUE(gui::until([&] { return std::filesystem::exists(record); }, 30s));
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "app-l");
  EXPECT_EQ(got.str(), asked[0].second + "\n");
  EXPECT_EQ(asked[0].second.rfind("https://example.com/a", 0), 0u) << asked[0].second;
  (void)link;
  EXPECT_EQ(gui::windows(), toplevels);
  EXPECT_EQ(gui::shell().labels(), std::vector<std::string>{"app-l"});

  // A velmo: address is no place for an app window to go.
  Json studio = gui::eval("app-l",
                          "const r = document.getElementById('studio').getBoundingClientRect();"
                          "return [r.left + r.width / 2, r.top + r.height / 2];");
  auto [sx, sy] = gui::on_screen("app-l", studio[0].get<double>(), studio[1].get<double>());
  gui::click(sx, sy);
  (void)gui::eval("app-l", "location.href = 'velmo://studio/settings.html';");
  // What the window shows after both tries has settled: still the app.
  Json marker = gui::eval("app-l", "return 1;");
  EXPECT_EQ(marker, Json(1));
  EXPECT_TRUE(gui::loaded("app-l", site.url("/")));
  EXPECT_EQ(gui::eval("app-l", "return location.href;"), Json(site.url("/")));
}

// Cookies ignore ports: two apps on 127.0.0.1 would share one sign-in
// cookie in one store. Each app's windows have a store of their own.
TEST_F(ShellGui, TwoAppsSignedInSideBySideEachSeeOnlyTheirOwnCookie) {
  AppSite one("one"), two("two");
  ASSERT_TRUE(gui::shell().open(app_window("app-1", one, "/login", "one")).ok());
  ASSERT_TRUE(gui::loaded("app-1", one.url("/login")));
  ASSERT_TRUE(gui::shell().open(app_window("app-2", two, "/login", "two")).ok());
  ASSERT_TRUE(gui::loaded("app-2", two.url("/login")));
  const std::string whoami =
      "const r = await fetch('/whoami', { credentials: 'same-origin' }); return await r.text();";
  EXPECT_EQ(gui::eval("app-1", whoami), Json("sid=one"));
  EXPECT_EQ(gui::eval("app-2", whoami), Json("sid=two"));
  // A later window of the same app shares its store.
  ASSERT_TRUE(gui::shell().open(app_window("app-1b", one, "/", "one")).ok());
  ASSERT_TRUE(gui::loaded("app-1b", one.url("/")));
  EXPECT_EQ(gui::eval("app-1b", whoami), Json("sid=one"));
}

TEST_F(ShellGui, AMessageDialogIsAnsweredByItsButtonsOrClosedByEscape) {
  struct Case {
    const char* how;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {{"second button", 1}, {"first button", 0}, {"escape", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::optional<desktop::shell::DialogAnswer> answer;
    desktop::shell::MessageDialog d{
        "Keep the changes", "Keep them?\n\nThe copy goes.", {"Keep_them", "Cancel"}};
    gui::shell().message(d, [&](desktop::shell::DialogAnswer a) { answer = a; });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(gui::until([&] {
      dialog = gui::toplevel("Keep the changes");
      return dialog && gtk_widget_get_mapped(dialog);
    }));
    // Labels as given: the underscore is no mnemonic.
    const std::vector<GtkWidget*> buttons = gui::buttons(dialog);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[0])), "Keep_them");
    GtkWidget* target = buttons[std::string(c.how) == "first button" ? 0 : 1];
    ASSERT_TRUE(gui::until([&] { return gtk_widget_get_mapped(target); }));
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(target), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(target, &a);
    int x = ox + a.x + a.width / 2, y = oy + a.y + a.height / 2;
    if (std::string(c.how) == "escape") {
      gui::key(XK_Escape, x, y);
    } else {
      gui::click(x, y);
    }
    ASSERT_TRUE(gui::until([&] { return answer.has_value(); }, 30s));
    EXPECT_EQ(*answer, c.expected);
    EXPECT_TRUE(gui::until([&] { return gui::toplevel("Keep the changes") == nullptr; }));
  }
}

// Where a widget's middle is on the screen.
std::pair<int, int> gui_middle(GtkWidget* w) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(w), &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  return {ox + a.x + a.width / 2, oy + a.y + a.height / 2};
}

// A dialog a runtime task awaits: shown on main, no thread parked, the
// answer back on the runtime.
TEST_F(ShellGui, ARuntimeTaskAwaitsADialogShownOnMain) {
  std::mutex m;
  std::optional<desktop::shell::DialogAnswer> answer;
  bool on_worker = false;
  auto asking = [&]() -> velmo_core::runtime::Task<void> {
    desktop::shell::MessageDialog d{"Try on a copy", "Make a copy?", {"Make a copy", "Cancel"}};
    auto a = co_await desktop::shell::ask(gui::shell(), d);
    std::lock_guard<std::mutex> lock(m);
    answer = a;
    on_worker = velmo_core::runtime::shared().on_worker();
  };
  auto task = velmo_core::runtime::spawn(velmo_core::runtime::shared(), asking(), "dialog");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(gui::until([&] {
    dialog = gui::toplevel("Try on a copy");
    return dialog && gtk_widget_get_mapped(dialog);
  }));
  auto [x, y] = gui_middle(dialog);
  gui::key(XK_Escape, x, y);
  ASSERT_TRUE(gui::until([&] {
    std::lock_guard<std::mutex> lock(m);
    return answer.has_value();
  }));
  // The task holds this test's locals until its very end.
  ASSERT_TRUE(gui::until([&] { return task.finished(); }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(*answer, desktop::shell::DialogAnswer{});
  EXPECT_TRUE(on_worker);
}

// The save dialog asks before an existing file is replaced; Escape cancels.
TEST_F(ShellGui, TheSaveDialogAsksBeforeReplacingAFile) {
  auto folder = gui::scratch() / "files";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.velmodb") << "x";
  struct Case {
    const char* how;
    bool replaced;
  };
  for (const Case& c : {Case{"replace", true}, Case{"escape", false}}) {
    SCOPED_TRACE(c.how);
    std::optional<desktop::shell::FileAnswer> answer;
    desktop::shell::FileDialog d;
    d.mode = desktop::shell::FileDialog::Mode::save;
    d.title = "Save your copy of the example";
    d.filters = {{"Velmo app", {"*.velmodb"}}};
    d.folder = folder;
    d.name = "a.velmodb";
    gui::shell().choose_file(d, [&](desktop::shell::FileAnswer a) { answer = std::move(a); });
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(gui::until([&] {
      chooser = gui::toplevel(d.title);
      return chooser && gtk_widget_get_mapped(chooser);
    }));
    auto [x, y] = gui_middle(chooser);
    if (std::string(c.how) == "escape") {
      gui::key(XK_Escape, x, y);
    } else {
      // Return takes the offered name, which is taken already.
      ASSERT_TRUE(gui::until([&] {
        GtkWidget* f = gtk_window_get_focus(GTK_WINDOW(chooser));
        return f && GTK_IS_ENTRY(f);
      }));
      // GTK asks in a loop of its own, inside the key's handling: the
      // question is answered from a source that loop runs.
      struct Asked {
        bool seen = false;
        bool early = false;
        const std::optional<desktop::shell::FileAnswer>* answer;
      } asked{false, false, &answer};
      guint watch = g_timeout_add(
          10,
          [](gpointer data) -> gboolean {
            auto* a = static_cast<Asked*>(data);
            GList* all = gtk_window_list_toplevels();
            GtkWidget* question = nullptr;
            for (GList* l = all; l; l = l->next) {
              if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
                question = GTK_WIDGET(l->data);
              }
            }
            g_list_free(all);
            if (!question) return G_SOURCE_CONTINUE;
            a->seen = true;
            a->early = a->answer->has_value();
            gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
            return G_SOURCE_REMOVE;
          },
          &asked);
      gui::key(XK_Return, x, y);
      ASSERT_TRUE(gui::until([&] { return answer.has_value(); }));
      if (!asked.seen) g_source_remove(watch);
      EXPECT_TRUE(asked.seen);
      EXPECT_FALSE(asked.early);
    }
    ASSERT_TRUE(gui::until([&] { return answer.has_value(); }));
    if (c.replaced) {
      ASSERT_TRUE(answer->has_value());
      EXPECT_EQ((*answer)->path, folder / "a.velmodb");
      EXPECT_EQ((*answer)->uri, "file://" + (folder / "a.velmodb").string());
    } else {
      EXPECT_FALSE(answer->has_value());
    }
  }
}

// The list takes an app file whatever the letter case of its extension, so
// the dialogs show it so too.
TEST_F(ShellGui, AppFileFiltersIgnoreTheLetterCase) {
  std::optional<desktop::shell::FileAnswer> answer;
  desktop::shell::FileDialog d;
  d.title = "Open an app";
  d.filters = {{"Velmo app", {"*.velmodb"}}};
  gui::shell().choose_file(d, [&](desktop::shell::FileAnswer a) { answer = std::move(a); });
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(gui::until([&] {
    chooser = gui::toplevel(d.title);
    return chooser && gtk_widget_get_mapped(chooser);
  }));
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  ASSERT_EQ(g_slist_length(filters), 1u);
  GtkFileFilter* filter = GTK_FILE_FILTER(filters->data);
  g_slist_free(filters);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Velmo app");
  struct Case {
    const char* name;
    bool shown;
  };
  for (const Case& c :
       {Case{"shop.velmodb", true}, Case{"Budget.VELMODB", true}, Case{"Mixed.VelmoDB", true},
        Case{"shop.db", false}, Case{"shop.velmodb.bak", false}, Case{"shop.velmodbx", false}}) {
    GtkFileFilterInfo info{};
    info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME);
    info.display_name = c.name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, c.shown) << c.name;
  }
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(gui::until([&] { return answer.has_value(); }));
  EXPECT_FALSE(answer->has_value());
}

TEST_F(ShellGui, WindowEventsFollowFocusAndClose) {
  std::vector<std::pair<std::string, desktop::shell::WindowEvent>> seen;
  gui::shell().on_window(
      [&](const std::string& l, desktop::shell::WindowEvent e) { seen.emplace_back(l, e); });
  ASSERT_TRUE(gui::shell().open(studio_window("ev", "index.html")).ok());
  ASSERT_TRUE(gui::loaded("ev", "velmo://studio/index.html"));
  ASSERT_TRUE(gui::shell().focus("ev").ok());
  // Without a window manager the focus follows the pointer: it goes there.
  auto [x, y] = gui_middle(gui::shell().widget("ev"));
  gui::click(x, y);
  using E = desktop::shell::WindowEvent;
  EXPECT_TRUE(gui::until([&] {
    for (auto& [l, e] : seen) {
      if (l == "ev" && e == E::focus_gained) return true;
    }
    return false;
  }));
  ASSERT_TRUE(gui::shell().close("ev").ok());
  // The close comes after the call.
  EXPECT_TRUE(gui::shell().exists("ev"));
  ASSERT_TRUE(gui::until([] { return !gui::shell().exists("ev"); }));
  std::vector<E> tail;
  for (auto& [l, e] : seen) {
    if (l == "ev" && (e == E::close_requested || e == E::destroyed)) tail.push_back(e);
  }
  EXPECT_EQ(tail, (std::vector<E>{E::close_requested, E::destroyed}));
}

TEST_F(ShellGui, AppWindowsRefuseWhatCantBeShownSafely) {
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"not a url", "not a url: "},
      // Their origins are opaque: the key would go to every such page.
      {"file:///etc/passwd", "file:///etc/passwd: "},
      {"data:text/html,x", "data:text/html,x: "},
      {"velmo://studio/index.html", "velmo://studio/index.html: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto made = gui::shell().open(WindowSpec::app("app-bad", c.url, "x", {300, 200}, "bad", "k"));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().rfind(c.error, 0), 0u) << made.error();
    EXPECT_FALSE(gui::shell().exists("app-bad"));
  }
}

// The end of the loop, in a program of its own.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string lines;
  bool wait_line(const std::string& line) {
    return gui::until([&] {
      char buf[256];
      for (;;) {
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        lines.append(buf, static_cast<std::size_t>(n));
      }
      return lines.find(line + "\n") != std::string::npos;
    });
  }
};

Child start_child(const std::string& mode) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    std::string arg = "--velmo-child=" + mode;
    execl(self, self, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  c.out = fds[0];
  return c;
}

TEST_F(ShellGui, TheLastWindowGoingEndsNothingAndSigtermEndsTheLoopAskedFor) {
  Child c = start_child("quit");
  ASSERT_GT(c.pid, 0);
  ASSERT_TRUE(c.wait_line("destroyed main")) << c.lines;
  // No window is left and the loop still runs: it answers a signal.
  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  ASSERT_TRUE(c.wait_line("exit_requested")) << c.lines;
  int status = 0;
  ASSERT_TRUE(gui::until([&] { return waitpid(c.pid, &status, WNOHANG) == c.pid; }, 60s));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  c.wait_line("posted after the end: false");
  EXPECT_NE(c.lines.find("posted after the end: false\n"), std::string::npos) << c.lines;
  close(c.out);
}

TEST_F(ShellGui, RestartStartsTheProgramAgainWithItsArguments) {
  Child c = start_child("restart");
  ASSERT_GT(c.pid, 0);
  int status = 0;
  ASSERT_TRUE(gui::until([&] { return waitpid(c.pid, &status, WNOHANG) == c.pid; }, 60s));
  c.wait_line("again --velmo-child=restart");
  EXPECT_NE(c.lines.find("first\nagain --velmo-child=restart\n"), std::string::npos) << c.lines;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(c.out);
}

// Without a portal on the bus (the tests' bus activates nothing), GTK's own
// settings tell the theme.
TEST_F(ShellGui, TheThemeFollowsGtksSettingsWithoutAPortal) {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark_before = FALSE;
  gchar* name_before = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark_before, "gtk-theme-name",
               &name_before, nullptr);
  struct Case {
    gboolean prefer_dark;
    const char* name;
    desktop::shell::Theme expected;
  };
  const Case cases[] = {
      {FALSE, "Adwaita", desktop::shell::Theme::light},
      {TRUE, "Adwaita", desktop::shell::Theme::dark},
      {FALSE, "Adwaita-dark", desktop::shell::Theme::dark},
      {FALSE, "Adwaita:dark", desktop::shell::Theme::dark},
      {FALSE, "Darkness", desktop::shell::Theme::light},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_object_set(settings, "gtk-application-prefer-dark-theme", c.prefer_dark, "gtk-theme-name",
                 c.name, nullptr);
    EXPECT_EQ(gui::shell().theme(), c.expected);
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark_before, "gtk-theme-name",
               name_before, nullptr);
  g_free(name_before);
}

}  // namespace

std::string mode_argument(const std::string& mode) {
  return "--velmo-child=" + mode;
}

// The children of the end and restart tests: a window made at launch and closed at once,
// then the loop until SIGTERM.
int velmo_gui_child(const std::string& mode) {
  if (mode == "restart") {
    // The environment outlives the exec: it tells the second start.
    if (getenv("VELMO_GUI_RESTARTED")) {
      std::cout << "again " << mode_argument(mode) << std::endl;
      return 0;
    }
    setenv("VELMO_GUI_RESTARTED", "1", 1);
    char name[] = "child";
    std::string arg = mode_argument(mode);
    char* args[] = {name, arg.data(), nullptr};
    int argc = 2;
    desktop::shell::Config config = desktop::shell::configured();
    config.windows.clear();
    auto made = desktop::shell::GtkShell::make(argc, args, config);
    if (!made.ok()) return 3;
    auto shell = std::move(made).value();
    shell->on_run([&](desktop::shell::RunEvent e) {
      if (e != desktop::shell::RunEvent::ready) return;
      std::cout << "first" << std::endl;
      std::cout << "restart failed: " << shell->restart() << std::endl;
      shell->quit(5);
    });
    return shell->run();
  }
  if (mode != "quit") return 2;
  int argc = 1;
  char name[] = "child";
  char* args[] = {name, nullptr};
  desktop::shell::Config config = desktop::shell::configured();
  config.windows[0].visible = true;
  auto made = desktop::shell::GtkShell::make(argc, args, config);
  if (!made.ok()) return 3;
  auto shell = std::move(made).value();
  shell->on_run([&](desktop::shell::RunEvent e) {
    if (e == desktop::shell::RunEvent::ready) {
      (void)shell->close("main");
    } else {
      std::cout << "exit_requested" << std::endl;
    }
  });
  shell->on_window([&](const std::string& label, desktop::shell::WindowEvent e) {
    if (e == desktop::shell::WindowEvent::destroyed)
      std::cout << "destroyed " << label << std::endl;
  });
  int status = shell->run();
  std::cout << "posted after the end: " << (shell->post([] {}) ? "true" : "false") << std::endl;
  return status;
}
