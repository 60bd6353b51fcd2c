#pragma once
// The model's one entry to CEL: an expression compiled once from its text,
// and the static check that finds names an expression's place won't offer
// (unknown variables, missing fields, paths through fields that are not
// relations, message construction). Nothing here evaluates.
//
// `Expr` is read-only after `parse` and may be shared between threads; each
// `check` has its own `Checker`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/cel/ast.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::expr {

// One finding about an expression: a parse error or a checker finding.
// `position` counts characters (code points) from 0 into the expression text.
struct ExprError {
  std::string message;
  std::uint32_t position = 0;

  // "at character {position + 1}: {message}"
  std::string text() const;
  bool operator==(const ExprError&) const = default;
};

// What an expression's place offers. Borrows its names from the model and
// lives for one check.
struct Scope {
  bool record = false;
  std::optional<std::string_view> record_table;
  bool user = false;
  bool now = false;
  // Present when `screen` exists: the screen's parameter names, in order.
  std::optional<std::vector<std::string_view>> screen;
  std::optional<std::string_view> screen_record;
  // Further variables holding a record of a known table: (name, table).
  std::vector<std::pair<std::string_view, std::string_view>> record_variables;
  // Further variables whose fields are not checked.
  std::vector<std::string_view> plain_variables;
};

// How the checker sees the model's tables.
class Tables {
 public:
  virtual ~Tables() = default;
  // None when the table or the field is unknown; otherwise the relation's
  // target table for a relation field, none for any other field.
  virtual std::optional<std::optional<std::string>> field(std::string_view table,
                                                          std::string_view field) const = 0;
};

class Expr {
 public:
  // Compiles `text`; on failure, the first parse error at its character.
  static Result<Expr, ExprError> parse(std::string_view text);

  // The findings for `scope`, in the order found; empty when sound.
  std::vector<ExprError> check(const Scope& scope, const Tables& tables) const;

  // The text as written.
  const std::string& text() const { return ast_->source(); }
  const cel::Node& root() const { return ast_->root(); }
  const std::shared_ptr<const cel::Ast>& ast() const { return ast_; }

 private:
  explicit Expr(std::shared_ptr<const cel::Ast> ast) : ast_(std::move(ast)) {}
  std::shared_ptr<const cel::Ast> ast_;
};

// The walk of one `Expr::check`.
class Checker {
 public:
  Checker(const Expr& expr, const Scope& scope, const Tables& tables)
      : expr_(expr), scope_(scope), tables_(tables) {}
  std::vector<ExprError> run() &&;

 private:
  void walk(const cel::Node& n);
  // `fields` are the names a select chain reads after `v`, in order, as
  // views of the nodes' own names.
  void variable(const cel::Node& at, const std::string& v,
                std::span<const std::string_view> fields);
  void fields(const cel::Node& at, std::string_view table, std::string_view path,
              std::span<const std::string_view> fields);
  bool bound(const std::string& name) const;
  void finding(const cel::Node& at, std::string message);

  const Expr& expr_;
  const Scope& scope_;
  const Tables& tables_;
  std::vector<std::string_view> bound_;
  std::vector<ExprError> findings_;
};

// The names for a message: "`a`, `b`, `c`", or "nothing" when there are none.
std::string list(std::span<const std::string_view> names);
std::string list(std::span<const std::string> names);

}  // namespace velmo_core::expr
