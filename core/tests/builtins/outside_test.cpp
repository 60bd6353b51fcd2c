// Script HTTP calls end to end: the real client, on a runtime of the test's
// own, against the HTTPS fake on 127.0.0.1. The test names reach the fake
// through the network's look-up seam, and loopback is admitted through its
// address seam; under the real rule the same names get nowhere.

#include "velmo_core/builtins/outside.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/temp.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/builtins/public_ip.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/logs/redact.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::services {
namespace {

using boost::asio::ip::make_address;
using store::Code;
using store::assignments::ScriptSecret;
using store::assignments::SecretUse;
using velmo_testing::FakeServer;
using velmo_testing::Recorded;
using velmo_testing::Reply;

const std::vector<std::string> names = {"api.test", "other.test", "private.test", "mixed.test"};

// Where the test names live.
Result<Addresses, std::string> test_lookup(const std::string& host) {
  static const std::map<std::string, std::vector<const char*>> table = {
      {"api.test", {"127.0.0.1"}},
      {"other.test", {"127.0.0.1"}},
      {"private.test", {"10.0.0.1", "192.168.1.20"}},
      {"mixed.test", {"10.0.0.1", "127.0.0.1"}},
  };
  auto found = table.find(host);
  if (found == table.end()) return err(host + " is no test host");
  Addresses out;
  for (const char* a : found->second) out.push_back(make_address(a));
  return out;
}

// The public rule, and the fake's own address.
bool loopback_too(const boost::asio::ip::address& a) {
  return public_ip(a) || a == make_address("127.0.0.1");
}

ScriptSecret secret(std::string name, std::string value, std::vector<std::string> hosts,
                    std::optional<std::string> header = std::nullopt,
                    std::string prefix = "Bearer ") {
  SecretUse use;
  use.hosts = std::move(hosts);
  if (header) use.header = *header;
  use.prefix = std::move(prefix);
  return ScriptSecret{std::move(name), std::move(value), std::move(use)};
}

template <class T>
runtime::Task<std::optional<T>> held(runtime::Task<T> task) {
  co_return co_await std::move(task);
}

class Outgoing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = logs::Logs::open(dir_.path() / "log", 1ull << 30, 30);
    ASSERT_TRUE(log.ok()) << log.error();
    logs_ = std::move(log).value();
  }

  Network network(std::vector<std::string> hosts = {"api.test", "other.test", "private.test",
                                                    "mixed.test", "127.0.0.1", "[::1]"},
                  bool admit_loopback = true) {
    Network::Seams seams;
    seams.runtime = &rt_;
    seams.extra_ca = server_.ca_pem();
    seams.lookup = test_lookup;
    if (admit_loopback) seams.admit = loopback_too;
    return Network(std::move(hosts), secrets_, std::move(seams));
  }
  Outside outside(Network n) { return Outside(std::move(n), "run1", std::string("u1"), logs_); }
  Outside outside() { return outside(network()); }

  // A request's JSON text.
  static std::string request(std::string url, std::string method = "GET",
                             json::Value more = json::Value::object()) {
    json::Value r = more;
    r["method"] = method;
    r["url"] = url;
    return json::dump(r);
  }
  std::string url(std::string_view path, std::string_view host = "api.test") const {
    return "https://" + std::string(host) + ":" + std::to_string(server_.https_port()) +
           std::string(path);
  }

  store::Outcome<json::Value> call(const Outside& o, const std::string& text) {
    auto p = o.prepare(text);
    if (!p) return err(p.error());
    auto got = runtime::block_on(rt_, held(o.http(std::move(p).value())));
    if (!got) return err(store::Error::internal(got.error().text));
    return std::move(**got);
  }

  std::vector<logs::Entry> entries() {
    auto got = logs_->run("run1");
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::move(got).value() : std::vector<logs::Entry>{};
  }

  std::vector<ScriptSecret> secrets_ = {
      secret("API_KEY", "sk-live-0123456789", {"api.test"}),
      secret("PIN", "abc", {"api.test"}),
      secret("OTHER_KEY", "other-key-value", {"api.test", "*.example.com"}, "X-Api-Key", ""),
  };
  FakeServer server_{names};
  velmo_test::TempDir dir_;
  std::shared_ptr<logs::Logs> logs_;
  runtime::Runtime rt_{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
};

