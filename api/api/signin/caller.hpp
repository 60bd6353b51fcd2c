#pragma once
// Who calls an app server: the caller a request acts as (from its identity
// cookie), the roles a token may grant, the identity cookie's Set-Cookie
// text and the console's admin token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/http/headers.hpp"
#include "velmo_core/identity/token.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::store {
class Store;
}

namespace api::signin {

// Whether the request's Host is local (localhost, 127.0.0.1 or a name under
// .localhost, any port): cookies set for it go without "Secure".
bool local_host(const http::Headers& headers);

// The whole Set-Cookie value of the identity cookie: "Secure" unless the
// request's Host is local; none when the text can't be a header value.
std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view value,
                                        std::int64_t max_age);

// Whether a role a token names is taken: the model defines it and it is not
// kept for scripts.
bool token_roles(const velmo_core::model::Model& model, std::string_view role);

// The caller of a request: unauthenticated "your sign-in has expired: sign in
// again" for an expired cookie; any other bad cookie is anonymous. Reads the
// store (role assignments): call it where store reads may wait.
velmo_core::store::Outcome<velmo_core::store::Caller> caller(const AppState& state,
                                                             velmo_core::store::Store& store,
                                                             const velmo_core::model::Model& model,
                                                             const http::Headers& headers);

// None without a bearer token; else the console's admin identity for this
// app or the text saying why the token can't be taken.
std::optional<velmo_core::Result<velmo_core::identity::Identity, std::string>> admin_token(
    const AppState& state, const http::Headers& headers);

// Whether the request carries a valid admin token whose claim `claim` is the
// JSON value true.
bool admin_token_says(const AppState& state, const http::Headers& headers, std::string_view claim);

}  // namespace api::signin
