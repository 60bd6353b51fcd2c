#pragma once
// A broken invariant: the one exception that crosses module boundaries. Its
// text is the statement that failed to hold ("writer lock", "JSON
// serializes"); the runtime turns it into a failed task for whoever awaits it.

#include <stdexcept>
#include <string>

namespace velmo_core {

class Broken : public std::logic_error {
 public:
  explicit Broken(const std::string& statement) : std::logic_error(statement) {}
};

// Stops the task: `statement` names what should have held.
[[noreturn]] void broken(const std::string& statement);

// Stops the task with `statement` unless `holds`.
inline void expect(bool holds, const char* statement) {
  if (!holds) broken(statement);
}

}  // namespace velmo_core
