#pragma once
// Internal to the runner: what the statement being prepared touches, as its
// authorizer calls tell it, for the checks that can only be made once the
// statement has run (a rename's new name, a column the statement generated).

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::store::migrations {

// Whether a name, ASCII letters lower-cased, begins with "_velmo_".
bool system_name(const char* name);
// "{} is Velmo's: a migration can't change it".
std::string changes_system(std::string_view name);

struct Watch {
  std::vector<std::string> altered;   // tables of ALTER TABLE
  std::vector<std::string> created;   // tables of CREATE TABLE (not TEMP)
  std::vector<std::string> virtuals;  // tables of CREATE VIRTUAL TABLE

  void clear() {
    altered.clear();
    created.clear();
    virtuals.clear();
  }
  void note(const store::sqlite::Action& a) {
    if (a.code == SQLITE_ALTER_TABLE && a.second) add(altered, a.second);
    if (a.code == SQLITE_CREATE_TABLE && a.first) add(created, a.first);
    if (a.code == SQLITE_CREATE_VTABLE && a.first) add(virtuals, a.first);
  }

 private:
  static void add(std::vector<std::string>& list, std::string_view name) {
    for (const auto& n : list)
      if (n == name) return;
    list.emplace_back(name);
  }
};

}  // namespace velmo_core::store::migrations
