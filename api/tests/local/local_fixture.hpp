#pragma once
// Local apps over real app files in a temporary data folder, with a runtime
// to await their operations on.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../served.hpp"
#include "api/local/apps.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/templates/templates.hpp"

namespace api::local::testing {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using vc::store::Store;
// The other tests of api::local name the shared folder `testing::TempDir`,
// which finds this namespace once it is in the same unity batch.
using api::testing::TempDir;

// The listening socket of a port, found among the process's descriptors.
inline int listener_of(std::uint16_t port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename());
    sockaddr_in at{};
    socklen_t size = sizeof at;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (at.sin_family == AF_INET && ntohs(at.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

class LocalAppsTest : public ::testing::Test {
 protected:
  LocalAppsTest() = default;
  // On a runtime of its own kind: a clock that shortens every wait.
  explicit LocalAppsTest(vc::runtime::Runtime::Options options) : runtime_(std::move(options)) {}
  ~LocalAppsTest() override { (void)run(apps_->close_all()); }

  template <class T>
  T run(http::Task<T> task) {
    auto r = vc::runtime::block_on(runtime_, std::move(task));
    if (!r) ADD_FAILURE() << r.error().text;
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // A new app file "<name>.velmodb", registered.
  LocalApp add(const std::string& name) {
    auto path = dir_.path() / (name + ".velmodb");
    auto made = vc::appfile::create(path, name);
    EXPECT_TRUE(made) << made.error();
    auto app = run(apps_->add(path));
    EXPECT_TRUE(app) << app.error();
    return *app;
  }
  // An app of before: a folder holding a new app's files, registered as
  // older programs did. It replaces the registry: call it first.
  LocalApp folder_app(const std::string& id) {
    const fs::path folder = dir_.path() / id;
    auto files = vc::templates::definition("Old");
    EXPECT_TRUE(files);
    for (const auto& [path, text] : *files) {
      fs::create_directories((folder / path).parent_path());
      std::ofstream(folder / path, std::ios::binary) << text;
    }
    fs::create_directories(dir_.path() / "data");
    vc::json::Value entry = {{"id", id}, {"name", "Old"}, {"folder", folder.string()}};
    std::ofstream(dir_.path() / "data" / "apps.json") << vc::json::Value::array({entry}).dump();
    apps_ = *LocalApps::make(dir_.path() / "data");
    auto app = apps_->get(id);
    EXPECT_TRUE(app && app->is_folder());
    return *app;
  }
  Served serve(const std::string& id) {
    auto served = run(apps_->serve(id));
    EXPECT_TRUE(served) << served.error();
    return *served;
  }
  bool served(const std::string& id) {
    for (const auto& s : apps_->served_ids())
      if (s == id) return true;
    return false;
  }
  // A store of its own on a file, as another program would open it.
  static std::shared_ptr<Store> open(const fs::path& file) {
    auto opened = Store::open_file(file);
    // A store let go on the runtime's thread may still be closing (its
    // last checkpoint): another program would try again too.
    for (int i = 0; i < 50 && !opened && opened.error().message.find("busy") != std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      opened = Store::open_file(file);
    }
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }
  static void put(Store& store, const std::string& path, std::optional<std::string> text) {
    auto wrote = store.set_definition_file(path, text);
    EXPECT_TRUE(wrote) << path << ": " << wrote.error().message;
  }
  static vc::json::Value model_of(Store& store) {
    auto text = store.definition_file("app.json");
    EXPECT_TRUE(text && *text);
    return *vc::json::parse(**text);
  }
  static void put_model(Store& store, const vc::json::Value& model) {
    put(store, "app.json", model.dump(2) + "\n");
  }
  // A secret's value kept in the file in the clear, as older files hold them.
  static void plain_secret(Store& store, const std::string& name, const std::string& value) {
    auto wrote =
        store.sqlite().write([&](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
          auto s =
              c.prepare("INSERT INTO \"_velmo_settings\" (\"key\", \"value\") VALUES (?1, ?2)");
          if (!s.ok()) return vc::err(vc::store::Error::from(s.error()));
          (void)s->bind(1, "secret." + name);
          (void)s->bind(2, value);
          if (auto r = s->run(); !r.ok()) return vc::err(vc::store::Error::from(r.error()));
          return {};
        });
    EXPECT_TRUE(wrote) << wrote.error().message;
  }
  // The stored setting of a secret's value: none when there is no row.
  static std::optional<std::string> stored_secret(const fs::path& file, const std::string& name) {
    auto store = open(file);
    auto value = store->setting("secret." + name);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : std::nullopt;
  }
  // One task row, written straight into the table.
  static void add_task(Store& store, const std::string& id, const std::string& title) {
    auto wrote =
        store.sqlite().write([&](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
          auto s = c.prepare("INSERT INTO \"tasks\" (\"id\", \"title\") VALUES (?1, ?2)");
          if (!s.ok()) return vc::err(vc::store::Error::from(s.error()));
          (void)s->bind(1, id);
          (void)s->bind(2, title);
          if (auto r = s->run(); !r.ok()) return vc::err(vc::store::Error::from(r.error()));
          return {};
        });
    EXPECT_TRUE(wrote) << wrote.error().message;
  }
  static std::int64_t tasks(Store& store) {
    auto n = store.count_rows("tasks");
    EXPECT_TRUE(n) << n.error().message;
    return n && *n ? **n : -1;
  }

  vc::runtime::Runtime runtime_;
  api::testing::TempDir dir_;
  std::shared_ptr<LocalApps> apps_ = *LocalApps::make(dir_.path() / "data");
};

}  // namespace api::local::testing
