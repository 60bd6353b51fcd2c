/*
 * Shows the desktop's windows with GTK and WebKitGTK and runs the program's main loop. `make` sets
 * up GTK, the studio's web context and SIGTERM, then `run` opens the configured windows, reports
 * ready, turns the loop and destroys what is left. Page commands pass from the injected glue
 * through `gtk_on_command` to `Inner::command`, which checks the sender before the command handler
 * sees them. Windows are kept by label in `Inner` and looked up again in each signal, so a late
 * signal finds a closed window gone. Window and menu state is touched on the main thread; other
 * threads come in through `post`.
 */
#include "desktop/shell/gtk.hpp"
#include "desktop/shell/screen.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <thread>

#include "desktop/updater/updater.hpp"
#include "velmo_core/url/url.hpp"

// The studio pages' bundle, compiled from ui/studio/ (see desktop/CMakeLists.txt).
extern "C" GResource* velmo_studio_pages_get_resource(void);

namespace desktop::shell {

namespace {

// The resource path of velmo://studio/.
constexpr const char* studio_resources = "/io/tarvesk/velmo/studio";
// The script world of the studio glue's half that talks to the program:
// pages can't reach into it, so only the glue sends commands, and the frame
// and address it reports are the real ones.
constexpr const char* glue_world = "velmo-glue";
// The same name stands in the isolated glue (`messageHandlers.velmo`) and in the signal detail
// connected in `open`; change the three together, or page commands reach nothing.
constexpr const char* glue_handler = "velmo";
// A command's message beyond this is refused unread.
constexpr std::size_t command_cap = 8u << 20;

// GTK wants valid UTF-8: an ill-formed byte shows as U+FFFD instead of
// cutting the text short.
std::string gtk_valid(std::string_view text) {
  // The length is passed because a view need not end in a zero byte. The result is a fresh GLib
  // allocation, so it is copied and freed here.
  gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(made);
  g_free(made);
  return out;
}

std::string gtk_no_window(const std::string& label) {
  return "no window labelled " + label;
}

// Maps channels of 0 to 255 onto GDK's 0.0 to 1.0: a red of 51 becomes 51 / 255.0 = 0.2.
GdkRGBA gtk_rgba(Colour c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

// The glue's half in the script world: it takes the page's requests from
// DOM events (strings only cross between worlds) and posts them with the
// frame's standing, which the program checks.
constexpr const char* glue_isolated = R"JS((() => {
  // Studio pages only (the empty document a view starts with hands its
  // window on to the page that follows; a page of the web led into the
  // window learns nothing of the program).
  if (!String(location.href).startsWith('velmo://studio/')) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmo;
  if (!handler) return;
  const answer = (id, text) => document.dispatchEvent(
    new CustomEvent('velmo:answer', { detail: JSON.stringify({ id, text }) }));
  document.addEventListener('velmo:invoke', (e) => {
    if (typeof e.detail !== 'string') return;
    let asked;
    try { asked = JSON.parse(e.detail); } catch (_) { return; }
    if (!asked || typeof asked.id !== 'number') return;
    const message = JSON.stringify({ name: String(asked.name), args: asked.args === undefined ? null : asked.args,
      top: window === window.top, href: String(location.href) });
    handler.postMessage(message).then(
      (text) => answer(asked.id, String(text)),
      (err) => answer(asked.id, JSON.stringify({ err: String((err && err.message) || err) })));
  });
})();)JS";

// The glue's half in the page's own world: `velmo.invoke(name, args)`,
// `velmo.listen(event, fn)`, `velmo.channel(fn)` and `velmo.home`. A failed
// call rejects with the program's sentence as a plain string.
constexpr const char* glue_page = R"JS((() => {
  if (!String(location.href).startsWith('velmo://studio/') || window.velmo) return;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextCall = 1, nextChannel = 1;
  document.addEventListener('velmo:answer', (e) => {
    if (typeof e.detail !== 'string') return;
    let got;
    try { got = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(got.id);
    if (!p) return;
    pending.delete(got.id);
    let r;
    try { r = JSON.parse(got.text); } catch (_) { p.reject('the answer could not be read'); return; }
    if (r && Object.prototype.hasOwnProperty.call(r, 'ok')) p.resolve(r.ok);
    else p.reject(String(r && r.err));
  });
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    let text;
    try { text = JSON.stringify({ id, name: String(name), args: args === undefined ? null : args }); }
    catch (_) { reject('the arguments are not JSON'); return; }
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('velmo:invoke', { detail: text }));
  });
  const listen = (event, fn) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => listeners.get(name).delete(fn);
  };
  const channel = (fn) => {
    const id = nextChannel++;
    channels.set(id, fn);
    return { __velmoChannel: id };
  };
  const fixed = (name, value) => Object.defineProperty(window, name,
    { value, writable: false, configurable: false, enumerable: false });
  fixed('__velmoEmit', (event, payload) => {
    for (const fn of listeners.get(String(event)) || []) { try { fn({ event, payload }); } catch (_) {} }
  });
  fixed('__velmoChannel', (id, message) => {
    const fn = channels.get(id);
    if (fn) { try { fn(message); } catch (_) {} }
  });
  fixed('velmo', Object.freeze({ invoke, listen, channel, home: HOME }));
})();)JS";

// A script run in a page: the value comes as JSON text in the argument
// `text`, never inside the script; the body's result goes back as JSON text.
std::string gtk_wrapped(std::string_view body) {
  // The body sits in an async function of its own, so its `return` ends just the body and it may
  // use `await`. The newline before the closing brace keeps a body that ends in a `//` comment
  // from swallowing it. With text `{"n":1}`, the body `return value.n + 1` gives the string "2",
  // which `gtk_called` parses back to the number 2. An undefined result becomes null, since JSON
  // has no text for it.
  std::string s = "const value = JSON.parse(text);\nconst result = await (async () => {\n";
  s.append(body);
  s += "\n})();\nreturn result === undefined ? null : JSON.stringify(result);";
  return s;
}

