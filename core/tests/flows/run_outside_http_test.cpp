// The `http` step end to end: flows run against the HTTPS fake through the
// run's own network, so what the step builds is what the fake receives, and
// what the fake answers is what the flow reads.

#include "run_outside_fixture.hpp"
#include "velmo_core/json/reader.hpp"

namespace velmo_test {
namespace {

// Answers whose "json" is whatever the reader makes of them: texts at the
// edge of what may begin a JSON value.
const std::string bodies[] = {
    "",
    " \r\n\t",
    "\xEF\xBB\xBF{\"a\": 1}",
    "\xEF\xBB\xBF",
    " \t\r\n[1, 2]",
    "-5",
    "7 ",
    "\"text\"",
    "true",
    "false",
    "nul",
    "null x",
    "<p>page</p>",
    "kkkk",
    "]",
    "/* note */ 1",
    "+1",
    ".5",
    "NaN",
    "\f1",
    "\xC3\xA9",
};

// Puts a routing handler on the fixture's fake server and wraps the one-step flow most tests need.
// The tests go two ways: they read what the fake recorded to judge what a step sent, and the run's
// outcome to judge what the flow got back.
class HttpSteps : public OutsideFlows {
 protected:
  // The base comes first: it builds the client and the run's services, whose network may reach
  // only api.test. The handler just has to be in place before the first flow runs.
  void SetUp() override {
    OutsideFlows::SetUp();
    // Targets arrive with their query, so the echo route matches by prefix while the fixed ones
    // match exactly. Any other target, such as /plain, gets a 200 with "fine".
    server.on([](const Recorded& r) {
      if (r.target == "/404") return Reply{404, {}, "missing"};
      if (r.target == "/503") return Reply{503, {}, "busy"};
      if (r.target == "/moved") return Reply::redirect("https://api.test/elsewhere", 301);
      if (r.target == "/html") {
        return Reply{200, {{"Content-Type", "text/html"}}, "<html><p>hello</p></html>"};
      }
      if (r.target == "/json") return Reply::ok(R"({"ok": true, "n": [1, 2]})");
      if (r.target == "/null") return Reply::ok("null");
      // 1,048,576 brackets are 1024 * 1024 bytes, exactly the 1024 KB named in the size error, and
      // none of them is ever closed.
      if (r.target == "/deep") return Reply::ok(std::string(1'048'576, '['));
      // "/body/" is six characters long, so "/body/12" gives index 12. The index must be a number
      // within the table, as nothing checks it here.
      if (r.target.starts_with("/body/")) return Reply::ok(bodies[std::stoul(r.target.substr(6))]);
      if (r.target.starts_with("/echo")) {
        // The received credential goes back in a header and in the body, so that masking can be
        // checked in both places.
        const std::string auth = r.header("authorization");
        return Reply{200, {{"X-Echo", auth}, {"X-Odd", "caf\xc3\xa9"}}, auth};
      }
      return Reply::ok("fine");
    });
  }

