#pragma once
// The window shell as the desktop's logic sees it: windows known by label,
// scripts run in their pages, dialogs, the theme, the page-command channel
// and the events of windows and of the event loop. The real shell draws with
// GTK and WebKitGTK (gtk.hpp); the fake (fake.hpp) lets the same logic run in
// headless tests.
//
// Threads: GTK may be touched on its main thread only, and that thread never
// waits on the asynchronous runtime. Every member marked "main" is called on
// the shell's main thread; code on the runtime gets there with
// `co_await on_main(shell, fn)`, which runs fn on the main thread and resumes
// on the runtime. Members marked "any" may be called from every thread.
// Callbacks the shell calls (handlers, dialog answers, script results) run
// on the main thread; they must not block: work that waits goes to a task.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velmo/version.hpp"
#include "velmo_core/broken.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop::shell {

using Json = velmo_core::json::Value;
template <class T>
using Task = velmo_core::runtime::Task<T>;

// The scheme and folder of the studio's own pages, built into the program.
inline constexpr std::string_view studio_origin = "velmo://studio";
inline constexpr std::string_view studio_base = "velmo://studio/";

struct Colour {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const Colour&) const = default;
};

// The background of studio windows in the dark theme.
inline constexpr Colour paper{31, 27, 24, 255};

enum class Theme { light, dark };

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// A window to build. Studio windows show a page of the program's own
// (`page`, relative to velmo://studio/, with an optional "#part"); app
// windows show an app server's address and carry no page-command channel.
struct WindowSpec {
  enum class Kind { studio, app };

  std::string label;
  Kind kind = Kind::studio;
  std::string title;
  Size size;
  std::optional<Size> min_size;
  bool visible = true;
  std::optional<Colour> background;

  // Studio windows: the page, e.g. "index.html" or "settings.html#updates".
  std::string page;

  // App windows: the address shown, the app whose cookies the window keeps
  // (one store per app id: cookies ignore ports, and every app server is on
  // 127.0.0.1), and the studio key that the page of the address's own origin
  // receives as the frozen `window.__VELMO_STUDIO__` = {key}.
  std::string url;
  std::string app_id;
  std::string studio_key;
  // App windows: the folder of the app's web data (its cookie store), one
  // per app id, e.g. "<data>/apps/<id>/web"; empty keeps them in memory.
  // The first window of an app id fixes it for the shell's life.
  std::filesystem::path web_dir;

  static WindowSpec studio(std::string label, std::string page, std::string title, Size size,
                           std::optional<Size> min_size = std::nullopt);
  static WindowSpec app(std::string label, std::string url, std::string title, Size size,
                        std::string app_id, std::string studio_key);
};

// What the shell is built with: its names and the windows made at launch.
struct Config {
  std::string product = "velmo-desktop";
  std::string name = "Velmo Studio";
  std::string version = std::string(::velmo::program_version);
  std::string identifier = "io.tarvesk.velmo";
  // Made at launch, in order, before the set-up runs.
  std::vector<WindowSpec> windows;

  // The configured window with that label, or none.
  const WindowSpec* window(std::string_view label) const;
};

// The program's configuration: the start screen "main" (index.html,
// "Velmo Studio", 840 × 560, at least 640 × 440, hidden at launch, on the
// light paper (246, 241, 233)).
const Config& configured();

// The content security policy the studio pages are served with.
extern const char* const studio_policy;

enum class WindowEvent { focus_gained, focus_lost, close_requested, destroyed };
enum class RunEvent {
  ready,           // the loop runs: the set-up goes now
  exit_requested,  // the shell is about to end its loop (quit or SIGTERM)
};

// A page command: the window that sent it, its name and its JSON arguments
// (an object; `null` when the page gave none).
struct Command {
  std::string label;
  std::string name;
  Json args;
};

// What a page command's call ends with: a JSON value, or one sentence for
// the person, which the page receives as the reason of its failed call.
using Outcome = velmo_core::Result<Json, std::string>;

