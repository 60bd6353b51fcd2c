/*
 * Turns the JSON steps of a flow into typed records, then tells where each step stands, which
 * strings hold CEL, and which tables, hosts and services the steps touch. Parsing goes from a list
 * to its items, from an item to its one kind and on to that kind's arguments; a step that doesn't
 * read is reported with its JSON pointer and left out, while the others go on. The same templates
 * fill an owning form and a borrowed one, whose views and pointers lead into the JSON, which must
 * outlive it. The walk over parsed steps serves both outside visitors and the gathering of what a
 * flow touches.
 */
#include "velmo_core/flows/analysis.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "velmo_core/cel/ast.hpp"
#include "velmo_core/expr/expr.hpp"
#include "velmo_core/flows/kind_rules.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/scripts.hpp"
#include "velmo_core/url/url.hpp"

namespace velmo_core::flows {
namespace {

// Puts each key in backticks, in kind_keys' order: "`if`, `forEach`, `set`" and so on, for the
// message about a step without a kind.
std::string kinds_list() {
  std::string out;
  for (std::string_view k : kind_keys) {
    if (!out.empty()) out += ", ";
    out += "`";
    out += k;
    out += "`";
  }
  return out;
}

// ---- the flow records, read straight from the parsed value ----
//
// The same rules and words as json::from_value, without first turning the
// value into the reader's events (every string copied twice, one event per
// token): flows are read at every check of a model, thousands of steps.
// Each reader gives false with `error` set at the first fault, in the order
// the event reader meets them.

using json::Presence;

// How a message names a value: containers by their kind, without walking them.
std::string described(const Value& v) {
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return json::describe(v);
}

// Gives false every time, so a reader can set its error and fail in one return. An array where
// text is wanted gives "invalid type: sequence, expected a string".
bool invalid_type(const Value& v, std::string_view expected, std::string& error) {
  error = "invalid type: " + described(v) + ", expected " + std::string(expected);
  return false;
}

// A value taken whole, as the reader gives it back: a whole number that is
// not negative is unsigned, and what JSON can't hold (binary) is null.
Value copied(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // A signed 5 comes back as an unsigned 5 and -5 stays signed; past this test the cast can't
      // change the value.
      if (i < 0) return i;
      return static_cast<std::uint64_t>(i);
    }
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case Value::value_t::number_float:
      return v.get<double>();
    case Value::value_t::string:
      return v.get_ref<const std::string&>();
    case Value::value_t::array: {
      Value out = Value::value_t::array;
      auto& list = out.get_ref<Value::array_t&>();
      list.reserve(v.size());
      for (const Value& item : v) list.push_back(copied(item));
      return out;
    }
    case Value::value_t::object: {
      Value out = Value::value_t::object;
      // The keys are already distinct: added in one go, not looked for.
      auto& map = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
      map.reserve(v.size());
      for (const auto& [key, item] : v.items()) map.emplace_back(key, copied(item));
      return out;
    }
    default:
      return nullptr;
  }
}

// The records, declared before the containers that hold them are read.
bool take(const Value& v, store::records::SortBy& out, std::string& error);
bool take(const Value& v, One& out, std::string& error);
bool take(const Value& v, Write& out, std::string& error);
bool take(const Value& v, Condition& out, std::string& error);
bool take(const Value& v, Search& out, std::string& error);
bool take(const Value& v, List& out, std::string& error);
bool take(const Value& v, Measure& out, std::string& error);
bool take(const Value& v, Aggregate& out, std::string& error);
bool take(const Value& v, Http& out, std::string& error);
bool take(const Value& v, Log& out, std::string& error);
// The borrowed forms are declared this early for the same reason: the container templates below
// find only overloads of this unnamed namespace that stand before them, as argument-dependent
// lookup doesn't reach into it.
bool take(const Value& v, borrowed::SortBy& out, std::string& error);
bool take(const Value& v, borrowed::One& out, std::string& error);
bool take(const Value& v, borrowed::Write& out, std::string& error);
bool take(const Value& v, borrowed::Condition& out, std::string& error);
bool take(const Value& v, borrowed::Search& out, std::string& error);
bool take(const Value& v, borrowed::List& out, std::string& error);
bool take(const Value& v, borrowed::Measure& out, std::string& error);
bool take(const Value& v, borrowed::Aggregate& out, std::string& error);
bool take(const Value& v, borrowed::Http& out, std::string& error);
bool take(const Value& v, borrowed::Log& out, std::string& error);

