// The studio's own pages (start screen, New app, Settings) in real windows
// under Xvfb, with their commands answered by scripted replies of the
// shapes the program gives, and the window functions of the desktop where
// a page's command is one of those.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/control/control.hpp"
#include "api/local/apps.hpp"
#include "desktop/desktop.hpp"
#include "desktop/encode.hpp"
#include "desktop/startup/lock.hpp"
#include "desktop/studio/page_commands.hpp"
#include "desktop/windows.hpp"
#include "gui/harness.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/files.hpp"

namespace studio_pages {
namespace {

using namespace std::chrono_literals;
using desktop::shell::Json;
using desktop::shell::Reply;
using desktop::shell::WindowSpec;

// An ISO time `ago` before now.
std::string iso_ago(std::chrono::seconds ago) {
  // std::time counts whole seconds, so the fraction is dropped and the text names a moment up to a
  // second earlier than asked. The page reads it later still, so the age it sees is `ago` or a
  // little more, not less.
  const std::time_t t = std::time(nullptr) - ago.count();
  std::tm tm{};
  // UTC, to match the literal Z of the format. localtime_r here would shift each age by the
  // machine's offset. gmtime_r fills the caller's own tm instead of a shared static one.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One row of "list_apps", every key present.
Json app_row(const std::string& id, const std::string& name, const std::string& path,
             Json opened = nullptr, Json state = nullptr, bool found = true, bool folder = false) {
  // The defaults describe an app that is found, is a single file, was never opened and has no
  // state line. A null `opened` or `state` stays in the row as a null value, so the page meets the
  // key with nothing in it rather than a missing key.
  Json row = Json::object();
  row["id"] = id;
  row["name"] = name;
  row["path"] = path;
  row["found"] = found;
  row["folder"] = folder;
  row["grantedFolders"] = 0;
  row["opened"] = std::move(opened);
  row["trying"] = false;
  row["state"] = std::move(state);
  return row;
}

// The reply of "account_summary". With a null user and the defaults it is the quiet case: signed
// out, no update, Claude Code connected and no trouble reaching the console. Tests turn on one
// attention item at a time by overriding a default.
Json summary(Json user, Json update = nullptr, bool claude = true, Json unreachable = nullptr) {
  Json s = Json::object();
  s["user"] = std::move(user);
  s["unreachable"] = std::move(unreachable);
  s["update"] = std::move(update);
  s["claudeCode"] = claude;
  return s;
}

// Email and name may each be null, which makes the account button and its menu fall back to the
// other fields. TheAccountButtonFollowsTheSummary goes through those combinations.
Json user(Json id, Json email, Json name) {
  Json u = Json::object();
  u["id"] = std::move(id);
  u["email"] = std::move(email);
  u["name"] = std::move(name);
  return u;
}

// The tile's colour as the page is to give it: H from the id, then
// hsl(H, 38%, 46%) in 8-bit RGB.
std::array<int, 3> tile_rgb(const std::string& id) {
  // A running remainder keeps h in 0..359, so the sum stays below 359 * 31 + 256 and can't
  // overflow. For "aaaa" (97 four times) h goes 97, 224, 201, 208.
  int h = 0;
  for (unsigned char c : id) h = (h * 31 + c) % 360;
  const double s = 0.38, l = 0.46;
  // The usual HSL to RGB steps: c is the spread between the strongest and the weakest channel, x
  // the middle channel's share and m the amount added to all three. Here c = 0.92 * 0.38 = 0.3496
  // and m = 0.46 - 0.1748 = 0.2852, whatever the id.
  const double c = (1 - std::fabs(2 * l - 1)) * s;
  const double x = c * (1 - std::fabs(std::fmod(h / 60.0, 2) - 1));
  const double m = l - c / 2;
  double r = 0, g = 0, b = 0;
  // Each sixth of the hue circle has another pair of channels for c and x, and the third stays 0.
  // Hue 208 falls in 180..239, so blue takes c and green takes x = 0.1865.
  if (h < 60)
    r = c, g = x;
  else if (h < 120)
    r = x, g = c;
  else if (h < 180)
    g = c, b = x;
  else if (h < 240)
    g = x, b = c;
  else if (h < 300)
    r = x, b = c;
  else
    r = c, b = x;
  // Rounded to the nearest step of 0..255. "aaaa" gives (73, 120, 162), and "dddd", with hue 40,
  // gives (162, 132, 73).
  return {static_cast<int>(std::lround((r + m) * 255)),
          static_cast<int>(std::lround((g + m) * 255)),
          static_cast<int>(std::lround((b + m) * 255))};
}

// A page's command answered by the test: at once, later, or as a failure.
using Script = std::function<void(const Json& args, Reply reply)>;

// The value is held by copy, so the script can answer any number of calls with the same reply, and
// a later change to the caller's Json doesn't reach it. answers(nullptr) is a success whose value
// is null, which is not the same as having no script.
Script answers(Json value) {
  return [value](const Json&, Reply reply) { reply.ok(value); };
}
// The refusal of a command. The pages show the sentence itself, some with words of their own
// before it, so the tests choose sentences they can find again on the page.
Script fails(std::string sentence) {
  return [sentence](const Json&, Reply reply) { reply.fail(sentence); };
}

// Joins the pages to the test. A command from a page arrives in the handler of SetUp, is noted in
// calls_, and then goes to the program's own handler if real_ names it, or to the script of its
// name in scripts_. Tests change scripts_ between steps, usually send an event that makes the page
// read again, and wait for the page to show the result.
class StudioPages : public testing::Test {
 protected:
  // The shell outlives a single test, so the window hooks are emptied first: one left by an
  // earlier test would otherwise still run here.
  void SetUp() override {
    gui::shell().on_new_window(nullptr);
    gui::shell().on_window(nullptr);
    gui::shell().on_command([this](const desktop::shell::Command& c, Reply reply) {
      // Noted before it is decided who answers, so calls_ also holds calls that are refused, still
      // pending or without a script. A call found here has arrived. It need not have been
      // answered.
      calls_.push_back({c.name, c.args});
      // Looked up before the scripts, so naming a command in real() overrides a script of the same
      // name, such as the "splash" and others set below.
      if (real_.count(c.name)) {
        // Answers of the program's own commands come from its tasks' threads.
        Reply counted([this, name = c.name, reply](desktop::shell::Outcome o) {
          {
            // The lock is let go before the reply is sent on, so nothing the reply sets off can
            // wait on this mutex.
            std::lock_guard lock(answered_mutex_);
            ++answered_[name];
          }
          // Counted first and sent second: once the page has seen the answer, answered() includes
          // it already.
          reply.send(std::move(o));
        });
        // The wrapped reply takes the place of the page's own, and the handler's return value is
        // passed on unchanged.
        return desktop::commands::handle(app(), c, std::move(counted));
      }
      auto it = scripts_.find(c.name);
      // False says that nobody here handles the command. The call is in calls_ all the same, which
      // some tests count on for "close_own".
      if (it == scripts_.end()) return false;
      // A copy: a script may replace itself.
      Script script = it->second;
      // The script may answer before it returns, or keep the Reply and answer from the test later.
      // True is returned in both cases, since the command has been taken.
      script(c.args, std::move(reply));
      return true;
    });
    // What every start screen asks first.
    scripts_["splash"] = answers(false);
    // The defaults are a signed-out person with an empty list and no splash. A test sets its own
    // scripts before it opens the page, because the page asks as soon as it loads.
    scripts_["account_summary"] = answers(summary(nullptr));
    scripts_["list_apps"] = answers(Json::array());
  }
  // The order matters. The handler holds `this`, so it goes before the windows do, and no page can
  // call into a fixture that is ending. The managed desktop state goes last, but still before the
  // members, so before temp_ and the folder its data is in.
  void TearDown() override {
    gui::shell().on_command(nullptr);
    gui::close_all();
    gui::shell().manage(nullptr);
  }

  // The shell as the desktop's handle; the harness owns it.
  static desktop::App app() {
    // A shared handle with a deleter that does nothing: when its last copy goes, the shell stays.
    // It is static, so all tests of the run share the one handle.
    static const desktop::App handle(&gui::shell(), [](desktop::shell::Shell*) {});
    return handle;
  }

  // These commands go to the program's own handler, over a desktop state
  // of a data folder of the test's.
  void real(std::initializer_list<std::string> names) {
    // Made once in a test. Later calls find the state and add only their names, so what the
    // desktop remembers, such as a splash already played, lasts for the whole test. TearDown drops
    // it, and the next test starts anew.
    if (!desktop::state_of(gui::shell())) {
      auto temp = velmo_core::files::TempFolder::make("velmo-pages-");
      // A failed ASSERT leaves real() but not the test that called it. The names are then not
      // added to real_, and those commands go on to the scripts.
      ASSERT_TRUE(temp.ok()) << temp.error();
      temp_.emplace(std::move(temp).value());
      const std::filesystem::path data = temp_->path() / "data";
      std::filesystem::create_directories(data);
      auto held = desktop::lock::take(data);
      // Two things must hold: the attempt went without an error, and it gave a lock. An empty
      // optional is a success without one.
      ASSERT_TRUE(held.ok() && held.value().has_value());
      auto apps = api::local::LocalApps::make(data);
      ASSERT_TRUE(apps.ok()) << apps.error();
      auto control = api::control::Control::load(data);
      ASSERT_TRUE(control.ok()) << control.error();
      // The inner dereference takes the lock out of the optional, which itself comes out of the
      // result. From here on the desktop owns the lock, the apps and the control, and `held`,
      // `apps` and `control` are moved-from and not to be read again.
      gui::shell().manage(std::make_shared<desktop::Desktop>(
          data, std::nullopt, std::move(apps).value(), std::move(control).value(),
          std::move(*std::move(held).value())));
    }
    real_.insert(names.begin(), names.end());
  }

  // Opens a studio window and returns once its page has loaded at its own address. `page` is used
  // twice, to make the window and to build the address waited for, so it must be the bare file
  // name such as "new.html".
  void open(const std::string& label, const std::string& page, const std::string& title,
            desktop::shell::Size size) {
    ASSERT_TRUE(gui::shell().open(WindowSpec::studio(label, page, title, size)).ok());
    ASSERT_TRUE(gui::loaded(label, "velmo://studio/" + page));
  }
  // Most tests look at the start screen under the label "main". Events are sent to that label too.
  void open_start() { open("main", "index.html", "Velmo Studio", {840, 560}); }

  // Turns the loop until the page's `body` gives `want`; the last value.
  Json wait_for(const std::string& label, const std::string& body, const Json& want,
                const Json& value = nullptr) {
    // Starts as null, so a page that never gives a value is told apart from one that gives a wrong
    // value.
    Json got;
    // The result of the wait is dropped on purpose: after 20 seconds the last value is returned,
    // and the caller's EXPECT_EQ shows what the page really had. That is why callers name the
    // wanted value twice. `body` runs many times, so it must only read. A script that clicks
    // belongs in gui::eval.
    gui::until([&] { return (got = gui::eval(label, body, value)) == want; }, 20s);
    return got;
  }

  // How many calls of one of the program's own commands it has answered.
  int answered(const std::string& name) {
    // Counts answers, not calls, and only those of commands named in real(). A scripted command
    // stays at 0. The lock is needed because the count is raised on other threads.
    std::lock_guard lock(answered_mutex_);
    return answered_[name];
  }

  // The calls of one command, in order.
  std::vector<Json> calls_of(const std::string& name) const {
    // A copy, so it stays as it was while later calls come in. The tests keep its size before an
    // action and wait for it to grow, which shows that the page asked again.
    std::vector<Json> out;
    for (const auto& [n, args] : calls_) {
      if (n == name) out.push_back(args);
    }
    return out;
  }

  // The folder the pages shorten to "~". Paths in the rows are built from it, so the expected
  // texts hold wherever the scratch folder lies.
  std::string home() const { return (gui::scratch() / "home").string(); }

  // Looked up at the moment of each call, so a new entry takes effect with the next call and needs
  // no reload of the page.
  std::map<std::string, Script> scripts_;
  std::set<std::string> real_;
  std::mutex answered_mutex_;
  // Guarded by answered_mutex_, unlike scripts_, real_ and calls_, which have no lock and are not
  // to be touched from the threads that answer the program's own commands.
  std::map<std::string, int> answered_;
  std::vector<std::pair<std::string, Json>> calls_;
  // Kept as long as the fixture, since the desktop made in real() works in this folder until
  // TearDown. Empty in tests that use scripts alone.
  std::optional<velmo_core::files::TempFolder> temp_;
};

// Class names of the page that are not the studio's own.
const char* const foreign_classes_js = R"JS(
  return [...document.querySelectorAll('[class]')].flatMap((e) => [...e.classList])
    .filter((c) => !c.startsWith('vs-'));)JS";

// What the start screen's rows show, in their order.
const char* const rows_js = R"JS(
  return [...document.querySelectorAll('.vs-row')].map((r) => {
    const q = (s) => r.querySelector(s);
    const open = q('.vs-open');
    return {
      id: r.dataset.id,
      name: q('.vs-name').textContent,
      tile: q('.vs-tile').textContent,
      badge: q('.vs-badge') ? q('.vs-badge').textContent : null,
      state: q('.vs-state') ? q('.vs-state').textContent : null,
      when: q('.vs-when').textContent,
      note: q('.vs-note') ? [q('.vs-note').textContent, q('.vs-note').classList.contains('vs-error')] : null,
      disabled: open.disabled,
      title: open.title,
      label: open.getAttribute('aria-label'),
      actions: [...r.querySelectorAll('.vs-link')].map((b) => b.textContent),
    };
  });)JS";

// Clicks the row's button of that class, as the person would.
const char* const click_js = R"JS(
  const row = document.querySelector(`.vs-row[data-id="${value.id}"]`);
  row.querySelector(value.what).click();
  return true;)JS";

