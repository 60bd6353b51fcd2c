// Record text written without a tree. Each piece mirrors one step of the
// tree path (values::from_sql, then nlohmann's serializer as json::dump
// calls it); the records' equivalence tests hold the two to the same bytes.

#include "velmo_core/store/records/page.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <sqlite3.h>
#include <nlohmann/detail/conversions/to_chars.hpp>

#include "velmo_core/store/values.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store::records {

namespace {

using Kind = model::FieldType::Kind;

// What each byte becomes inside a JSON string as nlohmann writes it with
// UTF-8 kept: 0 kept, 'u' as \u00XX, else the letter after a backslash.
constexpr std::array<char, 256> escapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// `text` is well-formed UTF-8 here: only the escapes are left to write.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // the start of the bytes kept as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char e = escapes[static_cast<unsigned char>(text[i])];
    if (e == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(text[i]);
      out.append("00", 2);
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

bool well_formed(std::string_view text) {
  // Most text is ASCII: the UTF-8 check runs only from the first byte that
  // isn't.
  std::size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) < 0x80) ++first;
  return first == text.size() || text::valid_utf8(text.substr(first));
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  if (well_formed(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, text::valid_or_replaced(text));
  }
}

void append_integer(std::string& out, std::int64_t n) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  (void)ec;
  out.append(buffer, end);
}

void append_unsigned(std::string& out, std::uint64_t n) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  (void)ec;
  out.append(buffer, end);
}

void append_real(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  // nlohmann's own shortest form, the one its serializer writes reals in
  // (Grisu2, %g-like: "1.0", "0.0001", "1e+16"); std::to_chars picks other
  // digits for some values.
  std::array<char, 64> buffer;
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
  out.append(buffer.data(), end);
}

RecordWriter::RecordWriter(const Target& target) {
  if (!target.model_table) return;
  const auto visible = target.visible();
  columns_.reserve(visible.size());
  for (const auto& [name, type] : visible) {
    Column column;
    column.key.push_back(',');
    append_string(column.key, name);
    column.key.push_back(':');
    const auto* number = type->as<model::FieldType::Number>();
    const auto* choice = type->as<model::FieldType::Choice>();
    if (number && !number->integer) {
      column.shape = Shape::real;
    } else if (type->kind() == Kind::checkbox) {
      column.shape = Shape::checkbox;
    } else if (type->kind() == Kind::file || type->kind() == Kind::signature ||
               (choice && choice->multiple)) {
      column.shape = Shape::json_text;
    } else {
      column.shape = Shape::plain;
    }
    columns_.push_back(std::move(column));
  }
}

void RecordWriter::value(const sqlite::Statement& row, int i, Shape shape, std::string& out) {
  sqlite3_stmt* statement = row.handle();
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER: {
      const std::int64_t n = sqlite3_column_int64(statement, i);
      if (shape == Shape::real) {
        append_real(out, static_cast<double>(n));
      } else if (shape == Shape::checkbox) {
        out.append(n != 0 ? "true" : "false");
      } else {
        append_integer(out, n);
      }
      return;
    }
    case SQLITE_FLOAT:
      append_real(out, sqlite3_column_double(statement, i));
      return;
    case SQLITE_TEXT: {
      const std::string_view text = row.view(i);
      if (shape != Shape::json_text) {
        append_string(out, text);
        return;
      }
      // Rare and small (file references, a few choices): read as the tree
      // path reads them, the text made well-formed first.
      const std::string fixed = text::valid_or_replaced(text);
      auto parsed = json::Value::parse(fixed, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) {
        append_escaped(out, fixed);
      } else {
        out += json::dump(parsed);
      }
      return;
    }
    default:  // null, blob
      out.append("null", 4);
  }
}

void RecordWriter::write(const sqlite::Statement& row, std::string& out, json::Value& id) const {
  out.append("{\"id\":", 6);
  value(row, 0, Shape::plain, out);
  // The audit line wants the id as a value, read as the tree path reads it.
  id = values::from_sql(nullptr, row.value(0));
  int i = 1;
  for (const auto& column : columns_) {
    out.append(column.key);
    value(row, i++, column.shape, out);
  }
  out.push_back('}');
}

}  // namespace velmo_core::store::records
