#pragma once
// Counting, summing, averaging and the extremes of the records a caller may
// read, over the whole selection or per group of at most two fields, in one
// statement.

#include <cstddef>

#include "velmo_core/store/error.hpp"
#include "velmo_core/store/records/query.hpp"
#include "velmo_core/store/records/target.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::store::records {

inline constexpr std::size_t most_group_fields = 2;
inline constexpr std::size_t most_groups = 1000;

// The groups of the query under the target (whose read filter already holds
// the nested query's `filter`); the nested query's sort, limit and offset
// play no part. Refusals are invalid-argument and come before any statement.
Outcome<Groups> aggregate(sqlite::Connection& connection, const Target& target,
                          const AggregateQuery& query);

}  // namespace velmo_core::store::records
