// The RAII layer over sqlite3 and sqlite3_stmt.
//
// The statement cache is a small least-recently-used list of idle prepared
// statements keyed by their SQL text. Taking a statement removes it from the
// list and the Statement's destructor gives it back (reset, bindings
// cleared), so a statement is never shared by two users at once: a nested use
// of the same SQL just prepares a second copy, and whichever comes back last
// replaces the other.

#include "velmo_core/store/sqlite/connection.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "velmo_core/broken.hpp"
#include "velmo_core/store/sqlite/descriptors.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store::sqlite {

namespace {

// Wraps a sqlite3 handle and its prepared statements so that destructors release both and failures
// come back as values. prepare_next compiles the SQL; prepare adds the rule of one statement per
// text, and cached puts a lookup in front of prepare. A Statement from cached points to the cache
// inside Connection::State, and release uses that pointer to hand it back. State lives on the
// heap, so this pointer and those registered with SQLite for callbacks stay valid when the
// Connection is moved.
constexpr std::size_t cache_capacity = 16;

// A semicolon counts as blank, so "; -- done" passes while "; SELECT 2" stops at the S and gives
// false. A comment that is never closed runs to the end of the text.
bool blank_tail(std::string_view rest) {
  // White space and comments are all that may follow one statement.
  std::size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      auto end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      auto end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// One cached statement: its SQL text and the prepared statement. Entries
// move between the cache and the Statements that borrow them, so a cache hit
// allocates nothing.
struct Statement::Entry {
  std::string key;
  // Meaningful while the entry is idle: cached leaves it null for a new statement and release
  // fills it in on return. Entry has no destructor of its own, so whoever drops an idle one must
  // finalize this first.
  sqlite3_stmt* stmt = nullptr;
};

// Owns the statements nobody is using. No two idle entries share a key, because give drops an
// equal one before it adds. The search is linear, which is cheap for so short a list.
struct StatementCache {
  std::vector<std::unique_ptr<Statement::Entry>> idle;  // least recently used first

  // Searches from the back, where the most recently used statements are. The text must match
  // exactly: another space or letter case is another key.
  std::unique_ptr<Statement::Entry> take(std::string_view sql) {
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->key == sql) {
        auto entry = std::move(*it);
        // A reverse iterator's base() lies one place after its element, so the base of the next
        // one is the element itself. The entry was moved out before, so this erases an empty
        // pointer; the iterator is invalid afterwards, hence the return right away.
        idle.erase(std::next(it).base());
        return entry;
      }
    }
    return nullptr;
  }
  void give(std::unique_ptr<Statement::Entry> entry) {
    // A second copy of the same text (it was used twice at once) replaces the first.
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if ((*it)->key == entry->key) {
        sqlite3_finalize((*it)->stmt);
        // Erasing invalidates the iterator, so the loop has to end here; there is no further match
        // to look for.
        idle.erase(it);
        break;
      }
    }
    idle.push_back(std::move(entry));
    // The newcomer is added first and the oldest dropped after: a 17th entry pushes out the one at
    // the front and leaves 16.
    if (idle.size() > cache_capacity) {
      sqlite3_finalize(idle.front()->stmt);
      idle.erase(idle.begin());
    }
  }
  // Empties the list as well as finalizing, so that the second call, from ~StatementCache after
  // ~State has made the first, finds nothing to finalize again.
  void clear() {
    for (auto& e : idle) sqlite3_finalize(e->stmt);
    idle.clear();
  }
  ~StatementCache() { clear(); }
};

struct Connection::State {
  sqlite3* db = nullptr;
  StatementCache cache;  // destroyed before db is closed (see ~State)
  Authorizer authorizer;
  std::function<bool()> stop;

  // Members are destroyed only after this body has run, so without the explicit clear the cached
  // statements would be finalized after the close call.
  ~State() {
    cache.clear();
    if (db) sqlite3_close_v2(db);
  }
};

// ---- Statement ----

Statement::Statement() = default;

// A null `home` and an empty `entry` mean an uncached statement, which release finalizes instead
// of handing back.
Statement::Statement(sqlite3_stmt* stmt, StatementCache* home, std::unique_ptr<Entry> entry)
    : stmt_(stmt), home_(home), entry_(std::move(entry)) {}

