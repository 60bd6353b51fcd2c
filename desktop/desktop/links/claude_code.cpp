/*
 * Connects the `claude` command to the program's local control server and reports how that
 * connection stands. Connecting turns the setting on, finds the executable, removes any earlier
 * registration named "velmo" and adds one with the current port and token. Each run has an output
 * cap and a time limit, and a run that didn't end by itself is turned into one line of text. The
 * command table at the end offers this to callers; connecting runs on the blocking pool, since it
 * waits for child processes.
 */
#include "desktop/links/claude_code.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "desktop/links/velmocli_link.hpp"
#include "velmo_core/pdf/process.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/text.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;
namespace process = vc::builtins::pdf::process;

namespace {

// What one `claude` run may write on each of its streams.
constexpr std::size_t claude_output_cap = std::size_t{1} << 20;

// stat follows symbolic links, so a link to a regular file counts, while a folder named "claude"
// doesn't.
bool claude_regular_file(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string claude_shown(const fs::path& path) {
  return vc::text::valid_or_replaced(path.native());
}

// One run of `claude` with these arguments: its standard input empty, its
// own process group, at most `claude_time`.
process::Ran run_claude(const fs::path& claude, std::vector<std::string> args,
                        std::chrono::seconds within) {
  process::Spawn spawn{claude.native(), std::move(args), std::nullopt, true};
  spawn.out_limit = claude_output_cap;
  spawn.err_whole = claude_output_cap;
  return process::run(spawn, "", within);
}

// The failure of a run that did not end by itself, as "{path}: {why}".
std::optional<std::string> unfinished(const fs::path& claude, const process::Ran& ran,
                                      std::chrono::seconds within) {
  const std::string path = claude_shown(claude);
  switch (ran.end) {
    case process::Ran::End::exited:
      return std::nullopt;
    case process::Ran::End::timed_out:
      return path + ": didn't finish in " + std::to_string(within.count()) + " seconds";
    case process::Ran::End::overflowed:
      return path + ": wrote more than " + vc::text::thousands(std::uint64_t{claude_output_cap}) +
             " bytes";
    case process::Ran::End::failed: {
      // A start's failure names the program already: "{program}: {text}".
      constexpr std::string_view start = "its process can't start, ";
      if (ran.failure.starts_with(start)) return ran.failure.substr(start.size());
      return path + ": " + ran.failure;
    }
  }
  // The cases above all return; this covers a value outside the enumeration.
  return path + ": " + ran.failure;
}

}  // namespace

vc::json::Value ClaudeCode::to_json() const {
  vc::json::Value out = vc::json::Value::object();
  out["connected"] = connected;
  out["command"] = command;
  out["claudeFound"] = claude_found;
  out["error"] = error ? vc::json::Value(*error) : vc::json::Value(nullptr);
  return out;
}

// The first match wins: the folders of PATH in their order, then three under HOME, then two fixed
// ones, which are tried even when PATH doesn't name them.
std::optional<fs::path> find_claude() {
  std::vector<fs::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view entries(path);
    // "/a:" has size 3: the first pass takes "/a" and moves to 3, the second takes an empty entry
    // and moves to 4, which ends the loop. Empty entries are dropped later.
    for (std::size_t at = 0; at <= entries.size();) {
      std::size_t end = entries.find(':', at);
      if (end == std::string_view::npos) end = entries.size();
      folders.emplace_back(std::string(entries.substr(at, end - at)));
      at = end + 1;
    }
  }
  if (const char* home = std::getenv("HOME")) {
    for (const char* under : {".local/bin", ".claude/local", ".npm-global/bin"}) {
      folders.push_back(fs::path(home) / under);
    }
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  for (const auto& folder : folders) {
    // A relative or empty entry would make the result depend on the program's current folder.
    if (!folder.is_absolute()) continue;
    fs::path claude = folder / "claude";
    if (claude_regular_file(claude)) return claude;
  }
  return std::nullopt;
}

ClaudeCode claude_code(Desktop& desktop) {
  ClaudeCode state;
  state.connected = desktop.control->settings().mcp;
  state.command = desktop.control->claude_command();
  state.claude_found = find_claude().has_value();
  // A port without an outcome yet is not an error; only one that failed fills the field.
  if (auto port = desktop.control_port.get(); port && !port->ok()) state.error = port->error();
  return state;
}

// The setting is turned on before anything else, and it stays on when a later step fails. With
// `run` false that is the whole work and the text is empty. Otherwise the result is what `claude`
// wrote, or the reason it failed. `within` limits each of the two runs by itself, so with 10
// seconds the call may take about 20.
vc::Result<std::string, std::string> connect_claude_code(Desktop& desktop, bool run,
                                                         std::chrono::seconds within) {
  VELMO_CHECK(desktop.control->set_mcp(true));
  if (!run) return std::string();
  const auto claude = find_claude();
  if (!claude) return vc::err(std::string("the claude command is not found"));
  // Read after `set_mcp`, so the registration carries the port and token as they stand once the
  // setting is on.
  const auto settings = desktop.control->settings();
  // A former registration (another port, an old token) goes first; there
  // may be none, so how this ends doesn't matter, unless it hangs: the
  // registration would hang as long.
  const auto removed = run_claude(*claude, {"mcp", "remove", "--scope", "user", "velmo"}, within);
  if (removed.end == process::Ran::End::timed_out)
    return vc::err(*unfinished(*claude, removed, within));
  // The scope and the name are the same as in the removal above, so connecting again replaces the
  // registration.
  const auto ran = run_claude(*claude,
                              {"mcp", "add", "--transport", "http", "--scope", "user", "velmo",
                               "http://127.0.0.1:" + std::to_string(settings.port) + "/mcp",
                               "--header", "Authorization: Bearer " + settings.token},
                              within);
  if (auto failure = unfinished(*claude, ran, within)) return vc::err(std::move(*failure));
  // Output comes first, then errors; the same joined text serves as the answer on success and as
  // the error on failure.
  std::string said = vc::text::valid_or_replaced(ran.out) + vc::text::valid_or_replaced(ran.err);
  if (ran.exit.signaled || ran.exit.code != 0) {
    // A failure with nothing said still says how it ended.
    if (said.empty()) said = claude_shown(*claude) + ": " + ran.exit.text();
    return vc::err(std::move(said));
  }
  return said;
}

namespace commands {

namespace {

Outcome claude_code_command(Call& call) {
  return claude_code(*state(*call.app)).to_json();
}

Outcome install_command_command(Call&) {
  auto said = install_command();
  if (!said) return vc::err(std::move(said).error());
  return Json(std::move(*said));
}

Outcome open_control_page_command(Call& call) {
  auto url = string_argument(call, "open_control_page", "url");
  if (!url) return vc::err(std::move(url).error());
  auto opened = open_control_page(*url);
  if (!opened) return vc::err(std::move(opened).error());
  return Json(nullptr);
}

vc::runtime::Task<Outcome> connect_claude_code_command(Call call) {
  auto run = boolean_argument(call, "connect_claude_code", "run");
  if (!run) co_return vc::err(std::move(run).error());
  std::shared_ptr<Desktop> desktop = state(*call.app);
  const bool wanted = *run;
  // The job holds its own shared pointer, so the desktop outlives the work on the other thread.
  auto job = [desktop, wanted] { return connect_claude_code(*desktop, wanted); };
  auto done = co_await vc::runtime::blocking(job);
  // There are two layers of failure: the outer one when the job itself couldn't be completed, the
  // inner one from `connect_claude_code`.
  if (!done) co_return vc::err(done.error().text);
  if (!*done) co_return vc::err(std::move(*done).error());
  co_return Json(std::move(**done));
}

// A row carries either a plain function or a coroutine and leaves the other place empty; the flag
// is true for the plain ones.
const std::array<Entry, 4> link_rows = {{
    {"open_control_page", true, open_control_page_command, {}},
    {"install_command", true, install_command_command, {}},
    {"claude_code", true, claude_code_command, {}},
    {"connect_claude_code", false, {}, connect_claude_code_command},
}};

}  // namespace

std::span<const Entry> link_entries() {
  // The array has static storage, so the span stays valid after the return.
  return link_rows;
}

}  // namespace commands

}  // namespace desktop
