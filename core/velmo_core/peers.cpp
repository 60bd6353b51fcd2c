#include "velmo_core/peers.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "velmo_core/descriptor.hpp"
#include "velmo_core/files.hpp"

namespace velmo_core::peers {

namespace {

// The kernel's socket table, which can be long on a busy machine.
constexpr std::size_t table_cap = std::size_t{64} << 20;
constexpr unsigned tcp_listen = 0x0A;

// The kernel's IPv4 socket table; empty when it can't be read, which
// leaves every socket counting as nobody's.
std::string socket_table() {
  auto read = files::read_bounded("/proc/net/tcp", {table_cap, false});
  return read ? std::move(*read) : std::string();
}

struct TableRow {
  std::uint32_t local_address = 0, remote_address = 0;
  std::uint16_t local_port = 0, remote_port = 0;
  unsigned state = 0;
  std::uint64_t uid = 0;
};

template <class N>
bool hex_number(std::string_view text, N& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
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

// One line of the table: "sl local remote st tx:rx tr:when retr uid ...".
std::optional<TableRow> table_row(std::string_view line) {
  std::string_view fields[8];
  std::size_t count = 0, at = 0;
  while (count < 8) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size()) break;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  if (count < 8) return std::nullopt;
  TableRow row;
  if (!address_of(fields[1], row.local_address, row.local_port) ||
      !address_of(fields[2], row.remote_address, row.remote_port) ||
      !hex_number(fields[3], row.state)) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), row.uid);
  if (ec != std::errc() || end != fields[7].data() + fields[7].size()) return std::nullopt;
  return row;
}

template <class Match>
bool any_row(std::string_view table, Match&& match) {
  std::size_t at = table.find('\n');  // the heading
  while (at != std::string_view::npos && at < table.size()) {
    const std::size_t start = at + 1;
    at = table.find('\n', start);
    const auto line = table.substr(start, at == std::string_view::npos ? at : at - start);
    if (auto row = table_row(line); row && match(*row)) return true;
  }
  return false;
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

}  // namespace

bool listening_as(std::uint16_t port, uid_t uid) {
  inet_diag_req_v2 request{};
  request.idiag_states = 1u << tcp_listen;
  const End self{loopback, port};
  auto told = diagnosed(request, false, [&](const inet_diag_msg& m) {
    return m.idiag_family == AF_INET && same_end(m.id.idiag_src, m.id.idiag_sport, self) &&
           m.idiag_uid == uid;
  });
  return told ? *told : listens_as(socket_table(), port, uid);
}

bool connected_as(End self, End other, uid_t uid) {
  inet_diag_req_v2 request{};
  request.idiag_states = ~(1u << tcp_listen);
  request.id.idiag_src[0] = htonl(self.address);
  request.id.idiag_sport = htons(self.port);
  request.id.idiag_dst[0] = htonl(other.address);
  request.id.idiag_dport = htons(other.port);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The kernel falls back to a listener on `self` when no connection has
  // that four-tuple: only the connection itself counts.
  auto told = diagnosed(request, true, [&](const inet_diag_msg& m) {
    return m.idiag_family == AF_INET && m.idiag_state != tcp_listen &&
           same_end(m.id.idiag_src, m.id.idiag_sport, self) &&
           same_end(m.id.idiag_dst, m.id.idiag_dport, other) && m.idiag_uid == uid;
  });
  return told ? *told : connected_as(socket_table(), self, other, uid);
}

bool listens_as(std::string_view table, std::uint16_t port, uid_t uid) {
  return any_row(table, [&](const TableRow& row) {
    return row.state == tcp_listen && row.local_address == loopback && row.local_port == port &&
           row.uid == uid;
  });
}

bool connected_as(std::string_view table, End self, End other, uid_t uid) {
  return any_row(table, [&](const TableRow& row) {
    return row.state != tcp_listen && row.local_address == self.address &&
           row.local_port == self.port && row.remote_address == other.address &&
           row.remote_port == other.port && row.uid == uid;
  });
}

}  // namespace velmo_core::peers
