// The validator compiles a schema into a graph of nodes, one per schema
// object reached, each holding the keywords that apply to an instance. The
// graph is built once; validation walks it without allocating unless an
// error is recorded or an `unevaluated*` keyword needs to know which members
// and items its neighbours looked at.
//
// Compiling starts by registering every schema resource (`$id`), anchor and
// dynamic anchor of a document, walking only the places where schemas stand
// (a `$id` inside an unknown keyword's value names nothing). References are
// then resolved eagerly, each target compiled once (memoised on the address
// of its JSON value, which stays put because the validator owns its
// documents). `$dynamicRef` keeps its static target and the anchor's name;
// at run time the outermost resource in the dynamic scope that declares that
// dynamic anchor wins.

#include "velmo_core/schema/validator.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/schema/meta.hpp"
#include "velmo_core/schema/pattern.hpp"
#include "velmo_core/schema/uri.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::schema {

std::string CompileError::text() const {
  return location.empty() ? message : message + " (at " + location + ")";
}

namespace {

using json::Value;

// How many schema nodes may be nested on one instance before the schema is
// taken to loop (a `$ref` that comes back to itself without going deeper).
constexpr int max_depth = 400;
// Errors gathered before the rest are dropped: enough for any caller.
constexpr std::size_t max_raw_errors = 100'000;

// Bits of a resource's `vocab`, which build() tests to decide which groups of keywords it
// compiles; a keyword whose group is off is passed over. The three bits add up to all_vocabs, 1 +
// 2 + 4 = 7.
enum Vocab : unsigned {
  applicator = 1,
  unevaluated = 2,
  validation = 4,
  all_vocabs = 7,
};

constexpr std::string_view vocab_prefix = "https://json-schema.org/draft/2020-12/vocab/";

// ---- the instance location, as a chain of frames on the stack ----

struct Loc {
  // Null only at the instance's root, where report() ends its walk, so the root adds no step to
  // the path. Each Loc lives in the stack frame that evaluates its value and points to the frame
  // above.
  const Loc* parent = nullptr;
  std::string_view key;   // the member's name, for an object member
  std::size_t index = 0;  // its position among its siblings
  bool member = false;
};

// `order` holds the positions from the root down to the value, and validate() sorts by it. Vectors
// compare element by element and a prefix comes first, so {1} stands before {1, 0}, and that
// before {2}: a value's own errors come ahead of its children's.
struct RawError {
  std::vector<std::size_t> order;
  Error error;
};

struct Node;

// Which members of an object or items of an array some keyword has looked
// at, for `unevaluatedProperties` and `unevaluatedItems`.
struct Seen {
  // One flag per member or item, in iteration order. It stays empty until init() and for a value
  // that is neither object nor array; mark() and merge() check the size, so on such a record they
  // do nothing.
  std::vector<char> marks;
  void init(const Value& v) {
    if (v.is_object() || v.is_array()) marks.assign(v.size(), 0);
  }
  void mark(std::size_t i) {
    if (i < marks.size()) marks[i] = 1;
  }
  void merge(const Seen& o) {
    for (std::size_t i = 0; i < marks.size() && i < o.marks.size(); ++i) marks[i] |= o.marks[i];
  }
};

// The state of one validation, handed down by reference. evaluate() puts `scope` and `depth` back
// as it found them before it returns, so a keyword can evaluate several schemas in a row without
// one affecting the next.
struct Run {
  std::vector<RawError>* errors = nullptr;  // null: only validity matters
  std::vector<int> scope;                   // resources entered, outermost first
  int depth = 0;
  const Validator::Impl* impl = nullptr;
};

// Records one error with the instance's path as a JSON pointer, and does nothing in quiet mode.
// The Loc chain runs from the value up to the root, so it is collected first and written in
// reverse: item 2 of member `a` gives "/a/2" and the order {index of a, 2}. The root itself gives
// an empty path.
void report(Run& run, const Loc& loc, const std::string& keyword, std::string message) {
  if (run.errors == nullptr || run.errors->size() >= max_raw_errors) return;
  RawError e;
  std::vector<const Loc*> chain;
  for (const Loc* l = &loc; l->parent != nullptr; l = l->parent) chain.push_back(l);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Loc* l = *it;
    e.order.push_back(l->index);
    e.error.instance += '/';
    if (l->member) {
      e.error.instance += json::pointer_token(l->key);
    } else {
      e.error.instance += std::to_string(l->index);
    }
  }
  e.error.keyword = keyword;
  e.error.message = std::move(message);
  run.errors->push_back(std::move(e));
}

// Runs `body` with errors switched off, for subschemas whose failures are
// not the instance's own (the branches of `anyOf`, the `if`, the `not`).
template <class F>
bool quietly(Run& run, F&& body) {
  // Saved rather than assumed to be set, since these calls nest: a `not` inside an `anyOf` finds
  // errors already off and must leave them off.
  auto* saved = run.errors;
  run.errors = nullptr;
  bool ok = body();
  run.errors = saved;
  return ok;
}

// ---- JSON helpers ----

bool is_integer_value(const Value& v) {
  // JSON Schema goes by the value, so 3.0 counts as an integer. The finite check is needed because
  // floor() of an infinity equals that infinity.
  if (v.is_number_integer()) return true;
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

// Equality by value for `const`, `enum` and `uniqueItems`: 1 equals 1.0, also deep inside arrays
// and objects. Two integers are compared as integers, since a double can't tell 2^53 from 2^53 +
// 1; only when a float takes part do both sides become doubles.
bool equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_integer() && b.is_number_integer()) {
      if (a.is_number_unsigned() && b.is_number_unsigned())
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      if (!a.is_number_unsigned() && !b.is_number_unsigned())
        return a.get<std::int64_t>() == b.get<std::int64_t>();
      // One signed and one unsigned: the signed one must be checked for a minus before the cast,
      // as -1 would turn into 2^64 - 1 and could equal a huge unsigned number.
      const Value& u = a.is_number_unsigned() ? a : b;
      const Value& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      // With the sizes equal, finding each member of `a` in `b` is enough, so the order of the
      // members doesn't matter.
      for (const auto& [k, v] : a.items()) {
        auto it = b.find(k);
        if (it == b.end() || !equal(v, *it)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// -1, 0 or 1 as the number `a` is below, at or above `b`.
int compare(const Value& a, const Value& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
    if (au && bu) {
      auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
      // The comparison `x > y` supplies the 1 or the 0 of the result.
      return x < y ? -1 : x > y;
    }
    if (!au && !bu) {
      auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : x > y;
    }
    // With mixed signedness a negative number is below any unsigned one. A signed number that
    // isn't negative is rewrapped as unsigned, and the recursion then ends in the branch for two
    // unsigned values above.
    if (au)
      return b.get<std::int64_t>() < 0
                 ? 1
                 : compare(a, Value(static_cast<std::uint64_t>(b.get<std::int64_t>())));
    return a.get<std::int64_t>() < 0
               ? -1
               : compare(Value(static_cast<std::uint64_t>(a.get<std::int64_t>())), b);
  }
  // At least one side is a float here. An integer side is then taken again straight from its 64
  // bits, so that where long double is wider than double it isn't first rounded to a double: 2^53
  // + 1 stays above 2^53.
  long double x = a.get<double>(), y = b.get<double>();
  if (a.is_number_integer())
    x = a.is_number_unsigned() ? static_cast<long double>(a.get<std::uint64_t>())
                               : static_cast<long double>(a.get<std::int64_t>());
  if (b.is_number_integer())
    y = b.is_number_unsigned() ? static_cast<long double>(b.get<std::uint64_t>())
                               : static_cast<long double>(b.get<std::int64_t>());
  return x < y ? -1 : x > y;
}

std::string number_text(const Value& v) {
  if (v.is_number_float()) return json::plain_decimal(v.get<double>());
  return v.dump();
}

std::string shown(const Value& v) {
  std::string s = v.is_number() ? number_text(v) : json::dump(v);
  return s;
}

std::string kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::object:
      return "an object";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::string:
      return "a string";
    // The numbers end up here. 3.0 is told as an integer, in step with Type, which accepts it as
    // one.
    default:
      return is_integer_value(v) ? "an integer" : "a number";
  }
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return text::thousands(static_cast<std::uint64_t>(n)) + " " + std::string(n == 1 ? one : many);
}

std::string ticked(std::string_view s) {
  return "`" + std::string(s) + "`";
}

// ---- compiled schema ----

struct Keyword {
  std::string location;  // absolute keyword location, for Error::keyword
  virtual ~Keyword() = default;
  // Whether `v` satisfies the keyword; a keyword about another kind of value answers true. It may
  // report only through `run`, and stops at the first failure when errors are off. `seen` is null
  // when no `unevaluated*` keyword wants to know what was looked at; otherwise it holds the marks
  // for this same `v`, and a keyword that applies schemas to members or items sets them.
  virtual bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const = 0;
};

// One compiled schema. Nodes point at each other with plain pointers and may form cycles through
// `$ref`; Impl::nodes owns them all, and they sit on the heap, so growing that vector doesn't move
// them.
struct Node {
  // An index into Impl::resources rather than a pointer, because that vector still grows while
  // schemas are compiled. evaluate() pushes it on Run::scope.
  int resource = 0;
  // When set, evaluate() answers from it alone and `keywords` stays empty. Comparing it with
  // `false` is false for an unset one, so `boolean == false` picks out just the schema `false`.
  std::optional<bool> boolean;  // a boolean schema
  std::string location;
  bool unevaluated = false;  // keeps its own record of what was evaluated
  // When the node is only a `$ref` to a node of the same resource (perhaps
  // through more of the same), the node at the end and how many nodes lie
  // on the way: evaluation goes there directly, counting the depth the way
  // would have cost.
  const Node* through = nullptr;
  int hops = 0;
  // Set when this node is the value of `additionalProperties` or
  // `unevaluatedProperties` and is `false`: its error names the member.
  std::vector<std::unique_ptr<Keyword>> keywords;
};

