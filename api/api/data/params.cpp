/*
 * Turns the parameters of a record list into the store's query, and a refused query string into a
 * store error.
 */
#include "api/data/params.hpp"

namespace api::data {

namespace vc = velmo_core;
namespace records = velmo_core::store::records;

records::ListQuery ListParams::query() const {
  records::ListQuery out;
  if (q) out.search = records::Search{*q, {}};
  if (sort) {
    std::string_view rest = *sort;
    for (;;) {
      const auto comma = rest.find(',');
      // On the last piece `comma` is npos and the piece is all that's left. "-price,,name" gives
      // price descending, then name ascending.
      std::string_view piece = rest.substr(0, comma);
      if (!piece.empty()) {
        if (piece.front() == '-') {
          out.sort.push_back({std::string(piece.substr(1)), records::Direction::desc});
        } else {
          out.sort.push_back({std::string(piece), records::Direction::asc});
        }
      }
      // Must come before the skip: npos + 1 wraps to 0, which would read the last piece forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  out.limit = limit;
  out.offset = offset;
  return out;
}

vc::store::Outcome<ListParams> params(vc::Result<ListParams, std::string> read) {
  if (!read) return vc::err(vc::store::Error::invalid(std::move(read.error())));
  return std::move(*read);
}

}  // namespace api::data
