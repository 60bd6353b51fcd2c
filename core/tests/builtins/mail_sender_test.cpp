/*
 * Sends mail through MailSender to a local fake HTTPS server that plays SES, then checks both the
 * request that arrived and the result that came back. The fixture builds a runtime, a store and
 * endpoints. A test writes settings and secrets to the store, scripts the server's reply and calls
 * send, which blocks until the coroutine ends. The account is chosen during that call, so what
 * matters is what the store holds then, not the sender the queued message carries. Failures are
 * judged by code, text and `maybe_sent`, which tells whether SES may already hold the message.
 */
#include <arpa/inet.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/temp.hpp"
#include "testing/fake_server.hpp"
#include "testing/fake_service.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/builtins/mail.hpp"
#include "velmo_core/store/memory_vault.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::builtins::mail {
namespace {

using store::Code;
using velmo_testing::FakeServer;
using velmo_testing::Loopback;
using velmo_testing::Recorded;
using velmo_testing::Reply;

// Gives block_on a task to run. Sender and message are taken by reference, so they must outlive
// the task; the fixture's send waits for the end before its locals go.
runtime::Task<std::optional<outbox::SendResult>> sending(const MailSender& sender,
                                                         std::shared_ptr<store::Store> store,
                                                         const outbox::Outgoing& message) {
  co_return co_await sender.send(std::move(store), message);
}

// The From differs from the one own_account stores, so a test can tell which of the two was used.
// The Bcc address has to reach SES without showing up in the message itself.
Mail hello() {
  Mail m;
  m.from = "old-sender@example.org";
  m.to = {"ann@example.org"};
  m.cc = {"bob@example.org"};
  m.bcc = {"hidden@example.org"};
  m.subject = "Hello";
  m.text = "Hi";
  return m;
}

// Carries the mail as JSON in the payload, which the sender has to read back. A test can therefore
// damage the payload alone and leave the rest valid.
outbox::Outgoing message_of(const Mail& m) {
  outbox::Outgoing out;
  out.id = "m1";
  out.function = "mail.send";
  out.summary = m.summary();
  out.payload = json::Value(m);
  return out;
}

// Parses the message instead of searching its text, so header folding or encoding can't upset the
// comparison. Gives an empty string when GMime can't build a message.
std::string from_header(const std::string& raw) {
  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  std::string out;
  if (message) {
    // The address list belongs to the message and isn't released here. The string is the caller's,
    // so it is copied and then given to g_free.
    char* s = internet_address_list_to_string(
        g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_FROM), nullptr, FALSE);
    out = s;
    g_free(s);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return out;
}

// Binds to port 0, so the kernel picks a free port, and gives it back without ever listening. A
// connection to it is then refused at once, which is how a test gets a request that never leaves.
unsigned short closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  // The kernel reports the port in network byte order. Unconverted, 8080 would read as 36895 on a
  // little-endian machine.
  return ntohs(a.sin_port);
}

// Members are destroyed in reverse order: the endpoints go before the runtime their client lives
// on, and the store before the directory that holds its file. Keep that when adding or moving one.
class MailSending : public ::testing::Test {
 protected:
  void SetUp() override { start(0); }

  // The store, and endpoints whose client reaches the fake; `faster`
  // shortens the client's waits.
  void start(unsigned faster) { start(faster ? runtime::faster_clock(faster) : nullptr); }
  // A test may call this again to change the clock. Runtime, client and endpoints are then made
  // anew, while the store and the server stay, so earlier settings and recorded requests are kept.
  void start(std::shared_ptr<const runtime::Clock> clock) {
    runtime::Runtime::Options o;
    o.workers = 2;
    o.clock = std::move(clock);
    endpoints_.reset();  // its client lives on the runtime it was made on
    rt_ = std::make_unique<runtime::Runtime>(o);
    // Opened on the first start only. The vault has to be set before own_account stores secrets.
    if (!store_) {
      auto opened = store::Store::open_file(dir_.file("app.velmodb"));
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      store_ = std::move(opened).value();
      ASSERT_TRUE(store_->set_vault(std::make_shared<store::assignments::MemoryVault>()).ok());
    }
    http::Options options;
    // The client must trust the fake's certificate authority and find `fake.test` on this machine;
    // without both, the TLS connection to the server fails.
    options.extra_ca = server_.ca_pem();
    options.resolver = std::make_shared<Loopback>(std::vector<std::string>{"fake.test"});
    auto client = http::Client::make(*rt_, std::move(options));
    ASSERT_TRUE(client.ok()) << client.error();
    endpoints_ = std::make_shared<Endpoints>(Endpoints::with(*client));
    // The path tells which account was used: the app's requests arrive under /ses/, the platform's
    // under /platform.
    endpoints_->ses = server_.url("/ses/");
  }