struct Resource {
  std::string uri;
  // Points into Impl::documents: the document itself, or the subschema whose `$id` opened this
  // resource.
  const Value* root = nullptr;
  // An embedded resource starts with the value of the one around it; a `$schema` of its own
  // replaces it.
  unsigned vocab = all_vocabs;
  std::map<std::string, const Value*, std::less<>> dynamic;  // $dynamicAnchor name -> schema
  // The compiled counterparts of `dynamic`, filled by settle_dynamic() and only for names that
  // some `$dynamicRef` uses. DynamicRef searches this map at run time.
  std::map<std::string, const Node*, std::less<>> dynamic_nodes;
};

}  // namespace

// All that the compiler leaves behind. valid() and validate() only read it, keeping their changing
// state in a Run of their own.
struct Validator::Impl {
  std::deque<Value> documents;  // owned copies; addresses stay put
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<Resource> resources;
  const Node* root = nullptr;
};

namespace {

bool evaluate(const Node& n, Run& run, const Value& v, const Loc& loc, Seen* seen);

// A member's value or an item, evaluated as a new instance.
bool evaluate_child(const Node& n, Run& run, const Value& v, const Loc& parent,
                    std::string_view key, std::size_t index, bool member) {
  // The Loc may live on this frame because report() copies the path out as text. The child gets no
  // Seen: the marks belong to the parent's members or items, and the child's own are another set.
  Loc loc{&parent, key, index, member};
  return evaluate(n, run, v, loc, nullptr);
}

// Applies one node to one value, and is the single way into a schema: keywords come back here for
// their subschemas. The steps are the reference shortcut, the boolean answer, the depth check,
// entering the resource, and then the keywords in the order they were added.
bool evaluate(const Node& n, Run& run, const Value& v, const Loc& loc, Seen* seen) {
  // The skipped nodes' depth is added as if they had been walked. If that would reach the limit,
  // the long way is taken, so the failure is reported by the node where the walk really stops. At
  // depth 398 one hop gives 399 and is skipped; at 399 it gives 400 and is not.
  if (n.through != nullptr && run.depth + n.hops < max_depth) {
    run.depth += n.hops;
    const bool ok = evaluate(*n.through, run, v, loc, seen);
    run.depth -= n.hops;
    return ok;
  }
  if (n.boolean) {
    if (!*n.boolean) report(run, loc, n.location, "no value is allowed here");
    return *n.boolean;
  }
  // The depth grows with each node entered, also when evaluate_child() goes down into a member, so
  // a very deeply nested instance can reach the limit as well as a looping schema. It counts as a
  // failure, with an error of its own.
  if (run.depth >= max_depth) {
    report(run, loc, n.location, "the schema's references nest too deep for this value");
    return false;
  }
  ++run.depth;
  // Only a change of resource is pushed. Repeating the innermost one would not alter what
  // DynamicRef finds, as it searches from the outermost and takes the first hit.
  const bool enter = run.scope.empty() || run.scope.back() != n.resource;
  if (enter) run.scope.push_back(n.resource);
  Seen local;
  // Without `unevaluated*` the keywords write straight into the caller's record. A branch that may
  // fail without failing the whole, as in `anyOf`, `oneOf` or `if`, therefore hands in a record of
  // its own and merges it only after success.
  Seen* s = seen;
  // A fresh record, so that this node's `unevaluated*` sees only what its own keywords and their
  // subschemas looked at, not what a schema around it did.
  if (n.unevaluated) {
    local.init(v);
    s = &local;
  }
  bool ok = true;
  for (const auto& k : n.keywords) {
    if (!k->check(run, v, loc, s)) {
      ok = false;
      // With errors off one failure settles the answer; with errors on the remaining keywords
      // still run, so that their errors are told too.
      if (run.errors == nullptr) break;
    }
  }
  // What this node looked at counts for an outer `unevaluated*` only if the node holds: a schema
  // that fails contributes nothing.
  if (n.unevaluated && seen != nullptr && ok) seen->merge(local);
  if (enter) run.scope.pop_back();
  --run.depth;
  return ok;
}

// ---- core ----

struct Ref final : Keyword {
  const Node* target = nullptr;
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    // The same value, place and record are passed on: a reference applies beside its neighbours,
    // so what its target looked at counts for an `unevaluated*` standing next to the `$ref`.
    return evaluate(*target, run, v, loc, seen);
  }
};

struct DynamicRef final : Keyword {
  const Node* target = nullptr;
  std::string anchor;  // empty: behaves as `$ref`
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    const Node* t = target;
    if (!anchor.empty()) {
      // Outermost first: with a scope of {0, 2} and the anchor declared in both, resource 0
      // supplies the schema. That lets an extending schema take over a recursive reference inside
      // the schema it extends. If no resource in scope declares the name, the static target stays.
      for (int r : run.scope) {
        const auto& nodes = run.impl->resources[static_cast<std::size_t>(r)].dynamic_nodes;
        if (auto it = nodes.find(anchor); it != nodes.end()) {
          t = it->second;
          break;
        }
      }
    }
    return evaluate(*t, run, v, loc, seen);
  }
};

// ---- applicators ----

struct AllOf final : Keyword {
  // Filled for each `allOf`, also when `by_tag` is, because the tagged way is taken only when no
  // one needs the marks.
  std::vector<const Node*> of;
  // When every form is `{"if": <tag test>, "then": S}` on one member with a
  // different text each, the way a schema chooses a variant by its kind: the
  // `then` of each tag. An object can then hold at most one of them.
  std::string tag_member;
  std::unordered_map<std::string, const Node*> by_tag;  // null: a form with no `then`
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    // Each form would be entered at this depth and add one to it: far from
    // the limit, skipping them changes nothing.
    if (!by_tag.empty() && seen == nullptr && v.is_object() && run.depth + 1 < max_depth) {
      auto member = v.find(tag_member);
      // Each form's `if` demands the member with a given text. If it is missing or not a string,
      // each `if` fails, and as tag_forms() admits no form with an `else`, nothing is left to
      // check.
      if (member == v.end() || !member->is_string()) return true;
      auto form = by_tag.find(member->get_ref<const std::string&>());
      if (form == by_tag.end() || form->second == nullptr) return true;
      // Stands for the form's own node, which is skipped here, so that the depth limit is met at
      // the same place as on the long way.
      ++run.depth;
      const bool ok = evaluate(*form->second, run, v, loc, nullptr);
      --run.depth;
      return ok;
    }
    bool ok = true;
    for (const Node* n : of) {
      if (!evaluate(*n, run, v, loc, seen)) {
        ok = false;
        // With errors on, the later forms still run, so that the errors of each failing form are
        // recorded.
        if (run.errors == nullptr) break;
      }
    }
    return ok;
  }
};

struct AnyOf final : Keyword {
  std::vector<const Node*> of;
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    bool any = false;
    quietly(run, [&] {
      for (const Node* n : of) {
        // When no marks are wanted, the first valid branch decides and the rest are not tried.
        // When they are, each branch must run, as a later valid one may have looked at further
        // members.
        if (seen == nullptr) {
          if (evaluate(*n, run, v, loc, nullptr)) {
            any = true;
            break;
          }
          continue;
        }
        // Every valid branch adds what it evaluated.
        Seen branch;
        branch.init(v);
        if (evaluate(*n, run, v, loc, &branch)) {
          any = true;
          seen->merge(branch);
        }
      }
      return any;
    });
    // The branches ran quietly, so this one error stands for all their failures.
    if (!any)
      report(run, loc, location,
             "matches none of the " + std::to_string(of.size()) + " forms allowed here");
    return any;
  }
};

struct OneOf final : Keyword {
  std::vector<const Node*> of;
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    std::vector<std::size_t> matched;
    Seen kept;
    quietly(run, [&] {
      // Stops at the second match: two are enough to fail and to name in the message, whatever the
      // later forms would say.
      for (std::size_t i = 0; i < of.size() && matched.size() < 2; ++i) {
        Seen branch;
        if (seen != nullptr) branch.init(v);
        if (evaluate(*of[i], run, v, loc, seen != nullptr ? &branch : nullptr)) {
          matched.push_back(i);
          // Overwritten by a second match, which does no harm, as `kept` is read only when exactly
          // one form matched.
          kept = std::move(branch);
        }
      }
      return true;
    });
    if (matched.size() == 1) {
      if (seen != nullptr) seen->merge(kept);
      return true;
    }
    if (matched.empty()) {
      report(run, loc, location,
             "matches none of the " + std::to_string(of.size()) + " forms allowed here");
    } else {
      // Forms are counted from 1 for the reader: matches at 0 and 2 are told as forms 1 and 3.
      report(run, loc, location,
             "matches more than one of the forms allowed here (forms " +
                 std::to_string(matched[0] + 1) + " and " + std::to_string(matched[1] + 1) +
                 "): it must match exactly one");
    }
    return false;
  }
};

struct Not final : Keyword {
  const Node* node = nullptr;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    // No Seen is handed in: `not` holds only when its schema fails, and a failed schema has no
    // marks to give.
    bool matched = quietly(run, [&] { return evaluate(*node, run, v, loc, nullptr); });
    if (matched) report(run, loc, location, "is not allowed here");
    return !matched;
  }
};

