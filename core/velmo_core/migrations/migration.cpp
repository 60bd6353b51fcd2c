/*
 * Gathers an app's SQL migrations, checks that their numbers run from 1 without a gap or a repeat,
 * and works out which a database still needs. `read` takes them from a folder and `of` from a
 * bundle; both pass names and texts to `from_files`, which builds each migration, sorts them and
 * checks the numbering. `pending` and `listed` then set that list against what the database says
 * was applied. Failures come back as an `Error`, which is turned into words only when `text` is
 * called.
 */
#include "velmo_core/migrations/migration.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "velmo_core/broken.hpp"
#include "velmo_core/digest.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::migrations {

// ---- Error ----

Error Error::statement(std::string file, std::optional<std::size_t> line, std::string message) {
  return {Kind::statement, std::move(file), line, std::move(message)};
}
Error Error::file_failure(std::string file, std::string message) {
  return {Kind::file, std::move(file), std::nullopt, std::move(message)};
}
Error Error::set(std::string message) {
  return {Kind::set, {}, std::nullopt, std::move(message)};
}
// `file` holds the name recorded in the database here, not a file of the app; `text` supplies the
// whole wording, so no message is kept.
Error Error::missing(std::string applied_name) {
  return {Kind::missing, std::move(applied_name), std::nullopt, {}};
}
Error Error::changed(std::string file) {
  return {Kind::changed, std::move(file), std::nullopt, {}};
}

std::string Error::text() const {
  switch (kind) {
    case Kind::statement:
      if (line) return fmt::format("{}/{}, line {}: {}", folder, file, *line, message);
      return fmt::format("{}/{}: {}", folder, file, message);
    case Kind::file:
      return fmt::format("{}/{}: {}", folder, file, message);
    case Kind::set:
      return fmt::format("{}: {}", folder, message);
    case Kind::missing:
      return fmt::format(
          "the database has migration {}, which is not in {}/: was the app changed from another "
          "copy?",
          file, folder);
    case Kind::changed:
      return fmt::format(
          "{}/{} was changed after it was applied: undo the change, and add a new migration "
          "instead",
          folder, file);
  }
  broken("a migration error has one of five kinds");
}

std::ostream& operator<<(std::ostream& out, const Error& e) {
  return out << e.text();
}

// ---- Migration ----

