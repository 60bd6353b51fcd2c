// The basic URL parser of the URL Standard, for absolute addresses of the
// special schemes, without a base and without state overrides.
//
// The states are those of the standard, in its order; `p` is its pointer and
// may step back (a state that "decreases the pointer" makes the next state
// read the same byte again, EOF included). The input is UTF-8; every set of
// percent-encoding holds all non-ASCII bytes, so encoding byte by byte is
// encoding code point by code point.

#include "velmo_core/url/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "velmo_core/text.hpp"

namespace velmo_core::url {
namespace {

// ---- Percent-encoding sets ----

enum Set : std::uint8_t {
  c0 = 1,         // C0 controls and everything above "~"
  fragment = 2,   // c0, space, " < > `
  query = 4,      // c0, space, " # < >
  squery = 8,     // query and '
  path = 16,      // query and ? ^ ` { }
  userinfo = 32,  // path and / : ; = @ [ \ ] |
};

// Built at compile time: one byte of flags for each byte value, so a test is one lookup and one
// AND. The larger sets build on the smaller: "?" is in path and userinfo, "/" in userinfo alone.
// "%" is in none, so escapes already in the input aren't encoded twice.
constexpr std::array<std::uint8_t, 256> sets = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool control = c < 0x20 || c > 0x7e;
    auto in = [&](std::string_view chars) {
      return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    bool q = control || in(" \"#<>");
    bool pa = q || in("?^`{}");
    std::uint8_t bits = 0;
    if (control) bits |= c0;
    if (control || in(" \"<>`")) bits |= fragment;
    if (q) bits |= query;
    if (q || c == '\'') bits |= squery;
    if (pa) bits |= path;
    if (pa || in("/:;=@[\\]|")) bits |= userinfo;
    t[static_cast<std::size_t>(c)] = bits;
  }
  return t;
}();

void encode(std::string& out, char c, Set set) {
  auto b = static_cast<unsigned char>(c);
  if (sets[b] & set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xf];
  } else {
    out += c;
  }
}

// Takes an int so that the parser can pass -1, its mark for the end of the input, which is no
// letter.
bool alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(int c) {
  return c >= '0' && c <= '9';
}
char lower(int c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}
bool equals_lower(std::string_view s, std::string_view lower_text) {
  if (s.size() != lower_text.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lower(static_cast<unsigned char>(s[i])) != lower_text[i]) return false;
  }
  return true;
}
bool single_dot(std::string_view s) {
  return s == "." || equals_lower(s, "%2e");
}
// Sees the segment after percent-encoding. That changes neither "." nor "%", so the escaped
// spellings of a dot still match here.
bool double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
         equals_lower(s, "%2e%2e");
}

