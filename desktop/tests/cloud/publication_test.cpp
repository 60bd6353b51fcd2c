// A publication on Velmo Cloud after its confirmation, through its states:
// first, made but not served, published, gone from the console.
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "desktop/cloud/cloud.hpp"

namespace desktop_cloud_publication_test {

using namespace desktop::cloud_testing;
namespace dc = desktop::cloud;

// The console and the app's engine are one fake here: the console is told to give cloud_.base() as
// the address of a new app, so the upload comes back to the same request log and cloud_.to can
// find both sides' calls.
class CloudPublication : public CloudTest {
 protected:
  CloudPublication() {
    cloud_.console(cloud_.base());
    cloud_.engine();
  }
  // Built anew for each call, because publish consumes its argument. The progress callback writes
  // to told_ through this, so a publication must not outlive the test.
  dc::Publication publication() {
    dc::Publication p;
    p.folder = folder_;
    p.files = {{"app.json", R"({"format":1,"name":"Shop"})"}};
    p.name = "Shop";
    p.note = "the note";
    p.progress = [this](const std::string& t) { told_.push_back(t); };
    // Short enough for an address that never answers to fail within a fraction of a second: 200 ms
    // at 40 ms apart leaves room for about five tries.
    p.wait_limit = std::chrono::milliseconds(200);
    p.wait_interval = std::chrono::milliseconds(40);
    return p;
  }
  vc::Result<dc::Published, std::string> publish(dc::Publication p) {
    return run(dc::publish(account_.account(), std::move(p)));
  }
  // Counts from the start of the test, so a loop over cases has to compare with an earlier count.
  std::size_t calls(const std::string& fn) const { return cloud_.to("POST", "/fns/" + fn).size(); }

  CloudAccount account_{cloud_, rt_};
  std::vector<std::string> told_;
};

TEST_F(CloudPublication, AFirstPublicationMakesTheAppThenUploads) {
  auto none = publish(publication());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Sign in to Velmo Console first.");
  // The missing sign-in is noticed before anything is sent, so no app can be made by a refused
  // publication.
  EXPECT_TRUE(cloud_.fake.requests().empty());

  account_.sign_in();
  auto done = publish(publication());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->version, 7u);
  EXPECT_EQ(done->link, (dc::Link{"cloud-app", cloud_.base()}));
  EXPECT_EQ(dc::to_json(*done).dump(),
            R"({"version":7,"link":{"app":"cloud-app","url":")" + cloud_.base() + R"("}})");
  EXPECT_EQ(dc::link(folder_), done->link);
  auto made = cloud_.to("POST", "/fns/createApp");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].body, R"({"data":{"organizationId":"org-1","name":"Shop"}})");
  // Two credentials are at work: the console's functions get the account's token, while the upload
  // gets the app token that issueAppToken answers.
  EXPECT_EQ(made[0].header("authorization"), "Bearer " + account_.token);
  auto up = cloud_.to("POST", "/api/dev/versions");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header("authorization"), "Bearer app-token-secret");
  // Each definition file travels as a string within the JSON, hence the escaped quotes, and no
  // data key is sent when the publication carries none.
  EXPECT_EQ(up[0].body, R"({"files":{"app.json":"{\"format\":1,\"name\":\"Shop\"}"},"note":"the note"})");
  EXPECT_TRUE(told_.empty()) << "served at once";

  // A later publication neither makes the app nor waits for its address,
  // and a chosen organization goes unchanged.
  auto again = publication();
  again.organization = "org/other";
  ASSERT_TRUE(publish(std::move(again)));
  EXPECT_EQ(calls("createApp"), 1u);
  // The saved link spares a second createApp, but the app token isn't kept: two publications ask
  // for two.
  EXPECT_EQ(calls("issueAppToken"), 2u);

  // Without the link the next publication is a first one again, which is the only way to see the
  // chosen organization in createApp's body.
  ASSERT_TRUE(dc::save(folder_, std::nullopt));
  auto chosen = publication();
  chosen.organization = "org/other";
  ASSERT_TRUE(publish(std::move(chosen)));
  EXPECT_EQ(cloud_.to("POST", "/fns/createApp").back().body,
            R"({"data":{"organizationId":"org/other","name":"Shop"}})");
}

