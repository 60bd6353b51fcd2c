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

#include <sys/wait.h>
#include <unistd.h>

// Declared by hand because the function comes from the generated resource bundle, which is C code,
// hence the C linkage.
extern "C" GResource* velmo_studio_pages_get_resource(void);

namespace {

namespace rt = velmo_core::runtime;
namespace asio = boost::asio;
using desktop::shell::Json;
using Clock = std::chrono::steady_clock;

// Set in main before the loop and the benchmark thread start, then used from both.
std::shared_ptr<desktop::shell::GtkShell> bench_shell;
constexpr int hops_per_round = 1000;

// Runs `fn` on the GTK loop and waits for it (from the benchmark thread).
template <class F>
auto bench_on_loop(F fn) {
  using R = decltype(fn());
  // The promise sits on this stack frame and the job refers to it, which holds because get() below
  // waits. The caller must not be the loop thread.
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

// Sorts the samples in place and picks by index. Five rounds of 1,000 hops give 5,000 samples, so
// p50 is element 2500 and p99 element 4950. The list must not be empty.
void bench_percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// 1,000 hops to the main thread and back, each awaited by a runtime task.
void BM_OnMainHop(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    // The coroutine reaches its captures through this closure, so the closure has to outlive it.
    // It is a named local and block_on waits for the task, which keeps that true.
    auto round = [&]() -> rt::Task<void> {
      for (int i = 0; i < hops_per_round; ++i) {
        auto t0 = Clock::now();
        // The returned 1 makes the hop carry a value back, not just a wake-up.
        co_await desktop::shell::on_main(*bench_shell, [] { return 1; });
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    };
    (void)rt::block_on(rt::shared(), round());
  }
  bench_percentiles(state, us);
}
// A fixed number of iterations keeps the sample count, and so the percentiles, comparable with
// BM_BareInvokeHop.
BENCHMARK(BM_OnMainHop)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same hops with nothing but g_main_context_invoke_full and a post back.
void BM_BareInvokeHop(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    auto round = [&]() -> rt::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < hops_per_round; ++i) {
        auto t0 = Clock::now();
        // Starts the operation: it receives the handler that resumes the coroutine and must see to
        // it that the handler is called once.
        auto init = [ex](auto handler) {
          using H = decltype(handler);
          struct Job {
            H handler;
            asio::any_io_executor ex;
          };
          // On the heap because the hop outlives this call. GLib deletes it through the destroy
          // function given last, after the callback has run.
          auto* job = new Job{std::move(handler), ex};
          // The null context is the default one. The GTK loop on the main thread owns it, so from
          // a runtime thread the callback is queued there, not run in place.
          g_main_context_invoke_full(
              nullptr, G_PRIORITY_DEFAULT,
              [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                // Resuming through the coroutine's own executor brings it back to the runtime.
                // Calling the handler here would go on with the coroutine on the GTK thread.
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
  // Runs the body in the page with `value` set to the number of calls, and waits for the number it
  // returns. A script error or an answer that is not a number becomes -1, which callers treat as
  // failure.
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
    // From milliseconds per loop to seconds per command: a loop of 40 ms gives 40 / 1000 / 200 =
    // 0.0002 s, reported as 200 us. The hop that starts the script is not in it, since the page
    // reads its own clock.
    state.SetIterationTime(ms / 1000.0 / calls);
  }
}

// "ping" is answered inside the command handler itself, so this is the shortest way through the
// shell.
void BM_CommandAtOnce(benchmark::State& state) {
  bench_commands(state,
                 "const t0 = performance.now();"
                 "for (let i = 0; i < value; ++i) await velmo.invoke('ping', { i });"
                 "return performance.now() - t0;");
}
BENCHMARK(BM_CommandAtOnce)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

// "ping_task" replies from a job on the runtime, so the difference from "ping" is the cost of
// leaving the GTK thread and coming back.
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

// Exec to the first painted frame of the start page: the shell beside a
// bare GTK and WebKitGTK program that shows the same page from the same
// bundle. Each start is a child process of this program (its own modes).
double bench_exec_to_paint(const char* mode) {
  // Starts this program again in the given mode and gives the seconds until it prints "painted",
  // or -1 if it ends without doing so.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Taken before the fork, so process creation and loading count as well.
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe. Other threads are running in the parent, so
    // the child does nothing but a few system calls before it is replaced.
    dup2(fds[1], 1);
    close(fds[0]);
    execl("/proc/self/exe", "desktop_shell_bench", mode, static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit leaves out the exit handlers and the buffered output
    // copied from the parent.
    _exit(127);
  }
  // With the parent's write end still open, read would never report the end of the pipe when a
  // child dies without painting.
  close(fds[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  // The word may arrive split over two reads, so the search covers all the text received so far.
  while (got.find("painted") == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Taken before waiting for the child, so its exit is not counted.
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got.find("painted") == std::string::npos ? -1 : s;
}

void bench_paint(benchmark::State& state, const char* mode) {
  for (auto _ : state) {
    double s = bench_exec_to_paint(mode);
    if (s < 0) {
      state.SkipWithError("the child painted nothing");
      return;
    }
    state.SetIterationTime(s);
  }
}
void BM_ExecToPaintShell(benchmark::State& state) {
  bench_paint(state, "--paint-shell");
}
BENCHMARK(BM_ExecToPaintShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_ExecToPaintBare(benchmark::State& state) {
  bench_paint(state, "--paint-bare");
}
BENCHMARK(BM_ExecToPaintBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// After the page has loaded, the next frame the window draws.
void bench_say_painted_after_load(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // The signal comes for each stage of a load, and only the last one matters here.
        if (event != WEBKIT_LOAD_FINISHED) return;
        // A widget has a frame clock only once it is realized, so the window must be shown before
        // the load finishes.
        GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(data));
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) {
                           printf("painted\n");
                           // Standard output is a pipe here and therefore buffered, and _exit does
                           // not flush it. Without this line the parent would never see the word.
                           fflush(stdout);
                           _exit(0);
                         }),
                         nullptr);
        // Asks for a new frame, since a window with nothing to redraw might not paint again after
        // the load.
        gtk_widget_queue_draw(GTK_WIDGET(data));
      }),
      window);
}

int bench_paint_shell(int argc, char** argv) {
  auto made = desktop::shell::GtkShell::make(argc, argv);
  if (!made.ok()) return 1;
  auto shell = std::move(made).value();
  // The window can be shown and its web view reached only once the shell reports that it is ready.
  shell->on_run([&](desktop::shell::RunEvent e) {
    if (e != desktop::shell::RunEvent::ready) return;
    (void)shell->show("main");
    bench_say_painted_after_load(shell->widget("main"), WEBKIT_WEB_VIEW(shell->webview("main")));
  });
  return shell->run();
}

int bench_paint_bare(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Referring to the bundle links it into the program. The scheme handler below then finds the
  // pages by their resource path.
  static GResource* pages = velmo_studio_pages_get_resource();
  (void)pages;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(
      context, "velmo",
      [](WebKitURISchemeRequest* request, gpointer) {
        std::string name =
            std::string("/io/tarvesk/velmo/studio") + webkit_uri_scheme_request_get_path(request);
        GInputStream* stream =
            g_resources_open_stream(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        // A length of -1 tells WebKit that the size is unknown. The length test in the next
        // argument keeps size() - 4 from wrapping around on a short name.
        webkit_uri_scheme_request_finish(
            request, stream, -1,
            name.size() > 4 && name.substr(name.size() - 4) == ".css" ? "text/css" : "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 840, 560);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Connected before the load begins, so its end cannot be missed.
  bench_say_painted_after_load(window, WEBKIT_WEB_VIEW(view));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "velmo://studio/index.html");
  gtk_widget_show_all(window);
  // Does not return in a normal run: the paint handler ends the process.
  gtk_main();
  return 0;
}

void bench_setup_page() {
  bench_shell->on_command([](const desktop::shell::Command& c, desktop::shell::Reply reply) {
    if (c.name == "ping") {
      reply.ok(c.args);
      return true;
    }
    if (c.name == "ping_task") {
      // The closure holds copies of the reply and the arguments, because the command is only a
      // reference and the handler has returned by the time this runs.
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
    // The null world name means the page's own script world, where the benchmark's loop looks the
    // handler up.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                       gchar* text = jsc_value_to_string(message);
                       // Parsed without exceptions. Bad text gives a value that is not an object,
                       // and the answer then carries null.
                       Json got = Json::parse(text, nullptr, false);
                       g_free(text);
                       Json answer = Json::object();
                       answer["ok"] = got.is_object() ? got["args"] : Json(nullptr);
                       std::string out = velmo_core::json::dump(answer);
                       JSCValue* v =
                           jsc_value_new_string(jsc_value_get_context(message), out.c_str());
                       // The reply keeps its own reference to the value, so the local one is
                       // released right after.
                       webkit_script_message_reply_return_value(reply, v);
                       g_object_unref(v);
                       return TRUE;
                     }),
                     nullptr);
  });
  // Until the page and its glue are there.
  for (int i = 0; i < 3000; ++i) {
    // Each try asks the page whether `velmo` exists. With 3,000 tries and 10 ms between them, it
    // waits at least 30 s before giving up.
    if (bench_page_loop("bench", "return typeof velmo === 'object' ? 1 : -1;", 0) == 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are handled before the benchmark library or a second shell is set up, so a
  // child's start contains only what it is meant to show.
  if (argc == 2 && std::string(argv[1]) == "--paint-shell") return bench_paint_shell(argc, argv);
  if (argc == 2 && std::string(argv[1]) == "--paint-bare") return bench_paint_bare(argc, argv);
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
    // Preparing the page waits for jobs on the loop, so it has to happen on this thread and not in
    // the ready handler, which runs on the loop.
    runner = std::thread([] {
      bench_setup_page();
      benchmark::RunSpecifiedBenchmarks();
      bench_shell->post([] { bench_shell->quit(0); });
    });
  });
  int status = bench_shell->run();
  // run() returns after the quit job, which the runner posts as its last act, so this wait is
  // short.
  runner.join();
  benchmark::Shutdown();
  return status;
}
