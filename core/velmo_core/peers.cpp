#include "velmo_core/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "velmo_core/descriptor.hpp"

namespace velmo_core::peers {

namespace {

// The kernel's socket table, which can be long on a busy machine: read
// past this, what was not seen counts as nobody's.
constexpr std::size_t table_cap = std::size_t{64} << 20;
// The table is read this much at a time; its lines are some 150 bytes.
constexpr std::size_t table_piece = std::size_t{64} << 10;
constexpr unsigned tcp_listen = 0x0A;
constexpr unsigned tcp_time_wait = 0x06;
// The timer the kernel names for a socket it keeps after both ends closed
// (TIME_WAIT, or the end of FIN_WAIT2 kept the same way).
constexpr unsigned timer_time_wait = 3;

struct TableRow {
  std::uint32_t local_address = 0, remote_address = 0;
  std::uint16_t local_port = 0, remote_port = 0;
  unsigned state = 0;
  unsigned timer = 0;
  std::uint64_t uid = 0;
  std::uint64_t inode = 0;
};

template <class N>
bool hex_number(std::string_view text, N& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

bool decimal(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel prints its network-order word
// (as it lies in memory), and the port.
bool address_of(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  if (!hex_number(text.substr(0, colon), address) || !hex_number(text.substr(colon + 1), port)) {
    return false;
  }
  address = ntohl(address);
  return true;
}

// One line of the table:
// "sl local remote st tx:rx tr:when retr uid timeout inode ...".
std::optional<TableRow> table_row(std::string_view line) {
  constexpr std::size_t wanted = 10;
  std::string_view fields[wanted];
  std::size_t count = 0, at = 0;
  while (count < wanted) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size()) break;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  if (count < wanted) return std::nullopt;
  TableRow row;
  if (!address_of(fields[1], row.local_address, row.local_port) ||
      !address_of(fields[2], row.remote_address, row.remote_port) ||
      !hex_number(fields[3], row.state) ||
      !hex_number(fields[5].substr(0, fields[5].find(':')), row.timer) ||
      !decimal(fields[7], row.uid) || !decimal(fields[9], row.inode)) {
    return std::nullopt;
  }
  return row;
}

// Hands the table's rows to `match`, the heading skipped, as its text
// comes: whole lines only, the rest kept for the next piece.
template <class Match>
class Rows {
 public:
  explicit Rows(Match& match) : match_(match) {}
  // The complete lines at the start of `text`: whether one matched, and
  // how many bytes they took (`used`).
  bool take(std::string_view text, std::size_t& used) {
    used = 0;
    for (std::size_t nl; (nl = text.find('\n', used)) != std::string_view::npos; used = nl + 1) {
      if (line(text.substr(used, nl - used))) return true;
    }
    return false;
  }
  bool line(std::string_view text) {
    if (heading_) {
      heading_ = false;
      return false;
    }
    auto row = table_row(text);
    return row && match_(*row);
  }

 private:
  Match& match_;
  bool heading_ = true;
};

template <class Match>
bool any_row(std::string_view table, Match&& match) {
  Rows<std::remove_reference_t<Match>> rows(match);
  std::size_t used = 0;
  if (rows.take(table, used)) return true;
  return used < table.size() && rows.line(table.substr(used));
}

// The same over the kernel's table itself, never more than a piece of it
// in memory; none when it can't be read.
template <class Match>
std::optional<bool> any_table_row(Match&& match) {
  Descriptor fd(::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Rows<std::remove_reference_t<Match>> rows(match);
  std::string piece(table_piece, '\0');
  std::size_t held = 0, seen = 0;
  while (seen < table_cap) {
    // A line longer than a piece: not the kernel's table.
    if (held == piece.size()) return std::nullopt;
    const ssize_t n = ::read(fd.get(), piece.data() + held, piece.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return held > 0 && rows.line(std::string_view(piece.data(), held));
    held += static_cast<std::size_t>(n);
    seen += static_cast<std::size_t>(n);
    std::size_t used = 0;
    if (rows.take(std::string_view(piece.data(), held), used)) return true;
    std::memmove(piece.data(), piece.data() + used, held - used);
    held -= used;
  }
  return false;
}

// Whether a row or message names a connection's socket as one of `uid`'s:
// not a listener, and not a socket the kernel keeps in TIME_WAIT's way,
// whose owner it no longer knows (it says root). `held`: also one that a
// process holds open, which a socket its owner closed is not (inode 0).
bool names_connection(unsigned state, unsigned timer, std::uint64_t owner, std::uint64_t inode,
                      uid_t uid, bool held) {
  return state != tcp_listen && state != tcp_time_wait && timer != timer_time_wait &&
         owner == uid && (!held || inode != 0);
}

// One question to the kernel's socket-diagnostics interface about IPv4 TCP
// sockets: a dump of every socket in the request's states, or (`exact`)
// the one socket its four-tuple names. Whether an answer matches; none
// when the interface can't be used, and the text table answers instead.
template <class Match>
std::optional<bool> diagnosed(const inet_diag_req_v2& request, bool exact, Match&& match) {
  Descriptor s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (s.get() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | (exact ? 0 : NLM_F_DUMP);
  ask.request = request;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent =
        ::sendto(s.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof ask)) return std::nullopt;
  alignas(nlmsghdr) char buffer[32768];
  bool found = false;
  // Every message of a dump is read, so that the kernel's side ends.
  for (std::size_t rounds = 0; rounds < 100000; ++rounds) {
    const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto* h = reinterpret_cast<nlmsghdr*>(buffer);
    int left = static_cast<int>(n);
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // An exact question about a socket that isn't there is a plain no.
        const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (exact && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT) {
          return false;
        }
        return std::nullopt;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (!found && match(*m)) found = true;
      // An exact question has one answer, and no end of dump after it.
      if (exact) return found;
    }
  }
  return std::nullopt;
}

bool same_end(const __be32* address, __be16 port, End end) {
  return address[0] == htonl(end.address) && port == htons(end.port);
}

// The exact question about the socket of `self` and `other`.
inet_diag_req_v2 exact_request(End self, End other) {
  inet_diag_req_v2 request{};
  request.idiag_states = ~(1u << tcp_listen);
  request.id.idiag_src[0] = htonl(self.address);
  request.id.idiag_sport = htons(self.port);
  request.id.idiag_dst[0] = htonl(other.address);
  request.id.idiag_dport = htons(other.port);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The kernel falls back to a listener on `self` when no connection has
// that four-tuple: only the connection itself counts.
std::optional<bool> kernel_connection(End self, End other, uid_t uid, bool held) {
  return diagnosed(exact_request(self, other), true, [&](const inet_diag_msg& m) {
    return m.idiag_family == AF_INET && same_end(m.id.idiag_src, m.id.idiag_sport, self) &&
           same_end(m.id.idiag_dst, m.id.idiag_dport, other) &&
           names_connection(m.idiag_state, m.idiag_timer, m.idiag_uid, m.idiag_inode, uid, held);
  });
}

auto row_of_connection(End self, End other, uid_t uid, bool held) {
  return [=](const TableRow& row) {
    return row.local_address == self.address && row.local_port == self.port &&
           row.remote_address == other.address && row.remote_port == other.port &&
           names_connection(row.state, row.timer, row.uid, row.inode, uid, held);
  };
}

auto row_of_listener(std::uint16_t port, uid_t uid) {
  return [=](const TableRow& row) {
    return row.state == tcp_listen && row.local_address == loopback && row.local_port == port &&
           row.uid == uid;
  };
}

Answer answer(std::optional<bool> told) {
  if (!told) return Answer::untold;
  return *told ? Answer::yes : Answer::no;
}

}  // namespace

bool listening_as(std::uint16_t port, uid_t uid) {
  inet_diag_req_v2 request{};
  request.idiag_states = 1u << tcp_listen;
  const End self{loopback, port};
  auto told = diagnosed(request, false, [&](const inet_diag_msg& m) {
    return m.idiag_family == AF_INET && same_end(m.id.idiag_src, m.id.idiag_sport, self) &&
           m.idiag_uid == uid;
  });
  if (!told) told = any_table_row(row_of_listener(port, uid));
  return told.value_or(false);
}

bool connected_as(End self, End other, uid_t uid) {
  auto told = kernel_connection(self, other, uid, false);
  if (!told) told = any_table_row(row_of_connection(self, other, uid, false));
  return told.value_or(false);
}

Answer opened_as(End self, End other, uid_t uid) {
  const Answer quick = kernel_says_opened_as(self, other, uid);
  return quick != Answer::untold ? quick : table_says_opened_as(self, other, uid);
}

Answer kernel_says_opened_as(End self, End other, uid_t uid) {
  return answer(kernel_connection(self, other, uid, true));
}

Answer table_says_opened_as(End self, End other, uid_t uid) {
  return answer(any_table_row(row_of_connection(self, other, uid, true)));
}

bool listens_as(std::string_view table, std::uint16_t port, uid_t uid) {
  return any_row(table, row_of_listener(port, uid));
}

bool connected_as(std::string_view table, End self, End other, uid_t uid) {
  return any_row(table, row_of_connection(self, other, uid, false));
}

bool opened_as(std::string_view table, End self, End other, uid_t uid) {
  return any_row(table, row_of_connection(self, other, uid, true));
}

}  // namespace velmo_core::peers
