#pragma once
// A real app file for the run tests: deals and notes, a table whose foreign
// key is checked only at commit (so a commit can be refused), a role and a
// scripts-only role; scripts set per test. The app server's state is built
// over it with a run log, a fake sender for mail and a runtime of its own.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../served.hpp"
#include "api/app.hpp"
#include "testing/fake_sender.hpp"
#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/memory_vault.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace api::testing {

namespace vc = velmo_core;
using vc::json::Value;

inline constexpr std::string_view runs_app = R"json({
  "format": 1,
  "app": { "name": "Deals", "defaultScreen": "home" },
  "data": { "tables": {
    "deals": { "label": "Deal", "fields": {
      "title": { "type": "text", "label": "Title" },
      "amount": { "type": "number", "label": "Amount" },
      "owner": { "type": "text", "label": "Owner" },
      "stage": { "type": "text", "label": "Stage" },
      "contact": { "type": "text", "label": "Contact", "sensitive": true }
    } },
    "notes": { "label": "Note", "fields": {
      "text": { "type": "text", "label": "Text" }
    } },
    "links": { "label": "Link", "fields": {
      "target": { "type": "text", "label": "Target" }
    } }
  } },
  "roles": {
    "staff": { "tables": { "deals": { "ops": ["read", "create", "update", "delete"] },
                           "notes": { "ops": ["read", "create"] } } },
    "robot": { "scriptsOnly": true, "tables": {
      "deals": { "ops": ["read", "create", "update", "delete"] },
      "notes": { "ops": ["read", "create", "update", "delete"] } } }
  },
  "screens": { "home": { "title": "Home", "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

inline constexpr std::string_view runs_tables =
    R"sql(CREATE TABLE "deals" ("id" TEXT PRIMARY KEY, "title" TEXT, "amount" REAL, "owner" TEXT,
                      "stage" TEXT, "contact" TEXT);
CREATE TABLE "notes" ("id" TEXT PRIMARY KEY, "text" TEXT);
CREATE TABLE "links" ("id" TEXT PRIMARY KEY,
                      "target" TEXT REFERENCES "deals" ("id") DEFERRABLE INITIALLY DEFERRED);
)sql";

