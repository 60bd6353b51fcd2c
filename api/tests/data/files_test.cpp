// Stored files over loopback on a real app file: uploads with their names,
// types and limit, who may store files on a server that enforces its roles,
// and downloads through the records that refer to them.

#include "api/data/files.hpp"

#include <gtest/gtest.h>

#include "shop.hpp"
#include "velmo_core/store/files.hpp"

namespace api::data {
namespace {

namespace vc = velmo_core;
using testing::as_user;
using vc::json::Value;

class StoredFilesTest : public testing::Shop {
 protected:
  http::test::Answer upload(testing::Served& served, std::string_view query,
                            std::string_view headers, std::string_view body) {
    return served.ask(asking("POST", "/api/files" + std::string(query), headers, body));
  }
  // The stored file's reference, from a 201 answer.
  vc::store::files::FileRef stored(const http::test::Answer& a) {
    EXPECT_EQ(a.status, 201u) << a.body;
    auto ref = vc::json::from_text<vc::store::files::FileRef>(a.body);
    EXPECT_TRUE(ref) << a.body;
    return ref ? *ref : vc::store::files::FileRef{};
  }
  // The item `id` with `photo` and `docs` set to these JSON texts.
  void item(int id, std::string_view photo, std::string_view docs) {
    sql("INSERT INTO \"items\" (\"id\", \"name\", \"photo\", \"docs\") VALUES (" +
        std::to_string(id) + ", 'thing', " + quote(photo) + ", " + quote(docs) + ")");
  }
  static std::string quote(std::string_view text) {
    if (text.empty()) return "NULL";
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  static std::string ref_json(const vc::store::files::FileRef& ref) {
    return vc::json::dump(vc::store::files::to_json(ref));
  }
};

TEST_F(StoredFilesTest, UploadsKeepCleanedNamesAndTypes) {
  struct Row {
    std::string query, headers, name, type;
  };
  const std::string long_name(250, 'x');
  const std::vector<Row> rows = {
      {"", "content-type: text/plain\r\n", "file", "text/plain"},
      {"?name=%20%20%20", "", "file", "application/octet-stream"},
      {"?name=a%2Fb%5Cc.txt", "content-type: nothing\r\n", "abc.txt", "application/octet-stream"},
      {"?name=" + long_name, "", std::string(200, 'x'), "application/octet-stream"},
      {"?name=notes.txt&other=1", "content-type: text/plain; charset=utf-8\r\n", "notes.txt",
       "text/plain; charset=utf-8"},
      {"?name=Caf%C3%A9.pdf", "content-type: application/pdf\r\n", "Café.pdf", "application/pdf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    auto a = upload(developer(), row.query, row.headers, "hello");
    auto ref = stored(a);
    EXPECT_EQ(ref.name, row.name);
    EXPECT_EQ(ref.type, row.type);
    EXPECT_EQ(ref.size, 5u);
    EXPECT_TRUE(vc::store::files::valid_id(ref.id));
    // The answer's keys, in their order.
    EXPECT_EQ(a.body.find("{\"id\":"), 0u) << a.body;
    EXPECT_LT(a.body.find("\"name\":"), a.body.find("\"type\":"));
    EXPECT_LT(a.body.find("\"type\":"), a.body.find("\"size\":5}"));
    auto kept = store_->file(ref.id);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(std::string(kept->content.begin(), kept->content.end()), "hello");
  }
  auto twice = upload(developer(), "?name=a&name=b", "", "x");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_NE(twice.body.find("the query string: `name` is given twice"), std::string::npos)
      << twice.body;
  EXPECT_NE(twice.body.find("\"code\":\"invalid-argument\""), std::string::npos);
}

TEST_F(StoredFilesTest, AnUploadHoldsAtMostOneHundredMebibytes) {
  const std::string whole(vc::store::files::max_size, 'a');
  auto send = [&](std::string_view body) {
    return developer().ask(asking("POST", "/api/files?name=big.bin", "", body),
                           std::chrono::seconds(120));
  };
  auto ok = send(whole);
  auto ref = stored(ok);
  EXPECT_EQ(ref.size, vc::store::files::max_size);
  // The server may answer before it has read everything sent.
  developer();
  auto started = http::Server::start(runtime_, apps_.back().router());
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<http::Server> server = std::move(*started);
  auto c = http::test::Client::connect(server->port());
  ASSERT_TRUE(c) << c.error();
  (void)c->send(asking("POST", "/api/files?name=big.bin", "", whole + "a"));
  auto over = c->read(std::chrono::seconds(120));
  (void)vc::runtime::block_on(runtime_, server->shutdown());
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->status, 413u);
  EXPECT_EQ(
      over->body,
      R"({"error":"Failed to buffer the request body: length limit exceeded","code":"invalid-argument"})");
  // The one stored file is the first.
  auto counted = store_->count_rows("_velmo_files");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->value_or(-1), 1);
}

TEST_F(StoredFilesTest, OnlyCallersWhoCanWriteAFileFieldStoreFiles) {
  struct Row {
    std::string who;
    std::vector<std::string> roles;
    unsigned status;
  };
  const std::vector<Row> rows = {
      {"", {}, 403},             // anonymous, no roles
      {"n1", {"noter"}, 403},    // creates notes, which hold no files
      {"v1", {"viewer"}, 403},   // reads items only
      {"s1", {"scanner"}, 403},  // creates tickets, but their scan is read-only
      {"f1", {"filer"}, 201},    // may change a ticket's scan
      {"w1", {"staff"}, 201},    // everything
      {"m1", {"noter", "scanner", "filer"}, 201},
  };
  std::vector<std::string> warnings;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.who);
    std::string headers;
    testing::Served* served = &enforcing();
    if (!row.who.empty()) {
      // The developer's server acting as the test user runs under the roles.
      headers = as_user(row.who, row.roles);
      served = &developer();
    }
    auto a = upload(*served, "?name=x.txt", headers + "content-type: text/plain\r\n", "x");
    EXPECT_EQ(a.status, row.status) << a.body;
    if (row.status == 403) {
      EXPECT_EQ(a.body,
                R"({"error":"you can't store files in this app","code":"permission-denied"})");
      warnings.push_back("warning you can't store files in this app " +
                         (row.who.empty() ? std::string("-") : row.who));
    }
  }
  EXPECT_EQ(logged("permission_denied"), warnings);
  // The developer stores files without a role.
  EXPECT_EQ(upload(developer(), "", "", "x").status, 201u);
  // Another site's page is refused before anything is stored.
  auto other = upload(developer(), "", testing::cross_site, "x");
  EXPECT_EQ(other.status, 403u);
  EXPECT_NE(other.body.find("other sites' pages can't reach this app's data"), std::string::npos);
  auto counted = store_->count_rows("_velmo_files");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->value_or(-1), 4);
}