TEST_F(Outgoing, PrepareRefusesInItsOrder) {
  struct Case {
    std::string text;
    Code code;
    std::string message;
    bool warned;
  };
  const std::string port = std::to_string(server_.https_port());
  // Each request also fails the later checks (a lower-case method, an
  // unknown secret), so the refusal shows which check comes first.
  json::Value lower = {{"auth", "NOPE"}};
  const Case cases[] = {
      {"{\"method\": ", Code::invalid_argument,
       "the request: EOF while parsing a value at line 1 column 11", false},
      {R"({"url": "https://api.test/"})", Code::invalid_argument,
       "the request: missing field `method` at line 1 column 28", false},
      {R"({"method": "GET", "url": 5})", Code::invalid_argument,
       "the request: invalid type: integer `5`, expected a string at line 1 column 26", false},
      {request("https://", "get", lower), Code::invalid_argument, "https://: the host is missing",
       false},
      {request("http://api.test/", "get", lower), Code::invalid_argument,
       "scripts call https:// addresses only", false},
      {request("https://127.0.0.1/", "get", lower), Code::permission_denied,
       "127.0.0.1 isn't a public address: a flow reaches the Internet's hosts only", true},
      {request("https://2130706433/", "get", lower), Code::permission_denied,
       "127.0.0.1 isn't a public address: a flow reaches the Internet's hosts only", true},
      {request("https://0x7f.1:" + port + "/", "get", lower), Code::permission_denied,
       "127.0.0.1 isn't a public address: a flow reaches the Internet's hosts only", true},
      {request("https://[::1]/", "get", lower), Code::permission_denied,
       "::1 isn't a public address: a flow reaches the Internet's hosts only", true},
      {request("https://[::ffff:10.0.0.1]/", "get", lower), Code::permission_denied,
       "::ffff:a00:1 isn't a public address: a flow reaches the Internet's hosts only", true},
      {request("https://[64:ff9b::192.168.0.1]/", "get", lower), Code::permission_denied,
       "64:ff9b::c0a8:1 isn't a public address: a flow reaches the Internet's hosts only", true},
      {request("https://evil.test/", "get", lower), Code::permission_denied,
       "evil.test is not one of the hosts this app may reach: its admin allows them in the "
       "app's settings, under Network",
       true},
      {request("https://API.Test/", "get", lower), Code::invalid_argument,
       "no secret NOPE for scripts: the app's admin sets it, with the hosts it is sent to", false},
      {request("https://other.test/", "get", {{"auth", "API_KEY"}}), Code::permission_denied,
       "the secret API_KEY is sent to api.test only, not to other.test", true},
      {request("https://other.test/", "get", {{"auth", "OTHER_KEY"}}), Code::permission_denied,
       "the secret OTHER_KEY is sent to api.test, *.example.com only, not to other.test", true},
      {request("https://api.test/", "get", {{"auth", "API_KEY"}}), Code::invalid_argument,
       "the method get is not one scripts send", false},
      {request("https://api.test/", "OPTIONS"), Code::invalid_argument,
       "the method OPTIONS is not one scripts send", false},
      {request("https://api.test/", "POST", {{"body", std::string(http_body_limit + 1, 'b')}}),
       Code::invalid_argument, "a request's body is at most 1 MB", false},
  };
  const Outside o = outside();
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    auto got = o.prepare(c.text);
    ASSERT_FALSE(got.ok()) << c.text.substr(0, 200);
    EXPECT_EQ(got.error().code, c.code) << c.message;
    EXPECT_EQ(got.error().message, c.message);
    warnings += c.warned;
  }
  auto logged = entries();
  ASSERT_EQ(logged.size(), warnings);
  for (const auto& e : logged) {
    EXPECT_EQ(e.level(), logs::Level::warning);
    EXPECT_EQ(e.kind(), logs::Kind::http_out);
    EXPECT_EQ(e.user_id(), "u1");
  }
  EXPECT_EQ(logged[0].message(), cases[5].message);
  EXPECT_EQ(logged[0].details(), (json::Value{{"host", "127.0.0.1"}}));
  EXPECT_EQ(logged[3].details(), (json::Value{{"host", "[::1]"}}));
  // The secret's name is under a secret-looking key: redacted.
  EXPECT_EQ(logged[7].details(), (json::Value{{"host", "other.test"}, {"secret", "[redacted]"}}));
  EXPECT_EQ(server_.accepted(), 0u);
}