  // One http step with the given arguments, its result returned.
  Outcome call(Value args, Limits limits = {}) {
    // The second step returns all of what the first one bound to r, so the outcome's value is the
    // whole HTTP result. Without an onError, a failing request ends the run with its error at
    // steps/0/http.
    Value flow = Value::array();
    flow.push_back({{"id", "r"}, {"http", std::move(args)}});
    flow.push_back({{"return", "=r"}});
    return run(flow, {}, limits);
  }
};

// Texts starting with "=" are evaluated first, so "=2 + 3" arrives as 5; values that are not texts
// travel as compact JSON. An object or array body brings a JSON content type unless the flow names
// its own in any letter case, a text body goes unchanged with no type, and a null body is empty.
TEST_F(HttpSteps, SendsHeaderValuesAsTextAndTheBodyByItsKind) {
  struct Case {
    const char* args;  // besides the url
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;  // as received
    const char* content_type;                                  // "" when none came
    std::size_t content_types;
    const char* body;
  } cases[] = {
      {R"({"headers": {"X-Count": "=2 + 3", "X-None": "=null", "X-List": [1, "a"]}})",
       "GET",
       {{"x-count", "5"}, {"x-none", "null"}, {"x-list", "[1,\"a\"]"}},
       "",
       0,
       ""},
      {R"({"method": "POST", "body": {"a": 1, "b": "=1 + 1"}})",
       "POST",
       {},
       "application/json",
       1,
       R"({"a":1,"b":2})"},
      {R"({"method": "POST", "headers": {"content-TYPE": "text/plain"}, "body": {"a": 1}})",
       "POST",
       {},
       "text/plain",
       1,
       R"({"a":1})"},
      {R"({"method": "PUT", "body": "as it is {"})", "PUT", {}, "", 0, "as it is {"},
      {R"({"method": "POST", "body": "=null"})", "POST", {}, "", 0, ""},
      {R"({"method": "PATCH", "body": [true, null]})",
       "PATCH",
       {},
       "application/json",
       1,
       "[true,null]"},
  };
  for (const auto& c : cases) {
    Value args = parse(c.args);
    // The fake's port is known only at run time, so the url can't be part of the literal
    // arguments.
    args["url"] = url("/plain");
    Outcome o = call(args);
    ASSERT_TRUE(o.result.ok()) << c.args << ": " << said(o);
    // The call blocks until its run has ended, so the newest recorded request belongs to this
    // case.
    const Recorded got = server.requests().back();
    EXPECT_EQ(got.method, c.method) << c.args;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(got.header(name), value) << c.args;
    EXPECT_EQ(got.header("content-type"), c.content_type) << c.args;
    // The count tells a missing header from an empty one, and shows a default type sent beside the
    // flow's own.
    EXPECT_EQ(got.count("content-type"), c.content_types) << c.args;
    EXPECT_EQ(got.body, c.body) << c.args;
  }
}

// An error status is still a successful step; of these, only the 503 raises the log level to
// warning. A "json" of null stands both for a body that isn't JSON, as with /html, and for the
// JSON text null.
TEST_F(HttpSteps, AnswersAreResultsWhateverTheirStatus) {
  struct Case {
    const char* path;
    int status;
    const char* json;  // the result's "json"
    logs::Level level;
  } cases[] = {
      {"/json", 200, R"({"ok":true,"n":[1,2]})", logs::Level::info},
      {"/404", 404, "null", logs::Level::info},
      {"/503", 503, "null", logs::Level::warning},
      {"/moved", 301, "null", logs::Level::info},
      {"/html", 200, "null", logs::Level::info},
      {"/null", 200, "null", logs::Level::info},
  };
  for (const auto& c : cases) {
    const std::size_t before = server.requests().size();
    Outcome o = call({{"url", url(c.path)}});
    ASSERT_TRUE(o.result.ok()) << c.path << ": " << said(o);
    const Value r = o.result.value();
    EXPECT_EQ(r["status"], c.status) << c.path;
    EXPECT_EQ(json::dump(r["json"]), c.json) << c.path;
    // The keys in their order, "json" last.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "headers", "body", "json"})) << c.path;
    // Nothing is followed: one request per step.
    EXPECT_EQ(server.requests().size(), before + 1) << c.path;
    auto log = entries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level(), c.level) << c.path;
  }
  Outcome moved = call({{"url", url("/moved")}});
  EXPECT_EQ(result(moved)["headers"]["location"], "https://api.test/elsewhere");
  Outcome html = call({{"url", url("/html")}});
  EXPECT_EQ(result(html)["body"], "<html><p>hello</p></html>");
}

// The expected value comes from running the reader on the same bytes, not from a fixed list. A
// change in what the reader accepts therefore moves both sides together, and the test fails only
// if the step departs from the reader.
TEST_F(HttpSteps, AnAnswersJsonIsWhatTheReaderMakesOfItsBody) {
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    const std::string& body = bodies[i];
    Outcome o = call({{"url", url("/body/" + std::to_string(i))}});
    ASSERT_TRUE(o.result.ok()) << i << ": " << said(o);
    const Value r = o.result.value();
    // The body must come through byte for byte, including a byte order mark or blanks that the
    // reader may skip.
    ASSERT_EQ(r["body"], body) << i;
    auto read = json::parse(body);
    EXPECT_EQ(json::dump(r["json"]), read ? json::dump(*read) : "null") << i;
  }
}

TEST_F(HttpSteps, AnAnswerNestedBeyondTheReadersDepthHasNoJson) {
  Limits roomy;
  // 4u << 20 is 4,194,304 bytes, four times the body, so only the nesting can matter in the first
  // call.
  roomy.bytes = 4u << 20;
  Outcome o = call({{"url", url("/deep")}}, roomy);
  ASSERT_TRUE(o.result.ok()) << said(o);
  EXPECT_TRUE(o.result.value()["json"].is_null());
  EXPECT_EQ(o.result.value()["body"].get_ref<const std::string&>().size(), 1'048'576u);
  // Under the run's own limit the same answer is too large to keep.
  Outcome kept = call({{"url", url("/deep")}});
  ASSERT_FALSE(kept.result.ok());
  // The flag tells a failure caused by a limit of the run from an ordinary failure of the step.
  EXPECT_TRUE(kept.result.error().limited);
  EXPECT_EQ(kept.result.error().text(),
            "/scripts/s/steps/0/http: the value is larger than 1024 KB, the most a flow keeps");
}

TEST_F(HttpSteps, SecretsGoInTheirHeaderAndNeverComeBack) {
  Value flow = parse(R"([
    {"id": "r", "http": {"url": "", "auth": "API_KEY", "headers": {"authorization": "mine", "X-A": "a"}}},
    {"return": "=r"}])");
  // The query holds a token of its own, to show below that the trace drops it.
  flow[0]["http"]["url"] = url("/echo?token=tk-5678");
  Outcome o = run(flow);
  ASSERT_TRUE(o.result.ok()) << said(o);
  const Recorded got = server.requests().back();
  // The flow also sets an authorization header; the named secret must replace it, not be added as
  // a second one.
  EXPECT_EQ(got.count("authorization"), 1u);
  EXPECT_EQ(got.header("authorization"), "Bearer sk-live-0123456789");
  const Value r = o.result.value();
  // Only the secret's own text is masked, so the "Bearer " before it stays. Header names are read
  // in lower case: X-Echo was sent, x-echo is looked up.
  EXPECT_EQ(r["body"], "Bearer [secret]");
  EXPECT_EQ(r["headers"]["x-echo"], "Bearer [secret]");
  // A header value with bytes outside ASCII reads as an empty text, while its key remains.
  EXPECT_EQ(r["headers"]["x-odd"], "");
  // The trace has the method, the url without its query and the secret's
  // name: no header value, no body.
  ASSERT_EQ(o.trace.size(), 2u);
  // Comparing the whole dump also proves that no further argument was recorded.
  EXPECT_EQ(json::dump(o.trace[0]["args"]),
            json::dump(Value{{"method", "GET"}, {"url", url("/echo")}, {"auth", "API_KEY"}}));
  // The searches cover the whole trace, so the entry of the return step is checked along with that
  // of the request.
  EXPECT_EQ(json::dump(o.trace).find("tk-5678"), std::string::npos);
  EXPECT_EQ(json::dump(o.trace).find("sk-live"), std::string::npos);
  EXPECT_EQ(json::dump(o.trace).find("mine"), std::string::npos);
}

