// Updates over the fake shell from a fake server over HTTPS (its own CA):
// the check and the update slot, the download's progress, what a refused
// release leaves (nothing written, nothing closed), and an install that
// fails after the app windows closed (the windows back, the program no
// longer quitting, the failure told).

#include "desktop/updater/update.hpp"

#include <openssl/crypto.h>

#include <sstream>
#include <thread>

#include "core/desktop_fixture.hpp"
#include "desktop/apps/session.hpp"
#include "desktop/panel/ask.hpp"
#include "desktop/updater/updater.hpp"
#include "desktop/windows.hpp"
#include "release_fixture.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/store/store.hpp"

namespace desktop::testing {
namespace {

// The updater's TLS runs on the shared runtime's workers, which live until
// the process ends: OpenSSL's clean-up at exit would drop its key to their
// per-thread state, which then reads as a leak. Set before main, so before
// anything starts OpenSSL.
const bool update_tls_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

using shell::Json;
using shell::WindowEvent;

// What a download reported as the network cut it: whole percentages, each
// above the one before, at most 101 of them, ending at 100. (Which ones
// depends on how the pieces came; every one of 0 to 100 is the count's own
// test below.)
::testing::AssertionResult rises_to_hundred(const std::vector<int>& reported) {
  if (reported.empty() || reported.back() != 100 || reported.front() < 0 || reported.size() > 101) {
    return ::testing::AssertionFailure() << "reported " << ::testing::PrintToString(reported);
  }
  for (std::size_t i = 1; i < reported.size(); ++i) {
    if (reported[i] <= reported[i - 1]) {
      return ::testing::AssertionFailure() << "reported " << ::testing::PrintToString(reported);
    }
  }
  return ::testing::AssertionSuccess();
}

class UpdateTest : public DesktopTest {
 protected:
  void SetUp() override {
    signer_.emplace(temp_->path() / "keys");
    opt_ = temp_->path() / "opt";
    folder_ = opt_ / "velmo";
    release_write(folder_ / "velmo-desktop", "#!/bin/sh\necho 0.8.0\n");
    fs::permissions(folder_ / "velmo-desktop", fs::perms(0755));
    release_write(folder_ / "version", "0.8.0");
    make_state();
    wire(shell_);
    shell_->start();
    updater::configure(settings());
    serve("0.9.0", release_archive(release_entries("0.9.0")));
  }
  void TearDown() override { updater::configure(updater::built_in()); }

  updater::Settings settings() const {
    updater::Settings s;
    s.endpoint = "https://127.0.0.1:" + std::to_string(server_.https_port()) + "/latest.json";
    s.public_key = signer_->public_key();
    s.extra_ca = server_.ca_pem();
    s.program = folder_ / "velmo-desktop";
    return s;
  }
  // The manifest names `version`, whose archive is `archive`, signed by
  // `signer` (the test's own key unless given).
  void serve(const std::string& version, const std::string& archive,
             const Signer* signer = nullptr, std::optional<std::string> served = std::nullopt) {
    const fs::path file = temp_->path() / "release.tar.gz";
    release_write(file, archive);
    const std::string signature = (signer ? *signer : *signer_).signature(file);
    velmo_core::json::Value manifest = {
        {"version", version},
        {"notes", "ignored"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", "https://127.0.0.1:" + std::to_string(server_.https_port()) + "/release.tar.gz"},
            {"signature", signature}}}}}};
    const std::string text = manifest.dump();
    const std::string bytes = served ? *served : archive;
    server_.on([text, bytes](const velmo_testing::Recorded& r) {
      if (r.target == "/latest.json") return velmo_testing::Reply::ok(text);
      if (r.target == "/release.tar.gz") return release_in_pieces(bytes);
      velmo_testing::Reply missing;
      missing.status = 404;
      return missing;
    });
  }
  shell::Outcome call(const std::string& label, const std::string& name, Json args = nullptr) {
    auto future = shell_->invoke(label, name, std::move(args));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return velmo_core::err(std::string("no answer"));
    }
    return future.get();
  }
  // The numbers sent on the window's progress channels.
  std::vector<int> progress(const std::string& label) {
    std::vector<int> out;
    for (const auto& s : shell_->scripts(label)) {
      if (s.body == shell::scripts::channel) out.push_back(s.value["message"].get<int>());
    }
    return out;
  }
  std::string open_app(const std::string& file, const std::string& name) {
    const std::string id = listed_app(file, name);
    auto served = run(desktop().apps->serve(id));
    EXPECT_TRUE(served) << (served ? "" : served.error());
    auto opened = run(open_window(shell_, id, name, served->url));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return id;
  }
  bool exists(const std::string& label) {
    bool open = false;
    shell_->on_main_wait([&] { open = shell_->exists(label); });
    return open;
  }
  std::size_t destroyed(const std::string& label) {
    std::size_t n = 0;
    for (const auto& [l, e] : shell_->window_events()) n += l == label && e == WindowEvent::destroyed;
    return n;
  }
  std::size_t requests_for(const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == target;
    return n;
  }
  static Json channel_arg(std::uint64_t id) { return Json{{"progress", {{"__velmoChannel", id}}}}; }
  void open_settings() {
    shell_->on_main_wait([&] { ASSERT_TRUE(desktop::settings(*shell_, std::nullopt)); });
  }

  velmo_testing::FakeServer server_;
  std::optional<Signer> signer_;
  fs::path opt_, folder_;
};