bool path_end(char c) {
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
bool authority_end(char c) {
  return c == '@' || path_end(c);
}
// A byte the host state does more with than keep.
bool host_mark(char c) {
  return c == ':' || c == '[' || c == ']' || path_end(c);
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The standard's preparation: ill-formed UTF-8 read as U+FFFD, C0 controls
// and spaces trimmed from both ends, tabs and line breaks removed. `store`
// holds the text when it had to change.
std::string_view prepared(std::string_view input, std::string& store) {
  std::string whole;
  if (!ascii(input) && !text::valid_utf8(input)) {
    for (std::size_t i = 0; i < input.size();) {
      text::append_utf8(whole, text::next_code_point(input, i));
    }
    input = whole;
  }
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  input = input.substr(b, e - b);
  bool breaks = false;
  for (char c : input) breaks = breaks || c == '\t' || c == '\n' || c == '\r';
  if (!breaks) {
    // Unchanged text is returned as a view of the caller's. Repaired text lives in `whole`, which
    // ends with this function, so it has to be copied to `store`. The result is thus valid as long
    // as both `input` and `store` are.
    if (whole.empty()) return input;
    store.assign(input);
    return store;
  }
  store.clear();
  store.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') store += c;
  }
  return store;
}

// Appends `in`, percent-encoding the bytes of `set`, in runs.
void encode_all(std::string& out, std::string_view in, Set set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (sets[static_cast<unsigned char>(in[i])] & set) {
      out.append(in.data() + run, i - run);
      encode(out, in[i], set);
      run = i + 1;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

}  // namespace

// Also serves as the test for a special scheme: the parser refuses a scheme for which this gives
// none. The comparison is exact, so callers lower-case the scheme first.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}

// Takes the address through the states in one direction, from scheme to fragment, filling a Url
// and then joining its parts into href_. Url names it as a friend, so it can write the private
// fields. The loop adds 1 to `p` after each step, so `--p` makes the next state read the same
// byte, and the bulk reads of authority, host and path leave `p` one short of the byte to go on
// with.
struct Parser {
  // Scoped, since `path`, `query` and `fragment` are also Set flags: inside run the bare names are
  // the encoding sets and the State:: ones the states.
  enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    path_start,
    path,
    query,
    fragment,
  };

  // `open` (when given) tells whether the input ended in the host or the
  // port, where more text would still belong to the authority.
  static Result<Url, std::string> run(std::string_view input, bool* open = nullptr) {
    if (input.size() > max_input) {
      return err("the address is longer than " + text::thousands(std::uint64_t{max_input}) +
                 " bytes");
    }
    std::string store;
    const std::string_view in = prepared(input, store);
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    auto at = [&](std::ptrdiff_t i) -> int {
      return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : -1;
    };

    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_seen = false;
    std::uint32_t port_value = 0;
    bool port_digits = false;

    for (std::ptrdiff_t p = 0;; ++p) {
      const int c = at(p);
      switch (state) {
        case State::scheme_start:
          if (!alpha(c)) return err(std::string("it is not an absolute address: no scheme"));
          buffer += lower(c);
          state = State::scheme;
          break;

        case State::scheme:
          if (alpha(c) || digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(c);
          } else if (c == ':') {
            if (!default_port(buffer)) {
              return err("`" + buffer +
                         ":` addresses are not read here: give an http or https one");
            }
            url.scheme_ = std::move(buffer);
            buffer.clear();
            state = State::special_authority_slashes;
          } else {
            return err(std::string("it is not an absolute address: no scheme"));
          }
          break;

        case State::special_authority_slashes:
          state = State::special_authority_ignore_slashes;
          if (c == '/' && at(p + 1) == '/') {
            ++p;
          } else {
            --p;
          }
          break;

        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p;
          }
          break;

        case State::authority:
          if (c == '@') {
            // The earlier "@" turned out to belong to the user info, so it is put back as "%40":
            // "a@b@host" gives the user name "a%40b" and the host "host".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // The first ":" splits name from password and is dropped; later ones are encoded, so
              // "u:p:q@h" has the password "p%3Aq".
              if (b == ':' && !password_seen) {
                password_seen = true;
                continue;
              }
              encode(password_seen ? url.password_ : url.username_, b, userinfo);
            }
            buffer.clear();
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || c == '\\') {
            if (at_sign_seen && buffer.empty()) {
              return err(std::string("the host is missing after the \"@\""));
            }
            // Goes back to the first byte after the last "@", the extra 1 making up for the loop's
            // own step. This works because `buffer` holds raw input bytes here, so its size is the
            // distance to go back.
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            // The bytes up to the next "@" or the authority's end at once.
            auto end = static_cast<std::size_t>(p);
            while (end < in.size() && !authority_end(in[end])) ++end;
            buffer.append(in.data() + p, end - static_cast<std::size_t>(p));
            p = static_cast<std::ptrdiff_t>(end) - 1;
          }
          break;

        case State::host:
          // Inside brackets a ":" belongs to the IPv6 address: "[::1]:80" splits at the last
          // colon.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return err(std::string("the host is missing"));
            auto host = parse_host(buffer);
            if (!host.ok()) return err(std::move(host).error());
            url.host_ = std::move(host).value();
            buffer.clear();
            state = State::port;
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || c == '\\') {
            --p;
            if (open) *open = c == -1;
            if (buffer.empty()) return err(std::string("the host is missing"));
            auto host = parse_host(buffer);
            if (!host.ok()) return err(std::move(host).error());
            url.host_ = std::move(host).value();
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
            // The plain bytes after it at once.
            auto end = static_cast<std::size_t>(p) + 1;
            while (end < in.size() && !host_mark(in[end])) ++end;
            buffer.append(in.data() + p + 1, end - static_cast<std::size_t>(p) - 1);
            p = static_cast<std::ptrdiff_t>(end) - 1;
          }
          break;

        case State::port:
          if (digit(c)) {
            // Saturates: any value past 65535 fails the same way.
            port_value = std::min<std::uint32_t>(
                port_value * 10 + static_cast<std::uint32_t>(c - '0'), 100'000);
            port_digits = true;
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || c == '\\') {
            if (open) *open = c == -1;
            if (port_digits) {
              if (port_value > 65535) return err(std::string("the port is over 65535"));
              auto port = static_cast<std::uint16_t>(port_value);
              if (port != default_port(url.scheme_)) url.port_ = port;
            }
            state = State::path_start;
            --p;
          } else {
            return err(std::string("the port is not a number"));
          }
          break;

        case State::path_start:
          state = State::path;
          if (c != '/' && c != '\\') --p;
          break;

        case State::path:
          if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
            const bool slash = c == '/' || c == '\\';
            if (double_dot(buffer)) {
              // path_ holds each segment with its "/" in front, so cutting at the last "/" removes
              // one segment: "/a/b/../c" goes from "/a/b" to "/a" and ends as "/a/c". With an
              // empty path_ nothing is cut, so ".." can't climb above the root.
              if (auto last = url.path_.rfind('/'); last != std::string::npos) {
                url.path_.erase(last);
              }
              // A dot segment at the end of the path still leaves a slash: "/a/.." gives "/" and
              // "/a/." gives "/a/".
              if (!slash) url.path_ += '/';
            } else if (single_dot(buffer)) {
              if (!slash) url.path_ += '/';
            } else {
              url.path_ += '/';
              url.path_ += buffer;
            }
            buffer.clear();
            if (c == '?') {
              url.query_.emplace();
              state = State::query;
            } else if (c == '#') {
              url.fragment_.emplace();
              state = State::fragment;
            }
          } else {
            // The bytes up to the next separator at once.
            auto end = static_cast<std::size_t>(p);
            while (end < in.size() && !path_end(in[end])) ++end;
            encode_all(buffer,
                       in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                       path);
            p = static_cast<std::ptrdiff_t>(end) - 1;
          }
          break;

        case State::query: {
          // Up to the fragment, all at once.
          std::size_t end = in.find('#', static_cast<std::size_t>(p));
          if (end == std::string_view::npos) end = in.size();
          encode_all(*url.query_,
                     in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                     squery);
          p = static_cast<std::ptrdiff_t>(end);
          if (end < in.size()) {
            url.fragment_.emplace();
            state = State::fragment;
          }
          break;
        }

        case State::fragment:
          if (c != -1) {
            encode_all(*url.fragment_, in.substr(static_cast<std::size_t>(p)), fragment);
            p = n;
          }
          break;
      }
      if (p >= n) break;
    }
    if (state != State::path && state != State::query && state != State::fragment) {
      // Only a scheme and slashes: the host never came.
      return err(std::string("the host is missing"));
    }

    std::string& h = url.href_;
    h.reserve(url.scheme_.size() + url.host_.text.size() + url.path_.size() + 16 +
              (url.query_ ? url.query_->size() : 0) + (url.fragment_ ? url.fragment_->size() : 0));
    h += url.scheme_;
    h += "://";
    if (!url.username_.empty() || !url.password_.empty()) {
      h += url.username_;
      if (!url.password_.empty()) h += ':', h += url.password_;
      h += '@';
    }
    h += url.host_.text;
    if (url.port_) h += ':', h += std::to_string(*url.port_);
    h += url.path_;
    if (url.query_) h += '?', h += *url.query_;
    if (url.fragment_) h += '#', h += *url.fragment_;
    return url;
  }
};

