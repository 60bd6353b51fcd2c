#pragma once
// A problem of a definition: where (a JSON pointer into it) and what is
// wrong, a sentence for the person who has to act. The one shape in which
// loading, model checking and the flow reader report a definition's faults.

#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"

namespace velmo_core::model {

struct Problem {
  std::string path;  // RFC 6901 pointer; "" for the whole document or no place
  std::string message;

  Problem() = default;
  Problem(std::string_view path, std::string_view message) : path(path), message(message) {}

  // "{path}: {message}", or the message alone when the path is empty.
  std::string text() const;
  // {"path": ..., "message": ...}, keys in that order.
  json::Value to_json() const;

  bool operator==(const Problem&) const = default;
};

// A JSON array of the problems' objects, in order.
json::Value to_json(const std::vector<Problem>& problems);

}  // namespace velmo_core::model
