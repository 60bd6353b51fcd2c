// Whose a loopback socket is: the kernel's answers about real sockets of
// this user and of another one, and the text table read when those can't
// be had.

#include "velmo_core/peers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testing/stranger.hpp"

namespace {

namespace peers = velmo_core::peers;
using velmo_testing::Stranger;

// A socket descriptor that closes itself.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

peers::End end_of(int fd, bool far) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  auto* at = reinterpret_cast<sockaddr*>(&a);
  EXPECT_EQ(far ? ::getpeername(fd, at, &size) : ::getsockname(fd, at, &size), 0);
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// A listener of this process on a free port of 127.0.0.1.
Fd listener() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s.fd, 8), 0);
  return s;
}

// A connection of this process's to 127.0.0.1:`port`; -1 when it failed.
Fd connected(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  return Fd(fd);
}

TEST(Peers, TheKernelTellsTheOwnersOfThisUsersSockets) {
  const uid_t me = ::geteuid();
  Fd server = listener();
  const peers::End at = end_of(server.fd, false);
  EXPECT_TRUE(peers::listening_as(at.port, me));
  EXPECT_FALSE(peers::listening_as(at.port, me + 1));

  Fd client = connected(at.port);
  ASSERT_GE(client.fd, 0);
  Fd accepted(::accept(server.fd, nullptr, nullptr));
  ASSERT_GE(accepted.fd, 0);
  const peers::End from = end_of(accepted.fd, true);
  // Both ends of the connection, each as its own socket.
  EXPECT_TRUE(peers::connected_as(from, at, me));
  EXPECT_TRUE(peers::connected_as(at, from, me));
  EXPECT_FALSE(peers::connected_as(from, at, me + 1));
  // A four-tuple that names no connection is nobody's, though a listener
  // holds one of its ends.
  EXPECT_FALSE(peers::connected_as(at, {peers::loopback, 1}, me));
  EXPECT_FALSE(peers::connected_as({peers::loopback, 1}, at, me));
  // The port of a listener that has closed is nobody's.
  const std::uint16_t port = at.port;
  ::close(server.fd);
  server.fd = -1;
  EXPECT_FALSE(peers::listening_as(port, me));
}

TEST(Peers, AnotherUsersListenerAndConnectionAreTheirs) {
  if (!Stranger::possible()) GTEST_SKIP() << Stranger::impossible;
  const uid_t me = ::geteuid();
  Stranger listens = Stranger::listening();
  ASSERT_NE(listens.port(), 0);
  EXPECT_FALSE(peers::listening_as(listens.port(), me));
  EXPECT_TRUE(peers::listening_as(listens.port(), Stranger::uid));

  Fd server = listener();
  const peers::End at = end_of(server.fd, false);
  Stranger asks = Stranger::asking(at.port, "hello");
  Fd accepted(::accept(server.fd, nullptr, nullptr));
  ASSERT_GE(accepted.fd, 0);
  const peers::End from = end_of(accepted.fd, true);
  EXPECT_FALSE(peers::connected_as(from, at, me));
  EXPECT_TRUE(peers::connected_as(from, at, Stranger::uid));
  // Our own end of it is ours.
  EXPECT_TRUE(peers::connected_as(at, from, me));
  ::close(accepted.fd);
  accepted.fd = -1;
  EXPECT_EQ(asks.heard(), "");
}

TEST(Peers, TheTableNamesOnlyThisUsersLoopbackListenerAndItsConnections) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "1 1\n"
      "   1: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "2 1\n"
      "   2: 0100007F:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 "
      "3 1\n"
      "   3: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "4 1\n"
      "   4: 0100007F:C351 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "5 1\n"
      "   5: 0100007F:1F90 0100007F:C352 03 00000000:00000000 00:00000000 00000000  1000        0 "
      "0 1\n"
      "   6: garbage\n";
  if (htonl(INADDR_LOOPBACK) != 0x0100007F) GTEST_SKIP() << "the table above is little-endian's";
  auto lo = [](std::uint16_t port) { return peers::End{peers::loopback, port}; };
  EXPECT_TRUE(peers::listens_as(table, 0x1F90, 1000));
  EXPECT_FALSE(peers::listens_as(table, 0x1F90, 1001));
  EXPECT_FALSE(peers::listens_as(table, 0x1F91, 1000));  // on every address
  EXPECT_FALSE(peers::listens_as(table, 0x1F92, 1000));  // another user's
  EXPECT_FALSE(peers::listens_as(table, 0xC350, 1000));  // not listening
  EXPECT_TRUE(peers::connected_as(table, lo(0x1F90), lo(0xC350), 1000));
  EXPECT_FALSE(peers::connected_as(table, lo(0x1F90), lo(0xC350), 0));
  EXPECT_FALSE(peers::connected_as(table, lo(0x1F90), lo(0xC351), 1000));  // the far end's
  EXPECT_TRUE(peers::connected_as(table, lo(0xC351), lo(0x1F90), 1000));   // which is here
  EXPECT_TRUE(peers::connected_as(table, lo(0x1F90), lo(0xC352), 1000));   // half-open
  EXPECT_FALSE(peers::connected_as(table, lo(0x1F90), lo(0x0000), 1000));  // the listener
  EXPECT_FALSE(peers::listens_as("", 0x1F90, 1000));
}

