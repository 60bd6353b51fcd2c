// The migration authorizer: SQLite asks it, while it prepares each statement
// of a migration, about every action the statement would take. It answers
// allow or deny and, on deny, leaves the reason in the refusal slot, since
// SQLite itself only says "not authorized".
//
// System names are tested with ASCII letters lower-cased: SQLite resolves
// `_VELMO_settings` to `_velmo_settings`, and a table created under such a
// name would take a system table's place.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "velmo_core/store/migrations/runner.hpp"
#include "velmo_core/store/migrations/watch.hpp"

namespace velmo_core::store::migrations {

bool system_name(const char* name) {
  if (!name) return false;
  constexpr std::string_view prefix = "_velmo_";
  std::string_view n(name);
  if (n.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = n[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string changes_system(std::string_view name) {
  return fmt::format("{} is Velmo's: a migration can't change it", name);
}

namespace {

constexpr std::array<std::string_view, 8> allowed_pragmas = {
    "table_info",  "index_list",      "index_info",       "quick_check",
    "table_xinfo", "integrity_check", "foreign_key_list", "foreign_key_check"};
// fts5 reads it on its own while it writes its index, from inside the
// migration's statements; it only reports a number.
constexpr std::string_view fts5_pragma = "data_version";
constexpr std::string_view allowed_module = "fts5";

std::string_view or_empty(const char* s) {
  return s ? std::string_view(s) : std::string_view();
}

bool is_protected(const Fields& fields, std::string_view table, std::string_view column) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const Field& f) { return f.first == table && f.second == column; });
}

Decision deny(Slot& slot, std::string reason) {
  *slot.lock() = std::move(reason);
  return Decision::deny;
}

}  // namespace

Decision authorize(const store::sqlite::Action& a, Slot& slot, const Fields& fields) {
  switch (a.code) {
    // The table is the second name.
    case SQLITE_CREATE_INDEX:
    case SQLITE_ALTER_TABLE:
    case SQLITE_DROP_INDEX:  // a system table's index is the system's too
      if (system_name(a.second)) return deny(slot, changes_system(or_empty(a.second)));
      if (a.code == SQLITE_CREATE_INDEX && system_name(a.first)) {
        return deny(slot, changes_system(or_empty(a.first)));
      }
      return Decision::allow;

    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
      if (system_name(a.second)) return deny(slot, changes_system(or_empty(a.second)));
      if (system_name(a.first)) return deny(slot, changes_system(or_empty(a.first)));
      // A trigger runs later, outside any migration, where nothing guards
      // what it reads.
      if (!fields.empty()) {
        return deny(slot,
                    "CREATE TRIGGER is refused in an agent's migration: a trigger could copy a "
                    "sensitive field where AI models read");
      }
      return Decision::allow;

    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
      if (system_name(a.first)) return deny(slot, changes_system(or_empty(a.first)));
      if (!fields.empty()) {
        return deny(slot,
                    "CREATE VIEW is refused in an agent's migration: a view could show a "
                    "sensitive field where AI models read");
      }
      return Decision::allow;

    // The table is the first name. TEMP tables too: one named like a system
    // table would shadow it on the writer.
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
      if (system_name(a.first)) return deny(slot, changes_system(or_empty(a.first)));
      if (a.code == SQLITE_CREATE_TEMP_INDEX && system_name(a.second)) {
        return deny(slot, changes_system(or_empty(a.second)));
      }
      return Decision::allow;

    case SQLITE_READ:
      if (system_name(a.first)) {
        return deny(slot, fmt::format("{} is Velmo's: a migration can't read it", a.first));
      }
      if (a.first && a.second && is_protected(fields, a.first, a.second)) {
        return deny(slot, fmt::format("this migration reads `{}.{}`, a sensitive field: an "
                                      "agent's migration may not, since it could copy it where "
                                      "AI models read (ALTER TABLE ADD, DROP or RENAME COLUMN "
                                      "keep its data in place)",
                                      a.first, a.second));
      }
      return Decision::allow;

    case SQLITE_PRAGMA: {
      std::string_view name = or_empty(a.first);
      if (name != fts5_pragma && std::find(allowed_pragmas.begin(), allowed_pragmas.end(), name) ==
                                     allowed_pragmas.end()) {
        return deny(slot, fmt::format("PRAGMA {} is refused in a migration", name));
      }
      return Decision::allow;
    }

    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return deny(slot,
                  "a migration must not control transactions (BEGIN, COMMIT, ROLLBACK, "
                  "SAVEPOINT): it runs in one");

    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return deny(slot,
                  "ATTACH and DETACH are refused: a migration changes its own app's database");

    case SQLITE_CREATE_VTABLE:
      if (system_name(a.first)) return deny(slot, changes_system(or_empty(a.first)));
      if (or_empty(a.second) != allowed_module) {
        return deny(slot, fmt::format("virtual tables of module {} are refused: {} only",
                                      or_empty(a.second), allowed_module));
      }
      return Decision::allow;

    default:
      return Decision::allow;
  }
}

}  // namespace velmo_core::store::migrations
