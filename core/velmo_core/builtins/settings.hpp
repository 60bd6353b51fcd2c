#pragma once
// The check of an admin's settings of one built-in service before they are
// stored as "service.<name>": null is the empty object, an object goes to
// its service's own check (whose result is what is stored), anything else is
// refused.

#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::builtins {

// The object to store, or invalid-argument: "a service's settings are an
// object" for a boolean, number, string or array; the service's own
// refusal ("the settings of `{service}`: {reader}", or a field's) as it is.
store::Outcome<json::Value> check_settings(BuiltIn service, const json::Value& settings);

}  // namespace velmo_core::builtins
