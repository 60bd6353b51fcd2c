/*
 * Walks a parsed filter and turns it into one SQL expression with bound values. `filter` starts at
 * the root and `part` recurses: a subtree without `record` is evaluated at once, a field path goes
 * to `column`, and an operator or function goes to `call`, which translates its operands through
 * `part` again. Kinds are checked on the way up, so a mismatch is refused during translation with
 * the offset of the node concerned. The related filters and field checks given to the constructor
 * are consulted wherever a path or a chain reaches a table.
 */
#include "velmo_core/store/filters/filters.hpp"

#include <algorithm>

#include "velmo_core/cel/program.hpp"
#include "velmo_core/model/model.hpp"

namespace velmo_core::store::filters {
namespace {

using expr::ExprError;
using FieldKind = model::FieldType::Kind;

// What a path may name of the model: a field's kind, whether a choice holds
// several values, and the table a relation links to.
struct FieldInfo {
  FieldKind kind;
  bool multiple = false;
  std::string related;
};

// An unknown table and an unknown field give the same empty result. `related` is filled for
// relations alone, and `multiple` can be true just for a choice.
std::optional<FieldInfo> field_info(const model::Model& model, std::string_view table,
                                    std::string_view field) {
  const model::Table* t = model.data.tables.find(table);
  if (!t) return std::nullopt;
  const model::Field* f = t->fields.find(field);
  if (!f) return std::nullopt;
  FieldInfo info{f->type.kind()};
  if (const auto* choice = f->type.as<model::FieldType::Choice>()) info.multiple = choice->multiple;
  if (const auto* relation = f->type.as<model::FieldType::Relation>())
    info.related = relation->table;
  return info;
}

// Absent and undecided both count. The operators that use this yield NULL for a NULL operand in at
// least some cases, so their result has to be marked undecided even where the operand was merely
// an empty field.
bool nullable(const Part& p) {
  return p.nulls != Nulls::never;
}
Nulls undecided_if(bool any) {
  return any ? Nulls::undecided : Nulls::never;
}
bool null_or_error(Kind k) {
  return k == Kind::null || k == Kind::error;
}
std::string ticked(std::string_view name) {
  return "`" + std::string(name) + "`";
}

constexpr std::string_view unsupported_tail =
    "` is not supported in filters: use comparisons, `&&`, `||`, `!`, `in`, `startsWith`, "
    "`endsWith`, `contains`, `size`, `reportsTo`";

}  // namespace

// ---- Translator ----

Translator::Translator(const expr::Expr& expr, const model::Model& model,
                       const cel::Activation& context, Related related, Hidden hidden,
                       std::uint32_t depth, Chain chain)
    : expr_(expr),
      model_(model),
      context_(context),
      related_(std::move(related)),
      hidden_(std::move(hidden)),
      depth_(depth),
      chain_(std::move(chain)) {}

ExprError Translator::error(const cel::Node& e, std::string message) const {
  return ExprError{std::move(message), e.offset};
}

Result<store::SqlFilter, ExprError> Translator::filter(std::string_view table,
                                                       std::string_view alias) const {
  const cel::Node& root = expr_.root();
  VELMO_TRY(Part p, part(root, table, alias));
  // A constant null or a failed value is let through although it isn't boolean: its SQL is NULL,
  // which selects no row. A bare `record.name` is refused here as text.
  if (p.kind != Kind::boolean && !null_or_error(p.kind)) {
    return err(error(root, "a filter is true or false, not " + std::string(word(p.kind))));
  }
  return store::SqlFilter{std::move(p.sql), std::move(p.params)};
}

Result<Part, ExprError> Translator::constant_part(const cel::Node& e) const {
  const cel::Value value = cel::evaluate(e, context_);
  // A failed evaluation, such as `user.id` when `user` is null, is not reported. It becomes an
  // undecided NULL, and comparisons with it stay undecided through `guarded`.
  if (value.is_error()) return Part::make("NULL", Kind::error, Nulls::undecided);
  auto p = constant(value);
  if (!p.ok()) return err(error(e, std::move(p).error()));
  return std::move(p).value();
}

Result<Part, ExprError> Translator::part(const cel::Node& e, std::string_view table,
                                         std::string_view alias) const {
  // This test comes first, so the restrictions below concern just expressions that touch the row.
  // Arithmetic on `now` alone, for example, is computed by CEL and bound as a value, while
  // arithmetic on a field is refused in `call`.
  if (!uses_record(e)) return constant_part(e);
  switch (e.kind) {
    case cel::NodeKind::comprehension:
      return err(error(e,
                       "macros over a record (`exists`, `all`, `map`, `filter`) are not supported "
                       "in filters: use `in`"));
    case cel::NodeKind::ident:
      return err(error(e, "`record` is a record: name one of its fields, `record.<field>`"));
    case cel::NodeKind::select: {
      if (e.test_only) {
        return err(error(e, "`has()` is not supported in filters: use `record.field != null`"));
      }
      std::vector<std::string> path;
      const cel::Node* at = &e;
      // The tree holds the last name outermost, so `record.customer.city` is collected as city,
      // customer and reversed below into the order in which relations are followed.
      while (at->kind == cel::NodeKind::select) {
        path.push_back(at->name);
        at = &at->operand();
      }
      // The innermost operand can be something else that contains the record, such as the result
      // of a call. That is no column.
      if (!cel::is_ident(*at, "record")) {
        return err(error(e, "only `record.<field>` is a field here"));
      }
      std::reverse(path.begin(), path.end());
      // Counting goes on from the translator's own depth, so a filter reached through another
      // table's filter doesn't start again at 0.
      return column(e, table, alias, path, depth_);
    }
    case cel::NodeKind::call:
      return call(e, table, alias);
    default:
      return err(error(e, "this is not supported in filters"));
  }
}

Result<Part, ExprError> Translator::call(const cel::Node& e, std::string_view table,
                                         std::string_view alias) const {
  const std::string& fn = e.name;
  const auto args = e.args();
  auto first = [&]() -> Result<Part, ExprError> {
    if (args.empty()) return err(error(e, "an argument is missing"));
    return part(args[0], table, alias);
  };
  // The left operand is translated first, so when both are wrong the error names the left one.
  auto pair = [&]() -> Result<std::pair<Part, Part>, ExprError> {
    if (args.size() < 2) return err(error(e, "an argument is missing"));
    VELMO_TRY(Part a, part(args[0], table, alias));
    VELMO_TRY(Part b, part(args[1], table, alias));
    return std::pair<Part, Part>(std::move(a), std::move(b));
  };
  auto expect_kind = [&](std::string_view name, Kind kind,
                         const Part& operand) -> Result<void, ExprError> {
    // Null and failed operands fit every expected kind, because their SQL is NULL and the operator
    // deals with it.
    if (operand.kind == kind || null_or_error(operand.kind)) return {};
    return err(error(e, std::string(name) + " takes " + std::string(word(kind)) + ", not " +
                            std::string(word(operand.kind))));
  };

  if (fn == "!_") {
    VELMO_TRY(Part a, first());
    VELMO_CHECK(expect_kind("`!`", Kind::boolean, a));
    // NOT NULL is NULL in SQL. On a row whose checkbox is empty, `!record.done` is therefore
    // undecided and the row is not reached.
    return join("(NOT {})", {&a}, Kind::boolean, undecided_if(nullable(a)));
  }
  if (fn == "-_" || fn == "_+_" || fn == "_-_" || fn == "_*_" || fn == "_/_" || fn == "_%_") {
    return err(error(
        e, "arithmetic on fields is not supported in filters: compare the fields with values"));
  }
  if (fn == "_&&_" || fn == "_||_") {
    VELMO_TRY(auto ab, pair());
    auto& [a, b] = ab;
    VELMO_CHECK(expect_kind("`&&` and `||`", Kind::boolean, a));
    VELMO_CHECK(expect_kind("`&&` and `||`", Kind::boolean, b));
    // SQL's three-valued logic applies: `0 AND NULL` is 0 and `1 OR NULL` is 1, while `1 AND NULL`
    // stays NULL. The result is marked undecided as soon as either side can be NULL.
    return join(fn == "_&&_" ? "({} AND {})" : "({} OR {})", {&a, &b}, Kind::boolean,
                undecided_if(nullable(a) || nullable(b)));
  }
  if (fn == "_==_" || fn == "_!=_") {
    VELMO_TRY(auto ab, pair());
    auto& [a, b] = ab;
    auto valued = [](Kind k) { return !null_or_error(k); };
    // Two different kinds may be equal just when one is an id and the other text or a number,
    // since a relation is compared with values such as `user.id`. A null or failed side skips this
    // check.
    if (valued(a.kind) && valued(b.kind) && a.kind != b.kind) {
      auto id_with = [](Kind x, Kind y) {
        return x == Kind::id && (y == Kind::text || y == Kind::number);
      };
      if (!id_with(a.kind, b.kind) && !id_with(b.kind, a.kind)) {
        return err(
            error(e, std::string(word(a.kind)) + " can't equal " + std::string(word(b.kind))));
      }
    }
    auto listy = [](Kind k) { return k == Kind::choices || k == Kind::list; };
    // Two lists of the same kind, or a list and null, get past the check above and are refused
    // here.
    if (listy(a.kind) || listy(b.kind)) return err(error(e, "lists are compared with `in`"));
    // IS and IS NOT treat NULL as a value and always answer 0 or 1. `record.name == null` holds on
    // an empty name, and so does `record.name != 'a'`, which SQL's `<>` would leave NULL.
    Part q =
        join(fn == "_==_" ? "({} IS {})" : "({} IS NOT {})", {&a, &b}, Kind::boolean, Nulls::never);
    const Part* operands[] = {&a, &b};
    // An operand that is undecided takes back the definite answer of IS. Without this, a related
    // row kept back by its filter would satisfy `!= 'a'`.
    return guarded(operands, std::move(q));
  }
  if (fn == "_<_" || fn == "_<=_" || fn == "_>_" || fn == "_>=_") {
    VELMO_TRY(auto ab, pair());
    auto& [a, b] = ab;
    if (!ordered(a.kind, b.kind)) {
      return err(error(
          e, std::string(word(a.kind)) + " and " + std::string(word(b.kind)) + " don't compare"));
    }
    // The operator sits between the two underscores: `_<=_` has 4 characters, and the 2 from
    // position 1 are `<=`.
    const std::string op = fn.substr(1, fn.size() - 2);
    return join("({} " + op + " {})", {&a, &b}, Kind::boolean,
                undecided_if(nullable(a) || nullable(b)));
  }
  if (fn == "@in") {
    VELMO_TRY(auto ab, pair());
    auto& [a, b] = ab;
    // Just the searched value is guarded here. Each case below deals with the list side itself.
    const Part* operands[] = {&a};
    switch (b.kind) {
      case Kind::null:
      case Kind::error:
        return Part::make("NULL", Kind::error, Nulls::undecided);
      // A multiple choice is searched as a JSON array. If the field is NULL the answer is
      // undecided instead of false, so negating the test doesn't reach that row.
      case Kind::choices: {
        VELMO_CHECK(expect_kind("`in` a choice field", Kind::text, a));
        // b's SQL stands twice; its parameters are bound at both places.
        Part q = join(
            "(CASE WHEN {} IS NULL THEN NULL ELSE EXISTS (SELECT 1 FROM json_each({}) "
            "WHERE value IS {}) END)",
            {&b, &b, &a}, Kind::boolean, Nulls::undecided);
        return guarded(operands, std::move(q));
      }
      case Kind::list: {
        if (a.kind == Kind::choices || a.kind == Kind::list) {
          return err(error(e, "a list isn't in a list"));
        }
        // An empty list has no SQL to put between the brackets. `x IS NULL AND 0` is 0 for each
        // row, yet still contains the operand, so its `?` marks and values stay paired. In the
        // other form, coalesce turns the NULL of an empty field into 0: `!(record.name in ['a'])`
        // holds for a row without a name, unless the operand is undecided.
        Part q = b.sql.empty()
                     ? join("({} IS NULL AND 0)", {&a}, Kind::boolean, Nulls::never)
                     : join("coalesce(({} IN ({})), 0)", {&a, &b}, Kind::boolean, Nulls::never);
        return guarded(operands, std::move(q));
      }
      default:
        return err(error(e, "`in` takes a list, not " + std::string(word(b.kind))));
    }
  }
  if (fn == "size") {
    Part a;
    // `record.name.size()` carries its operand as the target, `size(record.name)` as the first
    // argument.
    if (e.target()) {
      VELMO_TRY(Part t, part(*e.target(), table, alias));
      a = std::move(t);
    } else {
      VELMO_TRY(Part t, first());
      a = std::move(t);
    }
    const Nulls n = undecided_if(nullable(a));
    // Text is measured in characters and a multiple choice in chosen values. An empty field gives
    // NULL, not 0.
    if (a.kind == Kind::text) return join("length({})", {&a}, Kind::number, n);
    if (a.kind == Kind::choices) return join("json_array_length({})", {&a}, Kind::number, n);
    return err(error(e, "`size` takes text or a choice field, not " + std::string(word(a.kind))));
  }
  if (fn == "startsWith" || fn == "endsWith" || fn == "contains") {
    if (!e.target()) {
      return err(error(e, ticked(fn) + " is called on text: `record.name." + fn + "('a')`"));
    }
    VELMO_TRY(Part a, part(*e.target(), table, alias));
    VELMO_TRY(Part b, first());
    VELMO_CHECK(expect_kind(ticked(fn), Kind::text, a));
    VELMO_CHECK(expect_kind(ticked(fn), Kind::text, b));
    // Each template below names its operands as often as it needs them, and `join` binds their
    // values again at each place.
    const Nulls n = undecided_if(nullable(a) || nullable(b));
    if (fn == "startsWith") {
      // 'abc' starts with 'ab' because its first 2 characters equal it. Comparing a cut-out piece,
      // unlike LIKE, gives `%` and `_` in the prefix no special meaning.
      return join("(substr({}, 1, length({})) = {})", {&a, &b, &b}, Kind::boolean, n);
    }
    // The negative start counts from the end: for 'abc' and 'bc', substr('abc', -2) is 'bc'. A
    // suffix of length 0 needs its own branch, because a start of -0 would return the text from
    // its beginning and 'abc' would be compared with nothing.
    if (fn == "endsWith") {
      return join(
          "(CASE WHEN length({}) = 0 THEN {} IS NOT NULL ELSE substr({}, -length({})) = {} END)",
          {&b, &a, &a, &b, &b}, Kind::boolean, n);
    }
    // instr gives the position of the first match counted from 1, and 0 when there is none.
    return join("(instr({}, {}) > 0)", {&a, &b}, Kind::boolean, n);
  }
  if (fn == "reportsTo") return reports_to(e, table, alias);
  if (fn == "_?_:_") {
    return err(error(e, "`? :` is not supported in filters: write `(a && b) || (!a && c)`"));
  }
  if (fn == "matches") {
    return err(error(
        e, "`matches` is not supported in filters: use `startsWith`, `endsWith` or `contains`"));
  }
  return err(error(e, "`" + fn + std::string(unsupported_tail)));
}

// Consumes one name of the path per call, so the path must not be empty. The last name gives a
// column; an earlier one must be a relation and wraps the rest in a subquery.
Result<Part, ExprError> Translator::column(const cel::Node& e, std::string_view table,
                                           std::string_view alias,
                                           std::span<const std::string> path,
                                           std::uint32_t depth) const {
  const std::string& field = path[0];
  const bool last = path.size() == 1;
  // `id` is answered before the hidden check and the model lookup, so it can be named in each
  // table a path reaches.
  if (field == "id") {
    if (!last) return err(error(e, "`id` is not a relation"));
    return Part::make(std::string(alias) + "." + quote("id"), Kind::id, Nulls::never);
  }
  const std::string missing = "the table `" + std::string(table) + "` has no field `" + field + "`";
  // A hidden field gets the same message as a missing one, and is refused before the model is
  // asked, so the answer doesn't tell whether it exists.
  if (hidden_ && hidden_(table, field)) return err(error(e, missing));
  const std::optional<FieldInfo> info = field_info(model_, table, field);
  if (!info) return err(error(e, missing));
  const std::string col = std::string(alias) + "." + quote(field);
  if (last) {
    switch (info->kind) {
      case FieldKind::text:
        return Part::make(col, Kind::text, Nulls::absent);
      case FieldKind::number:
        return Part::make(col, Kind::number, Nulls::absent);
      case FieldKind::date:
        // The day as its start in UTC, comparable with times.
        return Part::make("(" + col + " || 'T00:00:00Z')", Kind::time, Nulls::absent);
      case FieldKind::datetime:
        return Part::make(col, Kind::time, Nulls::absent);
      case FieldKind::choice:
        return Part::make(col, info->multiple ? Kind::choices : Kind::text, Nulls::absent);
      case FieldKind::checkbox:
        return Part::make(col, Kind::boolean, Nulls::absent);
      // The column itself holds the related row's id, so no subquery is needed unless the path
      // goes on.
      case FieldKind::relation:
        return Part::make(col, Kind::id, Nulls::absent);
      case FieldKind::file:
      case FieldKind::signature:
        return err(error(e, "`" + field + "` holds files: filters can't look into it"));
    }
  }
  if (info->kind != FieldKind::relation) {
    return err(error(e, "`" + field + "` is not a relation: it has no `" + path[1] + "`"));
  }
  // Starting from depth 0, relations are followed at depths 0 to 3, and a fifth in a row is
  // refused. The limit also ends filters of related tables that would lead to each other without
  // end.
  if (depth >= max_depth) {
    return err(error(e, "relations are followed " + std::to_string(max_depth) + " deep at most"));
  }
  // Each level has its own alias, r1 at depth 0 and r2 below it, so that a nested subquery can
  // still name the column of the row around it.
  const std::string a2 = "r" + std::to_string(depth + 1);
  const std::string& related = info->related;
  VELMO_TRY(Part inner, column(e, related, a2, path.subspan(1), depth + 1));
  // For `record.customer.city` this gives `(SELECT r1."city" FROM main."customers" AS r1 WHERE
  // r1."id" = t."customer"`, with the bracket left open for the related filter. It is marked
  // undecided because a subquery that finds no row yields NULL.
  Part s = join("(SELECT {} FROM main." + quote(related) + " AS " + a2 + " WHERE " + a2 + "." +
                    quote("id") + " = " + col,
                {&inner}, inner.kind, Nulls::undecided);
  if (related_) {
    VELMO_TRY(std::optional<store::SqlFilter> f, related_(related, a2, depth + 1));
    if (f) {
      // The brackets keep an OR inside the related filter from loosening the join on the id. The
      // filter's SQL comes after all that the subquery already holds, so its values are appended
      // last as well.
      s.sql += " AND (" + f->sql + ")";
      s.params.insert(s.params.end(), f->params.begin(), f->params.end());
    }
  }
  s.sql += ")";
  return s;
}

// Answers whether the person stands below the start in a chain of managers. The result is always 0
// or 1: the final coalesce turns the NULL of an empty person into 0.
Result<Part, ExprError> Translator::reports_to(const cel::Node& e, std::string_view table,
                                               std::string_view alias) const {
  const auto args = e.args();
  if (e.target() || args.size() != 4) {
    return err(error(e,
                     "`reportsTo` takes the person, who the chain starts from, and where the "
                     "chain is: `reportsTo(record.employee, user.id, 'people.id', "
                     "'people.manager')`"));
  }
  VELMO_TRY(Part person, part(args[0], table, alias));
  switch (person.kind) {
    case Kind::text:
    case Kind::number:
    case Kind::id:
    case Kind::null:
    case Kind::error:
      break;
    default:
      return err(error(e, "`reportsTo`'s person is an id, not " + std::string(word(person.kind))));
  }
  // The whole chain is computed from its start, so the start has to be a single value known before
  // any row is read. As it doesn't use the record, the `part` call below always evaluates it as a
  // constant.
  if (uses_record(args[1])) {
    return err(
        error(e, "`reportsTo` starts from someone, `user.id`: not from a field of the record"));
  }
  VELMO_TRY(Part start, part(args[1], table, alias));
  // Both links are checked before a null start returns early, so a wrong table or field is
  // reported even when there is no user.
  VELMO_TRY(auto link_id, chain_link(args[2]));
  VELMO_TRY(auto link_manager, chain_link(args[3]));
  if (link_id.first != link_manager.first) {
    return err(error(e, "`reportsTo`'s person and manager are fields of one table"));
  }
  // Nobody reports to a person who can't be determined.
  if (null_or_error(start.kind)) return Part::make("0", Kind::boolean, Nulls::never);
  // One value stands where the chain starts; anything else (a list constant
  // would break the statement) is no person.
  if (start.kind != Kind::text && start.kind != Kind::number) {
    return err(error(e, "`reportsTo` starts from someone, `user.id`: not from " +
                            std::string(word(start.kind))));
  }
  // If Bob's manager is Ann and Cy's is Bob, a start of Ann first finds Bob, then Cy through Bob,
  // and both report to her. The last condition of the query removes the start itself, which a
  // cycle of managers could bring back into the chain.
  const std::string i = quote(link_id.second), t = "main." + quote(link_id.first),
                    m = quote(link_manager.second);
  // A caller's own chain runs through the rows of the table it may read,
  // where it starts and at every step.
  Part rows = Part::make("", Kind::boolean, Nulls::never);
  // Both halves of the recursive query read the table as `velmo_link`, so one filter written for
  // that alias fits both. Without a chain rule the piece stays empty and adds nothing to either
  // half.
  if (chain_ && related_) {
    VELMO_TRY(std::optional<store::SqlFilter> f, related_(link_id.first, "velmo_link", depth_ + 1));
    if (f) rows = Part{" AND (" + f->sql + ")", std::move(f->params), Kind::boolean, Nulls::never};
  }
  // Everyone whose manager is start, then everyone whose manager is in the
  // chain; UNION drops repeats, so a cycle of managers ends.
  return join("coalesce(({} IN (WITH RECURSIVE velmo_chain(id) AS (SELECT velmo_link." + i +
                  " FROM " + t + " AS velmo_link WHERE velmo_link." + m +
                  " = {}{} UNION SELECT velmo_link." + i + " FROM " + t +
                  " AS velmo_link JOIN velmo_chain ON velmo_link." + m +
                  " = velmo_chain.id{}) SELECT id FROM velmo_chain WHERE id IS NOT {})), 0)",
              {&person, &start, &rows, &rows, &start}, Kind::boolean, Nulls::never);
}

Result<std::pair<std::string, std::string>, ExprError> Translator::chain_link(
    const cel::Node& e) const {
  const cel::Value value = cel::evaluate(e, context_);
  // The view points into `value`, which must outlive it; the names are copied into strings below.
  const std::string_view text = value.is(cel::Kind::string) ? value.as_string() : "";
  const std::size_t dot = text.find('.');
  if (!value.is(cel::Kind::string) || dot == std::string_view::npos) {
    return err(error(e, "`reportsTo`'s chain is two texts, `'people.id'` and `'people.manager'`"));
  }
  // The first dot splits the text, so a later dot belongs to the field name.
  std::string link_table(text.substr(0, dot)), field(text.substr(dot + 1));
  if (!model_.data.tables.contains(link_table)) {
    return err(error(e, "no table `" + link_table + "` for `reportsTo`"));
  }
  // `id` need not be in the model and skips the hidden check, but the chain rule is still asked
  // about it, as it may refuse it. All refusals share one message, so a field kept from the caller
  // reads like a missing one.
  if ((field != "id" &&
       (!field_info(model_, link_table, field) || (hidden_ && hidden_(link_table, field)))) ||
      (chain_ && chain_(link_table, field))) {
    return err(error(e, "the table `" + link_table + "` has no field `" + field + "`"));
  }
  return std::pair<std::string, std::string>(std::move(link_table), std::move(field));
}

}  // namespace velmo_core::store::filters
