// The menu model: every command id parses back, the whole bar for the
// situations a window can be in (as golden trees), equal contexts giving
// equal bars, and the bar built into the fake shell as the shell sees it.

#include "desktop/menu/menu.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "desktop/shell/fake.hpp"

namespace desktop::menu {
namespace {

using K = Command::Kind;

// Each fixed id has to survive a round trip: parse gives a command whose id() is the same text.
// The count of 37 appears three times, for the list, for the distinct ids and for the distinct
// commands, so adding or dropping a fixed id means changing all three numbers.
TEST(MenuCommand, EveryFixedIdParsesBackToItsCommand) {
  const auto ids = fixed_ids();
  ASSERT_EQ(ids.size(), 37u);
  std::set<std::string_view> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 37u);
  std::set<std::pair<int, int>> commands;
  for (auto id : ids) {
    auto parsed = Command::parse(id);
    // ASSERT rather than EXPECT, because the next lines dereference the parsed command; an id that
    // doesn't parse ends the test here and is printed.
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(parsed->id(), id);
    EXPECT_TRUE(parsed->text.empty()) << id;
    // The width belongs in the key because commands can share a kind and differ only in width;
    // with the kind alone, such commands would collapse into one and the count would fall short.
    commands.insert({static_cast<int>(parsed->kind), static_cast<int>(parsed->width)});
  }
  // No two ids name one command.
  EXPECT_EQ(commands.size(), 37u);
}

// Text after the prefix is data and is never interpreted. Each sample goes through recent, example
// and window_of, then id() and parse, and must come back equal byte for byte.
TEST(MenuCommand, TextCommandsKeepTheirTextExactly) {
  // Picked to trip a careless parser: empty text, a second colon ("recent:a:b" must give "a:b"),
  // text that is itself a prefix or a fixed id, a leading blank, a byte that isn't valid UTF-8,
  // and a NUL in the middle. The explicit length 3 keeps the part after the NUL, which a plain
  // literal would lose.
  const std::string texts[] = {"",        "abc",      "a:b",   "x.y.z", "start",
                               "recent:", "file.new", " lead", "é\xff", std::string("a\0b", 3)};
  for (const auto& t : texts) {
    for (const Command& c : {Command::recent(t), Command::example(t), Command::window_of(t)}) {
      auto parsed = Command::parse(c.id());
      ASSERT_TRUE(parsed) << c.id();
      EXPECT_EQ(*parsed, c) << c.id();
    }
  }
}

TEST(MenuCommand, EdgeCasesOfParsing) {
  struct Case {
    std::string text;
    std::optional<Command> command;
  };
  // Parsing is exact: case counts, blanks aren't trimmed, and a prefix needs its colon, so
  // "recent:" is a command with empty text while "recent" is nothing. The dot and the colon also
  // keep "window.start", the start screen, apart from "window:start", the window of an app whose
  // id is "start". The nine-byte string ends in a real NUL and must not pass as "file.new".
  const Case cases[] = {
      {"recent:", Command::recent("")},
      {"example:", Command::example("")},
      {"window:", Command::window_of("")},
      {"Recent:abc", std::nullopt},
      {"RECENT:", std::nullopt},
      {"", std::nullopt},
      {"file.new ", std::nullopt},
      {" file.new", std::nullopt},
      {"File.new", std::nullopt},
      {"recent", std::nullopt},
      {"example", std::nullopt},
      {"window.start", Command::of(K::window_start)},
      {"window:start", Command::window_of("start")},
      {"layout.width.tablet", Command::of(Width::tablet)},
      {"layout.width.", std::nullopt},
      {"layout.width", std::nullopt},
      {"about", std::nullopt},
      {std::string("file.new\0", 9), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Command::parse(c.text), c.command) << c.text;
  // Pins the texts of the three width ids themselves; Width::full is the one the menu labels
  // Desktop.
  EXPECT_EQ(Command::of(Width::tablet).id(), "layout.width.tablet");
  EXPECT_EQ(Command::of(Width::phone).id(), "layout.width.phone");
  EXPECT_EQ(Command::of(Width::full).id(), "layout.width.full");
}

// ---- Golden trees. One line per entry, two blanks deeper per submenu:
// an item "label [id]" with " ^key" and " (off)"; a submenu "label >";
// a check "[x] label [id]"; "---"; a text "'label'"; a native "<kind>".

const char* native_name(NativeItem kind) {
  // There is no default case, so a compiler that checks switches over enums can point at a kind
  // left out here; such a kind would render as "?".
  switch (kind) {
    case NativeItem::about:
      return "<about>";
    case NativeItem::exit:
      return "<exit>";
    case NativeItem::undo:
      return "<undo>";
    case NativeItem::redo:
      return "<redo>";
    case NativeItem::cut:
      return "<cut>";
    case NativeItem::copy:
      return "<copy>";
    case NativeItem::paste:
      return "<paste>";
    case NativeItem::select_all:
      return "<select all>";
    case NativeItem::minimize:
      return "<minimize>";
    case NativeItem::maximize:
      return "<maximize>";
  }
  return "?";
}

// Writes one line per entry in the golden notation and calls itself for a submenu with depth + 1,
// so an entry at depth 1 starts with two blanks and one at depth 2 with four. Marks such as "
// (off)" and " ^key" appear only when they apply, which keeps the usual line short.
void render_entries(std::ostringstream& out, const std::vector<Entry>& entries, int depth) {
  for (const auto& e : entries) {
    out << std::string(depth * 2, ' ');
    if (const auto* i = std::get_if<Item>(&e.value)) {
      out << i->label << " [" << i->command.id() << "]";
      if (i->accelerator) out << " ^" << *i->accelerator;
      if (!i->enabled) out << " (off)";
      out << "\n";
    } else if (const auto* s = std::get_if<Submenu>(&e.value)) {
      out << s->label << " >" << (s->enabled ? "" : " (off)") << "\n";
      render_entries(out, s->entries, depth + 1);
    } else if (const auto* c = std::get_if<Check>(&e.value)) {
      out << (c->checked ? "[x] " : "[ ] ") << c->label << " [" << c->command.id() << "]\n";
    } else if (std::holds_alternative<Separator>(e.value)) {
      out << "---\n";
    } else if (const auto* t = std::get_if<Text>(&e.value)) {
      out << "'" << t->label << "'\n";
    } else {
      // The last alternative is taken without a test: std::get throws if Entry ever holds a type
      // that none of the branches above handles, so a new entry type needs its own branch here.
      out << native_name(std::get<Native>(e.value).kind) << "\n";
    }
  }
}

// Joins the menu labels with single blanks, in bar order, so one string comparison checks both
// which menus exist and their order.
std::string labels_of(const std::vector<Menu>& bar) {
  std::string out;
  for (const auto& m : bar) out += (out.empty() ? "" : " ") + m.label;
  return out;
}

// Renders only the entries of the first menu with this label, without the label itself. A menu
// that isn't there gives a readable text such as "(no App menu)", so the golden comparison fails
// with a clear message instead of an empty string.
std::string render(const std::vector<Menu>& bar, std::string_view label) {
  for (const auto& m : bar) {
    if (m.label != label) continue;
    std::ostringstream out;
    render_entries(out, m.entries, 0);
    return out.str();
  }
  return "(no " + std::string(label) + " menu)";
}

// An app whose file was found and that has a window, the baseline in which the App and Deploy
// entries are usable. Tests change one field from here, such as folder, found, published or
// trying, to show what that field alone does.
Target file_app(std::string id, std::string name) {
  Target t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.window = true;
  t.found = true;
  return t;
}

// start is set to true here: the start screen is open and in front. Other contexts leave it unset
// when the start screen isn't shown, or set it to false when it is shown behind another window.
Context start_alone() {
  Context c;
  c.start = true;
  return c;
}

// A context with one app window in front. The same id goes into the open list and into app, and
// that match is what ticks the window's entry in the Window menu.
Context app_window(Target t) {
  Context c;
  // Has to come before the move below, which may leave t's id and name empty.
  c.open = {{t.id, t.name}};
  c.app = std::move(t);
  return c;
}

// One expected menu for one context. The context is held by value, so a block can go on changing
// its own copy after pushing it. The char pointers refer to string literals, which outlive the
// function that builds the list.
struct Golden {
  const char* name;
  Context context;
  const char* menu;
  const char* tree;
};

// Trees are compared as whole strings, so order, separators, ellipsis characters and the final
// newline all count. A context usually gets a row only for the menus worth checking in it.
std::vector<Golden> goldens() {
  std::vector<Golden> g;
  g.push_back({"start screen File", start_alone(), "File",
               "New app… [file.new] ^CmdOrCtrl+N\n"
               "Open… [file.open] ^CmdOrCtrl+O\n"
               "Open Recent > (off)\n"
               "Open an example >\n"
               "  A gift list [example:gift-list]\n"
               "  A small CRM [example:crm]\n"
               "---\n"
               "Close window [file.close] ^CmdOrCtrl+W\n"
               "Close all apps [file.close_all] (off)\n"
               "---\n"
               "Settings… [studio.settings] ^CmdOrCtrl+,\n"
               "---\n"
               "<exit>\n"});
  // Signed out, the Account menu holds just the way to sign in; the signed-in case below replaces
  // it with a status text and the way out.
  g.push_back({"start screen Account", start_alone(), "Account",
               "Sign in to Velmo Console… [studio.signin]\n"});
  g.push_back({"start screen Help", start_alone(), "Help",
               "Documentation [help.docs]\n"
               "Report an issue… [help.issue]\n"
               "Show the app's logs [help.logs] (off)\n"
               "---\n"
               "Check for updates… [studio.update]\n"
               "<about>\n"});
  {
    Context c = start_alone();
    c.signed_in = true;
    g.push_back({"signed in Account", c, "Account",
                 "'Signed in to Velmo Console'\n"
                 "---\n"
                 "Sign out of Velmo Console [studio.signout]\n"});
  }
  {
    Context c = start_alone();
    // Beta stands before Alpha_1 on purpose: the submenu keeps the order of the context and
    // doesn't sort. The underscore must reach the label unchanged. With an empty list, as in the
    // first golden, the submenu is off and has neither separator nor Clear entry.
    c.recent = {{"b1", "Beta"}, {"a1", "Alpha_1"}};
    g.push_back({"recent apps", c, "File",
                 "New app… [file.new] ^CmdOrCtrl+N\n"
                 "Open… [file.open] ^CmdOrCtrl+O\n"
                 "Open Recent >\n"
                 "  Beta [recent:b1]\n"
                 "  Alpha_1 [recent:a1]\n"
                 "  ---\n"
                 "  Clear the list [file.recent.clear]\n"
                 "Open an example >\n"
                 "  A gift list [example:gift-list]\n"
                 "  A small CRM [example:crm]\n"
                 "---\n"
                 "Close window [file.close] ^CmdOrCtrl+W\n"
                 "Close all apps [file.close_all] (off)\n"
                 "---\n"
                 "Settings… [studio.settings] ^CmdOrCtrl+,\n"
                 "---\n"
                 "<exit>\n"});
  }
  // With no trial under way, a trial can be started, while keeping or throwing away its changes is
  // off.
  const char* usable_app =
      "Reload [app.reload] ^CmdOrCtrl+R\n"
      "---\n"
      "Folders… [app.folders]\n"
      "Migrations… [app.migrations]\n"
      "Roles and users [app.roles]\n"
      "Share… [app.share]\n"
      "---\n"
      "Create version… [app.version]\n"
      "Versions… [app.versions]\n"
      "---\n"
      "Try on a copy… [app.trial]\n"
      "Keep the changes… [app.trial.keep] (off)\n"
      "Throw the copy away… [app.trial.discard] (off)\n";
  // Compared with the start screen's File menu, the close entry names the app, closing all apps is
  // on because one is open, and the entries for saving a copy and removing the app appear.
  g.push_back({"app file File", app_window(file_app("a1", "Gifts")), "File",
               "New app… [file.new] ^CmdOrCtrl+N\n"
               "Open… [file.open] ^CmdOrCtrl+O\n"
               "Open Recent > (off)\n"
               "Open an example >\n"
               "  A gift list [example:gift-list]\n"
               "  A small CRM [example:crm]\n"
               "---\n"
               "Close Gifts [file.close] ^CmdOrCtrl+W\n"
               "Close all apps [file.close_all]\n"
               "---\n"
               "Save a copy… [file.export]\n"
               "---\n"
               "Remove from the list [file.remove]\n"
               "---\n"
               "Settings… [studio.settings] ^CmdOrCtrl+,\n"
               "---\n"
               "<exit>\n"});
  g.push_back({"app file App", app_window(file_app("a1", "Gifts")), "App", usable_app});
  g.push_back({"app file Edit", app_window(file_app("a1", "Gifts")), "Edit",
               "<undo>\n<redo>\n---\n<cut>\n<copy>\n<paste>\n<select all>\n"});
  g.push_back({"app file Layout", app_window(file_app("a1", "Gifts")), "Layout",
               "Edit layout [layout.edit] ^CmdOrCtrl+E\n"
               "Preview as >\n"
               "  Phone [layout.width.phone]\n"
               "  Tablet [layout.width.tablet]\n"
               "  Desktop [layout.width.full]\n"});
  g.push_back({"app file Deploy", app_window(file_app("a1", "Gifts")), "Deploy",
               "Publish to Velmo Cloud… [deploy.cloud]\n"
               "Publish to a server… [deploy.server]\n"
               "Open in Velmo Console [deploy.control] (off)\n"
               "---\n"
               "Network and secrets… [deploy.network]\n"});
  g.push_back({"app file Agent", app_window(file_app("a1", "Gifts")), "Agent",
               "Talk to Velmo [agent.open]\n---\nConnect Claude Code… [agent.claude]\n"});
  g.push_back({"app file Help", app_window(file_app("a1", "Gifts")), "Help",
               "Documentation [help.docs]\n"
               "Report an issue… [help.issue]\n"
               "Show the app's logs [help.logs]\n"
               "---\n"
               "Check for updates… [studio.update]\n"
               "<about>\n"});
  {
    Target t = file_app("a1", "Gifts");
    // Being published changes one line of the Deploy menu: opening the app in the console goes
    // from off to on.
    t.published = true;
    g.push_back({"published Deploy", app_window(t), "Deploy",
                 "Publish to Velmo Cloud… [deploy.cloud]\n"
                 "Publish to a server… [deploy.server]\n"
                 "Open in Velmo Console [deploy.control]\n"
                 "---\n"
                 "Network and secrets… [deploy.network]\n"});
  }
  // What is left for an app that can't be worked on: reloading and Roles and users stay on, the
  // rest is off. The entries are greyed and not dropped, so the menu keeps its shape.
  const char* unusable_app =
      "Reload [app.reload] ^CmdOrCtrl+R\n"
      "---\n"
      "Folders… [app.folders] (off)\n"
      "Migrations… [app.migrations] (off)\n"
      "Roles and users [app.roles]\n"
      "Share… [app.share] (off)\n"
      "---\n"
      "Create version… [app.version] (off)\n"
      "Versions… [app.versions] (off)\n"
      "---\n"
      "Try on a copy… [app.trial] (off)\n"
      "Keep the changes… [app.trial.keep] (off)\n"
      "Throw the copy away… [app.trial.discard] (off)\n";
  const char* unusable_deploy =
      "Publish to Velmo Cloud… [deploy.cloud] (off)\n"
      "Publish to a server… [deploy.server] (off)\n"
      "Open in Velmo Console [deploy.control] (off)\n"
      "---\n"
      "Network and secrets… [deploy.network] (off)\n";
  {
    // A folder app and an app whose file is missing are two separate reasons that must give the
    // same App and Deploy menus, hence the shared expected trees.
    Target folder = file_app("f1", "Old");
    folder.folder = true;
    g.push_back({"folder app App", app_window(folder), "App", unusable_app});
    g.push_back({"folder app Deploy", app_window(folder), "Deploy", unusable_deploy});
    Target missing = file_app("m1", "Gone");
    missing.found = false;
    g.push_back({"missing file App", app_window(missing), "App", unusable_app});
    g.push_back({"missing file Deploy", app_window(missing), "Deploy", unusable_deploy});
    // For a missing file only saving a copy goes off; the app can still be closed and removed from
    // the list.
    const char* save_off =
        "New app… [file.new] ^CmdOrCtrl+N\n"
        "Open… [file.open] ^CmdOrCtrl+O\n"
        "Open Recent > (off)\n"
        "Open an example >\n"
        "  A gift list [example:gift-list]\n"
        "  A small CRM [example:crm]\n"
        "---\n"
        "Close Gone [file.close] ^CmdOrCtrl+W\n"
        "Close all apps [file.close_all]\n"
        "---\n"
        "Save a copy… [file.export] (off)\n"
        "---\n"
        "Remove from the list [file.remove]\n"
        "---\n"
        "Settings… [studio.settings] ^CmdOrCtrl+,\n"
        "---\n"
        "<exit>\n";
    g.push_back({"missing file File", app_window(missing), "File", save_off});
  }
  {
    Target trying = file_app("a1", "Gifts");
    // A running trial swaps the three trial entries: starting one goes off, keeping and discarding
    // go on. The rest of the App menu stays as it was.
    trying.trying = true;
    g.push_back({"trying App", app_window(trying), "App",
                 "Reload [app.reload] ^CmdOrCtrl+R\n"
                 "---\n"
                 "Folders… [app.folders]\n"
                 "Migrations… [app.migrations]\n"
                 "Roles and users [app.roles]\n"
                 "Share… [app.share]\n"
                 "---\n"
                 "Create version… [app.version]\n"
                 "Versions… [app.versions]\n"
                 "---\n"
                 "Try on a copy… [app.trial] (off)\n"
                 "Keep the changes… [app.trial.keep]\n"
                 "Throw the copy away… [app.trial.discard]\n"});
  }
  {
    // Two app windows, the start screen hidden: both listed, only this one
    // checked, no start-screen entry.
    Context c = app_window(file_app("a1", "Gifts"));
    c.open.push_back({"b2", "CRM"});
    g.push_back({"two windows Window", c, "Window",
                 "<minimize>\n<maximize>\n---\n"
                 "Show the panel [window.panel]\n"
                 "---\n"
                 "[x] Gifts [window:a1]\n"
                 "[ ] CRM [window:b2]\n"});
    // Setting settings to false means the Settings window is open but not in front, so it is
    // listed unticked; left unset, as in the golden before, it isn't listed at all. The changes to
    // c pile up from one golden to the next in this block.
    c.settings = false;
    g.push_back({"with Settings Window", c, "Window",
                 "<minimize>\n<maximize>\n---\n"
                 "Show the panel [window.panel]\n"
                 "---\n"
                 "[x] Gifts [window:a1]\n"
                 "[ ] CRM [window:b2]\n"
                 "[ ] Settings [window.settings]\n"});
    // The start screen, now shown behind the app, comes first in the list under the program's
    // name. The open panel turns the label from Show to Hide while the command id stays
    // window.panel.
    c.start = false;
    c.app->panel = true;
    g.push_back({"start shown, panel open Window", c, "Window",
                 "<minimize>\n<maximize>\n---\n"
                 "Hide the panel [window.panel]\n"
                 "---\n"
                 "[ ] Velmo Studio [window.start]\n"
                 "[x] Gifts [window:a1]\n"
                 "[ ] CRM [window:b2]\n"
                 "[ ] Settings [window.settings]\n"});
  }
  {
    // A window whose app's own window isn't among the open ones lists
    // nothing to check.
    Target t = file_app("a1", "Gifts");
    // Built by hand and not with app_window, so that open stays empty. The separator that would
    // lead the list must go too, or the menu would end in a bare line.
    Context c;
    c.app = t;
    g.push_back({"no window list", c, "Window",
                 "<minimize>\n<maximize>\n---\nShow the panel [window.panel]\n"});
  }
  return g;
}

TEST(MenuTree, GoldenTrees) {
  for (const auto& g : goldens()) {
    // The name passed here is the label the start screen gets in the Window menu, so it has to
    // match the goldens. EXPECT lets the remaining goldens run after a mismatch, and g.name tells
    // which one failed.
    const auto bar = menus(g.context, "Velmo Studio");
    EXPECT_EQ(render(bar, g.menu), g.tree) << g.name;
  }
}

TEST(MenuTree, WhichMenusABarHas) {
  EXPECT_EQ(labels_of(menus(start_alone(), "Velmo Studio")), "File Account Help");
  // An empty context, with neither start screen nor app, gets the same three menus as the start
  // screen. An app in front is what brings in the other six.
  EXPECT_EQ(labels_of(menus(Context{}, "Velmo Studio")), "File Account Help");
  EXPECT_EQ(labels_of(menus(app_window(file_app("a", "A")), "Velmo Studio")),
            "File Edit App Layout Deploy Agent Account Window Help");
}

// Both Context and the bar must compare by value. Each change starts again from d = c, so it is
// tested alone: a flag inside the app, a single trailing blank in a recent name, and start going
// from unset to false, which are different states.
TEST(MenuTree, EqualContextsGiveEqualBarsAndAnyChangeShows) {
  Context c = app_window(file_app("a1", "Gifts"));
  c.recent = {{"a1", "Gifts"}};
  EXPECT_EQ(menus(c, "Velmo Studio"), menus(Context(c), "Velmo Studio"));
  Context d = c;
  EXPECT_EQ(c, d);
  d.app->published = true;
  EXPECT_NE(c, d);
  // Being published is visible in the bar, through the Deploy entry that goes on, so here the bars
  // must differ as well as the contexts.
  EXPECT_NE(menus(c, "Velmo Studio"), menus(d, "Velmo Studio"));
  d = c;
  d.recent[0].name = "Gifts ";
  EXPECT_NE(c, d);
  d = c;
  d.start = false;
  EXPECT_NE(c, d);
}

// ---- Built into the fake shell.

using shell::FakeShell;
using shell::MenuItem;

// The counterpart of render_entries for what the shell received. It uses the same notation but
// adds marks for fields the shell sees, so that a wrongly filled item shows up in the text.
std::string render_shell(const std::vector<FakeShell::MenuEntry>& entries, int depth = 0) {
  std::string out;
  for (const auto& e : entries) {
    out += std::string(depth * 2, ' ');
    const MenuItem& i = e.item;
    // Being a submenu is a property of the entry and not of the item's kind, so it is settled
    // before the switch. This branch writes its own newline and continues past the one at the end
    // of the loop.
    if (e.submenu) {
      out +=
          i.label + " >" + (i.enabled ? "" : " (off)") + "\n" + render_shell(e.entries, depth + 1);
      continue;
    }
    switch (i.kind) {
      case MenuItem::Kind::item:
        out += i.label + " [" + i.id + "]" + (i.accelerator.empty() ? "" : " ^" + i.accelerator) +
               (i.enabled ? "" : " (off)");
        break;
      case MenuItem::Kind::check:
        out += std::string(i.checked ? "[x] " : "[ ] ") + i.label + " [" + i.id + "]" +
               (i.enabled ? "" : " (off)");
        break;
      case MenuItem::Kind::separator:
        out += "---";
        break;
      case MenuItem::Kind::text:
        // A plain text should be neither enabled nor carry an id; "(on)" or "[id]" in the output
        // gives such an item away.
        out += "'" + i.label + "'" + (i.enabled ? " (on)" : "") + (i.id.empty() ? "" : " [id]");
        break;
      case MenuItem::Kind::native:
        // Label, about name and about version are separated by bars even when empty, so a native
        // left to the shell's defaults reads "<undo> ||".
        out += std::string(native_name(i.native)) + " " + i.label + "|" + i.about_name + "|" +
               i.about_version;
        break;
    }
    out += "\n";
  }
  return out;
}

// Runs the whole path: context to model, model to shell menu through build, then onto a window,
// and reads back what the window holds.
TEST(MenuBuild, TheShellGetsTheTreeInOrder) {
  FakeShell shell;
  Context c = app_window(file_app("a1", "Gifts"));
  c.signed_in = true;
  c.settings = true;
  const auto bar = menus(c, "Velmo Studio");
  std::string shown;
  // Shell calls are made inside on_main_wait. A failed ASSERT in the lambda leaves only the
  // lambda, not the test, which is why the window and its bar are checked again afterwards.
  shell.on_main_wait([&] {
    // The window has to exist before the bar is set, since set_menu_bar finds it by the id "main".
    ASSERT_TRUE(shell.open(shell::WindowSpec::studio("main", "index.html", "x", {10, 10})));
    auto built = build(shell, bar, About{"Velmo Studio", "0.8.0"});
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(shell.set_menu_bar("main", std::move(*built)));
  });
  auto w = shell.window("main");
  ASSERT_TRUE(w && w->menu_bar);
  ASSERT_EQ(w->menu_bar->size(), bar.size());
  const std::string all = render_shell(*w->menu_bar);
  // Every menu a submenu of the bar, enabled, its entries as the model has
  // them; the natives named after the program.
  EXPECT_NE(all.find("File >\n  New app… [file.new] ^CmdOrCtrl+N\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Account >\n  'Signed in to Velmo Console'\n  ---\n"), std::string::npos)
      << all;
  // The natives differ in what they are given: exit gets a label only, about gets a label made
  // with the program's name plus the name and version, and undo gets nothing. The leading blanks
  // in the searched text also prove the entry sits one level down.
  EXPECT_NE(all.find("  <exit> Exit||\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  <about> About Velmo Studio|Velmo Studio|0.8.0\n"), std::string::npos)
      << all;
  EXPECT_NE(all.find("  <undo> ||\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  [x] Settings [window.settings]\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  Preview as >\n    Phone [layout.width.phone]\n"), std::string::npos) << all;
  for (const auto& m : *w->menu_bar) EXPECT_TRUE(m.submenu && m.item.enabled) << m.item.label;
}

// With an empty About, append must pass no label for the about and exit natives, leaving the
// wording to the shell. The entries go straight into the bar, so they render without indent.
TEST(MenuBuild, WithoutANameAboutAndExitKeepTheShellsLabels) {
  FakeShell shell;
  std::string shown;
  shell.on_main_wait([&] {
    auto bar = shell.new_menu_bar();
    ASSERT_TRUE(bar);
    ASSERT_TRUE(append(shell, **bar, Native{NativeItem::about}, About{}));
    ASSERT_TRUE(append(shell, **bar, Native{NativeItem::exit}, About{}));
    ASSERT_TRUE(shell.open(shell::WindowSpec::studio("main", "index.html", "x", {10, 10})));
    // The bar is moved to the window only after both appends, which need it still in place.
    ASSERT_TRUE(shell.set_menu_bar("main", std::move(*bar)));
  });
  EXPECT_EQ(render_shell(*shell.window("main")->menu_bar), "<about> ||\n<exit> ||\n");
}

// Errors from the shell must come out of build and append word for word, so the tests compare the
// full message.
TEST(MenuBuild, TheShellsFailureStopsTheBuildUnchanged) {
  FakeShell shell;
  shell.fail_menu_bar("no bar today");
  shell.on_main_wait([&] {
    auto built = build(shell, menus(start_alone(), "Velmo Studio"), About{"Velmo Studio", "1"});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "no bar today");
    // A bad accelerator fails its item.
    auto bar = shell.new_menu_bar();
    // Creating a bar is expected to work here, so that the failure below can only come from the
    // item.
    ASSERT_TRUE(bar);
    auto added =
        append(shell, **bar, Item{"x", Command::of(K::new_app), "CmdOrCtrl+", true}, About{});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "the accelerator CmdOrCtrl+ names no key");
  });
}

