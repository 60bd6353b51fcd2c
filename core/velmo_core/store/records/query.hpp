#pragma once
// The query model: what a caller asks of one table's records (a list query,
// an aggregate query) and the shapes of the answers (a page, groups, the rows
// of a read-only query). One JSON vocabulary serves the data API, the scripts'
// database service, the flow steps, the agent tools and MCP.
//
// Reading goes through the strict reader, so each type reads from a JSON text,
// a request body (failures carry the JSON path) or a parsed value:
//   json::from_text<ListQuery>(text), json::from_body<ListQuery>(body),
//   json::from_value<AggregateQuery>(value).
// Record types take an object form (members by name, unknown members
// refused) and an array form (members by position); the enumerations take
// their name as a string or a one-member object {"name": null}.
//
// Writing: every type converts to json::Value (`json::Value v = page;`),
// members in declared order, absent optionals written as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::store::records {

// How a condition compares a field with its value.
enum class Operator { eq, ne, lt, le, gt, ge, in, contains, startsWith, isNull, notNull };

// The direction of a sort key.
enum class Direction { asc, desc };

// An aggregate's function.
enum class Function { count, sum, avg, min, max };

inline constexpr std::array<std::string_view, 11> operator_names{
    "eq", "ne", "lt", "le", "gt", "ge", "in", "contains", "startsWith", "isNull", "notNull"};
inline constexpr std::array<std::string_view, 2> direction_names{"asc", "desc"};
inline constexpr std::array<std::string_view, 5> function_names{"count", "sum", "avg", "min",
                                                                "max"};

// The JSON name: "startsWith", "desc", "avg".
std::string_view name(Operator op);
std::string_view name(Direction direction);
std::string_view name(Function function);
// The name with a capital initial, as messages print it: "StartsWith", "Avg".
std::string display(Operator op);
std::string display(Function function);

// One condition on one field (or `id`).
struct Condition {
  std::string field;
  Operator op = Operator::eq;
  json::Value value;  // any JSON value; null when absent

  bool operator==(const Condition&) const = default;
};

// A text search: `fields` empty means every text field.
struct Search {
  std::string text;
  std::vector<std::string> fields;

  bool operator==(const Search&) const = default;
};

// One sort key.
struct SortBy {
  std::string field;
  Direction direction = Direction::asc;

  bool operator==(const SortBy&) const = default;
};

// A list query; `{}` is complete: no conditions, no filter, null variables,
// no search, no sort, no limit, offset 0. The reader bounds nothing; the list
// operation bounds `limit` and `offset`.
struct ListQuery {
  std::vector<Condition> where;
  std::optional<std::string> filter;  // a CEL expression
  json::Value variables;              // read only with `filter`
  std::optional<Search> search;
  std::vector<SortBy> sort;
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;

  bool operator==(const ListQuery&) const = default;
};

// An aggregate over the records a list query selects.
struct AggregateQuery {
  ListQuery query;
  Function aggregate = Function::count;
  std::optional<std::string> field;
  std::vector<std::string> group_by;  // JSON `groupBy`

  bool operator==(const AggregateQuery&) const = default;
};

// A page of records; `next` is the offset of the following page, none on the
// last page (written as null, never left out).
struct Page {
  std::vector<json::Value> records;  // JSON objects, keys in their order
  std::optional<std::uint64_t> next;

  bool operator==(const Page&) const = default;
};

// One aggregate group: one key per group-by field, in their order.
struct Group {
  std::vector<json::Value> keys;
  json::Value value;

  bool operator==(const Group&) const = default;
};

// Aggregate groups; `truncated` when more groups were left out.
struct Groups {
  std::vector<Group> groups;
  bool truncated = false;

  bool operator==(const Groups&) const = default;
};

// The rows of a read-only query; `truncated` when the row cap cut them.
struct Rows {
  std::vector<std::string> columns;  // in the order of the select
  std::vector<json::Value> rows;     // each an object from column name to value
  bool truncated = false;

  bool operator==(const Rows&) const = default;
};

// Writers, found by nlohmann's conversion (`json::Value v = query;`).
void to_json(json::Value& out, Operator op);
void to_json(json::Value& out, Direction direction);
void to_json(json::Value& out, Function function);
void to_json(json::Value& out, const Condition& condition);
void to_json(json::Value& out, const Search& search);
void to_json(json::Value& out, const SortBy& sort);
void to_json(json::Value& out, const ListQuery& query);
void to_json(json::Value& out, const AggregateQuery& query);
void to_json(json::Value& out, const Page& page);
void to_json(json::Value& out, const Group& group);
void to_json(json::Value& out, const Groups& groups);
void to_json(json::Value& out, const Rows& rows);

}  // namespace velmo_core::store::records

// The read-only query's answer is also known by the module that runs it.
namespace velmo_core::store::query {
using records::Rows;
}  // namespace velmo_core::store::query

namespace velmo_core::json {

template <>
struct Read<store::records::Operator> {
  static void read(Reader& r, store::records::Operator& out);
};
template <>
struct Read<store::records::Direction> {
  static void read(Reader& r, store::records::Direction& out);
};
template <>
struct Read<store::records::Function> {
  static void read(Reader& r, store::records::Function& out);
};
template <>
struct Read<store::records::Condition> {
  static void read(Reader& r, store::records::Condition& out);
};
template <>
struct Read<store::records::Search> {
  static void read(Reader& r, store::records::Search& out);
};
template <>
struct Read<store::records::SortBy> {
  static void read(Reader& r, store::records::SortBy& out);
};
template <>
struct Read<store::records::ListQuery> {
  static void read(Reader& r, store::records::ListQuery& out);
};
template <>
struct Read<store::records::AggregateQuery> {
  static void read(Reader& r, store::records::AggregateQuery& out);
};

}  // namespace velmo_core::json
