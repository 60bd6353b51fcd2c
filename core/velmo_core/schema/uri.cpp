/*
 * Takes URI references apart into views of their parts, resolves one against a base and writes the
 * result as a new string. resolve() runs both inputs through split(), picks each part from the
 * reference or the base, cleans the path with remove_dot_segments() and ends in join(). The parts
 * are views into the caller's text, so they must not outlive it. The fragment helpers only cut at
 * the first '#', and the fragment stays percent-encoded until decode() is called on it.
 */
#include "velmo_core/schema/uri.hpp"

#include <optional>

namespace velmo_core::schema::uri {
namespace {

// An absent part differs from an empty one: "a?" has an empty query and "a" has none, and join()
// writes the '?' only for the first.
struct Parts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

Parts split(std::string_view s) {
  Parts p;
  // Cut from the back: a fragment may hold '?' and a query may hold ':' or '/', so each must be
  // gone before the next search.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  // A scheme is letters, digits, '+', '-', '.' before the first ':', starting with a letter.
  if (auto colon = s.find(':'); colon != std::string_view::npos && colon > 0) {
    bool scheme = (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z');
    for (std::size_t i = 1; scheme && i < colon; ++i) {
      char c = s[i];
      scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    }
    if (scheme) {
      p.scheme = s.substr(0, colon);
      s = s.substr(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    auto slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  p.path = s;
  return p;
}

std::string remove_dot_segments(std::string_view in) {
  std::string input(in), out;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // For "/a/b/../c" the output is "/a/b" here: the input becomes "/c", the output loses "/b",
      // and the result is "/a/c".
      input = input.size() == 3 ? std::string("/") : input.substr(3);
      auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      out += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return out;
}

std::string join(const Parts& p, const std::string& path) {
  std::string out;
  if (p.scheme) out += std::string(*p.scheme) + ":";
  if (p.authority) out += "//" + std::string(*p.authority);
  out += path;
  if (p.query) out += "?" + std::string(*p.query);
  if (p.fragment) out += "#" + std::string(*p.fragment);
  return out;
}

}  // namespace

bool absolute(std::string_view reference) {
  return split(reference).scheme.has_value();
}

std::string resolve(std::string_view base, std::string_view reference) {
  Parts r = split(reference), b = split(base), t;
  if (r.scheme) {
    t = r;
    return join(t, remove_dot_segments(r.path));
  }
  t.scheme = b.scheme;
  t.fragment = r.fragment;
  std::string path;
  if (r.authority) {
    t.authority = r.authority;
    t.query = r.query;
    path = remove_dot_segments(r.path);
  } else {
    t.authority = b.authority;
    if (r.path.empty()) {
      path = std::string(b.path);
      // A reference with an empty path keeps the base's path, and its query too unless it brings
      // one: "#f" against "/a?q" gives "/a?q#f".
      t.query = r.query ? r.query : b.query;
    } else {
      t.query = r.query;
      if (r.path.starts_with('/')) {
        path = remove_dot_segments(r.path);
      } else {
        std::string merged;
        if (b.authority && b.path.empty()) {
          merged = "/" + std::string(r.path);
        } else {
          // The base's last segment is replaced, not extended: "c" against "/a/b" gives "/a/c".
          auto slash = b.path.rfind('/');
          merged = (slash == std::string_view::npos ? std::string()
                                                    : std::string(b.path.substr(0, slash + 1))) +
                   std::string(r.path);
        }
        // An opaque path (urn:a:b) keeps no dot segments to remove.
        path = b.authority || merged.starts_with('/') ? remove_dot_segments(merged) : merged;
      }
    }
  }
  return join(t, path);
}

std::string_view strip_fragment(std::string_view u) {
  return u.substr(0, u.find('#'));
}

std::string_view fragment(std::string_view u) {
  auto hash = u.find('#');
  return hash == std::string_view::npos ? std::string_view{} : u.substr(hash + 1);
}

bool has_fragment(std::string_view u) {
  return u.find('#') != std::string_view::npos;
}

bool decode(std::string_view s, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there, so "%4" fails, leaving in `out` what was decoded before it. "%7E"
    // gives 7 * 16 + 14 = 126, which is '~'.
    if (i + 2 >= s.size()) return false;
    int h = hex(s[i + 1]), l = hex(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

}  // namespace velmo_core::schema::uri
