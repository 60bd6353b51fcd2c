/*
 * Gets the account's tokens from Firebase, keeps them, and answers who is signed in. The refresh
 * token lives in the keychain, while one process-wide slot holds the matching ID token, its expiry
 * and a turn number that moves when the account changes. `id_token` ties it together: it reads the
 * keychain, reuses the kept token or exchanges the refresh token, then stores the answer or
 * forgets a refused one. `own_organization` and `plan` start from that token. Wherever both locks
 * are needed, the keychain lock comes before the token lock, and slow keychain calls run without
 * the token lock.
 */
#include "desktop/account/tokens.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "velmo_core/base64.hpp"
#include "velmo_core/broken.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/text.hpp"

#if !defined(VELMO_BUILTIN_CONSOLE_URL) || !defined(VELMO_BUILTIN_CONSOLE_ALT_URL) || \
    !defined(VELMO_BUILTIN_IDENTITY_URL) || !defined(VELMO_BUILTIN_SECURE_TOKEN_URL) ||   \
    !defined(VELMO_BUILTIN_DOCUMENTS_URL) || !defined(VELMO_BUILTIN_CONSOLE_PROJECT)
#error "the console's built-in addresses come from the build's settings"
#endif

namespace desktop::account {

namespace vc = velmo_core;

namespace {

// Callers append paths that begin with "/", so a base must not end in one. A text of slashes only
// becomes empty.
std::string account_without_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The percent-encoding of the token exchange's form: all but ASCII letters
// and digits.
std::string form_encoded(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: with a signed char, a byte above 127 would give a negative index
  // into `hex`.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += char(c);
    } else {
      out += '%';
      // High half first, then low: "/" is 0x2F and becomes "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Follows the keys down through nested objects and gives null as soon as a level is no object or
// lacks the key. The pointer leads into `v`, so it is good only while `v` lives and stays
// unchanged.
const json::Value* account_at(const json::Value& v, std::initializer_list<const char*> keys) {
  const json::Value* at = &v;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A value of another type, JSON null included, counts as absent. The text is a copy and may
// outlive `v`.
std::optional<std::string> account_text_at(const json::Value& v,
                                           std::initializer_list<const char*> keys) {
  const json::Value* at = account_at(v, keys);
  if (!at || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// An answer's body as JSON, or the parser's own words for why it isn't:
// one reading gives both.
Result<json::Value> account_json(std::string_view body) {
  try {
    return json::Value::parse(body);
  } catch (const std::exception& e) {
    return vc::err(std::string(e.what()));
  }
}

// 1 MiB (1,048,576 bytes), the limit `Velmo::request` puts on each request it makes.
constexpr std::size_t ACCOUNT_ANSWER_CAP = std::size_t{1} << 20;
// Shared by `id_token` and `renewal_wait`, so that the renewal wakes when the kept token stops
// being reusable. With a lifetime of 3600 s, a token is reused for just under 3300 s.
constexpr auto REUSE_MARGIN = std::chrono::seconds(300);

}  // namespace

std::optional<std::string> var(std::string_view name) {
  // `getenv` needs a terminated string, which a view doesn't promise, hence the temporary copy.
  const char* raw = std::getenv(std::string(name).c_str());
  if (!raw) return std::nullopt;
  std::string_view value(raw);
  // Trimming serves only the test for emptiness; white space around a real value stays in the
  // result.
  if (!vc::text::valid_utf8(value) || vc::text::trim(value).empty()) return std::nullopt;
  return std::string(value);
}

json::Value to_json(const User& user) {
  json::Value out = json::Value::object();
  out["id"] = user.id;
  out["email"] = user.email ? json::Value(*user.email) : json::Value(nullptr);
  out["name"] = user.name ? json::Value(*user.name) : json::Value(nullptr);
  return out;
}

// Takes the payload between the first and second dot, so "h.p.s" gives "p", and reads the claims
// from it. Claims that are valid JSON but not an object end in "names no one", because the lookups
// then find nothing.
Result<User> user_of(std::string_view id_token) {
  const std::string unreadable = "Firebase's ID token can't be read";
  auto first = id_token.find('.');
  if (first == std::string_view::npos) return vc::err(unreadable);
  std::string_view payload = id_token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  // The segments of a JWT are base64url without padding, so a "=" marks a malformed token.
  if (payload.find('=') != std::string_view::npos) return vc::err(unreadable);
  auto bytes = vc::base64::decode_url(payload);
  if (!bytes) return vc::err(unreadable);
  // With exceptions turned off, a parse failure comes back as a discarded value, tested next.
  json::Value claims = json::Value::parse(*bytes, nullptr, false);
  if (claims.is_discarded()) return vc::err(unreadable);
  User user;
  // "user_id" wins; "sub" is read only when the former is missing or not a string.
  if (auto id = account_text_at(claims, {"user_id"}))
    user.id = *id;
  else if (auto sub = account_text_at(claims, {"sub"}))
    user.id = *sub;
  else
    return vc::err(std::string("Firebase's ID token names no one"));
  if (auto email = account_text_at(claims, {"email"})) user.email = vc::text::lower(*email);
  user.name = account_text_at(claims, {"name"});
  return user;
}

// The body is parsed before the status is looked at. A 403 with an HTML page is therefore a
// failure with `refused` false, and `id_token` then leaves the refresh token in the keychain; a
// 403 with JSON counts as a refusal.
vc::Result<Tokens, TokenFailure> tokens(const vc::http::Response& response,
                                        std::string_view id_key, std::string_view refresh_key,
                                        std::string_view lifetime_key) {
  auto parsed = account_json(response.body);
  if (!parsed) return vc::err(TokenFailure{"Firebase's answer: " + parsed.error(), false});
  const json::Value& body = *parsed;
  int status = response.status;
  if (status < 200 || status > 299) {
    std::string message = account_text_at(body, {"error", "message"}).value_or("no message");
    // 408 and 429 say "later", not "no": the refresh token stays.
    if (status >= 400 && status <= 499 && status != 408 && status != 429)
      return vc::err(TokenFailure{"Firebase refused the sign-in: " + message, true});
    std::string line = desktop::console::status_line(status);
    // A line that is just the number carries no reason text, so a placeholder is added: "599"
    // would become "599 <unknown status code>".
    if (line == std::to_string(status)) line += " <unknown status code>";
    return vc::err(TokenFailure{"Firebase failed: " + message + " (" + line + ")", false});
  }
  Tokens out;
  std::string lifetime;
  // The order of the pairs decides which key the error names when several are missing. `out` may
  // be half filled at that point, but it is dropped with the error.
  for (auto [key, target] : {std::pair{id_key, &out.id_token},
                             std::pair{refresh_key, &out.refresh_token},
                             std::pair{lifetime_key, &lifetime}}) {
    auto it = body.is_object() ? body.find(std::string(key)) : body.end();
    if (!body.is_object() || it == body.end() || !it->is_string())
      return vc::err(TokenFailure{"Firebase's answer has no " + std::string(key), false});
    *target = it->get<std::string>();
  }
  std::uint64_t seconds = 0;
  // Eighteen digits stay below 10^18 and so fit in 64 bits. A longer text may wrap `seconds` in
  // the loop, which is defined for unsigned values and harmless here, since `number` is already
  // false and the sum goes unused.
  bool number = !lifetime.empty() && lifetime.size() <= 18;
  for (char c : lifetime) {
    if (c < '0' || c > '9') {
      number = false;
      break;
    }
    seconds = seconds * 10 + std::uint64_t(c - '0');
  }
  // The kept token's expiry is an instant: a lifetime past ten years is
  // read as ten years rather than overflowing the clock.
  constexpr std::uint64_t longest = 10ull * 365 * 24 * 3600;
  // "1800" gives 1800 s and "99999999999" is cut to 315,360,000 s, while "", "-5" or "1h" fall
  // back to an hour.
  out.lifetime = std::chrono::seconds(number ? std::min(seconds, longest) : 3600);
  return out;
}

// A function-local static is built once, on first use, even when several threads arrive together.
IdTokenSlot& ID_TOKEN() {
  static IdTokenSlot slot;
  return slot;
}

// `functions_` reads `places_.functions`, not the parameter, which has been moved from by then.
// This relies on `places_` being declared before `functions_`. The runtime is held by pointer and
// must outlive this object.
Velmo::Velmo(Places places, vc::runtime::Runtime& rt, vc::http::Options options)
    : places_(std::move(places)),
      rt_(&rt),
      options_(options),
      functions_(desktop::console::Console::make(places_.functions, rt, options)) {
  places_.console = account_without_slashes(places_.console);
}

Velmo Velmo::from_env() {
  Places places;
  // Trimmed in the same way as `console`, because `is_page` compares the two as text: the built-in
  // address set through the environment with an extra "/" still counts as built-in.
  places.builtin_console = account_without_slashes(VELMO_BUILTIN_CONSOLE_URL);
  places.alternative_console = account_without_slashes(VELMO_BUILTIN_CONSOLE_ALT_URL);
  places.console = account_without_slashes(var("VELMO_CONSOLE_URL").value_or(VELMO_BUILTIN_CONSOLE_URL));
  places.functions = desktop::console::functions_url();
  places.api_key = var("VELMO_FIREBASE_API_KEY");
  places.identity = account_without_slashes(VELMO_BUILTIN_IDENTITY_URL);
  places.secure_token = account_without_slashes(VELMO_BUILTIN_SECURE_TOKEN_URL);
  places.documents = account_without_slashes(VELMO_BUILTIN_DOCUMENTS_URL) + "/v1/projects/" +
                     std::string(VELMO_BUILTIN_CONSOLE_PROJECT) + "/databases/(default)/documents";
  return Velmo(std::move(places), vc::runtime::shared());
}

// The character after the base must be "/", so that a longer host name with the same beginning
// doesn't match. For a base "site", "site/x" is a page, while "site" and "sitex/y" are not. The
// comparison is exact, letter case included.
bool Velmo::is_page(std::string_view url) const {
  auto under = [url](const std::string& base) {
    // An empty base (a setting of slashes only) names no site at all.
    return !base.empty() && url.size() > base.size() && url.substr(0, base.size()) == base &&
           url[base.size()] == '/';
  };
  if (under(places_.console)) return true;
  return places_.console == places_.builtin_console && under(places_.alternative_console);
}

vc::http::Client Velmo::client() const {
  auto made = vc::http::Client::make(*rt_, options_);
  // `made` is dereferenced right after this, so the call must not return.
  if (!made) vc::broken("an HTTP client");
  return std::move(*made);
}

vc::http::Request Velmo::request(std::string method, std::string url) {
  vc::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = std::chrono::seconds(20);
  r.limit = ACCOUNT_ANSWER_CAP;
  r.redirects = 10;
  return r;
}

// A configured key is used without any request. Otherwise the site is asked at each call, as
// nothing is cached, so a `refresh` then costs two requests.
Task<Result<std::string>> Velmo::api_key() const {
  if (places_.api_key) co_return *places_.api_key;
  std::string url = places_.console + "/__/firebase/init.json";
  auto answer = co_await client().send(request("GET", url));
  if (!answer) co_return vc::err(url + ": " + answer.error().message);
  if (answer->status >= 400 && answer->status <= 599)
    co_return vc::err(url + ": " + desktop::console::status_line(answer->status));
  json::Value body = json::Value::parse(answer->body, nullptr, false);
  if (body.is_discarded()) co_return vc::err(url + ": the answer is not JSON");
  auto key = account_text_at(body, {"apiKey"});
  if (!key) co_return vc::err(url + " has no apiKey");
  co_return *key;
}

// Failing to get the key or an answer is reported with `refused` false, so being offline never
// makes `id_token` forget the account.
Task<vc::Result<Tokens, TokenFailure>> Velmo::refresh(std::string refresh_token) const {
  auto key = co_await api_key();
  if (!key) co_return vc::err(TokenFailure{key.error(), false});
  auto r = request("POST", places_.secure_token + "/v1/token?key=" + *key);
  r.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  // Encoding keeps a "+", "&" or "=" inside the token from being read as form syntax.
  r.body = "grant_type=refresh_token&refresh_token=" + form_encoded(refresh_token);
  auto answer = co_await client().send(std::move(r));
  if (!answer)
    co_return vc::err(TokenFailure{"Firebase didn't answer: " + answer.error().message, false});
  co_return tokens(*answer, "id_token", "refresh_token", "expires_in");
}

std::uint64_t account_turn() {
  auto& slot = ID_TOKEN();
  // The mutex isn't recursive: calling this with the token lock already held would deadlock.
  std::lock_guard guard(slot.lock);
  return slot.turn;
}

bool in_turn(std::uint64_t turn, const std::function<void()>& change) {
  auto& slot = ID_TOKEN();
  std::lock_guard guard(slot.lock);
  if (slot.turn != turn) return false;
  // Runs with the token lock held, so `change` must be brief and must not call `account_turn`,
  // `in_turn` or `forget`, which take the same lock.
  change();
  return true;
}

Result<bool> forget(keychain::Secrets& secrets, std::optional<std::uint64_t> turn) {
  auto& slot = ID_TOKEN();
  // Held to the end, so that no renewal can store a token between the turn's check and the
  // removal.
  std::unique_lock writing(slot.keychain);
  {
    std::lock_guard guard(slot.lock);
    if (turn && slot.turn != *turn) return false;
    // Moves the turn before the keychain is touched. If the removal then fails, the kept ID token
    // is already gone and renewals begun earlier are still dropped.
    if (!turn) ++slot.turn;
    slot.kept.reset();
  }
  // The token lock has been released by now, so a slow keychain doesn't hold up those who only
  // compare turns.
  auto removed = secrets.remove();
  if (!removed) return vc::err(removed.error());
  return true;
}

namespace {

// The answer kept, unless `turn` is given and is no longer the turn; a
// sign-in's answer (no `turn`) begins a new one.
Result<std::optional<User>> keep_tokens(const Velmo& velmo, keychain::Secrets& secrets,
                                        const Tokens& fresh, std::optional<std::uint64_t> turn) {
  // Read before anything is stored: an unreadable ID token leaves the keychain, the slot and the
  // turn as they were.
  auto user = user_of(fresh.id_token);
  if (!user) return vc::err(user.error());
  auto& slot = ID_TOKEN();
  std::unique_lock writing(slot.keychain);
  // The functions here move the turn only while holding the keychain lock exclusively. Once this
  // check passes, the turn can't change before the write below, although the token lock is let go
  // in between.
  if (turn) {
    std::lock_guard guard(slot.lock);
    if (slot.turn != *turn) return std::optional<User>{};
  }
  // The keychain comes first: if it fails, neither the turn nor the kept token has changed.
  auto stored = secrets.set(fresh.refresh_token);
  if (!stored) return vc::err(stored.error());
  std::lock_guard guard(slot.lock);
  if (!turn) ++slot.turn;
  // The refresh token is kept alongside so that `id_token` can tell whether this ID token belongs
  // to what the keychain holds.
  slot.kept = KeptToken{fresh.refresh_token, fresh.id_token, velmo.now() + fresh.lifetime};
  return std::optional<User>{std::move(*user)};
}

// The keychain's refresh token with the turn it belongs to: read while no
// write or removal is under way, a sign-out's removal can't fall between
// the two.
struct StoredToken {
  std::uint64_t turn = 0;
  Result<std::optional<std::string>> token;
};
// Blocks on the lock and on the keychain, so `id_token` runs it on the blocking pool. The shared
// lock lets several readers in together but waits for a write or removal to finish.
StoredToken stored_token(keychain::Secrets& secrets) {
  std::shared_lock reading(ID_TOKEN().keychain);
  const std::uint64_t turn = account_turn();
  return {turn, secrets.get()};
}

// Rounds of `id_token` at most: a round starts again only when a sign-in or
// sign-out overtook it, which takes the person's own doing each time.
constexpr int ID_TOKEN_ROUNDS = 4;

}  // namespace

Result<User> Velmo::keep(keychain::Secrets& secrets, const Tokens& fresh) const {
  auto kept = keep_tokens(*this, secrets, fresh, std::nullopt);
  if (!kept) return vc::err(kept.error());
  // Without a turn, `keep_tokens` never gives an empty user, so both dereferences find a value.
  return std::move(**kept);
}

Result<std::optional<User>> Velmo::keep_renewal(keychain::Secrets& secrets, const Tokens& fresh,
                                                std::uint64_t turn) const {
  return keep_tokens(*this, secrets, fresh, turn);
}

// Each round reads the stored token, then reuses the kept ID token or renews it. A renewal that a
// sign-in or sign-out overtook is dropped and the next round reads the keychain afresh. A refusal
// in the current turn forgets the account and gives none, not an error.
Task<Result<std::optional<std::pair<std::string, User>>>> id_token(const Velmo& velmo,
                                                                   keychain::Secrets& secrets) {
  using Out = std::optional<std::pair<std::string, User>>;
  for (int round = 0; round < ID_TOKEN_ROUNDS; ++round) {
    auto read = [&secrets] { return stored_token(secrets); };
    auto got = co_await vc::runtime::blocking(read);
    // Two layers of failure: the outer one is the blocking call's own, the inner one the
    // keychain's.
    if (!got) co_return vc::err(got.error().text);
    const std::uint64_t turn = got->turn;
    if (!got->token) co_return vc::err(got->token.error());
    if (!*got->token) co_return Out{};
    std::string refresh_token = **got->token;
    std::optional<std::string> reused;
    {
      auto& slot = ID_TOKEN();
      std::lock_guard guard(slot.lock);
      // Both tests matter: the first keeps an ID token of a replaced account from being returned,
      // the second leaves the caller at least the margin. With exactly 300 s left, the token is
      // renewed.
      if (slot.kept && slot.kept->refresh_token == refresh_token &&
          slot.kept->expiry > velmo.now() + REUSE_MARGIN)
        reused = slot.kept->id_token;
    }
    if (reused) {
      auto user = user_of(*reused);
      if (!user) co_return vc::err(user.error());
      co_return Out{std::pair{std::move(*reused), std::move(*user)}};
    }
    auto fresh = co_await velmo.refresh(refresh_token);
    if (fresh) {
      // The captures by reference hold because the coroutine awaits the call before any of these
      // locals goes away.
      auto keep = [&velmo, &secrets, &fresh, turn] {
        return velmo.keep_renewal(secrets, *fresh, turn);
      };
      auto kept = co_await vc::runtime::blocking(keep);
      if (!kept) co_return vc::err(kept.error().text);
      if (!*kept) co_return vc::err(kept->error());
      // Signed out or in again meanwhile: this answer is of the account
      // left; the keychain says who is signed in now.
      if (!**kept) continue;
      co_return Out{std::pair{fresh->id_token, std::move(***kept)}};
    }
    // Not a refusal, such as no network or a 503: the error goes to the caller and the stored
    // token remains for a later try.
    if (!fresh.error().refused) co_return vc::err(fresh.error().message);
    // The refusal of a refresh token that a sign-in has replaced since
    // signs no one out.
    auto forget_it = [&secrets, turn] { return forget(secrets, turn); };
    auto removed = co_await vc::runtime::blocking(forget_it);
    if (!removed) co_return vc::err(removed.error().text);
    if (!*removed) co_return vc::err(removed->error());
    if (!**removed) continue;
    co_return Out{};
  }
  // Reached only when all four rounds were overtaken by a change of account.
  co_return vc::err(std::string("the account changed while its token was renewed: try again"));
}

std::chrono::seconds renewal_wait(const Velmo& velmo) {
  constexpr std::chrono::seconds longest(1800), shortest(30);
  std::optional<std::chrono::steady_clock::time_point> expiry;
  {
    auto& slot = ID_TOKEN();
    std::lock_guard guard(slot.lock);
    if (slot.kept) expiry = slot.kept->expiry;
  }
  if (!expiry) return longest;
  // Rounded up: a wake a fraction early would find the token still reusable
  // and renew it only a whole shortest wait later.
  auto until = std::chrono::ceil<std::chrono::seconds>(*expiry - REUSE_MARGIN - velmo.now());
  // With 3600 s left, 3300 is cut to 1800; with 1000 left it waits 700; with 310 left, or already
  // expired, the result is raised to 30.
  return std::clamp(until, shortest, longest);
}

// Works on bytes, not characters: "a/b" becomes "a%2Fb" and "é" in UTF-8 becomes "%C3%A9".
std::string path_segment(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // "." and ".." would climb the path rather than name a document.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// `path` goes into the URL as given, so callers encode its variable parts with `path_segment`. It
// is a view: its text must live until the task has read it, which awaiting the call in the same
// expression ensures.
Task<Result<json::Value>> document(const Velmo& velmo, std::string_view path,
                                   std::string id_token) {
  auto r = Velmo::request("GET", velmo.places().documents + "/" + std::string(path));
  r.headers = {{"authorization", "Bearer " + id_token}};
  auto answer = co_await velmo.client().send(std::move(r));
  if (!answer) co_return vc::err("Velmo Console: " + answer.error().message);
  if (answer->status < 200 || answer->status > 299)
    co_return vc::err("Velmo Console: " + desktop::console::status_line(answer->status));
  auto body = account_json(answer->body);
  if (!body) co_return vc::err("Velmo Console: " + body.error());
  co_return std::move(*body);
}

Task<Result<std::pair<std::string, std::string>>> own_organization(const Velmo& velmo,
                                                                   keychain::Secrets& secrets) {
  auto token = co_await id_token(velmo, secrets);
  if (!token) co_return vc::err(token.error());
  if (!*token) co_return vc::err(std::string("Sign in to Velmo Console first."));
  auto& [id_token_text, user] = **token;
  auto mine = co_await document(velmo, "users/" + path_segment(user.id), id_token_text);
  if (!mine) co_return vc::err(mine.error());
  // Firestore's REST form wraps each value in its type: {"fields": {"name": {"stringValue":
  // "x"}}}.
  auto organization = account_text_at(*mine, {"fields", "personalOrganizationId", "stringValue"});
  if (!organization)
    co_return vc::err(std::string(
        "Velmo Console hasn't made your organization yet: try again in a moment."));
  // The name is optional: if the second document can't be fetched or has no name, this text stands
  // and the call still succeeds.
  std::string name = "Your organization";
  auto doc = co_await document(velmo, "organizations/" + path_segment(*organization), id_token_text);
  if (doc)
    if (auto named = account_text_at(*doc, {"fields", "name", "stringValue"})) name = *named;
  co_return std::pair{*organization, name};
}

Task<Result<std::optional<json::Value>>> plan(const Velmo& velmo, keychain::Secrets& secrets,
                                              const User& user) {
  auto token = co_await id_token(velmo, secrets);
  if (!token) co_return vc::err(token.error());
  if (!*token) co_return std::optional<json::Value>{};
  auto usage = co_await velmo.functions().call((*token)->first, "creditsUsage",
                                               json::Value::object());
  if (!usage) co_return vc::err("Velmo Console: " + usage.error().message);
  // Stays 0 when "remaining" is absent, not an integer (12.5) or too large for a signed 64-bit
  // number.
  std::int64_t credits = 0;
  if (const json::Value* remaining = account_at(*usage, {"remaining"})) {
    if (remaining->is_number_integer()) {
      if (remaining->is_number_unsigned()) {
        auto u = remaining->get<std::uint64_t>();
        // Checked before the cast: 2^63 would otherwise turn negative. A negative integer takes
        // the other branch and is kept.
        if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) credits = std::int64_t(u);
      } else {
        credits = remaining->get<std::int64_t>();
      }
    }
  }
  json::Value team = json::Value::object();
  team["id"] = user.id;
  team["name"] = "Velmo Studio";
  team["credits"] = credits;
  team["page"] = velmo.console() + "/developer";
  json::Value out = json::Value::object();
  out["teams"] = json::Value::array({team});
  co_return std::optional<json::Value>{std::move(out)};
}

}  // namespace desktop::account

namespace desktop::velmo {
const account::Velmo& VELMO() {
  // Built once per process, so later changes to the environment have no effect on it.
  static const account::Velmo settings = account::Velmo::from_env();
  return settings;
}
}  // namespace desktop::velmo
