/*
 * Opens, shows, closes and messages the studio's windows, each found by its label: app_label(id)
 * for an app, a fixed name for the start screen and Settings. The functions that take a Shell work
 * on it directly, while the coroutines carry their window work to the main thread through
 * shell::on_main. Windows offers part of this to callers through a handle that doesn't keep the
 * shell alive; its methods lock that handle first and then use the free functions.
 */
#include "desktop/windows.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <utility>

#include "desktop/account/browser.hpp"
#include "desktop/apps/session.hpp"
#include "desktop/encode.hpp"
#include "velmo_core/text.hpp"

namespace desktop {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

// Must match the start screen's entry in the shell's configuration, where start_screen looks it
// up.
constexpr std::string_view start_label = "main";

// The outcome of the main thread's part of opening an app window.
struct Opening {
  // What open_window returns when made is false: the outcome of the focus, or why no window was
  // built.
  Done done;
  bool made = false;  // a new window, not one brought forward
};

}  // namespace

// The strings are taken by value because the coroutine can outlive the caller's. The lambdas refer
// to its frame, which stays alive while it awaits them.
vc::runtime::Task<Done> open_window(App app, std::string id, std::string name,
                                    std::string address) {
  const auto desktop = state(*app);
  const std::string label = app_label(id);
  auto parsed = boost::urls::parse_absolute_uri(address);
  const bool trying = desktop->apps->trying(id);
  std::string title = trying ? name + " (trying on a copy)" : name;
  auto build = [&]() -> Opening {
    shell::Shell& shell = *app;
    // Looked up and built in one turn of the main loop: two openings of one
    // app can't both build its window.
    if (shell.exists(label)) return {shell.focus(label), false};
    // Looked at only when a window must be built, so a bad address doesn't stop an open window
    // from being focused.
    if (!parsed) {
      return {vc::err(address + ": " + parsed.error().message()), false};
    }
    auto spec = shell::WindowSpec::app(label, address, title, {1100, 760}, id,
                                       desktop->apps->studio_key());
    // Cookies ignore ports and every app server is on 127.0.0.1: each app
    // keeps its own, or one app's sign-in would reach every other's server.
    spec.web_dir = desktop->apps->data_dir(id) / "web";
    if (auto opened = shell.open(spec); !opened) return {std::move(opened), false};
    return {Done{}, true};
  };
  Opening opening = co_await shell::on_main(*app, build);
  // A failure and a window brought forward both end here. Only a new window is stamped as opened
  // and hides the start screen, so a failed opening leaves that screen as it was.
  if (!opening.made) co_return std::move(opening.done);
  auto stamp = [apps = desktop->apps, id] { return apps->mark_opened(id); };
  auto stamped = co_await vc::runtime::blocking(stamp);
  // The window is open by now, so a failed stamp is only printed and the opening still succeeds.
  if (!stamped) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), stamped.error().text.c_str());
  } else if (!*stamped) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), stamped->error().c_str());
  }
  auto after = [&] {
    shell::Shell& shell = *app;
    // Hidden, not closed, so start_screen can show the same window again.
    if (shell.exists(std::string(start_label))) (void)shell.hide(std::string(start_label));
    keep_session(shell, std::nullopt);
  };
  co_await shell::on_main(*app, after);
  refresh_menus(app);
  co_return Done{};
}

// A window already open keeps its page, size and title; those arguments count only when a new one
// is built.
Done own_window(shell::Shell& shell, const std::string& label, const std::string& page, int width,
                int height, const std::string& title) {
  if (shell.exists(label)) {
    (void)shell.unminimise(label);
    if (auto shown = shell.show(label); !shown) return shown;
    return shell.focus(label);
  }
  // The second size is at most 480 by 360 and never larger than the window itself: 640 by 300
  // gives 480 by 300.
  auto spec = shell::WindowSpec::studio(label, page, title, {width, height},
                                        shell::Size{std::min(width, 480), std::min(height, 360)});
  if (auto built = shell.open(spec); !built) return built;
  if (shell.theme() == shell::Theme::dark) (void)shell.set_background(label, shell::paper);
  return {};
}

Done start_screen(shell::Shell& shell) {
  const std::string label(start_label);
  if (shell.exists(label)) {
    if (auto r = shell.unminimise(label); !r) return r;
    if (auto r = shell.show(label); !r) return r;
    return shell.focus(label);
  }
  const shell::WindowSpec* configured = shell.config().window(label);
  if (!configured) return vc::err("no window labelled " + label);
  // Built again from its entry, visible this time: it is asked for.
  shell::WindowSpec spec = *configured;
  // Set on the copy, so the configured entry keeps its own value.
  spec.visible = true;
  return shell.open(spec);
}

