#pragma once
// The `sensitive` marks of app.json as its text has them (a model that isn't
// valid still has its marks), and the columns they guard. A mark outlives
// its field: the columns whose values came from a marked field are
// remembered in the app file's settings, so that a field added later,
// unmarked, over one of them can be refused, whoever took the mark's field
// away.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/schema.hpp"

namespace velmo_core::store {
class Store;
}

namespace velmo_core::store::marks {

// (table, field) of the document, or (table, column) as the database
// spells them.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The object under `key`, or nullptr when the member is absent or no object.
const json::Value* object_at_key(const json::Value& v, const std::string& key);
// The tables of a document, "data" → "tables", when that is an object.
const json::Value* tables_of(const json::Value& document);
// The field's object in the document, or nullptr.
const json::Value* field_of(const json::Value& document, const std::string& table,
                            const std::string& field);

// Whether a field's object is marked `sensitive: true`.
bool marked(const json::Value& field);
// The (table, field) pairs the document marks, in document order.
Pairs marked_fields(const json::Value& document);

// The table and column as the database spells them, when it has them.
// SQLite matches names without regard to ASCII case, so "Margin" reads the
// column margin.
std::optional<std::pair<std::string, std::string>> column_of(const schema::DbSchema& schema,
                                                             std::string_view table,
                                                             std::string_view field);

// The remembered columns.
Outcome<Pairs> remembered(Store& store);
// Remembers exactly `columns`, written only when they differ from `was`.
Outcome<void> remember(Store& store, const Pairs& was, const Pairs& columns);
// Adds the columns of the document's marked fields that the database has:
// for a change of the person's, which may set a mark and take its field
// away again between two changes of an agent's.
Outcome<void> remember_marked(Store& store, const json::Value& document);

}  // namespace velmo_core::store::marks