  // Stores all four values the app's own account needs: sender, region and both keys. Leaving one
  // out changes which account is chosen, or makes the send fail.
  void own_account(std::string region = "eu-west-3") {
    ASSERT_TRUE(store_
                    ->set_service_settings("mail", {{"from", "Shop <shop@example.org>"},
                                                    {"region", std::move(region)}})
                    .ok());
    ASSERT_TRUE(store_->set_secret("AWS_ACCESS_KEY_ID", "AKIDAPP").ok());
    ASSERT_TRUE(store_->set_secret("AWS_SECRET_ACCESS_KEY", "app-secret").ok());
  }

  // Makes a new sender for each call, with the fixture's endpoints unless others are given.
  outbox::SendResult send(const outbox::Outgoing& message,
                          std::shared_ptr<const Endpoints> endpoints = nullptr) {
    const MailSender sender(endpoints ? endpoints : endpoints_);
    auto got = runtime::block_on(*rt_, sending(sender, store_, message));
    // A task that failed as such becomes an ordinary internal error, so a test prints its text
    // instead of dereferencing an empty result.
    if (!got) return err(outbox::SendError(store::Error::internal(got.error().text)));
    return std::move(**got);
  }
  outbox::SendResult send(const Mail& m, std::shared_ptr<const Endpoints> endpoints = nullptr) {
    return send(message_of(m), std::move(endpoints));
  }

  FakeServer server_{{"fake.test"}};
  velmo_test::TempDir dir_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<store::Store> store_;
  // Not const, so a test can point it elsewhere between sends. A copy made earlier doesn't follow
  // such a change.
  std::shared_ptr<Endpoints> endpoints_;
};

TEST_F(MailSending, SendsThroughTheAppsAccountOfNow) {
  own_account();
  server_.on([](const Recorded&) { return Reply::ok(R"({"MessageId":"ses-1"})"); });
  auto sent = send(hello());
  ASSERT_TRUE(sent.ok()) << sent.error().error.message;
  EXPECT_EQ(sent->id, "ses-1");
  ASSERT_TRUE(sent->cost);
  ASSERT_TRUE((*sent->cost)["durationMs"].is_number_integer()) << *sent->cost;
  // Zero is allowed, since a local server can answer within the same millisecond.
  EXPECT_GE((*sent->cost)["durationMs"].get<std::int64_t>(), 0);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ses/v2/email/outbound-emails");
  // The credential scope reads key id, date, region, service, `aws4_request`. The date changes
  // daily, so the parts on either side of it are looked for separately.
  EXPECT_NE(requests[0].header("authorization").find("Credential=AKIDAPP/"), std::string::npos);
  EXPECT_NE(requests[0].header("authorization").find("/eu-west-3/ses/aws4_request"),
            std::string::npos);
  const json::Value body = json::Value::parse(requests[0].body);
  EXPECT_EQ(json::dump(body["Destination"]),
            R"({"ToAddresses":["ann@example.org"],"CcAddresses":["bob@example.org"],)"
            R"("BccAddresses":["hidden@example.org"]})");
  const auto raw = base64::decode(body["Content"]["Raw"]["Data"].get<std::string>());
  ASSERT_TRUE(raw);
  // The From of the moment of sending, not the one the step saw.
  EXPECT_EQ(from_header(*raw), "Shop <shop@example.org>");
  // Bcc recipients belong in Destination only. In the raw message, every recipient could read
  // them.
  EXPECT_EQ(raw->find("hidden@example.org"), std::string::npos);
}