// The source is left with a null stmt_, so its destructor does nothing and the statement has one
// owner.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      entry_(std::move(other.entry_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is given up before its members are overwritten, or it would leak.
    // The self-assignment test keeps this from releasing the very statement being moved.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() {
  if (!stmt_) return;
  if (home_ && entry_) {
    // Reset ends a run that stopped midway, so an idle statement doesn't keep a read transaction
    // open. Clearing the bindings also drops a pointer left by bind_borrowed, whose bytes may be
    // gone by the next use.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    entry_->stmt = stmt_;
    home_->give(std::move(entry_));
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  home_ = nullptr;
}

// The primary code is the low byte of the extended one: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067
// & 0xff is 19, SQLITE_CONSTRAINT. The message belongs to the connection's latest call, so this
// must run before another one replaces it.
Failure Statement::failure(int rc) const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg answers "not an error" when the failure was not recorded
  // on the connection (a misuse); the code's own text reads better then.
  std::string text = m && std::strcmp(m, "not an error") != 0 ? m : sqlite3_errstr(rc);
  // SQLite's messages quote the statement's own names and values.
  return {rc & 0xff, rc, text::valid_or_replaced(text)};
}

// As with the other overloads, SQLite refuses an index outside the statement's parameters, and
// refuses to bind while a run is under way: call reset first to bind again after a row.
Res<void> Statement::bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) return err(failure(rc));
  return {};
}

Res<void> Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) return err(failure(rc));
  return {};
}

Res<void> Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(failure(rc));
  return {};
}

Res<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob is still a blob, not NULL: give SQLite a real pointer.
  static const std::uint8_t none = 0;
  int rc = sqlite3_bind_blob64(stmt_, index, blob.empty() ? &none : blob.data(), blob.size(),
                               SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return err(failure(rc));
  return {};
}

Res<void> Statement::bind_borrowed(int index, std::span<const std::uint8_t> blob) {
  static const std::uint8_t none = 0;
  // SQLITE_STATIC makes SQLite keep the caller's pointer. An empty span may hold a null pointer,
  // which SQLite would bind as NULL, so the static byte takes its place.
  int rc = sqlite3_bind_blob64(stmt_, index, blob.empty() ? &none : blob.data(), blob.size(),
                               SQLITE_STATIC);
  if (rc != SQLITE_OK) return err(failure(rc));
  return {};
}

Res<void> Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return err(failure(rc));
  return {};
}

Res<void> Statement::bind(int index, const values::SqlValue& v) {
  // Picks the overload by the type the variant holds. Texts and blobs go through the copying
  // overloads, so `v` needn't outlive the call.
  return std::visit(
      [&](const auto& x) -> Res<void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, values::Null>) {
          return bind(index, nullptr);
        } else if constexpr (std::is_same_v<T, values::Blob>) {
          return bind(index, std::span<const std::uint8_t>(x.bytes));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return bind(index, std::string_view(x));
        } else {
          return bind(index, x);
        }
      },
      v);
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

Res<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, which puts the statement back to its start so that it
  // can be stepped again and doesn't linger half run.
  Failure f = failure(rc);
  sqlite3_reset(stmt_);
  return err(std::move(f));
}

Res<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return err(std::move(r).error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int i) const {
  // SQLite gives null for a column that doesn't exist or when memory runs out; the name is then
  // empty.
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? text::valid_or_replaced(n) : "";
}

// Ask before reading the value as text: sqlite3_column_text may convert a number in place, and the
// type reported after that is undefined. The typed reads below keep to this order.
int Statement::type(int i) const {
  return sqlite3_column_type(stmt_, i);
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "a text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "null";
  }
}
}  // namespace

// Gives, for example, "column 0 (`id`) holds a text, not an integer".
Failure Statement::mismatch(int i, const char* wanted) const {
  return Failure::of_layer("column " + std::to_string(i) + " (`" + column_name(i) + "`) holds " +
                           type_name(type(i)) + ", not " + wanted);
}

