// The app server's router over loopback: renderer files (with the escapes
// they must refuse), pages, the health route and the layers around them.

#include "api/pages.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "api/sandboxed.hpp"
#include "served.hpp"
#include "velmo_core/store/policy.hpp"

namespace api {
namespace {

namespace vc = velmo_core;
namespace fs = std::filesystem;
using testing::request;

// The parent folders come first because ofstream makes a file but not the folders above it. The
// stream closes within the statement, so the text can be read on return.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The constructor lays out a small UI folder with good files next to traps: links that leave it,
// and a pipe. serve() then puts an app's router over that folder, and the tests ask it over
// loopback. Several tests change the folder or the store after serve(), to see whether the answers
// follow.
class PagesTest : public ::testing::Test {
 protected:
  PagesTest() {
    ui_ = dir_.path() / "ui";
    write(ui_ / "index.html", "<html>app</html>");
    write(ui_ / "assets" / "app.js", "console.log(1)");
    write(ui_ / "docs" / "index.html", "<html>docs</html>");
    // Lies beside the UI folder, not in it, so its text must not appear in any answer.
    write(dir_.path() / "secret.txt", "secret");
    fs::create_symlink(dir_.path() / "secret.txt", ui_ / "out.txt");
    fs::create_symlink(ui_ / "assets" / "app.js", ui_ / "in.js");
    // Through this link "up/secret.txt" leaves the folder without any dots in its path. The pipe
    // made next has no writer, so an ordinary open for reading would block instead of leading to a
    // 404.
    fs::create_directory_symlink(dir_.path(), ui_ / "up");
    ::mkfifo((ui_ / "pipe.js").c_str(), 0600);
  }

  // Without with_ui the option keeps its default, which stands for a renderer that hasn't been
  // built.
  std::unique_ptr<testing::Served> serve(bool with_ui) {
    Options o;
    o.files = dir_.path() / "files";
    o.policy = std::make_shared<vc::store::Unrestricted>();
    if (with_ui) o.ui = ui_;
    app_ = App::from_file(store_, std::move(o));
    return std::make_unique<testing::Served>(runtime_, app_->router());
  }

