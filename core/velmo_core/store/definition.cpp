// The app's definition files, rows of `_velmo_definition` keyed by path, and
// the definition generation that tells caches of anything derived from them
// (the parsed model above all) that they went stale.
//
// The generation is raised after a write has returned, outside the writer
// lock; a cache takes the generation before it reads the definition, so a
// write landing in between costs one extra rebuild, never a stale cache.

#include "velmo_core/store/definition.hpp"

#include "velmo_core/model/bundle.hpp"
#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/sqlite/transaction.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {

namespace {

constexpr const char* read_all_sql = "SELECT path, content FROM _velmo_definition ORDER BY path";
constexpr const char* clear_sql = "DELETE FROM _velmo_definition";
constexpr const char* insert_sql = "INSERT INTO _velmo_definition (path, content) VALUES (?1, ?2)";
constexpr const char* upsert_sql =
    "INSERT INTO _velmo_definition (path, content) VALUES (?1, ?2)\n"
    "                 ON CONFLICT (path) DO UPDATE SET content = excluded.content";
constexpr const char* delete_sql = "DELETE FROM _velmo_definition WHERE path = ?1";

Outcome<model::Bundle> read_definition(sqlite::Connection& c) {
  VELMO_TRY(auto statement, lift(c.cached(read_all_sql)));
  model::Bundle bundle;
  for (;;) {
    VELMO_TRY(bool row, lift(statement.step()));
    if (!row) break;
    VELMO_TRY(std::string path, lift(statement.text(0)));
    VELMO_TRY(std::string content, lift(statement.text(1)));
    bundle.files.emplace(std::move(path), std::move(content));
  }
  return bundle;
}

}  // namespace

Outcome<void> replace_definition(sqlite::Connection& c, const model::Bundle& bundle) {
  VELMO_CHECK(lift(c.execute(clear_sql)));
  for (const auto& [path, content] : bundle.files) {
    VELMO_CHECK(lift(c.execute(insert_sql, path, content)));
  }
  return {};
}

Outcome<model::Bundle> Store::definition() {
  return sqlite().read([](sqlite::Connection& c) { return read_definition(c); });
}

Outcome<void> Store::set_definition(const model::Bundle& bundle) {
  if (auto refused = bundle.check()) return err(Error::invalid(*refused));
  VELMO_CHECK(sqlite().write([&](sqlite::Connection& c) {
    return sqlite::transaction(
        c, [&](sqlite::Connection& c) -> Outcome<void> { return replace_definition(c, bundle); });
  }));
  generation_.fetch_add(1);
  return {};
}

Outcome<std::optional<std::string>> Store::definition_file(std::string_view path) {
  VELMO_TRY(model::Bundle bundle, definition());
  auto found = bundle.files.find(std::string(path));
  if (found == bundle.files.end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(found->second));
}

Outcome<void> Store::set_definition_file(std::string_view path,
                                         std::optional<std::string_view> content) {
  if (!model::valid_path(path)) {
    return err(Error::invalid(std::string(path) + ": not a file of an app"));
  }
  if (path == "app.json" && !content) return err(Error::invalid("an app keeps its model"));
  VELMO_CHECK(sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
    if (content) {
      VELMO_CHECK(lift(c.execute(upsert_sql, path, std::string(*content))));
    } else {
      VELMO_CHECK(lift(c.execute(delete_sql, path)));
    }
    return {};
  }));
  generation_.fetch_add(1);
  return {};
}

std::uint64_t Store::definition_generation() const {
  return generation_.load();
}

}  // namespace velmo_core::store
