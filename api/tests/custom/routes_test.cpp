// Custom block pages and their failure reports, through the app's whole
// router over loopback with a real app file and run log.

#include "api/custom/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "served.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/model/custom.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace api::custom {
namespace {

namespace vc = velmo_core;
using testing::request;

// Each test gets a fresh app in a temporary directory, served over loopback. SetUp rewrites the
// app definition, then starts the server. Tests send raw HTTP through served_ or report(), and
// logged() reads back what the app wrote to the shared log.
class CustomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto text = store_->definition_file("app.json");
    // The read can fail, or succeed with no such file, so both layers are checked before the
    // double dereference below.
    ASSERT_TRUE(text && *text);
    auto doc = vc::json::Value::parse(**text);
    doc["screens"]["board"] = vc::json::Value::parse(R"({"title": "Board", "body": [
      {"id": "chart", "type": "custom", "html": "<p>Hi</p>",
       "allowedHosts": ["cdn.example.com", "other.example.org"]},
      {"id": "plain", "type": "custom", "html": "<p>x</p>"},
      {"id": "note", "type": "text", "content": "Hello"}]})");
    ASSERT_TRUE(store_->set_definition_file("app.json", doc.dump()).ok());
    // The chart block lists two hosts but the store allows just this one, so the page policy has
    // to be the overlap of both lists.
    ASSERT_TRUE(store_->set_allowed_hosts({"cdn.example.com"}).ok());
    Options options;
    options.files = dir_.path() / "files";
    options.policy = std::make_shared<vc::store::Unrestricted>();
    // The app and the fixture share one log object, which lets logged() flush and search the
    // entries the app produced.
    options.logs = logs_;
    app_ = App::from_file(store_, std::move(options));
    served_ = std::make_unique<testing::Served>(runtime_, app_->router());
  }

  // Posts body as JSON with a matching content-length. Text in extra must be whole header lines,
  // each ending in CRLF, because the blank line that closes the headers follows it directly.
  http::test::Answer report(std::string body, std::string extra = {}) {
    std::string r =
        "POST /api/logs/component HTTP/1.1\r\nhost: 127.0.0.1\r\n"
        "content-type: application/json\r\ncontent-length: " +
        std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    return served_->ask(r);
  }

  std::vector<std::string> logged() {
    // Flushing first makes entries still waiting to be written visible to the search.
    logs_->flush();
    auto found = logs_->search(vc::logs::Search{});
    EXPECT_TRUE(found) << found.error();
    std::vector<std::string> out;
    for (const auto& e : *found) {
      // Each entry becomes kind/level/user: message, with a dash when there is no user, as in
      // "component/error/-: custom component `chart`: boom".
      out.push_back(std::string(e.kind().name()) + "/" + std::string(e.level().name()) + "/" +
                    std::string(e.user_id().value_or("-")) + ": " + std::string(e.message()));
    }
    return out;
  }

  // Declaration order matters: the store and log initializers use dir_, and destruction runs in
  // reverse, so the server goes first and the directory last.
  testing::TempDir dir_;
  std::shared_ptr<vc::store::Store> store_ = testing::new_app(dir_.path());
  std::shared_ptr<vc::logs::Logs> logs_ =
      *vc::logs::Logs::open(dir_.path() / "logs", vc::logs::default_cap, 30);
  vc::runtime::Runtime runtime_{vc::runtime::Runtime::Options{2}};
  std::optional<App> app_;
  std::unique_ptr<testing::Served> served_;
};