TEST(UpdateProgressCount, ReportsEachWholePercentOnce) {
  struct Case {
    std::string name;
    std::vector<std::size_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<int> reported;
  };
  std::vector<int> all;
  for (int i = 0; i <= 100; ++i) all.push_back(i);
  const Case cases[] = {
      {"1,000 bytes a byte at a time", std::vector<std::size_t>(1000, 1), 1000, all},
      {"no total", {10, 10, 10}, std::nullopt, {}},
      {"a total of 0", {10, 10}, 0, {}},
      {"a large first chunk", {370, 630}, 1000, {37, 100}},
      {"more than announced", {60, 60, 60}, 100, {60, 100}},
      {"chunks within one percent", {1, 1, 1, 997}, 100'000, {0, 1}},
      {"a length near 2^64", {SIZE_MAX, SIZE_MAX}, 1000, {100}},
  };
  for (const auto& c : cases) {
    UpdateProgress p;
    std::vector<int> got;
    for (auto n : c.chunks) {
      if (auto percent = p.add(n, c.total)) got.push_back(*percent);
    }
    EXPECT_EQ(got, c.reported) << c.name;
  }
}

TEST_F(UpdateTest, ChecksTheManifestAndKeepsTheFind) {
  EXPECT_EQ(*call("main", "app_version"), Json("0.8.0"));
  EXPECT_EQ(*call("main", "check_update"), Json("0.9.0"));
  ASSERT_TRUE(desktop().update.lock()->has_value());
  EXPECT_EQ((*desktop().update.lock())->version, "0.9.0");

  // A failed check leaves the find; a check that finds nothing newer
  // forgets it.
  server_.on([](const velmo_testing::Recorded&) {
    velmo_testing::Reply r;
    r.status = 500;
    return r;
  });
  auto failed = call("main", "check_update");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ((*desktop().update.lock())->version, "0.9.0");
  for (const std::string older : {"0.8.0", "0.8.0-rc.1", "0.7.12", "0.8.0+rebuilt"}) {
    serve(older, release_archive(release_entries(older)));
    EXPECT_EQ(*call("main", "check_update"), Json(nullptr)) << older;
    EXPECT_FALSE(desktop().update.lock()->has_value()) << older;
  }
  // Manifests that aren't.
  const std::pair<std::string, std::string> broken[] = {
      {"[]", "Could not fetch a valid release JSON from the remote"},
      {R"({"version": "next", "platforms": {}})", "Could not fetch a valid release JSON from the remote"},
      {R"({"version": "1.0.0", "platforms": {"darwin-aarch64": {}}})",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": 1, "signature": ""}}})",
       "Could not fetch a valid release JSON from the remote"},
  };
  for (const auto& [text, error] : broken) {
    server_.on([text](const velmo_testing::Recorded&) { return velmo_testing::Reply::ok(text); });
    auto checked = call("main", "check_update");
    ASSERT_FALSE(checked.ok()) << text;
    EXPECT_EQ(checked.error(), error) << text;
  }
}

TEST_F(UpdateTest, AsksNothingWithoutAnAddressAndAKey) {
  struct Case {
    std::string name;
    updater::Settings settings;
    std::string error;
  };
  updater::Settings none;
  updater::Settings plain = settings();
  plain.endpoint = "http://127.0.0.1:" + std::to_string(server_.http_port()) + "/latest.json";
  updater::Settings keyless = settings();
  keyless.public_key.clear();
  updater::Settings bad_key = settings();
  bad_key.public_key = "not a key";
  const Case cases[] = {
      {"nothing set", none, "Updater does not have any endpoints set."},
      {"plain http", plain, "The configured updater endpoint must use a secure protocol like `https`."},
      {"no key", keyless, "The updater has no public key set, and nothing is downloaded without one."},
      {"a key that isn't", bad_key, "The updater's public key is not a minisign public key."},
  };
  for (const auto& c : cases) {
    updater::configure(c.settings);
    auto checked = call("main", "check_update");
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
  }
  EXPECT_TRUE(server_.requests().empty());
  // An update found before the key went is not downloaded either.
  updater::configure(settings());
  ASSERT_TRUE(call("main", "check_update").ok());
  updater::configure(keyless);
  auto installed = call("main", "install_update", channel_arg(1));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "The updater has no public key set, and nothing is downloaded without one.");
  EXPECT_EQ(requests_for("/release.tar.gz"), 0u);
}

