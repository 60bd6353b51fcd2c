// The whole app as one app file over loopback: who may have it, its name,
// its run-log entry, and a copy that holds every record and stored file but
// no byte of a secret's value.

#include "api/exchange/app_file.hpp"

#include <gtest/gtest.h>

#include "data/shop.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/store/files.hpp"

namespace api::exchange {
namespace {

namespace vc = velmo_core;
using testing::as_user;
using vc::json::Value;

// Every test sends a GET to `/__velmo/export` through the shop fixture and checks the status,
// headers and body of the answer against the fixture's own store. The fullest test writes the body
// to disk, opens it as a store of its own, and compares the two stores' data and settings.
// `rename` changes the app's name in the stored definition, so it has to run before the request
// whose file name is checked. The name cleaning is also called directly, without a server.
class AppFileTest : public testing::Shop {
 protected:
  // Starts from a fresh parse of the shop's definition, so each call replaces the last name
  // instead of building on it. A failed ASSERT here leaves only this helper, not the test that
  // called it.
  void rename(std::string_view name) {
    Value d = Value::parse(testing::shop_definition);
    d["app"]["name"] = std::string(name);
    ASSERT_TRUE(store_->set_definition_file("app.json", d.dump()));
  }
};

TEST_F(AppFileTest, TheCopyHoldsEverythingButTheSecretsValues) {
  const std::string secret = "s3cr3t-value-that-must-not-leave";
  // Longer than SQLite's default page of 4,096 bytes, so the value spills into further pages.
  // Deleting a row can leave its bytes in free pages of the file, which is what this value is
  // there to reveal.
  const std::string old_secret(5000, 'Q');
  sql("INSERT INTO \"_velmo_settings\" VALUES ('secret.API_KEY', '" + secret +
      "'), "
      "('secret.OLD', '" +
      old_secret +
      "'), ('theme', 'dark');"
      "DELETE FROM \"_velmo_settings\" WHERE \"key\" = 'secret.OLD';"
      "INSERT INTO \"makers\" VALUES ('m1', 'Acme');"
      "INSERT INTO \"items\" (\"id\", \"name\", \"maker\") VALUES (1, 'apple', 'm1');");
  std::string content = "photo bytes";
  // The file is stored first because its reference, written as JSON, is what the item's photo
  // column holds.
  auto ref =
      store_->put_file("p.png", "image/png",
                       {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  ASSERT_TRUE(ref);
  sql("UPDATE \"items\" SET \"photo\" = '" + vc::json::dump(vc::store::files::to_json(*ref)) +
      "' WHERE \"id\" = 1");

  auto a = developer().ask(asking("GET", "/__velmo/export"), std::chrono::seconds(60));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.headers.first("content-type").value_or(""), "application/vnd.sqlite3");
  EXPECT_EQ(a.headers.first("content-disposition").value_or(""),
            "attachment; filename=\"Shop.velmodb\"");
  EXPECT_EQ(a.headers.first("cache-control").value_or(""), "no-store");
  EXPECT_EQ(a.body.find(secret), std::string::npos);
  // A run of 200 is sought, not all 5,000, because a leftover could be split between pages or
  // partly overwritten.
  EXPECT_EQ(a.body.find(std::string(200, 'Q')), std::string::npos);
  // The header is 15 characters and a zero byte. The explicit length keeps that zero, which a
  // plain C string would lose.
  EXPECT_EQ(a.body.substr(0, 16), std::string("SQLite format 3\0", 16));

  testing::TempDir copy_dir;
  const auto path = copy_dir.path() / "copy.velmodb";
  ASSERT_TRUE(vc::files::write_atomic(path, a.body));
  auto copy = vc::store::Store::open_file(path);
  ASSERT_TRUE(copy) << copy.error().message;
  // The model comes from the copy and is used to read both stores, so the comparison covers the
  // same tables on each side.
  auto model = vc::appfile::model(**copy);
  ASSERT_TRUE(model);
  auto original = store_->app_data(*model);
  auto copied = (*copy)->app_data(*model);
  ASSERT_TRUE(original && copied);
  EXPECT_EQ(*copied, *original);
  // Equality alone would also hold if both sides listed no file.
  EXPECT_EQ(copied->files.size(), 1u);
  auto kept = (*copy)->setting("secret.API_KEY");
  ASSERT_TRUE(kept);
  // "absent" tells a missing key from an emptied one: the copy keeps the secret's name and blanks
  // its value.
  EXPECT_EQ(kept->value_or("absent"), "");
  auto theme = (*copy)->setting("theme");
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->value_or(""), "dark");
  // The app's own file still holds its secret.
  auto own = store_->setting("secret.API_KEY");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->value_or(""), secret);
  EXPECT_EQ(logged("admin"), std::vector<std::string>{"info exported the app, with its data -"});
}

TEST_F(AppFileTest, OnlyTheDeveloperExportsIt) {
  const std::string refusal =
      R"({"error":"only the app's developer exports it, with its data: in Velmo Studio, File → Save a copy…","code":"permission-denied"})";
  // The same developer connection is refused once the request acts as a test user, whatever role
  // that user has been given here.
  auto as = developer().ask(asking("GET", "/__velmo/export", as_user("u1", {"staff"})));
  EXPECT_EQ(as.status, 403u);
  EXPECT_EQ(as.body, refusal);
  auto enforced = enforcing().ask(asking("GET", "/__velmo/export"));
  EXPECT_EQ(enforced.status, 403u);
  EXPECT_EQ(enforced.body, refusal);
  auto other = developer().ask(asking("GET", "/__velmo/export", testing::cross_site));
  EXPECT_EQ(other.status, 403u);
  EXPECT_NE(other.body.find("other sites' pages can't reach this app's data"), std::string::npos);
  // None of the three refusals leaves an entry in the admin log.
  EXPECT_TRUE(logged("admin").empty());
}

TEST_F(AppFileTest, TheFileIsNamedAfterTheApp) {
  struct Row {
    std::string app, disposition;
  };
  // The whole name loses characters such as `/`, `:`, `<` and control characters, and the spaces
  // around it; if nothing is left it becomes "app". The plain `filename` then also loses `&` and
  // non-ASCII letters, and `filename*` is added only when the two differ. So "Sales & Co" gives a
  // plain name with two spaces and an encoded one with `%26`.
  const std::vector<Row> rows = {
      {"a/b:c", "attachment; filename=\"abc.velmodb\""},
      {"   ", "attachment; filename=\"app.velmodb\""},
      {"Ventes 2026", "attachment; filename=\"Ventes 2026.velmodb\""},
      {"Sales & Co",
       "attachment; filename=\"Sales  Co.velmodb\"; filename*=UTF-8''Sales%20%26%20Co.velmodb"},
      {" Café\u0085 <Noël> ",
       "attachment; filename=\"Caf Nol.velmodb\"; filename*=UTF-8''Caf%C3%A9%20No%C3%ABl.velmodb"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.app);
    rename(row.app);
    auto a = developer().ask(asking("GET", "/__velmo/export"), std::chrono::seconds(60));
    EXPECT_EQ(a.status, 200u) << a.body.substr(0, 200);
    EXPECT_EQ(a.headers.first("content-disposition").value_or(""), row.disposition);
  }
  EXPECT_EQ(app_file_name("*?\"<>|\\"), "app");
  EXPECT_EQ(app_file_name("Ünïcødé 名前"), "Ünïcødé 名前");
  // The length 4 keeps the zero byte inside the string. "c" is a separate literal because `\x7fc`
  // would be read as one longer hex escape.
  EXPECT_EQ(app_file_name(std::string("a\0b\x1f", 4) + "\x7f" + "c"), "abc");
}

}  // namespace
}  // namespace api::exchange
