#include "velmo_core/builtins/mail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo_core::builtins::mail {
namespace {

using store::Code;

Mail plain() {
  Mail m;
  m.to = {"ann@example.org"};
  m.subject = "Hello";
  m.text = "Hi";
  return m;
}

Attached file(std::string name, std::size_t data_chars) {
  return Attached{std::move(name), "application/pdf", std::string(data_chars, 'A')};
}

TEST(MailCheck, NamesTheFirstFault) {
  struct Case {
    const char* what;
    std::function<void(Mail&)> change;
    const char* message;  // "" passes
  };
  const std::string bad_name = "a\\b.pdf";
  const std::vector<Case> cases = {
      {"a plain message", [](Mail&) {}, ""},
      {"nobody", [](Mail& m) { m.to.clear(); }, "a message goes `to` someone"},
      {"50 recipients",
       [](Mail& m) {
         m.to.assign(20, "a@x.org");
         m.cc.assign(20, "b@x.org");
         m.bcc.assign(10, "c@x.org");
       },
       ""},
      {"51 recipients",
       [](Mail& m) {
         m.to.assign(20, "a@x.org");
         m.cc.assign(20, "b@x.org");
         m.bcc.assign(11, "c@x.org");
       },
       "a message has 50 recipients at most: send several"},
      {"a bad cc", [](Mail& m) { m.cc = {"nobody"}; }, R"(cc: "nobody" is not an e-mail address)"},
      {"a bad bcc after a bad reply-to",
       [](Mail& m) {
         m.bcc = {"x@"};
         m.reply_to = "y";
       },
       R"(bcc: "x@" is not an e-mail address)"},
      {"a bad reply-to", [](Mail& m) { m.reply_to = "not one"; },
       R"(reply_to: "not one" is not an e-mail address)"},
      {"a bad sender", [](Mail& m) { m.from = "me"; },
       R"(the sender: "me" is not an e-mail address)"},
      {"a list as one address", [](Mail& m) { m.to = {"a@x.org, b@y.org"}; },
       R"(to: "a@x.org, b@y.org" is not an e-mail address)"},
      {"a subject of spaces", [](Mail& m) { m.subject = "  \t "; }, "a message has a subject"},
      {"a subject of 998 bytes", [](Mail& m) { m.subject = std::string(998, 's'); }, ""},
      {"a subject of 999 bytes", [](Mail& m) { m.subject = std::string(999, 's'); },
       "a subject is one line, of 998 characters at most"},
      {"500 two-byte characters",
       [](Mail& m) {
         m.subject.clear();
         for (int i = 0; i < 500; ++i) m.subject += "é";
       },
       "a subject is one line, of 998 characters at most"},
      {"a tab in the subject", [](Mail& m) { m.subject = "a\tb"; },
       "a subject is one line, of 998 characters at most"},
      {"a line break in the subject", [](Mail& m) { m.subject = "a\r\nBcc: x@y.org"; },
       "a subject is one line, of 998 characters at most"},
      {"a C1 control in the subject", [](Mail& m) { m.subject = "a\u0085b"; },
       "a subject is one line, of 998 characters at most"},
      {"no body",
       [](Mail& m) {
         m.text.reset();
         m.html.reset();
       },
       "a message has a `text`, an `html`, or both"},
      {"an empty text", [](Mail& m) { m.text = ""; }, ""},
      {"html only",
       [](Mail& m) {
         m.text.reset();
         m.html = "<p>x</p>";
       },
       ""},
      {"a text of 1 MiB", [](Mail& m) { m.text = std::string(1 << 20, 't'); }, ""},
      {"a text of 1 MiB and a byte", [](Mail& m) { m.text = std::string((1 << 20) + 1, 't'); },
       "a message's text is 1 MB at most"},
      {"an html over 1 MiB", [](Mail& m) { m.html = std::string((1 << 20) + 1, 'h'); },
       "a message's text is 1 MB at most"},
      {"10 attachments", [](Mail& m) { m.attachments.assign(10, file("a.pdf", 4)); }, ""},
      {"11 attachments", [](Mail& m) { m.attachments.assign(11, file("a.pdf", 4)); },
       "a message has 10 attachments at most"},
      // 13,107,200 bytes each take 17,476,268 Base64 characters, which the
      // estimate counts as 13,107,201 bytes.
      {"two halves of 25 MiB", [](Mail& m) { m.attachments.assign(2, file("a.pdf", 17'476'268)); },
       "a message's attachments are 25 MB at most together"},
      {"one file a byte under 25 MiB", [](Mail& m) { m.attachments = {file("a.pdf", 34'952'532)}; },
       ""},
      {"a backslash in a name", [&](Mail& m) { m.attachments = {file(bad_name, 4)}; },
       R"("a\\b.pdf": not a file's name)"},
      {"a slash in a name", [](Mail& m) { m.attachments = {file("a/b.pdf", 4)}; },
       R"("a/b.pdf": not a file's name)"},
      {"a line break in a name", [](Mail& m) { m.attachments = {file("a\nb.pdf", 4)}; },
       R"("a\nb.pdf": not a file's name)"},
  };
  for (const Case& c : cases) {
    Mail m = plain();
    c.change(m);
    auto checked = m.check();
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.error().code, Code::invalid_argument) << c.what;
      EXPECT_EQ(checked.error().message, c.message) << c.what;
    }
  }
}

