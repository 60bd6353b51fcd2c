// The panel's publishing and sharing requests on a served app: through the
// real POST /api/dev/studio where they need no account, and with the
// account and the deploy keys of a loopback console and engine otherwise;
// the questions answered by the fake shell.
#include "desktop/panel/publishing.hpp"

#include "cloud/cloud_fixture.hpp"
#include "core/desktop_fixture.hpp"
#include "velmo_core/store/store.hpp"

namespace desktop::testing {
namespace {

using cloud_testing::CloudAccount;
using cloud_testing::CloudFake;
using cloud_testing::json_reply;
using cloud_testing::MemorySecret;
using Json = velmo_core::json::Value;
using shell::DialogAnswer;

// Answers are button positions: 0 goes ahead and 1 is Cancel, the same 1 that the tests expect as
// default_button.
constexpr DialogAnswer publishing_yes{0};
constexpr DialogAnswer publishing_no{1};

// Runs a desktop with a fake shell and one served app, Shop. Requests take two ways: post, ok and
// failed go through the app's HTTP route, while answered runs a panel function called directly, so
// that the test can hand it the loopback account or the keys kept in memory.
class PublishingTest : public DesktopTest {
 protected:
  void SetUp() override {
    start();
    // The desktop's state may not be there as soon as start returns, and everything below needs
    // it.
    ASSERT_TRUE(eventually([&] { return state_of(*shell_) != nullptr; }));
    id_ = listed_app("shop.velmodb", "Shop");
    auto served = run(desktop().apps->serve(id_));
    ASSERT_TRUE(served) << served.error();
    url_ = served->url;
    auto client = vc::http::Client::make(vc::runtime::shared());
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
    cloud_.console(cloud_.base());
    cloud_.engine();
  }
  // A request through the app's route: its status and body.
  std::pair<int, Json> post(const Json& request) {
    vc::http::Request r;
    r.method = "POST";
    // The served address ends with a slash, so the path is added without one.
    r.url = url_ + "api/dev/studio";
    // The route is called with the studio key of the running desktop, as the panel itself would.
    r.headers = {{"content-type", "application/json"},
                 {"x-velmo-studio", desktop().apps->studio_key()}};
    r.body = request.dump();
    auto sent = run(client_->send(std::move(r)));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
    // EXPECT_TRUE doesn't stop the test, so this return keeps a failed send from being read as an
    // answer. The status is then 0, which ok and failed both report.
    if (!sent) return {};
    // Parsed without exceptions, so a body that isn't JSON fails the caller's comparison instead
    // of ending the test with a throw.
    return {sent->status, Json::parse(sent->body, nullptr, false)};
  }
  Json ok(const Json& request) {
    auto [status, body] = post(request);
    EXPECT_EQ(status, 200) << request.dump() << " -> " << body.dump();
    return body;
  }
  // A refused request answers 412 with its words under error; a body without that key gives an
  // empty string.
  std::string failed(const Json& request) {
    auto [status, body] = post(request);
    EXPECT_EQ(status, 412) << request.dump() << " -> " << body.dump();
    return body.value("error", "");
  }
  // Unwraps the result of a panel function. A failure is marked unless must is false, and a
  // default T is returned either way, so the test goes on and later comparisons show what is
  // missing.
  template <class T>
  T answered(vc::runtime::Task<vc::Result<T, std::string>> task, bool must = true) {
    auto got = run(std::move(task));
    if (must) {
      EXPECT_TRUE(got) << (got ? "" : got.error());
    }
    return got ? *got : T();
  }
  fs::path folder() { return desktop().apps->data_dir(id_); }
  std::string last_question() {
    auto shown = shell_->dialogs();
    // Before any question the answer is empty, since back() on an empty list is undefined.
    if (shown.empty()) return {};
    return std::get<shell::MessageDialog>(shown.back().dialog).text;
  }
  // Inserts straight into the running app's SQLite store, so that there is data to offer. The
  // table tasks comes from the new app's own model.
  void add_record() {
    auto store = run(desktop().apps->running_store(id_));
    ASSERT_TRUE(store);
    auto wrote = store->sqlite().write([](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
      auto s = c.prepare(R"(INSERT INTO "tasks" ("id", "title") VALUES ('t1', 'one'))");
      if (!s.ok()) return vc::err(vc::store::Error::from(s.error()));
      if (auto r = s->run(); !r.ok()) return vc::err(vc::store::Error::from(r.error()));
      return {};
    });
    ASSERT_TRUE(wrote) << wrote.error().message;
  }
  // Asks the app for the same summary text that the panel shows, so the tests need not pin the
  // wording of counts or sizes.
  std::string described() {
    auto summary = run(desktop().apps->data_summary(id_));
    return summary ? summary->describe() : summary.error();
  }
  // Each call makes a new Keys over the same deploy_key_, so a key kept by one publication is
  // there for the next, and a test can look at it or make it refuse.
  server::Keys keys() { return cloud_testing::memory_keys(deploy_key_); }
  static Json command(const std::string& name) { return Json{{"command", name}}; }

