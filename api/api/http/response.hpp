#pragma once
// One answer: a status, header fields and one of three contents (bytes in
// memory, a file read piece by piece, or a stream of server-sent events).
// Markers are typed values that handlers leave for the layers around them;
// they are never sent.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "api/http/headers.hpp"
#include "velmo_core/descriptor.hpp"

namespace api::http {

class Events;

// Typed values on a response, one per type.
class Markers {
 public:
  template <class T>
  void put(T value) {
    for (auto& [type, held] : items_) {
      if (type == std::type_index(typeid(T))) {
        held = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  const T* get() const {
    for (const auto& [type, held] : items_) {
      if (type == std::type_index(typeid(T))) return std::any_cast<T>(&held);
    }
    return nullptr;
  }
  template <class T>
  bool has() const {
    return get<T>() != nullptr;
  }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::type_index, std::any>> items_;
};

// An open regular file, sent whole; the descriptor closes with the last copy.
struct File {
  std::shared_ptr<const velmo_core::Descriptor> descriptor;
  std::uint64_t size = 0;
};

class Response {
 public:
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, File, std::shared_ptr<Events>> content;
  Markers markers;

  Response() = default;
  Response(unsigned status, std::string body = {}) : status(status), content(std::move(body)) {}

  // The status with a plain-text body.
  static Response text(unsigned status, std::string body);
  // The status with a JSON text body.
  static Response json(unsigned status, std::string body);
  // 200 with the event stream.
  static Response events(std::shared_ptr<Events> events);

  // The bytes body; empty for a file or events.
  const std::string& bytes() const;
};

}  // namespace api::http
