/*
 * Keeps an app's numbered versions as rows of the `_velmo_versions` table, reads them back as
 * records or snapshots, and converts versions and changes to JSON. `Versions::create` first
 * imports versions that still lie in folders; `import` and `insert` both write through
 * `store_row`, whose result tells a new row from an identical or a different one already there. A
 * record is written by `to_json` and parsed by `Read<versions::Version>`, so the two must agree on
 * the member names. Store errors leave the public methods as plain texts.
 */
#include "velmo_core/versions/versions.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "velmo_core/broken.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::versions {

namespace fs = std::filesystem;
using store::Error;
using store::sqlite::Connection;

namespace {

// With OR IGNORE a number already taken is no error but writes no row, and `store_row` reads the
// outcome from the count of written rows.
constexpr std::string_view insert_sql =
    "INSERT OR IGNORE INTO _velmo_versions (number, record, model, scripts) VALUES (?1, ?2, ?3, "
    "?4)";
constexpr std::string_view row_sql =
    "SELECT record, model, scripts FROM _velmo_versions WHERE number = ?1";

// Bytes as text, each ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes) {
  if (text::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The replacement character takes three bytes, so the result can outgrow the input; the extra
  // eight only save a reallocation in small cases.
  out.reserve(bytes.size() + 8);
  // The loop has no step of its own: `next_code_point` moves `i` past what it read.
  for (std::size_t i = 0; i < bytes.size();)
    text::append_utf8(out, text::next_code_point(bytes, i));
  return out;
}

// File names are bytes that needn't be UTF-8, while this text ends up in messages and JSON keys.
std::string path_text(const fs::path& p) {
  return lossy(p.native());
}

json::Value files_json(const Files& files) {
  json::Value out = json::Value::object();
  for (const auto& [path, text] : files) out[path] = text;
  return out;
}

// A folder name that is an unsigned 32-bit decimal: digits, an optional
// leading "+", at most 4294967295.
bool number_name(std::string_view name) {
  // "7", "+7" and "007" pass; a lone "+" is empty after this step and fails.
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return false;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so a long name can't overflow `value`: it is at most 4294967295
    // before it is multiplied by ten.
    if (value > 0xFFFFFFFFull) return false;
  }
  return true;
}

struct Row {
  std::string record, model, scripts;
};

// An error means that the read failed; a success with an empty optional means that no row has this
// number.
store::Outcome<std::optional<Row>> read_row(Connection& c, std::uint32_t number) {
  auto s = c.cached(row_sql);
  if (!s.ok()) return err(Error::from(s.error()));
  if (auto b = s->bind(1, static_cast<std::int64_t>(number)); !b.ok()) {
    return err(Error::from(b.error()));
  }
  auto row = s->step();
  if (!row.ok()) return err(Error::from(row.error()));
  if (!*row) return std::optional<Row>{};
  Row out;
  // The columns are in the order of `row_sql`: 0 is the record, 1 the model, 2 the scripts.
  // Reordering that statement means changing the assignment below.
  for (int i = 0; i < 3; ++i) {
    auto t = s->text(i);
    if (!t.ok()) return err(Error::from(t.error()));
    (i == 0 ? out.record : i == 1 ? out.model : out.scripts) = std::move(t).value();
  }
  return std::optional<Row>{std::move(out)};
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::added:
      return "added";
    case Kind::removed:
      return "removed";
    case Kind::changed:
      return "changed";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // about a new kind that lacks a name.
  broken("a change's kind is one of three");
}

std::string_view what_name(What what) {
  switch (what) {
    case What::app:
      return "app";
    case What::table:
      return "table";
    case What::field:
      return "field";
    case What::role:
      return "role";
    case What::access:
      return "access";
    case What::screen:
      return "screen";
    case What::block:
      return "block";
    case What::script:
      return "script";
    case What::template_:
      return "template";
    case What::theme:
      return "theme";
    case What::migration:
      return "migration";
  }
  broken("a change's subject is one of eleven");
}

json::Value to_json(const Asked& asked) {
  json::Value out = json::Value::object();
  out["id"] = asked.id;
  out["title"] = asked.title;
  return out;
}

json::Value to_json(const Version& version) {
  json::Value out = json::Value::object();
  out["number"] = version.number;
  out["createdAt"] = version.created_at;
  // `by` and `note` are written as null when absent, whereas an empty list of conversations below
  // is left out entirely. `store_row` compares the dumped record, so a change to this form makes
  // an already stored version look different.
  out["by"] = version.by ? json::Value(*version.by) : json::Value(nullptr);
  out["note"] = version.note ? json::Value(*version.note) : json::Value(nullptr);
  out["migrations"] = version.migrations;
  out["changes"] = version.changes;
  if (!version.conversations.empty()) {
    json::Value list = json::Value::array();
    for (const Asked& a : version.conversations) list.push_back(to_json(a));
    out["conversations"] = std::move(list);
  }
  return out;
}