struct IfThenElse final : Keyword {
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;
  // When `if` is only `{"properties": {P: {"const": C}}, "required": [P]}`,
  // the way schemas choose a variant by its tag, it is decided here without
  // walking it (unless its annotations are wanted).
  std::optional<std::pair<std::string, Value>> tag;
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    // The shortcut can't be used when marks are wanted, because walking the `if` would mark the
    // tag's member as looked at.
    if (tag && seen == nullptr) {
      // `properties` and `required` say nothing about a value that isn't an object, so for such a
      // value the `if` holds and `then` applies.
      bool holds = true;
      if (v.is_object()) {
        auto it = v.find(tag->first);
        // equal() compares as `const` does, so a tag of 1 is met by 1.0 too. A missing member
        // fails the `required` part of the test.
        holds = it != v.end() && equal(*it, tag->second);
      }
      if (holds) return then_ == nullptr || evaluate(*then_, run, v, loc, nullptr);
      return else_ == nullptr || evaluate(*else_, run, v, loc, nullptr);
    }
    Seen branch;
    if (seen != nullptr) branch.init(v);
    // Run quietly, since a failing `if` is a choice and not an error of the instance. Its marks go
    // to `branch` and are kept only if it holds; on the way to `else` they are dropped.
    bool holds = quietly(
        run, [&] { return evaluate(*if_, run, v, loc, seen != nullptr ? &branch : nullptr); });
    if (holds) {
      if (seen != nullptr) seen->merge(branch);
      return then_ == nullptr || evaluate(*then_, run, v, loc, seen);
    }
    return else_ == nullptr || evaluate(*else_, run, v, loc, seen);
  }
};

struct DependentSchemas final : Keyword {
  std::vector<std::pair<std::string, const Node*>> schemas;
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    if (!v.is_object()) return true;
    bool ok = true;
    for (const auto& [name, node] : schemas) {
      // The member's presence is only the trigger; the schema is then applied to the whole object,
      // with the object's own marks.
      if (v.contains(name) && !evaluate(*node, run, v, loc, seen)) {
        ok = false;
        if (run.errors == nullptr) break;
      }
    }
    return ok;
  }
};

struct Items final : Keyword {
  std::vector<const Node*> prefix;  // prefixItems
  const Node* rest = nullptr;       // items
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    if (!v.is_array()) return true;
    bool ok = true;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Positions beyond `prefix` fall to `rest`. Without `items` the loop ends there and the
      // remaining items stay unmarked: of four items under a prefix of two, items 2 and 3 are left
      // for `unevaluatedItems`.
      const Node* n = i < prefix.size() ? prefix[i] : rest;
      if (n == nullptr) break;
      // Marked before the outcome is known, which makes no difference: an item that fails makes
      // the whole array fail.
      if (seen != nullptr) seen->mark(i);
      if (!evaluate_child(*n, run, v[i], loc, {}, i, false)) {
        ok = false;
        if (run.errors == nullptr) break;
      }
    }
    return ok;
  }
};

struct Contains final : Keyword {
  const Node* node = nullptr;
  // A minimum of 0 can't be missed, so then even an empty array passes; build_applicators()
  // replaces the 1 only when `minContains` is given and counts.
  std::uint64_t min = 1;
  std::optional<std::uint64_t> max;
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    if (!v.is_array()) return true;
    std::uint64_t count = 0;
    quietly(run, [&] {
      // No early end once `min` is reached: `max` needs the full count, and each matching item
      // must be marked for `unevaluatedItems`. Items that don't match are no error, hence the
      // quiet run.
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (evaluate_child(*node, run, v[i], loc, {}, i, false)) {
          ++count;
          if (seen != nullptr) seen->mark(i);
        }
      }
      return true;
    });
    if (count < min) {
      report(run, loc, location,
             count == 0
                 ? "no item matches `contains`: at least " + plural(min, "is", "are") + " required"
                 : "has " + plural(count, "item", "items") + " matching `contains`: at least " +
                       text::thousands(min) + " are required");
      return false;
    }
    if (max && count > *max) {
      report(run, loc, location,
             "has " + plural(count, "item", "items") + " matching `contains`: at most " +
                 text::thousands(*max) + " " + (*max == 1 ? "is" : "are") + " allowed");
      return false;
    }
    return true;
  }
};

struct PatternNode {
  Pattern pattern;
  const Node* node;
};

// `properties`, `patternProperties` and `additionalProperties` in one pass
// over the instance's members.
struct Members final : Keyword {
  // Filled together with `names` and `few` in build_applicators(), one entry in each per property,
  // so the three must be kept in step. property() picks the list or the map by the number of
  // entries.
  std::unordered_map<std::string, const Node*> properties;
  std::vector<std::string> names;  // the properties in the schema's order, for messages
  std::vector<std::pair<std::string, const Node*>> few;  // the same when there are few
  // A few names are found faster by comparing than by hashing.
  const Node* property(const std::string& key) const {
    if (properties.size() <= 8) {
      for (const auto& [name, node] : few) {
        if (name == key) return node;
      }
      return nullptr;
    }
    auto p = properties.find(key);
    return p == properties.end() ? nullptr : p->second;
  }
  std::vector<PatternNode> patterns;
  const Node* additional = nullptr;
  std::string additional_location;
  std::string patterns_location;
  // For each member: the schema under its name, then each pattern that finds something in the
  // name, and `additional` only if neither applied. A member may fall under several of these and
  // must satisfy all of them.
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    if (!v.is_object()) return true;
    bool ok = true;
    // Counts along with the iterator, as this position is both the sort key in Loc and the
    // member's slot in Seen.
    std::size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
      const std::string& key = it.key();
      bool matched = false;
      if (const Node* p = property(key)) {
        matched = true;
        if (!evaluate_child(*p, run, *it, loc, key, i, true)) ok = false;
      }
      for (const auto& pn : patterns) {
        auto m = pn.pattern.search(key);
        // Whether the pattern applies is unknown, so the member is made to fail, with a message of
        // its own, instead of being treated as not matching.
        if (m == Pattern::Match::limit) {
          Loc at{&loc, key, i, true};
          report(run, at, patterns_location,
                 "the name can't be matched against the pattern " + ticked(pn.pattern.source()) +
                     " within the matching limits");
          ok = false;
        } else if (m == Pattern::Match::yes) {
          matched = true;
          if (!evaluate_child(*pn.node, run, *it, loc, key, i, true)) ok = false;
        }
      }
      if (!matched && additional != nullptr) {
        matched = true;
        // A plain `false` gets a better message than evaluate() would give: it names the member
        // and lists the names in `properties`, if there are some.
        if (additional->boolean == false) {
          if (run.errors == nullptr) return false;
          Loc at{&loc, key, i, true};
          std::string message = "unknown member " + ticked(key);
          if (!names.empty()) {
            std::vector<std::string_view> expected(names.begin(), names.end());
            message += ", expected " + json::names_list(expected);
          }
          report(run, at, additional_location, std::move(message));
          ok = false;
        } else if (!evaluate_child(*additional, run, *it, loc, key, i, true)) {
          ok = false;
        }
      }
      // Any schema that applied to the member counts as having looked at it, so
      // `unevaluatedProperties` will pass over it.
      if (matched && seen != nullptr) seen->mark(i);
      if (!ok && run.errors == nullptr) return false;
    }
    return ok;
  }
};

struct PropertyNames final : Keyword {
  const Node* node = nullptr;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    if (!v.is_object()) return true;
    bool ok = true;
    std::size_t i = 0;
    // One string value, refilled for each name.
    Value name = std::string();
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
      Loc at{&loc, it.key(), i, true};
      // Overwrites the text inside the one Value, so `name` must stay a string; nothing may keep a
      // reference to it beyond this turn of the loop.
      name.get_ref<std::string&>() = it.key();
      if (run.errors == nullptr) {
        if (!evaluate(*node, run, name, at, nullptr)) return false;
        continue;
      }
      // The name's own errors, told as the name's at the member's place.
      std::vector<RawError> found;
      auto* saved = run.errors;
      // Errors are sent to a list of this name's own, so that each can be prefixed with the name
      // before it joins the others. `run.errors` must be restored before the loop below pushes to
      // it.
      run.errors = &found;
      bool named = evaluate(*node, run, name, at, nullptr);
      run.errors = saved;
      if (!named) {
        ok = false;
        for (auto& e : found) {
          e.error.message = "the name " + ticked(it.key()) + " " + e.error.message;
          // The limit is checked again here because these errors are moved over directly and don't
          // pass through report() a second time.
          if (run.errors->size() < max_raw_errors) run.errors->push_back(std::move(e));
        }
      }
    }
    return ok;
  }
};

struct UnevaluatedProperties final : Keyword {
  const Node* node = nullptr;
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    // build() sets Node::unevaluated for any node holding this keyword, and evaluate() then hands
    // in a record made for this very `v`. That is why `marks[i]` below needs no check of its
    // range.
    if (!v.is_object() || seen == nullptr) return true;
    bool ok = true;
    std::size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
      // Set by a neighbour, or by a subschema that was applied to this same object and held.
      if (seen->marks[i]) continue;
      if (node->boolean == false) {
        if (run.errors == nullptr) return false;
        Loc at{&loc, it.key(), i, true};
        report(run, at, location, "unknown member " + ticked(it.key()));
        ok = false;
      } else if (!evaluate_child(*node, run, *it, loc, it.key(), i, true)) {
        ok = false;
      }
      if (!ok && run.errors == nullptr) return false;
    }
    // Each member has now been looked at, here or before. evaluate() merges these marks into the
    // caller's record, so an outer `unevaluatedProperties` finds nothing left to check.
    if (ok) std::fill(seen->marks.begin(), seen->marks.end(), 1);
    return ok;
  }
};

struct UnevaluatedItems final : Keyword {
  const Node* node = nullptr;
  bool check(Run& run, const Value& v, const Loc& loc, Seen* seen) const override {
    if (!v.is_array() || seen == nullptr) return true;
    bool ok = true;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Items marked by `prefixItems`, `items` or a matching `contains` are passed over, as are
      // those marked through subschemas on the same array.
      if (seen->marks[i]) continue;
      if (!evaluate_child(*node, run, v[i], loc, {}, i, false)) {
        ok = false;
        if (run.errors == nullptr) return false;
      }
    }
    // As for the members of an object: an outer `unevaluatedItems` must see that nothing is left
    // over.
    if (ok) std::fill(seen->marks.begin(), seen->marks.end(), 1);
    return ok;
  }
};