  // Members are built from top to bottom and destroyed in reverse: store_ is made inside dir_, so
  // dir_ must stay above it.
  testing::TempDir dir_;
  fs::path ui_;
  std::shared_ptr<vc::store::Store> store_ = testing::new_app(dir_.path());
  vc::runtime::Runtime runtime_{vc::runtime::Runtime::Options{2}};
  std::optional<App> app_;
};

TEST_F(PagesTest, RendererFilesStayInsideTheUiFolder) {
  auto served = serve(true);
  // 31536000 seconds are 365 days. Only a file found under assets/ gets this: a missing asset has
  // no cache header, and neither has in.js, though it links to an asset, so the requested path
  // decides.
  const std::string immutable = "public, max-age=31536000, immutable";
  // Dots that climb out are refused plain or escaped, in either letter case. An escaped slash is
  // refused even though assets/app.js exists, as are an escaped NUL and the broken escape "%zz". A
  // link is judged by where it leads: in.js is served, out.txt isn't.
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
    std::string cache;
  } cases[] = {
      {"/__velmo/ui", 200, "<html>app</html>", ""},
      {"/__velmo/ui/", 200, "<html>app</html>", ""},
      {"/__velmo/ui/index.html?x=1", 200, "<html>app</html>", ""},
      {"/__velmo/ui/docs", 200, "<html>docs</html>", ""},
      {"/__velmo/ui/assets/app.js", 200, "console.log(1)", immutable},
      {"/__velmo/ui/assets/missing.js", 404, "", ""},
      {"/__velmo/ui/in.js", 200, "console.log(1)", ""},
      {"/__velmo/ui/../secret.txt", 404, "", ""},
      {"/__velmo/ui/%2e%2e/secret.txt", 404, "", ""},
      {"/__velmo/ui/%2E%2E/secret.txt", 404, "", ""},
      {"/__velmo/ui/assets%2fapp.js", 404, "", ""},
      {"/__velmo/ui/assets/app.js%00", 404, "", ""},
      {"/__velmo/ui/assets/%zz", 404, "", ""},
      {"/__velmo/ui/out.txt", 404, "", ""},
      {"/__velmo/ui/up/secret.txt", 404, "", ""},
      {"/__velmo/ui/pipe.js", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = served->ask(request("GET", c.target));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.first("cache-control").value_or(""), c.cache);
    // Renderer files, found or not, carry the renderer's policy.
    EXPECT_EQ(a.headers.first("content-security-policy").value_or(""), renderer_policy);
  }
  auto js = served->ask(request("GET", "/__velmo/ui/assets/app.js"));
  EXPECT_EQ(js.headers.first("content-type").value_or(""), "text/javascript; charset=utf-8");
  auto head = served->ask(request("HEAD", "/__velmo/ui/assets/app.js"));
  EXPECT_EQ(head.status, 200u);
  // "console.log(1)" has 14 characters: HEAD gives the length that GET would have.
  EXPECT_EQ(head.headers.first("content-length").value_or(""), "14");
}

TEST_F(PagesTest, PagesAndTheirNeighbours) {
  auto served = serve(true);
  // A prefix counts only up to a whole path segment: /__velmo/admin/people is a page,
  // /__velmo/adminx isn't. Paths under /api and deeper ones under /hooks get a JSON 404, so a
  // mistyped call doesn't receive HTML with a 200.
  struct Case {
    std::string method, target;
    bool page;
  } cases[] = {
      {"GET", "/", true},
      {"GET", "/orders/7", true},
      {"HEAD", "/orders", true},
      {"GET", "/__velmo/admin", true},
      {"GET", "/__velmo/admin/people", true},
      {"GET", "/__velmo/settings/x", true},
      {"GET", "/hooks", true},
      {"GET", "/__velmo/adminx", false},
      {"GET", "/__velmo/other", false},
      {"GET", "/api/unknown", false},
      {"GET", "/hooks/x/y", false},
      {"POST", "/orders", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The rule is checked on its own and again through the server, so the two can't drift apart.
    EXPECT_EQ(is_page(c.method, c.target), c.page);
    auto a = served->ask(request(c.method, c.target));
    if (c.page) {
      EXPECT_EQ(a.status, 200u);
      // An answer to HEAD has no body, so there is only one to compare for GET.
      if (c.method == "GET") {
        EXPECT_EQ(a.body, "<html>app</html>");
      }
      EXPECT_EQ(a.headers.first("cache-control").value_or(""), "no-cache");
      EXPECT_EQ(a.headers.first("content-type").value_or(""), "text/html; charset=utf-8");
      EXPECT_EQ(a.headers.first("content-security-policy").value_or(""), renderer_policy);
    } else {
      EXPECT_EQ(a.status, 404u);
      EXPECT_EQ(a.body, R"({"error":"no route )" + c.target + "\"}");
      EXPECT_EQ(a.headers.first("content-security-policy").value_or(""), sandbox_policy);
    }
  }
  // A hook takes POST alone: another method is the router's 405, not a page.
  EXPECT_EQ(served->ask(request("GET", "/hooks/x")).status, 405u);
}

// A page request gets a 503 that says how to build the renderer, while a renderer file is a bare
// 404. The 503 comes with the sandbox policy, since it isn't the renderer's page.
TEST_F(PagesTest, WithoutAUiFolder) {
  auto served = serve(false);
  auto page = served->ask(request("GET", "/orders"));
  EXPECT_EQ(page.status, 503u);
  EXPECT_EQ(page.body,
            "The renderer isn't built: run `npm install && npm run build` in ui/, or set "
            "VELMO_UI_DIR to its files.");
  EXPECT_EQ(page.headers.first("content-security-policy").value_or(""), sandbox_policy);
  auto file = served->ask(request("GET", "/__velmo/ui/assets/app.js"));
  EXPECT_EQ(file.status, 404u);
  EXPECT_EQ(file.body, "");
}

TEST_F(PagesTest, AnUnreadableIndexIsA503) {
  auto served = serve(true);
  fs::remove(ui_ / "index.html");
  // A folder takes the place of the file, so the name exists but can't be read as a page. The swap
  // comes after serve(), which shows that the index isn't kept from the start.
  fs::create_directory(ui_ / "index.html");
  auto a = served->ask(request("GET", "/orders"));
  EXPECT_EQ(a.status, 503u);
  EXPECT_TRUE(a.body.starts_with(R"({"error":"the renderer's page )" +
                                 (ui_ / "index.html").string() + ": "))
      << a.body;
}

// The page's `index.html` is found as the renderer's files are: a link
// that stays inside the UI folder is followed, one that leads out of it
// (to a file, or through a linked folder) is refused, as the file route
// refuses the same link.
TEST_F(PagesTest, TheIndexIsReadOnlyFromInsideTheUiFolder) {
  auto served = serve(true);
  const std::string prefix =
      R"({"error":"the renderer's page )" + (ui_ / "index.html").string() + ": ";
  struct Case {
    std::string what;
    fs::path target;
    bool directory;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"a link inside", ui_ / "docs" / "index.html", false, 200, "<html>docs</html>"},
      {"a link out", dir_.path() / "secret.txt", false, 503,
       prefix + "a link out of the folder\"}"},
      {"a link through a linked folder", ui_ / "up" / "secret.txt", false, 503,
       prefix + "a link out of the folder\"}"},
      {"a dangling link", ui_ / "gone.html", false, 503, prefix + "No such file or directory\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove takes away the link and not its target, so docs/index.html and secret.txt survive the
    // rounds. It must come first, because create_symlink fails on a name already in use.
    fs::remove(ui_ / "index.html");
    fs::create_symlink(c.target, ui_ / "index.html");
    auto a = served->ask(request("GET", "/orders"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // The file route answers the same link alike.
    auto file = served->ask(request("GET", "/__velmo/ui/index.html"));
    // The same refusal has two faces: a page that can't be given is a 503 with the cause, a
    // renderer file is a plain 404.
    EXPECT_EQ(file.status, c.status == 200 ? 200u : 404u);
  }
}

TEST_F(PagesTest, HealthSaysWhatIsWrong) {
  auto served = serve(true);
  auto ok = served->ask(request("GET", "/__velmo/health"));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"ok":true})");

  // The store accepts "{}" although it isn't a valid model. The server is already running, so the
  // second answer shows that health looks at the current state.
  ASSERT_TRUE(store_->set_definition_file("app.json", "{}").ok());
  auto bad = served->ask(request("GET", "/__velmo/health"));
  EXPECT_EQ(bad.status, 503u);
  EXPECT_EQ(bad.body, R"({"ok":false,"error":"the app's model (app.json) isn't valid"})");
}

// The migrations table is replaced by one with a single column "x": it exists, but reading it as
// the real one fails. This goes through a separate connection before serve(). The app can still be
// built on the damaged file, and the health route is where the trouble is reported.
TEST_F(PagesTest, HealthOfAFileWhoseMigrationsCantBeRead) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "shop.velmodb").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, R"(DROP TABLE "_velmo_migrations"; CREATE TABLE "_velmo_migrations"("x"))",
                   nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  auto served = serve(true);
  auto a = served->ask(request("GET", "/__velmo/health"));
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, R"({"ok":false,"error":"the app's file can't be read"})");
}

// rewrite gives a new request with the path swapped and leaves req as it was, which is why the
// later calls can start from the same req and still find its query.
TEST(Rewrite, KeepsTheQueryAndRefusesABadTarget) {
  http::Request req;
  req.method = "GET";
  req.target = "/__velmo/ui/index.html?x=1";
  req.headers.add("x-kept", "1");
  auto r = rewrite(req, "/index.html");
  EXPECT_EQ(r.target, "/index.html?x=1");
  EXPECT_EQ(r.headers.first("x-kept").value_or(""), "1");
  // An empty path becomes "/", so the target still begins with a slash ahead of the query.
  EXPECT_EQ(rewrite(req, "").target, "/?x=1");
  // Not a request target: the request keeps its own.
  EXPECT_EQ(rewrite(req, "x y").target, "/__velmo/ui/index.html?x=1");
}

}  // namespace
}  // namespace api
