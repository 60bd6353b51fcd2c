#pragma once
// velmocli's front: the command line read in argument order (the first
// error stops it), the command chosen by its words, local files checked and
// the JSON arguments of exactly one tool call built before the desktop
// program is found or started, and the answer printed for people or, with
// --json, for programs. Exit codes: 0, 1 when the tool reports a failure,
// 2 on any error of the command's own. A desktop that the command started
// and that ended before it answered is the desktop's failure: its last
// words, and exit code 1.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/version.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmocli {

using Json = velmo_core::json::Value;

inline const std::string version_line = "velmocli " + std::string(::velmo::link_version);
// Every line ends with a line feed, the last one too.
extern const std::string_view usage;

// The command line as read.
struct Args {
  std::vector<std::string> words;
  std::optional<std::string> name, input, user;
  bool json = false;
};

// What a run came to: an exit code (the answers printed already), a usage
// error (shown with the usage) or an error.
struct Outcome {
  enum class Kind { code, usage, error };
  Kind kind = Kind::code;
  int code = 0;
  std::string message;

  static Outcome exit(int code) { return {Kind::code, code, {}}; }
  static Outcome usage_error(std::string message) { return {Kind::usage, 2, std::move(message)}; }
  static Outcome error(std::string message) { return {Kind::error, 2, std::move(message)}; }
  // An error that is not the command's own: said as an error, exit code 1.
  static Outcome failure(std::string message) { return {Kind::error, 1, std::move(message)}; }
};

// Reads the options and words, or the usage error of the first fault.
velmo_core::Result<Args, std::string> read_args(const std::vector<std::string>& arguments);

// The path unchanged when its extension is exactly "velmodb", else with
// ".velmodb" appended.
std::filesystem::path with_extension(const std::filesystem::path& path);
// The canonical path of the regular file the word names, or
// "{word}: no such app's file" / "{word}: {reason}".
velmo_core::Result<std::filesystem::path, std::string> existing(std::string_view word);
// What names an app to the desktop: the word itself (an app id) when
// nothing can be looked at there, else the canonical path of its file.
velmo_core::Result<std::string, std::string> app_of(std::string_view word);

// The command: the usage, the version, or one tool call and its answer
// printed. Its own errors are returned, not printed.
Outcome run(const std::vector<std::string>& arguments);
// Prints an answer for people.
void show(std::string_view tool, const Json& result);
// Runs the command on the process's arguments and gives the exit code,
// after printing what the outcome says.
int main(int argc, char** argv);

}  // namespace velmocli
