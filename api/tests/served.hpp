#pragma once
// A real app file in a temporary folder, and a router served on loopback.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "api/app.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace api::testing {

namespace fs = std::filesystem;

// A policy that does not act for the developer and grants nothing, as a
// server that enforces its roles.
class Enforcing final : public velmo_core::store::Policy {
 public:
  velmo_core::store::Outcome<velmo_core::store::Access> access(
      const velmo_core::model::Model&, const velmo_core::store::Caller&, std::string_view,
      velmo_core::model::Op) const override {
    return velmo_core::err(velmo_core::store::Error::denied("no"));
  }
  bool developer() const override { return false; }
  velmo_core::Result<std::optional<velmo_core::store::SqlFilter>, velmo_core::expr::ExprError>
  read_filter(const velmo_core::model::Model&, const velmo_core::store::Caller&, std::string_view,
              std::string_view, unsigned) const override {
    return std::optional<velmo_core::store::SqlFilter>();
  }
};

// A folder removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmo-api-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A new app file named "Shop" in the folder.
inline std::shared_ptr<velmo_core::store::Store> new_app(const fs::path& folder) {
  auto made = velmo_core::appfile::create(folder / "shop.velmodb", "Shop");
  EXPECT_TRUE(made) << made.error();
  return std::move(*made);
}

// Serves a handler on the runtime until the end of the test.
class Served {
 public:
  Served(velmo_core::runtime::Runtime& runtime, http::Handler handler) : runtime_(runtime) {
    auto started = http::Server::start(runtime, std::move(handler));
    EXPECT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  ~Served() { (void)velmo_core::runtime::block_on(runtime_, server_->shutdown()); }

  // One request on a connection of its own.
  http::test::Answer ask(const std::string& request) {
    auto c = http::test::Client::connect(server_->port());
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->send(request));
    auto a = c->read(std::chrono::seconds(10), request.starts_with("HEAD "));
    EXPECT_TRUE(a) << a.error();
    return a ? std::move(*a) : http::test::Answer{};
  }

 private:
  velmo_core::runtime::Runtime& runtime_;
  std::unique_ptr<http::Server> server_;
};

// `method` `target` with a Host and the extra header lines.
inline std::string request(std::string_view method, std::string_view target,
                           std::string_view extra = {}) {
  std::string out(method);
  out += " ";
  out += target;
  out += " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 0\r\n";
  out += extra;
  out += "\r\n";
  return out;
}

}  // namespace api::testing
