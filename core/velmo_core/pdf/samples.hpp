#pragma once
// The on-demand half of the templates' check: every template with sample
// data beside it is typeset through a worker, one after the other, 30 s
// each, and what went wrong becomes problems. It takes no typesetting turn,
// so it runs beside the scripts' PDFs; it blocks its thread throughout.

#include <map>
#include <string>

#include "velmo_core/pdf/typeset.hpp"

namespace velmo_core::builtins::pdf {

Problems check_samples(const std::map<std::string, std::string>& definition);

}  // namespace velmo_core::builtins::pdf
