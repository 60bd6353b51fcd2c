#include "velmo_core/permissions/checks.hpp"

#include <algorithm>
#include <map>

#include "velmo_core/cel/program.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/permissions/sql.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::permissions {
namespace {

// A JSON value as CEL sees it; none for what CEL can't hold (a text that is
// not UTF-8).
std::optional<cel::Value> cel_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return cel::Value::null();
    case json::Value::value_t::boolean:
      return cel::Value::boolean(v.get<bool>());
    case json::Value::value_t::number_integer:
      return cel::Value::int_(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return cel::Value::int_(static_cast<std::int64_t>(u));
      }
      return cel::Value::uint(u);
    }
    case json::Value::value_t::number_float:
      return cel::Value::double_(v.get<double>());
    case json::Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!text::valid_utf8(s)) return std::nullopt;
      return cel::Value::string(s);
    }
    case json::Value::value_t::array: {
      std::vector<cel::Value> items;
      items.reserve(v.size());
      for (const json::Value& item : v) {
        auto c = cel_value(item);
        if (!c) return std::nullopt;
        items.push_back(std::move(*c));
      }
      return cel::Value::list(std::move(items));
    }
    case json::Value::value_t::object: {
      cel::MapBuilder map(v.size());
      for (const auto& [key, item] : v.items()) {
        auto c = cel_value(item);
        if (!c || !text::valid_utf8(key)) return std::nullopt;
        if (!map.add(cel::Value::string(key), std::move(*c))) return std::nullopt;
      }
      return std::move(map).build();
    }
    default:
      return std::nullopt;
  }
}

// {"record": null, "params": {}}: a block outside any screen's record.
cel::Value no_screen() {
  cel::MapBuilder map(2);
  (void)map.add(cel::Value::string("record"), cel::Value::null());
  (void)map.add(cel::Value::string("params"), cel::Value::map({}));
  return std::move(map).build();
}

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<store::SqlFilter, expr::ExprError> block_filter(
    const model::Model& model, const store::Policy& policy, const store::Caller& caller,
    std::string_view table, std::string_view text, const json::Value& variables) {
  VELMO_TRY(expr::Expr e, expr::Expr::parse(text));
  cel::Bindings context = values(caller);
  std::optional<cel::Value> screen;
  if (variables.is_object()) {
    if (auto it = variables.find("screen"); it != variables.end()) {
      screen = cel_value(*it).value_or(cel::Value::null());
    }
  }
  context.set("screen", screen ? std::move(*screen) : no_screen());

  sql::Related related = [&](std::string_view other, std::string_view alias, std::uint32_t depth) {
    return policy.read_filter(model, caller, other, alias, depth);
  };
  // The caller's read access of each table the filter names, asked once.
  std::map<std::string, std::optional<store::Access>, std::less<>> reads;
  auto access_of = [&](std::string_view other) -> const std::optional<store::Access>& {
    auto it = reads.find(other);
    if (it == reads.end()) {
      auto a = policy.access(model, caller, other, model::Op::read);
      it = reads
               .emplace(std::string(other),
                        a.ok() ? std::optional(std::move(a).value()) : std::nullopt)
               .first;
    }
    return it->second;
  };
  auto masked = [](const store::Access& access, std::string_view field) {
    return std::any_of(access.masking.begin(), access.masking.end(),
                       [&](const store::Masking& m) { return m.field == field; });
  };
  sql::Hidden hidden = [&](std::string_view other, std::string_view field) {
    const std::optional<store::Access>& access = access_of(other);
    if (!access) return true;
    if (lists(access->hidden, field)) return true;
    // The read applies a block filter over the masked rows of its own table;
    // through a relation nothing would mask it.
    return other != table && masked(*access, field);
  };
  // A chain reads its table itself, with no mask over it, even its own
  // table: the caller must see both its fields on every row it reaches. Of
  // a table the caller can't read, the row filter keeps every id back.
  sql::Chain chain = [&](std::string_view other, std::string_view field) {
    const std::optional<store::Access>& access = access_of(other);
    if (!access) return field != "id";
    return lists(access->hidden, field) || masked(*access, field);
  };
  sql::Translator translator(e, model, context, std::move(related), std::move(hidden), 0,
                             std::move(chain));
  return translator.filter(table, "t");
}

Result<void, expr::ExprError> check_filter(const model::Model& model, std::string_view table,
                                           std::string_view text) {
  VELMO_TRY(expr::Expr e, expr::Expr::parse(text));
  store::Caller sample;
  sample.user = store::User{"", std::nullopt, std::nullopt};
  for (const auto& [name, role] : model.roles) sample.roles.push_back(name);
  const cel::Bindings context = values(sample);
  sql::Related every_row = [](std::string_view, std::string_view, std::uint32_t) {
    return Result<std::optional<store::SqlFilter>, expr::ExprError>(std::nullopt);
  };
  sql::Translator translator(e, model, context, std::move(every_row), {}, 0);
  VELMO_CHECK(translator.filter(table, "t"));
  return {};
}

std::vector<std::string> chain_warnings(const model::Model& model) {
  std::vector<std::string> warnings;
  for (const auto& [r1, role1] : model.roles) {
    for (const auto& [rule_table, rule] : role1.tables) {
      if (!rule.filter) continue;
      auto e = expr::Expr::parse(*rule.filter);
      if (!e.ok()) continue;
      std::vector<std::pair<std::string, std::string>> links;
      sql::chains::walk(e->root(), links);
      for (const auto& [t, f] : links) {
        for (const auto& [r2, role2] : model.roles) {
          if (role2.admin || role2.scripts_only || role2.tables.empty()) continue;
          const model::TableRule* rule2 = role2.tables.find(t);
          if (!rule2) rule2 = role2.tables.find("*");
          if (!rule2) continue;
          if (lists(rule2->fields.read_only, f) || lists(rule2->fields.hidden, f)) continue;
          const auto& ops = rule2->ops;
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

namespace velmo_core::permissions::sql::chains {

void walk(const cel::Node& node, std::vector<std::pair<std::string, std::string>>& links) {
  const cel::Node* e = &node;
  while (e->kind == cel::NodeKind::select) e = &e->operand();
  if (e->kind == cel::NodeKind::call) {
    const auto args = e->args();
    if (e->name == "reportsTo" && args.size() >= 4) {
      const cel::Bindings nothing;
      const cel::Value link = cel::evaluate(args[3], nothing);
      if (link.is(cel::Kind::string)) {
        const std::string_view text = link.as_string();
        if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
          links.emplace_back(std::string(text.substr(0, dot)), std::string(text.substr(dot + 1)));
        }
      }
    }
    if (const cel::Node* target = e->target()) walk(*target, links);
    for (const cel::Node& arg : args) walk(arg, links);
    return;
  }
  if (e->kind == cel::NodeKind::list) {
    for (const cel::Node& item : e->kids) walk(item, links);
  }
}

}  // namespace velmo_core::permissions::sql::chains
