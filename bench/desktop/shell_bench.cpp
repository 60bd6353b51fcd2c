// The window shell's hops and page commands beside their bare GLib and
// WebKit forms. Needs a display: run under
//   xvfb-run -a -s "-screen 0 1280x800x24" ./desktop_shell_bench
// The GTK loop runs on the main thread; the benchmarks run on a thread of
// their own and hand work to the loop as the desktop's tasks do.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "desktop/shell/gtk.hpp"

namespace {

namespace rt = velmo_core::runtime;
namespace asio = boost::asio;
using desktop::shell::Json;
using Clock = std::chrono::steady_clock;

std::shared_ptr<desktop::shell::GtkShell> bench_shell;
constexpr int hops_per_round = 1000;

// Runs `fn` on the GTK loop and waits for it (from the benchmark thread).
template <class F>
auto bench_on_loop(F fn) {
  using R = decltype(fn());
  std::promise<R> p;
  auto f = p.get_future();
  bench_shell->post([&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return f.get();
}

void bench_percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// 1,000 hops to the main thread and back, each awaited by a runtime task.
void BM_OnMainHop(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    auto round = [&]() -> rt::Task<void> {
      for (int i = 0; i < hops_per_round; ++i) {
        auto t0 = Clock::now();
        co_await desktop::shell::on_main(*bench_shell, [] { return 1; });
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    };
    (void)rt::block_on(rt::shared(), round());
  }
  bench_percentiles(state, us);
}
BENCHMARK(BM_OnMainHop)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same hops with nothing but g_main_context_invoke_full and a post back.
void BM_BareInvokeHop(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    auto round = [&]() -> rt::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < hops_per_round; ++i) {
        auto t0 = Clock::now();
        auto init = [ex](auto handler) {
          using H = decltype(handler);
          struct Job {
            H handler;
            asio::any_io_executor ex;
          };
          auto* job = new Job{std::move(handler), ex};
          g_main_context_invoke_full(
              nullptr, G_PRIORITY_DEFAULT,
              [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                asio::post(j->ex, std::move(j->handler));
                return G_SOURCE_REMOVE;
              },
              job, [](gpointer data) { delete static_cast<Job*>(data); });
        };
        auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init),
                                                                               asio::use_awaitable);
        co_await std::move(op);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    };
    (void)rt::block_on(rt::shared(), round());
  }
  bench_percentiles(state, us);
}
BENCHMARK(BM_BareInvokeHop)->Unit(benchmark::kMillisecond)->Iterations(5);

// Page commands: a loop in the page awaits `calls` answers; its own clock
// gives the time.
double bench_page_loop(const std::string& label, const std::string& body, int calls) {
  std::promise<double> p;
  auto f = p.get_future();
  bench_shell->post([&] {
    bench_shell->call(label, body, Json(calls), [&](desktop::shell::ScriptResult r) {
      p.set_value(r.ok() && r.value().is_number() ? r.value().get<double>() : -1);
    });
  });
  return f.get();
}

void bench_commands(benchmark::State& state, const std::string& body) {
  const int calls = 200;
  for (auto _ : state) {
    double ms = bench_page_loop("bench", body, calls);
    if (ms < 0) {
      state.SkipWithError("the page loop failed");
      return;
    }
    state.SetIterationTime(ms / 1000.0 / calls);
  }
}

void BM_CommandAtOnce(benchmark::State& state) {
  bench_commands(state,
                 "const t0 = performance.now();"
                 "for (let i = 0; i < value; ++i) await velmo.invoke('ping', { i });"
                 "return performance.now() - t0;");
}
BENCHMARK(BM_CommandAtOnce)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

void BM_CommandAsTask(benchmark::State& state) {
  bench_commands(state,
                 "const t0 = performance.now();"
                 "for (let i = 0; i < value; ++i) await velmo.invoke('ping_task', { i });"
                 "return performance.now() - t0;");
}
BENCHMARK(BM_CommandAsTask)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

// A reply handler of WebKit's own in the page's world, answering a string.
void BM_BareReplyHandler(benchmark::State& state) {
  bench_commands(state,
                 "const h = window.webkit.messageHandlers.bare;"
                 "const t0 = performance.now();"
                 "for (let i = 0; i < value; ++i) JSON.parse(await h.postMessage("
                 "JSON.stringify({ name: 'ping', args: { i } })));"
                 "return performance.now() - t0;");
}
BENCHMARK(BM_BareReplyHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

void bench_setup_page() {
  bench_shell->on_command([](const desktop::shell::Command& c, desktop::shell::Reply reply) {
    if (c.name == "ping") {
      reply.ok(c.args);
      return true;
    }
    if (c.name == "ping_task") {
      asio::post(rt::shared().executor(), [reply, args = c.args] { reply.ok(args); });
      return true;
    }
    return false;
  });
  bench_on_loop([] {
    auto spec = desktop::shell::WindowSpec::studio("bench", "index.html", "bench", {480, 360});
    (void)bench_shell->open(spec);
    auto* view = WEBKIT_WEB_VIEW(bench_shell->webview("bench"));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                       gchar* text = jsc_value_to_string(message);
                       Json got = Json::parse(text, nullptr, false);
                       g_free(text);
                       Json answer = Json::object();
                       answer["ok"] = got.is_object() ? got["args"] : Json(nullptr);
                       std::string out = velmo_core::json::dump(answer);
                       JSCValue* v =
                           jsc_value_new_string(jsc_value_get_context(message), out.c_str());
                       webkit_script_message_reply_return_value(reply, v);
                       g_object_unref(v);
                       return TRUE;
                     }),
                     nullptr);
  });
  // Until the page and its glue are there.
  for (int i = 0; i < 3000; ++i) {
    if (bench_page_loop("bench", "return typeof velmo === 'object' ? 1 : -1;", 0) == 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  desktop::shell::Config config = desktop::shell::configured();
  config.windows.clear();
  auto made = desktop::shell::GtkShell::make(argc, argv, config);
  if (!made.ok()) {
    fprintf(stderr, "no display: %s\n", made.error().c_str());
    return 1;
  }
  bench_shell = std::move(made).value();
  std::thread runner;
  bench_shell->on_run([&](desktop::shell::RunEvent e) {
    if (e != desktop::shell::RunEvent::ready) return;
    runner = std::thread([] {
      bench_setup_page();
      benchmark::RunSpecifiedBenchmarks();
      bench_shell->post([] { bench_shell->quit(0); });
    });
  });
  int status = bench_shell->run();
  runner.join();
  benchmark::Shutdown();
  return status;
}