const char* gtk_mime(std::string_view path) {
  // Tells the type by the path's ending, letter case included. Studio pages are served with
  // `nosniff`, so a new kind of script or style needs its ending here: under the fallback type the
  // page would refuse to load it.
  auto ends = [&](std::string_view e) {
    return path.size() >= e.size() && path.substr(path.size() - e.size()) == e;
  };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// The script of an app window, run in its main frame alone: only the
// app's own page gets the key, frozen and fixed on the window, at each
// document's start. The test is of the document's real origin (`self.origin`):
// a sandboxed document keeps its address's `location.origin` but has an
// opaque origin of its own. A custom block's page runs what the app's maker
// or the agent wrote and never gets the key, even when it is the window's
// top document.
std::string gtk_key_script(const std::string& origin, const std::string& key) {
  // Both values go in as JSON string literals, so a quote or backslash in them stays inside the
  // literal and can't end it.
  return "if (self.origin === " + velmo_core::json::dump(Json(origin)) +
         " && !location.pathname.startsWith('/__velmo/custom/'))"
         " Object.defineProperty(window, '__VELMO_STUDIO__', { value: Object.freeze({ key: " +
         velmo_core::json::dump(Json(key)) +
         " }), writable: false, configurable: false, enumerable: false });";
}

// The origin of an http or https address (scheme, host and port, as the
// page's own origin reads), or none: an opaque origin ("null") would be
// every such page's.
std::optional<std::string> gtk_tuple_origin(const velmo_core::url::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  std::string origin = url.scheme() + "://" + url.host().text;
  if (url.port()) origin += ":" + std::to_string(*url.port());
  return origin;
}

// Addresses an app window may show besides its app's own: those that load
// nothing from anywhere (an empty frame, a frame's own text, data and
// objects the page made).
bool gtk_stays_local(std::string_view url) {
  // Schemes are compared without regard to ASCII case, so "ABOUT:blank" counts too. The length is
  // tested first, because a view shorter than the scheme must not be read past its end.
  for (std::string_view scheme : {"about:", "data:", "blob:"}) {
    if (url.size() >= scheme.size() &&
        g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The shell's state, kept apart so that signal callbacks can hold a plain pointer to it. Windows,
// contexts and the theme belong to the main thread and have no lock. What other threads use is
// `ended`, which is atomic, the handlers, which are under `handlers_mutex`, and `main_id`, which
// is set once in `make`.
struct GtkShell::Inner {
  // One open window. The widget pointers are borrowed: GTK owns the toplevel and the toplevel
  // holds the rest. `css` and `accel` are references of our own, given back when the window is
  // destroyed.
  struct Win {
    std::string label;
    WindowSpec::Kind kind = WindowSpec::Kind::studio;
    std::string origin;  // an app window's: its app server's
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    // The slot above the page, an empty box until `set_menu_bar` puts a bar in it. Replacing the
    // bar empties the box and leaves the box itself in place.
    GtkWidget* menu = nullptr;
    GtkWidget* view = nullptr;
    GtkCssProvider* css = nullptr;
    GtkAccelGroup* accel = nullptr;  // the bar's accelerators
  };
  // The answer owed to one page command.
  struct Owed {
    WebKitScriptMessageReply* reply;
  };

  GtkShell* self = nullptr;
  Config config;
  // The arguments left once GTK has taken its own options out; `restart` starts the program with
  // these.
  std::vector<std::string> argv;
  // The program's file as it was at launch: once an update has swapped the
  // program folder, /proc/self/exe names the former release's file.
  std::filesystem::path exe;
  std::thread::id main_id;
  // Goes from false to true once and never back. `post` refuses work when it is set, and a job
  // already queued checks it again at its turn.
  std::atomic<bool> ended{false};
  int status = 0;
  GMainLoop* loop = nullptr;

  // Guards the five handlers below. They are copied out under the lock and called after it is
  // released, so a handler may set handlers itself without a deadlock.
  mutable std::mutex handlers_mutex;
  CommandHandler command_handler;
  WindowHandler window_handler;
  RunHandler run_handler;
  NewWindowHandler new_window_handler;
  MenuHandler menu_handler;

  WebKitWebContext* studio_context = nullptr;
  // Contexts stay until the shell is destroyed, so an app window opened again finds its app's
  // session as it was, even when that is held in memory alone.
  std::map<std::string, WebKitWebContext*> app_contexts;  // by app id
  std::map<std::string, std::unique_ptr<Win>> windows;
  // The labels in the order the windows were opened. It must change together with `windows`:
  // `open` adds to both and `gtk_on_destroy` removes from both.
  std::vector<std::string> order;

  // The desktop's choice as the portal last gave it; none means that `theme` falls back on GTK's
  // settings.
  std::optional<Theme> portal_theme;
  // Set before the first query, so that a missing bus or portal is asked about once and not at
  // each call of `theme`.
  bool portal_read = false;
  GDBusConnection* bus = nullptr;
  guint portal_watch = 0;

  Win* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  // Calls the handler in the middle of whatever GTK is doing on the main thread. With no handler
  // set the event is lost; nothing is kept for later.
  void report(const std::string& label, WindowEvent event) {
    WindowHandler h;
    {
      std::lock_guard<std::mutex> lock(handlers_mutex);
      h = window_handler;
    }
    if (h) h(label, event);
  }
  void report_run(RunEvent event) {
    RunHandler h;
    {
      std::lock_guard<std::mutex> lock(handlers_mutex);
      h = run_handler;
    }
    if (h) h(event);
  }
  WebKitWebContext* app_context(const WindowSpec& spec);
  void serve_studio(WebKitURISchemeRequest* request);
  void command(Win* win, JSCValue* message, WebKitScriptMessageReply* reply);
};

namespace {

// The answer as the glue reads it: JSON text of {"ok": value} or
// {"err": sentence}. As text: WebKit would hand an object's keys back in an
// order of its own.
void gtk_answer(WebKitScriptMessageReply* reply, JSCContext* context, const Outcome& outcome) {
  // The object holds exactly one of the two keys. A command that gives 5 answers `{"ok":5}`, and
  // the page's promise resolves with 5; one that fails rejects with the sentence under `err`.
  Json wire = Json::object();
  if (outcome.ok()) {
    wire["ok"] = outcome.value();
  } else {
    wire["err"] = outcome.error();
  }
  std::string text = velmo_core::json::dump(wire);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Each posted job runs once on main, or is dropped when the loop has ended.
struct GtkJob {
  std::function<void()> fn;
  // Points at the flag inside the shell's `Inner`, so a queued job must be gone before the shell
  // is. `run` empties the queue at its end for this.
  std::atomic<bool>* ended;
};

gboolean gtk_run_job(gpointer data) {
  // The function is moved out first, so its captures are released when it returns. A job that
  // comes too late is left as it is, and its captures die with it in `gtk_drop_job`, which GLib
  // calls once the source is removed.
  auto* job = static_cast<GtkJob*>(data);
  if (!job->ended->load()) {
    auto fn = std::move(job->fn);
    job->fn = nullptr;
    fn();
  }
  return G_SOURCE_REMOVE;
}

void gtk_drop_job(gpointer data) {
  delete static_cast<GtkJob*>(data);
}

}  // namespace

// Gives the web context of the spec's app, made at its first window. A later spec with the same
// app id gets that context whatever its `web_dir` says. An empty `web_dir` keeps the app's data in
// memory; otherwise data, cache and cookies go under that folder.
WebKitWebContext* GtkShell::Inner::app_context(const WindowSpec& spec) {
  if (auto it = app_contexts.find(spec.app_id); it != app_contexts.end()) return it->second;
  WebKitWebsiteDataManager* data = nullptr;
  if (spec.web_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    auto base = (spec.web_dir / "data").string();
    auto cache = (spec.web_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  if (!spec.web_dir.empty()) {
    // The folder must exist before the cookie file is named, since SQLite makes files but no
    // folders. 0700 keeps it to the person's own account.
    g_mkdir_with_parents(spec.web_dir.c_str(), 0700);
    auto cookies = (spec.web_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  // The context holds its own reference to the data manager, so ours can go.
  g_object_unref(data);
  // The studio's pages are not an app's to load.
  webkit_web_context_register_uri_scheme(
      context, "velmo",
      [](WebKitURISchemeRequest* request, gpointer) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                        "the studio's pages are not shown in app windows");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
      },
      nullptr, nullptr);
  app_contexts.emplace(spec.app_id, context);
  return context;
}

void GtkShell::Inner::serve_studio(WebKitURISchemeRequest* request) {
  auto refuse = [&](GIOErrorEnum code, const char* why) {
    GError* e = g_error_new_literal(G_IO_ERROR, code, why);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u = uri ? uri : "";
  // Studio windows only: the context is theirs, and the view must be one.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  bool studio_view = false;
  // A view counts as the studio's when it is the page of a window now in the map. `open` must
  // therefore add the window before it loads the address, or the first page would be refused.
  for (const auto& [label, w] : windows) {
    if (w->kind == WindowSpec::Kind::studio && WEBKIT_WEB_VIEW(w->view) == view) studio_view = true;
  }
  if (!studio_view || u.substr(0, studio_base.size()) != studio_base) {
    refuse(G_IO_ERROR_PERMISSION_DENIED, "not a studio page");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The bare address opens the index page; `/` and an empty path mean the same.
  if (path.empty() || path == "/") path = "/index.html";
  // Resource names are plain: no dot segments, no escapes, no empty parts.
  if (path.find("/.") != std::string::npos || path.find("//") != std::string::npos ||
      path.find('%') != std::string::npos || path.find('\\') != std::string::npos) {
    refuse(G_IO_ERROR_NOT_FOUND, "no such studio page");
    return;
  }
  // The path keeps its leading slash, so `/index.html` is looked up as
  // `/io/tarvesk/velmo/studio/index.html`.
  std::string name = std::string(studio_resources) + path;
  GBytes* bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) {
    refuse(G_IO_ERROR_NOT_FOUND, "no such studio page");
    return;
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream keeps its own reference to the bytes, and the response below keeps one to the
  // stream, so each of ours is dropped as soon as it is handed on.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, gtk_mime(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", studio_policy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", gtk_mime(path));
  // The response takes the headers over, which is why they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Takes one page command from raw message to handler. It must be a string, within the size cap, a
// JSON object, from a studio page's main frame, and named. A command that fails a test is answered
// at once with a sentence, so the page's promise settles in these cases too.
void GtkShell::Inner::command(Win* win, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto refuse = [&](const std::string& why) {
    gtk_answer(reply, jsc_value_get_context(message), velmo_core::err(why));
  };
  if (!jsc_value_is_string(message)) return refuse(refused_sender());
  gchar* raw = jsc_value_to_string(message);
  std::string text = raw ? raw : "";
  g_free(raw);
  if (text.size() > command_cap) return refuse("the command is too large");
  // Parsing with exceptions off gives a discarded value for bad text, which the next line turns
  // into a refusal.
  Json got = Json::parse(text, nullptr, false);
  if (got.is_discarded() || !got.is_object()) return refuse("the command could not be read");
  // The sender: the glue of a studio page's main frame, in a studio window
  // showing a studio page.
  const char* shown = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(win->view));
  std::string_view view_uri = shown ? shown : "";
  auto top = got.find("top");
  auto href = got.find("href");
  // All of these must hold together: the window's kind, the address the view shows now, the frame
  // being the top one, and the frame's own address. A studio page inside an iframe sends `top:
  // false` and is refused, though its address is right. `top` must be a JSON boolean; 1 or "true"
  // does not pass. `substr` cuts to the length there is, so a short address simply fails to match.
  bool from_studio =
      win->kind == WindowSpec::Kind::studio &&
      view_uri.substr(0, studio_base.size()) == studio_base && top != got.end() &&
      top->is_boolean() && top->get<bool>() && href != got.end() && href->is_string() &&
      std::string_view(href->get_ref<const std::string&>()).substr(0, studio_base.size()) ==
          studio_base;
  if (!from_studio) return refuse(refused_sender());
  auto name = got.find("name");
  if (name == got.end() || !name->is_string()) return refuse("the command could not be read");
  Command cmd{win->label, name->get<std::string>(), Json(nullptr)};
  // A command without `args` reaches the handler with null, the same as one sent with `args:
  // null`.
  if (auto args = got.find("args"); args != got.end()) cmd.args = std::move(*args);

  // WebKit's own reference ends with the signal, but the answer may come much later. This one and
  // the context's below are given back in `deliver`, which must therefore run no more than once
  // for a command.
  webkit_script_message_reply_ref(reply);
  // The page's context stays current only inside this call: an answer
  // given later is made on main with the context kept here.
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  GtkShell* shell = self;
  auto deliver = [reply, context](const Outcome& outcome) {
    gtk_answer(reply, context, outcome);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  // The handler may answer from any thread. On main the page is answered directly; elsewhere the
  // outcome is moved into a shared box and posted, because WebKit's objects may be touched on main
  // alone.
  Reply answer([shell, deliver](Outcome outcome) {
    if (shell->on_main_thread()) {
      deliver(outcome);
      return;
    }
    // Once the loop has ended the page is gone with it: nothing to answer.
    auto o = std::make_shared<Outcome>(std::move(outcome));
    (void)shell->post([deliver, o] { deliver(*o); });
  });
  CommandHandler h;
  {
    std::lock_guard<std::mutex> lock(handlers_mutex);
    h = command_handler;
  }
  // A handler that returns true has taken the command on and owes the answer, now or later. False
  // means it does not know the name, and the page gets the same failure as when no handler is set.
  if (!h || !h(cmd, answer)) answer.fail(unknown_command(cmd.name));
}

GtkShell::GtkShell() : inner_(std::make_unique<Inner>()) {
  inner_->self = this;
}

GtkShell::~GtkShell() {
  // Runs after `run` has destroyed the windows. The portal subscription goes before the bus
  // connection it was made on, and both go before `Inner`, which its callback writes to.
  for (auto& [id, context] : inner_->app_contexts) g_object_unref(context);
  if (inner_->studio_context) g_object_unref(inner_->studio_context);
  if (inner_->portal_watch && inner_->bus) {
    g_dbus_connection_signal_unsubscribe(inner_->bus, inner_->portal_watch);
  }
  if (inner_->bus) g_object_unref(inner_->bus);
  if (inner_->loop) g_main_loop_unref(inner_->loop);
}

velmo_core::Result<std::shared_ptr<GtkShell>, std::string> GtkShell::make(int argc, char** argv,
                                                                          Config config) {
  // WebKit's DMA-BUF renderer draws nothing under Xvfb and on many drivers.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // GTK takes its own options out of argv and leaves every other argument
  // alone (app files, and whatever else is ignored).
  if (!gtk_init_check(&argc, &argv)) {
    // With DISPLAY set to ":9" the sentence reads "cannot open the display :9"; with it unset or
    // empty, just "cannot open the display".
    const char* display = getenv("DISPLAY");
    return velmo_core::err(std::string("cannot open the display") +
                           (display && *display ? std::string(" ") + display : std::string()));
  }
  // Named, so that the linker keeps the bundle, which registers itself.
  velmo_core::expect(velmo_studio_pages_get_resource() != nullptr, "the studio pages are built in");
  std::shared_ptr<GtkShell> shell(new GtkShell());
  Inner& in = *shell->inner_;
  in.config = std::move(config);
  for (int i = 0; i < argc; ++i) in.argv.emplace_back(argv[i]);
  {
    std::error_code ec;
    // With an error code given, a failed read throws nothing and leaves the path empty, which
    // `restart` reports as an unknown program file.
    in.exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  // Whichever thread calls `make` is the main thread from here on; `run` and the window calls
  // check against it.
  in.main_id = std::this_thread::get_id();
  // The main thread owns the loop's context from now on: a job invoked from
  // another thread while no loop turns would otherwise run at once, on that
  // thread.
  velmo_core::expect(g_main_context_acquire(nullptr) == TRUE, "the main thread owns the loop");
  in.loop = g_main_loop_new(nullptr, FALSE);

  // Ephemeral: the studio's pages leave no cookies, cache or storage on disk.
  in.studio_context = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(in.studio_context);
  // Without these two marks WebKit treats `velmo:` as an insecure scheme and bars CORS requests to
  // it.
  webkit_security_manager_register_uri_scheme_as_secure(security, "velmo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmo");
  webkit_web_context_register_uri_scheme(
      in.studio_context, "velmo",
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Inner*>(data)->serve_studio(request);
      },
      &in, nullptr);

  // SIGTERM asks for the same end as the Exit command.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        // GLib calls this from the loop and not inside the signal itself, so `quit` may run
        // handlers here. The source stays installed: a second SIGTERM finds the shell ended and
        // changes nothing, where without the source it would kill the program while it is closing.
        static_cast<GtkShell*>(data)->quit(0);
        return G_SOURCE_CONTINUE;
      },
      shell.get());
  return shell;
}

// Opens the windows, turns the loop until `quit`, then cleans up and gives the exit status. After
// it returns `post` refuses jobs, so it is called once.
int GtkShell::run() {
  Inner& in = *inner_;
  velmo_core::expect(on_main_thread(), "the shell runs on its main thread");
  for (const auto& spec : in.config.windows) {
    auto made = open(spec);
    // A window that can't be made is reported on standard error and the others still open.
    if (!made.ok()) g_printerr("%s: %s\n", spec.label.c_str(), made.error().c_str());
  }
  in.report_run(RunEvent::ready);
  // A window or ready handler may already have called `quit`. Quitting a loop that is not yet
  // running has no effect on a later run, so without this test the program would never end.
  if (!in.ended) g_main_loop_run(in.loop);
  in.ended = true;
  // The windows go after the loop, as after a quit: their destroy events
  // come with the program's quitting already known.
  std::vector<std::string> left = in.order;
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    // Looked up afresh each time: a handler told of one window's end may have brought down
    // another.
    if (Inner::Win* w = in.find(*it)) gtk_widget_destroy(w->window);
  }
  // Jobs posted and not run are dropped now, so that no awaiter hangs.
  for (int i = 0; i < 10000 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return in.status;
}

// Gives the box that holds the bar, not the bar, which is replaced at each `set_menu_bar`. Null
// when there is no such window.
GtkWidget* GtkShell::menu_slot(const std::string& label) const {
  auto* w = inner_->find(label);
  return w ? w->menu : nullptr;
}
GtkWidget* GtkShell::widget(const std::string& label) const {
  auto* w = inner_->find(label);
  return w ? w->window : nullptr;
}
GtkWidget* GtkShell::webview(const std::string& label) const {
  auto* w = inner_->find(label);
  return w ? w->view : nullptr;
}

// Queues a job for main, from any thread. False means the job was not taken and will not run. True
// is no promise that it runs: if the loop ends before its turn, it is dropped.
bool GtkShell::post(std::function<void()> job) {
  if (inner_->ended) return false;
  // From here GLib owns the job, and `gtk_drop_job` deletes it whether it ran or not.
  auto* j = new GtkJob{std::move(job), &inner_->ended};
  if (on_main_thread()) {
    // Never inline on main: a job runs after the call that posts it.
    g_idle_add_full(G_PRIORITY_DEFAULT, gtk_run_job, j, gtk_drop_job);
  } else {
    // Main holds the default context since `make`, so this queues the job and wakes the loop.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, gtk_run_job, j, gtk_drop_job);
  }
  return true;
}

bool GtkShell::on_main_thread() const {
  return std::this_thread::get_id() == inner_->main_id;
}

// One handler is kept for each kind, and setting another replaces it. The lock lets any thread do
// this while main is reporting. A call already under way goes on with the handler it copied. The
// setters below work alike.
void GtkShell::on_command(CommandHandler handler) {
  std::lock_guard<std::mutex> lock(inner_->handlers_mutex);
  inner_->command_handler = std::move(handler);
}
void GtkShell::on_window(WindowHandler handler) {
  std::lock_guard<std::mutex> lock(inner_->handlers_mutex);
  inner_->window_handler = std::move(handler);
}
void GtkShell::on_run(RunHandler handler) {
  std::lock_guard<std::mutex> lock(inner_->handlers_mutex);
  inner_->run_handler = std::move(handler);
}
void GtkShell::on_new_window(NewWindowHandler handler) {
  std::lock_guard<std::mutex> lock(inner_->handlers_mutex);
  inner_->new_window_handler = std::move(handler);
}

const Config& GtkShell::config() const {
  return inner_->config;
}

namespace {

// What a signal needs to find its window: the label, not a pointer to the `Win`, which may be
// freed before the last signal comes. Each connection owns a copy, deleted when GLib drops the
// closure.
struct GtkSignalData {
  GtkShell::Inner* inner;
  std::string label;
};

void gtk_drop_signal_data(gpointer data, GClosure*) {
  delete static_cast<GtkSignalData*>(data);
}

gboolean gtk_on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<GtkSignalData*>(data);
  d->inner->report(d->label, WindowEvent::close_requested);
  // After FALSE, GTK destroys the window, so `destroyed` follows `close_requested`. A window
  // brought down by `gtk_widget_destroy`, as at the end of `run`, reports `destroyed` alone.
  return FALSE;  // the close goes on
}

gboolean gtk_on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<GtkSignalData*>(data);
  d->inner->report(d->label, WindowEvent::focus_gained);
  // FALSE lets GTK's own focus handling run too; TRUE would stop it.
  return FALSE;
}

gboolean gtk_on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<GtkSignalData*>(data);
  d->inner->report(d->label, WindowEvent::focus_lost);
  return FALSE;
}

void gtk_on_destroy(GtkWidget* widget, gpointer data) {
  auto* d = static_cast<GtkSignalData*>(data);
  GtkShell::Inner* in = d->inner;
  std::string label = d->label;
  auto it = in->windows.find(label);
  // GTK may send "destroy" more than once for a widget, and by then the label may belong to a
  // newer window. Comparing the widget keeps a late signal from removing the wrong entry.
  if (it == in->windows.end() || it->second->window != widget) return;
  if (it->second->css) g_object_unref(it->second->css);
  if (it->second->accel) g_object_unref(it->second->accel);
  in->windows.erase(it);
  in->order.erase(std::remove(in->order.begin(), in->order.end(), label), in->order.end());
  // Reported last, when the label is free: the handler sees the window gone from `exists` and
  // `labels`, and may open another under the same label.
  in->report(label, WindowEvent::destroyed);
}

std::string gtk_action_url(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Hands an address that an app window won't show to the new-window
// handler, which gives web links to the system browser.
void gtk_hand_out(GtkShell::Inner* in, const std::string& label, const std::string& url) {
  auto* w = in->find(label);
  // An address asked for by a studio page, or by a window already gone, stops here: it is neither
  // opened nor reported.
  if (!w || w->kind != WindowSpec::Kind::app) return;
  NewWindowHandler h;
  {
    std::lock_guard<std::mutex> lock(in->handlers_mutex);
    h = in->new_window_handler;
  }
  if (h) h(label, url);
}

// Whether an app window may load the address itself: its app's own origin,
// or nothing that leaves the page.
bool gtk_own_address(const GtkShell::Inner::Win& w, const std::string& url) {
  if (gtk_stays_local(url)) return true;
  auto parsed = velmo_core::url::parse(url);
  // An address that can't be parsed is not the app's own, so the window does not load it.
  if (!parsed.ok()) return false;
  auto origin = gtk_tuple_origin(*parsed);
  return origin && *origin == w.origin;
}

// Decides what a window may load. TRUE tells WebKit that the decision has been made here; FALSE
// leaves it to WebKit, which lets the load go on.
gboolean gtk_on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  auto* d = static_cast<GtkSignalData*>(data);
  GtkShell::Inner* in = d->inner;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const std::string url =
        gtk_action_url(webkit_navigation_policy_decision_get_navigation_action(nav));
    // New windows are turned down for studio and app windows alike; `gtk_hand_out` then passes on
    // the address just for an app's.
    webkit_policy_decision_ignore(decision);
    gtk_hand_out(in, d->label, url);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* w = in->find(d->label);
    // Studio windows are not held to an origin here. The glue and `Inner::command` test the
    // address themselves, so a foreign page shown in one can send no command.
    if (!w || w->kind != WindowSpec::Kind::app) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const std::string url = gtk_action_url(action);
    if (gtk_own_address(*w, url)) return FALSE;
    // Not even a request goes out from the window: its address alone can
    // carry what the page read. A page of another origin (another loopback
    // port is one) would also be shown under the app's name. What the person
    // asked for (a link clicked, a form sent) goes to the browser as a web
    // link; what a page or a frame loads by itself is dropped, so that no
    // page opens browser tabs of its own accord.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action)) gtk_hand_out(in, d->label, url);
    return TRUE;
  }
  return FALSE;
}

// A page's window.open: no page ever gets a second webview; the address is
// the new-window handler's, as a link's with a target is.
GtkWidget* gtk_on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* d = static_cast<GtkSignalData*>(data);
  gtk_hand_out(d->inner, d->label, gtk_action_url(action));
  // With no view given, `window.open` in the page yields null.
  return nullptr;
}

gboolean gtk_on_command(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* d = static_cast<GtkSignalData*>(data);
  auto* w = d->inner->find(d->label);
  // The page's view can outlive its entry in the map for a moment. Its message still gets an
  // answer, so that the reply is not left open.
  if (!w) {
    gtk_answer(reply, jsc_value_get_context(message), velmo_core::err(refused_sender()));
    return TRUE;
  }
  d->inner->command(w, message, reply);
  return TRUE;
}

GtkSignalData* gtk_signal_data(GtkShell::Inner* in, const std::string& label) {
  return new GtkSignalData{in, label};
}

}  // namespace

// Builds a window and starts loading its page. Everything that can fail is tested before the first
// widget is made, so an error leaves nothing behind. Success means that the window exists; the
// page loads later and its failure is not reported here.
velmo_core::Result<void, std::string> GtkShell::open(const WindowSpec& spec) {
  Inner& in = *inner_;
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  if (spec.label.empty()) return velmo_core::err(std::string("a window needs a label"));
  // Labels are the key to every other call, so a second window under an open label is refused and
  // the first is left alone.
  if (in.find(spec.label)) {
    return velmo_core::err("a window labelled " + spec.label + " is open already");
  }
  if (spec.size.width <= 0 || spec.size.height <= 0) {
    return velmo_core::err("a window of " + std::to_string(spec.size.width) + " × " +
                           std::to_string(spec.size.height) + " can't be shown");
  }
  std::string address;
  std::string origin;
  if (spec.kind == WindowSpec::Kind::studio) {
    // A studio page is named relative to the base: "settings.html" is appended to `studio_base` as
    // it stands. A full address or a leading slash is refused, as is an empty name, which is
    // tested before its first character is read.
    if (spec.page.find("://") != std::string::npos || spec.page.empty() || spec.page[0] == '/') {
      return velmo_core::err(spec.page + " is not a studio page");
    }
    address = std::string(studio_base) + spec.page;
  } else {
    auto url = velmo_core::url::parse(spec.url);
    if (!url.ok()) return velmo_core::err(spec.url + ": " + url.error());
    auto tuple = gtk_tuple_origin(*url);
    if (!tuple) return velmo_core::err(spec.url + ": an app window shows an http or https address");
    // Kept for the window's life: `gtk_own_address` holds each navigation against it, and the key
    // script gives the key to this origin alone.
    origin = std::move(*tuple);
    address = url->href();
  }

  auto win = std::make_unique<Inner::Win>();
  win->label = spec.label;
  win->kind = spec.kind;
  win->origin = origin;
  // One manager for each window, since the scripts differ: an app window's carries that app's key,
  // and a studio window's the command channel.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (spec.kind == WindowSpec::Kind::studio) {
    auto home = home_dir();
    std::string page_glue = glue_page;
    // Replaces the first "HOME" in the glue, which is the value of `home`. Another "HOME" written
    // earlier in that script would be replaced in its stead. The path goes in as a JSON literal,
    // or as "" when there is no home folder.
    auto at = page_glue.find("HOME");
    page_glue.replace(at, 4, velmo_core::json::dump(Json(home ? home->string() : std::string())));
    // Both halves run at document start, before the page's own scripts, so that `velmo.invoke` is
    // there for the first of them and its event already has a listener.
    WebKitUserScript* isolated = webkit_user_script_new_for_world(
        glue_isolated, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, glue_world, nullptr, nullptr);
    WebKitUserScript* page =
        webkit_user_script_new(page_glue.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, isolated);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(isolated);
    webkit_user_script_unref(page);
    // Registered in the glue's world, so `messageHandlers.velmo` does not exist for the page's own
    // scripts; they reach the program through the glue's DOM events.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, glue_handler,
                                                                           glue_world);
    g_signal_connect_data(content, "script-message-with-reply-received::velmo",
                          G_CALLBACK(gtk_on_command), gtk_signal_data(&in, spec.label),
                          gtk_drop_signal_data, GConnectFlags(0));
  } else {
    std::string key = gtk_key_script(origin, spec.studio_key);
    WebKitUserScript* script =
        webkit_user_script_new(key.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitWebContext* context =
      spec.kind == WindowSpec::Kind::studio ? in.studio_context : in.app_context(spec);
  // The context and content manager can be given to a view just while it is made, hence
  // `g_object_new` with properties.
  win->view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect_data(win->view, "decide-policy", G_CALLBACK(gtk_on_policy),
                        gtk_signal_data(&in, spec.label), gtk_drop_signal_data, GConnectFlags(0));
  g_signal_connect_data(win->view, "create", G_CALLBACK(gtk_on_create),
                        gtk_signal_data(&in, spec.label), gtk_drop_signal_data, GConnectFlags(0));

  win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win->window), gtk_valid(spec.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(win->window), spec.size.width, spec.size.height);
  if (spec.min_size) {
    GdkGeometry hints{};
    hints.min_width = spec.min_size->width;
    hints.min_height = spec.min_size->height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  win->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  win->menu = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The menu slot takes no more than its own height, and the view, packed to expand and fill, gets
  // the rest. An empty slot takes no room.
  gtk_box_pack_start(GTK_BOX(win->box), win->menu, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(win->box), win->view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win->window), win->box);

  g_signal_connect_data(win->window, "delete-event", G_CALLBACK(gtk_on_delete),
                        gtk_signal_data(&in, spec.label), gtk_drop_signal_data, GConnectFlags(0));
  g_signal_connect_data(win->window, "focus-in-event", G_CALLBACK(gtk_on_focus_in),
                        gtk_signal_data(&in, spec.label), gtk_drop_signal_data, GConnectFlags(0));
  g_signal_connect_data(win->window, "focus-out-event", G_CALLBACK(gtk_on_focus_out),
                        gtk_signal_data(&in, spec.label), gtk_drop_signal_data, GConnectFlags(0));
  g_signal_connect_data(win->window, "destroy", G_CALLBACK(gtk_on_destroy),
                        gtk_signal_data(&in, spec.label), gtk_drop_signal_data, GConnectFlags(0));

  // The plain pointer is taken before the `unique_ptr` moves into the map; the `Win` itself does
  // not move, so the pointer stays good.
  Inner::Win* w = win.get();
  in.windows.emplace(spec.label, std::move(win));
  in.order.push_back(spec.label);
  // Works through the label, so the window must be in the map by now. Set before the window is
  // shown, the colour is there from the first frame.
  if (spec.background) (void)set_background(spec.label, *spec.background);
  // Shows the contents and not the window, so a window with `visible` false stays hidden until
  // `show` or `focus`.
  gtk_widget_show_all(w->box);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view), address.c_str());
  if (spec.visible) gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

velmo_core::Result<void, std::string> GtkShell::show(const std::string& label) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto* w = inner_->find(label);
  if (!w) return velmo_core::err(gtk_no_window(label));
  gtk_widget_show(w->window);
  return {};
}