// With a sender and a valid region, the app's account is used and its keys must be there, even if
// the platform could send. Without them, the platform's account is used if there is one; otherwise
// the send fails.
TEST_F(MailSending, ChoosesTheAccountWhenItSends) {
  const std::string no_account =
      "`mail` needs its sender and SES's region, in the app's settings, under Secrets";
  const std::string no_keys =
      "`mail` needs the app's secrets AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY";
  // A copy, so that the fixture's own endpoints stay without a platform account for the other
  // cases.
  auto platform = std::make_shared<Endpoints>(*endpoints_);
  platform->platform_mail = PlatformMail{"eu-west-1", "AKIDPLATFORM", "platform-secret",
                                         server_.url("/platform"), "Velmo <mail@velmo.example>"};
  struct Case {
    const char* what;
    json::Value settings;
    bool secret_key;
    bool with_platform;
    std::string message;     // "" sends
    std::string credential;  // the key id that signed
  };
  // Settings with the unknown field `form` count as no account here, and the platform sends. The
  // step that queues mail reports the same settings as an error.
  const std::vector<Case> cases = {
      {"the app's own",
       {{"from", "shop@example.org"}, {"region", "eu-west-3"}},
       true,
       true,
       "",
       "AKIDAPP"},
      {"no region, the platform's", {{"from", "shop@example.org"}}, true, true, "", "AKIDPLATFORM"},
      {"no region, no platform", {{"from", "shop@example.org"}}, true, false, no_account, ""},
      {"settings that don't read", {{"form", "x"}}, true, true, "", "AKIDPLATFORM"},
      {"a stored region that is not one",
       {{"from", "shop@example.org"}, {"region", "eu-west-3.evil.test"}},
       true,
       false,
       no_account,
       ""},
      {"a key missing, platform or not",
       {{"from", "shop@example.org"}, {"region", "eu-west-3"}},
       false,
       true,
       no_keys,
       ""},
  };
  server_.on([](const Recorded&) { return Reply::ok(R"({"MessageId":"ses-2"})"); });
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->set_service_settings("mail", c.settings).ok());
    ASSERT_TRUE(store_->set_secret("AWS_ACCESS_KEY_ID", "AKIDAPP").ok());
    // The cases share one store, so each sets or clears the secret key; nullopt removes what the
    // case before left behind.
    ASSERT_TRUE(store_
                    ->set_secret(
                        "AWS_SECRET_ACCESS_KEY",
                        c.secret_key ? std::optional<std::string_view>("app-secret") : std::nullopt)
                    .ok());
    // The server keeps the requests of earlier cases, so only the growth in their number says
    // whether this one sent anything.
    const std::size_t before = server_.requests().size();
    auto sent = send(hello(), c.with_platform ? platform : endpoints_);
    if (c.message.empty()) {
      ASSERT_TRUE(sent.ok()) << c.what << ": " << sent.error().error.message;
      const auto requests = server_.requests();
      ASSERT_EQ(requests.size(), before + 1) << c.what;
      EXPECT_NE(requests.back().header("authorization").find("Credential=" + c.credential + "/"),
                std::string::npos)
          << c.what;
      continue;
    }
    ASSERT_FALSE(sent.ok()) << c.what;
    EXPECT_EQ(sent.error().error.code, Code::failed_precondition) << c.what;
    EXPECT_EQ(sent.error().error.message, c.message) << c.what;
    EXPECT_FALSE(sent.error().maybe_sent);
    EXPECT_EQ(server_.requests().size(), before) << c.what << ": nothing was sent";
  }
  // The platform's own sender and relay.
  const auto last_platform = server_.requests();
  // Without this flag the loop would pass even if no request had gone to the platform.
  bool via_platform = false;
  for (const Recorded& r : last_platform) {
    if (r.target == "/platform/v2/email/outbound-emails") {
      via_platform = true;
      const json::Value body = json::Value::parse(r.body);
      const auto raw = base64::decode(body["Content"]["Raw"]["Data"].get<std::string>());
      ASSERT_TRUE(raw);
      EXPECT_EQ(from_header(*raw), "Velmo <mail@velmo.example>");
    }
  }
  EXPECT_TRUE(via_platform);
}

