#pragma once
// A fixed set of addresses for comparing our URL parser with a browser's
// (Node's `URL`): plain ones as services and scripts write them, and the
// forms where readers differ (IPv4 in hexadecimal, octal or fewer parts,
// IPv6 compression, percent-escapes, backslashes, default ports, dot
// segments, international names, controls). Made by a seeded generator, so
// the test and the benchmark read the same list on every machine.

#include <cstdint>
#include <string>
#include <vector>

namespace velmo_test::url {

inline std::vector<std::string> corpus(std::size_t count = 10'000) {
  static const std::vector<std::string> schemes = {"https:", "http:", "HTTPS:", "hTtP:"};
  static const std::vector<std::string> slashes = {"//", "//", "//", "/", "\\\\", "///", "", "/\\"};
  static const std::vector<std::string> users = {
      "",      "",     "",     "",   "user@", "user:pass@", "u:p:q@", "@", "us er:pa ss@",
      "%41b@", "a@b@", "ü:ß@", ":@", "a:@"};
  static const std::vector<std::string> hosts = {"example.com",
                                                 "example.com",
                                                 "api.example.org",
                                                 "EXAMPLE.COM",
                                                 "www.Example.Co.UK",
                                                 "127.0.0.1",
                                                 "0x7f.1",
                                                 "0177.0.0.1",
                                                 "2130706433",
                                                 "1.2.3",
                                                 "0x7F000001",
                                                 "0X7f.0.0.1",
                                                 "256.1.1.1",
                                                 "1.2.3.4.",
                                                 "1.2.3.4..",
                                                 "0x",
                                                 "0xg.com",
                                                 "09.1.1.1",
                                                 "4294967295",
                                                 "4294967296",
                                                 "1.256",
                                                 "1.65536",
                                                 "1.0x100.1",
                                                 "[::1]",
                                                 "[2001:db8::1]",
                                                 "[0:0:0:0:0:0:0:1]",
                                                 "[::ffff:1.2.3.4]",
                                                 "[1:2:3:4:5:6:7:8]",
                                                 "[1::]",
                                                 "[::]",
                                                 "[1:0:0:2:0:0:0:3]",
                                                 "[1:0:0:0:2:0:0:3]",
                                                 "[FE80::A%25en0]",
                                                 "[::1",
                                                 "[1:2:3:4:5:6:7:8:9]",
                                                 "[::1.2.3]",
                                                 "[::01.2.3.4]",
                                                 "bücher.de",
                                                 "xn--bcher-kva.de",
                                                 "ＥＸＡＭＰＬＥ.com",
                                                 "a..b",
                                                 "ex%41mple.com",
                                                 "ex%zzmple.com",
                                                 "exa mple.com",
                                                 "münchen.de.",
                                                 "xn--a.com",
                                                 "faß.de",
                                                 "a\u200cb.com",
                                                 "-foo-.com",
                                                 "foo_bar.com",
                                                 "a%2Eb",
                                                 "%30%78%37%66.1",
                                                 "日本.jp",
                                                 "xn--ab--c.com",
                                                 "a|b.com",
                                                 "a^b.com",
                                                 "a<b.com",
                                                 "\u0661.com",
                                                 "a.b.c.d.e.f",
                                                 "1.2.3.04",
                                                 "0.0.0.0",
                                                 "localhost",
                                                 "LOCALHOST.",
                                                 "x.localhost",
                                                 "%E2%80%8B.com",
                                                 "a\u00adb.com",
                                                 "\u2024.com",
                                                 "A.B.C.",
                                                 "ab--cd.com",
                                                 "xn--",
                                                 "0x100000000",
                                                 "1.2.3.4.5",
                                                 ".example.com"};
  static const std::vector<std::string> ports = {
      "",    "",       "",       "",  ":80", ":443", ":8080",
      ":0",  ":65535", ":65536", ":", ":08", ":abc", ":00000000000000443",
      ":21", ":1a"};
  static const std::vector<std::string> paths = {
      "",      "/",    "/",        "/a/b",    "/a/../b",        "/./a",   "/%2e%2E/x",
      "/a b",  "/ü",   "/a\\b",    "/{}",     "/a^b",           "/%",     "/..",
      "/a/..", "/a/.", "/a/%2e",   "/.%2E/c", "/a//b",          "/a;b=c", "/%7e/~",
      "/a`b",  "/a|b", "/a\"b<c>", "/a'b",    "/\u00e9t\u00e9", "/a\tb",  "/a\nb",
      "/%zz",  "/a?"};
  static const std::vector<std::string> queries = {"",        "",      "",         "?",  "?a=b",
                                                   "?a b'\"", "?ü",    "?a=1&b=2", "?#", "?<>`",
                                                   "?%41%zz", "?a\\b", "?{}|^"};
  static const std::vector<std::string> fragments = {"",     "",   "",     "#",     "#f g",
                                                     "#`x`", "#ü", "#a#b", "#<\">", "#%20"};
  static const std::vector<std::string> edges = {"",  "",   "",   "",      "",    "",
                                                 " ", "\t", "\n", " \x01", "\x7f"};

  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&](std::size_t n) {
    // xorshift64*: the same sequence on every platform.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<std::size_t>((state * 0x2545f4914f6cdd1dull) >> 33) % n;
  };
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[next(v.size())];
  };

  std::vector<std::string> out;
  out.reserve(count);
  while (out.size() < count) {
    // Most addresses are the plain kind; one in four mixes every piece.
    std::string u;
    if (next(4) != 0) {
      u = (next(2) ? "https://" : "http://") + hosts[next(5)] + ports[next(4) == 0 ? 6 : 0] + "/v" +
          std::to_string(next(9)) + "/items/" + std::to_string(next(100000)) +
          (next(2) ? "?page=" + std::to_string(next(50)) + "&sort=name" : "");
    } else {
      const std::string& edge = pick(edges);
      u = edge + pick(schemes) + pick(slashes) + pick(users) + pick(hosts) + pick(ports) +
          pick(paths) + pick(queries) + pick(fragments) + edge;
    }
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace velmo_test::url