// Gives the text, whether it is in the error colour and whether there is an Undo button, or null
// without a message. The text comes from the first child alone, so the words on the Undo button
// don't join it.
const char* const message_js = R"JS(
  const m = document.querySelector('.vs-message');
  return m ? [m.firstChild.textContent, m.classList.contains('vs-error'), !!m.querySelector('.vs-undo')] : null;)JS";

// One long pass over a single start screen: first the rows, then the page around them, then
// drawing into another element, and last the empty list, which needs the earlier parts done
// because it takes the rows away.
TEST_F(StudioPages, TheStartScreenDrawsItsRowsLatestOpenedFirst) {
  const std::string h = home();
  scripts_["splash"] = answers(true);
  // Ten seconds past the full three hours, so the age is clear of the edge. Two rows share this
  // very text, which makes their times equal and tests the order of ties.
  const std::string three = iso_ago(3h + 10s);
  Json rows = Json::array({
      app_row("aaaa", "Alpha", h + "/apps/alpha.velmodb", iso_ago(24h),
              "Version 3 · on Velmo Cloud"),
      app_row("bbbb", "Beta", "/srv/beta.velmodb", nullptr),
      app_row("cccc", "Gamma", h, three),
      app_row("dddd", "Delta", h + "work/d.velmodb", three, "Trying on a copy"),
      app_row("eeee", "<img src=x onerror=alert(1)>", h + "/e.velmodb", nullptr),
      app_row("ffff", "Old folder", h + "/old", iso_ago(20s), "Version 1", true, true),
      app_row("gggg", "", h + "/gone.velmodb", iso_ago(std::chrono::seconds(14 * 86400)),
              "On Velmo Cloud", false),
      app_row("hhhh", "Moved folder", "/mnt/moved", nullptr, nullptr, false, true),
  });
  // Set before the window opens: the page's first read must find the eight rows.
  scripts_["list_apps"] = answers(rows);
  open_start();
  // The rows come with the reply to "list_apps", some time after the page has loaded, so they are
  // waited for before anything is read from them.
  Json got = wait_for("main", "return document.querySelectorAll('.vs-row').length;", 8);
  ASSERT_EQ(got, Json(8));
  got = gui::eval("main", rows_js);
  // Equal times keep the reverse of the order given; never opened last.
  std::vector<std::string> order;
  for (const auto& r : got) order.push_back(r["id"].get<std::string>());
  // By age: ffff 20 seconds, dddd and cccc 3 hours, aaaa a day, gggg 14 days. dddd was given after
  // cccc and so stands before it. The three without a time were given as bbbb, eeee, hhhh and come
  // out the other way round.
  EXPECT_EQ(order, (std::vector<std::string>{"ffff", "dddd", "cccc", "aaaa", "gggg", "hhhh", "eeee",
                                             "bbbb"}));
  // Holds just what the page derives. The name, the tooltip and the accessible label are checked
  // against the row that was sent, further down.
  struct Case {
    std::string id, tile;
    Json badge, state;
    std::string when;
    bool disabled;
    std::vector<std::string> actions;
  };
  // Some rows send a state the page must leave out: ffff sends "Version 1" and gggg "On Velmo
  // Cloud", and both expect null. gggg has an empty name as well, so its tile shows "?". hhhh is a
  // folder that is missing: it offers to be found again, not to be converted.
  const Case cases[] = {
      {"aaaa",
       "A",
       nullptr,
       "Version 3 · on Velmo Cloud",
       "Opened yesterday · ~/apps/alpha.velmodb",
       false,
       {"Remove"}},
      {"bbbb", "B", nullptr, nullptr, "Not opened yet · /srv/beta.velmodb", false, {"Remove"}},
      // The home folder itself, and a folder that only begins with its name.
      {"cccc", "G", nullptr, nullptr, "Opened 3 hours ago · " + h, false, {"Remove"}},
      {"dddd",
       "D",
       nullptr,
       "Trying on a copy",
       "Opened 3 hours ago · " + h + "work/d.velmodb",
       false,
       {"Remove"}},
      {"eeee", "<", nullptr, nullptr, "Not opened yet · ~/e.velmodb", false, {"Remove"}},
      // A folder app can't open: no state line, but it can become a file.
      {"ffff",
       "O",
       nullptr,
       nullptr,
       "Opened just now · ~/old",
       true,
       {"Convert to a file…", "Remove"}},
      {"gggg",
       "?",
       "File not found",
       nullptr,
       "Opened 2 weeks ago · ~/gone.velmodb",
       true,
       {"Find it again…"}},
      {"hhhh",
       "M",
       "Folder not found",
       nullptr,
       "Not opened yet · /mnt/moved",
       true,
       {"Find it again…"}},
  };
  // Rows are matched by id and not by place, so a wrong order fails once above and doesn't make
  // each of these checks fail too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json* r = nullptr;
    for (const auto& one : got) {
      if (one["id"] == c.id) r = &one;
    }
    // Must be an ASSERT: r is dereferenced in the lines that follow, and stays null if the page
    // drew no row of that id.
    ASSERT_TRUE(r);
    Json given;
    for (const auto& one : rows) {
      if (one["id"] == c.id) given = one;
    }
    EXPECT_EQ((*r)["name"], given["name"]);
    EXPECT_EQ((*r)["tile"], Json(c.tile));
    EXPECT_EQ((*r)["badge"], c.badge);
    EXPECT_EQ((*r)["state"], c.state);
    EXPECT_EQ((*r)["when"], Json(c.when));
    EXPECT_EQ((*r)["disabled"], Json(c.disabled));
    // The whole path, not the "~" form that the line under the name shows.
    EXPECT_EQ((*r)["title"], given["path"]);
    EXPECT_EQ((*r)["label"], Json("Open " + given["name"].get<std::string>()));
    EXPECT_EQ((*r)["actions"], Json(c.actions));
  }
  // Looks at all elements of the page with a class, so it also covers the side column and the
  // header as they are drawn at this moment.
  EXPECT_EQ(gui::eval("main", foreign_classes_js), Json::array());
  // A name is text, never markup.
  EXPECT_EQ(gui::eval("main", "return document.querySelectorAll('.vs-row img').length;"), Json(0));

  // The tile's hue follows the id; a file that is not found is grey.
  Json tiles = gui::eval("main", R"JS(
    return value.map((id) => getComputedStyle(document.querySelector(
      `.vs-row[data-id="${id}"] .vs-tile`)).backgroundColor);)JS",
                         Json::array({"aaaa", "dddd", "gggg"}));
  for (int i = 0; i < 2; ++i) {
    const std::string id = i == 0 ? "aaaa" : "dddd";
    auto want = tile_rgb(id);
    int r = -1, g = -1, b = -1;
    // Three numbers must be read. An rgba() colour, or an empty text, doesn't fit the pattern, and
    // r, g and b would keep their -1.
    ASSERT_EQ(std::sscanf(tiles[i].get<std::string>().c_str(), "rgb(%d, %d, %d)", &r, &g, &b), 3)
        << tiles.dump();
    // The three differences together may come to 3, which leaves each channel room for one step of
    // rounding between the page's engine and tile_rgb.
    EXPECT_LE(std::abs(r - want[0]) + std::abs(g - want[1]) + std::abs(b - want[2]), 3)
        << id << " " << tiles[i];
  }
  // Guards against a page that gives one colour to all ids: 208 and 40 are hues far apart.
  EXPECT_NE(tiles[0], tiles[1]);
  // The custom property holds the colour as it was written in the style, while the tile's colour
  // is a computed one. Setting it on a probe element and reading it back brings both to the same
  // form, so that the texts can be compared.
  EXPECT_EQ(tiles[2], gui::eval("main", R"JS(
    const probe = document.createElement('span');
    probe.style.backgroundColor = getComputedStyle(document.body).getPropertyValue('--vs-muted');
    document.body.append(probe);
    const c = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return c;)JS"));

  // The page around the rows; the first "splash" of the run plays the mark.
  Json page = gui::eval("main", R"JS(return {
      title: document.querySelector('.vs-title').textContent,
      search: document.querySelector('.vs-search').hidden,
      hint: document.querySelector('.vs-hint').textContent,
      word: document.querySelector('.vs-wordmark').getAttribute('aria-label'),
      side: [...document.querySelectorAll('.vs-side button')].map((b) => b.textContent),
      splash: document.querySelector('.vs-mark').classList.contains('vs-splash'),
      remove: document.querySelector('.vs-remove').title,
      removeLabel: document.querySelector('.vs-row[data-id="aaaa"] .vs-remove').getAttribute('aria-label'),
    };)JS");
  EXPECT_EQ(page["title"], "Your apps");
  // The value is the field's `hidden` flag, so false means it is shown: eight rows are past the
  // limit of seven.
  EXPECT_EQ(page["search"], false);
  EXPECT_EQ(page["hint"],
            "The apps you made or opened on this computer, the latest opened first. Each one stays "
            "here until you remove it from the list.");
  EXPECT_EQ(page["word"], "Velmo Studio");
  EXPECT_EQ(page["side"], Json::array({"New app…", "Open a file…"}));
  EXPECT_EQ(page["splash"], true);
  EXPECT_EQ(page["remove"], "Remove from the list: its file stays where it is");
  EXPECT_EQ(page["removeLabel"], "Remove Alpha from the list");

  // A page drawn into another element; a name that is no page draws nothing.
  Json drawn = gui::eval("main", R"JS(
    const box = document.createElement('div');
    box.append(document.createElement('p'));
    document.body.append(box);
    const nothing = VelmoStudio.draw(box, 'nothing');
    const kept = box.children.length;
    const stop = VelmoStudio.draw(box, 'new');
    const title = box.querySelector('.vs-title').textContent;
    stop();
    box.remove();
    return [nothing, kept, typeof stop, title, Object.isFrozen(VelmoStudio)];)JS");
  // In order: null for a name that is no page, the one paragraph left untouched by it, a function
  // that ends the drawn page, the title of the page drawn, and an object that page scripts can't
  // change.
  EXPECT_EQ(drawn, Json::array({nullptr, 1, "function", "New app", true}));

  // An empty list: the examples, each a command; a failure is the message.
  scripts_["list_apps"] = answers(Json::array());
  // The script fails, so no example window opens and the start screen stays to be clicked a second
  // time.
  scripts_["open_example"] = fails("no such example");
  const std::size_t lists = calls_of("list_apps").size();
  // The event makes the page ask for the list again. The new reply, and not the event, brings the
  // empty list.
  desktop::shell::emit(gui::shell(), "main", "cleared");
  EXPECT_EQ(wait_for("main", "return document.querySelector('.vs-title').textContent;",
                     "Make an app of your own"),
            Json("Make an app of your own"));
  EXPECT_GT(calls_of("list_apps").size(), lists);
  Json empty = gui::eval("main", R"JS(return {
      lead: document.querySelector('.vs-lead').textContent,
      box: [...document.querySelectorAll('.vs-examples h2, .vs-examples p, .vs-examples button')]
        .map((e) => e.textContent),
      rows: document.querySelectorAll('.vs-row').length,
    };)JS");
  EXPECT_EQ(empty["lead"],
            "An app is one file that holds its screens, its data and its scripts. You make it "
            "here, on your computer, and can share it on Velmo Cloud later.");
  EXPECT_EQ(empty["box"],
            Json::array({"Open an example", "A copy of a finished app, to try and to change:",
                         "A gift list", "A small CRM"}));
  EXPECT_EQ(empty["rows"], 0);
  (void)gui::eval("main", "document.querySelectorAll('.vs-examples button')[1].click();");
  EXPECT_EQ(wait_for("main", message_js, Json::array({"no such example", true, false})),
            Json::array({"no such example", true, false}));
  (void)gui::eval("main", "document.querySelectorAll('.vs-examples button')[0].click();");
  // The message is on the page already from the first click, so the second click can't be seen
  // there. The count of calls shows it.
  ASSERT_TRUE(gui::until([&] { return calls_of("open_example").size() == 2; }));
  // The second button was clicked first, so "crm" is the first call. The extra parentheses keep
  // the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(calls_of("open_example")[0], (Json{{"name", "crm"}}));
  EXPECT_EQ(calls_of("open_example")[1], (Json{{"name", "gift-list"}}));
}

