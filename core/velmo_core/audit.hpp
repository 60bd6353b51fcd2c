#pragma once
// The read audit: a file to which every audited read of records appends one
// line of JSON saying who read what, how and when, made durable before the
// read's result is handed back. When the line can't be written the read
// fails, so nothing is read without its line.
//
// One ReadAudit is shared by all the store's readers. The line is built
// without a lock; the file's mutex is held only for the write and its data
// sync, so lines of different threads never interleave.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "velmo_core/store/audit.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::audit {

// What a reading operation says about itself.
using Read = store::AuditRead;

class ReadAudit : public store::Auditor {
 public:
  // Opens (or creates, mode 0600) the file at `path` for appending. `tables`
  // are the tables whose reads are audited; none: every table.
  static store::Outcome<std::shared_ptr<ReadAudit>> open(
      std::string path, std::optional<std::set<std::string>> tables = std::nullopt);
  ~ReadAudit() override;
  ReadAudit(const ReadAudit&) = delete;
  ReadAudit& operator=(const ReadAudit&) = delete;

  const std::optional<std::set<std::string>>& tables() const override { return tables_; }
  // Appends the read's line and syncs its data to the disk; a fault is
  // unavailable "the read audit can't be written ({path}: {fault}): nothing is
  // read".
  store::Outcome<void> record(const store::Caller& caller, bool developer, store::Via via,
                              const Read& read) override;

  const std::string& path() const { return path_; }

  // The line of one read at `now` (seconds since 1970), line feed included.
  static std::string line(const store::Caller& caller, bool developer, store::Via via,
                          const Read& read, std::int64_t now);

 private:
  ReadAudit(std::optional<std::set<std::string>> tables, std::string path, int fd);

  std::optional<std::set<std::string>> tables_;
  std::string path_;
  // Not a poisoning lock: a writer that failed while holding it leaves the
  // file as usable as before, so the next reader takes it all the same.
  std::mutex file_lock_;
  int fd_;
};

}  // namespace velmo_core::audit
