#pragma once
// Whether an IP address belongs to the public Internet, for the scripts'
// network: a flow may reach the Internet's hosts, never the computer it runs
// on nor its local network.
//
// IPv6 forms that carry an IPv4 address to an IPv4 host (IPv4-mapped,
// IPv4-translated, NAT64's well-known prefix, 6to4) are judged by the IPv4
// address inside: otherwise ::ffff:127.0.0.1, 64:ff9b::10.0.0.1 or
// 2002:c0a8:0101:: would reach loopback and private hosts through a gateway
// or the kernel's own mapping. Prefixes whose embedded address is not
// global (NAT64's local-use 64:ff9b:1::/48, the deprecated IPv4-compatible
// ::/96 and site-local fec0::/10) are refused outright.

#include <boost/asio/ip/address.hpp>

namespace velmo_core::services {

bool public_ip(const boost::asio::ip::address& address);
bool public_ip(const boost::asio::ip::address_v4& address);
bool public_ip(const boost::asio::ip::address_v6& address);

}  // namespace velmo_core::services