// The limit is tested from both sides, with lists that differ by one app. The last part goes back
// under it while a text is typed.
TEST_F(StudioPages, TheSearchFieldShowsFromSevenAppsOrWhileTyped) {
  Json seven = Json::array();
  const char* names[] = {"Alpha", "Beta Garden", "Gamma", "Delta", "Epsilon", "Zeta", "Eta"};
  // The days run from 01 to 07, so the last name is the latest opened and the rows stand in the
  // reverse of this order. The paths hold single letters, a to g, which lets a search by path hit
  // one row.
  for (int i = 0; i < 7; ++i) {
    seven.push_back(app_row("id" + std::to_string(i), names[i],
                            "/srv/apps/" + std::string(1, char('a' + i)) + ".velmodb",
                            "2026-01-0" + std::to_string(i + 1) + "T00:00:00Z"));
  }
  Json six = seven;
  // Drops "Eta", the latest opened. "Zeta" is then at the top.
  six.erase(six.size() - 1);
  scripts_["list_apps"] = answers(six);
  open_start();
  // The number of rows, whether the search field is hidden, and whether the line for no match is
  // shown. The last flag is turned round, so true there means visible.
  const char* look = R"JS(return [document.querySelectorAll('.vs-row').length,
      document.querySelector('.vs-search').hidden,
      !document.querySelector('.vs-no-match').hidden];)JS";
  EXPECT_EQ(wait_for("main", look, Json::array({6, true, false})), Json::array({6, true, false}));

  scripts_["list_apps"] = answers(seven);
  desktop::shell::emit(gui::shell(), "main", "cleared");
  EXPECT_EQ(wait_for("main", look, Json::array({7, false, false})), Json::array({7, false, false}));

  // Setting `value` from a script fires no event, so the input event is sent by hand. The names
  // are read right after it: the page filters within the event, without asking for the list again.
  const char* type = R"JS(
    const s = document.querySelector('.vs-search');
    s.value = value;
    s.dispatchEvent(new Event('input'));
    return [...document.querySelectorAll('.vs-name')].map((n) => n.textContent);)JS";
  // Name and path, lower-cased, the search trimmed.
  EXPECT_EQ(gui::eval("main", type, "  GARDEN "), Json::array({"Beta Garden"}));
  // "c." is in the path of the third app, "/srv/apps/c.velmodb", and in no name, so the hit can
  // come from the path alone.
  EXPECT_EQ(gui::eval("main", type, "/srv/apps/c."), Json::array({"Gamma"}));
  EXPECT_EQ(gui::eval("main", type, "zzz"), Json::array());
  // No rows left, yet the field stays and the line for no match appears. A field that went by the
  // number of rows shown would vanish here and leave no way back.
  EXPECT_EQ(gui::eval("main", look), Json::array({0, false, true}));
  // Six apps and a search text typed: the field stays.
  (void)gui::eval("main", type, "eta");
  scripts_["list_apps"] = answers(six);
  desktop::shell::emit(gui::shell(), "main", "cleared");
  // "eta" is in "Beta Garden" and in "Zeta", so two of the six are shown. Six apps alone would
  // hide the field; the text in it keeps it open.
  EXPECT_EQ(wait_for("main", look, Json::array({2, false, false})), Json::array({2, false, false}));
  EXPECT_EQ(gui::eval("main", type, ""),
            Json::array({"Zeta", "Epsilon", "Delta", "Gamma", "Beta Garden", "Alpha"}));
  // With the text gone, six apps are under the limit again and the field hides.
  EXPECT_EQ(gui::eval("main", look), Json::array({6, true, false}));
}

