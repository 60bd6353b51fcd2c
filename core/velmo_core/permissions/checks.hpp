#pragma once
// The other users of the filter translation: the filters of screen blocks
// (which narrow a caller's rows and never widen them or reveal what the
// caller's roles hide), the model check's proof that a role's filter
// translates at all, and the warnings about reporting chains that people
// could rewrite to give themselves access. Pure functions of their arguments.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/cel/ast.hpp"
#include "velmo_core/expr/expr.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/policy.hpp"

namespace velmo_core::permissions {

// A block's filter for the caller who reads it, under the alias "t". Its
// context adds "screen" (the member of `variables`, or {"record": null,
// "params": {}}); a relation followed reaches only the rows the caller's
// policy lets it read, and a field the policy hides (or, through a relation,
// shows only on some rows) is refused as if it didn't exist.
Result<store::SqlFilter, expr::ExprError> block_filter(
    const model::Model& model, const store::Policy& policy, const store::Caller& caller,
    std::string_view table, std::string_view text, const json::Value& variables);

// Nothing when a role's filter translates for a sample user who holds every
// role; otherwise its error. The tables it reaches are not tried.
Result<void, expr::ExprError> check_filter(const model::Model& model, std::string_view table,
                                           std::string_view text);

// One warning per (filter's role, writing role, table, field) where a role
// may write the manager field that some role filter's `reportsTo` follows.
std::vector<std::string> chain_warnings(const model::Model& model);

}  // namespace velmo_core::permissions

namespace velmo_core::permissions::sql::chains {

// Appends the (table, manager field) links of the expression's `reportsTo`
// calls, in the order met.
void walk(const cel::Node& e, std::vector<std::pair<std::string, std::string>>& links);

}  // namespace velmo_core::permissions::sql::chains
