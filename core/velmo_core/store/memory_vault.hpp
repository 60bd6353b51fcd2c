#pragma once
// A vault that keeps its values in memory, for tests and for tools that must
// not touch the system keychain. It can play a server's environment (values
// it gives of its own accord, with a source), a read-only vault, and a vault
// whose calls fail, so that every branch of the store's secrets is reachable
// on a real app file. Safe from several threads at once.

#include <map>
#include <optional>
#include <string>

#include "velmo_core/store/assignments.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::store::assignments {

class MemoryVault : public Vault {
 public:
  // `read_only`: when given, the vault refuses changes with this reason.
  explicit MemoryVault(std::optional<std::string> read_only = std::nullopt);

  Result<std::optional<std::string>, std::string> get(std::string_view name) override;
  Result<void, std::string> set(std::string_view name,
                                std::optional<std::string_view> value) override;
  std::optional<std::string> read_only() override;
  Result<std::vector<std::string>, std::string> names() override;
  std::optional<std::string> source(std::string_view name) override;

  // A value the vault holds of its own accord, listed by names() with its
  // source, as a server's environment gives one.
  void provide(const std::string& name, const std::string& value, const std::string& source);
  // Every later call about `name` fails with `text`; an empty name makes
  // names() fail instead.
  void fail(const std::string& name, const std::string& text);
  // The values set through set(), by name.
  std::map<std::string, std::string> stored();

 private:
  struct State {
    std::map<std::string, std::string> values;
    std::map<std::string, std::pair<std::string, std::string>> provided;  // value, source
    std::map<std::string, std::string> failing;
  };
  std::optional<std::string> read_only_;
  sync::Mutex<State> state_{"memory vault lock"};
};

}  // namespace velmo_core::store::assignments
