// `explain_access`: what one role may do on one table, asked of the role
// policy itself for a caller made for the explanation (the role alone, a
// user whose id is "<user.id>", a script run when the role is for scripts
// only), so that what it says is what the app enforces. Reads no records.

#include <algorithm>
#include <cmath>
#include <variant>

#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/tools/model.hpp"
#include "api/tools/reads.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace api::tools {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

// The id that stands in any parameter a filter takes from the user's id.
constexpr const char* explained_user = "<user.id>";

// A role's rule on a table: its own, else the one for every table.
const vc::model::TableRule* rule_on(const vc::model::Role& role, std::string_view table) {
  if (const auto* own = role.tables.find(table)) return own;
  return role.tables.find("*");
}

bool grants(const vc::model::TableRule& rule, vc::model::Op op) {
  return std::find(rule.ops.begin(), rule.ops.end(), op) != rule.ops.end();
}

bool hides(const vc::model::TableRule& rule, const std::string& field) {
  const auto& hidden = rule.fields.hidden;
  return std::find(hidden.begin(), hidden.end(), field) != hidden.end();
}

Value explained_operation(const vc::store::Outcome<vc::store::Access>& access,
                          const vc::model::TableRule* rule) {
  Value out = Value::object();
  if (!access) {
    out["allowed"] = false;
    out["why"] = access.error().message;
    return out;
  }
  out["allowed"] = true;
  out["filter"] = rule && rule->filter ? Value(*rule->filter) : Value(nullptr);
  out["sql"] = access->filter ? Value(access->filter->sql) : Value(nullptr);
  out["params"] = access->filter ? Value(params_text(access->filter->params)) : Value(nullptr);
  out["hidden"] = access->hidden;
  out["readOnly"] = access->read_only;
  return out;
}

// For each field this role hides and each other role that reads the table
// without hiding it: a user holding both sees the field where that role
// reaches.
Value with_other_roles(const vc::model::Model& model, const std::string& role,
                       const vc::model::TableRule* rule, std::string_view table) {
  Value out = Value::array();
  if (!rule) return out;
  for (const std::string& field : rule->fields.hidden) {
    for (const auto& [name, other] : model.roles) {
      if (name == role) continue;
      const auto* theirs = rule_on(other, table);
      if (!theirs || !grants(*theirs, vc::model::Op::read) || hides(*theirs, field)) continue;
      if (!theirs->filter) {
        out.push_back("with `" + name + "` too, a user sees `" + field + "` on every record: `" +
                      name + "` has no filter");
      } else {
        out.push_back("with `" + name + "` too, a user sees `" + field +
                      "` only on the records of `" + name + "` (`" + *theirs->filter +
                      "`), not on those only this role reaches");
      }
    }
  }
  return out;
}

// The scripts that run with this role's rights (as their `runAs`, or, for a
// role a user may hold, every script without one) and read or write the
// table. A script whose steps can't be read is passed over.
Value flows_of(const vc::model::Model& model, const std::string& role,
               const vc::model::Role& rights, const std::string& table) {
  Value out = Value::array();
  for (const auto& [name, script] : model.scripts) {
    const bool as_role = script.run_as && *script.run_as == role;
    if (!as_role && (rights.scripts_only || script.run_as)) continue;
    if (!script.steps) continue;
    auto parsed = vc::flows::parse("/steps", *script.steps);
    if (!parsed.problems.empty()) continue;
    const auto touches = vc::flows::Touches::of(parsed.steps);
    const bool reads = touches.reads.contains(table);
    const bool writes = touches.writes.contains(table);
    if (!reads && !writes) continue;
    Value entry = Value::object();
    entry["flow"] = name;
    entry["reads"] = reads;
    entry["writes"] = writes;
    entry["runAs"] = script.run_as ? Value(*script.run_as) : Value(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::string params_text(const std::vector<vc::store::values::SqlValue>& params) {
  std::string out = "[";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, vc::store::values::Null>) {
            out += "Null";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += "Integer(" + std::to_string(v) + ")";
          } else if constexpr (std::is_same_v<T, double>) {
            // The shortest text that reads back, a whole number with ".0".
            std::string number = vc::json::plain_decimal(v);
            if (std::isfinite(v) && number.find('.') == std::string::npos) number += ".0";
            out += "Real(" + number + ")";
          } else if constexpr (std::is_same_v<T, std::string>) {
            out += "Text(" + vc::text::quoted(v) + ")";
          } else {
            out += "Blob([";
            for (std::size_t b = 0; b < v.bytes.size(); ++b) {
              if (b > 0) out += ", ";
              out += std::to_string(v.bytes[b]);
            }
            out += "])";
          }
        },
        params[i]);
  }
  out += "]";
  return out;
}

vc::runtime::Task<mcp::Body> explain_access(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto job = [store = std::move(opened->store), state = std::move(opened->state),
              arguments]() -> mcp::Body {
    auto model = valid_model(state->models);
    if (!model) return vc::err(std::move(model).error());
    auto role = mcp::string(arguments, "role");
    if (!role) return vc::err(std::move(role).error());
    auto table = mcp::string(arguments, "table");
    if (!table) return vc::err(std::move(table).error());
    const vc::model::Role* rights = (*model)->roles.find(*role);
    if (!rights) {
      std::string names;
      for (const auto& [name, _] : (*model)->roles) names += (names.empty() ? "" : ", ") + name;
      return vc::err("no role `" + *role + "`: the roles are " + names);
    }
    if (!(*model)->data.tables.contains(*table)) return vc::err("no table `" + *table + "`");

    vc::store::Caller caller;
    caller.roles = {*role};
    caller.user = vc::store::User{explained_user, std::nullopt, std::nullopt};
    caller.script_role = rights->scripts_only;
    const vc::model::TableRule* rule = rule_on(*rights, *table);
    const vc::permissions::RolePolicy policy;
    Value operations = Value::object();
    for (auto op : {vc::model::Op::read, vc::model::Op::create, vc::model::Op::update,
                    vc::model::Op::delete_}) {
      operations[std::string(vc::model::op_name(op))] =
          explained_operation(policy.access(**model, caller, *table, op), rule);
    }

    Value out = Value::object();
    out["role"] = *role;
    out["table"] = *table;
    out["scriptsOnly"] = rights->scripts_only;
    out["operations"] = std::move(operations);
    out["withOtherRoles"] = with_other_roles(**model, *role, rule, *table);
    out["flows"] = flows_of(**model, *role, *rights, *table);
    return mcp::Outcome{std::move(out), false};
  };
  co_return co_await local::on_pool(job);
}

}  // namespace api::tools
