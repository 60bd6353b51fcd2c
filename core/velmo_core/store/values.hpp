#pragma once
// One SQLite value as the store binds and reads it. Filters of the access
// policies carry their parameters as these; the record operations convert
// field values to and from them.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velmo_core::store::values {

struct Null {
  bool operator==(const Null&) const = default;
};
struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// Null, integer (signed 64-bit), real, text, blob: in this order.
using SqlValue = std::variant<Null, std::int64_t, double, std::string, Blob>;

// ---- Field values (to_sql, from_sql, id_to_sql, default_value, inline) ----
// Declared here by the records work.

}  // namespace velmo_core::store::values
