#pragma once
// Policies: what a caller may reach, see and change, per table and
// operation. A policy is an immutable object shared by every thread that
// serves one request or run. The role-based policies live with the access
// control; the store's own is Unrestricted, for the app's developer and the
// system itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/expr/expr.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/values.hpp"

namespace velmo_core::model {
struct Model;
enum class Op;
}  // namespace velmo_core::model

namespace velmo_core::store {

// A row condition ready to embed: SQL over the table's alias with anonymous
// `?` placeholders, and their values in placeholder order. Statements add it
// as " AND (" + sql + ")" and append `params` to their own.
struct SqlFilter {
  std::string sql;
  std::vector<values::SqlValue> params;
  bool operator==(const SqlFilter&) const = default;
};

// A field visible (read) or writable (create, update) only where `filter` holds.
struct Masking {
  std::string field;
  SqlFilter filter;
  bool operator==(const Masking&) const = default;
};

// What one caller may do with one table for one operation. A refusal is an
// Error instead.
struct Access {
  std::vector<std::string> hidden;     // left out of reads; may not be written
  std::vector<std::string> read_only;  // may not be written
  std::vector<Masking> masking;
  std::optional<SqlFilter> filter;  // none: every row
  bool operator==(const Access&) const = default;
};

class Policy {
 public:
  virtual ~Policy() = default;
  // The Access for the table and operation, or an Error (as a rule
  // permission-denied with the reason) when the caller may not do it at all.
  virtual Outcome<Access> access(const model::Model& model, const Caller& caller,
                                 std::string_view table, model::Op op) const = 0;
  // Whether the policy acts for the app's developer.
  virtual bool developer() const = 0;
  // The rows of `table` the caller may read, written against `alias`, for a
  // filter that followed `depth` relations to reach it (0: the operation's
  // own table); none: every row. A filter that can't become SQL gives its
  // expression error.
  virtual Result<std::optional<SqlFilter>, expr::ExprError> read_filter(const model::Model& model,
                                                                        const Caller& caller,
                                                                        std::string_view table,
                                                                        std::string_view alias,
                                                                        unsigned depth) const = 0;
};

}  // namespace velmo_core::store

namespace velmo_core::store {

// The policy that lets everything through: the empty Access for every
// table and operation (tables the model lacks included; existence is the
// record operations' check), developer, and no read filter. Stateless: any
// number of copies are the same policy.
class Unrestricted final : public Policy {
 public:
  Outcome<Access> access(const model::Model& model, const Caller& caller, std::string_view table,
                         model::Op op) const override;
  bool developer() const override { return true; }
  Result<std::optional<SqlFilter>, expr::ExprError> read_filter(const model::Model& model,
                                                                const Caller& caller,
                                                                std::string_view table,
                                                                std::string_view alias,
                                                                unsigned depth) const override;
};

}  // namespace velmo_core::store
