#pragma once
// A part parsed as it inflates, piece by piece: it is inflated only as far
// as its reader needs it and never held whole. A piece that ends inside a
// token the parser still holds makes the next one twice as large, so a long
// token costs a bounded number of scans, not one per piece.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "velmo_core/result.hpp"
#include "velmo_core/sheets/grid.hpp"
#include "velmo_core/sheets/package.hpp"
#include "velmo_core/sheets/workbook.hpp"
#include "velmo_core/sheets/xml.hpp"

namespace velmo_core::sheets::detail {

// What stopped a part's parse: the package (already in the sheet's words),
// or the XML.
struct PartFailure {
  std::string package;
  std::optional<xml::Failure> xml;
};

template <class Reader>
Result<void, PartFailure> stream_part(Package& package, const std::string& part, Reader& reader,
                                      std::size_t chunk = 256 << 10) {
  auto stream = package.stream(part);
  if (!stream) return err(PartFailure{package_failure(stream.error(), true), {}});
  xml::Parser parser(reader);
  std::string data;
  std::size_t want = chunk;
  while (true) {
    data.clear();
    auto got = stream->more(data, want);
    if (!got) return err(PartFailure{package_failure(got.error(), true), {}});
    const bool end = *got == 0;
    auto fed = parser.feed(data, end);
    if (!fed) return err(PartFailure{{}, std::move(fed).error()});
    if (end) return {};
    if (*fed || reader.finished()) {
      // Stopped early: a part that claims to be past the bound is a bomb
      // only if it really ends here, which one byte more tells.
      if (stream->declared() > max_unpacked) {
        data.clear();
        if (auto last = stream->more(data, 1); !last) {
          return err(PartFailure{package_failure(last.error(), true), {}});
        }
      }
      return {};
    }
    want = parser.waiting() ? std::min<std::size_t>(want * 2, 64u << 20) : chunk;
  }
}

}  // namespace velmo_core::sheets::detail
