// Aggregates as one statement: grouping, ordering and the row cap all run
// inside SQLite, and at most one row past the cap is read back to tell that
// groups were left out.

#include "velmo_core/store/records/aggregate.hpp"

#include <fmt/format.h>

#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/records/conditions.hpp"

namespace velmo_core::store::records {

namespace {

using Kind = model::FieldType::Kind;

// Kinds that keep several values in one column. Grouping by such a column would group by the
// stored list as a whole, so aggregate() refuses it. A field without a type counts as single.
bool several_values(const model::FieldType* type) {
  if (!type) return false;
  if (type->kind() == Kind::file || type->kind() == Kind::signature) return true;
  const auto* choice = type->as<model::FieldType::Choice>();
  return choice && choice->multiple;
}

bool dated(const model::FieldType* type) {
  return type && (type->kind() == Kind::date || type->kind() == Kind::datetime);
}

bool numeric(const model::FieldType* type) {
  return type && type->kind() == Kind::number;
}

}  // namespace

// Checks the request and builds its expression first, then writes the statement in the order SQL
// needs, and last reads the groups. Each field goes through target.field, so one the target
// refuses ends the call before a statement is prepared.
Outcome<Groups> aggregate(sqlite::Connection& connection, const Target& target,
                          const AggregateQuery& query) {
  if (query.group_by.size() > most_group_fields) {
    return err(Error::invalid("group by two fields at most"));
  }
  std::vector<const model::FieldType*> key_types;
  std::string columns;
  for (const auto& name : query.group_by) {
    VELMO_TRY(const model::FieldType* type, target.field(name));
    if (several_values(type)) {
      return err(Error::invalid(
          fmt::format("records aren't grouped by `{}`: it holds several values", name)));
    }
    key_types.push_back(type);
    if (!columns.empty()) columns += ", ";
    // One list serves SELECT, GROUP BY and ORDER BY, so the three can't drift apart.
    columns += "t." + query::quote(name);
  }

  std::string expression;
  const model::FieldType* value_type = nullptr;
  if (query.aggregate == Function::count) {
    if (query.field) {
      VELMO_CHECK(target.field(*query.field));
      // Counts the records where the field isn't null, while count(*) below counts them all.
      expression = "count(t." + query::quote(*query.field) + ")";
    } else {
      expression = "count(*)";
    }
  } else {
    if (!query.field) {
      return err(Error::invalid(
          fmt::format("`{}` is computed on a field: give `field`", display(query.aggregate))));
    }
    const std::string& name = *query.field;
    VELMO_TRY(const model::FieldType* type, target.field(name));
    // Dates have an earliest and a latest but no sum or average, so they are accepted for min and
    // max only.
    const bool extreme = query.aggregate == Function::min || query.aggregate == Function::max;
    if (!numeric(type) && !(extreme && dated(type))) {
      return err(Error::invalid(fmt::format("`{}` isn't computed on `{}`: it takes a number{}",
                                            display(query.aggregate), name,
                                            extreme ? ", a date or a moment" : "")));
    }
    const std::string column = "t." + query::quote(name);
    switch (query.aggregate) {
      case Function::sum:
        // SQLite's sum over no values is null; this makes it 0. The other functions stay null
        // there.
        expression = "coalesce(sum(" + column + "), 0)";
        break;
      case Function::avg:
        expression = "avg(" + column + ")";
        break;
      case Function::min:
        expression = "min(" + column + ")";
        break;
      // Count was handled above, so only max arrives here. A function added later needs its own
      // case, or it would be computed as max.
      default:
        expression = "max(" + column + ")";
        break;
    }
    // avg is a float whatever the field; sum, min and max read as the field.
    if (query.aggregate != Function::avg) value_type = type;
  }

  Sql sql;
  sql.push("SELECT ");
  if (!columns.empty()) sql.push(columns).push(", ");
  sql.push(expression).push(" FROM ");
  target.from(sql);
  VELMO_CHECK(conditions(sql, target, query.query));
  // Ordering by the keys makes the cap cut at a fixed place: the same first groups are kept each
  // time.
  if (!columns.empty()) sql.push(" GROUP BY ").push(columns).push(" ORDER BY ").push(columns);
  sql.push(fmt::format(" LIMIT {}", most_groups + 1));

  VELMO_TRY(auto statement, lift(connection.cached(sql.text)));
  VELMO_CHECK(lift(sql.bind_to(statement)));
  Groups out;
  // Also the index of the aggregate's column: with two keys they are columns 0 and 1 and the value
  // is column 2.
  const int keys = static_cast<int>(key_types.size());
  for (;;) {
    VELMO_TRY(bool row, lift(statement.step()));
    if (!row) break;
    // Reached only by row 1001, which is dropped and marks the result as cut. Exactly 1000 groups
    // end at the step above and aren't marked.
    if (out.groups.size() == most_groups) {
      out.truncated = true;
      break;
    }
    Group group;
    group.keys.reserve(key_types.size());
    for (int i = 0; i < keys; ++i) {
      group.keys.push_back(
          values::from_sql(key_types[static_cast<std::size_t>(i)], statement.value(i)));
    }
    // For count and avg the type is null, so the value isn't read as the field's kind.
    group.value = values::from_sql(value_type, statement.value(keys));
    out.groups.push_back(std::move(group));
  }
  return out;
}

}  // namespace velmo_core::store::records
