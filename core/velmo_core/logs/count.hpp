#pragma once
// Counting reads of the run log, for the daily budgets of the script
// services: how many entries match, or the sum of a number in their details,
// without reading every entry back as an Entry. They flush and filter as
// `Logs::search` does and look at no more than its newest `bound` matches.
//
// They block (the flush waits for the writer, then a read-only connection of
// their own reads the file) and never fail: a read that fails counts 0, with
// one "logs: {}" line on standard error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmo_core/logs/logs.hpp"

namespace velmo_core::logs {

// Which of a search's entries count.
struct Count {
  // The filters of `Logs::search`; its `limit` is not used (the bound is).
  Search search;
  // This level alone (the search's `level` takes the levels above it too).
  std::optional<Level> only;
  // The message begins and ends with these bytes (case matters).
  std::string starts;
  std::string ends;
};

// The number of entries among the newest `bound` that the search finds that
// also meet the rest of `what`.
std::uint64_t count(Logs& logs, const Count& what, std::uint32_t bound = daily_bound);

// The sum of the details' member `key` over the newest `bound` entries that
// the search finds, where it is a whole number of at least 0 (others add
// nothing). A sum past 2^64 - 1 gives 2^64 - 1.
std::uint64_t sum(Logs& logs, const Search& search, std::string_view key,
                  std::uint32_t bound = daily_bound);

// The first stamp of the UTC day of `seconds` since 1970, in the log's own
// form: "YYYY-MM-DDT00:00:00.000Z". Stamps of that day carry milliseconds, so
// "T00:00:00Z" would sort after those of its first second.
std::string day_start(std::uint64_t seconds);

}  // namespace velmo_core::logs
