// The Store's record writes: create, update and delete, with and without a
// run session's connection, and the record triggers around them.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velmo_core/id.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/records/read.hpp"
#include "velmo_core/store/records/write.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store {

namespace {

using records::Sql;
using records::Target;

Outcome<void> an_object(const json::Value& values) {
  if (values.is_object()) return {};
  return err(Error::invalid(
      fmt::format("a record's values are an object of fields, not {}", json::describe(values))));
}

// What `before` hands back must still be a record; the app's scripts merge
// values into it, so anything else is a fault of the trigger.
Outcome<void> still_an_object(const json::Value& record, std::string_view table) {
  if (record.is_object()) return {};
  return err(Error::internal(fmt::format("a record trigger of `{}` left the record as {}", table,
                                         json::describe(record))));
}

// Keys that `before` may have added are looked up again, in the model only:
// the caller's hidden and read-only fields were checked on what the caller
// gave, and a trigger acts for the app.
Outcome<void> known_fields(const Target& target, const json::Value& record) {
  for (const auto& [key, _] : record.items()) {
    if (key == "id") continue;
    if (!target.model_table->fields.contains(key)) {
      return err(
          Error::invalid(fmt::format("the table `{}` has no field `{}`", target.table, key)));
    }
  }
  return {};
}

Outcome<values::SqlValue> record_id(const Target& target, const json::Value& id) {
  auto converted = values::id_to_sql(id, target.integer_ids());
  if (!converted.ok()) return err(Error::invalid(std::move(converted).error()));
  return std::move(converted).value();
}

Error required(std::string_view field) {
  return Error::invalid(fmt::format("`{}` is required", field));
}

// Whether the record is within the target's rows: on the write's own
// connection when there is one, else on a reader.
Outcome<bool> exists_on(Store& store, sqlite::Connection* connection, const Target& target,
                        const values::SqlValue& id) {
  if (connection) return records::exists(*connection, target, id);
  return store.sqlite().read([&](sqlite::Connection& c) { return records::exists(c, target, id); });
}

Error id_changes() {
  return Error::invalid("a record's id never changes");
}

// The links the caller's own values make, for the write step to check (an
// update only those the record doesn't hold already): a relation the caller
// gives that points into a table it reads only in part (or not at all). Values a `before` trigger
// sets are the app's and are not checked, as its fields aren't; a value that isn't an id is left to
// the column's conversion, and a table that can't be resolved to its foreign key.
std::vector<records::Link> links_of(Store& store, const Actor& actor,
                                    const std::shared_ptr<const schema::DbSchema>& db,
                                    const Target& target, const json::Value& values) {
  std::vector<records::Link> out;
  for (const auto& [key, value] : values.items()) {
    if (value.is_null()) continue;
    const model::Field* field = target.model_table->fields.find(key);
    const auto* relation = field ? field->type.as<model::FieldType::Relation>() : nullptr;
    if (!relation) continue;
    auto id = values::to_sql(field->type, value);
    if (!id.ok()) continue;
    auto reader = store.target(actor, db, relation->table, model::Op::read);
    if (!reader.ok()) {
      if (reader.error().code != Code::permission_denied) continue;
      out.push_back({key, std::nullopt, std::move(id).value()});
    } else if (reader->filter) {
      out.push_back({key, std::move(reader).value(), std::move(id).value()});
    }
  }
  return out;
}

// The id as JSON, as a read of the record words it.
json::Value id_json(const values::SqlValue& id) {
  if (const auto* i = std::get_if<std::int64_t>(&id)) return *i;
  if (const auto* s = std::get_if<std::string>(&id)) return *s;
  return nullptr;
}

// The read of a new record for the answer: `readable_or_id` split in two,
// the read itself (`read_new`) and what it answers (`answer`), so that a
// run session reads on its own connection right after the insert, with the
// read target resolved once. A failed read fails the answer, never the
// write.
struct NewRead {
  values::SqlValue key;  // the id as a read converts it
  Outcome<std::optional<json::Value>> found = std::optional<json::Value>();
};

// `get(key)` reads the record on some connection.
template <class Get>
NewRead read_new(const Target& reader, const values::SqlValue& id, Get&& get) {
  NewRead read;
  auto converted = values::id_to_sql(id_json(id), reader.integer_ids());
  if (!converted.ok()) {
    read.found = err(Error::invalid(std::move(converted).error()));
    return read;
  }
  read.key = std::move(converted).value();
  read.found = get(read.key);
  return read;
}

// The record as the caller may read it, or {"id": id} when the read is
// refused or finds nothing; audited as the read "get".
Outcome<json::Value> answer(Store& store, const Actor& actor, std::string_view table,
                            const Outcome<Target>& reader, const values::SqlValue& id,
                            NewRead read) {
  auto got = [&]() -> Outcome<json::Value> {
    if (!reader.ok()) return err(reader.error());
    if (!read.found.ok()) return err(std::move(read.found).error());
    AuditRead line;
    line.op = "get";
    line.table = std::string(table);
    line.ids.push_back(id_json(read.key));
    line.found = read.found->has_value();
    VELMO_CHECK(store.audit(actor.policy, actor.caller, actor.via, line));
    if (!*read.found) {
      return err(Error::not_found(
          fmt::format("no record {} in `{}`", json::dump(line.ids.front()), table)));
    }
    return std::move(**read.found);
  }();
  if (got.ok()) return std::move(got).value();
  const Code code = got.error().code;
  if (code == Code::not_found || code == Code::permission_denied) {
    json::Value only = json::Value::object();
    only["id"] = id_json(id);
    return only;
  }
  return err(std::move(got).error());
}

// Whether the column keeps a bound text as it is: TEXT affinity, no
// declared type outside a STRICT table, or ANY inside one (SQLite's rules of
// affinity, by the declared type).
bool keeps_text(const schema::DbTable& table, const schema::DbColumn& column) {
  const std::string& type = column.type;
  if (table.strict) return type == "TEXT" || type == "ANY";
  auto has = [&type](std::string_view part) { return type.find(part) != std::string::npos; };
  if (has("INT")) return false;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return true;
  return type.empty();
}

// What the database adds to an insert into a table, beyond the values it
// is given. SQL triggers of its own (an app's migrations may make them): an
// insert into such a table may change other rows, change its own row
// afterwards or drop it, so it keeps its savepoint and its record is read
// back. ON CONFLICT REPLACE anywhere in its definition: a NULL may become a
// default, and the rows it deletes may reach the new one through a foreign
// key. Column defaults: what a column left out of the insert holds. Known
// per schema snapshot, which is replaced whenever the schema is read again;
// a few snapshots are kept, for the stores of several apps in one process.
struct TableFacts {
  bool triggers = true;
  bool replaces = true;
  std::vector<std::string> defaulted;  // the columns with a DEFAULT

