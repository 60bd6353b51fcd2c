// WhatsApp messages: the phone number rule, the message checks and bodies,
// the settings check, the step against a real app file and run log, and the
// sender with the real HTTP client against the HTTPS fake.

#include "velmo_core/builtins/whatsapp.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "store/temp.hpp"
#include "testing/fake_server.hpp"
#include "testing/fake_service.hpp"
#include "velmo_core/builtins/call.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/memory_vault.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::builtins::whatsapp {
namespace {

using json::Value;
using store::Code;
using velmo_testing::FakeServer;
using velmo_testing::Recorded;
using velmo_testing::Reply;

// The runtime hands a task's value over default-built first.
template <class T>
runtime::Task<std::optional<T>> held(runtime::Task<T> task) {
  // The optional is what gets default-built, empty, so T itself needs no default constructor.
  // Callers must therefore check two things before reading the value: that the runtime's result is
  // ok and that the optional holds something.
  co_return co_await std::move(task);
}

// Flattens a result to one string, the value itself or "code: message", so that a table can hold
// successes and refusals in the same column.
std::string outcome(const store::Outcome<std::string>& r) {
  return r ? *r : std::string(store::code_name(r.error().code)) + ": " + r.error().message;
}

// Spaces, no-break spaces, brackets, dots and hyphens are dropped, and a leading `00` counts as
// `+`. What remains must be `+`, a first digit other than 0, and 8 to 15 ASCII digits in all. A
// refusal quotes the input as it was given, not its stripped form.
TEST(E164, NormalizesOrRefuses) {
  // The pairs around each bound matter: 8 and 15 digits pass, 7 and 16 don't. `000612345678`
  // becomes `+0612345678` once its `00` is read as `+`, and fails on the leading 0. ` ( ) ` strips
  // to nothing, so it gets the country code message. In the last rows a tab and a NUL are quoted
  // as escapes, and a byte that isn't UTF-8 comes back as U+FFFD.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"+33 6 12 34 56 78", "+33612345678"},
      {"0033612345678", "+33612345678"},
      {"(+33) 6-12.34.56.78", "+33612345678"},
      {"+33\u00a0612\u00a0345678", "+33612345678"},
      {"+12345678", "+12345678"},
      {"+123456789012345", "+123456789012345"},
      {"612345678",
       R"(invalid-argument: "612345678": give the number with its country code, `+33612345678`)"},
      {"", R"(invalid-argument: "": give the number with its country code, `+33612345678`)"},
      {" ( ) ",
       R"(invalid-argument: " ( ) ": give the number with its country code, `+33612345678`)"},
      {"+1234567", R"(invalid-argument: "+1234567" is not a phone number)"},
      {"+1234567890123456", R"(invalid-argument: "+1234567890123456" is not a phone number)"},
      {"+0612345678", R"(invalid-argument: "+0612345678" is not a phone number)"},
      {"000612345678", R"(invalid-argument: "000612345678" is not a phone number)"},
      {"++33612345678", R"(invalid-argument: "++33612345678" is not a phone number)"},
      {"+33\t612345678", R"(invalid-argument: "+33\t612345678" is not a phone number)"},
      {"+3361234567a", R"(invalid-argument: "+3361234567a" is not a phone number)"},
      {"+33６12345678", R"(invalid-argument: "+33６12345678" is not a phone number)"},
      {std::string("+33612") + '\0' + "345678",
       R"(invalid-argument: "+33612\0345678" is not a phone number)"},
      {"+33612\xff"
       "345678",
       "invalid-argument: \"+33612\xEF\xBF\xBD"
       "345678\" is not a phone number"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(outcome(e164(in)), want) << in;
}

// The number is already in its normalized form, because these messages go straight to the checks,
// the bodies or the sender, without the step that normalizes it.
Message text_message(std::string text) {
  Message m;
  m.to = "+33612345678";
  m.text = std::move(text);
  return m;
}
// The language is an optional so that a test can tell a missing language from an empty one; both
// are refused with the same message.
Message template_message(std::string name, std::optional<std::string> language,
                         std::vector<std::string> params = {}) {
  Message m;
  m.to = "+33612345678";
  m.template_ = std::move(name);
  m.language = std::move(language);
  m.params = std::move(params);
  return m;
}

// Each row breaks one rule, or sits exactly on its bound, and expects the full message. The choice
// between text and template is tested first, since the other rules depend on which of the two the
// message is.
TEST(MessageCheck, FirstFaultFound) {
  const std::string text_limit = "invalid-argument: a WhatsApp text is 1 to 4096 characters";
  const std::string language =
      R"(invalid-argument: a template's language is its code, as approved: `fr`, `en_US`)";
  const std::string params =
      "invalid-argument: a template takes 20 parameters at most, each a text";
  Message both = text_message("hi");
  both.template_ = "x";
  // An absent text is not the same as an empty one: without a text or a template the message has
  // no kind, while "" is a text that breaks the length rule.
  Message neither = text_message("hi");
  neither.text.reset();
  Message text_with_params = text_message("hi");
  // Thirty empty parameters would break both template rules, the count of 20 and the ban on empty
  // ones, so this row passes only if a text's parameters are ignored.
  text_with_params.params = std::vector<std::string>(30, "");
  struct Row {
    const char* name;
    Message message;
    std::string want;  // "" passes
  };
  const std::vector<Row> rows = {
      {"both", both, "invalid-argument: a message is a text, or a template"},
      {"neither", neither, "invalid-argument: a message is a text, or a template"},
      {"a text", text_message("hello"), ""},
      {"white space only", text_message(" \t\u3000\n"), text_limit},
      {"empty text", text_message(""), text_limit},
      {"4096 characters of 3 bytes", text_message([] {
         // The limit counts characters, not bytes: 4096 times the 3-byte euro sign is 12288 bytes
         // and still passes, while 4097 one-byte letters are refused.
         std::string s;
         for (int i = 0; i < 4096; ++i) s += "€";
         return s;
       }()),
       ""},
      {"4097 characters", text_message(std::string(4097, 'a')), text_limit},
      {"a text's params are not looked at", text_with_params, ""},
      {"a template", template_message("appointment_reminder", "en_US", {"Ana", "3pm"}), ""},
      {"upper case name", template_message("Reminder", "fr"),
       R"(invalid-argument: "Reminder" is not a template's name: `appointment_reminder`)"},
      {"hyphen in name", template_message("a-b", "fr"),
       R"(invalid-argument: "a-b" is not a template's name: `appointment_reminder`)"},
      {"empty name", template_message("", "fr"),
       R"(invalid-argument: "" is not a template's name: `appointment_reminder`)"},
      {"name of 512", template_message(std::string(512, 'a'), "fr"), ""},
      {"name of 513", template_message(std::string(513, 'a'), "fr"),
       "invalid-argument: \"" + std::string(513, 'a') +
           "\" is not a template's name: `appointment_reminder`"},
      {"no language", template_message("t", std::nullopt), language},
      {"empty language", template_message("t", ""), language},
      {"language with digits", template_message("t", "es419"), language},
      {"language of nine letters", template_message("t", "abcdefghi"), language},
      {"language of eight", template_message("t", "abcd_EFG"), ""},
      {"20 params", template_message("t", "fr", std::vector<std::string>(20, "x")), ""},
      {"21 params", template_message("t", "fr", std::vector<std::string>(21, "x")), params},
      {"an empty param", template_message("t", "fr", {"x", ""}), params},
      {"a param of 1024", template_message("t", "fr", {std::string(1024, 'x')}), ""},
      {"a param of 1025", template_message("t", "fr", {std::string(1025, 'x')}), params},
  };
  // A check that passes gives no value worth comparing, so success is written as the empty string
  // the table uses for it.
  for (const auto& r : rows) {
    auto got = r.message.check();
    std::string said =
        got ? "" : std::string(store::code_name(got.error().code)) + ": " + got.error().message;
    EXPECT_EQ(said, r.want) << r.name;
  }
}

// The bodies are compared as dumped text, so the order of the keys is part of what is tested, as
// well as their values.
TEST(MessageBody, TextAndTemplateForms) {
  Message text = text_message("Hello \"Ana\"");
  // Every leading plus sign is taken off the recipient, not just one: `++33612345678` is sent as
  // `33612345678`.
  text.to = "++33612345678";
  EXPECT_EQ(
      json::dump(text.body()),
      R"({"messaging_product":"whatsapp","recipient_type":"individual","to":"33612345678","type":"text","text":{"preview_url":false,"body":"Hello \"Ana\""}})");
  EXPECT_EQ(
      json::dump(template_message("reminder", "fr", {"Ana", "42"}).body()),
      R"({"messaging_product":"whatsapp","to":"33612345678","type":"template","template":{"name":"reminder","language":{"code":"fr"},"components":[{"type":"body","parameters":[{"type":"text","text":"Ana"},{"type":"text","text":"42"}]}]}})");
  // Without parameters the `components` key is left out altogether, rather than sent with an empty
  // list.
  EXPECT_EQ(
      json::dump(template_message("reminder", "fr").body()),
      R"({"messaging_product":"whatsapp","to":"33612345678","type":"template","template":{"name":"reminder","language":{"code":"fr"}}})");
}

