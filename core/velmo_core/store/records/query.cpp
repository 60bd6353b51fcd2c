/*
 * Converts the query model to JSON and back. An enumeration is written by using its value as an
 * index into its name table, and read by finding the name's position in the same table, so one
 * table serves both directions. The struct writers fill an empty object member by member and rely
 * on nlohmann's overload lookup to reach the writers of nested types; the Read specialisations
 * give the strict reader each member's name, target and whether it may be missing.
 */
#include "velmo_core/store/records/query.hpp"

namespace velmo_core::store::records {
namespace {

// Changes an ASCII lower-case initial only; an empty name comes back empty.
std::string capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// None becomes null while an empty string stays "", so the two remain distinct in the JSON.
json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// Starting from array() matters for an empty vector: it is written as [], where a default
// json::Value would be null.
json::Value list(const std::vector<json::Value>& items) {
  json::Value out = json::Value::array();
  for (const json::Value& item : items) out.push_back(item);
  return out;
}

}  // namespace

// The enumerators count from 0 in the order of the table: startsWith is 8 and operator_names[8] is
// "startsWith". Reordering one without the other would silently rename operators, in reading as
// well as in writing.
std::string_view name(Operator op) {
  return operator_names[static_cast<std::size_t>(op)];
}
std::string_view name(Direction direction) {
  return direction_names[static_cast<std::size_t>(direction)];
}
std::string_view name(Function function) {
  return function_names[static_cast<std::size_t>(function)];
}
std::string display(Operator op) {
  return capitalised(name(op));
}
std::string display(Function function) {
  return capitalised(name(function));
}

// Without the enumeration overloads nlohmann would write the underlying integer, 4 instead of
// "gt".
void to_json(json::Value& out, Operator op) {
  out = std::string(name(op));
}
void to_json(json::Value& out, Direction direction) {
  out = std::string(name(direction));
}
void to_json(json::Value& out, Function function) {
  out = std::string(name(function));
}

void to_json(json::Value& out, const Condition& c) {
  out = json::Value::object();
  out["field"] = c.field;
  // Goes through the Operator writer above, so the name is stored.
  out["op"] = c.op;
  out["value"] = c.value;
}

void to_json(json::Value& out, const Search& s) {
  out = json::Value::object();
  out["text"] = s.text;
  out["fields"] = s.fields;
}

void to_json(json::Value& out, const SortBy& s) {
  out = json::Value::object();
  out["field"] = s.field;
  out["direction"] = s.direction;
}

void to_json(json::Value& out, const ListQuery& q) {
  out = json::Value::object();
  // Built as an array up front, so a query without conditions still writes [].
  json::Value where = json::Value::array();
  for (const Condition& c : q.where) where.push_back(c);
  out["where"] = std::move(where);
  out["filter"] = optional_text(q.filter);
  out["variables"] = q.variables;
  out["search"] = q.search ? json::Value(*q.search) : json::Value(nullptr);
  json::Value sort = json::Value::array();
  for (const SortBy& s : q.sort) sort.push_back(s);
  out["sort"] = std::move(sort);
  out["limit"] = q.limit ? json::Value(*q.limit) : json::Value(nullptr);
  out["offset"] = q.offset;
}

void to_json(json::Value& out, const AggregateQuery& q) {
  out = json::Value::object();
  out["query"] = q.query;
  out["aggregate"] = q.aggregate;
  out["field"] = optional_text(q.field);
  // The key differs from the member's name and must match the one the reader takes below.
  out["groupBy"] = q.group_by;
}

void to_json(json::Value& out, const Page& page) {
  out = json::Value::object();
  out["records"] = list(page.records);
  out["next"] = page.next ? json::Value(*page.next) : json::Value(nullptr);
}

void to_json(json::Value& out, const Group& group) {
  out = json::Value::object();
  out["keys"] = list(group.keys);
  out["value"] = group.value;
}

void to_json(json::Value& out, const Groups& groups) {
  out = json::Value::object();
  json::Value items = json::Value::array();
  // Each group converts through its own writer, found by its type.
  for (const Group& g : groups.groups) items.push_back(g);
  out["groups"] = std::move(items);
  out["truncated"] = groups.truncated;
}

void to_json(json::Value& out, const Rows& rows) {
  out = json::Value::object();
  out["columns"] = rows.columns;
  out["rows"] = list(rows.rows);
  out["truncated"] = rows.truncated;
}

}  // namespace velmo_core::store::records

namespace velmo_core::json {

using namespace store::records;

// The cast holds because the reader's position in the table is the enumerator's value: "contains"
// is at 7, which is Operator::contains.
void Read<Operator>::read(Reader& r, Operator& out) {
  out = static_cast<Operator>(r.variant(operator_names));
}

void Read<Direction>::read(Reader& r, Direction& out) {
  out = static_cast<Direction>(r.variant(direction_names));
}

void Read<Function>::read(Reader& r, Function& out) {
  out = static_cast<Function>(r.variant(function_names));
}

void Read<Condition>::read(Reader& r, Condition& out) {
  // The order of the members here is their order in the array form: ["age","gt",30] fills field,
  // op and value.
  r.record("Condition", Unknown::refuse, required("field", out.field), required("op", out.op),
           defaulted("value", out.value));
}

void Read<Search>::read(Reader& r, Search& out) {
  r.record("Search", Unknown::refuse, required("text", out.text), defaulted("fields", out.fields));
}

void Read<SortBy>::read(Reader& r, SortBy& out) {
  r.record("SortBy", Unknown::refuse, required("field", out.field),
           defaulted("direction", out.direction));
}

// In the array form `filter`, `search` and `limit` have no default: an array
// that stops before one of them is too short, even though null would do.
void Read<ListQuery>::read(Reader& r, ListQuery& out) {
  r.record("ListQuery", Unknown::refuse, defaulted("where", out.where),
           optional("filter", out.filter), defaulted("variables", out.variables),
           optional("search", out.search), defaulted("sort", out.sort),
           optional("limit", out.limit), defaulted("offset", out.offset));
}

void Read<AggregateQuery>::read(Reader& r, AggregateQuery& out) {
  // `aggregate` must be given although the struct starts at count; a missing `query` selects with
  // the empty list query.
  r.record("AggregateQuery", Unknown::refuse, defaulted("query", out.query),
           required("aggregate", out.aggregate), optional("field", out.field),
           defaulted("groupBy", out.group_by));
}

}  // namespace velmo_core::json