// Uses real clicks on the screen, because the focus has to come from the window system. An event
// made inside the page wouldn't show that the page hears of it.
TEST_F(StudioPages, TheStartScreenReadsAgainWhenItGainsTheFocus) {
  // The pointer away from every window first: the focus follows it.
  gui::click(1275, 795);
  open_start();
  ASSERT_TRUE(gui::until(
      [&] { return !calls_of("list_apps").empty() && !calls_of("account_summary").empty(); }));
  // A condition that is never true, so this just turns the loop for 200 ms. Reads that the opening
  // itself caused come in now and are part of the counts taken next, instead of being taken for
  // the ones the click sets off.
  gui::until([] { return false; }, 200ms);
  const std::size_t lists = calls_of("list_apps").size();
  const std::size_t accounts = calls_of("account_summary").size();
  // An empty spot of the side column.
  auto [x, y] = gui::on_screen("main", 120, 520);
  gui::click(x, y);
  EXPECT_TRUE(gui::until([&] {
    return calls_of("list_apps").size() > lists && calls_of("account_summary").size() > accounts;
  }));
}

// The scripted list stays the same throughout, so a removed app keeps its row. The later steps
// lean on that: "rrrr" is clicked a second time near the end.
TEST_F(StudioPages, RemoveUndoAndTheRemovedEventSayWhereTheFileIs) {
  const std::string h = home();
  Json rows = Json::array({app_row("aaaa", "Alpha", h + "/apps/alpha.velmodb"),
                           app_row("rrrr", "Root", "/top.velmodb"),
                           app_row("hhhh", "Homely", h + "/homely.velmodb")});
  scripts_["list_apps"] = answers(rows);
  scripts_["remove_app"] = answers(nullptr);
  scripts_["undo_remove"] = answers(app_row("aaaa", "Alpha", h + "/apps/alpha.velmodb"));
  open_start();
  ASSERT_EQ(wait_for("main", "return document.querySelectorAll('.vs-row').length;", 3), Json(3));

  // The cases are a chain and can't change places: an Undo needs the button that the removal
  // before it has left in the message.
  struct Case {
    std::string id;  // removed; empty: Undo
    Json undo;       // what "undo_remove" gives
    Json message;
  };
  // The folder is the path without its last part: ~/apps for a file below home, and "/" for
  // "/top.velmodb", where cutting at the last slash would leave nothing. A message after an undo
  // has no Undo button of its own.
  const Case cases[] = {
      {"aaaa", nullptr,
       Json::array({"Removed Alpha from the list. Its file is still in ~/apps.", false, true})},
      {"", app_row("aaaa", "Alpha", h + "/apps/alpha.velmodb"),
       Json::array({"Alpha is back in the list.", false, false})},
      {"rrrr", nullptr,
       Json::array({"Removed Root from the list. Its file is still in /.", false, true})},
      {"", nullptr, Json::array({"Nothing to undo.", false, false})},
      // The home folder itself is no folder below it: shown whole.
      {"hhhh", nullptr,
       Json::array({"Removed Homely from the list. Its file is still in " + h + ".", false, true})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.empty() ? "undo" : c.id);
    // Taken before the click. Taken later, it could already include the read it is meant to wait
    // for.
    const std::size_t lists = calls_of("list_apps").size();
    if (c.id.empty()) {
      // Null is the reply when there was nothing to bring back. The page says so and doesn't treat
      // it as a failure.
      scripts_["undo_remove"] = answers(c.undo);
      (void)gui::eval("main", "document.querySelector('.vs-undo').click();");
    } else {
      (void)gui::eval("main", click_js, Json{{"id", c.id}, {"what", ".vs-remove"}});
    }
    EXPECT_EQ(wait_for("main", message_js, c.message), c.message);
    // The list is read again after each.
    EXPECT_TRUE(gui::until([&] { return calls_of("list_apps").size() > lists; }));
  }
  const auto removes = calls_of("remove_app");
  // Three removals and no more: the undo steps go through "undo_remove" and don't remove anything.
  ASSERT_EQ(removes.size(), 3u);
  EXPECT_EQ(removes[0], (Json{{"id", "aaaa"}}));
  EXPECT_EQ(removes[1], (Json{{"id", "rrrr"}}));

  // Another window removed an app: the same message, and the list again.
  const std::size_t lists = calls_of("list_apps").size();
  // The page gets just a name and a path here, and no row of its own has that name, so the whole
  // message must come from the event.
  desktop::shell::emit(gui::shell(), "main", "removed",
                       Json{{"name", "Gift list"}, {"path", "/srv/apps/gifts.velmodb"}});
  Json said = Json::array(
      {"Removed Gift list from the list. Its file is still in /srv/apps.", false, true});
  EXPECT_EQ(wait_for("main", message_js, said), said);
  EXPECT_TRUE(gui::until([&] { return calls_of("list_apps").size() > lists; }));

  // Failures are the message, in the refused colour.
  scripts_["remove_app"] = fails("apps.json: no space left on device");
  (void)gui::eval("main", click_js, Json{{"id", "rrrr"}, {"what", ".vs-remove"}});
  // No Undo after a refused removal, hence the false at the end: nothing was taken off the list.
  said = Json::array({"apps.json: no space left on device", true, false});
  EXPECT_EQ(wait_for("main", message_js, said), said);
  scripts_["add_app"] = fails("/x/notes.txt: not an app file");
  (void)gui::eval("main", "document.querySelectorAll('.vs-side button')[1].click();");
  said = Json::array({"/x/notes.txt: not an app file", true, false});
  EXPECT_EQ(wait_for("main", message_js, said), said);
  // And a list that can't be read says so until it can.
  scripts_["list_apps"] = fails("the studio is still starting: try again in a moment");
  desktop::shell::emit(gui::shell(), "main", "cleared");
  said = Json::array({"the studio is still starting: try again in a moment", true, false});
  EXPECT_EQ(wait_for("main", message_js, said), said);
  scripts_["list_apps"] = answers(rows);
  desktop::shell::emit(gui::shell(), "main", "cleared");
  // A list that reads well takes its own error away, and no message is left in its place.
  EXPECT_EQ(wait_for("main", message_js, nullptr), Json(nullptr));
}

