// Plain blocking loopback sockets for tests that write requests byte by
// byte (partial heads, slow bodies, relay handshakes).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorrin::test_support {

// A TCP connection to 127.0.0.1:port whose receives give up after
// `recv_limit`; -1 when the connect fails.
int loopback_connect(uint16_t port, std::chrono::seconds recv_limit = std::chrono::seconds(10));
// Every byte until the peer's end (or the receive limit).
std::string recv_to_end(int fd);
// Sends every byte it can; stops quietly at the peer's end.
void send_all(int fd, std::string_view bytes);
// One connection: the bytes sent, then every byte of the answer ("no
// connection" when the connect failed).
std::string round_trip(uint16_t port, std::string_view bytes);
// An HTTP answer's status line and its body.
std::string status_line(const std::string& answer);
std::string body_of(const std::string& answer);

}  // namespace quorrin::test_support
