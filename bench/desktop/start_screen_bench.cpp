// The start screen drawing 200 apps beside a static page of the same 200
// rows (the start screen's own markup once drawn, without its script, on
// the same style sheet). Each iteration loads the page into the same studio
// window; the time is the page's own, from the start of its navigation to
// the frame after the 200th row is in the document. Needs a display:
//   xvfb-run -a -s "-screen 0 1280x800x24" ./desktop_start_screen_bench
// The GTK loop runs on the main thread; the benchmarks on a thread of their
// own.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/gtk.hpp"

namespace {

using desktop::shell::Json;

std::shared_ptr<desktop::shell::GtkShell> start_shell;
constexpr int start_rows = 200;
constexpr const char* start_label = "start-bench";

// Runs `fn` on the GTK loop and waits for it (from the benchmark thread).
template <class F>
auto start_on_loop(F fn) {
  using R = decltype(fn());
  std::promise<R> p;
  auto f = p.get_future();
  start_shell->post([&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return f.get();
}

Json start_run(const std::string& body) {
  std::promise<Json> p;
  auto f = p.get_future();
  start_shell->post([&] {
    start_shell->call(start_label, body, nullptr, [&](desktop::shell::ScriptResult r) {
      p.set_value(r.ok() ? r.value() : Json(nullptr));
    });
  });
  return f.get();
}

// 200 rows as "list_apps" gives them: names, paths in the home folder,
// opening times, and a state line on every third.
Json start_list() {
  const std::string home = start_shell->home_dir() ? start_shell->home_dir()->string() : "/home/u";
  Json rows = Json::array();
  for (int i = 0; i < start_rows; ++i) {
    char id[21];
    std::snprintf(id, sizeof id, "app%017d", i * 7919);
    char opened[32];
    std::snprintf(opened, sizeof opened, "2026-%02d-%02dT%02d:00:00Z", 1 + i % 12, 1 + i % 28,
                  i % 24);
    Json row = Json::object();
    row["id"] = id;
    row["name"] = "Shop " + std::to_string(i) + " of the street market";
    row["path"] = home + "/Documents/apps/shop-" + std::to_string(i) + ".velmodb";
    row["found"] = i % 17 != 0;
    row["folder"] = false;
    row["grantedFolders"] = 0;
    row["opened"] = i % 5 == 0 ? Json(nullptr) : Json(opened);
    row["trying"] = false;
    row["state"] =
        i % 3 == 0 ? Json("Version " + std::to_string(i) + " · on Velmo Cloud") : Json(nullptr);
    rows.push_back(std::move(row));
  }
  return rows;
}

// In every page of the window, before its own scripts: the time, since the
// navigation began, of the frame after the 200th row came.
constexpr const char* start_watch = R"JS((() => {
  const rows = document.getElementsByClassName('vs-row');
  const done = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    window.__startPainted = { at: performance.now(), origin: performance.timeOrigin };
  }));
  if (rows.length >= 200) return done();
  const watch = new MutationObserver(() => {
    if (rows.length >= 200) { watch.disconnect(); done(); }
  });
  watch.observe(document, { childList: true, subtree: true });
})();)JS";

double last_origin = 0;

// Loads a page by `load` (on the loop) and gives the page's time in ms.
template <class Load>
double start_time_of(Load load) {
  start_on_loop([&] { load(WEBKIT_WEB_VIEW(start_shell->webview(start_label))); });
  for (int i = 0; i < 20000; ++i) {
    Json got = start_run("return window.__startPainted || null;");
    if (got.is_object() && got["origin"].get<double>() != last_origin) {
      last_origin = got["origin"].get<double>();
      return got["at"].get<double>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

std::string start_static_page;

void start_bench(benchmark::State& state, bool drawn) {
  std::vector<double> all;
  for (auto _ : state) {
    double ms = start_time_of([&](WebKitWebView* view) {
      if (drawn) {
        webkit_web_view_load_uri(view, "velmo://studio/index.html");
      } else {
        webkit_web_view_load_html(view, start_static_page.c_str(), "velmo://studio/static.html");
      }
    });
    if (ms < 0) {
      state.SkipWithError("the page never showed its rows");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
    all.push_back(ms);
  }
  // The median beside the mean: a frame missed now and then moves the mean.
  std::sort(all.begin(), all.end());
  if (!all.empty()) state.counters["p50_ms"] = all[all.size() / 2];
}

void BM_StartScreenDraws200Rows(benchmark::State& state) {
  start_bench(state, true);
}
BENCHMARK(BM_StartScreenDraws200Rows)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_StaticPageOf200Rows(benchmark::State& state) {
  start_bench(state, false);
}
BENCHMARK(BM_StaticPageOf200Rows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

bool start_setup() {
  static const Json list = start_list();
  start_shell->on_command([](const desktop::shell::Command& c, desktop::shell::Reply reply) {
    if (c.name == "list_apps") {
      reply.ok(list);
    } else if (c.name == "splash") {
      reply.ok(false);
    } else if (c.name == "account_summary") {
      reply.ok(Json{
          {"user", nullptr}, {"unreachable", nullptr}, {"update", nullptr}, {"claudeCode", true}});
    } else {
      return false;
    }
    return true;
  });
  start_on_loop([] {
    auto spec =
        desktop::shell::WindowSpec::studio(start_label, "index.html", "Velmo Studio", {840, 560});
    (void)start_shell->open(spec);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(
        WEBKIT_WEB_VIEW(start_shell->webview(start_label)));
    WebKitUserScript* script =
        webkit_user_script_new(start_watch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  });
  // The drawn page once, for the static page's markup.
  if (start_time_of([](WebKitWebView* view) {
        webkit_web_view_load_uri(view, "velmo://studio/index.html");
      }) < 0) {
    return false;
  }
  Json markup = start_run(
      "const d = document.documentElement.cloneNode(true);"
      "for (const s of d.querySelectorAll('script')) s.remove();"
      "return '<!doctype html>' + d.outerHTML;");
  if (!markup.is_string()) return false;
  start_static_page = markup.get<std::string>();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  desktop::shell::Config config = desktop::shell::configured();
  config.windows.clear();
  auto made = desktop::shell::GtkShell::make(argc, argv, config);
  if (!made.ok()) {
    std::fprintf(stderr, "no display: %s\n", made.error().c_str());
    return 1;
  }
  start_shell = std::move(made).value();
  std::thread runner;
  int status = 0;
  start_shell->on_run([&](desktop::shell::RunEvent e) {
    if (e != desktop::shell::RunEvent::ready) return;
    runner = std::thread([&] {
      if (start_setup()) {
        benchmark::RunSpecifiedBenchmarks();
      } else {
        std::fprintf(stderr, "the start screen never showed its rows\n");
        status = 1;
      }
      start_shell->post([&] { start_shell->quit(status); });
    });
  });
  int rc = start_shell->run();
  if (runner.joinable()) runner.join();
  benchmark::Shutdown();
  return rc != 0 ? rc : status;
}