// Here the outcome stands on the row it belongs to, while removals and failed reads use the one
// message of the page.
TEST_F(StudioPages, RowActionsSayTheirOutcomeOnTheRow) {
  const std::string h = home();
  Json rows = Json::array(
      {app_row("aaaa", "Alpha", h + "/a.velmodb", "2026-01-02T00:00:00Z"),
       app_row("ffff", "Folder", h + "/folder", "2026-01-01T00:00:00Z", nullptr, true, true),
       app_row("mmmm", "Missing", "/gone/m.velmodb", nullptr, nullptr, false)});
  scripts_["list_apps"] = answers(rows);
  scripts_["open_app"] = fails("no such app");
  // The list script goes on giving the folder's old row, so the path in the note can only come
  // from this reply.
  scripts_["convert_app"] = answers(app_row("ffff", "Folder", h + "/Folder.velmodb"));
  scripts_["relocate_app"] = fails("/gone/m.velmodb is already in the list");
  open_start();
  ASSERT_EQ(wait_for("main", "return document.querySelectorAll('.vs-row').length;", 3), Json(3));
  // The role is read too: "status" is what makes a screen reader speak the note when it appears.
  const char* note = R"JS(
    const n = document.querySelector(`.vs-row[data-id="${value}"] .vs-note`);
    return n ? [n.textContent, n.classList.contains('vs-error'), n.getAttribute('role')] : null;)JS";
  struct Case {
    std::string id, what, command;
    Json note;
  };
  // The three differ in their words. A failed opening gets the app's name before the reason, a
  // conversion gives the new path in full without "~", and a failed search gives the sentence
  // alone.
  const Case cases[] = {
      {"aaaa", ".vs-open", "open_app",
       Json::array({"Alpha can't open: no such app", true, "status"})},
      {"ffff", ".vs-convert", "convert_app",
       Json::array(
           {"Folder is one file now: " + h + "/Folder.velmodb. Its folder of before can go.", false,
            "status"})},
      {"mmmm", ".vs-relocate", "relocate_app",
       Json::array({"/gone/m.velmodb is already in the list", true, "status"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    (void)gui::eval("main", click_js, Json{{"id", c.id}, {"what", c.what}});
    EXPECT_EQ(wait_for("main", note, c.note, c.id), c.note);
    // Exactly one call for one click, with the id and nothing else as its arguments.
    ASSERT_EQ(calls_of(c.command).size(), 1u);
    EXPECT_EQ(calls_of(c.command)[0], (Json{{"id", c.id}}));
  }
  // The notes stay through the next reads; a success clears the row's.
  desktop::shell::emit(gui::shell(), "main", "cleared");
  scripts_["open_app"] = answers(nullptr);
  (void)gui::eval("main", click_js, Json{{"id", "aaaa"}, {"what", ".vs-open"}});
  EXPECT_EQ(wait_for("main", note, nullptr, "aaaa"), Json(nullptr));
  // The success on "aaaa" has cleared that row's note alone. The note of another row, and its
  // error colour, are still there after the list was read again.
  EXPECT_EQ(gui::eval("main", note, "mmmm"), cases[2].note);

  // An id given twice still draws two rows.
  scripts_["list_apps"] = answers(Json::array({rows[0], rows[0], rows[2]}));
  // The same row is sent twice. A page that kept its rows by id alone would draw one of them, or
  // fail.
  desktop::shell::emit(gui::shell(), "main", "cleared");
  EXPECT_EQ(
      wait_for("main", "return [...document.querySelectorAll('.vs-row')].map((r) => r.dataset.id);",
               Json::array({"aaaa", "aaaa", "mmmm"})),
      Json::array({"aaaa", "aaaa", "mmmm"}));
}

TEST_F(StudioPages, TheAccountButtonFollowsTheSummary) {
  open_start();
  // The text comes from the first child, so a dot inside the button doesn't add to it. The dot's
  // whole class text is given, because its second class holds the colour.
  const char* look = R"JS(
    const b = document.querySelector('.vs-account > button');
    const dot = b.querySelector('.vs-dot');
    return [b.firstChild ? b.firstChild.textContent : '', b.title, b.getAttribute('aria-label'),
            dot ? dot.className : null];)JS";
  // Clicks the button, which opens the menu, and reads it at once. A second run would click again,
  // so this goes through gui::eval and not wait_for, and the menu must be closed before each use.
  const char* menu = R"JS(
    document.querySelector('.vs-account > button').click();
    const m = document.querySelector('.vs-menu');
    const out = m ? [...m.querySelectorAll('strong, .vs-muted, .vs-menu-line, .vs-menu-item')]
      .map((e) => (e.disabled ? '(disabled) ' : '') + e.textContent) : null;
    return out;)JS";
  struct Case {
    Json summary;
    Json button;  // [text, title, accessible name, dot]
    Json menu;
  };
  // Initials come from the first two words: "AK" from the name, "GH" from the address before the @
  // when there is no name, "XY" from the id when the name is blank, and "?" from a name of dots.
  // The dot needs someone signed in. It is "danger" when the console can't be reached, even with
  // other items waiting, and otherwise "primary".
  const Case cases[] = {
      {summary(nullptr), Json::array({"Sign in", "Sign in to Velmo Console", nullptr, nullptr}),
       Json::array({"Sign in to Velmo Console…", "Settings…"})},
      {summary(nullptr, "0.9.0", false),
       Json::array({"Sign in", "Sign in to Velmo Console", nullptr, nullptr}),
       Json::array({"Sign in to Velmo Console…", "Update available", "Claude Code not connected",
                    "Settings…"})},
      {summary(user("u1", "ada@example.org", "  Ada  King-Lovelace ")),
       Json::array(
           {"AK", "Your account: ada@example.org", "Your account: ada@example.org", nullptr}),
       Json::array({"Ada  King-Lovelace", "Signed in as ada@example.org", "Settings…",
                    "Sign out of Velmo Console"})},
      {summary(user("u2", "grace.hopper@navy.mil", nullptr), "0.9.0"),
       Json::array({"GH", "Your account: grace.hopper@navy.mil",
                    "Your account: grace.hopper@navy.mil", "vs-dot vs-dot-primary"}),
       Json::array({"grace.hopper@navy.mil", "Signed in as grace.hopper@navy.mil",
                    "Update available", "Settings…", "Sign out of Velmo Console"})},
      {summary(user("x_y-z", nullptr, "   "), nullptr, false),
       Json::array({"XY", "Your account: x_y-z", "Your account: x_y-z", "vs-dot vs-dot-primary"}),
       Json::array({"x_y-z", "Signed in as x_y-z", "Claude Code not connected", "Settings…",
                    "Sign out of Velmo Console"})},
      {summary(user("u4", "élodie@example.org", "..."), "1.0.0", false, "timed out"),
       Json::array({"?", "Your account: élodie@example.org", "Your account: élodie@example.org",
                    "vs-dot vs-dot-danger"}),
       Json::array({"...", "Signed in as élodie@example.org",
                    "Velmo Console can’t be reached: timed out", "Update available",
                    "Claude Code not connected", "Settings…", "Sign out of Velmo Console"})},
      {summary(user("u5", nullptr, "ébène noir")),
       Json::array({"ÉN", "Your account: ébène noir", "Your account: ébène noir", nullptr}),
       Json::array({"ébène noir", "Signed in as u5", "Settings…", "Sign out of Velmo Console"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary.dump());
    scripts_["account_summary"] = answers(c.summary);
    // Makes the page ask for the summary again, so one window can go through all the cases.
    desktop::shell::emit(gui::shell(), "main", "account");
    EXPECT_EQ(wait_for("main", look, c.button), c.button);
    EXPECT_EQ(gui::eval("main", menu), c.menu);
    // Escape closes it; so does a press outside it.
    (void)gui::eval("main",
                    "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));");
    // Closed here and again below, so that the next case's click opens the menu and doesn't close
    // one that was left open.
    EXPECT_EQ(gui::eval("main", "return !!document.querySelector('.vs-menu');"), Json(false));
    (void)gui::eval("main", "document.querySelector('.vs-account > button').click();");
    EXPECT_EQ(gui::eval("main", "return !!document.querySelector('.vs-menu');"), Json(true));
    (void)gui::eval("main",
                    "document.querySelector('.vs-title').dispatchEvent("
                    "new PointerEvent('pointerdown', {bubbles: true}));");
    EXPECT_EQ(gui::eval("main", "return !!document.querySelector('.vs-menu');"), Json(false));
  }

  // A sign-in under way, failing: the menu says so meanwhile, and nothing
  // of the failure; the summary is read again after it.
  scripts_["account_summary"] = answers(summary(nullptr));
  desktop::shell::emit(gui::shell(), "main", "account");
  ASSERT_EQ(wait_for("main", "return document.querySelector('.vs-account > button').title;",
                     "Sign in to Velmo Console"),
            Json("Sign in to Velmo Console"));
  // Holding the Reply keeps the sign-in under way for as long as the test likes, so that the menu
  // can be read in the middle of it.
  std::optional<Reply> pending;
  scripts_["sign_in"] = [&](const Json&, Reply r) { pending = r; };
  (void)gui::eval("main", R"JS(
    document.querySelector('.vs-account > button').click();
    document.querySelector('.vs-menu-signin').click();)JS");
  ASSERT_TRUE(gui::until([&] { return pending.has_value(); }));
  // The item stays in the menu but can't be pressed, which keeps a second sign-in from starting
  // while the first one runs.
  EXPECT_EQ(gui::eval("main", menu),
            Json::array({"Sign in in your browser, then come back here.",
                         "(disabled) Sign in to Velmo Console…", "Settings…"}));
  (void)gui::eval("main", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));");
  const std::size_t reads = calls_of("account_summary").size();
  // Set before the failure is sent, because the page reads the summary as soon as it hears of it.
  // The new summary has someone signed in, so the button shows that it was really read again.
  scripts_["account_summary"] = answers(summary(user("u1", "ada@example.org", "Ada")));
  pending->fail("the sign-in timed out");
  EXPECT_EQ(wait_for("main", look,
                     Json::array({"A", "Your account: ada@example.org",
                                  "Your account: ada@example.org", nullptr})),
            Json::array(
                {"A", "Your account: ada@example.org", "Your account: ada@example.org", nullptr}));
  EXPECT_GT(calls_of("account_summary").size(), reads);
  EXPECT_EQ(gui::eval("main", "return document.querySelectorAll('.vs-message').length;"), Json(0));

  // Signing out, failing or not, reads the summary again.
  scripts_["sign_out"] = fails("the keychain is locked");
  // "Sign out" is the last item of the menu, which is why the click takes the end of the list. The
  // summary says signed out although the command fails, and the page follows the summary.
  scripts_["account_summary"] = answers(summary(nullptr));
  (void)gui::eval("main", R"JS(
    document.querySelector('.vs-account > button').click();
    [...document.querySelectorAll('.vs-menu-item')].pop().click();)JS");
  EXPECT_EQ(wait_for("main", "return document.querySelector('.vs-account > button').textContent;",
                     "Sign in"),
            Json("Sign in"));
  EXPECT_EQ(calls_of("sign_out").size(), 1u);
}

// "Settings…" and the attention items open the one Settings window (the
// desktop's own), which moves to the part asked for.
TEST_F(StudioPages, UpdatesAskedTwiceMoveOneSettingsWindow) {
  scripts_["account_summary"] =
      answers(summary(user("u1", "ada@example.org", "Ada"), "0.9.0", false));
  // Called before the start screen opens, since that page asks "splash" as it loads. The desktop
  // made here is new and counts its own start screens, so the first one gets true whatever earlier
  // tests did.
  real({"open_settings", "splash", "close_own"});
  Json claude = Json::object();
  claude["connected"] = false;
  claude["command"] = "claude mcp add";
  claude["claudeFound"] = false;
  claude["error"] = nullptr;
  scripts_["claude_code"] = answers(claude);
  scripts_["app_version"] = answers("0.8.0");
  scripts_["check_update"] = answers("0.9.0");
  open_start();
  ASSERT_EQ(
      wait_for("main", "return document.querySelector('.vs-account > button').textContent;", "A"),
      Json("A"));
  // The run's first start screen plays the mark.
  const char* splash = "return document.querySelector('.vs-mark').classList.contains('vs-splash');";
  EXPECT_EQ(wait_for("main", splash, true), Json(true));
  // Finds the item by its exact text and says whether the menu has closed by the time the click is
  // done.
  const char* pick = R"JS(
    document.querySelector('.vs-account > button').click();
    const item = [...document.querySelectorAll('.vs-menu-item')].find((i) => i.textContent === value);
    item.click();
    return !document.querySelector('.vs-menu');)JS";
  // The address part and the section's distance from the top of the window in whole pixels, so 0
  // means it has been scrolled to.
  const char* at = R"JS(
    const s = document.getElementById(value);
    return s ? [location.hash, Math.round(s.getBoundingClientRect().top)] : null;)JS";

  EXPECT_EQ(gui::eval("main", pick, "Claude Code not connected"), Json(true));
  ASSERT_TRUE(gui::until([] { return gui::shell().exists("settings"); }));
  ASSERT_TRUE(gui::loaded("settings", "velmo://studio/settings.html#claude"));
  EXPECT_EQ(gui::eval("settings", "return location.hash;"), Json("#claude"));
  // Opening at another part must not check for updates.
  EXPECT_TRUE(calls_of("check_update").empty());
  // Room below, so that a section can come to the top.
  (void)gui::eval("settings", "document.body.style.paddingBottom = '2000px';");

  // Asked twice on purpose: the second time the address already ends in "#updates", and the window
  // must neither double nor check again.
  for (int ask = 0; ask < 2; ++ask) {
    SCOPED_TRACE(ask);
    EXPECT_EQ(gui::eval("main", pick, "Update available"), Json(true));
    EXPECT_EQ(wait_for("settings", at, Json::array({"#updates", 0}), "vs-updates"),
              Json::array({"#updates", 0}));
    const auto labels = gui::shell().labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "settings"), 1);
  }
  // Exactly one check after two asks. A second one would make this 2, and the wait would fail.
  ASSERT_TRUE(gui::until([&] { return calls_of("check_update").size() == 1; }));
  EXPECT_EQ(
      wait_for("settings", "return document.querySelector('#vs-updates .vs-status').textContent;",
               "Velmo Studio 0.8.0. Version 0.9.0 is available."),
      Json("Velmo Studio 0.8.0. Version 0.9.0 is available."));
  // "Settings…" opens it at its top: no part.
  EXPECT_EQ(gui::eval("main", pick, "Settings…"), Json(true));
  // Four openings: one for Claude Code, two for updates and this one. The answers are waited for,
  // not just the calls, so the command has finished before its arguments are looked at and "Done"
  // closes the window.
  ASSERT_TRUE(gui::until([&] { return answered("open_settings") == 4; }));
  EXPECT_EQ(calls_of("open_settings")[3], (Json{{"part", nullptr}}));
  EXPECT_EQ(calls_of("open_settings")[0], (Json{{"part", "claude"}}));

  // "Done" closes Settings; a start screen made again plays nothing.
  (void)gui::eval("settings",
                  "document.querySelector('.vs-settings > .vs-buttons button').click();");
  EXPECT_TRUE(gui::until([] { return !gui::shell().exists("settings"); }));
  // Closes the start screen while the desktop state stays, so the next one is the second of the
  // same run.
  gui::close_all();
  open_start();
  // The call must have come in before the missing class means anything: without the wait, a page
  // that had not asked yet would pass as well.
  ASSERT_TRUE(gui::until([&] { return calls_of("splash").size() == 2; }));
  ASSERT_EQ(
      wait_for("main", "return document.querySelector('.vs-account > button').textContent;", "A"),
      Json("A"));
  EXPECT_EQ(gui::eval("main", splash), Json(false));
}

