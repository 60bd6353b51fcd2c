/*
 * Checks how a script's mail.send arguments become an outbox message, or an error; nothing is sent
 * here. A test sets up the store, files and logs, then calls step, which passes the arguments as
 * JSON text to Call::mail_message and waits for the result. Faults in the request are reported
 * before the settings are looked at. Two limits are counted from different places: the day's from
 * the logs plus the number already queued, the run's within the Call object, so reusing or
 * renewing a Call changes what a test measures.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "call_fixture.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/builtins/mail.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::builtins {
namespace {

using store::Code;

// The Call is taken by reference and has to live until the task ends; step sees to that by
// blocking. The arguments are owned by the task.
runtime::Task<std::optional<store::Outcome<outbox::Outgoing>>> queue(const Call& c,
                                                                     std::size_t queued,
                                                                     std::string arguments) {
  co_return co_await c.mail_message(queued, std::move(arguments));
}

class MailStep : public testing::CallTest {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function. Without this check, the lines
    // below would use a store, directory or runtime that may not be there.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir_.path() / "files");
    paths_ = std::make_shared<Paths>();
    // Script paths that start with /files/ are looked up in this directory.
    paths_->files = dir_.path() / "files";
    auto client = http::Client::make(rt_);
    ASSERT_TRUE(client.ok());
    endpoints_ = std::make_shared<Endpoints>(Endpoints::with(*client));
  }

  // The app's own account, fully set.
  void own_account() {
    // Replaces the settings of `mail` as a whole, so a field a test added before, such as
    // `dailyMessages`, is gone afterwards.
    ASSERT_TRUE(
        store_
            ->set_service_settings("mail", {{"from", "shop@example.org"}, {"region", "eu-west-3"}})
            .ok());
    ASSERT_TRUE(store_->set_secret("AWS_ACCESS_KEY_ID", "AKID").ok());
    ASSERT_TRUE(store_->set_secret("AWS_SECRET_ACCESS_KEY", "secret").ok());
  }

  // Each call starts with a fresh count of the run's messages, although the run id stays the same.
  // Naming other services leaves `mail` undeclared.
  Call call(std::vector<BuiltIn> services = {BuiltIn::mail},
            std::shared_ptr<const Endpoints> endpoints = nullptr) const {
    return Call{Allowed("notify", std::move(services)),
                "run1",
                std::string("u1"),
                store_,
                endpoints ? endpoints : endpoints_,
                Answers(),
                paths_,
                logs_};
  }

  // `queued` is the number of messages already waiting, which counts towards the day's limit. The
  // step doesn't count them itself, so a test has to pass it.
  store::Outcome<outbox::Outgoing> step(const Call& c, json::Value arguments,
                                        std::size_t queued = 0) {
    auto got = runtime::block_on(rt_, queue(c, queued, json::dump(arguments)));
    if (!got) return err(store::Error::internal("the task failed: " + got.error().text));
    return std::move(**got);
  }
  // Uses a new Call every time, so repeated steps never add up to the limit of one run.
  store::Outcome<outbox::Outgoing> step(json::Value arguments, std::size_t queued = 0) {
    return step(call(), std::move(arguments), queued);
  }

  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // when this returns.
  void file(const std::string& name, std::size_t size, char fill = 'x') {
    std::ofstream(dir_.path() / "files" / name, std::ios::binary) << std::string(size, fill);
  }

  // The least a valid message needs in these tests. `to` has to be an array: a lone string is
  // refused as an invalid type.
  static json::Value hello() {
    return {{"to", {"ann@example.org"}}, {"subject", "Hello"}, {"text", "Hi"}};
  }

  std::shared_ptr<Paths> paths_;
  std::shared_ptr<Endpoints> endpoints_;
};

// Follows one message with nearly every argument set into the fields of the outbox entry. The name
// in capitals shows that the content type is found whatever the case of the extension.
TEST_F(MailStep, QueuesTheCheckedMessage) {
  own_account();
  file("Rechnung.PDF", 3000, 'r');
  json::Value args = hello();
  args["cc"] = {"Bob <bob@example.org>"};
  args["bcc"] = {"eve@example.org"};
  args["replyTo"] = "desk@example.org";
  args["text"] = std::string(600, 't');
  args["attachments"] = {"/files/Rechnung.PDF"};
  args["key"] = "invoice-7";
  auto got = step(args);
  ASSERT_TRUE(got.ok()) << got.error().message;
  const outbox::Outgoing& out = *got;
  EXPECT_EQ(out.id.size(), 20u);
  EXPECT_EQ(out.service, BuiltIn::mail);
  EXPECT_EQ(out.function, "mail.send");
  EXPECT_EQ(out.key, "invoice-7");
  // The summary holds recipients, subject and attachment names, but neither the text nor the
  // files' contents.
  EXPECT_EQ(json::dump(out.summary),
            R"({"to":["ann@example.org"],"cc":["Bob <bob@example.org>"],"bcc":["eve@example.org"],)"
            R"("subject":"Hello","attachments":["Rechnung.PDF"]})");
  ASSERT_TRUE(out.preview);
  // The text is 600 bytes: the preview keeps the first 500 and then states the full size.
  EXPECT_EQ(*out.preview, std::string(500, 't') + "… (truncated, 600 bytes)");

  auto mail = json::from_value<mail::Mail>(out.payload);
  ASSERT_TRUE(mail.ok()) << mail.error().text();
  // The arguments name no sender; this one comes from the settings.
  EXPECT_EQ(mail->from, "shop@example.org");
  EXPECT_EQ(mail->reply_to, "desk@example.org");
  ASSERT_EQ(mail->attachments.size(), 1u);
  EXPECT_EQ(mail->attachments[0].name, "Rechnung.PDF");
  EXPECT_EQ(mail->attachments[0].content_type, "application/pdf");
  EXPECT_EQ(base64::decode(mail->attachments[0].data), std::string(3000, 'r'));
  // Pins the number of fields in the payload, so a change to how a mail is written out shows up
  // here.
  EXPECT_EQ(out.payload.size(), 9u);
}

TEST_F(MailStep, RefusesABadRequestBeforeReadingSettings) {
  // No settings at all: a request fault is still the one reported.
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {{{"to", {"a@x.org"}}, {"subject", "s"}, {"text", "t"}, {"sender", "me"}},
       "the message: unknown field `sender`"},
      {{{"to", {"a@x.org"}}, {"text", "t"}}, "the message: missing field `subject`"},
      {{{"subject", "s"}, {"text", "t"}}, "the message: missing field `to`"},
      {{{"to", {"a@x.org"}}, {"subject", "s"}, {"attachments", "/files/a.pdf"}},
       "the message: invalid type"},
      {{{"to", "a@x.org"}, {"subject", "s"}}, "the message: invalid type"},
  };
  // Only the start of each message is compared, since an invalid type is followed by further
  // detail.
  for (const auto& [args, message] : cases) {
    auto got = step(args);
    ASSERT_FALSE(got.ok()) << args;
    EXPECT_EQ(got.error().code, Code::invalid_argument) << args;
    EXPECT_EQ(got.error().message.substr(0, message.size()), message) << got.error().message;
  }
}

// The bound is on bytes: 70 euro signs are only 70 characters, but 210 bytes in UTF-8, and are
// refused. An empty key is refused too, while leaving the key out is fine.
TEST_F(MailStep, BoundsTheKey) {
  own_account();
  std::string euros;
  for (int i = 0; i < 70; ++i) euros += "€";
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(200, 'k'), true},
      {"k", true},
      {std::string(201, 'k'), false},
      {"", false},
      {euros, false},
  };
  for (const auto& [key, passes] : cases) {
    json::Value args = hello();
    args["key"] = key;
    auto got = step(args);
    EXPECT_EQ(got.ok(), passes) << key.size() << " bytes";
    if (!got.ok()) {
      EXPECT_EQ(got.error().message, "a message's key is 1 to 200 characters");
    }
  }
}

TEST_F(MailStep, NeedsAnAccount) {
  const std::string no_account =
      "`mail` needs its sender and SES's region: the app's admin sets them in the app's settings, "
      "under Secrets";
  // A copy that adds the platform's account, so both kinds of endpoints are at hand for the cases.
  auto with_platform = std::make_shared<Endpoints>(*endpoints_);
  with_platform->platform_mail = PlatformMail{"eu-west-1", "PK", "PS", std::nullopt, "p@x.org"};
  struct Case {
    const char* what;
    json::Value settings;
    std::vector<std::pair<std::string, std::string>> secrets;
    bool platform;
    Code code;
    std::string message;  // "" passes
  };
  // Null settings stand for an app that has set nothing. A sender and a valid region select the
  // app's own account, so a missing key is an error even where the platform could send. With both
  // keys missing, the key id is the one reported. The code in a row with an empty message isn't
  // checked.
  const std::vector<Case> cases = {
      {"nothing set", nullptr, {}, false, Code::failed_precondition, no_account},
      {"a sender only", {{"from", "shop@x.org"}}, {}, false, Code::failed_precondition, no_account},
      {"a sender only, with the platform's mail",
       {{"from", "shop@x.org"}},
       {},
       true,
       Code::internal,
       ""},
      {"a region that is not one",
       {{"from", "shop@x.org"}, {"region", "x.evil.test/"}},
       {{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       false,
       Code::failed_precondition,
       no_account},
      {"no key id",
       {{"from", "shop@x.org"}, {"region", "eu-west-3"}},
       {},
       true,
       Code::failed_precondition,
       "`mail` needs the app's secret AWS_ACCESS_KEY_ID, which isn't set: the app's admin sets it "
       "in the app's settings, under Secrets"},
      {"no secret key",
       {{"from", "shop@x.org"}, {"region", "eu-west-3"}},
       {{"AWS_ACCESS_KEY_ID", "A"}},
       false,
       Code::failed_precondition,
       "`mail` needs the app's secret AWS_SECRET_ACCESS_KEY, which isn't set: the app's admin "
       "sets it in the app's settings, under Secrets"},
      {"both keys",
       {{"from", "shop@x.org"}, {"region", "eu-west-3"}},
       {{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       false,
       Code::internal,
       ""},
      {"settings that don't read",
       {{"form", "shop@x.org"}},
       {},
       false,
       Code::internal,
       "the settings of `mail`: unknown field `form`"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->set_service_settings("mail", c.settings).ok());
    // Clears both keys first, because the store is shared and a case lists only the keys it wants
    // set.
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}) {
      ASSERT_TRUE(store_->set_secret(name, std::nullopt).ok());
    }
    for (const auto& [name, value] : c.secrets) ASSERT_TRUE(store_->set_secret(name, value).ok());
    auto got = step(call({BuiltIn::mail}, c.platform ? with_platform : endpoints_), hello());
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message;
      auto mail = json::from_value<mail::Mail>(got->payload);
      ASSERT_TRUE(mail.ok());
      // Even when the platform will send, the queued mail carries the sender from the app's
      // settings. The platform's own address is put in only at sending.
      EXPECT_EQ(mail->from, c.settings.value("from", std::string())) << c.what;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what;
    EXPECT_EQ(got.error().message.substr(0, c.message.size()), c.message) << c.what;
  }
}

// Covers three separate refusals: a service the function didn't declare, the day's limit and the
// run's limit. The order matters, because the log entries written on the way stay for the later
// steps.
TEST_F(MailStep, CountsTheRunAndTheDay) {
  auto undeclared = step(call({BuiltIn::web}), hello());
  ASSERT_FALSE(undeclared.ok());
  EXPECT_EQ(undeclared.error().code, Code::permission_denied);

  own_account();
  // Zero is a real limit and not a sign for unlimited, so even the first message is refused.
  ASSERT_TRUE(
      store_
          ->set_service_settings(
              "mail", {{"from", "shop@example.org"}, {"region", "eu-west-3"}, {"dailyMessages", 0}})
          .ok());
  auto none_allowed = step(hello());
  ASSERT_FALSE(none_allowed.ok());
  EXPECT_EQ(none_allowed.error().code, Code::resource_exhausted);
  EXPECT_EQ(none_allowed.error().message,
            "the app sent its 0 e-mails of today: its admin raises the number in the app's "
            "settings, under Secrets");

  // Storing the settings without `dailyMessages` brings back the default of 200.
  own_account();
  // Today's 199 sent messages leave room for one. With none queued the next is the 200th and
  // passes; with one queued, 199 + 1 has already reached 200 and it is refused.
  for (int i = 0; i < 199; ++i) {
    logs_->log(logs::Stored::entry(time::today() + "T00:00:01.000Z", logs::Level::info,
                                   logs::Kind::service, std::string("earlier"), std::nullopt,
                                   "mail.send: sent", nullptr));
  }
  EXPECT_TRUE(step(hello(), 0).ok());
  auto capped = step(hello(), 1);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message,
            "the app sent its 200 e-mails of today: its admin raises the number in the app's "
            "settings, under Secrets");

  // The 51st of one run, whatever failed before it.
  const Call one_run = call();
  // These lack a subject and fail, yet each counts: 49 failures and one good message make 50, and
  // the next call is refused. All must go through the same Call, or the count would start again.
  for (int i = 0; i < 49; ++i) (void)step(one_run, {{"to", {"a@x.org"}}});
  auto last = step(one_run, hello());
  EXPECT_TRUE(last.ok()) << last.error().message;
  auto over = step(one_run, hello());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, Code::resource_exhausted);
  EXPECT_EQ(over.error().message, "a run calls mail.send 50 times at most");
}

// The bound is 25 MiB, or 26,214,400 bytes, for all attachments of a message together.
TEST_F(MailStep, ReadsAttachmentsWithinTheirBound) {
  own_account();
  // Exactly half the bound. With the next file, one byte longer, the total is 26,214,401.
  file("half.bin", 13'107'200);
  file("half-and-a-byte.bin", 13'107'201);
  file("small.csv", 10);
  // A pipe without a writer would block a plain open for reading, so the step must refuse it
  // without waiting.
  ASSERT_EQ(::mkfifo((dir_.path() / "files" / "pipe").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_.path() / "files" / "folder");
  {
    // A sparse file far larger than memory: it is never read whole.
    const int fd = ::open((dir_.path() / "files" / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to 1 TiB without writing data. The cast matters: shifting a plain int by 40
    // bits is undefined.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  const std::string over = "a message's attachments are 25 MB at most together";
  struct Case {
    std::vector<std::string> files;
    Code code;
    std::string message;  // "" passes
  };
  // The same file may be attached twice. Missing files, pipes and folders under /files are
  // `not_found`, while a path outside it is `permission_denied`, also when `..` leads out of the
  // folder.
  const std::vector<Case> cases = {
      {{"/files/small.csv", "/files/small.csv"}, Code::internal, ""},
      // Together one byte over 25 MiB: refused while reading the second.
      {{"/files/half.bin", "/files/half-and-a-byte.bin"}, Code::invalid_argument, over},
      {{"/files/huge.bin"}, Code::invalid_argument, over},
      {{"/files/missing.pdf"}, Code::not_found, "/files/missing.pdf: "},
      {{"/files/pipe"}, Code::not_found, "/files/pipe: not a regular file"},
      {{"/files/folder"}, Code::not_found, "/files/folder: "},
      {{"/etc/passwd"}, Code::permission_denied, "/etc/passwd: not a file this script may read"},
      {{"/files/../app.velmodb"}, Code::permission_denied, "/files/../app.velmodb: not a file"},
  };
  for (const Case& c : cases) {
    json::Value args = hello();
    args["attachments"] = c.files;
    auto got = step(args);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.files[0] << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.files.back();
    EXPECT_EQ(got.error().code, c.code) << c.files.back() << ": " << got.error().message;
    EXPECT_EQ(got.error().message.substr(0, c.message.size()), c.message) << c.files.back();
  }
}

}  // namespace
}  // namespace velmo_core::builtins
