/*
 * Holds the shared core of the issuer: the table of pending provider sign-ins, the helpers for
 * secrets and addresses, the sign-in page and the last step of a sign-in. A confirmed e-mail link
 * ends in signed_in, which records the login, signs a token with the issuer's key and hands it to
 * the ordinary sign-in step. Handlers first call Issuer::of, whose result keeps the issuer alive
 * while they are suspended. Expiry times here are compared with Issuer::now, so a replaced clock
 * moves them all together.
 */
#include "api/issuer/issuer.hpp"

#include <algorithm>
#include <iostream>
#include <limits>

#include "api/http/form.hpp"
#include "api/issuer/pages.hpp"
#include "api/signin/identities.hpp"
#include "api/signin/routes.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/digest.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace api::issuer {

namespace vc = velmo_core;

namespace {

constexpr std::string_view not_itself = "this app's server doesn't sign users in itself";

// a + b, held at the top of the range rather than wrapping.
std::int64_t seconds_after(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // The sign of b tells which end was passed: adding a negative number can only overflow
    // downwards.
    return b < 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// Besides white space, refuses the control characters below 32 and those from 127 to 159.
bool unfit_in_address(char32_t c) {
  return vc::text::white_space(c) || c < 32 || (c >= 127 && c <= 159);
}

}  // namespace

Issuer::Issuer(std::string origin, vc::identity::Signer signer)
    : origin(std::move(origin)), signer(std::move(signer)) {}

std::int64_t Issuer::now() const {
  if (clock) return clock();
  return static_cast<std::int64_t>(vc::time::now_seconds());
}

http::Task<std::optional<Issuer::Of>> Issuer::of(std::shared_ptr<AppState> state) {
  if (!state->identities || !state->identities->issuer) co_return std::nullopt;
  // The shared pointer is copied before the await, so the issuer outlives the suspension.
  auto issuer = state->identities->issuer;
  const auto model = co_await signin::current_model(state);
  co_return Of{std::move(issuer), model ? model->app.name : std::string("this app")};
}

void Issuer::put_flow(std::string state, Flow flow) {
  const auto at = now();
  auto held = flows.lock();
  std::erase_if(*held, [at](const auto& entry) { return entry.second.expires <= at; });
  // Replacing a flow under a state already held doesn't grow the table, so nothing is dropped for
  // it. For a new state at 10,000 live flows, one goes and one comes. Finding it scans the whole
  // table under the lock.
  if (held->size() >= flow_cap && !held->contains(state)) {
    const auto first = std::min_element(
        held->begin(), held->end(),
        [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    held->erase(first);
  }
  (*held)[std::move(state)] = std::move(flow);
}

// Finding and erasing happen under one lock, so two requests with the same state can't both get
// the flow. It is erased before its expiry is checked, and a flow whose expiry equals the current
// second is already too old, as in put_flow.
std::optional<Flow> Issuer::take_flow(std::string_view state) {
  const auto at = now();
  auto held = flows.lock();
  const auto it = held->find(std::string(state));
  if (it == held->end()) return std::nullopt;
  Flow flow = std::move(it->second);
  held->erase(it);
  if (at >= flow.expires) return std::nullopt;
  return flow;
}

std::vector<std::pair<std::string, std::string>> Issuer::labels() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : providers) out.emplace_back(p.name, p.label);
  return out;
}

std::string secret() {
  std::string bytes(32, '\0');
  vc::id::random_bytes(bytes.data(), bytes.size());
  // The base64url alphabet needs no escaping, so a secret can stand in a path as it is.
  return vc::base64::encode_url(bytes);
}

std::string hash(std::string_view text) {
  return vc::digest::sha256_hex(text);
}

// Lower case and trimming come first, so different spellings of an address count as the same one
// in the limits and the login. "a@org" fails for want of a dot, "a@.org" for the leading one and
// "a@@b.org" because the domain still holds an "@".
std::optional<std::string> email(std::string_view text) {
  if (!vc::text::valid_utf8(text)) return std::nullopt;
  const std::string address = vc::text::lower(vc::text::trim(text));
  const auto at = address.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string_view domain = std::string_view(address).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.') ||
      domain.find('@') != std::string_view::npos || address.ends_with('.')) {
    return std::nullopt;
  }
  if (address.size() > 254) return std::nullopt;
  // The loop has no step of its own: next_code_point moves i past the character it decodes. It
  // relies on the UTF-8 check above.
  for (std::size_t i = 0; i < address.size();) {
    if (unfit_in_address(vc::text::next_code_point(address, i))) return std::nullopt;
  }
  return address;
}

http::Response no_issuer() {
  return http::Response::text(404, std::string(not_itself));
}

http::Task<http::Response> signed_in(std::shared_ptr<AppState> state,
                                     std::shared_ptr<Issuer> issuer, http::Headers headers,
                                     std::string provider, std::string subject,
                                     std::optional<std::string> email,
                                     std::optional<std::string> name, std::string return_to) {
  // Captures copies, because provider and email are needed again after the work on the blocking
  // pool.
  auto login = [store = state->store, provider, subject, email] {
    return store->login(provider, subject, email);
  };
  auto done = co_await vc::runtime::blocking(std::move(login));
  if (!done) {
    std::cerr << "signing in with " << provider << ": " << done.error().text << "\n";
    co_return http::Response(500);
  }
  // The result is nested: the check above covers the outer error, this one the error inside it.
  // What remains is the user id.
  if (!*done) {
    std::cerr << "signing in with " << provider << ": " << done->error().message << "\n";
    co_return pages::message(500, "this app", "Something went wrong", "Try again in a moment.");
  }
  if (!state->identities) co_return no_issuer();
  const auto now = issuer->now();
  vc::identity::Identity who;
  who.subject = std::move(**done);
  who.email_verified = email.has_value();
  who.email = std::move(email);
  who.name = std::move(name);
  // The token is signed with the same time its expiry is counted from: at 1000 with a lifetime of
  // 3600 it ends at 4600.
  who.expiry = seconds_after(now, issuer->lifetime);
  auto token = issuer->signer.sign(who, state->identities->verifier.audience(), now);
  // A named argument: GCC 12 frees a braced temporary handed to a
  // coroutine twice.
  signin::SignIn request{std::move(token), std::move(return_to)};
  co_return co_await signin::sign_in(std::move(state), std::move(headers), std::move(request));
}

// The request is held by reference and must outlive the task. A bad query gets 400 before the
// issuer is looked up. The return path goes through local_path before it reaches the page, and the
// last argument, empty here, is the place for an error text.
http::Task<http::Response> page(std::shared_ptr<AppState> state, http::Request& request) {
  Asked asked;
  auto pairs = http::query(request);
  if (!pairs) co_return http::Response::text(400, std::move(pairs.error()));
  const http::Field wanted[] = {{"return", asked.return_to, false}};
  if (auto read = http::fields(*pairs, wanted); !read) {
    co_return http::Response::text(400, "Failed to deserialize query string: " + read.error());
  }
  const auto of = co_await Issuer::of(state);
  if (!of) co_return no_issuer();
  co_return pages::sign_in(of->title, signin::local_path(asked.return_to), of->issuer->labels(),
                           of->issuer->mailer != nullptr, std::nullopt);
}

http::Router routes(std::shared_ptr<AppState> state) {
  http::Router r;
  // Each handler holds its own copy of the pointer, so the state lives as long as the router.
  r.add("GET", "/__velmo/auth", [state](http::Request& req) { return page(state, req); });
  r.merge(oidc::routes(state));
  r.merge(links::routes(state));
  return r;
}

}  // namespace api::issuer