// The fields of the expected Accelerator are the command or control modifier, shift, alt and the
// key. CmdOrCtrl, CommandOrControl and Ctrl all set the first one.
TEST(MenuAccelerator, TextsAndKeys) {
  using shell::Accelerator;
  struct Case {
    std::string text;
    std::optional<Accelerator> key;
  };
  // Letter keys come out in lower case, function keys keep their capital F, and a key needs no
  // modifier. In "Ctrl++" the second plus is the key, so splitting at each plus would break it.
  // Refused are an unknown modifier, two letters, a blank, a character outside ASCII, and F0, F13
  // or a padded F01.
  const Case cases[] = {
      {"CmdOrCtrl+N", Accelerator{true, false, false, "n"}},
      {"CmdOrCtrl+,", Accelerator{true, false, false, ","}},
      {"CommandOrControl+Shift+Z", Accelerator{true, true, false, "z"}},
      {"Alt+F4", Accelerator{false, false, true, "F4"}},
      {"Ctrl++", Accelerator{true, false, false, "+"}},
      {"F12", Accelerator{false, false, false, "F12"}},
      {"CmdOrCtrl+", std::nullopt},
      {"", std::nullopt},
      {"Hyper+N", std::nullopt},
      {"CmdOrCtrl+NN", std::nullopt},
      {"F13", std::nullopt},
      {"F0", std::nullopt},
      {"F01", std::nullopt},
      {"CmdOrCtrl+ ", std::nullopt},
      {"CmdOrCtrl+\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::accelerator_of(c.text), c.key) << c.text;
}

}  // namespace
}  // namespace desktop::menu