  std::string id_;
  std::string url_;
  std::optional<vc::http::Client> client_;
  CloudFake cloud_;
  // Must stay below cloud_, which it is built on: members are made in the order they are declared.
  CloudAccount account_{cloud_, vc::runtime::shared()};
  MemorySecret deploy_key_;
};

TEST_F(PublishingTest, TheRequestsThatNeedNoAccountThroughTheRoute) {
  EXPECT_EQ(ok(command("server")), Json::parse(R"({"server":null,"data":null})"));
  add_record();
  // With records here and no server yet, the data is offered and already ticked. Once a server is
  // saved, the next request gets null for data although the record is still there.
  EXPECT_EQ(ok(command("server")),
            (Json{{"server", nullptr}, {"data", {{"text", described()}, {"selected", true}}}}));
  ASSERT_TRUE(server::save(folder(), {"https://deploy.example.com"}));
  EXPECT_EQ(ok(command("server")),
            Json::parse(R"({"server":{"url":"https://deploy.example.com"},"data":null})"));

  const std::string not_yet = "The app isn't on Velmo Cloud yet: Publish and share puts it there.";
  EXPECT_EQ(failed({{"command", "shareWith"}, {"email", "a@b.example"}, {"roles", {"admin"}}}), not_yet);
  EXPECT_EQ(failed({{"command", "unshare"}, {"email", "a@b.example"}}), not_yet);

  // Declined questions answer null and change nothing; each says what goes.
  shell_->script_answers({publishing_no});
  EXPECT_TRUE(ok({{"command", "publishCloud"}, {"note", "n"}}).is_null());
  const std::string question = last_question();
  EXPECT_EQ(question.rfind("Publish Shop on Velmo Cloud as a new version?\n\nIts first version there:", 0), 0u)
      << question;
  // Publishing sends the app away: Enter is Cancel.
  auto enter = [&] {
    return std::get<shell::MessageDialog>(shell_->dialogs().back().dialog).default_button;
  };
  EXPECT_EQ(enter(), 1u);
  EXPECT_NE(question.find("\n\nIts model, migrations and scripts go there; its data here stay here.\n\n"
                          "Records go online with a first publication only: later ones never "
                          "replace the records online."),
            std::string::npos)
      << question;
  shell_->script_answers({publishing_no});
  // The question shows the address without its outer spaces but with its last slash; the slash
  // goes only when the address is recorded, as PublishingToAServer shows.
  EXPECT_TRUE(ok({{"command", "publishServer"}, {"url", "  https://deploy.example.com/ "},
                  {"withData", true}})
                  .is_null());
  EXPECT_EQ(last_question().rfind("Publish Shop to https://deploy.example.com/ as a new version?", 0), 0u)
      << last_question();
  EXPECT_EQ(enter(), 1u);
  EXPECT_NE(last_question().find("It starts with this computer's data: " + described() +
                                 ". Its users and their roles aren't sent: the server's admins "
                                 "give them.\n\n"),
            std::string::npos)
      << last_question();
  for (const char* name : {"cloud.json", "cloud-published.json", "server-published.json"})
    EXPECT_FALSE(fs::exists(folder() / name)) << name;
  // Through all the refusals and declined questions, nothing has reached the console or the
  // engine.
  EXPECT_TRUE(cloud_.fake.requests().empty());
}

TEST_F(PublishingTest, GeneralAccessIsWrittenIntoTheModel) {
  auto files = run(desktop().apps->definition(id_));
  ASSERT_TRUE(files);
  auto model = Json::parse(files->files.at("app.json"));
  ASSERT_TRUE(model["roles"].is_object() && !model["roles"].empty());
  // Taken from the model instead of written out, so the test holds whatever roles a new app starts
  // with.
  const std::string role = model["roles"].begin().key();

  // A value that isn't text, like this 3, counts as no role: only public ends up in the model.
  EXPECT_TRUE(ok({{"command", "generalAccess"}, {"public", role}, {"signedIn", 3}}).is_null());
  auto after = Json::parse(run(desktop().apps->definition(id_))->files.at("app.json"));
  EXPECT_EQ(after["access"], (Json{{"public", role}}));
  auto view = answered(share_status(shell_, id_, command("share"), account_.account()));
  // The model leaves an unset access out, while the sharing view names it with null.
  EXPECT_EQ(view["access"], (Json{{"signedIn", nullptr}, {"public", role}}));

  // With neither role given, the whole access key goes rather than staying as an empty object.
  EXPECT_TRUE(ok(command("generalAccess")).is_null());
  after = Json::parse(run(desktop().apps->definition(id_))->files.at("app.json"));
  EXPECT_FALSE(after.contains("access"));
  EXPECT_FALSE(failed({{"command", "generalAccess"}, {"public", "no-such-role"}}).empty());
  // Called directly because the route belongs to a served app and can't name an unknown one.
  EXPECT_EQ(run(set_general_access(shell_, "nope", command("generalAccess"))).error(), "no such app");
}

TEST_F(PublishingTest, TheCloudViewOfAnAppNeverPublished) {
  auto signed_out = run(cloud_status(shell_, id_, command("cloud"), account_.account()));
  // Signed out, this view fails as a whole for an app without a link, since it has to list the
  // organizations to publish in. The sharing view instead carries the same words in cloudError.
  EXPECT_EQ(signed_out.error(), "Sign in to Velmo Console first.");
  account_.sign_in();
  auto view = answered(cloud_status(shell_, id_, command("cloud"), account_.account()));
  EXPECT_EQ(view, Json::parse(R"({"link":null,"organizations":[{"id":"org-1","name":"Ann's shop","role":"owner"}],"page":null,"data":null})"));
  add_record();
  view = answered(cloud_status(shell_, id_, command("cloud"), account_.account()));
  EXPECT_EQ(view["data"], (Json{{"text", described()}, {"selected", true}}));
}

TEST_F(PublishingTest, TheCloudViewOfAPublishedAppAsksIt) {
  add_record();
  // The slash in the id is there on purpose: in the page's address it must become %2F, or it would
  // split the path.
  const cloud::Link link{"cloud/app", cloud_.base()};
  ASSERT_TRUE(cloud::save(folder(), link));
  const std::string page = account_.velmo().console() + "/admin/apps/cloud%2Fapp";
  struct Case {
    std::string online;  // the published app's answer; "" signs out
    Json data;
  };
  // Data is offered only when the published app says it holds no records. At version 0 it is
  // ticked; at version 3 it is offered but not ticked; with 12 records, with no count or when
  // signed out, it isn't offered at all.
  const Case cases[] = {
      {R"({"version":0,"records":0})", {{"text", described()}, {"selected", true}}},
      {R"({"version":3,"records":0})", {{"text", described()}, {"selected", false}}},
      {R"({"version":3,"records":12})", nullptr},
      {R"({"version":3})", nullptr},
      {"", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.online);
    if (k.online.empty()) {
      // The kept token belongs to the whole process and is cleared under its lock. The refresh
      // secret must go as well, so that neither is left to sign in with.
      std::lock_guard g(account::ID_TOKEN().lock);
      account::ID_TOKEN().kept.reset();
      account_.refresh.value.reset();
    } else {
      account_.sign_in();
      cloud_.route("GET /api/dev/versions", json_reply(200, k.online));
    }
    // An app that can't be asked is no failure here: the link and its page still come, with no
    // organizations to choose from, since the app already has its place.
    auto view = answered(cloud_status(shell_, id_, command("cloud"), account_.account()));
    EXPECT_EQ(view["link"], cloud::to_json(link));
    EXPECT_EQ(view["organizations"], Json::array());
    EXPECT_EQ(view["page"], page);
    EXPECT_EQ(view["data"], k.data);
  }
}

TEST_F(PublishingTest, TheSharingView) {
  auto view = answered(share_status(shell_, id_, command("share"), account_.account()));
  EXPECT_EQ(view["cloudError"], "Sign in to Velmo Console first.");
  EXPECT_EQ(view["organizations"], Json::array());
  EXPECT_EQ(view["users"], Json::array());
  EXPECT_EQ(view["publishedRoles"], Json::object());
  // Without a link nobody's users are asked for, so only cloudError is set.
  EXPECT_TRUE(view["usersError"].is_null());
  EXPECT_TRUE(view["link"].is_null() && view["page"].is_null() && view["data"].is_null());
  std::vector<std::string> keys;
  // The order of the keys is checked too, not only their presence.
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"link", "page", "organizations", "cloudError", "users",
                                            "publishedRoles", "usersError", "roles", "access",
                                            "data"}));
  EXPECT_FALSE(view["roles"].empty()) << "the new app's roles are offered";

  account_.sign_in();
  ASSERT_TRUE(cloud::save(folder(), cloud::Link{"cloud-app", cloud_.base()}));
  cloud_.route("POST /fns/appUsers",
               json_reply(200, R"({"result":{"users":[{"email":"a@x.test","roles":["admin"],"signedIn":true}],"roles":{"z":"Zed","admin":"Admin"}}})"));
  view = answered(share_status(shell_, id_, command("share"), account_.account()));
  // The answer gave no name, and the view fills it in as null, so each user has the same keys.
  EXPECT_EQ(view["users"], Json::parse(R"([{"email":"a@x.test","name":null,"roles":["admin"],"signedIn":true}])"));
  // The roles were answered with z first and come out sorted by key.
  EXPECT_EQ(view["publishedRoles"].dump(), R"({"admin":"Admin","z":"Zed"})");
  EXPECT_TRUE(view["usersError"].is_null() && view["cloudError"].is_null());
  EXPECT_EQ(view["page"], account_.velmo().console() + "/admin/apps/cloud-app");

  // Users of the wrong type spoil only their part: the view still succeeds and says so in
  // usersError.
  cloud_.route("POST /fns/appUsers", json_reply(200, R"({"result":{"users":"x","roles":{}}})"));
  view = answered(share_status(shell_, id_, command("share"), account_.account()));
  EXPECT_EQ(view["usersError"].get<std::string>().rfind("Velmo Console: appUsers's answer: ", 0), 0u);

  cloud_.route("POST /fns/shareApp", json_reply(200, R"({"result":{"created":true}})"));
  // Entries that aren't text are dropped, so editor, 3, null and viewer leave editor and viewer,
  // and the address is sent in lower case.
  auto shared = answered(share_app(shell_, id_,
                                   {{"command", "shareWith"}, {"email", "Bo@B.example"},
                                    {"roles", {"editor", 3, nullptr, "viewer"}}},
                                   account_.account()));
  EXPECT_EQ(shared, true);
  EXPECT_EQ(cloud_.to("POST", "/fns/shareApp").back().body,
            R"({"data":{"appId":"cloud-app","email":"bo@b.example","roles":["editor","viewer"]}})");
  // A single string isn't a list of roles, so it counts as none picked.
  auto none = run(share_app(shell_, id_, {{"command", "shareWith"}, {"email", "bo@b.example"}, {"roles", "editor"}},
                            account_.account()));
  EXPECT_EQ(none.error(), "Pick a role.");
}

TEST_F(PublishingTest, PublishingOnTheCloudKeepsWhatWasPublished) {
  account_.sign_in();
  add_record();
  shell_->script_answers({publishing_yes});
  auto published = answered(publish_cloud(shell_, id_,
                                          {{"command", "publishCloud"}, {"note", "first"},
                                           {"withData", true}},
                                          account_.account()));
  EXPECT_EQ(published, Json::parse(R"({"version":7,"link":{"app":"cloud-app","url":")" +
                                   cloud_.base() + R"("}})"));
  EXPECT_NE(last_question().find("It starts with this computer's data: " + described() +
                                 ". Its users and their roles aren't sent: on Velmo Cloud, Velmo "
                                 "Console gives them."),
            std::string::npos);
  auto up = cloud_.to("POST", "/api/dev/versions");
  ASSERT_EQ(up.size(), 1u);
  auto body = Json::parse(up[0].body);
  EXPECT_EQ(body["note"], "first");
  // The record goes along because withData was asked for and this is a first publication.
  EXPECT_EQ(body["data"]["tables"]["tasks"].size(), 1u);
  auto files = run(desktop().apps->definition(id_));
  // The record is the dumped definition itself, which the next question compares with to say
  // whether something changed.
  EXPECT_EQ(text_of(folder() / "cloud-published.json"), vc::json::dump(vc::model::to_json(*files)));
  EXPECT_EQ(body["files"], vc::model::to_json(*files)["files"]);

