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

}  // namespace quorrin::test_support