namespace {

constexpr std::string_view name_rule = "the name must be NNNN_<name>.sql, e.g. 0002_status.sql";

// The number of a well-formed name, none for any other.
std::optional<std::uint32_t> number_of(std::string_view name) {
  constexpr std::string_view ext = ".sql";
  if (name.size() <= ext.size() || !name.ends_with(ext)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - ext.size());
  std::size_t underscore = stem.find('_');
  // Four digits are the least, not the most: 10000_x.sql is well formed. The first "_" ends the
  // number and later ones belong to the name, so 0002_add_status.sql gives 2.
  if (underscore == std::string_view::npos || underscore < 4) return std::nullopt;
  if (underscore + 1 == stem.size()) return std::nullopt;  // nothing after the "_"
  std::uint64_t n = 0;
  for (char c : stem.substr(0, underscore)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, so `n` is at most UINT32_MAX before the next step and can't wrap in
    // 64 bits, however many digits there are.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Drops the "\r" of each "\r\n" and keeps a lone one, so a file saved with either line ending
// gives the same SQL and the same checksum: "a\r\nb" becomes "a\nb".
std::string without_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

Result<Migration, Error> Migration::create(std::string file_name, std::string_view text) {
  // Worked out before `file_name` is moved, into the error or into the migration.
  auto number = number_of(file_name);
  if (!number) return err(Error::file_failure(std::move(file_name), std::string(name_rule)));
  Migration m;
  m.number = *number;
  m.name = std::move(file_name);
  m.sql = without_crlf(text);
  // Taken of the SQL after its line endings are evened out. `pending` compares this value with the
  // recorded one, so hashing other bytes would make applied migrations look changed.
  m.checksum = digest::sha256_hex(m.sql);
  return m;
}

// ---- Sets of migrations ----

Result<void, Error> check_numbering(const std::vector<Migration>& sorted) {
  // Needs the list in ascending order. 1, 2, 2 fails at the third: 3 is expected, 2 is below it,
  // so the one before must hold the same number. 1, 3 fails because 2 is missing. An empty list
  // passes.
  std::uint64_t expected = 1;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Migration& m = sorted[i];
    if (m.number == expected) {
      ++expected;
    } else if (m.number > expected) {
      return err(
          Error::set(fmt::format("migration {:04} is missing, before {}", expected, m.name)));
    } else if (i == 0) {
      // Only a 0 can stand below 1 at the start of a sorted list.
      return err(
          Error::set(fmt::format("{} has the number 0: the first migration is 0001", m.name)));
    } else {
      return err(
          Error::set(fmt::format("{} and {} have the same number", sorted[i - 1].name, m.name)));
    }
  }
  return {};
}

Result<std::vector<Migration>, Error> from_files(
    const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<Migration> out;
  out.reserve(files.size());
  for (const auto& [name, text] : files) {
    VELMO_TRY(Migration m, Migration::create(name, text));
    out.push_back(std::move(m));
  }
  // Stable, so files of one number stay in the order given, and the error about them names them in
  // that order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.number < b.number; });
  VELMO_CHECK(check_numbering(out));
  return out;
}

Result<std::vector<Migration>, Error> of(const model::Bundle& bundle) {
  constexpr std::string_view prefix = "migrations/";
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [path, text] : bundle.files) {
    std::string_view p = path;
    if (!p.starts_with(prefix) || !p.ends_with(".sql")) continue;
    std::string_view name = p.substr(prefix.size());
    // Only files directly in the folder count: migrations/old/0001_a.sql leaves old/0001_a.sql and
    // is passed over.
    if (name.find('/') != std::string_view::npos) continue;
    files.emplace_back(std::string(name), text);
  }
  return from_files(files);
}

namespace {

// The file name as UTF-8, each ill-formed byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) text::append_utf8(out, text::next_code_point(bytes, i));
  return out;
}

Result<std::string, Error> read_text(const std::filesystem::path& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(Error::file_failure(name, std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(Error::file_failure(name, std::strerror(errno)));
  // SQL goes to SQLite as UTF-8 and the checksum is of UTF-8 bytes.
  if (!text::valid_utf8(bytes)) {
    return err(Error::file_failure(name, "the file is not UTF-8 text: save it as UTF-8"));
  }
  return bytes;
}

}  // namespace

Result<std::vector<Migration>, Error> read(const std::filesystem::path& app_folder) {
  const std::filesystem::path dir = app_folder / folder;
  const std::string folder_name(folder);
  std::error_code ec;
  // An app without the folder has no migrations, which is a valid empty list; other failures to
  // look, such as a refused permission, are errors.
  if (!std::filesystem::exists(dir, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return err(Error::file_failure(folder_name, ec.message()));
    }
    return std::vector<Migration>{};
  }
  std::vector<std::pair<std::string, std::filesystem::path>> entries;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return err(Error::file_failure(folder_name, ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return err(Error::file_failure(folder_name, ec.message()));
    std::string name = lossy_utf8(it->path().filename().native());
    // Tested before the file type, so entries with other names are never asked for theirs. The
    // name may have been repaired, so the path is kept beside it to open the file.
    if (!name.ends_with(".sql") || name.starts_with(".")) continue;
    bool regular = it->is_regular_file(ec);
    if (ec) return err(Error::file_failure(folder_name, ec.message()));
    if (!regular) continue;
    entries.emplace_back(std::move(name), it->path());
  }
  // A failed increment turns the iterator into the end one, so the loop stops before its own check
  // can see the error. Without this test a listing cut short would pass as complete.
  if (ec) return err(Error::file_failure(folder_name, ec.message()));
  // Listing order is the file system's; files of one number go by name.
  std::sort(entries.begin(), entries.end());
  std::vector<std::pair<std::string, std::string>> files;
  files.reserve(entries.size());
  for (auto& [name, path] : entries) {
    VELMO_TRY(std::string text, read_text(path, name));
    files.emplace_back(std::move(name), std::move(text));
  }
  return from_files(files);
}

Result<std::vector<Migration>, Error> pending(const std::vector<Migration>& files,
                                              const std::vector<Applied>& applied) {
  // Every applied migration is checked before anything is collected, so one mismatch gives an
  // error and no partial list. Matching is by number and checksum alone: a file renamed but
  // keeping both still counts as applied.
  for (const Applied& a : applied) {
    auto found = std::find_if(files.begin(), files.end(),
                              [&](const Migration& m) { return m.number == a.number; });
    if (found == files.end()) return err(Error::missing(a.name));
    if (found->checksum != a.checksum) return err(Error::changed(found->name));
  }
  // Keeps the order of `files`: with 1, 2, 3 there and 1, 2 applied, the result is 3 alone.
  std::vector<Migration> out;
  for (const Migration& m : files) {
    bool done = std::any_of(applied.begin(), applied.end(),
                            [&](const Applied& a) { return a.number == m.number; });
    if (!done) out.push_back(m);
  }
  return out;
}

// ---- The agent tools' forms ----

void to_json(json::Value& out, const Applied& a) {
  out = json::Value::object();
  out["number"] = a.number;
  out["file"] = a.name;
}

void to_json(json::Value& out, const Listed& l) {
  out = json::Value::object();
  out["file"] = l.file;
  out["applied"] = l.applied;
}

// Goes by number alone and returns no error: a file changed after it was applied is still listed
// as applied, where `pending` would refuse it.
std::vector<Listed> listed(const std::vector<Migration>& files,
                           const std::vector<Applied>& applied) {
  std::vector<Listed> out;
  out.reserve(files.size());
  for (const Migration& m : files) {
    const bool done = std::any_of(applied.begin(), applied.end(),
                                  [&](const Applied& a) { return a.number == m.number; });
    out.push_back({m.name, done});
  }
  return out;
}

}  // namespace velmo_core::migrations
