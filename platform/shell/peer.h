// Who is on the other end of a loopback connection. The kernel's socket
// table names the owner of every socket, so the server can tell a client of
// its own user from one of another user on the same machine.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorrin::platform::shell {

// The user owning the socket at peer_addr:peer_port that is connected to
// local_addr:local_port (IPv4, addresses in network byte order); none when
// the table holds no such socket or cannot be read.
std::optional<uid_t> loopback_peer_uid(std::array<uint8_t, 4> peer_addr, uint16_t peer_port,
                                       std::array<uint8_t, 4> local_addr, uint16_t local_port,
                                       const std::filesystem::path& table = "/proc/net/tcp");

}  // namespace quorrin::platform::shell
