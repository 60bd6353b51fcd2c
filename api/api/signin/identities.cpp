/*
 * Reads one cookie out of a request's Cookie headers and cuts a URL down to its origin. The cookie
 * value is returned as a copy, while the origin is a view into the caller's text and lives only as
 * long as that does.
 */
#include "api/signin/identities.hpp"

namespace api::signin {

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> cookie(const http::Headers& headers) {
  return cookie(headers, cookie_name);
}

std::optional<std::string> cookie(const http::Headers& headers, std::string_view name) {
  for (auto value : headers.all("cookie")) {
    if (!http::visible(value)) continue;
    while (true) {
      auto semi = value.find(';');
      auto piece = trim(value.substr(0, semi));
      auto eq = piece.find('=');
      // Names match exactly, case included, and only the first "=" splits: n=a=b gives a=b.
      if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
        return std::string(piece.substr(eq + 1));
      }
      if (semi == std::string_view::npos) break;
      value.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> origin_of(std::string_view url) {
  auto at = url.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  // The search starts after "://", whose own slashes would otherwise end it.
  auto end = url.find_first_of("/?#", at + 3);
  return url.substr(0, end);
}

}  // namespace api::signin
