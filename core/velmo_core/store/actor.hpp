#pragma once
// Who acts in a record operation. Borrowed by every record method for the
// length of one call and never kept, so it holds references only.

#include <memory>

#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/policy.hpp"

namespace velmo_core::model {
struct Model;
}

namespace velmo_core::store::records {
class Triggers;
}

namespace velmo_core::store {

struct Actor {
  const model::Model& model;
  const Policy& policy;
  const Caller& caller;
  // Absent: no record trigger runs and no change is handed back.
  std::shared_ptr<records::Triggers> triggers;
  Via via = Via::api;
};

}  // namespace velmo_core::store
