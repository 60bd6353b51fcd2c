/*
 * Turns a command line into one tool call to the desktop program and prints the answer. `run`
 * carries the flow: `read_args` splits the arguments into words and options, `call_of` builds the
 * tool's name and JSON arguments, `Desktop::connect` and `Desktop::call` send them, and `show`
 * prints the result unless `--json` asks for it whole. Local checks come before connecting, so a
 * mistyped command does not start a desktop. Failures travel upward as an `Outcome`, whose message
 * `main` alone writes to standard error; `show` writes there only the errors found inside an
 * answer.
 */
#include "velmocli/velmocli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/text.hpp"
#include "velmocli/desktop.hpp"

namespace velmocli {

namespace fs = std::filesystem;
namespace vc = velmo_core;

// Goes to standard output when help is asked for or no word is given, and to standard error after
// a usage error's message.
const std::string_view usage =
    "Usage: velmocli <command> [options]\n"
    "\n"
    "  new <file> [--name <name>]     Creates an app's file (.velmodb) from the template\n"
    "  add <file>                     Adds an app's file to the desktop app\n"
    "  dev <app>                      Opens the app, and prints its local address\n"
    "  run <app> <script> [--input <json>] [--user <id>]\n"
    "                                 Runs a script of the app's model (a flow), with\n"
    "                                 --input as a button's input, as a test user\n"
    "  check <app>                    Checks the app: model and flows, migrations, database\n"
    "  mcp                            Prints the command that connects Claude Code\n"
    "\n"
    "An app is its file (a .velmodb) or its id in the desktop app.\n"
    "\n"
    "Options:\n"
    "  --json      Output for programs: the result as JSON\n"
    "  --version   This command's version\n";

namespace {

// Makes text fit for a message even when it is not UTF-8, as `run` needs when it names the very
// argument it refuses for that.
std::string shown(std::string_view text) {
  return vc::text::valid_or_replaced(text);
}

// The replace handler matters: the dump would otherwise throw on a string that is not UTF-8, and
// an answer could not be printed.
std::string indented(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// A text member: its string, or the empty text.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer leads into `object`, so it holds only while that value lives unchanged. Null means
// that the member is absent or that `object` is no object; a member that is JSON null still gives
// a pointer, which callers test for themselves.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The path made absolute by text alone: joined to the current folder when
// relative, "." components and doubled separators dropped, ".." kept, no
// link resolved, a trailing separator kept.
vc::Result<std::string, std::string> lexically_absolute(const std::string& file) {
  if (file.empty()) return vc::err(std::string("cannot make an empty path absolute"));
  std::string whole;
  if (file.front() == '/') {
    whole = file;
  } else {
    std::error_code error;
    const fs::path here = fs::current_path(error);
    if (error) return vc::err(error.message());
    whole = here.native() + "/" + file;
  }
  std::string out;
  std::size_t at = 0;
  // With the current folder /home/u, "./a//b" becomes "/home/u/./a//b"; the empty parts and "."
  // are skipped, and "/home/u/a/b" is left. The bound includes the size itself, where one last
  // empty part may be read, and `end + 1` then ends the loop.
  while (at <= whole.size()) {
    std::size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    const std::string_view part(whole.data() + at, end - at);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    at = end + 1;
  }
  // Nothing is left when the path was only separators and dots, such as "/" or "/.", so the root
  // is given directly.
  if (out.empty()) return std::string("/");
  if (file.back() == '/') out += '/';
  return out;
}

// A path text must be UTF-8 to travel as JSON text without naming another
// file.
vc::Result<void, std::string> utf8_path(std::string_view word, const std::string& path) {
  if (vc::text::valid_utf8(path)) return {};
  return vc::err(shown(word) + ": its path is not UTF-8 text");
}

// A tool's name and its arguments, which start as an empty object so that a tool without any, like
// `mcp_command`, still sends an object and not null.
struct Call {
  std::string tool;
  Json arguments = Json::object();
};

// The file is yet to be created, so its path is made absolute by text; `existing` would refuse it.
// In /home/u, the word "notes" gives the file "/home/u/notes.velmodb" and, without `--name`, the
// name "notes".
vc::Result<Call, Outcome> new_call(const Args& args, const std::string& file) {
  auto absolute = lexically_absolute(file);
  if (!absolute) return vc::err(Outcome::error(shown(file) + ": " + absolute.error()));
  const fs::path extended = with_extension(fs::path(*absolute));
  // `run` has checked the word, but the current folder joined in front of it may hold bytes that
  // are not UTF-8.
  if (auto utf8 = utf8_path(file, extended.native()); !utf8) {
    return vc::err(Outcome::error(utf8.error()));
  }
  std::string name;
  if (args.name) {
    name = *args.name;
  } else {
    name = extended.stem().native();
    if (name.empty()) return vc::err(Outcome::usage_error("the file needs a name"));
  }
  Call call{"new_app"};
  call.arguments["file"] = extended.native();
  call.arguments["name"] = name;
  return call;
}

// Turns a plain text error into an `Outcome`, the error type of `call_of`, so that `VELMO_TRY` can
// pass it on from there.
template <class T>
vc::Result<T, Outcome> or_error(vc::Result<T, std::string> r) {
  if (!r) return vc::err(Outcome::error(std::move(r).error()));
  return std::move(*r);
}

// The tool call the words name, its arguments checked locally.
vc::Result<Call, Outcome> call_of(const Args& args) {
  // There must be at least one word, since `front` on an empty list is undefined; `run` answers
  // that case with the usage first. `after` counts the words behind the command, and each command
  // demands its exact number.
  const auto& words = args.words;
  const std::string& command = words.front();
  const std::size_t after = words.size() - 1;
  auto wrong = [&] {
    return vc::err(Outcome::usage_error("wrong arguments for " + shown(command)));
  };
  if (command == "new") {
    if (after != 1) return wrong();
    return new_call(args, words[1]);
  }
  if (command == "add") {
    if (after != 1) return wrong();
    VELMO_TRY(auto file, or_error(existing(words[1])));
    Call call{"add_app"};
    call.arguments["file"] = file.native();
    return call;
  }
  if (command == "dev") {
    if (after != 1) return wrong();
    VELMO_TRY(auto app, or_error(app_of(words[1])));
    Call call{"app_url"};
    call.arguments["app"] = app;
    call.arguments["open"] = true;
    return call;
  }
  if (command == "run") {
    if (after != 2) return wrong();
    // Without `--input` the script's input is sent as JSON null, not left out.
    Json input = nullptr;
    if (args.input) {
      auto parsed = vc::json::parse(*args.input);
      if (!parsed) return vc::err(Outcome::usage_error("--input must be JSON"));
      input = std::move(*parsed);
    }
    VELMO_TRY(auto app, or_error(app_of(words[1])));
    Call call{"run_script"};
    call.arguments["app"] = app;
    call.arguments["script"] = words[2];
    call.arguments["input"] = std::move(input);
    // A given user travels as an object, so `--user u1` sends {"id": "u1"}; otherwise the call
    // carries `developer` instead, never both.
    if (args.user) {
      call.arguments["user"] = Json{{"id", *args.user}};
    } else {
      call.arguments["developer"] = true;
    }
    return call;
  }
  if (command == "check") {
    if (after != 1) return wrong();
    VELMO_TRY(auto app, or_error(app_of(words[1])));
    Call call{"check_app"};
    call.arguments["app"] = app;
    return call;
  }
  if (command == "mcp") {
    if (after != 0) return wrong();
    return Call{"mcp_command"};
  }
  return vc::err(Outcome::usage_error("unknown command " + shown(command)));
}

// Prints a line for each problem, such as "model.js:3: error: message", then the totals. The line
// number is added only when it is an unsigned number; without it the location is the file alone.
void check_lines(const Json& result) {
  const Json* problems = member(result, "problems");
  if (problems && problems->is_array()) {
    for (const auto& p : *problems) {
      std::string location = text_member(p, "file");
      if (const Json* line = member(p, "line"); line && line->is_number_unsigned()) {
        location += ":" + std::to_string(line->get<std::uint64_t>());
      }
      std::cout << location << ": " << text_member(p, "severity") << ": "
                << text_member(p, "message") << "\n";
    }
  }
  // The totals are taken from the answer, not counted from the list, and a missing one prints as
  // "null".
  auto count = [&](const char* key) {
    const Json* v = member(result, key);
    return v ? vc::json::dump(*v) : std::string("null");
  };
  std::cout << count("errors") << " error(s), " << count("warnings") << " warning(s)\n";
}

}  // namespace

// Options may stand anywhere among the words, and one given twice keeps its last value. An
// argument that starts with a single dash and is not `-h` or `-V` is kept as a word.
vc::Result<Args, std::string> read_args(const std::vector<std::string>& arguments) {
  Args args;
  std::vector<std::string> front;  // help and version, each put before the words
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    std::string flag = argument;
    std::optional<std::string> inline_value;
    if (argument.starts_with("--")) {
      // Splits at the first "=" only, so `--name=a=b` gives the value "a=b", and `--input` can
      // carry JSON that holds the sign.
      if (auto eq = argument.find('='); eq != std::string::npos) {
        flag = argument.substr(0, eq);
        inline_value = argument.substr(eq + 1);
      }
    }
    if (flag == "-h" || flag == "--help") {
      args.words.insert(args.words.begin(), "help");
    } else if (flag == "-V" || flag == "--version") {
      args.words.insert(args.words.begin(), "version");
    } else if (flag == "--json") {
      args.json = true;
    } else if (flag == "--name" || flag == "--user" || flag == "--input") {
      std::optional<std::string>& target = flag == "--name"   ? args.name
                                           : flag == "--user" ? args.user
                                                              : args.input;
      if (inline_value) {
        target = std::move(*inline_value);
      } else if (i + 1 < arguments.size()) {
        // The next argument is taken whatever it looks like, even one starting with "--", and the
        // step of `i` keeps it from being read again as a word or an option.
        target = arguments[++i];
      } else {
        return vc::err(flag + " needs a value");
      }
    } else if (flag.starts_with("--")) {
      return vc::err("unknown option " + shown(flag));
    } else {
      args.words.push_back(argument);
    }
  }
  return args;
}

// Adds the ending instead of replacing another: "a.b" becomes "a.b.velmodb". The comparison minds
// case, so "a.VELMODB" gets the ending too.
fs::path with_extension(const fs::path& path) {
  if (path.extension() == ".velmodb") return path;
  return fs::path(path.native() + ".velmodb");
}

// Accepts a regular file, or a link that leads to one, since `stat` follows links; a folder is
// refused. The canonical path has its links resolved and does not depend on the command's current
// folder.
vc::Result<fs::path, std::string> existing(std::string_view word) {
  const std::string path(word);
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return vc::err(shown(word) + ": no such app's file");
  }
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return vc::err(shown(word) + ": " + error.message());
  VELMO_CHECK(utf8_path(word, canonical.native()));
  return canonical;
}