TEST_F(Outgoing, WildcardHostsCoverSubdomainsOnlyAndTheBodyCapHoldsItsEdge) {
  const Outside o = outside(network({"*.example.com"}));
  // Past the host check, the lower-case method is what stops them.
  for (std::string host : {"api.example.com", "a.b.example.com"}) {
    auto got = o.prepare(request("https://" + host + "/", "get"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "the method get is not one scripts send") << host;
  }
  auto apex = o.prepare(request("https://example.com/", "get"));
  ASSERT_FALSE(apex.ok());
  EXPECT_EQ(apex.error().code, Code::permission_denied);

  auto full = o.prepare(
      request("https://api.example.com/", "PUT", {{"body", std::string(http_body_limit, 'b')}}));
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->body->size(), http_body_limit);
  EXPECT_EQ(full->host, "api.example.com");
  // A request with only a method and a URL.
  auto bare = o.prepare(request("https://api.example.com/x?y=1", "GET"));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->headers.empty());
  EXPECT_FALSE(bare->body);
  EXPECT_FALSE(bare->secret);
  EXPECT_EQ(bare->url.href(), "https://api.example.com/x?y=1");
}

// The host the settings list for an http step is the one the run calls: an
// admin who allows it lets the call through, and the host a reader cutting
// the text by hand would see is not the one called.
TEST_F(Outgoing, TheHostAFlowIsListedWithIsTheOneItsRunCalls) {
  struct Case {
    std::string url;      // the step's url: an address, or CEL
    std::string called;   // the host the run calls
    std::string misread;  // the host a cut by hand names
  };
  const Case cases[] = {
      {"https://evil.test\\@api.example.com/x", "evil.test", "api.example.com"},
      {"https://api.example.com\\@evil.test/x", "api.example.com", "evil.test"},
      {"https://evil.test#@api.example.com/", "evil.test", "api.example.com"},
      {"https://[2606:4700::1111]:8443/x", "[2606:4700::1111]", "[2606"},
      {"https://[2606:4700:0:0::1111]/", "[2606:4700::1111]", "[2606"},
      {"https://ex%41mple.com/", "example.com", "ex%41mple.com"},
      {"https://exa\tmple.com/", "example.com", "exa\tmple.com"},
      {"https:example.com/x", "example.com", "https:example.com"},
      {"https://b\u00fccher.example/", "xn--bcher-kva.example", "b\u00fccher.example"},
      {"='https://evil.test\\\\@api.example.com/' + input.p", "evil.test", "api.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto listed = flows::host(json::Value(c.url));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, c.called);
    // The run of the address, or of the concatenation whatever follows.
    std::vector<std::string> sent;
    if (c.url.front() == '=') {
      const std::string literal = "https://evil.test\\@api.example.com/";
      for (const char* rest : {"", "x", "@other.test/", "?a=1"}) sent.push_back(literal + rest);
    } else {
      sent.push_back(c.url);
    }
    for (const auto& address : sent) {
      auto allowed = outside(network({*listed})).prepare(request(address));
      ASSERT_TRUE(allowed.ok()) << address << ": " << allowed.error().message;
      EXPECT_EQ(allowed->host, c.called) << address;
      auto misread = outside(network({c.misread})).prepare(request(address));
      ASSERT_FALSE(misread.ok()) << address;
      EXPECT_EQ(misread.error().code, Code::permission_denied) << address;
    }
  }
  // Where the literal doesn't end the host, the flow's host is computed:
  // what follows may still change it.
  for (const char* url : {"='https://api.example.com' + input.path",
                          "='https://api.example.com:' + input.port", "=input.url"}) {
    EXPECT_FALSE(flows::host(json::Value(url)).has_value()) << url;
  }
  for (const char* address :
       {"https://api.example.com.evil.test/", "https://api.example.com:x@evil.test/"}) {
    auto got = outside(network({"api.example.com"})).prepare(request(address));
    ASSERT_FALSE(got.ok()) << address;
    EXPECT_EQ(got.error().code, Code::permission_denied) << address;
  }
}

TEST_F(Outgoing, TheHundredAndFirstCallFailsAlsoAfterRefusalsAndCopiesShareTheCount) {
  Network n = network();
  const Outside first = outside(n);
  const Outside second = outside(n);
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(first.prepare(request("http://api.test/")).ok());
  for (int i = 0; i < 49; ++i) ASSERT_FALSE(second.prepare(request("https://evil.test/")).ok());
  ASSERT_TRUE(first.prepare(request("https://api.test/")).ok());  // the 100th
  auto over = second.prepare(request("https://api.test/"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, Code::unavailable);
  EXPECT_EQ(over.error().message, "a run makes 100 HTTP calls at most");
  // Text that isn't a request is not counted.
  EXPECT_EQ(first.prepare("[").error().code, Code::invalid_argument);
  EXPECT_EQ(n.calls(), 101u);
}

// A network builds its client at the first call out, not when it is made:
// one whose added certificates don't read is made, masks and counts, and only
// each call out stops (the second tries again with the same certificates).
// The copies made before that call share the one client, so they reach the
// fake over one connection.
TEST_F(Outgoing, TheClientIsBuiltByTheFirstCallOutAndTheCopiesShareIt) {
  Network::Seams seams;
  seams.runtime = &rt_;
  seams.extra_ca = "not a certificate";
  seams.lookup = test_lookup;
  seams.admit = loopback_too;
  const Network unbuildable({"api.test"}, secrets_, std::move(seams));
  EXPECT_EQ(unbuildable.masked("key sk-live-0123456789"), "key [secret]");
  const Outside stopped = outside(unbuildable);
  for (int i = 0; i < 2; ++i) {
    auto p = stopped.prepare(request(url("/")));
    ASSERT_TRUE(p.ok()) << p.error().message;
    auto got = runtime::block_on(rt_, held(stopped.http(std::move(p).value())));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "an HTTP client");
  }
  EXPECT_EQ(unbuildable.calls(), 2u);
  EXPECT_EQ(server_.accepted(), 0u);

  Network n = network();
  const Outside first = outside(n);
  const Outside second = outside(n);
  for (const Outside* o : {&first, &second, &first}) {
    auto got = call(*o, request(url("/")));
    ASSERT_TRUE(got.ok()) << got.error().message;
  }
  EXPECT_EQ(n.calls(), 3u);
  EXPECT_EQ(server_.accepted(), 1u);
}

TEST_F(Outgoing, HeadersAreKeptAsWrittenBesideTheOnesDroppedOrReplaced) {
  server_.on([](const Recorded&) { return Reply::ok("{}"); });
  json::Value headers = json::Value::object();
  headers["X-Trace"] = "t-1";
  headers["HOST"] = "evil.test";
  headers["Content-Length"] = "1";
  headers["connection"] = "close";
  headers["Transfer-Encoding"] = "chunked";
  headers["AUTHORIZATION"] = "Basic mine";
  headers["X-Count"] = 5;
  headers["X-Obj"] = {{"a", true}};
  headers["content-type"] = "text/plain";
  const Outside o = outside();
  auto p = o.prepare(
      request(url("/h"), "POST", {{"headers", headers}, {"body", "hello"}, {"auth", "API_KEY"}}));
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->headers,
            (std::vector<http::Header>{{"X-Trace", "t-1"},
                                       {"X-Count", "5"},
                                       {"X-Obj", R"({"a":true})"},
                                       {"content-type", "text/plain"},
                                       {"Authorization", "Bearer sk-live-0123456789"}}));
  EXPECT_EQ(p->secret, "API_KEY");
  auto got = runtime::block_on(rt_, held(o.http(std::move(p).value())));
  ASSERT_TRUE(got.ok() && (*got)->ok());
  auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-live-0123456789");
  EXPECT_EQ(seen.count("authorization"), 1u);
  EXPECT_EQ(seen.header("host"), "api.test:" + std::to_string(server_.https_port()));
  EXPECT_EQ(seen.header("content-length"), "5");
  EXPECT_EQ(seen.header("x-obj"), R"({"a":true})");
  EXPECT_EQ(seen.body, "hello");

  // Without "auth" the script's own authorization goes as written; a
  // secret with its own header replaces that one only.
  auto own = o.prepare(request(url("/h"), "GET", {{"headers", headers}}));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->headers.at(1), (http::Header{"AUTHORIZATION", "Basic mine"}));
  json::Value keyed = {{"x-api-key", "mine"}, {"Authorization", "Basic mine"}};
  auto custom = o.prepare(request(url("/h"), "GET", {{"headers", keyed}, {"auth", "OTHER_KEY"}}));
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->headers, (std::vector<http::Header>{{"Authorization", "Basic mine"},
                                                        {"X-Api-Key", "other-key-value"}}));
}