// The form is sent four times in turn: refused by the page, refused by the command, cancelled and
// accepted. The first never becomes a call, so the accepted one is the third.
TEST_F(StudioPages, TheNewAppFormSendsTrimmedTextsOnly) {
  velmo_testing::FakeServer site;
  // Gives the same small page for any request, so the app's window can load whatever address the
  // command builds.
  site.on([](const velmo_testing::Recorded&) {
    velmo_testing::Reply r;
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = "<!doctype html><title>Gift list</title>";
    return r;
  });
  const std::string address = "http://127.0.0.1:" + std::to_string(site.http_port()) + "/";
  // As the program's command does once the file is made and served: the
  // app's window at the address with the description as its request.
  scripts_["create_app"] = [&](const Json& args, Reply reply) {
    std::string url = address;
    const std::string description = args["description"].get<std::string>();
    // Encoded because it goes into a query: the "&" in "gifts & budgets" would otherwise end the
    // value and start another one.
    if (!description.empty()) url += "?velmo-ask=" + desktop::percent_encoded(description);
    auto made = gui::shell().open(
        WindowSpec::app("app-gifts", url, "Gift list", {800, 600}, "gifts", "key"));
    // If the window can't be made, the command fails and the form stays open with the reason.
    if (!made) return reply.fail(made.error());
    (void)gui::shell().close("new-app");
    reply.ok(true);
  };
  // "close_own" goes to the program, so Cancel and Escape close a real window at the end.
  real({"close_own"});
  open("new-app", "new.html", "New app", {480, 420});
  Json form = gui::eval("new-app", R"JS(return {
      labels: [...document.querySelectorAll('label')].map((l) => l.textContent),
      placeholders: [...document.querySelectorAll('.vs-field')].map((f) => f.placeholder),
      rows: document.querySelector('textarea').rows,
      buttons: [...document.querySelectorAll('button')].map((b) => b.textContent),
      focused: document.activeElement.id,
    };)JS");
  EXPECT_EQ(form["labels"], Json::array({"Its name", "What should it do? Optional"}));
  EXPECT_EQ(form["placeholders"],
            Json::array({"Gift list",
                         "A gift list for my family: who gives what to whom, the "
                         "ideas, and what each gift costs."}));
  EXPECT_EQ(form["rows"], 5);
  EXPECT_EQ(form["buttons"], Json::array({"Cancel", "Create…"}));
  // The name has the focus from the start, so a person can type without a click.
  EXPECT_EQ(form["focused"], "vs-new-name");

  // Fills both fields, presses the button and gives the error as it stands right after the click.
  // An answer that comes later has to be waited for with the next script.
  const char* submit = R"JS(
    document.getElementById('vs-new-name').value = value.name;
    document.getElementById('vs-new-description').value = value.description;
    document.querySelector('button[type=submit]').click();
    const e = document.querySelector('.vs-form-error');
    return e.hidden ? null : e.textContent;)JS";
  const char* error = R"JS(
    const e = document.querySelector('.vs-form-error');
    return [e.hidden ? null : e.textContent, document.querySelector('button[type=submit]').disabled];)JS";
  // Blanks only: said at once, never sent.
  EXPECT_EQ(gui::eval("new-app", submit, Json{{"name", " \t\u00a0\u2003 "}, {"description", "x"}}),
            Json("Your app's name, first."));
  EXPECT_TRUE(calls_of("create_app").empty());

  // A failure is the form's error; the button comes back.
  Script real = scripts_["create_app"];
  scripts_["create_app"] = fails("/docs/Gift list.velmodb exists already");
  (void)gui::eval("new-app", submit, Json{{"name", "Gift list"}, {"description", ""}});
  EXPECT_EQ(
      wait_for("new-app", error, Json::array({"/docs/Gift list.velmodb exists already", false})),
      Json::array({"/docs/Gift list.velmodb exists already", false}));
  // A cancelled save dialog: nothing said, the window stays.
  scripts_["create_app"] = answers(false);
  (void)gui::eval("new-app", submit, Json{{"name", "Gift list"}, {"description", ""}});
  // Waiting for null also shows that the error of the attempt before has gone, and the button can
  // be pressed again.
  EXPECT_EQ(wait_for("new-app", error, Json::array({nullptr, false})),
            Json::array({nullptr, false}));

  scripts_["create_app"] = real;
  (void)gui::eval("new-app", submit,
                  Json{{"name", "  Gift list \n"}, {"description", "\n Track gifts & budgets  "}});
  ASSERT_TRUE(gui::until([&] { return calls_of("create_app").size() == 3; }));
  // Line breaks at the ends go as blanks do, while the space and the "&" inside the description
  // stay.
  EXPECT_EQ(calls_of("create_app")[2],
            (Json{{"name", "Gift list"}, {"description", "Track gifts & budgets"}}));
  EXPECT_TRUE(gui::loaded("app-gifts", address + "?velmo-ask=Track%20gifts%20%26%20budgets"));
  EXPECT_TRUE(gui::until([] { return !gui::shell().exists("new-app"); }));

  // Cancel and Escape close the window.
  for (const char* how : {"document.querySelector('.vs-secondary').click();",
                          "document.body.dispatchEvent(new KeyboardEvent('keydown', "
                          "{key: 'Escape', bubbles: true}));"}) {
    SCOPED_TRACE(how);
    open("new-app", "new.html", "New app", {480, 420});
    (void)gui::eval("new-app", how);
    EXPECT_TRUE(gui::until([] { return !gui::shell().exists("new-app"); }));
  }
  // One for each way. The accepted form added none, because there the command closed the window
  // itself.
  EXPECT_EQ(calls_of("close_own").size(), 2u);
}