// The first three cases fail while an argument is evaluated: the error points at that argument and
// no call is counted. The others fail at the step itself, once the network has counted the call.
// The literal loopback address is refused although the fixture's address seam admits it for names
// that were looked up.
TEST_F(HttpSteps, FailuresAreTheStepsAndOnErrorCatchesThem) {
  struct Case {
    Value args;
    const char* failure;  // "{at}: {message}", its beginning
    const char* code;
    bool sent;  // the counter moved
  } cases[] = {
      {{{"url", "=5"}},
       "/scripts/s/steps/0/http/url: a text is needed here, not a number",
       "invalid-argument",
       false},
      {{{"url", url("/plain")}, {"headers", {{"X-A", "=nothing.here"}}}},
       "/scripts/s/steps/0/http/headers/X-A: ",
       "invalid-argument",
       false},
      {{{"url", url("/plain")}, {"body", "=[1, 2][5]"}},
       "/scripts/s/steps/0/http/body: ",
       "invalid-argument",
       false},
      {{{"url", url("/plain")}, {"headers", {{"X-Bad", "a\r\nX-Injected: 1"}}}},
       "/scripts/s/steps/0/http: GET ",
       "unavailable",
       true},
      {{{"url", "http://api.test/plain"}},
       "/scripts/s/steps/0/http: scripts call https:// addresses only",
       "invalid-argument",
       true},
      {{{"url", "https://other.test/plain"}},
       "/scripts/s/steps/0/http: other.test is not one of the hosts this app may reach",
       "permission-denied",
       true},
      {{{"url", "https://127.0.0.1/plain"}},
       "/scripts/s/steps/0/http: 127.0.0.1 isn't a public address",
       "permission-denied",
       true},
  };
  for (const auto& c : cases) {
    // All cases share the services built in SetUp, so the counter keeps growing and only its
    // difference says something about one case.
    const std::uint32_t calls = services->network.calls();
    Value flow = Value::array();
    // The handler returns the error object, which turns the failure into a successful run whose
    // value holds the step, message and code.
    flow.push_back({{"http", c.args}, {"onError", {{{"return", "=error"}}}}});
    Outcome o = run(flow);
    ASSERT_TRUE(o.result.ok()) << c.failure << ": " << said(o);
    const Value e = o.result.value();
    const std::string text = e["step"].get<std::string>() + ": " + e["message"].get<std::string>();
    // A search from the end that may start no later than position 0 is a prefix test.
    EXPECT_EQ(text.rfind(c.failure, 0), 0u) << text;
    EXPECT_EQ(e["code"], c.code) << text;
    EXPECT_EQ(services->network.calls(), calls + (c.sent ? 1 : 0)) << text;
  }
  // The CR/LF header never reached the wire, nor did anything else here.
  EXPECT_TRUE(server.requests().empty());
  // With no onError the same kind of failure ends the run. A lone LF is enough to be refused.
  Value bad = Value::array();
  bad.push_back({{"http", {{"url", url("/plain")}, {"headers", {{"X-Bad", "a\nb"}}}}}});
  Outcome o = run(bad);
  ASSERT_FALSE(o.result.ok());
  EXPECT_FALSE(o.result.error().limited);
  EXPECT_NE(o.result.error().message.find("holds a CR, LF or NUL byte"), std::string::npos)
      << o.result.error().message;
}

