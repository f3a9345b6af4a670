// Whose socket answers on this PC's engine port. The engine token is a
// bearer secret: any program that listens on the port first (another local
// user's included) would receive it with the upgrade. So before the token
// leaves the app, the other end of the very connection that will carry it is
// looked up in the kernel's socket tables (/proc/net/tcp and tcp6): accepted
// by a socket of this user, or, while it still waits in the accept queue,
// queued on listeners that are all this user's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/failure.h"
#include "plugin/engine_link/connection.h"

namespace quorrin::engine_link {

// What the app reports, and the text of the link error, when the port is
// held by a program it does not trust with the token.
inline constexpr std::string_view kPortTaken = "port taken by another program";


// `gone`: the connection ended (the listener closed, say, as its engine
// exited) before its other end could be judged.
enum class PeerOwner : uint8_t { own, foreign, unknown, gone };

struct PeerOwnerCheck {
  PeerOwner owner = PeerOwner::unknown;
  std::optional<uint32_t> uid;  // the owner found, when one was
  std::string detail;           // why, for the log
};

// One row of /proc/net/tcp or tcp6. Addresses are kept as the kernel prints
// them: four 32-bit words in the machine's order (an IPv4 row, or a
// v4-mapped IPv6 row, uses the last word only, the others as ::ffff:a.b.c.d).
struct TcpRow {
  std::array<uint32_t, 4> local{};
  uint16_t local_port = 0;
  std::array<uint32_t, 4> remote{};
  uint16_t remote_port = 0;
  uint8_t state = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// Every well-formed row of one table (`v6` for tcp6); the heading and
// malformed lines are skipped.
std::vector<TcpRow> tcp_table_parse(std::string_view text, bool v6);

// An IPv4 address as the tables show it: mapped to ::ffff:a.b.c.d, `s_addr`
// as the socket address holds it.
std::array<uint32_t, 4> tcp_addr_v4(uint32_t s_addr);

// The judgement over the tables for the connection self -> peer (both IPv4
// loopback here): the row of the peer's end decides once it is accepted; a
// connection still in the accept queue (or in SYN_RECV) is as safe as every
// listener on the peer's port that could take it.
PeerOwnerCheck peer_owner_judge(const std::vector<TcpRow>& rows, const std::array<uint32_t, 4>& self_addr,
                                uint16_t self_port, const std::array<uint32_t, 4>& peer_addr, uint16_t peer_port,
                                uint32_t my_uid);

// The check on a connected AF_INET stream: the tables are read again (every
// few milliseconds, for at most `wait`) while the peer's end is not in them
// and the stream still stands.
PeerOwnerCheck engine_link_peer_owner(int fd, std::chrono::milliseconds wait);

// Who listens on 127.0.0.1:`port`, found by a connection that sends nothing:
// not listening when nothing accepts connections there (or the connection
// ended before it could be judged).
struct PortOwner {
  bool listening = false;
  PeerOwnerCheck check;
};
PortOwner engine_link_port_owner(uint16_t port, const ConnectTimings& t = {});

}  // namespace quorrin::engine_link
