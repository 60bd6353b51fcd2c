// Web addresses: the URL parser, its host, IPv4 and IPv6 parsers and their
// serializations, the address as logs show it, and the allowed-hosts match.

#include <string>
#include <vector>

#include "fuzz.hpp"
#include "velmo_core/url/url.hpp"

namespace url = velmo_core::url;
using velmo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string_view text = velmo_fuzz::text(data, size);

  auto parsed = url::parse(text);
  if (parsed.ok()) {
    // The standard's serialization of a special address parses back to
    // itself: a check made on one must hold for the other.
    auto again = url::parse(parsed->href());
    check(again.ok(), "an address's href parses");
    check(again->href() == parsed->href(), "an address's href parses to itself");
    check(again->host().text == parsed->host().text, "an href keeps its host");
    check(url::default_port(parsed->scheme()).has_value(), "a parsed address is special");
    check(!parsed->path().empty() && parsed->path()[0] == '/', "a path starts with /");
    const std::string shown = url::shown(parsed->href());
    check(shown.find('?') == std::string::npos && shown.find('#') == std::string::npos,
          "a shown address has no query or fragment");
    (void)parsed->port_or_default();
  } else {
    check(!parsed.error().empty(), "a refused address says why");
  }
  (void)url::shown(text);

  if (auto host = url::parse_host(text); host.ok()) {
    auto again = url::parse_host(host->text);
    check(again.ok() && again->text == host->text, "a host parses to itself");
    const std::vector<std::string> patterns = {"example.com", "*.example.org", host->text};
    check(url::host_allowed(patterns, host->text), "a host matches itself");
  }
  if (auto v4 = url::parse_ipv4(text)) {
    check(url::parse_ipv4(url::serialize_ipv4(*v4)) == v4, "an IPv4 address reads back");
  }
  if (auto v6 = url::parse_ipv6(text)) {
    check(url::parse_ipv6(url::serialize_ipv6(*v6)) == v6, "an IPv6 address reads back");
  }
  (void)url::host_allowed({std::string(text), "*." + std::string(text)}, "a.example.com");
  return 0;
}
