/*
 * Serves the admin routes for the app's backups, its database file and its run log. Each handler
 * passes the admin guard before it touches the backups, the records or the log. Restore and undo
 * answer 202 at once and leave the work to a detached coroutine, which writes the outcome to the
 * run log; the other routes wait for their result and send it. The time helpers check a restore's
 * timestamp and bring the bounds of a log search into the form in which the log writes its times.
 */
#include "api/backups/backups.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/admin/common.hpp"
#include "api/admin/guards.hpp"
#include "api/data/failure.hpp"
#include "api/data/pool.hpp"
#include "api/exchange/app_file.hpp"
#include "api/exchange/export.hpp"
#include "api/signin/caller.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/text.hpp"

namespace api::backups {

namespace asio = boost::asio;
namespace vc = velmo_core;
using vc::json::Value;
using vc::store::Error;

namespace {

constexpr std::string_view no_backups_hook =
    "this server keeps no backups of the app: on Velmo Cloud its engine does";

vc::logs::Entry backup_entry(vc::logs::Level level, std::string_view message,
                             const std::optional<std::string>& user_id) {
  std::optional<std::string_view> user;
  if (user_id) user = *user_id;
  return vc::logs::Entry(level, vc::logs::Kind::admin, message).user(user);
}

// `work` stays in this coroutine's frame until the end, so whatever it captured, such as the hook
// and the timestamp, outlives the task it returns. The outcome is added to the message: "undid the
// app's last restore" is logged as "undid the app's last restore: done", or with ": failed, " and
// the error text.
http::Task<void> run_later(std::shared_ptr<AppState> state, std::string message,
                           std::optional<std::string> user_id, Work work) {
  auto working = work();
  auto done = co_await std::move(working);
  if (done) {
    state->log(backup_entry(vc::logs::Level::info, message + ": done", user_id));
  } else {
    state->log(
        backup_entry(vc::logs::Level::error, message + ": failed, " + done.error(), user_id));
  }
}

// Reads exactly `n` digits from `at`, with no sign or space allowed, and is false when the text
// ends too soon. In "2026-11-16", `at` 5 and `n` 2 give 1, then 11. After a false, `out` may hold
// a partial number.
bool rfc_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, since it indexes the table; `rfc3339` tests that earlier in the same
// condition. February has 29 days in 2024 and 2000, but 28 in 1900, which 100 divides and 400 does
// not.
int rfc_days_in(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The body's `confirm` held against the app's name, both trimmed, case kept.
vc::store::Outcome<void> backup_confirmed(const data::Request& context, std::string_view confirm) {
  const auto& name = context.model->app.name;
  if (vc::text::trim(confirm) == vc::text::trim(name)) return {};
  return vc::err(Error::invalid("type the app's name, \"" + name + "\", to confirm"));
}

// Awaits the admin guard, for handlers that answer its refusal at once.
http::Task<vc::Result<data::Request, http::Response>> backup_guarded(
    std::shared_ptr<AppState> state, const http::Headers& headers) {
  auto guarding = admin::admin(std::move(state), headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return vc::err(data::failure(std::move(context.error())));
  co_return std::move(*context);
}

}  // namespace

bool rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test comes before the first direct index, and 19 characters cover every fixed
  // position up to the seconds. The order of these conditions is therefore part of the check.
  if (!rfc_digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !rfc_digits(s, 5, 2, month) ||
      s[7] != '-' || !rfc_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !rfc_digits(s, 11, 2, hour) || s[13] != ':' || !rfc_digits(s, 14, 2, minute) ||
      s[16] != ':' || !rfc_digits(s, 17, 2, second)) {
    return false;
  }
  // Second 60 is let through for leap seconds, at any minute of any day.
  if (month < 1 || month > 12 || day < 1 || day > rfc_days_in(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  // Position 19 follows the seconds. In "2026-11-16T09:30:00.5Z" the dot is there, the digits run
  // from 20 to 21, and "Z" is left as the offset.
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t first = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A dot must be followed by at least one digit.
    if (at == first) return false;
  }
  // An offset is required: with nothing left, the view is empty and fails the length test.
  // "+02:00" passes, while "+0200" is one character short.
  std::string_view offset = s.substr(at);
  if (offset == "Z" || offset == "z") return true;
  int oh, om;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') &&
         rfc_digits(offset, 1, 2, oh) && offset[3] == ':' && rfc_digits(offset, 4, 2, om) &&
         oh <= 23 && om <= 59;
}

// Turns "2026-11-16T09:30:00Z" into "2026-11-16T09:30:00.000Z". A bound of another shape, such as
// one with a numeric offset, a fraction or a small "t", is returned unchanged, and so is text that
// is no time.
std::string log_time(std::string bound) {
  // The log writes every time to the millisecond: a bound without them
  // compares after the same second's entries ("…:00Z" > "…:00.123Z").
  if (bound.size() == 20 && bound[19] == 'Z' && rfc3339(bound) && bound[10] == 'T') {
    bound.insert(19, ".000");
  }
  return bound;
}

Value without_trace(vc::logs::Entry entry) {
  Value out;
  vc::logs::to_json(out, entry);
  // Takes away only the `trace` directly under `details`; the other details stay, and `details`
  // that is not an object is left as it is.
  if (auto it = out.find("details"); it != out.end() && it->is_object()) it->erase("trace");
  return out;
}

// Everything is moved into the coroutine's frame, so the work does not depend on the request that
// asked for it. Nobody awaits a detached coroutine, which is why `run_later` reports to the log.
void later(asio::any_io_executor ex, std::shared_ptr<AppState> state, std::string message,
           std::optional<std::string> user_id, Work work) {
  asio::co_spawn(
      ex, run_later(std::move(state), std::move(message), std::move(user_id), std::move(work)),
      asio::detached);
}

http::Task<http::Response> points(std::shared_ptr<AppState> state, http::Request& request) {
  auto guarding = backup_guarded(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return std::move(context.error());
  // An app without the hook is a failed precondition; a hook that is there but gives an error is
  // answered as unavailable.
  if (!state->backups) {
    co_return data::failure(
        Error(vc::store::Code::failed_precondition, std::string(no_backups_hook)));
  }
  auto asking = state->backups->points();
  auto found = co_await std::move(asking);
  if (!found) {
    co_return data::failure(Error(vc::store::Code::unavailable, std::move(found.error())));
  }
  co_return admin::common::answer(200, *found);
}

http::Task<http::Response> restore(std::shared_ptr<AppState> state, http::Request& request) {
  auto reading = admin::common::body<Restore>(request);
  auto given = co_await std::move(reading);
  if (!given) co_return data::failure(std::move(given.error()));
  auto guarding = backup_guarded(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return std::move(context.error());
  // The refusal quotes the app's name, and the name comes from the guarded context, so this check
  // has to follow the guard.
  if (auto ok = backup_confirmed(*context, given->confirm); !ok) {
    co_return data::failure(std::move(ok.error()));
  }
  // Checked before anything is logged or started, so a malformed time is refused in the answer
  // itself. Without a timestamp, the hook gets none and the message speaks of the replica's last
  // state.
  if (given->timestamp && !rfc3339(*given->timestamp)) {
    co_return data::failure(
        Error::invalid(*given->timestamp + ": a time in RFC 3339, `2026-11-16T09:30:00Z`"));
  }
  if (!state->backups) {
    co_return data::failure(
        Error(vc::store::Code::failed_precondition, std::string(no_backups_hook)));
  }
  // Built before the timestamp is moved into `work`. The same text begins both log entries of a
  // restore, the one with ": asked" here and the one `run_later` writes at the end.
  std::string message =
      "restored the app to " + given->timestamp.value_or("its replica's last state");
  auto user_id = admin::common::user_id(context->caller);
  state->log(backup_entry(vc::logs::Level::info, message + ": asked", user_id));
  auto hook = state->backups;
  // The closure holds its own share of the hook and its own timestamp, since this handler returns
  // before the work is over.
  Work work = [hook, timestamp = std::move(given->timestamp)]() {
    return hook->restore(timestamp);
  };
  auto ex = co_await asio::this_coro::executor;
  later(ex, state, std::move(message), std::move(user_id), std::move(work));
  // 202 says only that the restore was asked for; whether it succeeded is in the run log.
  co_return admin::common::answer(202, Value{{"restoring", true}});
}

// Follows the same path as `restore`, confirmation by the app's name included, but takes no time.
http::Task<http::Response> undo(std::shared_ptr<AppState> state, http::Request& request) {
  auto reading = admin::common::body<Confirm>(request);
  auto given = co_await std::move(reading);
  if (!given) co_return data::failure(std::move(given.error()));
  auto guarding = backup_guarded(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return std::move(context.error());
  if (auto ok = backup_confirmed(*context, given->confirm); !ok) {
    co_return data::failure(std::move(ok.error()));
  }
  if (!state->backups) {
    co_return data::failure(
        Error(vc::store::Code::failed_precondition, std::string(no_backups_hook)));
  }
  std::string message = "undid the app's last restore";
  auto user_id = admin::common::user_id(context->caller);
  state->log(backup_entry(vc::logs::Level::info, message + ": asked", user_id));
  auto hook = state->backups;
  Work work = [hook]() { return hook->undo(); };
  auto ex = co_await asio::this_coro::executor;
  later(ex, state, std::move(message), std::move(user_id), std::move(work));
  co_return admin::common::answer(202, Value{{"restoring", true}});
}

http::Task<http::Response> file(std::shared_ptr<AppState> state, http::Request& request) {
  // Before the guard: an admin of the app is not enough for every record.
  if (!signin::admin_token_says(*state, request.headers, "owner")) {
    co_return data::failure(
        Error::denied("the app's file, with every record, is its organization's owners' only"));
  }
  // The owner check does not replace the guard, which also yields the context that the copy runs
  // on.
  auto guarding = backup_guarded(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return std::move(context.error());
  // Copied first, because `run` consumes the context and the log entry below still needs the
  // caller.
  auto caller = context->caller;
  auto running = std::move(*context).run(exchange::app_file);
  auto copied = co_await std::move(running);
  if (!copied) co_return data::failure(std::move(copied.error()));
  // Reached only once the copy has succeeded, so a failed download leaves no such entry.
  admin::logged(*state, caller, "downloaded the app's file");
  // An app without an id is downloaded as "app.velmodb".
  co_return exchange::attachment(std::move(*copied), "application/vnd.sqlite3",
                                 state->app_id() + ".velmodb");
}

http::Task<http::Response> logs(std::shared_ptr<AppState> state, http::Request& request) {
  auto query = data::from_query<LogsQuery>(request);
  if (!query) co_return data::failure(Error::invalid(std::move(query.error())));
  auto guarding = backup_guarded(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return std::move(context.error());
  if (!state->logs) {
    co_return data::failure(
        Error(vc::store::Code::failed_precondition, "this server keeps no logs of the app"));
  }
  vc::logs::Search search;
  // An empty `kind` or `level` means no filter, like an absent one; an unknown name is refused
  // rather than ignored.
  if (query->kind && !query->kind->empty()) {
    search.kind = vc::logs::Kind::named(*query->kind);
    if (!search.kind) {
      co_return data::failure(Error::invalid("no kind of logs `" + *query->kind + "`"));
    }
  }
  if (query->level && !query->level->empty()) {
    search.level = vc::logs::Level::named(*query->level);
    if (!search.level) co_return data::failure(Error::invalid("no level `" + *query->level + "`"));
  }
  // 50 when not given, otherwise held between 1 and the log's listing bound. Zero must not get
  // through: an empty result would then count as a full page below, and `back()` would be called
  // on an empty array.
  std::uint32_t limit = query->limit.value_or(50);
  if (limit == 0) limit = 1;
  if (limit > vc::logs::listing_bound) limit = vc::logs::listing_bound;
  search.limit = limit;
  if (query->since) search.since = log_time(std::move(*query->since));
  if (query->until) search.until = log_time(std::move(*query->until));
  search.text = std::move(query->text);
  // The job owns its share of the log and the search, so it borrows nothing from this coroutine
  // while it runs on the pool.
  auto job = [log = state->logs, search = std::move(search)]() -> vc::store::Outcome<Value> {
    auto found = log->search(search);
    if (!found) return vc::err(Error::internal(std::move(found.error())));
    Value entries = Value::array();
    entries.get_ref<Value::array_t&>().reserve(found->size());
    for (auto& e : *found) entries.push_back(without_trace(std::move(e)));
    return entries;
  };
  auto searching = data::on_pool(std::move(job));
  auto entries = co_await std::move(searching);
  if (!entries) co_return data::failure(std::move(entries.error()));
  Value out = Value::object();
  Value next = nullptr;
  // A full page may have more behind it, so `next` is the time of its last entry: 50 entries at
  // limit 50 give the 50th entry's `ts`, 49 give null. Read before the entries are moved into the
  // answer.
  if (entries->size() == limit) next = entries->back()["ts"];
  out["entries"] = std::move(*entries);
  out["next"] = std::move(next);
  co_return admin::common::answer(200, out);
}

http::Router routes(std::shared_ptr<AppState> state) {
  http::Router r;
  // This helper's references last only as long as `routes` runs; the handler stored in the router
  // copies `state`, so the routes keep the app's state alive.
  auto route = [&r, &state](std::string_view method, std::string_view path, auto handler) {
    r.add(method, path,
          [state, handler](http::Request& request) { return handler(state, request); });
  };
  route("GET", "/api/admin/backups", points);
  route("POST", "/api/admin/backups/restore", restore);
  route("POST", "/api/admin/backups/undo", undo);
  route("GET", "/api/admin/backups/file", file);
  route("GET", "/api/admin/logs", logs);
  return r;
}

}  // namespace api::backups