// The payload is the form a queued message is stored in and read back from, so it keeps the `+`
// and writes an absent text as null. The summary leaves out the parameters' values, and a template
// has no preview.
TEST(MessageJson, PayloadSummaryAndPreview) {
  Message m = template_message("reminder", "fr", {"Ana"});
  Value payload;
  to_json(payload, m);
  EXPECT_EQ(
      json::dump(payload),
      R"({"to":"+33612345678","text":null,"template":"reminder","language":"fr","params":["Ana"]})");
  auto back = json::from_value<Message>(payload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->template_, m.template_);
  EXPECT_EQ(back->params, m.params);
  EXPECT_EQ(json::dump(m.summary()),
            R"({"to":"+33612345678","template":"reminder","language":"fr"})");
  EXPECT_FALSE(m.preview().has_value());

  // Read back: unknown keys ignored, params defaulted, null as absent.
  auto lax = json::from_value<Message>(
      Value{{"to", "+33612345678"}, {"text", "hi"}, {"language", nullptr}, {"other", 1}});
  ASSERT_TRUE(lax.ok());
  EXPECT_TRUE(lax->params.empty());
  EXPECT_FALSE(lax->language.has_value());
  // The recipient is the one key a payload can't do without here: the text alone doesn't read back
  // as a message.
  EXPECT_FALSE(json::from_value<Message>(Value{{"text", "hi"}}).ok());

  // A preview keeps the first 500 characters and then tells the full size in bytes, so 600 letters
  // give 500 of them and "600 bytes". A shorter text comes back whole, with no note.
  Message long_text = text_message(std::string(600, 'a'));
  auto preview = long_text.preview();
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(*preview, std::string(500, 'a') + "… (truncated, 600 bytes)");
  EXPECT_EQ(text_message("short").preview(), std::optional<std::string>("short"));
}

