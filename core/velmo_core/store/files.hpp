#pragma once
// Stored files: what users give an app (attachments of file fields,
// signatures, spreadsheets to import) is kept whole in `_velmo_files` under a
// random id, and records hold only references to it. This header gives the
// reference type with its JSON and the pure rules the store applies to an
// upload; the store operations themselves are `Store::put_file`,
// `Store::file_ref`, `Store::file`, `Store::attach` and `Store::import_files`
// (store.hpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::store::files {

// The largest upload: 100 MiB.
inline constexpr std::uint64_t max_size = 104'857'600;
// The longest stored name, in characters.
inline constexpr std::size_t max_name = 200;
// The longest media type kept, in bytes.
inline constexpr std::size_t max_type = 100;
inline constexpr std::string_view octet_stream = "application/octet-stream";

// A reference to a stored file, never its bytes.
struct FileRef {
  std::string id;          // 20 characters of a-z and 0-9
  std::string name;        // as users see it
  std::string type;        // its media type
  std::uint64_t size = 0;  // its length in bytes

  bool operator==(const FileRef&) const = default;
};

// A stored file with its bytes.
struct StoredFile {
  FileRef ref;
  std::vector<std::uint8_t> content;
};

// {"id": ..., "name": ..., "type": ..., "size": n}, keys in that order.
json::Value to_json(const FileRef& ref);

// Whether `id` has the form of a stored file's id: exactly 20 bytes, each
// a-z or 0-9.
bool valid_id(std::string_view id);

// An uploaded file's name as it is stored: control characters (U+0000 to
// U+001F, U+007F to U+009F), slashes and backslashes dropped, at most the
// first 200 characters kept, "file" when nothing but white space is left.
// Ill-formed UTF-8 becomes U+FFFD, so the stored name is always text.
std::string stored_name(std::string_view name);

// An uploaded file's media type as it is stored: the given one when it is at
// most 100 bytes and reads as `type/subtype[; name=value]...` of HTTP token
// characters (a value may be a quoted string), else
// "application/octet-stream". The text is kept as given, capitals included.
std::string stored_type(std::string_view type);

}  // namespace velmo_core::store::files

namespace velmo_core::json {
// All four keys required, a key given twice refused, other keys skipped; the
// array form [id, name, type, size] is read too.
template <>
struct Read<store::files::FileRef> {
  static void read(Reader& r, store::files::FileRef& out);
};
}  // namespace velmo_core::json
