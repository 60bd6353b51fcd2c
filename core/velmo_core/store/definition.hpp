#pragma once
// The rows of the app's definition files, written on a connection the caller
// holds, inside the transaction it has open there (the store's own writes
// and a keep that lands together with its migrations).

#include "velmo_core/model/bundle.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::store {

// The definition replaced whole by `bundle`, which the caller has checked
// (Bundle::check).
Outcome<void> replace_definition(sqlite::Connection& c, const model::Bundle& bundle);

}  // namespace velmo_core::store
