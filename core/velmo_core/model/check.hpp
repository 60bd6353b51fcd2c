#pragma once
// Model checking: the semantic checks of a definition that has passed the
// schema and the readers (names that point nowhere, CEL that does not check,
// flows that don't read). Called last by `validate`.

#include <vector>

#include "velmo_core/model/problem.hpp"

namespace velmo_core::model {
struct Model;
}

namespace velmo_core::model::check {

// The model's semantic problems, in the order found; empty when it is
// sound. Changes nothing and cannot fail otherwise.
std::vector<Problem> check(const Model& model);

}  // namespace velmo_core::model::check