// The id is trimmed first and judged afterwards: blanks alone leave nothing and the key is
// dropped, as null is, while ` 12 34 ` is refused and quoted without its outer spaces. One to 32
// digits pass. A daily cap of 0 is a real value and is kept, but a negative or fractional one is
// refused, as is an unknown key.
TEST(CheckSettings, NormalizesOrRefuses) {
  const std::vector<std::pair<Value, std::string>> rows = {
      {Value::object(), "{}"},
      {Value{{"phoneNumberId", "  1234567890  "}}, R"({"phoneNumberId":"1234567890"})"},
      {Value{{"phoneNumberId", "   "}}, "{}"},
      {Value{{"phoneNumberId", ""}}, "{}"},
      {Value{{"phoneNumberId", nullptr}, {"dailyMessages", nullptr}}, "{}"},
      {Value{{"phoneNumberId", std::string(32, '9')}},
       R"({"phoneNumberId":")" + std::string(32, '9') + R"("})"},
      {Value{{"phoneNumberId", std::string(33, '9')}},
       "invalid-argument: \"" + std::string(33, '9') +
           "\" is not a phone number's id: its digits, in WhatsApp Manager"},
      {Value{{"phoneNumberId", " 12 34 "}},
       R"(invalid-argument: "12 34" is not a phone number's id: its digits, in WhatsApp Manager)"},
      {Value{{"phoneNumberId", "12-34"}},
       R"(invalid-argument: "12-34" is not a phone number's id: its digits, in WhatsApp Manager)"},
      {Value{{"phoneNumberId", "+1234"}},
       R"(invalid-argument: "+1234" is not a phone number's id: its digits, in WhatsApp Manager)"},
      {Value{{"dailyMessages", 0}, {"phoneNumberId", "1"}},
       R"({"phoneNumberId":"1","dailyMessages":0})"},
      {Value{{"dailyMessages", -1}}, "invalid-argument: the settings of `whatsapp`: "},
      {Value{{"dailyMessages", 1.5}}, "invalid-argument: the settings of `whatsapp`: "},
      {Value{{"token", "x"}}, "invalid-argument: the settings of `whatsapp`: "},
  };
  for (const auto& [in, want] : rows) {
    auto got = check_settings(in);
    std::string said =
        got ? json::dump(*got)
            : std::string(store::code_name(got.error().code)) + ": " + got.error().message;
    // An expected text ending in ": " is only a beginning, for errors whose detail comes from
    // reading the JSON. The size test makes sure that some detail does follow it.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(said.starts_with(want) && said.size() > want.size()) << said;
    } else {
      EXPECT_EQ(said, want) << json::dump(in);
    }
  }
}

// The id becomes a part of the request's path, so it is tested again when it is used, whatever the
// stored settings hold. A slash, dots, a question mark or full-width digits would change the
// address or be no id at all, and 33 digits are one too many.
TEST(WhatsappSettings, OnlyDigitsReachTheAddress) {
  const std::vector<std::pair<std::optional<std::string>, bool>> rows = {
      {"1234567890", true}, {std::string(32, '1'), true}, {std::string(33, '1'), false},
      {"", false},          {"12/../34", false},          {"12?x=1", false},
      {"１２", false},      {std::nullopt, false},
  };
  for (const auto& [id, usable] : rows) {
    Settings s;
    s.phone_number_id = id;
    EXPECT_EQ(s.sending_number().has_value(), usable) << id.value_or("(none)");
  }
}

// The fake server and the resolver are both given this list, so the name in the address, the one
// the server answers for and the one resolved to this machine stay the same.
const std::vector<std::string> names = {"graph.test"};

// Holds a real store, run log and HTTP client, with the fake server in the place of WhatsApp. Two
// paths are tested on it: `step` turns a script's arguments into a queued message, and `send`
// hands a message to the sender. The sender's path skips the step's checks, so tests can give it
// messages and settings the step would refuse.
class Sending : public ::testing::Test {
 protected:
  // A client on a runtime of its own, whose time-outs are 10 times
  // shorter (while its clock is hurried): for answers that never come.
  struct Fast {
    std::shared_ptr<velmo_testing::SteeredClock> clock =
        std::make_shared<velmo_testing::SteeredClock>(10);
    // The options take `clock` while this member is being built, so `clock` must be declared
    // before it. `endpoints` comes after it, which makes the client go away before the runtime it
    // was made on.
    runtime::Runtime rt{[this] {
      runtime::Runtime::Options o;
      o.workers = 2;
      o.clock = clock;
      return o;
    }()};
    std::shared_ptr<Endpoints> endpoints;
  };
  // Builds a second client that trusts the same certificate and reaches the same server. The base
  // address is taken over at this moment: a later change to the fixture's own endpoints doesn't
  // reach it.
  std::unique_ptr<Fast> fast() const {
    auto f = std::make_unique<Fast>();
    http::Options o;
    o.extra_ca = server_.ca_pem();
    o.resolver = std::make_shared<velmo_testing::Loopback>(names);
    auto client = http::Client::make(f->rt, o);
    // An EXPECT, since the ASSERT macros return without a value and can't be used in a function
    // that returns one.
    EXPECT_TRUE(client.ok());
    f->endpoints = std::make_shared<Endpoints>(Endpoints::with(std::move(client).value()));
    f->endpoints->graph = endpoints_->graph;
    return f;
  }

