#include "velmo_core/url/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/url/corpus.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::url {
namespace {

struct Case {
  std::string input;
  std::string href;  // empty: the input is refused
};

// Where readers differ: each row is what a browser makes of the input
// (empty: refused).
const std::vector<Case> cases = {
    // Scheme, slashes and case.
    {"https://example.com", "https://example.com/"},
    {"HTTPS://EXAMPLE.COM/A", "https://example.com/A"},
    {"http:example.com/a", "http://example.com/a"},
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
    {"https:////example.com///", "https://example.com///"},
    {"  \t https://ex\nam\rple.com/  \x01", "https://example.com/"},
    {"ws://example.com:80/", "ws://example.com/"},
    {"ftp://example.com:21/", "ftp://example.com/"},
    {"example.com", ""},
    {"//example.com", ""},
    // Only the special schemes but file are read; a browser reads these too.
    {"mailto:a@example.com", ""},
    {"file:///etc/passwd", ""},
    {"", ""},
    {"https://", ""},
    {"https:", ""},
    // Ports.
    {"https://example.com:443/", "https://example.com/"},
    {"http://example.com:443/", "http://example.com:443/"},
    {"https://example.com:0080/", "https://example.com:80/"},
    {"https://example.com:/", "https://example.com/"},
    {"https://example.com:65535", "https://example.com:65535/"},
    {"https://example.com:65536", ""},
    {"https://example.com:99999999999999999999", ""},
    {"https://example.com:1a/", ""},
    // User information.
    {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
    {"https://a@b@example.com/", "https://a%40b@example.com/"},
    {"https://a:b:c@example.com/", "https://a:b%3Ac@example.com/"},
    {"https://:@example.com/", "https://example.com/"},
    {"https://user@/", ""},
    {"https://@/", ""},
    // IPv4 in every form the standard reads.
    {"http://127.0.0.1/", "http://127.0.0.1/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://0X7F000001/", "http://127.0.0.1/"},
    {"http://1.2.3/", "http://1.2.0.3/"},
    {"http://1.65535/", "http://1.0.255.255/"},
    {"http://127.0.0.1./", "http://127.0.0.1/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://%30%78%37%66.1/", "http://127.0.0.1/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://4294967296/", ""},
    {"http://256.1.1.1/", ""},
    {"http://1.2.3.4.5/", ""},
    {"http://09.1.1.1/", ""},
    {"http://1.2.3.4../", "http://1.2.3.4../"},
    {"http://0xg.com/", "http://0xg.com/"},
    {"http://1.2.3.com/", "http://1.2.3.com/"},
    // IPv6: compression and serialization.
    {"http://[::1]/", "http://[::1]/"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
    {"http://[2001:DB8::1]:8080/", "http://[2001:db8::1]:8080/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[1:0:0:0:2:0:0:3]/", "http://[1::2:0:0:3]/"},
    {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
    {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
    {"http://[::]/", "http://[::]/"},
    {"http://[1::]/", "http://[1::]/"},
    {"http://[::1/", ""},
    {"http://[1:2:3:4:5:6:7:8:9]/", ""},
    {"http://[::1.2.3]/", ""},
    {"http://[::01.2.3.4]/", ""},
    {"http://[fe80::1%25en0]/", ""},
    {"http://[::1]x/", ""},
    // Domains: percent-decoding, forbidden code points, IDNA.
    {"http://ex%41mple.com/", "http://example.com/"},
    {"http://ex%zzmple.com/", ""},
    {"http://exa mple.com/", ""},
    {"http://a<b.com/", ""},
    {"http://a%00b.com/", ""},
    {"http://foo_bar.com/", "http://foo_bar.com/"},
    {"http://-foo-.com/", "http://-foo-.com/"},
    {"http://bücher.de/", "http://xn--bcher-kva.de/"},
    {"http://xn--bcher-kva.de/", "http://xn--bcher-kva.de/"},
    {"http://ＥＸＡＭＰＬＥ.com/", "http://example.com/"},
    {"http://faß.de/", "http://xn--fa-hia.de/"},
    {"http://日本.jp/", "http://xn--wgv71a.jp/"},
    {"http://a\u00adb.com/", "http://ab.com/"},
    {"http://xn--a.com/", "http://xn--a.com/"},
    {"http://a\u200cb.com/", ""},
    // A label of Arabic-Indic digits alone breaks the Bidi rule of UTS #46,
    // which CheckBidi applies (Node 20's own IDNA code lets it pass).
    {"http://\u0661.com/", ""},
    {"http://a..b/", "http://a..b/"},
    {"http://example.com./", "http://example.com./"},
    {"http://%E2%80%8B.com/", "http://.com/"},
    // Paths: dot segments, percent-encoding, backslashes.
    {"https://example.com/a/../b", "https://example.com/b"},
    {"https://example.com/a/./b/.", "https://example.com/a/b/"},
    {"https://example.com/%2e%2E/x/.%2e", "https://example.com/"},
    {"https://example.com/..", "https://example.com/"},
    {"https://example.com/a b/ü/{}`\"<>", "https://example.com/a%20b/%C3%BC/%7B%7D%60%22%3C%3E"},
    {"https://example.com/a^b|c%zz", "https://example.com/a%5Eb|c%zz"},
    {"https://example.com\\a\\..\\b", "https://example.com/b"},
    // Queries and fragments.
    {"https://example.com/?a b'\"<>`", "https://example.com/?a%20b%27%22%3C%3E`"},
    {"https://example.com?", "https://example.com/?"},
    {"https://example.com/?a\\b#c\\d", "https://example.com/?a\\b#c\\d"},
    {"https://example.com/#a b`<>#", "https://example.com/#a%20b%60%3C%3E#"},
    {"https://example.com/?#", "https://example.com/?#"},
    {"https://example.com/?ü#ü", "https://example.com/?%C3%BC#%C3%BC"},
};

TEST(Url, ReadsAddressesAsABrowserDoes) {
  for (const Case& c : cases) {
    auto u = parse(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(u.ok()) << c.input << " gave " << (u.ok() ? u->href() : "");
      if (!u.ok()) {
        EXPECT_FALSE(u.error().empty()) << c.input;
      }
      continue;
    }
    EXPECT_TRUE(u.ok()) << c.input << ": " << (u.ok() ? "" : u.error());
    if (u.ok()) {
      EXPECT_EQ(u->href(), c.href) << c.input;
    }
  }
}

// The standard's current rules where older readers differ, in the cases of
// the web-platform tests that concern them (urltestdata.json and
// toascii.json, the hosts in "https://{host}/x").
TEST(Url, FollowsTheStandardsCurrentRules) {
  // "^" is in the path set, and so in the userinfo set; queries and
  // fragments keep it.
  const Case carets[] = {
      {"https://a^b@example.com/", "https://a%5Eb@example.com/"},
      {"https://u:p^q@example.com/", "https://u:p%5Eq@example.com/"},
      {"http://example.com/a^b/^", "http://example.com/a%5Eb/%5E"},
      {"http://example.com/?^#^", "http://example.com/?^#^"},
  };
  for (const Case& c : carets) {
    auto u = parse(c.input);
    ASSERT_TRUE(u.ok()) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
  }

  struct Domain {
    std::string input;
    std::optional<std::string> host;  // none: refused
  };
  const Domain hosts[] = {
      // A domain that is ASCII once percent-decoded is only lower-cased,
      // whatever UTS #46 makes of its "xn--" labels.
      {"xn--unicode-.org", "xn--unicode-.org"},
      {"XN--ASCII-", "xn--ascii-"},
      {"xn--a", "xn--a"},
      {"xn--a.xn--zca", "xn--a.xn--zca"},
      {"xn--ls8h=", "xn--ls8h="},
      {"xn--zn7c.com", "xn--zn7c.com"},
      {"xn--1ug.example", "xn--1ug.example"},
      {"xn--a-yoc", "xn--a-yoc"},
      {"xn--", "xn--"},
      {"xn--%41", "xn--a"},
      {"aa--", "aa--"},
      {"-x.xn--zca", "-x.xn--zca"},
      {"x..xn--zca", "x..xn--zca"},
      // It still holds no forbidden code point, and a last label that is a
      // number still makes it an IPv4 address.
      {"xn--a<b", std::nullopt},
      {"xn--a%25b", std::nullopt},
      {"xn--mhb.1", std::nullopt},
      // A domain with any other code point goes through UTS #46
      // (non-transitional, CheckBidi and CheckJoiners, no CheckHyphens), where
      // a bad "xn--" label fails the whole.
      {"xn--a.\u00df", std::nullopt},
      {"xn--te\u0161la", std::nullopt},
      {"xn--zca.\u00df", "xn--zca.xn--zca"},
      {"a\u2020--", "xn--a---kp0a"},
      {"-\u2020", "xn----xhn"},
      {"\u200d.example", std::nullopt},
      {"\u064aa", std::nullopt},
      {"\u064a.1", std::nullopt},
      {"\ufffd.com", std::nullopt},
      {"a%C2%ADb", "ab"},
      {"%C2%AD", std::nullopt},
  };
  for (const Domain& h : hosts) {
    const std::string input = "https://" + h.input + "/x";
    auto u = parse(input);
    if (!h.host) {
      EXPECT_FALSE(u.ok()) << input << " gave " << (u.ok() ? u->href() : "");
      continue;
    }
    ASSERT_TRUE(u.ok()) << input << ": " << u.error();
    EXPECT_EQ(u->host().text, *h.host) << input;
    EXPECT_EQ(u->href(), "https://" + *h.host + "/x") << input;
  }
}

// A prefix names its address only once its authority has ended.
TEST(Url, APrefixNamesItsHostOnlyOnceItsAuthorityEnds) {
  struct Prefix {
    const char* text;
    const char* host;  // empty: none
  };
  const Prefix prefixes[] = {
      {"https://api.example.com/", "api.example.com"},
      {"https://api.example.com?", "api.example.com"},
      {"https://api.example.com#", "api.example.com"},
      {"https://evil.test\\@api.example.com/", "evil.test"},
      {"https://u:p@API.example.com:8443/v1", "api.example.com"},
      {"https://[::1]/", "[::1]"},
      {"https://api.example.com", ""},
      {"https://api.example.com:", ""},
      {"https://api.example.com:8443", ""},
      {"https://user@", ""},
      {"https://[::1", ""},
      {"https://api.example.com\t", ""},
      {"https://", ""},
      {"https:", ""},
      {"api.example.com/", ""},
  };
  for (const Prefix& p : prefixes) {
    auto u = parse_prefix(p.text);
    if (!*p.host) {
      EXPECT_FALSE(u.has_value()) << p.text << " gave " << (u ? u->href() : "");
      continue;
    }
    ASSERT_TRUE(u.has_value()) << p.text;
    EXPECT_EQ(u->host().text, p.host) << p.text;
    // Whatever follows, the whole address has the same host.
    for (const char* rest : {"", "x", "@evil.test/", ".evil.test", ":1@evil.test/"}) {
      auto whole = parse(std::string(p.text) + rest);
      ASSERT_TRUE(whole.ok()) << p.text << rest;
      EXPECT_EQ(whole->host().text, p.host) << p.text << rest;
    }
  }
}

TEST(Url, GivesItsParts) {
  auto u = parse("HTTPS://us%65r:p@ss@[2001:db8::7]:8443/a/%7E?q=1#top");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "us%65r");
  EXPECT_EQ(u->password(), "p%40ss");
  EXPECT_EQ(u->host().kind, Host::Kind::ipv6);
  EXPECT_EQ(u->host().text, "[2001:db8::7]");
  EXPECT_EQ(u->host().ipv6[7], 7);
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/a/%7E");
  EXPECT_EQ(u->query(), "q=1");
  EXPECT_EQ(u->fragment(), "top");

  auto plain = parse("http://0x7f.1");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->host().kind, Host::Kind::ipv4);
  EXPECT_EQ(plain->host().ipv4, 0x7f000001u);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 80);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);
}

TEST(Url, ShowsNoCredentialsQueryOrFragment) {
  struct Case {
    const char* input;
    const char* shown;
  } cases[] = {
      {"https://user:pa%40ss@api.test:8443/a/b?token=x#frag", "https://api.test:8443/a/b"},
      {"HTTPS://u:p@API.test/a?b", "HTTPS://API.test/a"},
      {"https://u:p@ss@h.test/p", "https://h.test/p"},
      {"https://[2001:db8::7]:443/x?y=1", "https://[2001:db8::7]:443/x"},
      {"http://h.test:8080#only-a-fragment", "http://h.test:8080"},
      {"https://h.test/a@b/c", "https://h.test/a@b/c"},
      // As a browser reads them: backslashes and slashes left out.
      {"https:\\\\u:p@h.test\\x?q", "https:\\\\h.test\\x"},
      {"https:u:p@h.test/x", "https:h.test/x"},
      {"//u:p@host/x?q", "//host/x"},
      // No addresses: the same parts go.
      {"https://u:secret@exa mple.com/x?token=1", "https://exa mple.com/x"},
      {"u:p@host/path#f", "host/path"},
      {"not an address?key=1", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.input), c.shown) << c.input;
}

TEST(Url, HostileInputIsReadOrRefusedNeverFatal) {
  // Ill-formed UTF-8 is read as U+FFFD, which every set encodes.
  auto bad = parse(std::string("https://example.com/\xff\xfe?\xc3#\x80"));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->href(), "https://example.com/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(parse(std::string("https://exa\xffmple.com/")).ok());
  EXPECT_FALSE(parse(std::string("https://a\0b.com/", 16)).ok());
  auto nul_path = parse(std::string("https://a.com/\0x", 16));
  ASSERT_TRUE(nul_path.ok());
  EXPECT_EQ(nul_path->path(), "/%00x");

  std::string huge = "https://example.com/" + std::string(max_input, 'a');
  auto refused = parse(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the address is longer than 1,048,576 bytes");
  // Deep dot segments cost no more than their length.
  std::string deep = "https://example.com";
  for (int i = 0; i < 20'000; ++i) deep += "/a/..";
  EXPECT_EQ(parse(deep)->href(), "https://example.com/");
}

TEST(Url, SerializesIpAddresses) {
  struct V6 {
    std::string text, out;
  };
  for (const V6& v : std::vector<V6>{{"0:0:0:0:0:0:0:0", "::"},
                                     {"1:0:0:0:0:0:0:0", "1::"},
                                     {"0:0:0:0:0:0:0:1", "::1"},
                                     {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
                                     {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
                                     {"ABCD:EF01::", "abcd:ef01::"},
                                     {"::ffff:192.168.0.1", "::ffff:c0a8:1"}}) {
    auto a = parse_ipv6(v.text);
    ASSERT_TRUE(a.has_value()) << v.text;
    EXPECT_EQ(serialize_ipv6(*a), v.out) << v.text;
  }
  for (std::string_view bad : {"", ":", ":::", "1:", "1::2::3", "12345::", "::1.2.3.4.5", "g::"}) {
    EXPECT_FALSE(parse_ipv6(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_ipv4("0x7f.0.1"), 0x7f000001u);
  EXPECT_EQ(parse_ipv4("010.010"), 0x08000008u);
  EXPECT_EQ(serialize_ipv4(0x01020304u), "1.2.3.4");
  EXPECT_FALSE(parse_ipv4("1.2.3.256.").has_value());
}

// Node's `URL` (the WHATWG parser of a browser engine) and ours read the
// same list of addresses alike. Runs when node is installed (scripts/setup
// installs it).
TEST(Url, AgreesWithNode) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no node";
  const auto list = velmo_test::url::corpus();
  auto dir = std::filesystem::temp_directory_path() /
             ("velmo-url-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&list)));
  std::filesystem::create_directories(dir);
  const auto in = (dir / "in.json").string(), out = (dir / "out.json").string();
  {
    std::ofstream f(in);
    f << json::Value(list).dump();
  }
  const std::string script = std::string(VELMO_SOURCE_DIR) + "/bench/node/url/url.mjs";
  const std::string command = "node '" + script + "' parse '" + in + "' > '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto text = files::read_all(out);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(text.ok());
  const auto theirs = json::Value::parse(*text);
  ASSERT_EQ(theirs.size(), list.size());

  // Node 20's reader predates two changes of the standard, tested above: it
  // leaves "^" in a path as it is, and refuses an ASCII domain with an
  // "xn--" label that UTS #46 refuses. Its answers are read as the standard
  // now gives them.
  auto as_the_standard_reads = [](json::Value t) {
    if (t.is_null()) return t;
    const std::string old_path = t["pathname"].get<std::string>();
    if (old_path.find('^') == std::string::npos) return t;
    std::string path;
    for (char c : old_path) path += c == '^' ? std::string("%5E") : std::string(1, c);
    // The path begins at the first "/" after the authority, which holds
    // none once serialized.
    std::string href = t["href"].get<std::string>();
    href.replace(href.find('/', href.find("//") + 2), old_path.size(), path);
    t["pathname"] = path;
    t["href"] = href;
    return t;
  };
  // Our host as it stands in the input: an ASCII domain there.
  auto ascii_ace = [](const Url& u, std::string input) {
    for (char& c : input) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return u.host().kind == Host::Kind::domain &&
           ("." + u.host().text).find(".xn--") != std::string::npos &&
           input.find(u.host().text) != std::string::npos;
  };

  std::size_t compared = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The one known disagreement, tested in the table above.
    if (list[i].find("\u0661") != std::string::npos) continue;
    auto ours = parse(list[i]);
    const json::Value t = as_the_standard_reads(theirs[i]);
    ++compared;
    // Node refuses it, and ours is the input's host lower-cased, as the
    // standard now reads it.
    if (t.is_null() && ours.ok() && ascii_ace(*ours, list[i])) continue;
    if (t.is_null()) {
      EXPECT_FALSE(ours.ok()) << json::Value(list[i]).dump() << " gave "
                              << (ours.ok() ? ours->href() : "");
      continue;
    }
    if (!ours.ok()) {
      ADD_FAILURE() << json::Value(list[i]).dump() << ": " << ours.error() << "; node gave "
                    << t["href"];
      continue;
    }
    EXPECT_EQ(ours->href(), t["href"]) << json::Value(list[i]).dump();
    EXPECT_EQ(ours->host().text, t["hostname"]) << list[i];
    EXPECT_EQ(ours->port() ? std::to_string(*ours->port()) : "", t["port"]) << list[i];
    EXPECT_EQ(ours->path(), t["pathname"]) << list[i];
    const std::string search = ours->query() && !ours->query()->empty() ? "?" + *ours->query() : "";
    EXPECT_EQ(search, t["search"]) << list[i];
  }
  EXPECT_GT(compared, 9'900u);
}

}  // namespace
}  // namespace velmo_core::url