TEST_F(UpdateTest, ARefusedReleaseWritesAndClosesNothing) {
  const std::string id = open_app("a.velmodb", "Alpha");
  const std::string before = session();
  Signer other(temp_->path() / "other");
  const std::string good = release_archive(release_entries("0.9.0"));
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 0x20;
  struct Case {
    std::string name;
    const Signer* signer;
    std::string served;
    std::string error;
  };
  const Case cases[] = {
      {"another key", &other, good, "The release was signed with another key than the updater's."},
      {"other bytes", nullptr, tampered, "The release's signature does not match its contents."},
  };
  for (const auto& c : cases) {
    serve("0.9.0", good, c.signer, c.served);
    ASSERT_TRUE(call("main", "check_update").ok()) << c.name;
    auto installed = call("main", "install_update", channel_arg(7));
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
  }
  // A release that isn't there, one too large, and one at a plain http
  // address.
  const std::string release_url =
      "https://127.0.0.1:" + std::to_string(server_.https_port()) + "/release.tar.gz";
  const fs::path signed_file = temp_->path() / "release.tar.gz";
  const std::string signature = signer_->signature(signed_file);
  auto offer = [&](const std::string& url, int status) {
    const std::string text =
        velmo_core::json::Value{
            {"version", "0.9.0"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
            .dump();
    server_.on([text, status, good](const velmo_testing::Recorded& r) {
      velmo_testing::Reply reply = velmo_testing::Reply::ok(r.target == "/latest.json" ? text : good);
      if (r.target != "/latest.json") reply.status = status;
      return reply;
    });
  };
  updater::Settings small = settings();
  small.release_cap = good.size() - 1;
  const struct {
    std::string url;
    int status;
    std::optional<updater::Settings> settings;
    std::string error;
  } more[] = {
      {release_url, 404, std::nullopt, "Download request failed with status: 404"},
      {release_url, 200, small, "Could not download the release: the answer is larger than "},
      {"http://127.0.0.1:" + std::to_string(server_.http_port()) + "/release.tar.gz", 200,
       std::nullopt, "The release's address must use a secure protocol like `https`."},
  };
  for (const auto& c : more) {
    offer(c.url, c.status);
    updater::configure(c.settings ? *c.settings : settings());
    ASSERT_TRUE(call("main", "check_update").ok()) << c.error;
    auto installed = call("main", "install_update", channel_arg(9));
    ASSERT_FALSE(installed.ok()) << c.error;
    EXPECT_EQ(installed.error().substr(0, c.error.size()), c.error);
  }
  updater::configure(settings());

  // Not an update at all: nothing is downloaded.
  serve("0.8.0", good);
  EXPECT_EQ(*call("main", "check_update"), Json(nullptr));
  const std::size_t downloads = requests_for("/release.tar.gz");
  auto nothing = call("main", "install_update", channel_arg(8));
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "no update to install");
  EXPECT_EQ(requests_for("/release.tar.gz"), downloads);

  shell_->settle();
  EXPECT_TRUE(exists("app-" + id));
  EXPECT_EQ(destroyed("app-" + id), 0u);
  EXPECT_FALSE(desktop().quitting.load());
  EXPECT_EQ(session(), before);
  EXPECT_EQ(release_file_text(folder_ / "version"), "0.8.0");
  EXPECT_EQ(release_listing(opt_), std::vector<std::string>{"velmo"});
  EXPECT_TRUE(shell_->dialogs().empty());
  EXPECT_EQ(shell_->restarts(), 0);
}

TEST_F(UpdateTest, AFailedInstallBringsTheWindowsBackAndSaysSo) {
  const std::string a = open_app("a.velmodb", "Alpha");
  const std::string b = open_app("b.velmodb", "Beta");
  open_settings();
  // Signed, but without the program: the install fails once the windows
  // have closed.
  serve("0.9.0", release_archive({{"./version", ArchiveEntry::Kind::file, "0.9.0"},
                                  {"./notes.txt", ArchiveEntry::Kind::file, release_filler(8000)}}));
  ASSERT_TRUE(call("settings", "check_update").ok());
  auto installed = call("settings", "install_update", channel_arg(3));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "The release holds no program velmo-desktop.");
  shell_->settle();
  EXPECT_TRUE(rises_to_hundred(progress("settings")));
  for (const auto& id : {a, b}) {
    EXPECT_EQ(destroyed("app-" + id), 1u) << id;
    EXPECT_TRUE(exists("app-" + id)) << id;
  }
  EXPECT_FALSE(desktop().quitting.load());
  EXPECT_FALSE(visible("main"));
  // The Settings page that asked got the failure itself: no dialog.
  EXPECT_TRUE(shell_->dialogs().empty());
  EXPECT_EQ(release_file_text(folder_ / "version"), "0.8.0");
  EXPECT_EQ(release_listing(opt_), std::vector<std::string>{"velmo"});
  // Closing a window now keeps the session again.
  shell_->user_close("app-" + b);
  shell_->settle();
  EXPECT_EQ(session(), "[\"" + a + "\"]");

  // Asked from an app's panel, as the panel asks it: the install closes the
  // window that asked, so the failure shows in a dialog.
  auto asked = run(panel::ask(shell_, a, Json::parse(R"({"command":"installUpdate"})")));
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_TRUE(asked->is_null());
  ASSERT_TRUE(eventually([&] { return !shell_->dialogs().empty(); }));
  shell_->settle();
  EXPECT_TRUE(exists("app-" + a));
  EXPECT_EQ(destroyed("app-" + a), 2u);
  const auto dialogs = shell_->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  const auto& shown = std::get<shell::MessageDialog>(dialogs[0].dialog);
  EXPECT_EQ(shown.title, "Velmo Studio");
  EXPECT_EQ(shown.text, "The release holds no program velmo-desktop.");
  // The download's progress went to the window before it closed.
  std::vector<int> panel;
  for (const auto& e : shell_->events("app-" + a)) {
    if (e.is_object() && e.contains("update")) panel.push_back(e["update"].get<int>());
  }
  EXPECT_TRUE(rises_to_hundred(panel));
  EXPECT_EQ(shell_->restarts(), 0);
}