  bool has_default(std::string_view column) const {
    return std::find(defaulted.begin(), defaulted.end(), column) != defaulted.end();
  }
};

class FactsIndex {
 public:
  std::optional<TableFacts> find(const std::shared_ptr<const schema::DbSchema>& schema,
                                 std::string_view table) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& known : known_) {
      if (!same(known.schema, schema)) continue;
      auto it = known.tables.find(table);
      if (it == known.tables.end()) return std::nullopt;
      return it->second;
    }
    return std::nullopt;
  }

  void remember(const std::shared_ptr<const schema::DbSchema>& schema, std::string_view table,
                TableFacts facts) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(known_, [](const Known& k) { return k.schema.expired(); });
    auto it = std::find_if(known_.begin(), known_.end(),
                           [&](const Known& k) { return same(k.schema, schema); });
    if (it == known_.end()) {
      if (known_.size() >= 8) known_.erase(known_.begin());
      known_.push_back(Known{schema, {}});
      it = std::prev(known_.end());
    }
    it->tables.insert_or_assign(std::string(table), std::move(facts));
  }

 private:
  struct Known {
    // A weak handle keeps the snapshot's control block, so a later snapshot
    // is never mistaken for this one.
    std::weak_ptr<const schema::DbSchema> schema;
    std::map<std::string, TableFacts, std::less<>> tables;
  };
  static bool same(const std::weak_ptr<const schema::DbSchema>& a,
                   const std::shared_ptr<const schema::DbSchema>& b) {
    return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
  }
  std::mutex mutex_;
  std::vector<Known> known_;  // the latest last
};

FactsIndex& facts_index() {
  static FactsIndex index;
  return index;
}

constexpr std::string_view triggers_sql =
    "SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE LIMIT 1";
constexpr std::string_view definition_sql =
    "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1";
constexpr std::string_view defaults_sql =
    "SELECT name FROM pragma_table_info(?1, 'main') WHERE dflt_value IS NOT NULL";