// ---- validation ----

enum TypeBit : unsigned {
  // One bit per type name, so that an array of types becomes a single mask. `t_integer` is apart
  // from `t_number` because it also needs a look at the value.
  t_null = 1,
  t_boolean = 2,
  t_object = 4,
  t_array = 8,
  t_number = 16,
  t_string = 32,
  t_integer = 64,
};

constexpr std::pair<std::string_view, unsigned> type_names[] = {
    {"null", t_null},     {"boolean", t_boolean}, {"object", t_object},   {"array", t_array},
    {"number", t_number}, {"string", t_string},   {"integer", t_integer},
};

struct Type final : Keyword {
  unsigned mask = 0;
  // The names in the schema's order, kept only for the message; the decision rests on `mask`.
  std::vector<std::string> names;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    bool ok;
    switch (v.type()) {
      case Value::value_t::null:
        ok = mask & t_null;
        break;
      case Value::value_t::boolean:
        ok = mask & t_boolean;
        break;
      case Value::value_t::object:
        ok = mask & t_object;
        break;
      case Value::value_t::array:
        ok = mask & t_array;
        break;
      case Value::value_t::string:
        ok = mask & t_string;
        break;
      default:
        // `number` takes any number, `integer` only one without a fraction, so under `integer`
        // alone 3.0 passes and 3.5 fails.
        ok = (mask & t_number) || ((mask & t_integer) && is_integer_value(v));
        break;
    }
    if (!ok && run.errors != nullptr) {
      std::string wanted;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Commas between the names and "or" before the last: string, integer and null become "a
        // string, an integer or null".
        if (i) wanted += i + 1 == names.size() ? " or " : ", ";
        const std::string& n = names[i];
        wanted +=
            n == "null" ? n : (n == "object" || n == "array" || n == "integer" ? "an " : "a ") + n;
      }
      report(run, loc, location, "must be " + wanted + ", not " + kind_of(v));
    }
    return ok;
  }
};

struct Enum final : Keyword {
  std::vector<Value> values;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    // Tried in the schema's order, comparing by value. An empty `enum` matches nothing, so each
    // instance fails it.
    for (const auto& e : values) {
      if (equal(v, e)) return true;
    }
    if (run.errors == nullptr) return false;
    std::string list;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) list += i + 1 == values.size() ? " or " : ", ";
      list += shown(values[i]);
    }
    report(run, loc, location, values.size() == 1 ? "must be " + list : "must be one of " + list);
    return false;
  }
};

struct Const final : Keyword {
  Value value;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    if (equal(v, value)) return true;
    if (run.errors != nullptr) report(run, loc, location, "must be " + shown(value));
    return false;
  }
};

struct Bound final : Keyword {
  enum Kind { minimum, maximum, exclusive_minimum, exclusive_maximum } kind;
  Value limit;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    if (!v.is_number()) return true;
    // The sign of `c` places the value against the limit, and the four kinds differ only in how
    // they read it. For 5 against a limit of 5 it is 0: `minimum` and `maximum` hold, both
    // exclusive ones fail.
    int c = compare(v, limit);
    bool ok;
    std::string what;
    switch (kind) {
      case minimum:
        ok = c >= 0, what = "at least ";
        break;
      case maximum:
        ok = c <= 0, what = "at most ";
        break;
      case exclusive_minimum:
        ok = c > 0, what = "greater than ";
        break;
      default:
        ok = c < 0, what = "less than ";
        break;
    }
    if (!ok && run.errors != nullptr)
      report(run, loc, location, "must be " + what + number_text(limit));
    return ok;
  }
};

struct MultipleOf final : Keyword {
  Value factor;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    if (!v.is_number()) return true;
    bool ok;
    // Two integers are divided exactly. build_validation() admits only a factor above 0, so the
    // remainder below never divides by zero, and reading the factor as unsigned keeps its value.
    if (v.is_number_integer() && factor.is_number_integer()) {
      const std::uint64_t f = factor.get<std::uint64_t>();
      std::uint64_t x;
      if (v.is_number_unsigned()) {
        x = v.get<std::uint64_t>();
      } else {
        // |i| without overflowing on the smallest int64
        const std::int64_t i = v.get<std::int64_t>();
        // For -8 this is 7 + 1 = 8; for the smallest int64 it is (2^63 - 1) + 1 = 2^63, which fits
        // only the unsigned type. The sign plays no part in being a multiple.
        x = i < 0 ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
      }
      ok = x % f == 0;
    } else {
      const double x = v.get<double>(), f = factor.get<double>();
      const double q = x / f;
      // The quotient can overflow to infinity when the value is huge and the factor tiny, and it
      // is then taken as no multiple.
      if (!std::isfinite(q)) {
        ok = false;
      } else {
        const double r = std::round(q);
        // Decimal factors are rarely exact in binary: 0.3 / 0.1 comes out just below 3, and the
        // distance to the rounded 3 is far inside the slack. The slack is 1e-9, scaled by the
        // quotient once that is above 1.
        ok = std::fabs(q - r) <= 1e-9 * std::max(1.0, std::fabs(q));
      }
    }
    if (!ok && run.errors != nullptr)
      report(run, loc, location, "must be a multiple of " + number_text(factor));
    return ok;
  }
};

struct Length final : Keyword {
  std::uint64_t limit;
  bool at_least;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    if (!v.is_string()) return true;
    // The byte count often settles it: for `minLength` 3, 12 bytes hold at least 3 characters, and
    // for `maxLength` 3, 3 bytes hold at most 3. Only in between are the code points counted. The
    // bound on `limit` rules out a product `limit * 4` that wrapped around to a small number.
    const auto& s = v.get_ref<const std::string&>();
    // Bytes bound code points from above and, at four a piece, from below.
    if (at_least ? s.size() >= limit * 4 && limit < (1ull << 60) : s.size() <= limit) return true;
    std::size_t n = text::code_points(s);
    if (at_least ? n >= limit : n <= limit) return true;
    if (run.errors == nullptr) return false;
    report(run, loc, location,
           "is " + plural(n, "character", "characters") +
               " long: " + (at_least ? "at least " : "at most ") + text::thousands(limit) + " " +
               (limit == 1 ? (at_least ? "is required" : "is allowed")
                           : (at_least ? "are required" : "are allowed")));
    return false;
  }
};

struct PatternKeyword final : Keyword {
  // Starts empty and is assigned in build_validation() right after the keyword is added; search()
  // needs a compiled pattern.
  Pattern pattern;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    if (!v.is_string()) return true;
    // Finds a match anywhere in the text, so a schema that means the whole string must anchor its
    // pattern. Running into the matching limits fails the value, with a different message.
    auto m = pattern.search(v.get_ref<const std::string&>());
    if (m == Pattern::Match::yes) return true;
    if (run.errors == nullptr) return false;
    report(run, loc, location,
           m == Pattern::Match::no ? "does not match the pattern " + ticked(pattern.source())
                                   : "can't be matched against the pattern " +
                                         ticked(pattern.source()) + " within the matching limits");
    return false;
  }
};

struct Count final : Keyword {
  std::uint64_t limit;
  bool at_least;
  bool object;  // members of an object, or items of an array
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    // `object` chooses the kind of value that is counted; any other kind passes, so `minItems`
    // says nothing about an object.
    if (object ? !v.is_object() : !v.is_array()) return true;
    std::size_t n = v.size();
    if (at_least ? n >= limit : n <= limit) return true;
    if (run.errors == nullptr) return false;
    const char* one = object ? "member" : "item";
    const char* many = object ? "members" : "items";
    report(run, loc, location,
           "has " + plural(n, one, many) + ": " + (at_least ? "at least " : "at most ") +
               text::thousands(limit) + " " +
               (limit == 1 ? (at_least ? "is required" : "is allowed")
                           : (at_least ? "are required" : "are allowed")));
    return false;
  }
};

struct UniqueItems final : Keyword {
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    if (!v.is_array()) return true;
    // Compares each pair, so the cost grows with the square of the length, and ends at the first
    // equal pair. As equal() goes by value, 1 and 1.0 are duplicates.
    for (std::size_t i = 0; i < v.size(); ++i) {
      for (std::size_t j = i + 1; j < v.size(); ++j) {
        if (equal(v[i], v[j])) {
          report(run, loc, location,
                 "items " + std::to_string(i) + " and " + std::to_string(j) +
                     " are equal: each item must be different");
          return false;
        }
      }
    }
    return true;
  }
};

struct Required final : Keyword {
  std::vector<std::string> names;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    if (!v.is_object()) return true;
    bool ok = true;
    for (const auto& n : names) {
      if (!v.contains(n)) {
        if (run.errors == nullptr) return false;
        // Told at the object's own place, since the missing member has none.
        report(run, loc, location, "missing member " + ticked(n));
        ok = false;
      }
    }
    return ok;
  }
};

struct DependentRequired final : Keyword {
  std::vector<std::pair<std::string, std::vector<std::string>>> rules;
  bool check(Run& run, const Value& v, const Loc& loc, Seen*) const override {
    if (!v.is_object()) return true;
    bool ok = true;
    for (const auto& [name, needed] : rules) {
      // A rule is in force only when its own member is present; its value doesn't matter, so null
      // triggers it too.
      if (!v.contains(name)) continue;
      for (const auto& n : needed) {
        if (!v.contains(n)) {
          report(run, loc, location,
                 "missing member " + ticked(n) + ", which " + ticked(name) + " requires");
          ok = false;
          if (run.errors == nullptr) return false;
        }
      }
    }
    return ok;
  }
};

// ---- the compiler ----

// Where a schema value stands: its base URI, resource and location.
struct Place {
  // What `$ref` and `$id` inside this schema are resolved against; an `$id` changes it for the
  // schema that carries it and for those below.
  std::string base;
  int resource = 0;
  std::string location;  // absolute URI with a JSON-pointer fragment
  unsigned vocab = all_vocabs;
};

