// The store's own policy.

#include "velmo_core/store/policy.hpp"

namespace velmo_core::store {

Outcome<Access> Unrestricted::access(const model::Model&, const Caller&, std::string_view,
                                     model::Op) const {
  return Access{};
}

// No filter is an empty optional, not an SqlFilter with empty SQL, which would be embedded as "AND
// ()" and fail to parse.
Result<std::optional<SqlFilter>, expr::ExprError> Unrestricted::read_filter(
    const model::Model&, const Caller&, std::string_view, std::string_view, unsigned) const {
  return std::optional<SqlFilter>();
}

}  // namespace velmo_core::store
