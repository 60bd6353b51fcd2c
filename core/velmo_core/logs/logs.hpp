#pragma once
// An app's run log: `logs.db` in the app's data folder, fed by every
// subsystem through `Logs::log` and read back by searches and the daily
// budgets.
//
// Writers never wait for the disk: `log` masks the entry's details and offers
// it to a queue of 10,000 messages, dropping it when the queue is full. One
// thread per log, named "logs", stores the queue in batches of up to 1,000
// entries (one transaction each) and trims the file at most once an hour, by
// age and then by size. It copies the write-ahead log back into the file
// itself, passively and once nothing waits, rather than inside a COMMIT.
// Readers first wait (up to 5 s) for what is queued to be stored, then read
// on a read-only connection of their own.
//
// Every member may be called from any thread. `log` and `set_sensitive` never
// touch the disk; `flush` and the searches block (asynchronous callers run
// them on the blocking pool). The log closes when its last reference goes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/logs/queue.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::logs {

// Messages the queue holds.
inline constexpr std::size_t queue_capacity = 10'000;
// Messages stored in one transaction.
inline constexpr std::size_t batch_size = 1'000;
// The most entries a listing gives.
inline constexpr std::uint32_t listing_bound = 500;
// The most entries the daily counts of the script services read.
inline constexpr std::uint32_t daily_bound = 100'000;
// The size cap and retention the local apps open an app's log with.
inline constexpr std::uint64_t default_cap = 209'715'200;  // 200 MiB
inline constexpr std::uint32_t default_retention_days = 30;

// The filters of a search; each applies only when given. From JSON: an
// object of these keys only ("runId" for run_id; null counts as absent), or an
// array of the seven values in this order.
struct Search {
  std::optional<std::string> since;  // ts >= since, compared as text
  std::optional<std::string> until;  // ts < until
  std::optional<Kind> kind;
  std::optional<Level> level;          // this level and the ones above it
  std::optional<std::uint32_t> limit;  // 50 when absent, 0 reads 1, at most the bound
  std::optional<std::string> text;     // in the message or the details' JSON text
  std::optional<std::string> run_id;
};

class Logs {
 public:
  // Creates the folder, opens or creates `<folder>/logs.db`, runs the schema
  // and starts the writer thread "logs". Failures: "{path}: {reason}" for the
  // folder or the file; the system's text alone for the thread.
  static Result<std::shared_ptr<Logs>, std::string> open(const std::filesystem::path& folder,
                                                         std::uint64_t cap,
                                                         std::uint32_t retention_days);

  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;
  // Closes the queue and waits for the writer, which stores everything
  // queued before it ends.
  ~Logs();

  // The full path of logs.db.
  const std::filesystem::path& path() const { return path_; }

  // Masks the entry's details with the sensitive names and queues it (the
  // queuing allocates nothing). Never waits and never fails; the entry is
  // dropped when the queue is full.
  void log(Entry entry) noexcept;

  // Waits until every entry queued before the call is stored (or lost with a
  // failed batch): without limit for room in a full queue, then at most 5 s
  // for the writer. Holds no lock that `log` takes.
  void flush();

  // The matching entries, newest first (ts, then the order of storing), at
  // most `bound` of them: listing_bound for every caller but the daily
  // counts. Flushes first. The failure is a sentence.
  Result<std::vector<Entry>, std::string> search(const Search& search,
                                                 std::uint32_t bound = listing_bound);
  // The entries of one run, oldest first: its newest 500 at most.
  Result<std::vector<Entry>, std::string> run(std::string_view run_id);
  // The newest entries of level error, newest first.
  Result<std::vector<Entry>, std::string> recent_errors(std::uint32_t limit);

  // Replaces the field names whose values `log` masks as "[sensitive]".
  void set_sensitive(std::vector<std::string> names);

 private:
  Logs(std::filesystem::path path, Sender sender);

  std::filesystem::path path_;
  // Set at open and cleared only by the destructor, which runs when no other
  // thread can reach the log, so the senders need no lock of their own.
  std::optional<Sender> sender_;
  std::thread writer_;
  // "logs lock": read by `log`, written by `set_sensitive`; never held while
  // masking.
  std::shared_mutex names_lock_;
  std::shared_ptr<const std::vector<std::string>> names_;
  // Whether `names_` holds any, so that a log without sensitive names takes
  // no lock. An entry queued while the names change is masked with the old
  // ones or the new, as it would be a moment earlier or later.
  std::atomic<bool> has_names_{false};
};

// A connection to a run-log file. Read-write (creating the file): busy
// time-out 5 s, auto_vacuum INCREMENTAL, journal WAL, synchronous NORMAL, in this
// order. Read-only: the busy time-out only. Both get the system's hardening.
// The failure is SQLite's text.
Result<store::sqlite::Connection, std::string> open(const std::filesystem::path& file,
                                                    bool read_only);

// The table and its three indexes, run at every open.
extern const char* const schema;

// The writer thread's body: stores batches and trims until the queue is
// closed and empty. Every failure is reported as one "logs: {}" line on
// standard error; none escapes. Batches that fail one after the other (a
// full disk) are one line, the first failure, then "logs: the run log is
// written again: {} entries were lost" once one is stored.
void write(store::sqlite::Connection connection, Receiver receiver, std::uint64_t cap,
           std::uint32_t retention_days);

// Stores the entries of a batch (its flush requests are passed over) in one
// transaction; the first failed insert rolls the whole batch back.
store::Outcome<void> insert(store::sqlite::Connection& connection, std::span<const Message> batch);

// Trims the file: entries older than the retention, then the oldest tenth
// (at least one) per pass while the pages in use exceed `cap`, 20 passes at
// most; then gives free pages back and empties the write-ahead log.
store::Outcome<void> retain(store::sqlite::Connection& connection, std::uint64_t cap,
                            std::uint32_t retention_days);

}  // namespace velmo_core::logs

template <>
struct velmo_core::json::Read<velmo_core::logs::Search> {
  static void read(Reader& r, logs::Search& out) {
    r.record("Search", json::Unknown::refuse, json::optional("since", out.since),
             json::optional("until", out.until), json::optional("kind", out.kind),
             json::optional("level", out.level), json::optional("limit", out.limit),
             json::optional("text", out.text), json::optional("runId", out.run_id));
  }
};
