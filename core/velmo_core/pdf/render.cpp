/*
 * Carries one script request from its JSON arguments to a finished file in a single coroutine.
 * Each step feeds the next: the parsed request, the template's path, the resolved target, a turn,
 * the typeset bytes, the replaced file, then the log entry and the reply. Work that blocks goes
 * through `runtime::blocking`, so its result has two layers: an outer failure becomes an internal
 * error, while an inner one is the step's own. The waits for a turn and for the typeset bytes each
 * race a timer, and a timer that wins ends the call.
 */
#include "velmo_core/pdf/render.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "velmo_core/files.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/pdf/worker.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::json {
void Read<builtins::pdf::Request>::read(Reader& r, builtins::pdf::Request& out) {
  r.record("Request", Unknown::refuse, required("template", out.template_name),
           defaulted("data", out.data), required("to", out.to));
}
}  // namespace velmo_core::json

namespace velmo_core::builtins::pdf {

namespace asio = boost::asio;

namespace {

using store::Code;
using store::Error;

// The runtime's clock converts the span before the timer is set. `redirect_error` puts the timer's
// error in `ec`, which nothing reads, so an aborted timer isn't thrown out of this wait.
runtime::Task<void> wait_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(runtime::Runtime::of(co_await asio::this_coro::executor).clock().span(d));
  boost::system::error_code ec;
  auto op = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
}

}  // namespace

runtime::Task<store::Outcome<json::Value>> pdf_render(const Call& call, std::string arguments,
                                                      Waits waits, Turns* turns) {
  auto read = json::from_text<Request>(arguments);
  if (!read) co_return err(Error::invalid("the PDF: " + read.error().text()));
  Request request = std::move(*read);
  auto path = template_path(request.template_name);
  if (!path) co_return err(std::move(path).error());
  std::string name = *path;
  auto paths = call.paths;
  std::string to = request.to;
  // A run without file areas is refused by the resolver's own words.
  auto resolving = runtime::blocking(
      [paths, to] { return paths ? paths->resolve(to, true) : Paths{}.resolve(to, true); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return err(Error::internal(resolved.error().text));
  if (!*resolved) co_return err(std::move(*resolved).error());
  files::Target target = **resolved;
  // `extension` lower-cases, so "Quote.PDF" passes. The resolver has already answered by now, so a
  // path it refuses is reported in its words first.
  if (extension(request.to) != "pdf")
    co_return err(Error::invalid(request.to + ": pdf.render writes .pdf files"));
  // Measured on the value written out again, not on the arguments as they came; exactly 4,194,304
  // bytes still pass.
  if (json::dump(request.data).size() > kMaxData) {
    co_return err(Error(Code::resource_exhausted, "a template's data is 4 MB at most"));
  }
  // Taken before the wait for a turn, so the logged duration includes the time spent queueing.
  auto began = std::chrono::steady_clock::now();
  Turns& bound = turns ? *turns : TURNS();
  std::string app = call.store ? call.store->path().string() : std::string();
  // `turn` takes the app's single permit first and a shared one second, so a call queued behind
  // its own app holds no shared place.
  auto taking = runtime::first_of(turn(bound, app), wait_for(waits.turn));
  auto taken = co_await std::move(taking);
  if (taken.index() == 1) {
    co_return err(
        Error(Code::unavailable, "the server is typesetting other PDFs: try again in a moment"));
  }
  // Kept in the coroutine's frame to the end of the call, so the file is also written under the
  // turn.
  Pair held = std::move(std::get<0>(taken));

  auto store = call.store;
  auto deadline = waits.typeset;
  // The job owns what it uses and refers to nothing in the coroutine's frame. It is mutable
  // because it moves `data` out, so it can run only once.
  auto blocking_part = [store, name, data = std::move(request.data),
                        deadline]() mutable -> store::Outcome<Rendered> {
    if (!store) return err(Error::not_found(name + ": the app has no such template"));
    auto definition = store->definition();
    if (!definition) return err(std::move(definition).error());
    Files files = templates(std::move(definition->files));
    if (!files.count(name)) return err(Error::not_found(name + ": the app has no such template"));
    Bounded done = typeset_bounded(std::move(files), name, std::move(data), deadline);
    if (auto* stopped = std::get_if<Stopped>(&done)) return err(stopped->error(name));
    auto& typeset = std::get<Typeset>(done);
    if (auto* problems = std::get_if<Problems>(&typeset.outcome))
      return err(Error::invalid(say(*problems)));
    return std::move(std::get<Rendered>(typeset.outcome));
  };
  // This timer also spans the definition read. By default it allows 35 s against the worker's 30,
  // so the worker's own deadline normally reports first.
  auto typesetting =
      runtime::first_of(runtime::blocking(std::move(blocking_part)), wait_for(waits.answer));
  auto answered = co_await std::move(typesetting);
  if (answered.index() == 1) {
    co_return err(Error(
        Code::resource_exhausted,
        name + " took longer than " + std::to_string(waits.typeset.count()) + "s to typeset"));
  }
  auto ran = std::move(std::get<0>(answered));
  if (!ran) co_return err(Error::internal(ran.error().text));
  if (!*ran) co_return err(std::move(*ran).error());
  Rendered rendered = std::move(**ran);

  // The bytes are copied because their count is logged later. A failed write returns before
  // `commit`, the step that puts the new file in place.
  auto writing = runtime::blocking([target, bytes = rendered.pdf]() -> Result<void, files::Failed> {
    VELMO_TRY(auto replacement, files::Replacement::open(target));
    if (auto done = replacement.write(bytes); !done)
      return err(files::Failed{files::Failed::Why::system, 0, std::move(done).error()});
    return replacement.commit();
  });
  auto written = co_await std::move(writing);
  if (!written) co_return err(Error::internal(request.to + ": " + written.error().text));
  if (!*written) {
    files::Failed failed = std::move(*written).error();
    if (failed.why == files::Failed::Why::refused)
      co_return err(Error::denied(std::move(failed.words)));
    co_return err(Error::internal(request.to + ": " + failed.words));
  }

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  began);
  // The size and duration go only to the log; the script gets the page count and the path as it
  // wrote it, not the resolved target.
  json::Value details = json::Value::object();
  details["function"] = "pdf.render";
  details["template"] = name;
  details["path"] = request.to;
  details["pages"] = rendered.pages;
  details["bytes"] = rendered.pdf.size();
  details["durationMs"] = ms.count();
  call.log(
      logs::Entry(logs::Level::info, logs::Kind::service, "pdf.render " + name).details(details));
  json::Value value = json::Value::object();
  value["path"] = request.to;
  value["pages"] = rendered.pages;
  co_return value;
}

}  // namespace velmo_core::builtins::pdf

namespace velmo_core::builtins {

// `pdf_render` holds this Call by reference up to its log entry, so the Call must outlive the
// task.
runtime::Task<store::Outcome<json::Value>> Call::pdf_render(std::string arguments) const {
  co_return co_await pdf::pdf_render(*this, std::move(arguments));
}

}  // namespace velmo_core::builtins