velmo_core::Result<void, std::string> GtkShell::hide(const std::string& label) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto* w = inner_->find(label);
  if (!w) return velmo_core::err(gtk_no_window(label));
  gtk_widget_hide(w->window);
  return {};
}

velmo_core::Result<void, std::string> GtkShell::unminimise(const std::string& label) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto* w = inner_->find(label);
  if (!w) return velmo_core::err(gtk_no_window(label));
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

velmo_core::Result<void, std::string> GtkShell::focus(const std::string& label) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto* w = inner_->find(label);
  if (!w) return velmo_core::err(gtk_no_window(label));
  // Presenting also shows a hidden window and raises it, where `show` just makes it visible.
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

velmo_core::Result<void, std::string> GtkShell::close(const std::string& label) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  if (!inner_->find(label)) return velmo_core::err(gtk_no_window(label));
  Inner* in = inner_.get();
  // Closed in a job of its own, so that a handler or page command may close the window it came
  // from and still return into it. The window is looked up again because it may be gone by then.
  // Closing this way sends "delete-event", so `close_requested` is reported as for the close
  // button.
  post([in, label] {
    if (auto* w = in->find(label)) gtk_window_close(GTK_WINDOW(w->window));
  });
  return {};
}

velmo_core::Result<void, std::string> GtkShell::set_title(const std::string& label,
                                                          const std::string& title) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto* w = inner_->find(label);
  if (!w) return velmo_core::err(gtk_no_window(label));
  gtk_window_set_title(GTK_WINDOW(w->window), gtk_valid(title).c_str());
  return {};
}