TEST_F(Outgoing, ARedirectIsTheAnswerAndTheLogHasItsDetails) {
  server_.on([](const Recorded&) { return Reply::redirect("https://other.test/next"); });
  const Outside o = outside();
  auto got = call(o, request(url("/go?x=1"), "GET", {{"auth", "API_KEY"}}));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ((*got)["status"], 302);
  EXPECT_EQ((*got)["headers"]["location"], "https://other.test/next");
  EXPECT_EQ((*got)["body"], "moved");
  EXPECT_EQ(json::dump(json::Value::array({"status", "headers", "body"})), json::dump([&] {
              json::Value keys = json::Value::array();
              for (auto it = got->begin(); it != got->end(); ++it) keys.push_back(it.key());
              return keys;
            }()));
  EXPECT_EQ(server_.requests().size(), 1u);
  auto logged = entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level(), logs::Level::info);
  EXPECT_EQ(logged[0].message(), "GET " + url("/go") + " 302");
  auto d = logged[0].details();
  EXPECT_EQ(d["method"], "GET");
  EXPECT_EQ(d["host"], "api.test");
  EXPECT_EQ(d["path"], "/go");
  EXPECT_EQ(d["status"], 302);
  EXPECT_TRUE(d["durationMs"].is_number_integer());
  EXPECT_EQ(d["secret"], "[redacted]");
  EXPECT_EQ(d["response"], "moved");
}

