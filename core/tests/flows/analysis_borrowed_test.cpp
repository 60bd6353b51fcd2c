// `borrowed::parse` reads a flow as `parse` does, keeping views into the JSON
// instead of copies: the same steps, the same arguments and the same
// problems in the same order, and every view pointing into the items given.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/flows/analysis.hpp"

namespace velmo_core::flows {
namespace {

// Both readings written out alike: texts quoted, values as JSON (a copy and
// the value it copies write the same), none as "none".
std::string s(std::string_view text) {
  // The quotes keep an empty text, written '', and the text 'none' apart from an absent one,
  // written as a bare none.
  return "'" + std::string(text) + "'";
}
std::string v(const Value& value) {
  return value.dump();
}
// The borrowed reading holds pointers where the copying one holds values. A null pointer is
// written as "null", the same as a JSON null, so the two compare equal.
std::string v(const Value* value) {
  return value ? value->dump() : "null";
}
template <class T>
std::string s(const std::optional<T>& text) {
  return text ? s(*text) : "none";
}
// An optional that holds a JSON null gives "null" and an empty one gives "none", so a null
// argument and a left-out one stay distinct in the comparison.
template <class T>
std::string v(const std::optional<T>& value) {
  return value ? v(*value) : "none";
}
// Each item is followed by a comma, the last one too: a and b give ['a','b',] and an empty list
// gives [].
template <class T>
std::string texts(const std::vector<T>& list) {
  std::string out = "[";
  for (const auto& item : list) out += s(item) + ",";
  return out + "]";
}
// Entries are written in the order the container yields them, so a reader that orders its names
// differently fails the comparison. Keys and items may be copies, views or pointers, as the
// overloads of s and v take them all.
template <class M>
std::string map(const M& m) {
  std::string out = "{";
  for (const auto& [key, item] : m) out += s(key) + ":" + v(item) + ",";
  return out + "}";
}
template <class C>
std::string where(const std::vector<C>& list) {
  std::string out = "[";
  for (const auto& c : list) {
    out += s(c.field) + " " + std::string(store::records::name(c.op)) + " " + v(c.value) + ",";
  }
  return out + "]";
}

// kind_text and steps_text call each other for nested steps, so this one has to be declared before
// kind_text uses it.
template <class Steps>
std::string steps_text(const Steps& steps);

// K is the kind type of either reading. Both offer the same nested names, so one template writes
// both, and a difference in the result comes from the readings and not from the writing. as<>
// gives a pointer when the step is of that kind and null otherwise, so the first match decides.
template <class K>
std::string kind_text(const K& k) {
  std::string out(k.name());
  // The answers of writes() and service() go in front of the arguments, so they are compared
  // between the two readings as well.
  out += k.writes() ? " writes" : "";
  if (auto service = k.service()) out += " uses " + std::string(builtins::name(*service));
  out += ": ";
  if (const auto* a = k.template as<typename K::If>()) {
    return out + s(a->condition) + " then " + steps_text(a->then) + " else " +
           steps_text(a->otherwise);
  }
  if (const auto* a = k.template as<typename K::ForEach>()) {
    return out + v(a->in) + " as " + s(a->as) + " do " + steps_text(a->body);
  }
  if (const auto* a = k.template as<typename K::Set>()) return out + map(a->values);
  if (const auto* a = k.template as<typename K::Return>()) return out + v(a->value);
  if (const auto* a = k.template as<typename K::Refuse>()) return out + v(a->value);
  // Both helpers append to the out built so far, name and flags included, and serve the kinds that
  // share a table and an id.
  auto one = [&](const auto& a) { return out + s(a.table) + " " + v(a.id); };
  auto write = [&](const auto& a) { return out + s(a.table) + " " + v(a.id) + " " + v(a.values); };
  if (const auto* a = k.template as<typename K::Get>()) return one(a->args);
  if (const auto* a = k.template as<typename K::Delete>()) return one(a->args);
  if (const auto* a = k.template as<typename K::Create>()) return write(a->args);
  if (const auto* a = k.template as<typename K::Update>()) return write(a->args);
  if (const auto* a = k.template as<typename K::List>()) {
    const auto& l = a->args;
    out += s(l.table) + " " + where(l.where) + " ";
    out += l.search ? v(l.search->text) + texts(l.search->fields) : "none";
    for (const auto& sort : l.sort) {
      out += " " + s(sort.field) + ":" + std::string(store::records::name(sort.direction));
    }
    return out + " " + v(l.limit) + " " + v(l.offset);
  }
  if (const auto* a = k.template as<typename K::Aggregate>()) {
    const auto& g = a->args;
    out += s(g.table) + " " + where(g.where) + " " + texts(g.group_by);
    for (const auto& [name, m] : g.measures) {
      out += " " + s(name) + ":" + std::string(store::records::name(m.function)) + "/" + s(m.field);
    }
    return out;
  }
  if (const auto* a = k.template as<typename K::Http>()) {
    const auto& h = a->args;
    return out + s(h.method) + " " + v(h.url) + " " + map(h.headers) + " " + v(h.body) + " " +
           s(h.auth);
  }
  if (const auto* a = k.template as<typename K::Log>()) {
    return out + s(a->args.level) + " " + v(a->args.message) + " " + v(a->args.fields);
  }
  if (const auto* a = k.template as<typename K::Other>()) return out + map(a->args);
  // A kind without a branch above ends here with only its name, flags and service compared. A new
  // kind needs its own branch for its arguments to count.
  return out + "?";
}

template <class Steps>
std::string steps_text(const Steps& steps) {
  std::string out = "[";
  for (const auto& step : steps) {
    out += "(" + s(step.id) + " " + kind_text(step.kind);
    // A step without error steps writes nothing here, while an empty list writes " onError []", so
    // the two cases differ.
    if (step.on_error) out += " onError " + steps_text(*step.on_error);
    out += ")";
  }
  return out + "]";
}

// One line for each problem, in the order reported, so the same problems in another order compare
// as different.
std::string problems_text(const std::vector<model::Problem>& problems) {
  std::string out;
  for (const auto& p : problems) out += p.path + " | " + p.message + "\n";
  return out;
}

// Every view of a borrowed reading lies inside the JSON it was read from.
bool inside(const Value& root, const void* p) {
  // p is either the address of a JSON value, matched here, or of characters in a text or a key,
  // matched by range below.
  if (&root == p) return true;
  if (root.is_string()) {
    // Taken by reference, since a copy would have its characters at another address and no view
    // would match.
    const std::string& text = root.get_ref<const std::string&>();
    // The end is included, so an empty view, or one that starts right after the last character,
    // still counts as inside.
    return p >= text.data() && p <= text.data() + text.size();
  }
  if (root.is_object()) {
    for (const auto& [key, item] : root.get_ref<const Value::object_t&>()) {
      // Keys are searched too, because the names of a set step, for one, are views of the object's
      // keys.
      if ((p >= key.data() && p <= key.data() + key.size()) || inside(item, p)) return true;
    }
  } else if (root.is_array()) {
    for (const Value& item : root) {
      if (inside(item, p)) return true;
    }
  }
  return false;
}

void expect_same(const char* items) {
  // Adds the JSON of the case to each failure below, as the checks run for several cases.
  SCOPED_TRACE(items);
  // doc has to outlive lent, whose views point into it, and it stays const so that nothing moves
  // under them.
  const Value doc = Value::parse(items);
  // A reference to the array inside doc. Parsing a copy would leave the views pointing outside
  // doc, and the checks with inside would fail.
  const auto& list = doc.get_ref<const Value::array_t&>();
  const Parsed owned = parse("/scripts/s/steps", list);
  const borrowed::Parsed lent = borrowed::parse("/scripts/s/steps", list);
  EXPECT_EQ(problems_text(lent.problems), problems_text(owned.problems));
  EXPECT_EQ(steps_text(lent.steps), steps_text(owned.steps));

  // The ids, names and texts are the JSON's own.
  const std::vector<borrowed::Step>* pending = &lent.steps;
  // A stack of lists still to visit stands in for recursion. It holds pointers into lent, which is
  // not changed during the walk, and the order of visits does not matter.
  std::vector<const std::vector<borrowed::Step>*> lists{pending};
  while (!lists.empty()) {
    const auto* steps = lists.back();
    lists.pop_back();
    for (const borrowed::Step& step : *steps) {
      if (step.id) {
        EXPECT_TRUE(inside(doc, step.id->data())) << *step.id;
      }
      if (step.on_error) lists.push_back(&*step.on_error);
      if (const auto* k = step.kind.as<borrowed::Kind::If>()) {
        // An empty condition need not come from any text of the JSON, so only a filled one is
        // checked.
        if (!k->condition.empty()) {
          EXPECT_TRUE(inside(doc, k->condition.data()));
        }
        lists.push_back(&k->then);
        lists.push_back(&k->otherwise);
      } else if (const auto* k = step.kind.as<borrowed::Kind::ForEach>()) {
        // The pointer may be null, which v writes as "null"; only one that is set is looked up.
        if (k->in) {
          EXPECT_TRUE(inside(doc, k->in));
        }
        lists.push_back(&k->body);
      } else if (const auto* k = step.kind.as<borrowed::Kind::Get>()) {
        EXPECT_TRUE(inside(doc, k->args.table.data()));
        // The id is a pointer to a JSON value, so it is found by the address of the value, not by
        // a range of characters.
        EXPECT_TRUE(inside(doc, k->args.id));
      } else if (const auto* k = step.kind.as<borrowed::Kind::Set>()) {
        for (const auto& [name, value] : k->values) {
          EXPECT_TRUE(inside(doc, name.data()));
          EXPECT_TRUE(inside(doc, value));
        }
      }
    }
  }
}

// The cases hold no expected output: the copying reader is the measure for the borrowed one.
// Arguments come both by name and as lists, as in {"delete": ["deals", 3]}, so both forms go
// through both readers.
TEST(FlowParseBorrowed, ReadsAsTheCopyingReader) {
  const char* cases[] = {
      // every kind, sound
      R"([{"id": "a", "get": {"table": "deals", "id": "=input.id"}},
          {"delete": ["deals", 3]},
          {"id": "c", "create": {"table": "deals", "values": {"a": "=1", "b": [true, null]}}},
          {"update": {"table": "deals", "id": null, "values": "=input.values"}},
          {"id": "l", "list": {"table": "t", "where": [{"field": "s", "op": "isNull"},
                                                        ["a", {"gt": null}, 3]],
                               "search": {"text": "=q", "fields": ["a", "b"]},
                               "sort": [{"field": "a", "direction": "desc"}, ["b"]],
                               "limit": 10, "offset": null}},
          {"aggregate": {"table": "t", "groupBy": ["stage"],
                         "measures": {"n": {"function": "count"}, "s": ["sum", "amount"]}}},
          {"http": {"method": "POST", "url": "=base + '/x'", "headers": {"x": "=1", "y": 2},
                    "body": {"k": [1]}, "auth": "token"}},
          {"log": ["warning", "=x", {"a": 1}]},
          {"set": {"a": "=1", "b": {"c": [1, -1, 1.5]}, "d": null}},
          {"return": {"values": {"a": 1}}},
          {"refuse": "=no"},
          {"mail": {"to": "=record.email"}},
          {"files": {"write": "x"}},
          {"scrape": {"url": "https://a.com"}},
          {"ask": {"prompt": "p"}},
          {"whatsapp": {}}, {"excel": {}}, {"pdf": {}}, {"askFolder": {}}])",
      // nesting: branches, bodies and error steps, with ids inside
      R"([{"if": {"condition": "=a > 1",
                  "then": [{"id": "t", "get": ["x", 1]}, {"log": {"message": "m"}}],
                  "else": [{"forEach": {"in": "=t.records", "as": "r",
                                        "do": [{"set": {"v": "=r.a"}}]}}]},
           "onError": [{"return": null}]},
          {"forEach": {"as": 5}},
          {"if": {"condition": "no cel", "then": "x"}},
          {"if": {}}])",
      // faults: each step left out with its problems, the others read on
      R"([5, {}, {"get": 1, "list": 2},
          {"get": {"table": "t"}}, {"get": ["t", 1, 2]},
          {"id": "ok", "get": ["t", 1], "onError": [{"nope": 1}, {"set": [1]}]},
          {"list": {"table": "t", "where": [{"field": "s", "op": {"nope": 1}}]}},
          {"aggregate": {"table": "t", "measures": {"n": {"function": "median"}}}},
          {"http": {"url": "https://a.com", "verb": "GET"}},
          {"log": {"level": 3, "message": "hi"}},
          {"mail": "x"},
          {"if": {"then": [{"get": {}}], "else": [7]}},
          {"forEach": {"in": [1, 2], "do": [{"delete": {"id": 1}}]}},
          {"id": 3, "return": 1}])",
  };
  // Each case is parsed into its own document, which lives until its checks are done.
  for (const char* items : cases) expect_same(items);
}

}  // namespace
}  // namespace velmo_core::flows
