#pragma once
// The SQLite layer's failures in the store's words, for bodies that run
// statements: VELMO_TRY(auto rows, lift(statement.step())).

#include <type_traits>
#include <utility>

#include "velmo_core/store/error.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::store {

template <class T>
Outcome<T> lift(sqlite::Res<T> r) {
  if (!r.ok()) return err(Error::from(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace velmo_core::store
