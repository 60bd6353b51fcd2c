#pragma once
// A table filled from a spreadsheet the app stored first: the preview
// proposes a field for each column; the import converts every cell, links
// relation cells by the linked records' names, and creates every kept row
// in one run session that is kept only when nothing failed or the caller
// said to skip the failures.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "api/http/router.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/data.hpp"
#include "velmo_core/model/map.hpp"
#include "velmo_core/sheets/sheet.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/files.hpp"

namespace velmo_core::store {
class Store;
}

namespace api::exchange {

// Error entries an import answer carries at most; "failed" counts them all.
inline constexpr std::size_t import_errors = 50;
// Linked names gathered per relation, checked after each page.
inline constexpr std::size_t linked_cap = 50'000;

// The body of both routes, as an object or as the array [file, mapping,
// skipErrors].
struct Import {
  std::string file;
  // Column header -> field, in the body's order; none (or null): not given.
  std::optional<velmo_core::model::Map<std::string>> mapping;
  bool skip_errors = false;
};

// One mapped column, its header found in the sheet.
struct Mapped {
  std::size_t position;
  std::string field;
  velmo_core::model::FieldType type;
};

// Per relation field: a linked record's name, lower-cased -> its "id".
using LinkedNames = std::map<std::string, std::map<std::string, velmo_core::json::Value>>;

// The stored file `file` if the actor may read it: the developer any file;
// anyone a file no record holds yet (an upload about to be imported);
// otherwise only a file that a record the actor reads holds in a field it
// sees, as the download judges it (data::file_through). A file kept from
// the actor is answered as a missing one: not-found "no file {}".
velmo_core::store::Outcome<velmo_core::store::files::StoredFile> readable_file(
    velmo_core::store::Store& store, const velmo_core::store::Actor& actor, std::string_view file);

// The stored file, as readable_file gives it, read as a sheet (its name's
// extension picks the format): not-found "no file {}", or invalid-argument
// with the reader's sentence.
velmo_core::store::Outcome<velmo_core::sheets::Sheet> sheet_of(
    velmo_core::store::Store& store, const velmo_core::store::Actor& actor, std::string_view file);

// The names of the records each mapped relation links to, as the importing
// caller may list them, read on one reader inside one read transaction.
velmo_core::store::Outcome<LinkedNames> linked_names(velmo_core::store::Store& store,
                                                     const velmo_core::store::Actor& actor,
                                                     const velmo_core::model::Model& model,
                                                     const std::vector<Mapped>& columns);

// The field a column header proposes among the fillable ones, or none.
std::optional<std::string> proposed(std::string_view header,
                                    const std::vector<std::pair<std::string, std::string>>& fields);

// POST "/api/import/{table}/preview".
http::Task<http::Response> preview(std::shared_ptr<AppState> state, http::Request& request);
// POST "/api/import/{table}".
http::Task<http::Response> import_(std::shared_ptr<AppState> state, http::Request& request);

}  // namespace api::exchange

template <>
struct velmo_core::json::Read<api::exchange::Import> {
  static void read(Reader& r, api::exchange::Import& out) {
    r.record("Import", Unknown::refuse, required("file", out.file),
             defaulted("mapping", out.mapping), defaulted("skipErrors", out.skip_errors));
  }
};
