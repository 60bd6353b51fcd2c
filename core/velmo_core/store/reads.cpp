// The Store's record reads: resolving a table for an actor, the reads
// themselves on a given connection or a borrowed reader, and the read audit
// of each. Defined apart from store.cpp so the record work stays in its own
// files.

#include <algorithm>

#include <fmt/format.h>

#include "velmo_core/model/model.hpp"
#include "velmo_core/model/problem.hpp"
#include "velmo_core/model/roles.hpp"
#include "velmo_core/store/filters/filters.hpp"
#include "velmo_core/store/records/aggregate.hpp"
#include "velmo_core/store/records/read.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {

namespace {

using Kind = model::FieldType::Kind;

// Compares by case-sensitive prefix, so _velmo_x and sqlite_master are reserved while velmo_x
// isn't. target() answers such a name exactly as it answers an unknown table, so the reply doesn't
// tell the two apart.
bool reserved(std::string_view name) {
  return name.size() >= 7 && (name.starts_with("_velmo_") || name.starts_with("sqlite_"));
}

// What the model check reads of one field: its name, kind, whether a number
// is whole, and where a relation points.
struct FieldKey {
  std::string name;
  Kind kind;
  bool integer = false;
  std::string relation;
};

// False for a field that isn't a number at all, so only whole-number fields set the flag in
// FieldKey.
bool integer_number(const model::FieldType& type) {
  const auto* n = type.as<model::FieldType::Number>();
  return n && n->integer;
}

// Empty for a field that isn't a relation. The view points into the type, so checked() copies it
// into a string before keeping it in an entry.
std::string_view relation_of(const model::FieldType& type) {
  const auto* r = type.as<model::FieldType::Relation>();
  return r ? std::string_view(r->table) : std::string_view();
}

// The id as JSON, for messages, the audit and {"id": id}.
json::Value id_json(const values::SqlValue& id) {
  // Whatever is neither a whole number nor text falls through to JSON null.
  if (const auto* i = std::get_if<std::int64_t>(&id)) return *i;
  if (const auto* s = std::get_if<std::string>(&id)) return *s;
  return nullptr;
}

}  // namespace

// The check's outcome for one model table against one schema snapshot. The
// snapshot is known by a weak handle: while it is held its control block
// can't be reused, so a later snapshot is never taken for this one, and an
// outdated one isn't kept alive. The model table is known by a copy of what
// the check reads of it, since the actor's model may be any model at any
// address.
struct Store::TableCheck {
  std::weak_ptr<const schema::DbSchema> schema;
  std::vector<FieldKey> fields;
  std::optional<std::string> disagreement;  // the failure's message, none when they agree

  // True while the entry still speaks for this model table and this snapshot; otherwise checked()
  // runs the comparison again and replaces the entry.
  bool same(const model::Table& table, const std::shared_ptr<const schema::DbSchema>& s) const {
    // Neither handle ordered before the other means they share one control block, which is how a
    // weak and a shared pointer are compared without locking. Two empty handles would pass that
    // test too, and expired() rules them out.
    if (schema.owner_before(s) || s.owner_before(schema) || schema.expired()) return false;
    if (fields.size() != table.fields.size()) return false;
    // Fields are compared by position. The same fields in another order count as a difference,
    // which costs one more check and never a wrong answer.
    std::size_t i = 0;
    for (const auto& [name, f] : table.fields) {
      const FieldKey& k = fields[i++];
      if (k.name != name || k.kind != f.type.kind() || k.integer != integer_number(f.type) ||
          k.relation != relation_of(f.type))
        return false;
    }
    return true;
  }
};

