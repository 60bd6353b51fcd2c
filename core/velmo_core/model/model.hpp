#pragma once
// The model of an app's definition: its sections as their readers leave
// them, with the format step and the embedded app schema that come before
// the readers. A Model is built only by loading (loader/loader.hpp), which ends
// with model checking. Nothing is written, logged or kept; every function
// may be called from any thread.

#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/app.hpp"
#include "velmo_core/model/data.hpp"
#include "velmo_core/model/map.hpp"
#include "velmo_core/model/problem.hpp"
#include "velmo_core/model/roles.hpp"
#include "velmo_core/model/screen.hpp"
#include "velmo_core/model/scripts.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::model {

// The definition's format that this program writes, and the newest it reads.
inline constexpr int current_format = 1;
// The most problems one load gives.
inline constexpr std::size_t max_problems = 50;
// Longer schema messages are cut to this many characters and "…".
inline constexpr std::size_t max_message = 300;

// The parsed definition. It owns everything it holds and never changes once
// built; users share it read-only (behind a shared pointer) and take a copy
// to change one.
struct Model {
  App app;
  Data data;
  Map<Role> roles;
  Access access;
  Map<Script> scripts;
  Map<Screen> screens;
  // The whole definition after the format step; members without a typed
  // home (`$schema`, `format`, `theme`, a table's `description`, ...) are
  // found only here.
  json::Value document;
};

// The format step of `loader::validate`: checks "format" and brings the
// document to the current format (format 1 needs no rewriting).
Result<json::Value, Problem> upgrade(json::Value value);

// The embedded app schema (JSON Schema draft 2020-12), as agents are handed it.
std::string_view schema_text();

}  // namespace velmo_core::model