json::Value to_json(const Change& change) {
  json::Value out = json::Value::object();
  out["kind"] = kind_name(change.kind);
  out["what"] = what_name(change.what);
  out["path"] = change.path;
  out["summary"] = change.summary;
  out["destructive"] = change.destructive;
  return out;
}

json::Value to_json(const std::vector<Change>& changes) {
  json::Value out = json::Value::array();
  for (const Change& c : changes) out.push_back(to_json(c));
  return out;
}

std::string store_error(store::Error error) {
  return std::move(error.message);
}

// Adds every file below `folder` to `map`, keyed by its path relative to `root` and calling itself
// for subfolders. On failure `map` may hold part of the files.
Result<void, std::string> files(const fs::path& root, const fs::path& folder, Files& map) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that can't be opened, for instance because it doesn't exist, counts as having no
  // files.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(ec.message());
    const fs::directory_entry& entry = *it;
    std::string name = path_text(entry.path().filename());
    if (name.starts_with('.') || name == "__pycache__") continue;
    std::error_code kind_ec;
    // Looks at the entry itself without following a link, so a link to a folder isn't mistaken for
    // a folder.
    auto status = entry.symlink_status(kind_ec);
    if (kind_ec) return err(path_text(entry.path()) + ": " + kind_ec.message());
    if (fs::is_symlink(status)) {
      std::error_code target_ec;
      // Linked folders are skipped, so a link that leads back up can't make the recursion endless.
      // A link to a file is read like a file.
      if (fs::is_directory(entry.path(), target_ec)) continue;
    } else if (fs::is_directory(status)) {
      VELMO_CHECK(files(root, entry.path(), map));
      continue;
    }
    std::string key;
    // With the root v/files, the entry v/files/scripts/a.py gets the key "scripts/a.py".
    for (const fs::path& part : entry.path().lexically_relative(root)) {
      if (!key.empty()) key += '/';
      key += path_text(part);
    }
    auto bytes = velmo_core::files::read_all(entry.path());
    if (!bytes.ok()) return err(path_text(entry.path()) + ": " + bytes.error());
    map[key] = lossy(*bytes);
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop stops without
  // reaching its own check and the error is reported here.
  if (ec) return err(ec.message());
  return {};
}

Result<Versions, std::string> Versions::create(fs::path folder,
                                               std::shared_ptr<store::Store> store) {
  Versions versions(std::move(folder), std::move(store));
  // Runs before the object is handed out, so callers see the imported versions from their first
  // `list`.
  VELMO_CHECK(versions.import());
  return versions;
}

Result<std::vector<Version>, std::string> Versions::list() const {
  auto records = store_->version_records();
  if (!records.ok()) return err(store_error(std::move(records).error()));
  std::vector<Version> out;
  out.reserve(records->size());
  for (const std::string& text : *records) {
    auto version = json::from_text<Version>(text);
    // One record that can't be parsed fails the whole list; none is skipped.
    if (!version.ok()) return err(version.error().text());
    out.push_back(std::move(version).value());
  }
  return out;
}

Result<std::optional<Version>, std::string> Versions::latest() const {
  VELMO_TRY(auto all, list());
  if (all.empty()) return std::optional<Version>{};
  // Takes the last record as the newest, which relies on the store giving them in ascending order.
  return std::optional<Version>{std::move(all.back())};
}

Result<Versions::Stored, std::string> Versions::store_row(const Version& version,
                                                          std::string_view model,
                                                          const Files& scripts) const {
  const std::string record = json::dump(to_json(version));
  const std::string scripts_text = json::dump(files_json(scripts));
  // The insert and the comparison with an existing row happen within one `write` call, on the same
  // connection.
  auto done = store_->sqlite().write([&](Connection& c) -> store::Outcome<Stored> {
    auto written = c.execute(insert_sql, static_cast<std::int64_t>(version.number), record, model,
                             scripts_text);
    if (!written.ok()) return err(Error::from(written.error()));
    if (*written == 1) return Stored::written;
    // Nothing written: the number is taken. Same contents count as stored,
    // so a retried import may still clean its folder.
    VELMO_TRY(auto row, read_row(c, version.number));
    // The three texts must match byte for byte; a record that differs only in its note makes the
    // result `other`.
    if (row && row->record == record && row->model == model && row->scripts == scripts_text) {
      return Stored::identical;
    }
    return Stored::other;
  });
  if (!done.ok()) return err(store_error(std::move(done).error()));
  return *done;
}

Result<void, std::string> Versions::insert(const Version& version, std::string_view model,
                                           const Files& scripts) const {
  VELMO_TRY(auto stored, store_row(version, model, scripts));
  // An identical row is an error here too, unlike in `import`: a caller adding a version must
  // bring a number that is free.
  if (stored != Stored::written) {
    return err("version " + std::to_string(version.number) + " exists already");
  }
  return {};
}