bool mentions_replace(std::string_view definition) {
  constexpr std::string_view word = "REPLACE";
  for (std::size_t i = 0; i + word.size() <= definition.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size()) {
      char c = definition[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[k]) break;
      ++k;
    }
    if (k == word.size()) return true;
  }
  return false;
}

// The table's facts; when they can't be told, the table is taken to have
// triggers, REPLACE and no known defaults, which only costs the quicker ways
// of writing and answering.
TableFacts table_facts(Store& store, sqlite::Connection* connection,
                       const std::shared_ptr<const schema::DbSchema>& schema,
                       std::string_view table) {
  if (auto known = facts_index().find(schema, table)) return *known;
  auto look = [&](sqlite::Connection& c) -> Outcome<TableFacts> {
    TableFacts facts;
    {
      VELMO_TRY(auto s, lift(c.cached(triggers_sql)));
      VELMO_CHECK(lift(s.bind(1, table)));
      VELMO_TRY(facts.triggers, lift(s.step()));
    }
    {
      VELMO_TRY(auto s, lift(c.cached(definition_sql)));
      VELMO_CHECK(lift(s.bind(1, table)));
      VELMO_TRY(bool found, lift(s.step()));
      facts.replaces = !found || s.is_null(0) || mentions_replace(s.view(0));
    }
    VELMO_TRY(auto s, lift(c.cached(defaults_sql)));
    VELMO_CHECK(lift(s.bind(1, table)));
    for (;;) {
      VELMO_TRY(bool row, lift(s.step()));
      if (!row) break;
      facts.defaulted.emplace_back(s.view(0));
    }
    return facts;
  };
  auto found = connection ? look(*connection) : store.sqlite().read(look);
  if (!found.ok()) return TableFacts{};
  facts_index().remember(schema, table, *found);
  return std::move(found).value();
}

// How SQLite converts a value stored into a column: the affinity of its
// declared type, by SQLite's own rules, case aside; ANY in a STRICT table
// keeps every value as it is.
enum class Affinity { integer, text, blob, real, numeric };

Affinity affinity(const schema::DbTable& table, const schema::DbColumn& column) {
  std::string type = column.type;
  for (char& c : type) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (table.strict && type == "ANY") return Affinity::blob;
  auto has = [&type](std::string_view part) { return type.find(part) != std::string::npos; };
  if (has("INT")) return Affinity::integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::text;
  if (has("BLOB") || type.empty()) return Affinity::blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::real;
  return Affinity::numeric;
}

// Whether the column gives back a bound value as a read of it would see
// the value itself: no conversion by its affinity that the field's reading
// wouldn't undo. A real that is 0 with its sign set is not (SQLite keeps
// whole reals as integers in the file, and the sign is lost), nor one that
// isn't finite (NaN is stored as NULL).
bool kept_as_bound(const schema::DbTable& table, const schema::DbColumn& column,
                   const model::FieldType& type, const values::SqlValue& value) {
  const Affinity a = affinity(table, column);
  if (std::holds_alternative<values::Null>(value) || std::holds_alternative<values::Blob>(value)) {
    return true;
  }
  if (std::holds_alternative<std::int64_t>(value)) {
    return a == Affinity::integer || a == Affinity::numeric || a == Affinity::blob;
  }
  if (const auto* x = std::get_if<double>(&value)) {
    if (!std::isfinite(*x) || (*x == 0 && std::signbit(*x))) return false;
    if (a == Affinity::real || a == Affinity::blob) return true;
    // A whole real becomes an integer there, which a fractional number
    // field reads back as the same real.
    const auto* number = type.as<model::FieldType::Number>();
    return (a == Affinity::integer || a == Affinity::numeric) && number && !number->integer;
  }
  return a == Affinity::text || a == Affinity::blob;  // text
}