TEST_F(CloudPublication, TheStatesOfAnAppOnTheCloud) {
  account_.sign_in();
  // One state of the app: what cloud.json holds before, which answers differ from the good ones,
  // and what must come of it. The failure is only the start of the expected message, and creates
  // counts the createApp calls of this case alone.
  struct Case {
    std::string what;
    std::optional<std::string> cloud_json;  // before; none: absent
    std::function<void(CloudFake&)> answers;
    std::string failure;  // "" for a success
    bool link_after;
    std::size_t creates;
  };
  const std::string engine = cloud_.base();
  // Nothing listens on this port, so a connection is refused at once instead of hanging.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
  auto link_to = [](const std::string& url) {
    return R"({"app":"cloud-app","url":")" + url + R"("})";
  };
  // Besides the states of the link, the last rows bound the version: it must be a JSON whole
  // number that fits 32 unsigned bits. So 4294967295 passes, while 4294967296, -1, 3.5 and the
  // string "3" count as no version. Those failures keep the link, since the app itself is there.
  const Case cases[] = {
      {"not JSON is a first publication", "{no", [](CloudFake&) {}, "", true, 1},
      {"no url is a first publication", R"({"app":"cloud-app"})", [](CloudFake&) {}, "", true, 1},
      {"createApp refused", {},
       [](CloudFake& c) {
         c.route("POST /fns/createApp",
                 json_reply(403, R"({"error":{"status":"permission-denied","message":"No plan."}})"));
       },
       "Velmo Console: No plan.", false, 1},
      {"the address never ready", {},
       [&](CloudFake& c) {
         // The app exists once createApp has answered, so its link must be saved even though the
         // publication fails; otherwise publishing again would make a second app.
         c.route("POST /fns/createApp",
                 json_reply(200, R"({"result":{"appId":"cloud-app","subdomain":"s","url":")" +
                                     nowhere + R"("}})"));
       },
       "Your app is made on Velmo Cloud, but its address isn't ready yet: publish it again in a "
       "minute.",
       true, 1},
      {"the console forgot the app", link_to(engine),
       [](CloudFake& c) {
         // Only this answer drops the link: the next publication then makes the app anew. The
         // refusal in the next case leaves the link as it was.
         c.route("POST /fns/issueAppToken",
                 json_reply(404, R"({"error":{"status":"not-found","message":"gone"}})"));
       },
       "The app isn't on Velmo Cloud any more: publish it again to put it back.", false, 0},
      {"issueAppToken refused otherwise", link_to(engine),
       [](CloudFake& c) {
         c.route("POST /fns/issueAppToken",
                 json_reply(403, R"({"error":{"status":"permission-denied","message":"Not yours."}})"));
       },
       "Velmo Console: Not yours.", true, 0},
      {"an engine of older formats", link_to(engine),
       [](CloudFake& c) {
         // The publication's app.json says format 1 and this engine reads up to 0, so it is
         // refused with both numbers in the message.
         c.route("GET /__velmo/version", json_reply(200, R"({"formats":{"model":0}})"));
       },
       "This app is in format 1, which Velmo Cloud's engine doesn't read yet (it reads up to 0): it "
       "can be published once it is updated. The version online stays as it is.",
       true, 0},
      {"422 with problems", link_to(engine),
       [](CloudFake& c) {
         // The problems follow the heading one to a line, in the order given.
         c.route("POST /api/dev/versions", json_reply(422, R"({"problems":["a","b"]})"));
       },
       "Velmo Cloud refused it\na\nb", true, 0},
      {"an engine that refuses connections", link_to(nowhere), [](CloudFake&) {},
       "Velmo Cloud can't be reached: ", true, 0},
      {"version 4294967296", link_to(engine),
       [](CloudFake& c) { c.engine(1, R"({"version":4294967296})"); }, "Velmo Cloud gave no version",
       true, 0},
      {"version -1", link_to(engine), [](CloudFake& c) { c.engine(1, R"({"version":-1})"); },
       "Velmo Cloud gave no version", true, 0},
      {"version 3.5", link_to(engine), [](CloudFake& c) { c.engine(1, R"({"version":3.5})"); },
       "Velmo Cloud gave no version", true, 0},
      {"version \"3\"", link_to(engine), [](CloudFake& c) { c.engine(1, R"({"version":"3"})"); },
       "Velmo Cloud gave no version", true, 0},
      {"version 4294967295", link_to(engine),
       [](CloudFake& c) { c.engine(1, R"({"version":4294967295})"); }, "", true, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(folder_);
    if (k.cloud_json) {
      fs::create_directories(folder_);
      // Written directly rather than through save, so that a case can start from a text that is no
      // link.
      ASSERT_TRUE(vc::files::write_atomic(folder_ / "cloud.json", *k.cloud_json));
    }
    // The fake is shared by all cases and keeps its routes, so the good answers are put back first
    // and the case's own laid over them. The other way round, they would be lost.
    cloud_.console(engine);
    cloud_.engine();
    k.answers(cloud_);
    const std::size_t before = calls("createApp");
    auto got = publish(publication());
    if (k.failure.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      // Compared by its start, because a failed connection adds further words after "can't be
      // reached: ".
      EXPECT_EQ(got.error().substr(0, k.failure.size()), k.failure);
      // An error is shown to the user, so neither the app token nor the account's token may appear
      // in it.
      EXPECT_EQ(got.error().find("app-token-secret"), std::string::npos);
      EXPECT_EQ(got.error().find(account_.token), std::string::npos);
    }
    EXPECT_EQ(dc::link(folder_).has_value(), k.link_after);
    EXPECT_EQ(calls("createApp") - before, k.creates);
  }
}