// Answers whether the model table fits the database, from the cache when an entry still matches
// and by a fresh check otherwise. Disagreements are cached as well as agreements, so a table that
// doesn't fit fails with the same message each time without being compared again.
Outcome<void> Store::checked(const model::Table& table, std::string_view name,
                             const std::shared_ptr<const schema::DbSchema>& schema) {
  {
    // The lock is held for the lookup only and taken again to store the result, so the model check
    // runs outside it. Two threads may then check one table at the same moment; the later entry
    // replaces the earlier, and each thread answers from its own.
    auto checks = checks_.lock();
    auto it = checks->find(name);
    if (it != checks->end() && it->second->same(table, schema)) {
      if (it->second->disagreement)
        return err(Error(Code::failed_precondition, *it->second->disagreement));
      return {};
    }
  }
  // The check of this one table: the problems of others never fail it.
  model::Map<model::Table> one;
  one.add(std::string(name), table);
  // Shared ownership lets the entry be read after the lock is released, even if another thread has
  // cleared or replaced it in the map by then.
  auto entry = std::make_shared<TableCheck>();
  entry->schema = schema;
  entry->fields.reserve(table.fields.size());
  for (const auto& [field_name, f] : table.fields) {
    entry->fields.push_back(
        {field_name, f.type.kind(), integer_number(f.type), std::string(relation_of(f.type))});
  }
  // All the problems of the table go into one message, joined by semicolons, so they can be mended
  // together. An empty text means agreement and leaves the entry's disagreement unset.
  std::string texts;
  for (const auto& problem : schema::check_model(one, *schema)) {
    if (!texts.empty()) texts += "; ";
    texts += problem.text();
  }
  if (!texts.empty()) entry->disagreement = "the model and the database disagree: " + texts;
  {
    auto checks = checks_.lock();
    // Names come from models; a bound keeps a stream of odd ones from growing it.
    if (checks->size() >= 1024) checks->clear();
    (*checks)[std::string(name)] = entry;
  }
  if (entry->disagreement) return err(Error(Code::failed_precondition, *entry->disagreement));
  return {};
}

// Resolves a table name into what a read or write needs: the model's table, the database's table
// and the actor's access for the operation. Names are looked up in the model before the database,
// so a table unknown to the model is not found, while one the model has and the database lacks is
// a failed precondition. The result points into actor.model, so the actor's model must outlive it.
Outcome<records::Target> Store::target(const Actor& actor,
                                       std::shared_ptr<const schema::DbSchema> schema,
                                       std::string_view name, model::Op op) {
  if (reserved(name)) return err(Error::not_found(fmt::format("no table `{}`", name)));
  const model::Table* table = actor.model.data.tables.find(name);
  if (!table) return err(Error::not_found(fmt::format("no table `{}`", name)));
  expect(schema != nullptr, "a read has a schema snapshot");
  const schema::DbTable* db = schema->table(name);
  if (!db) {
    return err(Error(Code::failed_precondition,
                     fmt::format("the database has no table `{}`: is a migration missing?", name)));
  }
  // Runs before the policy is asked, so a model that doesn't fit the database fails here whoever
  // the caller is.
  VELMO_CHECK(checked(*table, name, schema));
  VELMO_TRY(Access access, actor.policy.access(actor.model, actor.caller, name, op));
  records::Target target;
  target.hidden = std::move(access.hidden);
  target.read_only = std::move(access.read_only);
  target.masking = std::move(access.masking);
  target.filter = std::move(access.filter);
  target.table = std::string(name);
  target.model_table = table;
  target.db_table = db;
  // The target takes the snapshot along because db_table points into it; without this the pointer
  // could dangle once the Store moves on to a newer schema.
  target.schema = std::move(schema);
  return target;
}

