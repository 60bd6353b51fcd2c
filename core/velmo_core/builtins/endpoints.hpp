#pragma once
// Where the outside services of one served app are reached, with the one
// HTTP client that reaches them. Made once per served app and shared
// read-only by reference count by all its runs, its senders and its outbox;
// only the studio's session inside changes, under its own lock.

#include <memory>
#include <optional>
#include <string>

#include "velmo_core/http/client.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::identity {
class Signer;
}

namespace velmo_core::builtins {

// The signed-in account's session at the maker's model gateway.
struct StudioSession {
  std::string url;    // the gateway's base address
  std::string token;  // the account's ID token at the console
  bool operator==(const StudioSession&) const = default;
};

// "the session": one optional session shared by every app the desktop
// serves; the desktop replaces it under the write side when the user signs
// in or out and on each renewal, language-model calls copy it under the read
// side.
using SharedSession = sync::SharedMutex<std::optional<StudioSession>>;

// The studio member of an app's endpoints, set for apps the desktop serves.
struct Studio {
  std::shared_ptr<SharedSession> session;
  // The app's id at the maker's cloud, when it was published there.
  std::optional<std::string> app;

  // A copy of the current session, none when no account is signed in.
  std::optional<StudioSession> current() const;
};

// A model gateway reached with identity tokens the app signs itself.
struct EngineGateway {
  std::string url;
  std::shared_ptr<const identity::Signer> signer;
  std::string subject;  // the subject its tokens name
};

// A mail account of the platform, which the mail sender takes in place of
// the app's AWS keys, SES region, sender and `ses` base address.
struct PlatformMail {
  std::string region;
  std::string key_id;
  std::string secret;
  std::optional<std::string> base;
  std::string sender;
};

struct Endpoints {
  std::string firecrawl;           // base URL, no path, no trailing "/"
  std::string anthropic;           // base URL, no path, no trailing "/"
  std::optional<std::string> ses;  // in place of the region's SES v2 endpoint
  std::string graph;               // ends in the version path "/v26.0"
  std::optional<Studio> studio;
  std::optional<EngineGateway> gateway;
  std::optional<PlatformMail> platform_mail;
  // No redirects and no time-out of its own: each call sets its own.
  http::Client client;

  // The public services' addresses, no studio, gateway or platform mail, and
  // a new client on the process's runtime. A client that can't be built
  // stops the task with "an HTTP client". (`default` is a C++ keyword.)
  static Endpoints defaults();
  // The same addresses with a client of the caller's (a test's CA, another
  // runtime).
  static Endpoints with(http::Client client);
};

// The public base addresses `defaults` gives.
inline constexpr std::string_view firecrawl_base = "https://api.firecrawl.dev";
inline constexpr std::string_view anthropic_base = "https://api.anthropic.com";
inline constexpr std::string_view graph_base = "https://graph.facebook.com/v26.0";

}  // namespace velmo_core::builtins