// The record a read of the new row would give, built from the values the
// insert bound, where nothing can have made the row differ from them: no
// row filter or masking on the read, no SQL triggers, no REPLACE, every
// field a column that keeps its value as bound (or, left out, one without a
// default: NULL), and the id known as stored. None otherwise: the row is
// then read back. `slots` gives, for each field in the model's order, its
// value's index in `params`, or -1 when the insert left it out.
std::optional<json::Value> record_of_bound(const Target& reader, const TableFacts& facts,
                                           const std::vector<values::SqlValue>& params,
                                           const std::vector<std::ptrdiff_t>& slots,
                                           const values::SqlValue& id) {
  if (reader.filter || reader.view_filter || !reader.masking.empty()) return std::nullopt;
  if (facts.triggers || facts.replaces) return std::nullopt;
  if (!reader.model_table || !reader.db_table) return std::nullopt;
  if (!std::holds_alternative<std::int64_t>(id) && !std::holds_alternative<std::string>(id)) {
    return std::nullopt;
  }
  const auto& fields = reader.model_table->fields;
  if (slots.size() != fields.size()) return std::nullopt;
  static const values::SqlValue null = values::Null{};
  // Checked in full first: the record is built only when every field is known.
  std::size_t k = 0;
  for (const auto& [name, field] : fields) {
    const std::ptrdiff_t slot = slots[k++];
    const schema::DbColumn* column = reader.db_table->column(name);
    if (!column) return std::nullopt;
    if (slot < 0) {
      if (facts.has_default(name)) return std::nullopt;
    } else if (!kept_as_bound(*reader.db_table, *column, field.type,
                              params[static_cast<std::size_t>(slot)])) {
      return std::nullopt;
    }
  }
  // A text reads back with bad UTF-8 replaced, as every stored text does.
  auto as_read = [](const model::FieldType* type, const values::SqlValue& v) {
    if (const auto* s = std::get_if<std::string>(&v); s && !text::valid_utf8(*s)) {
      return values::from_sql(type, values::SqlValue{text::valid_or_replaced(*s)});
    }
    return values::from_sql(type, v);
  };
  json::Value out = json::Value::object();
  out["id"] = as_read(nullptr, id);
  k = 0;
  for (const auto& [name, field] : fields) {
    const std::ptrdiff_t slot = slots[k++];
    if (std::find(reader.hidden.begin(), reader.hidden.end(), name) != reader.hidden.end()) {
      continue;
    }
    out[name] = as_read(&field.type, slot < 0 ? null : params[static_cast<std::size_t>(slot)]);
  }
  return out;
}

}  // namespace