Res<std::int64_t> Statement::integer(int i) const {
  // Without this check SQLite would convert silently: the text "12" would read as 12 and "abc" as
  // 0.
  if (type(i) != SQLITE_INTEGER) return err(mismatch(i, "an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Res<double> Statement::real(int i) const {
  int t = type(i);
  // An integer is accepted because it converts to a real, 3 becoming 3.0.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return err(mismatch(i, "a real"));
  return sqlite3_column_double(stmt_, i);
}

Res<std::string> Statement::text(int i) const {
  if (type(i) != SQLITE_TEXT) return err(mismatch(i, "a text"));
  return text::valid_or_replaced(view(i));
}

Res<std::optional<std::string>> Statement::optional_text(int i) const {
  int t = type(i);
  // NULL gives an empty optional, which stays distinct from an empty text.
  if (t == SQLITE_NULL) return std::optional<std::string>();
  if (t != SQLITE_TEXT) return err(mismatch(i, "a text"));
  return std::optional<std::string>(text::valid_or_replaced(view(i)));
}

Res<std::vector<std::uint8_t>> Statement::blob(int i) const {
  if (type(i) != SQLITE_BLOB) return err(mismatch(i, "a blob"));
  // For a zero-length blob the pointer is null and the size 0, so the range is empty and so is the
  // vector.
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return std::vector<std::uint8_t>(p, p + n);
}

// Follows the type SQLite reports, so it can't mismatch; NULL ends in the default case.
values::SqlValue Statement::value(int i) const {
  switch (type(i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_TEXT:
      return text::valid_or_replaced(view(i));
    case SQLITE_BLOB: {
      auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      int n = sqlite3_column_bytes(stmt_, i);
      return values::Blob{std::vector<std::uint8_t>(p, p + n)};
    }
    default:
      return values::Null{};
  }
}

std::string_view Statement::view(int i) const {
  // The text is fetched before its size, because fetching can convert the value to UTF-8 and
  // change the byte count. A number read this way comes out as its digits.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

bool Statement::read_only() const {
  return sqlite3_stmt_readonly(stmt_) != 0;
}

std::string_view Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  // sqlite3_sql answers null for an empty Statement, and a string_view needs a real pointer.
  return s ? s : "";
}

// ---- Connection ----

Connection::Connection() = default;
Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

sqlite3* Connection::handle() const {
  return state_ ? state_->db : nullptr;
}

Res<Connection> Connection::open(const std::string& path, int flags) {
  keep_locks();
  auto state = std::make_unique<State>();
  int rc = sqlite3_open_v2(path.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the message is read from it
    // before `state` is destroyed and closes it. The handle is null only when SQLite couldn't
    // allocate one.
    std::string text = state->db ? sqlite3_errmsg(state->db) : sqlite3_errstr(rc);
    // Extended codes aren't switched on yet, so rc may be just the primary code and the extended
    // one is asked for separately.
    int extended = state->db ? sqlite3_extended_errcode(state->db) : rc;
    return err(Failure{rc & 0xff, extended, text::valid_or_replaced(text)});
  }
  sqlite3_extended_result_codes(state->db, 1);
  return Connection(std::move(state));
}

// Call it right after the failing call, since the next call on the connection can replace the
// message.
Failure Connection::failure(int rc) const {
  const char* m = state_ ? sqlite3_errmsg(state_->db) : nullptr;
  std::string text = m && std::strcmp(m, "not an error") != 0 ? m : sqlite3_errstr(rc);
  return {rc & 0xff, rc, text::valid_or_replaced(text)};
}

Res<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string; a batch is short-lived text.
  std::string text(sql);
  char* message = nullptr;
  // SQLite runs the batch in order and stops at the first failure. Statements before that one keep
  // their effect unless the batch or the caller has opened a transaction.
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string m = text::valid_or_replaced(message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  // Extended result codes are on, so rc already is the extended code.
  return err(Failure{rc & 0xff, rc, std::move(m)});
}

// With "SELECT 1; SELECT 2" the first call returns the first statement and leaves " SELECT 2"; the
// second returns that and leaves nothing; a third gives an empty Statement. Each pass either
// returns or shortens `rest`, so the loop ends.
Res<Statement> Connection::prepare_next(std::string_view& rest) {
  for (;;) {
    if (rest.empty()) return Statement();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc =
        sqlite3_prepare_v2(state_->db, rest.data(), static_cast<int>(rest.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return err(failure(rc));
    // SQLite reads no further than a NUL character: what follows one would
    // neither run nor count, and looking again would never get past it.
    if (!stmt && tail == rest.data()) {
      return err(Failure::of_layer("the SQL text holds a NUL character"));
    }
    rest.remove_prefix(static_cast<std::size_t>(tail - rest.data()));
    if (stmt) return Statement(stmt, nullptr, {});
    // Only white space or a comment was compiled: look further.
    if (blank_tail(rest)) {
      // Emptying `rest` tells a caller that loops over a batch that it has reached the end.
      rest = {};
      return Statement();
    }
  }
}

// Text after the first statement is only scanned, not compiled. When it is refused, the statement
// already prepared is finalized as `s` goes out of scope.
Res<Statement> Connection::prepare(std::string_view sql) {
  std::string_view rest = sql;
  auto s = prepare_next(rest);
  if (!s.ok()) return s;
  if (!*s) return err(Failure::of_layer("no statement in the SQL text"));
  if (!blank_tail(rest)) return err(Failure::of_layer("multiple statements in one SQL text"));
  return s;
}

Res<Statement> Connection::cached(std::string_view sql) {
  if (auto entry = state_->cache.take(sql)) {
    // Read before the entry is moved: within one call's arguments the order of evaluation isn't
    // fixed, so entry->stmt could meet an empty pointer.
    sqlite3_stmt* s = entry->stmt;
    return Statement(s, &state_->cache, std::move(entry));
  }
  auto s = prepare(sql);
  if (!s.ok()) return s;
  auto entry = std::make_unique<Statement::Entry>();
  entry->key = std::string(sql);
  // Takes the raw statement out of `s`, whose destructor would otherwise finalize it, and binds it
  // to the cache. It enters the idle list only when the new Statement is released.
  return Statement(std::exchange(s->stmt_, nullptr), &state_->cache, std::move(entry));
}

// False between BEGIN and its COMMIT or ROLLBACK.
bool Connection::autocommit() const {
  return sqlite3_get_autocommit(state_->db) != 0;
}
// SQLite sets this count for INSERT, UPDATE and DELETE; other statements leave the earlier number
// standing.
std::int64_t Connection::changes() const {
  return sqlite3_changes64(state_->db);
}
std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(state_->db);
}

namespace {

// SQLite calls back through a plain C function pointer, so the std::function travels as `data`,
// the address of State's authorizer.
int authorizer_trampoline(void* data, int code, const char* a, const char* b, const char* db,
                          const char* inner) {
  auto* f = static_cast<Authorizer*>(data);
  return (*f)(Action{code, a, b, db, inner});
}

int progress_trampoline(void* data) {
  auto* f = static_cast<std::function<bool()>*>(data);
  // A nonzero answer makes SQLite interrupt the running statement.
  return (*f)() ? 1 : 0;
}

}  // namespace

Res<void> Connection::authorize(Authorizer authorizer) {
  // Stored first because SQLite keeps the address of this member, not a copy. An empty function is
  // registered as null, since calling it through the trampoline would throw.
  state_->authorizer = std::move(authorizer);
  int rc = state_->authorizer
               ? sqlite3_set_authorizer(state_->db, authorizer_trampoline, &state_->authorizer)
               : sqlite3_set_authorizer(state_->db, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(failure(rc));
  return {};
}

void Connection::progress(int ops, std::function<bool()> stop) {
  // Kept in State for the same reason as the authorizer: SQLite holds its address until the
  // handler is replaced or removed.
  state_->stop = std::move(stop);
  if (state_->stop) {
    sqlite3_progress_handler(state_->db, ops, progress_trampoline, &state_->stop);
  } else {
    sqlite3_progress_handler(state_->db, 0, nullptr, nullptr);
  }
}

Res<bool> Connection::config(int op, bool on) {
  int now = -1;
  // SQLite writes the resulting state to `now`, which harden compares with the one it asked for.
  int rc = sqlite3_db_config(state_->db, op, on ? 1 : 0, &now);
  if (rc != SQLITE_OK) return err(failure(rc));
  return now != 0;
}

Res<void> Connection::busy_timeout(int milliseconds) {
  // SQLite retries a locked database for up to this long before it answers SQLITE_BUSY; zero or
  // less turns the waiting off.
  int rc = sqlite3_busy_timeout(state_->db, milliseconds);
  if (rc != SQLITE_OK) return err(failure(rc));
  return {};
}

}  // namespace velmo_core::store::sqlite
