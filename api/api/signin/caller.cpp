/*
 * Turns a request's headers into the identity it acts as, by two separate paths. The identity
 * cookie goes through the app's own verifier and ends as a store caller, with roles taken from the
 * token or looked up by the store, depending on who manages them. The bearer header goes through
 * the verifier's admin form and yields an identity or a single claim. The cookie text built here
 * is what later requests bring back to the first path.
 */
#include "api/signin/caller.hpp"

#include "api/signin/identities.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/time.hpp"

namespace api::signin {

namespace vc = velmo_core;

namespace {

std::int64_t now() {
  return static_cast<std::int64_t>(vc::time::now_seconds());
}

// The token of a well-formed "Bearer " header, untrimmed.
std::optional<std::string_view> bearer(const http::Headers& headers) {
  const auto value = headers.first("authorization");
  // "Bearer " is 7 characters long; the header with nothing after it gives an empty token, not
  // none.
  if (!value || value->size() < 7 || !http::visible(*value) || !value->starts_with("Bearer ")) {
    return std::nullopt;
  }
  return value->substr(7);
}

}  // namespace

bool local_host(const http::Headers& headers) {
  std::string_view host;
  // A missing or unreadable Host leaves this empty, which isn't local, so the cookie gets
  // "Secure".
  if (const auto h = headers.first("host"); h && http::visible(*h)) host = *h;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "localhost" || host == "127.0.0.1" ||
         (host.size() >= 10 && host.ends_with(".localhost"));
}

std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view value,
                                        std::int64_t max_age) {
  const bool local = local_host(headers);
  std::string text(cookie_name);
  text += '=';
  text += value;
  text += "; Path=/; HttpOnly; SameSite=Lax; Max-Age=";
  // Max-Age=0 makes a browser drop the cookie at once, so a lifetime already past clears it.
  text += std::to_string(max_age < 0 ? 0 : max_age);
  if (!local) text += "; Secure";
  // The whole text is checked because the value comes from outside: a line break in it could start
  // another header.
  for (const unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
  }
  return text;
}

bool token_roles(const vc::model::Model& model, std::string_view role) {
  const auto* defined = model.roles.find(role);
  return defined && !defined->scripts_only;
}

vc::store::Outcome<vc::store::Caller> caller(const AppState& state, vc::store::Store& store,
                                             const vc::model::Model& model,
                                             const http::Headers& headers) {
  std::optional<vc::identity::Identity> identity;
  if (state.identities) {
    if (const auto token = cookie(headers)) {
      const auto at = now();
      // Expiry is asked about first, because a failed verify below only leaves the caller
      // anonymous and the person would not learn why.
      if (state.identities->verifier.expired(*token, at)) {
        return vc::err(vc::store::Error(vc::store::Code::unauthenticated,
                                        "your sign-in has expired: sign in again"));
      }
      if (auto verified = state.identities->verifier.verify(*token, at)) {
        identity = std::move(*verified);
      }
    }
  }
  if (!identity) return store.caller(std::nullopt);
  vc::store::User user{identity->subject, identity->email, identity->name};
  // state.identities can't be null here: an identity is only set inside the branch that tested it.
  if (state.identities->managed) {
    // The console manages people and roles: the token's roles are taken,
    // but only roles this app defines for people.
    vc::store::Caller out;
    for (auto& role : identity->roles) {
      if (token_roles(model, role)) out.roles.push_back(std::move(role));
    }
    out.user = std::move(user);
    return out;
  }
  // The roles named in the token are not passed on here; the store works them out from the user.
  return store.caller(std::move(user));
}

std::optional<vc::Result<vc::identity::Identity, std::string>> admin_token(
    const AppState& state, const http::Headers& headers) {
  const auto token = bearer(headers);
  if (!token) return std::nullopt;
  if (!state.identities) {
    return vc::Result<vc::identity::Identity, std::string>(
        vc::err(std::string("this app's server takes no token")));
  }
  return state.identities->verifier.for_admin().verify(*token, now());
}

bool admin_token_says(const AppState& state, const http::Headers& headers, std::string_view claim) {
  const auto token = bearer(headers);
  if (!token || !state.identities) return false;
  const auto claims = state.identities->verifier.for_admin().verify_claims(*token, now());
  if (!claims || !claims->is_object()) return false;
  const auto it = claims->find(std::string(claim));
  // Only the JSON value true counts: the string "true", the number 1 and a missing claim all give
  // false.
  return it != claims->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace api::signin
