/*
 * Drives the SES client against a fake HTTPS server and checks both the request that arrives and
 * how each answer becomes a message id or an error. A Rig pairs a runtime with an HTTP client that
 * resolves fake.test to loopback, and its send() blocks the test until the coroutine has ended. A
 * test sets the server's handler first and then sends, or it points the base address at a port
 * that is closed or mute. Errors are checked for their text, their status and whether the request
 * had left without an answer.
 */
#include "velmo_core/aws/ses.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/fake_server.hpp"
#include "testing/fake_service.hpp"
#include "velmo_core/aws/sign.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::aws {
namespace {

using velmo_testing::FakeServer;
using velmo_testing::Loopback;
using velmo_testing::Recorded;
using velmo_testing::Reply;

// Holds a slash and a plus sign, which JSON leaves unescaped, so the same text can sit inside an
// answer's body and be looked for there as it is.
constexpr const char* kSecret = "s3cr3t/KEY+value";

// A null clock is passed along unchanged; that is what a Rig hands over when no speed-up is asked
// for.
runtime::Runtime::Options on(std::shared_ptr<const runtime::Clock> clock) {
  runtime::Runtime::Options o;
  o.workers = 2;
  o.clock = std::move(clock);
  return o;
}

// A client on a runtime of its own that trusts the fake's CA and sends
// "fake.test" to 127.0.0.1; `faster` shortens every wait of the client.
struct Rig {
  // Zero means no speed-up: the other constructor then gets a null clock.
  explicit Rig(const std::string& ca, unsigned faster = 0)
      : Rig(ca, faster ? runtime::faster_clock(faster) : nullptr) {}
  Rig(const std::string& ca, std::shared_ptr<const runtime::Clock> clock)
      : rt(on(std::move(clock))), client(make(ca)) {}

  // Throws where a test would assert, because gtest's fatal assertions can't be used on the way
  // through a constructor; gtest reports the exception as a failed test.
  http::Client make(const std::string& ca) {
    http::Options o;
    o.extra_ca = ca;
    o.resolver = std::make_shared<Loopback>(std::vector<std::string>{"fake.test"});
    auto c = http::Client::make(rt, std::move(o));
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }

  // Runs one send to its end on the calling thread. An error of the runtime itself is thrown, so a
  // returned error is the SES client's own.
  Result<std::string, SesError> send(const Ses& ses, const Destination& d, std::string raw) {
    // The lambda captures nothing and takes all it needs as parameters: a coroutine keeps its
    // parameters in its frame, but captures would stay behind in the lambda object. The references
    // hold because block_on returns only after the task is over.
    auto run = [](const Ses& ses, const http::Client& client, const Destination& d,
                  std::string raw) -> runtime::Task<std::optional<Result<std::string, SesError>>> {
      co_return co_await ses.send_raw(client, d, raw);
    };
    auto got = runtime::block_on(rt, run(ses, client, d, std::move(raw)));
    if (!got) throw std::runtime_error(got.error().text);
    // The first star opens block_on's result, the second the optional around the task's value,
    // which the co_return has filled by now.
    return std::move(**got);
  }