TEST(MailMailbox, TakesExactlyOneMailbox) {
  struct Case {
    std::string text;
    std::optional<Mailbox> parsed;
  };
  const std::string long_local(320 - std::string("@x.org").size(), 'a');
  const std::vector<Case> cases = {
      {"ann@example.org", Mailbox{"", "ann@example.org"}},
      {"Ann Lee <ann@example.org>", Mailbox{"Ann Lee", "ann@example.org"}},
      {"\"Lee, Ann\" <ann@example.org>", Mailbox{"Lee, Ann", "ann@example.org"}},
      {"Zoë <zoe@example.org>", Mailbox{"Zoë", "zoe@example.org"}},
      {"<ann@example.org>", Mailbox{"", "ann@example.org"}},
      {long_local + "@x.org", Mailbox{"", long_local + "@x.org"}},
      {long_local + "a@x.org", std::nullopt},  // 321 bytes
      {"a@x.org, b@y.org", std::nullopt},
      {"Friends: a@x.org, b@y.org;", std::nullopt},
      {"ann", std::nullopt},
      {"ann@", std::nullopt},
      {"@example.org", std::nullopt},
      {"Ann ann@example.org", std::nullopt},
      {"Ann <ann@example.org", std::nullopt},
      {"", std::nullopt},
      {"ann@example.org\r\nBcc: eve@example.org", std::nullopt},
      {"Ann\t<ann@example.org>", std::nullopt},
      {std::string("ann\xff@example.org"), std::nullopt},
      {std::string("ann@example.org\0", 16), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = mailbox(c.text, "to");
    if (c.parsed) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.parsed) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().code, Code::invalid_argument);
      EXPECT_EQ(got.error().message.rfind("to: \"", 0), 0u) << got.error().message;
      EXPECT_NE(got.error().message.find("is not an e-mail address"), std::string::npos);
    }
  }
}

TEST(MailContentType, GoesByTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "application/pdf"},
      {"REPORT.PDF", "application/pdf"},
      {"a.png", "image/png"},
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {".csv", "text/csv"},
      {"a.txt", "text/plain"},
      {"a.ics", "text/calendar"},
      {"a.zip", "application/zip"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.tar.gz", "application/octet-stream"},
      {"a.pdf.", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"a.Pdf\xff", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type(name), type) << name;
}

TEST(MailSettings, AreCheckedAndNormalizedBeforeTheyAreStored) {
  struct Case {
    json::Value given;
    std::optional<json::Value> stored;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"from", "  ann@example.org \t"}, {"region", " eu-west-3 "}, {"dailyMessages", 20}},
       json::Value{{"from", "ann@example.org"}, {"region", "eu-west-3"}, {"dailyMessages", 20}},
       ""},
      {{{"region", "eu-west-3"}, {"from", "Shop <shop@example.org>"}},
       json::Value{{"from", "Shop <shop@example.org>"}, {"region", "eu-west-3"}},
       ""},
      {{{"from", "   "}}, json::Value::object(), ""},
      {{{"from", nullptr}, {"region", nullptr}}, json::Value::object(), ""},
      {{{"dailyMessages", 0}}, json::Value{{"dailyMessages", 0}}, ""},
      {{{"region", "us-gov-+1"}}, json::Value{{"region", "us-gov-+1"}}, ""},
      {{{"region", "ap-southeast-255"}}, json::Value{{"region", "ap-southeast-255"}}, ""},
      {{{"region", "EU-WEST-3"}}, std::nullopt, R"("EU-WEST-3" is not an AWS region: `eu-west-3`)"},
      {{{"region", "eu-3"}}, std::nullopt, R"("eu-3" is not an AWS region: `eu-west-3`)"},
      {{{"region", "eu-west-north-3"}},
       std::nullopt,
       R"("eu-west-north-3" is not an AWS region: `eu-west-3`)"},
      {{{"region", "eu-west-256"}},
       std::nullopt,
       R"("eu-west-256" is not an AWS region: `eu-west-3`)"},
      {{{"region", "eu-west-a"}}, std::nullopt, R"("eu-west-a" is not an AWS region: `eu-west-3`)"},
      {{{"region", "eu-west-"}}, std::nullopt, R"("eu-west-" is not an AWS region: `eu-west-3`)"},
      {{{"region", "eu-west-3.evil.org/x"}},
       std::nullopt,
       R"("eu-west-3.evil.org/x" is not an AWS region: `eu-west-3`)"},
      {{{"region", "eu-we\"st-3"}},
       std::nullopt,
       R"("eu-we\"st-3" is not an AWS region: `eu-west-3`)"},
      {{{"from", "nobody"}}, std::nullopt, R"(the sender: "nobody" is not an e-mail address)"},
      {{{"sender", "a@x.org"}}, std::nullopt, "the settings of `mail`: unknown field `sender`"},
      {{{"dailyMessages", -1}}, std::nullopt, "the settings of `mail`: invalid value"},
      {{{"dailyMessages", 1.5}}, std::nullopt, "the settings of `mail`: invalid type"},
  };
  for (const Case& c : cases) {
    auto got = check_settings(c.given);
    if (c.stored) {
      ASSERT_TRUE(got.ok()) << c.given << ": " << got.error().message;
      EXPECT_EQ(json::dump(*got), json::dump(*c.stored)) << c.given;
    } else {
      ASSERT_FALSE(got.ok()) << c.given;
      EXPECT_EQ(got.error().code, Code::invalid_argument);
      EXPECT_EQ(got.error().message.substr(0, c.message.size()), c.message) << c.given;
    }
  }
}

