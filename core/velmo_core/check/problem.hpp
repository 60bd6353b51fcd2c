#pragma once
// The findings of an app's whole check (findings.hpp) under the check's own
// names: the typesetting worker and the script services below the check make
// them too.

#include "velmo_core/findings.hpp"

namespace velmo_core::check {

using findings::name;
using findings::Problem;
using findings::Severity;
using findings::to_json;

}  // namespace velmo_core::check
