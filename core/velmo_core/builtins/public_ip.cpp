#include "velmo_core/builtins/public_ip.hpp"

#include <array>
#include <cstdint>

namespace velmo_core::services {

namespace {

struct Range4 {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array<Range4, 14> refused4 = {{
    {v4(0, 0, 0, 0), 8},        // the current network
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (carrier NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, the broadcast address with it
}};

bool public4(std::uint32_t a) {
  for (const auto& r : refused4) {
    std::uint32_t mask = ~std::uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.base) return false;
  }
  return true;
}

using Bytes = boost::asio::ip::address_v6::bytes_type;

std::uint32_t word_at(const Bytes& b, int at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

bool zeros(const Bytes& b, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool public_ip(const boost::asio::ip::address_v4& address) {
  return public4(address.to_uint());
}

bool public_ip(const boost::asio::ip::address_v6& address) {
  const Bytes b = address.to_bytes();
  // ::/96: the unspecified address, loopback and the IPv4-compatible form.
  if (zeros(b, 0, 12)) return false;
  // ::ffff:a.b.c.d (mapped) and ::ffff:0:a.b.c.d (translated).
  if (zeros(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) return public4(word_at(b, 12));
  if (zeros(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) {
    return public4(word_at(b, 12));
  }
  // NAT64: the well-known prefix carries a global address; the local-use
  // one reaches whatever the site's translator reaches.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (zeros(b, 4, 12)) return public4(word_at(b, 12));
    if (b[4] == 0x00 && b[5] == 0x01) return false;
  }
  // 6to4: the relay forwards to the IPv4 address in bits 16 to 47.
  if (b[0] == 0x20 && b[1] == 0x02) return public4(word_at(b, 2));
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local fec0::/10
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
  if (b[0] == 0xff) return false;                           // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // docs
  return true;
}

bool public_ip(const boost::asio::ip::address& address) {
  return address.is_v4() ? public_ip(address.to_v4()) : public_ip(address.to_v6());
}

}  // namespace velmo_core::services
