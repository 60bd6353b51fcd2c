/*
 * Limits request rates with token buckets: a request is priced by its path, its bucket is refilled
 * for the time since its last use, and it then either pays or is told how long to wait. The layer
 * at the end drives this, asking the per-client limiter before the whole-app one and answering 429
 * itself when either refuses. Each limiter holds its buckets in one map behind a mutex, under a
 * hash whose two secret words are drawn once, when the limiter is made.
 */
#include "api/guard/limited.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "api/signin/identities.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace api::guard {

namespace {

namespace ip = boost::asio::ip;

// Needs b from 1 to 63: at 0 the right shift would be by 64, which is undefined for a 64-bit word.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// SipHash-2-4: a keyed hash, so that keys chosen by callers can't be made to
// collide without knowing the limiter's secret. Fed in parts, it hashes
// their concatenation.
class SipHash {
 public:
  SipHash(std::uint64_t k0, std::uint64_t k1)
      : v0_(0x736f6d6570736575ULL ^ k0),
        v1_(0x646f72616e646f6dULL ^ k1),
        v2_(0x6c7967656e657261ULL ^ k0),
        v3_(0x7465646279746573ULL ^ k1) {}

  void add(const unsigned char* in, std::size_t n) {
    total_ += n;
    while (n > 0) {
      // Whole words are taken directly only while no partial word is pending. After a lone kind
      // byte, the next seven bytes go through the tail before this path opens again.
      if (filled_ == 0 && n >= 8) {
        std::uint64_t m = 0;
        // Puts in[0] in the lowest byte, the same order the tail is filled in, so the result
        // doesn't depend on how the input was split.
        for (int i = 7; i >= 0; --i) m = (m << 8) | in[i];
        compress(m);
        in += 8;
        n -= 8;
        continue;
      }
      tail_ |= static_cast<std::uint64_t>(*in) << (8 * filled_);
      ++in;
      --n;
      if (++filled_ == 8) {
        compress(tail_);
        tail_ = 0;
        filled_ = 0;
      }
    }
  }

