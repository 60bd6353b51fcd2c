// The assistant of a served app end to end: the local apps' hook gives it the
// app's real toolbox and a console session pointing at a scripted model, the
// panel asks over the app's own server, and the model's tool call lands on
// this app whatever app it names.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../mcp/mcp_fixture.hpp"
#include "api/agent/answer.hpp"
#include "api/http/test_client.hpp"
#include "api/mcp/toolboxes.hpp"
#include "rig.hpp"

namespace api::agent {
namespace {

namespace vc = velmo_core;
using vc::json::Value;
using velmo_testing::Recorded;
using velmo_testing::Reply;

class AssistantOverAppTools : public mcp::testing::McpTest {
 protected:
  // Port of a served app's address "http://127.0.0.1:{port}/".
  static std::uint16_t port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  }

  testing::Rig rig;
};

TEST_F(AssistantOverAppTools, CheckAppReachesThisAppWhateverAppTheModelNames) {
  auto app = add("Shop");
  auto other = add("Other");
  {
    // The other app has an error: checking it would fail.
    auto store = open(other.path);
    auto model = model_of(*store);
    model["data"]["tables"]["tasks"]["fields"]["notes"] = {{"type", "text"}, {"label", "Notes"}};
    put_model(*store, model);
  }
  std::weak_ptr<const mcp::Context> weak = context();
  apps_->set_toolboxes([weak](const std::string& id) -> std::shared_ptr<Toolbox> {
    return std::make_shared<mcp::AppTools>(id, weak.lock());
  });
  apps_->set_agent_reach(std::make_shared<const Reach>(rig.reach));
  apps_->set_agent_session(vc::builtins::StudioSession{
      "https://model.test:" + std::to_string(rig.fake.https_port()), "tok-1"});
  std::atomic<int> round{0};
  const std::string names = R"({"app":")" + other.id + R"("})";
  rig.fake.on([&](const Recorded&) {
    if (round++ == 0) return Reply::ok(testing::tool_use_reply({{"check_app", names}}));
    return Reply::ok(testing::text_reply("Checked."));
  });
  auto served = serve(app.id);
  const std::uint16_t port = port_of(served.url);
  auto c = http::test::Client::connect(port);
  ASSERT_TRUE(c) << c.error();
  const std::string body = R"({"message": "check my app"})";
  ASSERT_TRUE(c->send("POST /api/dev/agent HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                      "\r\ncontent-type: application/json\r\ncontent-length: " +
                      std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body));
  auto a = c->read(std::chrono::seconds(60));
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->status, 200u) << a->body;
  EXPECT_NE(a->body.find(R"(data: {"type":"tool","id":"tu0","name":"check_app","input":)" + names +
                         "}\n\n"),
            std::string::npos)
      << a->body;
  EXPECT_NE(a->body.find(R"(data: {"type":"toolResult","id":"tu0","name":"check_app",)"
                         R"("failed":false})"
                         "\n\n"),
            std::string::npos)
      << a->body;
  EXPECT_NE(a->body.find(R"({"type":"done","stop_reason":"end_turn")"), std::string::npos)
      << a->body;

  auto requests = rig.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The model is offered this app's tools without an "app" to name.
  auto first = vc::json::parse(requests[0].body);
  ASSERT_TRUE(first) << requests[0].body;
  bool offered = false;
  for (const auto& tool : (*first)["tools"]) {
    EXPECT_NE(tool["name"], "list_apps");
    EXPECT_NE(tool["name"], "app_url");
    EXPECT_FALSE(tool["input_schema"].value("properties", Value::object()).contains("app"))
        << tool["name"];
    offered = offered || tool["name"] == "check_app";
  }
  EXPECT_TRUE(offered);
  // The result the model reads back is this app's check: no errors.
  auto second = vc::json::parse(requests[1].body);
  ASSERT_TRUE(second) << requests[1].body;
  const Value& result = (*second)["messages"].back()["content"][0];
  EXPECT_EQ(result["type"], "tool_result");
  EXPECT_EQ(result["is_error"], false);
  auto checked = vc::json::parse(result["content"].get<std::string>());
  ASSERT_TRUE(checked) << result["content"];
  EXPECT_EQ((*checked)["errors"], 0);

  // This app's run log: the call, then the answer.
  std::vector<Value> log;
  for (int i = 0; i < 500 && log.size() < 2; ++i) {
    log = call_log(app.id);
    if (log.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["message"], "the built-in agent called check_app");
  EXPECT_TRUE(log[0]["message"].get<std::string>().starts_with("the built-in agent answered ("))
      << log[0]["message"];
  EXPECT_EQ(apps_->served_ids(), std::vector<std::string>{app.id});
}

}  // namespace
}  // namespace api::agent
