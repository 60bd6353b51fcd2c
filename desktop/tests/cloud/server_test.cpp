// A server of the user's own: its address check, its records, and the
// publication with its deploy key against a loopback engine.
#include "desktop/server/server.hpp"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "cloud/cut_write.hpp"

namespace desktop_server_test {

using namespace desktop::cloud_testing;
namespace dsv = desktop::server;
namespace dc = desktop::cloud;

TEST(ServerAddress, OnlyPlainAddressesOfServersPass) {
  struct Case {
    std::string text;
    std::string want;  // the address, or the refusal
  };
  auto first = [](const std::string& t) { return t + ": the server's address, https://…"; };
  // For a readable http address whose host doesn't count as this computer: only the scheme is
  // wrong there.
  auto second = [](const std::string& t) { return t + ": https://, since the deploy key goes with it"; };
  const Case cases[] = {
      {"  https://deploy.example.com/apps/shop//  ", "https://deploy.example.com/apps/shop"},
      {"https://deploy.example.com:8443", "https://deploy.example.com:8443"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://shop.localhost", "http://shop.localhost"},
      {"http://LOCALHOST:80", "http://LOCALHOST:80"},
      {"https://", first("https://")},
      {"http://", first("http://")},
      {"http:///path", first("http:///path")},
      {"ftp://files.example", first("ftp://files.example")},
      {"deploy.example.com", first("deploy.example.com")},
      {"HTTPS://deploy.example.com", first("HTTPS://deploy.example.com")},
      {"", first("")},
      {"http://example.com", second("http://example.com")},
      {"  http://example.com/ ", second("  http://example.com/ ")},
      {"http://localhost.evil.example", second("http://localhost.evil.example")},
      {"http://localhostevil.example", second("http://localhostevil.example")},
      {"http://127.0.0.2", second("http://127.0.0.2")},
      // What one parser reads as this computer and another as elsewhere.
      {"http://localhost:1@evil.example", first("http://localhost:1@evil.example")},
      {"http://localhost:1@evil.example/", first("http://localhost:1@evil.example/")},
      {"http://user:pw@localhost", first("http://user:pw@localhost")},
      {"https://user@deploy.example.com", first("https://user@deploy.example.com")},
      {"http://localhost\\@evil.example", first("http://localhost\\@evil.example")},
      {"http://evil.example\\.localhost", first("http://evil.example\\.localhost")},
      {"http://local\thost", first("http://local\thost")},
      {"http://localhost%2eevil.example", second("http://localhost%2eevil.example")},
      {"http://local%68ost", second("http://local%68ost")},
      {"http://0x7f.1", second("http://0x7f.1")},
      {"http://127.1", second("http://127.1")},
      {"http://[::1]:8080", second("http://[::1]:8080")},
      {"https://exa mple.com", first("https://exa mple.com")},
  };
  for (const auto& k : cases) {
    auto got = dsv::address(k.text);
    EXPECT_EQ(got ? *got : got.error(), k.want) << k.text;
  }
}

// Keeps the deploy key in memory while the records are real files in folder_, so a test can make
// the keychain fail and then look at what was left on disk.
class ServerRecords : public CloudTest {
 protected:
  // Goes round dsv::save, so that a test can plant records save wouldn't write. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void write(const std::string& text) {
    fs::create_directories(folder_);
    ASSERT_TRUE(vc::files::write_atomic(folder_ / "server.json", text));
  }
  // An unreadable file becomes "(none)", which lets a comparison fail with a readable text instead
  // of dereferencing an empty result.
  std::string text_of(const std::string& name) {
    auto t = vc::files::read_all(folder_ / name);
    return t ? *t : "(none)";
  }
  dsv::Keys keys() { return memory_keys(key_, &named_); }
  // The address is padded with blanks and a slash, so each later comparison with the bare
  // cloud_.base() also shows that publish normalizes it. The format 1 in app.json is what the row
  // about an older engine depends on.
  dsv::Publication publication(std::optional<std::string> key) {
    dsv::Publication p;
    p.folder = folder_;
    p.url = " " + cloud_.base() + "/ ";
    p.key = std::move(key);
    p.note = "n";
    p.files = {{"app.json", R"({"format":1})"}};
    return p;
  }

  // Holds the key and two switches: refuse makes keeping a key fail, refuse_reads makes reading
  // one fail.
  MemorySecret key_;
  // The addresses a key was asked for under, written through the pointer that keys() passes on.
  std::vector<std::string> named_;
};

TEST_F(ServerRecords, TheRecordIsWrittenWholeAndReadLeniently) {
  EXPECT_FALSE(dsv::server(folder_));
  ASSERT_TRUE(dsv::save(folder_, {"https://deploy.example.com"}));
  EXPECT_EQ(text_of("server.json"), "{\n  \"url\": \"https://deploy.example.com\"\n}");
  EXPECT_FALSE(fs::exists(folder_ / "server.json.partial"));
  struct Case {
    std::string text;
    std::optional<std::string> url;
  };
  // A record may be an object or an array with its one field by position, and unknown fields are
  // skipped. A wrong type, a second array element, a missing url and JSON that breaks off all read
  // as no record rather than as an error.
  const Case cases[] = {
      {R"({"url":"https://a.example","other":1})", "https://a.example"},
      {R"(["https://b.example"])", "https://b.example"},
      {R"({"url":3})", {}},
      {R"(["a","b"])", {}},
      {R"({})", {}},
      {"{\"url\":", {}},
  };
  for (const auto& k : cases) {
    write(k.text);
    auto got = dsv::server(folder_);
    // Wrapping the url in an optional lets "no record" and a wrong url fail through the same
    // comparison.
    EXPECT_EQ(got ? std::optional(got->url) : std::nullopt, k.url) << k.text;
  }
  // The file has to go first, since a folder can't be made where it still stands.
  fs::remove(folder_ / "server.json");
  fs::create_directory(folder_ / "server.json");
  EXPECT_FALSE(dsv::server(folder_)) << "a folder is no record";
}

// Lays down old records, has each replaced by a write that is cut short, and checks that the old
// ones still read. Writing over a record in place would fail here, as the old text would be gone
// before the new one was complete.
TEST_F(ServerRecords, AWriteCutShortLeavesTheOldRecordsWhole) {
  ASSERT_TRUE(dsv::save(folder_, {"https://old.example"}));
  vc::fleet::Bundle old_files;
  old_files.files["app.json"] = R"({"format":1})";
  dc::keep_published(folder_ / "server-published.json", old_files);
  vc::fleet::Bundle new_files;
  new_files.files["app.json"] = R"({"format":2,"app":{"name":"A longer name"}})";

  const auto too_large = [&](const std::string& name) {
    return (folder_ / name).string() + ": File too large\n";
  };
  // save hands its error back, so the failure is the returned text itself.
  const auto save_new = [&] {
    auto saved = dsv::save(folder_, {"https://new.example/a/longer/address"});
    return saved ? std::string("saved") : saved.error();
  };
  // Nothing comes back from keep_published here, so the lambda says "kept" even when the write
  // fails. That is why the text expected below is "kept" followed by the failure on a line of its
  // own.
  const auto keep_new = [&] {
    dc::keep_published(folder_ / "server-published.json", new_files);
    return std::string("kept");
  };
  expect_cut_keeps(folder_ / "server.json", save_new, too_large("server.json"));
  expect_cut_keeps(folder_ / "server-published.json", keep_new,
                   "kept\n" + too_large("server-published.json"));
  EXPECT_EQ(dsv::server(folder_)->url, "https://old.example");
  // Not cut, the same writes replace both.
  (void)save_new();
  (void)keep_new();
  // Shows that the cut caused the failures above: a save that never worked would also have kept
  // the old record.
  EXPECT_EQ(dsv::server(folder_)->url, "https://new.example/a/longer/address");
  EXPECT_EQ(text_of("server-published.json"), vc::json::dump(vc::model::to_json(new_files)));
}

// Follows one publication through upload, records and key. The key is trimmed before use, so "
// the-deploy-key " is both sent and kept as "the-deploy-key".
TEST_F(ServerRecords, APublicationKeepsTheKeyAfterItsRecords) {
  cloud_.engine(1, R"({"version":5})");
  auto got = run(dsv::publish(publication("  the-deploy-key "), keys()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->version, 5u);
  EXPECT_EQ(got->url, cloud_.base());
  // The first raw literal stops just after the quote that opens the url, and the last one supplies
  // the closing quote and brace.
  EXPECT_EQ(dsv::to_json(*got).dump(), R"({"version":5,"url":")" + cloud_.base() + R"("})");
  EXPECT_EQ(key_.value, "the-deploy-key");
  // One entry, named by the address as it was made, for reading and keeping.
  EXPECT_EQ(named_, std::vector<std::string>{cloud_.base()});
  // The entry's name is built from the normalized address. A change to the prefix or the
  // normalizing would leave keys already kept under names that are no longer looked up.
  EXPECT_EQ(desktop::keychain::DeployKey(cloud_.base()).entry(), "deploy-key:" + cloud_.base());
  auto up = cloud_.to("POST", "/api/dev/versions");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header("authorization"), "Bearer the-deploy-key");
  EXPECT_EQ(dsv::server(folder_), (dsv::Server{cloud_.base()}));
  // Each file is stored as a JSON string, hence the escaped quotes inside the record.
  EXPECT_EQ(text_of("server-published.json"), R"({"files":{"app.json":"{\"format\":1}"}})");

  // Without a key in the request, the kept one goes.
  ASSERT_TRUE(run(dsv::publish(publication("   "), keys())));
  // A key of blanks counts as none given. The list still holds the first upload, so back() picks
  // the second.
  EXPECT_EQ(cloud_.to("POST", "/api/dev/versions").back().header("authorization"),
            "Bearer the-deploy-key");
}

// The key is kept last, after upload and records. When that step fails, publish reports the
// failure, yet the records match what the server now has.
TEST_F(ServerRecords, AKeychainThatFailsAfterTheUploadLeavesTrueRecords) {
  cloud_.engine(1, R"({"version":9})");
  key_.refuse = true;
  auto got = run(dsv::publish(publication("k"), keys()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the keychain: refused");
  EXPECT_EQ(cloud_.to("POST", "/api/dev/versions").size(), 1u) << "the version is on the server";
  EXPECT_EQ(dsv::server(folder_), (dsv::Server{cloud_.base()}));
  EXPECT_EQ(text_of("server-published.json"), R"({"files":{"app.json":"{\"format\":1}"}})");
}

TEST_F(ServerRecords, FailuresBeforeTheUploadChangeNothing) {
  struct Case {
    std::string what;
    std::string url;
    std::optional<std::string> key;
    std::function<void(CloudFake&, MemorySecret&)> set;
    std::string failure;
    // How many POSTs reach the server: 0 when publish stops by itself, 1 when the server refuses
    // or its answer can't be used.
    std::size_t uploads;
  };
  const std::string base = cloud_.base();
  const std::string deploy_refused =
      "The server refused the deploy key: check it with its admin, and that the server has "
      "VELMO_DEPLOY_KEY set.";
  const Case cases[] = {
      {"no key given or kept", base, std::nullopt, [](CloudFake&, MemorySecret&) {},
       "The server's deploy key: its VELMO_DEPLOY_KEY, which its admin has.", 0},
      {"a keychain that can't be read", base, std::nullopt,
       [](CloudFake&, MemorySecret& k) { k.refuse_reads = true; }, "the keychain: locked", 0},
      {"plain http elsewhere", "http://example.com", "k", [](CloudFake&, MemorySecret&) {},
       "http://example.com: https://, since the deploy key goes with it", 0},
      {"user info", "http://localhost:1@evil.example", "k", [](CloudFake&, MemorySecret&) {},
       "http://localhost:1@evil.example: the server's address, https://…", 0},
      {"an older engine", base, "k",
       [](CloudFake& c, MemorySecret&) {
         // The app is in format 1 and this engine reads up to 0, so publish stops before it
         // uploads.
         c.route("GET /__velmo/version", json_reply(200, R"({"formats":{"model":0}})"));
       },
       "This app is in format 1, which the server doesn't read yet (it reads up to 0): it can be "
       "published once it is updated. The version online stays as it is.",
       0},
      {"a wrong key, routes hidden", base, "wrong",
       [](CloudFake& c, MemorySecret&) {
         // A 404 for the upload route is reported as a refused key, not as a missing route.
         c.route("POST /api/dev/versions", json_reply(404, R"({"error":"no route POST /api/dev/versions"})"));
       },
       deploy_refused, 1},
      {"422 with problems", base, "k",
       [](CloudFake& c, MemorySecret&) {
         c.route("POST /api/dev/versions", json_reply(422, R"({"problems":["a"]})"));
       },
       "The server refused it\na", 1},
      {"no version", base, "k",
       [](CloudFake& c, MemorySecret&) { c.engine(1, R"({"version":"5"})"); },
       "The server gave no version", 1},
  };
  // Every row starts without records, key or keychain failure and with a working engine. The row's
  // own set runs after that, so that its routes replace the usual ones.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(folder_);
    key_.value.reset();
    key_.refuse_reads = false;
    cloud_.engine(1, R"({"version":5})");
    k.set(cloud_, key_);
    // The fake keeps its requests from row to row, so uploads are counted as a difference.
    const std::size_t before = cloud_.to("POST", "/api/dev/versions").size();
    auto p = publication(k.key);
    p.url = k.url;
    auto got = run(dsv::publish(std::move(p), keys()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), k.failure);
    EXPECT_EQ(cloud_.to("POST", "/api/dev/versions").size() - before, k.uploads);
    EXPECT_FALSE(fs::exists(folder_ / "server.json"));
    EXPECT_FALSE(fs::exists(folder_ / "server-published.json"));
    EXPECT_FALSE(key_.value) << "no key kept";
    // "wrong" is one row's key and occurs in none of the expected sentences, so finding it would
    // mean the key had leaked into the message.
    EXPECT_EQ(got.error().find("wrong"), std::string::npos) << "the key is never shown";
  }
}

}  // namespace desktop_server_test