// Adds the query's own filter to the read target. Reads that go through here, list and aggregate,
// thereby have it applied by the target and not by their conditions.
Outcome<records::Target> Store::read_target(const Actor& actor,
                                            std::shared_ptr<const schema::DbSchema> schema,
                                            std::string_view name,
                                            const records::ListQuery& query) {
  // The local variable hides the method of the same name, hence the explicit this.
  VELMO_TRY(records::Target target, this->target(actor, std::move(schema), name, model::Op::read));
  if (!query.filter) return target;
  auto translated = filters::block_filter(actor.model, actor.policy, actor.caller, name,
                                          *query.filter, query.variables);
  if (!translated.ok()) {
    return err(Error::invalid(
        fmt::format("the filter `{}`: {}", *query.filter, translated.error().text())));
  }
  // The caller's filter may only narrow what the policy's filter lets through. Where it ends up
  // depends on masking: as a view filter when fields are masked, else joined with the policy's
  // filter, else alone.
  SqlFilter own = std::move(translated).value();
  if (!target.masking.empty()) {
    // Over the masked rows, so it sees masked fields as the caller does.
    target.view_filter = std::move(own);
  } else if (target.filter) {
    SqlFilter joined;
    // The parentheses keep an OR inside either part from reaching past it. Joining a = ? with b =
    // ? OR c = ? gives (a = ?) AND (b = ? OR c = ?); without them, rows matching c alone would
    // slip by the policy.
    joined.sql = "(" + target.filter->sql + ") AND (" + own.sql + ")";
    joined.params = std::move(target.filter->params);
    // Parameters follow the order of their placeholders: with [1] from the policy and [2, 3] from
    // the caller, the joined list must be [1, 2, 3].
    joined.params.insert(joined.params.end(), std::make_move_iterator(own.params.begin()),
                         std::make_move_iterator(own.params.end()));
    target.filter = std::move(joined);
  } else {
    target.filter = std::move(own);
  }
  return target;
}

// Checks the keys of a record about to be written, not their values. Unknown names are looked for
// in a first pass over all keys, so they are reported before any field the caller may not change,
// wherever each stands in the object. A value that isn't an object passes, as does the key id.
Outcome<void> Store::check_fields(const records::Target& target, const json::Value& values) {
  if (!values.is_object()) return {};
  for (const auto& [key, _] : values.items()) {
    if (key == "id") continue;
    // Without a model table no field is known, so any key but id is refused.
    if (!target.model_table || !target.model_table->fields.contains(key)) {
      return err(
          Error::invalid(fmt::format("the table `{}` has no field `{}`", target.table, key)));
    }
  }
  auto named = [](const std::vector<std::string>& names, const std::string& key) {
    return std::find(names.begin(), names.end(), key) != names.end();
  };
  for (const auto& [key, _] : values.items()) {
    if (key == "id") continue;
    if (named(target.hidden, key) || named(target.read_only, key))
      return err(Error::denied(fmt::format("you can't change `{}`", key)));
  }
  return {};
}

// Turns one JSON value into what is stored in the field's column. Files and signatures go through
// attach() first, and the failure of either step comes back as an invalid argument that names the
// field.
Outcome<values::SqlValue> Store::column_value(std::string_view name, const model::FieldType& type,
                                              const json::Value& value) {
  constexpr std::uint64_t mib = 1024 * 1024;
  json::Value attached;
  // Points at the caller's value unless attach() makes a new one, which saves a copy for the other
  // kinds. The new value lives in attached, declared out here so that it lasts until the
  // conversion below.
  const json::Value* given = &value;
  if (const auto* file = type.as<model::FieldType::File>()) {
    // A size in megabytes too large to count in bytes is no limit at all.
    const std::uint64_t mb = file->max_size.value_or(10);
    // Dividing first avoids the overflow. The default of 10 gives 10,485,760 bytes, while
    // 17,592,186,044,416 megabytes is 2 to the 64th in bytes and would wrap to 0, refusing files
    // instead of allowing them.
    const std::uint64_t largest = mb > std::numeric_limits<std::uint64_t>::max() / mib
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : mb * mib;
    auto a = attach(value, false, !file->multiple, largest);
    if (!a.ok()) return err(Error::invalid(fmt::format("`{}`: {}", name, a.error())));
    attached = std::move(a).value();
    given = &attached;
  } else if (type.kind() == Kind::signature) {
    auto a = attach(value, true, false, 10 * mib);
    if (!a.ok()) return err(Error::invalid(fmt::format("`{}`: {}", name, a.error())));
    attached = std::move(a).value();
    given = &attached;
  }
  auto v = values::to_sql(type, *given);
  if (!v.ok()) return err(Error::invalid(fmt::format("`{}`: {}", name, v.error())));
  return std::move(v).value();
}

