/*
 * Builds the pieces of SQL that the translator assembles into a filter. Each piece carries its
 * text, its bound values, its kind and whether it can be NULL, and `join` keeps text and values in
 * step by appending both in the order of the template's marks. `guarded` is layered on `join` to
 * keep undecided operands undecided. `uses_record` separates what must become SQL from what can be
 * evaluated at once, and `constant` turns the evaluated value into a piece.
 */
#include "velmo_core/store/filters/filters.hpp"

#include <algorithm>
#include <limits>

#include "velmo_core/broken.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::store::filters {
namespace {

// Both kinds stand for SQL NULL, so checks on operand kinds let them pass.
bool null_or_error(Kind k) {
  return k == Kind::null || k == Kind::error;
}

}  // namespace

std::string_view word(Kind kind) {
  switch (kind) {
    case Kind::text:
      return "text";
    case Kind::number:
      return "a number";
    case Kind::boolean:
      return "a boolean";
    case Kind::time:
      return "a time";
    case Kind::choices:
      return "a list";
    case Kind::list:
      return "a list";
    case Kind::id:
      return "an id";
    case Kind::null:
      return "null";
    case Kind::error:
      return "an error";
  }
  // Reached just by a value outside the enumeration.
  return "an error";
}

bool ordered(Kind a, Kind b) {
  auto orderable = [](Kind k) {
    return k == Kind::text || k == Kind::number || k == Kind::time || k == Kind::id ||
           k == Kind::null || k == Kind::error;
  };
  // This comes before the null rule, so a boolean or a list is refused even against null.
  if (!orderable(a) || !orderable(b)) return false;
  if (null_or_error(a) || null_or_error(b) || a == b) return true;
  // An id may be compared with text or a number: id with number is allowed, text with number and
  // id with time are not.
  auto id_with_value = [](Kind x, Kind y) {
    return x == Kind::id && (y == Kind::text || y == Kind::number);
  };
  return id_with_value(a, b) || id_with_value(b, a);
}

Part Part::make(std::string text, Kind kind, Nulls nulls) {
  return Part{std::move(text), {}, kind, nulls};
}

// The value is bound and never written into the SQL. As the piece is marked as never NULL, the
// value must not be a null.
Part Part::param(SqlValue value, Kind kind) {
  Part p{"?", {}, kind, Nulls::never};
  p.params.push_back(std::move(value));
  return p;
}

// Joining `a = ?` and `b = ?` with "({} AND {})" gives `(a = ? AND b = ?)` and both values in that
// order. Marks are looked for in the template alone, so a "{}" inside a part's SQL stays as it is.
// A part listed twice has its values appended twice, as its `?` marks also stand twice.
Part join(std::string_view tmpl, std::span<const Part* const> parts, Kind kind, Nulls nulls) {
  Part out{std::string(), {}, kind, nulls};
  std::size_t next = 0, size = tmpl.size();
  for (const Part* p : parts) size += p->sql.size();
  out.sql.reserve(size);
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      expect(next < parts.size(), "a template has a part for each mark");
      const Part& p = *parts[next++];
      out.sql += p.sql;
      out.params.insert(out.params.end(), p.params.begin(), p.params.end());
      ++i;
    } else {
      out.sql += tmpl[i];
    }
  }
  expect(next == parts.size(), "a template has a mark for each part");
  return out;
}

Part join(std::string_view tmpl, std::initializer_list<const Part*> parts, Kind kind, Nulls nulls) {
  return join(tmpl, std::span<const Part* const>(parts.begin(), parts.size()), kind, nulls);
}

// With an undecided `a` the result reads `(CASE WHEN a IS NULL THEN NULL ELSE inner END)`. An
// undecided operand's SQL is repeated in the condition, and its values are bound again ahead of
// those of `inner`.
Part guarded(std::span<const Part* const> operands, Part inner) {
  std::vector<const Part*> parts;
  std::string condition;
  for (const Part* p : operands) {
    if (p->nulls != Nulls::undecided) continue;
    if (!parts.empty()) condition += " OR ";
    condition += "{} IS NULL";
    parts.push_back(p);
  }
  // With no undecided operand `inner` keeps its own NULL marking.
  if (parts.empty()) return inner;
  parts.push_back(&inner);
  const Kind kind = inner.kind;
  return join("(CASE WHEN " + condition + " THEN NULL ELSE {} END)", parts, kind, Nulls::undecided);
}

Result<Part, std::string> constant(const cel::Value& value) {
  switch (value.kind()) {
    case cel::Kind::int_:
      return Part::param(value.as_int(), Kind::number);
    case cel::Kind::uint:
      // SQLite integers are signed and 64 bits wide, so a larger value is refused here instead of
      // wrapping to a negative one in the cast.
      if (value.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return err(std::string("a number too large"));
      }
      return Part::param(static_cast<std::int64_t>(value.as_uint()), Kind::number);
    case cel::Kind::double_:
      return Part::param(value.as_double(), Kind::number);
    case cel::Kind::string:
      return Part::param(std::string(value.as_string()), Kind::text);
    case cel::Kind::boolean:
      return Part::make(value.as_bool() ? "1" : "0", Kind::boolean, Nulls::never);
    case cel::Kind::timestamp:
      // Whole seconds are bound, so a fraction of a second is dropped.
      return Part::param(time::format_utc(value.as_instant().seconds), Kind::time);
    case cel::Kind::null:
      return Part::make("NULL", Kind::null, Nulls::absent);
    // The items are joined without brackets: [1, 2] gives `?, ?` with two values. An empty list
    // gives empty SQL, which the translation of `in` tests for.
    case cel::Kind::list: {
      std::vector<Part> items;
      std::string tmpl;
      for (const cel::Value& item : value.as_list()) {
        if (item.is(cel::Kind::list))
          return err(std::string("a list for `in` holds values, not lists"));
        // SQL's IN never matches a NULL item, not even for a NULL operand.
        if (item.is_null())
          return err(std::string("a list for `in` can't hold null: use `== null`"));
        VELMO_TRY(Part p, constant(item));
        if (!items.empty()) tmpl += ", ";
        tmpl += "{}";
        items.push_back(std::move(p));
      }
      // The pointers are taken after the last item is added, because a growing vector moves its
      // items.
      std::vector<const Part*> parts;
      for (const Part& p : items) parts.push_back(&p);
      return join(tmpl, parts, Kind::list, Nulls::never);
    }
    default:
      return err(cel::debug(value) + " can't be compared with a field");
  }
}

std::string quote(std::string_view name) {
  return text::sql_name(name);
}

Part clone(const Part& part) {
  return part;
}

bool uses_record(const cel::Node& e) {
  switch (e.kind) {
    case cel::NodeKind::ident:
      return e.name == "record";
    case cel::NodeKind::select:
      // The selected name doesn't count, just what it is selected from: `user.record` doesn't use
      // the record.
      return uses_record(e.operand());
    case cel::NodeKind::call:
    case cel::NodeKind::comprehension:
    case cel::NodeKind::list:
    case cel::NodeKind::map:
      for (const cel::Node& kid : e.kids) {
        if (uses_record(kid)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace velmo_core::store::filters
