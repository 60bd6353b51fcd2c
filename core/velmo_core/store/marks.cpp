/*
 * Finds the fields an app document marks as sensitive and keeps the matching database columns as a
 * JSON list in one store setting. The lookups walk down the document one object at a time and give
 * nullptr as soon as a level is missing or has another shape, so a malformed document yields fewer
 * marks instead of an error. `remember_marked` ties the parts together: it collects the marks,
 * reads the remembered list, turns each field into its column, and writes the list back if it
 * grew.
 */
#include "velmo_core/store/marks.hpp"

#include <algorithm>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store::marks {

namespace {

// The settings key: [[table, column], ...].
constexpr std::string_view remembered_key = "sensitive_columns";

// An absent setting, text that doesn't parse and a value that is no array all give an empty list.
// An item that isn't exactly two strings is passed over: [["orders", "margin"], ["orders"], 7]
// gives the one pair (orders, margin).
Pairs pairs_from(const std::optional<std::string>& text) {
  Pairs out;
  if (!text) return out;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const json::Value& item : *parsed) {
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    }
  }
  return out;
}

}  // namespace

// The pointer leads into `v` itself, so it holds only while the document lives unchanged.
const json::Value* object_at_key(const json::Value& v, const std::string& key) {
  if (!v.is_object()) return nullptr;
  auto found = v.find(key);
  return found != v.end() && found->is_object() ? &*found : nullptr;
}

const json::Value* tables_of(const json::Value& document) {
  const json::Value* data = object_at_key(document, "data");
  return data ? object_at_key(*data, "tables") : nullptr;
}

const json::Value* field_of(const json::Value& document, const std::string& table,
                            const std::string& field) {
  const json::Value* tables = tables_of(document);
  const json::Value* t = tables ? object_at_key(*tables, table) : nullptr;
  const json::Value* fields = t ? object_at_key(*t, "fields") : nullptr;
  return fields ? object_at_key(*fields, field) : nullptr;
}

// Only the JSON value true counts; the string "true" does not. `marked_fields` checks that the
// field is an object before it asks.
bool marked(const json::Value& field) {
  auto found = field.find("sensitive");
  return found != field.end() && *found == json::Value(true);
}

Pairs marked_fields(const json::Value& document) {
  Pairs out;
  const json::Value* tables = tables_of(document);
  if (!tables) return out;
  for (auto table = tables->begin(); table != tables->end(); ++table) {
    const json::Value* fields = object_at_key(table.value(), "fields");
    // A table without a `fields` object is skipped, so the marks of the tables after it are still
    // found.
    if (!fields) continue;
    for (auto field = fields->begin(); field != fields->end(); ++field) {
      if (field.value().is_object() && marked(field.value())) {
        out.emplace_back(table.key(), field.key());
      }
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> column_of(const schema::DbSchema& schema,
                                                             std::string_view table,
                                                             std::string_view field) {
  for (const auto& [name, t] : schema.tables) {
    if (!text::ascii_iequal(name, table)) continue;
    for (const auto& column : t.columns) {
      if (text::ascii_iequal(column.name, field)) return std::pair{name, column.name};
    }
  }
  return std::nullopt;
}

Outcome<Pairs> remembered(Store& store) {
  VELMO_TRY(auto text, store.setting(remembered_key));
  return pairs_from(text);
}

// The comparison includes order: the same pairs in another sequence count as a change. The setting
// is replaced whole, so a pair left out of `columns` is forgotten.
Outcome<void> remember(Store& store, const Pairs& was, const Pairs& columns) {
  if (columns == was) return {};
  json::Value list = json::Value::array();
  for (const auto& [table, column] : columns) list.push_back(json::Value::array({table, column}));
  return store.set_setting(remembered_key, json::dump(list));
}

Outcome<void> remember_marked(Store& store, const json::Value& document) {
  const Pairs fields = marked_fields(document);
  if (fields.empty()) return {};
  VELMO_TRY(Pairs was, remembered(store));
  Pairs columns = was;
  const auto schema = store.schema();
  for (const auto& [table, field] : fields) {
    auto column = column_of(*schema, table, field);
    // A marked field with no column is left out. The duplicate test compares exactly, which works
    // because `column_of` returns the database's spelling: with (orders, margin) remembered, a
    // mark on "Orders"."Margin" adds nothing.
    if (column && std::find(columns.begin(), columns.end(), *column) == columns.end()) {
      columns.push_back(std::move(*column));
    }
  }
  return remember(store, was, columns);
}

}  // namespace velmo_core::store::marks