  // Leaves the app ready to send: a token in the vault, the id `1055` in the settings and a server
  // that accepts. A test that wants a refusal takes one of these away. A failed ASSERT here keeps
  // the test's body from running.
  void SetUp() override {
    auto opened = store::Store::open_file(dir_.file("app.velmodb"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store_ = std::move(opened).value();
    ASSERT_TRUE(store_->set_vault(std::make_shared<store::assignments::MemoryVault>()).ok());
    ASSERT_TRUE(store_->set_secret("WHATSAPP_TOKEN", token_).ok());
    ASSERT_TRUE(store_->set_service_settings("whatsapp", {{"phoneNumberId", "1055"}}).ok());
    auto log = logs::Logs::open(dir_.path() / "log", 1ull << 30, 30);
    ASSERT_TRUE(log.ok()) << log.error();
    logs_ = std::move(log).value();
    http::Options o;
    o.extra_ca = server_.ca_pem();
    o.resolver = std::make_shared<velmo_testing::Loopback>(names);
    auto client = http::Client::make(rt_, o);
    ASSERT_TRUE(client.ok()) << client.error();
    endpoints_ = std::make_shared<Endpoints>(Endpoints::with(std::move(client).value()));
    endpoints_->graph = base() + "/v26.0";
    // The default answer carries two message ids, so the tests that expect `wamid.1` also show
    // that the first one is taken.
    answer(200,
           R"({"messaging_product":"whatsapp","messages":[{"id":"wamid.1"},{"id":"wamid.2"}]})");
  }

  // The port is asked of the running server, so no test depends on a fixed port being free.
  std::string base() const { return "https://graph.test:" + std::to_string(server_.https_port()); }

  // Sets what the server says to the requests that follow, until the next call. The handler holds
  // its own copy of the reply, so it doesn't depend on this function's locals.
  void answer(int status, std::string body) {
    Reply r = Reply::ok(std::move(body));
    r.status = status;
    r.headers = {{"content-type", "application/json"}};
    server_.on([r](const Recorded&) { return r; });
  }

  // Makes by hand what the step would queue, without its checks, its key, its summary or its
  // preview. The function's name follows the kind of the message, as it does in the step.
  outbox::Outgoing outgoing(const Message& m) const {
    outbox::Outgoing o;
    o.id = "m1";
    o.service = BuiltIn::whatsapp;
    o.function = m.template_ ? "whatsapp.send_template" : "whatsapp.send";
    to_json(o.payload, m);
    return o;
  }

  // Runs one send to its end. With `on`, both the client and the runtime are those of the fast
  // set, and the two must go together. A task that breaks is a test failure in itself, while a
  // refused or failed send is an ordinary result for the test to look at.
  outbox::SendResult send(const Message& m, Fast* on = nullptr) {
    WhatsappSender sender(on ? on->endpoints : endpoints_);
    auto o = outgoing(m);
    auto got = runtime::block_on(on ? on->rt : rt_, held(sender.send(store_, o)));
    EXPECT_TRUE(got.ok()) << got.error().text;
    if (!got.ok() || !got->has_value()) {
      return err(outbox::SendError(store::Error::internal("the task failed")));
    }
    // Two layers are taken off here: the runtime's result, then the optional that `held` added.
    // What is left is the sender's own success or error.
    return std::move(**got);
  }

  // "code: message", with " (maybe sent)" when marked.
  std::string failure(const outbox::SendResult& r) const {
    if (r.ok()) return "sent " + r->id;
    return std::string(store::code_name(r.error().error.code)) + ": " + r.error().error.message +
           (r.error().maybe_sent ? " (maybe sent)" : "");
  }

  // Each use makes a new Allowed, so its count of calls starts from nothing. A test about the
  // limit of a run must keep one Call and use it throughout; the others can make a new one each
  // time.
  Call call(std::vector<BuiltIn> declared = {BuiltIn::whatsapp}) const {
    return Call{Allowed("notify", std::move(declared)),
                "run1",
                std::string("u1"),
                store_,
                endpoints_,
                Answers(),
                std::make_shared<Paths>(),
                logs_};
  }
  // The arguments go in as JSON text, the form the step parses, so its reading errors are tested
  // too. `queued` stands for the messages the run has already queued, which count toward the daily
  // cap.
  store::Outcome<outbox::Outgoing> step(const Call& c, const Value& arguments,
                                        std::size_t queued = 0) {
    auto got = runtime::block_on(rt_, held(c.whatsapp_message(queued, json::dump(arguments))));
    EXPECT_TRUE(got.ok()) << got.error().text;
    if (!got.ok() || !got->has_value()) return err(store::Error::internal("the task failed"));
    return std::move(**got);
  }
  std::string step_said(const Call& c, const Value& arguments, std::size_t queued = 0) {
    auto got = step(c, arguments, queued);
    return got ? "queued " + got->function
               : std::string(store::code_name(got.error().code)) + ": " + got.error().message;
  }

  const std::string token_ = "EAAG-secret-token";
  // Members are destroyed in the reverse of their order, so the runtime stands before the server,
  // the store and the endpoints: the client made on it is released while it is still there.
  runtime::Runtime rt_{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
  FakeServer server_{names};
  velmo_test::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<logs::Logs> logs_;
  std::shared_ptr<Endpoints> endpoints_;
};

// Checks the whole request as the server received it. The id from the settings is in the path, the
// token is in the header, and the recipient has lost its `+`.
TEST_F(Sending, PostsTheBodyWithTheToken) {
  struct Row {
    const char* name;
    Message message;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"text", text_message("Hi Ana"),
       R"({"messaging_product":"whatsapp","recipient_type":"individual","to":"33612345678","type":"text","text":{"preview_url":false,"body":"Hi Ana"}})"},
      {"template", template_message("reminder", "en_US", {"Ana"}),
       R"({"messaging_product":"whatsapp","to":"33612345678","type":"template","template":{"name":"reminder","language":{"code":"en_US"},"components":[{"type":"body","parameters":[{"type":"text","text":"Ana"}]}]}})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The server's record grows from row to row, so the count is taken before each send: exactly
    // one request may be added, and the last one is this row's.
    std::size_t before = server_.requests().size();
    EXPECT_EQ(failure(send(r.message)), "sent wamid.1");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const Recorded& q = requests.back();
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/v26.0/1055/messages");
    EXPECT_EQ(q.header("authorization"), "Bearer " + token_);
    EXPECT_EQ(q.header("content-type"), "application/json");
    EXPECT_EQ(q.body, r.body);
  }
}

// An address set with one or several slashes at its end must not give a doubled slash in the path.
TEST_F(Sending, TrailingSlashesOfTheBaseGiveOneSlash) {
  for (const char* tail : {"/v26.0/", "/v26.0///"}) {
    endpoints_->graph = base() + tail;
    EXPECT_EQ(failure(send(text_message("hi"))), "sent wamid.1");
    // The record must hold something before its last entry is read, as `back` on an empty vector
    // is undefined.
    ASSERT_FALSE(server_.requests().empty());
    EXPECT_EQ(server_.requests().back().target, "/v26.0/1055/messages") << tail;
  }
}

// A known integer code in the error decides what is said; otherwise the HTTP status does. So code
// 4 is "unavailable" even with status 400, while code 100 is "unavailable" with 503 and
// "invalid-argument" with 400. The codes 200, 250 and 299 share one message, the first and last
// marking the ends of the range. Some messages are complete by themselves and leave out the
// provider's "oops".
TEST_F(Sending, ErrorTable) {
  const std::string token = token_;
  struct Row {
    int status;
    std::string body;
    std::string want;
  };
  // Builds an error in the provider's shape. The message is a plain "oops" unless given, so that a
  // row shows whether the provider's own words are passed on.
  auto error = [](int code, std::string message = "oops") {
    return json::dump(Value{
        {"error",
         {{"message", message}, {"type", "OAuthException"}, {"code", code}, {"fbtrace_id", "x"}}}});
  };
  const std::string token_message =
      "permission-denied: WhatsApp refused the app's token (WHATSAPP_TOKEN): it expired or is "
      "wrong";
  // The odd codes are the ones to keep in mind when changing the parser: a code written as a
  // string, a fraction, or 18446744073709551615, which doesn't fit a signed 64-bit integer, counts
  // as no code. A body that isn't JSON reads as "no answer", and a bad byte inside a message
  // becomes U+FFFD without losing the rest.
  const std::vector<Row> rows = {
      {401, error(0), token_message},
      {401, error(190), token_message},
      {400, error(4), "unavailable: WhatsApp: too many messages at once: oops"},
      {400, error(80007), "unavailable: WhatsApp: too many messages at once: oops"},
      {429, error(130429), "unavailable: WhatsApp: too many messages at once: oops"},
      {400, error(131056), "unavailable: WhatsApp: too many messages at once: oops"},
      {403, error(10), "permission-denied: the app's token may not send from this number: oops"},
      {403, error(200), "permission-denied: the app's token may not send from this number: oops"},
      {403, error(250), "permission-denied: the app's token may not send from this number: oops"},
      {403, error(299), "permission-denied: the app's token may not send from this number: oops"},
      {400, error(130403), "failed-precondition: WhatsApp can't deliver to this number: oops"},
      {400, error(131021), "failed-precondition: WhatsApp can't deliver to this number: oops"},
      {400, error(131026), "failed-precondition: WhatsApp can't deliver to this number: oops"},
      {400, error(131050), "failed-precondition: WhatsApp can't deliver to this number: oops"},
      {400, error(131047),
       "failed-precondition: more than 24 hours since the customer's last message: WhatsApp takes "
       "a template only, `send_template`"},
      {400, error(131048),
       "permission-denied: WhatsApp restricts this number, flagged as spam: oops"},
      {400, error(132000), "invalid-argument: the template's parameters don't match it: oops"},
      {400, error(132012), "invalid-argument: the template's parameters don't match it: oops"},
      {404, error(132001),
       "not-found: no such template in that language, approved by Meta: check its name and "
       "language in WhatsApp Manager"},
      {503, error(100), "unavailable: WhatsApp is unavailable: oops"},
      {400, error(100), "invalid-argument: WhatsApp: oops"},
      // The token never comes back in a message.
      {400, error(100, "bad token " + token + " and " + token),
       "invalid-argument: WhatsApp: bad token [secret] and [secret]"},
      // An error without "message".
      {400, R"({"error":{"code":4}})",
       "unavailable: WhatsApp: too many messages at once: no answer"},
      // Without an integer code, the status decides.
      {400, R"({"error":{"message":"bad"}})", "invalid-argument: WhatsApp: bad"},
      {503, R"({"error":{"message":"down"}})", "unavailable: WhatsApp is unavailable: down"},
      {400, R"({"error":{"code":"190","message":"bad"}})", "invalid-argument: WhatsApp: bad"},
      {400, R"({"error":{"code":190.5,"message":"bad"}})", "invalid-argument: WhatsApp: bad"},
      {502, "<html>Bad Gateway</html>", "unavailable: WhatsApp is unavailable: no answer"},
      {400, "", "invalid-argument: WhatsApp: no answer"},
      {400, R"({"error":{"code":18446744073709551615,"message":"odd"}})",
       "invalid-argument: WhatsApp: odd"},
      {500, "{\"error\":{\"code\":1,\"message\":\"bad \xff byte\"}}",
       "unavailable: WhatsApp is unavailable: bad \xEF\xBF\xBD byte"},
      // A success without an id may still have gone out.
      {200, R"({"messages":[]})",
       "invalid-argument: WhatsApp's answer has no message id (maybe sent)"},
      {200, R"({"messages":[{"id":7}]})",
       "invalid-argument: WhatsApp's answer has no message id (maybe sent)"},
      {201, "not json", "invalid-argument: WhatsApp's answer has no message id (maybe sent)"},
      {202, R"({"messages":[{"id":"wamid.9"}]})", "sent wamid.9"},
  };
  for (const auto& r : rows) {
    answer(r.status, r.body);
    EXPECT_EQ(failure(send(text_message("hi"))), r.want) << r.status << " " << r.body;
  }
}

// A body of exactly 1 MiB, 1048576 bytes, is read; one byte more and it counts as unread. What
// that means depends on the status: after a 200 the message may have gone out, so the failure is
// marked, while a 400 is a plain refusal whose reason is lost.
TEST_F(Sending, AnswersPastOneMebibyteAreUnread) {
  const std::string padded = R"({"messages":[{"id":"wamid.big"}],"pad":")";
  const std::size_t limit = 1 << 20;
  struct Row {
    int status;
    std::size_t size;
    std::string want;
  };
  const std::vector<Row> rows = {
      {200, limit, "sent wamid.big"},
      {200, limit + 1, "invalid-argument: WhatsApp's answer has no message id (maybe sent)"},
      {400, limit + 1, "invalid-argument: WhatsApp: no answer"},
  };
  for (const auto& r : rows) {
    // The 2 taken off are the closing quote and brace added at the end, which makes the body
    // exactly `size` bytes long and still valid JSON.
    std::string body = padded + std::string(r.size - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), r.size);
    answer(r.status, body);
    EXPECT_EQ(failure(send(text_message("hi"))), r.want) << r.size;
  }
}

// Separates the two ways of getting no answer. Once the request has left, silence means that the
// message may have been sent; when no connection could be made, it surely wasn't, and the error
// isn't marked.
TEST_F(Sending, NoAnswerIsUnavailableAndMaybeSent) {
  auto f = fast();
  // The connection is opened at leisure, and the stalled send reuses it: only
  // the silence after the request is timed, never a handshake, which a
  // sanitizer on a busy machine can make last longer than any shortened bound.
  f->clock->patient();
  answer(200, R"({"messages":[{"id":"wamid.warm"}]})");
  // This send leaves an open connection behind for the stalled one. It has to succeed before the
  // clock is hurried, or the time-out would also cover the handshake.
  ASSERT_TRUE(send(text_message("hi"), f.get()).ok());
  f->clock->hurried();
  server_.on([](const Recorded&) { return Reply::with(Reply::Act::stall); });
  auto stalled = send(text_message("hi"), f.get());
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().error.code, Code::unavailable);
  EXPECT_TRUE(stalled.error().error.message.starts_with("WhatsApp can't be reached: "))
      << stalled.error().error.message;
  // The message is shown to users of the app, so it must not carry the host's name.
  EXPECT_EQ(stalled.error().error.message.find("graph.test"), std::string::npos);
  EXPECT_TRUE(stalled.error().maybe_sent);
  // One accepted connection for two sends shows that the stalled request did go over the warm one.
  EXPECT_EQ(server_.accepted(), 1u);