inline Value json_of(std::string_view text) {
  auto v = Value::parse(text, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << text;
  return v;
}

// Starts a run on `ex` without waiting; `done` gets its outcome (a task
// ended by an exception gives an internal error). `token` is the completion
// token of the task, for a cancellation slot.
template <class F, class Token = boost::asio::detached_t>
void start(boost::asio::any_io_executor ex, http::Task<vc::store::Outcome<scripts::Run>> run,
           F done, Token token = {}) {
  auto body = [](http::Task<vc::store::Outcome<scripts::Run>> run, F done) -> http::Task<void> {
    auto r = co_await std::move(run);
    done(std::move(r));
  };
  boost::asio::co_spawn(ex, body(std::move(run), std::move(done)), std::move(token));
}

inline vc::store::Caller member(std::string id, std::vector<std::string> roles = {"staff"}) {
  vc::store::Caller c;
  c.roles = std::move(roles);
  c.user = vc::store::User{std::move(id), std::nullopt, std::nullopt};
  return c;
}

class RunsFixture : public ::testing::Test {
 protected:
  // Mail settings and the two AWS secrets, so that a mail step reaches its
  // sender: the fake one the fixture installs.
  void use_mail() {
    ASSERT_TRUE(
        store->set_service_settings("mail", {{"from", "shop@example.org"}, {"region", "eu-west-3"}})
            .ok());
    ASSERT_TRUE(store->set_vault(std::make_shared<vc::store::assignments::MemoryVault>()).ok());
    ASSERT_TRUE(store->set_secret("AWS_ACCESS_KEY_ID", "AKID").ok());
    ASSERT_TRUE(store->set_secret("AWS_SECRET_ACCESS_KEY", "secret").ok());
  }

  void SetUp() override {
    vc::fleet::Bundle bundle;
    bundle.files["app.json"] = std::string(runs_app);
    bundle.files["migrations/0001_tables.sql"] = std::string(runs_tables);
    auto made = vc::appfile::create_with(dir.path() / "deals.velmodb", bundle);
    ASSERT_TRUE(made) << made.error();
    store = std::move(*made);
    auto log = vc::logs::Logs::open(dir.path() / "logs", 1ull << 30, 30);
    ASSERT_TRUE(log) << log.error();
    logs = std::move(*log);
  }

  // Sets the model's scripts (a JSON object of name to script).
  void scripts(std::string_view text) {
    Value doc = json_of(runs_app);
    doc["scripts"] = json_of(text);
    auto set = store->set_definition_file("app.json", doc.dump());
    ASSERT_TRUE(set) << set.error().message;
  }

  // The app server's state over the file. Built once per test, after the
  // scripts are set (a later change is read again by the model cache).
  App& app(std::optional<std::string> id = std::nullopt) {
    if (!app_) {
      Options o;
      o.files = dir.path() / "files";
      o.policy = app_policy;
      o.logs = logs;
      o.asker = asker;
      o.senders[vc::builtins::BuiltIn::mail] = sender;
      o.endpoints = std::make_shared<const vc::builtins::Endpoints>(
          vc::builtins::Endpoints::with(*vc::http::Client::make(runtime)));
      o.app_id = std::move(id);
      o.runtime = &runtime;
      app_ = App::from_file(store, std::move(o));
    }
    return *app_;
  }

  // `run_sending` awaited from the test's thread.
  vc::store::Outcome<scripts::Run> send(std::string name, Value input, vc::store::Caller caller,
                                        bool test = false, std::uint32_t depth = 0) {
    auto& a = app();
    auto done = vc::runtime::block_on(
        runtime, a.run_sending(std::move(name), std::move(input), std::move(caller), a->policy,
                               depth, true, test));
    if (!done) {
      ADD_FAILURE() << "the run's task failed: " << done.error().text;
      return vc::err(vc::store::Error::internal(done.error().text));
    }
    return std::move(*done);
  }

  std::vector<vc::logs::Entry> entries(std::string_view run) {
    logs->flush();
    auto got = logs->run(run);
    EXPECT_TRUE(got) << got.error();
    return got ? std::move(*got) : std::vector<vc::logs::Entry>{};
  }
  std::vector<vc::logs::Entry> all_entries() {
    logs->flush();
    vc::logs::Search all;
    all.limit = 1000;
    auto got = logs->search(all, 1000);
    EXPECT_TRUE(got) << got.error();
    return got ? std::move(*got) : std::vector<vc::logs::Entry>{};
  }

  // Raw SQL on a reader: the first column of each row.
  std::vector<std::string> column(const std::string& sql) {
    auto r = store->sqlite().read(
        [&](vc::store::sqlite::Connection& c) -> vc::store::Outcome<std::vector<std::string>> {
          auto s = c.prepare(sql);
          if (!s) return vc::err(vc::store::Error::internal("prepare"));
          std::vector<std::string> out;
          for (;;) {
            auto more = s->step();
            if (!more) return vc::err(vc::store::Error::internal("step"));
            if (!*more) return out;
            out.push_back(s->is_null(0) ? "NULL" : std::string(s->view(0)));
          }
        });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<std::string>{};
  }

  TempDir dir;
  std::shared_ptr<vc::store::Store> store;
  std::shared_ptr<vc::logs::Logs> logs;
  std::shared_ptr<FolderAsker> asker;
  std::shared_ptr<velmo_testing::FakeSender> sender = std::make_shared<velmo_testing::FakeSender>();
  vc::runtime::Runtime runtime{[] {
    vc::runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
  // The app's own policy: the developer's unless a test sets another
  // before the app is built.
  std::shared_ptr<const vc::store::Policy> app_policy = std::make_shared<vc::store::Unrestricted>();
  std::optional<App> app_;
};

}  // namespace api::testing
