#pragma once
// Signing in with a link sent by e-mail: the person types an address, the
// app server mails a link that works once and for 15 minutes, and the page
// the link opens asks them to confirm.
//
// State, under the issuer's lock "the links" (held only to prune, count and
// record an ask, to look a link up and to take it; never while mail is sent
// or a sign-in runs):
//   - pending links, keyed by the hash of their secret (the secret itself
//     is kept nowhere: it travels in the e-mail and the confirmation form);
//   - the recent asks in the order they were accepted, on which the hourly
//     limits are counted (5 an address, 20 a client).
// A link is pending from its ask until a confirmation takes it or it
// expires; opening it changes nothing.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/app.hpp"
#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/http/router.hpp"

namespace api::issuer {

// How long a link works, and the window and limits of the asks.
inline constexpr std::int64_t link_life = 900;
inline constexpr std::int64_t ask_window = 3600;
inline constexpr std::size_t asks_per_address = 5;
inline constexpr std::size_t asks_per_client = 20;

struct Link {
  std::string email;  // as `email` normalised it
  std::string return_to;
  std::int64_t expires = 0;
};

struct Links {
  // One accepted ask for a link.
  struct Ask {
    std::string email;
    std::string client;  // the client's address as text, "" when unknown
    std::int64_t at = 0;
  };
  std::unordered_map<std::string, Link> pending;  // by the secret's hash
  std::vector<Ask> recent;                        // in the order accepted
};

namespace links {

// The connection's peer as the server records it, none when it records
// none (then every client shares the empty key).
using Peer = std::optional<boost::asio::ip::address>;

// The form of an ask.
struct Asked {
  std::string email;
  std::optional<std::string> return_to;  // the field "return"
};

// The form of a confirmation.
struct Confirmed {
  std::string secret;
};

// Keeps, in order, the asks made after `now` - 3600.
void prune(std::vector<Links::Ask>& recent, std::int64_t now);

// POST /__velmo/auth/link: records the ask and its link, then mails the
// link; 429 past either limit (nothing recorded), 502 when the mail fails
// (the ask and the link stay).
http::Task<http::Response> ask(std::shared_ptr<AppState> state, Peer peer, http::Headers headers,
                               Asked asked);
// GET /__velmo/auth/link/{secret}: the confirmation page of a pending link,
// else 410.
http::Task<http::Response> open(std::shared_ptr<AppState> state, std::string secret);
// POST /__velmo/auth/link/confirm: takes the link (once) and signs its
// address in; 410 for a link unknown, used or expired.
http::Task<http::Response> confirm(std::shared_ptr<AppState> state, http::Headers headers,
                                   Confirmed confirmed);

// The three routes, for the issuer's router.
http::Router routes(std::shared_ptr<AppState> state);

}  // namespace links

}  // namespace api::issuer
