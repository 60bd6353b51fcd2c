// An app server killed while it takes creates over eight connections:
// whatever moment the kill hits, every create it answered 201 is in the
// file when it is opened again, no record is half-written, and the database
// is whole.
//
// The serving child is this test program itself, started again with
// VELMO_TEST_SERVING naming the app file; it serves from the test
// environment's set-up and never reaches the tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "served.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"

extern char** environ;

namespace api::data {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;

constexpr std::string_view items_app = R"json({
  "format": 1,
  "app": { "name": "Items", "defaultScreen": "home" },
  "data": { "tables": {
    "items": { "label": "Item", "fields": {
      "n": { "type": "number", "label": "N", "integer": true, "required": true },
      "text": { "type": "text", "label": "Text", "required": true }
    } }
  } },
  "screens": { "home": { "title": "Home", "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

constexpr std::string_view items_table =
    R"sql(CREATE TABLE "items" ("id" TEXT PRIMARY KEY, "n" INTEGER NOT NULL, "text" TEXT NOT NULL);)sql";

constexpr int connections = 8;
// Each round kills at a random answer of its own share of the burst, the
// shares in turn from the first answers to the last: together the rounds
// reach the whole burst, its start, its steady stream and its end.
constexpr int creates = 480;
constexpr int rounds = 4;

// The text a record of this id holds: long enough to span pages.
std::string text_of(const std::string& id) {
  std::string out;
  while (out.size() < 3000) out += id + ";";
  return out;
}

[[noreturn]] void serve_forever(const fs::path& file) {
  auto store = vc::store::Store::open_file(file);
  if (!store) std::_Exit(3);
  vc::runtime::Runtime runtime(vc::runtime::Runtime::Options{2});
  Options options;
  options.files = file.parent_path() / "files";
  options.policy = std::make_shared<vc::store::Unrestricted>();
  options.runtime = &runtime;
  auto app = App::from_file(*store, std::move(options));
  auto server = http::Server::start(runtime, app.router());
  if (!server) std::_Exit(4);
  const fs::path port = file.parent_path() / "port";
  {
    std::ofstream out(port.string() + ".partial");
    out << (*server)->port() << "\n";
  }
  fs::rename(port.string() + ".partial", port);
  for (;;) ::pause();
}

// The child serves once the program is set up, before any test runs.
class ServingChild : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* file = std::getenv("VELMO_TEST_SERVING")) serve_forever(file);
  }
};
[[maybe_unused]] auto* const serving_child = ::testing::AddGlobalTestEnvironment(new ServingChild);

// The whole rows of the file, id to (n, text), read on a fresh opening.
struct Rows {
  std::map<std::string, std::pair<std::int64_t, std::string>> rows;
  std::string integrity;
};
Rows read_back(const fs::path& file) {
  auto store = vc::store::Store::open_file(file);
  EXPECT_TRUE(store) << store.error().message;
  if (!store) return {};
  auto read =
      (*store)->sqlite().read([](vc::store::sqlite::Connection& c) -> vc::store::Outcome<Rows> {
        Rows out;
        auto check = c.prepare("PRAGMA integrity_check");
        if (!check) return vc::err(vc::store::Error::internal(check.error().message));
        while (auto more = check->step()) {
          if (!*more) break;
          out.integrity += std::string(check->view(0)) + "\n";
        }
        auto all = c.prepare(R"(SELECT "id", "n", "text" FROM "items")");
        if (!all) return vc::err(vc::store::Error::internal(all.error().message));
        for (;;) {
          auto more = all->step();
          if (!more) return vc::err(vc::store::Error::internal(more.error().message));
          if (!*more) return out;
          out.rows[std::string(all->view(0))] = {*all->integer(1), std::string(all->view(2))};
        }
      });
  EXPECT_TRUE(read) << read.error().message;
  return read ? std::move(*read) : Rows{};
}

TEST(Durability, CreatesAnswered201SurviveAKill) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "items.velmodb";
  {
    vc::fleet::Bundle bundle;
    bundle.files["app.json"] = std::string(items_app);
    bundle.files["migrations/0001_items.sql"] = std::string(items_table);
    auto made = vc::appfile::create_with(file, bundle);
    ASSERT_TRUE(made) << made.error();
  }
  std::mt19937 random(std::random_device{}());
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string serving = "VELMO_TEST_SERVING=" + file.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(serving.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=Durability.*";
  std::vector<std::string> answered;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(dir.path() / "port");
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    std::uint16_t port = 0;
    for (int i = 0; i < 2000 && !port; ++i) {
      std::ifstream in(dir.path() / "port");
      unsigned value = 0;
      if (in >> value) port = static_cast<std::uint16_t>(value);
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!port) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      FAIL() << "the serving child did not start";
    }

    const int kill_after = std::uniform_int_distribution<int>(
        round * creates / rounds + 1, (round + 1) * creates / rounds)(random);
    SCOPED_TRACE("the kill after " + std::to_string(kill_after) + " answers");
    std::atomic<int> done{0}, ended{0};
    std::mutex lock;
    std::vector<std::string> unexpected;
    std::vector<std::thread> senders;
    for (int k = 0; k < connections; ++k) {
      senders.emplace_back([&, k] {
        struct End {
          std::atomic<int>& ended;
          ~End() { ++ended; }
        } end{ended};
        auto client = http::test::Client::connect(port);
        if (!client) return;
        for (int i = 0; i < creates / connections; ++i) {
          std::string id =
              "r" + std::to_string(round) + "-" + std::to_string(k) + "-" + std::to_string(i);
          vc::json::Value body = {{"id", id}, {"n", i}, {"text", text_of(id)}};
          std::string text = body.dump();
          if (!client->send("POST /api/data/items HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                            "content-type: application/json\r\ncontent-length: " +
                            std::to_string(text.size()) + "\r\n\r\n" + text)) {
            return;
          }
          auto a = client->read(std::chrono::seconds(10));
          if (!a) return;
          std::lock_guard held(lock);
          if (a->status == 201 && a->body == text) {
            answered.push_back(id);
          } else {
            unexpected.push_back(std::to_string(a->status) + " " + a->body.substr(0, 200));
          }
          ++done;
        }
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < kill_after && ended < connections && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_GE(done, kill_after) << "the creates stopped before the kill";
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (auto& t : senders) t.join();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();

    auto back = read_back(file);
    EXPECT_EQ(back.integrity, "ok\n");
    for (const auto& id : answered) {
      EXPECT_TRUE(back.rows.count(id)) << id << " was answered 201 and is gone";
    }
    // Whatever was written, answered or not, is whole.
    for (const auto& [id, row] : back.rows) {
      auto last = id.rfind('-');
      ASSERT_NE(last, std::string::npos) << id;
      EXPECT_EQ(row.first, std::stoll(id.substr(last + 1))) << id;
      EXPECT_EQ(row.second, text_of(id)) << id;
    }
    EXPECT_GE(back.rows.size(), answered.size());
  }
}

}  // namespace
}  // namespace api::data
