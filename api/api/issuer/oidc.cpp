/*
 * Signs a person in through an outside OpenID Connect provider in two browser visits. `start`
 * stores a flow (nonce, verifier, return path) under a random state and redirects to the provider;
 * `callback` takes that flow back, swaps the code for an ID token and passes the verified person
 * to `signed_in`. The token goes through `verify`, which gets a key from the cached key set,
 * checks the signature and then hands the claims to `check`. Requests share each provider's two
 * locked caches and the issuer's pending flows. The discovery document comes first in both visits,
 * since it names the endpoints and the key set.
 */
#include "api/issuer/oidc.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <iostream>
#include <limits>

#include "api/http/form.hpp"
#include "api/issuer/issuer.hpp"
#include "api/issuer/pages.hpp"
#include "api/signin/caller.hpp"
#include "api/signin/identities.hpp"
#include "api/signin/routes.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/digest.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/identity/token.hpp"

namespace api::issuer::oidc {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

constexpr std::string_view not_a_token = "not an ID token";
constexpr std::string_view no_such_key = "a token signed with a key the provider doesn't have";
constexpr std::string_view not_signed_in = "Not signed in";
// The tenant of personal Microsoft accounts, whose addresses Microsoft vouches for.
constexpr std::string_view personal_tenant = "9188040d-6c67-4c5b-b112-36a304b66dad";
// Google's tokens may name its accounts service by its bare host.
constexpr std::string_view google_bare_host = "accounts.google.com";

// These deleters let `unique_ptr` own the OpenSSL objects, so each early return in `rs256_valid`
// frees what was made up to that point.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// OpenSSL takes unsigned bytes. This is a view of the same memory, so the text must outlive the
// call that uses it.
const unsigned char* as_bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// RSASSA-PKCS1-v1_5 with SHA-256 under the key (n, e); false for a wrong
// signature and for a key OpenSSL refuses or whose modulus is under 2048 or
// over 8192 bits.
bool rs256_valid(std::string_view n, std::string_view e, std::string_view signed_part,
                 std::string_view signature) {
  // An 8192-bit modulus is 1024 bytes; the one extra byte leaves room for a leading zero. The
  // bounds also keep the `int` casts below within range. The exact size is judged in bits further
  // down, where leading zeros no longer count.
  if (n.empty() || e.empty() || n.size() > 8192 / 8 + 1 || e.size() > 64) return false;
  std::unique_ptr<BIGNUM, BnFree> modulus(
      BN_bin2bn(as_bytes(n), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> exponent(
      BN_bin2bn(as_bytes(e), static_cast<int>(e.size()), nullptr));
  if (!modulus || !exponent) return false;
  const int bits = BN_num_bits(modulus.get());
  if (bits < 2048 || bits > 8192) return false;
  // The builder keeps references to the two numbers until `OSSL_PARAM_BLD_to_param` copies them,
  // so `modulus` and `exponent` must stay alive up to that call.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
  // `made` is a plain pointer that the caller owns once `EVP_PKEY_fromdata` succeeds, so it gets
  // its owner before anything else can return.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(made);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
    return false;
  }
  // OpenSSL answers 1 for a good signature, and 0 or a negative number otherwise. Comparing with 1
  // keeps an error from counting as a match, which a plain truth test would not.
  return EVP_DigestVerify(md.get(), as_bytes(signature), signature.size(), as_bytes(signed_part),
                          signed_part.size()) == 1;
}

// The member of an object, none when absent or not an object.
const Value* claim(const Value& claims, std::string_view key) {
  // A token's header or payload may be well-formed JSON and still be an array or a number; it then
  // simply has no members, and the checks that need one refuse it.
  if (!claims.is_object()) return nullptr;
  const auto it = claims.find(key);
  return it == claims.end() ? nullptr : &*it;
}

// A member of another type counts as absent: a numeric `sub` gives none, just like a missing one.
std::optional<std::string> text_claim(const Value& claims, std::string_view key) {
  const Value* v = claim(claims, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only the JSON value `true` counts, not the text "true"; `check` asks for the text form
// separately where it accepts it.
bool true_claim(const Value& claims, std::string_view key) {
  const Value* v = claim(claims, key);
  return v && v->is_boolean() && v->get<bool>();
}

// `exp` as a signed 64-bit integer; none for a float, a text, or past range.
std::optional<std::int64_t> expiry_claim(const Value& claims) {
  const Value* v = claim(claims, "exp");
  if (!v) return std::nullopt;
  // The unsigned case comes first so that a value above the signed maximum, 9223372036854775807,
  // gives none instead of turning negative in the cast.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// The search goes on after the inserted text, so a `with` that itself contains `what` is not
// replaced again and the loop ends. `what` must not be empty, as an empty text is found at every
// position.
std::string replaced_all(std::string text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The first RSA key, of that id when one is given.
std::optional<Jwk> rsa_key(const std::vector<Jwk>& list, const std::optional<std::string>& kid) {
  for (const auto& k : list) {
    if (k.kty != "RSA") continue;
    // With an id given, a key that carries no id is passed over as well. Without one, the first
    // RSA key in the provider's order is used.
    if (kid && (!k.kid || *k.kid != *kid)) continue;
    return k;
  }
  return std::nullopt;
}

bool is_https(std::string_view url) {
  return url.starts_with("https://");
}

// The result points into `issuer.providers`, so the issuer must outlive its use; the routes keep
// it across their requests to the provider.
Provider* provider_named(Issuer& issuer, std::string_view name) {
  for (auto& p : issuer.providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// `start` and the token request both build the address here, because the provider requires the two
// to be identical. The path must also match the callback route in `routes`.
std::string callback_uri(const Issuer& issuer, const Provider& provider) {
  return issuer.origin + "/__velmo/auth/oidc/" + provider.name + "/callback";
}

// The flow cookie's Set-Cookie value: only the sign-in routes see it.
std::string flow_cookie_value(const http::Headers& headers, std::string_view value, int max_age) {
  std::string text(flow_cookie);
  text += '=';
  text += value;
  // The return from the provider is a top-level navigation from another site: Lax still sends the
  // cookie there, Strict would not. The path must be the same when setting and clearing, or the
  // browser treats them as two cookies. A `max_age` of 0 removes it.
  text += "; HttpOnly; SameSite=Lax; Path=/__velmo/auth/oidc/; Max-Age=";
  text += std::to_string(max_age);
  // A local host may be served over plain http, where a Secure cookie could be dropped, so the
  // attribute is left out there.
  if (!signin::local_host(headers)) text += "; Secure";
  return text;
}

http::Response not_signed_in_page(std::string_view title, std::string_view text) {
  return pages::message(400, title, not_signed_in, text);
}

// The callback's answer before the flow cookie is cleared.
http::Task<http::Response> callback_answer(std::shared_ptr<AppState> state, std::string name,
                                           http::Headers headers, Callback query) {
  const auto of = co_await Issuer::of(state);
  if (!of) co_return no_issuer();
  auto& issuer = *of->issuer;
  Provider* provider = provider_named(issuer, name);
  if (!provider) co_return pages::message(404, of->title, "Not found", "No such way to sign in.");
  const std::string_view expired = "This sign-in expired, or was already used. Sign in again.";
  if (!query.state) co_return not_signed_in_page(of->title, expired);
  // The flow is taken before the cookie, the provider and the error are looked at, so a callback
  // that fails one of these later checks still uses it up and the person has to start again.
  auto flow = issuer.take_flow(*query.state);
  if (!flow) co_return not_signed_in_page(of->title, expired);
  // The flow must come back to the browser that started it: a callback link
  // of someone else's sign-in must not sign this browser in as them.
  const auto tied = signin::cookie(headers, flow_cookie);
  // The cookie holds the hash of the state, not the state that travels in the URL, so knowing the
  // callback link alone is not enough to produce the cookie.
  if (!tied || !vc::identity::same(*tied, hash(*query.state))) {
    co_return not_signed_in_page(of->title, expired);
  }
  // The nonce and verifier were made for one provider, and the code would go to this one's token
  // endpoint, so the path's provider must be the one the flow was started with.
  if (flow->provider != provider->name) {
    co_return not_signed_in_page(of->title,
                                 "This sign-in was for another provider. Sign in again.");
  }
  // The provider's refusal is reported only once the flow is known to be this browser's. The page
  // shows a fixed sentence and never the query's own error text.
  if (query.error)
    co_return not_signed_in_page(of->title, provider->label + " didn't sign you in.");
  if (!query.code) co_return not_signed_in_page(of->title, "The provider's answer had no code.");
  if (!issuer.client) {
    std::cerr << provider->name << ": no HTTP client\n";
    co_return unreachable(of->title, provider->label, issuer.mailer != nullptr);
  }
  const auto& client = *issuer.client;
  auto discovery = co_await provider->discovery(client);
  if (!discovery) {
    std::cerr << provider->name << ": " << discovery.error() << "\n";
    co_return unreachable(of->title, provider->label, issuer.mailer != nullptr);
  }
  auto request = provider_request("POST", discovery->token_endpoint);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  // The provider hashes `code_verifier` and compares it with the challenge sent by `start`, so a
  // code is of no use without the stored flow. `redirect_uri` is repeated only to be compared;
  // nothing is redirected here.
  request.body = form({{"grant_type", "authorization_code"},
                       {"code", *query.code},
                       {"redirect_uri", callback_uri(issuer, *provider)},
                       {"client_id", provider->client_id},
                       {"client_secret", provider->client_secret},
                       {"code_verifier", flow->verifier}});
  // The failures of the token request share this one sentence on the page, while the cause, where
  // there is one to tell, goes to standard error.
  const std::string unconfirmed = provider->label + " didn't confirm who you are. Sign in again.";
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    std::cerr << provider->name << ": " << answer.error().message << "\n";
    co_return not_signed_in_page(of->title, unconfirmed);
  }
  if (answer->status < 200 || answer->status > 299) {
    std::cerr << provider->name << ": its token endpoint: " << status_line(answer->status) << "\n";
    co_return not_signed_in_page(of->title, unconfirmed);
  }
  auto body = vc::json::parse(answer->body);
  if (!body) {
    std::cerr << provider->name << ": " << body.error().text() << "\n";
    co_return not_signed_in_page(of->title, unconfirmed);
  }
  const auto id_token = text_claim(*body, "id_token");
  if (!id_token) co_return not_signed_in_page(of->title, unconfirmed);
  // The nonce comes from the stored flow and not from the request, which ties the token to the
  // sign-in this browser began.
  auto verified =
      co_await provider->verify(client, *discovery, *id_token, flow->nonce, issuer.now());
  if (!verified) {
    std::cerr << provider->name << ": " << verified.error() << "\n";
    co_return not_signed_in_page(of->title,
                                 provider->label + "'s answer couldn't be checked. Sign in again.");
  }
  co_return co_await signed_in(std::move(state), of->issuer, std::move(headers), provider->name,
                               std::move(verified->subject), std::move(verified->email),
                               std::move(verified->name), std::move(flow->return_to));
}

// The query's fields, or the framework's 400.
velmo_core::Result<void, http::Response> read_query(http::Request& req,
                                                    std::span<const http::Field> wanted) {
  auto pairs = http::query(req);
  if (!pairs) return vc::err(http::Response::text(400, std::move(pairs.error())));
  if (auto read = http::fields(*pairs, wanted); !read) {
    return vc::err(
        http::Response::text(400, "Failed to deserialize query string: " + read.error()));
  }
  return {};
}

}  // namespace

velmo_core::http::Request provider_request(std::string method, std::string url) {
  vc::http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(30);
  request.limit = 1 << 20;
  return request;
}

std::string status_line(int status) {
  static const std::pair<int, std::string_view> reasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  // A code missing from the table gives its number alone: 404 becomes "404 Not Found", 418 just
  // "418".
  std::string out = std::to_string(status);
  for (const auto& [code, reason] : reasons) {
    if (code == status) {
      out += ' ';
      out += reason;
      break;
    }
  }
  return out;
}

// The URL is copied into the request and kept here, as each failure text needs it after the send.
template <class T>
http::Task<velmo_core::Result<T, Failed>> get_json(const velmo_core::http::Client& client,
                                                   std::string url) {
  // Over plain http anyone on the path could serve their own keys.
  if (!is_https(url)) co_return vc::err(url + ": not https");
  auto answer = co_await client.send(provider_request("GET", url));
  if (!answer) co_return vc::err(url + ": " + answer.error().message);
  if (answer->status < 200 || answer->status > 299) {
    co_return vc::err(url + ": " + status_line(answer->status));
  }
  auto doc = vc::json::from_text<T>(answer->body);
  if (!doc) co_return vc::err(url + ": " + doc.error().text());
  co_return std::move(*doc);
}

// The template's body is only in this source file, so each document type used elsewhere needs its
// instantiation here; a new type without one fails at link time.
template http::Task<velmo_core::Result<Discovery, Failed>> get_json<Discovery>(
    const velmo_core::http::Client&, std::string);
template http::Task<velmo_core::Result<Set, Failed>> get_json<Set>(const velmo_core::http::Client&,
                                                                   std::string);

Instant Provider::instant() const {
  return monotonic ? monotonic() : std::chrono::steady_clock::now();
}

http::Task<velmo_core::Result<Discovery, Failed>> Provider::discovery(
    const velmo_core::http::Client& client) {
  {
    // The inner block releases the lock before the request below is awaited. The caller gets a
    // copy, so nothing refers to the cache after the lock is gone.
    auto held = discovered.lock();
    if (*held) co_return **held;
  }
  auto read = co_await get_json<Discovery>(client, issuer + "/.well-known/openid-configuration");
  if (!read) co_return vc::err(std::move(read.error()));
  // The key set and the client secret must not travel in clear either.
  for (const auto* url : {&read->jwks_uri, &read->token_endpoint}) {
    if (!is_https(*url)) co_return vc::err(*url + ": not https");
  }
  {
    auto held = discovered.lock();
    *held = *read;
  }
  co_return std::move(*read);
}

http::Task<velmo_core::Result<Jwk, Failed>> Provider::key(const velmo_core::http::Client& client,
                                                          const Discovery& discovery,
                                                          std::optional<std::string> kid) {
  using std::chrono::seconds;
  std::optional<Jwk> candidate;
  {
    // The clock is read before the lock is taken, so another request may store a newer time in
    // between. The age is then slightly negative and counts as fresh in both tests.
    const auto at = instant();
    auto held = keys.lock();
    candidate = rsa_key(held->keys, kid);
    if (held->fetched) {
      const auto age = at - *held->fetched;
      // Worked ages: at 30 minutes with the key, the cached one is returned; at 30 seconds without
      // it, the call fails without a request; at 2 minutes without it, or at 61 minutes with it,
      // the set is read again.
      if (age < seconds(3600) && candidate) co_return std::move(*candidate);
      // A token naming a key the set lacks fetches at most once a minute.
      if (age < seconds(60)) co_return vc::err(std::string(no_such_key));
    }
  }
  auto read = co_await get_json<Set>(client, discovery.jwks_uri);
  if (!read) {
    // An old key is still used when the provider's key set can't be read, so a short outage there
    // doesn't stop sign-ins. The cached list and its time stay as they were, and the next call
    // tries again.
    if (candidate) co_return std::move(*candidate);
    co_return vc::err(std::move(read.error()));
  }
  auto held = keys.lock();
  // The new list replaces the old one whole, so a key the provider has withdrawn stops being
  // accepted at this point. `candidate` from the old list is deliberately not consulted any more.
  held->keys = std::move(read->keys);
  held->fetched = instant();
  if (auto found = rsa_key(held->keys, kid)) co_return std::move(*found);
  co_return vc::err(std::string(no_such_key));
}

http::Task<velmo_core::Result<Verified, Failed>> Provider::verify(
    const velmo_core::http::Client& client, const Discovery& discovery, std::string token,
    std::string nonce, std::int64_t now) {
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  // Exactly two dots are required. "a.b.c" has its first at 1 and last at 3, with none between;
  // "a.b" fails because first and last are the same, "a.b.c.d" because the dot after the first is
  // not the last.
  if (first == std::string::npos || first == last || token.find('.', first + 1) != last) {
    co_return vc::err(std::string(not_a_token));
  }
  // The views point into `token`, which is taken by value and therefore lives in the coroutine's
  // frame across the awaits below.
  const std::string_view whole(token);
  const auto header_text = vc::base64::decode_url(whole.substr(0, first));
  if (!header_text) co_return vc::err(std::string(not_a_token));
  auto header = vc::json::parse(*header_text);
  if (!header) co_return vc::err(std::string(not_a_token));
  const Value* alg = claim(*header, "alg");
  // The algorithm is fixed here and not chosen by the token: "none" or an HMAC name is refused
  // before a key is even looked up.
  if (!alg || !alg->is_string() || alg->get<std::string>() != "RS256") {
    co_return vc::err("an ID token signed with " + (alg ? vc::json::dump(*alg) : "null") +
                      ", not RS256");
  }
  auto found = co_await key(client, discovery, text_claim(*header, "kid"));
  if (!found) co_return vc::err(std::move(found.error()));
  if (!found->n || !found->e) co_return vc::err(std::string("the provider's key isn't an RSA key"));
  const auto n = vc::base64::decode_url(*found->n);
  // Each step decodes only if the one before it succeeded, so the single test of `signature` also
  // proves that `n` and `e` hold values.
  const auto e = n ? vc::base64::decode_url(*found->e) : std::nullopt;
  const auto signature = e ? vc::base64::decode_url(whole.substr(last + 1)) : std::nullopt;
  if (!signature) co_return vc::err(std::string(not_a_token));
  // The signature covers the first two parts as they were sent, with the dot between them: still
  // encoded, never decoded and written again. The payload is read only after this succeeds.
  if (!rs256_valid(*n, *e, whole.substr(0, last), *signature)) {
    co_return vc::err(std::string("an ID token that isn't the provider's"));
  }
  const auto payload_text = vc::base64::decode_url(whole.substr(first + 1, last - first - 1));
  if (!payload_text) co_return vc::err(std::string(not_a_token));
  auto claims = vc::json::parse(*payload_text);
  if (!claims) co_return vc::err(std::string(not_a_token));
  co_return check(discovery.issuer, *claims, nonce, now);
}

velmo_core::Result<Verified, Failed> Provider::check(std::string_view discovery_issuer,
                                                     const Value& claims, std::string_view nonce,
                                                     std::int64_t now) const {
  const std::string iss = text_claim(claims, "iss").value_or("");
  std::string expected(discovery_issuer);
  // Microsoft's shared discovery document has a placeholder in its issuer: ".../{tenantid}/v2.0"
  // with a `tid` of "T" expects ".../T/v2.0". A token without `tid` gets "?" in that place. An
  // issuer with no placeholder is left unchanged.
  if (kind == Kind::Microsoft) {
    expected =
        replaced_all(std::move(expected), "{tenantid}", text_claim(claims, "tid").value_or("?"));
  }
  if (iss != expected && !(kind == Kind::Google && iss == google_bare_host)) {
    return vc::err(std::string("an ID token of another issuer"));
  }
  const Value* aud = claim(claims, "aud");
  bool for_us = false;
  if (aud && aud->is_string()) {
    for_us = aud->get<std::string>() == client_id;
  } else if (aud && aud->is_array()) {
    for (const auto& a : *aud)
      for_us = for_us || (a.is_string() && a.get<std::string>() == client_id);
    // A token for several clients must also name this one as the party it was issued to: ["us",
    // "other"] passes only with an `azp` of "us", while ["us"] alone needs none.
    if (for_us && aud->size() > 1) for_us = text_claim(claims, "azp") == client_id;
  }
  if (!for_us) return vc::err(std::string("an ID token for another client"));
  const auto exp = expiry_claim(claims);
  // Wide arithmetic: an `exp` near the top of the range must not wrap.
  if (!exp || static_cast<__int128>(*exp) + 60 < static_cast<__int128>(now)) {
    return vc::err(std::string("an expired ID token"));
  }
  // A missing nonce compares unequal to any text, so a token without one is refused too.
  if (text_claim(claims, "nonce") != nonce) {
    return vc::err(std::string("an ID token of another sign-in"));
  }
  auto subject = text_claim(claims, "sub");
  if (!subject || subject->empty()) return vc::err(std::string("an ID token without its user"));
  bool verified = false;
  if (kind == Kind::Microsoft) {
    // For Microsoft, the address counts if the tenant is the personal one or the token says that
    // the owner of the address's domain was verified.
    verified = text_claim(claims, "tid") == personal_tenant || true_claim(claims, "xms_edov");
  } else {
    // Some providers send this claim as a text, so "true" is accepted beside the JSON value.
    verified = true_claim(claims, "email_verified") ||
               text_claim(claims, "email_verified") == std::string_view("true");
  }
  auto address = text_claim(claims, "email");
  if (!address && kind == Kind::Microsoft) address = text_claim(claims, "preferred_username");
  Verified out;
  out.subject = std::move(*subject);
  // An address nobody vouches for is left out and is not an error: the person is still identified
  // by `subject`. This holds for the `preferred_username` fallback too.
  if (address && verified) out.email = api::issuer::email(*address);
  out.name = text_claim(claims, "name");
  return out;
}

std::string encoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: as a signed char, one from 0x80 up would be negative and index
  // outside `hex`. The byte 0xC3 gives 12 and 3, so "%C3"; a space, 0x20, gives "%20".
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A written pair leaves at least its "=", so an empty `out` means the first pair. {"a", "b c"}
    // and {"d", ""} give "a=b%20c&d=".
    if (!out.empty()) out += '&';
    out += encoded(name);
    out += '=';
    out += encoded(value);
  }
  return out;
}

http::Response unreachable(std::string_view title, std::string_view label, bool email_link) {
  std::string text(label);
  text += " can't be reached right now. Try again in a moment";
  if (email_link) text += ", or sign in with an e-mail link";
  text += '.';
  return pages::message(502, title, "Sign-in unavailable", text);
}

http::Task<http::Response> start(std::shared_ptr<AppState> state, std::string name,
                                 http::Headers headers, Start query) {
  const auto of = co_await Issuer::of(state);
  if (!of) co_return no_issuer();
  auto& issuer = *of->issuer;
  Provider* provider = provider_named(issuer, name);
  if (!provider) co_return pages::message(404, of->title, "Not found", "No such way to sign in.");
  if (!issuer.client) {
    std::cerr << provider->name << ": no HTTP client\n";
    co_return unreachable(of->title, provider->label, issuer.mailer != nullptr);
  }
  // Discovery comes before the flow is made, so an unreachable provider leaves no pending sign-in
  // behind.
  auto discovery = co_await provider->discovery(*issuer.client);
  if (!discovery) {
    std::cerr << provider->name << ": " << discovery.error() << "\n";
    co_return unreachable(of->title, provider->label, issuer.mailer != nullptr);
  }
  std::string flow_state = secret();
  std::string nonce = secret();
  std::string verifier = secret();
  // Only this SHA-256 of the verifier goes through the browser. The verifier stays in the flow
  // until the token request, where the provider compares the two.
  const auto digest = vc::digest::sha256(verifier);
  const std::string challenge = vc::base64::encode_url(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // Taken now because `flow_state` is moved into the query pairs below.
  const std::string tie = hash(flow_state);
  // The flow must be stored before the redirect goes out, since the callback looks it up by state.
  // Its 600 seconds match the cookie's Max-Age, so both halves end together.
  issuer.put_flow(flow_state, Flow{provider->name, nonce, verifier,
                                   signin::local_path(query.return_to), issuer.now() + 600});
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"response_type", "code"},         {"client_id", provider->client_id},
      {"scope", "openid email profile"}, {"state", std::move(flow_state)},
      {"nonce", std::move(nonce)},       {"code_challenge", challenge},
      {"code_challenge_method", "S256"}, {"redirect_uri", callback_uri(issuer, *provider)}};
  // Asks Google and Microsoft to show their account chooser even when the browser already has a
  // session there. Other providers may not know the value, so they don't get it.
  if (provider->kind != Kind::Other) pairs.emplace_back("prompt", "select_account");
  const auto& endpoint = discovery->authorization_endpoint;
  // An authorization endpoint may already carry a query; a second "?" would spoil it, so the pairs
  // are then joined with "&".
  auto res = signin::redirect(endpoint + (endpoint.find('?') != std::string::npos ? "&" : "?") +
                              form(pairs));
  res.headers.add("set-cookie", flow_cookie_value(headers, tie, 600));
  co_return res;
}

http::Task<http::Response> callback(std::shared_ptr<AppState> state, std::string name,
                                    http::Headers headers, Callback query) {
  // Built first because `headers` is moved into `callback_answer` on the next step.
  auto cleared = flow_cookie_value(headers, "", 0);
  auto res = co_await callback_answer(std::move(state), std::move(name), std::move(headers),
                                      std::move(query));
  // A flow works once, so its cookie goes with every answer.
  res.headers.add("set-cookie", cleared);
  co_return res;
}

http::Router routes(std::shared_ptr<AppState> state) {
  http::Router r;
  r.add("GET", "/__velmo/auth/oidc/{provider}",
        [state](http::Request& req) -> http::Task<http::Response> {
          Start query;
          // The field refers to `query`, so the values have to be read before `query` is moved
          // into `start`.
          const http::Field wanted[] = {{"return", query.return_to, false}};
          if (auto read = read_query(req, wanted); !read) co_return std::move(read.error());
          co_return co_await start(state, req.params.at("provider"), req.headers, std::move(query));
        });
  r.add("GET", "/__velmo/auth/oidc/{provider}/callback",
        [state](http::Request& req) -> http::Task<http::Response> {
          Callback query;
          const http::Field wanted[] = {{"code", query.code, false},
                                        {"state", query.state, false},
                                        {"error", query.error, false}};
          if (auto read = read_query(req, wanted); !read) co_return std::move(read.error());
          co_return co_await callback(state, req.params.at("provider"), req.headers,
                                      std::move(query));
        });
  return r;
}

}  // namespace api::issuer::oidc

namespace velmo_core::json {

void Read<api::issuer::oidc::Discovery>::read(Reader& r, api::issuer::oidc::Discovery& out) {
  // Discovery documents carry many more members than these four, so unknown ones are skipped
  // instead of failing the read.
  r.record("Discovery", Unknown::skip, required("issuer", out.issuer),
           required("authorization_endpoint", out.authorization_endpoint),
           required("token_endpoint", out.token_endpoint), required("jwks_uri", out.jwks_uri));
}

void Read<api::issuer::oidc::Jwk>::read(Reader& r, api::issuer::oidc::Jwk& out) {
  // Only `kty` is required. A set may also hold keys of other types, without `n` and `e`, and they
  // must not make the whole set unreadable; `rsa_key` passes over them and `verify` tests both
  // members before use.
  r.record("Jwk", Unknown::skip, optional("kid", out.kid), required("kty", out.kty),
           optional("n", out.n), optional("e", out.e));
}

void Read<api::issuer::oidc::Set>::read(Reader& r, api::issuer::oidc::Set& out) {
  r.record("Set", Unknown::skip, required("keys", out.keys));
}

}  // namespace velmo_core::json