TEST_F(HttpSteps, TheHundredAndFirstCallOfARunIsRefused) {
  // 99 calls refused for their host, the 100th sent, the 101st refused for
  // the count: refusals count among the hundred.
  Value items = Value::array();
  // The url picks the good address only at i == 99, so i == 100 names the forbidden host again.
  // Its error is nevertheless the one about the count, which shows that the count is checked
  // before the host.
  for (int i = 0; i < 101; ++i) items.push_back(i);
  Value flow = parse(R"([
    {"set": {"seen": []}},
    {"forEach": {"in": [], "as": "i", "do": [
      {"id": "r", "http": {"url": "=i == 99 ? good : 'https://other.test/x'"},
       "onError": [{"set": {"seen": "=seen + [error.code + ': ' + error.message]"}}]},
      {"if": {"condition": "=r != null", "then": [{"set": {"seen": "=seen + ['sent ' + string(r.status)]"}}]}}
    ]}},
    {"return": "=seen"}])");
  // Index 1 is the loop only until the next statement puts another step in front, so the list has
  // to be filled in first.
  flow[1]["forEach"]["in"] = items;
  flow.insert(flow.begin(), Value{{"set", {{"good", url("/plain")}}}});
  Outcome o = run(flow);
  ASSERT_TRUE(o.result.ok()) << said(o);
  const Value seen = o.result.value();
  // Each round adds exactly one text, so positions match i. This also needs r to be null after a
  // caught failure: had round 100 kept the answer of round 99, it would add a second text and make
  // 102.
  ASSERT_EQ(seen.size(), 101u);
  EXPECT_EQ(seen[0],
            "permission-denied: other.test is not one of the hosts this app may reach: its admin "
            "allows them in the app's settings, under Network");
  EXPECT_EQ(seen[98], seen[0]);
  EXPECT_EQ(seen[99], "sent 200");
  EXPECT_EQ(seen[100], "unavailable: a run makes 100 HTTP calls at most");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace velmo_test
