#pragma once
// How fast requests may come in: token buckets refilled per minute, one
// limiter keyed by client (a signed-in user, else the client's address) and
// one for the whole app. A limiter that is not set is never asked and takes
// no lock.
//
// The bucket map is keyed by text a caller chooses (a user id, a forwarded
// address), so its hash is keyed with a secret drawn per limiter: a flood of
// chosen keys cannot pile into one slot.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "api/app.hpp"
#include "api/http/router.hpp"
#include "velmo_core/sync.hpp"

namespace api::guard {

using Instant = std::chrono::steady_clock::time_point;

// The key of a bucket.
struct Client {
  struct User {
    std::string id;
    bool operator==(const User&) const = default;
  };
  struct Address {
    boost::asio::ip::address address;
    bool operator==(const Address&) const = default;
  };
  struct WholeApp {
    bool operator==(const WholeApp&) const = default;
  };
  std::variant<User, Address, WholeApp> key;
  bool operator==(const Client&) const = default;
};

struct Bucket {
  double tokens = 0;
  Instant last;
};

class RateLimit {
 public:
  // `limit` requests per minute, also every bucket's capacity; 0 counts as 1.
  RateLimit(std::uint32_t limit, Instant now);

  // None when the request may pass, else how long the client has to wait.
  // A refused request spends nothing.
  std::optional<std::chrono::nanoseconds> take(const Client& client, std::uint32_t cost,
                                               Instant now);

  std::uint32_t limit() const { return limit_; }
  // Buckets held now (pruning keeps idle clients from piling up).
  std::size_t size();

 private:
  struct Hash {
    std::uint64_t k0 = 0, k1 = 0;
    std::size_t operator()(const Client& client) const;
  };
  struct State {
    explicit State(Instant now, Hash hash) : buckets(0, hash), pruned(now) {}
    std::unordered_map<Client, Bucket, Hash> buckets;
    Instant pruned;
  };
  std::uint32_t limit_;
  velmo_core::sync::Mutex<State> state_;
};

// The request's cost by its path: 0, 1 or 10.
std::uint32_t cost(const http::Request& request);

// The address to key the request by: the peer's own, or, behind a local or
// private peer, the first address of a well-formed "x-forwarded-for".
std::optional<boost::asio::ip::address> client_address(
    const std::optional<boost::asio::ip::address>& peer, const http::Headers& headers);

// 429 {"error": "{message}: try again in {s} s", "code": "resource-exhausted"}
// with "retry-after", the wait in whole seconds and at least 1.
http::Response too_many(std::string_view message, std::chrono::nanoseconds wait);

// The outermost guard of an app server, over the state's two limiters.
http::Layer limited(std::shared_ptr<const AppState> state);

}  // namespace api::guard