TEST_F(UpdateTest, AFailedInstallWhoseAppCantComeBackShowsTheStartScreen) {
  const std::string a = open_app("a.velmodb", "Alpha");
  EXPECT_FALSE(visible("main"));
  serve("0.9.0", release_archive({{"./version", ArchiveEntry::Kind::file, "0.9.0"}}));
  ASSERT_TRUE(call("main", "check_update").ok());
  // The app's file goes while it is served: once its server has stopped
  // for the install, it can't be served again.
  fs::remove(temp_->path() / "files" / "a.velmodb");
  auto installed = call("main", "install_update", channel_arg(5));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "The release holds no program velmo-desktop.");
  ASSERT_TRUE(eventually([&] { return visible("main"); }));
  EXPECT_FALSE(exists("app-" + a));
  EXPECT_FALSE(desktop().quitting.load());
}

TEST_F(UpdateTest, AnInstalledReleaseRestartsTheProgram) {
  const std::string a = open_app("a.velmodb", "Alpha");
  open_settings();
  ASSERT_TRUE(call("settings", "check_update").ok());
  auto installed = call("settings", "install_update", channel_arg(4));
  shell_->settle();
  EXPECT_EQ(shell_->restarts(), 1);
  EXPECT_TRUE(rises_to_hundred(progress("settings")));
  EXPECT_EQ(release_file_text(folder_ / "version"), "0.9.0");
  EXPECT_EQ(release_listing(opt_), std::vector<std::string>{"velmo"});
  // The fake shell can't start again: that failure too brings the window
  // back.
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "The program could not be started again: a fake shell doesn't start again");
  EXPECT_TRUE(exists("app-" + a));
  EXPECT_EQ(destroyed("app-" + a), 1u);
}