Result<Url, std::string> parse(std::string_view input) {
  return Parser::run(input);
}

std::optional<Url> parse_prefix(std::string_view prefix) {
  bool open = true;
  auto parsed = Parser::run(prefix, &open);
  if (!parsed.ok() || open) return std::nullopt;
  return std::move(parsed).value();
}

std::string shown(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  // The authority follows the scheme and its slashes (which a special
  // scheme may leave out, and "\\" stands for), or begins a text without a
  // scheme; it ends at the path.
  std::size_t from = 0;
  std::size_t colon = 0;
  while (
      colon < address.size() &&
      (alpha(address[colon]) || (colon > 0 && (digit(address[colon]) || address[colon] == '+' ||
                                               address[colon] == '-' || address[colon] == '.')))) {
    ++colon;
  }
  const auto slash = [&](std::size_t i) {
    return i < address.size() && (address[i] == '/' || address[i] == '\\');
  };
  std::string scheme;
  for (char c : address.substr(0, colon)) scheme += lower(static_cast<unsigned char>(c));
  // A ":" ends a scheme if a slash follows or the word is a special scheme. "http:u:p@h" thus
  // keeps its "http:", whereas in "u:p@h" the "u" is a user name and is cut with the rest.
  if (colon > 0 && colon < address.size() && address[colon] == ':' &&
      (slash(colon + 1) || default_port(scheme))) {
    from = colon + 1;
  }
  while (slash(from)) ++from;
  const auto end = address.find_first_of("/\\", from);
  const std::string_view authority =
      address.substr(from, end == std::string_view::npos ? end : end - from);
  // The last "@" is taken, as in the parser, because a password may itself hold one.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, from)) + std::string(address.substr(from + at + 1));
}

}  // namespace velmo_core::url
