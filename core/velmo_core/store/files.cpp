/*
 * Checks file ids, names and media types and converts a FileRef to and from JSON. valid_id only
 * answers yes or no, while stored_name and stored_type give a text to keep, falling back to "file"
 * and octet_stream. media_type steps through its text with token, ows and quoted_string, which
 * take a position and return the one after what they matched.
 */
#include "velmo_core/store/files.hpp"

#include "velmo_core/text.hpp"

namespace velmo_core::store::files {

namespace {

bool control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// tchar of HTTP: the characters a token is made of.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns `at` unchanged when no token starts there; media_type compares the two positions to
// detect an empty token.
std::size_t token(std::string_view s, std::size_t at) {
  while (at < s.size() && token_char(s[at])) ++at;
  return at;
}

// Optional white space of HTTP: spaces and tabs only, never CR or LF.
std::size_t ows(std::string_view s, std::size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  return at;
}

// A quoted string from its opening quote: the end after its closing quote,
// or npos. Visible ASCII, spaces and tabs, and backslash pairs of those.
std::size_t quoted_string(std::string_view s, std::size_t at) {
  auto visible = [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); };
  for (++at; at < s.size(); ++at) {
    char c = s[at];
    if (c == '"') return at + 1;
    if (c == '\\') {
      // The character after a backslash is consumed here, so an escaped quote doesn't end the
      // string. A backslash as the last character fails.
      if (++at == s.size() || !visible(s[at])) return std::string_view::npos;
    } else if (!visible(c)) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

bool media_type(std::string_view s) {
  std::size_t at = token(s, 0);
  // The end is tested before s[at] is read, as in the tests below. In "text/plain; charset=utf-8"
  // the type ends at 4, the subtype at 10, the name runs from 12 to 19 and the value from 20 to
  // the end at 25.
  if (at == 0 || at == s.size() || s[at] != '/') return false;
  std::size_t sub = at + 1;
  at = token(s, sub);
  if (at == sub) return false;
  // parameters = *( OWS ";" OWS [ name "=" value ] )
  while (true) {
    at = ows(s, at);
    if (at == s.size()) return true;
    if (s[at] != ';') return false;
    at = ows(s, at + 1);
    // An empty parameter is allowed, so "text/plain;" passes. A second ";" is left in place for
    // the next round to take.
    if (at == s.size() || s[at] == ';') continue;
    std::size_t name = at;
    at = token(s, at);
    if (at == name || at == s.size() || s[at] != '=') return false;
    ++at;
    if (at < s.size() && s[at] == '"') {
      at = quoted_string(s, at);
      if (at == std::string_view::npos) return false;
    } else {
      std::size_t value = at;
      at = token(s, at);
      if (at == value) return false;
    }
  }
}

}  // namespace

json::Value to_json(const FileRef& ref) {
  json::Value out = json::Value::object();
  out["id"] = ref.id;
  out["name"] = ref.name;
  out["type"] = ref.type;
  out["size"] = ref.size;
  return out;
}

bool valid_id(std::string_view id) {
  if (id.size() != 20) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string stored_name(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  bool only_space = true;
  // `kept` counts code points, not bytes, and dropped characters don't use up the limit.
  // next_code_point moves `i` forward, so the loop has no step of its own.
  for (std::size_t i = 0; i < name.size() && kept < max_name;) {
    char32_t c = text::next_code_point(name, i);
    // Separators are dropped, not replaced: "a/b" becomes "ab" and "../x" becomes "..x".
    if (control(c) || c == U'/' || c == U'\\') continue;
    text::append_utf8(out, c);
    ++kept;
    if (!text::white_space(c)) only_space = false;
  }
  // Also true when nothing was kept, so an empty name and "//" both become "file".
  if (only_space) return "file";
  return out;
}

std::string stored_type(std::string_view type) {
  // A type that is too long or malformed is replaced whole, not shortened or repaired; an accepted
  // one keeps its case and parameters.
  if (type.size() <= max_type && media_type(type)) return std::string(type);
  return std::string(octet_stream);
}

}  // namespace velmo_core::store::files

namespace velmo_core::json {

void Read<store::files::FileRef>::read(Reader& r, store::files::FileRef& out) {
  r.record("FileRef", Unknown::skip, required("id", out.id), required("name", out.name),
           required("type", out.type), required("size", out.size));
}

}  // namespace velmo_core::json
