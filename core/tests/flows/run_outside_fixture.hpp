#pragma once
// Flows whose steps reach outside the run, as the app server runs them: the
// run's network goes to an HTTPS fake on 127.0.0.1 (the test names reach it
// through the network's look-up seam, loopback admitted by its address seam),
// the built-in services' client goes to the same fake, the file areas are
// real folders, the outbox is the run's own and the app file keeps its
// settings and secrets in a memory vault.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run_fixture.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/builtins/public_ip.hpp"
#include "velmo_core/outbox/outbox.hpp"
#include "velmo_core/store/memory_vault.hpp"

namespace velmo_test {

using velmo_testing::FakeServer;
using velmo_testing::Recorded;
using velmo_testing::Reply;

inline const std::vector<std::string> outside_names = {"api.test", "other.test", "fc.test"};

inline Result<services::Addresses, std::string> outside_lookup(const std::string& host) {
  for (const auto& name : outside_names) {
    if (name == host) return services::Addresses{boost::asio::ip::make_address("127.0.0.1")};
  }
  return err(host + " is no test host");
}

inline bool outside_admit(const boost::asio::ip::address& a) {
  return services::public_ip(a) || a == boost::asio::ip::make_address("127.0.0.1");
}

class OutsideFlows : public Flows {
 protected:
  void SetUp() override {
    Flows::SetUp();
    ASSERT_TRUE(db->set_vault(std::make_shared<store::assignments::MemoryVault>()).ok());
    for (const char* sub : {"files", "tmp", "granted-ro", "granted-rw"}) {
      std::filesystem::create_directories(dir.path() / sub);
    }
    auto areas = std::make_shared<builtins::Paths>();
    areas->files = dir.path() / "files";
    areas->tmp = dir.path() / "tmp";
    areas->granted = {{"ro", (dir.path() / "granted-ro").string(), false},
                      {"rw", (dir.path() / "granted-rw").string(), true}};
    paths = areas;
    http::Options o;
    o.extra_ca = server.ca_pem();
    o.resolver = std::make_shared<velmo_testing::Loopback>(outside_names);
    auto client = http::Client::make(rt, o);
    ASSERT_TRUE(client.ok()) << client.error();
    auto e = std::make_shared<builtins::Endpoints>(builtins::Endpoints::with(*client));
    e->firecrawl = "https://fc.test:" + std::to_string(server.https_port());
    endpoints = e;
    start(true);
  }

  // The run's services; `with_session` false is the run of a `before*`
  // trigger.
  void start(bool with_session, std::vector<std::string> hosts = {"api.test"}) {
    std::optional<store::session::RunSession> session;
    if (with_session) {
      auto s = store::session::RunSession::open(db);
      ASSERT_TRUE(s.ok()) << s.error().message;
      session.emplace(std::move(s).value());
    }
    services::Network::Seams seams;
    seams.runtime = &rt;
    seams.extra_ca = server.ca_pem();
    seams.lookup = outside_lookup;
    seams.admit = outside_admit;
    services.reset();
    services.emplace(services::Services{
        services::DbContext{db, model, policy, person("u1", {"member"}), triggers},
        std::move(session), services::Network(std::move(hosts), secrets, std::move(seams)),
        builtins::Allowed("s", {builtins::BuiltIn::web, builtins::BuiltIn::llm,
                                builtins::BuiltIn::mail, builtins::BuiltIn::whatsapp}),
        builtins::Answers(), endpoints, paths, logs, "run1", std::string("u1"), outbox});
  }

  Outcome run(const Value& flow, folders::Folders given = {}, Limits limits = {}) {
    auto parsed = flows::parse(steps_at, flow);
    for (const auto& p : parsed.problems) ADD_FAILURE() << p.path << ": " << p.message;
    return run_steps(parsed.steps, std::move(given), limits);
  }
  Outcome run_steps(const flows::Steps& steps, folders::Folders given = {}, Limits limits = {}) {
    auto ran = runtime::block_on(
        rt, flows::run::run(steps, steps_at, Value::object(), *services, std::move(given), limits));
    if (!ran) {
      ADD_FAILURE() << "the run's task failed: " << ran.error().text;
      return Outcome{Value(nullptr), {}, std::nullopt};
    }
    return std::move(ran).value();
  }

  // "{at}: {message}" of a failed run, or the end value's JSON text.
  static std::string said(const Outcome& o) {
    return o.result.ok() ? json::dump(o.result.value()) : o.result.error().text();
  }

  std::filesystem::path area(const std::string& sub) const { return dir.path() / sub; }
  void put(const std::string& relative, std::string_view bytes) const {
    std::ofstream(dir.path() / relative, std::ios::binary) << bytes;
  }

  std::string url(std::string_view path, std::string_view host = "api.test") const {
    return "https://" + std::string(host) + ":" + std::to_string(server.https_port()) +
           std::string(path);
  }

  std::vector<store::assignments::ScriptSecret> secrets = {
      {"API_KEY", "sk-live-0123456789", {{"api.test"}}},
  };
  FakeServer server{outside_names};
  std::shared_ptr<const builtins::Paths> paths;
  std::shared_ptr<const builtins::Endpoints> endpoints;
  std::shared_ptr<outbox::Outbox> outbox = std::make_shared<outbox::Outbox>();
};

}  // namespace velmo_test
