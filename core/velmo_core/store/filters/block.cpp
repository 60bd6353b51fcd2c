// The filters of screen blocks and the context every filter is evaluated in.

#include <algorithm>
#include <limits>
#include <map>

#include "velmo_core/broken.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/filters/filters.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::store::filters {
namespace {

// A JSON value as CEL sees it; none for what CEL can't hold (a text that is
// not UTF-8).
std::optional<cel::Value> cel_value(const json::Value& v) {
  // Each JSON kind maps to one CEL kind, and containers recurse. One part that can't be held fails
  // the value around it as a whole, so a list never arrives with an item silently gone.
  switch (v.type()) {
    case json::Value::value_t::null:
      return cel::Value::null();
    case json::Value::value_t::boolean:
      return cel::Value::boolean(v.get<bool>());
    case json::Value::value_t::number_integer:
      return cel::Value::int_(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // An unsigned number that fits a signed 64-bit integer becomes an int, so 5 and -5 are of
      // the same CEL kind. 9223372036854775807 is still an int here, and 9223372036854775808
      // becomes a uint.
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
        // A refused entry gives up the map as a whole, like a key that is not UTF-8, instead of
        // building it without that entry.
        if (!map.add(cel::Value::string(key), std::move(*c))) return std::nullopt;
      }
      return std::move(map).build();
    }
    // What is left has no CEL counterpart, such as binary data.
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

// A missing text is kept as a null member, not left out, so `user.email` evaluates to null instead
// of to an error. `constant` then gives it as an absent NULL, which `==` treats as a value.
cel::Value text_or_null(const std::optional<std::string>& s) {
  return s ? cel::Value::string(*s) : cel::Value::null();
}

// The latest second CEL's timestamps hold: 9999-12-31T23:59:59Z.
constexpr std::uint64_t last_second = 253'402'300'799;

}  // namespace

// Without a user, `user` itself is null. A field such as `user.id` then evaluates to an error,
// which the translator turns into an undecided NULL. `now` is read once for each call, so every
// mention of it within one filter means the same second.
cel::Bindings values(const store::Caller& caller) {
  cel::Bindings context;
  if (caller.user) {
    std::vector<cel::Value> roles;
    roles.reserve(caller.roles.size());
    for (const std::string& r : caller.roles) roles.push_back(cel::Value::string(r));
    cel::MapBuilder user(4);
    const bool fresh = user.add(cel::Value::string("id"), cel::Value::string(caller.user->id)) &&
                       user.add(cel::Value::string("email"), text_or_null(caller.user->email)) &&
                       user.add(cel::Value::string("name"), text_or_null(caller.user->name)) &&
                       user.add(cel::Value::string("roles"), cel::Value::list(std::move(roles)));
    expect(fresh, "JSON is a CEL value");
    context.set("user", std::move(user).build());
  } else {
    context.set("user", cel::Value::null());
  }
  const std::uint64_t now = time::now_seconds();
  // The range is checked while the number is still unsigned, so the cast to a signed value below
  // can't change it.
  expect(now <= last_second, "now is a time");
  context.set("now", cel::Value::timestamp({static_cast<std::int64_t>(now), 0}));
  return context;
}

Result<store::SqlFilter, expr::ExprError> block_filter(
    const model::Model& model, const store::Policy& policy, const store::Caller& caller,
    std::string_view table, std::string_view text, const json::Value& variables) {
  // A text that doesn't parse is returned as an error before any access is asked for.
  VELMO_TRY(expr::Expr e, expr::Expr::parse(text));
  cel::Bindings context = values(caller);
  // There are three outcomes. Without a `screen` member this stays empty and the null record with
  // empty params stands in. A member CEL can hold is used as it is. A member it can't hold becomes
  // null, so that `screen.record` gives an error value and is undecided.
  std::optional<cel::Value> screen;
  if (variables.is_object()) {
    if (auto it = variables.find("screen"); it != variables.end()) {
      screen = cel_value(*it).value_or(cel::Value::null());
    }
  }
  context.set("screen", screen ? std::move(*screen) : no_screen());

  // The translator calls this for each relation it follows and for the table of a `reportsTo`
  // chain. The alias and depth are passed on so that the policy's own filter is written for the
  // subquery it lands in. The capture by reference holds because the translator ends with this
  // function.
  Related related = [&](std::string_view other, std::string_view alias, std::uint32_t depth) {
    return policy.read_filter(model, caller, other, alias, depth);
  };
  // The caller's read access of each table the filter names, asked once.
  std::map<std::string, std::optional<store::Access>, std::less<>> reads;
  // The returned reference stays valid while other tables are added, since a std::map doesn't move
  // its elements. A failed lookup is stored as an empty value, so it isn't repeated either.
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
  // One masking entry for the field is enough, whichever rows it concerns, because the filter is
  // translated once for all rows.
  auto masked = [](const store::Access& access, std::string_view field) {
    return std::any_of(access.masking.begin(), access.masking.end(),
                       [&](const store::Masking& m) { return m.field == field; });
  };
  // A table whose access can't be had hides every field asked about. Otherwise a hidden field is
  // refused everywhere, and a masked one just through a relation: in a filter over `orders`, a
  // masked `orders.total` passes by this rule, while a masked `customers.phone` does not.
  Hidden hidden = [&](std::string_view other, std::string_view field) {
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
  Chain chain = [&](std::string_view other, std::string_view field) {
    const std::optional<store::Access>& access = access_of(other);
    if (!access) return field != "id";
    return lists(access->hidden, field) || masked(*access, field);
  };
  // The translator keeps references to `e`, `model` and `context`, so all of them must live until
  // the translation is over. Depth starts at 0 and the outer table is read as `t`, the alias that
  // the query using this filter must give it.
  Translator translator(e, model, context, std::move(related), std::move(hidden), 0,
                        std::move(chain));
  return translator.filter(table, "t");
}

}  // namespace velmo_core::store::filters

namespace velmo_core::store::filters::chains {

// Field selections are stripped first, since a call can stand beneath them. The links are gathered
// from the expression alone, without checking that the table or field exists, and a link met twice
// is appended twice.
void walk(const cel::Node& node, std::vector<std::pair<std::string, std::string>>& links) {
  const cel::Node* e = &node;
  while (e->kind == cel::NodeKind::select) e = &e->operand();
  if (e->kind == cel::NodeKind::call) {
    const auto args = e->args();
    // The count is checked before the fourth argument is read. A call with fewer arguments adds no
    // link, but its arguments are still walked below.
    if (e->name == "reportsTo" && args.size() >= 4) {
      const cel::Bindings nothing;
      // With no bindings, a link text counts just when it can be computed from constants. One that
      // depends on `user` gives an error value, which is not a string and adds nothing.
      const cel::Value link = cel::evaluate(args[3], nothing);
      if (link.is(cel::Kind::string)) {
        const std::string_view text = link.as_string();
        // The first dot splits the text: 'people.manager' gives ("people", "manager"). A text
        // without a dot is passed over.
        if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
          links.emplace_back(std::string(text.substr(0, dot)), std::string(text.substr(dot + 1)));
        }
      }
    }
    // The call's own link is already appended, so an outer call comes before those nested in its
    // target or arguments. Operators are calls too, which is how a `reportsTo` beneath `&&` or `!`
    // is found.
    if (const cel::Node* target = e->target()) walk(*target, links);
    for (const cel::Node& arg : args) walk(arg, links);
    return;
  }
  if (e->kind == cel::NodeKind::list) {
    for (const cel::Node& item : e->kids) walk(item, links);
  }
}

}  // namespace velmo_core::store::filters::chains
