#pragma once
// The body of a button call: the script's input and the record the button
// acts on, as an object or as an array in field order.

#include <optional>
#include <string>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"

namespace api::scripts {

struct RecordRef {
  std::string table;
  // Passed as given to the record read, which decides what it accepts.
  velmo_core::json::Value id;
};

struct ButtonRequest {
  velmo_core::json::Value input;  // absent: null
  std::optional<RecordRef> record;
};

}  // namespace api::scripts

template <>
struct velmo_core::json::Read<api::scripts::RecordRef> {
  static void read(Reader& r, api::scripts::RecordRef& out) {
    r.record("RecordRef", Unknown::refuse, required("table", out.table), required("id", out.id));
  }
};

template <>
struct velmo_core::json::Read<api::scripts::ButtonRequest> {
  static void read(Reader& r, api::scripts::ButtonRequest& out) {
    // Never missing (absent is null), but an array form holds both positions.
    r.record("ButtonRequest", Unknown::refuse, optional("input", out.input),
             optional("record", out.record));
  }
};
