/*
 * Opens blocking loopback connections and moves raw bytes over them; a caller of loopback_connect
 * must close the descriptor, while round_trip closes its own.
 */
#include "tests/support/raw_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorrin::test_support {

int loopback_connect(uint16_t port, std::chrono::seconds recv_limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A limit of 0 would mean no receive timeout at all.
  timeval tv{static_cast<time_t>(recv_limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string recv_to_end(int fd) {
  std::string s;
  char b[8192];
  for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) s.append(b, static_cast<size_t>(n));
  return s;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string round_trip(uint16_t port, std::string_view bytes) {
  int fd = loopback_connect(port, std::chrono::seconds(20));
  if (fd < 0) return "no connection";
  send_all(fd, bytes);
  // The sending side stays open, so this returns once the peer closes or stays silent for 20 s.
  std::string got = recv_to_end(fd);
  ::close(fd);
  return got;
}

// Without a CRLF, find gives npos and the whole answer comes back.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace quorrin::test_support