  // Nothing changed since: the next question says so.
  shell_->script_answers({publishing_no});
  EXPECT_TRUE(answered(publish_cloud(shell_, id_, command("publishCloud"), account_.account())).is_null());
  EXPECT_NE(last_question().find("Nothing changed since this computer last published it there."),
            std::string::npos)
      << last_question();
}

TEST_F(PublishingTest, PublishingToAServer) {
  add_record();
  cloud_.engine(1, R"({"version":4})");
  // No key given and none kept: refused after the question.
  shell_->script_answers({publishing_yes});
  // The question comes first and the key is looked for only after a yes, hence exactly one dialog
  // although the request fails.
  auto no_key = run(publish_to_server(shell_, id_,
                                      {{"command", "publishServer"}, {"url", cloud_.base()}}, keys()));
  EXPECT_EQ(no_key.error(), "The server's deploy key: its VELMO_DEPLOY_KEY, which its admin has.");
  EXPECT_EQ(shell_->dialogs().size(), 1u);

  shell_->script_answers({publishing_yes});
  auto done = answered(publish_to_server(shell_, id_,
                                         {{"command", "publishServer"}, {"url", " " + cloud_.base() + "/ "},
                                          {"key", "dk-1"}, {"note", "to mine"}, {"withData", true}},
                                         keys()));
  // Spaces and the last slash are gone from the address, both in this answer and in the server
  // record read below.
  EXPECT_EQ(done, (Json{{"version", 4}, {"url", cloud_.base()}}));
  auto body = Json::parse(cloud_.to("POST", "/api/dev/versions").back().body);
  EXPECT_EQ(body["note"], "to mine");
  EXPECT_EQ(body["data"]["tables"]["tasks"].size(), 1u);
  // The given key is kept after the upload, so later publications can leave it out.
  EXPECT_EQ(deploy_key_.value, "dk-1");
  EXPECT_EQ(ok(command("server")), (Json{{"server", {{"url", cloud_.base()}}}, {"data", nullptr}}));

  // A keychain that fails after the upload: the request fails, the records
  // are written, and the next question says nothing changed.
  deploy_key_.refuse = true;
  // Both records are removed first, so that finding them again proves this publication wrote them
  // even though keeping the key failed.
  fs::remove(folder() / "server.json");
  fs::remove(folder() / "server-published.json");
  shell_->script_answers({publishing_yes});
  auto failed_keep = run(publish_to_server(shell_, id_,
                                           {{"command", "publishServer"}, {"url", cloud_.base()},
                                            {"key", "dk-2"}},
                                           keys()));
  EXPECT_EQ(failed_keep.error(), "the keychain: refused");
  EXPECT_EQ(ok(command("server")), (Json{{"server", {{"url", cloud_.base()}}}, {"data", nullptr}}));
  shell_->script_answers({publishing_no});
  // No key is given here, which does no harm: the question is declined before one is needed.
  EXPECT_TRUE(answered(publish_to_server(shell_, id_,
                                         {{"command", "publishServer"}, {"url", cloud_.base()}}, keys()))
                  .is_null());
  EXPECT_NE(last_question().find("Nothing changed since this computer last published it there."),
            std::string::npos)
      << last_question();
}

}  // namespace
}  // namespace desktop::testing
