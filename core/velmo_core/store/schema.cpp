// Reading the schema description from SQLite's table-valued pragmas. Per
// table: its columns, foreign keys and indexes (three statements), plus one
// statement per index for its columns; all through the statement cache.

#include "velmo_core/store/schema.hpp"

#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::store::schema {

namespace {

constexpr const char* list_tables =
    "SELECT name, strict, wr FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
    "ORDER BY name";
// `hidden = 0` keeps the ordinary columns, as table_xinfo also lists generated ones. `pk` is 0
// outside the primary key and otherwise the column's place in it, counted from 1.
constexpr const char* list_columns =
    "SELECT name, type, \"notnull\", pk FROM pragma_table_xinfo(?1, 'main') WHERE hidden = 0";
// `to` is NULL when REFERENCES names no column, hence the coalesce. A key over several columns
// gives one row for each of them.
constexpr const char* list_foreign_keys =
    "SELECT \"from\", \"table\", coalesce(\"to\", 'id') FROM pragma_foreign_key_list(?1, 'main')";
// Origin 'c' means made by CREATE INDEX; the indexes SQLite builds itself for UNIQUE and PRIMARY
// KEY constraints have other origins.
constexpr const char* list_indexes =
    "SELECT name, \"unique\" FROM pragma_index_list(?1, 'main') WHERE origin = 'c' ORDER BY name";
constexpr const char* list_index_columns =
    "SELECT name FROM pragma_index_info(?1, 'main') ORDER BY seqno";

// Both prefixes are matched byte for byte, so a table named `_Velmo_log` is kept.
bool skipped(std::string_view name) {
  return name.size() >= 7 && (name.starts_with("sqlite_") || name.starts_with("_velmo_"));
}

// Runs a cached statement with one text parameter, calling `row` per row.
template <class F>
Outcome<void> each(sqlite::Connection& c, const char* sql, std::string_view arg, F&& row) {
  // The first failure, from the statement or from `row` itself, ends the loop. What `row` stored
  // before it stays there, so the caller must drop its half-filled result.
  auto s = c.cached(sql);
  if (!s.ok()) return err(Error::from(s.error()));
  if (auto b = s->bind(1, arg); !b.ok()) return err(Error::from(b.error()));
  for (;;) {
    auto r = s->step();
    if (!r.ok()) return err(Error::from(r.error()));
    if (!*r) return {};
    if (auto x = row(*s); !x.ok()) return err(Error::from(x.error()));
  }
}

sqlite::Res<std::string> text_or_empty(const sqlite::Statement& s, int i) {
  auto t = s.optional_text(i);
  if (!t.ok()) return err(std::move(t).error());
  return t->value_or("");
}

// A name exactly as SQLite holds it, ill-formed UTF-8 and all: the names
// are bound back into the next pragma and quoted into the data layer's SQL,
// which must reach that very table or column.
sqlite::Res<std::string> name_or_empty(const sqlite::Statement& s, int i) {
  if (s.type(i) != SQLITE_TEXT && s.type(i) != SQLITE_NULL) {
    auto t = s.optional_text(i);  // the layer's own mismatch failure
    return err(std::move(t).error());
  }
  // Copied out because SQLite's column bytes last only until the statement is stepped or reset.
  return std::string(s.view(i));
}

}  // namespace