  // Must stay declared before the client: members are built in declaration order and make() hands
  // this runtime to the client. Destruction runs the other way, so the client goes first.
  runtime::Runtime rt;
  http::Client client;
};

// The base only redirects where requests go; the signature is still made for the region's own
// host, as the first test checks.
Ses ses_at(std::string base) {
  return Ses{"eu-west-3", "AKIDTEST", kSecret, std::move(base)};
}

// A port on 127.0.0.1 where nothing listens.
unsigned short closed_port() {
  // The port is left at zero, so the kernel picks a free one at bind and getsockname reads it
  // back. The socket never listens and is closed before the number is returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listener that takes connections into its backlog and never answers,
// not even the TLS handshake: the request never leaves.
struct Mute {
  // Nothing calls accept, yet a connect succeeds because the kernel finishes the TCP handshake for
  // sockets in the backlog. What the client then waits for in vain is the TLS reply.
  Mute() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Mute() { ::close(fd); }
  int fd = -1;
  unsigned short port = 0;
};

// The server comes before the rig because the rig's initialiser reads the server's CA. gtest
// builds a new fixture for each test, so the list of requests starts empty.
class SesClient : public ::testing::Test {
 protected:
  FakeServer server{{"fake.test"}};
  Rig rig{server.ca_pem()};
};

TEST_F(SesClient, PostsTheRawMessageSignedForTheRegionalHost) {
  server.on([](const Recorded&) { return Reply::ok(R"({"MessageId":"0100-abc"})"); });
  // The length is spelled out because a string built from a bare literal would end at the embedded
  // NUL. It counts the 30 written bytes and the literal's own terminator, so the message also ends
  // in a NUL; these bytes and 0xff must survive the trip through JSON.
  const std::string raw = std::string("From: a@x.org\r\n\r\nbody \xff\x00 bytes", 31);
  const Destination d{{"a@x.org", "Bé <b@y.org>"}, {}, {}};
  // The run of slashes at the end of the base has to collapse: the target expected below has a
  // single one between relay and v2.
  auto sent = rig.send(ses_at(server.url("/relay///")), d, raw);
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(*sent, "0100-abc");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Recorded& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/relay/v2/email/outbound-emails");
  EXPECT_EQ(r.header("content-type"), "application/json");
  const std::string date = r.header("x-amz-date");
  // Eight digits of date, a T, six digits of time and a Z make 16, which puts the T at index 8.
  ASSERT_EQ(date.size(), 16u);
  EXPECT_EQ(date[8], 'T');
  EXPECT_EQ(date.back(), 'Z');

  const json::Value body = json::Value::parse(r.body);
  // The empty lists are sent too rather than left out, and the accented display name travels as
  // plain UTF-8.
  EXPECT_EQ(json::dump(body["Destination"]),
            R"({"ToAddresses":["a@x.org","Bé <b@y.org>"],"CcAddresses":[],"BccAddresses":[]})");
  ASSERT_EQ(body["Content"].size(), 1u);
  ASSERT_EQ(body["Content"]["Raw"].size(), 1u);
  EXPECT_EQ(base64::decode(body["Content"]["Raw"]["Data"].get<std::string>()), raw);
  EXPECT_EQ(body.size(), 2u) << "no sender field: the From header names the sender";

  // Signed for the regional host, over the body as it arrived.
  const std::pair<std::string_view, std::string_view> signed_headers[] = {
      {"content-type", "application/json"},
      {"host", "email.eu-west-3.amazonaws.com"},
      {"x-amz-date", date}};
  // Rebuilds the signature from what the server received. The date has to come from the request,
  // since the test can't know the second in which it was signed.
  Signing s;
  s.method = "POST";
  // Without the /relay prefix that the request arrived with: the prefix belongs to the base
  // address and isn't part of what is signed.
  s.path = "/v2/email/outbound-emails";
  s.headers = signed_headers;
  s.body = r.body;
  s.region = "eu-west-3";
  s.service = "ses";
  s.key_id = "AKIDTEST";
  s.secret = kSecret;
  s.amz_date = date;
  EXPECT_EQ(r.header("authorization"), sign_v4(s));
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // check. The credential's scope begins with the first eight characters of the date.
  EXPECT_EQ(r.header("authorization")
                .rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/" + date.substr(0, 8) +
                           "/eu-west-3/ses/aws4_request, "
                           "SignedHeaders=content-type;host;x-amz-date, ",
                       0),
            0u);
  EXPECT_EQ(r.count("x-amz-security-token"), 0u);
}

// Each case is one answer and what the client must make of it. Only a 2xx status with a string as
// id succeeds, so 299 passes and 300 doesn't, and a 2xx answer without such an id is an error that
// keeps its status.
TEST_F(SesClient, ReadsSesAnswers) {
  const std::string long_text(600, 'e');
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> id;  // success
    std::string code;
    std::string message;
  };
  // An error's code is what follows the last # of __type, so a#b#LimitExceededException gives
  // LimitExceededException; a __type that isn't a string gives way to code. The text comes from
  // message, then from Message when that is null, and otherwise from the body itself, of which 600
  // characters are cut to 500. Each occurrence of the secret in the text is replaced.
  const std::vector<Case> cases = {
      {200, R"({"MessageId":"m-1"})", "m-1", "", ""},
      {299, R"({"MessageId":"m-2"})", "m-2", "", ""},
      {200, R"({"MessageId":""})", "", "", ""},
      {300, R"({"MessageId":"m-3"})", std::nullopt, "", R"({"MessageId":"m-3"})"},
      {200, "", std::nullopt, "", "SES's answer has no message id"},
      {200, "not json", std::nullopt, "", "SES's answer has no message id"},
      {202, R"({"MessageId":7})", std::nullopt, "", "SES's answer has no message id"},
      {400,
       R"({"__type":"com.amazonaws.ses#MessageRejected","message":"Email address is not verified."})",
       std::nullopt, "MessageRejected", "Email address is not verified."},
      {400, R"({"__type":5,"code":"BadRequestException","message":null,"Message":"Bad."})",
       std::nullopt, "BadRequestException", "Bad."},
      {400, R"({"__type":"a#b#LimitExceededException","Message":"slow down"})", std::nullopt,
       "LimitExceededException", "slow down"},
      {400, R"({"__type":"ns#","message":"m"})", std::nullopt, "", "m"},
      {500, long_text, std::nullopt, "", std::string(500, 'e')},
      {403, std::string(R"({"message":"The key )") + kSecret + " is wrong; " + kSecret + R"(."})",
       std::nullopt, "", "The key [secret] is wrong; [secret]."},
  };
  for (const Case& c : cases) {
    // Capturing the case by reference is enough, since the send below blocks until it has its
    // answer and the next round sets a new handler.
    server.on([&](const Recorded&) {
      Reply r = Reply::ok(c.body);
      r.status = c.status;
      return r;
    });
    auto got = rig.send(ses_at(server.url("")), Destination{{"a@x.org"}, {}, {}}, "raw");
    // Tests whether an id is expected at all, not whether it has text: the case with an empty id
    // holds an empty string and counts as a success.
    if (c.id) {
      ASSERT_TRUE(got.ok()) << c.status << " " << c.body << ": " << got.error().message;
      EXPECT_EQ(*got, *c.id);
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.status << " " << c.body;
    EXPECT_EQ(got.error().code, c.code) << c.body;
    EXPECT_EQ(got.error().message, c.message) << c.body;
    EXPECT_EQ(got.error().status, c.status) << c.body;
    // False although the request did leave, because an answer came back. The flag is for a request
    // that left and got no answer, as in the stalled exchange further down.
    EXPECT_FALSE(got.error().sent);
  }
}

// The fake offers 8 MiB. The status is still reported, but the cut body yields no id, and the
// server must have written less than it offered, which shows that the client stopped reading
// instead of draining the answer.
TEST_F(SesClient, ReadsAnAnswerUpToOneMebibyte) {
  server.on([](const Recorded&) { return Reply::with(Reply::Act::huge_body, 8 << 20); });
  auto got = rig.send(ses_at(server.url("")), Destination{{"a@x.org"}, {}, {}}, "raw");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().status, 200);
  EXPECT_EQ(got.error().message, "SES's answer has no message id");
  EXPECT_LT(server.overflow_written(), std::size_t{8} << 20);
}

TEST(SesReach, AClosedPortIsUnreachedAndTheRequestNeverLeft) {
  FakeServer server{{"fake.test"}};
  Rig rig(server.ca_pem());
  const std::string base = "https://fake.test:" + std::to_string(closed_port());
  auto got = rig.send(ses_at(base), Destination{{"a@x.org"}, {}, {}}, "raw");
  ASSERT_FALSE(got.ok());
  // The reason follows a fixed prefix, and the host name must not appear anywhere in the text.
  EXPECT_EQ(got.error().message.rfind("SES can't be reached: ", 0), 0u) << got.error().message;
  EXPECT_EQ(got.error().message.find("fake.test"), std::string::npos);
  // No answer arrived, so there is no status to report.
  EXPECT_FALSE(got.error().status);
  EXPECT_FALSE(got.error().sent);
}

// Waits are bounded: SES that never answers (after the request, or before
// even the handshake) ends the call, and tells whether the request left.
TEST(SesReach, AHungExchangeEndsAndSaysWhetherTheRequestLeft) {
  FakeServer server{{"fake.test"}};
  // Shared with the client's runtime, so the test can switch the clock's pace between sends on the
  // same client.
  auto clock = std::make_shared<velmo_testing::SteeredClock>(10);
  Rig rig(server.ca_pem(), clock);
  // The connection is opened at leisure: the client's first handshake loads
  // the system certificates, which a sanitizer on a busy machine can make
  // last longer than any shortened bound. The stalled send reuses it, so
  // only the silence after the request is timed, never a handshake.
  clock->patient();
  server.on([](const Recorded&) { return Reply::ok(R"({"MessageId":"ses-1"})"); });
  ASSERT_TRUE(rig.send(ses_at(server.url("")), Destination{{"a@x.org"}, {}, {}}, "raw").ok());
  clock->hurried();
  // Counted before the stalled send, so that the wait below is for that one request and not for
  // the first.
  const std::size_t before = server.requests().size();
  server.on([](const Recorded&) { return Reply::with(Reply::Act::stall); });
  auto stalled = rig.send(ses_at(server.url("")), Destination{{"a@x.org"}, {}, {}}, "raw");
  ASSERT_FALSE(stalled.ok());
  EXPECT_FALSE(stalled.error().status);
  EXPECT_TRUE(stalled.error().sent) << stalled.error().message;
  // Confirms from the server's side what the flag claims: the request did arrive. A single
  // accepted connection shows that both sends used the same one.
  EXPECT_TRUE(server.wait_for(before + 1, std::chrono::seconds(60)));
  EXPECT_EQ(server.accepted(), 1u);

  Mute mute;
  const std::string base = "https://fake.test:" + std::to_string(mute.port);
  // This port is not the fake server's, so the open connection can't be reused and a new one has
  // to be made, which gets stuck in its handshake.
  auto unanswered = rig.send(ses_at(base), Destination{{"a@x.org"}, {}, {}}, "raw");
  ASSERT_FALSE(unanswered.ok());
  EXPECT_FALSE(unanswered.error().status);
  EXPECT_FALSE(unanswered.error().sent) << unanswered.error().message;
  // The connection's own bound ends it, not the silence limit.
  EXPECT_EQ(unanswered.error().message, "SES can't be reached: no connection within 10 s");
}

TEST(SesHost, IsTheRegionalEndpoint) {
  // Without a base address the URL is built from the region's host, over https.
  const Ses paris{"eu-west-3", "k", "s", std::nullopt};
  EXPECT_EQ(paris.host(), "email.eu-west-3.amazonaws.com");
  const Ses ses{"us-east-1", "k", "s", std::nullopt};
  const Destination d{{"a@x.org"}, {}, {}};
  // The moment is passed in as seconds since the epoch, so 0 gives a fixed date to compare with.
  // The host is signed but isn't among the three headers of the request.
  const http::Request r = ses.request(d, "x", 0);
  EXPECT_EQ(r.url, "https://email.us-east-1.amazonaws.com/v2/email/outbound-emails");
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].name, "content-type");
  EXPECT_EQ(r.headers[1].name, "x-amz-date");
  EXPECT_EQ(r.headers[1].value, "19700101T000000Z");
  EXPECT_EQ(r.headers[2].name, "authorization");
}

}  // namespace
}  // namespace velmo_core::aws
