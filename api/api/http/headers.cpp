/*
 * Keeps header fields in one flat list and finds names by a linear scan that ignores ASCII case.
 * `add` lower-cases names on the way in, and `set` goes through it when the name is absent.
 * Lookups return views into the stored strings, so a later change to the list can leave them
 * dangling.
 */
#include "api/http/headers.hpp"

#include <algorithm>

#include "velmo_core/text.hpp"

namespace api::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return velmo_core::text::ascii_iequal(a, b);
}

}  // namespace

bool visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // As unsigned, a byte such as 0xE9 is 233 and fails the upper bound whatever the sign of
    // `char`.
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(lower(name), std::string(value));
}

void Headers::set(std::string_view name, std::string_view value) {
  auto at = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return same_name(f.first, name); });
  if (at == fields_.end()) {
    add(name, value);
    return;
  }
  at->second = std::string(value);
  // The search starts past the field just rewritten: setting `a` to 9 in a:1, b:2, a:3 leaves a:9,
  // b:2.
  auto rest = std::remove_if(std::next(at), fields_.end(),
                             [&](const Field& f) { return same_name(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return same_name(f.first, name); });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (same_name(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (same_name(n, name)) out.emplace_back(v);
  }
  return out;
}

}  // namespace api::http
