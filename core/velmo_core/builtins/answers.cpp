/*
 * Keeps builtin results under a digest of the builtin's name and request text. get and keep both
 * hash before they take the lock, so a large text doesn't hold up other threads.
 */
#include "velmo_core/builtins/answers.hpp"

namespace velmo_core::builtins {

Answers::Answers() : map_(std::make_shared<sync::Mutex<Map>>("answers lock")) {}

digest::Sha256Digest Answers::key(std::string_view name, std::string_view text) {
  // In pieces: no joined copy of a large text.
  return digest::Sha256().add(name).add(" ").add(text).finish();
}

std::optional<json::Value> Answers::get(std::string_view name, std::string_view text) const {
  const auto k = key(name, text);
  auto map = map_->lock();
  auto it = map->find(k);
  if (it == map->end()) return std::nullopt;
  // Copied while the lock is still held, as keep may replace the entry afterwards.
  return it->second;
}

void Answers::keep(std::string_view name, std::string_view text, const json::Value& value) const {
  const auto k = key(name, text);
  json::Value copy = value;  // copied outside the lock
  auto map = map_->lock();
  (*map)[k] = std::move(copy);
}

}  // namespace velmo_core::builtins
