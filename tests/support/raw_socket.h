// Plain blocking loopback sockets for tests that write requests byte by
// byte (partial heads, slow bodies, relay handshakes).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorrin::test_support {

// A TCP connection to 127.0.0.1:port whose receives give up after
// `recv_limit`; -1 when the connect fails.
int loopback_connect(uint16_t port, std::chrono::seconds recv_limit = std::chrono::seconds(10));
// Every byte until the peer's end (or the receive limit).
std::string recv_to_end(int fd);

}  // namespace quorrin::test_support