TEST_F(UpdateTest, TheRestartWaitsForARunStillWritingAndLeavesEachFileAlone) {
  const std::string a = open_app("a.velmodb", "Alpha");
  const fs::path file = desktop().apps->get(a)->path;
  std::shared_ptr<velmo_core::store::Store> held = run(desktop().apps->running_store(a));
  ASSERT_TRUE(held);
  std::vector<bool> left;
  shell_->on_restart([&] {
    for (const char* suffix : {"-wal", "-shm"}) left.push_back(fs::exists(file.string() + suffix));
  });
  // A run that goes on while the program ends: it writes once the stores
  // are closing, then lets its store go.
  std::thread writer([apps = desktop().apps, store = std::move(held)]() mutable {
    for (int i = 0; i < 12000 && !apps->closing(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto wrote = store->sqlite().write(
        [](velmo_core::store::sqlite::Connection& c) -> velmo_core::store::Outcome<void> {
          auto r = c.exec("INSERT INTO tasks (id, title) VALUES ('late', 'written while ending')");
          if (!r.ok()) return velmo_core::err(velmo_core::store::Error::from(r.error()));
          return {};
        });
    EXPECT_TRUE(wrote) << wrote.error().message;
    store.reset();
  });
  open_settings();
  ASSERT_TRUE(call("settings", "check_update").ok());
  auto installed = call("settings", "install_update", channel_arg(6));
  writer.join();
  shell_->settle();
  EXPECT_EQ(shell_->restarts(), 1);
  EXPECT_EQ(left, (std::vector<bool>{false, false}));
  ASSERT_FALSE(installed.ok());
  // The fake shell can't start again: the app comes back, served anew.
  EXPECT_TRUE(exists("app-" + a));
  auto store = run(desktop().apps->running_store(a));
  ASSERT_TRUE(store);
  auto late = store->count_rows("tasks");
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(**late, 1);
}

}  // namespace
}  // namespace desktop::testing

namespace desktop::testing {
namespace {

std::vector<std::string> child_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // The test program's own main greets before the child's role starts.
    if (!rest.substr(0, nl).starts_with("Running main() from"))
      lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// A real program updated: the child installs the release and starts the
// program file of the swapped-in folder, which comes up as the new version
// with the session's window back.
TEST(UpdateRestart, TheRestartedProgramIsTheNewRelease) {
  auto made = velmo_core::files::TempFolder::make("velmo-restart-");
  ASSERT_TRUE(made);
  const fs::path temp = made->path();
  Signer signer(temp / "keys");
  velmo_testing::FakeServer server;
  // The program file starts this test program again as the desktop child.
  const std::string launcher = "#!/bin/sh\nexport VELMO_TEST_UPDATE_CHILD=\"$0\"\nexec '" +
                               fs::read_symlink("/proc/self/exe").string() +
                               "' --gtest_brief=1 '--gtest_filter=UpdateRestart.*'\n";
  const fs::path opt = temp / "opt", folder = opt / "velmo";
  release_write(folder / "velmo-desktop", launcher);
  fs::permissions(folder / "velmo-desktop", fs::perms(0755));
  release_write(folder / "version", "0.8.0");
  using K = ArchiveEntry::Kind;
  const std::string archive = release_archive({
      {"./", K::folder, "", "", 0755},
      {"./velmo-desktop", K::file, launcher, "", 0755},
      {"./version", K::file, "0.9.0"},
      {"./ui.js", K::file, release_filler(8000)},
  });
  const fs::path file = temp / "release.tar.gz";
  release_write(file, archive);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.https_port());
  const std::string manifest = velmo_core::json::Value{
      {"version", "0.9.0"},
      {"platforms",
       {{"linux-x86_64", {{"url", base + "/release.tar.gz"}, {"signature", signer.signature(file)}}}}}}
                                   .dump();
  server.on([manifest, archive](const velmo_testing::Recorded& r) {
    return r.target == "/latest.json" ? velmo_testing::Reply::ok(manifest) : release_in_pieces(archive);
  });