velmo_core::Result<void, std::string> GtkShell::set_background(const std::string& label,
                                                               Colour colour) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto* w = inner_->find(label);
  if (!w) return velmo_core::err(gtk_no_window(label));
  // The provider is made once and loaded anew for each later colour; a new one each time would
  // pile up on the window's style.
  if (!w->css) {
    w->css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window),
                                   GTK_STYLE_PROVIDER(w->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  std::string css = "window { background-color: rgba(" + std::to_string(colour.red) + "," +
                    std::to_string(colour.green) + "," + std::to_string(colour.blue) + "," +
                    std::to_string(colour.alpha / 255.0) + "); }";
  gtk_css_provider_load_from_data(w->css, css.c_str(), -1, nullptr);
  // The web view paints a background of its own over the window's, so it needs the colour as well.
  GdkRGBA rgba = gtk_rgba(colour);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(w->view), &rgba);
  return {};
}

bool GtkShell::exists(const std::string& label) const {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  return inner_->find(label) != nullptr;
}

std::vector<std::string> GtkShell::labels() const {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  return inner_->order;
}

namespace {

struct GtkCall {
  ScriptDone done;
};

// Ends a script call on main. The `unique_ptr` frees the call on each way out, and the finish
// function is called even when nobody waits, since it hands over a value or an error that must be
// released.
void gtk_called(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<GtkCall> call(static_cast<GtkCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!call->done) {
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    return;
  }
  if (!value) {
    std::string why = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    call->done(velmo_core::err(std::move(why)));
    return;
  }
  // A body that returned nothing gives a JavaScript null, which is no string and leaves this null
  // in place. Strings are the JSON text made in `gtk_wrapped`.
  ScriptResult out = Json(nullptr);
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    Json parsed = Json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    if (parsed.is_discarded()) {
      out = velmo_core::err(std::string("the script's result is not JSON"));
    } else {
      out = std::move(parsed);
    }
  }
  g_object_unref(value);
  call->done(std::move(out));
}

}  // namespace

