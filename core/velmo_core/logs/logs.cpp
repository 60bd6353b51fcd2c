// The run log and its writer thread.
//
// States of a log, and who moves it between them:
//   open     from Logs::open until the last reference goes. The writer waits
//            on the queue (up to an hour), gathers what comes within 2 ms of
//            a batch's first entry (until a flush request comes), stores it
//            in batches of up to 1,000 entries, answers the flush requests
//            of each batch once the batch is handled, and trims at most once
//            an hour, the first time right after its first batch or time-out.
//   closing  ~Logs drops the log's sender. The queue closes once no sender is
//            left (a flush still waiting for room holds none: flush runs only
//            while a reference is held), and the writer still receives,
//            stores and answers everything sent before, then ends.
//   closed   ~Logs has joined the writer; its connection and the queue's
//            receiving end are gone with it.
// What always holds: the read-write connection and the receiving end belong
// to the writer thread alone; no exception leaves the writer (each failure is
// one "logs: ..." line on standard error, a run of failing batches one line
// and a count, and the writer goes on, or ends when the queue itself fails);
// `log` takes no lock that a waiting `flush` holds.

#include "velmo_core/logs/logs.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "velmo_core/logs/redact.hpp"
#include "velmo_core/private_folders.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/store/sqlite/transaction.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::logs {

namespace sqlite = store::sqlite;
using store::Error;
using store::Outcome;

const char* const schema =
    "CREATE TABLE IF NOT EXISTS logs (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  ts TEXT NOT NULL,\n"
    "  level TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  run_id TEXT,\n"
    "  user_id TEXT,\n"
    "  message TEXT NOT NULL,\n"
    "  details TEXT\n"
    ") STRICT;\n"
    "CREATE INDEX IF NOT EXISTS logs_ts ON logs (ts);\n"
    "CREATE INDEX IF NOT EXISTS logs_kind ON logs (kind, ts);\n"
    "CREATE INDEX IF NOT EXISTS logs_run_id ON logs (run_id);\n";