bool take(const Value& v, std::string& out, std::string& error) {
  if (!v.is_string()) return invalid_type(v, "a string", error);
  out = v.get_ref<const std::string&>();
  return true;
}

// Takes any JSON, null included, so it never fails.
bool take(const Value& v, Value& out, std::string&) {
  out = copied(v);
  return true;
}

// The borrowed readers keep views where the others keep copies.
bool take(const Value& v, std::string_view& out, std::string& error) {
  if (!v.is_string()) return invalid_type(v, "a string", error);
  // The view leads into the string inside `v`, so that value must stay unchanged for as long as
  // the record is used.
  out = v.get_ref<const std::string&>();
  return true;
}

bool take(const Value& v, const Value*& out, std::string&) {
  out = &v;
  return true;
}

// An enumeration: its name, or an object {"name": null}.
template <std::size_t N>
bool variant(const Value& v, const std::array<std::string_view, N>& names, std::size_t& out,
             std::string& error) {
  auto index = [&](const std::string& name) {
    // An unknown name leaves `out` at N, which is no valid position; callers cast it to an
    // enumerator only after success.
    out = static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    if (out < N) return true;
    error = "unknown variant `" + name + "`, expected " + json::names_list(names);
    return false;
  };
  if (v.is_string()) return index(v.get_ref<const std::string&>());
  if (!v.is_object()) return invalid_type(v, "string or map", error);
  if (v.empty()) {
    error = "invalid value: map, expected map with a single key";
    return false;
  }
  const auto first = v.begin();
  if (!index(first.key())) return false;
  // The name is judged before its value and the value before the number of members, so an object
  // with several faults is reported by the one that comes first in it.
  if (!first.value().is_null()) return invalid_type(first.value(), "unit", error);
  if (v.size() > 1) {
    error = "invalid value: map, expected map with a single key";
    return false;
  }
  return true;
}

bool take(const Value& v, store::records::Operator& out, std::string& error) {
  std::size_t i = 0;
  if (!variant(v, store::records::operator_names, i, error)) return false;
  // The position in operator_names becomes the enumerator's value, so names and enumerators must
  // stand in the same order. The two readers below rest on the same rule.
  out = static_cast<store::records::Operator>(i);
  return true;
}

bool take(const Value& v, store::records::Direction& out, std::string& error) {
  std::size_t i = 0;
  if (!variant(v, store::records::direction_names, i, error)) return false;
  out = static_cast<store::records::Direction>(i);
  return true;
}

bool take(const Value& v, store::records::Function& out, std::string& error) {
  std::size_t i = 0;
  if (!variant(v, store::records::function_names, i, error)) return false;
  out = static_cast<store::records::Function>(i);
  return true;
}

// Null reads as empty. Anything else is read aside and moved in once it has read whole, so a fault
// leaves `out` as it was.
template <class T>
bool take(const Value& v, std::optional<T>& out, std::string& error) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T inner{};
  if (!take(v, inner, error)) return false;
  out = std::move(inner);
  return true;
}

template <class T>
bool take(const Value& v, std::vector<T>& out, std::string& error) {
  if (!v.is_array()) return invalid_type(v, "a sequence", error);
  out.clear();
  out.reserve(v.size());
  for (const Value& item : v) {
    // Each item is read in its place, so after a fault the list ends with a half-read one. Nothing
    // sees it: the step that holds the list is dropped by parse_item.
    if (!take(item, out.emplace_back(), error)) return false;
  }
  return true;
}

// An object as its entries in document order.
template <class K, class T>
bool take(const Value& v, std::vector<std::pair<K, T>>& out, std::string& error) {
  // This overload is more specialised than the plain vector one, so a list of pairs is read from
  // an object and not from an array.
  if (!v.is_object()) return invalid_type(v, "a map", error);
  out.clear();
  out.reserve(v.size());
  for (const auto& [key, item] : v.items()) {
    auto& entry = out.emplace_back(key, T{});
    if (!take(item, entry.second, error)) return false;
  }
  return true;
}