// The one answer of a page command. Copies share it; the first answer wins
// and later ones are dropped. Callable from any thread, at once inside the
// handler or later from a task. When the last copy goes unanswered, the page
// gets "the command ended without an answer".
class Reply {
 public:
  using Sink = std::function<void(Outcome)>;
  explicit Reply(Sink sink);
  void ok(Json value) const;
  void fail(std::string sentence) const;
  void send(Outcome outcome) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The page-command handler: true when it took the command (and will answer
// through the reply), false to decline it, when the shell fails the call
// with its own unknown-command error. Called on main, only for commands from
// a velmo://studio/ page in the main frame of a studio window.
using CommandHandler = std::function<bool(const Command&, Reply)>;
using WindowHandler = std::function<void(const std::string& label, WindowEvent)>;
using RunHandler = std::function<void(RunEvent)>;
// The shell's own failure of a declined page command.
std::string unknown_command(const std::string& name);
// The failure of a command from anything but a studio page's main frame.
std::string refused_sender();
// A page's request for a new window (window.open, a link with a target):
// the window's label and the requested address. The request itself is
// always refused; the handler may hand a web link to the browser.
using NewWindowHandler = std::function<void(const std::string& label, const std::string& url)>;

// A message dialog. Non-modal, attached to no window; Escape or the
// window's close button count as closing it without a button.
struct MessageDialog {
  enum class Kind { info, warning, error };
  std::string title;
  std::string text;
  std::vector<std::string> buttons;  // in order; none gives one "OK"
  Kind kind = Kind::info;
  std::size_t default_button = 0;  // the one Enter chooses
};
// The index of the button chosen, none when the dialog was closed.
using DialogAnswer = std::optional<std::size_t>;

struct FileFilter {
  std::string name;                   // "Velmo app"
  std::vector<std::string> patterns;  // "*.velmodb"
};

struct FileDialog {
  enum class Mode { open, save, folder };
  Mode mode = Mode::open;
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> folder;  // where it starts
  std::string name;                             // save: the name offered
};

// What a file dialog gave: always its URI; the local path when the choice
// has one (a file of this machine).
struct Picked {
  std::string uri;
  std::optional<std::filesystem::path> path;
  bool operator==(const Picked&) const = default;
};
using FileAnswer = std::optional<Picked>;

// Menus. An entry the shell provides itself: About shows the about data,
// Exit quits as the loop's own quit does, the editing entries act on the
// window's page, Minimize and Maximize on the window.
enum class NativeItem { about, exit, undo, redo, cut, copy, paste, select_all, minimize, maximize };

// One entry of a shell menu. Labels are plain text: an underscore shows as
// one, it marks no key.
struct MenuItem {
  enum class Kind { item, check, separator, text, native };
  Kind kind = Kind::item;
  std::string id;  // item and check: what the menu handler gets when chosen
  std::string label;
  bool enabled = true;
  bool checked = false;     // check
  std::string accelerator;  // item: "CmdOrCtrl+N", "CmdOrCtrl+,"; empty for none
  NativeItem native = NativeItem::about;
  // native: an empty label keeps the shell's own; About shows these.
  std::string about_name, about_version;
};

// A menu bar or a submenu being made. Main thread only, from its making to
// its hand-over (`add_submenu`, `set_menu_bar`) or its end.
class MenuNode {
 public:
  virtual ~MenuNode() = default;
};

// An accelerator text read: its modifiers ("CmdOrCtrl" is Control here)
// and its key, one printable ASCII character (a letter in lower case) or
// "F1" to "F12".
struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  std::string key;
  bool operator==(const Accelerator&) const = default;
};
// None for a text that names no such key ("CmdOrCtrl+", "Hyper+N").
std::optional<Accelerator> accelerator_of(std::string_view text);

// A chosen item or check: its id. Called on main.
using MenuHandler = std::function<void(const std::string& id)>;

// What a script run in a page gave: its value as JSON, or the failure's text.
using ScriptResult = velmo_core::Result<Json, std::string>;
using ScriptDone = std::function<void(ScriptResult)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // any: runs `job` on the main thread, in the order posted; false (and the
  // job dropped unrun) once the loop has ended.
  virtual bool post(std::function<void()> job) = 0;
  // any: whether the calling thread is the shell's main thread.
  virtual bool on_main_thread() const = 0;

  // any: handlers, set before the loop runs (a later set replaces the
  // handler for the events that come after).
  virtual void on_command(CommandHandler handler) = 0;
  virtual void on_window(WindowHandler handler) = 0;
  virtual void on_run(RunHandler handler) = 0;
  virtual void on_new_window(NewWindowHandler handler) = 0;

  // any: the configuration the shell was built with.
  virtual const Config& config() const = 0;

