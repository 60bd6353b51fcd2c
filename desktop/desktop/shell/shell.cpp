/*
 * Holds the parts of the window shell that need no GUI toolkit: window specs, the startup
 * configuration, command answers, dialogs as tasks, accelerator parsing and program launching.
 * What goes to a page is packed as one JSON value and handed to Shell::call with a fixed script
 * body that reads it as `value`. Answers come back through Reply, which lets just one outcome
 * reach its sink. Reply's state and the shell's managed pointer each have a mutex of their own.
 */
#include "desktop/shell/shell.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace desktop::shell {

// Fills only the fields a studio window uses; url, app_id and studio_key keep their defaults, as
// page and min_size do in `app`.
WindowSpec WindowSpec::studio(std::string label, std::string page, std::string title, Size size,
                              std::optional<Size> min_size) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.kind = Kind::studio;
  spec.page = std::move(page);
  spec.title = std::move(title);
  spec.size = size;
  spec.min_size = min_size;
  return spec;
}

WindowSpec WindowSpec::app(std::string label, std::string url, std::string title, Size size,
                           std::string app_id, std::string studio_key) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.kind = Kind::app;
  spec.url = std::move(url);
  spec.title = std::move(title);
  spec.size = size;
  spec.app_id = std::move(app_id);
  spec.studio_key = std::move(studio_key);
  return spec;
}

// The pointer leads into `windows`, so it holds only while that vector is unchanged. With
// duplicate labels the first one wins.
const WindowSpec* Config::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// Built on the first call and shared from then on, so the reference stays good until the program
// exits.
const Config& configured() {
  static const Config config = [] {
    Config c;
    auto main =
        WindowSpec::studio("main", "index.html", "Velmo Studio", {840, 560}, Size{640, 440});
    main.visible = false;
    main.background = Colour{246, 241, 233, 255};
    c.windows.push_back(std::move(main));
    return c;
  }();
  return config;
}

// The page-command channel is a script message, not a connection: 'self'
// covers what the pages fetch of their own.
const char* const studio_policy =
    "base-uri 'none'; default-src 'self'; connect-src 'self'; form-action 'none'; "
    "img-src 'self' data:; object-src 'none'; script-src 'self'; style-src 'self'";

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  // Runs when the last holder lets go, so it needs no lock. A command that drops its Reply
  // unanswered still gives the sink an error instead of leaving it waiting.
  ~State() {
    if (!done && sink) sink(velmo_core::err(std::string("the command ended without an answer")));
  }
  std::mutex mutex;
  Sink sink;
  bool done = false;
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

// The first outcome wins and later ones are dropped. The sink is moved out under the lock but
// called after it is released, so it may use this same Reply without deadlocking.
void Reply::send(Outcome outcome) const {
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->done) return;
    state_->done = true;
    sink = std::move(state_->sink);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    state_->sink = nullptr;
  }
  if (sink) sink(std::move(outcome));
}

void Reply::ok(Json value) const {
  send(Outcome(std::move(value)));
}

void Reply::fail(std::string sentence) const {
  send(velmo_core::err(std::move(sentence)));
}

// Turns true just before the sink is called, so it doesn't mean that the sink has finished.
bool Reply::answered() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->done;
}

std::string unknown_command(const std::string& name) {
  return "unknown command " + velmo_core::json::dump(Json(name));
}

std::string refused_sender() {
  return "only the studio's own pages give commands";
}

void Shell::manage(std::shared_ptr<void> state) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  state_ = std::move(state);
}

// Returns a share of its own, so the state stays alive for the caller even if `manage` replaces it
// meanwhile.
std::shared_ptr<void> Shell::managed() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

namespace scripts {
const char* const dispatch =
    "window.dispatchEvent(new CustomEvent('velmo:studio', { detail: value }));";
const char* const hash = "location.hash = value;";
// A page that hasn't defined the function drops the event silently; `channel` does likewise.
const char* const emit =
    "if (typeof window.__velmoEmit === 'function') window.__velmoEmit(value.event, "
    "value.payload);";
const char* const channel =
    "if (typeof window.__velmoChannel === 'function') window.__velmoChannel(value.channel, "
    "value.message);";
}  // namespace scripts

void dispatch(Shell& shell, const std::string& label, const Json& detail) {
  shell.call(label, scripts::dispatch, detail);
}

void set_hash(Shell& shell, const std::string& label, const std::string& part) {
  shell.call(label, scripts::hash, Json(part));
}