// A record from its object form (unknown members refused) or its array form.
template <class... T>
bool record(const Value& v, std::string_view type, std::string& error, json::Member<T>... members) {
  // The order in which the members are passed gives the array form its meaning: One passes
  // `table`, then `id`, so ["orders", "7"] reads as table `orders` and id `7`. Changing that order
  // changes what existing arrays say.
  constexpr std::size_t n = sizeof...(T);
  const std::array<std::string_view, n> names{members.name...};
  const std::array<Presence, n> presence{members.presence...};
  // Picks one of the differently typed members by a runtime index. The fold counts `k` up until it
  // equals `index`, reads that member and stops there, as the comma expression yields true.
  // Whether the read went well is kept in `ok`, not in the fold's own value.
  auto member = [&](std::size_t index, const Value& item) {
    std::size_t k = 0;
    bool ok = true;
    ((k++ == index ? (ok = take(item, members.target, error), true) : false) || ...);
    return ok;
  };
  if (v.is_object()) {
    // One bit for each member already met, which limits a record to 64 members.
    std::uint64_t seen = 0;
    for (const auto& [key, item] : v.items()) {
      const auto index =
          static_cast<std::size_t>(std::find(names.begin(), names.end(), key) - names.begin());
      if (index == n) {
        error = "unknown field `" + key + "`, expected " + json::names_list(names);
        return false;
      }
      seen |= std::uint64_t{1} << index;
      if (!member(index, item)) return false;
    }
    // Reached only when every member present has read, so a faulty value is reported before a
    // missing field. Members that aren't required keep what their targets held at the start.
    for (std::size_t i = 0; i < n; ++i) {
      if (presence[i] == Presence::required && !(seen & (std::uint64_t{1} << i))) {
        error = "missing field `" + std::string(names[i]) + "`";
        return false;
      }
    }
    return true;
  }
  if (v.is_array()) {
    const auto& items = v.get_ref<const Value::array_t&>();
    for (std::size_t i = 0; i < n; ++i) {
      if (i == items.size()) {
        // The array ended early, and only defaulted members may be left off its end. Condition has
        // `field`, `op` and `value`, the last one defaulted: two elements are enough, while a
        // single one stops at `op` with "invalid length 1, expected struct Condition with 3
        // elements".
        for (std::size_t j = i; j < n; ++j) {
          if (presence[j] != Presence::defaulted) {
            error = "invalid length " + std::to_string(j) + ", expected struct " +
                    std::string(type) + " with " + std::to_string(n) + " elements";
            return false;
          }
        }
        break;
      }
      if (!member(i, items[i])) return false;
    }
    // Looked at after the first n elements have read, so a fault in one of those is reported
    // before the surplus.
    if (items.size() > n) {
      error =
          "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array";
      return false;
    }
    return true;
  }
  return invalid_type(v, "struct " + std::string(type), error);
}

using json::defaulted;
using json::optional;
using json::required;

// Each record read alike into its copying and its borrowing form.
template <class T>
bool sort_by(const Value& v, T& out, std::string& error) {
  return record(v, "SortBy", error, required("field", out.field),
                defaulted("direction", out.direction));
}

template <class T>
bool one(const Value& v, T& out, std::string& error) {
  return record(v, "One", error, required("table", out.table), required("id", out.id));
}

template <class T>
bool write(const Value& v, T& out, std::string& error) {
  return record(v, "Write", error, required("table", out.table), optional("id", out.id),
                required("values", out.values));
}

template <class T>
bool condition(const Value& v, T& out, std::string& error) {
  return record(v, "Condition", error, required("field", out.field), required("op", out.op),
                defaulted("value", out.value));
}

template <class T>
bool search(const Value& v, T& out, std::string& error) {
  return record(v, "Search", error, required("text", out.text), defaulted("fields", out.fields));
}

template <class T>
bool list(const Value& v, T& out, std::string& error) {
  return record(v, "List", error, required("table", out.table), defaulted("where", out.where),
                optional("search", out.search), defaulted("sort", out.sort),
                optional("limit", out.limit), optional("offset", out.offset));
}

template <class T>
bool measure(const Value& v, T& out, std::string& error) {
  return record(v, "Measure", error, required("function", out.function),
                optional("field", out.field));
}

template <class T>
bool aggregate(const Value& v, T& out, std::string& error) {
  return record(v, "Aggregate", error, required("table", out.table), defaulted("where", out.where),
                defaulted("groupBy", out.group_by), required("measures", out.measures));
}

template <class T>
bool http(const Value& v, T& out, std::string& error) {
  return record(v, "Http", error, optional("method", out.method), required("url", out.url),
                defaulted("headers", out.headers), optional("body", out.body),
                optional("auth", out.auth));
}

template <class T>
bool log(const Value& v, T& out, std::string& error) {
  return record(v, "Log", error, optional("level", out.level), required("message", out.message),
                optional("fields", out.fields));
}

