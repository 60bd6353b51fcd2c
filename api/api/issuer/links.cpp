/*
 * Runs sign-in by e-mailed link in three requests: ask stores a link and mails its secret, open
 * shows a confirmation page, and confirm takes the link and passes its address to signed_in. The
 * form handlers read the fields and call ask or confirm. The secret travels from the mail through
 * the page's form back to the server, where it is hashed again to find the link. Looking up and
 * changing the shared tables happens in short locked blocks that end before the next await.
 */
#include "api/issuer/links.hpp"

#include <algorithm>
#include <iostream>
#include <limits>

#include "api/data/request.hpp"
#include "api/guard/limited.hpp"
#include "api/http/form.hpp"
#include "api/issuer/issuer.hpp"
#include "api/issuer/pages.hpp"
#include "api/signin/routes.hpp"

namespace api::issuer::links {

namespace {

// Answers for unknown, used and expired links alike, so the page doesn't tell which it was. The 15
// minutes are plain text here and in the texts of ask: a change to link_life has to be made there
// too.
http::Response expired_link(std::string_view title) {
  return pages::page(410, title, "Link expired",
                     "<h1>This link doesn't work any more</h1><p>A link signs in once, for 15 "
                     "minutes.</p><p><a href=\"/__velmo/auth\">Ask for another one</a></p>");
}

// Prunes, counts and records one ask under the lock; false when either
// limit is reached (nothing is recorded then).
bool record_ask(Issuer& issuer, const std::string& address, const std::string& client,
                const std::string& key, Link link, std::int64_t now) {
  // One lock covers the counting and the storing; otherwise two asks at the same moment could both
  // pass as the last one allowed.
  auto held = issuer.links.lock();
  prune(held->recent, now);
  // Links that nobody opens or confirms leave the table here, at the next ask.
  std::erase_if(held->pending, [now](const auto& entry) { return entry.second.expires <= now; });
  std::size_t same_address = 0, same_client = 0;
  for (const auto& asked : held->recent) {
    same_address += asked.email == address;
    same_client += asked.client == client;
  }
  // The counts don't include the present ask: with four earlier ones for an address the fifth is
  // accepted, with five it is refused.
  if (same_address >= asks_per_address || same_client >= asks_per_client) return false;
  held->recent.push_back(Links::Ask{address, client, now});
  held->pending[key] = std::move(link);
  return true;
}

// The expiry of a link asked for at `now`, held at the end of the range.
std::int64_t link_expiry(std::int64_t now) {
  // Compares against the maximum less link_life, because adding first could overflow. At 1000 the
  // link expires at 1900.
  return now > std::numeric_limits<std::int64_t>::max() - link_life
             ? std::numeric_limits<std::int64_t>::max()
             : now + link_life;
}

http::Task<http::Response> ask_form(std::shared_ptr<AppState> state, http::Request& req) {
  std::optional<std::string> address, return_to;
  // The flag marks a required field: address is dereferenced below without a check, while return
  // may be missing.
  const http::Field wanted[] = {{"email", address, true}, {"return", return_to, false}};
  if (auto read = co_await http::form(req, wanted); !read) {
    co_return http::Response::text(read.error().status, std::move(read.error().text));
  }
  // A named argument: GCC 12 frees a braced temporary handed to a
  // coroutine twice.
  Asked asked{std::move(*address), std::move(return_to)};
  co_return co_await ask(std::move(state), req.peer, req.headers, std::move(asked));
}

http::Task<http::Response> confirm_form(std::shared_ptr<AppState> state, http::Request& req) {
  std::optional<std::string> given;
  const http::Field wanted[] = {{"secret", given, true}};
  if (auto read = co_await http::form(req, wanted); !read) {
    co_return http::Response::text(read.error().status, std::move(read.error().text));
  }
  Confirmed confirmed{std::move(*given)};
  co_return co_await confirm(std::move(state), req.headers, std::move(confirmed));
}

}  // namespace

// An ask exactly 3600 seconds old is dropped: at 10000 the edge is 6400, so one made at 6400 goes
// and one at 6401 stays. Near the bottom of the range the edge is held there, since the
// subtraction would overflow.
void prune(std::vector<Links::Ask>& recent, std::int64_t now) {
  const std::int64_t edge = now < std::numeric_limits<std::int64_t>::min() + ask_window
                                ? std::numeric_limits<std::int64_t>::min()
                                : now - ask_window;
  std::erase_if(recent, [edge](const Links::Ask& asked) { return asked.at <= edge; });
}

// Checks run from the cheapest refusal to the mail itself, and those before record_ask leave no
// trace, so a cross-site post or a mistyped address doesn't use up the limits.
http::Task<http::Response> ask(std::shared_ptr<AppState> state, Peer peer, http::Headers headers,
                               Asked asked) {
  const auto of = co_await Issuer::of(state);
  if (!of) co_return no_issuer();
  // The reference stays valid across the awaits because `of`, kept in the coroutine, shares
  // ownership of the issuer.
  auto& issuer = *of->issuer;
  if (!issuer.mailer) {
    co_return pages::message(404, of->title, "Not found",
                             "This app doesn't send links to sign in.");
  }
  if (data::cross_site(headers)) {
    co_return pages::message(403, of->title, "Not from here",
                             "Ask for a link from the app's own page.");
  }
  const auto return_to = signin::local_path(asked.return_to);
  const auto address = email(asked.email);
  if (!address) {
    // Shows the form again with the return path kept, so a corrected address still leads back to
    // the same place.
    co_return pages::sign_in(of->title, return_to, issuer.labels(), true,
                             std::string("That doesn't look like an e-mail address."));
  }
  const auto from = guard::client_address(peer, headers);
  // Clients whose address can't be told share the empty text, and so share one limit of 20.
  const std::string client = from ? from->to_string() : std::string();
  const std::string link_secret = secret();
  const std::int64_t now = issuer.now();
  // Recorded before the mail goes out, so the link is already known when the person opens it. The
  // table gets only the hash; the secret itself goes into the address below.
  if (!record_ask(issuer, *address, client, hash(link_secret),
                  Link{*address, return_to, link_expiry(now)}, now)) {
    co_return pages::message(429, of->title, "Too many links",
                             "Too many links were asked for in the last hour. Use the last one you "
                             "received, or try again later.");
  }
  const std::string url = issuer.origin + "/__velmo/auth/link/" + link_secret;
  mail::Message message{*address, "Your link to sign in to " + of->title,
                        "Open this link to sign in to " + of->title + ":\n\n" + url +
                            "\n\nIt works once, for 15 minutes. If you didn't ask for it, ignore "
                            "this e-mail."};
  auto sent = co_await issuer.mailer->send(std::move(message));
  if (!sent) {
    std::cerr << "the link to " << *address << ": " << sent.error() << "\n";
    co_return pages::message(502, of->title, "The e-mail couldn't be sent",
                             "Try again in a moment.");
  }
  co_return pages::message(
      200, of->title, "Check your inbox",
      "A link to sign in was sent to " + *address + ". It works once, for 15 minutes.");
}

// Copies the address under the lock and leaves the link in place, so a mail program that fetches
// the link ahead of the person doesn't use it up.
http::Task<http::Response> open(std::shared_ptr<AppState> state, std::string secret) {
  const auto of = co_await Issuer::of(state);
  if (!of) co_return no_issuer();
  auto& issuer = *of->issuer;
  const auto key = hash(secret);
  const auto now = issuer.now();
  std::optional<std::string> address;
  {
    auto held = issuer.links.lock();
    const auto it = held->pending.find(key);
    if (it != held->pending.end() && now < it->second.expires) address = it->second.email;
  }
  if (!address) co_return expired_link(of->title);
  // The secret goes into the form, whose post to the confirm route is what takes the link.
  co_return pages::confirm(of->title, "Sign in to " + of->title + " as " + *address + ".",
                           "/__velmo/auth/link/confirm", {{"secret", std::move(secret)}},
                           "Sign in");
}

http::Task<http::Response> confirm(std::shared_ptr<AppState> state, http::Headers headers,
                                   Confirmed confirmed) {
  const auto of = co_await Issuer::of(state);
  if (!of) co_return no_issuer();
  auto& issuer = *of->issuer;
  // Comes before the link is taken, so a post from another site can't use it up.
  if (data::cross_site(headers)) {
    co_return pages::message(403, of->title, "Not from here", "Sign in from the app's own page.");
  }
  const auto key = hash(confirmed.secret);
  const auto now = issuer.now();
  std::optional<Link> link;
  {
    auto held = issuer.links.lock();
    const auto it = held->pending.find(key);
    // Found and erased under one lock, so of two confirmations with the same secret one gets the
    // link and the other the 410 page. An expired link is erased as well, but not used. Once taken
    // it doesn't come back, even if the sign-in below fails.
    if (it != held->pending.end()) {
      if (now < it->second.expires) link = std::move(it->second);
      held->pending.erase(it);
    }
  }
  if (!link) co_return expired_link(of->title);
  // The address serves as both the subject and the e-mail under the provider "email". Giving it as
  // the e-mail marks it verified in the token, which holds because the secret was sent to that
  // address. No name is known.
  co_return co_await signed_in(std::move(state), of->issuer, std::move(headers), "email",
                               link->email, link->email, std::nullopt, link->return_to);
}

http::Router routes(std::shared_ptr<AppState> state) {
  http::Router r;
  r.add("POST", "/__velmo/auth/link", [state](http::Request& req) { return ask_form(state, req); });
  r.add("POST", "/__velmo/auth/link/confirm",
        [state](http::Request& req) { return confirm_form(state, req); });
  // The name in braces must match the key given to params.at.
  r.add("GET", "/__velmo/auth/link/{secret}",
        [state](http::Request& req) { return open(state, req.params.at("secret")); });
  return r;
}

}  // namespace api::issuer::links
