/*
 * Makes the whole app into one downloadable database file and answers the route that hands it out.
 * The route's job runs on the pool: it rebuilds the caller's context from copied headers, turns
 * away anyone but the developer, then has the context run `app_file`, which audits, snapshots and
 * reads the copy back. The bytes return to the coroutine, which wraps them with `attachment` under
 * a name cleaned by `app_file_name`.
 */
#include "api/exchange/app_file.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "api/data/failure.hpp"
#include "api/data/pool.hpp"
#include "api/data/request.hpp"
#include "api/exchange/export.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace api::exchange {

namespace vc = velmo_core;
using vc::store::Error;

namespace {

// One UTF-8 sequence from `at`; ill-formed bytes count one by one.
std::size_t sequence_length(std::string_view s, std::size_t at) {
  const auto u = static_cast<unsigned char>(s[at]);
  // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3, 0xF0 means 4. A stray continuation
  // byte such as 0x85 falls through to 1.
  std::size_t n = u < 0x80 ? 1 : u >= 0xf0 ? 4 : u >= 0xe0 ? 3 : u >= 0xc0 ? 2 : 1;
  // A sequence cut short by the end counts as one byte, which also keeps the loop below inside the
  // text.
  if (at + n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[at + i]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

// C1 controls are U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
bool control_at(std::string_view s, std::size_t at, std::size_t n) {
  const auto u = static_cast<unsigned char>(s[at]);
  if (n == 1) return u < 0x20 || u == 0x7f;
  // The second byte needs no lower bound: a length of 2 already means it is a continuation byte,
  // at least 0x80.
  return n == 2 && u == 0xc2 && static_cast<unsigned char>(s[at + 1]) <= 0x9f;
}

}  // namespace

std::string app_file_name(std::string_view app_name) {
  const std::string valid = vc::text::valid_or_replaced(app_name);
  std::string_view s = valid;
  std::string kept;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t n = sequence_length(s, at);
    const bool reserved =
        n == 1 && std::string_view("/\\:*?\"<>|").find(s[at]) != std::string_view::npos;
    if (!reserved && !control_at(s, at, n)) kept.append(s.substr(at, n));
    at += n;
  }
  std::string out(vc::text::trim(kept));
  return out.empty() ? std::string("app") : out;
}

vc::store::Outcome<std::string> app_file(vc::store::Store& store, const vc::store::Actor& actor) {
  // Comes before the copy, so an export whose audit fails is not made.
  VELMO_CHECK(store.audit_app_export(actor.policy, actor.caller, actor.via));
  auto folder = vc::files::TempFolder::make("velmo-export-");
  if (!folder) return vc::err(Error::internal(std::move(folder.error())));
  const auto copy = folder->path() / "app.velmodb";
  VELMO_CHECK(store.snapshot_without_secrets(copy));
  // The copy lies inside `folder`, so its bytes must be in memory before `folder` goes out of
  // scope.
  auto bytes = vc::files::read_plain(copy);
  if (!bytes) return vc::err(Error::internal(std::move(bytes.error())));
  return std::move(*bytes);
}

http::Task<http::Response> export_app(std::shared_ptr<AppState> state, http::Request& request) {
  struct Copied {
    std::string bytes;
    std::string name;
  };
  auto job = [state, headers = request.headers]() mutable -> vc::store::Outcome<Copied> {
    auto context = data::Request::create_now(state, headers);
    if (!context) return vc::err(std::move(context.error()));
    if (!context->policy->developer()) {
      return vc::err(Error::denied(
          "only the app's developer exports it, with its data: in Velmo Studio, File → Save a "
          "copy…"));
    }
    // Must be set before `run_now` takes the context: `app_file` passes the actor's `via` to the
    // audit.
    context->via = vc::store::Via::export_;
    Copied out;
    out.name = fmt::format("{}.{}", app_file_name(context->model->app.name), "velmodb");
    std::optional<std::string> user_id;
    // Copied out now, because `run_now` consumes the context and the log entry below still needs
    // the id.
    if (context->caller.user) user_id = context->caller.user->id;
    VELMO_TRY(out.bytes, std::move(*context).run_now(app_file));
    state->log(vc::logs::Entry(vc::logs::Level::info, vc::logs::Kind::admin,
                               "exported the app, with its data")
                   .user(user_id ? std::optional<std::string_view>(*user_id) : std::nullopt));
    return out;
  };
  auto running = data::on_pool(std::move(job));
  auto copied = co_await std::move(running);
  if (!copied) co_return data::failure(std::move(copied.error()));
  co_return attachment(std::move(copied->bytes), "application/vnd.sqlite3", copied->name);
}

}  // namespace api::exchange
