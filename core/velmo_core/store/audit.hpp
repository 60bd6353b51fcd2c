#pragma once
// What the store needs of a read audit. An installed audit (the access
// control's file-backed one, or a test's) implements Auditor; the store
// keeps it in its read-audit slot and calls `record` after each audited read
// of records, handing the read's failure to the reader when the line can't
// be written.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::store {

// What one read of records tells the audit (op "list", "related", "get",
// "aggregate", "query" or "export").
struct AuditRead {
  std::string op;
  std::string table;
  std::vector<json::Value> ids;  // the ids read, in their order
  std::optional<bool> found;     // for a read of one record: found or not found
  std::optional<std::string> query;
  std::optional<std::uint64_t> rows;
  bool operator==(const AuditRead&) const = default;
};

class Auditor {
 public:
  virtual ~Auditor() = default;
  // The tables it covers; none: every table.
  virtual const std::optional<std::set<std::string>>& tables() const = 0;
  // Writes the read's line for the caller; blocks until it is on disk.
  // `developer` is the caller's policy's answer.
  virtual Outcome<void> record(const Caller& caller, bool developer, Via via,
                               const AuditRead& read) = 0;

  bool covers(std::string_view table) const {
    const auto& t = tables();
    return !t || t->count(std::string(table)) > 0;
  }
};

// The export's query text in its audit lines.
inline constexpr std::string_view export_query = "the app's file, with every record";

}  // namespace velmo_core::store