  // One app of the session, open before the update.
  const fs::path data = temp / "data";
  std::string id;
  {
    const fs::path app = temp / "files" / "shop.velmodb";
    fs::create_directories(app.parent_path());
    ASSERT_TRUE(velmo_core::appfile::create(app, "Shop"));
    auto apps = api::local::LocalApps::make(data);
    ASSERT_TRUE(apps);
    auto added = velmo_core::runtime::block_on(velmo_core::runtime::shared(),
                                               (*apps)->add(fs::canonical(app)))
                     .value();
    ASSERT_TRUE(added);
    id = added->id;
  }
  release_write(data / "session.json", "[\"" + id + "\"]");
  release_write(temp / "ca.pem", server.ca_pem());
  ::setenv("VELMO_DATA_DIR", data.c_str(), 1);
  ::setenv("VELMO_TEST_UPDATE_URL", (base + "/latest.json").c_str(), 1);
  ::setenv("VELMO_TEST_UPDATE_KEY", signer.public_key().c_str(), 1);
  ::setenv("VELMO_TEST_UPDATE_CA", (temp / "ca.pem").c_str(), 1);
  ::setenv("VELMO_TEST_WINDOWS", "1", 1);
  auto ran = velmo_testing::run_program({"timeout", "120", (folder / "velmo-desktop").string()}, false);
  for (const char* name : {"VELMO_TEST_UPDATE_URL", "VELMO_TEST_UPDATE_KEY", "VELMO_TEST_UPDATE_CA",
                           "VELMO_TEST_WINDOWS"}) {
    ::unsetenv(name);
  }
  EXPECT_TRUE(ran.ok) << ran.out;
  auto lines = child_lines(ran.out);
  ASSERT_EQ(lines.size(), 6u) << ran.out;
  // The progress the first program sent before it started the new one.
  std::vector<int> sent;
  {
    std::istringstream words(lines[3]);
    std::string word;
    words >> word;
    EXPECT_EQ(word, "progress");
    for (int p = 0; words >> p;) sent.push_back(p);
  }
  EXPECT_TRUE(rises_to_hundred(sent));
  lines.erase(lines.begin() + 3);
  const std::vector<std::string> expected = {
      "version 0.8.0", "windows app-" + id, "check \"0.9.0\"", "version 0.9.0", "windows app-" + id,
  };
  EXPECT_EQ(lines, expected) << ran.out;
  EXPECT_EQ(release_file_text(folder / "version"), "0.9.0");
  EXPECT_EQ(release_listing(opt), std::vector<std::string>{"velmo"});
  EXPECT_EQ(release_file_text(data / "session.json"), "[\"" + id + "\"]");
}

}  // namespace
}  // namespace desktop::testing

namespace desktop::testing {
namespace {

class StartUpUpdateTest : public DesktopTest {
 protected:
  void TearDown() override { updater::configure(updater::built_in()); }
  velmo_testing::FakeServer server_;
};

// The start looks for an update once, after the start screen, and tells
// the pages of a newer version.
TEST_F(StartUpUpdateTest, ANewerVersionAtStartTellsThePagesOnce) {
  Signer signer(temp_->path() / "keys");
  const fs::path file = temp_->path() / "release.tar.gz";
  release_write(file, release_archive(release_entries("0.9.0")));
  const std::string base = "https://127.0.0.1:" + std::to_string(server_.https_port());
  const std::string manifest = velmo_core::json::Value{
      {"version", "0.9.0"},
      {"platforms",
       {{"linux-x86_64", {{"url", base + "/release.tar.gz"}, {"signature", signer.signature(file)}}}}}}
                                   .dump();
  server_.on([manifest](const velmo_testing::Recorded&) { return velmo_testing::Reply::ok(manifest); });
  updater::Settings settings;
  settings.endpoint = base + "/latest.json";
  settings.public_key = signer.public_key();
  settings.extra_ca = server_.ca_pem();
  settings.program = temp_->path() / "opt" / "velmo" / "velmo-desktop";
  updater::configure(settings);
  start();
  // Besides the update's, the agent session's start with nobody signed in
  // tells the start screen twice (the account, the assistant's standing).
  const Json account{{"event", "account"}, {"payload", nullptr}};
  ASSERT_TRUE(eventually([&] {
    return (*desktop().update.lock()).has_value() && shell_->emitted("main").size() >= 3;
  }));
  shell_->settle();
  EXPECT_EQ((*desktop().update.lock())->version, "0.9.0");
  EXPECT_EQ(shell_->emitted("main"), (std::vector<Json>{account, account, account}));
  EXPECT_TRUE(visible("main"));
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace desktop::testing
