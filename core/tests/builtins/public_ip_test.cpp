/*
 * Checks public_ip() against two tables of addresses, each paired with whether it counts as
 * public. Each test parses the text with Boost.Asio and compares the verdict, naming the address
 * on a mismatch. The IPv6 table also holds forms that embed an IPv4 address, where the verdict may
 * depend on the embedded part.
 */
#include "velmo_core/builtins/public_ip.hpp"

#include <gtest/gtest.h>

namespace velmo_core::services {
namespace {

// The trailing underscore is needed because public is a keyword.
struct Case {
  const char* address;
  bool public_;
};

// Each refused range at both its edges, with the public neighbours outside.
constexpr Case ipv4[] = {
    {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
    {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
    {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.1", false},
    {"100.127.255.255", false}, {"100.128.0.0", true},      {"126.255.255.255", true},
    {"127.0.0.1", false},       {"127.255.255.255", false}, {"128.0.0.0", true},
    {"169.253.255.255", true},  {"169.254.0.0", false},     {"169.254.255.255", false},
    {"169.255.0.0", true},      {"172.15.255.255", true},   {"172.16.0.0", false},
    {"172.31.255.255", false},  {"172.32.0.0", true},       {"191.255.255.255", true},
    {"192.0.0.0", false},       {"192.0.0.9", false},       {"192.0.0.255", false},
    {"192.0.1.0", true},        {"192.0.2.0", false},       {"192.0.2.255", false},
    {"192.0.3.0", true},        {"192.167.255.255", true},  {"192.168.0.0", false},
    {"192.168.255.255", false}, {"192.169.0.0", true},      {"198.17.255.255", true},
    {"198.18.0.0", false},      {"198.19.255.255", false},  {"198.20.0.1", true},
    {"198.51.99.255", true},    {"198.51.100.0", false},    {"198.51.100.255", false},
    {"198.51.101.0", true},     {"203.0.112.255", true},    {"203.0.113.0", false},
    {"203.0.113.255", false},   {"203.0.114.0", true},      {"223.255.255.255", true},
    {"224.0.0.0", false},       {"239.255.255.255", false}, {"240.0.0.0", false},
    {"255.255.255.255", false}, {"8.8.8.8", true},          {"1.1.1.1", true},
};

constexpr Case ipv6[] = {
    // The plain ranges.
    {"::", false},
    {"::1", false},
    {"fe80::1", false},
    {"febf:ffff::1", false},
    {"fc00::1", false},
    {"fd00::1", false},
    {"fdff:ffff::1", false},
    {"fbff:ffff::1", true},
    {"ff02::1", false},
    {"ff00::", false},
    {"2001:db8::1", false},
    {"2001:db8:ffff::1", false},
    {"2001:db9::1", true},
    {"2001:db7:ffff::1", true},
    {"2606:4700::1111", true},
    {"2a00:1450:4001::200e", true},
    // IPv4-mapped and IPv4-translated: the IPv4 address decides.
    {"::ffff:10.1.2.3", false},
    {"::ffff:127.0.0.1", false},
    {"::ffff:8.8.8.8", true},
    {"::ffff:0:127.0.0.1", false},
    {"::ffff:0:192.168.1.1", false},
    {"::ffff:0:8.8.8.8", true},
    // IPv4-compatible (the whole ::/96): refused, public address or not.
    {"::127.0.0.1", false},
    {"::8.8.8.8", false},
    {"::ffff", false},
    // NAT64, the well-known prefix: the IPv4 address decides.
    {"64:ff9b::127.0.0.1", false},
    {"64:ff9b::10.0.0.1", false},
    {"64:ff9b::169.254.169.254", false},
    {"64:ff9b::8.8.8.8", true},
    // NAT64, the local-use prefix: refused.
    {"64:ff9b:1::8.8.8.8", false},
    {"64:ff9b:1:ffff::1", false},
    {"64:ff9b:2::1", true},
    // 6to4: the IPv4 address in bits 16 to 47 decides.
    {"2002:7f00:0001::", false},
    {"2002:c0a8:0101::1", false},
    {"2002:0a00:0001:1::1", false},
    {"2002:0808:0808::1", true},
    // Site-local, deprecated but still routed by some stacks.
    {"fec0::1", false},
    {"feff:ffff::1", false},
};

TEST(PublicIp, IPv4RangesAtTheirEdges) {
  for (const auto& c : ipv4) {
    // make_address throws on malformed text, so a typing error in the table fails the test instead
    // of passing as a refused address.
    auto a = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(public_ip(a), c.public_) << c.address;
    // The answer must be the same for a plain address_v4 as for the generic address that holds it.
    EXPECT_EQ(public_ip(a.to_v4()), c.public_) << c.address;
  }
}

TEST(PublicIp, IPv6RangesAndTheFormsThatCarryIPv4) {
  for (const auto& c : ipv6) {
    auto a = boost::asio::ip::make_address(c.address);
    ASSERT_TRUE(a.is_v6()) << c.address;
    EXPECT_EQ(public_ip(a), c.public_) << c.address;
  }
}

}  // namespace
}  // namespace velmo_core::services
