// The data request context on a real app file: the cross-site rule, the
// model check, test users, the sign-in caller, and the store work's
// failures in the run log.

#include "api/data/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/signin/caller.hpp"
#include "served.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace api::data {
namespace {

namespace vc = velmo_core;

using testing::Enforcing;

// Names and values are added exactly as written and in the order given, so a table row can also
// check how a lookup treats letter case.
http::Headers headers(std::vector<std::pair<std::string, std::string>> fields) {
  http::Headers out;
  for (auto& [name, value] : fields) out.add(name, value);
  return out;
}

// When `sec-fetch-site` is present it decides alone: only `same-origin` passes, so a foreign
// `origin` beside it changes nothing and `none` counts as cross-site. Without it, `origin` is
// compared with `host`, where http or https both match but another port does not. With neither
// header the request is not cross-site.
TEST(CrossSiteTest, Rule) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool cross;
  };
  // The row with capitals expects true: the header name is found whatever its case, while its
  // value has to match exactly. Had the name been missed, the row would have no `origin` either
  // and would give false.
  const Case cases[] = {
      {{}, false},
      {{{"sec-fetch-site", "same-origin"}, {"origin", "https://evil.example"}}, false},
      {{{"sec-fetch-site", "same-site"}}, true},
      {{{"sec-fetch-site", "none"}}, true},
      {{{"sec-fetch-site", "cross-site"}, {"origin", "http://127.0.0.1:80"}}, true},
      {{{"Sec-Fetch-Site", "Same-Origin"}}, true},
      {{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}}, false},
      {{{"host", "127.0.0.1:8080"}, {"origin", "https://127.0.0.1:8080"}}, false},
      {{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:9090"}}, true},
      {{{"host", "127.0.0.1:8080"}, {"origin", "null"}}, true},
      {{{"host", "127.0.0.1:8080"}, {"origin", ""}}, true},
      {{{"origin", "http://"}}, false},  // no Host: the empty host
      {{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080\x01"}}, false},
      {{{"host", "a"}, {"origin", "ftp://a"}}, true},
  };
  for (const auto& c : cases) {
    // The last field's value labels a failing row. The row without fields has no last element to
    // read, so it is labelled "-".
    EXPECT_EQ(cross_site(headers(c.fields)), c.cross)
        << (c.fields.empty() ? "-" : c.fields.back().second);
  }
}

TEST(RecordBodyTest, ObjectsOnly) {
  EXPECT_TRUE(record(vc::json::Value::object()));
  auto array = record(vc::json::Value::array());
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().code, vc::store::Code::invalid_argument);
  EXPECT_EQ(array.error().message, "the body must be a JSON object: the record's fields");
  // A body that failed to parse comes in as a rejection instead of a value, and its text becomes
  // the error message unchanged.
  auto refused = record(vc::err(http::Rejection{http::Rejection::Kind::syntax, 400, "bad"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "bad");
}

// Each test gets its own directory, app file and run log. `dir_` has to stay the first member:
// `store_` and `logs_` are initialised from its path, and since members are destroyed in reverse
// order, the directory goes after both.
class RequestTest : public ::testing::Test {
 protected:
  // The added roles grant no tables, because these tests look at which role names a caller ends up
  // with and not at what the roles allow. `robot` is marked `scriptsOnly`, which makes it a
  // defined role that people can't hold.
  void SetUp() override {
    auto text = store_->definition_file("app.json");
    // The result has two layers, the read itself and the text inside it. Both must hold before the
    // double dereference below.
    ASSERT_TRUE(text && *text);
    auto doc = vc::json::Value::parse(**text);
    doc["roles"]["staff"] = {{"tables", vc::json::Value::object()}};
    doc["roles"]["clerk"] = {{"tables", vc::json::Value::object()}};
    doc["roles"]["robot"] = {{"scriptsOnly", true}, {"tables", vc::json::Value::object()}};
    ASSERT_TRUE(store_->set_definition_file("app.json", doc.dump()).ok());
  }

  // Apps made here share the fixture's store and log and differ only in policy and sign-in.
  // Leaving `managed` out means no identities at all, which is not the same as false: false reads
  // sign-in cookies but takes roles from the store, true takes them from the token.
  App make(bool developer, std::optional<bool> managed = std::nullopt) {
    Options options;
    options.files = dir_.path() / "files";
    if (developer) {
      options.policy = std::make_shared<vc::store::Unrestricted>();
    } else {
      options.policy = std::make_shared<Enforcing>();
    }
    options.logs = logs_;
    if (managed) options.identities = sign_in_.identities(*managed);
    return App::from_file(store_, std::move(options));
  }

  // The outer result only says whether the task finished on the runtime, and that is expected
  // here. The inner one, a Request or a store error, goes back to the test.
  vc::store::Outcome<Request> create(const App& app,
                                     std::vector<std::pair<std::string, std::string>> fields) {
    auto done = vc::runtime::block_on(runtime_, Request::create(app.state(), headers(fields)));
    EXPECT_TRUE(done) << done.error().text;
    return std::move(*done);
  }

  // A negative `lasts` gives a token that has already expired. An `audience` makes it a token for
  // another app.
  std::string token(std::string_view subject, std::vector<std::string> roles,
                    std::int64_t lasts = 3600, std::optional<std::string> audience = {}) {
    return sign_in_.user(subject, std::move(roles), lasts, std::move(audience));
  }

  // `std::get` throws if the current model is a failure, so this is only for tests whose app
  // definition is valid.
  std::shared_ptr<const vc::model::Model> model() {
    auto current = make(true)->models.current();
    return std::get<std::shared_ptr<const vc::model::Model>>(current);
  }

  testing::TempDir dir_;
  testing::SignIn sign_in_;
  std::shared_ptr<vc::store::Store> store_ = testing::new_app(dir_.path());
  std::shared_ptr<vc::logs::Logs> logs_ =
      *vc::logs::Logs::open(dir_.path() / "logs", vc::logs::default_cap, 30);
  vc::runtime::Runtime runtime_{vc::runtime::Runtime::Options{2}};
};

// Each request here breaks more than one rule or meets a broken app, so the error code shows which
// check ran first: cross-site, then the policy's refusal of `X-Velmo-As`, then the model, then the
// parsing of that header.
TEST_F(RequestTest, RefusalsInOrder) {
  auto developer = make(true);
  auto cross = create(developer, {{"sec-fetch-site", "cross-site"}});
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().code, vc::store::Code::permission_denied);
  EXPECT_EQ(cross.error().message, "other sites' pages can't reach this app's data");

  // A test user on a server that enforces its roles, even when not JSON.
  auto enforcing = make(false);
  // The value is not JSON. Getting `permission_denied` and not `invalid_argument` shows that the
  // policy is checked before the header is parsed.
  auto as = create(enforcing, {{"x-velmo-as", "not json"}});
  ASSERT_FALSE(as);
  EXPECT_EQ(as.error().code, vc::store::Code::permission_denied);
  EXPECT_EQ(as.error().message, "`X-Velmo-As` is the developer's: this server enforces its roles");

  struct Case {
    std::string value;
    std::string part;
  };
  // The four values are a missing key, an unknown key, text that is cut off and a wrong type. Only
  // a part of the parser's message is compared, after the fixed prefix.
  for (const Case& c : {Case{"{}", "missing field `id`"}, Case{R"({"id":"u","x":1})", "`x`"},
                        Case{"[", "EOF"}, Case{R"({"id":5})", "invalid type"}}) {
    auto bad = create(developer, {{"x-velmo-as", c.value}});
    ASSERT_FALSE(bad) << c.value;
    EXPECT_EQ(bad.error().code, vc::store::Code::invalid_argument);
    EXPECT_TRUE(bad.error().message.starts_with("`X-Velmo-As`: ")) << bad.error().message;
    EXPECT_NE(bad.error().message.find(c.part), std::string::npos) << bad.error().message;
  }

  // A broken definition: cross-site still refused first; a same-site request
  // gets the model's failure before the test user is read.
  ASSERT_TRUE(store_->set_definition_file("app.json", R"({"format": 1, "app": 3})").ok());
  auto broken = make(true);
  EXPECT_EQ(create(broken, {{"sec-fetch-site", "none"}}).error().code,
            vc::store::Code::permission_denied);
  // With a valid model `{}` fails as `invalid_argument` for its missing `id`, as above. Here the
  // model's failure has to win.
  auto invalid = create(broken, {{"x-velmo-as", "{}"}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, vc::store::Code::failed_precondition);
  EXPECT_TRUE(invalid.error().message.starts_with("the app's model (app.json) is not valid: "));
}

TEST_F(RequestTest, TestUsersAndSignedInCallers) {
  auto m = model();
  // `u1` holds `staff` in the store only. The cases below name other roles in the header or the
  // token, so the result shows which source was used.
  ASSERT_TRUE(store_->assign(*m, std::nullopt, "u1", "staff"));
  auto developer = make(true);

  // The header gives no `roles`, so the store's assignment applies. The request is also put under
  // an enforcing policy, although the server itself is unrestricted.
  auto assigned = create(developer, {{"x-velmo-as", R"({"id":"u1","name":"Ann"})"}});
  ASSERT_TRUE(assigned) << assigned.error().message;
  EXPECT_EQ(assigned->caller.roles, std::vector<std::string>{"staff"});
  EXPECT_TRUE(assigned->caller.test_user);
  EXPECT_EQ(assigned->caller.user->name, std::optional<std::string>("Ann"));
  EXPECT_FALSE(assigned->policy->developer());
  EXPECT_EQ(assigned->via, vc::store::Via::api);

  // An empty list is still a list: it replaces the `staff` assignment and leaves the test user
  // without roles.
  auto none = create(developer, {{"x-velmo-as", R"({"id":"u1","roles":[]})"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->caller.roles.empty());
  // Roles named for a test user are kept as given, even `x`, which the model doesn't define.
  auto named = create(developer, {{"x-velmo-as", R"({"id":"u9","roles":["clerk","x"]})"}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->caller.roles, (std::vector<std::string>{"clerk", "x"}));

  // No sign-in set-up: anonymous, under the server's policy.
  auto anonymous = create(developer, {});
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->caller.user);
  EXPECT_TRUE(anonymous->policy->developer());

  // Managed: the token's roles the model defines for people, in order.
  auto managed = make(false, true);
  // `ghost` is not in the model and `robot` is for scripts only, so of the four roles `staff` and
  // `clerk` remain, in the token's order.
  auto cookie = "velmo_identity=" + token("u2", {"staff", "ghost", "robot", "clerk"});
  auto by_token = create(managed, {{"cookie", cookie}});
  ASSERT_TRUE(by_token) << by_token.error().message;
  EXPECT_EQ(by_token->caller.roles, (std::vector<std::string>{"staff", "clerk"}));
  EXPECT_EQ(by_token->caller.user->id, "u2");

  // Not managed: the store's assignments, never the token's roles.
  auto own = make(false, false);
  auto u1 = create(own, {{"cookie", "velmo_identity=" + token("u1", {"clerk"})}});
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->caller.roles, std::vector<std::string>{"staff"});
  // `u3` has no assignment and the token's `clerk` is ignored. The caller is still a known user,
  // only one without roles.
  auto u3 = create(own, {{"cookie", "velmo_identity=" + token("u3", {"clerk"})}});
  ASSERT_TRUE(u3);
  EXPECT_TRUE(u3->caller.roles.empty());
  EXPECT_EQ(u3->caller.user->id, "u3");

  // Expired: refused; another app's or a tampered one: anonymous.
  auto expired = create(own, {{"cookie", "velmo_identity=" + token("u1", {}, -120)}});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, vc::store::Code::unauthenticated);
  EXPECT_EQ(expired.error().message, "your sign-in has expired: sign in again");
  for (const auto& value : {token("u1", {}, 3600, "other"), std::string("x.y.z"), std::string()}) {
    auto foreign = create(own, {{"cookie", "velmo_identity=" + value}});
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign->caller.user);
  }
}

TEST_F(RequestTest, RunLogsPermissionAndDatabaseFailures) {
  auto app = make(true);
  struct Case {
    vc::store::Code code;
    std::string message;
    bool logged;
  };
  // Conflicts and missing records are ordinary answers and leave no entry in the run log. Refused
  // permissions and failures of the database do.
  const Case cases[] = {
      {vc::store::Code::conflict, "taken", false},
      {vc::store::Code::not_found, "gone", false},
      {vc::store::Code::permission_denied, "you can't", true},
      {vc::store::Code::internal, "disk", true},
      {vc::store::Code::unavailable, "busy", true},
  };
  for (const auto& c : cases) {
    auto request = create(app, {{"x-velmo-as", R"({"id":"u7"})"}});
    ASSERT_TRUE(request);
    auto work = [&c](vc::store::Store&, const vc::store::Actor& actor) -> vc::store::Outcome<int> {
      EXPECT_TRUE(actor.caller.test_user);
      return vc::err(vc::store::Error(c.code, c.message));
    };
    // `run` is called on a moved request, so a request serves one piece of work and each pass
    // creates its own. The lambda refers to `c`, which outlives the call because `block_on` waits
    // for the result.
    auto done = vc::runtime::block_on(runtime_, std::move(*request).run(work));
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().code, c.code);
  }
  auto ok = create(app, {});
  ASSERT_TRUE(ok);
  auto read = [](vc::store::Store& store, const vc::store::Actor&) -> vc::store::Outcome<bool> {
    return store.caller(std::nullopt).ok();
  };
  auto got = vc::runtime::block_on(runtime_, std::move(*ok).run(read));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(**got);

  // Flush before searching, so that entries still on their way to the log are found.
  logs_->flush();
  auto found = logs_->search(vc::logs::Search{});
  ASSERT_TRUE(found) << found.error();
  std::vector<std::string> seen;
  for (const auto& e : *found) {
    seen.push_back(std::string(e.level().name()) + " " + std::string(e.kind().name()) + " " +
                   std::string(e.message()) + " " + std::string(e.user_id().value_or("-")));
  }
  std::sort(seen.begin(), seen.end());
  // Five failures give three entries: the refusal is a warning, while `internal` and `unavailable`
  // both become `db_error` errors. The successful read adds none. Sorting first keeps the
  // comparison independent of the order the log returns.
  EXPECT_EQ(seen, (std::vector<std::string>{"error db_error busy u7", "error db_error disk u7",
                                            "warning permission_denied you can't u7"}));
}

TEST(SigninTest, CookieValueAndAdminTokens) {
  struct Case {
    std::optional<std::string> host;
    bool secure;
  };
  // `Secure` is left out for `localhost`, the IPv4 loopback address and names ending in
  // `.localhost`, with or without a port. The match is exact, so capitals, the IPv6 loopback
  // address, `xlocalhost` and a missing `host` all get `Secure`.
  const Case cases[] = {
      {"localhost:5173", false},
      {"127.0.0.1:80", false},
      {"app.localhost", false},
      {"localhost", false},
      {"LOCALHOST:1", true},
      {"[::1]:8080", true},
      {std::nullopt, true},
      {"example.com", true},
      {".localhost", false},
      {"xlocalhost", true},
      {"evil.example.localhost:9", false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (c.host) h.add("host", *c.host);
    auto value = signin::cookie_value(h, "T", 3600);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value,
              std::string("velmo_identity=T; Path=/; HttpOnly; SameSite=Lax; Max-Age=3600") +
                  (c.secure ? "; Secure" : ""))
        << c.host.value_or("-");
  }
  http::Headers plain;
  plain.add("host", "x.org");
  // A negative lifetime is written as `Max-Age=0`, which together with the empty value makes the
  // browser drop the cookie.
  EXPECT_EQ(signin::cookie_value(plain, "", -5),
            "velmo_identity=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
  // A line break would end the header and begin another one, so such a value gives no cookie.
  // Bytes outside ASCII are accepted.
  EXPECT_FALSE(signin::cookie_value(plain, "a\r\nSet-Cookie: b", 1));
  EXPECT_TRUE(signin::cookie_value(plain, "caf\xc3\xa9", 1));

  vc::runtime::Runtime runtime(vc::runtime::Runtime::Options{1});
  testing::TempDir dir;
  auto store = testing::new_app(dir.path());
  Options options;
  options.files = dir.path() / "files";
  options.policy = std::make_shared<vc::store::Unrestricted>();
  // `bare` is built before `identities` is set, so that is the only option in which it differs
  // from `with`.
  auto bare = App::from_file(store, options);
  testing::SignIn sign_in;
  options.identities = sign_in.identities();
  auto with = App::from_file(store, options);

  auto admin = [&](vc::json::Value claims) { return sign_in.admin(std::move(claims)); };
  auto bearer = [](std::string value) {
    http::Headers h;
    h.add("authorization", value);
    return h;
  };
  // These three carry no bearer token at all and give an empty result, not a refusal: no header, a
  // scheme in lower case, and a scheme with nothing after it.
  EXPECT_FALSE(signin::admin_token(*with.state(), http::Headers{}));
  EXPECT_FALSE(signin::admin_token(*with.state(), bearer("bearer " + admin(nullptr))));
  EXPECT_FALSE(signin::admin_token(*with.state(), bearer("Bearer")));
  // The outer value says whether a token was sent, the inner one whether it was accepted. A server
  // without identities refuses any token that reaches it here, with its own message.
  auto refused = signin::admin_token(*bare.state(), bearer("Bearer x"));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "this app's server takes no token");
  auto taken = signin::admin_token(*with.state(), bearer("Bearer " + admin(nullptr)));
  ASSERT_TRUE(taken && *taken) << (taken ? taken->error() : "none");
  EXPECT_EQ((*taken)->subject, "maker");
  // A user's token is no admin token.
  auto user = signin::admin_token(*with.state(), bearer("Bearer " + sign_in.user("u1")));
  ASSERT_TRUE(user);
  EXPECT_FALSE(*user);

  // The claim has to be the JSON value true: the text "true" and the number 1 don't count. On
  // `bare` even a true claim gives false, since the token itself is refused.
  EXPECT_TRUE(signin::admin_token_says(*with.state(), bearer("Bearer " + admin({{"owner", true}})),
                                       "owner"));
  EXPECT_FALSE(signin::admin_token_says(*with.state(),
                                        bearer("Bearer " + admin({{"owner", "true"}})), "owner"));
  EXPECT_FALSE(
      signin::admin_token_says(*with.state(), bearer("Bearer " + admin({{"owner", 1}})), "owner"));
  EXPECT_FALSE(signin::admin_token_says(*bare.state(), bearer("Bearer " + admin({{"owner", true}})),
                                        "owner"));
}

}  // namespace
}  // namespace api::data
