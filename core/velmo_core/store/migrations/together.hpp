#pragma once
// A change of the definition and the migrations it brings, landing in one
// transaction (a trial copy's changes kept in the app's own file).

#include <functional>
#include <vector>

#include "velmo_core/store/migrations/runner.hpp"

namespace velmo_core::store::migrations {

// What `apply_together` does first, in its transaction.
using First = std::function<Result<void, Error>(Connection&)>;

// `first`, then the migrations of `files` that the database has not applied
// (as `select` picks them), in number order, all in one transaction with
// foreign keys off around it: a failure anywhere, or the end of the process
// before the commit, leaves the database as it was. Gives the migrations
// applied. No field is protected. The connection is held as `apply` asks.
Result<std::vector<Migration>, Error> apply_together(Connection& c, const First& first,
                                                     const std::vector<Migration>& files,
                                                     const Recorder& record);

}  // namespace velmo_core::store::migrations