void GtkShell::call(const std::string& label, std::string_view body, const Json& value,
                    ScriptDone done) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto* w = inner_->find(label);
  if (!w) {
    // Without a window the failure comes at once, before `call` returns; otherwise `done` runs
    // later from the loop. Callers must be ready for both.
    if (done) done(velmo_core::err(gtk_no_window(label)));
    return;
  }
  std::string text = velmo_core::json::dump(value);
  std::string script = gtk_wrapped(body);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(text.c_str()));
  // No world is named, so the script runs in the page's own and can reach `__velmoEmit` and
  // `__velmoChannel`, which the glue put on that window. The dictionary entry "text" becomes the
  // variable `text` that the wrapped script parses.
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(w->view), script.c_str(),
                                                 static_cast<gssize>(script.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, gtk_called, new GtkCall{std::move(done)});
}

// Shows the dialog and returns at once; `done` gets the answer later, from the loop. The other
// windows stay usable meanwhile.
void GtkShell::message(const MessageDialog& dialog, std::function<void(DialogAnswer)> done) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  GtkMessageType type = dialog.kind == MessageDialog::Kind::error     ? GTK_MESSAGE_ERROR
                        : dialog.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING
                                                                      : GTK_MESSAGE_INFO;
  std::string text = gtk_valid(dialog.text);
  // The text goes through "%s", so a percent sign in it is shown and not read as a format.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s",
                                        text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), gtk_valid(dialog.title).c_str());
  std::vector<std::string> buttons = dialog.buttons;
  // A dialog without buttons still gets one to leave by; pressing it answers 0.
  if (buttons.empty()) buttons.push_back("OK");
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // Labels as they stand: no underscore becomes a mnemonic.
    GtkWidget* b = gtk_button_new_with_label(gtk_valid(buttons[i]).c_str());
    gtk_widget_set_can_default(b, TRUE);
    // The button's index is its response number. GTK's own responses, such as closing the dialog
    // by its title bar, are negative, so the two can't be confused.
    gtk_dialog_add_action_widget(GTK_DIALOG(d), b, static_cast<gint>(i));
    gtk_widget_show(b);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(d), static_cast<gint>(dialog.default_button));
  auto* held = new std::function<void(DialogAnswer)>(std::move(done));
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(DialogAnswer)>*>(data);
        DialogAnswer answer;
        // The second of three buttons answers 1. A dialog closed without a button leaves the
        // answer empty.
        if (response >= 0) answer = static_cast<std::size_t>(response);
        // Taken out before the dialog is destroyed, so a further response finds nothing to call.
        // `done` runs after the dialog is gone and may open the next one.
        auto f = std::move(*fn);
        *fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dlg));
        if (f) f(answer);
      }),
      held,
      [](gpointer data, GClosure*) {
        delete static_cast<std::function<void(DialogAnswer)>*>(data);
      },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(d));
}

