#pragma once
// Publishing to a server of the user's own, which runs the same engine as
// Velmo Cloud and takes a version from whoever holds its deploy key: the
// check that makes the server's address of what the person typed, the
// records of the app's data folder (`server.json`, the server published to;
// `server-published.json`, the files last published there) and the
// publication itself, with the deploy key kept in the keychain per server.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/cloud/cloud.hpp"
#include "desktop/keychain/keychain.hpp"

namespace desktop::server {

using cloud::Result;
using velmo_core::http::Task;
namespace json = velmo_core::json;

struct Server {
  std::string url;  // as `address` gave it
  bool operator==(const Server&) const = default;
};
struct Published {
  std::uint32_t version = 0;
  std::string url;
};
// {"url"}; {"version", "url"}.
json::Value to_json(const Server& server);
json::Value to_json(const Published& published);

// The server's address: the text without surrounding white space and
// trailing "/", when it is an http(s) address without user info or "\";
// plain http only to this computer, since the deploy key goes with it.
Result<std::string> address(std::string_view text);

// Writes `server.json` in the folder (made with its parents), whole.
Result<void> save(const std::filesystem::path& folder, const Server& server);
// The server in the folder's `server.json`; none when missing or damaged.
std::optional<Server> server(const std::filesystem::path& folder);

// The keychain entry of a server's deploy key.
using Keys = std::function<std::unique_ptr<keychain::Secrets>(const std::string& server)>;
// "deploy-key:{server}" in the system keychain.
Keys deploy_keys();

// A publication to a server, once the person said yes.
struct Publication {
  std::filesystem::path folder;    // the app's data folder
  std::string url;                 // as typed
  std::optional<std::string> key;  // as typed; none or blank: the kept one
  std::string note;
  cloud::Files files;
  std::optional<cloud::Carried> data;
};
// Checks the address, the data's size, the key and the engine's format,
// uploads, then records the server and the files published before it keeps
// the key, so that a keychain that fails leaves the records true.
Task<Result<Published>> publish(Publication publication, Keys keys = deploy_keys());

}  // namespace desktop::server
