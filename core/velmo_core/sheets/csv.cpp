/*
 * Repairs bytes into well-formed UTF-8 and splits CSV-like text into records. The repair copies
 * valid text as it stands and otherwise walks it sequence by sequence. The splitter holds a
 * position in a view it doesn't own, so the text must outlive it; reading a record first skips
 * blank lines, then gathers the fields piece by piece, and leaves the position after the record's
 * line end.
 */
#include "velmo_core/sheets/csv.hpp"

#include "velmo_core/text.hpp"

namespace velmo_core::sheets::csv {

namespace {

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The length of the well-formed sequence at `i`, or 0, with `taken` set to
// the bytes of the maximal ill-formed subpart to replace by one U+FFFD.
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& taken) {
  // The second byte has a range of its own: E0, ED, F0 and F4 narrow it to shut out overlong
  // forms, surrogates and values above U+10FFFF. In E2 82 41 the third byte fails, so `taken` is 2
  // and the 41 is read next as a plain letter.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, or a byte that starts no valid sequence, is replaced alone.
    taken = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (d < low || d > high) : !continuation(d)) break;
  }
  if (k == n) return n;
  taken = k;
  return 0;
}

}  // namespace

std::string decode(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return lossy(bytes);
}

std::string lossy(std::string_view bytes) {
  if (text::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t taken = 0;
    const std::size_t n = sequence(bytes, i, taken);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // `taken` is at least 1 whenever the length is 0, so the loop can't stall.
      i += taken;
    }
  }
  return out;
}

char delimiter(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r' && line.size() < text.size()) line.remove_suffix(1);
  std::size_t counts[4] = {};
  for (char c : line) {
    switch (c) {
      case ',':
        ++counts[0];
        break;
      case ';':
        ++counts[1];
        break;
      case '\t':
        ++counts[2];
        break;
      case '|':
        ++counts[3];
        break;
      default:
        break;
    }
  }
  static constexpr char candidates[4] = {',', ';', '\t', '|'};
  std::size_t best = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    if (counts[i] >= counts[best]) best = i;
  }
  return candidates[best];
}

void Splitter::append(std::string& field, std::string_view piece) const {
  if (decode_ && !text::valid_utf8(piece)) {
    field += lossy(piece);
  } else {
    field.append(piece);
  }
}

bool Splitter::more() {
  while (at_ < text_.size() && (text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  return at_ < text_.size();
}

bool Splitter::next(std::vector<std::string>& fields, std::size_t keep, std::size_t& dropped) {
  fields.clear();
  dropped = 0;
  if (!more()) return false;
  const std::string_view s = text_;
  std::size_t i = at_;
  std::string field;
  auto finish_field = [&] {
    if (fields.size() < keep) {
      fields.push_back(std::move(field));
    } else {
      ++dropped;
    }
    // A moved-from string has no promised content, so it is emptied before the next field builds
    // on it.
    field.clear();
  };
  while (true) {
    // At the start of a field.
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size()) {
        const std::size_t quote = s.find('"', i);
        if (quote == std::string_view::npos) {
          append(field, s.substr(i));
          i = s.size();
          break;
        }
        // The quoted part is taken up to the next quote: "a""b" adds a, then one quote for the
        // doubled pair, then b.
        append(field, s.substr(i, quote - i));
        i = quote + 1;
        if (i < s.size() && s[i] == '"') {
          field.push_back('"');
          ++i;
          continue;
        }
        break;
      }
    }
    // The unquoted rest of the field, up to a delimiter or a line end.
    std::size_t j = i;
    while (j < s.size() && s[j] != delimiter_ && s[j] != '\n' && s[j] != '\r') ++j;
    // Text after a closing quote joins the same field: "ab"c reads as abc.
    append(field, s.substr(i, j - i));
    i = j;
    finish_field();
    if (i >= s.size()) break;
    if (s[i] == delimiter_) {
      ++i;
      // A delimiter that ends the text still opens one last, empty field: `a,` gives two fields.
      if (i >= s.size()) {
        finish_field();
        break;
      }
      continue;
    }
    // A line end: CRLF counts once.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    ++i;
    break;
  }
  at_ = i;
  return true;
}

}  // namespace velmo_core::sheets::csv
