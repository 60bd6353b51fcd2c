#include "velmo_core/builtins/base_url.hpp"

#include <arpa/inet.h>

#include "velmo_core/url/url.hpp"

namespace velmo_core::builtins {
namespace {

// What the IP check reads besides the parser's own kinds: text that the
// system's address parser takes for an address.
bool reads_as_ip(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

store::Outcome<std::string> check_base_url(std::string_view input) {
  // The refusals quote the address without its credentials and query.
  const std::string given = url::shown(input);
  auto parsed = url::parse(input);
  if (!parsed.ok()) return err(store::Error::invalid(given + ": " + parsed.error()));
  const url::Url& u = *parsed;

  // The parser gives the host in lower case already.
  const std::string& host = u.host().text;
  if (u.host().kind != url::Host::Kind::domain || host.starts_with("[") || reads_as_ip(host)) {
    return err(
        store::Error::invalid(given + ": a service's address is a host name, not an IP address"));
  }

  // "localhost." is localhost: the name is judged without its final dots,
  // and those don't count as the dot a public name has.
  std::string_view name = host;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const bool local = name == "localhost" || name.ends_with(".localhost");
  if (u.scheme() != "https" || local || name.find('.') == std::string_view::npos ||
      u.query().has_value()) {
    return err(
        store::Error::invalid(given + ": a service's address is https://, on a public host name"));
  }

  std::string out = u.href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace velmo_core::builtins