// Only a success without an id sets `maybe_sent`. An error status means SES didn't take the
// message.
TEST_F(MailSending, TurnsSesAnswersIntoRetriesOrFinalFailures) {
  own_account();
  struct Case {
    int status;
    std::string body;
    Code code;
    std::string message;
    bool maybe_sent;
  };
  // Status 429 outranks the type: MessageRejected is final with 400 but `unavailable` with 429.
  // LimitExceededException is `unavailable` even with 400. In the 403 case the body repeats the
  // stored secret key, which has to come out as `[secret]`.
  const std::vector<Case> cases = {
      {503, R"({"message":"busy"})", Code::unavailable, "SES: busy", false},
      {400, R"({"__type":"x#MessageRejected","message":"Email address is not verified."})",
       Code::permission_denied, "SES: Email address is not verified.", false},
      {403, R"({"__type":"x#AccessDeniedException","message":"app-secret is bad"})",
       Code::permission_denied,
       "SES refused the app's keys (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY): [secret] is bad",
       false},
      {429, R"({"__type":"MessageRejected","message":"slow"})", Code::unavailable, "SES: slow",
       false},
      {400, R"({"__type":"LimitExceededException","message":"limit"})", Code::unavailable,
       "SES: limit", false},
      {400, R"({"code":"BadRequestException","message":"bad"})", Code::invalid_argument, "SES: bad",
       false},
      // A success without an id: SES may hold the message.
      {200, "{}", Code::invalid_argument, "SES: SES's answer has no message id", true},
  };
  for (const Case& c : cases) {
    // Holding the case by reference works because each send ends before the loop moves on, and the
    // next round replaces the handler.
    server_.on([&](const Recorded&) {
      Reply r = Reply::ok(c.body);
      r.status = c.status;
      return r;
    });
    auto sent = send(hello());
    ASSERT_FALSE(sent.ok()) << c.status << " " << c.body;
    EXPECT_EQ(sent.error().error.code, c.code) << c.body;
    EXPECT_EQ(sent.error().error.message, c.message) << c.body;
    EXPECT_EQ(sent.error().maybe_sent, c.maybe_sent) << c.body;
  }
}

TEST_F(MailSending, RefusesAPayloadThatIsNotAMail) {
  own_account();
  outbox::Outgoing message = message_of(hello());
  // The payload is read before any request is made, so the missing field is reported and the
  // server sees nothing.
  message.payload = {{"subject", "no recipients"}};
  auto sent = send(message);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().error.code, Code::internal);
  EXPECT_EQ(sent.error().error.message, "missing field `to`");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MailSending, ABrokenMessageIsFinalAndNeverSent) {
  own_account();
  Mail m = hello();
  // The space makes this invalid base64. The message can't be put together, so the send ends
  // before a request goes out.
  m.attachments = {Attached{"a.pdf", "application/pdf", "not base64"}};
  auto sent = send(m);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().error.code, Code::invalid_argument);
  EXPECT_TRUE(server_.requests().empty());
}

// Nothing came back: tried again when the request never left; marked as
// maybe sent (so never tried again) when it did.
TEST_F(MailSending, AnUnansweredSendSaysWhetherItMayHaveGone) {
  // The test keeps its own hold on the clock, to switch between patient and hurried while the
  // runtime is using it.
  auto clock = std::make_shared<velmo_testing::SteeredClock>(20);
  start(clock);
  own_account();
  endpoints_->ses = "https://fake.test:" + std::to_string(closed_port());
  auto unreached = send(hello());
  ASSERT_FALSE(unreached.ok());
  EXPECT_EQ(unreached.error().error.code, Code::unavailable);
  // Only the start is compared, because the reason that follows depends on the system.
  EXPECT_EQ(unreached.error().error.message.rfind("SES: SES can't be reached: ", 0), 0u);
  EXPECT_FALSE(unreached.error().maybe_sent);

  // The connection is opened at leisure: the client's first handshake loads
  // the system certificates, which a sanitizer on a busy machine can make
  // last longer than any shortened bound. The stalled send reuses it, so
  // only the silence after the request is timed, never a handshake.
  endpoints_->ses = server_.url("/");
  server_.on([](const Recorded&) { return Reply::ok(R"({"MessageId":"ses-3"})"); });
  clock->patient();
  ASSERT_TRUE(send(hello()).ok());
  clock->hurried();
  server_.on([](const Recorded&) { return Reply::with(Reply::Act::stall); });
  auto stalled = send(hello());
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().error.code, Code::unavailable);
  EXPECT_TRUE(stalled.error().maybe_sent) << stalled.error().error.message;
  // One connection in all: the stalled send reused the one opened before it. The first send went
  // to the closed port and never reached this server.
  EXPECT_EQ(server_.accepted(), 1u);
}

}  // namespace
}  // namespace velmo_core::builtins::mail
