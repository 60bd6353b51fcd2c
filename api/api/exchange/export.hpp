#pragma once
// A table as a spreadsheet to download (CSV or XLSX): one row per record the
// caller may read, one column per field it may see, headed by the fields'
// labels. The pieces the other exchange routes share sit here too: the
// columns a caller may see, the cell a value becomes, and the download's
// answer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app.hpp"
#include "api/data/query_string.hpp"
#include "api/http/router.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/data.hpp"
#include "velmo_core/sheets/sheet.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/records/query.hpp"

namespace velmo_core::store {
class Store;
}

namespace api::exchange {

// Records an export reads at most, and per page.
inline constexpr std::size_t export_cap = 100'000;
inline constexpr std::uint64_t export_page = 1'000;

// The query string of an export; any other key, or one given twice, is
// refused.
struct ExportParams {
  // "csv" or "xlsx"; none: "csv".
  std::optional<std::string> format;
  // A list query as JSON text; its limit and offset are not used.
  std::optional<std::string> query;
};

// A field the caller may see, in model order.
struct Column {
  std::string name;
  std::string label;
  velmo_core::model::FieldType type;
};

// The fields of `table` the caller may read: not-found "no table `{}`", the
// policy's refusal of reading, else every field but those hidden from it.
velmo_core::store::Outcome<std::vector<Column>> readable(const velmo_core::model::Model& model,
                                                         const velmo_core::store::Policy& policy,
                                                         const velmo_core::store::Caller& caller,
                                                         std::string_view table);

// The cell a record's value becomes; file and signature fields give their
// files' names.
velmo_core::sheets::Cell cell(const velmo_core::model::FieldType* type,
                              const velmo_core::json::Value& value);

// 200 with the bytes as a download named `name` ("no-store"); a name that is
// not plain ASCII goes whole in the "filename*" part too.
http::Response attachment(std::string bytes, std::string_view content_type, std::string_view name);

// The records of the query, read 1,000 at a time on one reader inside one
// read transaction, so that writes between two pages neither skip nor
// repeat a record. At most `cap` records; `cut` says whether more were left.
struct Collected {
  std::vector<velmo_core::json::Value> records;
  bool cut = false;
};
velmo_core::store::Outcome<Collected> every_record(velmo_core::store::Store& store,
                                                   const velmo_core::store::Actor& actor,
                                                   std::string_view table,
                                                   velmo_core::store::records::ListQuery query,
                                                   std::size_t cap);

// GET "/api/export/{table}".
http::Task<http::Response> export_(std::shared_ptr<AppState> state, http::Request& request);

}  // namespace api::exchange

template <>
struct api::data::FromQuery<api::exchange::ExportParams> {
  static velmo_core::Result<void, std::string> read(const Pairs& pairs,
                                                    api::exchange::ExportParams& out) {
    return read_keys(pairs, Unknown::refuse, key("format", out.format), key("query", out.query));
  }
};
