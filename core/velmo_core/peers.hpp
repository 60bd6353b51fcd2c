#pragma once
// Whose a TCP socket on this machine's IPv4 loopback is. Loopback is shared
// by every user of the machine: a port named in a file may have been taken
// by another user's program once ours let it go, and a connection to one of
// our servers may come from another user's. The kernel tells the owner of
// a socket through its socket-diagnostics interface; where that can't be
// used, its text table /proc/net/tcp tells the same.

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace velmo_core::peers {

// One end of an IPv4 TCP connection: the address as a number in host order
// (127.0.0.1 is 0x7F000001) and the port.
struct End {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

inline constexpr std::uint32_t loopback = 0x7F000001;

// Whether a socket listening on 127.0.0.1:`port` belongs to `uid`.
bool listening_as(std::uint16_t port, uid_t uid);

// Whether the socket whose own end is `self` and whose far end is `other`
// (in any state but listening: half-open, established or closing) belongs
// to `uid`. One exact question to the kernel, cheap enough for every
// connection a server accepts.
bool connected_as(End self, End other, uid_t uid);

// The same two questions put to `table`, the text of /proc/net/tcp.
bool listens_as(std::string_view table, std::uint16_t port, uid_t uid);
bool connected_as(std::string_view table, End self, End other, uid_t uid);

}  // namespace velmo_core::peers