  // Nothing left the machine: not sent.
  endpoints_->graph = "https://nowhere.invalid/v26.0";
  // This goes through the fixture's own client, whose resolver was given `graph.test` alone, so
  // the name can't be resolved and no request leaves.
  auto unreached = send(text_message("hi"));
  ASSERT_FALSE(unreached.ok());
  EXPECT_EQ(unreached.error().error.code, Code::unavailable);
  EXPECT_FALSE(unreached.error().maybe_sent);
}

// The settings and the token can change between queueing and sending, so the sender looks them up
// in the store each time. Whatever is missing or unusable, the answer is the same refusal, and it
// is given before any request is made.
TEST_F(Sending, ReadsTheSettingsAndTokenAgainAtEachSend) {
  const std::string refused =
      "failed-precondition: `whatsapp` needs its phone number's id and the app's secret "
      "WHATSAPP_TOKEN";
  struct Row {
    const char* name;
    Value settings;
    bool token;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"as set", {{"phoneNumberId", "1055"}}, true, "sent wamid.1"},
      {"no token", {{"phoneNumberId", "1055"}}, false, refused},
      {"no id", Value::object(), true, refused},
      {"an id edited elsewhere", {{"phoneNumberId", "1055/../other"}}, true, refused},
      {"settings that don't read", {{"phoneNumberId", 1055}}, true, refused},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(store_->set_service_settings("whatsapp", r.settings).ok());
    // An empty optional removes the secret that an earlier row set. Both the settings and the
    // token are written for each row, so no row depends on the one before it.
    ASSERT_TRUE(store_
                    ->set_secret("WHATSAPP_TOKEN",
                                 r.token ? std::optional<std::string>(token_) : std::nullopt)
                    .ok());
    std::size_t before = server_.requests().size();
    EXPECT_EQ(failure(send(text_message("hi"))), r.want);
    // A refused send must leave the server's count as it was; a successful one adds exactly one
    // request.
    EXPECT_EQ(server_.requests().size(), before + (r.want == refused ? 0 : 1));
  }
  // A queued payload without a recipient doesn't read back as a message. That is reported as an
  // internal error, not as the caller's bad argument.
  outbox::Outgoing bad;
  bad.payload = {{"text", "no recipient"}};
  WhatsappSender sender(endpoints_);
  auto got = runtime::block_on(rt_, held(sender.send(store_, bad)));
  ASSERT_TRUE(got.ok() && got->has_value());
  ASSERT_FALSE((*got)->ok());
  EXPECT_EQ((*got)->error().error.code, Code::internal);
}