// A word that names something on disk is a path, and any other is passed on as an id. The disk
// comes first: an id that matches a file's name in the current folder means that file, and one
// that matches a folder's name is an error.
vc::Result<std::string, std::string> app_of(std::string_view word) {
  const std::string path(word);
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return path;
  VELMO_TRY(auto canonical, existing(word));
  return canonical.native();
}

void show(std::string_view tool, const Json& result) {
  // A script's error can come with output and a run id, so `run_script` has its own branch below;
  // for the other tools an error text replaces the normal print.
  if (tool != "run_script") {
    if (const Json* error = member(result, "error"); error && error->is_string()) {
      std::cerr << "velmocli: " << error->get<std::string>() << "\n";
      return;
    }
  }
  if (tool == "new_app" || tool == "add_app") {
    // A null value stands in for a missing `app`; `text_member` gives empty text for it, so the
    // line prints with blanks.
    static const Json none;
    const Json* app = member(result, "app");
    const Json& a = app ? *app : none;
    std::cout << text_member(a, "name") << " (" << text_member(a, "path") << "), app "
              << text_member(a, "id") << "\n";
  } else if (tool == "app_url") {
    std::cout << text_member(result, "url") << "\n";
  } else if (tool == "check_app") {
    check_lines(result);
  } else if (tool == "mcp_command") {
    std::cout << text_member(result, "command") << "\n";
  } else if (tool == "run_script") {
    if (const Json* output = member(result, "output"); output && !output->is_null()) {
      std::cout << indented(*output) << "\n";
    }
    if (const Json* error = member(result, "error"); error && error->is_string()) {
      std::cout.flush();
      std::cerr << error->get<std::string>() << "\n(run " << text_member(result, "runId") << ")\n";
    }
  } else {
    // A tool that `call_of` names without a branch here would print as raw JSON.
    std::cout << vc::json::dump(result) << "\n";
  }
}