Outcome<records::Saved> Store::create_on(sqlite::Connection* connection, const Actor& actor,
                                         std::string_view table, const json::Value& values) {
  VELMO_CHECK(an_object(values));
  auto db = schema();
  VELMO_TRY(Target target, this->target(actor, db, table, model::Op::create));
  VELMO_CHECK(check_fields(target, values));
  const auto links = links_of(*this, actor, db, target, values);

  // Only a `before` trigger changes the values: without one they are
  // written as given, and were checked just now.
  std::optional<json::Value> changed;
  if (actor.triggers) {
    changed = values;
    VELMO_CHECK(actor.triggers->before(actor, model::RecordEvent::before_create, table, *changed,
                                       std::nullopt));
    VELMO_CHECK(still_an_object(*changed, table));
    VELMO_CHECK(known_fields(target, *changed));
  }
  const json::Value& copy = changed ? *changed : values;

  const auto& fields = target.model_table->fields;
  Sql sql;
  sql.text.reserve(64 + 24 * fields.size());
  sql.params.reserve(fields.size() + 1);
  sql.push("INSERT INTO ").name(table);
  std::size_t columns = 0;
  auto column = [&](std::string_view name, values::SqlValue value) {
    sql.push(columns++ ? ", " : " (").name(name);
    sql.params.push_back(std::move(value));
  };
  const bool id_written = copy.contains("id") || !target.integer_ids();
  if (auto given = copy.find("id"); given != copy.end()) {
    VELMO_TRY(values::SqlValue id, record_id(target, *given));
    column("id", std::move(id));
  } else if (!target.integer_ids()) {
    column("id", id::new_id());
  }
  // A value left out or given as null takes the field's default; with
  // neither, the column is left to the table's own default.
  std::vector<std::ptrdiff_t> slots;  // each field's value in `sql.params`, or -1
  slots.reserve(fields.size());
  for (const auto& [name, field] : fields) {
    slots.push_back(-1);
    const json::Value* value = nullptr;
    std::optional<json::Value> fallback;
    if (auto given = copy.find(name); given != copy.end() && !given->is_null()) {
      value = &*given;
    } else {
      fallback = values::default_value(field.type);
      if (fallback && !fallback->is_null()) value = &*fallback;
    }
    if (!value) {
      if (field.required) return err(required(name));
      continue;
    }
    VELMO_TRY(values::SqlValue converted, column_value(name, field.type, *value));
    slots.back() = static_cast<std::ptrdiff_t>(sql.params.size());
    column(name, std::move(converted));
  }
  if (columns == 0) {
    sql.push(" DEFAULT VALUES");
  } else {
    sql.push(") VALUES (");
    for (std::size_t i = 0; i < columns; ++i) sql.push(i ? ", ?" : "?");
    sql.push(")");
  }

  // The new id is known without RETURNING (which costs SQLite a table of
  // its own on every run) where the statement binds it into a column that
  // keeps it as it is, or where SQLite numbers the row of an integer key.
  records::NewId how = records::NewId::returned;
  if (id_written) {
    const values::SqlValue& id = sql.params.front();
    const schema::DbColumn* id_column = target.db_table->column("id");
    const bool kept = target.integer_ids() ? std::holds_alternative<std::int64_t>(id)
                                           : std::holds_alternative<std::string>(id) && id_column &&
                                                 keeps_text(*target.db_table, *id_column);
    if (kept) how = records::NewId::bound;
  } else if (target.db_table->rowid) {
    how = records::NewId::rowid;
  }
  const values::SqlValue* bound = how == records::NewId::bound ? &sql.params.front() : nullptr;
  if (how == records::NewId::returned) sql.push(" RETURNING ").name("id");

  // What the answer's read sees, resolved on the same schema before the write.
  auto reader = this->target(actor, db, table, model::Op::read);
  const TableFacts facts = table_facts(*this, connection, db, table);
  std::optional<NewRead> read;
  // Where the row can only hold what was bound, the answer is made of that,
  // as the read would make it; the read's audit line is written all the same.
  auto built = [&](const values::SqlValue& id) -> std::optional<NewRead> {
    if (how == records::NewId::returned || !reader.ok()) return std::nullopt;
    auto record = record_of_bound(*reader, facts, sql.params, slots, id);
    if (!record) return std::nullopt;
    return read_new(*reader, id,
                    [&](const values::SqlValue&) -> Outcome<std::optional<json::Value>> {
                      return std::optional<json::Value>(std::move(*record));
                    });
  };
  auto step = [&](sqlite::Connection& c) -> Outcome<values::SqlValue> {
    VELMO_TRY(values::SqlValue id, records::insert_step(c, sql, target, copy, how, bound, links));
    // Inside a run the record is read at once on the run's connection.
    if (connection && reader.ok()) {
      read = built(id);
      if (!read) {
        read = read_new(*reader, id,
                        [&](const values::SqlValue& key) { return records::get(c, *reader, key); });
      }
    }
    return id;
  };
  // Inside a run's open transaction a savepoint is what undoes a write that
  // fails after its statement has run: its link, reach and mask checks, or a row a
  // trigger dropped after doing other work. With none of these, SQLite's own
  // undoing of a failed statement leaves the run as it was.
  const bool bare = connection && !connection->autocommit() && !target.filter &&
                    target.masking.empty() && links.empty() && !facts.triggers;
  VELMO_TRY(values::SqlValue id, bare ? step(*connection) : writing(connection, step));
  if (!read) read = built(id);
  if (!read && reader.ok()) {
    // A plain write reads on a reader once it is committed.
    read = read_new(*reader, id, [&](const values::SqlValue& key) {
      return sqlite_->read([&](sqlite::Connection& c) { return records::get(c, *reader, key); });
    });
  }
  VELMO_TRY(json::Value record,
            answer(*this, actor, table, reader, id, read ? std::move(*read) : NewRead{}));
  auto change =
      records::written(actor, model::RecordEvent::after_create, table, record, std::nullopt);
  return records::Saved{std::move(record), std::move(change)};
}

