#pragma once
// The syntax tree of a CEL expression: immutable once parsed, shared by the
// model's checker, the filter-to-SQL translation and the evaluator.
//
// Operators are calls with the standard names: `_==_`, `_!=_`, `_<_`,
// `_<=_`, `_>_`, `_>=_`, `_+_`, `_-_`, `_*_`, `_/_`, `_%_`, `-_`, `!_`,
// `_&&_`, `_||_`, `_?_:_`, `_[_]`, `@in`. Macros (`has`, `all`, `exists`,
// `exists_one`, `map`, `filter`) are expanded by the parser: `has(a.b)` is a
// selection with `test_only`, the others comprehensions whose accumulator is
// named `@result` (a name no expression can write). Every node carries an id
// (unique within its tree, from 1) and the start of its text, counted in code
// points from 0; nodes made by a macro carry the macro call's start.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmo_core/cel/value.hpp"

namespace velmo_core::cel {

enum class NodeKind : std::uint8_t {
  unspecified,
  literal,        // value
  ident,          // name
  select,         // operand() . name; test_only for has()
  call,           // name(function), target() optional, args()
  list,           // kids: elements
  map,            // kids: key, value, key, value...
  structure,      // name(message type), fields[i] = kids[i]
  comprehension,  // range, init, cond, step, result; iter_var(, iter_var2), accu_var
};

// The macro a comprehension was expanded from, so an evaluator can run it
// directly; walkers that don't care see an ordinary comprehension.
enum class Macro : std::uint8_t { none, all, exists, exists_one, map, map_filter, filter };

// The accumulator variable of macro expansions.
inline constexpr std::string_view accumulator = "@result";

struct Node {
  NodeKind kind = NodeKind::unspecified;
  bool test_only = false;   // select: a presence test, has(a.b)
  bool has_target = false;  // call: a method call, target.f(args)
  Macro macro = Macro::none;
  std::int64_t id = 0;
  std::uint32_t offset = 0;  // start, in code points
  std::uint32_t height = 1;  // levels of the subtree, this node included
  std::string name;
  Value value;
  std::vector<Node> kids;
  std::vector<std::string> fields;  // structure: field names, one per kid
  std::string iter_var, iter_var2, accu_var;

  // select
  const Node& operand() const { return kids[0]; }
  // call
  const Node* target() const { return has_target ? kids.data() : nullptr; }
  std::span<const Node> args() const {
    return has_target ? std::span<const Node>(kids).subspan(1) : std::span<const Node>(kids);
  }
  // map
  std::size_t entries() const { return kids.size() / 2; }
  const Node& key(std::size_t i) const { return kids[2 * i]; }
  const Node& entry_value(std::size_t i) const { return kids[2 * i + 1]; }
  // comprehension
  const Node& range() const { return kids[0]; }
  const Node& init() const { return kids[1]; }
  const Node& cond() const { return kids[2]; }
  const Node& step() const { return kids[3]; }
  const Node& result() const { return kids[4]; }
};

// A parsed expression: its text and its tree.
class Ast {
 public:
  Ast(std::string source, Node root) : source_(std::move(source)), root_(std::move(root)) {}
  const std::string& source() const { return source_; }
  const Node& root() const { return root_; }

 private:
  std::string source_;
  Node root_;
};

// Whether a node is the identifier `name`.
inline bool is_ident(const Node& n, std::string_view name) {
  return n.kind == NodeKind::ident && n.name == name;
}

// The expression written back as text, in a normal form (used in messages
// and tests).
std::string unparse(const Node& n);

}  // namespace velmo_core::cel
