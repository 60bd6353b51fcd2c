// Stored files: uploads kept whole in `_velmo_files`, references to them in
// records, and the one-time import of a folder app's files. Rows are only
// ever added, so a reference found once stays valid.

#include <filesystem>
#include <system_error>

#include "velmo_core/files.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/store/files.hpp"
#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/sqlite/transaction.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store {

namespace {

constexpr const char* insert_sql =
    "INSERT INTO _velmo_files (id, name, type, size, content) VALUES (?1, ?2, ?3, ?4, ?5)";
// OR IGNORE leaves a row whose id is already stored as it is, so importing the same folder again
// neither doubles nor replaces anything.
constexpr const char* import_sql =
    "INSERT OR IGNORE INTO _velmo_files (id, name, type, size, content) VALUES (?1, ?2, ?3, ?4, "
    "?5)";
constexpr const char* ref_sql = "SELECT name, type, size FROM _velmo_files WHERE id = ?1";
constexpr const char* content_sql = "SELECT content FROM _velmo_files WHERE id = ?1";

// Turns byte limits into the figure shown in messages. The division is whole: 5,242,880 bytes read
// as 5 MB.
constexpr std::uint64_t mib = 1'048'576;

Error no_file(std::string_view id) {
  return Error::not_found("no file " + std::string(id));
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Stores the upload as one row under a fresh id. The returned reference holds the name and type as
// stored_name and stored_type gave them, so it matches the row even where they differ from the
// arguments.
Outcome<files::FileRef> Store::put_file(std::string_view name, std::string_view type,
                                        std::span<const std::uint8_t> content) {
  // Bounded before anything else: the upload is held whole in memory.
  if (content.size() > files::max_size) {
    return err(
        Error::invalid("a file is at most " + std::to_string(files::max_size / mib) + " MB"));
  }
  files::FileRef ref{id::new_id(), files::stored_name(name), files::stored_type(type),
                     content.size()};
  VELMO_CHECK(sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
    // The content is bound in place: the statement ends here, before it does.
    VELMO_TRY(auto insert, lift(c.prepare(insert_sql)));
    // Fills ?1 to ?4 in the column order of insert_sql; ?5, the content, is bound separately
    // below.
    VELMO_CHECK(
        lift(insert.bind_all(ref.id, ref.name, ref.type, static_cast<std::int64_t>(ref.size))));
    VELMO_CHECK(lift(insert.bind_borrowed(5, content)));
    VELMO_CHECK(lift(insert.run()));
    return {};
  }));
  return ref;
}

// Reads the reference without loading the content. An ill-formed id gets the same not-found error
// as an unknown one, without a query being made.
Outcome<files::FileRef> Store::file_ref(std::string_view id) {
  if (!files::valid_id(id)) return err(no_file(id));
  return sqlite().read([&](sqlite::Connection& c) -> Outcome<files::FileRef> {
    VELMO_TRY(auto statement, lift(c.prepare(ref_sql)));
    VELMO_CHECK(lift(statement.bind_all(id)));
    VELMO_TRY(bool row, lift(statement.step()));
    if (!row) return err(no_file(id));
    files::FileRef ref{std::string(id), {}, {}, 0};
    VELMO_TRY(ref.name, lift(statement.text(0)));
    VELMO_TRY(ref.type, lift(statement.text(1)));
    VELMO_TRY(std::int64_t size, lift(statement.integer(2)));
    ref.size = static_cast<std::uint64_t>(size);
    return ref;
  });
}

// Takes name, type and size from file_ref, which also refuses bad and unknown ids, then fetches
// the content in a second read.
Outcome<files::StoredFile> Store::file(std::string_view id) {
  VELMO_TRY(files::FileRef ref, file_ref(id));
  return sqlite().read([&](sqlite::Connection& c) -> Outcome<files::StoredFile> {
    VELMO_TRY(auto statement, lift(c.prepare(content_sql)));
    VELMO_CHECK(lift(statement.bind_all(id)));
    VELMO_TRY(bool row, lift(statement.step()));
    if (!row) return err(no_file(id));
    VELMO_TRY(auto content, lift(statement.blob(0)));
    return files::StoredFile{std::move(ref), std::move(content)};
  });
}