// Credentials and tokens in an address reach neither the messages nor the
// run log: scheme, host, port and path do.
TEST_F(Outgoing, TheAddressShownHasNoCredentialsQueryOrFragment) {
  const std::string port = std::to_string(server_.https_port());
  const std::string secret_url = "https://ann:pw-1234@api.test:" + port + "/p?token=tk-5678#frag";
  const Outside o = outside();
  const auto entry_count = [&] { return entries().size(); };
  struct Case {
    Reply reply;
    std::string message;  // the failure, or the entry's message when answered
  } cases[] = {
      {Reply::ok("fine"), "GET " + url("/p") + " 200"},
      {Reply::with(Reply::Act::cut), "GET " + url("/p") + ": "},
      {Reply::ok(std::string(http_body_limit + 1, 'a')),
       "GET " + url("/p") + ": the answer is larger than 1 MB"},
  };
  for (const auto& c : cases) {
    server_.on([reply = c.reply](const Recorded&) { return reply; });
    const std::size_t before = entry_count();
    auto got = call(o, request(secret_url));
    auto logged = entries();
    ASSERT_EQ(logged.size(), before + 1);
    const logs::Entry& e = logged.back();
    if (got.ok()) {
      EXPECT_EQ(e.message(), c.message);
    } else {
      EXPECT_EQ(got.error().message.rfind(c.message, 0), 0u) << got.error().message;
      EXPECT_EQ(std::string(e.message()).rfind(c.message, 0), 0u) << e.message();
    }
    for (std::string_view text : {std::string_view(e.message()), e.details_text(),
                                  got.ok() ? std::string_view() : got.error().message}) {
      EXPECT_EQ(text.find("pw-1234"), std::string_view::npos) << text;
      EXPECT_EQ(text.find("tk-5678"), std::string_view::npos) << text;
      EXPECT_EQ(text.find("frag"), std::string_view::npos) << text;
    }
  }
  // An address that doesn't parse is quoted as written, less the same parts.
  auto bad = o.prepare(request("https://ann:pw-1234@exa mple.test/p?token=tk-5678"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("https://exa mple.test/p: ", 0), 0u) << bad.error().message;
}

TEST_F(Outgoing, AnswersOfOneMegabyteAreReadAndOneByteMoreFails) {
  const Outside o = outside();
  // A body at the cap goes whole.
  server_.on([](const Recorded& r) { return Reply::ok(std::to_string(r.body.size())); });
  auto sent = call(o, request(url("/up"), "POST", {{"body", std::string(http_body_limit, 'u')}}));
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ((*sent)["body"], std::to_string(http_body_limit));
  for (std::size_t size : {http_body_limit, http_body_limit + 1}) {
    server_.on([size](const Recorded&) { return Reply::ok(std::string(size, 'a')); });
    auto got = call(o, request(url("/big")));
    if (size == http_body_limit) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ((*got)["body"].get<std::string>().size(), size);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code, Code::unavailable);
      EXPECT_EQ(got.error().message, "GET " + url("/big") + ": the answer is larger than 1 MB");
    }
  }
  auto logged = entries();
  ASSERT_EQ(logged.size(), 3u);
  // The log keeps 4 KiB of an answer.
  EXPECT_LT(logged[1].details()["response"].get<std::string>().size(), 4200u);
  EXPECT_EQ(logged[2].level(), logs::Level::warning);
  EXPECT_EQ(logged[2].details()["status"], 200);
  EXPECT_EQ(logged[2].details()["response"], "");
}