void GtkShell::choose_file(const FileDialog& dialog, std::function<void(FileAnswer)> done) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  GtkFileChooserAction action = dialog.mode == FileDialog::Mode::save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : dialog.mode == FileDialog::Mode::folder
                                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = dialog.mode == FileDialog::Mode::save     ? "Save"
                       : dialog.mode == FileDialog::Mode::folder ? "Choose"
                                                                 : "Open";
  GtkWidget* d =
      gtk_file_chooser_dialog_new(gtk_valid(dialog.title).c_str(), nullptr, action, "Cancel",
                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  // Places that are not local folders may be chosen too. Such a pick has a `uri` but may have no
  // `path`, so callers must look before they use the path.
  gtk_file_chooser_set_local_only(chooser, FALSE);
  if (dialog.mode == FileDialog::Mode::save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!dialog.name.empty())
      gtk_file_chooser_set_current_name(chooser, gtk_valid(dialog.name).c_str());
  }
  if (dialog.folder) gtk_file_chooser_set_current_folder(chooser, dialog.folder->c_str());
  // GTK matches patterns letter case and all, where the app files' list
  // takes "Budget.VELMODB" too: each ASCII letter outside a bracket
  // expression is matched as either case ("*.velmodb" as "*.[vV][eE]...").
  auto either_case = [](std::string_view pattern) {
    // "*.db" becomes "*.[dD][bB]", and "[a-c]x" becomes "[a-c][xX]": letters inside the brackets
    // are copied, as a bracket expression can't hold another.
    std::string out;
    bool bracket = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const char c = pattern[i];
      // A backslash and the character after it are copied as a pair, so an escaped letter keeps
      // its case and an escaped "[" does not open a bracket expression.
      if (c == '\\' && i + 1 < pattern.size()) {
        out += c;
        out += pattern[++i];
      } else if (bracket || !g_ascii_isalpha(c)) {
        if (c == '[') bracket = true;
        if (c == ']') bracket = false;
        out += c;
      } else {
        out += '[';
        out += g_ascii_tolower(c);
        out += g_ascii_toupper(c);
        out += ']';
      }
    }
    return out;
  };
  for (const auto& f : dialog.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, gtk_valid(f.name).c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, either_case(p).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  auto* held = new std::function<void(FileAnswer)>(std::move(done));
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(FileAnswer)>*>(data);
        FileAnswer answer;
        // Cancel and closing the dialog both leave the answer empty.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dlg))) {
            Picked p;
            gchar* uri = g_file_get_uri(file);
            p.uri = uri ? uri : "";
            g_free(uri);
            if (gchar* path = g_file_get_path(file)) {
              p.path = std::filesystem::path(path);
              g_free(path);
            }
            g_object_unref(file);
            answer = std::move(p);
          }
        }
        auto f = std::move(*fn);
        *fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dlg));
        if (f) f(std::move(answer));
      }),
      held,
      [](gpointer data, GClosure*) { delete static_cast<std::function<void(FileAnswer)>*>(data); },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(d));
}

namespace {

// The portal's colour scheme: 1 prefers dark, 2 prefers light, 0 (or no
// answer) says nothing.
std::optional<Theme> gtk_portal_scheme(GVariant* value) {
  // Unwraps to the number inside: `ReadOne` gives one variant around it and `Read` two, and the
  // loop takes off as many as there are. Each inner value is a new reference and is released on
  // the way; the one passed in stays the caller's.
  GVariant* v = value;
  // Read wraps the value once more than ReadOne.
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    if (v != value) g_variant_unref(v);
    v = inner;
  }
  std::optional<Theme> out;
  // Another type, or a number other than 1 and 2, leaves the result empty, and `theme` goes on to
  // GTK's settings.
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(v);
    if (scheme == 1) out = Theme::dark;
    if (scheme == 2) out = Theme::light;
  }
  if (v && v != value) g_variant_unref(v);
  return out;
}

}  // namespace

