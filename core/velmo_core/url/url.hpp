#pragma once
// Web addresses as a browser reads them: the WHATWG URL Standard's basic
// parser for absolute addresses of the special schemes (http, https, ws, wss,
// ftp), with its IPv4 forms (hexadecimal, octal, fewer than four parts), IPv6
// with compression, percent-encoding sets, backslashes, default ports and
// international domain names through ICU's UTS #46. A public-only check must
// see a host exactly as the browser and the HTTP client will; RFC 3986 parsers
// don't (they keep "0x7f.1" a name and reject "http:\\host").
//
// `parse` is pure, thread-safe and bounded: at most `max_input` bytes are
// read; invalid UTF-8 is read as U+FFFD, a NUL as any other control.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/result.hpp"

namespace velmo_core::url {

// The longest input read.
inline constexpr std::size_t max_input = 1'048'576;

// A host as the parser leaves it. `text` is its serialization: the lower-case
// ASCII domain, the dotted IPv4 address, or the IPv6 address in brackets.
struct Host {
  enum class Kind : std::uint8_t { domain, ipv4, ipv6 };
  Kind kind = Kind::domain;
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

class Url {
 public:
  // The whole address in normal form.
  const std::string& href() const { return href_; }
  // Lower case, without ":".
  const std::string& scheme() const { return scheme_; }
  // Percent-encoded as the standard encodes them; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const Host& host() const { return host_; }
  // None for the scheme's default port and when none was given.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port a connection uses: the given one or the scheme's default.
  std::uint16_t port_or_default() const;
  // "/" and the segments, percent-encoded; never empty.
  const std::string& path() const { return path_; }
  // Without "?" / "#"; none when the address has no "?" / "#" at all.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  friend struct Parser;
  std::string href_, scheme_, username_, password_;
  Host host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_, fragment_;
};

// The address, or a lower-case sentence saying why it is not one.
Result<Url, std::string> parse(std::string_view input);

// The address begun by `prefix`, when the prefix already ends its authority
// (a "/", "\\", "?" or "#" follows the host or port), so that whatever is
// appended to it lands in the path, query or fragment and every address it
// begins has this scheme, user, host and port. None when the prefix is no
// address or its authority could still go on ("https://a.com" may become
// "https://a.com.evil.test", "https://a.com:" "https://a.com:x@evil.test").
std::optional<Url> parse_prefix(std::string_view prefix);

// An address as failure texts and the run log show it: the scheme, the
// host, the port and the path as written, without the user name and
// password, the query and the fragment, which carry credentials and tokens.
// Whatever follows the first "?" or "#" goes, and the authority up to its
// last "@"; a text that is no address loses the same parts.
std::string shown(std::string_view address);

// The default port of a special scheme; none for any other.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The host parser of special addresses (percent-decoding, IDNA, then IPv4)
// on the text between the authority's "@" and its port or path; "[...]" is an
// IPv6 address. The failure is a sentence.
Result<Host, std::string> parse_host(std::string_view input);

// The IPv4 and IPv6 parsers alone, on text without brackets; none when the
// text is not such an address.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);
std::string serialize_ipv4(std::uint32_t address);
// Lower-case hexadecimal, the first longest run of two or more zero pieces
// as "::"; no brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

// Whether a host (no scheme, port or path) matches one of the patterns,
// ASCII case ignored: a host name matches itself, "*.d" every host under d
// at any depth but not d itself. An empty list allows nothing.
bool host_allowed(const std::vector<std::string>& patterns, std::string_view host);

}  // namespace velmo_core::url