TEST_F(Outgoing, SecretsAreMaskedInTheBodyTheHeadersAndTheLog) {
  server_.on([](const Recorded& r) {
    Reply reply = Reply::ok("you sent " + r.header("authorization") + " and abc; \xff end");
    reply.status = 503;
    reply.headers = {{"X-Echo", r.header("authorization")},
                     {"X-Pin", "abc"},
                     {"X-Odd", "caf\xc3\xa9"},
                     {"X-Tab", "a\tb"},
                     {"X-Twice", "one"},
                     {"X-Twice", "two"}};
    return reply;
  });
  const Outside o = outside();
  auto got = call(o, request(url("/echo"), "GET", {{"auth", "API_KEY"}}));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ((*got)["status"], 503);
  EXPECT_EQ((*got)["body"], "you sent Bearer [secret] and abc; \xef\xbf\xbd end");
  const auto& h = (*got)["headers"];
  EXPECT_EQ(h["x-echo"], "Bearer [secret]");
  EXPECT_EQ(h["x-pin"], "abc");  // 3 bytes: not masked
  EXPECT_EQ(h["x-odd"], "");
  EXPECT_EQ(h["x-tab"], "a\tb");
  EXPECT_EQ(h["x-twice"], "two");
  std::vector<std::string> order;
  for (auto it = h.begin(); it != h.end(); ++it) order.push_back(it.key());
  auto at = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(at("x-tab"), at("x-twice"));
  auto logged = entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level(), logs::Level::warning);  // 503
  EXPECT_EQ(logged[0].details()["response"], (*got)["body"]);
  EXPECT_EQ(logged[0].details_text().find("sk-live"), std::string_view::npos);
}

TEST_F(Outgoing, AnAnswerReadsTheSameWithOrWithoutARunLog) {
  const std::size_t limit = logs::string_limit;
  // Bad and multi-byte UTF-8 on either side of an eight-byte boundary, and
  // answers at the log's cap for a string and past it.
  const std::vector<std::string> bodies = {
      "",
      "k",
      std::string(7, 'a') + "\xff",
      std::string(8, 'a') + "\xc3\xa9",
      std::string(9, 'a') + "\xff tail",
      "\xe2\x82\xac" + std::string(16, 'b') + "\xe2\x82",
      "you sent sk-live-0123456789 \xc3\xa9",
      std::string(limit, 's'),
      std::string(limit + 1, 's'),
      std::string(limit - 1, 's') + "\xc3\xa9",
  };
  const Outside logged = outside();
  const Outside unlogged(network(), "run2", std::string("u1"), nullptr);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    server_.on([&](const Recorded&) {
      Reply reply = Reply::ok(bodies[i]);
      reply.headers = {{"X-Echo", bodies[i].substr(0, 40)}};
      return reply;
    });
    auto with = call(logged, request(url("/b")));
    auto without = call(unlogged, request(url("/b")));
    ASSERT_TRUE(with.ok()) << i << ": " << with.error().message;
    ASSERT_TRUE(without.ok()) << i << ": " << without.error().message;
    EXPECT_EQ(json::dump(*with), json::dump(*without)) << i;
    const std::string expected = logged.network().masked(text::valid_or_replaced(bodies[i]));
    EXPECT_EQ((*with)["body"], expected) << i;
    auto entries_now = entries();
    ASSERT_EQ(entries_now.size(), i + 1);
    const std::string response = entries_now.back().details()["response"].get<std::string>();
    if (expected.size() <= limit) {
      EXPECT_EQ(response, expected) << i;
    } else {
      // Cut to about 4 KiB, with a note of the cut.
      EXPECT_EQ(response.substr(0, limit - 8), expected.substr(0, limit - 8)) << i;
      EXPECT_LT(response.size(), limit + 64) << i;
    }
  }
  auto other = logs_->run("run2");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
}

