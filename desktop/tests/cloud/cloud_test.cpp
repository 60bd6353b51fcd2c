// The cloud publication's pieces and its states against a loopback console
// and engine.
#include "desktop/cloud/cloud.hpp"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"

namespace desktop_cloud_test {

using namespace desktop::cloud_testing;
namespace dc = desktop::cloud;
namespace ad = velmo_core::store::app_data;

// The sentence is the "error" text, or "<name> refused it" when that isn't a string or the answer
// is no object. The entries of a "problems" list follow, a line each. An entry that is no string
// keeps its line but leaves it empty, so ["x",3,null] after "Bad." gives "Bad.\nx\n\n", while a
// "problems" that is no list adds nothing.
TEST(CloudPieces, RefusalsReadTheirErrorAndProblems) {
  struct Case {
    std::string answer;
    std::string said;
  };
  const Case cases[] = {
      {R"({"problems":["a","b"]})", "Velmo Cloud refused it\na\nb"},
      {R"({"error":"The model is broken."})", "The model is broken."},
      {R"({"error":"Bad.","problems":["x",3,null]})", "Bad.\nx\n\n"},
      {R"({"error":7,"problems":"not a list"})", "Velmo Cloud refused it"},
      {"null", "Velmo Cloud refused it"},
      {R"(["error"])", "Velmo Cloud refused it"},
  };
  // Bytes that are not UTF-8 (a JSON reader that let them through) become
  // U+FFFD.
  Json odd = Json::object();
  odd["error"] = std::string("bad \xff");
  EXPECT_EQ(dc::refused(odd, "The server"), "bad \xef\xbf\xbd");
  for (const auto& k : cases)
    EXPECT_EQ(dc::refused(Json::parse(k.answer), "Velmo Cloud"), k.said) << k.answer;
}

// carry must write the very bytes that dumping the whole data as one JSON value gives, so the two
// ways of writing can't drift apart. The rows bring what is easy to get wrong: tables added out of
// alphabetical order, quotes and newlines to escape, a null, a fraction and a byte that isn't
// UTF-8.
TEST(CloudPieces, CarriedDataIsWrittenAsItsJsonAndMeasuredOnce) {
  ad::AppData data;
  data.tables["zeta"] = {Json::parse(R"({"id":"r1","note":"é \"q\" \n","n":3.5})")};
  data.tables["alpha"] = {Json::parse(R"({"id":"r2"})"), Json::parse(R"({"id":"r3","x":null})")};
  data.tables["bad"] = {Json{{"name", std::string("cut \xff here")}}};
  // The second file's content is no Base64 and holds a control byte, which JSON has to escape:
  // content must be written as any other string is, whatever it holds.
  data.files = {{"f1", "a \"b\".png", "image/png", "iVBORw0KGgo="},
                {"f2", "odd", "text/plain", "not base64 \x01"}};
  auto carried = dc::carry(data);
  // The reference: the data turned into one JSON value and dumped in one go.
  Json whole;
  ad::to_json(whole, data);
  EXPECT_EQ(carried.json, velmo_core::json::dump(whole));
  // Records are counted over the tables together: one in "zeta", two in "alpha" and one in "bad".
  EXPECT_EQ(carried.records, 4u);
  EXPECT_EQ(carried.files, 2u);
  // Data with nothing in it still writes both keys, so the reader finds an empty object and an
  // empty list instead of missing ones.
  EXPECT_EQ(dc::carry(ad::AppData{}).json, R"({"tables":{},"files":[]})");
}

TEST(CloudPieces, CarriedDataUpTo64MiBPasses) {
  // One file whose content makes the written data exactly the limit, then
  // one byte more.
  for (std::size_t extra : {0, 1}) {
    ad::AppData data;
    data.tables["t"] = {Json::object(), Json::object()};
    data.files = {{"f", "n", "t", ""}};
    // With the content still empty, this is the size of everything around it. "A" needs no escape
    // in JSON, so each one assigned below adds exactly one byte, and the written size comes to the
    // limit plus `extra`.
    const std::size_t around = dc::carry(data).json.size();
    data.files[0].content.assign(dc::CARRIED_LIMIT + extra - around, 'A');
    auto got = dc::carriable(data, "the server");
    if (extra == 0) {
      ASSERT_TRUE(got) << got.error();
      // The limit itself is still allowed; only a size above it is refused.
      EXPECT_EQ(got->json.size(), dc::CARRIED_LIMIT);
    } else {
      ASSERT_FALSE(got);
      // The size is told in millions of bytes: 64 MiB and one byte are 67,108,865 bytes, which
      // reads as 67.1 MB.
      EXPECT_EQ(got.error(),
                "This computer's data weighs 67.1 MB once sent (2 records, 1 files), more than the "
                "64 MB the server takes with a first version: publish it as an empty app, or "
                "remove some files first.");
    }
  }
}

// Zero is a real version, so "no version" has to be an empty optional and not 0. The largest one
// taken is 4294967295, and one more is refused instead of wrapping round to 0. A number written as
// 3.0 is refused too, although its value is whole.
TEST(CloudPieces, VersionsAreWholeNumbersOf32Bits) {
  struct Case {
    std::string answer;
    std::optional<std::uint32_t> version;
  };
  const Case cases[] = {
      {R"({"version":0})", 0u},
      {R"({"version":4294967295})", 4294967295u},
      {R"({"version":4294967296})", {}},
      {R"({"version":-1})", {}},
      {R"({"version":3.5})", {}},
      {R"({"version":"3"})", {}},
      {R"({"version":3.0})", {}},
      {R"({})", {}},
      {R"([3])", {}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(dc::version_of(Json::parse(k.answer)), k.version) << k.answer;
}

// Unknown keys are passed over, and a plain array of the two numbers is taken as well. A missing
// or repeated key, a negative number, a version past 32 bits or a number in quotes is an error,
// never a guessed value.
TEST(CloudPieces, OnlineAnswersAreReadStrictly) {
  struct Case {
    std::string body;
    std::optional<dc::Online> online;
  };
  const Case cases[] = {
      {R"({"version":3,"records":12,"extra":[]})", dc::Online{3, 12}},
      {R"([0,0])", dc::Online{0, 0}},
      {R"({"version":3})", {}},
      {R"({"version":3,"records":1,"records":2})", {}},
      {R"({"version":-1,"records":1})", {}},
      {R"({"version":4294967296,"records":1})", {}},
      {R"({"version":"3","records":1})", {}},
      {"not json", {}},
  };
  for (const auto& k : cases) {
    auto got = dc::read_online(k.body);
    if (k.online) {
      ASSERT_TRUE(got) << k.body << ": " << got.error();
      EXPECT_EQ(*got, *k.online);
    } else {
      EXPECT_FALSE(got) << k.body;
    }
  }
}

class CloudEngine : public CloudTest {
 protected:
  // The app's files by their path. Only app.json varies between tests, since the format check
  // reads the app's format from it; the migration is there so that an upload has a second file.
  static dc::Files files_with(const std::string& app_json) {
    return {{"app.json", app_json}, {"migrations/0001_init.sql", "create table t (id text);"}};
  }
};

// readable_by gives nothing when the app may be published and a sentence when it may not. An
// engine's JSON answer counts whatever its status, and one without a numeric "model" counts as
// reading up to format 1. An engine that gives no JSON or can't be reached doesn't block the
// publication. An app whose format is missing, isn't a number or can't be parsed counts as format
// 1, so it passes an engine that reads 1.
TEST_F(CloudEngine, TheFormatCheckAsksTheEngineOnce) {
  struct Case {
    std::string app_json;
    std::optional<Reply> page;  // none: nothing listens
    // None when the check lets the app through.
    std::optional<std::string> said;
  };
  const std::string refused =
      "This app is in format 2, which the engine doesn't read yet (it reads up to 1): it can be "
      "published once it is updated. The version online stays as it is.";
  const Case cases[] = {
      {R"({"format":2})", json_reply(200, R"({"formats":{"model":2}})"), {}},
      {R"({"format":2})", json_reply(200, R"({"formats":{"model":1}})"), refused},
      {R"({"format":2})", json_reply(200, R"({"version":"1"})"), refused},
      {R"({"format":2})", json_reply(500, R"({"formats":{"model":"9"}})"), refused},
      {R"({"format":2})", json_reply(200, "<html>no</html>"), {}},
      {R"({"format":2})", Reply::with(Reply::Act::cut), {}},
      {R"({"format":2})", {}, {}},
      {R"({"name":"no format"})", json_reply(200, R"({"formats":{"model":1}})"), {}},
      {R"({"format":"2"})", json_reply(200, R"({"formats":{"model":1}})"), {}},
      {"not json", json_reply(200, R"({"formats":{"model":1}})"), {}},
      {R"({"format":3})", json_reply(200, R"({"formats":{"model":0}})"),
       "This app is in format 3, which the engine doesn't read yet (it reads up to 0): it can be "
       "published once it is updated. The version online stays as it is."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.app_json);
    // The extra slashes are there to be stripped; the targets recorded by the fake are checked
    // after the loop.
    std::string address = cloud_.base() + "//";
    if (k.page)
      cloud_.route("GET /__velmo/version", *k.page);
    else
      address = "http://127.0.0.1:" + std::to_string(closed_port());
    auto said = run(dc::readable_by(address, files_with(k.app_json), "the engine"));
    EXPECT_EQ(said, k.said);
  }
  // Trailing slashes go: exactly one between the address and the page.
  for (const auto& r : cloud_.fake.requests()) EXPECT_EQ(r.target, "/__velmo/version");
  // An app without app.json counts as format 1.
  cloud_.route("GET /__velmo/version", json_reply(200, R"({"formats":{"model":1}})"));
  EXPECT_FALSE(run(dc::readable_by(cloud_.base(), {}, "the engine")));
}

TEST_F(CloudEngine, AnUploadCarriesFilesNoteAndDataAsMeasured) {
  cloud_.engine();
  ad::AppData data;
  data.tables["t"] = {Json{{"id", "r1"}}};
  auto carried = dc::carriable(data, "Velmo Cloud");
  ASSERT_TRUE(carried);
  // Copied before the upload, because `carried` is moved into it below and its text can't be
  // relied on afterwards.
  const std::string data_json = carried->json;
  auto answer = run(dc::send_version(cloud_.base() + "/", "the-token", "Velmo Cloud",
                                     dc::Sent{files_with("{}"), "first", std::move(*carried)}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["version"], 7);
  auto seen = cloud_.to("POST", "/api/dev/versions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer the-token");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The data goes in as the text already measured, the same bytes under "data", so the size
  // checked against the limit is the size sent.
  EXPECT_EQ(
      seen[0].body,
      R"({"files":{"app.json":"{}","migrations/0001_init.sql":"create table t (id text);"},"note":"first","data":)" +
          data_json + "}");

  (void)run(dc::send_version(cloud_.base(), "t", "Velmo Cloud", dc::Sent{{}, "", std::nullopt}));
  // Without data the "data" key is left out altogether, while empty files and an empty note are
  // still written.
  EXPECT_EQ(cloud_.to("POST", "/api/dev/versions").back().body, R"({"files":{},"note":""})");
}

// Any status outside 2xx is a refusal, even a 302 whose body names a version. A connection cut
// before an answer is told as an address that can't be reached.
TEST_F(CloudEngine, UploadFailuresAreSentences) {
  struct Case {
    Reply reply;
    std::string said;
  };
  const Case cases[] = {
      {json_reply(422, R"({"problems":["a","b"]})"), "Velmo Cloud refused it\na\nb"},
      {json_reply(400, R"({"error":"Too old."})"), "Too old."},
      {json_reply(500, "<html>"), "Velmo Cloud refused it"},
      {json_reply(302, R"({"version":1})"), "Velmo Cloud refused it"},
      {Reply::with(Reply::Act::cut), "Velmo Cloud can't be reached: "},
  };
  for (const auto& k : cases) {
    cloud_.route("POST /api/dev/versions", k.reply);
    auto got = run(dc::send_version(cloud_.base(), "secret-app-token", "Velmo Cloud",
                                    dc::Sent{files_with("{}"), "", std::nullopt}));
    ASSERT_FALSE(got);
    // Only the start is compared: after "can't be reached: " comes the connection's own reason,
    // which the test leaves open.
    EXPECT_EQ(got.error().substr(0, k.said.size()), k.said);
    // These sentences are meant to be shown to people, so neither the token nor the engine's
    // address may appear in them.
    EXPECT_EQ(got.error().find("secret-app-token"), std::string::npos);
    EXPECT_EQ(got.error().find("127.0.0.1"), std::string::npos) << got.error();
  }
  // A 2xx answer that is no JSON is null.
  cloud_.route("POST /api/dev/versions", json_reply(201, "fine"));
  auto odd = run(dc::send_version(cloud_.base(), "t", "The server", dc::Sent{}));
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->is_null());
}

// An app token travels in the clear over plain http: to this computer
// only, as a server of one's own's deploy key does, in the same words.
TEST_F(CloudEngine, ATokenGoesOverPlainHttpOnlyToThisComputer) {
  cloud_.engine();
  const std::string port = std::to_string(cloud_.fake.http_port());
  for (const std::string& address : {"http://127.0.0.2:" + port, std::string("http://example.com"),
                                     "http://127.0.0.1.example.com:" + port}) {
    SCOPED_TRACE(address);
    const std::string said = address + ": https://, since the deploy key goes with it";
    auto sent = run(dc::send_version(address, "the-token", "Velmo Cloud", dc::Sent{}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), said);
    // Asking what is online sends the token too, so it is held to the same rule and the same
    // words.
    auto online = run(dc::online_at(address, "the-token"));
    ASSERT_FALSE(online);
    EXPECT_EQ(online.error(), said);
  }
  // The refusal comes before any request. This has to be checked here, since the uploads below do
  // reach the fake.
  EXPECT_TRUE(cloud_.fake.requests().empty());
  // This computer's own address, by either name, is the engine's.
  for (const std::string& address : {cloud_.base(), "http://localhost:" + port + "/"}) {
    auto sent = run(dc::send_version(address, "the-token", "Velmo Cloud", dc::Sent{}));
    EXPECT_TRUE(sent) << address << ": " << sent.error();
  }
  EXPECT_EQ(cloud_.to("POST", "/api/dev/versions").size(), 2u);
}

// Even a 404 shows that something answers at the address, which is all that is waited for. As the
// first probe succeeds, nothing is told and no second request is made.
TEST_F(CloudEngine, AnAddressThatAnswersAnythingIsServed) {
  cloud_.route("GET /__velmo/version", json_reply(404, "{}"));
  int told = 0;
  EXPECT_TRUE(
      run(dc::address_served(cloud_.base() + "///", std::chrono::seconds(5),
                             std::chrono::milliseconds(10), [&](const std::string&) { ++told; })));
  EXPECT_EQ(told, 0);
  EXPECT_EQ(cloud_.to("GET", "/__velmo/version").size(), 1u);
}

// 300 ms with 40 ms between probes leaves room for several failed ones, yet the message must come
// once and not with each of them.
TEST_F(CloudEngine, AnAddressNeverReadyIsToldOnceAndGivenUp) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
  std::vector<std::string> told;
  EXPECT_FALSE(
      run(dc::address_served(nowhere, std::chrono::milliseconds(300), std::chrono::milliseconds(40),
                             [&](const std::string& t) { told.push_back(t); })));
  EXPECT_EQ(told, std::vector<std::string>{"Your app's address is being prepared…"});
}

TEST_F(CloudEngine, AnAddressThatOpensLateIsServed) {
  LateDoor door;
  cloud_.route("GET /__velmo/version", json_reply(200, "{}"));
  std::atomic<int> told{0};
  const std::string late = "http://127.0.0.1:" + std::to_string(door.port());
  // The door opens inside the callback, which is called only after a probe has failed. So the
  // first probe is sure to find the port closed and a later one gets through, with no sleep or
  // race in the test.
  EXPECT_TRUE(run(dc::address_served(late, std::chrono::seconds(20), std::chrono::milliseconds(20),
                                     [&](const std::string&) {
                                       ++told;
                                       door.open(cloud_.fake.http_port());
                                     })));
  EXPECT_EQ(told, 1);
  // Only the successful probe reached the fake; the failed one met a closed port.
  EXPECT_EQ(cloud_.to("GET", "/__velmo/version").size(), 1u);
}

// On a clock a thousand times faster, the 10 s probes of an engine that
// stalls end at once and a minute of waiting lasts 60 ms.
TEST(CloudStall, AStallingAddressTimesOutAndIsGivenUp) {
  // This test needs a runtime with its own clock, so it doesn't use the fixture, whose runtime is
  // made with the defaults.
  vc::runtime::Runtime fast({.clock = vc::runtime::faster_clock(1000)});
  CloudFake cloud;
  cloud.route("GET /__velmo/version", Reply::with(Reply::Act::stall));
  int told = 0;
  auto served = vc::runtime::block_on(
      fast, dc::address_served(cloud.base(), std::chrono::seconds(60), std::chrono::seconds(2),
                               [&](const std::string&) { ++told; }));
  ASSERT_TRUE(served.ok());
  EXPECT_FALSE(*served);
  EXPECT_EQ(told, 1);
  // A probe of 10 s and a pause of 2 s fit about five times into the 60 s. Two are enough to show
  // that a probe that timed out is tried again, and leave slack for a slow machine.
  EXPECT_GE(cloud.to("GET", "/__velmo/version").size(), 2u);
  // A stalling engine's version page doesn't block the format check.
  auto checked = vc::runtime::block_on(
      fast, dc::readable_by(cloud.base(), {{"app.json", R"({"format":9})"}}, "the engine"));
  ASSERT_TRUE(checked.ok());
  // Empty means no refusal: format 9 passes because the engine never said what it reads.
  EXPECT_FALSE(*checked);
}

}  // namespace desktop_cloud_test
