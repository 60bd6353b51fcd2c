/*
 * Checks that a parsed definition states a format this program reads, and returns either the
 * document or one problem placed at `/format`.
 */
#include "velmo_core/model/model.hpp"

namespace velmo_core::model {

Result<json::Value, Problem> upgrade(json::Value value) {
  const json::Value* format = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("format"); it != value.end()) format = &*it;
  }
  // A signed 1 passes, while -1, a string or a missing member gets the same refusal below.
  const bool whole = format != nullptr && format->is_number_integer() &&
                     (format->is_number_unsigned() || format->get<std::int64_t>() >= 0);
  if (!whole) {
    return err(Problem("/format", "the model must say its format: `\"format\": " +
                                      std::to_string(current_format) + "`"));
  }
  // Compared in 64 bits: 4294967297 narrowed to a 32-bit `int` would become 1 and pass.
  if (format->get<std::uint64_t>() != static_cast<std::uint64_t>(current_format)) {
    return err(Problem(
        "/format", "format " + format->dump() +
                       " is from a newer Velmo, which this one can't read (it reads 1 to " +
                       std::to_string(current_format) + "): update Velmo Studio to open the app"));
  }
  value["format"] = current_format;
  return value;
}

}  // namespace velmo_core::model
