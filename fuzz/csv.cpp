// CSV-like text: decoding, the delimiter vote and the record splitter, in
// both its forms (on decoded text, and decoding as it splits).

#include <string>
#include <vector>

#include "fuzz.hpp"
#include "velmo_core/sheets/csv.hpp"
#include "velmo_core/text.hpp"

namespace csv = velmo_core::sheets::csv;
using velmo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string_view bytes = velmo_fuzz::text(data, size);
  const std::string decoded = csv::decode(bytes);
  check(velmo_core::text::valid_utf8(decoded), "decoded text is well-formed");
  const std::string lossy = csv::lossy(bytes);
  check(velmo_core::text::valid_utf8(lossy), "lossy text is well-formed");
  // The vote is taken once, on the lossy text, and both splitters get its answer, so a difference
  // between them can't come from the delimiter.
  const char delimiter = csv::delimiter(lossy);
  check(delimiter == ',' || delimiter == ';' || delimiter == '\t' || delimiter == '|',
        "the delimiter is one of , ; tab |");

  // Splitting while decoding gives the fields of the decoded text.
  csv::Splitter plain(lossy, delimiter);
  csv::Splitter decoding(bytes, delimiter, true);
  std::vector<std::string> a, b;
  constexpr std::size_t keep = 64;
  for (std::size_t record = 0;; ++record) {
    std::size_t dropped_a = 0, dropped_b = 0;
    // Asked before next(), which moves the splitter on: the answer has to be about the record that
    // is read just below.
    const bool more = plain.more();
    const bool got_a = plain.next(a, keep, dropped_a);
    const bool got_b = decoding.next(b, keep, dropped_b);
    check(more == got_a, "more() tells whether next() gives a record");
    check(got_a == got_b, "both splitters end at the same record");
    // Leaves only after the checks above, so one splitter ending before the other is caught. The
    // loop has no other end.
    if (!got_a) break;
    check(a == b && dropped_a == dropped_b, "both splitters give the same fields");
    check(a.size() <= keep, "no more fields are kept than asked");
    // Looking at b alone is enough, as a was just found equal to it.
    for (const auto& field : b)
      check(velmo_core::text::valid_utf8(field), "a field is well-formed");
  }
  return 0;
}
