#pragma once
// A real app file in a temporary folder, a router served on loopback, and
// the sign-in set-up of an app server with the tokens its callers carry.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"
#include "api/signin/identities.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/identity/token.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/time.hpp"

namespace api::testing {

namespace fs = std::filesystem;

// A policy that does not act for the developer and grants nothing, as a
// server that enforces its roles.
class Enforcing final : public velmo_core::store::Policy {
 public:
  velmo_core::store::Outcome<velmo_core::store::Access> access(
      const velmo_core::model::Model&, const velmo_core::store::Caller&, std::string_view,
      velmo_core::model::Op) const override {
    return velmo_core::err(velmo_core::store::Error::denied("no"));
  }
  bool developer() const override { return false; }
  velmo_core::Result<std::optional<velmo_core::store::SqlFilter>, velmo_core::expr::ExprError>
  read_filter(const velmo_core::model::Model&, const velmo_core::store::Caller&, std::string_view,
              std::string_view, unsigned) const override {
    return std::optional<velmo_core::store::SqlFilter>();
  }
};

// A folder removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmo-api-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A new app file named "Shop" in the folder.
inline std::shared_ptr<velmo_core::store::Store> new_app(const fs::path& folder) {
  auto made = velmo_core::appfile::create(folder / "shop.velmodb", "Shop");
  EXPECT_TRUE(made) << made.error();
  return std::move(*made);
}

// The sign-in of an app server under test: an Ed25519 key made when the
// harness is, tokens for the app's users (audience the app's id) and the
// console's tokens for it ("velmo-admin:{app}", "velmo-dev:{app}"). Two
// harnesses hold two different keys, so one's tokens are foreign to the
// other's server.
class SignIn {
 public:
  explicit SignIn(std::string app = "app1") : app_(std::move(app)), signer_(make_signer()) {}

  // The server's set-up: a verifier of this key for the app, the console's
  // URL or none, the people managed in the console or not.
  signin::Identities identities(bool managed = false,
                                std::optional<std::string> console = std::nullopt) const {
    auto v = velmo_core::identity::Verifier::create(
        velmo_core::base64::encode_url(signer_.public_key()), app_);
    EXPECT_TRUE(v) << v.error();
    return signin::Identities{std::move(*v), std::move(console), nullptr, managed};
  }

  // A user's identity token, good for `lasts` seconds from now (negative:
  // expired that long ago), issued two hours ago; another audience makes it
  // another app's.
  std::string user(std::string_view subject, std::vector<std::string> roles = {},
                   std::int64_t lasts = 3600, std::optional<std::string> audience = {}) const {
    velmo_core::identity::Identity who;
    who.subject = std::string(subject);
    who.roles = std::move(roles);
    const auto now = static_cast<std::int64_t>(velmo_core::time::now_seconds());
    who.expiry = now + lasts;
    return signer_.sign(who, audience.value_or(app_), now - 7200);
  }
  // The header line that carries `user`'s token in the identity cookie.
  std::string cookie(std::string_view subject, std::vector<std::string> roles = {},
                     std::int64_t lasts = 3600) const {
    return "cookie: velmo_identity=" + user(subject, std::move(roles), lasts) + "\r\n";
  }

  // The console's admin token for the app, with the given claims (an
  // object, or null for none).
  std::string admin(velmo_core::json::Value claims = nullptr, std::string_view subject = "maker",
                    std::int64_t lasts = 600) const {
    return console("velmo-admin:", std::move(claims), subject, lasts);
  }
  // The console's developer token for the app.
  std::string developer(std::string_view subject = "maker", std::int64_t lasts = 600) const {
    return console("velmo-dev:", nullptr, subject, lasts);
  }

  const std::string& app() const { return app_; }
  const velmo_core::identity::Signer& signer() const { return signer_; }

 private:
  static velmo_core::identity::Signer make_signer() {
    std::string seed(32, '\0');
    velmo_core::id::random_bytes(seed.data(), seed.size());
    auto s = velmo_core::identity::Signer::from_seed(seed);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
  std::string console(std::string_view prefix, velmo_core::json::Value claims,
                      std::string_view subject, std::int64_t lasts) const {
    const auto now = static_cast<std::int64_t>(velmo_core::time::now_seconds());
    return signer_.sign_claims(subject, std::string(prefix) + app_, now + lasts, std::move(claims),
                               now);
  }

  std::string app_;
  velmo_core::identity::Signer signer_;
};

// Serves a handler on the runtime until the end of the test.
class Served {
 public:
  Served(velmo_core::runtime::Runtime& runtime, http::Handler handler) : runtime_(runtime) {
    auto started = http::Server::start(runtime, std::move(handler));
    EXPECT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  ~Served() { (void)velmo_core::runtime::block_on(runtime_, server_->shutdown()); }

  // One request on a connection of its own, its answer awaited `within`.
  http::test::Answer ask(const std::string& request,
                         std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto c = http::test::Client::connect(server_->port());
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->send(request));
    auto a = c->read(within, request.starts_with("HEAD "));
    EXPECT_TRUE(a) << a.error();
    return a ? std::move(*a) : http::test::Answer{};
  }

 private:
  velmo_core::runtime::Runtime& runtime_;
  std::unique_ptr<http::Server> server_;
};

// `method` `target` with a Host and the extra header lines.
inline std::string request(std::string_view method, std::string_view target,
                           std::string_view extra = {}) {
  std::string out(method);
  out += " ";
  out += target;
  out += " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 0\r\n";
  out += extra;
  out += "\r\n";
  return out;
}

}  // namespace api::testing