// Through the outbox: a keyed message whose answer never came goes once and
// keeps its key; a refused one frees it.
TEST_F(Sending, AKeyedMessageThatMayHaveGoneIsNotSentAgain) {
  // One Post serves the whole test, so what it and the store remember about the keys carries over
  // from one delivery to the next.
  outbox::Post post{{{BuiltIn::whatsapp, std::make_shared<WhatsappSender>(endpoints_)}},
                    store_,
                    "run1",
                    logs_,
                    std::string("u1")};
  // Gives each message its own id while letting two share a key, since it is the key that decides
  // whether a message is a repeat.
  auto keyed = [&](std::string id, std::string key) {
    outbox::Outgoing o = outgoing(text_message("hi"));
    o.id = std::move(id);
    o.key = std::move(key);
    return o;
  };
  // The server cuts the connection after it has recorded the request, so the sender can't know
  // whether the message was taken. With a key it isn't tried again, and the second message with
  // `order-1` is skipped: one request in all.
  server_.on([](const Recorded&) { return Reply::with(Reply::Act::cut); });
  auto got = runtime::block_on(rt_, post.deliver({keyed("m1", "order-1"), keyed("m2", "order-1")}));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].status, outbox::Status::failed);
  EXPECT_NE((*got)[0].error->find("it may have been sent all the same"), std::string::npos);
  EXPECT_EQ((*got)[1].status, outbox::Status::skipped);
  EXPECT_EQ(server_.requests().size(), 1u);

  // A keyless one is tried three times.
  outbox::Outgoing keyless = outgoing(text_message("hi"));
  // (Delivered on a runtime whose retry waits are shorter.)
  auto f = fast();
  auto again = runtime::block_on(f->rt, post.deliver({keyless}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0].status, outbox::Status::failed);
  // The 1 request of the keyed message and the 3 tries of the keyless one make 4. Without a key
  // there is nothing to protect, so a message that may have gone is tried again.
  EXPECT_EQ(server_.requests().size(), 4u);

  // A clear refusal means that nothing was sent, so `order-2` becomes free and the next message
  // with that key goes out.
  answer(400, R"({"error":{"code":131026,"message":"undeliverable"}})");
  auto refused = runtime::block_on(rt_, post.deliver({keyed("m3", "order-2")}));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused)[0].error, "WhatsApp can't deliver to this number: undeliverable");
  answer(200, R"({"messages":[{"id":"wamid.ok"}]})");
  auto later = runtime::block_on(rt_, post.deliver({keyed("m4", "order-2")}));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)[0].sent_id, "wamid.ok");
}

