/*
 * Describes the menu bar as plain data, turns it into the shell's own menu nodes, and maps
 * commands to text ids and back. First the bar is composed from the focused window's context,
 * which decides the menus and which entries are enabled; then a second pass walks that description
 * and creates the nodes. The ids link the two ends: an item carries its command's id into the
 * shell, and the same id is parsed back into a command when it is chosen. Composing touches no
 * shell, so it can be checked without one.
 */
#include "desktop/menu/menu.hpp"

#include <array>
#include <utility>

namespace desktop::menu {

namespace vc = velmo_core;

namespace {

// One command and its fixed id. Only the three layout_width rows are told apart by width; the
// others hold phone as filler, which parse still copies into the command. Keep the array's length
// equal to its rows: a larger length would add rows with an empty id, and parse would then accept
// empty text as a command.
struct CommandRow {
  std::string_view id;
  Command::Kind kind;
  Width width;
};

using K = Command::Kind;

// Both directions go through this one table: an id can't drift from its
// command.
constexpr std::array<CommandRow, 37> command_rows = {{
    {"studio.update", K::update, Width::phone},
    {"studio.signin", K::sign_in, Width::phone},
    {"studio.signout", K::sign_out, Width::phone},
    {"studio.settings", K::settings, Width::phone},
    {"file.new", K::new_app, Width::phone},
    {"file.open", K::open, Width::phone},
    {"file.close", K::close, Width::phone},
    {"file.close_all", K::close_all, Width::phone},
    {"file.recent.clear", K::clear_recent, Width::phone},
    {"file.export", K::export_app, Width::phone},
    {"file.remove", K::remove, Width::phone},
    {"app.reload", K::reload, Width::phone},
    {"app.folders", K::folders, Width::phone},
    {"app.migrations", K::migrations, Width::phone},
    {"app.roles", K::roles, Width::phone},
    {"app.share", K::share, Width::phone},
    {"layout.edit", K::layout_edit, Width::phone},
    {"layout.width.phone", K::layout_width, Width::phone},
    {"layout.width.tablet", K::layout_width, Width::tablet},
    {"layout.width.full", K::layout_width, Width::full},
    {"app.version", K::version, Width::phone},
    {"app.versions", K::versions, Width::phone},
    {"app.trial", K::trial, Width::phone},
    {"app.trial.keep", K::trial_keep, Width::phone},
    {"app.trial.discard", K::trial_discard, Width::phone},
    {"deploy.cloud", K::deploy_cloud, Width::phone},
    {"deploy.server", K::deploy_server, Width::phone},
    {"deploy.control", K::deploy_control, Width::phone},
    {"deploy.network", K::deploy_network, Width::phone},
    {"agent.open", K::agent_open, Width::phone},
    {"agent.claude", K::agent_claude, Width::phone},
    {"window.panel", K::window_panel, Width::phone},
    {"window.start", K::window_start, Width::phone},
    {"window.settings", K::window_settings, Width::phone},
    {"help.docs", K::help_docs, Width::phone},
    {"help.issue", K::help_issue, Width::phone},
    {"help.logs", K::help_logs, Width::phone},
}};

// Ids with free text behind them. None of the table's ids starts with one of these, so the order
// of the tests in parse doesn't matter: "file.recent.clear" is no "recent:" id.
constexpr std::string_view recent_prefix = "recent:";
constexpr std::string_view example_prefix = "example:";
constexpr std::string_view window_prefix = "window:";

struct WidthLabel {
  Width width;
  std::string_view label;
};
// The order here is the order in the preview submenu. Width::full is shown as Desktop, though its
// id ends in "full".
constexpr std::array<WidthLabel, 3> width_labels = {{
    {Width::phone, "Phone"},
    {Width::tablet, "Tablet"},
    {Width::full, "Desktop"},
}};

bool menu_starts(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

Item item(std::string label, Command command, std::optional<std::string> accelerator = std::nullopt,
          bool enabled = true) {
  return Item{std::move(label), std::move(command), std::move(accelerator), enabled};
}
Item item(std::string label, K kind, std::optional<std::string> accelerator = std::nullopt,
          bool enabled = true) {
  return item(std::move(label), Command::of(kind), std::move(accelerator), enabled);
}
Item item_if(std::string label, K kind, bool enabled) {
  return item(std::move(label), Command::of(kind), std::nullopt, enabled);
}

Menu file_menu(const Context& c) {
  const bool app_window = c.app.has_value();
  // app_window is tested first, so an empty c.app is never read. Saving a copy, further down,
  // needs found to be true and folder false.
  const bool usable = app_window && c.app->found && !c.app->folder;
  Menu m{"File", {}};
  auto& e = m.entries;
  e.push_back(item("New app…", K::new_app, "CmdOrCtrl+N"));
  e.push_back(item("Open…", K::open, "CmdOrCtrl+O"));
  Submenu recent{"Open Recent", {}, !c.recent.empty()};
  for (const auto& app : c.recent)
    recent.entries.push_back(item(app.name, Command::recent(app.id)));
  if (!c.recent.empty()) {
    recent.entries.push_back(Separator{});
    recent.entries.push_back(item("Clear the list", K::clear_recent));
  }
  e.push_back(std::move(recent));
  Submenu shown{"Open an example", {}, true};
  for (const auto& ex : examples) {
    // The label is shown while the name travels in the command: "A gift list" has the id
    // "example:gift-list".
    shown.entries.push_back(item(std::string(ex.label), Command::example(std::string(ex.name))));
  }
  e.push_back(std::move(shown));
  e.push_back(Separator{});
  e.push_back(item(app_window ? "Close " + c.app->name : std::string("Close window"), K::close,
                   "CmdOrCtrl+W"));
  e.push_back(item_if("Close all apps", K::close_all, !c.open.empty()));
  if (app_window) {
    e.push_back(Separator{});
    e.push_back(item_if("Save a copy…", K::export_app, usable));
    e.push_back(Separator{});
    e.push_back(item("Remove from the list", K::remove));
  }
  e.push_back(Separator{});
  e.push_back(item("Settings…", K::settings, "CmdOrCtrl+,"));
  e.push_back(Separator{});
  e.push_back(Native{NativeItem::exit});
  return m;
}

Menu edit_menu() {
  return Menu{
      "Edit",
      {Native{NativeItem::undo}, Native{NativeItem::redo}, Separator{}, Native{NativeItem::cut},
       Native{NativeItem::copy}, Native{NativeItem::paste}, Native{NativeItem::select_all}}};
}

// Reload and the roles entry are enabled in any app window, the rest by its state. Trying and
// keeping exclude each other: during a trial the first is greyed out and the entries that keep or
// discard the copy are enabled, whether or not the app is usable.
Menu app_menu(const Target& t) {
  const bool usable = t.found && !t.folder;
  return Menu{
      "App",
      {item("Reload", K::reload, "CmdOrCtrl+R"), Separator{},
       item_if("Folders…", K::folders, usable), item_if("Migrations…", K::migrations, usable),
       item("Roles and users", K::roles), item_if("Share…", K::share, usable), Separator{},
       item_if("Create version…", K::version, usable), item_if("Versions…", K::versions, usable),
       Separator{}, item_if("Try on a copy…", K::trial, usable && !t.trying),
       item_if("Keep the changes…", K::trial_keep, t.trying),
       item_if("Throw the copy away…", K::trial_discard, t.trying)}};
}

Menu layout_menu() {
  Submenu preview{"Preview as", {}, true};
  for (const auto& w : width_labels) {
    preview.entries.push_back(item(std::string(w.label), Command::of(w.width)));
  }
  return Menu{"Layout", {item("Edit layout", K::layout_edit, "CmdOrCtrl+E"), std::move(preview)}};
}

Menu deploy_menu(const Target& t) {
  const bool usable = t.found && !t.folder;
  return Menu{"Deploy",
              {item_if("Publish to Velmo Cloud…", K::deploy_cloud, usable),
               item_if("Publish to a server…", K::deploy_server, usable),
               item_if("Open in Velmo Console", K::deploy_control, t.published), Separator{},
               item_if("Network and secrets…", K::deploy_network, usable)}};
}

Menu agent_menu() {
  return Menu{"Agent",
              {item("Talk to Velmo", K::agent_open), Separator{},
               item("Connect Claude Code…", K::agent_claude)}};
}

Menu account_menu(const Context& c) {
  if (!c.signed_in) return Menu{"Account", {item("Sign in to Velmo Console…", K::sign_in)}};
  return Menu{"Account",
              {Text{"Signed in to Velmo Console"}, Separator{},
               item("Sign out of Velmo Console", K::sign_out)}};
}

Menu window_menu(const Context& c, std::string_view program) {
  // Needs a focused app: menus calls this only when c.app is set.
  const Target& t = *c.app;
  Menu m{"Window",
         {Native{NativeItem::minimize}, Native{NativeItem::maximize}, Separator{},
          item(t.panel ? "Hide the panel" : "Show the panel", K::window_panel)}};
  std::vector<Entry> list;
  // c.start and c.settings say two things: whether they hold a value decides if the window is
  // listed, and the value decides its check mark. With start holding false, two apps open and no
  // settings, the list has three entries and only one with the focused app's id is marked.
  if (c.start) list.push_back(Check{std::string(program), Command::of(K::window_start), *c.start});
  for (const auto& app : c.open) {
    list.push_back(Check{app.name, Command::window_of(app.id), app.id == t.id});
  }
  if (c.settings) list.push_back(Check{"Settings", Command::of(K::window_settings), *c.settings});
  if (!list.empty()) {
    m.entries.push_back(Separator{});
    for (auto& entry : list) m.entries.push_back(std::move(entry));
  }
  return m;
}

Menu help_menu(const Context& c) {
  return Menu{"Help",
              {item("Documentation", K::help_docs), item("Report an issue…", K::help_issue),
               item_if("Show the app's logs", K::help_logs, c.app.has_value()), Separator{},
               item("Check for updates…", K::update), Native{NativeItem::about}}};
}

shell::MenuItem native_item(NativeItem kind, const About& about) {
  shell::MenuItem out;
  out.kind = shell::MenuItem::Kind::native;
  out.native = kind;
  // Labels are set only when a program name is given, the one for Exit included; other kinds leave
  // here without a label.
  if (!about.name.empty()) {
    if (kind == NativeItem::about) out.label = "About " + about.name;
    if (kind == NativeItem::exit) out.label = "Exit";
  }
  if (kind == NativeItem::about) {
    out.about_name = about.name;
    out.about_version = about.version;
  }
  return out;
}

}  // namespace

const Example examples[2] = {{"gift-list", "A gift list"}, {"crm", "A small CRM"}};

bool Submenu::operator==(const Submenu& other) const {
  return label == other.label && enabled == other.enabled && entries == other.entries;
}

std::string Command::id() const {
  switch (kind) {
    case K::recent:
      return std::string(recent_prefix) + text;
    case K::example:
      return std::string(example_prefix) + text;
    case K::window:
      return std::string(window_prefix) + text;
    default:
      break;
  }
  for (const auto& row : command_rows) {
    // Width counts only for layout_width: with Width::tablet the phone row is passed over and
    // "layout.width.tablet" is returned.
    if (row.kind == kind && (kind != K::layout_width || row.width == width)) {
      return std::string(row.id);
    }
  }
  // Reached when a kind has neither a prefix nor a row: a new kind needs one of them before a menu
  // can hold it.
  vc::broken("a menu command without an id");
}

// Undoes id(): "window:crm" gives a window command with the text "crm". A bare prefix is accepted
// too, with empty text; other ids must match a row whole.
std::optional<Command> Command::parse(std::string_view text) {
  if (menu_starts(text, recent_prefix))
    return recent(std::string(text.substr(recent_prefix.size())));
  if (menu_starts(text, example_prefix)) {
    return example(std::string(text.substr(example_prefix.size())));
  }
  if (menu_starts(text, window_prefix)) {
    return window_of(std::string(text.substr(window_prefix.size())));
  }
  for (const auto& row : command_rows) {
    if (row.id == text) return Command{row.kind, row.width, {}};
  }
  return std::nullopt;
}

// The views point into the static table, so they stay valid after the call. Ids built from a
// prefix aren't among them.
std::vector<std::string_view> fixed_ids() {
  std::vector<std::string_view> out;
  for (const auto& row : command_rows) out.push_back(row.id);
  return out;
}

// With a focused app the bar has nine menus, without one only File, Account and Help. The helpers
// that take the target or read it unchecked are called behind the test of context.app.
std::vector<Menu> menus(const Context& context, std::string_view program) {
  std::vector<Menu> bar;
  bar.push_back(file_menu(context));
  if (context.app) {
    bar.push_back(edit_menu());
    bar.push_back(app_menu(*context.app));
    bar.push_back(layout_menu());
    bar.push_back(deploy_menu(*context.app));
    bar.push_back(agent_menu());
  }
  bar.push_back(account_menu(context));
  if (context.app) bar.push_back(window_menu(context, program));
  bar.push_back(help_menu(context));
  return bar;
}

vc::Result<void, std::string> append(shell::Shell& shell, shell::MenuNode& parent,
                                     const Entry& entry, const About& about) {
  using MK = shell::MenuItem::Kind;
  // Submenus are built by recursion: the node gets its entries first and is then moved into the
  // parent, after which it can't be used here. A failure at any depth returns at once.
  if (const auto* sub = std::get_if<Submenu>(&entry.value)) {
    VELMO_TRY(auto node, shell.new_submenu(sub->label, sub->enabled));
    for (const auto& e : sub->entries) VELMO_CHECK(append(shell, *node, e, about));
    return shell.add_submenu(parent, std::move(node));
  }
  shell::MenuItem made;
  if (const auto* it = std::get_if<Item>(&entry.value)) {
    made.kind = MK::item;
    made.id = it->command.id();
    made.label = it->label;
    made.enabled = it->enabled;
    made.accelerator = it->accelerator.value_or(std::string());
  } else if (const auto* check = std::get_if<Check>(&entry.value)) {
    made.kind = MK::check;
    made.id = check->command.id();
    made.label = check->label;
    made.checked = check->checked;
  } else if (std::holds_alternative<Separator>(entry.value)) {
    made.kind = MK::separator;
  } else if (const auto* text = std::get_if<Text>(&entry.value)) {
    made.kind = MK::text;
    made.label = text->label;
    // A text line has no id and is disabled, so that it can't be chosen.
    made.enabled = false;
  } else {
    // Native must be the one alternative left: std::get throws for another, so a new type of entry
    // needs its own branch above.
    made = native_item(std::get<Native>(entry.value).kind, about);
  }
  return shell.add_menu_item(parent, made);
}

// Fills each top menu before adding it to the bar, and returns the bar only when all steps worked:
// on a failure the caller gets the sentence and no partial bar.
vc::Result<std::unique_ptr<shell::MenuNode>, std::string> build(shell::Shell& shell,
                                                                const std::vector<Menu>& menus,
                                                                const About& about) {
  VELMO_TRY(auto bar, shell.new_menu_bar());
  for (const auto& m : menus) {
    VELMO_TRY(auto node, shell.new_submenu(m.label, true));
    for (const auto& e : m.entries) VELMO_CHECK(append(shell, *node, e, about));
    VELMO_CHECK(shell.add_submenu(*bar, std::move(node)));
  }
  return bar;
}

}  // namespace desktop::menu
