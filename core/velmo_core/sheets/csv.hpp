#pragma once
// CSV-like text: decoding, the delimiter vote on the first line, and the
// record splitter (double-quote quoting, records of any length, LF, CR or
// CRLF line ends).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_core::sheets::csv {

// The text with each ill-formed byte sequence replaced by U+FFFD (one per
// maximal ill-formed subpart).
std::string lossy(std::string_view bytes);
// The same after a UTF-8 byte-order mark is dropped.
std::string decode(std::string_view bytes);

// The most frequent of , ; tab | on the first line; a tie goes to the later
// one in that order, so a line without any of them gives '|'.
char delimiter(std::string_view text);

// Splits text into records of fields. Empty lines are skipped; a quote opens
// a quoted field only at a field's start; a doubled quote inside one stands
// for a quote; an unterminated quoted field ends with the text.
//
// With `decode`, the text is split as it is decoded: each piece of a field
// is made well-formed as lossy() does it, so the fields read as those of the
// text lossy() gives, which is never made whole. (The pieces end at quotes,
// delimiters and line ends, ASCII bytes that end any ill-formed sequence, so
// no sequence is cut differently.)
class Splitter {
 public:
  Splitter(std::string_view text, char delimiter, bool decode = false)
      : text_(text), delimiter_(delimiter), decode_(decode) {}

  // The next record into `fields` (cleared first), keeping at most `keep`
  // fields and counting the rest in `dropped`. False at the end of the text.
  bool next(std::vector<std::string>& fields, std::size_t keep, std::size_t& dropped);
  // Whether another record follows, without reading it.
  bool more();

 private:
  std::string_view text_;
  void append(std::string& field, std::string_view piece) const;

  std::size_t at_ = 0;
  char delimiter_;
  bool decode_;
};

}  // namespace velmo_core::sheets::csv
