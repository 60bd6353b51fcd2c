#pragma once
// One run's cache of the paid builtins' results, so that a request asked
// twice in a run (also after the run started again for a folder question)
// is paid once. Keyed by the SHA-256 of "{name} {text}": request texts reach
// the size of a body with files (24 MiB), and the cache holds only digests.
// No bound and no eviction: the per-run caps bound the entries. Copies share
// one cache, behind "answers lock", held for one lookup or insertion.

#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "velmo_core/digest.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::builtins {

class Answers {
 public:
  Answers();

  // A copy of the result remembered for the builtin `name` and the request
  // text, or none.
  std::optional<json::Value> get(std::string_view name, std::string_view text) const;
  // Remembers a copy of `value` under the key, replacing an earlier one.
  void keep(std::string_view name, std::string_view text, const json::Value& value) const;

  // The key of a request: SHA-256 of the name, one space and the text.
  static digest::Sha256Digest key(std::string_view name, std::string_view text);

 private:
  using Map = std::map<digest::Sha256Digest, json::Value>;
  std::shared_ptr<sync::Mutex<Map>> map_;
};

}  // namespace velmo_core::builtins
