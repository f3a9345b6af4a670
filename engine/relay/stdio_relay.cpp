/*
 * Joins standard input and output to a loopback TCP connection with one thread for each direction.
 * stdio_relay_run checks the argument, connects within a time limit, hands a duplicate of the
 * socket to a detached input_pump and copies the answers to standard output itself. Each side
 * closes its own descriptor. The exit status is 2 for a bad argument, 1 for a failure and 0 once
 * the other end has closed.
 */
#include "engine/relay/stdio_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/fs/fs.h"

namespace quorrin::relay {

namespace {

// Messages go to standard error because standard output carries the relayed bytes.
void say(const std::string& text) {
  std::string line = "stdio-relay: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

std::string kind_of(int err) { return std::string(fs::io_kind_name(fs::io_kind_of(std::error_code(err, std::generic_category())))); }

// Sends all n bytes, going on after short writes. MSG_NOSIGNAL turns a vanished peer into a false
// return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Owns fd, a duplicate of the main loop's socket. The shutdown acts on the connection that both
// descriptors share, so the engine sees the end of input; a close alone would not show it while
// the main loop still holds its own.
void input_pump(int fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!send_all(fd, buf, static_cast<size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// 0 or the errno of a failed connect (ETIMEDOUT after 5 s).
int connect_within(int fd, const sockaddr_in& a, int ms) {
  // Non-blocking only for the connect, so that poll can bound the wait. The old flags come back on
  // success because the copy loops take EAGAIN for a failure; after an error the caller closes the
  // socket.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    if (r == 0) return ETIMEDOUT;
    if (r < 0) return errno;
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err) return err;
  }
  ::fcntl(fd, F_SETFL, flags);
  return 0;
}

}  // namespace

std::variant<sockaddr_in, std::string> stdio_relay_connect_arg(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size() && args[i] != "--connect") ++i;
  if (i == args.size()) return std::string("missing --connect");
  if (i + 1 == args.size()) return std::string("missing --connect value");
  const std::string& v = args[i + 1];
  std::string bad = "bad --connect value " + v;
  size_t colon = v.rfind(':');
  if (colon == std::string::npos) return bad;
  std::string host = v.substr(0, colon), port = v.substr(colon + 1);
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return bad;
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return bad;
  unsigned long p = 0;
  for (char c : port) {
    p = p * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so a port of any length cannot overflow p: 70000 passes at 7000
    // and is refused at the last digit, while 0080 ends as 80.
    if (p > 65535) return bad;
  }
  if (addr.s_addr != htonl(INADDR_LOOPBACK) || p == 0) return std::string("--connect must be 127.0.0.1:<port>");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = addr;
  a.sin_port = htons(static_cast<uint16_t>(p));
  return a;
}

int stdio_relay_run(const std::vector<std::string>& args) {
  auto target = stdio_relay_connect_arg(args);
  if (auto* m = std::get_if<std::string>(&target)) {
    say(*m);
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    say("connect failed kind=" + kind_of(errno));
    return 1;
  }
  if (int err = connect_within(fd, std::get<sockaddr_in>(target), 5000)) {
    ::close(fd);
    say("connect failed kind=" + kind_of(err));
    return 1;
  }
  // Sends small pieces at once instead of letting TCP gather them.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The pump gets a descriptor of its own, so neither thread can close the one the other is using.
  // The 3 keeps the copy off the standard descriptors.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    say("copy failed kind=" + kind_of(err));
    return 1;
  }
  try {
    std::thread(input_pump, dup).detach();
  } catch (const std::system_error& e) {
    // Without the input pump nothing could reach the engine: give up.
    ::close(dup);
    ::close(fd);
    say("copy failed kind=" + kind_of(e.code().value()));
    return 1;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::close(fd);
      return 0;
    }
    int err = 0;
    if (n < 0) {
      err = errno;
    } else {
      for (ssize_t off = 0; off < n && !err;) {
        ssize_t w = ::write(1, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as EIO, so the loop cannot spin on it.
        if (w <= 0) err = w < 0 ? errno : EIO;
        else off += w;
      }
    }
    if (err) {
      ::close(fd);
      say("copy failed kind=" + kind_of(err));
      return 1;
    }
  }
}

}  // namespace quorrin::relay
