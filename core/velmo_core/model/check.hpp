#pragma once
// Model checking: the semantic checks of a definition that has passed the
// schema and the readers (names that point nowhere, fields of the wrong type,
// CEL that does not check, ids used twice, flows that don't read). Called
// last by `validate`; any problem refuses the definition.
//
// One `Checker` walks one model, in this order: the app's default screen, the
// navigation, the tables and their fields, the roles, access, the scripts
// (model/check/flow.cpp) and the screens with their blocks
// (model/check/screens.cpp). A check never stops at a problem: it records it
// and goes on, leaving out only what depends on a missing table, screen or
// record. Pure: safe from any number of threads, each with its own Checker.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmo_core/expr/expr.hpp"
#include "velmo_core/flows/step.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/check/flow.hpp"
#include "velmo_core/model/problem.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::model {
struct Model;
struct Field;
struct Script;
}  // namespace velmo_core::model

namespace velmo_core::model::check {

// The model's semantic problems, in the order found; empty when it is
// sound. Changes nothing and cannot fail otherwise.
std::vector<Problem> check(const Model& model);

// `base` followed by "/" and `key` as a JSON Pointer token ("~" as "~0",
// then "/" as "~1"). Every name of the definition enters a path through it.
std::string pointer(std::string_view base, std::string_view key);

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
  // Lets the maps of names be searched by std::string_view.
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };

 public:
  explicit Checker(const Model& model) : model_(model) {}

  // The whole walk; gives the problems in the order found.
  std::vector<Problem> run() &&;

  // ---- shared by every check ----
  void problem(std::string path, std::string message);
  // False, with a problem, when `name` is one of the run's variables.
  bool not_reserved(std::string_view path, std::string_view name);
  // The table's position in `data.tables`, or none with a problem.
  std::optional<std::size_t> table_exists(std::string_view path, std::string_view table);
  bool screen_exists(std::string_view path, std::string_view screen);
  // For a block of `kind` that shows the screen's record: that record's
  // table, or none with a problem.
  std::optional<std::string_view> screen_record(std::string_view path, std::string_view kind,
                                                std::optional<std::string_view> table);
  // None, with a problem, when the table lacks the field; otherwise the
  // field, or nullptr for `id`, which every table has and none lists.
  std::optional<const Field*> field(std::string_view path, std::string_view table,
                                    std::string_view field);
  // `field`, then its type must be one of `allowed` ("id" for `id`).
  void typed_field(std::string_view path, std::string_view table, std::string_view field,
                   std::span<const std::string_view> allowed);
  // Values by field name, each CEL seeing the place's record (an action's or
  // a form's values).
  void field_values(std::string_view path, const json::Value& values, std::string_view table,
                    const Place& place);
  // What a column, card or item shows: {"field"} or {"value", "label"}.
  void value(std::string_view path, const json::Value& value, std::string_view table,
             const Place& place);
  // The expression compiles and names only what `scope` offers.
  void expr(std::string_view path, std::string_view source, const Scope& scope);
  // A role users may be given.
  void user_role(std::string_view path, std::string_view role);

  // ---- screens and blocks (model/check/screens.cpp) ----
  void block(const std::string& path, const json::Value& block, const Place& place);
  void children(const std::string& path, const json::Value& block, const Place& place);
  void action(const std::string& path, const json::Value& action, const Place& place);
  // The `{{ expression }}` pieces of a title or text.
  void template_(std::string_view path, std::string_view text, const Scope& scope);
  // `id` is kept as a view: a text of the model.
  void unique_id(std::string_view path, std::string_view id);

  // ---- scripts and flows (model/check/flow.cpp) ----
  void flow(std::string_view name, const Script& script);
  void steps(const std::string& at, const flows::Steps& steps, std::vector<flow::Name>& names,
             const flow::Context& context);
  void flow_value(std::string_view path, const json::Value& value,
                  const std::vector<flow::Name>& names);
  void flow_cel(std::string_view path, std::string_view cel, const std::vector<flow::Name>& names);
  void flow_fields(std::string_view path, std::string_view table, const json::Value& value);
  void conditions(std::string_view kp, std::optional<std::string_view> table,
                  const std::vector<flows::Condition>& where, const std::vector<flow::Name>& names);
  // One measure of `function` ("count", "sum", ...) over `field`.
  void aggregate(std::string_view mp, std::string_view table, std::string_view function,
                 std::optional<std::string_view> field);

  // The scope of a block's or action's expressions in `place`.
  static Scope scope_of(const Place& place);

 private:
  void step(const std::string& at, const flows::Step& step, std::vector<flow::Name>& names,
            const flow::Context& context);
  void returned(std::string_view kp, const json::Value& value, const flow::Context& context);
  void form(const std::string& path, const json::Value& block, const Place& place);
  void related_list(const std::string& path, const json::Value& block, const Place& place);

  std::vector<Problem> problems_;
  const Model& model_;
  // Block and tab id -> the path of its first carrier, across all screens.
  // The ids are views of the model's own texts, which outlive the walk.
  std::unordered_map<std::string_view, std::string, Hash> ids_;
  // Webhook name -> the script that claimed it last.
  std::map<std::string, std::string, std::less<>> webhooks_;
  // Room reused by flow_cel from one text to the next.
  Scope flow_scope_;
  std::vector<std::string_view> seen_;
  // Each CEL text met so far, compiled, by its source.
  std::unordered_map<std::string, Result<expr::Expr, expr::ExprError>, Hash, std::equal_to<>>
      compiled_;
};

}  // namespace velmo_core::model::check
