/*
 * Passes one JSON request to a Node script and turns its output into an answer or a classified
 * failure. Each call takes the cached engine paths, makes a temporary folder, describes a child
 * process that points into it, and leaves the waiting and killing to process::run. The folder goes
 * when ask returns, after the child has ended. Only the engine paths outlast a call, so every
 * request starts with an empty home.
 */
#include "velmo_core/pdf/host.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "velmo_core/id.hpp"

namespace velmo_core::builtins::pdf {

namespace fs = std::filesystem;

namespace {

// The names are the outer loop, so a node anywhere on the PATH wins over a nodejs in an earlier
// directory. Gives an empty string when neither is found.
std::string find_node() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::string_view name : {"node", "nodejs"}) {
    std::size_t at = 0;
    // Each pass moves one past the colon, and the last goes past the size, which ends the loop:
    // "/a::/b" gives /a, an empty entry that is skipped, then /b, and stops with at = 7 against a
    // size of 6.
    while (at <= dirs.size()) {
      std::size_t end = dirs.find(':', at);
      if (end == std::string_view::npos) end = dirs.size();
      std::string dir(dirs.substr(at, end - at));
      at = end + 1;
      if (dir.empty()) continue;
      std::string candidate = dir + "/" + std::string(name);
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return {};
}

// A private folder for one host: an empty home and the font configuration,
// removed when the host is done.
class Scratch {
 public:
  static Result<Scratch, std::string> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "velmo-typeset-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so templ afterwards holds the real
    // path.
    if (!mkdtemp(templ.data())) return err(std::string(std::strerror(errno)));
    Scratch s;
    // From here s owns the folder, so the error returns below remove it too.
    s.root_ = templ;
    fs::path home = s.root_ / "home";
    if (mkdir(home.c_str(), 0700) != 0) return err(std::string(std::strerror(errno)));
    std::ofstream conf(s.root_ / "fonts.conf");
    conf << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << (s.root_ / "no-fonts").string()
         << "</dir></fontconfig>\n";
    // Flushed here so that a failed write is reported; the stream's destructor would swallow it.
    if (!conf.flush()) return err(std::string("the font configuration can't be written"));
    return s;
  }
  Scratch() = default;
  // The source is left with an empty root, which its destructor skips; otherwise the folder would
  // be deleted while the new owner still uses it.
  Scratch(Scratch&& o) noexcept : root_(std::exchange(o.root_, {})) {}
  ~Scratch() {
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

}  // namespace

Result<Engine, std::string> engine() {
  // The first result is kept for the life of the process, failure included: a node installed later
  // is found only after a restart.
  static const Result<Engine, std::string> found = []() -> Result<Engine, std::string> {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err("the program's own path: " + ec.message());
    fs::path script = self.parent_path() / "typeset" / "host.js";
    if (!fs::is_regular_file(script, ec)) {
      return err("the typesetting engine is not installed: " + script.string() + " is missing");
    }
    std::string node = find_node();
    if (node.empty())
      return err(std::string("the typesetting engine needs node, which is not on the PATH"));
    return Engine{node, script.string()};
  }();
  return found;
}

bool out_of_memory(std::string_view err) {
  for (std::string_view sign : {"memory allocation of", "heap out of memory", "Reached heap limit",
                                "Fatal process out of memory"}) {
    if (err.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

process::Spawn host_spawn(const Engine& engine, const std::string& scratch) {
  fs::path root = scratch;
  std::string home = (root / "home").string();
  fs::path modules = fs::path(engine.script).parent_path() / "node_modules";
  process::Spawn spawn;
  spawn.program = engine.node;
  // Node's own options must come before the script, since whatever follows it is handed to the
  // script instead.
  spawn.args = {"--v8-pool-size=1", "--max-old-space-size=128", engine.script};
  // This list replaces our environment, so any variable the host needs must be named here. The
  // names home and fonts.conf must match what Scratch::make creates.
  spawn.env = std::vector<std::string>{
      "TZ=UTC",
      "FONTCONFIG_FILE=" + (root / "fonts.conf").string(),
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home,
      "XDG_DATA_HOME=" + home,
      "XDG_CACHE_HOME=" + home,
      "XDG_DATA_DIRS=" + home,
      "XDG_CONFIG_DIRS=" + home,
      "RAYON_NUM_THREADS=1",
      "UV_THREADPOOL_SIZE=1",
      "NODE_PATH=" + modules.string(),
  };
  spawn.sandbox = true;
  return spawn;
}

Result<json::Value, HostFailure> ask(const json::Value& request,
                                     std::optional<process::Duration> deadline) {
  auto found = engine();
  if (!found) return err(HostFailure{HostFailure::Kind::crash, found.error()});
  auto scratch = Scratch::make();
  if (!scratch) {
    return err(HostFailure{HostFailure::Kind::crash, "the engine's folder: " + scratch.error()});
  }
  process::Spawn spawn = host_spawn(*found, scratch->root().string());
  spawn.out_limit = kMaxAnswer;
  process::Ran ran = process::run(spawn, json::dump(request), deadline);
  switch (ran.end) {
    case process::Ran::End::timed_out:
      return err(HostFailure{HostFailure::Kind::time, "the engine ran past its deadline"});
    case process::Ran::End::overflowed:
      return err(HostFailure{HostFailure::Kind::crash, "the engine's answer is larger than 64 MB"});
    case process::Ran::End::failed:
      return err(HostFailure{HostFailure::Kind::crash, ran.failure});
    case process::Ran::End::exited:
      break;
  }
  if (!ran.exit.signaled && ran.exit.code == 0) {
    // The answer is the last non-blank line, so earlier output is ignored: for "log\n{"a":1}\n"
    // end is 10 and begin is 3, which gives the 7 characters from 4.
    std::size_t end = ran.out.find_last_not_of("\r\n\t ");
    std::size_t begin = end == std::string::npos ? std::string::npos : ran.out.rfind('\n', end);
    std::string_view line = end == std::string::npos
                                ? std::string_view{}
                                : std::string_view(ran.out).substr(
                                      begin == std::string::npos ? 0 : begin + 1,
                                      end + 1 - (begin == std::string::npos ? 0 : begin + 1));
    // With exceptions off, bad or empty text gives a discarded value, which falls through to the
    // failure below.
    json::Value answer = json::Value::parse(line, nullptr, false);
    if (!answer.is_discarded() && answer.is_object()) return answer;
  }
  // Also reached after a clean exit without a JSON object, which then counts as a crash reading
  // "exit status: 0".
  std::string text = "the engine: " + ran.exit.text();
  if (!ran.err.empty()) text += ": " + ran.err;
  return err(
      HostFailure{out_of_memory(ran.err) ? HostFailure::Kind::memory : HostFailure::Kind::crash,
                  std::move(text)});
}

}  // namespace velmo_core::builtins::pdf
