#pragma once
// What the flow checks know while they read a script's steps: the names a
// step can read at its point of the flow and what each holds, and the
// script's own context. The checks themselves are `Checker` operations
// (loader/check.hpp), written in loader/check/flow.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/expr/expr.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::model {
struct Script;
}

namespace velmo_core::loader::check::flow {

// What a name is known to hold.
struct Holds {
  enum class Kind {
    record,       // a record of `table`
    some_record,  // a record of a table not named
    page,         // a `list` step's page, whose `records` are records of `table`
    any,          // any value
  };
  Kind kind = Kind::any;
  std::string_view table;

  static Holds record(std::string_view table) { return {Kind::record, table}; }
  static Holds some_record() { return {Kind::some_record, {}}; }
  static Holds page(std::string_view table) { return {Kind::page, table}; }
  static Holds any() { return {}; }
};

// One name the steps can read; a list of them is a stack, innermost last.
// Names and tables are views of the model's texts or of its flows' JSON,
// which outlive the check.
struct Name {
  Holds holds;
  std::string_view name;
};

// Step ids -> where the pointer of the step that has each first lies in
// Context::id_paths (start, size). A flow has tens of ids or more, met in
// every step that names something: open addressing over their hashes, a
// power of two of places, at most half of them taken.
class Ids {
 public:
  using At = std::pair<std::size_t, std::size_t>;
  // The id's place, or nullptr.
  const At* find(std::string_view id) const;
  // Adds an id not yet there.
  void add(std::string_view id, At at);

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string_view id;
    At at;
    bool taken = false;
  };
  static std::uint64_t hash(std::string_view id);
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// One script's flow as the checks see it.
struct Context {
  // A `record` trigger's table, when the model has it.
  std::optional<std::string_view> table;
  // Every step id of the flow -> the pointer of the step that has it first,
  // as its place in `id_paths`. The ids are views into the script's JSON.
  Ids ids;
  std::string id_paths;
  // The pointer an entry of `ids` keeps.
  std::string_view id_path(const std::pair<std::size_t, std::size_t>& at) const {
    return std::string_view(id_paths).substr(at.first, at.second);
  }
  const model::Script* script = nullptr;
  bool before = false;      // some event is a `before*` one
  bool all_before = false;  // there are events, and all are `before*` ones
};

// Appends (pointer, text) for every text of `value` at any depth that does
// not start with "=" (the value itself when it is one): a list item under its
// index, an object member under its escaped key, in order.
void literal_texts(std::string_view at, const json::Value& value,
                   std::vector<std::pair<std::string, std::string_view>>& out);

// The first dotted segment of a text that reads whole as a dotted CEL path
// (`deal.title` gives `deal`), else none.
std::optional<std::string_view> looks_like_cel(std::string_view text);

// The names `e` reads that no comprehension of its own binds, each once, in
// the order met: the only names its check looks up in a scope.
std::vector<std::string_view> reads(const expr::Expr& e);

// The scope of a CEL text where `names` can be read: each name once, the
// innermost one when a name is given again.
void scope_of(const std::vector<Name>& names, expr::Scope& out);

// The same scope cut down to `read` (an expression's `reads`): its check
// finds what it finds in `scope_of`'s. False when one of them is not among
// `names`: the finding then lists every name there is, which only
// `scope_of` holds.
bool scope_for(const std::vector<Name>& names, std::span<const std::string_view> read,
               expr::Scope& out);

}  // namespace velmo_core::loader::check::flow