Outcome run(const std::vector<std::string>& arguments) {
  // Arguments travel as JSON text: bytes that are not UTF-8 would arrive
  // changed, and could name another file or app.
  for (const auto& a : arguments) {
    if (!vc::text::valid_utf8(a)) {
      return Outcome::error("the argument " + vc::text::quoted(shown(a)) + " is not UTF-8 text");
    }
  }
  auto read = read_args(arguments);
  if (!read) return Outcome::usage_error(std::move(read).error());
  const Args& args = *read;
  if (args.words.empty() || (args.words.size() == 1 && args.words[0] == "help")) {
    std::cout << usage;
    return Outcome::exit(0);
  }
  if (args.words.size() == 1 && args.words[0] == "version") {
    std::cout << version_line << "\n";
    return Outcome::exit(0);
  }
  // Must come before `connect`, which may start the desktop.
  auto call = call_of(args);
  if (!call) return std::move(call).error();
  auto desktop = desktop::Desktop::connect();
  // A started desktop that ended by itself is kept apart from the command's own errors, its last
  // words being the message.
  if (!desktop) {
    auto unreached = std::move(desktop).error();
    return unreached.stopped ? Outcome::failure(std::move(unreached.message))
                             : Outcome::error(std::move(unreached.message));
  }
  auto answer = desktop::Desktop::call(*desktop, call->tool, call->arguments);
  if (!answer) return Outcome::error(std::move(answer).error());
  if (args.json) {
    std::cout << indented(answer->result) << "\n";
  } else {
    show(call->tool, answer->result);
  }
  // A failed tool gives 1 even though its result was printed, so scripts can rely on the code with
  // `--json` as well.
  return Outcome::exit(answer->failed ? 1 : 0);
}

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // `argc` may be 0, with no program name to skip; the range is then empty and `run` prints the
  // usage.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Outcome outcome = run(arguments);
  // With the C streams unsynchronised, standard output is buffered by itself; flushing it here
  // puts the results ahead of the message below.
  std::cout.flush();
  switch (outcome.kind) {
    case Outcome::Kind::code:
      break;
    case Outcome::Kind::usage:
      std::cerr << "velmocli: " << outcome.message << "\n\n" << usage;
      break;
    case Outcome::Kind::error:
      std::cerr << "velmocli: " << outcome.message << "\n";
      break;
  }
  std::cerr.flush();
  return outcome.code;
}

}  // namespace velmocli