void emit(Shell& shell, const std::string& label, const std::string& event, const Json& payload) {
  Json v = Json::object();
  v["event"] = event;
  v["payload"] = payload;
  shell.call(label, scripts::emit, v);
}

// Accepts an object with that single key and an unsigned integer: {"__velmoChannel": 7} from
// window "main" gives {"main", 7}, while -1, 7.5 or a second key gives nothing.
std::optional<Channel> channel_of(const std::string& label, const Json& arg) {
  if (!arg.is_object() || arg.size() != 1) return std::nullopt;
  auto it = arg.find("__velmoChannel");
  if (it == arg.end() || !it->is_number_unsigned()) return std::nullopt;
  return Channel{label, it->get<std::uint64_t>()};
}

void send(Shell& shell, const Channel& channel, const Json& message) {
  Json v = Json::object();
  v["channel"] = channel.id;
  v["message"] = message;
  shell.call(channel.label, scripts::channel, v);
}

velmo_core::Result<void, std::string> launch(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return velmo_core::err(std::string("no program named"));
  std::vector<char*> args;
  // One more slot for the null pointer that must end the list. The entries point into `argv`'s own
  // strings, which outlive the spawn call.
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    // A NUL would end the argument early: the program would get another one.
    if (a.find('\0') != std::string::npos) {
      return velmo_core::err(std::string("an argument holds a NUL byte"));
    }
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number itself rather than setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return velmo_core::err(std::string(std::strerror(rc)));
  // Reaped beside, so that no zombie stays and nobody waits.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, so it is retried; the exit status is discarded.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Task<DialogAnswer> ask(Shell& shell, MessageDialog dialog) {
  // The closure owns the dialog, so nothing of the caller's is needed once the coroutine suspends.
  // The shell is held by reference and must outlive the task.
  auto start = [dialog = std::move(dialog)](Shell& s, std::function<void(DialogAnswer)> done) {
    s.message(dialog, std::move(done));
  };
  co_return co_await on_main_answer<DialogAnswer>(shell, std::move(start));
}

Task<FileAnswer> pick(Shell& shell, FileDialog dialog) {
  auto start = [dialog = std::move(dialog)](Shell& s, std::function<void(FileAnswer)> done) {
    s.choose_file(dialog, std::move(done));
  };
  co_return co_await on_main_answer<FileAnswer>(shell, std::move(start));
}

}  // namespace desktop::shell

namespace desktop::shell {

std::optional<Accelerator> accelerator_of(std::string_view text) {
  struct Modifier {
    std::string_view name;
    bool Accelerator::*flag;
  };
  static constexpr Modifier modifiers[] = {
      {"CmdOrCtrl+", &Accelerator::control},      {"CommandOrControl+", &Accelerator::control},
      {"Ctrl+", &Accelerator::control},           {"Control+", &Accelerator::control},
      {"Shift+", &Accelerator::shift},            {"Alt+", &Accelerator::alt},
  };
  Accelerator out;
  // Strips modifiers from the front in whatever order they come, until a pass matches none.
  // "CmdOrCtrl+Shift+S" sets control, then shift, and leaves "S"; "Ctrl++" leaves "+", but "Ctrl+"
  // stays whole and is refused below.
  for (bool matched = true; matched;) {
    matched = false;
    for (const auto& m : modifiers) {
      // The key itself may be "+": a modifier needs something after it.
      if (text.size() > m.name.size() && text.substr(0, m.name.size()) == m.name) {
        out.*(m.flag) = true;
        text.remove_prefix(m.name.size());
        matched = true;
        break;
      }
    }
  }
  if (text.size() == 1) {
    const char c = text[0];
    // Space, control characters and bytes outside ASCII are refused, whether char is signed or
    // not.
    if (c <= ' ' || c > '~') return std::nullopt;
    // Letters are stored in lower case, so "Ctrl+S" and "Ctrl+s" give the same key and neither
    // implies shift.
    out.key = std::string(1, (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // A lone "F" was already taken as a letter above. At most two digits follow here, so `n` can't
  // overflow.
  if (text.size() >= 2 && text.size() <= 3 && text[0] == 'F') {
    int n = 0;
    for (char c : text.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // The leading-zero test refuses "F05", which would otherwise pass as 5; "F12" is accepted and
    // "F13" is not.
    if (n < 1 || n > 12 || text[1] == '0') return std::nullopt;
    out.key = std::string(text);
    return out;
  }
  return std::nullopt;
}

}  // namespace desktop::shell
