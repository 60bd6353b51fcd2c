/*
 * Decides whether a request may administer the app, and builds the request context that the route
 * then works with. The functions ending in `_now` do their store reads on the calling thread;
 * their coroutine twins move that work to the pool with `data::on_pool`. `settings_admin` adds one
 * refusal in front of `admin`, which runs `admin_now`, which asks `administers_now` only when
 * neither an admin token nor a developer policy has settled the matter. What counts as an admin
 * depends on `identities->managed`: the caller's roles when it is set, the store otherwise.
 */
#include "api/admin/guards.hpp"

#include "api/data/failure.hpp"
#include "api/data/pool.hpp"
#include "api/signin/caller.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/store/store.hpp"

namespace api::admin {

namespace vc = velmo_core;
using vc::store::Error;
using vc::store::Outcome;

Outcome<bool> administers_now(const data::Request& request) {
  if (!request.caller.user) return false;
  const auto& ids = request.state->identities;
  if (ids && ids->managed) {
    // The console's token says who holds what: the app file's assignments
    // are not the ones that count there.
    for (const auto& name : request.caller.roles) {
      // A role the caller holds but the model doesn't define is passed over. With the roles
      // `ghost` and `boss`, where only `boss` is in the model and is an admin role, the second
      // round answers true.
      const auto* role = request.model->roles.find(name);
      if (role && role->admin) return true;
    }
    return false;
  }
  return request.store->is_admin(*request.model, request.caller.user->id);
}

http::Task<Outcome<bool>> administers(const data::Request& request) {
  if (!request.caller.user) co_return false;
  const auto& ids = request.state->identities;
  // The managed answer needs just the caller's roles and the model, so it is given here without a
  // trip to the pool.
  if (ids && ids->managed) co_return administers_now(request);
  // The job takes its own copies of the id and of the store and model handles, so it holds no
  // reference to `request`.
  auto job = [store = request.store, model = request.model, id = request.caller.user->id]() {
    return store->is_admin(*model, id);
  };
  auto asking = data::on_pool(std::move(job));
  co_return co_await std::move(asking);
}

Outcome<data::Request> admin_now(std::shared_ptr<AppState> state, const http::Headers& headers) {
  // The outer optional says whether there is a token at all, the inner outcome whether it is good.
  // A bad token ends in a refusal and never falls back to the caller's own sign-in.
  if (auto token = signin::admin_token(*state, headers)) {
    if (!*token) {
      return vc::err(
          Error::denied("not Velmo Console's admin token for this app: " + token->error()));
    }
    auto context = data::Request::from_any_site_now(std::move(state), headers);
    if (!context) return context;
    // The console acts as its signed-in person, never with the roles the
    // token lists: those are the console's, not the app's.
    vc::store::Caller console;
    console.user = vc::store::User{(*token)->subject, (*token)->email, (*token)->name};
    context->caller = std::move(console);
    return context;
  }
  auto context = data::Request::create_now(std::move(state), headers);
  if (!context) return context;
  // Tested before the user, so the context can come back without one: code behind this guard must
  // check `caller.user` before it reads it.
  if (context->policy->developer()) return context;
  if (!context->caller.user) return vc::err(Error::denied("sign in as an admin of the app"));
  auto is = administers_now(*context);
  // A failed store read keeps its own error; only a definite no becomes the permission refusal
  // below.
  if (!is) return vc::err(std::move(is.error()));
  if (!*is) return vc::err(Error::denied("only the app's admins manage its roles"));
  return context;
}

http::Task<Outcome<data::Request>> admin(std::shared_ptr<AppState> state, http::Headers headers) {
  // The context and the admin question both read the store: one job.
  auto job = [state = std::move(state), headers = std::move(headers)]() mutable {
    return admin_now(std::move(state), headers);
  };
  auto guarding = data::on_pool(std::move(job));
  co_return co_await std::move(guarding);
}

http::Task<Outcome<data::Request>> settings_admin(std::shared_ptr<AppState> state,
                                                  http::Headers headers) {
  // Only the token's presence counts here. A bad one passes this line and is refused in
  // `admin_now`, with the reason it failed.
  if (state->identities && state->identities->managed && !signin::admin_token(*state, headers)) {
    co_return vc::err(Error::denied(
        "on Velmo Cloud, the app's network, services and secrets are its admin's: in Velmo "
        "Console, on the app's page"));
  }
  auto guarding = admin(std::move(state), std::move(headers));
  co_return co_await std::move(guarding);
}

std::optional<std::string> console_origin(const AppState& state) {
  const auto& ids = state.identities;
  if (!ids || !ids->managed || !ids->console) return std::nullopt;
  auto origin = signin::origin_of(*ids->console);
  if (!origin) return std::nullopt;
  // Copied into a string of its own, so the caller holds no view into the state.
  return std::string(*origin);
}

std::optional<http::Response> managed_elsewhere(const AppState& state) {
  const auto& ids = state.identities;
  if (!ids || !ids->managed) return std::nullopt;
  vc::json::Value body = vc::json::Value::object();
  body["error"] = "on Velmo Cloud, the app's users and their roles are managed in Velmo Console";
  body["code"] = "failed-precondition";
  std::optional<std::string_view> origin;
  if (ids->console) origin = signin::origin_of(*ids->console);
  body["console"] = origin ? vc::json::Value(std::string(*origin)) : vc::json::Value(nullptr);
  auto res = http::Response::json(412, vc::json::dump(body));
  // The marker repeats the code that the body spells as text; the two must change together.
  res.markers.put(guard::Failed{vc::store::Code::failed_precondition});
  return res;
}

void logged(const AppState& state, const vc::store::Caller& caller, std::string_view message) {
  // A view into `caller`, which outlives this call; it stays none for a developer without a user.
  std::optional<std::string_view> user;
  if (caller.user) user = caller.user->id;
  state.log(vc::logs::Entry(vc::logs::Level::info, vc::logs::Kind::admin, message).user(user));
}

}  // namespace api::admin