TEST_F(Outgoing, MaskingTakesTheSecretsInOrderAndLeavesShortOnes) {
  secrets_ = {secret("A", "abcd", {"api.test"}), secret("B", "cd-1234", {"api.test"}),
              secret("C", "xyz", {"api.test"})};
  Network n = network();
  // The first secret's mask leaves nothing of the second to find.
  EXPECT_EQ(n.masked("abcd-1234 abcdabcd cd-1234 xyz"),
            "[secret]-1234 [secret][secret] [secret] xyz");
  EXPECT_EQ(n.masked(""), "");
  EXPECT_EQ(n.masked("ab"), "ab");
}

TEST_F(Outgoing, AHeaderHttpDoesNotAcceptSendsNothingAndFailsAsNoAnswer) {
  secrets_.push_back(secret("BROKEN", "line\r\nX-Injected: 1", {"api.test"}));
  const Outside o = outside();
  struct Case {
    json::Value more;
    std::string error;
  } cases[] = {
      {{{"headers", {{"X-A", "one\r\nX-Injected: yes"}}}},
       "the value of the header \"X-A\" holds a CR, LF or NUL byte"},
      {{{"headers", {{"Bad Name", "v"}}}}, "the header name \"Bad Name\" is not an HTTP token"},
      {{{"headers", {{"X-N", std::string("a\0b", 3)}}}},
       "the value of the header \"X-N\" holds a CR, LF or NUL byte"},
      {{{"auth", "BROKEN"}},
       "the value of the header \"Authorization\" holds a CR, LF or NUL byte"},
  };
  for (const auto& c : cases) {
    auto got = call(o, request(url("/x"), "GET", c.more));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Code::unavailable);
    EXPECT_EQ(got.error().message, "GET " + url("/x") + ": " + c.error);
  }
  EXPECT_EQ(server_.accepted(), 0u);
  auto logged = entries();
  ASSERT_EQ(logged.size(), std::size(cases));
  for (const auto& e : logged) {
    EXPECT_EQ(e.level(), logs::Level::warning);
    EXPECT_TRUE(e.details()["status"].is_null());
    EXPECT_EQ(e.details()["response"], "");
  }
}

TEST_F(Outgoing, NoAnswerIsUnavailableWithTheClientsWords) {
  server_.on([](const Recorded&) { return Reply::with(Reply::Act::cut); });
  const Outside o = outside();
  auto got = call(o, request(url("/cut")));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, Code::unavailable);
  EXPECT_TRUE(got.error().message.starts_with("GET " + url("/cut") + ": ")) << got.error().message;
  auto logged = entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level(), logs::Level::warning);
  EXPECT_TRUE(logged[0].details()["status"].is_null());
}

