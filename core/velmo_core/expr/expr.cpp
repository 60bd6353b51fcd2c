/*
 * Parses a CEL expression and checks the names it uses against a scope and the fields of tables,
 * without evaluating it. A failed parse reports its first error, while the check walks the whole
 * tree and gathers findings as it meets them. The walk sets aside names bound by comprehensions,
 * collects a dotted chain such as `record.a.b` whole, and hands it to one lookup by its first
 * name. From there relations are followed from table to table.
 */
#include "velmo_core/expr/expr.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "velmo_core/cel/parser.hpp"

namespace velmo_core::expr {

std::string ExprError::text() const {
  // Positions count from 0 and are shown from 1. The sum is made in 64 bits, so the largest 32-bit
  // position wouldn't wrap to 0.
  return fmt::format("at character {}: {}", std::uint64_t{position} + 1, message);
}

namespace {

// Characters of the first line - 1 lines, each with its line break, plus
// column - 1 (a column below 1 counting as 1).
std::uint32_t position_of(std::string_view text, std::uint32_t line, std::uint32_t column) {
  std::uint32_t chars = 0, at_line = 1;
  for (std::size_t i = 0; i < text.size() && at_line < line; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) ++chars;
    if (c == '\n') ++at_line;
  }
  return chars + (column < 1 ? 0 : column - 1);
}

template <class S>
std::string list_of(std::span<const S> names) {
  if (names.empty()) return "nothing";
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += n;
    out += '`';
  }
  return out;
}

}  // namespace

std::string list(std::span<const std::string_view> names) {
  return list_of(names);
}
std::string list(std::span<const std::string> names) {
  return list_of(names);
}

Result<Expr, ExprError> Expr::parse(std::string_view text) {
  auto parsed = cel::parse(text);
  if (parsed.ok()) return Expr(std::move(parsed).value());
  const auto& errors = parsed.error();
  if (errors.empty()) return err(ExprError{"not a CEL expression", 0});
  const auto& first = errors.front();
  return err(ExprError{first.message, position_of(text, first.line, first.column)});
}

std::vector<ExprError> Expr::check(const Scope& scope, const Tables& tables) const {
  return Checker(*this, scope, tables).run();
}

// Called on an expiring checker, since the findings are moved out of it.
std::vector<ExprError> Checker::run() && {
  walk(expr_.root());
  return std::move(findings_);
}

bool Checker::bound(const std::string& name) const {
  return std::find(bound_.begin(), bound_.end(), name) != bound_.end();
}

void Checker::finding(const cel::Node& at, std::string message) {
  findings_.push_back(ExprError{std::move(message), at.offset});
}

void Checker::walk(const cel::Node& n) {
  using cel::NodeKind;
  switch (n.kind) {
    case NodeKind::call:
      // The target, when there is one, is kids[0]: all kids in order.
      for (const auto& k : n.kids) walk(k);
      break;
    case NodeKind::comprehension: {
      // The range and the accumulator's first value lie outside the loop's names, so they are
      // walked before those are bound. A name used there still means the scope's variable.
      walk(n.range());
      walk(n.init());
      std::size_t mark = bound_.size();
      bound_.push_back(n.iter_var);
      if (!n.iter_var2.empty()) bound_.push_back(n.iter_var2);
      bound_.push_back(n.accu_var);
      walk(n.cond());
      walk(n.step());
      walk(n.result());
      // Cuts the stack back to where it stood, so the loop's names end with the loop while those
      // of an enclosing one stay bound.
      bound_.resize(mark);
      break;
    }
    case NodeKind::ident:
      if (!bound(n.name)) variable(n, n.name, {});
      break;
    case NodeKind::list:
    case NodeKind::map:
      // A map's kids are key, value, key, value...
      for (const auto& k : n.kids) walk(k);
      break;
    case NodeKind::select: {
      // Goes down to the root of the chain, counting its names. A chain is looked up once from its
      // outermost node, so a wrong name in it gives one finding and not one per level.
      const cel::Node* at = &n;
      std::size_t depth = 0;
      for (; at->kind == NodeKind::select; at = &at->operand()) ++depth;
      if (at->kind != NodeKind::ident || bound(at->name)) {
        // Nothing is known of the fields of a bound name or of a computed value such as a call's
        // result, but the operand may still hold names to check.
        walk(n.operand());
        break;
      }
      // The chain's names in reading order. Most chains are a name or two
      // deep: they are gathered on the stack, without a vector, as views
      // of the nodes' names rather than copies.
      std::array<std::string_view, 4> near;
      std::vector<std::string_view> far;
      std::span<std::string_view> names(near.data(), depth);
      if (depth > near.size()) {
        far.resize(depth);
        names = far;
      }
      // Filled from the back, because the outermost node holds the last name: `record.a.b` is `b`
      // over `a` over `record`, and gives `a`, `b`.
      std::size_t i = depth;
      for (const cel::Node* s = &n; s->kind == NodeKind::select; s = &s->operand()) {
        names[--i] = s->name;
      }
      variable(n, at->name, names);
      break;
    }
    case NodeKind::structure:
      finding(n, "message types are not supported");
      break;
    case NodeKind::literal:
    case NodeKind::unspecified:
      break;
  }
}