namespace {

// ---- SQL ----
constexpr std::string_view insert_sql =
    "INSERT INTO logs (ts, level, kind, run_id, user_id, message, details) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view delete_older_sql = "DELETE FROM logs WHERE ts < ?1";
constexpr std::string_view used_pages_sql =
    "SELECT page_count - freelist_count FROM pragma_page_count, pragma_freelist_count";
constexpr std::string_view page_size_sql = "PRAGMA page_size";
constexpr std::string_view count_sql = "SELECT count(*) FROM logs";
constexpr std::string_view delete_oldest_sql =
    "DELETE FROM logs WHERE id IN (SELECT id FROM logs ORDER BY id LIMIT ?1)";
constexpr std::string_view vacuum_sql = "PRAGMA incremental_vacuum";
constexpr std::string_view checkpoint_sql = "PRAGMA wal_checkpoint(TRUNCATE)";
constexpr std::string_view select_sql =
    "SELECT ts, level, kind, run_id, user_id, message, details FROM logs WHERE 1";

constexpr std::uint32_t default_limit = 50;
constexpr int trim_passes = 20;
constexpr auto trim_interval = std::chrono::seconds(3600);
constexpr auto idle_wait = std::chrono::seconds(3600);
constexpr auto flush_wait = std::chrono::seconds(5);
constexpr auto gather_for = std::chrono::milliseconds(2);
// The write-ahead log is copied back into the file by the writer itself, not
// inside a COMMIT: once it holds this many pages and nothing is waiting, or,
// under a steady stream, once it holds the larger number.
constexpr int idle_checkpoint_pages = 1'000;
constexpr int busy_checkpoint_pages = 8'000;

void report(std::string_view text) noexcept {
  // One write, so that lines of several logs don't interleave.
  std::string line = "logs: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void name_thread() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "logs");
#elif defined(__APPLE__)
  pthread_setname_np("logs");
#endif
}

// Runs a statement to its end, for statements whose rows don't matter.
Outcome<void> run(sqlite::Connection& c, std::string_view sql) {
  auto s = c.prepare(sql);
  if (!s.ok()) return err(Error::from(s.error()));
  if (auto r = s->run(); !r.ok()) return err(Error::from(r.error()));
  return {};
}

// The integer in the first column of a statement's first row.
Outcome<std::int64_t> integer(sqlite::Connection& c, std::string_view sql) {
  auto s = c.cached(sql);
  if (!s.ok()) return err(Error::from(s.error()));
  auto row = s->step();
  if (!row.ok()) return err(Error::from(row.error()));
  if (!*row) return err(Error::internal(std::string(sql) + " gave no row"));
  auto v = s->integer(0);
  if (!v.ok()) return err(Error::from(v.error()));
  return *v;
}

Level level_of(std::string_view text) {
  if (text == "debug") return Level::debug;
  if (text == "warning") return Level::warning;
  if (text == "error") return Level::error;
  return Level::info;
}

json::Value details_of(const sqlite::Statement& s, int column) {
  if (s.is_null(column)) return nullptr;
  auto v = json::Value::parse(s.view(column), nullptr, false);
  if (v.is_discarded()) return nullptr;
  return v;
}

// A stored text as UTF-8: a row written by other means may hold bad bytes,
// which must never reach a caller's JSON.
std::string text_of(const sqlite::Statement& s, int column) {
  return text::valid_or_replaced(s.view(column));
}

std::optional<std::string> optional_text(const sqlite::Statement& s, int column) {
  if (s.is_null(column)) return std::nullopt;
  return text_of(s, column);
}

Entry row_entry(const sqlite::Statement& s) {
  return Stored::entry(text_of(s, 0), level_of(s.view(1)), Kind::parse(s.view(2)),
                       optional_text(s, 3), optional_text(s, 4), text_of(s, 5), details_of(s, 6));
}

// The text between "%" signs, with "\", "%" and "_" matching only themselves.
std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

// ---- Opening ----

Result<sqlite::Connection, std::string> open(const std::filesystem::path& file, bool read_only) {
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto c = sqlite::Connection::open(file.string(), flags);
  if (!c.ok()) return err(c.error().message);
  if (auto h = sqlite::harden(*c); !h.ok()) return err(h.error().message);
  if (auto b = c->busy_timeout(5000); !b.ok()) return err(b.error().message);
  if (!read_only) {
    // Before the schema runs, so that a new file is made with it.
    for (std::string_view setting : {"PRAGMA auto_vacuum = INCREMENTAL",
                                     "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
      auto s = c->prepare(setting);
      if (!s.ok()) return err(s.error().message);
      if (auto r = s->run(); !r.ok()) return err(r.error().message);
    }
  }
  return std::move(c).value();
}

Logs::Logs(std::filesystem::path path, Sender sender)
    : path_(std::move(path)), sender_(std::move(sender)) {}

Result<std::shared_ptr<Logs>, std::string> Logs::open(const std::filesystem::path& folder,
                                                      std::uint64_t cap,
                                                      std::uint32_t retention_days) {
  std::error_code ec;
  ec = files::make_private_folders(folder);
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return err(folder.string() + ": " + ec.message());

  auto file = folder / "logs.db";
  auto connection = logs::open(file, false);
  if (!connection.ok()) return err(file.string() + ": " + connection.error());
  if (auto r = connection->exec(schema); !r.ok()) {
    return err(file.string() + ": " + r.error().message);
  }

  auto [sender, receiver] = channel(queue_capacity);
  std::shared_ptr<Logs> log(new Logs(std::move(file), std::move(sender)));
  try {
    log->writer_ = std::thread([connection = std::move(connection).value(),
                                receiver = std::move(receiver), cap, retention_days]() mutable {
      name_thread();
      write(std::move(connection), std::move(receiver), cap, retention_days);
    });
  } catch (const std::system_error& e) {
    return err(e.code().message());
  }
  return log;
}

Logs::~Logs() {
  sender_.reset();
  try {
    if (writer_.joinable()) writer_.join();
  } catch (...) {
    // The writer's own failure is not the closer's concern.
  }
}

// ---- Writing ----

void Logs::log(Entry entry) noexcept {
  try {
    // Only the details are masked: an entry without them needs no names.
    if (entry.details_.set && has_names_.load(std::memory_order_acquire)) {
      std::shared_ptr<const std::vector<std::string>> names;
      {
        std::shared_lock<std::shared_mutex> lock(names_lock_);
        names = names_;
      }
      if (names) entry.mask_details(*names);
    }
    sender_->offer(Message(std::move(entry)));
  } catch (...) {
    // Out of memory: the entry is dropped, as a full queue drops it.
  }
}

void Logs::set_sensitive(std::vector<std::string> names) {
  auto list =
      names.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(names));
  std::unique_lock<std::shared_mutex> lock(names_lock_);
  has_names_.store(list != nullptr, std::memory_order_release);
  names_ = std::move(list);
}

void Logs::flush() {
  std::promise<void> ack;
  auto answered = ack.get_future();
  if (!sender_->send(Message(Flush{std::move(ack)}))) return;
  // An unanswered request destroyed by an ending writer makes it ready too.
  answered.wait_for(flush_wait);
}

Outcome<void> insert(sqlite::Connection& connection, std::span<const Message> batch) {
  return sqlite::transaction(connection, [&](sqlite::Connection& c) -> Outcome<void> {
    auto s = c.cached(insert_sql);
    if (!s.ok()) return err(Error::from(s.error()));
    sqlite3_stmt* h = s->handle();
    // The texts are bound without a copy: each lives in the batch, or in
    // `stamp` for its own row, until the next row is bound.
    auto text = [h](int column, std::string_view t) {
      return sqlite3_bind_text64(h, column, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
    };
    auto optional = [h, &text](int column, std::optional<std::string_view> t) {
      return t ? text(column, *t) : sqlite3_bind_null(h, column);
    };
    std::array<char, 32> stamp;
    for (const Message& m : batch) {
      const Entry* e = std::get_if<Entry>(&m);
      if (!e) continue;
      s->reset();
      const std::string_view details = e->details_text();
      int rc = text(1, e->ts(stamp));
      if (rc == SQLITE_OK) rc = text(2, e->level().name());
      if (rc == SQLITE_OK) rc = text(3, e->kind().name());
      if (rc == SQLITE_OK) rc = optional(4, e->run_id());
      if (rc == SQLITE_OK) rc = optional(5, e->user_id());
      if (rc == SQLITE_OK) rc = text(6, e->message());
      if (rc == SQLITE_OK) rc = details.empty() ? sqlite3_bind_null(h, 7) : text(7, details);
      if (rc != SQLITE_OK) return err(Error::from(c.failure(rc)));
      if (auto r = s->run(); !r.ok()) return err(Error::from(r.error()));
    }
    return {};
  });
}

Outcome<void> retain(sqlite::Connection& c, std::uint64_t cap, std::uint32_t retention_days) {
  // Age. A stamp with milliseconds sorts before the cutoff's text of the same
  // second ("." before "Z"), so that second goes too.
  const auto now = static_cast<std::int64_t>(time::now_seconds());
  const std::string cutoff =
      time::format_utc(now - static_cast<std::int64_t>(retention_days) * 86'400);
  if (auto r = c.execute(delete_older_sql, cutoff); !r.ok()) return err(Error::from(r.error()));

  // Size: the pages in use, not the file, whose free pages and WAL don't count.
  for (int pass = 0; pass < trim_passes; ++pass) {
    VELMO_TRY(std::int64_t pages, integer(c, used_pages_sql));
    VELMO_TRY(std::int64_t page_size, integer(c, page_size_sql));
    const std::uint64_t used =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    if (used <= cap) break;
    VELMO_TRY(std::int64_t count, integer(c, count_sql));
    if (count <= 0) break;
    const std::int64_t n = count / 10 < 2 ? 1 : count / 10;
    if (auto r = c.execute(delete_oldest_sql, n); !r.ok()) return err(Error::from(r.error()));
  }

  VELMO_CHECK(run(c, vacuum_sql));
  VELMO_CHECK(run(c, checkpoint_sql));
  return {};
}

namespace {

// The pages in the write-ahead log after the last commit.
int wal_pages(void* pages, sqlite3*, const char*, int n) {
  *static_cast<int*>(pages) = n;
  return SQLITE_OK;
}

// Entries come one at a time while runs go (a step, a call): the writer
// gathers what follows the first one for a moment, so that they share one
// transaction. Written one by one, each costs the file its page writes and
// locks, and the runs sending them went at half their speed. A flush
// request, a full batch or a closed queue ends the gathering at once.
void gather(Receiver& receiver, std::vector<Message>& batch) {
  using clock = std::chrono::steady_clock;
  auto flush_in = [&] { return !batch.empty() && std::holds_alternative<Flush>(batch.back()); };
  const auto until = clock::now() + gather_for;
  while (batch.size() < batch_size && !flush_in()) {
    if (auto more = receiver.try_receive()) {
      batch.push_back(std::move(*more));
      continue;
    }
    if (batch.empty() || clock::now() >= until) return;
    // Woken by a flush request, the queue's close or the end of the moment,
    // never by each entry: a wake-up per entry cost the runs as much as a
    // transaction per entry did.
    receiver.gather(until);
    if (!receiver.ready()) return;
  }
}

// The entries lost while batches can't be stored. A full disk fails every
// batch, and a line for each would flood standard error with thousands of
// the same: the first failure is said, then the count once a batch is
// stored again, or when the writer ends still failing.
class Losses {
 public:
  void failed(std::string_view why, std::uint64_t entries) {
    if (entries_ == 0) report(why);
    entries_ += entries;
  }
  void stored() {
    if (entries_ == 0) return;
    report("the run log is written again: " + lost());
    entries_ = 0;
  }
  void ended() {
    if (entries_ > 0) report("the run log closed: " + lost());
  }

 private:
  std::string lost() const {
    return text::thousands(entries_) + (entries_ == 1 ? " entry was lost" : " entries were lost");
  }
  std::uint64_t entries_ = 0;
};

}  // namespace

void write(sqlite::Connection connection, Receiver receiver, std::uint64_t cap,
           std::uint32_t retention_days) {
  using clock = std::chrono::steady_clock;
  // Replaces SQLite's automatic checkpoint, which would run inside a COMMIT
  // and make the entries queued meanwhile wait for it.
  int pages = 0;
  sqlite3_wal_hook(connection.handle(), wal_pages, &pages);
  Losses losses;
  try {
    std::optional<clock::time_point> last_trim;
    std::vector<Message> batch;
    batch.reserve(batch_size);
    for (;;) {
      auto got = receiver.receive(clock::now() + idle_wait);
      if (got.status == Receiver::Status::closed) break;
      if (got.message) batch.push_back(std::move(*got.message));
      gather(receiver, batch);

      std::uint64_t entries = 0;
      for (const auto& m : batch) entries += std::holds_alternative<Entry>(m);
      if (entries > 0) {
        try {
          if (auto r = insert(connection, batch); r.ok()) {
            losses.stored();
          } else {
            losses.failed(r.error().message, entries);
          }
        } catch (const std::exception& e) {
          losses.failed(e.what(), entries);
        } catch (...) {
          losses.failed("a batch could not be stored", entries);
        }
      }
      for (auto& m : batch) {
        if (auto* f = std::get_if<Flush>(&m)) {
          try {
            f->ack.set_value();
          } catch (...) {
            // A flush that stopped waiting is no one's concern.
          }
        }
      }
      batch.clear();

      if (pages >= busy_checkpoint_pages || (pages >= idle_checkpoint_pages && !receiver.ready())) {
        // Passive: it copies what no reader still needs and never waits.
        const int rc = sqlite3_wal_checkpoint_v2(connection.handle(), nullptr,
                                                 SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK) report(Error::from(connection.failure(rc)).message);
        pages = 0;
      }

      if (last_trim && clock::now() - *last_trim < trim_interval) continue;
      try {
        if (auto r = retain(connection, cap, retention_days); !r.ok()) report(r.error().message);
      } catch (const std::exception& e) {
        report(e.what());
      } catch (...) {
        report("the file could not be trimmed");
      }
      last_trim = clock::now();
      pages = 0;  // the trim empties the write-ahead log
    }
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("the writer stopped");
  }
  losses.ended();
  sqlite3_wal_hook(connection.handle(), nullptr, nullptr);
}

// ---- Reading ----

Result<std::vector<Entry>, std::string> Logs::search(const Search& search, std::uint32_t bound) {
  std::string sql(select_sql);
  std::vector<std::string> parameters;
  if (search.since) sql += " AND ts >= ?", parameters.push_back(*search.since);
  if (search.until) sql += " AND ts < ?", parameters.push_back(*search.until);
  if (search.kind) sql += " AND kind = ?", parameters.emplace_back(search.kind->name());
  if (search.run_id) sql += " AND run_id = ?", parameters.push_back(*search.run_id);
  if (search.level) {
    sql += " AND level IN (";
    for (std::size_t l = *search.level; l < Level::names.size(); ++l) {
      if (l != *search.level) sql += ", ";
      sql += '?';
      parameters.emplace_back(Level::names[l]);
    }
    sql += ')';
  }
  if (search.text && !search.text->empty()) {
    sql += " AND (message LIKE ? ESCAPE '\\' OR details LIKE ? ESCAPE '\\')";
    std::string pattern = like_pattern(*search.text);
    parameters.push_back(pattern);
    parameters.push_back(std::move(pattern));
  }
  std::uint32_t n = search.limit.value_or(default_limit);
  if (n == 0) n = 1;
  if (n > bound) n = bound;
  sql += " ORDER BY ts DESC, id DESC LIMIT " + std::to_string(n);

  flush();
  auto c = logs::open(path_, true);
  if (!c.ok()) return err(std::move(c).error());
  auto s = c->prepare(sql);
  if (!s.ok()) return err(Error::from(s.error()).message);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (auto b = s->bind(static_cast<int>(i + 1), parameters[i]); !b.ok()) {
      return err(Error::from(b.error()).message);
    }
  }
  std::vector<Entry> entries;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return err(Error::from(row.error()).message);
    if (!*row) break;
    entries.push_back(row_entry(*s));
  }
  return entries;
}

Result<std::vector<Entry>, std::string> Logs::run(std::string_view run_id) {
  Search s;
  s.run_id = std::string(run_id);
  s.limit = listing_bound;
  VELMO_TRY(auto entries, search(s));
  std::reverse(entries.begin(), entries.end());
  return entries;
}

Result<std::vector<Entry>, std::string> Logs::recent_errors(std::uint32_t limit) {
  Search s;
  s.level = Level::error;
  s.limit = limit;
  return search(s);
}

}  // namespace velmo_core::logs
