#pragma once
// The `data` section of a definition: the app's tables as its screens see
// them, each field a column of the SQLite table of the same name. Members the
// schema allows and these types don't hold (a table's `description` and
// `icon`, a field's `description`, a number's `format`, a file's `accept`, an
// option's `color`) stay in the model's `document`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmo_core/expr/expr.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/model/map.hpp"

namespace velmo_core::model {

enum class TextFormat { plain, multiline, email, url, phone };
enum class OnDelete { restrict, set_null, cascade };

// An option of a choice field.
struct ChoiceOption {
  std::string value;                 // stored in the database
  std::optional<std::string> label;  // the value when absent
};

// A field's kind with that kind's settings.
struct FieldType {
  enum class Kind { text, number, date, datetime, choice, checkbox, relation, file, signature };

  struct Text {
    std::optional<TextFormat> format;  // none means plain
    std::optional<std::uint64_t> max_length;
    std::optional<std::string> default_value;
  };
  struct Number {
    bool integer = false;
    std::optional<double> min, max;
    std::optional<double> default_value;
  };
  struct Date {
    std::optional<std::string> default_value;  // "today" or YYYY-MM-DD
  };
  struct Datetime {
    std::optional<std::string> default_value;  // "now"
  };
  struct Choice {
    std::vector<ChoiceOption> options;
    bool multiple = false;
    std::optional<json::Value> default_value;  // as written: a value or a list of them
  };
  struct Checkbox {
    bool default_value = false;
  };
  struct Relation {
    std::string table;
    OnDelete on_delete = OnDelete::restrict;
  };
  struct File {
    bool multiple = false;
    std::optional<std::uint64_t> max_size;  // megabytes; none means 10
  };
  struct Signature {};

  std::variant<Text, Number, Date, Datetime, Choice, Checkbox, Relation, File, Signature> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The kind's JSON name: "text", "number", ...
  std::string_view name() const;
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
};

struct Field {
  std::string label;
  bool required = false;
  bool sensitive = false;  // never read by an AI model
  FieldType type;
};

struct Table {
  std::string label;
  std::optional<std::string> label_plural;
  std::optional<std::string>
      display;        // the field naming a record; the first text field when absent
  Map<Field> fields;  // in the order forms show them
};

// The tables by name, in document order. The CEL checker sees them through
// `expr::Tables`: every table has `id`, which is no relation.
struct Data : expr::Tables {
  Map<Table> tables;

  std::optional<std::optional<std::string>> field(std::string_view table,
                                                  std::string_view field) const override;
};

// "text", "number", ... for a kind.
std::string_view kind_name(FieldType::Kind kind);

}  // namespace velmo_core::model

namespace velmo_core::json {
template <>
struct Read<model::ChoiceOption> {
  static void read(Reader& r, model::ChoiceOption& out);
};
template <>
struct Read<model::TextFormat> {
  static void read(Reader& r, model::TextFormat& out);
};
template <>
struct Read<model::OnDelete> {
  static void read(Reader& r, model::OnDelete& out);
};
template <>
struct Read<model::Field> {
  static void read(Reader& r, model::Field& out);
};
template <>
struct Read<model::Table> {
  static void read(Reader& r, model::Table& out);
};
template <>
struct Read<model::Data> {
  static void read(Reader& r, model::Data& out);
};
}  // namespace velmo_core::json
