#pragma once
// The program's secrets in the user's system keychain (the Secret Service
// over D-Bus, through libsecret): the account's refresh token, the deploy
// keys of the user's servers, and each app's secrets. Every item carries the
// attributes service ("io.tarvesk.velmo") and entry (its name).
//
// Every call here is a synchronous D-Bus round trip: make them from the
// blocking pool or a blocking store operation, never from a worker.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/result.hpp"
#include "velmo_core/store/assignments.hpp"

namespace desktop::keychain {

template <class T>
using Result = velmo_core::Result<T, std::string>;

inline constexpr std::string_view SERVICE = "io.tarvesk.velmo";
inline constexpr std::string_view REFRESH_TOKEN = "refresh-token";
// A former entry, only ever deleted.
inline constexpr std::string_view CLAUDE_API_KEY = "claude-api-key";

// Deletes the former "claude-api-key" entry once per data directory: the
// marker file "claude-key-forgotten" is made when the deletion succeeded, so
// a keychain that fails is asked again at the next start. Failures are
// written to standard error ("Velmo's former key: {}"); none stops the
// caller.
void forget_former_key(const std::filesystem::path& data);

// One keychain entry.
class Secrets {
 public:
  virtual ~Secrets() = default;
  // The entry's text; none when there is no such entry.
  virtual Result<std::optional<std::string>> get() = 0;
  // Stores the text, replacing any earlier one.
  virtual Result<void> set(std::string_view value) = 0;
  // Removes the entry; an entry that doesn't exist is removed already.
  virtual Result<void> remove() = 0;
};

// Reads an entry: none when the keychain has no such entry, or when there
// is no Secret Service (a session without a message bus included) that
// could hold one; any other failure is "the keychain: {}".
Result<std::optional<std::string>> get(std::string_view entry);
// Deletes an entry. Succeeds when the entry, or the Secret Service itself,
// is absent, a session without a message bus included (nothing can then
// find it); any other failure is "the keychain:
// {}", so that a copy the keychain kept is never reported as gone.
Result<void> remove(std::string_view entry);
// Stores the text in the entry.
Result<void> store(std::string_view entry, std::string_view value);

// A fixed entry ("refresh-token", "claude-api-key").
class Keychain : public Secrets {
 public:
  explicit Keychain(std::string_view entry) : entry_(entry) {}
  Result<std::optional<std::string>> get() override;
  Result<void> set(std::string_view value) override;
  Result<void> remove() override;
  const std::string& entry() const { return entry_; }

 private:
  std::string entry_;
};

// The deploy key of one of the user's servers: "deploy-key:{server}".
class DeployKey : public Secrets {
 public:
  explicit DeployKey(std::string_view server) : entry_("deploy-key:" + std::string(server)) {}
  Result<std::optional<std::string>> get() override;
  Result<void> set(std::string_view value) override;
  Result<void> remove() override;
  const std::string& entry() const { return entry_; }

 private:
  std::string entry_;
};

// The vault of one app: its secrets in the keychain as "app/{app}/{name}",
// and in `file` (secrets.json in the app's data folder) when the keychain
// can't take them. Calls on the same file, from any number of these objects
// in the process, are made one at a time: the file is read, changed and
// replaced whole under one lock.
class AppSecrets : public velmo_core::store::assignments::Vault {
 public:
  AppSecrets(std::string app, std::filesystem::path file);

  // The keychain entry of the secret; none when no entry can be made for
  // the name (it isn't text the keychain can carry).
  std::optional<std::string> entry(std::string_view name) const;
  // The map held in the file; empty when it can't be read or isn't a JSON
  // object of strings.
  std::map<std::string, std::string> read_file() const;

  velmo_core::Result<std::optional<std::string>, std::string> get(std::string_view name) override;
  velmo_core::Result<void, std::string> set(std::string_view name,
                                            std::optional<std::string_view> value) override;
  std::optional<std::string> read_only() override { return std::nullopt; }
  velmo_core::Result<std::vector<std::string>, std::string> names() override {
    return std::vector<std::string>{};
  }
  std::optional<std::string> source(std::string_view) override { return std::nullopt; }

  const std::string& app() const { return app_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  velmo_core::Result<void, std::string> write_file(const std::map<std::string, std::string>& map);

  std::string app_;
  std::filesystem::path file_;
};

}  // namespace desktop::keychain