// Thrown by fail() out of the compiler's recursion and caught in Validator::compile(), which turns
// it into the error result. It is a type of its own, so that other exceptions are not caught with
// it.
struct Failure {
  CompileError error;
};

[[noreturn]] void fail(std::string location, std::string message) {
  throw Failure{CompileError{std::move(location), std::move(message)}};
}

// The three lists are the places where schemas stand, by shape: one schema, an array of them, or a
// map from names to them. scan() goes down only through these, and node_for() insists on a place
// for whatever it compiles, so a new keyword that holds schemas must be listed here as well as in
// the build functions.
constexpr std::string_view single_schema_keywords[] = {
    "items", "contains", "additionalProperties", "propertyNames",        "if", "then",
    "else",  "not",      "unevaluatedItems",     "unevaluatedProperties"};
constexpr std::string_view array_schema_keywords[] = {"allOf", "anyOf", "oneOf", "prefixItems"};
constexpr std::string_view map_schema_keywords[] = {"$defs", "definitions", "properties",
                                                    "patternProperties", "dependentSchemas"};

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Works in two steps per document: scan() records each schema's place, resource and anchors, then
// node_for() and build() turn schemas into nodes, following references as they meet them. A
// reference may bring in another document, which is scanned in full before the compiling goes on.
// The object lives only for one compile; what must last goes into Impl.
class Compiler {
 public:
  Compiler(Validator::Impl& impl, const Options& options) : impl_(impl), options_(options) {}

  const Node* compile_root(const Value& schema) {
    // Copied in before anything else, because `places_`, `memo_` and the resources refer to
    // schemas by the address of their JSON value. The deque keeps those addresses when further
    // documents are added.
    const Value& doc = impl_.documents.emplace_back(schema);
    add_document(doc, options_.base);
    // The order matters: settle_dynamic() may still create nodes, and shortcuts() looks at
    // finished keyword lists, so it must come last.
    const Node* root = node_for(&doc);
    settle_dynamic();
    shortcuts();
    return root;
  }

 private:
  // ---- registration ----

  void add_document(const Value& doc, const std::string& retrieval) {
    // The resource must exist before the scan, which reads its vocabulary by index. Being
    // registered by then, a meta-schema whose `$schema` names itself is found instead of being
    // loaded again without end.
    int r = new_resource(retrieval, &doc, all_vocabs);
    scan(doc, retrieval, r, retrieval + "#", true);
  }

  int new_resource(const std::string& uri, const Value* root, unsigned vocab) {
    impl_.resources.push_back(Resource{uri, root, vocab, {}, {}});
    int r = static_cast<int>(impl_.resources.size() - 1);
    // The first resource registered under a URI keeps it: emplace() does not replace an entry,
    // although the later resource still gets an index of its own.
    by_uri_.emplace(uri, r);
    return r;
  }