// The order is: read the arguments, take a turn of the run's count, check the key, then the
// number, then the message. Rows with two faults show it: with a bad number and an empty key, the
// key is reported. All rows share one Call, as the count at the end needs.
TEST_F(Sending, TheStepChecksInOrder) {
  const Call c = call();
  struct Row {
    const char* name;
    Value arguments;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"a text", {{"to", "+33 6 12 34 56 78"}, {"text", "hi"}}, "queued whatsapp.send"},
      {"a template",
       {{"to", "+33612345678"}, {"template", "reminder"}, {"language", "fr"}},
       "queued whatsapp.send_template"},
      {"unknown key",
       {{"to", "+33612345678"}, {"text", "hi"}, {"cc", "x"}},
       "invalid-argument: the message: unknown field `cc`"},
      {"no recipient", {{"text", "hi"}}, "invalid-argument: the message: missing field `to`"},
      {"params not a list",
       {{"to", "+33612345678"}, {"text", "hi"}, {"params", "x"}},
       "invalid-argument: the message: invalid type"},
      {"key of 200",
       {{"to", "+33612345678"}, {"text", "hi"}, {"key", std::string(200, 'k')}},
       "queued whatsapp.send"},
      {"key of 201",
       {{"to", "+33612345678"}, {"text", "hi"}, {"key", std::string(201, 'k')}},
       "invalid-argument: a message's key is 1 to 200 characters"},
      {"empty key",
       {{"to", "+33612345678"}, {"text", "hi"}, {"key", ""}},
       "invalid-argument: a message's key is 1 to 200 characters"},
      {"key of 210 bytes",
       {{"to", "+33612345678"},
        {"text", "hi"},
        {"key",
         [] {
           // 70 euro signs are only 70 characters but 210 bytes, and the key is refused: its limit
           // of 200 is measured in bytes, unlike the limit of a text.
           std::string s;
           for (int i = 0; i < 70; ++i) s += "€";
           return s;
         }()}},
       "invalid-argument: a message's key is 1 to 200 characters"},
      {"key checked before the number",
       {{"to", "nope"}, {"text", "hi"}, {"key", ""}},
       "invalid-argument: a message's key is 1 to 200 characters"},
      {"no country code",
       {{"to", "0612345678"}, {"text", "hi"}},
       R"(invalid-argument: "0612345678": give the number with its country code, `+33612345678`)"},
      {"number before message", {{"to", "+1"}}, R"(invalid-argument: "+1" is not a phone number)"},
      {"neither text nor template",
       {{"to", "+33612345678"}},
       "invalid-argument: a message is a text, or a template"},
  };
  for (const auto& r : rows) {
    std::string said = step_said(c, r.arguments);
    // Errors from reading the arguments are compared by their beginning, as the parser may add
    // details after it. The others must match in full.
    if (r.want.ends_with("invalid type")) {
      EXPECT_TRUE(said.starts_with(r.want)) << r.name << ": " << said;
    } else if (r.want.starts_with("invalid-argument: the message: ")) {
      EXPECT_TRUE(said.starts_with(r.want)) << r.name << ": " << said;
    } else {
      EXPECT_EQ(said, r.want) << r.name;
    }
  }
  // The unreadable requests took no turn of the run's count; the others did.
  EXPECT_EQ(c.allowed.taken("whatsapp.send"), rows.size() - 3);
}

// Parameters that aren't texts are turned into their JSON text: 42 gives "42", null gives "null",
// and an object gives its dump. The number is normalized before it goes into the payload and the
// summary, so both show `+33612345678`.
TEST_F(Sending, TheStepMakesTheOutgoingMessage) {
  auto got = step(call(), {{"to", "0033612345678"},
                           {"template", "reminder"},
                           {"language", "fr"},
                           {"params", {"Ana", 42, true, nullptr, {{"a", 1}}}},
                           {"key", "k1"}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->id.size(), 20u);
  EXPECT_EQ(got->service, BuiltIn::whatsapp);
  EXPECT_EQ(got->function, "whatsapp.send_template");
  EXPECT_EQ(got->key, std::optional<std::string>("k1"));
  EXPECT_FALSE(got->preview.has_value());
  EXPECT_EQ(json::dump(got->summary),
            R"({"to":"+33612345678","template":"reminder","language":"fr"})");
  EXPECT_EQ(
      json::dump(got->payload),
      R"({"to":"+33612345678","text":null,"template":"reminder","language":"fr","params":["Ana","42","true","null","{\"a\":1}"]})");

  // A text gets the shortened preview that a template lacks, and without a key in the arguments
  // the message has none.
  auto text = step(call(), {{"to", "+33612345678"}, {"text", std::string(600, 'a')}});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->preview, std::string(500, 'a') + "… (truncated, 600 bytes)");
  EXPECT_FALSE(text->key.has_value());
}