TEST_F(CustomTest, Pages) {
  auto chart = served_->ask(request("GET", "/__velmo/custom/chart"));
  EXPECT_EQ(chart.status, 200u);
  EXPECT_EQ(chart.headers.first("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(chart.headers.first("cache-control"), "no-store");
  EXPECT_EQ(chart.headers.first("x-content-type-options"), "nosniff");
  const std::string csp(chart.headers.first("content-security-policy").value_or(""));
  // Comparing with the policy built from the one overlapping host pins the whole header, not just
  // the presence of that host.
  EXPECT_EQ(csp, vc::model::custom::policy(std::vector<std::string>{"cdn.example.com"}));
  EXPECT_EQ(csp.find("other.example.org"), std::string::npos);
  EXPECT_NE(chart.body.find("<p>Hi</p>"), std::string::npos);

  // No hosts listed: the policy of a page that reaches no host.
  auto plain = served_->ask(request("GET", "/__velmo/custom/plain"));
  EXPECT_EQ(plain.headers.first("content-security-policy"),
            vc::model::custom::policy(std::vector<std::string>{}));

  // Another type, an unknown id and an invalid model answer alike.
  for (auto target : {"/__velmo/custom/note", "/__velmo/custom/nothing"}) {
    auto none = served_->ask(request("GET", target));
    EXPECT_EQ(none.status, 404u) << target;
    EXPECT_EQ(none.body, "") << target;
  }
  // %ff decodes to a byte that can't occur in UTF-8, so the path is refused as malformed with 400
  // instead of being looked up and missed with 404.
  EXPECT_EQ(served_->ask(request("GET", "/__velmo/custom/%ff")).status, 400u);
  // This replaces the definition the earlier requests depend on, so it has to stay last. The
  // running server answers from the new content without a restart.
  ASSERT_TRUE(store_->set_definition_file("app.json", "{}").ok());
  auto broken = served_->ask(request("GET", "/__velmo/custom/chart"));
  EXPECT_EQ(broken.status, 404u);
  EXPECT_EQ(broken.body, "");
}

TEST_F(CustomTest, Reports) {
  EXPECT_EQ(report(R"({"block": "chart", "message": "boom"})").status, 204u);
  // Exactly 1000 bytes is the longest message kept whole; the log check below expects it
  // unchanged.
  const std::string exact(1000, 'a');
  EXPECT_EQ(report(R"({"block": "chart", "message": ")" + exact + "\"}").status, 204u);
  // 999 ASCII bytes, then a two-byte character across the 1000th byte.
  const std::string over = std::string(999, 'b') + "\xc3\xa9";
  // The body here is an array, so block and message are read by position instead of by name.
  EXPECT_EQ(report(R"(["chart", ")" + over + "\"]").status, 204u);

  struct Case {
    std::string body;
    unsigned status;
    std::string error;  // a part of it
  };
  const Case cases[] = {
      {R"({"block": "note", "message": "m"})", 404,
       R"({"error":"no custom component `note`","code":"not-found"})"},
      {R"({"block": "nothing", "message": "m"})", 404, "no custom component `nothing`"},
      {R"({"block": "chart", "message": "m", "x": 1})", 400, "unknown field `x`"},
      {R"({"block": "chart"})", 400, "missing field `message`"},
      {R"({"block": "chart", "message": 5})", 400, "invalid type"},
      {"", 400, "EOF"},
  };
  for (const auto& c : cases) {
    auto answer = report(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_NE(answer.body.find(c.error), std::string::npos) << c.body << ": " << answer.body;
  }
  // The body is valid, so the 403 can come only from the cross-site header.
  auto cross = report(R"({"block": "chart", "message": "m"})", "sec-fetch-site: cross-site\r\n");
  EXPECT_EQ(cross.status, 403u);
  // Written by hand because report() always sends a JSON content type. Since {} would also fail
  // for its missing fields, the error text is checked to show that the content type was the cause.
  auto text = served_->ask(
      "POST /api/logs/component HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: text/plain\r\n"
      "content-length: 2\r\n\r\n{}");
  EXPECT_EQ(text.status, 400u);
  EXPECT_NE(text.body.find("Expected request with `Content-Type: application/json`"),
            std::string::npos);

  auto seen = logged();
  // Sorting removes any dependence on search order: the run of a's comes first, then "bbb" before
  // "boom".
  std::sort(seen.begin(), seen.end());
  // Three entries match the three 204 answers, which shows that no rejected report was logged.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "component/error/-: custom component `chart`: " + exact);
  // The message is 999 + 2 = 1001 bytes. Cutting at 1000 would split the last character, so the
  // cut falls back to 999, and the note gives the original size.
  EXPECT_EQ(seen[1], "component/error/-: custom component `chart`: " + std::string(999, 'b') +
                         "… (truncated, 1001 bytes)");
  EXPECT_EQ(seen[2], "component/error/-: custom component `chart`: boom");
}

}  // namespace
}  // namespace api::custom