bool take(const Value& v, store::records::SortBy& out, std::string& error) {
  return sort_by(v, out, error);
}
bool take(const Value& v, borrowed::SortBy& out, std::string& error) {
  return sort_by(v, out, error);
}
bool take(const Value& v, One& out, std::string& error) {
  return one(v, out, error);
}
bool take(const Value& v, borrowed::One& out, std::string& error) {
  return one(v, out, error);
}
bool take(const Value& v, Write& out, std::string& error) {
  return write(v, out, error);
}
bool take(const Value& v, borrowed::Write& out, std::string& error) {
  return write(v, out, error);
}
bool take(const Value& v, Condition& out, std::string& error) {
  return condition(v, out, error);
}
bool take(const Value& v, borrowed::Condition& out, std::string& error) {
  return condition(v, out, error);
}
bool take(const Value& v, Search& out, std::string& error) {
  return search(v, out, error);
}
bool take(const Value& v, borrowed::Search& out, std::string& error) {
  return search(v, out, error);
}
bool take(const Value& v, List& out, std::string& error) {
  return list(v, out, error);
}
bool take(const Value& v, borrowed::List& out, std::string& error) {
  return list(v, out, error);
}
bool take(const Value& v, Measure& out, std::string& error) {
  return measure(v, out, error);
}
bool take(const Value& v, borrowed::Measure& out, std::string& error) {
  return measure(v, out, error);
}
bool take(const Value& v, Aggregate& out, std::string& error) {
  return aggregate(v, out, error);
}
bool take(const Value& v, borrowed::Aggregate& out, std::string& error) {
  return aggregate(v, out, error);
}
bool take(const Value& v, Http& out, std::string& error) {
  return http(v, out, error);
}
bool take(const Value& v, borrowed::Http& out, std::string& error) {
  return http(v, out, error);
}
bool take(const Value& v, Log& out, std::string& error) {
  return log(v, out, error);
}
bool take(const Value& v, borrowed::Log& out, std::string& error) {
  return log(v, out, error);
}

// The types of a flow read one way or the other.
struct Owned {
  using Steps = flows::Steps;
  using Step = flows::Step;
  using Kind = flows::Kind;
  using Map = flows::Map;
  using One = flows::One;
  using Write = flows::Write;
  using List = flows::List;
  using Aggregate = flows::Aggregate;
  using Http = flows::Http;
  using Log = flows::Log;
};

// The same names for the borrowed types: a template given this as F keeps views and pointers into
// the JSON where Owned makes copies.
struct Borrowed {
  using Steps = borrowed::Steps;
  using Step = borrowed::Step;
  using Kind = borrowed::Kind;
  using Map = borrowed::Map;
  using One = borrowed::One;
  using Write = borrowed::Write;
  using List = borrowed::List;
  using Aggregate = borrowed::Aggregate;
  using Http = borrowed::Http;
  using Log = borrowed::Log;
};

// A value kept whole: copied, or pointed at.
void hold(Value& out, const Value& v) {
  // Plain assignment keeps number types as they are, where copied() makes a signed whole number
  // that isn't negative unsigned.
  out = v;
}
void hold(const Value*& out, const Value& v) {
  out = &v;
}

// Where a step or a list of steps stands: a chain of the places around it,
// written out as a JSON pointer only for a problem, as most steps have none.
struct At {
  // Not owned: every place above must live as long as this one is used. The temporaries made by
  // item() and key() for a call last until that call returns, which is enough while parsing goes
  // down; storing an At for later would leave `up` dangling.
  const At* up = nullptr;
  std::string_view name;  // the top's pointer, or a member name
  std::size_t index = 0;
  bool is_index = false;

  static At item(const At& list, std::size_t i) { return {&list, {}, i, true}; }
  static At key(const At& of, std::string_view name) { return {&of, name, 0, false}; }

  std::string text() const {
    // The recursion climbs to the top, then adds one token per level on the way back: top
    // "/steps", item 2 and key "if" give "/steps/2/if". The top's name is a whole pointer already,
    // so it is taken as it stands and not as a single token.
    if (up == nullptr) return std::string(name);
    std::string out = up->text();
    out += '/';
    if (is_index) {
      out += std::to_string(index);
    } else {
      json::append_pointer_token(out, name);
    }
    return out;
  }
};

// A kind's arguments read into `out`; on a fault appends the problem {at,
// message}. Steps are read where they will stay, not built aside and
// moved: a step is a few hundred bytes and a flow thousands of them.
template <class T>
bool typed(const At& at, const Value& v, T& out, std::vector<model::Problem>& problems) {
  std::string error;
  if (take(v, out, error)) return true;
  problems.emplace_back(at.text(), std::move(error));
  return false;
}