// Gives the desktop's light or dark choice. The first call asks the portal and subscribes to
// changes; later ones read the value that the subscription keeps up to date.
Theme GtkShell::theme() {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  Inner& in = *inner_;
  if (!in.portal_read) {
    in.portal_read = true;
    in.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (in.bus) {
      // Older portals know just `Read`, so it is tried when `ReadOne` fails. Each call blocks the
      // main thread for at most 500 ms, and the flag keeps it from starting a portal that is not
      // running.
      for (const char* method : {"ReadOne", "Read"}) {
        GVariant* got = g_dbus_connection_call_sync(
            in.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Settings", method,
            g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
        if (!got) continue;
        GVariant* v = g_variant_get_child_value(got, 0);
        in.portal_theme = gtk_portal_scheme(v);
        g_variant_unref(v);
        g_variant_unref(got);
        // The first method that answers settles it, even when the answer states no preference.
        break;
      }
      // Later changes of the desktop's choice.
      in.portal_watch = g_dbus_connection_signal_subscribe(
          in.bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
          "SettingChanged", "/org/freedesktop/portal/desktop", "org.freedesktop.appearance",
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, gpointer data) {
            auto* inner = static_cast<Inner*>(data);
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            GVariant* v = nullptr;
            // The signature is tested before unpacking, as `g_variant_get` needs it to match. The
            // two strings are borrowed from `params`, while `v` is a reference to release.
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
            g_variant_get(params, "(&s&sv)", &ns, &key, &v);
            // A change to "no preference" clears the value, so `theme` falls back on GTK's
            // settings again.
            if (g_strcmp0(key, "color-scheme") == 0) inner->portal_theme = gtk_portal_scheme(v);
            if (v) g_variant_unref(v);
          },
          &in, nullptr);
    }
  }
  if (in.portal_theme) return *in.portal_theme;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &name, nullptr);
  std::string theme_name = name ? name : "";
  g_free(name);
  auto lower = g_ascii_strdown(theme_name.c_str(), -1);
  std::string l = lower;
  g_free(lower);
  // "Adwaita-dark" is lowered to "adwaita-dark" and ends in "-dark", so it counts as dark;
  // "Adwaita" does not. The length test keeps a name shorter than five letters from wrapping the
  // start position.
  bool dark_name = (l.size() >= 5 && l.compare(l.size() - 5, 5, "-dark") == 0) ||
                   (l.size() >= 5 && l.compare(l.size() - 5, 5, ":dark") == 0);
  return prefer_dark || dark_name ? Theme::dark : Theme::light;
}

// Ends the loop with the given exit status. Once ended, a further call does nothing, so the first
// status stands.
void GtkShell::quit(int status) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  Inner& in = *inner_;
  if (in.ended) return;
  // Reported while the windows still exist and `post` still takes jobs. A job posted here finds
  // `ended` set at its turn, so the handler must do its last work itself.
  in.report_run(RunEvent::exit_requested);
  in.status = status;
  in.ended = true;
  // The loop stops after the callback now running; the windows are destroyed afterwards in `run`.
  g_main_loop_quit(in.loop);
}

std::string GtkShell::restart() {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  if (inner_->exe.empty()) return "this program's file is not known";
  // Uses the path read at launch, so after an update the new release's file at that place is
  // started. The string that comes back says why the program could not be replaced.
  return updater::exec_program(inner_->exe, inner_->argv);
}

std::optional<std::filesystem::path> GtkShell::resource_dir() const {
  std::error_code ec;
  // Read anew, unlike the path kept for `restart`: it follows the running program's own file, so
  // after an update has swapped the folders the resources are still those of the release that is
  // running.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> GtkShell::app_data_dir() const {
  const char* data = g_get_user_data_dir();
  if (!data || !*data) return std::nullopt;
  // The folder is named here, not made; a caller that writes to it must create it first.
  return std::filesystem::path(data) / inner_->config.identifier;
}

std::optional<std::filesystem::path> GtkShell::documents_dir() const {
  const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  // None when the desktop has no documents folder set.
  if (!docs || !*docs) return std::nullopt;
  return std::filesystem::path(docs);
}

std::optional<std::filesystem::path> GtkShell::home_dir() const {
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace desktop::shell

// ---- Menus

namespace desktop::shell {

namespace {

// A bar or submenu in the making. A bar holds its GtkMenuBar; a submenu
// holds the item that opens it, whose GtkMenu takes the entries.
struct GtkMenuNode final : MenuNode {
  GtkWidget* owned = nullptr;      // a reference of ours (bar, or submenu's item)
  GtkWidget* container = nullptr;  // where entries go
  // An accelerator waiting for its window: accelerator groups belong to a window, and none is
  // known while the menu is being built.
  struct Accel {
    GtkWidget* item;  // owned by the menus
    guint key;
    GdkModifierType modifiers;
  };
  std::vector<Accel> accels;  // made once the bar is set on a window

  ~GtkMenuNode() override {
    // Gives up our reference alone. A bar placed in a window, or a submenu added to a parent,
    // lives on through the widget that holds it; one never placed is freed here with its entries.
    if (owned) g_object_unref(owned);
  }
};

constexpr const char* gtk_menu_id_key = "velmo-menu-id";
constexpr const char* gtk_menu_checked_key = "velmo-menu-checked";

// The window a menu item sits in, through its submenus to the bar.
GtkShell::Inner::Win* gtk_menu_window(GtkShell::Inner* in, GtkWidget* item) {
  // A submenu's GtkMenu is not a child of the item that opens it, so at each one the walk jumps to
  // the item it is attached to. For File > Export > PDF it goes PDF, Export's menu, Export, File's
  // menu, File, the bar, and then the bar's toplevel. The walk stops after 64 steps, and null
  // comes back when the item is in no window of ours.
  GtkWidget* w = item;
  for (int depth = 0; w && depth < 64; ++depth) {
    GtkWidget* parent = gtk_widget_get_parent(w);
    if (!parent) return nullptr;
    if (GTK_IS_MENU(parent)) {
      w = gtk_menu_get_attach_widget(GTK_MENU(parent));
      continue;
    }
    if (GTK_IS_MENU_BAR(parent)) {
      GtkWidget* top = gtk_widget_get_toplevel(parent);
      for (auto& [label, win] : in->windows) {
        if (win->window == top) return win.get();
      }
      return nullptr;
    }
    w = parent;
  }
  return nullptr;
}

void gtk_on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* in = static_cast<GtkShell::Inner*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), gtk_menu_id_key));
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    // A check shows the state it was built with until the bar is rebuilt:
    // choosing it must not flip it on its own.
    const bool checked = g_object_get_data(G_OBJECT(item), gtk_menu_checked_key) != nullptr;
    // Setting the tick back makes GTK send "activate" again, which would run this function inside
    // itself, so it is blocked meanwhile. The block matches on function and data, so `data` must
    // be the pointer given when the signal was connected.
    g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(gtk_on_menu_activate), data);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(gtk_on_menu_activate),
                                      data);
  }
  if (!id) return;
  MenuHandler handler;
  {
    std::lock_guard<std::mutex> lock(in->handlers_mutex);
    handler = in->menu_handler;
  }
  if (handler) handler(id);
}

// What a native entry needs when it is chosen. The signal connection owns it and `gtk_drop_native`
// deletes it with the menu item.
struct GtkNative {
  GtkShell::Inner* inner;
  NativeItem kind;
  std::string about_name, about_version;
};

void gtk_drop_native(gpointer data, GClosure*) {
  delete static_cast<GtkNative*>(data);
}

// Does the work of a native entry without telling the menu handler. Entries that act on a window
// use the one whose bar holds the item, and do nothing when it can't be found.
void gtk_on_native(GtkMenuItem* item, gpointer data) {
  auto* n = static_cast<GtkNative*>(data);
  GtkShell::Inner::Win* win = gtk_menu_window(n->inner, GTK_WIDGET(item));
  auto edit = [&](const char* command) {
    // Editing goes to the page of that window, which applies it to its own selection or focused
    // field.
    if (win && win->view) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(win->view), command);
  };
  switch (n->kind) {
    case NativeItem::about: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), gtk_valid(n->about_name).c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), gtk_valid(n->about_version).c_str());
      if (win) gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(win->window));
      // The dialog does not block; its close button sends "response", and that destroys it.
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(about);
      break;
    }
    // The same end as SIGTERM: the exit is reported first, then the loop stops with status 0.
    case NativeItem::exit:
      n->inner->self->quit(0);
      break;
    case NativeItem::undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case NativeItem::redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case NativeItem::cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case NativeItem::copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case NativeItem::paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case NativeItem::select_all:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case NativeItem::minimize:
      if (win) gtk_window_iconify(GTK_WINDOW(win->window));
      break;
    case NativeItem::maximize:
      // One entry does both: a window that is already maximised goes back to its former size.
      if (!win) break;
      if (gtk_window_is_maximized(GTK_WINDOW(win->window))) {
        gtk_window_unmaximize(GTK_WINDOW(win->window));
      } else {
        gtk_window_maximize(GTK_WINDOW(win->window));
      }
      break;
  }
}

const char* gtk_native_label(NativeItem kind) {
  switch (kind) {
    case NativeItem::about:
      return "About";
    case NativeItem::exit:
      return "Quit";
    case NativeItem::undo:
      return "Undo";
    case NativeItem::redo:
      return "Redo";
    case NativeItem::cut:
      return "Cut";
    case NativeItem::copy:
      return "Copy";
    case NativeItem::paste:
      return "Paste";
    case NativeItem::select_all:
      return "Select All";
    case NativeItem::minimize:
      return "Minimize";
    case NativeItem::maximize:
      return "Maximize";
  }
  return "";
}

}  // namespace

