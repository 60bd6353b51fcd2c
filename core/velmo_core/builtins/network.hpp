#pragma once
// A run's access to the Internet: the hosts its app's admin allows, the
// run's script secrets (to mask their values in everything that comes back)
// and the HTTP client of its calls, whose connections go to public
// addresses only.
//
// The public-only rule holds at connection time, not in a check made
// beforehand: `PublicOnly` is the client's resolver, the client pins each
// host to the addresses it kept (so a second look-up that answers
// differently, as a rebinding name does, is never made) and refuses any
// socket towards another address, literals included. The client uses no
// proxy and calls https:// addresses only.
//
// Copies of a Network share its client, secrets and call counter. The client
// is built by the first call out, not with the network: most runs never call
// out, and a client's libcurl handle (its socket pair, its signal settings)
// cost such a run more than its steps did.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmo_core/http/client.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/assignments.hpp"

namespace velmo_core::runtime {
class Runtime;
}

namespace velmo_core::services {

using Addresses = std::vector<boost::asio::ip::address>;

// The HTTP calls a run prepares at most.
inline constexpr std::uint32_t http_cap = 100;

// "{host} resolves to no public address: a flow reaches the Internet's
// hosts only".
std::string no_public_address(std::string_view host);

class PublicOnly : public http::Resolver {
 public:
  // A blocking look-up of a name: its addresses in the resolver's order, or
  // the failure as a sentence.
  using Lookup = std::function<Result<Addresses, std::string>(const std::string& host)>;
  // Whether connections may go to an address.
  using Admit = std::function<bool(const boost::asio::ip::address&)>;

  // The system's resolver, public addresses only.
  PublicOnly();
  // Other look-ups and rules, for tests that bring the outside web to
  // 127.0.0.1. No app setting reaches these.
  PublicOnly(Lookup lookup, Admit admit);

  // The host's admitted addresses in the look-up's order; an address
  // literal is judged without a look-up. The look-up runs on the blocking
  // pool of the awaiting runtime. A name's admitted addresses are kept for
  // `kept_for`, as libcurl keeps its own look-ups: the run's next calls to
  // the host need no look-up. Failures are not kept.
  http::Task<Result<Addresses, std::string>> resolve(std::string host) override;
  // A literal's judgement, or a kept look-up still fresh.
  std::optional<Result<Addresses, std::string>> known(const std::string& host) override;
  std::string refused(const std::string& host) const override;

  // getaddrinfo, each address once, in its order.
  static Result<Addresses, std::string> system_lookup(const std::string& host);

  // How long a look-up is kept, and how many names at most.
  static constexpr std::chrono::seconds kept_for{60};
  static constexpr std::size_t kept_names = 64;

 private:
  Result<Addresses, std::string> judged(const std::string& host, const Addresses& found) const;

  struct Kept {
    Addresses addresses;
    std::chrono::steady_clock::time_point until;
  };
  Lookup lookup_;
  Admit admit_;
  std::mutex kept_mutex_;  // "look-ups lock": held only to read or change `kept_`
  std::unordered_map<std::string, Kept> kept_;
};

class Network {
 public:
  // What tests change; the app server never sets any of it.
  struct Seams {
    runtime::Runtime* runtime = nullptr;  // none: the process's runtime
    std::string extra_ca;                 // a test CA, trusted beside the system's
    PublicOnly::Lookup lookup;            // none: the system's resolver
    PublicOnly::Admit admit;              // none: `public_ip`
  };

  // The run's network: no redirects, `PublicOnly`, the system's
  // certificates, https only, a call counter at 0. Builds no client yet.
  Network(std::vector<std::string> hosts, std::vector<store::assignments::ScriptSecret> secrets);
  Network(std::vector<std::string> hosts, std::vector<store::assignments::ScriptSecret> secrets,
          Seams seams);

  // The text with every occurrence of each secret's value (at least 4
  // bytes long; shorter ones would mask ordinary words) replaced by
  // "[secret]", the secrets taken in their order.
  std::string masked(std::string text) const;

  const std::vector<std::string>& hosts() const { return shared_->hosts; }
  const std::vector<store::assignments::ScriptSecret>& secrets() const { return shared_->secrets; }
  // The client, built by the first call of any copy (from any thread); the
  // reference stays good while a copy lives. A client that can't be built
  // stops the task with "an HTTP client", and the next call tries again.
  const http::Client& client() const;
  // Counts one call; gives the count before it.
  std::uint32_t count() const { return shared_->calls.fetch_add(1); }
  std::uint32_t calls() const { return shared_->calls.load(); }

 private:
  // What the copies share, in one allocation.
  struct Shared {
    Shared(std::vector<std::string> h, std::vector<store::assignments::ScriptSecret> s, Seams m)
        : hosts(std::move(h)), secrets(std::move(s)), seams(std::move(m)) {}
    const std::vector<std::string> hosts;
    const std::vector<store::assignments::ScriptSecret> secrets;
    std::atomic<std::uint32_t> calls{0};
    // "client lock": held while the client is looked at or built.
    std::mutex client_mutex;
    const Seams seams;
    std::optional<http::Client> client;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmo_core::services