// The whole text must match, with only a-z folded: "integer" equals "INTEGER", but "varchar(20)"
// is not "VARCHAR", since 11 bytes against 7 fails at once.
bool DbColumn::declared(std::string_view wanted) const {
  if (type.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char a = type[i], b = wanted[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// Names are compared exactly, case included. The pointer goes into `columns`, so it holds only
// while that vector is unchanged.
const DbColumn* DbTable::column(std::string_view name) const {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

// The map's transparent `std::less<>` lets `find` take the view without building a string. The
// pointer is good as long as this schema is.
const DbTable* DbSchema::table(std::string_view name) const {
  auto it = tables.find(name);
  return it == tables.end() ? nullptr : &it->second;
}

Outcome<DbSchema> DbSchema::read(sqlite::Connection& c) {
  struct Listed {
    std::string name;
    bool strict;
    bool without_rowid;
  };
  std::vector<Listed> listed;
  {
    auto s = c.cached(list_tables);
    if (!s.ok()) return err(Error::from(s.error()));
    for (;;) {
      auto r = s->step();
      if (!r.ok()) return err(Error::from(r.error()));
      if (!*r) break;
      auto name = name_or_empty(*s, 0);
      auto strict = s->integer(1);
      auto wr = s->integer(2);
      if (!name.ok()) return err(Error::from(name.error()));
      if (!strict.ok()) return err(Error::from(strict.error()));
      if (!wr.ok()) return err(Error::from(wr.error()));
      if (skipped(*name)) continue;
      listed.push_back({std::move(name).value(), *strict != 0, *wr != 0});
    }
  }

  DbSchema schema;
  for (const auto& t : listed) {
    DbTable table;
    table.strict = t.strict;
    table.rowid = !t.without_rowid;
    VELMO_CHECK(each(c, list_columns, t.name, [&](sqlite::Statement& s) -> sqlite::Res<void> {
      DbColumn col;
      VELMO_TRY(col.name, name_or_empty(s, 0));
      VELMO_TRY(col.type, text_or_empty(s, 1));
      VELMO_TRY(auto not_null, s.integer(2));
      VELMO_TRY(auto pk, s.integer(3));
      col.not_null = not_null != 0;
      col.primary_key = pk > 0;
      table.columns.push_back(std::move(col));
      return {};
    }));
    VELMO_CHECK(each(c, list_foreign_keys, t.name, [&](sqlite::Statement& s) -> sqlite::Res<void> {
      // Filled in the order of the SELECT: a column `author` that REFERENCES authors, naming no
      // column, becomes {"author", "authors", "id"}.
      std::array<std::string, 3> fk;
      for (int i = 0; i < 3; ++i) {
        VELMO_TRY(fk[i], name_or_empty(s, i));
      }
      table.foreign_keys.push_back(std::move(fk));
      return {};
    }));
    VELMO_CHECK(each(c, list_indexes, t.name, [&](sqlite::Statement& s) -> sqlite::Res<void> {
      DbIndex index;
      VELMO_TRY(index.name, name_or_empty(s, 0));
      VELMO_TRY(auto unique, s.integer(1));
      index.unique = unique != 0;
      table.indexes.push_back(std::move(index));
      return {};
    }));
    for (auto& index : table.indexes) {
      VELMO_CHECK(
          each(c, list_index_columns, index.name, [&](sqlite::Statement& s) -> sqlite::Res<void> {
            VELMO_TRY(std::string name, name_or_empty(s, 0));
            index.columns.push_back(std::move(name));
            return {};
          }));
    }
    // Moved in last, since the callbacks above fill `table` by reference.
    schema.tables.emplace(t.name, std::move(table));
  }
  return schema;
}

void to_json(json::Value& out, const DbColumn& c) {
  out = json::Value::object();
  out["name"] = c.name;
  out["type"] = c.type;
  out["not_null"] = c.not_null;
  out["primary_key"] = c.primary_key;
}

// An expression's "" stays in `columns`, so positions still match the index key.
void to_json(json::Value& out, const DbIndex& i) {
  out = json::Value::object();
  out["name"] = i.name;
  out["unique"] = i.unique;
  out["columns"] = i.columns;
}

void to_json(json::Value& out, const DbTable& t) {
  out = json::Value::object();
  out["columns"] = t.columns;
  out["strict"] = t.strict;
  out["rowid"] = t.rowid;
  json::Value fks = json::Value::array();
  // Each key is written as an array of three strings, without member names.
  for (const auto& fk : t.foreign_keys) fks.push_back(json::Value::array({fk[0], fk[1], fk[2]}));
  out["foreign_keys"] = std::move(fks);
  out["indexes"] = t.indexes;
}

void to_json(json::Value& out, const DbSchema& s) {
  // Set first, so that a schema without tables is written as {} and not as null.
  out = json::Value::object();
  for (const auto& [name, table] : s.tables) out[name] = table;
}

}  // namespace velmo_core::store::schema
