#pragma once
// Model checking: the semantic checks of a definition that has passed the
// schema and the readers (names that point nowhere, fields of the wrong type,
// CEL that does not check, ids used twice, flows that don't read). Called
// last by `validate`; any problem refuses the definition.
//
// One `Checker` walks one model, in this order: the app's default screen, the
// navigation, the tables and their fields, the roles, access, the scripts
// (loader/check/flow.cpp) and the screens with their blocks
// (loader/check/screens.cpp). A check never stops at a problem: it records it
// and goes on, leaving out only what depends on a missing table, screen or
// record. Pure: safe from any number of threads, each with its own Checker.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/expr/expr.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/loader/check/flow.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::loader::check {

// The checks walk the model's own types throughout.
using model::Field;
using model::FieldType;
using model::Map;
using model::Model;
using model::NavItem;
using model::Problem;
using model::RecordEvent;
using model::Role;
using model::Screen;
using model::Script;
using model::Table;
using model::Trigger;

// The model's semantic problems, in the order found; empty when it is
// sound. Changes nothing and cannot fail otherwise.
std::vector<Problem> check(const Model& model);

// `base` followed by "/" and `key` as a JSON Pointer token ("~" as "~0",
// then "/" as "~1"). Every name of the definition enters a path through it.
std::string pointer(std::string_view base, std::string_view key);

// text::trim, which looks each character up in the Unicode tables, answered
// without them when both ends of the trimmed text are ASCII.
std::string_view trim(std::string_view s);

// A JSON Pointer into app.json, held as the chain of the places around it
// and written out only when a problem needs it: the walk hands one to every
// check, and nearly all of them find nothing. A chain borrows its names and
// its base, so it lives no longer than the call it is made for.
class Path {
 public:
  // A pointer already written out.
  Path(std::string_view text) : text_(text) {}
  Path(const std::string& text) : text_(text) {}
  Path(const char* text) : text_(text) {}

  // `base`, "/" and `name` as a token, as `pointer` writes it.
  static Path key(const Path& base, std::string_view name) { return Path(&base, name, Kind::key); }
  // `base`, "/" and `text` as it is: a path formatted from a template.
  static Path raw(const Path& base, std::string_view text) { return Path(&base, text, Kind::raw); }
  // `base`, "/" and a list index in decimal.
  static Path item(const Path& base, std::size_t index) {
    Path p(&base, {}, Kind::index);
    p.index_ = index;
    return p;
  }

  std::string text() const;
  void append_to(std::string& out) const;

 private:
  enum class Kind : unsigned char { whole, key, raw, index };
  Path(const Path* up, std::string_view text, Kind kind) : up_(up), text_(text), kind_(kind) {}

  const Path* up_ = nullptr;
  std::string_view text_;
  std::size_t index_ = 0;
  Kind kind_ = Kind::whole;
};

// What a CEL expression may name where it stands.
using Scope = expr::Scope;

// Where a block or an action stands. Borrows its names from the model and
// from the walk of its screen, so a copy costs nothing.
struct Place {
  std::span<const std::string_view> screen;       // the screen's parameter names
  std::optional<std::string_view> screen_record;  // its record's table, when that exists
  std::optional<std::string_view> record;         // the current record's table
};

class Checker {
 public:
  explicit Checker(const Model& model) : model_(model) {}

  // The whole walk; gives the problems in the order found.
  std::vector<Problem> run() &&;

  // ---- shared by every check ----
  void problem(const Path& path, std::string message);
  // False, with a problem, when `name` is one of the run's variables.
  bool not_reserved(const Path& path, std::string_view name);
  // The table's position in `data.tables`, or none with a problem.
  std::optional<std::size_t> table_exists(const Path& path, std::string_view table);
  bool screen_exists(const Path& path, std::string_view screen);
  // For a block of `kind` that shows the screen's record: that record's
  // table, or none with a problem.
  std::optional<std::string_view> screen_record(const Path& path, std::string_view kind,
                                                std::optional<std::string_view> table);
  // None, with a problem, when the table lacks the field; otherwise the
  // field, or nullptr for `id`, which every table has and none lists.
  std::optional<const Field*> field(const Path& path, std::string_view table,
                                    std::string_view field);
  // `field`, then its type must be one of `allowed` ("id" for `id`).
  void typed_field(const Path& path, std::string_view table, std::string_view field,
                   std::span<const std::string_view> allowed);
  // Values by field name, each CEL seeing the place's record (an action's or
  // a form's values).
  void field_values(const Path& path, const json::Value& values, std::string_view table,
                    const Place& place);
  // What a column, card or item shows: {"field"} or {"value", "label"}.
  void value(const Path& path, const json::Value& value, std::string_view table,
             const Place& place);
  // The expression compiles and names only what `scope` offers.
  void expr(const Path& path, std::string_view source, const Scope& scope);
  // A role users may be given.
  void user_role(const Path& path, std::string_view role);

