/*
 * Works out template paths and file contents by plain string handling, with no state kept between
 * calls. `template_path` and `valid_file` both lean on `model::valid_path` and add the folder's
 * own rules. `extension` decides a file's kind for `is_binary` and `is_font`, and `bytes_of`
 * follows `is_binary` in choosing between decoding and a plain copy.
 */
#include "velmo_core/pdf/templates.hpp"

#include <vector>

#include "velmo_core/base64.hpp"
#include "velmo_core/model/bundle.hpp"

namespace velmo_core::builtins::pdf {

namespace {

constexpr std::string_view kFolder = "templates/";

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Why a text is not canonical padded Base64, in a few words.
std::string base64_reason(std::string_view text) {
  auto valid = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  // Only trailing "=" count as padding, so one further in is an invalid byte: "QQ=a" gives byte 61
  // at offset 2.
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  for (std::size_t i = 0; i < data; ++i) {
    if (!valid(text[i])) {
      return "invalid byte " + std::to_string(static_cast<unsigned char>(text[i])) + " at offset " +
             std::to_string(i);
    }
  }
  if (text.size() % 4 != 0) return "invalid length " + std::to_string(text.size());
  if (text.size() - data > 2) return "invalid padding";
  // What remains is a last symbol with stray bits: "QR==" holds one byte, but the four bits left
  // over aren't zero.
  return "invalid last symbol";
}

}  // namespace

store::Outcome<std::string> template_path(std::string_view name) {
  // All leading slashes go before the folder is looked for, so "/templates/a.typ" doesn't get it
  // twice and "sub/a.typ" becomes "templates/sub/a.typ".
  std::size_t start = name.find_first_not_of('/');
  std::string_view rest = start == std::string_view::npos ? std::string_view{} : name.substr(start);
  std::string path =
      starts_with(rest, kFolder) ? std::string(rest) : std::string(kFolder) + std::string(rest);
  std::size_t dot = path.rfind('.');
  bool typ = dot != std::string::npos && dot + 1 < path.size() && extension(path) == "typ";
  if (!typ || !model::valid_path(path)) {
    return err(store::Error::invalid(
        std::string(rest) +
        ": a template is a .typ file of the app's templates/ folder, such as templates/quote.typ"));
  }
  return path;
}

bool valid_file(std::string_view path) {
  if (!starts_with(path, kFolder) || !model::valid_path(path)) return false;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    // `end > at` guards the read: after a trailing slash the part is empty and `at` equals the
    // size.
    if (end > at && path[at] == '.') return false;
    at = end + 1;
  }
  return true;
}

// The last "." is sought in the whole path, not just its last part: "a.b/c" gives "b/c", which
// matches no known kind.
std::string extension(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == path.size()) return {};
  std::string out(path.substr(dot + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_binary(std::string_view path) {
  static constexpr std::string_view kinds[] = {"png",  "jpg", "jpeg", "gif",
                                               "webp", "ttf", "otf",  "ttc"};
  std::string ext = extension(path);
  for (std::string_view k : kinds) {
    if (ext == k) return true;
  }
  return false;
}

// These three are also in the list of `is_binary`, which is what gets a font decoded; a new font
// kind belongs in both.
bool is_font(std::string_view path) {
  std::string ext = extension(path);
  return ext == "ttf" || ext == "otf" || ext == "ttc";
}

Result<std::string, std::string> bytes_of(std::string_view path, std::string_view text) {
  if (!is_binary(path)) return std::string(text);
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  // Offsets in a failure count from this trimmed text, not from the file's start.
  std::string_view inner = text.substr(begin, end - begin);
  auto bytes = base64::decode(inner);
  if (!bytes) return err(std::string(path) + ": not in base64 (" + base64_reason(inner) + ")");
  return std::move(*bytes);
}

Files templates(std::map<std::string, std::string> definition) {
  Files out;
  for (auto it = definition.begin(); it != definition.end();) {
    // `it++` steps on before the node leaves the map, since extracting invalidates the iterator to
    // it. Moving nodes spares copying the texts.
    auto node = definition.extract(it++);
    if (starts_with(node.key(), kFolder)) out.insert(std::move(node));
  }
  return out;
}

Result<std::string, std::string> file_id(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      // Fails as soon as ".." has nothing to remove, even if later parts would lead back in:
      // "a/../../a" is refused, while "templates/x/../b.typ" gives "/templates/b.typ".
      if (parts.empty()) return err(std::string(path) + ": the path leaves the templates' root");
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string id;
  for (std::string_view part : parts) {
    id += '/';
    id += part;
  }
  if (id.empty()) id = "/";
  return id;
}

// "a.typ.typ" gives "a.sample.json". Case counts here, unlike in `extension`: "A.TYP" keeps its
// ending and gives "A.TYP.sample.json".
std::string sample_path(std::string_view path) {
  while (path.size() >= 4 && path.substr(path.size() - 4) == ".typ") path.remove_suffix(4);
  return std::string(path) + ".sample.json";
}

}  // namespace velmo_core::builtins::pdf
