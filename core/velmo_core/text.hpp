#pragma once
// Text helpers: quoting names in messages, UTF-8 on ICU (code points, full
// Unicode lower case, White_Space), thousands separators.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo_core::text {

// A text as messages quote it: in double quotes, with quotes, backslashes
// and control characters escaped (\" \\ \n \r \t \0, others as \u{1b}).
std::string quoted(std::string_view s);

// A name as SQL quotes it: in double quotes, each double quote doubled.
std::string sql_name(std::string_view name);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);
// The bytes as well-formed UTF-8: each ill-formed sequence (its maximal
// subpart, as Unicode counts it) becomes one U+FFFD. Well-formed text comes
// back unchanged. For bytes from outside (SQLite, files, messages that quote
// a caller) that must never stop a task where text is serialized.
std::string valid_or_replaced(std::string_view s);
// The number of code points (an ill-formed byte counts as one).
std::size_t code_points(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view cut(std::string_view s, std::size_t max_bytes);
// Full Unicode lower case (language-neutral).
std::string lower(std::string_view s);
// The first character in full Unicode upper case (language-neutral; "ß"
// gives "SS"), the rest as it stands. Text whose first byte begins no
// well-formed character comes back unchanged.
std::string upper_first(std::string_view s);
// Equal but for the case of ASCII letters (HTTP header names, option values).
bool ascii_iequal(std::string_view a, std::string_view b);
// Whether the code point has the Unicode White_Space property.
bool white_space(char32_t c);
// The text without Unicode white space at either end.
std::string_view trim(std::string_view s);
// Whether any character of the text is Unicode white space.
bool has_white_space(std::string_view s);
// Decodes the code point at `i`, advancing `i`; an ill-formed byte gives
// U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// 1234567 as "1,234,567".
std::string thousands(std::uint64_t n);
std::string thousands(std::int64_t n);

}  // namespace velmo_core::text