TEST_F(Outgoing, UnderTheRealRuleLoopbackAndPrivateNamesGetNoConnection) {
  const Outside o = outside(network({"api.test", "private.test", "nowhere.test"}, false));
  for (std::string host : {"api.test", "private.test"}) {
    auto got = call(o, request(url("/", host)));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Code::unavailable);
    EXPECT_EQ(got.error().message,
              "GET " + url("/", host) + ": " + host +
                  " resolves to no public address: a flow reaches the Internet's hosts only");
  }
  // A failed look-up is the call's message as the look-up words it.
  auto unknown = call(o, request(url("/", "nowhere.test")));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message,
            "GET " + url("/", "nowhere.test") + ": nowhere.test is no test host");
  EXPECT_EQ(server_.accepted(), 0u);
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(Outgoing, OnlyTheAdmittedAddressesOfANameAreUsed) {
  PublicOnly resolver(test_lookup, loopback_too);
  auto kept = runtime::block_on(rt_, held(resolver.resolve("mixed.test")));
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE((*kept)->ok());
  EXPECT_EQ(***kept, (Addresses{make_address("127.0.0.1")}));
  auto none = runtime::block_on(rt_, held(resolver.resolve("private.test")));
  ASSERT_TRUE(none.ok());
  ASSERT_FALSE((*none)->ok());
  EXPECT_EQ((*none)->error(), no_public_address("private.test"));
  // Literals are judged without a look-up.
  auto literal = runtime::block_on(rt_, held(resolver.resolve("10.1.2.3")));
  ASSERT_TRUE(literal.ok());
  EXPECT_FALSE((*literal)->ok());

  // The public rule keeps the public addresses in the look-up's order.
  PublicOnly real(
      [](const std::string&) -> Result<Addresses, std::string> {
        return Addresses{make_address("10.0.0.1"),  make_address("8.8.8.8"),
                         make_address("::1"),       make_address("2606:4700::1111"),
                         make_address("127.0.0.1"), make_address("1.1.1.1")};
      },
      [](const boost::asio::ip::address& a) { return public_ip(a); });
  auto found = runtime::block_on(rt_, held(real.resolve("anything.example")));
  ASSERT_TRUE(found.ok() && (*found)->ok());
  EXPECT_EQ(***found, (Addresses{make_address("8.8.8.8"), make_address("2606:4700::1111"),
                                 make_address("1.1.1.1")}));

  // A name with a private and a loopback address reaches the fake through
  // the loopback one only.
  server_.on([](const Recorded&) { return Reply::ok("here"); });
  auto got = call(outside(), request(url("/", "mixed.test")));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ((*got)["body"], "here");
}

// A name's admitted addresses are kept for the run's next calls: no second
// look-up, and the answer is at hand without waiting. What failed (a look-up
// or the address rule) is looked up again each time.
TEST_F(Outgoing, AKeptLookUpServesTheNextCallsFailuresAreNotKept) {
  auto looked = std::make_shared<std::map<std::string, int>>();
  PublicOnly resolver(
      [looked](const std::string& host) {
        ++(*looked)[host];
        return test_lookup(host);
      },
      loopback_too);
  EXPECT_FALSE(resolver.known("api.test").has_value());
  for (const char* host : {"api.test", "api.test", "private.test", "private.test", "nowhere.test",
                           "nowhere.test", "mixed.test"}) {
    SCOPED_TRACE(host);
    auto got = runtime::block_on(rt_, held(resolver.resolve(host)));
    ASSERT_TRUE(got.ok() && got->has_value());
    auto again = resolver.known(host);
    EXPECT_EQ(again.has_value(), (*got)->ok());
    if (again && again->ok() && (*got)->ok()) {
      EXPECT_EQ(**again, ***got);
    }
  }
  EXPECT_EQ(*looked,
            (std::map<std::string, int>{
                {"api.test", 1}, {"private.test", 2}, {"nowhere.test", 2}, {"mixed.test", 1}}));
  // A literal is judged at once, never looked up.
  auto literal = resolver.known("127.0.0.1");
  ASSERT_TRUE(literal.has_value() && literal->ok());
  EXPECT_EQ(**literal, (Addresses{make_address("127.0.0.1")}));
  auto refused = resolver.known("10.1.2.3");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error(), no_public_address("10.1.2.3"));
  EXPECT_EQ(looked->count("127.0.0.1") + looked->count("10.1.2.3"), 0u);
}

TEST(PublicOnlySystem, TheSystemLookupGivesLocalhostsAddresses) {
  auto found = PublicOnly::system_lookup("localhost");
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_FALSE(found->empty());
  for (const auto& a : *found) EXPECT_TRUE(a.is_loopback()) << a.to_string();
  EXPECT_FALSE(PublicOnly::system_lookup("no-such-host.invalid").ok());
}

}  // namespace
}  // namespace velmo_core::services
