#pragma once
// Whose eyes the record-reading tools read with: a test user, whose roles in
// the app apply with their filters and hidden fields, or the developer, who
// reads every record. Either way the reads wrap the policy in
// `permissions::Masked`, so the fields the model marks sensitive stay
// hidden from agents, and the result lists them under "masked".

#include <memory>
#include <string>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/policy.hpp"

namespace velmo_core::store {
class Store;
}

namespace api::tools {

// The policy and the caller a read is made with. The policies hold no data,
// so one handle serves any number of reads at once.
struct Reader {
  std::shared_ptr<const velmo_core::store::Policy> policy;
  velmo_core::store::Caller caller;
};

// From `user` (an object: a text `id`, its `roles` when it has a `roles`
// array, else the roles assigned to that id in the app; `email` and `name`
// when they are texts) or, without a user, `"developer": true`. Refused:
// "user.id is required", "user must be an object with an id", the store's
// message when the roles can't be read, or the "say whose eyes to read
// with" sentence. Reads the store (blocking) only for a user without roles.
velmo_core::Result<Reader, std::string> reader(const velmo_core::json::Value& arguments,
                                               velmo_core::store::Store& store);

// The result object with "masked" set to the list (after its other keys, or
// in place of one already there); unchanged when the list is empty.
velmo_core::json::Value with_masked(velmo_core::json::Value result,
                                    const std::vector<std::string>& masked);

}  // namespace api::tools
