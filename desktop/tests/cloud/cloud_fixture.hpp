#pragma once
// A fake of the maker's console (its functions and documents) and of a
// published app's engine on one loopback server, and an account signed in
// with a keychain entry in memory. Each route answers as the test says;
// the engine can refuse, stall, answer 422 with "problems" or open late.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/account/tokens.hpp"
#include "desktop/cloud/cloud.hpp"
#include "desktop/server/server.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop::cloud_testing {

namespace fs = std::filesystem;
namespace vc = velmo_core;
namespace da = desktop::account;
using Json = vc::json::Value;
using velmo_testing::Recorded;
using velmo_testing::Reply;

// A keychain entry in memory that can be told to refuse writes.
class MemorySecret : public desktop::keychain::Secrets {
 public:
  vc::Result<std::optional<std::string>, std::string> get() override {
    std::lock_guard g(m);
    if (refuse_reads) return vc::err(std::string("the keychain: locked"));
    return value;
  }
  vc::Result<void, std::string> set(std::string_view v) override {
    std::lock_guard g(m);
    ++writes;
    if (refuse) return vc::err(std::string("the keychain: refused"));
    value = std::string(v);
    return {};
  }
  vc::Result<void, std::string> remove() override {
    std::lock_guard g(m);
    value.reset();
    return {};
  }
  std::mutex m;
  std::optional<std::string> value;
  bool refuse = false;
  bool refuse_reads = false;
  int writes = 0;
};

// Deploy keys in memory: every server's entry is `secret`; the servers the
// entries were made for go to `named` when given.
inline desktop::server::Keys memory_keys(MemorySecret& secret,
                                         std::vector<std::string>* named = nullptr) {
  struct Entry : desktop::keychain::Secrets {
    explicit Entry(MemorySecret& s) : s(s) {}
    vc::Result<std::optional<std::string>, std::string> get() override { return s.get(); }
    vc::Result<void, std::string> set(std::string_view v) override { return s.set(v); }
    vc::Result<void, std::string> remove() override { return s.remove(); }
    MemorySecret& s;
  };
  return [&secret, named](const std::string& server) -> std::unique_ptr<desktop::keychain::Secrets> {
    if (named) named->push_back(server);
    return std::make_unique<Entry>(secret);
  };
}

inline Reply json_reply(int status, std::string body) {
  Reply r = Reply::ok(std::move(body));
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  return r;
}

// A free loopback port with nothing listening on it.
inline unsigned short closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// A port that refuses connections until `open` is called, then hands each
// connection on to `target` (a loopback port), byte for byte both ways.
class LateDoor {
 public:
  LateDoor() : port_(closed_port()) {}
  ~LateDoor() {
    stop_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : pipes_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  unsigned short port() const { return port_; }
  void open(unsigned short target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 16), 0);
    accepter_ = std::thread([this, target] {
      for (;;) {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        int up = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(target);
        if (::connect(up, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
          ::close(c);
          ::close(up);
          continue;
        }
        std::lock_guard g(m_);
        pipes_.emplace_back([c, up] { pipe(c, up); });
        pipes_.emplace_back([c, up] { pipe(up, c); });
      }
    });
  }

