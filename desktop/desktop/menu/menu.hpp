#pragma once
// The menu bar as plain values. A window's bar follows from a small
// description of its situation (`Context`): which app it shows and what can
// be done with it, which apps are open or recent, whether the user is signed
// in. `menus` decides the whole tree for a context; `build` and `append`
// turn the tree into the window shell's menus. Every clickable entry carries
// a `Command`, whose text id is what the shell reports when it is chosen.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/dialogs.hpp"
#include "desktop/shell/shell.hpp"
#include "velmo_core/result.hpp"

namespace desktop::menu {

// A preview width of Layout ▸ Preview as, in this order.
enum class Width { phone, tablet, full };

struct Command {
  // In the fixed order of the command table; recent, example and window
  // carry a text, layout_width a width.
  enum class Kind {
    update,
    sign_in,
    sign_out,
    settings,
    new_app,
    open,
    recent,
    example,
    close,
    close_all,
    clear_recent,
    export_app,
    remove,
    reload,
    folders,
    migrations,
    roles,
    share,
    layout_edit,
    layout_width,
    version,
    versions,
    trial,
    trial_keep,
    trial_discard,
    deploy_cloud,
    deploy_server,
    deploy_control,
    deploy_network,
    agent_open,
    agent_claude,
    window_panel,
    window,
    window_start,
    window_settings,
    help_docs,
    help_issue,
    help_logs,
  };

  Kind kind = Kind::update;
  Width width = Width::phone;  // layout_width only
  std::string text;            // recent and window: an app's id; example: its name

  static Command of(Kind kind) { return Command{kind, Width::phone, {}}; }
  static Command of(Width width) { return Command{Kind::layout_width, width, {}}; }
  static Command recent(std::string id) {
    return Command{Kind::recent, Width::phone, std::move(id)};
  }
  static Command example(std::string name) {
    return Command{Kind::example, Width::phone, std::move(name)};
  }
  static Command window_of(std::string id) {
    return Command{Kind::window, Width::phone, std::move(id)};
  }

  // The item id the command's entry is built with.
  std::string id() const;
  // The command whose id `text` is, compared byte for byte; none for any
  // other text (a predefined entry's, say).
  static std::optional<Command> parse(std::string_view text);

  bool operator==(const Command&) const = default;
};

// The fixed ids, in the table's order (37 of them).
std::vector<std::string_view> fixed_ids();

// One app in a menu list.
struct Listed {
  std::string id;
  std::string name;
  bool operator==(const Listed&) const = default;
};

// The app of the window a bar is for.
struct Target {
  std::string id;
  std::string name;
  bool window = false;     // its window is open
  bool found = false;      // its file (or folder) exists
  bool folder = false;     // it lives in a folder, not an app file
  bool published = false;  // it has a cloud record
  bool trying = false;     // it has a trial copy
  bool panel = false;      // its panel is open
  bool operator==(const Target&) const = default;
};

// What a menu bar depends on; a bar is rebuilt only when it changed.
struct Context {
  std::optional<Target> app;  // an app window whose app is listed
  std::vector<Listed> open;   // the apps with open windows, registry order
  std::vector<Listed> recent;
  bool signed_in = false;
  std::optional<bool> start;     // the start screen is visible: is this it?
  std::optional<bool> settings;  // a Settings window exists: is this it?
  bool operator==(const Context&) const = default;
};

using shell::NativeItem;

struct Entry;

struct Item {
  std::string label;
  Command command;
  std::optional<std::string> accelerator;  // "CmdOrCtrl+N"
  bool enabled = true;
  bool operator==(const Item&) const = default;
};
struct Submenu {
  std::string label;
  std::vector<Entry> entries;
  bool enabled = true;
  bool operator==(const Submenu&) const;
};
// Always enabled, never with an accelerator.
struct Check {
  std::string label;
  Command command;
  bool checked = false;
  bool operator==(const Check&) const = default;
};
struct Separator {
  bool operator==(const Separator&) const = default;
};
// A line that can't be chosen.
struct Text {
  std::string label;
  bool operator==(const Text&) const = default;
};
// An entry the window shell provides.
struct Native {
  NativeItem kind = NativeItem::about;
  bool operator==(const Native&) const = default;
};

struct Entry {
  std::variant<Item, Submenu, Check, Separator, Text, Native> value;
  Entry(Item v) : value(std::move(v)) {}
  Entry(Submenu v) : value(std::move(v)) {}
  Entry(Check v) : value(std::move(v)) {}
  Entry(Separator v) : value(v) {}
  Entry(Text v) : value(std::move(v)) {}
  Entry(Native v) : value(v) {}
  bool operator==(const Entry&) const = default;
};

struct Menu {
  std::string label;
  std::vector<Entry> entries;
  bool operator==(const Menu&) const = default;
};

// The examples of File ▸ Open an example: (name, label), in order.
struct Example {
  std::string_view name;
  std::string_view label;
};
extern const Example examples[2];

// The whole bar for the context; `program` names the start screen in the
// Window menu ("Velmo Studio"). Never fails; a pure function of its inputs.
std::vector<Menu> menus(const Context& context, std::string_view program);

// main: the shell's menu bar of the menus, in order; the first failure of
// the shell stops it and is given unchanged.
velmo_core::Result<std::unique_ptr<shell::MenuNode>, std::string> build(
    shell::Shell& shell, const std::vector<Menu>& menus, const About& about);
// main: one entry added to a shell bar or submenu (submenus filled first).
velmo_core::Result<void, std::string> append(shell::Shell& shell, shell::MenuNode& parent,
                                             const Entry& entry, const About& about);

}  // namespace desktop::menu
