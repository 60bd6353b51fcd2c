/*
 * Turns a caller's roles into the rows and fields they reach. A request runs from effective roles
 * to the rules granting the operation, then to one merged SQL filter, and from the same rules to
 * the hidden, read-only and masked fields. Filters that follow a relation come back through
 * filter_sql, which repeats the role and rule steps for the related table, so merged_filter and
 * filter_sql call each other with the depth handed along. Masked wraps another policy and adjusts
 * its answer for reads.
 */
#include "velmo_core/permissions/policy.hpp"

#include <algorithm>

#include "velmo_core/broken.hpp"

namespace velmo_core::permissions {
namespace {

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool grants(const model::TableRule& rule, model::Op op) {
  return std::find(rule.ops.begin(), rule.ops.end(), op) != rule.ops.end();
}

// A role usable by someone who isn't a script.
bool assignable(const model::Model& model, std::string_view name) {
  const model::Role* role = model.roles.find(name);
  return role && !role->scripts_only;
}

store::Error unsupported(std::string_view table, const expr::ExprError& e) {
  return store::Error(
      store::Code::failed_precondition,
      "a role's filter on `" + std::string(table) + "` is not supported: " + e.text());
}

}  // namespace

std::string_view op_word(model::Op op) {
  switch (op) {
    case model::Op::read:
      return "read";
    case model::Op::create:
      return "create";
    case model::Op::update:
      return "change";
    case model::Op::delete_:
      return "delete";
  }
  // Reached for a value that none of the cases names.
  return "read";
}

std::vector<std::string> effective_roles(const model::Model& model, const store::Caller& caller) {
  std::vector<std::string> kept;
  for (const std::string& name : caller.roles) {
    // For a script role it is enough that the model has the role; other callers also lose the
    // roles reserved for scripts. Unknown names are dropped silently.
    if (caller.script_role ? model.roles.contains(name) : assignable(model, name)) {
      kept.push_back(name);
    }
  }
  // A script acting under roles of its own never falls back on another.
  if (!kept.empty() || caller.script_role) return kept;
  // The fallback passes the same test as a named role, so the list can still come back empty;
  // `rules` then finds nothing and access is denied.
  const std::optional<std::string>& fallback =
      caller.user ? model.access.signed_in : model.access.public_;
  if (fallback && assignable(model, *fallback)) kept.push_back(*fallback);
  return kept;
}

std::vector<const model::TableRule*> rules(const model::Model& model,
                                           std::span<const std::string> roles,
                                           std::string_view table, model::Op op) {
  std::vector<const model::TableRule*> out;
  for (const std::string& name : roles) {
    const model::Role* role = model.roles.find(name);
    if (!role) continue;
    // A rule of the table's own replaces "*" entirely, even where it grants less.
    const model::TableRule* rule = role->tables.find(table);
    if (!rule) rule = role->tables.find("*");
    // The operation is tested after the rule is chosen: if the table's rule grants read and "*"
    // grants update, this role adds nothing for an update of the table.
    if (rule && grants(*rule, op)) out.push_back(rule);
  }
  return out;
}

Result<std::optional<store::SqlFilter>, expr::ExprError> merged_filter(
    const model::Model& model, const store::Caller& caller, const cel::Activation& context,
    std::string_view table, std::string_view alias, std::span<const model::TableRule* const> rules,
    std::uint32_t depth) {
  // With no rules the loop would leave an empty condition, which is neither "every row" nor "no
  // row". Callers handle the empty case before they get here.
  expect(!rules.empty(), "a merged filter has rules to merge");
  store::SqlFilter merged;
  for (const model::TableRule* rule : rules) {
    // One unrestricted rule opens all rows, so whatever was merged so far is discarded. Filters
    // earlier in the list have been translated by then, and an error in one of them is returned
    // first.
    if (!rule->filter) return std::optional<store::SqlFilter>();
    VELMO_TRY(expr::Expr e, expr::Expr::parse(*rule->filter));
    // The translator is given the caller's own read filters for related tables, so following a
    // relation doesn't reach past what the caller may read there.
    store::filters::Translator translator(e, model, context, filter_sql(model, caller, context), {},
                                          depth);
    VELMO_TRY(store::SqlFilter f, translator.filter(table, alias));
    // Filters `a` and `b` become `(a) OR (b)`, and a single one becomes `(a)`. The parameters are
    // appended in the same pass, which keeps their order in step with the text.
    if (!merged.sql.empty()) merged.sql += " OR ";
    merged.sql += "(" + f.sql + ")";
    merged.params.insert(merged.params.end(), std::make_move_iterator(f.params.begin()),
                         std::make_move_iterator(f.params.end()));
  }
  return std::optional<store::SqlFilter>(std::move(merged));
}

store::filters::Related filter_sql(const model::Model& model, const store::Caller& caller,
                                   const cel::Activation& context) {
  // Captured by reference: the model, caller and context must outlive the returned function.
  return [&model, &caller, &context](
             std::string_view table, std::string_view alias,
             std::uint32_t depth) -> Result<std::optional<store::SqlFilter>, expr::ExprError> {
    const std::vector<std::string> roles = effective_roles(model, caller);
    // Read rules apply here even when the outer operation is a write, since following a relation
    // only looks at the other table.
    const auto granted = rules(model, roles, table, model::Op::read);
    // A false condition is needed because no value would mean every row.
    if (granted.empty()) return std::optional<store::SqlFilter>(store::SqlFilter{"0", {}});
    return merged_filter(model, caller, context, table, alias, granted, depth);
  };
}

std::vector<std::string> sensitive(const model::Model& model, std::string_view table) {
  std::vector<std::string> out;
  const model::Table* t = model.data.tables.find(table);
  if (!t) return out;
  for (const auto& [name, field] : t->fields) {
    if (field.sensitive) out.push_back(name);
  }
  return out;
}

std::vector<std::string> masked(const model::Model& model) {
  std::vector<std::string> out;
  for (const auto& [table, t] : model.data.tables) {
    for (const auto& [name, field] : t.fields) {
      if (field.sensitive) out.push_back(table + "." + name);
    }
  }
  return out;
}

// ---- RolePolicy ----

store::Outcome<store::Access> RolePolicy::access(const model::Model& model,
                                                 const store::Caller& caller,
                                                 std::string_view table, model::Op op) const {
  // Filters borrow this context, so it stays alive for the whole method and serves the row filter
  // and the masking filters alike.
  const cel::Bindings context = values(caller);
  const std::vector<std::string> roles = effective_roles(model, caller);
  const std::vector<const model::TableRule*> granted = rules(model, roles, table, op);
  // Denying here also meets merged_filter's need for at least one rule.
  if (granted.empty()) {
    return err(store::Error::denied("you can't " + std::string(op_word(op)) + " records of `" +
                                    std::string(table) + "`"));
  }
  store::Access access;
  auto filter = merged_filter(model, caller, context, table, "t", granted, 0);
  if (!filter.ok()) return err(unsupported(table, filter.error()));
  access.filter = std::move(filter).value();

  auto hidden_by = [](const model::TableRule* r, std::string_view f) {
    return lists(r->fields.hidden, f);
  };
  auto read_only_by = [](const model::TableRule* r, std::string_view f) {
    return lists(r->fields.read_only, f);
  };
  // A field is hidden only when every rule granting the operation hides it.
  for (const std::string& f : granted.front()->fields.hidden) {
    if (std::all_of(granted.begin(), granted.end(), [&](auto* r) { return hidden_by(r, f); })) {
      access.hidden.push_back(f);
    }
  }
  const model::Table* t = model.data.tables.find(table);
  // A "*" rule can grant a table the model doesn't have; the answer then carries the row filter
  // and hidden fields but nothing per field.
  if (!t) return access;
  for (const auto& [name, field] : t->fields) {
    if (lists(access.hidden, name)) continue;
    // Hiding counts as not writable: if one rule hides a field and the other makes it read-only,
    // no rule lets it be written, so it is read-only though not hidden.
    if (std::all_of(
            granted.begin(), granted.end(),
            // Clang 14 captures no structured binding.
            [&, &name = name](auto* r) { return read_only_by(r, name) || hidden_by(r, name); })) {
      access.read_only.push_back(name);
    }
  }
  for (const auto& [name, field] : t->fields) {
    if (lists(access.hidden, name)) continue;
    if (op != model::Op::read && lists(access.read_only, name)) continue;
    // The rules that expose this field, or for a write let it be written. The two skips above
    // ensure at least one is left, as merged_filter requires.
    std::vector<const model::TableRule*> seeing;
    for (const model::TableRule* r : granted) {
      if (hidden_by(r, name)) continue;
      if (op != model::Op::read && read_only_by(r, name)) continue;
      seeing.push_back(r);
    }
    // When all granting rules expose the field, the row filter already covers it and no masking is
    // needed.
    if (seeing.size() == granted.size()) continue;
    auto f = merged_filter(model, caller, context, table, "t", seeing, 0);
    if (!f.ok()) return err(unsupported(table, f.error()));
    // One of the exposing rules has no row filter, so the field is open on every row. Otherwise
    // the entry holds the rows where it is open: if rule `a` shows a field and rule `b` hides it,
    // rows match `(a) OR (b)` and the field `(a)`.
    if (!*f) continue;
    access.masking.push_back(store::Masking{name, std::move(**f)});
  }
  return access;
}

Result<std::optional<store::SqlFilter>, expr::ExprError> RolePolicy::read_filter(
    const model::Model& model, const store::Caller& caller, std::string_view table,
    std::string_view alias, unsigned depth) const {
  const cel::Bindings context = values(caller);
  // The returned function borrows the local context, so it is called at once and not kept.
  return filter_sql(model, caller, context)(table, alias, depth);
}

// ---- Masked ----

Masked::Masked(std::shared_ptr<const store::Policy> inner) : inner_(std::move(inner)) {
  // Checked once here because the other methods use the inner policy without testing it. The
  // member is tested, as the argument has been moved from.
  expect(inner_ != nullptr, "a masked policy has an inner policy");
}

store::Outcome<store::Access> Masked::access(const model::Model& model, const store::Caller& caller,
                                             std::string_view table, model::Op op) const {
  VELMO_TRY(store::Access a, inner_->access(model, caller, table, op));
  // Writes pass through unchanged, so a sensitive field can still be writable under this policy.
  if (op != model::Op::read) return a;
  for (const std::string& s : sensitive(model, table)) {
    // The field is about to be hidden on all rows, so its row-by-row masking entry is dropped
    // first. The test below avoids listing a field twice when the inner policy already hides it.
    std::erase_if(a.masking, [&](const store::Masking& m) { return m.field == s; });
    if (!lists(a.hidden, s)) a.hidden.push_back(s);
  }
  return a;
}

}  // namespace velmo_core::permissions