Result<Snapshot, std::string> Versions::snapshot(std::uint32_t number) const {
  auto row = store_->sqlite().read(
      [&](Connection& c) -> store::Outcome<std::optional<Row>> { return read_row(c, number); });
  if (!row.ok()) return err(store_error(std::move(row).error()));
  if (!*row) return err("no version " + std::to_string(number));
  // The record is parsed just for its list of migrations; the model and the scripts have columns
  // of their own.
  auto version = json::from_text<Version>((*row)->record);
  if (!version.ok()) return err(version.error().text());
  auto model = json::parse((*row)->model);
  if (!model.ok()) return err("version " + std::to_string(number) + ": " + model.error().text());
  auto scripts = json::from_text<Files>((*row)->scripts);
  if (!scripts.ok()) return err(scripts.error().text());
  return Snapshot{std::move(model).value(), std::move(scripts).value(),
                  std::move(version->migrations)};
}

Result<void, std::string> Versions::import() const {
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  // No folder means nothing to import, and that is a success.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that can't be read: the listing ends here
    const fs::path entry = it->path();
    if (!number_name(path_text(entry.filename()))) continue;
    const fs::path record_path = entry / "version.json";
    std::error_code type_ec;
    // version.json marks a folder as still to be imported. Without it the folder is passed over.
    if (!fs::is_regular_file(record_path, type_ec)) continue;
    auto record_text = velmo_core::files::read_all(record_path);
    // A record that can't be read is skipped, but one that can be read and not parsed ends the
    // import with an error.
    if (!record_text.ok()) continue;
    auto version = json::from_text<Version>(*record_text);
    if (!version.ok()) return err(path_text(entry) + ": " + version.error().text());
    const fs::path files_path = entry / "files";
    auto model = velmo_core::files::read_all(files_path / "app.json");
    if (!model.ok()) return err(path_text(files_path) + ": " + model.error());
    Files scripts;
    VELMO_CHECK(files(files_path, files_path / "scripts", scripts));
    // The number comes from the record; the folder's name only served to choose the folder.
    VELMO_TRY(auto stored, store_row(*version, *model, scripts));
    // A number stored already with other contents: the folder is the only
    // copy of this version, so it stays.
    if (stored == Stored::other) continue;
    std::error_code removal;
    // Comes after the row is stored, and the record goes first: if the work stops between the two
    // removals, the next import finds no version.json and leaves the folder alone. A failed
    // removal is ignored, and a record left behind is then found identical on the next run and
    // removed again.
    fs::remove(record_path, removal);
    fs::remove_all(files_path, removal);
  }
  return {};
}

}  // namespace velmo_core::versions

namespace velmo_core::json {

void Read<versions::Asked>::read(Reader& r, versions::Asked& out) {
  r.record("Asked", Unknown::skip, required("id", out.id), required("title", out.title));
}

void Read<versions::Version>::read(Reader& r, versions::Version& out) {
  if (r.peek() != Token::begin_object) r.invalid_type("struct Version");
  // One bit for each member, so that `seen` can hold any combination of them.
  enum : unsigned {
    number = 1,
    created = 2,
    by = 4,
    note = 8,
    migrations = 16,
    changes = 32,
    conversations = 64
  };
  unsigned seen = 0;
  auto once = [&](unsigned bit, std::string_view name) {
    // createdAt and publishedAt share a bit, so a record with both counts as having a duplicate
    // `createdAt`.
    if (seen & bit) r.fail("duplicate field `" + std::string(name) + "`");
    seen |= bit;
  };
  r.map([&](Reader& m, const std::string& key) {
    if (key == "number") {
      once(number, "number");
      json::read(m, out.number);
    } else if (key == "createdAt" || key == "publishedAt") {
      once(created, "createdAt");
      json::read(m, out.created_at);
    } else if (key == "by") {
      once(by, "by");
      json::read(m, out.by);
    } else if (key == "note") {
      once(note, "note");
      json::read(m, out.note);
    } else if (key == "migrations") {
      once(migrations, "migrations");
      json::read(m, out.migrations);
    } else if (key == "changes") {
      once(changes, "changes");
      json::read(m, out.changes);
    } else if (key == "conversations") {
      once(conversations, "conversations");
      json::read(m, out.conversations);
    } else {
      // The value of an unknown key must still be consumed, or the reader would not stand at the
      // next key.
      m.skip();
    }
  });
  // `by`, `note` and `conversations` may be missing. A record with only number and changes has
  // seen = 1 + 32 = 33; 33 & 2 is 0, so `createdAt` is reported as missing.
  constexpr std::pair<unsigned, std::string_view> needed[] = {
      {number, "number"}, {created, "createdAt"}, {migrations, "migrations"}, {changes, "changes"}};
  for (const auto& [bit, name] : needed) {
    if (!(seen & bit)) r.fail("missing field `" + std::string(name) + "`");
  }
}

}  // namespace velmo_core::json
