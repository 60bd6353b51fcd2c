// The console client against a fake console on 127.0.0.1.
#include "desktop/console/console.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/fake_server.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop_console_test {

namespace dc = desktop::console;
namespace vc = velmo_core;
using dc::json::Value;
using ConsoleFake = velmo_testing::FakeServer;
using ConsoleReply = velmo_testing::Reply;

class ConsoleCalls : public testing::Test {
 protected:
  // Drives a task to its end on the test's runtime. There are two layers of result: done tells
  // whether the runtime finished the task, and the T inside it is the call's own answer or
  // refusal. ASSERT_TRUE can't be used, since it returns without a value.
  template <class T>
  T run(vc::http::Task<T> task) {
    auto done = vc::runtime::block_on(rt_, std::move(task));
    EXPECT_TRUE(done.ok());
    return std::move(*done);
  }
  // Sets the answer for every request until the next handler is set. Status and body are captured
  // by value because the handler runs after this function has returned. The HTML body goes out as
  // application/json too, so its refusal can't come from the content type.
  void answer(int status, std::string body) {
    fake_.on([status, body](const velmo_testing::Recorded&) {
      ConsoleReply reply = ConsoleReply::ok(body);
      reply.status = status;
      reply.headers = {{"content-type", "application/json"}};
      return reply;
    });
  }
  dc::Console console(std::string base) { return dc::Console::make(base, rt_, {}); }

  vc::runtime::Runtime rt_;
  ConsoleFake fake_{{"127.0.0.1"}};
};

// The order is: an error field decides first, whatever the status; then a 404 means the console
// lacks the function; then a result counts, but only with a success status; everything else is
// reported by its status line.
TEST_F(ConsoleCalls, AnswersAreDecidedInTheirOrder) {
  struct Case {
    int status;
    std::string body;
    // Empty means a refusal is expected, and only then are the fields after it compared.
    std::optional<std::string> result;  // the result's JSON, or a refusal
    std::string refused_status, message, details = "null";
  };
  // The mere presence of error decides: a null one beside a result is still a refusal. A status or
  // message that isn't a string falls back to "internal" and "Velmo Console refused". A 404 with
  // an error keeps the console's own status, while {"result":1} under 404 is ignored, as it is
  // under 302. Keys in details and in results keep the order they came in.
  const Case cases[] = {
      {200, R"({"error":{"status":"not-found"}})", {}, "not-found", "Velmo Console refused"},
      {500, R"({"error":"boom"})", {}, "internal", "Velmo Console refused"},
      {200, R"({"error":null,"result":1})", {}, "internal", "Velmo Console refused"},
      {403, R"({"error":{"status":"permission-denied","message":"Not yours.","details":{"b":1,"a":[2]}}})",
       {}, "permission-denied", "Not yours.", R"({"b":1,"a":[2]})"},
      {404, R"({"error":{"status":"not-found","message":"No such app."}})", {}, "not-found",
       "No such app."},
      {200, R"({"error":{"status":7,"message":false}})", {}, "internal", "Velmo Console refused"},
      {404, "", {}, "unimplemented", "Velmo Console has no appUsers yet"},
      {404, R"({"result":1})", {}, "unimplemented", "Velmo Console has no appUsers yet"},
      {200, R"({"result":null})", "null"},
      {201, R"({"result":[1,{"z":0,"a":1}],"extra":true})", R"([1,{"z":0,"a":1}])"},
      {200, R"({"other":1})", {}, "internal", "Velmo Console answered 200 OK"},
      {200, R"(["result"])", {}, "internal", "Velmo Console answered 200 OK"},
      {200, R"({"result":)", {}, "internal", "Velmo Console answered 200 OK"},
      {502, "<html><body>Bad gateway</body></html>", {}, "internal",
       "Velmo Console answered 502 Bad Gateway"},
      {302, R"({"result":1})", {}, "internal", "Velmo Console answered 302 Found"},
      {599, "", {}, "internal", "Velmo Console answered 599"},
  };
  auto c = console(fake_.url("", false));
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " " + k.body);
    answer(k.status, k.body);
    auto got = run(c.call("id-token", "appUsers", Value::object()));
    if (k.result) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->dump(), *k.result);
    } else {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_EQ(got.error().status, k.refused_status);
      EXPECT_EQ(got.error().message, k.message);
      EXPECT_EQ(got.error().details.dump(), k.details);
    }
  }
}