TEST_F(StoredFilesTest, DownloadsGoThroughTheRecordsThatReferToThem) {
  auto pdf = stored(upload(developer(), "?name=Report%20%22Q1%22.pdf",
                           "content-type: application/pdf\r\n", "%PDF-1.4"));
  auto zip =
      stored(upload(developer(), "?name=all.zip", "content-type: application/zip\r\n", "PK"));
  auto text = stored(upload(developer(), "?name=No%C3%ABl.txt",
                            "content-type: text/plain; charset=utf-8\r\n", "hi"));
  auto loose = stored(upload(developer(), "?name=loose.txt", "content-type: text/plain\r\n", "no"));
  item(1, ref_json(pdf), "[" + ref_json(zip) + "," + ref_json(text) + "]");
  item(2, "", "");

  struct Row {
    std::string target, headers;
    unsigned status;
    std::string body, type, disposition;
  };
  const std::string viewer = as_user("v1", {"viewer"});
  const std::string nobody = as_user("x1", {});
  const std::vector<Row> rows = {
      {"/api/data/items/1/files/photo/" + pdf.id, "", 200, "%PDF-1.4", "application/pdf",
       "inline; filename=\"Report Q1.pdf\""},
      {"/api/data/items/1/files/docs/" + zip.id, "", 200, "PK", "application/octet-stream",
       "attachment; filename=\"all.zip\""},
      // Only the exact type is shown in place; the stored name keeps its letters.
      {"/api/data/items/1/files/docs/" + text.id, "", 200, "hi", "application/octet-stream",
       "attachment; filename=\"Nol.txt\""},
      // A list serves its own files only.
      {"/api/data/items/1/files/docs/" + pdf.id, "", 404,
       "{\"error\":\"no file " + pdf.id + " in this record's `docs`\",\"code\":\"not-found\"}"},
      {"/api/data/items/1/files/photo/" + loose.id, "", 404,
       "{\"error\":\"no file " + loose.id + " in this record's `photo`\",\"code\":\"not-found\"}"},
      {"/api/data/items/2/files/photo/" + pdf.id, "", 404,
       "{\"error\":\"no file " + pdf.id + " in this record's `photo`\",\"code\":\"not-found\"}"},
      // The model first: a text field is no way in, even for a caller who can't read.
      {"/api/data/items/1/files/name/" + pdf.id, nobody, 404,
       R"({"error":"no file field `name` in `items`","code":"not-found"})"},
      {"/api/data/nothing/1/files/photo/" + pdf.id, "", 404,
       R"({"error":"no file field `photo` in `nothing`","code":"not-found"})"},
      // A field hidden from the caller refers to nothing it may have.
      {"/api/data/items/1/files/photo/" + pdf.id, viewer, 404,
       "{\"error\":\"no file " + pdf.id + " in this record's `photo`\",\"code\":\"not-found\"}"},
      {"/api/data/items/1/files/docs/" + zip.id, viewer, 200, "PK", "application/octet-stream",
       "attachment; filename=\"all.zip\""},
      {"/api/data/items/1/files/docs/" + zip.id, nobody, 403,
       R"({"error":"you can't read records of `items`","code":"permission-denied"})"},
      {"/api/data/items/1/files/docs/" + zip.id, testing::cross_site, 403,
       R"({"error":"other sites' pages can't reach this app's data","code":"permission-denied"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target + " " + row.headers);
    auto a = developer().ask(asking("GET", row.target, row.headers));
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body, row.body);
    if (row.status != 200) continue;
    EXPECT_EQ(a.headers.first("content-type").value_or(""), row.type);
    EXPECT_EQ(a.headers.first("content-disposition").value_or(""), row.disposition);
    EXPECT_EQ(a.headers.first("cache-control").value_or(""), "private, no-cache");
  }
  auto missing = developer().ask(asking("GET", "/api/data/items/9/files/docs/" + zip.id));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_NE(missing.body.find("9"), std::string::npos);
  EXPECT_NE(missing.body.find(R"( in `items`","code":"not-found"})"), std::string::npos);
  // A reference to a file that is gone from the store.
  sql("DELETE FROM \"_velmo_files\" WHERE \"id\" = '" + zip.id + "'");
  auto gone = developer().ask(asking("GET", "/api/data/items/1/files/docs/" + zip.id));
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "{\"error\":\"no file " + zip.id + "\",\"code\":\"not-found\"}");
}

}  // namespace
}  // namespace api::data
