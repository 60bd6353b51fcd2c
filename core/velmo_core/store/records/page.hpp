#pragma once
// A page of records written as the data API answers it, from the statement
// into the answer's text as its rows are stepped. A page of thousands of
// records would otherwise be built as a tree of JSON objects, dumped and
// freed, which costs more than reading it; the text here is the same bytes
// json::dump gives for that tree (key order, number forms, escapes,
// ill-formed UTF-8 as U+FFFD), so a caller can't tell the two apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/data.hpp"
#include "velmo_core/store/records/target.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::store::records {

// {"records":[...],"next":N} (null on the last page), as json::dump writes
// the Page of the same rows; the ids ride along for the audit line.
struct PageText {
  std::string json;
  std::vector<json::Value> ids;  // the records' ids in page order
  std::optional<std::uint64_t> next;
};

// The records of a statement begun by `target.select()`, each written as
// json::dump(target.record(row)) would write it. Made once per page: the
// visible fields, their keys' text and what each column's type makes of its
// value are settled here, not on every row.
class RecordWriter {
 public:
  explicit RecordWriter(const Target& target);

  // Appends the current row's record to `out`; its id (as the record holds
  // it) to `id`.
  void write(const sqlite::Statement& row, std::string& out, json::Value& id) const;

 private:
  // What a column's field type makes of a stored value, as values::from_sql
  // reads it.
  enum class Shape {
    plain,     // as stored: integer, real, text; blob and null as null
    real,      // a number field that isn't integer: integers read as reals
    checkbox,  // integers read as true or false
    json_text  // file, signature, multiple choice: text holding JSON reads as that JSON
  };
  struct Column {
    std::string key;  // `,"name":` as json::dump writes the member's start
    Shape shape;
  };
  static void value(const sqlite::Statement& row, int i, Shape shape, std::string& out);

  std::vector<Column> columns_;
};

// The pieces of JSON text, byte for byte as json::dump writes them.
// A string in double quotes; ill-formed UTF-8 as U+FFFD, as every text read
// from SQLite reads.
void append_string(std::string& out, std::string_view text);
void append_integer(std::string& out, std::int64_t n);
void append_unsigned(std::string& out, std::uint64_t n);
// A finite real ("1.0", "1e+16", "-0.0"); non-finite ones as null.
void append_real(std::string& out, double d);

}  // namespace velmo_core::store::records