// Leads the section through its states in one window: connected, running, failed, off, on again
// and with its server down. Each change sets the new "claude_code" reply before the button is
// pressed, because the page reads the state again after an action.
TEST_F(StudioPages, SettingsDrawsClaudeCodeAndTheCommandFromTheReplies) {
  Json state = Json::object();
  state["connected"] = true;
  state["command"] =
      "claude mcp add --transport http --scope user velmo http://127.0.0.1:7311/mcp --header "
      "\"Authorization: Bearer 0f3a\"";
  state["claudeFound"] = true;
  state["error"] = nullptr;
  scripts_["claude_code"] = answers(state);
  scripts_["app_version"] = answers("0.8.0");
  std::optional<Reply> running;
  // Keeps the reply back, so the text shown while it runs can be read before the answer is given.
  scripts_["connect_claude_code"] = [&](const Json&, Reply r) { running = r; };
  scripts_["new_claude_code_token"] = fails("control.json: read-only file system");
  scripts_["install_command"] = answers("velmocli is in /home/u/.local/bin now.");
  open("settings", "settings.html", "Settings", {640, 640});
  const char* claude = R"JS(
    const s = document.getElementById('vs-claude');
    const f = s.querySelector('textarea');
    return {
      heading: s.querySelector('h2').textContent,
      error: s.querySelector('.vs-section-error') ? s.querySelector('.vs-section-error').textContent : null,
      status: s.querySelector('.vs-status') ? [s.querySelector('.vs-status').textContent,
        s.querySelector('.vs-status').classList.contains('vs-danger')] : null,
      command: f ? [f.value, f.readOnly, f.getAttribute('aria-label')] : null,
      buttons: [...s.querySelectorAll('button')].map((b) => b.textContent),
      output: s.querySelector('pre') ? s.querySelector('pre').textContent : null,
    };)JS";
  // The field with the command is drawn when connected, so its presence tells that the state has
  // arrived.
  Json got = wait_for("settings", "return !!document.querySelector('#vs-claude textarea');", true);
  ASSERT_EQ(got, Json(true));
  got = gui::eval("settings", claude);
  EXPECT_EQ(got["heading"], "Claude Code");
  EXPECT_EQ(got["error"], nullptr);
  EXPECT_EQ(got["status"],
            Json::array({"Connected: Claude Code can reach your apps on this computer.", false}));
  EXPECT_EQ(got["command"],
            Json::array({state["command"], true, "The command that connects Claude Code"}));
  EXPECT_EQ(got["buttons"], Json::array({"Copy", "Run it for me", "New key", "Turn off"}));
  EXPECT_EQ(got["output"], nullptr);
  EXPECT_EQ(gui::eval("settings", foreign_classes_js), Json::array());

  const char* press = R"JS(
    [...document.querySelectorAll('#vs-claude button')].find((b) => b.textContent === value).click();
    return true;)JS";
  // "Copy", clicked for real: the command is on the clipboard.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // A known text first, so that a command already on the clipboard can't make the test pass.
  gtk_clipboard_set_text(clipboard, "before", -1);
  // Scrolled into view before it is measured: the centre must lie inside the window, or the real
  // click would land somewhere else.
  Json box = gui::eval("settings", R"JS(
    const b = [...document.querySelectorAll('#vs-claude button')].find((b) => b.textContent === 'Copy');
    b.scrollIntoView();
    const r = b.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];)JS");
  ASSERT_TRUE(box.is_array()) << box.dump();
  auto [cx, cy] = gui::on_screen("settings", box[0].get<double>(), box[1].get<double>());
  gui::click(cx, cy);
  std::string copied;
  EXPECT_TRUE(gui::until(
      [&] {
        // Gives a new string, or null when there is no text. The caller owns it, hence the g_free
        // on each round, which takes a null as well.
        gchar* t = gtk_clipboard_wait_for_text(clipboard);
        copied = t ? t : "";
        g_free(t);
        return copied == state["command"].get<std::string>();
      },
      20s))
      << copied;
  EXPECT_EQ(gui::eval("settings", "return document.querySelector('#vs-claude .vs-section-error');"),
            Json(nullptr));

  const char* output =
      "const p = document.querySelector('#vs-claude pre'); return p ? p.textContent : null;";
  // Running: said meanwhile, then the reply, "Connected." for none.
  (void)gui::eval("settings", press, "Run it for me");
  ASSERT_TRUE(gui::until([&] { return running.has_value(); }));
  EXPECT_EQ(gui::eval("settings", output), Json("Running…"));
  // The arguments tell the two uses apart: "Run it for me" sends true, and "Connect Claude Code"
  // further down sends false.
  EXPECT_EQ(calls_of("connect_claude_code").back(), (Json{{"run", true}}));
  running->ok("");
  EXPECT_EQ(wait_for("settings", output, "Connected."), Json("Connected."));
  // Emptied, or the wait below would be satisfied by the first reply and the test would answer
  // that one twice.
  running.reset();
  (void)gui::eval("settings", press, "Run it for me");
  ASSERT_TRUE(gui::until([&] { return running.has_value(); }));
  running->fail("error: unknown option '--transport'\n");
  // The failure is shown as it came, down to the line break at its end.
  EXPECT_EQ(wait_for("settings", output, "error: unknown option '--transport'\n"),
            Json("error: unknown option '--transport'\n"));

  // An action's failure is the section's line until the next success.
  const char* line = R"JS(
    const e = document.querySelector('#vs-claude .vs-section-error');
    return e ? e.textContent : null;)JS";
  const std::size_t reads = calls_of("claude_code").size();
  (void)gui::eval("settings", press, "New key");
  EXPECT_EQ(wait_for("settings", line, "control.json: read-only file system"),
            Json("control.json: read-only file system"));
  // The state is read again even after a failure, and the error line has to outlast that read.
  EXPECT_GT(calls_of("claude_code").size(), reads);
  Json off = state;
  off["connected"] = false;
  scripts_["claude_code"] = answers(off);
  scripts_["disconnect_claude_code"] = answers(nullptr);
  (void)gui::eval("settings", press, "Turn off");
  // Turning off succeeds, and that success takes away the line left by "New key".
  EXPECT_EQ(wait_for("settings", line, nullptr), Json(nullptr));
  got = wait_for(
      "settings",
      "return [...document.querySelectorAll('#vs-claude button')].map((b) => b.textContent);",
      Json::array({"Connect Claude Code"}));
  EXPECT_EQ(got, Json::array({"Connect Claude Code"}));
  EXPECT_EQ(gui::eval("settings", claude)["status"], Json::array({"Not connected.", false}));
  scripts_["connect_claude_code"] = answers("");
  scripts_["claude_code"] = answers(state);
  (void)gui::eval("settings", press, "Connect Claude Code");
  EXPECT_EQ(wait_for("settings", "return !!document.querySelector('#vs-claude textarea');", true),
            Json(true));
  EXPECT_EQ(calls_of("connect_claude_code").back(), (Json{{"run", false}}));

  // The server it talks to doesn't run.
  Json down = off;
  // Made from the state that is off, so the error alone turns the plain "Not connected." into the
  // sentence in the danger colour.
  down["error"] = "127.0.0.1:7311: address in use";
  scripts_["claude_code"] = answers(down);
  scripts_["disconnect_claude_code"] = answers(nullptr);
  (void)gui::eval("settings", press, "Turn off");
  Json danger = Json::array(
      {"Claude Code can't connect: the server it talks to doesn't run (127.0.0.1:7311: address "
       "in use).",
       true});
  EXPECT_EQ(wait_for("settings",
                     "return (() => { const s = document.querySelector('#vs-claude .vs-status');"
                     " return s ? [s.textContent, s.classList.contains('vs-danger')] : null; })();",
                     danger),
            danger);

  // The velmocli command: its reply, or its failure, as the status line.
  const char* command = R"JS(
    const s = document.getElementById('vs-command');
    if (value) s.querySelector('button').click();
    const st = s.querySelector('.vs-status');
    return [s.querySelector('h2').textContent, st ? st.textContent : null,
            st ? st.classList.contains('vs-danger') : null];)JS";
  EXPECT_EQ(gui::eval("settings", command, false),
            Json::array({"The velmocli command", nullptr, nullptr}));
  // Before any install nothing stands under the button, not even a "null".
  EXPECT_EQ(gui::eval("settings", R"JS(
    return [...document.getElementById('vs-command').childNodes].map((n) => n.nodeName);)JS"),
            Json::array({"H2", "P", "DIV"}));
  (void)gui::eval("settings", command, true);
  EXPECT_EQ(wait_for("settings", command,
                     Json::array(
                         {"The velmocli command", "velmocli is in /home/u/.local/bin now.", false}),
                     false),
            Json::array({"The velmocli command", "velmocli is in /home/u/.local/bin now.", false}));
  scripts_["install_command"] = fails("/home/u/.local/bin: permission denied");
  (void)gui::eval("settings", command, true);
  EXPECT_EQ(
      wait_for("settings", command,
               Json::array({"The velmocli command", "/home/u/.local/bin: permission denied", true}),
               false),
      Json::array({"The velmocli command", "/home/u/.local/bin: permission denied", true}));
}

