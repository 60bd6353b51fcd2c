#pragma once
// The commands the studio's own pages invoke ("splash", "open_settings",
// ...): one handler, given every command of a studio page, looks the name
// up in the table and either answers at once on the shell's main thread
// (short work, no dialog, no wait on the runtime) or starts one task on the
// runtime that decodes the arguments, runs the operation and answers when it
// ends. A name the table lacks is declined, and the shell fails the call
// with its own unknown-command error.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/shell/shell.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop::commands {

using Json = velmo_core::json::Value;
using Outcome = velmo_core::Result<Json, std::string>;

// The shell-supplied values and the decoded page's arguments of one call.
struct Call {
  App app;
  std::string label;  // the invoking window
  Json args;          // an object, or null when the page gave none
};

// A command's argument, read for the call: the sentence that names the key
// and the command when it is missing or of another type.
velmo_core::Result<std::string, std::string> string_argument(const Call& call,
                                                             std::string_view command,
                                                             std::string_view key);
velmo_core::Result<bool, std::string> boolean_argument(const Call& call, std::string_view command,
                                                       std::string_view key);
// Absent and null are none.
velmo_core::Result<std::optional<std::string>, std::string> optional_string_argument(
    const Call& call, std::string_view command, std::string_view key);

struct Entry {
  std::string_view name;
  // Answered inside the handler, on the main thread; else a task.
  bool at_once = false;
  std::function<Outcome(Call&)> now;
  std::function<velmo_core::runtime::Task<Outcome>(Call)> task;
};

// Every name the handler answers, across the groups of rows.
std::vector<std::string_view> names();

// The page-command handler: false for a name the table lacks; otherwise
// the command runs and exactly one reply goes back through `reply`. A page
// that is not a studio window's is refused, whatever the name.
bool handle(const App& app, const shell::Command& command, shell::Reply reply);

}  // namespace desktop::commands
