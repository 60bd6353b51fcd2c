#pragma once
// Who may administer an app through its server: the developer, a signed-in
// user who administers the app, and the console with its admin token for
// this app. The guards hand the route the request context of that caller or
// a permission-denied refusal, which changes nothing and is not logged.
// Also the two pieces every administration route shares: the refusal of an
// app whose people the console manages, and the shape of an administration
// entry in the run log.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/data/request.hpp"
#include "api/http/headers.hpp"
#include "api/http/response.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/error.hpp"

namespace api::admin {

// The admin guard: a console admin token (any site; the caller becomes the
// token's subject with no roles), else the request context of `Request::new`
// whose policy is the developer's or whose user administers the app.
http::Task<velmo_core::store::Outcome<data::Request>> admin(std::shared_ptr<AppState> state,
                                                            http::Headers headers);
// The same on the calling thread, which may wait on the store.
velmo_core::store::Outcome<data::Request> admin_now(std::shared_ptr<AppState> state,
                                                    const http::Headers& headers);

// The settings guard: on an app whose people the console manages, only a
// request that carries a bearer token goes on (the admin guard judges it);
// elsewhere it is the admin guard.
http::Task<velmo_core::store::Outcome<data::Request>> settings_admin(
    std::shared_ptr<AppState> state, http::Headers headers);

// Whether the context's caller administers the app: never without a user;
// by the caller's roles alone where the console manages the people; else
// the store's owner and admin roles.
http::Task<velmo_core::store::Outcome<bool>> administers(const data::Request& request);
velmo_core::store::Outcome<bool> administers_now(const data::Request& request);

// The console's origin: only where the console manages the app's people and
// its address has one.
std::optional<std::string> console_origin(const AppState& state);

// 412 {"error", "code", "console"} where the console manages the app's
// people and roles; none elsewhere.
std::optional<http::Response> managed_elsewhere(const AppState& state);

// One administration entry (info, admin, the caller's user id) in the app's
// run log when it has one.
void logged(const AppState& state, const velmo_core::store::Caller& caller,
            std::string_view message);

}  // namespace api::admin
