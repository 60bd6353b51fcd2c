#pragma once
// The user's account with the maker's console: where its services are
// (`Velmo`), the ID token kept in memory and renewed from the refresh token
// in the keychain, the user an ID token names, and the two small readers of
// the account (the user's own organization, the plan).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/console/console.hpp"
#include "desktop/keychain/keychain.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::runtime {
class Runtime;
}

namespace desktop::account {

using velmo_core::http::Task;
namespace json = velmo_core::json;
template <class T>
using Result = velmo_core::Result<T, std::string>;

// An account setting from the environment: the value when it is set, valid
// UTF-8 and not white space only, unchanged; otherwise none.
std::optional<std::string> var(std::string_view name);

// The signed-in user, as an ID token names it.
struct User {
  std::string id;
  std::optional<std::string> email;  // lower case
  std::optional<std::string> name;
  bool operator==(const User&) const = default;
};
// {"id", "email", "name"}, absent values as null.
json::Value to_json(const User& user);

// The user an ID token names: "Firebase's ID token can't be read" or
// "Firebase's ID token names no one".
Result<User> user_of(std::string_view id_token);

// One token answer of Firebase Authentication.
struct Tokens {
  std::string id_token;
  std::string refresh_token;
  std::chrono::seconds lifetime{0};
};
struct TokenFailure {
  std::string message;
  // Firebase answered in JSON with a status from 400 to 499, except 408
  // and 429 (a slow or busy service refuses nothing).
  bool refused = false;
};
// Reads a token answer under its three keys (ID token, refresh token,
// lifetime), each a JSON string.
velmo_core::Result<Tokens, TokenFailure> tokens(const velmo_core::http::Response& response,
                                                std::string_view id_key,
                                                std::string_view refresh_key,
                                                std::string_view lifetime_key);

// The ID token kept in memory, for the refresh token it was issued for.
struct KeptToken {
  std::string refresh_token;
  std::string id_token;
  std::chrono::steady_clock::time_point expiry;
};
struct IdTokenSlot {
  std::mutex lock;  // the "token lock": held only to compare or replace
  std::optional<KeptToken> kept;
  // One more at every sign-in and sign-out, under the token lock. A renewal
  // begun in an earlier turn ended after the account changed: its answer is
  // dropped, so that it never writes back a refresh token just forgotten or
  // replaced.
  std::uint64_t turn = 0;
  // Held across each write or removal of the keychain's refresh token
  // together with the turn's check (and across the keychain's read with the
  // turn it belongs to), so that a renewal's write and a sign-out's removal
  // come one after the other, never interleaved. Taken before the token
  // lock, on the blocking pool only; reads share it.
  std::shared_mutex keychain;
};
IdTokenSlot& ID_TOKEN();

// The account's turn now.
std::uint64_t account_turn();
// Runs `change` under the token lock while the turn is still `turn`: false,
// and nothing run, when a sign-in or sign-out came since. A result taken
// in an earlier turn is put in place only this way, so that it can't land
// after the change that made it stale.
bool in_turn(std::uint64_t turn, const std::function<void()>& change);
// Forgets the account: the ID token kept in memory, then the refresh token
// in the keychain (a blocking keychain call; the keychain's failure text).
// Without `turn` it is a sign-out and starts a new turn; with one, nothing
// is forgotten, and it gives false, when a sign-in or sign-out came since.
Result<bool> forget(keychain::Secrets& secrets, std::optional<std::uint64_t> turn);

// Where the console's services are.
struct Places {
  std::string console;        // the site, no trailing slash (may be empty)
  std::string functions;      // the console functions' base
  std::string identity;       // https://{identity host}
  std::string secure_token;   // https://{secure-token host}
  std::string documents;      // {document service}/v1/projects/{id}/databases/(default)/documents
  std::optional<std::string> api_key;
  // The built-in console address and its alternative; pages at the
  // alternative count only while `console` is the built-in one.
  std::string builtin_console;
  std::string alternative_console;
};

class Velmo {
 public:
  // Tests: every service at the given places, clients on `rt` with `options`.
  Velmo(Places places, velmo_core::runtime::Runtime& rt, velmo_core::http::Options options = {});
  // The process's settings: the environment over the built-in addresses.
  static Velmo from_env();

  const std::string& console() const { return places_.console; }
  const desktop::console::Console& functions() const { return functions_; }
  const Places& places() const { return places_; }

  // Whether the URL is a page of the console site.
  bool is_page(std::string_view url) const;

  // A new client for one of the account's requests; with `request`'s 20 s
  // and up to 10 redirects (https only).
  velmo_core::http::Client client() const;
  static velmo_core::http::Request request(std::string method, std::string url);

  // The configured API key, or the one in the console site's init.json.
  Task<Result<std::string>> api_key() const;
  // The exchange of a refresh token for new tokens.
  Task<velmo_core::Result<Tokens, TokenFailure>> refresh(std::string refresh_token) const;
  // Keeps a sign-in's answer: the user its ID token names, the refresh
  // token in the keychain, the ID token in memory; a new turn begins.
  Result<User> keep(keychain::Secrets& secrets, const Tokens& tokens) const;
  // Keeps a renewal's answer the same way, while the turn is still `turn`;
  // none, and nothing kept, when a sign-in or sign-out came since.
  Result<std::optional<User>> keep_renewal(keychain::Secrets& secrets, const Tokens& tokens,
                                           std::uint64_t turn) const;

  // The monotonic now of the kept token's expiry; tests set their own.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };

 private:
  Places places_;
  velmo_core::runtime::Runtime* rt_;
  velmo_core::http::Options options_;
  desktop::console::Console functions_;
};

// The ID token of the signed-in account with its user; none when no one is
// signed in.
Task<Result<std::optional<std::pair<std::string, User>>>> id_token(const Velmo& velmo,
                                                                   keychain::Secrets& secrets);

// How long the agent-token renewal sleeps before its next turn: 1800 s, or
// until 300 s before the kept ID token expires when that comes sooner, so
// that the assistants never work on a token about to lapse. At least 30 s,
// so that a renewal failing offline doesn't turn into a busy loop.
std::chrono::seconds renewal_wait(const Velmo& velmo);

// One console document's JSON.
Task<Result<json::Value>> document(const Velmo& velmo, std::string_view path,
                                   std::string id_token);
// The user's own organization: (id, name).
Task<Result<std::pair<std::string, std::string>>> own_organization(const Velmo& velmo,
                                                                   keychain::Secrets& secrets);
// The plan as the pages show it; none when no one is signed in.
Task<Result<std::optional<json::Value>>> plan(const Velmo& velmo, keychain::Secrets& secrets,
                                              const User& user);

// A text as one path segment: every byte but an unreserved one
// (A-Z a-z 0-9 - . _ ~) percent-encoded.
std::string path_segment(std::string_view text);

}  // namespace desktop::account

namespace desktop::velmo {
// The process's account settings, made from the environment on first use.
const account::Velmo& VELMO();
}  // namespace desktop::velmo