// Null stands both for an absent key and for a value that isn't an object, and nested() accepts
// null. A step {"if": 5} therefore reads as an If with no condition and two empty branches, with
// no problem added here.
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Declared ahead because the functions are mutually recursive: parse_list calls parse_item, which
// reaches nested() directly and through read_kind, and nested() calls parse_list again.
template <class F>
void parse_list(const At& at, const Value& items, typename F::Steps& steps,
                std::vector<model::Problem>& problems);

// A nested list of steps: read when it is an array, else empty.
template <class F>
void nested(const Value* v, const At& at, typename F::Steps& steps,
            std::vector<model::Problem>& problems) {
  if (v && v->is_array()) parse_list<F>(at, *v, steps, problems);
}

// The kind at `index` of kind_keys read into `out`; false when its
// arguments don't read. The first kind keys name the variants in their
// order; the others are all `Other`.
template <class F>
bool read_kind(std::size_t index, const At& kp, const Value& v, typename F::Kind& out,
               std::vector<model::Problem>& problems) {
  using K = typename F::Kind;
  // The cases of the switch below and borrowed::Kind::name() both depend on these positions: the
  // first 13 keys share their index with their variant, and `Other` is the 14th. A new kind with a
  // variant of its own needs the keys, the variant, the switch and these checks changed together.
  static_assert(kind_keys[0] == "if" && kind_keys[1] == "forEach" && kind_keys[2] == "set" &&
                kind_keys[3] == "return" && kind_keys[4] == "refuse" && kind_keys[5] == "get" &&
                kind_keys[6] == "list" && kind_keys[7] == "create" && kind_keys[8] == "update" &&
                kind_keys[9] == "delete" && kind_keys[10] == "aggregate" &&
                kind_keys[11] == "http" && kind_keys[12] == "log");
  static_assert(std::variant_size_v<decltype(out.value)> == 14);
  // Makes the variant first and reads the arguments straight into it; the tag only carries the
  // type. After a fault the half-filled variant goes away with its step.
  auto args = [&]<class Tag>(std::in_place_type_t<Tag>) {
    return typed(kp, v, out.value.template emplace<Tag>().args, problems);
  };
  switch (index) {
    case 0: {
      auto& k = out.value.template emplace<typename K::If>();
      const Value* condition = member(v, "condition");
      if (condition && condition->is_string()) {
        const std::string& text = condition->get_ref<const std::string&>();
        // Only a string that begins with "=" counts, and it is kept without that sign: "=a > 1"
        // becomes "a > 1". Any other condition is left unset, without a problem from here.
        if (!text.empty() && text[0] == '=') k.condition = std::string_view(text).substr(1);
      }
      // Faults inside a branch are appended with pointers of their own, yet the If itself still
      // counts as read. One bad nested step thus doesn't drop the block around it.
      nested<F>(member(v, "then"), At::key(kp, "then"), k.then, problems);
      nested<F>(member(v, "else"), At::key(kp, "else"), k.otherwise, problems);
      return true;
    }
    case 1: {
      auto& k = out.value.template emplace<typename K::ForEach>();
      // `in` may be any JSON and is held whole, while `as` is taken only when it is a string. What
      // is absent stays as the new ForEach had it.
      if (const Value* in = member(v, "in")) hold(k.in, *in);
      if (const Value* as = member(v, "as"); as && as->is_string()) {
        k.as = as->get_ref<const std::string&>();
      }
      nested<F>(member(v, "do"), At::key(kp, "do"), k.body, problems);
      return true;
    }
    case 2:
      return typed(kp, v, out.value.template emplace<typename K::Set>().values, problems);
    case 3:
      // Return and Refuse hold whatever value stands there, null included, so neither can fail.
      hold(out.value.template emplace<typename K::Return>().value, v);
      return true;
    case 4:
      hold(out.value.template emplace<typename K::Refuse>().value, v);
      return true;
    case 5:
      return args(std::in_place_type<typename K::Get>);
    case 6:
      return args(std::in_place_type<typename K::List>);
    case 7:
      return args(std::in_place_type<typename K::Create>);
    case 8:
      return args(std::in_place_type<typename K::Update>);
    case 9:
      return args(std::in_place_type<typename K::Delete>);
    case 10:
      return args(std::in_place_type<typename K::Aggregate>);
    case 11:
      return args(std::in_place_type<typename K::Http>);
    case 12:
      return args(std::in_place_type<typename K::Log>);
    default: {
      // Every key from position 13 on ends up here. They share one variant, so the name must be
      // stored with it, or the kinds couldn't be told apart afterwards.
      auto& other = out.value.template emplace<typename K::Other>();
      other.name = kind_keys[index];
      return typed(kp, v, other.args, problems);
    }
  }
}