  // `base`, `resource` and `location` are taken by value, so an `$id` can change them for this
  // schema and those below without touching its siblings.
  void scan(const Value& v, std::string base, int resource, std::string location, bool is_root) {
    // A boolean schema has nothing to register but still needs a place. So does a value that is no
    // schema at all, as node_for() refuses it by naming that place.
    if (!v.is_object()) {
      places_.emplace(&v, Place{base, resource, location,
                                impl_.resources[static_cast<std::size_t>(resource)].vocab});
      return;
    }
    if (auto id = v.find("$id"); id != v.end() && id->is_string()) {
      const std::string& text = id->get_ref<const std::string&>();
      std::string_view frag = uri::fragment(text);
      if (!frag.empty())
        fail(location,
             "`$id` can't hold a fragment other than an empty one: " + text::quoted(text));
      // An `$id` may be relative: "item" under a base ending in "/a/root" gives a URI ending in
      // "/a/item".
      std::string resolved(uri::strip_fragment(uri::resolve(base, text)));
      if (is_root) {
        // The document's own resource takes the name its `$id` gives.
        auto& res = impl_.resources[static_cast<std::size_t>(resource)];
        // The URI the document was fetched under stays in `by_uri_`, so both names lead to the
        // same resource.
        if (resolved != res.uri) {
          res.uri = resolved;
          by_uri_.emplace(resolved, resource);
        }
      } else {
        resource =
            new_resource(resolved, &v, impl_.resources[static_cast<std::size_t>(resource)].vocab);
      }
      base = resolved;
      // From here on locations are told from the new resource's own root, so the pointer starts
      // over.
      location = resolved + "#";
    }
    if (auto s = v.find("$schema"); s != v.end() && s->is_string()) {
      // Reading the vocabulary may load the meta-schema and grow `resources`. In an assignment the
      // right side is evaluated first, so the element is looked up only after that. The step must
      // also follow `$id`, which may have switched to a new resource.
      impl_.resources[static_cast<std::size_t>(resource)].vocab =
          vocabulary_of(*s, location + "/$schema");
    }
    for (const char* key : {"$anchor", "$dynamicAnchor"}) {
      if (auto a = v.find(key); a != v.end()) {
        if (!a->is_string() || !valid_anchor(a->get_ref<const std::string&>())) {
          fail(location + "/" + key, std::string("`") + key +
                                         "` must be a name: a letter or `_` first, then letters, "
                                         "digits, `-`, `_` and `.`");
        }
        // Keyed by the full URI, so the same name may be used in different resources. A
        // `$dynamicAnchor` is entered here too, as a plain `$ref` can name it like any other
        // anchor.
        anchors_.emplace(base + "#" + a->get<std::string>(), &v);
        if (std::string_view(key) == "$dynamicAnchor") {
          impl_.resources[static_cast<std::size_t>(resource)].dynamic.emplace(a->get<std::string>(),
                                                                              &v);
        }
      }
    }
    // Stored after `$id` and `$schema` were read, so that the place has the base, resource and
    // vocabulary that hold inside this schema.
    places_.emplace(&v, Place{base, resource, location,
                              impl_.resources[static_cast<std::size_t>(resource)].vocab});
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      const std::string at = location + "/" + json::pointer_token(key);
      // A single-schema keyword is scanned whatever its value is; the other two shapes only if the
      // value has that shape. build() reports a wrong shape later, where it knows the keyword.
      if (among(single_schema_keywords, key)) {
        scan(*it, base, resource, at, false);
      } else if (among(array_schema_keywords, key) && it->is_array()) {
        for (std::size_t i = 0; i < it->size(); ++i)
          scan((*it)[i], base, resource, at + "/" + std::to_string(i), false);
      } else if (among(map_schema_keywords, key) && it->is_object()) {
        for (auto m = it->begin(); m != it->end(); ++m)
          scan(*m, base, resource, at + "/" + json::pointer_token(m.key()), false);
      }
    }
  }

  // ASCII only: "_a-1" is a name, "1a" and an empty text are not.
  static bool valid_anchor(std::string_view a) {
    if (a.empty()) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(a[0]) && a[0] != '_') return false;
    for (char c : a) {
      if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
  }

  // Turns a `$schema` into vocabulary bits by reading `$vocabulary` in the meta-schema it names. A
  // meta-schema without that member switches everything on; one that can't be found ends the
  // compile.
  unsigned vocabulary_of(const Value& schema_uri, const std::string& location) {
    const std::string uri(uri::strip_fragment(schema_uri.get_ref<const std::string&>()));
    const Value* meta = find_document(uri);
    if (meta == nullptr)
      fail(location,
           "unknown meta-schema " + text::quoted(uri) + ": schemas are read in draft 2020-12");
    auto vocabulary = meta->is_object() ? meta->find("$vocabulary") : meta->end();
    if (!meta->is_object() || vocabulary == meta->end() || !vocabulary->is_object())
      return all_vocabs;
    unsigned bits = 0;
    // Being listed is what switches a vocabulary on, whether its value is true or false. The value
    // matters only for one that isn't known: true means it is required and ends the compile, false
    // lets it be ignored.
    for (auto it = vocabulary->begin(); it != vocabulary->end(); ++it) {
      std::string_view name = it.key();
      bool known = name.starts_with(vocab_prefix);
      std::string_view v = known ? name.substr(vocab_prefix.size()) : name;
      if (known && v == "applicator") {
        bits |= applicator;
      } else if (known && v == "unevaluated") {
        bits |= unevaluated;
      } else if (known && v == "validation") {
        bits |= validation;
      } else if (known &&
                 (v == "core" || v == "meta-data" || v == "format-annotation" || v == "content")) {
        // known, nothing to switch: these keywords are annotations or always on
      } else if (it->is_boolean() && it->get<bool>()) {
        fail(location, "the meta-schema requires the vocabulary " + text::quoted(name) +
                           ", which this validator lacks");
      }
    }
    return bits;
  }

  // A document by its URI, loading a handed-in or built-in one on first use.
  const Value* find_document(const std::string& uri) {
    // Registered resources come first, then the caller's documents, then the built-in ones, so a
    // handed-in document takes precedence over a built-in one of the same URI. For an embedded
    // resource the result is the subschema with that `$id`. Null means the URI is unknown, and the
    // callers turn that into an error.
    if (auto it = by_uri_.find(uri); it != by_uri_.end())
      return impl_.resources[static_cast<std::size_t>(it->second)].root;
    const Value* found = nullptr;
    if (options_.documents) {
      if (auto it = options_.documents->find(uri); it != options_.documents->end())
        found = &it->second;
    }
    std::optional<Value> parsed;
    if (found == nullptr) {
      for (const auto& b : builtins()) {
        if (b.uri == uri) {
          auto v = json::parse(b.text);
          expect(v.ok(), "the built-in meta-schemas are JSON");
          parsed = std::move(*v);
          break;
        }
      }
      if (!parsed) return nullptr;
    }
    // A handed-in document is copied and a built-in one moved in; either way Impl owns it from
    // here on. The reference survives add_document(), which may load further documents, because a
    // deque doesn't move its elements when it grows at the end.
    const Value& doc = impl_.documents.emplace_back(parsed ? std::move(*parsed) : *found);
    add_document(doc, uri);
    return &doc;
  }

  // ---- resolution ----

  struct Target {
    const Value* value;
    int resource;
  };

  // Finds the schema an absolute reference means. An empty fragment is the resource's root, one
  // starting with '/' is a JSON pointer followed step by step from there, and anything else is an
  // anchor. Each way ends in a schema or in fail().
  Target resolve(const std::string& absolute, const std::string& location) {
    const std::string doc(uri::strip_fragment(absolute));
    std::string frag;
    // Decoded as a whole before it is split, as a pointer in a fragment is percent-encoded on top
    // of its own `~` escapes.
    if (!uri::decode(uri::fragment(absolute), frag))
      fail(location, "the reference " + text::quoted(absolute) + " is not a valid URI");
    const Value* root = find_document(doc);
    if (root == nullptr) {
      fail(location, "the reference " + text::quoted(absolute) +
                         " names no schema known here (the schema's own resources and the 2020-12 "
                         "meta-schemas)");
    }
    int r = by_uri_.at(doc);
    root = impl_.resources[static_cast<std::size_t>(r)].root;
    if (frag.empty()) return {root, r};
    if (frag[0] == '/') {
      const Value* v = root;
      std::size_t start = 1;
      while (true) {
        std::size_t slash = frag.find('/', start);
        std::string token =
            frag.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        std::string unescaped;
        // Undoes the pointer's escapes in one pass from the left: "a~1b" becomes "a/b", and "~01"
        // becomes "~1". Two separate replacements in the wrong order would make a '/' of the
        // latter.
        for (std::size_t i = 0; i < token.size(); ++i) {
          if (token[i] == '~' && i + 1 < token.size() &&
              (token[i + 1] == '0' || token[i + 1] == '1')) {
            unescaped += token[i + 1] == '0' ? '~' : '/';
            ++i;
          } else {
            unescaped += token[i];
          }
        }
        if (v->is_object()) {
          auto it = v->find(unescaped);
          // Each `break` in this walk means that the step leads nowhere, and ends at the fail()
          // after the loop.
          if (it == v->end()) break;
          v = &*it;
        } else if (v->is_array()) {
          char* end = nullptr;
          unsigned long i = std::strtoul(unescaped.c_str(), &end, 10);
          // The index must use up the whole token: "2x" leaves text behind and is refused, as is
          // an empty token or a position past the end.
          if (unescaped.empty() || *end != '\0' || i >= v->size()) break;
          v = &(*v)[i];
        } else {
          break;
        }
        if (slash == std::string::npos) {
          if (!places_.count(v)) {
            // A place the scan did not reach (inside an unknown keyword): it
            // belongs to the resource the pointer started from.
            const auto& res = impl_.resources[static_cast<std::size_t>(r)];
            places_.emplace(v, Place{res.uri, r, res.uri + "#" + frag, res.vocab});
            scan_inside(*v, r, res.uri + "#" + frag);
          }
          // The resource is taken from the place and not from the start of the pointer, because
          // the path may have crossed an `$id` on its way down.
          return {v, places_.at(v).resource};
        }
        start = slash + 1;
      }
      fail(location,
           "the reference " + text::quoted(absolute) + " points at nothing in its document");
    }
    auto it = anchors_.find(doc + "#" + frag);
    if (it == anchors_.end())
      fail(location,
           "the reference " + text::quoted(absolute) + " names an anchor that does not exist");
    return {it->second, places_.at(it->second).resource};
  }

  // The schemas under a place reached only by pointer.
  void scan_inside(const Value& v, int resource, const std::string& location) {
    if (!v.is_object()) return;
    const auto& res = impl_.resources[static_cast<std::size_t>(resource)];
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string at = location + "/" + json::pointer_token(it.key());
      if (among(single_schema_keywords, it.key()) && !places_.count(&*it))
        scan(*it, res.uri, resource, at, false);
    }
  }

  // ---- nodes ----

  const Node* node_for(const Value* v) {
    // Compiles a schema once and hands out the same node from then on. The address of the JSON
    // value is the key, so two equal schemas in different places get separate nodes.
    if (auto it = memo_.find(v); it != memo_.end()) return it->second;
    auto p = places_.find(v);
    expect(p != places_.end(), "every schema compiled has a place");
    const Place place = p->second;
    auto owned = std::make_unique<Node>();
    Node* n = owned.get();
    impl_.nodes.push_back(std::move(owned));
    // Must come before build(): a schema that refers to itself, directly or through others, then
    // finds this unfinished node instead of being compiled again without end. Its address is
    // already final, and it is only evaluated after the whole compile.
    memo_.emplace(v, n);
    n->resource = place.resource;
    n->location = place.location;
    if (v->is_boolean()) {
      n->boolean = v->get<bool>();
      return n;
    }
    if (!v->is_object())
      fail(place.location, "a schema must be an object or a boolean, not " + kind_of(*v));
    build(*n, *v, place);
    return n;
  }

  // Compiles the schema under `key`. `parent` may also be a map such as `properties`; the caller
  // then passes a Place whose location already includes that keyword, so that the error points at
  // the right entry.
  const Node* sub(const Value& parent, std::string_view key, const Place& place) {
    const Value& v = parent.at(std::string(key));
    if (!v.is_object() && !v.is_boolean()) {
      fail(place.location + "/" + json::pointer_token(key),
           "a schema must be an object or a boolean, not " + kind_of(v));
    }
    return node_for(&v);
  }

  template <class K>
  K& add(Node& n, const Place& place, std::string_view key) {
    // The keyword is added with only its location set, and the caller fills in the rest through
    // the reference. That reference stays good while more keywords are added, as the vector holds
    // pointers. The order of the calls is the order in which evaluate() runs the keywords.
    auto k = std::make_unique<K>();
    k->location = place.location + "/" + json::pointer_token(key);
    K& ref = *k;
    n.keywords.push_back(std::move(k));
    return ref;
  }

  std::uint64_t count_value(const Value& schema, std::string_view key, const Place& place) {
    const Value& v = schema.at(std::string(key));
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v.get<std::int64_t>());
    // A count may be written as 3.0. Anything from 1.8e19, a little below 2^64, is clamped to the
    // largest value, since converting a double out of range is undefined.
    if (v.is_number_float() && is_integer_value(v) && v.get<double>() >= 0) {
      double d = v.get<double>();
      return d >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                         : static_cast<std::uint64_t>(d);
    }
    fail(place.location + "/" + json::pointer_token(key),
         "`" + std::string(key) + "` must be a whole number, 0 or more");
  }

  std::vector<const Node*> schema_array(const Value& schema, std::string_view key,
                                        const Place& place) {
    const Value& v = schema.at(std::string(key));
    if (!v.is_array() || (v.empty() && key != "prefixItems")) {
      fail(place.location + "/" + std::string(key),
           "`" + std::string(key) + "` must be a non-empty array of schemas");
    }
    if (v.empty())
      fail(place.location + "/" + std::string(key),
           "`prefixItems` must be a non-empty array of schemas");
    std::vector<const Node*> out;
    for (const auto& item : v) {
      if (!item.is_object() && !item.is_boolean())
        fail(place.location + "/" + std::string(key),
             "each item of `" + std::string(key) + "` must be a schema");
      out.push_back(node_for(&item));
    }
    return out;
  }

  std::vector<std::string> string_array(const Value& v, const std::string& location,
                                        std::string_view what) {
    if (!v.is_array()) fail(location, std::string(what) + " must be an array of strings");
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) fail(location, std::string(what) + " must be an array of strings");
      // A name given twice is an error rather than being dropped; the order is kept, and messages
      // follow it.
      if (std::find(out.begin(), out.end(), item.get<std::string>()) != out.end()) {
        fail(location,
             std::string(what) + " names " + text::quoted(item.get<std::string>()) + " twice");
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  Pattern pattern_of(const Value& v, const std::string& location) {
    if (!v.is_string()) fail(location, "a pattern must be a string");
    auto p = Pattern::compile(v.get_ref<const std::string&>());
    // A pattern that doesn't compile is an error of the schema, told now at its own location, not
    // when an instance is validated.
    if (!p.ok()) fail(location, p.error());
    return std::move(*p);
  }

  // Turns the keywords of one schema object into Keyword objects, in the order they will run:
  // references, applicators, validation, and `unevaluated*` at the end. The first group is
  // compiled whatever the vocabulary; names that no step asks for are ignored.
  void build(Node& n, const Value& s, const Place& place) {
    const auto has = [&](std::string_view k) { return s.contains(std::string(k)); };
    const auto at = [&](std::string_view k) {
      return place.location + "/" + json::pointer_token(k);
    };
    const unsigned vocab = impl_.resources[static_cast<std::size_t>(place.resource)].vocab;

    // Core.
    if (has("$ref")) {
      const Value& r = s.at("$ref");
      if (!r.is_string()) fail(at("$ref"), "`$ref` must be a URI reference");
      std::string target = uri::resolve(place.base, r.get_ref<const std::string&>());
      // May load another document, and the node_for() on its result may reach a schema still being
      // built, this one included; the pointer is stored all the same.
      Target t = resolve(target, at("$ref"));
      add<Ref>(n, place, "$ref").target = node_for(t.value);
    }
    if (has("$dynamicRef")) {
      const Value& r = s.at("$dynamicRef");
      if (!r.is_string()) fail(at("$dynamicRef"), "`$dynamicRef` must be a URI reference");
      std::string target = uri::resolve(place.base, r.get_ref<const std::string&>());
      Target t = resolve(target, at("$dynamicRef"));
      auto& k = add<DynamicRef>(n, place, "$dynamicRef");
      k.target = node_for(t.value);
      std::string frag(uri::fragment(target));
      // Taken only now: node_for() above may load a document and grow `resources`, which would
      // invalidate a reference taken earlier.
      const auto& res = impl_.resources[static_cast<std::size_t>(t.resource)];
      // The dynamic search applies only if the static target was itself found through a
      // `$dynamicAnchor`. With a pointer, a plain anchor or no fragment, `anchor` stays empty and
      // the keyword acts as a `$ref`.
      if (!frag.empty() && frag[0] != '/' && res.dynamic.count(frag)) {
        k.anchor = frag;
        dynamic_names_.insert(frag);
      }
    }
    // Definitions are compiled where they are used; a bad one unused still
    // says so, as every schema in `$defs` must be a schema.
    for (const char* defs : {"$defs"}) {
      if (has(defs)) {
        const Value& d = s.at(defs);
        if (!d.is_object()) fail(at(defs), "`$defs` must be an object of schemas");
        for (auto it = d.begin(); it != d.end(); ++it) {
          if (!it->is_object() && !it->is_boolean())
            fail(at(defs) + "/" + json::pointer_token(it.key()),
                 "a schema must be an object or a boolean");
          // Only queued: settle_dynamic() compiles it later, unless a reference has done so by
          // then.
          pending_.push_back(&*it);
        }
      }
    }

    if (vocab & applicator) build_applicators(n, s, place);
    if (vocab & validation) build_validation(n, s, place);
    if ((vocab & unevaluated) && (has("unevaluatedProperties") || has("unevaluatedItems"))) {
      // Makes evaluate() give this node a record of its own, without which the two keywords below
      // let each value pass.
      n.unevaluated = true;
      // They run last, once every neighbour has said what it evaluated.
      if (has("unevaluatedItems"))
        add<UnevaluatedItems>(n, place, "unevaluatedItems").node =
            sub(s, "unevaluatedItems", place);
      if (has("unevaluatedProperties")) {
        add<UnevaluatedProperties>(n, place, "unevaluatedProperties").node =
            sub(s, "unevaluatedProperties", place);
      }
    }
    (void)at;
  }

  // The tag test `{"properties": {P: {"const": C}}, "required": [P]}`, if
  // that is all the schema is, in a resource with both vocabularies.
  std::optional<std::pair<std::string, Value>> tag_of(const Value& s) {
    // The size must be exact: any further member, even a mere annotation, sends the `if` the
    // ordinary way. For a test on the member `kind` with the text "a" the result is the pair of
    // those two.
    if (!s.is_object() || s.size() != 2 || !s.contains("properties") || !s.contains("required"))
      return {};
    const auto p = places_.find(&s);
    if (p == places_.end()) return {};
    const unsigned vocab = impl_.resources[static_cast<std::size_t>(p->second.resource)].vocab;
    // `properties` belongs to one vocabulary, `required` and `const` to the other. With either
    // switched off, the ordinary `if` would not check the whole test, and the shortcut would give
    // a different answer.
    if ((vocab & (applicator | validation)) != (applicator | validation)) return {};
    const Value& props = s.at("properties");
    const Value& req = s.at("required");
    if (!props.is_object() || props.size() != 1 || !req.is_array() || req.size() != 1) return {};
    const std::string& name = props.begin().key();
    const Value& c = props.begin().value();
    // `required` must name the very member that `properties` describes. Otherwise a missing member
    // would satisfy the `if`, while the shortcut takes a missing member as a failed test.
    if (req[0] != name || !c.is_object() || c.size() != 1 || !c.contains("const")) return {};
    return std::pair<std::string, Value>(name, c.at("const"));
  }

  void build_applicators(Node& n, const Value& s, const Place& place) {
    const auto has = [&](std::string_view k) { return s.contains(std::string(k)); };
    const auto at = [&](std::string_view k) {
      return place.location + "/" + json::pointer_token(k);
    };
    if (has("allOf")) add<AllOf>(n, place, "allOf").of = schema_array(s, "allOf", place);
    if (has("anyOf")) add<AnyOf>(n, place, "anyOf").of = schema_array(s, "anyOf", place);
    if (has("oneOf")) add<OneOf>(n, place, "oneOf").of = schema_array(s, "oneOf", place);
    if (has("not")) add<Not>(n, place, "not").node = sub(s, "not", place);
    if (has("if")) {
      auto& k = add<IfThenElse>(n, place, "if");
      k.if_ = sub(s, "if", place);
      // `if_` is compiled as well, since IfThenElse walks it whenever marks are wanted.
      k.tag = tag_of(s.at("if"));
      if (has("then")) k.then_ = sub(s, "then", place);
      if (has("else")) k.else_ = sub(s, "else", place);
    } else {
      // `then` and `else` without `if` do nothing, but must still be schemas.
      for (const char* k : {"then", "else"}) {
        if (has(k)) sub(s, k, place);
      }
    }
    if (has("dependentSchemas")) {
      const Value& d = s.at("dependentSchemas");
      if (!d.is_object())
        fail(at("dependentSchemas"), "`dependentSchemas` must be an object of schemas");
      auto& k = add<DependentSchemas>(n, place, "dependentSchemas");
      for (auto it = d.begin(); it != d.end(); ++it)
        k.schemas.emplace_back(
            it.key(), sub(d, it.key(),
                          Place{place.base, place.resource, at("dependentSchemas"), place.vocab}));
    }
    if (has("prefixItems") || has("items")) {
      // Both keywords share one object, as `items` covers just what `prefixItems` leaves over.
      // With both present, the location given is that of `prefixItems`.
      auto& k = add<Items>(n, place, has("prefixItems") ? "prefixItems" : "items");
      if (has("prefixItems")) k.prefix = schema_array(s, "prefixItems", place);
      if (has("items")) k.rest = sub(s, "items", place);
    }
    if (has("contains")) {
      auto& k = add<Contains>(n, place, "contains");
      k.node = sub(s, "contains", place);
      // These two belong to the validation vocabulary although they steer an applicator. Without
      // it they are ignored, and `contains` asks for one matching item.
      if (impl_.resources[static_cast<std::size_t>(place.resource)].vocab & validation) {
        if (has("minContains")) k.min = count_value(s, "minContains", place);
        if (has("maxContains")) k.max = count_value(s, "maxContains", place);
      }
    }
    // The three are one keyword object, because `additionalProperties` applies only to members
    // that the other two did not match.
    if (has("properties") || has("patternProperties") || has("additionalProperties")) {
      auto& k = add<Members>(n, place,
                             has("properties")          ? "properties"
                             : has("patternProperties") ? "patternProperties"
                                                        : "additionalProperties");
      if (has("properties")) {
        const Value& p = s.at("properties");
        if (!p.is_object()) fail(at("properties"), "`properties` must be an object of schemas");
        Place inner{place.base, place.resource, at("properties"), place.vocab};
        for (auto it = p.begin(); it != p.end(); ++it) {
          const Node* node = sub(p, it.key(), inner);
          k.properties.emplace(it.key(), node);
          k.names.push_back(it.key());
          k.few.emplace_back(it.key(), node);
        }
      }
      if (has("patternProperties")) {
        const Value& p = s.at("patternProperties");
        if (!p.is_object())
          fail(at("patternProperties"), "`patternProperties` must be an object of schemas");
        Place inner{place.base, place.resource, at("patternProperties"), place.vocab};
        for (auto it = p.begin(); it != p.end(); ++it) {
          // The name is wrapped in a Value so that it goes through the same check as `pattern`; a
          // bad one is reported at its own entry.
          Pattern pattern = pattern_of(
              Value(it.key()), at("patternProperties") + "/" + json::pointer_token(it.key()));
          k.patterns.push_back({std::move(pattern), sub(p, it.key(), inner)});
        }
        k.patterns_location = at("patternProperties");
      }
      if (has("additionalProperties")) {
        k.additional = sub(s, "additionalProperties", place);
        k.additional_location = at("additionalProperties");
      }
    }
    if (has("propertyNames"))
      add<PropertyNames>(n, place, "propertyNames").node = sub(s, "propertyNames", place);
  }

  void build_validation(Node& n, const Value& s, const Place& place) {
    const auto has = [&](std::string_view k) { return s.contains(std::string(k)); };
    const auto at = [&](std::string_view k) {
      return place.location + "/" + json::pointer_token(k);
    };
    if (has("type")) {
      const Value& t = s.at("type");
      auto& k = add<Type>(n, place, "type");
      // Adds one type name to the mask and to the message's list. It returns as soon as the name
      // is found, so the fail() at its end is met both by an unknown name and by a value that
      // isn't a string.
      auto one = [&](const Value& name) {
        if (name.is_string()) {
          for (const auto& [tn, bit] : type_names) {
            if (tn == name.get_ref<const std::string&>()) {
              // The bit doubles as the record of what was named before. `integer` beside `number`
              // is accepted, as their bits differ.
              if (k.mask & bit) fail(at("type"), "`type` names " + text::quoted(tn) + " twice");
              k.mask |= bit;
              k.names.emplace_back(tn);
              return;
            }
          }
        }
        fail(at("type"),
             "`type` must be one of \"null\", \"boolean\", \"object\", \"array\", \"number\", "
             "\"string\", \"integer\", or an array of them");
      };
      if (t.is_array()) {
        for (const auto& name : t) one(name);
      } else {
        one(t);
      }
    }
    if (has("enum")) {
      const Value& e = s.at("enum");
      if (!e.is_array()) fail(at("enum"), "`enum` must be an array");
      auto& k = add<Enum>(n, place, "enum");
      for (const auto& item : e) k.values.push_back(item);
    }
    if (has("const")) add<Const>(n, place, "const").value = s.at("const");
    const std::pair<const char*, Bound::Kind> bounds[] = {
        {"minimum", Bound::minimum},
        {"maximum", Bound::maximum},
        {"exclusiveMinimum", Bound::exclusive_minimum},
        {"exclusiveMaximum", Bound::exclusive_maximum}};
    for (const auto& [key, kind] : bounds) {
      if (!has(key)) continue;
      const Value& v = s.at(key);
      if (!v.is_number()) fail(at(key), std::string("`") + key + "` must be a number");
      auto& k = add<Bound>(n, place, key);
      k.kind = kind;
      k.limit = v;
    }
    if (has("multipleOf")) {
      const Value& v = s.at("multipleOf");
      // Zero must be refused here, since MultipleOf divides by the factor without looking.
      if (!v.is_number() || !(v.get<double>() > 0))
        fail(at("multipleOf"), "`multipleOf` must be a number above 0");
      add<MultipleOf>(n, place, "multipleOf").factor = v;
    }
    // The flag is `at_least`: the two keywords share one check that differs only in direction.
    const std::pair<const char*, bool> lengths[] = {{"minLength", true}, {"maxLength", false}};
    for (const auto& [key, at_least] : lengths) {
      if (!has(key)) continue;
      auto& k = add<Length>(n, place, key);
      k.limit = count_value(s, key, place);
      k.at_least = at_least;
    }
    if (has("pattern"))
      add<PatternKeyword>(n, place, "pattern").pattern = pattern_of(s.at("pattern"), at("pattern"));
    // The flags are `at_least` and then `object`, in the order that Count's check reads them.
    const std::tuple<const char*, bool, bool> counts[] = {{"minItems", true, false},
                                                          {"maxItems", false, false},
                                                          {"minProperties", true, true},
                                                          {"maxProperties", false, true}};
    for (const auto& [key, at_least, object] : counts) {
      if (!has(key)) continue;
      auto& k = add<Count>(n, place, key);
      k.limit = count_value(s, key, place);
      k.at_least = at_least;
      k.object = object;
    }
    if (has("uniqueItems")) {
      const Value& v = s.at("uniqueItems");
      if (!v.is_boolean()) fail(at("uniqueItems"), "`uniqueItems` must be a boolean");
      // `false` demands nothing, so no keyword is added for it.
      if (v.get<bool>()) add<UniqueItems>(n, place, "uniqueItems");
    }
    if (has("required"))
      add<Required>(n, place, "required").names =
          string_array(s.at("required"), at("required"), "`required`");
    if (has("dependentRequired")) {
      const Value& d = s.at("dependentRequired");
      if (!d.is_object())
        fail(at("dependentRequired"), "`dependentRequired` must be an object of arrays of strings");
      auto& k = add<DependentRequired>(n, place, "dependentRequired");
      for (auto it = d.begin(); it != d.end(); ++it) {
        k.rules.emplace_back(
            it.key(),
            string_array(*it, at("dependentRequired") + "/" + json::pointer_token(it.key()),
                         "each entry of `dependentRequired`"));
      }
    }
    if (has("minContains") || has("maxContains")) {
      // Checked beside `contains`; alone they only need to be counts.
      if (has("minContains")) count_value(s, "minContains", place);
      if (has("maxContains")) count_value(s, "maxContains", place);
    }
  }

  // Compiles what references have not reached yet: every `$defs` entry, and
  // the dynamic anchors that some `$dynamicRef` may land on.
  void settle_dynamic() {
    // Repeats until a round adds nothing, because compiling one schema can queue more `$defs`,
    // load another document or bring up a new dynamic name. It ends because a schema is compiled
    // only once and a name is settled only once per resource.
    for (;;) {
      bool progress = false;
      while (!pending_.empty()) {
        const Value* v = pending_.back();
        pending_.pop_back();
        if (!memo_.count(v)) {
          node_for(v);
          progress = true;
        }
      }
      // Goes by index, since node_for() may append resources during the loop; those are then
      // covered as well.
      for (std::size_t r = 0; r < impl_.resources.size(); ++r) {
        // node_for() may insert into this set while it is being walked, which a std::set allows:
        // its iterators stay valid, and a name missed in this round is taken up in the next.
        for (const auto& name : dynamic_names_) {
          auto& res = impl_.resources[r];
          auto it = res.dynamic.find(name);
          if (it == res.dynamic.end() || res.dynamic_nodes.count(name)) continue;
          const Node* node = node_for(it->second);
          // The resource is indexed afresh instead of using `res`, which node_for() may have
          // invalidated by growing the vector.
          impl_.resources[r].dynamic_nodes.emplace(name, node);
          progress = true;
        }
      }
      if (!progress) return;
    }
  }

  // Once every node is built: the ways evaluation may skip nodes that only
  // pass it on (see Node::through and AllOf::by_tag).
  void shortcuts() {
    // A node is only a pass-through if a `$ref` is its single keyword. A `$dynamicRef` doesn't
    // qualify, as its target depends on the scope at run time.
    auto only_ref = [](const Node& n) -> const Node* {
      if (n.boolean || n.unevaluated || n.keywords.size() != 1) return nullptr;
      const auto* r = dynamic_cast<const Ref*>(n.keywords.front().get());
      return r != nullptr ? r->target : nullptr;
    };
    for (const auto& owned : impl_.nodes) {
      Node& n = *owned;
      const Node* at = &n;
      int hops = 0;
      // A chain of references that comes back to itself is left as it is.
      while (const Node* next = only_ref(*at)) {
        // Crossing into another resource must not be skipped, because entering it adds to the
        // scope that `$dynamicRef` searches. The cap of 16 also ends the walk around a ring of
        // references.
        if (next->resource != n.resource || hops >= 16) break;
        at = next;
        ++hops;
      }
      // Only a chain that was followed to its end counts. If the walk stopped at the cap or at
      // another resource, the last node is still a reference and nothing is set. For A to B to C,
      // A gets C with 2 hops and B gets C with 1.
      if (hops > 0 && only_ref(*at) == nullptr && at->resource == n.resource) {
        n.through = at;
        n.hops = hops;
      }
    }
    for (const auto& owned : impl_.nodes) {
      for (const auto& k : owned->keywords) {
        if (auto* all = dynamic_cast<AllOf*>(k.get())) tag_forms(*owned, *all);
      }
    }
  }

  // Fills AllOf::by_tag if each form is a tag test of the right kind. The results are kept in
  // locals until the end, so that an early return leaves the keyword untouched and it goes through
  // its forms one by one.
  static void tag_forms(const Node& owner, AllOf& all) {
    std::string member;
    std::unordered_map<std::string, const Node*> by_tag;
    for (const Node* form : all.of) {
      // The form's node will be skipped, so it may have nothing that needs entering: no marks of
      // its own, no further keyword, and no other resource to add to the scope.
      if (form->boolean || form->unevaluated || form->resource != owner.resource ||
          form->keywords.size() != 1)
        return;
      const auto* k = dynamic_cast<const IfThenElse*>(form->keywords.front().get());
      // An `else` would apply whenever the tag differs, so a lookup by tag could not find it. The
      // constant must be a string to serve as a key.
      if (k == nullptr || !k->tag || k->else_ != nullptr || !k->tag->second.is_string()) return;
      if (by_tag.empty()) {
        member = k->tag->first;
      } else if (k->tag->first != member) {
        return;
      }
      // Two forms with the same tag would both apply to one object, which the map can't express. A
      // form without `then` is stored as null, and AllOf lets such an object pass.
      if (!by_tag.emplace(k->tag->second.get<std::string>(), k->then_).second) return;
    }
    all.tag_member = std::move(member);
    all.by_tag = std::move(by_tag);
  }

  Validator::Impl& impl_;
  const Options& options_;
  // From a URI without fragment to an index in Impl::resources; several URIs may lead to the same
  // one.
  std::unordered_map<std::string, int> by_uri_;
  std::unordered_map<std::string, const Value*> anchors_;
  // Filled by scan() and, for places reached only through a pointer, by resolve(). node_for()
  // requires an entry here before it compiles a schema.
  std::unordered_map<const Value*, Place> places_;
  std::unordered_map<const Value*, const Node*> memo_;
  std::set<std::string> dynamic_names_;
  // The `$defs` entries that build() has met and settle_dynamic() has yet to look at.
  std::vector<const Value*> pending_;
};

}  // namespace