// A socket the kernel keeps after its owner closed it names no owner: the
// kernel says root for one it keeps in TIME_WAIT's way (its timer 3), and
// no process holds one it is still closing (inode 0). Neither is the live
// socket of a client waiting for an answer.
TEST(Peers, TheTableNamesNoOwnerForASocketItsOwnerClosed) {
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";
  auto row = [](const char* ends, const char* state, const char* timer, const char* uid,
                const char* inode) {
    return std::string("   0: ") + ends + " " + state + " 00000000:00000000 " + timer +
           ":00000000 00000000 " + uid + " 0 " + inode + " 1\n";
  };
  if (htonl(INADDR_LOOPBACK) != 0x0100007F) GTEST_SKIP() << "the rows below are little-endian's";
  auto lo = [](std::uint16_t port) { return peers::End{peers::loopback, port}; };
  struct Case {
    const char* what;
    std::string row;
    std::uint64_t uid;
    bool connected, opened;
  };
  const Case cases[] = {
      {"established and held", row("0100007F:C350 0100007F:1F90", "01", "00", "1000", "77"), 1000,
       true, true},
      {"another user's", row("0100007F:C350 0100007F:1F90", "01", "00", "1000", "77"), 1001, false,
       false},
      {"in TIME_WAIT, said root's", row("0100007F:C350 0100007F:1F90", "06", "03", "0", "0"), 0,
       false, false},
      {"kept closing, said root's", row("0100007F:C350 0100007F:1F90", "05", "03", "0", "0"), 0,
       false, false},
      {"closed by its owner, still closing",
       row("0100007F:C350 0100007F:1F90", "04", "01", "1000", "0"), 1000, true, false},
      {"not yet accepted", row("0100007F:C350 0100007F:1F90", "01", "00", "1000", "0"), 1000, true,
       false},
  };
  for (const auto& c : cases) {
    const std::string table = heading + c.row;
    const auto uid = static_cast<uid_t>(c.uid);
    EXPECT_EQ(peers::connected_as(table, lo(0xC350), lo(0x1F90), uid), c.connected) << c.what;
    EXPECT_EQ(peers::opened_as(table, lo(0xC350), lo(0x1F90), uid), c.opened) << c.what;
    // The table's last line needs no line break.
    EXPECT_EQ(peers::opened_as(table.substr(0, table.size() - 1), lo(0xC350), lo(0x1F90), uid),
              c.opened)
        << c.what;
  }
}

// A client that sent its request and closed before it was accepted: its
// socket is gone, and the kernel's word for what it keeps (root, as this
// test may well run) must not make the request this user's.
TEST(Peers, AClientGoneBeforeAcceptIsNobodys) {
  const uid_t me = ::geteuid();
  Fd server = listener();
  const peers::End at = end_of(server.fd, false);
  Fd client = connected(at.port);
  ASSERT_GE(client.fd, 0);
  const peers::End from = end_of(client.fd, false);
  ASSERT_EQ(::write(client.fd, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  // While it waits, both ways of asking name it this user's.
  EXPECT_EQ(peers::kernel_says_opened_as(from, at, me), peers::Answer::yes);
  EXPECT_EQ(peers::table_says_opened_as(from, at, me), peers::Answer::yes);
  EXPECT_EQ(peers::opened_as(from, at, me), peers::Answer::yes);
  ::close(client.fd);
  client.fd = -1;
  for (uid_t uid : {me, uid_t{0}}) {
    EXPECT_EQ(peers::kernel_says_opened_as(from, at, uid), peers::Answer::no) << uid;
    EXPECT_EQ(peers::table_says_opened_as(from, at, uid), peers::Answer::no) << uid;
    EXPECT_EQ(peers::opened_as(from, at, uid), peers::Answer::no) << uid;
  }
  // Taken now, the connection still holds what was sent.
  Fd accepted(::accept(server.fd, nullptr, nullptr));
  ASSERT_GE(accepted.fd, 0);
  EXPECT_EQ(end_of(accepted.fd, true).port, from.port);
  EXPECT_EQ(peers::opened_as(from, at, me), peers::Answer::no);
}

// The same of another user's client, as root can play one.
TEST(Peers, AnotherUsersClientGoneBeforeAcceptIsNobodys) {
  if (!Stranger::possible()) GTEST_SKIP() << Stranger::impossible;
  Fd server = listener();
  const peers::End at = end_of(server.fd, false);
  Stranger left = Stranger::leaving(at.port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(left.heard(), "");
  Fd accepted(::accept(server.fd, nullptr, nullptr));
  ASSERT_GE(accepted.fd, 0);
  const peers::End from = end_of(accepted.fd, true);
  for (uid_t uid : {::geteuid(), uid_t{0}, Stranger::uid}) {
    EXPECT_EQ(peers::opened_as(from, at, uid), peers::Answer::no) << uid;
    EXPECT_EQ(peers::table_says_opened_as(from, at, uid), peers::Answer::no) << uid;
  }
}

}  // namespace
