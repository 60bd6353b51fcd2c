#pragma once
// Whose a TCP socket on this machine's IPv4 loopback is. Loopback is shared
// by every user of the machine: a port named in a file may have been taken
// by another user's program once ours let it go, and a connection to one of
// our servers may come from another user's. The kernel tells the owner of
// a socket through its socket-diagnostics interface; where that can't be
// used, its text table /proc/net/tcp tells the same.
//
// A socket in TIME_WAIT is nobody's: the kernel keeps it after both ends
// closed and reports it as root's (uid 0), whoever made it.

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

// What the kernel says to "is this socket that user's?": `untold` when it
// could not be asked at all (no descriptor to ask with, say).
enum class Answer { yes, no, untold };

// Whether a socket listening on 127.0.0.1:`port` belongs to `uid`.
bool listening_as(std::uint16_t port, uid_t uid);

// Whether the socket whose own end is `self` and whose far end is `other`
// (in any state but listening and TIME_WAIT: half-open, established, not
// yet accepted, or closing) belongs to `uid`. One exact question to the
// kernel, cheap enough for every connection a server accepts.
bool connected_as(End self, End other, uid_t uid);

// Whether the socket of `self` and `other` is a live one of `uid`'s that a
// process still holds open, as the socket that connected to one of our
// servers is while its client waits for the answer. One whose owner has
// closed it (the client sent its request and left before the server took
// the connection) is nobody's: the kernel keeps it a while without an
// owner, and may report it as root's.
// `opened_as` asks the socket-diagnostics interface, then the text table;
// `kernel_says_opened_as` the interface alone (one quick exact question),
// `table_says_opened_as` the table alone, read a piece at a time (its
// length grows with the machine's sockets: off an event loop).
Answer opened_as(End self, End other, uid_t uid);
Answer kernel_says_opened_as(End self, End other, uid_t uid);
Answer table_says_opened_as(End self, End other, uid_t uid);

// The same questions put to `table`, the text of /proc/net/tcp.
bool listens_as(std::string_view table, std::uint16_t port, uid_t uid);
bool connected_as(std::string_view table, End self, End other, uid_t uid);
bool opened_as(std::string_view table, End self, End other, uid_t uid);

}  // namespace velmo_core::peers