// The step tells apart what the sender puts under one refusal, so that the admin knows what to
// set. An id that isn't all digits counts as not set, while settings of the wrong type are an
// internal error.
TEST_F(Sending, TheStepNeedsTheServiceSettingsAndToken) {
  const Value hi = {{"to", "+33612345678"}, {"text", "hi"}};
  const std::string no_number =
      "failed-precondition: `whatsapp` needs the id of the phone number it sends from: the app's "
      "admin sets it in the app's settings, under Secrets";
  struct Row {
    const char* name;
    Value settings;
    bool token;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"set", {{"phoneNumberId", "1055"}}, true, "queued whatsapp.send"},
      {"no settings", nullptr, true, no_number},
      {"empty settings", Value::object(), true, no_number},
      {"an id edited elsewhere", {{"phoneNumberId", "10 55"}}, true, no_number},
      {"unreadable settings",
       {{"dailyMessages", "many"}},
       true,
       "internal: the settings of `whatsapp`: "},
      {"no token",
       {{"phoneNumberId", "1055"}},
       false,
       "failed-precondition: `whatsapp` needs the app's secret WHATSAPP_TOKEN, which isn't set: "
       "the app's admin sets it in the app's settings, under Secrets"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(store_->set_service_settings("whatsapp", r.settings).ok());
    ASSERT_TRUE(store_
                    ->set_secret("WHATSAPP_TOKEN",
                                 r.token ? std::optional<std::string>(token_) : std::nullopt)
                    .ok());
    std::string said = step_said(call(), hi);
    if (r.want.ends_with(": ")) {
      EXPECT_TRUE(said.starts_with(r.want) && said.size() > r.want.size()) << said;
    } else {
      EXPECT_EQ(said, r.want);
    }
  }
  // The last row left the app without its token, so this also shows the order: a script that
  // didn't declare `whatsapp` is refused before the token is looked for. The 38 characters
  // compared end just after the script's name.
  EXPECT_EQ(step_said(call({BuiltIn::mail}), hi).substr(0, 38),
            "permission-denied: the script `notify`");
}

// Texts and templates alternate, 25 of each, and the 51st call is refused, so the limit is one for
// both kinds. The message names `whatsapp.send` even though the refused call is a template.
TEST_F(Sending, FiftyMessagesARunOfBothKinds) {
  const Call c = call();
  for (int i = 0; i < 50; ++i) {
    Value a = i % 2 ? Value{{"to", "+33612345678"}, {"text", "hi"}}
                    : Value{{"to", "+33612345678"}, {"template", "t"}, {"language", "fr"}};
    ASSERT_TRUE(step(c, a).ok()) << i;
  }
  EXPECT_EQ(step_said(c, {{"to", "+33612345678"}, {"template", "t"}, {"language", "fr"}}),
            "resource-exhausted: a run calls whatsapp.send 50 times at most");
}

TEST_F(Sending, TheDailyCapCountsSentAndQueuedMessages) {
  // Writes the lines the daily count is made from. They belong to a run called `earlier`, not to
  // the `run1` of these calls, which shows that the cap is the app's and not the run's.
  auto sent = [&](std::string_view message, int n) {
    for (int i = 0; i < n; ++i) {
      logs_->log(logs::Entry(logs::Level::info, logs::Kind::service, message).run("earlier"));
    }
  };
  sent("whatsapp.send: sent", 150);
  sent("whatsapp.send_template: sent", 48);
  sent("mail.send: sent", 20);  // another service's
  // Ends like a success but tells of a failure, so it must not be counted. The figures are tight
  // enough to show it: 150 + 48 is 198, and one more, with the one queued below, would reach 200
  // and turn the first expectation into a refusal.
  logs_->log(logs::Entry(logs::Level::error, logs::Kind::service,
                         "whatsapp.send: not sent: the provider said: sent"));
  const Value hi = {{"to", "+33612345678"}, {"text", "hi"}};
  const std::string capped =
      "resource-exhausted: the app sent its 200 WhatsApp messages of today: its admin raises the "
      "number in the app's settings, under Secrets";
  EXPECT_EQ(step_said(call(), hi, 1), "queued whatsapp.send");  // 198 + 1 < 200
  sent("whatsapp.send_template: sent", 1);
  EXPECT_EQ(step_said(call(), hi, 1), capped);  // 199 + 1 e-mail or message queued
  // The same 199 sent with nothing queued leaves room for one more. The step that succeeded above
  // didn't use it up, because queueing alone writes no line that counts as sent.
  EXPECT_EQ(step_said(call(), hi, 0), "queued whatsapp.send");

  // A cap of 0 means no messages at all, not an absent cap: the default of 200 holds only when the
  // setting is missing, as it was until here.
  ASSERT_TRUE(
      store_->set_service_settings("whatsapp", {{"phoneNumberId", "1055"}, {"dailyMessages", 0}})
          .ok());
  EXPECT_EQ(step_said(call(), hi, 0),
            "resource-exhausted: the app sent its 0 WhatsApp messages of today: its admin raises "
            "the number in the app's settings, under Secrets");
}

}  // namespace
}  // namespace velmo_core::builtins::whatsapp
