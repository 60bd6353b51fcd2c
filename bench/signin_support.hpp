#pragma once
// An app server that signs its people in, for the sign-in benchmarks: a new
// app file in a folder of its own, an Ed25519 key made at start (the
// verifier's audience "app1"), an own issuer when asked (its client trusting
// the fake's CA and sending the fake's names to 127.0.0.1), the whole app
// router served on 127.0.0.1; and the percentiles of a series of timings.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"
#include "api/issuer/issuer.hpp"
#include "api/issuer/mail.hpp"
#include "api/signin/identities.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/identity/token.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/time.hpp"

namespace velmo_bench {

// Sends nothing and never fails: the benchmarks time the issuer, not a
// mail service.
class SilentMailer final : public api::issuer::mail::Mailer {
 public:
  api::http::Task<velmo_core::Result<void, std::string>> send(
      api::issuer::mail::Message message) override {
    last = std::move(message.text);
    co_return velmo_core::Result<void, std::string>();
  }
  std::string last;  // the text of the last message (calls don't overlap here)
};

class SignInServer {
 public:
  struct Setup {
    bool issuer = false;
    std::shared_ptr<api::issuer::mail::Mailer> mailer;
    std::string extra_ca;
    std::vector<std::string> test_hosts;
  };

  SignInServer(velmo_core::runtime::Runtime& rt, Setup setup) : rt_(rt), signer_(make_signer()) {
    namespace fs = std::filesystem;
    folder_ = fs::temp_directory_path() /
              ("velmo-signin-bench-" + std::to_string(getpid()) + "-" + std::to_string(++made()));
    fs::create_directories(folder_);
    auto made_app = velmo_core::appfile::create(folder_ / "shop.velmodb", "Shop");
    if (!made_app) throw std::runtime_error("the app file: " + made_app.error());
    store_ = std::move(*made_app);
    auto verifier = velmo_core::identity::Verifier::create(
        velmo_core::base64::encode_url(signer_.public_key()), audience);
    if (!verifier) throw std::runtime_error("the verifier: " + verifier.error());
    api::signin::Identities identities{std::move(*verifier), std::nullopt, nullptr, false};
    if (setup.issuer) {
      issuer = std::make_shared<api::issuer::Issuer>("http://127.0.0.1:1", signer_);
      issuer->mailer = setup.mailer;
      velmo_core::http::Options client_options;
      client_options.extra_ca = setup.extra_ca;
      if (!setup.test_hosts.empty()) {
        client_options.resolver = std::make_shared<velmo_testing::Loopback>(setup.test_hosts);
      }
      auto client = velmo_core::http::Client::make(rt_, std::move(client_options));
      if (!client) throw std::runtime_error("the client: " + client.error());
      issuer->client = std::make_shared<velmo_core::http::Client>(std::move(*client));
      identities.issuer = issuer;
    }
    api::Options options;
    options.files = folder_ / "files";
    // A server that enforces the app's roles, not the developer's.
    options.policy = std::make_shared<velmo_core::permissions::RolePolicy>();
    options.identities = std::move(identities);
    options.runtime = &rt_;
    app_.emplace(api::App::from_file(store_, std::move(options)));
    auto started = api::http::Server::start(rt_, app_->router());
    if (!started) throw std::runtime_error("the server: " + started.error());
    server_ = std::move(*started);
    if (issuer) issuer->origin = "http://127.0.0.1:" + std::to_string(port());
  }

  ~SignInServer() {
    (void)velmo_core::runtime::block_on(rt_, server_->shutdown());
    server_.reset();
    app_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  SignInServer(const SignInServer&) = delete;
  SignInServer& operator=(const SignInServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::shared_ptr<api::AppState> state() { return app_->state(); }
  velmo_core::store::Store& store() { return *store_; }

  // An identity token of the person, good for an hour.
  std::string token(std::string_view subject, std::optional<std::string> email = {}) const {
    velmo_core::identity::Identity who;
    who.subject = std::string(subject);
    who.email = std::move(email);
    who.email_verified = who.email.has_value();
    const auto now = static_cast<std::int64_t>(velmo_core::time::now_seconds());
    who.expiry = now + 3600;
    return signer_.sign(who, audience, now);
  }

  static constexpr std::string_view audience = "app1";
  std::shared_ptr<api::issuer::Issuer> issuer;

 private:
  static int& made() {
    static int n = 0;
    return n;
  }
  static velmo_core::identity::Signer make_signer() {
    std::string seed(32, '\0');
    velmo_core::id::random_bytes(seed.data(), seed.size());
    auto s = velmo_core::identity::Signer::from_seed(seed);
    if (!s) throw std::runtime_error("the signer: " + s.error());
    return std::move(*s);
  }

  velmo_core::runtime::Runtime& rt_;
  velmo_core::identity::Signer signer_;
  std::filesystem::path folder_;
  std::shared_ptr<velmo_core::store::Store> store_;
  std::optional<api::App> app_;
  std::unique_ptr<api::http::Server> server_;
};

// Timings of single calls, for the percentiles Google Benchmark doesn't
// give; reported as the state's counters "p50_us" and "p99_us".
class Timings {
 public:
  using Clock = std::chrono::steady_clock;
  void add(Clock::duration d) {
    us_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  double percentile(double p) {
    if (us_.empty()) return 0;
    std::sort(us_.begin(), us_.end());
    const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(us_.size() - 1) + 0.5);
    return us_[std::min(at, us_.size() - 1)];
  }
  void report(benchmark::State& state) {
    state.counters["p50_us"] = percentile(50);
    state.counters["p99_us"] = percentile(99);
  }

 private:
  std::vector<double> us_;
};

}  // namespace velmo_bench