// The body keeps the order in which the fields were added: zeta goes before alpha, so the client
// doesn't sort them.
TEST_F(ConsoleCalls, TheRequestCarriesTokenAndDataInOrder) {
  answer(200, R"({"result":{}})");
  // Trailing slashes on the base leave exactly one before the name.
  auto c = console(fake_.url("/fns///", false));
  EXPECT_EQ(c.base(), fake_.url("/fns", false));
  Value data = Value::object();
  data["zeta"] = 1;
  data["alpha"] = "two";
  ASSERT_TRUE(run(c.call("the-id-token", "shareApp", data)));
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/fns/shareApp");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer the-id-token");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"data":{"zeta":1,"alpha":"two"}})");

  // The fake still answers {"result":{}}, which has no token, so the typed call refuses. The
  // request it sent is what counts here, and the index into requests() goes up by one with each
  // call.
  ASSERT_TRUE(run(c.issue_app_token("t", "app1")).error().message.size() > 0);
  // The caller gives only the app's id; issue_app_token adds the audience.
  EXPECT_EQ(fake_.requests()[1].body, R"({"data":{"appId":"app1","audience":"developer"}})");
  (void)run(c.create_app("t", "org1", "Shop", std::nullopt));
  // Without a subdomain the field is left out altogether, not sent as null.
  EXPECT_EQ(fake_.requests()[2].body, R"({"data":{"organizationId":"org1","name":"Shop"}})");
  (void)run(c.create_app("t", "org1", "Shop", "shop"));
  EXPECT_EQ(fake_.requests()[3].body,
            R"({"data":{"organizationId":"org1","name":"Shop","subdomain":"shop"}})");
  EXPECT_EQ(fake_.requests()[3].target, "/fns/createApp");
}

// The fake cuts the connection instead of answering. The message has to give a reason without the
// console's address or the caller's token, since transport errors often name the host they failed
// on.
TEST_F(ConsoleCalls, AnUnreachableConsoleIsUnavailableWithoutAddressOrToken) {
  unsigned short port = fake_.http_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  answer(200, "");
  fake_.on([](const velmo_testing::Recorded&) { return ConsoleReply::with(ConsoleReply::Act::cut); });
  auto got = run(console(base).call("secret-id-token", "appUsers", nullptr));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, "unavailable");
  // rfind from position 0 tests for a prefix; the reason after the colon may vary.
  EXPECT_EQ(got.error().message.rfind("Velmo Console can't be reached: ", 0), 0u);
  EXPECT_EQ(got.error().message.find("127.0.0.1"), std::string::npos) << got.error().message;
  EXPECT_EQ(got.error().message.find("secret-id-token"), std::string::npos);
  EXPECT_TRUE(got.error().details.is_null());
}

TEST_F(ConsoleCalls, TypedAnswersReadTheirRecords) {
  auto c = console(fake_.url("", false));
  struct Case {
    std::string body;
    std::string want;  // the record as read, or the refusal's message
  };
  // Turns an answer into one string: users in the order received, then roles as the map iterates
  // them, or the refusal with its status. In the first row z comes before admin in the JSON but
  // after it here, because the map is sorted by key.
  auto users = [&](const std::string& body) -> std::string {
    answer(200, body);
    auto got = run(c.typed<dc::AppUsers>("t", "appUsers", nullptr));
    if (!got) return "refused " + got.error().status + ": " + got.error().message;
    std::string out;
    for (const auto& u : got->users) out += dc::to_json(u).dump() + ";";
    for (const auto& [k, v] : got->roles) out += k + "=" + v + ";";
    return out;
  };
  // Records are read from objects or, by position, from arrays. In an object, unknown fields are
  // skipped, but a known one given twice is refused. In an array, a user may leave off the last
  // element, so three give signedIn false, while two are too few and five too many. A wrong type
  // is reported before a missing field: {"roles":{"a":1}} complains about the 1, not about the
  // absent users. A refusal by the console keeps its own status, and an unreadable answer becomes
  // "internal".
  const Case cases[] = {
      {R"({"result":{"users":[{"email":"a@x.test","roles":["admin"],"signedIn":true,"extra":1}],"roles":{"z":"Zed","admin":"Admin"}}})",
       R"({"email":"a@x.test","name":null,"roles":["admin"],"signedIn":true};admin=Admin;z=Zed;)"},
      {R"({"result":{"users":[{"email":"b@x.test","name":"Bo","roles":[]}],"roles":{}}})",
       R"({"email":"b@x.test","name":"Bo","roles":[],"signedIn":false};)"},
      {R"({"result":[[["c@x.test",null,["r"]],["d@x.test","Di",[],true]],{}]})",
       R"({"email":"c@x.test","name":null,"roles":["r"],"signedIn":false};{"email":"d@x.test","name":"Di","roles":[],"signedIn":true};)"},
      {R"({"result":{"users":[{"email":"e@x.test"}],"roles":{}}})",
       "refused internal: appUsers's answer: missing field `roles`"},
      {R"({"result":{"users":[],"users":[],"roles":{}}})",
       "refused internal: appUsers's answer: duplicate field `users`"},
      {R"({"result":{"users":[{"email":"f@x.test","email":"g@x.test","roles":[]}],"roles":{}}})",
       "refused internal: appUsers's answer: duplicate field `email`"},
      {R"({"result":{"users":[{"email":5,"roles":[]}],"roles":{}}})",
       "refused internal: appUsers's answer: invalid type: integer `5`, expected a string"},
      {R"({"result":[[["h@x.test",null,[],false,"more"]],{}]})",
       "refused internal: appUsers's answer: invalid length 5, expected fewer elements in array"},
      {R"({"result":[[["i@x.test",null]],{}]})",
       "refused internal: appUsers's answer: invalid length 2, expected struct AppUser with 4 elements"},
      {R"({"result":{"roles":{"a":1}}})",
       "refused internal: appUsers's answer: invalid type: integer `1`, expected a string"},
      {R"({"result":null})", "refused internal: appUsers's answer: invalid type: null, expected struct AppUsers"},
      {R"({"error":{"status":"not-found"}})", "refused not-found: Velmo Console refused"},
  };
  for (const auto& k : cases) EXPECT_EQ(users(k.body), k.want) << k.body;

  answer(200, R"({"result":{"token":"tk","expiresAt":-5}})");
  auto token = run(c.issue_app_token("t", "a"));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->token, "tk");
  // A negative time is passed on as it is; reading the answer doesn't judge it.
  EXPECT_EQ(token->expires_at, -5);
  answer(200, R"({"result":["tk2",1700000000000]})");
  // This value needs more than 32 bits, so narrowing the field would lose it.
  EXPECT_EQ(run(c.issue_app_token("t", "a"))->expires_at, 1700000000000);
  answer(200, R"({"result":{"token":"tk"}})");
  // The message names the console's function, issueAppToken, not the C++ method that was called.
  EXPECT_EQ(run(c.issue_app_token("t", "a")).error().message,
            "issueAppToken's answer: missing field `expiresAt`");
  // The three fields of a new app by position: id, subdomain, address.
  answer(200, R"({"result":["id1","shop","https://shop.example"]})");
  auto made = run(c.create_app("t", "o", "n", std::nullopt));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->app_id, "id1");
  EXPECT_EQ(made->subdomain, "shop");
  EXPECT_EQ(made->url, "https://shop.example");
  answer(200, R"({"result":{"appId":"id1","subdomain":"s"}})");
  EXPECT_EQ(run(c.create_app("t", "o", "n", std::nullopt)).error().message,
            "createApp's answer: missing field `url`");
}

