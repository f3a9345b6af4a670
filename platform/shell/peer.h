// Who is on the other end of a loopback connection. The kernel's socket
// table names the owner of every socket, so the server can tell a client of
// its own user from one of another user on the same machine.
//
// A command line is readable by every user of the machine, so the browser
// window is started on a one-time address instead, `/open/<ticket>`
// (`App::window_open_address`): the server honours a ticket once, within
// `ticket_ttl` (20 s), and only for a client socket owned by the server's own
// user (the kernel's socket table, `/proc/net/tcp`, names the owner of the
// client's end; `peer.h`), and answers 303 to the page with the key in the
// fragment. A ticket tried by another user is refused and left for the
// browser; a used, expired or unknown one is refused with a page that offers
// a fresh address (a form POST to `/open/fresh/<label>`, honoured for the
// server's own Origin and user only). Refusals are logged as
// "shell.window_open_refused" with their reason.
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