Result<Validator, CompileError> Validator::compile(const json::Value& schema,
                                                   const Options& options) {
  auto impl = std::make_shared<Impl>();
  try {
    Compiler compiler(*impl, options);
    impl->root = compiler.compile_root(schema);
  } catch (Failure& f) {
    // Only Failure is turned into a result. The partly built Impl is dropped here, so no caller
    // sees a validator with unfinished nodes.
    return err(std::move(f.error));
  }
  Validator v;
  v.impl_ = std::move(impl);
  return v;
}

bool Validator::valid(const json::Value& instance) const {
  Run run;
  // `errors` stays null, so nothing is recorded and the walk ends at the first failure that
  // decides the answer.
  run.impl = impl_.get();
  Loc root;
  return evaluate(*impl_->root, run, instance, root, nullptr);
}

std::vector<Error> Validator::validate(const json::Value& instance, std::size_t limit) const {
  std::vector<RawError> raw;
  Run run;
  run.impl = impl_.get();
  run.errors = &raw;
  Loc root;
  evaluate(*impl_->root, run, instance, root, nullptr);
  // Errors come in the order of the schema's keywords, and sorting by place puts them in the order
  // of the instance. The sort is stable, so several errors at one place stay in keyword order.
  std::stable_sort(raw.begin(), raw.end(),
                   [](const RawError& a, const RawError& b) { return a.order < b.order; });
  std::vector<Error> out;
  for (auto& e : raw) {
    // Applied after the sort, so `limit` keeps those that come first in the instance and not those
    // that were found first. A limit of 0 gives an empty list even for an invalid instance.
    if (out.size() >= limit) break;
    out.push_back(std::move(e.error));
  }
  return out;
}

}  // namespace velmo_core::schema
