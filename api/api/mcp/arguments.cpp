/*
 * Reads single values out of a tool call's arguments and builds the app view and file name that
 * tools answer with or use. Callers of `member` test the type of what they get, not whether the
 * key was there, and `string` turns that test into a refusal.
 */
#include "api/mcp/arguments.hpp"

#include <algorithm>
#include <vector>

#include "api/local/apps.hpp"
#include "api/mcp/context.hpp"
#include "velmo_core/text.hpp"

namespace api::mcp {

namespace vc = velmo_core;
using vc::json::Value;

const Value& member(const Value& arguments, std::string_view key) {
  // Static, because the reference returned for a missing key must outlive the call.
  static const Value null;
  if (!arguments.is_object()) return null;
  auto at = arguments.find(std::string(key));
  return at == arguments.end() ? null : *at;
}

vc::Result<std::string, std::string> string(const Value& arguments, std::string_view key) {
  const Value& v = member(arguments, key);
  if (!v.is_string()) return vc::err(std::string(key) + " is required, as a string");
  return v.get<std::string>();
}

Value view(const Context& context, std::string_view id) {
  return view(*context.apps, id);
}

Value view(local::LocalApps& apps, std::string_view id) {
  Value out = Value::object();
  // Set before the search, so the key is there, as null, when no id matches.
  out["app"] = nullptr;
  for (const auto& v : apps.views()) {
    if (v.id == id) {
      out["app"] = v.to_json();
      break;
    }
  }
  return out;
}

namespace {

// The nine characters no file name of any system the studio meets may hold.
bool forbidden(char32_t c) {
  // 0x00 to 0x1f are the C0 controls, 0x7f is delete, and 0x80 to 0x9f are the C1 controls.
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case U'/':
    case U'\\':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

// For example " a/b: c.. " is trimmed to "a/b: c..", becomes "a-b- c.." and ends as "a-b- c".
std::string file_name(std::string_view name) {
  std::vector<char32_t> chars;
  const std::string_view trimmed = vc::text::trim(name);
  // The loop has no step of its own: `next_code_point` moves `i` past what it read.
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t c = vc::text::next_code_point(trimmed, i);
    chars.push_back(forbidden(c) ? U'-' : c);
  }
  auto dropped = [](char32_t c) { return c == U'.' || vc::text::white_space(c); };
  std::size_t begin = 0, end = chars.size();
  while (begin < end && dropped(chars[begin])) ++begin;
  while (end > begin && dropped(chars[end - 1])) --end;
  // "..." comes to this, but "/" does not: it has already become "-", which is kept.
  if (begin == end) return "My app";
  // Characters, not bytes: a name never ends inside one.
  end = std::min(end, begin + 80);
  std::string out;
  for (std::size_t i = begin; i < end; ++i) vc::text::append_utf8(out, chars[i]);
  return out;
}

}  // namespace api::mcp
