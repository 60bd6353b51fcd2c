#pragma once
// The other users of the filter translation: the model check's proof that a
// role's filter translates at all, and the warnings about reporting chains
// that people could rewrite to give themselves access. Pure functions of their
// arguments. The filters of screen blocks (which narrow a caller's rows and
// never widen them or reveal what the caller's roles hide) are the store's
// own, in store/filters.

#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/expr/expr.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/filters/filters.hpp"

namespace velmo_core::permissions {

using store::filters::block_filter;

// Nothing when a role's filter translates for a sample user who holds every
// role; otherwise its error. The tables it reaches are not tried.
Result<void, expr::ExprError> check_filter(const model::Model& model, std::string_view table,
                                           std::string_view text);

// One warning per (filter's role, writing role, table, field) where a role
// may write the manager field that some role filter's `reportsTo` follows.
std::vector<std::string> chain_warnings(const model::Model& model);

}  // namespace velmo_core::permissions
