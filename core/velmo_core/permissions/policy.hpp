#pragma once
// Role policies: the answers of store::Policy for a caller acting under the
// app's roles. Each role has a rule per table (operations, an optional CEL row
// filter, hidden and read-only fields); this module decides which rules apply
// to a caller and how the filters of several rules combine. With several
// roles a caller reaches the rows any of them reaches, and sees (or writes) a
// field only on the rows of the roles that don't hide it (or let it be
// written).
//
// Both policies hold nothing but what they are built with; every answer is
// computed afresh from the model and the caller, so they are shared freely
// between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/cel/program.hpp"
#include "velmo_core/expr/expr.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/filters/filters.hpp"
#include "velmo_core/store/policy.hpp"

namespace velmo_core::permissions {

// The word of an operation in messages: "read", "create", "change", "delete".
std::string_view op_word(model::Op op);

// The caller's roles that the model has and that aren't for scripts only (a
// script acting under a role may use those too); with none, and unless the
// caller is a script, the `signedIn` role for a user and the `public` role
// for a visitor, when it is set, exists and isn't for scripts only.
std::vector<std::string> effective_roles(const model::Model& model, const store::Caller& caller);

// The rules that grant `op` on `table`, one per role at most, in the roles'
// order: each role's rule for the table, else its rule for "*".
std::vector<const model::TableRule*> rules(const model::Model& model,
                                           std::span<const std::string> roles,
                                           std::string_view table, model::Op op);

// The filter context of a caller (store/filters).
using store::filters::values;

// The rules' filters joined by " OR ", each in parentheses, their parameters
// in the same order; none (every row) as soon as one rule has no filter.
Result<std::optional<store::SqlFilter>, expr::ExprError> merged_filter(
    const model::Model& model, const store::Caller& caller, const cel::Activation& context,
    std::string_view table, std::string_view alias, std::span<const model::TableRule* const> rules,
    std::uint32_t depth);

// The caller's read filter of any table, for filters that follow a relation
// into it: "0" (no row) for a table none of the caller's roles may read. The
// function borrows its arguments.
store::filters::Related filter_sql(const model::Model& model, const store::Caller& caller,
                                   const cel::Activation& context);

// The table's fields marked sensitive, in field order; empty for a table the
// model lacks.
std::vector<std::string> sensitive(const model::Model& model, std::string_view table);
// "{table}.{field}" for every sensitive field of every table, in order.
std::vector<std::string> masked(const model::Model& model);

// The policy of a caller acting under the app's roles.
class RolePolicy : public store::Policy {
 public:
  // Refused with permission-denied "you can't {op} records of `{table}`" when
  // no rule grants the operation, with failed-precondition "a role's filter
  // on `{table}` is not supported: {error}" when a filter that takes part
  // can't be translated.
  store::Outcome<store::Access> access(const model::Model& model, const store::Caller& caller,
                                       std::string_view table, model::Op op) const override;
  bool developer() const override { return false; }
  Result<std::optional<store::SqlFilter>, expr::ExprError> read_filter(
      const model::Model& model, const store::Caller& caller, std::string_view table,
      std::string_view alias, unsigned depth) const override;
};

// Another policy that also hides, from reading only, the fields the model
// marks sensitive: for the places where AI models read.
class Masked : public store::Policy {
 public:
  explicit Masked(std::shared_ptr<const store::Policy> inner);

  store::Outcome<store::Access> access(const model::Model& model, const store::Caller& caller,
                                       std::string_view table, model::Op op) const override;
  bool developer() const override { return inner_->developer(); }
  Result<std::optional<store::SqlFilter>, expr::ExprError> read_filter(
      const model::Model& model, const store::Caller& caller, std::string_view table,
      std::string_view alias, unsigned depth) const override {
    return inner_->read_filter(model, caller, table, alias, depth);
  }

  const std::shared_ptr<const store::Policy>& inner() const { return inner_; }

 private:
  std::shared_ptr<const store::Policy> inner_;
};

}  // namespace velmo_core::permissions