// The position of a kind key in kind_keys, or its size.
std::size_t kind_index(std::string_view key) {
  return static_cast<std::size_t>(std::find(std::begin(kind_keys), std::end(kind_keys), key) -
                                  std::begin(kind_keys));
}

template <class F>
void parse_item(const At& p, const Value& item, typename F::Steps& steps,
                std::vector<model::Problem>& problems) {
  if (!item.is_object()) {
    problems.emplace_back(p.text(), "a step is an object");
    return;
  }
  // The two kind keys that come first in kind_keys' order, looked for among
  // the step's few members rather than the 21 keys among them.
  constexpr std::size_t none = std::size(kind_keys);
  std::size_t first = none, second = none;
  const Value* args = nullptr;
  const Value* id = nullptr;
  const Value* on_error = nullptr;
  for (auto it = item.begin(); it != item.end(); ++it) {
    const std::string& key = it.key();
    if (key == "id") {
      id = &it.value();
      continue;
    }
    if (key == "onError") {
      on_error = &it.value();
      continue;
    }
    const std::size_t k = kind_index(key);
    // Members that are neither kinds nor `id` or `onError` are passed over without a problem.
    if (k == none) continue;
    // Keeps the two lowest positions whatever order the members are written in. With `set` before
    // `if`, `set` first gives first = 2; then `if` moves that 2 to second and makes first = 0.
    // `args` follows first, so it belongs to `if`.
    if (k < first) {
      second = first;
      first = k;
      args = &it.value();
    } else if (k < second) {
      second = k;
    }
  }
  if (first == none) {
    problems.emplace_back(p.text(), "a step needs its kind, one key among " + kinds_list());
    return;
  }
  if (second != none) {
    // Names the two earliest kinds in kind_keys' order, even when the step has more than two, and
    // adds no step.
    problems.emplace_back(p.text(), "a step has one kind: `" + std::string(kind_keys[first]) +
                                        "` and `" + std::string(kind_keys[second]) +
                                        "` are two steps, one after the other");
    return;
  }
  // Read in its place at the end of the list; nothing else is added to the
  // list meanwhile, as nested steps go to lists of their own.
  typename F::Step& step = steps.emplace_back();
  if (id && id->is_string()) step.id = id->get_ref<const std::string&>();
  // The handler's list is created before its value is looked at, so an `onError` that isn't an
  // array gives an empty list, which differs from having none. As it is read before the kind, its
  // problems come before those of the arguments.
  if (on_error) nested<F>(on_error, At::key(p, "onError"), step.on_error.emplace(), problems);
  if (!read_kind<F>(first, At::key(p, kind_keys[first]), *args, step.kind, problems)) {
    // Removes the step just added, along with any handler steps read into it. The reason is
    // already among the problems, and the caller goes on with the next item.
    steps.pop_back();
  }
}

template <class F>
void parse_list(const At& at, const Value& items, typename F::Steps& steps,
                std::vector<model::Problem>& problems) {
  // Room for every item at the outset, so steps already read aren't moved when later ones are
  // added.
  steps.reserve(items.size());
  std::size_t i = 0;
  for (const Value& item : items) parse_item<F>(At::item(at, i++), item, steps, problems);
}

template <class F, class P>
P parse_items(std::string_view at, const std::vector<Value>& items) {
  P out;
  // The top of the chain has no parent, and its name is the caller's pointer to the list. It must
  // outlive the loop, as each item's place points back to it.
  const At top{nullptr, at};
  out.steps.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    parse_item<F>(At::item(top, i), items[i], out.steps, out.problems);
  }
  return out;
}

}  // namespace

Parsed parse(std::string_view at, const std::vector<Value>& items) {
  return parse_items<Owned, Parsed>(at, items);
}

// Anything but an array gives no steps and no problems, just like an empty array; a caller that
// cares about the difference has to test the value itself.
Parsed parse(std::string_view at, const Value& items) {
  Parsed out;
  if (items.is_array()) parse_list<Owned>(At{nullptr, at}, items, out.steps, out.problems);
  return out;
}

