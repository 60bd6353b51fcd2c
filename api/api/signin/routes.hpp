#pragma once
// Signing in and out of an app server: a token from the console, another
// page of the app or the app's own issuer becomes the identity cookie.
//
// A token in a link is never taken by a plain visit: GET /__velmo/signin
// only shows a page asking whether to sign in as the token's person, whose
// button posts the token back; POST /__velmo/signin takes posts only from
// this app's pages or the console's. Every route that sends a browser on
// keeps it on this app's own site (`local_path`).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/http/headers.hpp"
#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/http/router.hpp"

namespace api::signin {

// A sign-in request: from the query of the GET, the form of the POST.
struct SignIn {
  std::string token;
  std::optional<std::string> return_to;  // the field "return"
};

// The path to send a browser to afterwards: the given one when it is not
// empty, begins with "/" but not "//", and holds no "\" and no control
// character (a tab too: browsers drop it, and "/\t/h" becomes "//h");
// else "/".
std::string local_path(std::optional<std::string_view> given);

// GET and POST /__velmo/signin, POST /__velmo/signout.
http::Router routes(std::shared_ptr<AppState> state);

// The confirmation page of a token from the query.
http::Task<http::Response> sign_in_get(std::shared_ptr<AppState> state, http::Request& request);
// The form's token, signed in when the post comes from a sign-in page.
http::Task<http::Response> sign_in_post(std::shared_ptr<AppState> state, http::Request& request);

// The sign-in step: verifies the token, records the person (their roles,
// their invitations claimed) on the blocking pool, one step after another,
// then 303 to the local return path with the identity cookie. What fails in
// the store is dropped: the person is signed in all the same.
http::Task<http::Response> sign_in(std::shared_ptr<AppState> state, http::Headers headers,
                                   SignIn request);

// 303 to "/" clearing the cookie; 403 from another site.
http::Response sign_out(const http::Headers& headers);

// 303 with Location, left out when the text can't be a header value (a
// control character other than the tab).
http::Response redirect(std::string_view location);

// Whether a sign-in post comes from a page allowed to post sign-ins: this
// app's own, the console's, or a client that names no site at all.
bool from_a_sign_in_page(const AppState& state, const http::Headers& headers);

// The text with & < > and " escaped; the apostrophe stays.
std::string escape(std::string_view text);

// The app's current model, read on the blocking pool; none when it is not
// valid (or the read did not finish).
http::Task<std::shared_ptr<const velmo_core::model::Model>> current_model(
    std::shared_ptr<AppState> state);

}  // namespace api::signin