// Looks up the chain's root `v`, with `f` the names after it, empty for the variable alone. The
// built-in names come before the scope's own variables. `now` and `user` fall through to those
// when the scope lacks them, while `record` and `screen` end here either way.
void Checker::variable(const cel::Node& at, const std::string& v,
                       std::span<const std::string_view> f) {
  // Compared as a view: its length is looked at before its characters, as
  // a std::string against a literal does not.
  const std::string_view var = v;
  if (var == "now" && scope_.now) {
    if (!f.empty())
      finding(at, fmt::format("`now` is a timestamp, with no `{}`: use `now.getHours()`...", f[0]));
    return;
  }
  if (var == "user" && scope_.user) {
    static constexpr std::string_view known[] = {"id", "name", "email", "roles"};
    if (f.empty() || std::find(std::begin(known), std::end(known), f[0]) != std::end(known)) return;
    static constexpr std::string_view listed[] = {"id", "email", "name", "roles"};
    finding(at, fmt::format("`user` has no `{}`: it has {}", f[0], list(listed)));
    return;
  }
  if (var == "record") {
    if (!scope_.record) {
      finding(at, "there is no `record` here");
    } else if (scope_.record_table) {
      // Without a known table, the fields of `record` are left unchecked.
      fields(at, *scope_.record_table, "record", f);
    }
    return;
  }
  if (var == "screen") {
    if (!scope_.screen) {
      finding(at, "there is no `screen` here");
      return;
    }
    if (f.empty()) return;
    if (f[0] == "record") {
      if (scope_.screen_record)
        fields(at, *scope_.screen_record, "screen.record", f.subspan(1));
      else
        finding(at, "this screen shows no record: give it `record` to use `screen.record`");
    } else if (f[0] == "params") {
      // `screen.params` alone is accepted; a parameter is checked once it is named.
      if (f.size() < 2) return;
      const auto& params = *scope_.screen;
      if (std::find(params.begin(), params.end(), f[1]) == params.end())
        finding(at,
                fmt::format("the screen has no parameter `{}`: declare it in its `params`", f[1]));
    } else {
      finding(at, fmt::format("`screen` has no `{}`: it has `record` and `params`", f[0]));
    }
    return;
  }
  for (const auto& [name, table] : scope_.record_variables) {
    if (name == v) {
      fields(at, table, v, f);
      return;
    }
  }
  for (const auto& name : scope_.plain_variables)
    if (name == v) return;
  // The names offered are the ones this scope has, so the message doesn't suggest one that would
  // be refused in turn.
  std::vector<std::string_view> offered;
  if (scope_.record) offered.push_back("record");
  if (scope_.user) offered.push_back("user");
  if (scope_.now) offered.push_back("now");
  if (scope_.screen) offered.push_back("screen");
  for (const auto& [name, table] : scope_.record_variables) offered.push_back(name);
  for (const auto& name : scope_.plain_variables) offered.push_back(name);
  finding(at, fmt::format("unknown variable `{}`: here, there is {}", v, list(offered)));
}

// Follows the chain one name at a time and stops at the first finding. If `owner` is a relation to
// `people`, `record.owner.name` looks up `owner` in the record's table and then `name` in
// `people`.
void Checker::fields(const cel::Node& at, std::string_view table, std::string_view base,
                     std::span<const std::string_view> f) {
  // The dotted path so far, written out only for a finding: `base` and the
  // first `n` names.
  auto path = [&](std::size_t n) {
    std::string out(base);
    for (std::size_t j = 0; j < n; ++j) out.append(".").append(f[j]);
    return out;
  };
  // The table reached so far; a relation's target is kept in `target`, as
  // the answer that names it lasts one step.
  std::string_view current = table;
  std::string target;
  for (std::size_t i = 0; i < f.size(); ++i) {
    auto known = tables_.field(current, f[i]);
    if (!known) {
      finding(at, fmt::format("`{}` is a record of `{}`, which has no field `{}`", path(i), current,
                              f[i]));
      return;
    }
    // The answer has two levels: an empty outer one means no such field, an empty inner one a
    // plain value. A plain value may end the chain but not be followed further.
    if (!*known) {
      if (i + 1 < f.size())
        finding(at,
                fmt::format("`{}.{}` is not a relation: it has no `{}`", path(i), f[i], f[i + 1]));
      return;
    }
    // `current` has to be set after the move, as it is a view of the characters `target` holds.
    target = std::move(**known);
    current = target;
  }
}

}  // namespace velmo_core::expr
