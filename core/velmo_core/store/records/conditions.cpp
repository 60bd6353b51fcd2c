// Conditions and search as SQL. The text depends only on the query's shape
// (operators, fields, list lengths), never on its values, so repeated
// queries of one shape share a prepared statement.

#include "velmo_core/store/records/conditions.hpp"

#include <fmt/format.h>

#include "velmo_core/text.hpp"

namespace velmo_core::store::records {

namespace {

using Kind = model::FieldType::Kind;

// LIKE in SQLite has no escape character unless one is named, so each pattern made with
// like_escape needs this clause after it.
constexpr std::string_view escape_clause = " ESCAPE '\\'";

// Called for the six comparisons only, which leaves ge for the default. For ne, IS NOT keeps
// records whose field is null: null <> 5 is null and would drop them, while null IS NOT 5 is true.
std::string_view comparison(Operator op) {
  switch (op) {
    case Operator::eq:
      return "=";
    case Operator::ne:
      return "IS NOT";
    case Operator::lt:
      return "<";
    case Operator::le:
      return "<=";
    case Operator::gt:
      return ">";
    default:
      return ">=";
  }
}

bool multiple_choice(const model::FieldType* type) {
  const auto* choice = type ? type->as<model::FieldType::Choice>() : nullptr;
  return choice && choice->multiple;
}

std::string column_of(std::string_view name) {
  return "t." + query::quote(name);
}

// Appends one condition, starting with AND, so the text before it must already hold a complete
// one. Values are bound and never written into the text. After a failure the statement is left
// half written and must be dropped.
Outcome<void> condition(Sql& sql, const Target& target, const Condition& c) {
  sql.push(" AND ");
  VELMO_TRY(const model::FieldType* type, target.field(c.field));
  const std::string column = column_of(c.field);
  const bool multi = multiple_choice(type);
  switch (c.op) {
    case Operator::eq:
    case Operator::ne:
    case Operator::lt:
    case Operator::le:
    case Operator::gt:
    case Operator::ge: {
      if (multi) {
        return err(
            Error::invalid(fmt::format("`{}` takes several options: use `contains`", c.field)));
      }
      // Comparing with = null is never true in SQL, so the caller is sent to the operators made
      // for it instead of getting an empty result.
      if (c.value.is_null()) {
        return err(Error::invalid(fmt::format(
            "a condition on `{}` needs a value: use `isNull` or `notNull` for null", c.field)));
      }
      VELMO_TRY(auto value, target.condition(type, c.field, c.value));
      sql.push(column).push(" ").push(comparison(c.op)).push(" ").bind(std::move(value));
      return {};
    }
    case Operator::in: {
      if (!c.value.is_array()) {
        return err(Error::invalid(fmt::format("`in` on `{}` takes a list", c.field)));
      }
      // Nothing is in an empty list, so the condition becomes the constant 0 and no record
      // matches.
      if (c.value.empty()) {
        sql.push("0");
        return {};
      }
      sql.push(column).push(" IN (");
      bool first = true;
      for (const auto& element : c.value) {
        if (!first) sql.push(", ");
        first = false;
        VELMO_TRY(auto value, target.condition(type, c.field, element));
        sql.bind(std::move(value));
      }
      sql.push(")");
      return {};
    }
    case Operator::contains:
      if (multi) {
        if (!c.value.is_string()) {
          return err(
              Error::invalid(fmt::format("`contains` on `{}` takes an option's value", c.field)));
        }
        // The options are stored as a JSON list, which json_each opens into rows. The match is on
        // a whole option: red doesn't find darkred, as a LIKE on the column would.
        sql.push("EXISTS (SELECT 1 FROM json_each(").push(column).push(") WHERE value = ");
        sql.bind(c.value.get<std::string>()).push(")");
        return {};
      }
      [[fallthrough]];
    case Operator::startsWith: {
      if (!c.value.is_string()) {
        return err(Error::invalid(fmt::format("`{}` on `{}` takes text", display(c.op), c.field)));
      }
      // Escaping comes before the wildcards are added, or they would be escaped too. For the text
      // 50%, startsWith gives 50\%% and contains gives %50\%%, where only the outer signs are
      // wildcards.
      std::string pattern = like_escape(c.value.get_ref<const std::string&>());
      pattern += '%';
      if (c.op == Operator::contains) pattern.insert(pattern.begin(), '%');
      if (pattern.size() > longest_pattern) {
        return err(
            Error::invalid(fmt::format("`{}` on `{}` takes at most {} bytes of text", display(c.op),
                                       c.field, text::thousands(std::uint64_t{longest_pattern}))));
      }
      sql.push(column).push(" LIKE ").bind(std::move(pattern)).push(escape_clause);
      return {};
    }
    case Operator::isNull:
      sql.push(column).push(" IS NULL");
      return {};
    case Operator::notNull:
      sql.push(column).push(" IS NOT NULL");
      return {};
  }
  return {};
}

// Blank text adds no condition, so it leaves the selection as it is. Otherwise a record matches
// when any one of the searched fields contains the text.
Outcome<void> search(Sql& sql, const Target& target, const Search& s) {
  const std::string_view text = text::trim(s.text);
  if (text.empty()) return {};
  std::vector<std::string_view> fields;
  // Named fields must each be text, and one wrong name refuses the search. With no names given,
  // the model's text fields are searched.
  if (!s.fields.empty()) {
    for (const auto& name : s.fields) {
      VELMO_TRY(const model::FieldType* type, target.field(name));
      if (!type || type->kind() != Kind::text) {
        return err(
            Error::invalid(fmt::format("`{}` is not a text field: search looks in text", name)));
      }
      fields.push_back(name);
    }
  } else if (target.model_table) {
    for (const auto& [name, f] : target.model_table->fields) {
      if (f.type.kind() != Kind::text) continue;
      // Hidden fields are passed over, since a match in one would reveal part of its content.
      if (std::find(target.hidden.begin(), target.hidden.end(), name) != target.hidden.end())
        continue;
      fields.push_back(name);
    }
  }
  std::string pattern = "%" + like_escape(text) + "%";
  if (pattern.size() > longest_pattern) {
    return err(Error::invalid(fmt::format("a search takes at most {} bytes of text",
                                          text::thousands(std::uint64_t{longest_pattern}))));
  }
  // Starting from 0 lets each field add its own OR, and with no field to search the result is (0),
  // which matches nothing. The parentheses keep the ORs from loosening the other conditions.
  sql.push(" AND (0");
  for (auto name : fields) {
    sql.push(" OR ").push(column_of(name)).push(" LIKE ").bind(pattern).push(escape_clause);
  }
  sql.push(")");
  return {};
}

}  // namespace

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass gives what the three replacements in turn ("\", then "%",
  // then "_") give: each of the three gets one backslash before it.
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Outcome<void> conditions(Sql& sql, const Target& target, const ListQuery& query) {
  // The constant 1 lets each part that follows begin with AND, whether or not others come before
  // it.
  sql.push(" WHERE 1");
  for (const auto& c : query.where) VELMO_CHECK(condition(sql, target, c));
  if (query.search) VELMO_CHECK(search(sql, target, *query.search));
  // Added whatever the query holds, so a query without conditions is still limited to what the
  // target lets the caller read.
  target.read_filter_into(sql);
  return {};
}

}  // namespace velmo_core::store::records
