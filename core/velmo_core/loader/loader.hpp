#pragma once
// Loading a definition: the text of `app.json`, or a JSON value in hand,
// becomes the in-memory model or a list of problems. The steps, in order, the
// first failing one ending it: the format number, the embedded app schema
// (at most 50 of its errors), the sections' readers, then model checking.
// This is the only way a Model is built. Nothing is written, logged or kept;
// every function may be called from any thread.

#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::loader {

// The bytes of `app.json` read as JSON, then `validate`. Text that is not
// JSON gives one problem: "not valid JSON, line {}: {}".
Result<model::Model, std::vector<model::Problem>> parse(std::string_view bytes);

// The model of a definition, or 1 to 50 problems.
Result<model::Model, std::vector<model::Problem>> validate(json::Value value);

}  // namespace velmo_core::loader