TEST(ConsoleSettings, EnvironmentValuesAndDefaults) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "https://default.example"},
      {"", "https://default.example"},
      {" \t ", "https://default.example"},
      {"\xe3\x80\x80", "https://default.example"},  // ideographic space only
      {"https://bad\xff.example", "https://default.example"},
      {"https://fns.example///", "https://fns.example"},
      {" https://spaced.example ", " https://spaced.example "},
      {"///", ""},
  };
  for (const auto& k : cases) {
    // The environment belongs to the whole process, so each row sets or clears the variable
    // itself, and it is cleared again after the loop for the tests that follow.
    if (k.value)
      ::setenv("VELMO_TEST_CONSOLE_SETTING", k.value, 1);
    else
      ::unsetenv("VELMO_TEST_CONSOLE_SETTING");
    EXPECT_EQ(dc::setting("VELMO_TEST_CONSOLE_SETTING", "https://default.example//"), k.want)
        << (k.value ? k.value : "(unset)");
  }
  ::unsetenv("VELMO_TEST_CONSOLE_SETTING");

  ::setenv("VELMO_FUNCTIONS_URL", "https://fns.example/", 1);
  ::unsetenv("VELMO_GATEWAY_URL");
  EXPECT_EQ(dc::functions_url(), "https://fns.example");
  // Without a setting of its own, the gateway's address is the functions' address plus a path.
  // That is why the latter must not end in a slash.
  EXPECT_EQ(dc::gateway_url(), "https://fns.example/claudeGateway");
  ::setenv("VELMO_GATEWAY_URL", "https://gw.example//", 1);
  // Its own variable takes precedence, though VELMO_FUNCTIONS_URL is still set.
  EXPECT_EQ(dc::gateway_url(), "https://gw.example");
  ::unsetenv("VELMO_GATEWAY_URL");
  ::setenv("VELMO_FUNCTIONS_URL", "  ", 1);
  // A blank value selects the built-in address. The test doesn't fix its text, only that it isn't
  // empty and doesn't end in a slash.
  EXPECT_FALSE(dc::functions_url().empty());
  EXPECT_EQ(dc::functions_url().back() == '/', false);
  ::unsetenv("VELMO_FUNCTIONS_URL");
}

TEST(ConsoleSettings, StatusLinesAndUsersWrittenOut) {
  EXPECT_EQ(dc::status_line(200), "200 OK");
  EXPECT_EQ(dc::status_line(429), "429 Too Many Requests");
  EXPECT_EQ(dc::status_line(502), "502 Bad Gateway");
  // A code without a known phrase gives the bare number, with no space after it.
  EXPECT_EQ(dc::status_line(299), "299");
  // A missing name is written as null, so the field is there for every user.
  EXPECT_EQ(dc::to_json(dc::AppUser{"a@b", std::nullopt, {"x"}, false}).dump(),
            R"({"email":"a@b","name":null,"roles":["x"],"signedIn":false})");
}

}  // namespace desktop_console_test
