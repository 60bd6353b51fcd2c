#pragma once
// CEL filters to SQL. A role's or a screen block's filter must hold for a row
// to be reached; the store never evaluates it row by row: the Translator turns
// the expression into one SQL boolean expression over the table's alias, its
// values bound as `?` parameters. Sub-expressions that don't mention `record`
// are evaluated once, here, in the caller's filter context; those that do
// must be one of the forms below, and every other form is refused with a
// message that names the remedy.
//
// A value that can't be computed (a field of a null `user`) is no error: it
// becomes an SQL NULL that no comparison satisfies, so the filter reaches no
// row. NULLs that mean "undecided" stay undecided through `==`, `!=` and `in`
// (see `guarded`), so `!` around an undecided part never widens a filter.
//
// Tables inside generated subqueries are qualified with the schema ("main"),
// so the same SQL holds inside the temporary views of read-only queries,
// where an unqualified name would mean the view itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/cel/ast.hpp"
#include "velmo_core/cel/program.hpp"
#include "velmo_core/cel/value.hpp"
#include "velmo_core/expr/expr.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/values.hpp"

namespace velmo_core::model {
struct Model;
}

namespace velmo_core::store::filters {

using store::values::SqlValue;

// What a piece of SQL yields, with the word messages use for it.
enum class Kind : std::uint8_t { text, number, boolean, time, choices, list, id, null, error };
std::string_view word(Kind kind);
// Whether `<`, `<=`, `>`, `>=` may compare the two kinds.
bool ordered(Kind a, Kind b);

// Whether and why a piece of SQL can yield NULL.
enum class Nulls : std::uint8_t {
  never,      // the record id, constants, `==`, `!=`, `in`, `reportsTo`
  absent,     // a field without a value, the constant null: a value like any other
  undecided,  // the answer can't be decided: it must stay NULL
};

// A translated piece of SQL.
struct Part {
  std::string sql;
  std::vector<SqlValue> params;
  Kind kind = Kind::boolean;
  Nulls nulls = Nulls::never;

  // A piece without parameters.
  static Part make(std::string text, Kind kind, Nulls nulls);
  // "?" with one parameter; nulls never.
  static Part param(SqlValue value, Kind kind);
};

// Each "{}" of the template, in order, replaced by the next part's SQL; the
// parameters concatenated in the same order. The template has exactly as many
// marks as there are parts.
Part join(std::string_view tmpl, std::span<const Part* const> parts, Kind kind, Nulls nulls);
Part join(std::string_view tmpl, std::initializer_list<const Part*> parts, Kind kind, Nulls nulls);
// The comparison `inner` made undecided wherever one of the undecided
// operands is NULL.
Part guarded(std::span<const Part* const> operands, Part inner);
// A value computed at translation time, or the message that refuses it.
Result<Part, std::string> constant(const cel::Value& value);
// A name as SQL quotes it: double quotes, each double quote doubled.
std::string quote(std::string_view name);
Part clone(const Part& part);
// Whether the expression mentions the identifier `record`.
bool uses_record(const cel::Node& e);

// The row filter a followed relation must respect in the related table:
// none for every row.
using Related = std::function<Result<std::optional<store::SqlFilter>, expr::ExprError>(
    std::string_view table, std::string_view alias, std::uint32_t depth)>;
// Whether the filter may not name a field (it is then refused as missing).
using Hidden = std::function<bool(std::string_view table, std::string_view field)>;
// For a caller's own filter, whether a `reportsTo` chain may not follow a
// field of the table it runs through (the caller may not read the table, or
// the field is hidden or masked for it): the chain is then refused as if
// the field didn't exist, and otherwise it runs through the rows `Related`
// gives of the table only. A role's filter has none: its chains read the
// whole table, as they decide who reaches what.
using Chain = Hidden;

// How deep relations are followed, across the related tables' own filters.
inline constexpr std::uint32_t max_depth = 4;

// Built for one expression and dropped after its translation.
class Translator {
 public:
  Translator(const expr::Expr& expr, const model::Model& model, const cel::Activation& context,
             Related related, Hidden hidden = {}, std::uint32_t depth = 0, Chain chain = {});

  // The only entry point: the whole filter over `table` under `alias`.
  Result<store::SqlFilter, expr::ExprError> filter(std::string_view table,
                                                   std::string_view alias) const;

  Result<Part, expr::ExprError> part(const cel::Node& e, std::string_view table,
                                     std::string_view alias) const;
  Result<Part, expr::ExprError> column(const cel::Node& e, std::string_view table,
                                       std::string_view alias, std::span<const std::string> path,
                                       std::uint32_t depth) const;
  Result<Part, expr::ExprError> reports_to(const cel::Node& call, std::string_view table,
                                           std::string_view alias) const;
  Result<std::pair<std::string, std::string>, expr::ExprError> chain_link(const cel::Node& e) const;
  expr::ExprError error(const cel::Node& e, std::string message) const;

 private:
  Result<Part, expr::ExprError> call(const cel::Node& e, std::string_view table,
                                     std::string_view alias) const;
  Result<Part, expr::ExprError> constant_part(const cel::Node& e) const;

  const expr::Expr& expr_;
  const model::Model& model_;
  const cel::Activation& context_;
  Related related_;
  Hidden hidden_;
  std::uint32_t depth_;
  Chain chain_;
};

// The filter context: "user" (null, or {id, email, name, roles} with the
// caller's own roles) and "now" (the current time, whole seconds, UTC).
cel::Bindings values(const Caller& caller);

// A block's filter for the caller who reads it, under the alias "t". Its
// context adds "screen" (the member of `variables`, or {"record": null,
// "params": {}}); a relation followed reaches only the rows the caller's
// policy lets it read, and a field the policy hides (or, through a relation,
// shows only on some rows) is refused as if it didn't exist.
Result<SqlFilter, expr::ExprError> block_filter(const model::Model& model, const Policy& policy,
                                                const Caller& caller, std::string_view table,
                                                std::string_view text,
                                                const json::Value& variables);

}  // namespace velmo_core::store::filters

namespace velmo_core::store::filters::chains {

// Appends the (table, manager field) links of the expression's `reportsTo`
// calls, in the order met.
void walk(const cel::Node& e, std::vector<std::pair<std::string, std::string>>& links);

}  // namespace velmo_core::store::filters::chains
