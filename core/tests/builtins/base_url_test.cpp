/*
 * Checks which base addresses for services are accepted, the normal form they are given and the
 * exact words of each refusal. Addresses that parse but aren't allowed are refused in one of two
 * fixed sentences, one for IP addresses and one for all else; text that doesn't parse carries the
 * parser's own reason. A refusal starts with the address, from which credentials and the query
 * have been removed.
 */
#include "velmo_core/builtins/base_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo_core::builtins {
namespace {

// Both sentences start with a colon because the refused address is put in front of them.
constexpr std::string_view ip = ": a service's address is a host name, not an IP address";
constexpr std::string_view https = ": a service's address is https://, on a public host name";

struct Case {
  std::string input;
  std::string out;      // the normal form, when it passes
  std::string refusal;  // what follows the input and a colon, when it doesn't
  std::string quoted;   // the input as the refusal quotes it, when not as given
};

TEST(CheckBaseUrl, KeepsHttpsOnPublicHostNames) {
  const std::vector<Case> cases = {
      {"https://api.firecrawl.dev", "https://api.firecrawl.dev", ""},
      {"https://api.example.com/v1///", "https://api.example.com/v1", ""},
      {"HTTPS://API.Example.COM/V1/", "https://api.example.com/V1", ""},
      {"https://api.example.com:8443/", "https://api.example.com:8443", ""},
      {"https://user:pw@api.example.com/x#frag", "https://user:pw@api.example.com/x#frag", ""},
      {"https://bücher.example/", "https://xn--bcher-kva.example", ""},
      {"  https://api.example.com/  ", "https://api.example.com", ""},
      // IP addresses in every form a browser reads, whatever the scheme.
      {"https://127.0.0.1", "", std::string(ip)},
      {"http://10.0.0.1/", "", std::string(ip)},
      {"https://0x7f.1/", "", std::string(ip)},
      {"https://2130706433/", "", std::string(ip)},
      {"https://0177.0.0.01/", "", std::string(ip)},
      {"https://1.2.3/", "", std::string(ip)},
      {"https://169.254.169.254./", "", std::string(ip)},
      {"https://%31%32%37.0.0.1/", "", std::string(ip)},
      {"https://[::1]/", "", std::string(ip)},
      {"http://[::ffff:7f00:1]/", "", std::string(ip)},
      // Not https, not public, or with a query.
      {"http://api.example.com", "", std::string(https)},
      {"ftp://api.example.com", "", std::string(https)},
      {"https://intranet/", "", std::string(https)},
      {"https://localhost/", "", std::string(https)},
      {"https://LOCALHOST/", "", std::string(https)},
      {"https://api.localhost/", "", std::string(https)},
      // Trailing dots name the same host.
      {"https://localhost./", "", std::string(https)},
      {"https://api.localhost../", "", std::string(https)},
      {"https://intranet./", "", std::string(https)},
      {"https://api.example.com/?", "", std::string(https), "https://api.example.com/"},
      {"https://api.example.com/?a=1", "", std::string(https), "https://api.example.com/"},
      // Nor the credentials.
      {"https://user:pw@api.example.com/?a=1", "", std::string(https), "https://api.example.com/"},
      {"http://user:pw@10.0.0.1/", "", std::string(ip), "http://10.0.0.1/"},
  };
  for (const Case& c : cases) {
    auto r = check_base_url(c.input);
    if (!c.out.empty()) {
      EXPECT_TRUE(r.ok()) << c.input << ": " << (r.ok() ? "" : r.error().message);
      // Guarded by an if rather than an assertion, so one failing case doesn't keep the rest of
      // the table from running.
      if (r.ok()) {
        EXPECT_EQ(*r, c.out) << c.input;
      }
      continue;
    }
    EXPECT_FALSE(r.ok()) << c.input << " gave " << (r.ok() ? *r : "");
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, store::Code::invalid_argument) << c.input;
      // Where quoted is empty the refusal repeats the input as given; otherwise it must show the
      // shortened form, without credentials or query.
      EXPECT_EQ(r.error().message, (c.quoted.empty() ? c.input : c.quoted) + c.refusal) << c.input;
    }
  }
}

TEST(CheckBaseUrl, TextThatIsNoAddressGivesTheParsersReason) {
  for (std::string_view input :
       {"not a url", "https://", "https://exa mple.com", "https://a:99999"}) {
    auto r = check_base_url(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().code, store::Code::invalid_argument);
    EXPECT_TRUE(r.error().message.starts_with(std::string(input) + ": ")) << r.error().message;
    // The 2 stands for the colon and the space, so some reason has to follow them.
    EXPECT_GT(r.error().message.size(), input.size() + 2);
  }
  // One reason is checked word for word: 99999 is above the highest port.
  EXPECT_EQ(check_base_url("https://a:99999").error().message,
            "https://a:99999: the port is over 65535");
}

}  // namespace
}  // namespace velmo_core::builtins