TEST_F(CloudPublication, AnAddressNotReadyIsMadeOnceAndWaitedForOnce) {
  account_.sign_in();
  // A port whose number is known before anything answers on it, like an address still being
  // prepared.
  LateDoor door;
  const std::string late = "http://127.0.0.1:" + std::to_string(door.port());
  cloud_.console(late);
  auto first = publish(publication());
  ASSERT_FALSE(first);
  // One line however many times the address was tried during the wait.
  EXPECT_EQ(told_, std::vector<std::string>{"Your app's address is being prepared…"});
  // Kept despite the failure, which is what lets the second publication skip createApp.
  EXPECT_EQ(dc::link(folder_), (dc::Link{"cloud-app", late}));

  // The address opens: the next publication goes straight to the upload.
  door.open(cloud_.fake.http_port());
  told_.clear();
  auto second = publish(publication());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(calls("createApp"), 1u);
  EXPECT_TRUE(told_.empty());
  // One upload over both publications: the first gave up before sending its files.
  EXPECT_EQ(cloud_.to("POST", "/api/dev/versions").size(), 1u);
}

TEST_F(CloudPublication, AVersionNotYetRecordedIsOnlyALine) {
  account_.sign_in();
  ASSERT_TRUE(dc::save(folder_, dc::Link{"cloud-app", cloud_.base()}));
  struct Case {
    std::string answer;
    std::string line;
  };
  // Only a recorded that is exactly false gives a line; when it is absent or the string "no",
  // nothing is said. An error that isn't text, such as 5, leaves the reason empty but still gives
  // the line.
  const Case cases[] = {
      {R"({"version":4,"recorded":false,"error":"busy"})",
       "cloud-app: version 4 isn't in Velmo Console yet: busy\n"},
      {R"({"version":4,"recorded":false,"error":5})", "cloud-app: version 4 isn't in Velmo Console yet: \n"},
      {R"({"version":4})", ""},
      {R"({"version":4,"recorded":"no"})", ""},
  };
  for (const auto& k : cases) {
    cloud_.engine(1, k.answer);
    ::testing::internal::CaptureStderr();
    auto got = publish(publication());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.line);
    // The upload has already taken effect, so a console that lags behind must not turn it into a
    // failure.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->version, 4u);
  }
}

TEST_F(CloudPublication, TheOnlineQuestionReadsThePublishedApp) {
  // The slash at the end must not be doubled: the request is still looked up below as
  // /api/dev/versions.
  const dc::Link link{"cloud-app", cloud_.base() + "/"};
  EXPECT_EQ(run(dc::online(account_.account(), link)).error(), "Sign in to Velmo Console first.");
  account_.sign_in();
  cloud_.route("GET /api/dev/versions", json_reply(200, R"({"version":2,"records":0})"));
  auto got = run(dc::online(account_.account(), link));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (dc::Online{2, 0}));
  auto seen = cloud_.to("GET", "/api/dev/versions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer app-token-secret");

  cloud_.route("GET /api/dev/versions", json_reply(200, R"({"version":2})"));
  EXPECT_EQ(run(dc::online(account_.account(), link)).error(),
            "Velmo Cloud: missing field `records`");
  // The app's own error is passed on bare, while a refusal by the console, as in the last step, is
  // prefixed with "Velmo Console: ".
  cloud_.route("GET /api/dev/versions", json_reply(401, R"({"error":"Who are you?"})"));
  EXPECT_EQ(run(dc::online(account_.account(), link)).error(), "Who are you?");
  cloud_.route("POST /fns/issueAppToken",
               json_reply(403, R"({"error":{"status":"permission-denied","message":"No."}})"));
  EXPECT_EQ(run(dc::online(account_.account(), link)).error(), "Velmo Console: No.");
}

TEST_F(CloudPublication, TheOrganizationsAreTheUsersOwn) {
  EXPECT_EQ(run(dc::organizations(account_.account())).error(), "Sign in to Velmo Console first.");
  account_.sign_in();
  auto got = run(dc::organizations(account_.account()));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(dc::to_json((*got)[0]).dump(), R"({"id":"org-1","name":"Ann's shop","role":"owner"})");
}

}  // namespace desktop_cloud_publication_test