  std::uint64_t finish() {
    // The tail holds at most 7 bytes here, so the top byte is free for the low byte of the total
    // length. It tells apart inputs that differ only in trailing zero bytes.
    const std::uint64_t last = (static_cast<std::uint64_t>(total_ & 0xff) << 56) | tail_;
    v3_ ^= last;
    round();
    round();
    v0_ ^= last;
    v2_ ^= 0xff;
    round();
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t filled_ = 0;
  std::size_t total_ = 0;
};

std::uint64_t random_word() {
  std::uint64_t word = 0;
  auto* p = reinterpret_cast<unsigned char*>(&word);
  std::size_t got = 0;
  while (got < sizeof word) {
    // May return fewer bytes than asked or be interrupted by a signal, so the loop goes on from
    // what it already has.
    const ssize_t n = ::getrandom(p + got, sizeof word - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    // Without the system's random numbers the hash still works, only
    // unkeyed; the bound on a flood is then pruning alone.
    else if (errno != EINTR)
      break;
  }
  return word;
}

bool local_or_private(const ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    // The mask keeps the upper four bits, so 172.16 to 172.31 match: 20 & 0xf0 is 16, while 32 &
    // 0xf0 is 32.
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  const auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  // Ignoring the lowest bit accepts first bytes 0xfc and 0xfd, the unique local range fc00::/7.
  return (v6.to_bytes()[0] & 0xfe) == 0xfc;
}

}  // namespace

// Clients that compare equal must hash equal, so this reads just what the key's own comparison
// reads. The bytes fed are 5 for an IPv4 address, 21 for IPv6 and 1 for the whole app.
std::size_t RateLimit::Hash::operator()(const Client& client) const {
  // A kind byte first, so that keys of two kinds never share their bytes.
  std::array<unsigned char, 1 + 16 + 4> fixed{};
  SipHash hash(k0, k1);
  if (const auto* user = std::get_if<Client::User>(&client.key)) {
    static constexpr unsigned char kind = 'u';
    hash.add(&kind, 1);
    hash.add(reinterpret_cast<const unsigned char*>(user->id.data()), user->id.size());
    return hash.finish();
  }
  std::size_t n = 1;
  if (const auto* address = std::get_if<Client::Address>(&client.key)) {
    if (address->address.is_v4()) {
      fixed[0] = '4';
      const auto b = address->address.to_v4().to_bytes();
      std::memcpy(fixed.data() + 1, b.data(), b.size());
      n += b.size();
    } else {
      fixed[0] = '6';
      const auto v6 = address->address.to_v6();
      const auto b = v6.to_bytes();
      std::memcpy(fixed.data() + 1, b.data(), b.size());
      // The scope is part of address equality: the same link-local address on two interfaces makes
      // two keys.
      const auto scope = static_cast<std::uint32_t>(v6.scope_id());
      std::memcpy(fixed.data() + 1 + b.size(), &scope, sizeof scope);
      n += b.size() + sizeof scope;
    }
  } else {
    fixed[0] = 'a';
  }
  hash.add(fixed.data(), n);
  return hash.finish();
}

// A limit of 0 would make the refill rate 0, and the wait in take is divided by that rate.
RateLimit::RateLimit(std::uint32_t limit, Instant now)
    : limit_(limit == 0 ? 1 : limit),
      state_("rate limit lock", now, Hash{random_word(), random_word()}) {}

std::size_t RateLimit::size() {
  return state_.lock()->buckets.size();
}

std::optional<std::chrono::nanoseconds> RateLimit::take(const Client& client, std::uint32_t cost,
                                                        Instant now) {
  const double limit = limit_;
  const double rate = limit / 60.0;
  // Callers read the clock before they get the lock, so now can be earlier than a time already
  // stored; that counts as no time passed.
  const auto seconds_since = [now](Instant then) {
    return now > then ? std::chrono::duration<double>(now - then).count() : 0.0;
  };
  auto state = state_.lock();
  // At most one sweep per ten minutes, so that its walk over the whole map, done under the lock,
  // isn't paid on each request.
  if (now - state->pruned > std::chrono::seconds(600)) {
    // A bucket that would be full again by now tells nothing a new one
    // wouldn't.
    std::erase_if(state->buckets, [&](const auto& entry) {
      // With a limit of 60 the rate is one token a second, so a bucket left at 20 tokens goes once
      // 40 seconds have passed.
      return entry.second.tokens + seconds_since(entry.second.last) * rate >= limit;
    });
    state->pruned = now;
  }
  auto [it, fresh] = state->buckets.try_emplace(client, Bucket{limit, now});
  Bucket& bucket = it->second;
  if (!fresh) {
    bucket.tokens = std::min(limit, bucket.tokens + seconds_since(bucket.last) * rate);
    // Never moves back, or the same stretch of time would be refilled twice.
    bucket.last = std::max(bucket.last, now);
  }
  // Capped at the limit, so that a full bucket admits one request whatever
  // it costs.
  const double need = std::min<double>(cost, limit);
  if (bucket.tokens >= need) {
    bucket.tokens -= need;
    return std::nullopt;
  }
  // The time until the missing tokens are refilled: at a limit of 60, a cost of 10 against 4
  // tokens gives 6 seconds.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>((need - bucket.tokens) / rate));
}

std::uint32_t cost(const http::Request& request) {
  std::string_view path = request.path();
  if (path.empty()) path = "/";
  if (path.starts_with("/__velmo/ui")) return 0;
  for (std::string_view heavy : {"/api/scripts/", "/hooks/", "/api/import/", "/api/export/",
                                 "/__velmo/export", "/api/aggregate/"}) {
    if (path.starts_with(heavy)) return 10;
  }
  return 1;
}

std::optional<ip::address> client_address(const std::optional<ip::address>& peer,
                                          const http::Headers& headers) {
  if (!peer) return std::nullopt;
  // The forwarded header counts only when the peer is local or private, as a proxy in front would
  // be. From a public peer it is ignored.
  if (!local_or_private(*peer)) return peer;
  const auto forwarded = headers.first("x-forwarded-for");
  if (!forwarded || !http::visible(*forwarded)) return peer;
  std::string_view first = *forwarded;
  if (const auto comma = first.find(','); comma != std::string_view::npos) {
    first = first.substr(0, comma);
  }
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(velmo_core::text::trim(first)), ec);
  // Text that doesn't parse as an address falls back to the peer, so the request is still keyed.
  if (ec) return peer;
  return address;
}

http::Response too_many(std::string_view message, std::chrono::nanoseconds wait) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  // A wait of 0.4 s is 0 whole seconds, which would invite a retry at once; it is told as 1.
  const auto seconds = std::to_string(whole < 1 ? 1 : whole);
  velmo_core::json::Value body = velmo_core::json::Value::object();
  body["error"] = std::string(message) + ": try again in " + seconds + " s";
  body["code"] = "resource-exhausted";
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default would
  // throw.
  auto response = http::Response::json(
      429, body.dump(-1, ' ', false, velmo_core::json::Value::error_handler_t::replace));
  response.headers.set("retry-after", seconds);
  return response;
}

namespace {

std::optional<Client> client_of(const AppState& state, const http::Request& request) {
  if (state.identities) {
    if (const auto token = signin::cookie(request.headers)) {
      const auto now = static_cast<std::int64_t>(velmo_core::time::now_seconds());
      // A cookie that fails is no refusal: the request is keyed as if it had none.
      if (auto identity = state.identities->verifier.verify(*token, now)) {
        return Client{Client::User{std::move(identity->subject)}};
      }
    }
  }
  if (auto address = client_address(request.peer, request.headers)) {
    return Client{Client::Address{*address}};
  }
  // Without a user or an address the client limiter is passed over, but the app's limiter still
  // counts the request.
  return std::nullopt;
}

}  // namespace

http::Layer limited(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](http::Request& request,
                                    const http::Handler& next) -> http::Task<http::Response> {
    const std::uint32_t price = cost(request);
    if (price == 0 || (!state->client_limit && !state->app_limit)) co_return co_await next(request);
    const Instant now = std::chrono::steady_clock::now();
    // Asked first, so a client refused here takes no tokens from the bucket the whole app shares.
    if (state->client_limit) {
      if (const auto client = client_of(*state, request)) {
        if (const auto wait = state->client_limit->take(*client, price, now)) {
          co_return too_many("too many requests", *wait);
        }
      }
    }
    if (state->app_limit) {
      if (const auto wait = state->app_limit->take(Client{Client::WholeApp{}}, price, now)) {
        co_return too_many("this app gets too many requests", *wait);
      }
    }
    co_return co_await next(request);
  };
}

}  // namespace api::guard