// Replaces the references in a record's value by full ones built from the stored rows. Only `id`
// is read from each, so a name, type or size sent along has no effect. With `one` it takes and
// returns a single object, otherwise a list, keeping order and duplicates; an empty list stays
// empty. The first reference that fails ends the call.
Result<json::Value, std::string> Store::attach(const json::Value& value, bool one, bool at_most_one,
                                               std::uint64_t largest) {
  if (value.is_null()) return json::Value(nullptr);
  std::vector<const json::Value*> refs;
  if (one) {
    if (!value.is_object()) return err(std::string("a file reference, as an upload returns it"));
    refs.push_back(&value);
  } else {
    if (!value.is_array()) {
      return err(std::string("a list of file references, as uploads return them"));
    }
    for (const json::Value& element : value) refs.push_back(&element);
  }
  if (at_most_one && refs.size() > 1) return err(std::string("at most 1 file(s) here"));

  json::Value complete = json::Value::array();
  for (const json::Value* ref : refs) {
    // A non-object gets end() here and is refused by the first test below, before `id` is
    // dereferenced.
    auto id = ref->is_object() ? ref->find("id") : ref->end();
    if (!ref->is_object() || id == ref->end() || !id->is_string()) {
      return err(std::string("each file needs its `id`"));
    }
    auto stored = file_ref(id->get_ref<const std::string&>());
    if (!stored.ok()) return err(std::move(stored).error().message);
    // Compares the stored size in bytes; a file of exactly `largest` bytes passes.
    if (stored->size > largest) {
      return err(stored->name + " is larger than " + std::to_string(largest / mib) + " MB");
    }
    complete.push_back(files::to_json(*stored));
  }
  // With `one`, refs held a single entry, and the loop either returned an error or added its
  // element, so index 0 exists.
  if (one) return std::move(complete[0]);
  return complete;
}

// Works in two phases: first every acceptable file is read into memory, then all are inserted in
// one transaction. A read error therefore returns before anything is written. Entries without a
// valid id or a usable description are skipped, while content that cannot be read fails the whole
// import.
Outcome<void> Store::import_files(const std::filesystem::path& folder) {
  const std::filesystem::path source = folder / "files";
  auto failed = [&](const std::string& why) {
    return Error::internal(source.string() + ": " + why);
  };
  std::error_code ec;
  std::filesystem::directory_iterator entries(source, ec);
  // A folder app without stored files has nothing to bring.
  if (ec) return {};

  std::vector<std::pair<files::FileRef, std::string>> kept;
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(ec)) {
    if (ec) return err(failed(ec.message()));
    const std::string name = entries->path().filename().string();
    if (!text::valid_utf8(name) || !files::valid_id(name)) continue;
    // An entry named X is described by X.json beside it.
    auto description = velmo_core::files::read_plain(source / (name + ".json"));
    if (!description.ok()) continue;
    auto ref = json::from_text<files::FileRef>(*description);
    // A description that names another file is not this file's: storing it
    // under its own id would put these bytes behind someone else's reference.
    if (!ref.ok() || ref->id != name) continue;
    auto content = velmo_core::files::read_plain(entries->path());
    if (!content.ok()) return err(failed(content.error()));
    // What is stored is what was read, whatever size the description claims.
    ref->size = content->size();
    kept.emplace_back(std::move(*ref), std::move(*content));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can run; this one reports the error.
  if (ec) return err(failed(ec.message()));
  if (kept.empty()) return {};

  return sqlite().write([&](sqlite::Connection& c) {
    return sqlite::transaction(c, [&](sqlite::Connection& c) -> Outcome<void> {
      for (const auto& [ref, content] : kept) {
        // bytes_of only points into `kept`, which outlives the write.
        VELMO_CHECK(lift(c.execute(import_sql, ref.id, ref.name, ref.type,
                                   static_cast<std::int64_t>(ref.size), bytes_of(content))));
      }
      return {};
    });
  });
}

}  // namespace velmo_core::store
