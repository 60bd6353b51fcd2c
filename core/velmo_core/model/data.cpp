/*
 * Reads an app's data definition, its tables, fields and field types, from JSON, and answers what
 * a named field refers to. A field is read in two passes: its own members are taken directly and
 * the rest are collected, then `type` picks the kind that interprets them. Kinds, text formats and
 * delete rules are turned from names into enums by position, so each name list must keep the order
 * of its enum.
 */
#include "velmo_core/model/data.hpp"

#include <array>

namespace velmo_core::model {
namespace {
// Indexed by the enum's value. The list in `kind_index` has to stay the same in content and order,
// or a kind would be read under one name and reported under another.
constexpr std::array<std::string_view, 9> kind_names = {
    "text", "number", "date", "datetime", "choice", "checkbox", "relation", "file", "signature"};
}

// There is no range check, so `kind` must be one of the nine enumerators.
std::string_view kind_name(FieldType::Kind kind) {
  return kind_names[static_cast<std::size_t>(kind)];
}

std::string_view FieldType::name() const {
  return kind_name(kind());
}

std::optional<std::optional<std::string>> Data::field(std::string_view table,
                                                      std::string_view field) const {
  // Three answers are possible: an empty outer optional for an unknown table or field, an empty
  // inner one for a field that is no relation, and the related table's name for a relation.
  const Table* t = tables.find(table);
  if (t == nullptr) return std::nullopt;
  // `id` is answered before the declared fields are searched, so it exists in every known table
  // and is never a relation.
  if (field == "id") return std::optional<std::string>();
  const Field* f = t->fields.find(field);
  if (f == nullptr) return std::nullopt;
  if (const auto* relation = f->type.as<FieldType::Relation>()) return relation->table;
  // The inner type is spelled out because returning std::nullopt would empty the outer optional
  // and say that the field doesn't exist.
  return std::optional<std::string>();
}

}  // namespace velmo_core::model