  // main: builds a window; fails with the shell's sentence when the label
  // is taken or the window it describes can't be shown.
  virtual velmo_core::Result<void, std::string> open(const WindowSpec& spec) = 0;
  // main: the operations on an open window; each fails with "no window
  // labelled {}" when there is none.
  virtual velmo_core::Result<void, std::string> show(const std::string& label) = 0;
  virtual velmo_core::Result<void, std::string> hide(const std::string& label) = 0;
  virtual velmo_core::Result<void, std::string> unminimise(const std::string& label) = 0;
  virtual velmo_core::Result<void, std::string> focus(const std::string& label) = 0;
  // Asks the window to close as its close button would (close requested,
  // then destroyed); the close happens on the loop after this returns.
  virtual velmo_core::Result<void, std::string> close(const std::string& label) = 0;
  virtual velmo_core::Result<void, std::string> set_title(const std::string& label,
                                                          const std::string& title) = 0;
  // The window's and its webview's background.
  virtual velmo_core::Result<void, std::string> set_background(const std::string& label,
                                                               Colour colour) = 0;
  virtual bool exists(const std::string& label) const = 0;
  // Open windows, in the order they were made.
  virtual std::vector<std::string> labels() const = 0;

  // main: whether the window is shown; none when there is no such window.
  virtual std::optional<bool> visible(const std::string& label) const = 0;

  // main: menus. A new empty bar; a new submenu with its label.
  virtual velmo_core::Result<std::unique_ptr<MenuNode>, std::string> new_menu_bar() = 0;
  virtual velmo_core::Result<std::unique_ptr<MenuNode>, std::string> new_submenu(
      const std::string& label, bool enabled) = 0;
  // Adds an entry, or a filled submenu, at the end of a bar or submenu; an
  // accelerator that names no key fails.
  virtual velmo_core::Result<void, std::string> add_menu_item(MenuNode& parent,
                                                              const MenuItem& item) = 0;
  virtual velmo_core::Result<void, std::string> add_submenu(MenuNode& parent,
                                                            std::unique_ptr<MenuNode> submenu) = 0;
  // Replaces the window's menu bar whole, its accelerators with it.
  virtual velmo_core::Result<void, std::string> set_menu_bar(const std::string& label,
                                                             std::unique_ptr<MenuNode> bar) = 0;
  // any: the handler of chosen menu items.
  virtual void on_menu(MenuHandler handler) = 0;

  // main: runs the function body `body` in the window's page with `value`
  // bound to the name `value` (passed as an argument, never written into
  // the script). `done`, when given, gets the body's return value as JSON.
  virtual void call(const std::string& label, std::string_view body, const Json& value,
                    ScriptDone done = {}) = 0;

  // main: shows a message dialog at once; `done` (when given) gets the
  // answer later. Nothing waits meanwhile.
  virtual void message(const MessageDialog& dialog,
                       std::function<void(DialogAnswer)> done = {}) = 0;
  // main: shows a file or folder dialog; `done` gets the choice later. A
  // save dialog asks before it lets the person pick an existing file.
  virtual void choose_file(const FileDialog& dialog, std::function<void(FileAnswer)> done) = 0;

  // main: the desktop theme: the portal's colour scheme, else GTK's
  // settings (the dark-theme preference, then a theme name ending "-dark").
  virtual Theme theme() = 0;

  // main: ends the loop; the run handler first gets exit_requested. The
  // shell's run gives `status`.
  virtual void quit(int status) = 0;
  // main: starts the program again in this process (execv), with its
  // arguments; returns only when that fails, with the system's words.
  virtual std::string restart() = 0;

  // any: folders as the shell reports them.
  // The executable's folder; none when it can't be told.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The user's data folder ($XDG_DATA_HOME, else ~/.local/share) joined
  // with the identifier; none when there is no home.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  virtual std::optional<std::filesystem::path> documents_dir() const = 0;
  virtual std::optional<std::filesystem::path> home_dir() const = 0;

  // any: the desktop's state, kept for the life of the shell.
  void manage(std::shared_ptr<void> state);
  std::shared_ptr<void> managed() const;
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(managed());
  }

 private:
  mutable std::mutex state_mutex_;
  std::shared_ptr<void> state_;
};

// Scripts the shell runs in pages, as constants, so that the fake's
// records can be matched against them. Each is a function body that reads
// its data from `value`.
namespace scripts {
// window.dispatchEvent(new CustomEvent('velmo:studio', {detail: value}))
extern const char* const dispatch;
// location.hash = value
extern const char* const hash;
// A named event {event, payload} to the studio page's `listen` callbacks.
extern const char* const emit;
// A value {channel, message} to a page's progress channel.
extern const char* const channel;
}  // namespace scripts