Outcome<json::Value> Store::get(const Actor& actor, std::string_view table, const json::Value& id) {
  return get_on(nullptr, actor, table, id);
}

// Reads one record on the given connection, or on a borrowed reader when it is null. Passing a
// connection lets a caller in the middle of a transaction see its own uncommitted writes.
Outcome<json::Value> Store::get_on(sqlite::Connection* connection, const Actor& actor,
                                   std::string_view table, const json::Value& id) {
  VELMO_TRY(records::Target target, this->target(actor, schema(), table, model::Op::read));
  // The id is converted to the table's id type before anything is read, so a malformed one is an
  // invalid argument and leaves no audit line.
  auto converted = values::id_to_sql(id, target.integer_ids());
  if (!converted.ok()) return err(Error::invalid(std::move(converted).error()));
  const values::SqlValue& key = *converted;
  auto read = [&](sqlite::Connection& c) { return records::get(c, target, key); };
  VELMO_TRY(std::optional<json::Value> record,
            connection ? read(*connection) : sqlite_->read(read));
  AuditRead line;
  line.op = "get";
  line.table = std::string(table);
  // Audits the converted id, the one really looked up, and not the JSON as it was given.
  line.ids.push_back(id_json(key));
  line.found = record.has_value();
  // Comes before the missing record is reported, so a lookup that found nothing is audited too. A
  // failed audit fails the read, and the record isn't handed out.
  VELMO_CHECK(audit(actor.policy, actor.caller, actor.via, line));
  if (!record) {
    return err(
        Error::not_found(fmt::format("no record {} in `{}`", json::dump(line.ids.front()), table)));
  }
  return std::move(*record);
}

// Gives the record when the actor may read it and {"id": id} when it is missing or refused,
// without telling which. Other failures, such as a model that disagrees with the database, are
// passed on.
Outcome<json::Value> Store::readable_or_id(sqlite::Connection* connection, const Actor& actor,
                                           std::string_view table, const values::SqlValue& id) {
  json::Value key = id_json(id);
  auto record = get_on(connection, actor, table, key);
  if (record.ok()) return std::move(record).value();
  const Code code = record.error().code;
  if (code == Code::not_found || code == Code::permission_denied) {
    json::Value only = json::Value::object();
    only["id"] = std::move(key);
    return only;
  }
  return err(std::move(record).error());
}

}  // namespace velmo_core::store

