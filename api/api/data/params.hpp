#pragma once
// The query string of the record lists: a page's size and start, its sort,
// a search text, and the relation a related list follows.

#include <cstdint>
#include <optional>
#include <string>

#include "api/data/query_string.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/records/query.hpp"

namespace api::data {

struct ListParams {
  // None: the store's default page.
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
  // Sort keys: "-price,name" is price descending, then name.
  std::optional<std::string> sort;
  // Searched for in every text field of the table.
  std::optional<std::string> q;
  // The relation field of the other table (related lists only).
  std::optional<std::string> via;

  // The list query: no conditions, filter or variables. The sort text is
  // split at every ",", empty pieces skipped and nothing trimmed (a space
  // belongs to the field's name); a leading "-" sorts descending.
  velmo_core::store::records::ListQuery query() const;
};

// The reader's outcome as the routes answer it: a refusal is invalid-argument
// with the reader's text.
velmo_core::store::Outcome<ListParams> params(velmo_core::Result<ListParams, std::string> read);

template <>
struct FromQuery<ListParams> {
  // Keys other than the five are ignored.
  static velmo_core::Result<void, std::string> read(const Pairs& pairs, ListParams& out) {
    return read_keys(pairs, Unknown::ignore, key("limit", out.limit), key("offset", out.offset),
                     key("sort", out.sort), key("q", out.q), key("via", out.via));
  }
};

}  // namespace api::data