 private:
  static void pipe(int from, int to) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (::send(to, buffer, std::size_t(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }
  unsigned short port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex m_;
  std::vector<std::thread> pipes_;
};

inline std::string id_token_for(const std::string& claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + vc::base64::encode_url(claims) + ".c2ln";
}

// The console and the engine: routes by target, each a reply the test sets;
// unset routes answer 404.
class CloudFake {
 public:
  CloudFake() {
    fake.on([this](const Recorded& r) {
      std::lock_guard g(m);
      std::string target = r.target;
      auto it = routes.find(r.method + " " + target);
      if (it == routes.end()) return json_reply(404, R"({"error":"no route"})");
      return it->second(r);
    });
  }
  void route(const std::string& key, Reply reply) {
    std::lock_guard g(m);
    routes[key] = [reply](const Recorded&) { return reply; };
  }
  void route(const std::string& key, std::function<Reply(const Recorded&)> handler) {
    std::lock_guard g(m);
    routes[key] = std::move(handler);
  }
  std::string base() const { return fake.url("", false); }
  // The requests to one route, in their order.
  std::vector<Recorded> to(const std::string& method, const std::string& target) const {
    std::vector<Recorded> out;
    for (auto& r : fake.requests())
      if (r.method == method && r.target == target) out.push_back(r);
    return out;
  }
  // An engine at `base()` that reads format `reads` and takes versions.
  void engine(unsigned reads = 1, std::string upload = R"({"version":7,"recorded":true})") {
    route("GET /__velmo/version",
          json_reply(200, R"({"version":"1.0.0","formats":{"model":)" + std::to_string(reads) + "}}"));
    route("POST /api/dev/versions", json_reply(200, std::move(upload)));
  }
  // The console's answers of a signed-in user who owns "org-1".
  void console(const std::string& engine_url) {
    route("POST /fns/createApp",
          json_reply(200, R"({"result":{"appId":"cloud-app","subdomain":"shop","url":")" +
                              engine_url + R"("}})"));
    route("POST /fns/issueAppToken",
          json_reply(200, R"({"result":{"token":"app-token-secret","expiresAt":1}})"));
    route("GET /docs/users/u1",
          json_reply(200, R"({"fields":{"personalOrganizationId":{"stringValue":"org-1"}}})"));
    route("GET /docs/organizations/org-1",
          json_reply(200, R"({"fields":{"name":{"stringValue":"Ann's shop"}}})"));
  }

  velmo_testing::FakeServer fake{{"127.0.0.1"}};
  std::mutex m;
  std::map<std::string, std::function<Reply(const Recorded&)>> routes;
};

// The account's settings at the fake, signed in as "u1" (or not).
class CloudAccount {
 public:
  explicit CloudAccount(const CloudFake& fake, vc::runtime::Runtime& rt)
      : velmo_(places(fake), rt) {
    forget();
  }
  ~CloudAccount() { forget(); }
  void sign_in() {
    auto kept = velmo_.keep(refresh, {token, "refresh-1", std::chrono::seconds(3600)});
    ASSERT_TRUE(kept) << kept.error();
  }
  desktop::cloud::Account account() { return {velmo_, refresh}; }
  const da::Velmo& velmo() const { return velmo_; }

  const std::string token = id_token_for(R"({"user_id":"u1","email":"ann@x.test"})");
  MemorySecret refresh;

 private:
  static void forget() {
    std::lock_guard g(da::ID_TOKEN().lock);
    da::ID_TOKEN().kept.reset();
  }
  static da::Places places(const CloudFake& fake) {
    da::Places p;
    const std::string base = fake.base();
    p.console = base + "/console";
    p.functions = base + "/fns";
    p.secure_token = base + "/st";
    p.identity = base + "/id";
    p.documents = base + "/docs";
    p.api_key = "K";
    return p;
  }
  da::Velmo velmo_;
};

// A runtime of the test's own, the fake, and an app's data folder (not made
// yet) in a temporary folder.
class CloudTest : public ::testing::Test {
 protected:
  CloudTest() {
    auto made = vc::files::TempFolder::make("velmo-cloud-");
    if (!made) throw std::runtime_error(made.error());
    temp_.emplace(std::move(*made));
    folder_ = temp_->path() / "apps" / "a1";
  }
  template <class T>
  T run(vc::http::Task<T> task) {
    auto done = vc::runtime::block_on(rt_, std::move(task));
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().text);
    return std::move(*done);
  }

  vc::runtime::Runtime rt_;
  CloudFake cloud_;
  std::optional<vc::files::TempFolder> temp_;
  fs::path folder_;
};

}  // namespace desktop::cloud_testing
