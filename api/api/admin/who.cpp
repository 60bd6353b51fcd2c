// Who calls, who used the app, and the roles it gives.

#include "api/admin/common.hpp"
#include "api/admin/routes.hpp"
#include "api/signin/caller.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/time.hpp"

namespace api::admin {

namespace vc = velmo_core;
using common::answer;
using vc::json::Value;

namespace {

// Keeps absence and emptiness apart: no text becomes JSON null, while an empty string stays an
// empty string.
Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// Without a user the whole value is null; with one, email and name can each still be null on their
// own.
Value user_or_null(const std::optional<vc::store::User>& user) {
  if (!user) return nullptr;
  Value out = Value::object();
  out["id"] = user->id;
  out["email"] = text_or_null(user->email);
  out["name"] = text_or_null(user->name);
  return out;
}

// Where the console administers this app: its origin, "/admin/apps/" and
// the app's id there.
std::optional<std::string> console_admin_page(const AppState& state) {
  auto origin = console_origin(state);
  // Without a console origin there is no page, and the callers choose what follows: me sends null,
  // admin_page its local path.
  if (!origin) return std::nullopt;
  return *origin + "/admin/apps/" + state.identities->verifier.audience();
}

// True only for a cookie that is present and that the verifier calls expired at the current
// second. Without identities or a cookie it is false, and me goes on to its ordinary path.
bool cookie_expired(const AppState& state, const http::Headers& headers) {
  if (!state.identities) return false;
  auto token = signin::cookie(headers);
  if (!token) return false;
  return state.identities->verifier.expired(*token,
                                            static_cast<std::int64_t>(vc::time::now_seconds()));
}

}  // namespace

http::Task<http::Response> me(std::shared_ptr<AppState> state, http::Request& request) {
  const auto& ids = state->identities;
  const Value sign_in = ids ? text_or_null(ids->console) : Value(nullptr);
  // An expired sign-in is an answer here, not a refusal: the page shows its
  // sign-in again.
  if (cookie_expired(*state, request.headers)) {
    // Built before any request context exists, because a context that can't be made ends the call
    // with a failure. This short answer has no console or adminPage member, unlike the full one
    // below.
    Value out = Value::object();
    out["user"] = nullptr;
    out["roles"] = Value::array();
    out["admin"] = false;
    out["developer"] = false;
    out["signIn"] = sign_in;
    out["signOut"] = true;
    out["preview"] = false;
    out["expired"] = true;
    co_return answer(200, out);
  }
  auto making = data::Request::create(state, request.headers);
  auto context = co_await std::move(making);
  if (!context) co_return data::failure(std::move(context.error()));
  const bool developer = context->policy->developer();
  bool is_admin = developer;
  // A developer policy already counts as admin, so administers is asked only for other callers.
  if (!is_admin) {
    auto asking = administers(*context);
    auto said = co_await std::move(asking);
    // A failed check counts as not admin and the answer is still 200.
    is_admin = said && *said;
  }
  Value out = Value::object();
  out["user"] = user_or_null(context->caller.user);
  out["roles"] = vc::permissions::effective_roles(*context->model, context->caller);
  out["admin"] = is_admin;
  out["developer"] = developer;
  out["signIn"] = sign_in;
  out["signOut"] = ids.has_value() && context->caller.user.has_value();
  // developer comes from this request's policy, preview from the one held in the app state, so the
  // two can differ.
  out["preview"] = state->policy && state->policy->developer();
  out["expired"] = false;
  out["console"] = text_or_null(console_origin(*state));
  // The console origin goes to every caller, the app's page in it to admins only.
  out["adminPage"] = is_admin ? text_or_null(console_admin_page(*state)) : Value(nullptr);
  co_return answer(200, out);
}

// The guard runs first, so the store isn't queried for a caller it refuses. A refusal and a failed
// query both leave through data::failure.
http::Task<http::Response> people(std::shared_ptr<AppState> state, http::Request& request) {
  auto guarding = admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  auto work = [](vc::store::Store& store, const vc::store::Actor&) { return store.people(); };
  auto running = std::move(*context).run(std::move(work));
  auto found = co_await std::move(running);
  if (!found) co_return data::failure(std::move(found.error()));
  Value list = Value::array();
  for (const auto& p : *found) list.push_back(vc::store::assignments::to_json(p));
  Value out = Value::object();
  out["people"] = std::move(list);
  out["console"] = text_or_null(console_origin(*state));
  co_return answer(200, out);
}

http::Response admin_page(const AppState& state) {
  // 303 makes the browser fetch the target with GET, whatever method brought it here.
  http::Response res(303);
  res.headers.set("location", console_admin_page(state).value_or("/__velmo/admin"));
  return res;
}

http::Task<http::Response> roles(std::shared_ptr<AppState> state, http::Request& request) {
  // This refusal comes before the admin guard, so it doesn't depend on who is calling.
  if (auto refused = managed_elsewhere(*state)) co_return std::move(*refused);
  auto guarding = admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  Value list = Value::array();
  for (const auto& [name, role] : context->model->roles) {
    // Roles flagged scripts_only stay out of the list; a role without a label stays in, with a
    // null label.
    if (role.scripts_only) continue;
    Value one = Value::object();
    one["name"] = name;
    one["label"] = text_or_null(role.label);
    one["admin"] = role.admin;
    list.push_back(std::move(one));
  }
  Value out = Value::object();
  out["roles"] = std::move(list);
  co_return answer(200, out);
}

}  // namespace api::admin