Done settings(shell::Shell& shell, const std::optional<std::string>& part) {
  // A part "about" gives "settings.html#about", so a newly built window starts at that part.
  const std::string page = part ? "settings.html#" + *part : "settings.html";
  if (auto opened = own_window(shell, "settings", page, 640, 640, "Settings"); !opened) {
    return opened;
  }
  // A Settings window that was open already moves to the part as well.
  if (part) shell::set_hash(shell, "settings", *part);
  return {};
}

// An app without a window is passed over, and a failed close isn't reported.
void close_window(shell::Shell& shell, std::string_view id) {
  const std::string label = app_label(id);
  if (shell.exists(label)) (void)shell.close(label);
}

// Any other label, "main" among them, is ignored.
void close_own(shell::Shell& shell, const std::string& label) {
  if (label == "new-app" || label == "settings") (void)shell.close(label);
}

std::optional<std::string> focused_window(shell::Shell& shell) {
  // The label is copied out, so the lock is released at the end of this line, before the shell is
  // asked. A label whose window has gone since counts as none.
  std::optional<std::string> label = *state(shell)->focused.lock();
  if (!label || !shell.exists(*label)) return std::nullopt;
  return label;
}

std::optional<api::local::registry::AppView> view_of(Desktop& desktop, std::string_view id) {
  for (auto& view : desktop.apps->views()) {
    if (view.id == id) return std::move(view);
  }
  return std::nullopt;
}

void paper(shell::Shell& shell, const std::string& label) {
  if (shell.theme() == shell::Theme::dark) (void)shell.set_background(label, shell::paper);
}

// Without a window the detail is dropped and the caller isn't told, which is why hand_over looks
// for the window first. A failed focus doesn't stop the dispatch.
void tell(shell::Shell& shell, std::string_view id, const Value& detail) {
  const std::string label = app_label(id);
  if (!shell.exists(label)) return;
  (void)shell.focus(label);
  shell::dispatch(shell, label, detail);
}

void dispatch(shell::Shell& shell, const std::string& label, const Value& detail) {
  shell::dispatch(shell, label, detail);
}

bool is_web_link(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && vc::text::ascii_iequal(url.substr(0, prefix.size()), prefix);
  };
  return starts("https://") || starts("http://") || starts("mailto:");
}

// Other links are dropped silently, and a browser that fails to open isn't reported either.
void on_new_window(const std::string&, const std::string& url) {
  if (is_web_link(url)) (void)account::open_browser(url);
}

// Callers keep the returned App for the whole of their work, so the shell stays alive across their
// awaits.
App Windows::shell() {
  App app = shell_.lock();
  if (!app) vc::broken("the window shell has stopped");
  return app;
}

vc::runtime::Task<Done> Windows::open_window(api::local::registry::LocalApp app,
                                             std::string address) {
  App held = shell();
  co_return co_await desktop::open_window(std::move(held), std::move(app.id), std::move(app.name),
                                          std::move(address));
}

// The request travels one of two ways: as a detail sent to the app's open window, or in the
// address of a window opened for it.
vc::runtime::Task<Done> Windows::hand_over(api::local::registry::LocalApp app, std::string address,
                                           std::string request) {
  App held = shell();
  Value detail = Value::object();
  detail["editor"] = "agent";
  detail["ask"] = request;
  auto told = [&] {
    shell::Shell& shell = *held;
    // Looked up and told in one turn on the main thread, so the window found is the one told.
    if (!shell.exists(app_label(app.id))) return false;
    tell(shell, app.id, detail);
    return true;
  };
  if (co_await shell::on_main(*held, told)) co_return Done{};
  // The request is free text, so it is encoded before it joins the query. The "?" is added here,
  // so the address must come without a query of its own.
  std::string asking = address + "?velmo-ask=" + percent_encoded(request);
  co_return co_await desktop::open_window(held, std::move(app.id), std::move(app.name),
                                          std::move(asking));
}

// Gives none once the shell has gone, where shell() would call vc::broken.
std::optional<std::filesystem::path> Windows::apps_folder() {
  App held = shell_.lock();
  if (!held) return std::nullopt;
  return held->documents_dir();
}

vc::runtime::Task<Done> Windows::close_window(api::local::registry::LocalApp app) {
  App held = shell();
  auto close = [&] { desktop::close_window(*held, app.id); };
  co_await shell::on_main(*held, close);
  co_return Done{};
}

}  // namespace desktop
