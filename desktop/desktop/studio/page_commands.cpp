#include "desktop/studio/page_commands.hpp"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "desktop/links/claude_code.hpp"
#include "desktop/panel/account_requests.hpp"
#include "desktop/studio/app_commands.hpp"
#include "desktop/updater/update.hpp"
#include "desktop/windows.hpp"
#include "velmo_core/text.hpp"

namespace desktop::commands {

namespace vc = velmo_core;

namespace {

// The windows of the studio's own pages. An app's page can reach the
// shell's channel only through a fault of the shell; even then it gets
// nothing here: "claude_code" would hand it the control token.
bool is_studio_label(std::string_view label) {
  return label == "main" || label == "new-app" || label == "settings";
}

std::string quoted_key(std::string_view command, std::string_view key) {
  return std::string(command) + ": \"" + std::string(key) + "\"";
}

// The member of the arguments, none when absent.
const Json* member_of(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() ? nullptr : &*it;
}

Outcome null_or(vc::Result<void, std::string> done) {
  if (!done) return vc::err(std::move(done).error());
  return Json(nullptr);
}

Outcome splash(Call& call) {
  return Json(!state(*call.app)->splash.exchange(true));
}

Outcome close_own_command(Call& call) {
  close_own(*call.app, call.label);
  return Json(nullptr);
}

Outcome disconnect_claude_code(Call& call) {
  return null_or(state(*call.app)->control->set_mcp(false));
}

Outcome new_claude_code_token(Call& call) {
  return null_or(state(*call.app)->control->regenerate_token());
}

vc::runtime::Task<Outcome> open_settings(Call call) {
  auto part = optional_string_argument(call, "open_settings", "part");
  if (!part) co_return vc::err(std::move(part).error());
  auto open = [&] { return settings(*call.app, *part); };
  co_return null_or(co_await shell::on_main(*call.app, open));
}

const std::array<Entry, 5> core_entries = {{
    {"splash", true, splash, {}},
    {"open_settings", false, {}, open_settings},
    {"close_own", true, close_own_command, {}},
    {"disconnect_claude_code", true, disconnect_claude_code, {}},
    {"new_claude_code_token", true, new_claude_code_token, {}},
}};

// One task's run: its outcome, or the failure of a task that ended by an
// exception, as the reply.
vc::runtime::Task<void> run_task(const Entry* entry, Call call, shell::Reply reply) {
  try {
    reply.send(co_await entry->task(std::move(call)));
  } catch (...) {
    reply.fail(vc::runtime::detail::describe(std::current_exception()));
  }
}

}  // namespace

vc::Result<std::string, std::string> string_argument(const Call& call, std::string_view command,
                                                     std::string_view key) {
  const Json* v = member_of(call, key);
  if (!v || !v->is_string()) return vc::err(quoted_key(command, key) + " is required, as a string");
  return v->get<std::string>();
}

vc::Result<bool, std::string> boolean_argument(const Call& call, std::string_view command,
                                               std::string_view key) {
  const Json* v = member_of(call, key);
  if (!v || !v->is_boolean()) {
    return vc::err(quoted_key(command, key) + " is required, as a boolean");
  }
  return v->get<bool>();
}

vc::Result<std::optional<std::string>, std::string> optional_string_argument(
    const Call& call, std::string_view command, std::string_view key) {
  const Json* v = member_of(call, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return vc::err(quoted_key(command, key) + " is a string when given");
  return std::optional<std::string>(v->get<std::string>());
}

// Each area of the studio brings its own rows; a name is in one group only.
const std::array<std::span<const Entry>, 5> groups = {{
    core_entries,
    app_entries(),
    update_commands(),
    link_entries(),
    account_entries(),
}};

const Entry* find_entry(std::string_view name) {
  for (auto group : groups) {
    for (const auto& e : group) {
      if (e.name == name) return &e;
    }
  }
  return nullptr;
}

std::vector<std::string_view> names() {
  std::vector<std::string_view> all;
  for (auto group : groups) {
    for (const auto& e : group) all.push_back(e.name);
  }
  return all;
}

bool handle(const App& app, const shell::Command& command, shell::Reply reply) {
  // Before the name is looked at: a page of another window learns nothing,
  // not even which names there are.
  if (!is_studio_label(command.label)) {
    reply.fail("only the studio's own pages give the studio commands");
    return true;
  }
  const Entry* entry = find_entry(command.name);
  if (!entry) return false;
  if (!state_of(*app)) {
    reply.fail("the studio is still starting: try again in a moment");
    return true;
  }
  // Arguments other than an object (or none) name no key at all.
  if (!command.args.is_object() && !command.args.is_null()) {
    reply.fail(std::string(command.name) + ": the arguments are an object");
    return true;
  }
  Call call{app, command.label, command.args};
  if (entry->at_once) {
    try {
      reply.send(entry->now(call));
    } catch (...) {
      reply.fail(vc::runtime::detail::describe(std::current_exception()));
    }
    return true;
  }
  vc::runtime::spawn(vc::runtime::shared(), run_task(entry, std::move(call), reply),
                     std::string(command.name));
  return true;
}

}  // namespace desktop::commands
