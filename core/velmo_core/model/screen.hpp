#pragma once
// The `screens` section, as little of it as the program itself reads: a
// screen's title, the table of the record it shows, its parameters' names and
// its blocks, kept as written. Everything else of a screen, and the whole
// `theme`, is found in the model's `document`.

#include <optional>
#include <string>
#include <vector>

#include "velmo_core/json/reader.hpp"

namespace velmo_core::model {

struct ScreenRecord {
  std::string table;
};

struct Screen {
  std::string title;  // may hold `{{ expression }}` templates
  std::optional<ScreenRecord> record;
  std::vector<std::string> params;  // the parameters' names, in document order
  std::vector<json::Value> body;    // its blocks, top to bottom, as written
};

// The keys of a JSON object, in document order, its values dropped; a value
// that is not an object fails like any other type mismatch ("a map").
std::vector<std::string> names(json::Reader& r);

// A member read by `names`.
struct Names {
  std::vector<std::string> list;
};

}  // namespace velmo_core::model

namespace velmo_core::json {
template <>
struct Read<model::Names> {
  static void read(Reader& r, model::Names& out) { out.list = model::names(r); }
};
template <>
struct Read<model::ScreenRecord> {
  static void read(Reader& r, model::ScreenRecord& out);
};
template <>
struct Read<model::Screen> {
  static void read(Reader& r, model::Screen& out);
};
}  // namespace velmo_core::json
