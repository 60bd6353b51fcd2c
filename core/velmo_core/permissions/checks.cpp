/*
 * Tries out a role filter by translating it to SQL and dropping the result, and searches the model
 * for roles that can write a field which some role's filter follows up a reporting chain. The two
 * checks are independent: both parse the filter text themselves and keep nothing between calls.
 */
#include "velmo_core/permissions/checks.hpp"

#include <algorithm>

#include "velmo_core/cel/program.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/filters/filters.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::permissions {
namespace {

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<void, expr::ExprError> check_filter(const model::Model& model, std::string_view table,
                                           std::string_view text) {
  VELMO_TRY(expr::Expr e, expr::Expr::parse(text));
  store::Caller sample;
  sample.user = store::User{"", std::nullopt, std::nullopt};
  for (const auto& [name, role] : model.roles) sample.roles.push_back(name);
  const cel::Bindings context = values(sample);
  // No value means no restriction, so a relation into another table ends here instead of pulling
  // in that table's own role filters.
  store::filters::Related every_row = [](std::string_view, std::string_view, std::uint32_t) {
    return Result<std::optional<store::SqlFilter>, expr::ExprError>(std::nullopt);
  };
  store::filters::Translator translator(e, model, context, std::move(every_row), {}, 0);
  VELMO_CHECK(translator.filter(table, "t"));
  return {};
}

std::vector<std::string> chain_warnings(const model::Model& model) {
  std::vector<std::string> warnings;
  for (const auto& [r1, role1] : model.roles) {
    for (const auto& [rule_table, rule] : role1.tables) {
      if (!rule.filter) continue;
      auto e = expr::Expr::parse(*rule.filter);
      // A filter that doesn't parse has no links to follow; check_filter returns the parse error
      // for the same text.
      if (!e.ok()) continue;
      std::vector<std::pair<std::string, std::string>> links;
      store::filters::chains::walk(e->root(), links);
      for (const auto& [t, f] : links) {
        // The role that owns the filter is compared too, since its own members may be able to
        // rewrite the chain.
        for (const auto& [r2, role2] : model.roles) {
          if (role2.admin || role2.scripts_only || role2.tables.empty()) continue;
          const model::TableRule* rule2 = role2.tables.find(t);
          // Same choice as in `rules`: with a read-only grant on the table itself and update
          // granted on "*", the table's own rule wins and no warning follows.
          if (!rule2) rule2 = role2.tables.find("*");
          if (!rule2) continue;
          if (lists(rule2->fields.read_only, f) || lists(rule2->fields.hidden, f)) continue;
          const auto& ops = rule2->ops;
          // Creating counts as well as updating, because a new record can carry the field's value
          // from the start.
          if (std::find(ops.begin(), ops.end(), model::Op::create) == ops.end() &&
              std::find(ops.begin(), ops.end(), model::Op::update) == ops.end()) {
            continue;
          }
          warnings.push_back(
              "/roles/" + json::pointer_token(r2) + "/tables/" + json::pointer_token(t) + ": `" +
              r2 + "` can write `" + t + "." + f + "`, which `" + r1 +
              "`'s `reportsTo` follows: whoever changes someone's manager gives "
              "themselves access to them. Keep it from writes (`readOnly`) unless `" +
              r2 + "` is who decides it");
        }
      }
    }
  }
  return warnings;
}

}  // namespace velmo_core::permissions