namespace velmo_core::store {

Outcome<records::Page> Store::list(const Actor& actor, std::string_view table,
                                   const records::ListQuery& query) {
  return list_on(nullptr, actor, table, query);
}

// Resolves the target, reads the page and audits it, in that order; a page whose audit fails is
// not returned. As in get_on, a null connection means a borrowed reader.
Outcome<records::Page> Store::list_on(sqlite::Connection* connection, const Actor& actor,
                                      std::string_view table, const records::ListQuery& query) {
  VELMO_TRY(records::Target target, read_target(actor, schema(), table, query));
  auto read = [&](sqlite::Connection& c) { return records::list(c, target, query); };
  VELMO_TRY(records::Page page, connection ? read(*connection) : sqlite_->read(read));
  VELMO_CHECK(audit(actor.policy, actor.caller, actor.via, records::listed("list", table, page)));
  return page;
}

// The same steps as list_on for a page in text form, on a borrowed reader only. Both audit under
// the operation list, so the log doesn't tell the forms apart.
Outcome<records::PageText> Store::list_text(const Actor& actor, std::string_view table,
                                            const records::ListQuery& query) {
  VELMO_TRY(records::Target target, read_target(actor, schema(), table, query));
  auto read = [&](sqlite::Connection& c) { return records::list_text(c, target, query); };
  VELMO_TRY(records::PageText page, sqlite_->read(read));
  VELMO_CHECK(audit(actor.policy, actor.caller, actor.via, records::listed("list", table, page)));
  return page;
}

// Prepares the query behind related and related_text: records of the other table whose relation
// field points at one record of this table.
Outcome<Store::Related> Store::related_query(const Actor& actor, std::string_view table,
                                             const json::Value& id, std::string_view other,
                                             std::string_view field,
                                             const records::ListQuery& query) {
  // The record itself must be readable by the actor, or its related records aren't listed. This
  // read writes its own get line to the audit, ahead of the related line.
  VELMO_TRY(json::Value record, get_on(nullptr, actor, table, id));
  VELMO_TRY(records::Target target, this->target(actor, schema(), other, model::Op::read));
  VELMO_TRY(const model::FieldType* type, target.field(field));
  const auto* relation = type ? type->as<model::FieldType::Relation>() : nullptr;
  // A relation to some third table is refused as well; its ids would be compared with ids of the
  // wrong table.
  if (!relation || relation->table != table) {
    return err(
        Error::invalid(fmt::format("`{}` is not a relation of `{}` to `{}`", field, other, table)));
  }
  records::ListQuery linked = query;
  // The link is one more condition on a copy of the query. Conditions are joined by AND, so it
  // narrows the caller's own and can't be undone by them. It takes the id from the record that was
  // read, not from the request.
  linked.where.push_back({std::string(field), records::Operator::eq, record["id"]});
  return Related{std::move(target), std::move(linked)};
}

// The Related value owns both target and query and stays in this frame while the reader uses them
// by reference.
Outcome<records::Page> Store::related(const Actor& actor, std::string_view table,
                                      const json::Value& id, std::string_view other,
                                      std::string_view field, const records::ListQuery& query) {
  VELMO_TRY(Related linked, related_query(actor, table, id, other, field, query));
  auto read = [&](sqlite::Connection& c) { return records::list(c, linked.target, linked.query); };
  VELMO_TRY(records::Page page, sqlite_->read(read));
  VELMO_CHECK(
      audit(actor.policy, actor.caller, actor.via, records::listed("related", other, page)));
  return page;
}

Outcome<records::PageText> Store::related_text(const Actor& actor, std::string_view table,
                                               const json::Value& id, std::string_view other,
                                               std::string_view field,
                                               const records::ListQuery& query) {
  VELMO_TRY(Related linked, related_query(actor, table, id, other, field, query));
  auto read = [&](sqlite::Connection& c) {
    return records::list_text(c, linked.target, linked.query);
  };
  VELMO_TRY(records::PageText page, sqlite_->read(read));
  VELMO_CHECK(
      audit(actor.policy, actor.caller, actor.via, records::listed("related", other, page)));
  return page;
}

Outcome<records::Groups> Store::aggregate(const Actor& actor, std::string_view table,
                                          const records::AggregateQuery& query) {
  return aggregate_on(nullptr, actor, table, query);
}

// Unlike the lists, this audits the shape of the question and the number of groups, since no
// single records are returned.
Outcome<records::Groups> Store::aggregate_on(sqlite::Connection* connection, const Actor& actor,
                                             std::string_view table,
                                             const records::AggregateQuery& query) {
  VELMO_TRY(records::Target target, read_target(actor, schema(), table, query.query));
  auto read = [&](sqlite::Connection& c) { return records::aggregate(c, target, query); };
  VELMO_TRY(records::Groups groups, connection ? read(*connection) : sqlite_->read(read));
  // What was asked, without the conditions' values.
  json::Value asked = json::Value::object();
  asked["aggregate"] = std::string(records::name(query.aggregate));
  asked["field"] = query.field ? json::Value(*query.field) : json::Value();
  asked["groupBy"] = query.group_by;
  asked["filter"] = query.query.filter ? json::Value(*query.query.filter) : json::Value();
  // Only the number of conditions is kept: two conditions are recorded as 2.
  asked["where"] = query.query.where.size();
  AuditRead line;
  line.op = "aggregate";
  line.table = std::string(table);
  line.query = json::dump(asked);
  // Counts the groups returned. A query without grouping gives one group, even over no records.
  line.rows = groups.groups.size();
  VELMO_CHECK(audit(actor.policy, actor.caller, actor.via, line));
  return groups;
}

}  // namespace velmo_core::store
