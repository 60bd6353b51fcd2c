// Serving real app files on loopback: the Host check before everything
// else, one server per app however many ask, stopping, removing, closing
// all with checkpoints, a listener that dies, and opening stores from the
// file or its trial copy.

#include <unistd.h>

#include <regex>

#include "local_fixture.hpp"
#include "testing/stranger.hpp"

namespace api::local::testing {
namespace {

std::uint16_t port_of(const std::string& url) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) << url;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Waits, boundedly, for something the runtime does in its own time.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool answers(std::uint16_t port) {
  return http::test::Client::connect(port).ok();
}

class ServingTest : public LocalAppsTest {
 protected:
  http::test::Answer ask(std::uint16_t port, const std::string& host_lines) {
    auto c = http::test::Client::connect(port);
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->send("GET /__velmo/health HTTP/1.1\r\n" + host_lines + "\r\n"));
    auto a = c->read();
    EXPECT_TRUE(a) << a.error();
    return a ? *a : http::test::Answer{};
  }
};

TEST_F(ServingTest, OnlyTheLoopbackHostOfTheServersPortGetsPastTheCheck) {
  auto app = add("Shop");
  auto served = serve(app.id);
  const std::uint16_t p = port_of(served.url);
  const std::string ps = std::to_string(p);
  for (const std::string& host : {"127.0.0.1:" + ps, "localhost:" + ps}) {
    auto a = ask(p, "host: " + host + "\r\n");
    EXPECT_EQ(a.status, 200u) << host << ": " << a.body;
    EXPECT_EQ(a.body, R"({"ok":true})");
    EXPECT_TRUE(a.headers.has("x-content-type-options"));
  }
  const std::string refused = R"({"error":"this server answers 127.0.0.1:)" + ps + R"( only"})";
  for (const std::string& lines :
       std::vector<std::string>{"host: LOCALHOST:" + ps + "\r\n", "host: [::1]:" + ps + "\r\n",
                                "host: evil.example:" + ps + "\r\n", "host: 127.0.0.1\r\n",
                                "host: 127.0.0.1:" + std::to_string(p + 1) + "\r\n",
                                "host: 127.0.0.1:" + ps + "\r\nhost: 127.0.0.1:" + ps + "\r\n"}) {
    auto a = ask(p, lines);
    EXPECT_EQ(a.status, 403u) << lines;
    EXPECT_EQ(a.body, refused) << lines;
    // The app's own layers never saw it.
    EXPECT_FALSE(a.headers.has("x-content-type-options")) << lines;
  }
}

// Every request here acts for the app's developer: another user of the
// machine, with the right Host and all, gets the Host check's refusal for
// reading records, the model, or writing either; this user is answered.
TEST_F(ServingTest, AnotherUsersConnectionsGetTheRefusalAndThisUsersTheApp) {
  if (!velmo_testing::Stranger::possible()) GTEST_SKIP() << velmo_testing::Stranger::impossible;
  auto app = add("Shop");
  auto served = serve(app.id);
  const std::uint16_t p = port_of(served.url);
  const std::string ps = std::to_string(p);
  const std::string head = " HTTP/1.1\r\nhost: 127.0.0.1:" + ps + "\r\nconnection: close\r\n";
  const std::string refused = R"({"error":"this server answers 127.0.0.1:)" + ps + R"( only"})";
  for (const std::string& request :
       {"GET /__velmo/health" + head + "\r\n", "GET /api/dev/model" + head + "\r\n",
        "GET /api/data/items" + head + "\r\n",
        "PUT /api/dev/model" + head +
            "content-type: application/json\r\ncontent-length: 2\r\n\r\n{}",
        "POST /api/data/items" + head +
            "content-type: application/json\r\ncontent-length: 2\r\n\r\n{}"}) {
    auto stranger = velmo_testing::Stranger::asking(p, request);
    const std::string heard = stranger.heard();
    EXPECT_TRUE(heard.starts_with("HTTP/1.1 403 ")) << request << heard;
    EXPECT_TRUE(heard.ends_with("\r\n\r\n" + refused)) << request << heard;
  }
  auto own = ask(p, "host: 127.0.0.1:" + ps + "\r\n");
  EXPECT_EQ(own.status, 200u) << own.body;
  EXPECT_EQ(own.body, R"({"ok":true})");
}

