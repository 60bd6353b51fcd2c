/*
 * Walks a model once and collects its semantic problems, each a JSON Pointer path with a message,
 * instead of stopping at the first. The walk goes from the app through tables, roles, access and
 * scripts to screens, and its helpers record a problem themselves, so a caller only uses their
 * result to decide whether dependent checks still make sense. CEL texts go through one function
 * that keeps their compiled form, while the names a text may use come from a scope built for the
 * spot where it stands. The problem list is shared by the whole walk and is moved out at its end.
 */
#include "velmo_core/model/check.hpp"

#include <algorithm>
#include <utility>

#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/permissions/checks.hpp"

namespace velmo_core::model::check {
namespace {

// The names a flow's run gives itself; nothing the app names may take them.
constexpr std::string_view run_variables[] = {"input", "record", "old",  "request",
                                              "event", "now",    "user", "error"};

// Lists the names in the map's own order, as in "orders, customers". An empty map gives an empty
// text, so a message built on it ends right after its introduction.
template <class T>
std::string joined(const Map<T>& map) {
  std::string out;
  for (const auto& [name, item] : map) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The field's type name as messages and the allowed lists write it.
std::string_view type_name(const Field* f) {
  // Null is how Checker::field reports the built-in `id`, which has no Field to ask for a type.
  return f == nullptr ? std::string_view("id") : f->type.name();
}

}  // namespace

std::vector<Problem> check(const Model& model) {
  // run() can only be called on a temporary or moved Checker, because it gives its problem list
  // away. One Checker therefore serves one walk.
  return Checker(model).run();
}

std::string pointer(std::string_view base, std::string_view key) {
  // The same token as flows::pointer gives, built in one allocation: every
  // value the walk looks at gets a path, most of them never shown.
  std::string out;
  // Exact unless the key needs escaping, where each "~" or "/" takes one character more:
  // "/data/tables" with "a/b" reserves 16 and gives the 17 characters of "/data/tables/a~1b". The
  // string then simply grows.
  out.reserve(base.size() + 1 + key.size());
  out += base;
  out += '/';
  json::append_pointer_token(out, key);
  return out;
}

Scope Checker::scope_of(const Place& place) {
  Scope s;
  s.record = place.record.has_value();
  s.record_table = place.record;
  // Set even when the screen has no parameters, unlike in the scopes for navigation and role
  // filters, which leave it unset.
  s.screen.emplace(place.screen.begin(), place.screen.end());
  s.screen_record = place.screen_record;
  s.user = true;
  s.now = true;
  return s;
}

void Checker::problem(std::string path, std::string message) {
  problems_.emplace_back(std::move(path), std::move(message));
}

// The comparison is exact and case-sensitive: `input` is refused, `Input` passes.
bool Checker::not_reserved(std::string_view path, std::string_view name) {
  if (std::find(std::begin(run_variables), std::end(run_variables), name) ==
      std::end(run_variables)) {
    return true;
  }
  problem(std::string(path), std::string("`").append(name).append(
                                 "` is one of the run's variables: choose another name"));
  return false;
}

std::optional<std::size_t> Checker::table_exists(std::string_view path, std::string_view table) {
  // The first table has position 0, so callers must test the optional and not the number in it.
  if (auto i = model_.data.tables.position(table)) return i;
  problem(std::string(path), std::string("no table `").append(table) +
                                 "` in data.tables: the tables are " + joined(model_.data.tables));
  return std::nullopt;
}

bool Checker::screen_exists(std::string_view path, std::string_view screen) {
  if (model_.screens.contains(screen)) return true;
  problem(std::string(path), std::string("no screen `").append(screen) + "`: the screens are " +
                                 joined(model_.screens));
  return false;
}

std::optional<std::string_view> Checker::screen_record(std::string_view path, std::string_view kind,
                                                       std::optional<std::string_view> table) {
  if (table) return table;
  problem(std::string(path), std::string("a `").append(kind) +
                                 "` block shows the screen's record: give the screen `record`");
  return std::nullopt;
}

// The result has two levels: an empty optional means the field is missing and was reported, while
// a null pointer inside a filled one means `id`. Testing the pointer alone would confuse the two.
// An unknown table is reported here as a missing field.
std::optional<const Field*> Checker::field(std::string_view path, std::string_view table,
                                           std::string_view field) {
  // Answered before the table is looked up, so `id` passes even for a table that does not exist.
  if (field == "id") return nullptr;
  if (const Table* t = model_.data.tables.find(table)) {
    if (const Field* f = t->fields.find(field)) return f;
  }
  problem(std::string(path), std::string("the table `").append(table) +
                                 std::string("` has no field `").append(field) + "`");
  return std::nullopt;
}

void Checker::typed_field(std::string_view path, std::string_view table, std::string_view field,
                          std::span<const std::string_view> allowed) {
  const std::optional<const Field*> found = this->field(path, table, field);
  // The missing field already has its problem; a second one about its type would add nothing.
  if (!found) return;
  const std::string_view type = type_name(*found);
  if (std::find(allowed.begin(), allowed.end(), type) != allowed.end()) return;
  std::string names;
  for (std::string_view a : allowed) {
    if (!names.empty()) names += " or ";
    names += a;
  }
  problem(std::string(path), std::string("`").append(field) + std::string("` is a ").append(type) +
                                 " field: here, it must be " + names);
}

void Checker::field_values(std::string_view path, const json::Value& values, std::string_view table,
                           const Place& place) {
  if (!values.is_object()) return;
  const Scope scope = scope_of(place);
  for (const auto& [name, v] : values.items()) {
    const std::string p = pointer(path, name);
    // The result is ignored on purpose: the value's expression can be checked even when the field
    // name is wrong, so one entry may give two problems.
    field(p, table, name);
    if (v.is_string()) expr(p, v.get_ref<const std::string&>(), scope);
  }
}

void Checker::value(std::string_view path, const json::Value& value, std::string_view table,
                    const Place& place) {
  if (!value.is_object()) return;
  if (auto it = value.find("field"); it != value.end() && it->is_string()) {
    field(pointer(path, "field"), table, it->get_ref<const std::string&>());
  }
  if (auto it = value.find("value"); it != value.end() && it->is_string()) {
    Scope scope = scope_of(place);
    // The expression sees a row of `table` as its record, not the record of the surrounding place.
    // When the table is missing there is no record to name, so both members are cleared together.
    scope.record = model_.data.tables.contains(table);
    scope.record_table = scope.record ? std::optional<std::string_view>(table) : std::nullopt;
    expr(pointer(path, "value"), it->get_ref<const std::string&>(), scope);
  }
}

void Checker::expr(std::string_view path, std::string_view source, const Scope& scope) {
  // An app writes the same few texts in many places (`record.id`,
  // `=input.id`): each is compiled once per check; only its scope changes.
  auto it = compiled_.find(source);
  if (it == compiled_.end()) {
    // A failed parse is kept as well, so a bad text used in three places is parsed once but
    // reported at each of the three paths. The key is a copy, as `source` is only a view.
    it = compiled_.emplace(std::string(source), expr::Expr::parse(source)).first;
  }
  const Result<expr::Expr, expr::ExprError>& parsed = it->second;
  if (!parsed.ok()) {
    problem(std::string(path),
            std::string("`").append(source) + "` is not valid CEL, " + parsed.error().text());
    return;
  }
  // Runs on every call, even for a text already compiled, because the same text may be fine in one
  // scope and name something unknown in another.
  for (const expr::ExprError& e : parsed->check(scope, model_.data)) {
    problem(std::string(path), std::string("in `").append(source) + "`, " + e.text());
  }
}

void Checker::user_role(std::string_view path, std::string_view role) {
  const Role* r = model_.roles.find(role);
  if (r == nullptr) {
    problem(std::string(path), std::string("no role `").append(role) + "` in roles");
  } else if (r->scripts_only) {
    problem(std::string(path),
            std::string("`").append(role).append("` is a role for scripts only"));
  }
}

namespace {

// The choice field's rules: its default among its options, each option once.
void choice(Checker& c, const std::string& fp, const FieldType::Choice& k) {
  const std::string dp = pointer(fp, "default");
  if (k.default_value) {
    const json::Value& d = *k.default_value;
    std::vector<const json::Value*> values;
    if (d.is_array() && !k.multiple) {
      // `values` stays empty here, so the list's items are not also reported one by one.
      c.problem(dp, "a list of values needs `multiple: true`");
    } else if (d.is_array()) {
      for (const json::Value& item : d) values.push_back(&item);
    } else {
      // A single value is accepted with `multiple` too, and is checked like a list of one.
      values.push_back(&d);
    }
    for (const json::Value* v : values) {
      const bool listed =
          v->is_string() && std::any_of(k.options.begin(), k.options.end(), [&](const auto& o) {
            return o.value == v->get_ref<const std::string&>();
          });
      if (!listed) c.problem(dp, json::dump(*v) + " is not one of the options' values");
    }
  }
  for (std::size_t i = 0; i < k.options.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Compares with earlier options only and stops at the first match, so each repeat gives one
      // problem: the values a, b, a, a give two, not three.
      if (k.options[j].value == k.options[i].value) {
        c.problem(pointer(fp, "options"), "the value `" + k.options[i].value + "` is given twice");
        break;
      }
    }
  }
}

}  // namespace

std::vector<Problem> Checker::run() && {
  const Model& m = model_;

  // The app and its navigation.
  screen_exists("/app/defaultScreen", m.app.default_screen);
  // Navigation stands outside any screen, so its expressions get the user and the time but neither
  // a record nor screen parameters.
  Scope signed_in;
  signed_in.user = true;
  signed_in.now = true;
  for (std::size_t i = 0; i < m.app.navigation.size(); ++i) {
    const NavItem& item = m.app.navigation[i];
    const std::string base = "/app/navigation/" + std::to_string(i);
    screen_exists(pointer(base, "screen"), item.screen);
    if (item.visible) expr(pointer(base, "visible"), *item.visible, signed_in);
  }

  // Tables and their fields.
  for (const auto& [name, table] : m.data.tables) {
    const std::string tp = pointer("/data/tables", name);
    if (table.display) field(pointer(tp, "display"), name, *table.display);
    for (const auto& [fname, f] : table.fields) {
      const std::string fp = pointer(pointer(tp, "fields"), fname);
      if (const auto* relation = f.type.as<FieldType::Relation>()) {
        table_exists(pointer(fp, "table"), relation->table);
      } else if (const auto* k = f.type.as<FieldType::Choice>()) {
        choice(*this, fp, *k);
      }
    }
  }

  // Roles and their table rules.
  for (const auto& [rname, role] : m.roles) {
    const std::string rp = pointer("/roles", rname);
    if (role.admin && role.scripts_only) problem(rp, "a role for scripts can't administer the app");
    for (const auto& [key, rule] : role.tables) {
      const std::string tp = pointer(pointer(rp, "tables"), key);
      // Must come before the table lookup, which would report `*` as a missing table. There is no
      // single table whose fields a filter or a field list could be checked against.
      if (key == "*") {
        if (rule.filter || !rule.fields.hidden.empty() || !rule.fields.read_only.empty()) {
          problem(tp, "`*` can't have a filter or field restrictions: give them table by table");
        }
        continue;
      }
      if (!table_exists(tp, key)) continue;
      // The lookup just above has found this key, so the pointer is not null.
      const Table& t = *m.data.tables.find(key);
      const std::pair<const char*, const std::vector<std::string>*> lists[] = {
          {"hidden", &rule.fields.hidden}, {"readOnly", &rule.fields.read_only}};
      for (const auto& [list, names] : lists) {
        for (std::size_t i = 0; i < names->size(); ++i) {
          const std::string& n = (*names)[i];
          // Gives paths such as "/roles/clerk/tables/orders/fields/readOnly/0". `tp` already holds
          // the escaped table name, and the parts added here need no escaping.
          const std::string p = tp + "/fields/" + list + "/" + std::to_string(i);
          // Tested before the field lookup, since no table lists `id` and the message would
          // wrongly call it missing.
          if (n == "id") {
            problem(p, "`id` can't be restricted: every record has it");
          } else if (!t.fields.contains(n)) {
            problem(p, "the table `" + key + "` has no field `" + n + "`");
          }
        }
      }
      if (rule.filter) {
        const std::string p = pointer(tp, "filter");
        Scope s;
        s.record = true;
        s.record_table = key;
        s.user = true;
        s.now = true;
        // The second check of the filter runs only if the expression check added nothing, which
        // the unchanged count shows. Otherwise one mistake could be reported twice at the same
        // path.
        const std::size_t before = problems_.size();
        expr(p, *rule.filter, s);
        if (problems_.size() == before) {
          auto sql = permissions::check_filter(m, key, *rule.filter);
          if (!sql.ok()) problem(p, "in `" + *rule.filter + "`, " + sql.error().text());
        }
      }
    }
  }

  // Access.
  if (m.access.signed_in) user_role("/access/signedIn", *m.access.signed_in);
  if (m.access.public_) user_role("/access/public", *m.access.public_);

  // Scripts.
  for (const auto& [name, script] : m.scripts) flow(name, script);

  // Screens.
  for (const auto& [id, screen] : m.screens) {
    const std::string sp = pointer("/screens", id);
    // Stays unset when the screen names no record or its table is missing, so the title and blocks
    // are then checked without one.
    std::optional<std::string_view> record;
    if (screen.record && table_exists(sp + "/record/table", screen.record->table)) {
      record = screen.record->table;
    }
    // `place` only borrows these names, so the vector has to live until the last block of the
    // screen is checked.
    const std::vector<std::string_view> params(screen.params.begin(), screen.params.end());
    Place place;
    place.screen = params;
    place.screen_record = record;
    // At the top level of a screen the current record is the screen's own; the two are separate
    // members so that they can differ further down.
    place.record = record;
    template_(pointer(sp, "title"), screen.title, scope_of(place));
    for (std::size_t i = 0; i < screen.body.size(); ++i) {
      block(sp + "/body/" + std::to_string(i), screen.body[i], place);
    }
  }

  // The move is needed: a member, unlike a local variable, would otherwise be copied on return.
  return std::move(problems_);
}

}  // namespace velmo_core::model::check
