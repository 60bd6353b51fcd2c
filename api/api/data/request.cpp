/*
 * Builds the context a data route works with: the store, the current model, the caller and the
 * policy that judges them. The create pair refuses cross-site requests first and then shares its
 * work with the from_any_site pair, which leaves that check out. In each pair one function goes
 * through the blocking pool, and the one ending in _now runs on the calling thread, for code
 * already there. The model comes before the caller, because sign-in needs it.
 */
#include "api/data/request.hpp"

#include "api/signin/caller.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace api::data {

namespace vc = velmo_core;

bool cross_site(const http::Headers& headers) {
  // A browser that says where the request comes from is believed, and only
  // its own pages pass.
  if (const auto site = headers.first("sec-fetch-site")) return *site != "same-origin";
  const auto origin = headers.first("origin");
  // A request with neither header passes, as one from a command-line client does.
  if (!origin || !http::visible(*origin)) return false;
  // Stays empty without a usable Host, and then no ordinary origin matches.
  std::string_view host;
  if (const auto h = headers.first("host"); h && http::visible(*h)) host = *h;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin->size() == scheme.size() + host.size() && origin->starts_with(scheme) &&
        origin->substr(scheme.size()) == host) {
      return false;
    }
  }
  return true;
}

vc::store::Outcome<vc::json::Value> record(vc::Result<vc::json::Value, http::Rejection> body) {
  if (!body) return vc::err(vc::store::Error::invalid(body.error().body_text()));
  // An array or a bare number is valid JSON but has no field names, so it is refused here.
  if (!body->is_object()) {
    return vc::err(
        vc::store::Error::invalid("the body must be a JSON object: the record's fields"));
  }
  return std::move(*body);
}

namespace {
vc::store::Error other_site() {
  return vc::store::Error::denied("other sites' pages can't reach this app's data");
}
}  // namespace

http::Task<vc::store::Outcome<Request>> Request::create(std::shared_ptr<AppState> state,
                                                        const http::Headers& headers) {
  // Needs the headers alone, so a refused request costs no pool job.
  if (cross_site(headers)) co_return vc::err(other_site());
  co_return co_await from_any_site(std::move(state), headers);
}

vc::store::Outcome<Request> Request::create_now(std::shared_ptr<AppState> state,
                                                const http::Headers& headers) {
  if (cross_site(headers)) return vc::err(other_site());
  return from_any_site_now(std::move(state), headers);
}

http::Task<vc::store::Outcome<Request>> Request::from_any_site(std::shared_ptr<AppState> state,
                                                               const http::Headers& headers) {
  // The model cache and the role assignments read the store.
  auto job = [state = std::move(state), headers]() mutable {
    return from_any_site_now(std::move(state), headers);
  };
  auto done = co_await vc::runtime::blocking(std::move(job));
  // There are two layers of failure: `done` is empty when the job itself broke off, while a
  // refusal by from_any_site_now is an outcome inside it and is passed on as it stands.
  if (!done) co_return vc::err(vc::store::Error::internal(std::move(done.error().text)));
  co_return std::move(*done);
}

vc::store::Outcome<Request> Request::from_any_site_now(std::shared_ptr<AppState> state,
                                                       const http::Headers& headers) {
  Request out;
  out.store = state->store;
  auto current = state->models.current();
  // An invalid model stops the request before a caller is looked up; its problems are joined into
  // one message with "; ".
  if (const auto* problems = std::get_if<std::shared_ptr<const ModelCache::Problems>>(&current)) {
    std::string text;
    for (const auto& p : **problems) {
      if (!text.empty()) text += "; ";
      text += p.text();
    }
    return vc::err(vc::store::Error(vc::store::Code::failed_precondition,
                                    "the app's model (app.json) is not valid: " + text));
  }
  // The request holds its own share of the model, which stays alive even if the cache moves on to
  // a newer one.
  out.model = std::get<std::shared_ptr<const vc::model::Model>>(std::move(current));
  if (const auto as = headers.first("x-velmo-as")) {
    // A server without a policy refuses the header too.
    if (!state->policy || !state->policy->developer()) {
      return vc::err(vc::store::Error::denied(
          "`X-Velmo-As` is the developer's: this server enforces its roles"));
    }
    auto user = vc::json::from_text<TestUser>(*as);
    if (!user) return vc::err(vc::store::Error::invalid("`X-Velmo-As`: " + user.error().text()));
    auto caller = out.store->caller(vc::store::User{user->id, user->email, user->name});
    if (!caller) return vc::err(std::move(caller.error()));
    // Roles given in the header replace those the store's caller came with; without them the
    // caller keeps its own.
    if (user->roles) caller->roles = std::move(*user->roles);
    caller->test_user = true;
    out.caller = std::move(*caller);
    // The server's policy is the developer's on this path. Left in place, it would judge the test
    // user as the developer and not by the roles.
    out.policy = std::make_shared<vc::permissions::RolePolicy>();
  } else {
    auto caller = signin::caller(*state, *out.store, *out.model, headers);
    if (!caller) return vc::err(std::move(caller.error()));
    out.caller = std::move(*caller);
    out.policy = state->policy;
  }
  // Moved last, since both branches above still read `state`.
  out.state = std::move(state);
  return out;
}

// Logs refusals as warnings and store breakdowns as errors; other codes, such as an invalid
// argument, leave no entry.
void Request::log_failure(const vc::store::Error& error) const {
  std::optional<vc::logs::Entry> entry;
  switch (error.code) {
    case vc::store::Code::permission_denied:
      entry.emplace(vc::logs::Level::warning, vc::logs::Kind::permission_denied, error.message);
      break;
    case vc::store::Code::unavailable:
    case vc::store::Code::internal:
      entry.emplace(vc::logs::Level::error, vc::logs::Kind::db_error, error.message);
      break;
    default:
      return;
  }
  std::optional<std::string_view> user;
  // A caller who isn't signed in has no user, and the entry is written without one.
  if (caller.user) user = caller.user->id;
  state->log(std::move(*entry).user(user));
}

}  // namespace api::data