TEST(MailJson, WritesAllNineKeysAndReadsBackLeniently) {
  Mail m = plain();
  m.bcc = {"eve@example.org"};
  m.attachments = {Attached{"a.pdf", "application/pdf", "QUJD"}};
  EXPECT_EQ(json::dump(json::Value(m)),
            R"({"from":null,"to":["ann@example.org"],"cc":[],"bcc":["eve@example.org"],)"
            R"("replyTo":null,"subject":"Hello","text":"Hi","html":null,)"
            R"("attachments":[{"name":"a.pdf","contentType":"application/pdf","data":"QUJD"}]})");
  EXPECT_EQ(json::dump(m.summary()),
            R"({"to":["ann@example.org"],"cc":[],"bcc":["eve@example.org"],"subject":"Hello",)"
            R"("attachments":["a.pdf"]})");

  auto back = json::from_value<Mail>(json::Value(m));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->bcc, m.bcc);
  EXPECT_EQ(back->attachments[0].data, "QUJD");
  EXPECT_FALSE(back->from);

  auto lenient = json::from_value<Mail>(
      json::Value{{"to", {"a@x.org"}}, {"subject", "s"}, {"later", true}, {"text", nullptr}});
  ASSERT_TRUE(lenient.ok()) << lenient.error().text();
  EXPECT_TRUE(lenient->cc.empty());
  EXPECT_FALSE(lenient->text);
  EXPECT_FALSE(json::from_value<Mail>(json::Value{{"to", {"a@x.org"}}}).ok());
}

TEST(MailRefusal, TellsTheOutboxWhatToDo) {
  const std::string keys =
      "SES refused the app's keys (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY): m";
  struct Case {
    std::optional<std::uint16_t> status;
    std::string code;
    Code result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", Code::unavailable, "SES: m"},
      {503, "", Code::unavailable, "SES: m"},
      {500, "MessageRejected", Code::unavailable, "SES: m"},
      {429, "MessageRejected", Code::unavailable, "SES: m"},
      {400, "LimitExceededException", Code::unavailable, "SES: m"},
      {400, "TooManyRequestsException", Code::unavailable, "SES: m"},
      {403, "TooManyRequestsException", Code::unavailable, "SES: m"},
      {403, "MessageRejected", Code::permission_denied, keys},
      {403, "", Code::permission_denied, keys},
      {400, "InvalidClientTokenId", Code::permission_denied, keys},
      {400, "SignatureDoesNotMatch", Code::permission_denied, keys},
      {400, "UnrecognizedClientException", Code::permission_denied, keys},
      {400, "MessageRejected", Code::permission_denied, "SES: m"},
      {400, "SendingPausedException", Code::permission_denied, "SES: m"},
      {400, "AccountSuspendedException", Code::permission_denied, "SES: m"},
      {400, "MailFromDomainNotVerifiedException", Code::permission_denied, "SES: m"},
      {400, "messagerejected", Code::invalid_argument, "SES: m"},
      {400, "", Code::invalid_argument, "SES: m"},
      {200, "", Code::invalid_argument, "SES: m"},
  };
  for (const Case& c : cases) {
    const store::Error e = refusal(aws::SesError{c.code, "m", c.status, false});
    EXPECT_EQ(e.code, c.result) << c.code << " " << c.status.value_or(0);
    EXPECT_EQ(e.message, c.message) << c.code << " " << c.status.value_or(0);
  }
}

}  // namespace
}  // namespace velmo_core::builtins::mail