namespace borrowed {

// The steps returned point into `items`: changing or destroying those values while the steps are
// in use leaves them dangling.
Parsed parse(std::string_view at, const std::vector<Value>& items) {
  return parse_items<Borrowed, Parsed>(at, items);
}

// `Other` must be asked first: its index is 13 for every kind it stands for, so the table lookup
// would give them all the name of the first.
std::string_view Kind::name() const {
  // The variants stand in the order of the first kind keys.
  if (const Other* other = as<Other>()) return other->name;
  return kind_keys[value.index()];
}

bool Kind::writes() const {
  return rules::writes(*this);
}

std::optional<builtins::BuiltIn> Kind::service() const {
  return rules::service(*this);
}

}  // namespace borrowed

namespace {

// `path` extended by "/" and a list index.
void append_index(std::string& path, std::size_t i) {
  // A 64-bit index has at most 20 digits, so to_chars can't run out of room and its error code
  // needs no test. It writes no terminating zero, which is why the digits are appended as a range.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  path += '/';
  path.append(digits, end);
}

void append_key(std::string& path, std::string_view key) {
  path += '/';
  json::append_pointer_token(path, key);
}

// The walk and the search for CEL build every pointer in one string, which
// grows and shrinks with the depth.
void walk_at(std::string& path, const Steps& steps,
             const std::function<void(const std::string&, const Step&)>& visit) {
  // On entry `path` is the pointer of the list itself. Each pass cuts back to this length before
  // adding its index, and the last resize hands the string back to the caller as it came.
  const std::size_t list = path.size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    path.resize(list);
    append_index(path, i);
    // The visitor sees a step before the steps nested in it. It gets the shared string by
    // reference, and the walk rewrites that string afterwards, so a visitor that keeps the pointer
    // must copy it.
    visit(path, step);
    const std::size_t p = path.size();
    // For an If at "/steps/0" the nested lists stand at "/steps/0/if/then" and "/steps/0/if/else";
    // cutting back to `kp` between the two keeps `else` from landing under `then`.
    append_key(path, step.kind.name());
    const std::size_t kp = path.size();
    if (const auto* k = step.kind.as<Kind::If>()) {
      append_key(path, "then");
      walk_at(path, k->then, visit);
      path.resize(kp);
      append_key(path, "else");
      walk_at(path, k->otherwise, visit);
    } else if (const auto* k = step.kind.as<Kind::ForEach>()) {
      append_key(path, "do");
      walk_at(path, k->body, visit);
    }
    // Back to the step's own pointer, since `onError` is a member of the step beside its kind:
    // "/steps/0/onError", not "/steps/0/if/onError".
    path.resize(p);
    if (step.on_error) {
      append_key(path, "onError");
      walk_at(path, *step.on_error, visit);
    }
  }
  path.resize(list);
}

// Appends a pointer and the text after "=" for each CEL string, in document order: {"a": ["=x"]}
// at "/v" gives "/v/a/0" with "x", and a lone "=" gives an empty text. The pointer is a copy, but
// the text is a view into `value`, which must outlive `out`.
void cel_at(std::string& path, const Value& value,
            std::vector<std::pair<std::string, std::string_view>>& out) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '=') out.emplace_back(path, std::string_view(s).substr(1));
    return;
  }
  const std::size_t at = path.size();
  if (value.is_array()) {
    std::size_t n = 0;
    for (const Value& item : value) {
      append_index(path, n++);
      cel_at(path, item, out);
      path.resize(at);
    }
  } else if (value.is_object()) {
    // Only the values are searched; a key that begins with "=" is not taken for CEL.
    for (const auto& [key, item] : value.items()) {
      append_key(path, key);
      cel_at(path, item, out);
      path.resize(at);
    }
  }
}

}  // namespace

void walk(std::string_view at, const Steps& steps,
          const std::function<void(const std::string&, const Step&)>& visit) {
  std::string path(at);
  walk_at(path, steps, visit);
}

void cel_in(std::string_view at, const Value& value,
            std::vector<std::pair<std::string, std::string_view>>& out) {
  // Single values are settled here without building the working string: the pointer is copied only
  // when there is CEL to report. Containers go on to cel_at.
  if (!value.is_structured()) {
    if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      if (!s.empty() && s[0] == '=') {
        out.emplace_back(std::string(at), std::string_view(s).substr(1));
      }
    }
    return;
  }
  std::string path(at);
  cel_at(path, value, out);
}

std::string pointer(std::string_view at, std::string_view key) {
  std::string out(at);
  out += '/';
  out += json::pointer_token(key);
  return out;
}

