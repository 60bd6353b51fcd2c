#pragma once
// A part read in pieces that end after an element named `unit`, each parsed
// as it comes, keeping only what follows the last piece: a part is inflated
// only as far as its reader needs it and never held whole. Each piece is made
// a document of its own by a framing the reader chooses. When a piece
// doesn't parse (a unit's end tag inside a comment, say), the whole part is
// read again into `data` and false is returned: it is then parsed whole.
// What is held at once is about two pieces of `chunk` bytes (read, framed).

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "velmo_core/result.hpp"
#include "velmo_core/sheets/grid.hpp"
#include "velmo_core/sheets/package.hpp"
#include "velmo_core/sheets/workbook.hpp"
#include "velmo_core/sheets/xml.hpp"

namespace velmo_core::sheets::detail {

// The offset just past the last end tag of `unit` ("</row>", "</x:row>")
// at or after `from`, or npos. Only tags that end at or after `scan_from`
// are looked for: the bytes before it were searched already.
inline std::size_t after_last(std::string_view s, std::size_t from, std::size_t scan_from,
                              std::string_view unit) {
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  };
  const std::string tail = std::string(unit) + ">";
  scan_from = std::max(scan_from, from + 2);
  std::size_t at = s.size();
  while (at > scan_from) {
    const std::size_t i = s.substr(scan_from, at - scan_from).rfind(tail);
    if (i == std::string_view::npos) return std::string_view::npos;
    const std::size_t k = scan_from + i;
    std::size_t j = k;
    if (s[j - 1] == ':') {
      --j;
      while (j > from && name_char(s[j - 1])) --j;
    }
    if (j >= from + 2 && s[j - 1] == '/' && s[j - 2] == '<') return k + tail.size();
    at = k;
  }
  return std::string_view::npos;
}

// The framing for readers that go by element names: the first piece closed
// after its last unit (`depth` elements are open around the units), the
// others wrapped in an element the readers don't know.
struct closed_pieces {
  int depth;
  void operator()(std::string& piece, std::string_view body, bool first, bool end) const {
    piece.reserve(body.size() + 64);
    if (!first) piece += "<velmo-piece>";
    piece += body;
    if (!end) {
      for (int i = first ? depth : 1; i > 0; --i) piece += "</velmo-piece>";
    }
  }
};

template <class Reader, class Frame>
Result<bool, std::string> stream_part(Package& package, const std::string& part,
                                      std::string_view unit, Reader& reader, std::string& data,
                                      const Frame& frame, std::size_t chunk = 1 << 20) {
  auto stream = package.stream(part);
  if (!stream) return err(package_failure(stream.error(), true));
  std::size_t scanned = 0;
  bool first = true;
  while (true) {
    auto got = stream->more(data, chunk);
    if (!got) return err(package_failure(got.error(), true));
    const bool end = *got == 0;
    const std::size_t cut = end ? data.size() : after_last(data, 0, scanned, unit);
    if (cut == std::string_view::npos || cut == 0) {
      if (end) return true;
      // A tag cut by the end of what is read so far is found next time.
      scanned = data.size() - std::min(data.size(), unit.size() + 1);
      continue;
    }
    const std::string_view body = std::string_view(data).substr(0, cut);
    std::string piece;
    // A part read whole in one piece is parsed where it lies.
    const bool whole = first && end;
    if (!whole) frame(piece, body, first, end);
    if (auto parsed = xml::parse(whole ? body : std::string_view(piece), reader); !parsed) {
      if (parsed.error().refused) {
        return err(unreadable_sheet(fmt::format("{}: {}", part, parsed.error().why)));
      }
      auto again = package.read(part);
      if (!again) return err(package_failure(again.error(), true));
      data = std::move(*again);
      return false;
    }
    if (reader.finished() || end) return true;
    data.erase(0, cut);
    scanned = 0;
    first = false;
  }
}

}  // namespace velmo_core::sheets::detail
