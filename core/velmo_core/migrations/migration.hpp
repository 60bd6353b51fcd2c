#pragma once
// An app's migration files and what is known of them before anything runs.
//
// An app's own tables are made and changed only by numbered SQL files
// `migrations/NNNN_<name>.sql` among its definition files. This header says
// what one such file is (its name rules, number and checksum), how the files
// of a definition bundle or of an app folder are read and checked as a whole
// (numbered 1, 2, 3 ... with no gap and no repeat), and which of them an app
// file still has to apply. Everything here is pure: no database is touched.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/bundle.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::migrations {

// The folder's name, shown in every message ("migrations/0002_x.sql, ...").
inline constexpr std::string_view folder = "migrations";

// A migration failure. Displaying one gives its sentence (`text`).
struct Error {
  enum class Kind : std::uint8_t {
    statement,  // {file (may be empty), line (optional), message}
    file,       // {file, message}: a file that is not a migration as it stands
    set,        // {message}: the files as a whole (gaps, repeats)
    missing,    // {file}: an applied migration that the files lack
    changed,    // {file}: an applied migration whose text changed since
  };
  Kind kind = Kind::statement;
  std::string file;
  std::optional<std::size_t> line;
  std::string message;

  static Error statement(std::string file, std::optional<std::size_t> line, std::string message);
  // A failure of the database outside any statement: shown "migrations/: ...".
  static Error outside(std::string message) {
    return statement({}, std::nullopt, std::move(message));
  }
  static Error file_failure(std::string file, std::string message);
  static Error set(std::string message);
  static Error missing(std::string applied_name);
  static Error changed(std::string file);

  // "migrations/0002_x.sql, line 3: ..." and the other four forms.
  std::string text() const;
  bool operator==(const Error&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Error& e);

// One migration file.
struct Migration {
  std::uint32_t number = 0;  // the digits before the first "_"
  std::string name;          // the file name, e.g. 0002_status.sql
  std::string sql;           // the file's text, every CR LF turned into LF
  std::string checksum;      // SHA-256 of `sql`, 64 lower-case hex digits

  // Checks the name (NNNN_<name>.sql: at least four digits, a name after the
  // "_", ".sql" in lower case, a number that fits 32 bits) and reads the text.
  static Result<Migration, Error> create(std::string file_name, std::string_view text);

  bool operator==(const Migration&) const = default;
};

// One row of `_velmo_migrations`.
struct Applied {
  std::uint32_t number = 0;
  std::string name;
  std::string checksum;
  bool operator==(const Applied&) const = default;
};

// An applied migration as the agent tools show it: {"number", "file"}, the
// file being its name.
void to_json(json::Value& out, const Applied& a);

// A migration file of the definition and whether the app file has had it.
struct Listed {
  std::string file;  // the file name
  bool applied = false;
  bool operator==(const Listed&) const = default;
};
// {"file", "applied"}, in this order.
void to_json(json::Value& out, const Listed& l);

// The files in their order, each applied exactly when some applied
// migration has its number (its name and checksum are not compared).
std::vector<Listed> listed(const std::vector<Migration>& files,
                           const std::vector<Applied>& applied);

// Migration::create for each (file name, text) in the given order (the first
// failure is returned), then sorted by number (stably: equal numbers keep the
// given order), then the numbering check.
Result<std::vector<Migration>, Error> from_files(
    const std::vector<std::pair<std::string, std::string>>& files);

// The migrations among a definition bundle's files (path -> text, in path
// order): each path "migrations/<file>.sql" with no further "/", then as
// `from_files`.
Result<std::vector<Migration>, Error> of(const model::Bundle& bundle);

// The migrations of `<app folder>/migrations` on disk, then as `from_files`
// (files of one number ordered by name). No such folder: none. Files whose
// name begins with "." are ignored, as is anything that is not a ".sql" file.
Result<std::vector<Migration>, Error> read(const std::filesystem::path& app_folder);

// The numbering check on files sorted by number: 1, 2, 3 ... in order.
Result<void, Error> check_numbering(const std::vector<Migration>& sorted);

// The files still to apply, in their order: those whose number no applied
// migration has. Every applied migration must still be among the files (by
// number) with the same checksum, else missing or changed (the first
// mismatch, in the applied order). The numbering is not checked here.
Result<std::vector<Migration>, Error> pending(const std::vector<Migration>& files,
                                              const std::vector<Applied>& applied);

}  // namespace velmo_core::migrations