Outcome<records::Saved> Store::update_on(sqlite::Connection* connection, const Actor& actor,
                                         std::string_view table, const json::Value& id,
                                         const json::Value& values) {
  VELMO_CHECK(an_object(values));
  auto db = schema();
  VELMO_TRY(Target target, this->target(actor, db, table, model::Op::update));
  VELMO_TRY(values::SqlValue key, record_id(target, id));
  if (values.contains("id")) return err(id_changes());

  std::optional<json::Value> previous;
  if (actor.triggers) {
    VELMO_TRY(json::Value seen, readable_or_id(connection, actor, table, key));
    // Only the id came back: the caller can't read the record, which may
    // still be one they may change, or not be there at all.
    if (seen.size() <= 1) {
      VELMO_TRY(bool there, exists_on(*this, connection, target, key));
      if (!there) return err(records::absent(key, table));
    }
    previous = std::move(seen);
  }
  VELMO_CHECK(check_fields(target, values));
  const auto links = links_of(*this, actor, db, target, values);
  // A link the record holds already is sent back, not made, where the
  // caller reads the record.
  std::optional<Target> reader;
  if (!links.empty()) {
    if (auto read = this->target(actor, db, table, model::Op::read); read.ok()) {
      reader = std::move(read).value();
    }
  }

  json::Value copy = values;
  if (actor.triggers) {
    VELMO_CHECK(
        actor.triggers->before(actor, model::RecordEvent::before_update, table, copy, previous));
    VELMO_CHECK(still_an_object(copy, table));
    if (copy.contains("id")) return err(id_changes());
  }
  VELMO_CHECK(known_fields(target, copy));

  Sql sql;
  sql.push("UPDATE ").push(query::quote(table)).push(" AS t SET ");
  bool first = true;
  for (const auto& [name, value] : copy.items()) {
    const model::Field& field = *target.model_table->fields.find(name);
    if (value.is_null() && field.required) return err(required(name));
    VELMO_TRY(values::SqlValue column, column_value(name, field.type, value));
    if (!first) sql.push(", ");
    first = false;
    sql.push(query::quote(name)).push(" = ").bind(std::move(column));
  }
  sql.push(" WHERE t.").push(query::quote("id")).push(" = ").bind(key);
  target.filter_into(sql);

  VELMO_CHECK(writing(connection, [&](sqlite::Connection& c) {
    return records::update_step(c, sql, target, key, copy, table, links,
                                reader ? &*reader : nullptr);
  }));
  VELMO_TRY(json::Value record, readable_or_id(connection, actor, table, key));
  auto change =
      records::written(actor, model::RecordEvent::after_update, table, record, std::move(previous));
  return records::Saved{std::move(record), std::move(change)};
}

Outcome<std::optional<records::Written>> Store::delete_on(sqlite::Connection* connection,
                                                          const Actor& actor,
                                                          std::string_view table,
                                                          const json::Value& id) {
  auto db = schema();
  VELMO_TRY(Target target, this->target(actor, db, table, model::Op::delete_));
  VELMO_TRY(values::SqlValue key, record_id(target, id));

  json::Value record;
  if (actor.triggers) {
    VELMO_TRY(bool there, exists_on(*this, connection, target, key));
    if (!there) return err(records::absent(key, table));
    VELMO_TRY(json::Value seen, readable_or_id(connection, actor, table, key));
    record = std::move(seen);
    VELMO_CHECK(actor.triggers->before(actor, model::RecordEvent::before_delete, table, record,
                                       std::nullopt));
  }

  Sql sql;
  sql.push("DELETE FROM ").push(query::quote(table)).push(" AS t WHERE t.");
  sql.push(query::quote("id")).push(" = ").bind(key);
  target.filter_into(sql);

  auto deleted =
      writing(connection, [&](sqlite::Connection& c) { return records::delete_step(c, sql); });
  if (!deleted.ok()) return err(records::linked(std::move(deleted).error()));
  if (*deleted == 0) return err(records::absent(key, table));
  if (!actor.triggers) return std::optional<records::Written>{};
  return records::written(actor, model::RecordEvent::after_delete, table, record, std::nullopt);
}

Outcome<json::Value> Store::create(const Actor& actor, std::string_view table,
                                   const json::Value& values) {
  VELMO_TRY(records::Saved saved, create_on(nullptr, actor, table, values));
  if (actor.triggers && saved.written) actor.triggers->after(actor, *saved.written);
  return std::move(saved.record);
}

Outcome<json::Value> Store::update(const Actor& actor, std::string_view table,
                                   const json::Value& id, const json::Value& values) {
  VELMO_TRY(records::Saved saved, update_on(nullptr, actor, table, id, values));
  if (actor.triggers && saved.written) actor.triggers->after(actor, *saved.written);
  return std::move(saved.record);
}

Outcome<void> Store::delete_(const Actor& actor, std::string_view table, const json::Value& id) {
  VELMO_TRY(std::optional<records::Written> change, delete_on(nullptr, actor, table, id));
  if (actor.triggers && change) actor.triggers->after(actor, *change);
  return {};
}

}  // namespace velmo_core::store
