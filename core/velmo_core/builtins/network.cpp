/*
 * Turns host names into the addresses a run may connect to, and strips secret values from text. A
 * look-up first tries the host as an address literal, then the kept answers, and only then runs
 * the blocking look-up; whatever is found passes the admit rule before it is returned or kept. The
 * HTTP client is built on first use around such a resolver, under a lock shared by all copies of
 * the network. Masking works on the shared secrets and needs no client.
 */
#include "velmo_core/builtins/network.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "velmo_core/broken.hpp"
#include "velmo_core/builtins/public_ip.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::services {

namespace asio = boost::asio;

namespace {

constexpr std::string_view secret_mark = "[secret]";
// Shorter values are common words and numbers: masking them would garble
// answers and show where the secret is not.
constexpr std::size_t shortest_masked = 4;

// Makes a system message fit inside a sentence: "Name or service" becomes "name or service", while
// a word whose second character isn't lower case, such as an acronym, stays as it is.
std::string lower_first(std::string s) {
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// The seams stay as they were: a build that fails is tried again with them.
http::Client build(const Network::Seams& seams, std::shared_ptr<PublicOnly> resolver) {
  http::Options options;
  options.extra_ca = seams.extra_ca;
  options.resolver = std::move(resolver);
  options.https_only = true;
  runtime::Runtime& rt = seams.runtime ? *seams.runtime : runtime::shared();
  auto made = http::Client::make(rt, std::move(options));
  if (!made) broken("an HTTP client");
  return std::move(made).value();
}

// Each seam falls back by itself: a test may replace the look-up and still have public_ip judge
// what it finds.
std::shared_ptr<PublicOnly> resolver_of(const Network::Seams& seams) {
  PublicOnly::Lookup lookup =
      seams.lookup ? seams.lookup : PublicOnly::Lookup(&PublicOnly::system_lookup);
  PublicOnly::Admit admit =
      seams.admit ? seams.admit
                  : PublicOnly::Admit([](const asio::ip::address& a) { return public_ip(a); });
  return std::make_shared<PublicOnly>(std::move(lookup), std::move(admit));
}

}  // namespace

std::string no_public_address(std::string_view host) {
  return fmt::format("{} resolves to no public address: a flow reaches the Internet's hosts only",
                     host);
}

PublicOnly::PublicOnly()
    : PublicOnly(&PublicOnly::system_lookup,
                 [](const asio::ip::address& a) { return public_ip(a); }) {}

PublicOnly::PublicOnly(Lookup lookup, Admit admit)
    : lookup_(std::move(lookup)), admit_(std::move(admit)) {}

Result<Addresses, std::string> PublicOnly::system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type; the hint cuts these
  // repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the cause is in errno, so it is read before any other call can change it.
    if (rc == EAI_SYSTEM) return err(lower_first(std::strerror(errno)));
    return err(lower_first(::gai_strerror(rc)));
  }
  Addresses out;
  for (addrinfo* i = found; i; i = i->ai_next) {
    asio::ip::address a;
    if (i->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
      asio::ip::address_v4::bytes_type b;
      // Both sides hold the bytes in network order, so they are copied as they are, with no swap.
      std::memcpy(b.data(), &in->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (i->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(i->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in->sin6_addr, 16);
      a = asio::ip::address_v6(b);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
}

// Filters rather than rejects: of three addresses with one admitted, that one is returned. Only
// when none is left, an empty look-up included, does the host fail.
Result<Addresses, std::string> PublicOnly::judged(const std::string& host,
                                                  const Addresses& found) const {
  Addresses kept;
  for (const auto& a : found) {
    if (admit_(a)) kept.push_back(a);
  }
  if (kept.empty()) return err(no_public_address(host));
  return kept;
}

std::optional<Result<Addresses, std::string>> PublicOnly::known(const std::string& host) {
  // With an error code make_address doesn't throw for a domain name; a set code just means that
  // the host is no literal and the kept names are tried.
  boost::system::error_code literal;
  auto address = asio::ip::make_address(host, literal);
  if (!literal) return judged(host, Addresses{address});
  std::lock_guard<std::mutex> lock(kept_mutex_);
  auto it = kept_.find(host);
  if (it == kept_.end()) return std::nullopt;
  // Expiry is checked on reading only: an answer kept at second 10 serves until just before second
  // 70, and the first call from then on erases it and looks up again.
  if (std::chrono::steady_clock::now() >= it->second.until) {
    kept_.erase(it);
    return std::nullopt;
  }
  return Result<Addresses, std::string>(it->second.addresses);
}

http::Task<Result<Addresses, std::string>> PublicOnly::resolve(std::string host) {
  // One co_return: GCC 12 warns wrongly about the frame of this coroutine
  // with several.
  std::optional<Result<Addresses, std::string>> answer = known(host);
  if (!answer) {
    // A named job: GCC 12 destroys a capturing lambda twice when it is a
    // temporary inside the co_await.
    auto job = [lookup = lookup_, host] { return lookup(host); };
    // The wait happens without the lock, so a slow name holds up no other host. Two calls may
    // therefore look up the same name at once; the later answer replaces the earlier one.
    auto looked = co_await runtime::blocking(std::move(job));
    // Two layers can fail: the outer result is the blocking job itself, the inner one the look-up
    // it ran.
    if (!looked) {
      answer.emplace(err(std::move(looked).error().text));
    } else if (!*looked) {
      answer.emplace(err(std::move(*looked).error()));
    } else {
      answer.emplace(judged(host, **looked));
      if (*answer) {
        std::lock_guard<std::mutex> lock(kept_mutex_);
        // A full map is emptied whole instead of tracking ages: with 64 names kept, storing the
        // next leaves just that one. The others only cost a new look-up.
        if (kept_.size() >= kept_names) kept_.clear();
        kept_[host] = Kept{**answer, std::chrono::steady_clock::now() + kept_for};
      }
    }
  }
  co_return std::move(*answer);
}

std::string PublicOnly::refused(const std::string& host) const {
  return no_public_address(host);
}

Network::Network(std::vector<std::string> hosts,
                 std::vector<store::assignments::ScriptSecret> secrets)
    : Network(std::move(hosts), std::move(secrets), Seams{}) {}

Network::Network(std::vector<std::string> hosts,
                 std::vector<store::assignments::ScriptSecret> secrets, Seams seams)
    : shared_(std::make_shared<Shared>(std::move(hosts), std::move(secrets), std::move(seams))) {}

const http::Client& Network::client() const {
  std::lock_guard<std::mutex> lock(shared_->client_mutex);
  // The client is stored only after build returns, so a failed build leaves the optional empty for
  // the next call. Once set it is never replaced, which keeps the returned reference good after
  // the lock is released.
  if (!shared_->client) shared_->client.emplace(build(shared_->seams, resolver_of(shared_->seams)));
  return *shared_->client;
}

std::string Network::masked(std::string text) const {
  std::string out;
  for (const auto& s : shared_->secrets) {
    const std::string& v = s.value;
    // The second test skips a search that can't match; it also keeps text untouched when no secret
    // is present.
    if (v.size() < shortest_masked || text.size() < v.size()) continue;
    const char* at =
        static_cast<const char*>(::memmem(text.data(), text.size(), v.data(), v.size()));
    if (!at) continue;
    out.clear();
    out.reserve(text.size());
    std::size_t from = 0;
    while (at) {
      std::size_t i = static_cast<std::size_t>(at - text.data());
      out.append(text, from, i - from);
      out.append(secret_mark);
      // The search resumes behind the whole match, so matches never overlap: the value "abab" in
      // "ababab" gives "[secret]ab".
      from = i + v.size();
      at = static_cast<const char*>(
          ::memmem(text.data() + from, text.size() - from, v.data(), v.size()));
    }
    out.append(text, from, std::string::npos);
    // The next secret is searched in the text already masked, and the old buffer becomes the next
    // round's output.
    text.swap(out);
  }
  return text;
}

}  // namespace velmo_core::services
