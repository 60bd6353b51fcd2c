// The Store's small operations: its folder, the cached schema, checkpoint
// and copies, the read-audit slot and the audit calls.

#include "velmo_core/store/store.hpp"

#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::store {

// The cached schema starts as an empty description rather than a null handle, so `schema()` can be
// dereferenced before the first `refresh_schema`.
Store::Store(std::filesystem::path path, std::unique_ptr<sqlite::Sqlite> sqlite)
    : path_(std::move(path)), sqlite_(std::move(sqlite)) {
  *schema_.lock() = std::make_shared<const schema::DbSchema>();
}

Store::~Store() = default;

std::filesystem::path Store::dir() const {
  // "data/app.db" gives "data"; a bare "app.db" has an empty parent, which becomes ".".
  auto parent = path_.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::shared_ptr<const schema::DbSchema> Store::schema() const {
  return *schema_.lock();
}

Outcome<void> Store::refresh_schema(sqlite::Connection& c) {
  // Read before "schema lock" is taken, so other threads can go on copying the old handle
  // meanwhile; a failure returns here, ahead of the swap.
  VELMO_TRY(schema::DbSchema read, schema::DbSchema::read(c));
  auto fresh = std::make_shared<const schema::DbSchema>(std::move(read));
  // The old description is released outside the lock.
  std::shared_ptr<const schema::DbSchema> old;
  {
    auto slot = schema_.lock();
    old = std::exchange(*slot, std::move(fresh));
  }
  return {};
}

Outcome<void> Store::checkpoint() {
  return sqlite_->checkpoint();
}

Outcome<void> Store::snapshot(const std::filesystem::path& target) {
  return sqlite_->snapshot(target.string());
}

Outcome<void> Store::scratch_snapshot(const std::filesystem::path& target) {
  return sqlite_->scratch_snapshot(target.string());
}

Outcome<void> Store::snapshot_without_secrets(const std::filesystem::path& target) {
  return sqlite_->snapshot_without_secrets(target.string());
}

// ---- Read audit ----

std::shared_ptr<Auditor> Store::audit_of(std::string_view table) const {
  // The lock lasts only for this statement: `covers` runs on the copied handle, which keeps the
  // auditor alive even if `install_audit` replaces it now.
  std::shared_ptr<Auditor> a = *audit_.lock();
  if (a && a->covers(table)) return a;
  return nullptr;
}

void Store::install_audit(std::shared_ptr<Auditor> auditor) {
  // Declared outside the inner block, so that if this is the last handle, the replaced auditor is
  // destroyed after "read audit lock" is released.
  std::shared_ptr<Auditor> old;
  {
    auto slot = audit_.lock();
    old = std::exchange(*slot, std::move(auditor));
  }
}

Outcome<void> Store::audit(const Policy& policy, const Caller& caller, Via via,
                           const AuditRead& read) {
  auto a = audit_of(read.table);
  // A table without a covering audit counts as success, so callers can call this for any read.
  if (!a) return {};
  return a->record(caller, policy.developer(), via, read);
}

Outcome<void> Store::audit_app_export(const Policy& policy, const Caller& caller, Via via) {
  if (!*audit_.lock()) return {};
  // Holding this handle keeps the table map alive and unchanged through the loop, even if
  // `refresh_schema` swaps in another.
  auto tables = schema();
  for (const auto& [name, _] : tables->tables) {
    // Skips the count for tables that need no line. The slot is looked up again here and in
    // `audit`, so an auditor installed during the loop applies from then on.
    if (!audit_of(name)) continue;
    VELMO_TRY(std::optional<std::int64_t> n, count_rows(name));
    AuditRead line;
    line.op = "export";
    line.table = name;
    line.query = std::string(export_query);
    // Clamped before the cast, since a negative count would wrap to a huge unsigned one: -1 would
    // become 18446744073709551615. No count is recorded as 0.
    line.rows = static_cast<std::uint64_t>(std::max<std::int64_t>(n.value_or(0), 0));
    VELMO_CHECK(audit(policy, caller, via, line));
  }
  return {};
}

// ---- Statement bodies run for other modules ----

namespace {
constexpr const char* list_versions = "SELECT record FROM _velmo_versions ORDER BY number";
// A key already present is a success that inserts nothing, not a constraint error, and its row
// keeps the first `sent_at` and `run_id`.
constexpr const char* claim =
    "INSERT INTO _velmo_sent (key, sent_at, run_id) VALUES (?1, ?2, ?3) ON CONFLICT (key) DO "
    "NOTHING";
constexpr const char* release = "DELETE FROM _velmo_sent WHERE key = ?1";
}  // namespace

Outcome<std::vector<std::string>> Store::version_records() {
  return sqlite_->read([](sqlite::Connection& c) -> Outcome<std::vector<std::string>> {
    auto s = c.cached(list_versions);
    if (!s.ok()) return err(Error::from(s.error()));
    std::vector<std::string> records;
    for (;;) {
      auto row = s->step();
      if (!row.ok()) return err(Error::from(row.error()));
      // The end of the rows is the only successful way out; an empty table gives an empty list.
      if (!*row) return records;
      auto text = s->text(0);
      if (!text.ok()) return err(Error::from(text.error()));
      records.push_back(std::move(text).value());
    }
  });
}

Outcome<bool> Store::claim_sent(std::string_view key, std::string_view run_id) {
  // Taken before waiting for the writer, so `sent_at` is the time of the call.
  std::string now = time::utc_now();
  // Kept prepared on the writer: a delivery claims once per keyed message.
  return sqlite_->write([&](sqlite::Connection& c) -> Outcome<bool> {
    auto s = c.cached(claim);
    if (!s.ok()) return err(Error::from(s.error()));
    if (auto b = s->bind_all(key, now, run_id); !b.ok()) return err(Error::from(b.error()));
    if (auto r = s->run(); !r.ok()) return err(Error::from(r.error()));
    // The first claim inserts one row and gives true; a repeat changes 0 rows and gives false.
    // This must directly follow the insert on the same connection, as another write would replace
    // the count.
    return c.changes() == 1;
  });
}

Outcome<void> Store::release_sent(std::string_view key) {
  return sqlite_->write([&](sqlite::Connection& c) -> Outcome<void> {
    auto s = c.cached(release);
    if (!s.ok()) return err(Error::from(s.error()));
    if (auto b = s->bind(1, key); !b.ok()) return err(Error::from(b.error()));
    // Once the row is gone, the next `claim_sent` for this key gives true again.
    if (auto r = s->run(); !r.ok()) return err(Error::from(r.error()));
    return {};
  });
}

Outcome<std::optional<std::int64_t>> Store::count_rows(std::string_view table) {
  // SQLite can't bind a table name as a parameter, so it goes into the text, quoted.
  std::string sql = "SELECT count(*) FROM " + text::sql_name(table);
  return sqlite_->read([&](sqlite::Connection& c) -> Outcome<std::optional<std::int64_t>> {
    // Prepared for this call alone, unlike the fixed statements above, because the text differs by
    // table.
    auto s = c.prepare(sql);
    if (!s.ok()) return err(Error::from(s.error()));
    auto row = s->step();
    if (!row.ok()) return err(Error::from(row.error()));
    if (!*row) return std::optional<std::int64_t>();
    auto n = s->integer(0);
    if (!n.ok()) return err(Error::from(n.error()));
    return std::optional<std::int64_t>(*n);
  });
}

}  // namespace velmo_core::store
