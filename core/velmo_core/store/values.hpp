#pragma once
// One SQLite value as the store binds and reads it. Filters of the access
// policies carry their parameters as these; the record operations convert
// field values to and from them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/data.hpp"
#include "velmo_core/result.hpp"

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
// Failures are plain lower-case messages; callers turn them into
// invalid-argument errors (prefixing the field's name where they have one).

// The SQL value a JSON value is stored as in a column of the field's type.
// Null is Null for every type: required-ness is the caller's business.
Result<SqlValue, std::string> to_sql(const model::FieldType& type, const json::Value& value);

// Whether a text meets a text field's format (plain and multiline take all).
Result<void, std::string> check_format(model::TextFormat format, std::string_view text);

// The key value of a record id, for a table whose ids are integers or texts.
Result<SqlValue, std::string> id_to_sql(const json::Value& id, bool integer_ids);

// The value a new record gets for a field left out; reads the clock.
std::optional<json::Value> default_value(const model::FieldType& type);

// The JSON value callers see for a stored value; never fails (a value that
// does not fit its field reads as null or as its plain text).
json::Value from_sql(const model::FieldType* type, const SqlValue& value);

// The SQL text with each `?` replaced by the literal of the next value
// (NULL once they run out), for SQL that cannot carry bound parameters.
// Every `?` must be a placeholder: one inside a quoted string, quoted name or
// comment is a broken invariant, not something to rewrite.
std::string inline_values(std::string_view sql, const std::vector<SqlValue>& values);

// The SQL literal of one value: NULL, 12, 1.0, 1e16, 'it''s', X'00ff'.
std::string literal(const SqlValue& value);

}  // namespace velmo_core::store::values
