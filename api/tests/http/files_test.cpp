// A folder's files over loopback once they are cached: whatever changes on
// disk after a file was served and kept (its bytes, by any of its names, its
// place, a link or its folder swapped in, the served folder itself replaced)
// is what the next request sees, and what lies outside the folder stays
// refused.

#include "api/http/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "api/http/server.hpp"
#include "api/http/test_client.hpp"

namespace api::http {
namespace {

namespace fs = std::filesystem;
namespace rt = velmo_core::runtime;
using namespace std::chrono_literals;

// Missing parent folders are made first, so a case can name a path in folders that don't exist
// yet. A file already at `p` is truncated and rewritten in place: it stays the same file under all
// its hard links, unlike one renamed over it.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Each test has its own temporary folder and runtime. `serve()` puts a folder behind a real server
// and `get()` asks it over loopback. `runtime_` is declared before `server_`, so it is destroyed
// after it: the server never outlives the runtime its tasks run on.
class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    // mkdtemp writes the name it chose over the X's, so the pattern has to be a mutable string,
    // and holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "velmo-files-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
  }
  ~FilesTest() override {
    // A test that stopped at a failed ASSERT leaves its server running: it is shut down here,
    // while the runtime still lives and before the folder goes. The error_code form of remove_all
    // keeps a failed removal from throwing out of the destructor.
    if (server_) (void)rt::block_on(runtime_, server_->shutdown());
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Serves `root` with every file cached as soon as it is read.
  void serve(const fs::path& root, Files::Limits limits = {.settle = 0s}) {
    // Kept in the fixture so that a test can ask `cached()`. The handler works on copies, and the
    // counts the tests expect hold only because copies share one cache. A second `serve()`
    // replaces it, so that count starts from nothing.
    files_.emplace(root, limits);
    Router r;
    Files files = *files_;
    // The router has no routes of its own, so every path falls through to the files.
    r.fallback([files](Request& req) { return files.serve(req); });
    auto started = Server::start(runtime_, std::move(r).build());
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  // Each call opens a connection of its own. When connecting or reading fails, the failure is
  // recorded and an empty Answer returned, so the caller's comparisons still run.
  test::Answer get(std::string_view target) {
    auto c = test::Client::connect(server_->port());
    EXPECT_TRUE(c) << c.error();
    if (!c) return {};
    EXPECT_TRUE(c->send(test::get(target)));
    auto a = c->read(10s);
    EXPECT_TRUE(a) << a.error();
    return a ? std::move(*a) : test::Answer{};
  }

  fs::path dir_;
  rt::Runtime runtime_{rt::Runtime::Options{2}};
  std::optional<Files> files_;
  std::unique_ptr<Server> server_;
};

// Every case builds the same small tree, asks for app.js once to have it cached, changes the disk,
// then asks again. The second answer must match the disk as it is now, not the bytes kept.
TEST_F(FilesTest, ACachedFileFollowsTheDisk) {
  struct Case {
    const char* what;
    // `ui` is the folder served; `out` lies beside it and is not served, so whatever is reached
    // there must be refused.
    std::function<void(const fs::path& ui, const fs::path& out)> change;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, 200, "first"},
      {"replaced by a new file of the same size and times",
       [](const fs::path& ui, const fs::path&) {
         // "first" and "other" are both five bytes and the new file is given the old one's
         // modification time, so neither size nor that time tells them apart. The rename puts a
         // different file under the name, and that has to be noticed.
         const auto when = fs::last_write_time(ui / "assets" / "app.js");
         put(ui / "assets" / "next.js", "other");
         fs::last_write_time(ui / "assets" / "next.js", when);
         fs::rename(ui / "assets" / "next.js", ui / "assets" / "app.js");
       },
       200, "other"},
      {"rewritten in place, longer",
       [](const fs::path& ui, const fs::path&) { put(ui / "assets" / "app.js", "second one"); },
       200, "second one"},
      {"removed", [](const fs::path& ui, const fs::path&) { fs::remove(ui / "assets" / "app.js"); },
       404, ""},
      {"replaced by a link to a file outside",
       [](const fs::path& ui, const fs::path& out) {
         fs::remove(ui / "assets" / "app.js");
         // The link itself lies in the served folder but its target doesn't: the place it resolves
         // to decides, so the answer is 404 and not "secret".
         fs::create_symlink(out / "secret.js", ui / "assets" / "app.js");
       },
       404, ""},
      {"replaced by a link to a file inside",
       [](const fs::path& ui, const fs::path&) {
         fs::remove(ui / "assets" / "app.js");
         // The counterpart of the case before: a link is followed as long as its target stays
         // within the served folder.
         fs::create_symlink(ui / "other.js", ui / "assets" / "app.js");
       },
       200, "inside"},
      // The very file cached, moved out of the folder with its own folder
      // and reached through a link: refused, though nothing of it changed.
      {"its folder moved out and linked back in",
       [](const fs::path& ui, const fs::path& out) {
         fs::rename(ui / "assets", out / "assets");
         fs::create_directory_symlink(out / "assets", ui / "assets");
       },
       404, ""},
      {"a folder with an index in its place",
       [](const fs::path& ui, const fs::path&) {
         fs::remove(ui / "assets" / "app.js");
         // `put` makes app.js a folder, as the parent of index.html. The same request, with no
         // slash at its end, then gets the index.
         put(ui / "assets" / "app.js" / "index.html", "<p>index</p>");
       },
       200, "<p>index</p>"},
      {"written through a second name outside, at the same size and times",
       [](const fs::path& ui, const fs::path& out) {
         const auto when = fs::last_write_time(ui / "assets" / "app.js");
         fs::create_hard_link(ui / "assets" / "app.js", out / "alias.js");
         // Opened for reading and writing, the file isn't truncated: the five bytes of "FIRST"
         // land over "first" in the same file. With its modification time set back below, the
         // file's identity, size and that time are all as they were when it was cached.
         std::ofstream(out / "alias.js", std::ios::binary | std::ios::in | std::ios::out)
             << "FIRST";
         fs::last_write_time(out / "alias.js", when);
       },
       200, "FIRST"},
      {"the served folder moved away and another put at its path",
       [](const fs::path& ui, const fs::path&) {
         // The cached file still exists, unchanged, under old-ui. A server that held on to the
         // folder it first opened would go on answering "first"; the path has to be looked up
         // again.
         fs::rename(ui, ui.parent_path() / "old-ui");
         put(ui / "assets" / "app.js", "fresh");
       },
       200, "fresh"},
      {"its folder moved within the served one and linked back",
       [](const fs::path& ui, const fs::path&) {
         fs::rename(ui / "assets", ui / "built");
         // The link's target is relative, so it resolves against `ui`, where the link lies, and
         // leads to ui/built. The file is the same one and still inside, hence the old bytes.
         fs::create_directory_symlink("built", ui / "assets");
       },
       200, "first"},
      {"other names beside it and beside its folders changed",
       [](const fs::path& ui, const fs::path& out) {
         // None of these changes touches app.js or a folder on its path by name, so the answer
         // must stay as it was, whether or not the cache drops the file.
         put(ui / "assets" / "next.js", "next");
         fs::remove(ui / "other.js");
         put(ui.parent_path() / "sibling" / "x.js", "x");
         fs::rename(out, ui.parent_path() / "moved-out");
       },
       200, "first"},
      {"a named pipe in its place",
       [](const fs::path& ui, const fs::path&) {
         fs::remove(ui / "assets" / "app.js");
         // Opening a pipe to read waits for a writer, and none ever comes here: a server that
         // opened it as a plain file would hang instead of answering 404.
         ASSERT_EQ(::mkfifo((ui / "assets" / "app.js").c_str(), 0600), 0);
       },
       404, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A numbered folder for each case, such as 0/ui and 0/out for the first, keeps one case's
    // moves, old-ui or moved-out among them, away from the next.
    const fs::path base = dir_ / std::to_string(n++);
    const fs::path ui = base / "ui", out = base / "out";
    put(ui / "assets" / "app.js", "first");
    put(ui / "other.js", "inside");
    put(out / "secret.js", "secret");
    serve(ui);
    auto before = get("/assets/app.js");
    ASSERT_EQ(before.status, 200u);
    ASSERT_EQ(before.body, "first");
    // Without this the second request could pass by reading the disk afresh, and the case would
    // show nothing about the cache.
    ASSERT_EQ(files_->cached(), 1u);
    c.change(ui, out);
    auto after = get("/assets/app.js");
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.body, c.body);
    (void)rt::block_on(runtime_, server_->shutdown());
    // The next turn's `serve()` starts a server on another folder, so this one is ended first.
    server_.reset();
  }
}

TEST_F(FilesTest, AFolderReachedByALinkIsResolvedAgainOnEveryRequest) {
  // The folder served is a link that a rebuild points elsewhere.
  put(dir_ / "build-1" / "assets" / "app.js", "build 1");
  put(dir_ / "build-2" / "assets" / "app.js", "build 2");
  put(dir_ / "secret.js", "secret");
  fs::create_directory_symlink(dir_ / "build-1", dir_ / "current");
  serve(dir_ / "current");
  // This request also caches build 1's file, so the next answer shows that neither the link's old
  // target nor its cached bytes are reused.
  EXPECT_EQ(get("/assets/app.js").body, "build 1");
  fs::remove(dir_ / "current");
  fs::create_directory_symlink(dir_ / "build-2", dir_ / "current");
  EXPECT_EQ(get("/assets/app.js").body, "build 2");
  // secret.js does exist one level above, both beside the link and beside build-2, so the 404 is a
  // refusal and not a file that happens to be missing.
  auto outside = get("/../secret.js");
  EXPECT_EQ(outside.status, 404u);
  EXPECT_EQ(outside.body, "");
}

TEST_F(FilesTest, TheCacheKeepsWithinItsBounds) {
  put(dir_ / "ui" / "a.js", "aaaa");
  put(dir_ / "ui" / "b.js", "bbbb");
  put(dir_ / "ui" / "c.js", "cccc");
  put(dir_ / "ui" / "large.js", std::string(100, 'l'));
  // Three files of four bytes are asked for in turn. With a total of 9, two fit (8 bytes) and a
  // third would make 12; with a file limit of 3, none may be kept. Limits not named in a case keep
  // their defaults.
  struct Case {
    const char* what;
    Files::Limits limits;
    std::size_t cached;
  } cases[] = {
      {"by count", {.entries = 2, .settle = 0s}, 2},
      {"by bytes", {.total = 9, .settle = 0s}, 2},
      {"by a file's size", {.file = 3, .settle = 0s}, 0},
      // Just written: a rewrite within the same tick of the file system's
      // clock would keep its times, so the bytes are not kept yet.
      {"too new", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(dir_ / "ui", c.limits);
    for (const char* name : {"/a.js", "/b.js", "/c.js"}) {
      auto a = get(name);
      EXPECT_EQ(a.status, 200u);
      // `name[1]` is the letter after the slash: "/a.js" must give "aaaa". Files beyond a bound
      // are still served whole, just not kept.
      EXPECT_EQ(a.body, std::string(4, name[1]));
    }
    // Counted before large.js is asked for, so the number speaks of the three small files alone.
    EXPECT_EQ(files_->cached(), c.cached);
    // Larger than a cached file may be: sent from the file, whole.
    EXPECT_EQ(get("/large.js").body, std::string(100, 'l'));
    (void)rt::block_on(runtime_, server_->shutdown());
    server_.reset();
  }
}

}  // namespace
}  // namespace api::http
