/*
 * Keeps three maps behind one mutex: values that were set, values provided with a source, and
 * names whose calls are to fail. Reads and writes look for a planned failure first, and a set
 * value hides a provided one of the same name.
 */
#include "velmo_core/store/memory_vault.hpp"

namespace velmo_core::store::assignments {

MemoryVault::MemoryVault(std::optional<std::string> read_only) : read_only_(std::move(read_only)) {}

Result<std::optional<std::string>, std::string> MemoryVault::get(std::string_view name) {
  auto state = state_.lock();
  std::string key(name);
  if (auto f = state->failing.find(key); f != state->failing.end()) return err(f->second);
  if (auto v = state->values.find(key); v != state->values.end()) {
    return std::optional<std::string>(v->second);
  }
  if (auto p = state->provided.find(key); p != state->provided.end()) {
    return std::optional<std::string>(p->second.first);
  }
  // An unknown name is a success with an empty optional, not an error.
  return std::optional<std::string>();
}

Result<void, std::string> MemoryVault::set(std::string_view name,
                                           std::optional<std::string_view> value) {
  auto state = state_.lock();
  std::string key(name);
  // Looked up before the read-only check, so a planned failure's text wins over the read-only
  // reason.
  if (auto f = state->failing.find(key); f != state->failing.end()) return err(f->second);
  if (read_only_) return err(*read_only_);
  if (value) {
    state->values[key] = std::string(*value);
  } else {
    // Erasing a name that was never set succeeds too. A provided value stays, and `get` returns it
    // again.
    state->values.erase(key);
  }
  return {};
}

std::optional<std::string> MemoryVault::read_only() {
  // Needs no lock: the reason is set in the constructor and not changed afterwards.
  return read_only_;
}

Result<std::vector<std::string>, std::string> MemoryVault::names() {
  auto state = state_.lock();
  if (auto f = state->failing.find(""); f != state->failing.end()) return err(f->second);
  std::vector<std::string> out;
  // Names that were only set are not listed; `stored` gives those.
  for (const auto& [name, provided] : state->provided) out.push_back(name);
  return out;
}

std::optional<std::string> MemoryVault::source(std::string_view name) {
  auto state = state_.lock();
  if (auto p = state->provided.find(std::string(name)); p != state->provided.end()) {
    return p->second.second;
  }
  return std::nullopt;
}

void MemoryVault::provide(const std::string& name, const std::string& value,
                          const std::string& source) {
  state_.lock()->provided[name] = {value, source};
}

void MemoryVault::fail(const std::string& name, const std::string& text) {
  state_.lock()->failing[name] = text;
}

std::map<std::string, std::string> MemoryVault::stored() {
  // The map is copied while the lock is held, so the caller's copy doesn't follow later changes.
  return state_.lock()->values;
}

}  // namespace velmo_core::store::assignments
