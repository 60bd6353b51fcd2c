/*
 * Signs people in and out by setting and clearing the identity cookie. The GET verifies a token
 * and answers with a page whose form posts it back; the POST checks which page sent it and hands
 * over to sign_in, which verifies the token itself, records the person in the store and redirects
 * with the cookie. Store and model work runs on the blocking pool, and each job holds its own
 * copies of what it uses. Return paths pass through local_path before a redirect uses them.
 */
#include "api/signin/routes.hpp"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "api/data/request.hpp"
#include "api/error.hpp"
#include "api/http/form.hpp"
#include "api/signin/caller.hpp"
#include "api/signin/identities.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/time.hpp"

namespace api::signin {

namespace vc = velmo_core;

namespace {

constexpr std::string_view no_one = "this app's server signs no one in";

// Nothing loads or runs on the page but its inline style block. form-action and frame-ancestors
// are named because they don't fall back to default-src: the form may post only to this site, and
// no page may frame the button.
constexpr std::string_view page_policy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

std::int64_t now_second() {
  return static_cast<std::int64_t>(vc::time::now_seconds());
}

// a - b, held at the ends of the range rather than wrapping.
std::int64_t seconds_between(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Taking away a negative number can only overflow upwards, and a positive one only downwards, so
  // the sign of b picks the end.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::string joined_roles(const std::vector<std::string>& roles) {
  std::string out;
  for (const auto& role : roles) {
    if (!out.empty()) out += ", ";
    out += role;
  }
  return out;
}

// Every value put into the page goes through escape(). That leaves apostrophes alone, so the
// attributes must stay in double quotes.
std::string confirm_page(std::string_view title, std::string_view person, std::string_view token,
                         std::string_view return_to) {
  const auto t = escape(title);
  std::string out =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>Sign in · ";
  out += t;
  out +=
      "</title><style>body{font-family:system-ui,sans-serif;max-width:32rem;margin:4rem "
      "auto;padding:0 1rem}button{font:inherit;padding:.5rem 1.2rem}</style></head><body><h1>";
  out += t;
  out += "</h1><p>Sign in as ";
  out += escape(person);
  out +=
      "?</p><form method=\"post\" action=\"/__velmo/signin\"><input type=\"hidden\" "
      "name=\"token\" value=\"";
  out += escape(token);
  out += "\"><input type=\"hidden\" name=\"return\" value=\"";
  out += escape(return_to);
  out += "\"><button>Sign in</button></form></body></html>";
  return out;
}

// The query's or the form's fields onto a sign-in request.
struct SignInFields {
  std::optional<std::string> token;
  std::optional<std::string> return_to;
  // The fields write into this object's members, so it has to outlive the list. done()
  // dereferences the token unchecked: call it only after the list was read without error.
  std::array<http::Field, 2> list() {
    return {http::Field{"token", token, true}, http::Field{"return", return_to, false}};
  }
  SignIn done() { return SignIn{std::move(*token), std::move(return_to)}; }
};

// The person the page names: the e-mail address, else the name, else the
// subject.
std::string person_of(const vc::identity::Identity& who) {
  if (who.email) return *who.email;
  if (who.name) return *who.name;
  return who.subject;
}

// Runs a store step on the blocking pool and waits for it; what it gives,
// or nothing when the job itself failed.
template <class F>
http::Task<std::optional<std::invoke_result_t<F&>>> store_step(F step) {
  // Two layers come back: the outer one is empty when the job failed, the inner one is the step's
  // own result, which may be an error.
  auto done = co_await vc::runtime::blocking(std::move(step));
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

}  // namespace

std::string local_path(std::optional<std::string_view> given) {
  // Browsers read "//h" as another host, and a backslash as a slash, so "//h/x" and "/\h" both
  // give "/", while "/a?b=1" is kept.
  if (!given || given->empty() || given->front() != '/' || given->starts_with("//")) return "/";
  for (const unsigned char c : *given) {
    if (c == '\\' || c < 0x20 || c == 0x7f) return "/";
  }
  return std::string(*given);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input: the "&" of an entity just written is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

http::Response redirect(std::string_view location) {
  // After a 303 the browser fetches the target with GET, so the form with its token isn't posted
  // again.
  http::Response res(303);
  for (const unsigned char c : location) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return res;
  }
  res.headers.set("location", location);
  return res;
}

bool from_a_sign_in_page(const AppState& state, const http::Headers& headers) {
  const auto site = headers.first("sec-fetch-site");
  // This comes before the look at the origin because the confirmation page is sent with
  // no-referrer, under which browsers post its form with the origin "null".
  if (site && *site == "same-origin") return true;
  const auto origin = headers.first("origin");
  // A client that names neither a site nor an origin is no browser page of
  // another site.
  if (!origin || !http::visible(*origin)) return !site.has_value();
  // From here the origin is present and readable. A post from another site passes only if its
  // origin is the console's.
  if (!data::cross_site(headers)) return true;
  if (!state.identities || !state.identities->console) return false;
  // Cutting the console's URL to its origin lets one with a path match; a URL without "://"
  // matches nothing.
  const auto console = origin_of(*state.identities->console);
  return console && *console == *origin;
}

http::Task<std::shared_ptr<const vc::model::Model>> current_model(std::shared_ptr<AppState> state) {
  // The job holds its own share of the state, so the models stay alive while it runs.
  auto read = [state]() -> std::shared_ptr<const vc::model::Model> {
    auto current = state->models.current();
    if (auto* model = std::get_if<std::shared_ptr<const vc::model::Model>>(&current)) {
      return *model;
    }
    return nullptr;
  };
  auto done = co_await vc::runtime::blocking(std::move(read));
  if (!done) co_return nullptr;
  co_return std::move(*done);
}

http::Task<http::Response> sign_in_get(std::shared_ptr<AppState> state, http::Request& request) {
  SignInFields given;
  auto pairs = http::query(request);
  if (!pairs) co_return http::Response::text(400, std::move(pairs.error()));
  const auto list = given.list();
  if (auto read = http::fields(*pairs, list); !read) {
    co_return http::Response::text(400, "Failed to deserialize query string: " + read.error());
  }
  if (!state->identities) co_return http::Response::text(404, std::string(no_one));
  // The token is verified before the page is built, so the button appears only for a token that
  // holds now. Nothing is recorded and no cookie is set here.
  const auto who = state->identities->verifier.verify(*given.token, now_second());
  if (!who) co_return http::Response::text(401, "not signed in: " + who.error());
  // A null model only costs the page its title.
  const auto model = co_await current_model(state);
  const std::string title = model ? model->app.name : "this app";
  http::Response res(
      200, confirm_page(title, person_of(*who), *given.token, local_path(given.return_to)));
  res.headers.set("content-type", "text/html; charset=utf-8");
  res.headers.set("content-security-policy", page_policy);
  // The page and its address both contain the token: no-store keeps the page out of caches, and
  // no-referrer below keeps the address out of later requests.
  res.headers.set("cache-control", "no-store");
  res.headers.set("referrer-policy", "no-referrer");
  res.markers.put(OwnPolicy{});
  co_return res;
}

http::Task<http::Response> sign_in_post(std::shared_ptr<AppState> state, http::Request& request) {
  SignInFields given;
  const auto list = given.list();
  if (auto read = co_await http::form(request, list); !read) {
    co_return http::Response::text(read.error().status, std::move(read.error().text));
  }
  // The form is read first, so a malformed post gets the form's error rather than this 403.
  if (!from_a_sign_in_page(*state, request.headers)) {
    co_return http::Response::text(403, "only the issuer's page or this app's signs in here");
  }
  auto signing = given.done();
  co_return co_await sign_in(std::move(state), request.headers, std::move(signing));
}

http::Task<http::Response> sign_in(std::shared_ptr<AppState> state, http::Headers headers,
                                   SignIn request) {
  if (!state->identities) co_return http::Response::text(404, std::string(no_one));
  // One reading of the clock serves both the check and the cookie's lifetime.
  const std::int64_t now = now_second();
  auto who = state->identities->verifier.verify(request.token, now);
  if (!who) co_return http::Response::text(401, "not signed in: " + who.error());
  const vc::store::User user{who->subject, who->email, who->name};
  auto store = state->store;
  if (state->identities->managed) {
    // The console says which roles the person holds; only the app's own
    // roles for people are recorded.
    if (const auto model = co_await current_model(state)) {
      // If the token gives "editor" and "ghost" and the app defines only "editor" for people,
      // "editor" is recorded and "ghost" goes into the warning. Without a model nothing can be
      // sorted, so the person isn't recorded.
      std::vector<std::string> taken, ignored;
      for (const auto& role : who->roles) {
        (token_roles(*model, role) ? taken : ignored).push_back(role);
      }
      if (!ignored.empty()) {
        state->log(vc::logs::Entry(vc::logs::Level::warning, vc::logs::Kind::permission_denied,
                                   "the token of " + who->subject +
                                       " gives roles the app doesn't define, or keeps for its "
                                       "scripts, ignored: " +
                                       joined_roles(ignored))
                       .user(who->subject));
      }
      auto seen = [store, user, taken = std::move(taken)] { return store->saw(user, taken); };
      (void)co_await store_step(std::move(seen));
    }
  } else {
    // Invitations are claimed first, so that the roles they give are among
    // those the people row records.
    if (who->email_verified && who->email) {
      if (const auto model = co_await current_model(state)) {
        auto claim = [store, model, id = who->subject, email = *who->email] {
          return store->claim_invitations(*model, id, email);
        };
        auto claimed = co_await store_step(std::move(claim));
        // Logged only when the job finished, the claim succeeded and at least one role came of it.
        if (claimed && *claimed && !(*claimed)->empty()) {
          state->log(
              vc::logs::Entry(vc::logs::Level::info, vc::logs::Kind::admin,
                              who->subject + " took their invitations: " + joined_roles(**claimed))
                  .user(who->subject));
        }
      }
    }
    // The roles are read inside this job, after the claim above has been awaited; reading them
    // earlier would miss the ones just given.
    auto seen = [store, user]() -> vc::store::Outcome<void> {
      VELMO_TRY(auto roles, store->roles_of(user.id));
      return store->saw(user, roles);
    };
    (void)co_await store_step(std::move(seen));
  }
  // The path is checked here even if the GET did so, because the form field can hold anything by
  // the time it is posted.
  auto res = redirect(local_path(request.return_to));
  // The cookie lives as long as the token: an expiry of 5000 at time 1400 gives Max-Age=3600. If
  // the text can't be a header value, the redirect goes out without a cookie.
  if (const auto cookie = cookie_value(headers, request.token, seconds_between(who->expiry, now))) {
    res.headers.set("set-cookie", *cookie);
  }
  co_return res;
}

http::Response sign_out(const http::Headers& headers) {
  // Otherwise a page elsewhere could end a person's session by posting here.
  if (data::cross_site(headers)) {
    return http::Response::text(403, "other sites' pages don't sign you out");
  }
  auto res = redirect("/");
  // The empty value with age 0 replaces the cookie, since name and path are the same as at
  // sign-in.
  if (const auto cookie = cookie_value(headers, "", 0)) res.headers.set("set-cookie", *cookie);
  return res;
}

http::Router routes(std::shared_ptr<AppState> state) {
  http::Router r;
  // The handlers share ownership of the state but hold the request by reference, so it must stay
  // alive until the task ends.
  r.add("GET", "/__velmo/signin", [state](http::Request& req) { return sign_in_get(state, req); });
  r.add("POST", "/__velmo/signin",
        [state](http::Request& req) { return sign_in_post(state, req); });
  // Signing out uses no state, so it also works where no sign-in is set up.
  r.add("POST", "/__velmo/signout",
        [](http::Request& req) -> http::Task<http::Response> { co_return sign_out(req.headers); });
  return r;
}

}  // namespace api::signin
