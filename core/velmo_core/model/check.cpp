#include "velmo_core/model/check.hpp"

#include "velmo_core/model/model.hpp"

namespace velmo_core::model::check {

// The checks themselves come with model checking; until then every model
// that passed the schema and the readers is sound.
std::vector<Problem> check(const Model&) {
  return {};
}

}  // namespace velmo_core::model::check