namespace velmo_core::json {
namespace {

using model::FieldType;

// A null optional double reads as none, like every optional member.
void kind_settings(Reader& r, FieldType::Kind kind, FieldType& out) {
  // Each case fills a fresh settings struct and then stores it in `out.value`, which also fixes
  // the field's kind.
  switch (kind) {
    case FieldType::Kind::text: {
      FieldType::Text t;
      r.record("Text", Unknown::skip, optional("format", t.format),
               optional("maxLength", t.max_length), optional("default", t.default_value));
      out.value = std::move(t);
      break;
    }
    case FieldType::Kind::number: {
      FieldType::Number n;
      r.record("Number", Unknown::skip, defaulted("integer", n.integer), optional("min", n.min),
               optional("max", n.max), optional("default", n.default_value));
      out.value = n;
      break;
    }
    case FieldType::Kind::date: {
      FieldType::Date d;
      r.record("Date", Unknown::skip, optional("default", d.default_value));
      out.value = std::move(d);
      break;
    }
    case FieldType::Kind::datetime: {
      FieldType::Datetime d;
      r.record("Datetime", Unknown::skip, optional("default", d.default_value));
      out.value = std::move(d);
      break;
    }
    case FieldType::Kind::choice: {
      FieldType::Choice c;
      r.record("Choice", Unknown::skip, required("options", c.options),
               defaulted("multiple", c.multiple), optional("default", c.default_value));
      out.value = std::move(c);
      break;
    }
    case FieldType::Kind::checkbox: {
      FieldType::Checkbox c;
      r.record("Checkbox", Unknown::skip, defaulted("default", c.default_value));
      out.value = c;
      break;
    }
    case FieldType::Kind::relation: {
      FieldType::Relation rel;
      r.record("Relation", Unknown::skip, required("table", rel.table),
               defaulted("onDelete", rel.on_delete));
      out.value = std::move(rel);
      break;
    }
    case FieldType::Kind::file: {
      FieldType::File f;
      r.record("File", Unknown::skip, defaulted("multiple", f.multiple),
               optional("maxSize", f.max_size));
      out.value = f;
      break;
    }
    case FieldType::Kind::signature:
      // A signature has no settings, but the value still has to be consumed to move the reader
      // past it.
      r.skip();
      out.value = FieldType::Signature{};
      break;
  }
}

// The index of the kind that `type` names.
std::size_t kind_index(Reader& r, const Value& type) {
  // The position found here is later cast to FieldType::Kind: "date" gives 2.
  static constexpr std::array<std::string_view, 9> names = {
      "text", "number", "date", "datetime", "choice", "checkbox", "relation", "file", "signature"};
  auto kind = read_value<std::size_t>(
      type, [](Reader& inner, std::size_t& out) { out = inner.variant(names); });
  // The name is read by a reader of its own, so its error is passed on to the outer one. `fail`
  // must not return, since the next line dereferences the result.
  if (!kind.ok()) r.fail(kind.error().message);
  return *kind;
}

}  // namespace

void Read<model::ChoiceOption>::read(Reader& r, model::ChoiceOption& out) {
  r.record("ChoiceOption", Unknown::skip, required("value", out.value),
           optional("label", out.label));
}

void Read<model::TextFormat>::read(Reader& r, model::TextFormat& out) {
  static constexpr std::array<std::string_view, 5> names = {"plain", "multiline", "email", "url",
                                                            "phone"};
  // The position in `names` becomes the enum value: "email" gives 2.
  out = static_cast<model::TextFormat>(r.variant(names));
}

void Read<model::OnDelete>::read(Reader& r, model::OnDelete& out) {
  static constexpr std::array<std::string_view, 3> names = {"restrict", "setNull", "cascade"};
  // Works by position too, so a new rule must take the same place in the list and in the enum:
  // "setNull" gives 1.
  out = static_cast<model::OnDelete>(r.variant(names));
}

// A field's label and flags are its own; every other member, `type` among
// them, belongs to its kind, which `type` chooses.
void Read<model::Field>::read(Reader& r, model::Field& out) {
  // Checked up front so that a value of another type is reported as a wrong Field.
  if (r.peek() != Token::begin_object) r.invalid_type("struct Field");
  // A flag rather than a test for an empty string, so that an empty label is accepted and only a
  // missing one fails.
  bool has_label = false;
  // Members may come in any order, so settings seen before `type` are held here until the kind is
  // known. {"label": "Age", "min": 0, "type": "number"} leaves `min` and `type`.
  Value rest = Value::object();
  r.map([&](Reader& r, const std::string& key) {
    if (key == "label") {
      out.label = r.string();
      has_label = true;
    } else if (key == "required") {
      out.required = r.boolean();
    } else if (key == "sensitive") {
      out.sensitive = r.boolean();
    } else {
      rest[key] = r.value();
    }
  });
  if (!has_label) r.fail("missing field `label`");
  auto type = rest.find("type");
  if (type == rest.end()) r.fail("missing field `type`");
  // The kind must be taken before the erase, which destroys the value that `type` points to.
  std::size_t kind = kind_index(r, *type);
  rest.erase(type);
  // What remains holds only settings: for the example above, {"min": 0} read as a number.
  auto settings = read_value<FieldType>(rest, [&](Reader& inner, FieldType& t) {
    kind_settings(inner, static_cast<FieldType::Kind>(kind), t);
  });
  if (!settings.ok()) r.fail(settings.error().message);
  out.type = std::move(*settings);
}

void Read<model::Table>::read(Reader& r, model::Table& out) {
  r.record("Table", Unknown::skip, required("label", out.label),
           optional("labelPlural", out.label_plural), optional("display", out.display),
           required("fields", out.fields));
}

void Read<model::Data>::read(Reader& r, model::Data& out) {
  r.record("Data", Unknown::skip, required("tables", out.tables));
}

}  // namespace velmo_core::json
