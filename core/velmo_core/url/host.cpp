// Hosts of special addresses: IPv6 in brackets, domains through percent-
// decoding and UTS #46, and domains that end in a number read as IPv4 (so
// "0x7f.1" is 127.0.0.1, as a browser connects to it).

#include <unicode/uidna.h>

#include <algorithm>
#include <string>

#include "velmo_core/text.hpp"
#include "velmo_core/url/url.hpp"

namespace velmo_core::url {
namespace {

// Reads the host part of an address into a kind, one canonical text and, for IP addresses, the
// number, so that different spellings of an address come out equal. Bracketed input goes straight
// to the IPv6 parser; the rest is percent-decoded, repaired to valid UTF-8, turned into ASCII and
// checked for forbidden characters before its last label decides between domain and IPv4. That
// order matters, since an escape can hide a number until it is decoded. The numeric parsers and
// serializers also work alone, and a separate matcher compares hosts with patterns. The one shared
// state is the ICU processor.
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// The code points a domain may not hold once it is ASCII.
bool forbidden_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Decodes in one pass: "%2541" gives "%41", not "A", because a decoded byte isn't read again. A
// "%" without two hex digits after it stays as it is. The result may hold arbitrary bytes, so it
// needs well_formed next.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Ill-formed bytes as U+FFFD, as the standard's UTF-8 decode reads them.
std::string well_formed(std::string in) {
  if (text::valid_utf8(in)) return in;
  std::string out;
  out.reserve(in.size() + 8);
  for (std::size_t i = 0; i < in.size();) text::append_utf8(out, text::next_code_point(in, i));
  return out;
}

// One UTS #46 processor with the standard's settings: non-transitional,
// CheckBidi and CheckJoiners on, no STD3 rules. ICU's instances are
// immutable and may be shared by threads.
const UIDNA* uts46() {
  // Set up once, by the first caller, which C++ makes thread-safe. A failed open is kept as
  // nullptr and isn't tried again, so to_ascii has to test for it.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

// What ICU reports but the standard waives: CheckHyphens and
// VerifyDnsLength are off, so hyphens anywhere and empty or long labels pass.
constexpr std::uint32_t waived = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Whether the domain (percent-decoded) is ASCII: such a domain is only
// lower-cased, whatever UTS #46 would make of its "xn--" labels, as browsers
// keep them.
bool ascii_domain(std::string_view domain) {
  return std::none_of(domain.begin(), domain.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

Result<std::string, std::string> to_ascii(const std::string& domain) {
  std::string out;
  if (ascii_domain(domain)) {
    out.resize(domain.size());
    std::transform(domain.begin(), domain.end(), out.begin(), lower_ascii);
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return err(std::string("international domain names can't be read here"));
    // A first guess at the size. When it is too small, ICU reports an overflow and returns the
    // length it needs, and the second attempt runs with that; a second overflow is a failure.
    out.resize(domain.size() * 2 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t n =
          uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.resize(static_cast<std::size_t>(n));
        continue;
      }
      // ICU reports bad labels in info.errors while `status` still says success, so both are
      // tested, the waived bits masked out first.
      if (U_FAILURE(status) || (info.errors & ~waived) != 0) {
        return err(std::string("the host is not a valid international domain name"));
      }
      out.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  if (out.empty()) return err(std::string("the host is empty"));
  // Checked after the mapping, since UTS #46 can turn a non-ASCII character into a forbidden ASCII
  // one: the fullwidth solidus U+FF0F becomes "/".
  for (char c : out) {
    if (forbidden_domain(static_cast<unsigned char>(c))) {
      return err(std::string("the host holds a character that no host name holds"));
    }
  }
  return out;
}

// The standard's IPv4 number: decimal, "0x" hexadecimal or "0" octal; an
// empty number after a prefix is 0. Values past 2^32 saturate (they fail
// the range checks all the same).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // The cap keeps the next step at 2^33 * 16 + 15 or less, so a long part can't overflow 64
    // bits. 2^33 lies above the largest limit ipv4 applies, 2^32.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Decides whether a domain must be an IPv4 address. After a yes, parse_host fails the host if ipv4
// can't read it and doesn't fall back to a domain: "foo.0x10" is an error, not a name.
bool ends_in_number(std::string_view domain) {
  std::string_view last = domain;
  // A last empty part is passed over ("127.0.0.1." is an address).
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  // Digits alone are enough, even where ipv4_number gives none: "a.09" isn't valid octal but still
  // has to be an address, and so fails.
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

// The IPv4 parser: up to four numbers, each but the last one byte.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!text.empty() && text.back() == '.' && text.size() > 1) text.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return std::nullopt;
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // The last number fills the bytes the others leave: it must be below 2^8 with four parts, 2^16
  // with three, 2^24 with two and 2^32 with one. `count` is at least 1 here, as an empty text has
  // already returned none.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  return ipv4(text);
}

// Fills `address` from the left while `piece` counts the slots used. `compress` remembers the slot
// after "::", and the pieces read after it are moved to the right end at the close. A zone suffix
// such as "%eth0" gives none.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes one slot of its own, which stays 0, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits so far were read as hex but belong to the first decimal part, so the pointer
      // goes back to read them again.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && ascii_digit(static_cast<char>(at(p)))) {
          unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            *v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share a piece: 127 then 0 gives 0x007f, then 0x7f00. `piece` moves on
        // after the second and the fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first, and zeros take their place. For
    // "::1", compress is 1 and piece is 2, so one swap takes the 1 from slot 1 to slot 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xff);
    if (i) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of zero pieces, when it is longer than one.
  std::optional<std::size_t> compress;
  // Starting at 1 makes a single zero piece too short to count, and the strict comparison below
  // keeps the first of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) best = j - i, compress = i;
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before the run has already written its own ":", so one more makes "::"; at the
      // start there is none and both are written.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (address[i] >> shift) & 0xf;
      if (d || started || shift == 0) out += hex[d], started = true;
    }
    if (i != 7) out += ':';
  }
  return out;
}

Result<Host, std::string> parse_host(std::string_view input) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') {
      return err(std::string("the IPv6 address has no closing \"]\""));
    }
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return err(std::string("the host is not a valid IPv6 address"));
    host.kind = Host::Kind::ipv6;
    host.ipv6 = *v6;
    // Appended, not "[" + text: GCC 12 warns falsely on that form.
    host.text = "[";
    host.text += serialize_ipv6(*v6);
    host.text += ']';
    return host;
  }
  if (input.empty()) return err(std::string("the host is missing"));
  // Decoding first lets escapes count as the characters they stand for: "%30x7f.1" becomes
  // "0x7f.1" and then 127.0.0.1.
  auto ascii = to_ascii(well_formed(percent_decode(input)));
  if (!ascii.ok()) return err(std::move(ascii).error());
  if (ends_in_number(*ascii)) {
    auto v4 = ipv4(*ascii);
    if (!v4) return err(std::string("the host is not a valid IPv4 address"));
    host.kind = Host::Kind::ipv4;
    host.ipv4 = *v4;
    host.text = serialize_ipv4(*v4);
    return host;
  }
  host.text = std::move(ascii).value();
  return host;
}

bool host_allowed(const std::vector<std::string>& patterns, std::string_view host) {
  // Host and patterns are compared as text after ASCII lower-casing, without IDNA or IPv4 parsing.
  // An international name therefore has to be listed in its "xn--" form to match a host text from
  // parse_host.
  const std::string wanted = lowered(host);
  for (const std::string& given : patterns) {
    const std::string pattern = lowered(given);
    if (pattern.size() > 1 && pattern.starts_with("*.")) {
      // ".example.com": a host under the domain, never the domain itself.
      if (wanted.ends_with(std::string_view(pattern).substr(1))) return true;
    } else if (wanted == pattern) {
      return true;
    }
  }
  return false;
}

}  // namespace velmo_core::url
