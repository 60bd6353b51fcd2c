#pragma once
// The WHERE clause of a list or an aggregate: the query's conditions and its
// search, closed by the target's read filter. Every value is a bound
// parameter; a condition that can't be expressed is refused before anything
// runs.

#include <cstddef>
#include <string>
#include <string_view>

#include "velmo_core/store/error.hpp"
#include "velmo_core/store/records/query.hpp"
#include "velmo_core/store/records/sql.hpp"
#include "velmo_core/store/records/target.hpp"

namespace velmo_core::store::records {

// The longest LIKE pattern SQLite matches (SQLITE_LIMIT_LIKE_PATTERN_LENGTH
// as the connections leave it); a longer one would fail as the statement
// runs, so it is refused as the caller's mistake instead.
inline constexpr std::size_t longest_pattern = 50000;

// Appends " WHERE 1", one " AND ..." per condition and for the search, then
// the target's read filter. All refusals are invalid-argument.
Outcome<void> conditions(Sql& sql, const Target& target, const ListQuery& query);

// The text made to match itself in a LIKE pattern escaped by "\".
std::string like_escape(std::string_view text);

}  // namespace velmo_core::store::records
