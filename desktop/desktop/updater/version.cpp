/*
 * Turns a version's text into its parts and ranks two versions. parse_version cuts from the right,
 * build first and then pre-release, and gives each section to dotted with the rule its pieces must
 * pass; one bad piece makes the whole text none. compare goes from the major number down to the
 * pre-release identifiers. It relies on the parser's refusal of leading zeros, so a Version filled
 * by hand must keep to that too.
 */
#include "desktop/updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace desktop::updater {

namespace {

constexpr std::size_t version_text_cap = 256;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits, no leading zero (but "0" itself), within 64 bits.
std::optional<std::uint64_t> version_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars reports overflow: 18446744073709551615 is the largest number taken, and one more
  // gives none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Splits on dots; every piece must pass `ok`.
template <class Ok>
std::optional<std::vector<std::string>> dotted(std::string_view s, Ok ok) {
  std::vector<std::string> parts;
  while (true) {
    const auto dot = s.find('.');
    // With no dot left, substr takes the rest as the last piece. An empty text, "a..b" or "a."
    // yields an empty piece, which the rules passed in refuse.
    const std::string_view part = s.substr(0, dot);
    if (!ok(part)) return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Numeric identifiers have no leading zeros, so length orders first.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length text order is number order, "19" before "21". Nothing is converted, so
    // identifiers past 64 bits compare as well.
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one that isn't: "7" comes before "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string Version::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.empty() || text.size() > version_text_cap) return std::nullopt;
  Version v;
  std::string_view core = text;
  // The build is cut off first because it may hold hyphens: the dash in "1.2.3+a-b" starts no
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    if (!dotted(build, identifier_chars)) return std::nullopt;
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first dash splits, so "1.0.0-x-y" has the single identifier "x-y".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = dotted(core.substr(dash + 1), [](std::string_view p) {
      // Leading zeros matter only in all-digit identifiers: "0" and "0a" pass, "01" doesn't.
      return identifier_chars(p) && (!all_digits(p) || p.size() == 1 || p[0] != '0');
    });
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  auto numbers = dotted(core, [](std::string_view p) { return version_number(p).has_value(); });
  if (!numbers || numbers->size() != 3) return std::nullopt;
  // Each piece passed version_number above, so these dereferences have a value.
  v.major = *version_number((*numbers)[0]);
  v.minor = *version_number((*numbers)[1]);
  v.patch = *version_number((*numbers)[2]);
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // The shared identifiers are equal, so the longer list ranks higher: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace desktop::updater
