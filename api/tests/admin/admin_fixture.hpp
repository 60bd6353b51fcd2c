#pragma once
// An app on a real app file for the administration, backup and log routes:
// roles for admins, people and scripts, scripts that call hosts and use
// services, a memory vault, a run log, and servers made on demand with or
// without the harness's sign-in set-up, as the developer's or as one that
// enforces its roles.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app.hpp"
#include "api/backups/backups.hpp"
#include "served.hpp"
#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/memory_vault.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"
#include "velmo_core/store/store.hpp"

namespace api::testing {

inline constexpr std::string_view admin_roles = R"json({
  "boss": {"label": "Boss", "admin": true, "tables": {}},
  "staff": {"tables": {}},
  "robot": {"scriptsOnly": true, "tables": {}}
})json";

inline constexpr std::string_view admin_scripts = R"json({
  "fetch": {"trigger": {"type": "button"}, "services": ["web", "llm"], "steps": [
    {"http": {"url": "https://API.example.com/x"}},
    {"http": {"url": "https://api.example.com/y"}},
    {"http": {"url": "=input.url"}}]},
  "mailer": {"trigger": {"type": "button"}, "services": ["mail"], "steps": [
    {"http": {"url": "https://hooks.example.org/"}},
    {"http": {"url": "https://api.example.com/z"}}]}
})json";

inline const std::string json_body = "content-type: application/json\r\n";
inline const std::string from_another_site = "sec-fetch-site: cross-site\r\n";

// How a server of the fixture is made.
struct AdminSetup {
  bool developer = true;    // the unrestricted policy, else one that enforces roles
  bool identities = false;  // the harness's sign-in set-up
  bool managed = false;     // its people managed in the console
  std::optional<std::string> console = "https://console.velmo.test/apps/app1/signin";
  bool logs = true;
  std::shared_ptr<backups::Backups> backups;
  bool credits = false;        // the platform's credits for the language model
  bool platform_mail = false;  // the platform sends the app's mail
};

class AdminFixture : public ::testing::Test {
 protected:
  using Setup = AdminSetup;

  void SetUp() override {
    auto text = store_->definition_file("app.json");
    ASSERT_TRUE(text && *text);
    auto doc = velmo_core::json::Value::parse(**text);
    // The template's roles make way for these; its script stays, beside these.
    doc["roles"] = velmo_core::json::Value::parse(admin_roles);
    doc.erase("access");
    const auto scripts = velmo_core::json::Value::parse(admin_scripts);
    for (const auto& [name, script] : scripts.items()) doc["scripts"][name] = script;
    ASSERT_TRUE(store_->set_definition_file("app.json", doc.dump()).ok());
    ASSERT_TRUE(store_->set_vault(vault_).ok());
  }

  Served& serve(Setup setup = {}) {
    Options options;
    options.files = dir_.path() / "files";
    if (setup.developer) {
      options.policy = std::make_shared<velmo_core::store::Unrestricted>();
    } else {
      options.policy = std::make_shared<velmo_core::permissions::RolePolicy>();
    }
    if (setup.logs) options.logs = logs_;
    if (setup.identities) options.identities = sign_in_.identities(setup.managed, setup.console);
    options.backups = setup.backups;
    options.app_id = "app1";
    options.runtime = &runtime_;
    if (setup.credits || setup.platform_mail) {
      auto client = velmo_core::http::Client::make(runtime_);
      EXPECT_TRUE(client) << client.error();
      auto ends = velmo_core::builtins::Endpoints::with(std::move(*client));
      if (setup.credits) {
        ends.gateway =
            velmo_core::builtins::EngineGateway{"https://gateway.velmo.test", nullptr, "app1"};
      }
      if (setup.platform_mail) ends.platform_mail = velmo_core::builtins::PlatformMail{};
      options.endpoints = std::make_shared<const velmo_core::builtins::Endpoints>(std::move(ends));
    }
    apps_.push_back(App::from_file(store_, std::move(options)));
    servers_.push_back(std::make_unique<Served>(runtime_, apps_.back().router()));
    return *servers_.back();
  }

  // `method` `target` with the header lines and the body.
  static std::string asking(std::string_view method, std::string_view target,
                            std::string_view headers = {}, std::string_view body = {}) {
    std::string out(method);
    out += " ";
    out += target;
    out += " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    out += headers;
    out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
  }
  // A JSON body.
  static std::string sending(std::string_view method, std::string_view target,
                             std::string_view body, std::string_view headers = {}) {
    return asking(method, target, json_body + std::string(headers), body);
  }

  static std::string bearer(std::string_view token) {
    return "authorization: Bearer " + std::string(token) + "\r\n";
  }

  // The run log's entries of a kind, oldest first, as "level message user".
  std::vector<std::string> logged(std::string_view kind = "admin") {
    logs_->flush();
    velmo_core::logs::Search all;
    all.limit = 500;
    auto found = logs_->search(all, 500);
    EXPECT_TRUE(found) << found.error();
    std::vector<std::string> out;
    if (!found) return out;
    for (auto it = found->rbegin(); it != found->rend(); ++it) {
      if (it->kind().name() != kind) continue;
      out.push_back(std::string(it->level().name()) + " " + std::string(it->message()) + " " +
                    std::string(it->user_id().value_or("-")));
    }
    return out;
  }

  void sql(std::string_view statements) {
    auto done = store_->sqlite().write(
        [&](velmo_core::store::sqlite::Connection& c) { return c.exec(statements); });
    ASSERT_TRUE(done.ok()) << done.error().message;
  }

  // Gives the user a role straight in the app file.
  void hold(std::string_view user, std::string_view role) {
    sql("INSERT INTO \"_velmo_role_assignments\" (\"user_id\", \"role\", \"granted_by\", "
        "\"granted_at\") VALUES ('" +
        std::string(user) + "', '" + std::string(role) + "', NULL, '2026-01-01T00:00:00Z')");
  }
  void own(std::string_view user) { ASSERT_TRUE(store_->set_setting("owner", user).ok()); }

  // The test-user header of the developer's server (roles: the stored ones).
  static std::string as(std::string_view id, std::optional<std::string> email = std::nullopt) {
    velmo_core::json::Value user = {{"id", std::string(id)}};
    if (email) user["email"] = *email;
    return "x-velmo-as: " + user.dump() + "\r\n";
  }

  static velmo_core::json::Value parsed(const http::test::Answer& a) {
    return velmo_core::json::Value::parse(a.body, nullptr, false);
  }
  static std::string error_of(const http::test::Answer& a) {
    auto v = parsed(a);
    return v.is_object() && v.contains("error") && v["error"].is_string()
               ? v["error"].get<std::string>()
               : a.body;
  }

  TempDir dir_;
  SignIn sign_in_;
  std::shared_ptr<velmo_core::store::Store> store_ = new_app(dir_.path());
  std::shared_ptr<velmo_core::store::assignments::MemoryVault> vault_ =
      std::make_shared<velmo_core::store::assignments::MemoryVault>();
  std::shared_ptr<velmo_core::logs::Logs> logs_ =
      *velmo_core::logs::Logs::open(dir_.path() / "logs", velmo_core::logs::default_cap, 30);
  velmo_core::runtime::Runtime runtime_{velmo_core::runtime::Runtime::Options{2}};
  std::vector<App> apps_;
  std::vector<std::unique_ptr<Served>> servers_;
};

}  // namespace api::testing
