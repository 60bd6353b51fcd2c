// web.scrape: the settings' check, the body and the page as tables; the call
// end to end with the real client against an HTTPS fake of Firecrawl on
// 127.0.0.1 (the test names mapped to it by the client's resolver), a real
// app file and a real run log. The runtime's clock records the waits asked
// of it and shortens the pause between attempts.

#include "velmo_core/builtins/web.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "store/temp.hpp"
#include "testing/fake_server.hpp"
#include "testing/fake_service.hpp"
#include "velmo_core/builtins/call.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/memory_vault.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::builtins {
namespace {

using json::Value;
using store::Code;
using velmo_testing::FakeServer;
using velmo_testing::Recorded;
using velmo_testing::Reply;

// An address is trimmed, its scheme and host put in lower case and its trailing slashes dropped;
// null or blank text means no address at all, so the key is left out of the result.
TEST(WebSettings, CheckNormalizesOrRefuses) {
  struct Case {
    const char* in;
    const char* out;  // the stored object, or the message's beginning
    bool ok;
  };
  // The array form is accepted because the settings can also be read by position, the first
  // element being the base address. A lone "?" is already a query and is refused, and the message
  // shows the address without it.
  const Case cases[] = {
      {"{}", "{}", true},
      {R"({"baseUrl": null})", "{}", true},
      {R"({"baseUrl": "   "})", "{}", true},
      {R"({"baseUrl": "  HTTPS://Scrape.Example.COM/api///  "})",
       R"({"baseUrl":"https://scrape.example.com/api"})", true},
      {R"(["https://scrape.example.com"])", R"({"baseUrl":"https://scrape.example.com"})", true},
      {R"({"baseUrl": " http://scrape.example.com "})",
       "http://scrape.example.com: a service's address is https://, on a public host name", false},
      {R"({"baseUrl": "https://127.0.0.1:8080"})",
       "https://127.0.0.1:8080: a service's address is a host name, not an IP address", false},
      {R"({"baseUrl": "https://scrape.example.com/?"})",
       "https://scrape.example.com/: a service's address is https://, on a public host name",
       false},
      {R"({"baseUrl": "https://x.example.com", "apiKey": "k"})",
       "the settings of `web`: unknown field `apiKey`", false},
      {R"({"baseUrl": 5})", "the settings of `web`: invalid type", false},
  };
  // Each input is read as JSON first, so what is tested is the check on a value and not the
  // parser.
  for (const Case& c : cases) {
    auto got = web::check_settings(Value::parse(c.in));
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(json::dump(*got), c.out) << c.in;
    } else {
      EXPECT_EQ(got.error().code, Code::invalid_argument);
      // rfind with position 0 can only match at the very start, which makes this a test for a
      // prefix. The reader's errors go on after the part given in the table.
      EXPECT_EQ(got.error().message.rfind(c.out, 0), 0u) << got.error().message;
    }
  }
}

// The page's address is the first text found among `metadata.url`, `metadata.sourceURL` and the
// address asked for. With a url of 5 the sourceURL is taken; with null and 7 neither is text, and
// the asked address stands.
TEST(WebPage, TakesWhatTheAnswerGives) {
  struct Case {
    const char* data;
    const char* page;
  };
  // Each page has the same keys in the same order, with null for what the answer lacks, so a
  // script can read a field without asking whether it is there. The metadata is passed on whole,
  // wrongly typed values included.
  const Case cases[] = {
      {R"({"markdown":"# A","metadata":{"url":"https://a.example/","statusCode":200,"title":"A","creditsUsed":1}})",
       R"({"url":"https://a.example/","status":200,"title":"A","markdown":"# A","html":null,"links":null,"summary":null,"json":null,"metadata":{"url":"https://a.example/","statusCode":200,"title":"A","creditsUsed":1}})"},
      {R"({"metadata":{"sourceURL":"https://src.example/","url":5},"links":["x"],"json":{"n":1}})",
       R"({"url":"https://src.example/","status":null,"title":null,"markdown":null,"html":null,"links":["x"],"summary":null,"json":{"n":1},"metadata":{"sourceURL":"https://src.example/","url":5}})"},
      {R"({"html":"<p>","summary":"s"})",
       R"({"url":"https://asked.example/","status":null,"title":null,"markdown":null,"html":"<p>","links":null,"summary":"s","json":null,"metadata":null})"},
      {R"({"metadata":{"url":null,"sourceURL":7}})",
       R"({"url":"https://asked.example/","status":null,"title":null,"markdown":null,"html":null,"links":null,"summary":null,"json":null,"metadata":{"url":null,"sourceURL":7}})"},
  };
  for (const Case& c : cases) {
    // Comparing the dumped text and not the values checks the order of the keys too.
    EXPECT_EQ(json::dump(web::page_of(Value::parse(c.data), "https://asked.example/")), c.page)
        << c.data;
  }
}

// Covers the JSON sent to the service and the conversion of a script's seconds to whole
// milliseconds.
TEST(WebBody, FormatsAndTimeOut) {
  struct Case {
    const char* request;
    const char* body;
  };
  // Markdown is the default only when neither formats nor a schema are given. A schema becomes a
  // format of its own: alone it replaces the default, and beside given formats it goes last. The
  // address comes from the separate argument, never from the request's own "x".
  const Case cases[] = {
      {R"({"url":"x"})",
       R"({"url":"https://a.example/","formats":["markdown"],"onlyMainContent":true,"timeout":25000})"},
      {R"({"url":"x","schema":{"type":"object"},"onlyMainContent":false})",
       R"({"url":"https://a.example/","formats":[{"type":"json","schema":{"type":"object"}}],"onlyMainContent":false,"timeout":25000})"},
      {R"({"url":"x","formats":["links","html"],"schema":{"type":"object"}})",
       R"({"url":"https://a.example/","formats":["links","html",{"type":"json","schema":{"type":"object"}}],"onlyMainContent":true,"timeout":25000})"},
  };
  for (const Case& c : cases) {
    auto r = json::from_text<web::Request>(c.request);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(web::body(*r, "https://a.example/", 25000), c.body);
  }
  struct Ms {
    double seconds;
    std::int64_t ms;
  };
  // Parts of a millisecond are cut off, not rounded: 24.9999 s is 24999.9 ms and gives 24999, and
  // 1.0004 s gives 1000. The value 1.001 has no exact double, so cutting a slightly low product
  // would lose a millisecond; it has to give 1001.
  for (const Ms& m : {Ms{1, 1000}, Ms{2.5, 2500}, Ms{1.001, 1001}, Ms{24.9999, 24999},
                      Ms{25, 25000}, Ms{1.0004, 1000}}) {
    EXPECT_EQ(web::milliseconds(m.seconds), m.ms) << m.seconds;
  }
}

using velmo_testing::held;

// A successful answer of the service as text. The update replaces whole top-level keys, so a
// `data` in `more` takes the place of the page built here instead of being merged into it.
std::string data_body(std::string markdown = "# Page", Value more = Value::object()) {
  Value r = {{"success", true},
             {"data",
              {{"markdown", markdown},
               {"metadata",
                {{"url", "https://page.example/"}, {"statusCode", 200}, {"creditsUsed", 1}}}}}};
  r.update(more);
  return json::dump(r);
}

// The fake's names: Firecrawl and a mirror of it; the waits of up to 2 s are
// shortened.
class Scraping : public ::testing::Test, protected velmo_testing::FakeService {
 protected:
  Scraping() : FakeService({"fc.test", "mirror.fc.test"}, std::chrono::seconds(2)) {}

  void SetUp() override {
    // open_app gives an empty text on success; anything else is the problem, which the failed
    // comparison then prints.
    ASSERT_EQ(open_app(dir_.path(), "FIRECRAWL_API_KEY", key_), "");
    endpoints_->firecrawl = base("fc.test");
    // The default for tests that set no replies. The last reply of a list is used again for
    // further requests, so this one serves any number of scrapes.
    answer_with({Reply::ok(data_body())});
  }
  void TearDown() override { close(); }

  // Builds a fresh context for each scrape over the fixture's counts and kept answers, as several
  // calls of one run would have. Only the paths are new each time.
  Call call() const {
    return Call{allowed_,   "run1",   std::string("u1"),         store_,
                endpoints_, answers_, std::make_shared<Paths>(), logs_};
  }
  store::Outcome<Value> scrape(const Value& arguments) {
    return scrape_text(json::dump(arguments));
  }
  // Takes the arguments as raw text because some cases can't be built as a Value: an object with
  // `url` twice would lose one of them before it was sent.
  store::Outcome<Value> scrape_text(const std::string& arguments) {
    auto got = runtime::block_on(rt_, held(call().web_scrape(arguments)));
    if (!got) return err(store::Error::internal(got.error().text));
    return std::move(**got);
  }

  velmo_test::TempDir dir_;
  // The run may use only the web service; the counts of its calls are kept here too.
  Allowed allowed_{"read", {BuiltIn::web}};
  Answers answers_;
  // Stored as the app's key, expected in the authorization header, and searched for in the log
  // entries, where it must not appear.
  std::string key_ = "fc-secret-0123456789";
};

// A bad request is refused by web.scrape itself: no request reaches the fake and nothing is
// logged.
TEST_F(Scraping, RefusesABadRequestBeforeAnythingIsSent) {
  struct Case {
    const char* arguments;
    const char* message;  // its beginning
  };
  // Field names and formats are case-sensitive, so `onlyMaincontent` and "Markdown" are refused.
  // An address quoted in a message loses its user, password and query, even when it can't be
  // parsed as a whole, as with the space in "a b.example".
  const Case cases[] = {
      {R"({"url": "https://a.example", "onlyMaincontent": true})",
       "the request: unknown field `onlyMaincontent`"},
      {R"({"formats": []})", "the request: missing field `url`"},
      {R"({"url": "https://a.example", "url": "https://b.example"})",
       "the request: duplicate field `url`"},
      {R"({"url": "https://a.example", "onlyMainContent": "yes"})", "the request: invalid type"},
      {R"({"url": "ftp://a.example/f"})",
       "ftp://a.example/f: web.scrape reads http:// and https:// pages"},
      {R"({"url": "a.example"})", "a.example: "},
      {R"({"url": "ftp://ann:pw@a.example/f?token=t1"})",
       "ftp://a.example/f: web.scrape reads http:// and https:// pages"},
      {R"({"url": "https://ann:pw@a b.example/?token=t1"})", "https://a b.example/: "},
      {R"({"url": "https://a.example", "formats": ["json"]})",
       "\"json\" is not a format of web.scrape: markdown, html, links, summary"},
      {R"({"url": "https://a.example", "formats": ["markdown", "Markdown"]})",
       "\"Markdown\" is not a format of web.scrape: markdown, html, links, summary"},
      {R"({"url": "https://a.example", "schema": "object"})",
       "a schema is a JSON Schema: an object"},
      {R"({"url": "https://a.example", "timeout": 0})", "a timeout is a number of seconds"},
      {R"({"url": "https://a.example", "timeout": -3})", "a timeout is a number of seconds"},
  };
  for (const Case& c : cases) {
    auto got = scrape_text(c.arguments);
    ASSERT_FALSE(got.ok()) << c.arguments;
    EXPECT_EQ(got.error().code, Code::invalid_argument) << got.error().message;
    EXPECT_EQ(got.error().message.rfind(c.message, 0), 0u) << got.error().message;
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(entries().empty());
  // Refused calls are counted as well, so a script can't repeat bad requests without using up its
  // allowance.
  EXPECT_EQ(allowed_.taken("web.scrape"), std::size(cases));
}

// Checks the request as the fake received it, the time limits asked of the clock and the log
// entries.
TEST_F(Scraping, SendsTheBodyAndGivesThePage) {
  struct Case {
    const char* arguments;
    const char* body;
    runtime::Duration timeout;  // of the whole exchange
  };
  // The script's timeout is held between 1 and 25 seconds, 25 being the default, and the exchange
  // gets 3 seconds more so that the service can report its own timeout first. So 30 sends 25000
  // and waits 28 s, 2.5 sends 2500 and waits 5.5 s, and 0.5 is raised to 1000 and waits 4 s. A
  // null schema counts as none.
  const Case cases[] = {
      {R"({"url": "HTTPS://Page.Example"})",
       R"({"url":"https://page.example/","formats":["markdown"],"onlyMainContent":true,"timeout":25000})",
       std::chrono::seconds(28)},
      {R"({"url": "https://page.example/a", "formats": ["html", "links"], "onlyMainContent": false, "timeout": 30})",
       R"({"url":"https://page.example/a","formats":["html","links"],"onlyMainContent":false,"timeout":25000})",
       std::chrono::seconds(28)},
      {R"({"url": "http://page.example/b", "schema": {"type": "object"}, "timeout": 2.5})",
       R"({"url":"http://page.example/b","formats":[{"type":"json","schema":{"type":"object"}}],"onlyMainContent":true,"timeout":2500})",
       std::chrono::milliseconds(5500)},
      {R"({"url": "https://page.example/c", "timeout": 0.5, "schema": null})",
       R"({"url":"https://page.example/c","formats":["markdown"],"onlyMainContent":true,"timeout":1000})",
       std::chrono::seconds(4)},
  };
  for (const Case& c : cases) {
    // Marks the waits asked for so far. The first two cases both expect 28 s, and without the mark
    // the second could pass on the first one's wait.
    const std::size_t before = clock_->asked().size();
    auto got = scrape(Value::parse(c.arguments));
    ASSERT_TRUE(got.ok()) << c.arguments << ": " << got.error().message;
    EXPECT_EQ((*got)["markdown"], "# Page");
    const Recorded r = requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v2/scrape");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("authorization"), "Bearer " + key_);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const auto asked = clock_->asked();
    // The exchange asks the clock for other waits too, so the expected one is searched for among
    // the new ones instead of being taken from a fixed place.
    EXPECT_NE(std::find(asked.begin() + before, asked.end(), c.timeout), asked.end())
        << c.arguments;
  }
  auto log = entries();
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0].level(), logs::Level::info);
  // The message names only the page's host and status; the address is in the details.
  EXPECT_EQ(log[0].message(), "web.scrape page.example 200");
  const Value d = log[0].details();
  EXPECT_EQ(d["function"], "web.scrape");
  EXPECT_EQ(d["url"], "https://page.example/");
  EXPECT_EQ(d["status"], 200);
  // Status and credits come from the answer's metadata, `statusCode` and `creditsUsed`, as
  // data_body sets them.
  EXPECT_EQ(d["credits"], 1);
  EXPECT_TRUE(d["durationMs"].is_number());
}

TEST_F(Scraping, LogsThePageWithoutCredentialsOrQuery) {
  auto got = scrape(Value::parse(R"({"url": "https://ann:pw@page.example/q?token=t1#top"})"));
  ASSERT_TRUE(got.ok()) << got.error().message;
  // Firecrawl reads the page the script named; the run log keeps less.
  EXPECT_NE(requests().back().body.find("https://ann:pw@page.example/q?token=t1#top"),
            std::string::npos);
  auto log = entries();
  ASSERT_EQ(log.size(), 1u);
  // The user, the password, the query and the fragment are all cut from the logged address.
  EXPECT_EQ(log[0].details()["url"], "https://page.example/q");
  // Searches the details as a whole, since the token could also have been kept in a field other
  // than `url`.
  EXPECT_EQ(std::string(log[0].details_text()).find("t1"), std::string::npos);
}

// Another attempt is made after 429 and 503, after a cut connection and after a 200 without a
// readable page. The other refusals in the table are final, because the same request would meet
// the same answer.
TEST_F(Scraping, TriesOnceMoreWhenUnavailable) {
  struct Case {
    std::vector<Reply> replies;
    std::size_t attempts;
    Code code;  // internal for a success
    std::string message;
  };
  // The message quotes the answer's `error` text or, failing that, the whole body, as for "no json
  // here". A 200 counts as a success only with data in it: {"success":true} alone is tried again
  // and then reported. Where the answer repeats the key, the message has [secret] in its place.
  const Case cases[] = {
      {{Reply{503, {}, R"({"error":"down"})"}, Reply::ok(data_body())}, 2, Code::internal, ""},
      {{Reply{429, {}, R"({"error":"slow down"})"}},
       2,
       Code::unavailable,
       "Firecrawl is unavailable (429): slow down"},
      {{Reply{401, {}, R"({"error":"bad key )" + key_ + R"("})"}},
       1,
       Code::permission_denied,
       "Firecrawl refused the app's key (FIRECRAWL_API_KEY): bad key [secret]"},
      {{Reply::ok(R"({"success":false,"error":"blocked","data":{}})")},
       2,
       Code::unavailable,
       "Firecrawl couldn't read the page: blocked"},
      {{Reply::ok(R"({"success":true})")},
       2,
       Code::unavailable,
       R"(Firecrawl couldn't read the page: {"success":true})"},
      {{Reply{400, {}, "no json here"}},
       1,
       Code::invalid_argument,
       "Firecrawl refused the request: no json here"},
      {{Reply{422, {}, R"({"error":"bad"})"}},
       1,
       Code::invalid_argument,
       "Firecrawl refused the request: bad"},
      {{Reply{402, {}, R"({"error":"pay"})"}},
       1,
       Code::resource_exhausted,
       "Firecrawl: the account has no credits left: pay"},
      {{Reply{404, {}, R"({"error":"gone"})"}}, 1, Code::not_found, "Firecrawl: gone"},
      {{Reply::with(Reply::Act::cut)}, 2, Code::unavailable, "Firecrawl didn't answer: "},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A list with a single reply gives it to both attempts; the first case has two, so its second
    // attempt succeeds.
    answer_with(c.replies);
    const std::size_t before = requests().size();
    // Only the short waits are counted, which leaves out the time limits of the exchanges.
    const std::size_t pauses = clock_->short_ones().size();
    // A new address for each case: a page kept from an earlier one would otherwise be answered
    // without a request.
    auto got = scrape({{"url", "https://page.example/" + std::to_string(i++)}});
    EXPECT_EQ(requests().size() - before, c.attempts) << c.message;
    const auto waits = clock_->short_ones();
    // The pause stands between attempts and not after the last one, so one attempt has none and
    // two have one.
    EXPECT_EQ(waits.size() - pauses, c.attempts - 1) << c.message;
    if (c.attempts == 2) {
      // The wait asked for is a full second; the test's clock only shortens the actual sleep.
      EXPECT_EQ(waits.back(), std::chrono::seconds(1));
    }
    if (c.code == Code::internal) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().code, c.code) << got.error().message;
    EXPECT_EQ(got.error().message.rfind(c.message, 0), 0u) << got.error().message;
  }
  // One entry a call, after its attempts; the key nowhere.
  auto log = entries();
  // A call with two attempts still writes one entry, so the log is as long as the table.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0].level(), logs::Level::info);
  EXPECT_EQ(log[1].level(), logs::Level::warning);
  EXPECT_EQ(log[1].message(), "web.scrape page.example: Firecrawl is unavailable (429): slow down");
  EXPECT_EQ(log[1].details()["code"], "unavailable");
  // This includes the entry of the 401 case, whose answer carried the key in its error text.
  for (const auto& e : log) {
    EXPECT_EQ(std::string(e.message()).find(key_), std::string::npos);
    EXPECT_EQ(std::string(e.details_text()).find(key_), std::string::npos);
  }
}

// The limit holds for the whole body as received, envelope included, not for the markdown alone.
TEST_F(Scraping, CapsTheAnswerAtFiveMegabytes) {
  // A whole answer of exactly 5 MiB, then one byte more.
  const std::string head = R"({"success":true,"data":{"markdown":")";
  const std::string tail = R"("}})";
  // 5 MiB is 5 * 1024 * 1024 = 5,242,880 bytes. The head takes 36 and the tail 3, which leaves
  // 5,242,841 for the markdown.
  const std::size_t room = 5'242'880 - head.size() - tail.size();
  answer_with({Reply::ok(head + std::string(room, 'm') + tail)});
  auto exact = scrape({{"url", "https://page.example/exact"}});
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  // get_ref reads the string in place, without a copy of some five megabytes just to learn its
  // length.
  EXPECT_EQ((*exact)["markdown"].get_ref<const std::string&>().size(), room);

  answer_with({Reply::ok(head + std::string(room + 1, 'm') + tail)});
  const std::size_t before = requests().size();
  auto over = scrape({{"url", "https://page.example/over"}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, Code::invalid_argument);
  EXPECT_EQ(over.error().message,
            "the page is larger than 5 MB as Firecrawl gives it: ask for fewer formats");
  // An answer that is too large is not asked for again, as a second attempt would bring the same
  // page.
  EXPECT_EQ(requests().size() - before, 1u);
}

TEST_F(Scraping, KeepsPagesForTheRun) {
  ASSERT_TRUE(scrape({{"url", "https://page.example/"}}).ok());
  ASSERT_TRUE(scrape({{"url", "https://PAGE.example"}}).ok());
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(allowed_.taken("web.scrape"), 2u);
}

TEST_F(Scraping, ChoosesAndChecksTheBaseAddress) {
  // The endpoints' own base as it is, a trailing "/" included.
  endpoints_->firecrawl = base("fc.test") + "/";
  ASSERT_TRUE(scrape({{"url", "https://page.example/1"}}).ok());
  // The path is simply appended to this base, so its trailing slash and the path's own both stay.
  EXPECT_EQ(requests().back().target, "//v2/scrape");

  // The admin's base, when the settings give one.
  ASSERT_TRUE(
      store_->set_service_settings("web", {{"baseUrl", base("mirror.fc.test") + "/fc"}}).ok());
  // The stored settings are read at each call and come before the endpoints' base, so the change
  // takes effect without a new run. The base's own path, /fc, stays in front of the service's.
  ASSERT_TRUE(scrape({{"url", "https://page.example/2"}}).ok());
  EXPECT_EQ(requests().back().target, "/fc/v2/scrape");
  // Only the beginning is compared, because the fake's port follows the name.
  EXPECT_EQ(requests().back().header("host").rfind("mirror.fc.test", 0), 0u);

  // A stored base that never passed the settings' check carries the key
  // nowhere.
  const std::size_t before = requests().size();
  // Goes on from the addresses used above, so no kept page can answer in place of a check.
  int i = 3;
  // An IP address, a name that isn't public and plain http: one for each of the rules an address
  // has to meet.
  for (const std::string& stored :
       {"https://127.0.0.1:" + std::to_string(server_.https_port()),
        "https://localhost:" + std::to_string(server_.https_port()),
        "http://mirror.fc.test:" + std::to_string(server_.http_port())}) {
    // The store takes these values unchecked, so the scrape has to check the base again before it
    // uses it.
    ASSERT_TRUE(store_->set_service_settings("web", {{"baseUrl", stored}}).ok());
    auto got = scrape({{"url", "https://page.example/" + std::to_string(i++)}});
    ASSERT_FALSE(got.ok()) << stored;
    // Internal and not invalid argument: the script's request was in order, and the settings are
    // at fault.
    EXPECT_EQ(got.error().code, Code::internal);
    EXPECT_EQ(got.error().message.rfind("the settings of `web`: " + stored + ": ", 0), 0u)
        << got.error().message;
  }
  EXPECT_EQ(requests().size(), before);

  // Both fields are wrong here, and the unknown one is reported: the object is read as a whole
  // before its address is looked at.
  ASSERT_TRUE(store_->set_service_settings("web", {{"baseUrl", "x"}, {"more", 1}}).ok());
  auto unreadable = scrape({{"url", "https://page.example/9"}});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().code, Code::internal);
  EXPECT_EQ(unreadable.error().message.rfind("the settings of `web`: unknown field `more`", 0), 0u)
      << unreadable.error().message;

  // Without the key nothing is asked.
  ASSERT_TRUE(store_->set_secret("FIRECRAWL_API_KEY", std::nullopt).ok());
  // The unreadable settings from above are still stored, yet the error is about the key. So the
  // key is looked up before the settings are read, and changing that order would turn this code
  // into internal.
  auto keyless = scrape({{"url", "https://page.example/10"}});
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(keyless.error().code, Code::failed_precondition);
}

}  // namespace
}  // namespace velmo_core::builtins
