// Whose socket holds the engine port: the kernel's socket tables read and
// judged (accepted ends, queued connections, listeners of other users), and
// the check over real loopback sockets, one of them held by a second user.
#include "plugin/engine_link/port_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/testing/temp_dir.h"
#include "tests/support/foreign_listener.h"

namespace quorrin::engine_link {
namespace {

using namespace std::chrono_literals;

// One table line as the kernel prints it.
std::string row(const char* local, const char* remote, const char* state, uint32_t uid, uint64_t inode) {
  // Two IPv6 endpoints of 37 characters each plus the fixed columns stay well under 400, so
  // snprintf does not cut a line short.
  char buf[400];
  // The column order is what matters: the parser skips three fields between state and uid, and one
  // between uid and inode. The padding of %5u is harmless because runs of spaces count as one
  // separator.
  std::snprintf(buf, sizeof buf,
                "   7: %s %s %s 00000000:00000000 00:00000000 00000000 %5u        0 %llu 1 0000000000000000 20 4 30 10 -1\n",
                local, remote, state, uid, static_cast<unsigned long long>(inode));
  return buf;
}

// The heading's first field is "sl" without a colon, which is how the parser tells it from a row
// such as "7:".
const std::string kHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Feeds hand-written tables through the parser and then the judge, so owners and states that are
// hard to produce with real sockets can be checked. The uids are plain numbers here; no such users
// need to exist.
TEST(PortOwner, TablesAreReadAndJudged) {
  const uint32_t me = 1000, other = 2000;
  // 127.0.0.1:3044 (0BE4) is the engine's end; 127.0.0.1:50000 (C350) ours.
  const std::string client = row("0100007F:C350", "0100007F:0BE4", "01", me, 81);
  // A listener has no other end, so its remote side is all zeros; the judge looks only at its
  // state, local address, port and uid.
  const std::string listen_me = row("0100007F:0BE4", "00000000:0000", "0A", me, 10);
  const std::string listen_other = row("0100007F:0BE4", "00000000:0000", "0A", other, 11);
  const std::string v6_any_other =
      row("00000000000000000000000000000000:0BE4", "00000000000000000000000000000000:0000", "0A", other, 12);
  // The engine's side of the connection is the mirror of the client row: local port 0BE4, remote
  // port C350. Inode 0 stands for a connection nobody has accepted yet, and the judge then ignores
  // the row's uid and turns to the listeners.
  auto end = [](const char* st, uint32_t uid, uint64_t inode) { return row("0100007F:0BE4", "0100007F:C350", st, uid, inode); };
  const std::string v6_end_other =
      row("0000000000000000FFFF00000100007F:0BE4", "0000000000000000FFFF00000100007F:C350", "01", other, 90);
  // The tables for both families are given separately because each needs its own parse. An empty
  // v6 leaves only the heading, which yields no rows.
  struct Case {
    const char* name;
    std::string v4, v6;
    PeerOwner owner;
    std::optional<uint32_t> uid;
  } cases[] = {
      {"accepted by this user", client + listen_me + end("01", me, 80), "", PeerOwner::own, me},
      {"accepted by another user", client + listen_me + end("01", other, 80), "", PeerOwner::foreign, other},
      {"accepted on a dual-stack socket of another user", client, v6_end_other, PeerOwner::foreign, other},
      {"queued on this user's listener", client + listen_me + end("01", 0, 0), "", PeerOwner::own, me},
      {"half open, this user's listener", client + listen_me + end("03", me, 0), "", PeerOwner::own, me},
      {"queued on another user's listener", client + listen_other + end("01", other, 0), "", PeerOwner::foreign, other},
      {"queued, another user listens on every address too", client + listen_me + end("01", 0, 0), v6_any_other,
       PeerOwner::foreign, other},
      {"queued, no listener left", client + end("01", 0, 0), "", PeerOwner::unknown, std::nullopt},
      {"no end of the connection", client + listen_me, "", PeerOwner::unknown, std::nullopt},
      {"only a closed end of an earlier one", client + listen_me + end("06", 0, 0), "", PeerOwner::unknown, std::nullopt},
  };
  const auto lo = tcp_addr_v4(htonl(INADDR_LOOPBACK));
  for (const auto& c : cases) {
    // Both added lines must vanish without harming the good rows: the first has no "sl" field
    // ending in a colon, the second passes that test but has a port that is not hex.
    auto rows = tcp_table_parse(kHead + c.v4 + "garbage line\n   9: 0100007F:XYZ\n", false);
    auto six = tcp_table_parse(kHead + c.v6, true);
    rows.insert(rows.end(), six.begin(), six.end());
    // The client's end is passed first, then the engine's. Swapping them would make the judge look
    // up the owner of our own end.
    auto got = peer_owner_judge(rows, lo, 50000, lo, 3044, me);
    EXPECT_EQ(got.owner, c.owner) << c.name << ": " << got.detail;
    EXPECT_EQ(got.uid, c.uid) << c.name;
  }
  // Checks the parsed fields directly, since a wrong inode or address could go unseen behind a
  // right verdict.
  auto rows = tcp_table_parse(kHead + listen_me, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].local, lo);
  EXPECT_EQ(rows[0].local_port, 3044);
  EXPECT_EQ(rows[0].state, 0x0A);
  EXPECT_EQ(rows[0].uid, me);
  EXPECT_EQ(rows[0].inode, 10u);
}

// Leaves sin_port at zero so the kernel picks a free port, then reads the choice back into `port`.
// The caller owns the returned descriptor.
int listen_on(uint16_t& port, int backlog = 8) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Walks one kind of connection after another through the real kernel lookup: queued, reset,
// accepted, dual-stack, and last one held by another user. The order matters, as that last part
// may be skipped.
TEST(PortOwner, RealSocketsOfThisUserAndOfAnother) {
  ConnectTimings t;
  // engine_link_port_owner uses this value twice: as the limit for connecting and as the longest
  // wait for a verdict.
  t.connect = 3000ms;
  // Nobody accepts: the connection waits in this user's queue.
  uint16_t idle_port = 0;
  int idle = listen_on(idle_port);
  // The kernel completes the handshake from the backlog without an accept, so the port counts as
  // listening and the verdict comes from the listener's uid.
  auto queued = engine_link_port_owner(idle_port, t);
  EXPECT_TRUE(queued.listening);
  EXPECT_EQ(queued.check.owner, PeerOwner::own) << queued.check.detail;
  // A listener that closes (its engine exiting) resets what waited on it.
  auto waiting = engine_link_tcp_connect(LocalEndpoint{idle_port}, ConnectContext{t, {}});
  ASSERT_TRUE(waiting);
  ::close(idle);
  // The verdict must be `gone` and not `unknown`: a reset stream has nothing left to look up, so
  // waiting out the 3 seconds would be pointless.
  EXPECT_EQ(engine_link_peer_owner(*waiting, 3000ms).owner, PeerOwner::gone);
  ::close(*waiting);
  // Accepted by this process.
  uint16_t port = 0;
  int l = listen_on(port);
  auto fd = engine_link_tcp_connect(LocalEndpoint{port}, ConnectContext{t, {}});
  ASSERT_TRUE(fd);
  int accepted = ::accept(l, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  auto mine = engine_link_peer_owner(*fd, 3000ms);
  EXPECT_EQ(mine.owner, PeerOwner::own) << mine.detail;
  // The owner would be `own` for a queued connection too; the detail text proves that the accepted
  // row decided.
  EXPECT_EQ(mine.detail, "accepted by this user");
  EXPECT_EQ(mine.uid, ::geteuid());
  ::close(*fd);
  ::close(accepted);
  ::close(l);
  // Nothing listens any more.
  EXPECT_FALSE(engine_link_port_owner(port, t).listening);

  // A dual-stack listener (every IPv6 address, IPv4 taken too) of this user:
  // the connection is judged queued on it, then accepted by it.
  int six = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(six, 0);
  // IPV6_V6ONLY has to be cleared before bind, or the IPv4 connection below could not reach this
  // socket.
  int off = 0;
  ::setsockopt(six, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  // A machine without usable IPv6 addresses fails here and passes over the dual-stack part without
  // failing the test.
  if (::bind(six, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(six, 8) == 0) {
    socklen_t len = sizeof a6;
    ::getsockname(six, reinterpret_cast<sockaddr*>(&a6), &len);
    const uint16_t six_port = ntohs(a6.sin6_port);
    auto on_six = engine_link_tcp_connect(LocalEndpoint{six_port}, ConnectContext{t, {}});
    ASSERT_TRUE(on_six);
    auto queued6 = engine_link_peer_owner(*on_six, 3000ms);
    EXPECT_EQ(queued6.owner, PeerOwner::own) << queued6.detail;
    int took = ::accept(six, nullptr, nullptr);
    ASSERT_GE(took, 0);
    auto accepted6 = engine_link_peer_owner(*on_six, 3000ms);
    EXPECT_EQ(accepted6.owner, PeerOwner::own) << accepted6.detail;
    EXPECT_EQ(accepted6.detail, "accepted by this user");
    ::close(took);
    ::close(*on_six);
  }
  ::close(six);

  // GTEST_SKIP leaves the test at this point, after the checks on this user's own sockets have
  // already run.
  if (auto why = test_support::ForeignListener::skip_reason()) GTEST_SKIP() << *why;
  test_support::TempDir dir("quorrin-port-owner");
  uint16_t other_port = 0;
  ::close(listen_on(other_port));  // a port that was free a moment ago
  test_support::ForeignListener other(other_port, dir / "record");
  auto theirs = engine_link_port_owner(other_port, t);
  EXPECT_TRUE(theirs.listening);
  EXPECT_EQ(theirs.check.owner, PeerOwner::foreign) << theirs.check.detail;
  // A missing uid becomes 0 through value_or, so this line demands both that a uid was found and
  // that it is not root's.
  EXPECT_NE(theirs.check.uid.value_or(0), 0u);
  // The upgrade with a token is refused before a byte of it is written.
  auto conn = engine_link_connect(LocalEndpoint{other_port}, "t0ken-that-must-stay-home", ConnectContext{t, {}});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, kPortTaken);
  // Two connections reached the other listener: the silent one of engine_link_port_owner and the
  // refused one of engine_link_connect. Both must have ended before the record of received bytes
  // can be judged.
  for (auto until = std::chrono::steady_clock::now() + 10s; other.ended() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(other.ended(), 2u) << other.recorded();
  EXPECT_EQ(other.received(), "") << other.recorded();
}

}  // namespace
}  // namespace quorrin::engine_link