TEST_F(ServingTest, ServesAtTheSameTimeGiveOneServer) {
  auto app = add("Shop");
  std::optional<Served> a, b;
  std::thread one([&] { a = serve(app.id); });
  std::thread two([&] { b = serve(app.id); });
  one.join();
  two.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->url, b->url);
  EXPECT_EQ(a->app.state(), b->app.state());
  EXPECT_EQ(apps_->served_ids(), std::vector<std::string>{app.id});
  auto running = run(apps_->running(app.id));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->app.state(), a->app.state());
}

TEST_F(ServingTest, AStoppedServerClosesAndTheNextServeStartsAnew) {
  auto app = add("Shop");
  run(apps_->stop(app.id));  // not served: nothing happens
  auto first = serve(app.id);
  run(apps_->stop(app.id));
  EXPECT_FALSE(run(apps_->running(app.id)));
  EXPECT_TRUE(eventually([&] { return !answers(port_of(first.url)); }));
  auto second = serve(app.id);
  EXPECT_NE(second.url, first.url);
  EXPECT_NE(second.app.state(), first.app.state());
  EXPECT_EQ(
      ask(port_of(second.url), "host: localhost:" + std::to_string(port_of(second.url)) + "\r\n")
          .status,
      200u);
}

TEST_F(ServingTest, RemovingTakesTheRegistryFirst) {
  auto kept = add("Kept");
  auto served = serve(kept.id);
  const auto listed = dir_.path() / "data" / "apps.json";
  const std::string on_disk = vc::json::dump(*vc::json::parse(file_text(listed)));
  // A save that fails (a folder where its temporary file goes, which stops
  // root too): the entry is gone in memory and the failure is told; the
  // app is not served either, as nothing unlisted is.
  const auto partial = dir_.path() / "data" / "apps.json.partial";
  fs::create_directories(partial / "blocked");
  auto failed = run(apps_->remove(kept.id));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(listed.string() + ": ")) << failed.error();
  EXPECT_FALSE(apps_->get(kept.id));
  EXPECT_TRUE(apps_->views().empty());
  EXPECT_FALSE(run(apps_->running(kept.id)));
  EXPECT_TRUE(apps_->served_ids().empty());
  EXPECT_TRUE(eventually([&] { return !answers(port_of(served.url)); }));
  EXPECT_EQ(vc::json::dump(*vc::json::parse(file_text(listed))), on_disk);
  fs::remove_all(partial);

  // The id is no longer registered: nothing comes back.
  auto none = run(apps_->remove(kept.id));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(apps_->served_ids().empty());

  auto other = add("Other");
  serve(other.id);
  auto removed = run(apps_->remove(other.id));
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->app.id, other.id);
  EXPECT_FALSE(run(apps_->running(other.id)));
}

TEST_F(ServingTest, ClosingAllCheckpointsEveryStoreBeforeItsServerGoes) {
  std::vector<std::pair<LocalApp, Served>> served;
  for (const char* name : {"One", "Two"}) {
    auto app = add(name);
    served.emplace_back(app, serve(app.id));
    auto& store = *served.back().second.app->store;
    auto definition = store.definition_file("app.json");
    ASSERT_TRUE(definition && *definition);
    auto wrote = store.set_definition_file("app.json", **definition + "\n");
    ASSERT_TRUE(wrote) << wrote.error().message;
    EXPECT_GT(fs::file_size(app.path.string() + "-wal"), 0u);
  }
  run(apps_->close_all());
  for (auto& [app, s] : served) {
    EXPECT_FALSE(run(apps_->running(app.id)));
    EXPECT_EQ(fs::file_size(app.path.string() + "-wal"), 0u) << app.name;
  }
  EXPECT_TRUE(apps_->served_ids().empty());
}

TEST_F(ServingTest, AServerWhoseListenerDiedIsNotHandedOutAgain) {
  auto app = add("Shop");
  auto first = serve(app.id);
  int fd = listener_of(port_of(first.url));
  ASSERT_GE(fd, 0);
  // Accepting now fails for good (not a passing shortage).
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  EXPECT_TRUE(eventually([&] { return apps_->served_ids().empty(); }));
  EXPECT_FALSE(run(apps_->running(app.id)));
  auto second = serve(app.id);
  EXPECT_NE(second.url, first.url);
  const auto p = port_of(second.url);
  EXPECT_EQ(ask(p, "host: 127.0.0.1:" + std::to_string(p) + "\r\n").status, 200u);
}