  // ---- screens and blocks (loader/check/screens.cpp) ----
  void block(const Path& path, const json::Value& block, const Place& place);
  void children(const Path& path, const json::Value& block, const Place& place);
  void action(const Path& path, const json::Value& action, const Place& place);
  // The `{{ expression }}` pieces of a title or text.
  void template_(const Path& path, std::string_view text, const Scope& scope);
  // `id` is kept as a view: a text of the model.
  void unique_id(const Path& path, std::string_view id);

  // ---- scripts and flows (loader/check/flow.cpp) ----
  void flow(std::string_view name, const Script& script);
  void steps(const Path& at, const flows::borrowed::Steps& steps, std::vector<flow::Name>& names,
             const flow::Context& context);
  void flow_value(const Path& path, const json::Value& value, const std::vector<flow::Name>& names);
  void flow_cel(const Path& path, std::string_view cel, const std::vector<flow::Name>& names);
  void flow_fields(const Path& path, std::string_view table, const json::Value& value);
  void conditions(const Path& kp, std::optional<std::string_view> table,
                  const std::vector<flows::borrowed::Condition>& where,
                  const std::vector<flow::Name>& names);
  // One measure of `function` ("count", "sum", ...) over `field`.
  void aggregate(const Path& mp, std::string_view table, std::string_view function,
                 std::optional<std::string_view> field);

  // The scope of a block's or action's expressions in `place`.
  static Scope scope_of(const Place& place);

 private:
  void step(const Path& at, const flows::borrowed::Step& step, std::vector<flow::Name>& names,
            const flow::Context& context);
  void returned(const Path& kp, const json::Value& value, const flow::Context& context);
  void form(const Path& path, const json::Value& block, const Place& place);
  void related_list(const Path& path, const json::Value& block, const Place& place);

  std::vector<Problem> problems_;
  const Model& model_;
  // Block and tab id -> the path of its first carrier, across all screens:
  // where it lies in `id_paths_`, which holds them all end to end. The ids
  // are views of the model's own texts, which outlive the walk.
  // Thousands of ids are met in a large app: open addressing over their
  // hashes, a power of two of places, at most half of them taken.
  struct Id {
    std::size_t hash = 0;
    std::string_view id;
    std::size_t at = 0, size = 0;
    bool taken = false;
  };
  std::vector<Id> ids_;
  std::size_t id_count_ = 0;
  std::string id_paths_;
  void grow_ids();
  // The table the last look-up found: a block or a step names one table
  // for many fields in a row. Its name is the model's own.
  std::string_view last_table_;
  const Table* last_found_ = nullptr;
  std::size_t last_position_ = 0;
  // The tables by name, as the fields below: open addressing, their names
  // end to end in `field_names_`; `position` is the table's place + 1, 0
  // for a free place.
  struct TableSlot {
    std::uint32_t hash = 0;
    std::uint32_t size = 0;
    std::uint32_t at = 0;
    std::uint32_t position = 0;
  };
  std::vector<TableSlot> table_slots_;
  // The table named `name` and its position, looked up once for a run of
  // look-ups of the same name.
  const Table* table_of(std::string_view name, std::size_t* position = nullptr);
  // The field `name` of the table at `position`, or nullptr. A large app's
  // checks look fields up by the ten thousand: the model's own index, a
  // node per name, costs a cache miss or two each time. Each table gets a
  // flat open-addressed index the first time one of its fields is looked
  // up, its names copied end to end in `field_names_`, so that a look-up
  // touches only a few lines that stay warm.
  const Field* field_of(std::size_t position, const Table& table, std::string_view name);
  struct FieldSlot {
    std::uint32_t hash = 0;
    std::uint32_t size = 0;
    std::uint32_t at = 0;          // where the name starts in field_names_
    const Field* field = nullptr;  // nullptr: a free place
  };
  struct FieldIndex {
    std::uint32_t start = 0;  // the table's first place in field_slots_
    std::uint32_t mask = 0;   // its places - 1; 0 until it is built
  };
  std::vector<FieldIndex> field_indexes_;
  std::vector<FieldSlot> field_slots_;
  std::string field_names_;
  // The model's tables as the CEL check sees them, answered from the
  // indexes above.
  class Tables;
  // Webhook name -> the script that claimed it last.
  std::map<std::string, std::string, std::less<>> webhooks_;
  // A CEL text compiled, with the names it reads (flow::reads).
  struct Compiled {
    Result<expr::Expr, expr::ExprError> parsed;
    std::vector<std::string_view> reads;
  };
  // Compiled once per check: an app writes the same few texts in many places.
  const Compiled& compile(std::string_view source);
  // `expr`'s problems, from a compiled text.
  void report(const Path& path, std::string_view source, const Compiled& compiled,
              const Scope& scope);

  // Room reused by flow_cel from one text to the next.
  Scope flow_scope_;
  // Each CEL text met so far, compiled, by its source: open addressing
  // over a hash of the text, a power of two of places, at most half taken;
  // the texts and what they compile to stay where they are first put.
  struct Source {
    std::string text;
    Compiled compiled;
  };
  struct SourceSlot {
    std::uint64_t hash = 0;
    Source* source = nullptr;
  };
  std::deque<Source> sources_;
  std::vector<SourceSlot> source_slots_;
};

}  // namespace velmo_core::loader::check
