#pragma once
// Reading every row of a statement into records, for the store's small
// system-table bodies. Internal to the store's .cpp files.

#include <string>
#include <utility>
#include <vector>

#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::store::rows {

// Every row of a statement, each made by `row(statement)`.
template <class T, class F>
Outcome<std::vector<T>> rows(sqlite::Statement& statement, F&& row) {
  std::vector<T> out;
  for (;;) {
    VELMO_TRY(bool more, lift(statement.step()));
    if (!more) return out;
    VELMO_TRY(T item, row(statement));
    out.push_back(std::move(item));
  }
}

template <class T, class F, class... A>
Outcome<std::vector<T>> query(sqlite::Connection& c, const char* sql, F&& row, const A&... args) {
  VELMO_TRY(auto statement, lift(c.cached(sql)));
  VELMO_CHECK(lift(statement.bind_all(args...)));
  return rows<T>(statement, std::forward<F>(row));
}

inline Outcome<std::string> text_at(sqlite::Statement& s) {
  return lift(s.text(0));
}

}  // namespace velmo_core::store::rows