TEST_F(ServingTest, AFailedServeLeavesNothingBehind) {
  EXPECT_EQ(run(apps_->serve("nobody")).error(), "no such app");
  auto app = add("Shop");
  fs::remove(app.path);
  EXPECT_EQ(run(apps_->serve(app.id)).error(), "File not found: " + app.path.string());
  // The run log can't be opened: a file where its folder goes.
  auto other = add("Other");
  fs::create_directories(dir_.path() / "data" / "apps");
  std::ofstream(apps_->data_dir(other.id)) << "in the way";
  auto logs = run(apps_->serve(other.id));
  ASSERT_FALSE(logs);
  EXPECT_NE(logs.error().find(apps_->data_dir(other.id).string()), std::string::npos)
      << logs.error();
  EXPECT_TRUE(apps_->served_ids().empty());
}

TEST_F(ServingTest, StoresOpenFromTheTrialCopyWhileOneExists) {
  auto app = add("Shop");
  // The file gets a migration after it was made: opening applies it.
  {
    auto store = *vc::store::Store::open_file(app.path);
    ASSERT_TRUE(store->set_definition_file("migrations/0002_notes.sql",
                                           "CREATE TABLE \"notes\" (\"id\" TEXT PRIMARY KEY);"));
  }
  auto store = run(apps_->open_store(app));
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->path(), app.path);
  EXPECT_EQ((*store)->applied_migrations()->size(), 2u);
  store->reset();

  fs::create_directories(apps_->trial_path(app.id).parent_path());
  fs::copy_file(app.path, apps_->trial_path(app.id));
  auto trial = run(apps_->open_store(app));
  ASSERT_TRUE(trial) << trial.error();
  EXPECT_EQ((*trial)->path(), apps_->trial_path(app.id));
  trial->reset();

  // The app's own file is looked for first.
  fs::remove(app.path);
  EXPECT_EQ(run(apps_->open_store(app)).error(), "File not found: " + app.path.string());

  LocalApp folder{"old", "Old Shop", dir_.path() / "old-shop", std::nullopt};
  EXPECT_EQ(run(apps_->open_store(folder)).error(),
            "Old Shop is an app of before: convert it to a file first");
}

TEST_F(ServingTest, HooksSetAfterServingAreSeenByTheServedApp) {
  auto app = add("Shop");
  auto served = serve(app.id);
  ASSERT_TRUE(served.app->agent && served.app->editing);
  // Messages a run queues have somewhere to go: mail and WhatsApp, no others.
  ASSERT_EQ(served.app->senders.size(), 2u);
  EXPECT_TRUE(served.app->senders.count(vc::builtins::BuiltIn::mail));
  EXPECT_TRUE(served.app->senders.count(vc::builtins::BuiltIn::whatsapp));
  EXPECT_FALSE(served.app->agent->toolbox());
  EXPECT_FALSE(served.app->agent->settings());
  EXPECT_EQ(*served.app->editing->key, apps_->studio_key());
  auto no_studio = run(served.app->editing->requests(vc::json::Value("hello")));
  ASSERT_FALSE(no_studio);
  EXPECT_EQ(no_studio.error(), "Velmo Studio isn't there");

  std::string asked_for;
  apps_->set_studio_requests([&asked_for](const std::string& id, vc::json::Value request)
                                 -> http::Task<vc::Result<vc::json::Value, std::string>> {
    asked_for = id;
    co_return vc::json::Value::array({request, "answered"});
  });
  apps_->set_agent_session(vc::builtins::StudioSession{"https://gateway.example/", "token"});
  // The model gateway's calls read the one session the local apps hold; its
  // lock, poisoned, stops the calling task with its name.
  ASSERT_TRUE(served.app->endpoints && served.app->endpoints->studio);
  const auto& studio = *served.app->endpoints->studio;
  ASSERT_TRUE(studio.current());
  EXPECT_EQ(studio.current()->token, "token");
  EXPECT_STREQ(studio.session->name(), "the session");
  auto answered = run(served.app->editing->requests(vc::json::Value("hello")));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, vc::json::Value::array({"hello", "answered"}));
  EXPECT_EQ(asked_for, app.id);
  auto settings = served.app->agent->settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->base, "https://gateway.example");
  EXPECT_EQ(served.app->data, apps_->data_dir(app.id));
  EXPECT_EQ(served.app->files, dir_.path() / "data" / "files" / app.id);
  EXPECT_FALSE(served.app->asker);  // no folder dialog installed
}

}  // namespace
}  // namespace api::local::testing