// main: the DOM event "velmo:studio" with `detail` in the window's page.
void dispatch(Shell& shell, const std::string& label, const Json& detail);
// main: `location.hash = part` in the window's page.
void set_hash(Shell& shell, const std::string& label, const std::string& part);
// main: the named event to the studio page's `listen(event, fn)` callbacks.
void emit(Shell& shell, const std::string& label, const std::string& event,
          const Json& payload = nullptr);

// A page's progress channel, as a command's arguments carry it (the page
// makes it with `velmo.channel(fn)`).
struct Channel {
  std::string label;
  std::uint64_t id = 0;
};
// The channel an argument names, or none when it is not one.
std::optional<Channel> channel_of(const std::string& label, const Json& arg);
// main: hands `message` to the channel's callback in its page.
void send(Shell& shell, const Channel& channel, const Json& message);

// any: starts a program by argument vector (found on PATH, no shell), with
// this program's standard streams, and reaps it when it ends; nothing waits
// for it. Fails with the system's description when it can't be started.
velmo_core::Result<void, std::string> launch(const std::vector<std::string>& argv);

namespace detail {

template <class R>
using Given = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// One hop's hand-back to the runtime: the value, or the exception, or (when
// the main loop dropped the job unrun) the shell's stop.
template <class R, class Handler, class Home>
struct Hop {
  Hop(Handler h, Home home) : handler(std::move(h)), home(std::move(home)) {}
  ~Hop() {
    if (!handed) {
      hand(std::make_exception_ptr(velmo_core::Broken("the window shell has stopped")), {});
    }
  }
  void hand(std::exception_ptr e, std::optional<Given<R>> v) {
    handed = true;
    boost::asio::post(home, [h = std::move(handler), e, v = std::move(v)]() mutable {
      std::move(h)(e, std::move(v));
    });
  }
  Handler handler;
  Home home;
  bool handed = false;
};

}  // namespace detail

// any task on the runtime: runs `fn` on the shell's main thread and resumes
// the awaiter on its own executor with fn's result. An exception of fn is
// rethrown in the awaiter; a loop that ended first gives the broken
// invariant "the window shell has stopped".
template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_main(Shell& shell, F fn) {
  namespace asio = boost::asio;
  using G = detail::Given<R>;
  auto ex = co_await asio::this_coro::executor;
  auto init = [&shell, &fn, ex](auto handler) {
    auto home = asio::get_associated_executor(handler, ex);
    using Hop = detail::Hop<R, decltype(handler), decltype(home)>;
    auto hop = std::make_shared<Hop>(std::move(handler), std::move(home));
    shell.post([hop, fn = std::move(fn)]() mutable {
      std::exception_ptr e;
      std::optional<G> v;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          v.emplace();
        } else {
          v.emplace(fn());
        }
      } catch (...) {
        e = std::current_exception();
      }
      hop->hand(e, std::move(v));
    });
    // Unposted, the job and its hop are gone already: the hop's end
    // handed the awaiter the shell's stop.
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&,
                                 void(std::exception_ptr, std::optional<G>)>(std::move(init),
                                                                             asio::use_awaitable);
  std::optional<G> got = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*got);
}

// any task: waits for an answer that the main thread gives through a
// callback: `start(shell, done)` runs on main and calls `done` (once, on
// main) with the answer. For dialogs: they are shown on main and awaited,
// parking no thread.
template <class A, class Start>
Task<A> on_main_answer(Shell& shell, Start start) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto init = [&shell, &start, ex](auto handler) {
    auto home = asio::get_associated_executor(handler, ex);
    using Hop = detail::Hop<A, decltype(handler), decltype(home)>;
    auto hop = std::make_shared<Hop>(std::move(handler), std::move(home));
    shell.post([hop, &shell, start = std::move(start)]() mutable {
      try {
        start(shell, [hop](A answer) {
          if (!hop->handed) hop->hand(nullptr, std::optional<A>(std::move(answer)));
        });
      } catch (...) {
        if (!hop->handed) hop->hand(std::current_exception(), {});
      }
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&,
                                 void(std::exception_ptr, std::optional<A>)>(std::move(init),
                                                                             asio::use_awaitable);
  std::optional<A> got = co_await std::move(op);
  co_return std::move(*got);
}

// any task: a message dialog shown on main and its answer awaited.
Task<DialogAnswer> ask(Shell& shell, MessageDialog dialog);
// any task: a file or folder dialog shown on main and its choice awaited.
Task<FileAnswer> pick(Shell& shell, FileDialog dialog);

}  // namespace desktop::shell
