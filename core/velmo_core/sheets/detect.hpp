#pragma once
// A new table proposed for a read sheet: a field per column, its name from
// the header, its type and settings guessed from the column's values with
// the same readers the import uses, and the SQL that creates the table.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets {

struct Detected {
  std::string column;      // the header, as the sheet gives it
  std::string name;        // the field name, unique in the proposal
  json::Value definition;  // {"type", "label", then "integer", "format" or "options"}
  std::string sql_type;    // "TEXT", "REAL" or "INTEGER"
};

// What the app model takes: a name of 63 characters, a label of 200, a
// table of 200 fields.
inline constexpr std::size_t longest_name = 63;
inline constexpr std::size_t longest_label = 200;
inline constexpr std::size_t most_fields = 200;

// A field name for any header: lower-case ASCII letters, digits and "_",
// starting with a letter, at most `longest_name` characters; accented
// Latin-1 letters lose their accents.
std::string field_name(std::string_view header);

// One proposal per column, in column order. Names stay unique within
// `longest_name`, labels are cut to `longest_label` characters.
std::vector<Detected> detect(const Sheet& sheet);

// The table definition (as in app.json) and its CREATE TABLE ... STRICT
// statement. `table` is a checked model name. Names SQLite reads as keywords
// (order, group, ...) are quoted so the statement parses. A sheet of more
// columns than a table has fields is refused, in words naming the limit.
Result<std::pair<json::Value, std::string>, std::string> propose(std::string_view table,
                                                                 std::string_view label,
                                                                 const Sheet& sheet);

}  // namespace velmo_core::sheets
