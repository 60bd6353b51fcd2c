#pragma once
// An ordered map of the definition: entries in the document's order of keys,
// looked up by exact name.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmo_core/json/reader.hpp"

namespace velmo_core::model {

template <class T>
class Map {
 public:
  using Entry = std::pair<std::string, T>;

  // The value under `name`, or nullptr.
  const T* find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  // The entry's position in the document's order, or none.
  std::optional<std::size_t> position(std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(std::string_view name) const { return index_.find(name) != index_.end(); }

  // Adds an entry at the end; a name given again replaces the earlier value
  // in its place (a JSON object holds each key once).
  void add(std::string name, T value) {
    if (auto it = index_.find(name); it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(value));
  }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // Looked up by a view of the name, without a string of its own.
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };

  std::vector<Entry> entries_;
  // The model's checks look names up by the thousand: hashed, not ordered.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace velmo_core::model

namespace velmo_core::json {
// An object read as a Map, in document order.
template <class T>
struct Read<model::Map<T>> {
  static void read(Reader& r, model::Map<T>& out) {
    out = {};
    r.map([&](Reader& r, const std::string& key) {
      T item{};
      json::read(r, item);
      out.add(key, std::move(item));
    });
  }
};
}  // namespace velmo_core::json