// No command is made real here, so nothing is downloaded and "close_own" is merely noted.
TEST_F(StudioPages, SettingsChecksAndInstallsUpdates) {
  Json state = Json::object();
  state["connected"] = false;
  state["command"] = "";
  state["claudeFound"] = false;
  state["error"] = nullptr;
  scripts_["claude_code"] = answers(state);
  scripts_["app_version"] = answers("0.8.0");
  // The update is known from the summary, so the page can offer it before any check was made.
  scripts_["account_summary"] = answers(summary(nullptr, "0.9.1"));
  std::optional<desktop::shell::Channel> channel;
  std::optional<Reply> installing;
  scripts_["install_update"] = [&](const Json& args, Reply r) {
    // The page names its progress channel in the arguments. The channel is found again from that
    // and the window's label, and the test then plays the download by sending numbers through it.
    channel = desktop::shell::channel_of("settings", args.value("progress", Json(nullptr)));
    installing = r;
  };
  open("settings", "settings.html", "Settings", {640, 640});
  // With a text it first presses the button of that name; without one it only reads. That is why
  // the waits below pass no value. A disabled button is marked in the list of buttons.
  const char* look = R"JS(
    const s = document.getElementById('vs-updates');
    if (value) [...s.querySelectorAll('button')].find((b) => b.textContent === value).click();
    const st = s.querySelector('.vs-status');
    return [st.textContent, st.classList.contains('vs-danger'),
            [...s.querySelectorAll('button')].map((b) => (b.disabled ? '(disabled) ' : '') + b.textContent)];)JS";
  Json known = Json::array({"Velmo Studio 0.8.0. Version 0.9.1 is available.", false,
                            Json::array({"Install and restart", "Check for updates…"})});
  EXPECT_EQ(wait_for("settings", look, known), known);

  (void)gui::eval("settings", look, "Install and restart");
  ASSERT_TRUE(gui::until([&] { return installing.has_value(); }));
  // Empty if the page sent no channel that can be used. It is dereferenced below, so the test
  // stops here in that case.
  ASSERT_TRUE(channel.has_value());
  // While it installs, the install button is gone and the check is disabled, so neither can start
  // a second time.
  Json at = Json::array({"Velmo Studio 0.8.0. Downloading version 0.9.1: 0%", false,
                         Json::array({"(disabled) Check for updates…"})});
  EXPECT_EQ(gui::eval("settings", look), at);
  desktop::shell::send(gui::shell(), *channel, 42);
  at[0] = "Velmo Studio 0.8.0. Downloading version 0.9.1: 42%";
  EXPECT_EQ(wait_for("settings", look, at), at);
  // 100 says the install at once, before it is done.
  desktop::shell::send(gui::shell(), *channel, 100);
  at[0] = "Velmo Studio 0.8.0. Installing version 0.9.1, then restarting…";
  EXPECT_EQ(wait_for("settings", look, at), at);
  installing->fail("the signature does not match");
  Json failed =
      Json::array({"Velmo Studio 0.8.0. The update to version 0.9.1 failed: the "
                   "signature does not match",
                   true, Json::array({"Install and restart", "Check for updates…"})});
  // After the failure both buttons are back, so the same version can be tried again.
  EXPECT_EQ(wait_for("settings", look, failed), failed);

  // Checks: none newer, a failure, a newer one.
  struct Case {
    Script reply;
    Json after;
  };
  // The order shows that a check replaces what was known: "none newer" takes away the 0.9.1 from
  // the summary and its install button, the failed check doesn't bring it back, and the last check
  // offers 0.9.2.
  const Case cases[] = {
      {answers(nullptr), Json::array({"Velmo Studio 0.8.0. This is the latest version.", false,
                                      Json::array({"Check for updates…"})})},
      {fails("no network"), Json::array({"Velmo Studio 0.8.0. The update check failed: no network",
                                         true, Json::array({"Check for updates…"})})},
      {answers("0.9.2"), Json::array({"Velmo Studio 0.8.0. Version 0.9.2 is available.", false,
                                      Json::array({"Install and restart", "Check for updates…"})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after[0].get<std::string>());
    // New in each round, and the script that writes to it is replaced in the same round, so an
    // older reply is never mistaken for this one.
    std::optional<Reply> checking;
    scripts_["check_update"] = [&](const Json&, Reply r) { checking = r; };
    (void)gui::eval("settings", look, "Check for updates…");
    ASSERT_TRUE(gui::until([&] { return checking.has_value(); }));
    // No second check while one runs.
    EXPECT_EQ(gui::eval("settings", look)[2].back(), Json("(disabled) Check for updates…"));
    Script reply = c.reply;
    // The script is used directly on the reply that was held back, with null for the arguments it
    // ignores.
    reply(nullptr, *checking);
    EXPECT_EQ(wait_for("settings", look, c.after), c.after);
  }
  // The page asked "account_summary" once, and took its update.
  EXPECT_EQ(calls_of("account_summary").size(), 1u);
  (void)gui::eval("settings",
                  "document.querySelector('.vs-settings > .vs-buttons button').click();");
  // The call is what is checked. Nothing answers "close_own" in this test, so the window stays
  // until TearDown closes it.
  EXPECT_TRUE(gui::until([&] { return calls_of("close_own").size() == 1; }));
}

}  // namespace
}  // namespace studio_pages