std::optional<std::string> host(const Value& url) {
  // No host is the answer for everything that can't be settled without running the flow, and
  // Touches::of takes it as a computed host.
  if (!url.is_string()) return std::nullopt;
  const std::string& text = url.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  std::string literal;
  // Whether operands follow the literal: then it is only the address's start.
  bool continued = false;
  if (text[0] == '=') {
    auto parsed = expr::Expr::parse(std::string_view(text).substr(1));
    if (!parsed.ok()) return std::nullopt;
    // Follow the left operands of a concatenation down to its first part.
    const cel::Node* node = &parsed->root();
    // Additions group to the left: "a" + b + c is ("a" + b) + c, so going to the left operand
    // twice arrives at "a". One such step is enough to show that more text follows the literal.
    while (node->kind == cel::NodeKind::call && node->name == "_+_" && !node->has_target &&
           node->kids.size() == 2) {
      node = &node->kids[0];
      continued = true;
    }
    // When the first part is a variable, a call or a literal other than a string, the start of the
    // address isn't known.
    if (node->kind != cel::NodeKind::literal || node->value.kind() != cel::Kind::string) {
      return std::nullopt;
    }
    // Copied, because `node` points into the parsed expression, which ends with this block.
    literal = std::string(node->value.as_string());
  } else {
    literal = text;
  }
  // The run reads the address with this parser: the host listed is the one
  // it calls. A literal that a further operand continues names a host only
  // when its authority has ended; otherwise the host is computed.
  std::optional<url::Url> address;
  if (continued) {
    address = url::parse_prefix(literal);
  } else if (auto whole = url::parse(literal); whole.ok()) {
    address = std::move(whole).value();
  }
  // An address with any scheme but https yields no host, the same as one that doesn't parse.
  if (!address || address->scheme() != "https") return std::nullopt;
  return address->host().text;
}

Touches Touches::of(const Steps& steps) {
  Touches t;
  // Counts every step the walk reaches, nested ones and error handlers included, whether or not a
  // run would get to it. The pointers aren't used, so the walk starts from an empty one.
  walk("", steps, [&](const std::string&, const Step& step) {
    const Kind& k = step.kind;
    if (const auto* s = k.as<Kind::Get>()) t.reads.insert(s->args.table);
    if (const auto* s = k.as<Kind::List>()) t.reads.insert(s->args.table);
    if (const auto* s = k.as<Kind::Aggregate>()) t.reads.insert(s->args.table);
    if (const auto* s = k.as<Kind::Create>()) t.writes.insert(s->args.table);
    if (const auto* s = k.as<Kind::Update>()) t.writes.insert(s->args.table);
    if (const auto* s = k.as<Kind::Delete>()) t.writes.insert(s->args.table);
    if (const auto* s = k.as<Kind::Http>()) {
      // A single http step without a known host sets the flag for the whole flow; hosts found in
      // other steps stay listed beside it.
      if (auto h = host(s->args.url)) {
        t.hosts.insert(std::move(*h));
      } else {
        t.computed_hosts = true;
      }
    }
    // The list is searched before adding, so each service stands in it once however many steps use
    // it.
    if (auto service = k.service();
        service && std::find(t.services.begin(), t.services.end(), *service) == t.services.end()) {
      t.services.push_back(*service);
    }
  });
  // Sorted so that the result doesn't depend on the order of the steps.
  std::sort(t.services.begin(), t.services.end());
  return t;
}

Value Touches::to_json() const {
  Value out = Value::object();
  // All five members are written each time, with empty arrays where nothing is touched, so a
  // reader needn't test for their presence.
  out["reads"] = Value(std::vector<std::string>(reads.begin(), reads.end()));
  out["writes"] = Value(std::vector<std::string>(writes.begin(), writes.end()));
  out["hosts"] = Value(std::vector<std::string>(hosts.begin(), hosts.end()));
  out["computedHosts"] = computed_hosts;
  Value services_json = Value::array();
  for (builtins::BuiltIn b : services) services_json.push_back(std::string(builtins::name(b)));
  out["services"] = std::move(services_json);
  return out;
}

}  // namespace velmo_core::flows

namespace velmo_core::model {

std::optional<flows::Steps> Script::flow() const {
  if (!steps) return std::nullopt;
  // Only the steps that read come back; the problems are dropped with the rest of the result. An
  // empty list therefore means that no step read or none was there, while no value at all means
  // the script has no `steps`.
  return flows::parse("/steps", *steps).steps;
}

}  // namespace velmo_core::model