void GtkShell::on_menu(MenuHandler handler) {
  std::lock_guard<std::mutex> lock(inner_->handlers_mutex);
  inner_->menu_handler = std::move(handler);
}

std::optional<bool> GtkShell::visible(const std::string& label) const {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto* w = inner_->find(label);
  // None means no such window, false a hidden one. A minimised window still counts as visible to
  // GTK.
  if (!w) return std::nullopt;
  return gtk_widget_get_visible(w->window) != FALSE;
}

velmo_core::Result<std::unique_ptr<MenuNode>, std::string> GtkShell::new_menu_bar() {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto node = std::make_unique<GtkMenuNode>();
  node->owned = gtk_menu_bar_new();
  // A new widget comes with a floating reference; sinking it makes it ours, so the bar lives until
  // the node goes, placed or not.
  g_object_ref_sink(node->owned);
  node->container = node->owned;
  return std::unique_ptr<MenuNode>(std::move(node));
}

velmo_core::Result<std::unique_ptr<MenuNode>, std::string> GtkShell::new_submenu(
    const std::string& label, bool enabled) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto node = std::make_unique<GtkMenuNode>();
  node->owned = gtk_menu_item_new_with_label(gtk_valid(label).c_str());
  g_object_ref_sink(node->owned);
  gtk_widget_set_sensitive(node->owned, enabled);
  // The menu belongs to the item once it is attached, so the node holds no reference to it;
  // `container` is good for as long as the item lives.
  node->container = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(node->owned), node->container);
  return std::unique_ptr<MenuNode>(std::move(node));
}

velmo_core::Result<void, std::string> GtkShell::add_menu_item(MenuNode& parent,
                                                              const MenuItem& item) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  // The cast is unchecked: `parent` must have come from this shell's `new_menu_bar` or
  // `new_submenu`.
  auto& node = static_cast<GtkMenuNode&>(parent);
  Inner* in = inner_.get();
  std::optional<Accelerator> accel;
  if (item.kind == MenuItem::Kind::item && !item.accelerator.empty()) {
    accel = accelerator_of(item.accelerator);
    // Tested before a widget is made, so a bad accelerator leaves the menu as it was. It is looked
    // at for plain items alone and ignored for the other kinds.
    if (!accel) return velmo_core::err("the accelerator " + item.accelerator + " names no key");
  }
  GtkWidget* w = nullptr;
  switch (item.kind) {
    case MenuItem::Kind::item:
    case MenuItem::Kind::text:
      // With a label, not a mnemonic: an app named "a_b" shows its "_".
      w = gtk_menu_item_new_with_label(gtk_valid(item.label).c_str());
      // A text entry is greyed whatever `enabled` says; it has no id and no handler, and serves to
      // be read.
      gtk_widget_set_sensitive(w, item.kind == MenuItem::Kind::item && item.enabled);
      if (item.kind == MenuItem::Kind::item) {
        g_object_set_data_full(G_OBJECT(w), gtk_menu_id_key, g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(gtk_on_menu_activate), in);
      }
      break;
    case MenuItem::Kind::check:
      w = gtk_check_menu_item_new_with_label(gtk_valid(item.label).c_str());
      // Ticked before the signal is connected, so building the menu does not count as choosing the
      // entry.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      g_object_set_data_full(G_OBJECT(w), gtk_menu_id_key, g_strdup(item.id.c_str()), g_free);
      // The item's own address serves as a mark that is not null; `gtk_on_menu_activate` tests
      // just whether it is there.
      if (item.checked) g_object_set_data(G_OBJECT(w), gtk_menu_checked_key, w);
      g_signal_connect(w, "activate", G_CALLBACK(gtk_on_menu_activate), in);
      break;
    case MenuItem::Kind::separator:
      w = gtk_separator_menu_item_new();
      break;
    case MenuItem::Kind::native: {
      const std::string label = item.label.empty() ? gtk_native_label(item.native) : item.label;
      w = gtk_menu_item_new_with_label(gtk_valid(label).c_str());
      auto* native = new GtkNative{in, item.native, item.about_name, item.about_version};
      // An About entry without its own name or version shows the program's.
      if (native->about_name.empty()) native->about_name = in->config.name;
      if (native->about_version.empty()) native->about_version = in->config.version;
      g_signal_connect_data(w, "activate", G_CALLBACK(gtk_on_native), native, gtk_drop_native,
                            GConnectFlags(0));
      break;
    }
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(node.container), w);
  if (accel) {
    // A key of one character, such as "s", is turned into its key value directly; a longer one,
    // such as "F5", is looked up by GDK's name for it.
    guint key = accel->key.size() == 1 ? gdk_unicode_to_keyval(static_cast<guint32>(accel->key[0]))
                                       : gdk_keyval_from_name(accel->key.c_str());
    int modifiers = 0;
    if (accel->control) modifiers |= GDK_CONTROL_MASK;
    if (accel->shift) modifiers |= GDK_SHIFT_MASK;
    if (accel->alt) modifiers |= GDK_MOD1_MASK;
    node.accels.push_back({w, key, GdkModifierType(modifiers)});
  }
  return {};
}

velmo_core::Result<void, std::string> GtkShell::add_submenu(MenuNode& parent,
                                                            std::unique_ptr<MenuNode> submenu) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto& node = static_cast<GtkMenuNode&>(parent);
  auto& sub = static_cast<GtkMenuNode&>(*submenu);
  // The parent takes its own reference to the item, since `submenu` is destroyed when this
  // returns.
  gtk_menu_shell_append(GTK_MENU_SHELL(node.container), sub.owned);
  // Copied up now, because the submenu's node is about to go. A submenu must have all its entries
  // before it is added: the accelerators travel with it level by level until the bar holds them
  // all.
  node.accels.insert(node.accels.end(), sub.accels.begin(), sub.accels.end());
  return {};
}

// Puts the finished bar in the window in place of the one before. The node is used up: the window
// then holds the widgets, and a change to the menu means building a new bar. Without such a window
// the bar is dropped and nothing changes.
velmo_core::Result<void, std::string> GtkShell::set_menu_bar(const std::string& label,
                                                             std::unique_ptr<MenuNode> bar) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto* w = inner_->find(label);
  if (!w) return velmo_core::err(gtk_no_window(label));
  auto& node = static_cast<GtkMenuNode&>(*bar);
  // GTK gives a list of its own, so destroying the children does not disturb the walk.
  // `g_list_free` frees the list and not the widgets.
  GList* old = gtk_container_get_children(GTK_CONTAINER(w->menu));
  for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);
  if (w->accel) {
    // The former bar's group is taken off the window before its replacement is added, so that the
    // keys act for the new entries alone.
    gtk_window_remove_accel_group(GTK_WINDOW(w->window), w->accel);
    g_object_unref(w->accel);
  }
  w->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel);
  for (const auto& a : node.accels) {
    // Visible accelerators are also written beside the entry's label. Pressing the keys sends
    // "activate" to the item, the same way as choosing it.
    gtk_widget_add_accelerator(a.item, "activate", w->accel, a.key, a.modifiers,
                               GTK_ACCEL_VISIBLE);
  }
  gtk_box_pack_start(GTK_BOX(w->menu), node.container, FALSE, FALSE, 0);
  gtk_widget_show_all(node.container);
  return {};
}

}  // namespace desktop::shell

// The way in to this shell for code that does not link to its types: C linkage keeps the name
// plain, and the default visibility exports it even when the rest is built hidden. The result
// comes through `out`, which must point to a live object.
extern "C" __attribute__((visibility("default"))) void velmo_open_screen(
    int argc, char** argv, velmo_core::Result<desktop::shell::Screen, std::string>* out) {
  auto made = desktop::shell::GtkShell::make(argc, argv);
  if (!made) {
    *out = velmo_core::err(std::move(made).error());
    return;
  }
  // The screen and its run function each hold the shell, so it lives until both are gone.
  std::shared_ptr<desktop::shell::GtkShell> gtk = *made;
  *out = desktop::shell::Screen{gtk, [gtk] { return gtk->run(); }};
}
