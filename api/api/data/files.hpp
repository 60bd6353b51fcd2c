#pragma once
// Stored files over HTTP: an upload is the raw body stored whole as a new
// file of the app; a download answers a stored file only through a record
// the caller may read whose file or signature field refers to it.

#include <memory>
#include <optional>
#include <string>

#include "api/app.hpp"
#include "api/data/query_string.hpp"
#include "api/http/router.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/files.hpp"

namespace velmo_core::model {
struct Model;
}

namespace velmo_core::store {
class Store;
}

namespace api::data {

class Request;

// The query of an upload: the file's name (none: empty). Other keys are
// ignored.
struct UploadParams {
  std::optional<std::string> name;
};

template <>
struct FromQuery<UploadParams> {
  static velmo_core::Result<void, std::string> read(const Pairs& pairs, UploadParams& out) {
    return read_keys(pairs, Unknown::ignore, key("name", out.name));
  }
};

// POST "/api/files": 201 with the stored file's reference.
http::Task<http::Response> upload(std::shared_ptr<AppState> state, http::Request& request);
// GET "/api/data/{table}/{id}/files/{field}/{file}": the file's bytes.
http::Task<http::Response> download(std::shared_ptr<AppState> state, http::Request& request);

// The stored file `file` as the actor may have it through the record `id`
// of `table`: `field` must hold files, the record must be one the actor
// reads with `field` in view, and its value there must refer to the file.
// Otherwise not-found ("no file field `{}` in `{}`", the record's own, "no
// file {} in this record's `{}`"), so that a hidden record or field is
// answered as a missing one, or the policy's refusal of reading the table.
velmo_core::store::Outcome<velmo_core::store::files::StoredFile> file_through(
    velmo_core::store::Store& store, const velmo_core::store::Actor& actor, std::string_view table,
    const velmo_core::json::Value& id, std::string_view field, std::string_view file);

// Whether the request's caller may put files in the app: always on the
// developer's server; otherwise only a caller that may create or update
// records of a table with a file or signature field it may write, since
// nobody else could ever refer to what it stores. Permission-denied "you
// can't store files in this app".
velmo_core::store::Outcome<void> may_store_files(const Request& request);

}  // namespace api::data
