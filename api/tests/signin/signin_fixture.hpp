#pragma once
// A served app for the sign-in and issuer routes: a real app file with three
// roles (staff and clerk for people, robot for scripts), its run log, the
// harness's sign-in set-up and, when asked, an own issuer whose signer the
// server's verifier accepts, its clock in the test's hands and a mailer that
// records what it is given.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app.hpp"
#include "api/issuer/issuer.hpp"
#include "api/issuer/mail.hpp"
#include "api/signin/identities.hpp"
#include "served.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/store.hpp"

namespace api::testing {

// Keeps every message; fails them while `failing` is set.
class RecordingMailer final : public issuer::mail::Mailer {
 public:
  http::Task<velmo_core::Result<void, std::string>> send(issuer::mail::Message message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(message));
    if (failing) co_return velmo_core::err(std::string("the mail service said no"));
    co_return velmo_core::Result<void, std::string>();
  }
  std::vector<issuer::mail::Message> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::atomic<bool> failing{false};

 private:
  std::mutex mutex_;
  std::vector<issuer::mail::Message> sent_;
};

// A provider's settings, as the issuer is given them.
struct ProviderSettings {
  std::string name, label, issuer, client_id, client_secret;
  issuer::oidc::Kind kind = issuer::oidc::Kind::Other;
};

class SignInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto text = store_->definition_file("app.json");
    ASSERT_TRUE(text && *text);
    auto doc = velmo_core::json::Value::parse(**text);
    doc["app"]["name"] = title_;
    doc["roles"]["staff"] = {{"tables", velmo_core::json::Value::object()}};
    doc["roles"]["clerk"] = {{"tables", velmo_core::json::Value::object()}};
    doc["roles"]["robot"] = {{"scriptsOnly", true}, {"tables", velmo_core::json::Value::object()}};
    ASSERT_TRUE(store_->set_definition_file("app.json", doc.dump()).ok());
  }

  // The server's sign-in set-up; with an issuer when `own` is set.
  struct Setup {
    bool identities = true;
    bool managed = false;
    std::optional<std::string> console;
    bool own = false;
    bool mailer = true;
    std::vector<ProviderSettings> providers;
    // The issuer's client: these CAs trusted, these host names sent to
    // 127.0.0.1 (none: the system's resolver).
    std::string extra_ca;
    std::vector<std::string> test_hosts;
  };

  // Starts the app's whole router on loopback with the set-up.
  void serve(Setup setup) {
    Options options;
    options.files = dir_.path() / "files";
    options.policy = std::make_shared<Enforcing>();
    options.logs = logs_;
    if (setup.identities) {
      auto identities = sign_in_.identities(setup.managed, setup.console);
      if (setup.own) {
        issuer_ = std::make_shared<issuer::Issuer>("http://127.0.0.1:1", sign_in_.signer());
        for (auto& settings : setup.providers) {
          auto& p = issuer_->providers.emplace_back();
          p.name = std::move(settings.name);
          p.label = std::move(settings.label);
          p.issuer = std::move(settings.issuer);
          p.client_id = std::move(settings.client_id);
          p.client_secret = std::move(settings.client_secret);
          p.kind = settings.kind;
          p.monotonic = [this] {
            return issuer::oidc::Instant(std::chrono::seconds(monotonic_.load()));
          };
        }
        if (setup.mailer) issuer_->mailer = mailer_;
        velmo_core::http::Options client_options;
        client_options.extra_ca = setup.extra_ca;
        if (!setup.test_hosts.empty()) {
          client_options.resolver = std::make_shared<velmo_testing::Loopback>(setup.test_hosts);
        }
        auto client = velmo_core::http::Client::make(runtime_, std::move(client_options));
        ASSERT_TRUE(client) << client.error();
        issuer_->client = std::make_shared<velmo_core::http::Client>(std::move(*client));
        issuer_->clock = [this] { return clock_.load(); };
        identities.issuer = issuer_;
      }
      options.identities = std::move(identities);
    }
    app_ = App::from_file(store_, std::move(options));
    stop();
    auto started = http::Server::start(runtime_, app_->router());
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    if (issuer_) issuer_->origin = "http://127.0.0.1:" + std::to_string(port());
  }

  void TearDown() override { stop(); }

  void stop() {
    if (server_) (void)velmo_core::runtime::block_on(runtime_, server_->shutdown());
    server_.reset();
  }

  std::uint16_t port() const { return server_->port(); }

  // One request on a connection of its own.
  http::test::Answer ask(const std::string& request) {
    auto c = http::test::Client::connect(port());
    EXPECT_TRUE(c) << c.error();
    if (!c) return {};
    EXPECT_TRUE(c->send(request));
    auto a = c->read(std::chrono::seconds(10));
    EXPECT_TRUE(a) << a.error();
    return a ? std::move(*a) : http::test::Answer{};
  }

  // The run log's entries as "level kind message user", oldest first.
  std::vector<std::string> logged() {
    logs_->flush();
    auto found = logs_->search(velmo_core::logs::Search{});
    EXPECT_TRUE(found) << found.error();
    std::vector<std::string> out;
    if (!found) return out;
    for (auto it = found->rbegin(); it != found->rend(); ++it) {
      out.push_back(std::string(it->level().name()) + " " + std::string(it->kind().name()) + " " +
                    std::string(it->message()) + " " + std::string(it->user_id().value_or("-")));
    }
    return out;
  }

  // The person recorded under the id, none when there is none.
  std::optional<velmo_core::store::assignments::Person> person(std::string_view id) {
    auto people = store_->people();
    EXPECT_TRUE(people);
    if (!people) return std::nullopt;
    for (auto& p : *people) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }

  std::string title_ = "Shop";
  TempDir dir_;
  SignIn sign_in_;
  std::shared_ptr<velmo_core::store::Store> store_ = new_app(dir_.path());
  std::shared_ptr<velmo_core::logs::Logs> logs_ =
      *velmo_core::logs::Logs::open(dir_.path() / "logs", velmo_core::logs::default_cap, 30);
  velmo_core::runtime::Runtime runtime_{velmo_core::runtime::Runtime::Options{2}};
  std::shared_ptr<RecordingMailer> mailer_ = std::make_shared<RecordingMailer>();
  std::shared_ptr<issuer::Issuer> issuer_;
  // The issuer's clock: starts 2,000 s in the past, so that the tokens it
  // signs while a test moves it on by up to 900 s are never of the future
  // and still valid for the server's verifier.
  std::atomic<std::int64_t> clock_{static_cast<std::int64_t>(velmo_core::time::now_seconds()) -
                                   2'000};
  // The providers' monotonic clock, in seconds; tests move it on.
  std::atomic<std::int64_t> monotonic_{1'000'000};
  std::optional<App> app_;
  std::unique_ptr<http::Server> server_;
};

// A POST of a URL-encoded form with a Host and the extra header lines.
inline std::string form_post(std::string_view target, std::string_view body,
                             std::string_view extra = {}) {
  std::string out = "POST ";
  out += target;
  out += " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/x-www-form-urlencoded\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace api::testing
