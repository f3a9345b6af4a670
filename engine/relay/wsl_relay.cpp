/*
 * Accepts loopback TCP connections, runs a mutual proof of a shared secret on each, and then joins
 * it to a unix socket. wsl_relay_run reads the secret, listens, reports the port and gives each
 * accepted socket a slot and a detached thread. That thread runs the handshake under a deadline,
 * gives the slot back and only then copies bytes or closes. The accept loop and the connection
 * threads share the HandshakeSlots object, which can shut down a socket whose handshake is still
 * under way.
 */
#include "engine/relay/wsl_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "base/text/utf8.h"

namespace quorrin::relay {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHandshakeSlots = 16;
constexpr auto kHandshakeDeadline = std::chrono::seconds(5);

// Turns the time left into a receive or send timeout, for example 1.5 s into 1 s and 500000 us.
bool set_timeout(int fd, int opt, Clock::duration left) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  // A zero timeval would mean no timeout at all, so the smallest value is one microsecond.
  if (us < 1) us = 1;
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

// Reads exactly n bytes or says why not; "accepted" here means only that they all came. The
// timeout is set anew from the deadline before each recv, so a peer that sends one byte at a time
// gains no extra time.
HandshakeResult read_exact_by(int fd, uint8_t* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return HandshakeResult::timeout;
    if (!set_timeout(fd, SO_RCVTIMEO, left)) return HandshakeResult::closed;
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // The receive timeout reports itself as EAGAIN, which here means that the deadline was
    // reached.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HandshakeResult::timeout;
    if (r <= 0) return HandshakeResult::closed;
    got += static_cast<size_t>(r);
  }
  return HandshakeResult::accepted;
}

HandshakeResult write_all_by(int fd, const uint8_t* p, size_t n, Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return HandshakeResult::timeout;
  if (!set_timeout(fd, SO_SNDTIMEO, left)) return HandshakeResult::closed;
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HandshakeResult::timeout;
    if (w <= 0) return HandshakeResult::closed;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return HandshakeResult::accepted;
}

// Copies until the source ends or either side fails. With `upstream` set it owns both descriptors:
// it passes the end of stream on with a half-close, so answers can still flow back, and closes
// them. Otherwise the caller does the closing.
void pump(int from, int to, bool upstream) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    bool ok = true;
    while (left > 0) {
      ssize_t w = ::send(to, p, left, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (!ok) break;
  }
  if (upstream) {
    ::shutdown(to, SHUT_WR);
    ::close(from);
    ::close(to);
  }
}

// Owns fd for its whole life. After the handshake it opens the unix socket, carries the client's
// bytes in a second thread and the engine's bytes in this one.
void connection(int fd, std::string target, std::shared_ptr<const std::string> secret, uint16_t port,
                Clock::time_point deadline, std::shared_ptr<HandshakeSlots> slots, uint64_t slot) {
  HandshakeResult r = wsl_relay_handshake(fd, *secret, port, deadline);
  // Must come before any close of fd: until then enter may shut this descriptor down, and a closed
  // number could already belong to another connection. It is also asked before the result is
  // looked at, since a handshake that was just accepted may have been pushed out and its socket
  // shut down.
  if (slots->leave(slot)) {
    // Pushed out by a newer connection: refused for want of room.
    log::info("tillerd.wsl_relay.refused").text(" reason=busy");
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return;
  }
  if (r != HandshakeResult::accepted) {
    log::info("tillerd.wsl_relay.refused").kv("reason", handshake_word(r));
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path as long as sun_path would leave no room for the ending zero byte that the cleared
  // structure supplies.
  if (up < 0 || target.size() >= sizeof a.sun_path) {
    if (up >= 0) ::close(up);
    ::close(fd);
    return;
  }
  std::memcpy(a.sun_path, target.data(), target.size());
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(up);
    ::close(fd);
    return;
  }
  // The upstream thread closes its own pair of descriptors, so each direction ends without
  // touching the numbers the other one uses.
  int fd2 = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int up2 = fd2 < 0 ? -1 : ::fcntl(up, F_DUPFD_CLOEXEC, 3);
  if (fd2 < 0 || up2 < 0) {
    for (int d : {fd2, up2, fd, up})
      if (d >= 0) ::close(d);
    return;
  }
  std::thread upstream;
  try {
    upstream = std::thread(pump, fd2, up2, true);
  } catch (const std::system_error&) {
    // No way to carry the client's bytes: end the connection.
    for (int d : {fd2, up2, fd, up}) ::close(d);
    return;
  }
  // Returns when the engine's side has ended or the client takes no more. The half-close below
  // then tells the client so; the join waits until the client's direction has ended too, and only
  // then do the last descriptors go.
  pump(up, fd, false);
  ::shutdown(fd, SHUT_WR);
  upstream.join();
  ::close(fd);
  ::close(up);
}

}  // namespace

// The new id stays in holding_ or, once pushed out, in pushed_out_ until leave is called with it,
// so each enter needs one leave. With 16 slots taken by ids 1 to 16, the next call shuts down the
// socket of id 1, moves that id to pushed_out_ and returns 17.
uint64_t HandshakeSlots::enter(int fd) {
  std::lock_guard lock(mu_);
  while (holding_.size() >= slots_) {
    // Its worker closes the socket only after leave(), which waits for this
    // lock: the descriptor shut down here is still that connection's.
    ::shutdown(holding_.front().fd, SHUT_RDWR);
    pushed_out_.push_back(holding_.front().id);
    holding_.pop_front();
  }
  uint64_t id = next_++;
  holding_.push_back(Entry{id, fd});
  return id;
}

// An id is forgotten here whichever list holds it, so a true result is given once. An unknown id
// changes nothing and gives false.
bool HandshakeSlots::leave(uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = std::find(pushed_out_.begin(), pushed_out_.end(), id); it != pushed_out_.end()) {
    pushed_out_.erase(it);
    return true;
  }
  std::erase_if(holding_, [id](const Entry& e) { return e.id == id; });
  return false;
}

std::string_view handshake_word(HandshakeResult r) {
  switch (r) {
    case HandshakeResult::accepted: return "accepted";
    case HandshakeResult::mac: return "mac";
    case HandshakeResult::timeout: return "timeout";
    case HandshakeResult::version: return "version";
    case HandshakeResult::closed: return "closed";
  }
  // Reached only by a value outside the enumerators.
  return "closed";
}

// HMAC-SHA256, keyed with the secret, over label, version, port and both nonces. The label ties a
// proof to one direction, the port to one relay and the nonces to one handshake. Both ends must
// build the same bytes in the same order, with the client's nonce first.
Proof relay_proof(std::string_view label, std::string_view secret, uint16_t port, const Nonce& client,
                  const Nonce& relay) {
  std::string data(label);
  data.push_back(static_cast<char>(kRelayVersion));
  // The port goes in high byte first: 4242 is 0x1092 and gives 0x10, 0x92.
  data.push_back(static_cast<char>(port >> 8));
  data.push_back(static_cast<char>(port & 0xff));
  data.append(reinterpret_cast<const char*>(client.data()), client.size());
  data.append(reinterpret_cast<const char*>(relay.data()), relay.size());
  return crypto::hmac_sha256(secret, data);
}

// Reads flags in pairs with their values, in any order; when a flag is repeated, the last value
// wins. The first problem found ends the parse, so a missing required flag is reported only after
// every pair was good.
std::variant<WslRelayArgs, std::string> wsl_relay_parse_args(const std::vector<std::string>& args) {
  WslRelayArgs out;
  bool have_listen = false, have_target = false;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return flag + " needs a value";
    const std::string& v = args[i + 1];
    if (flag == "--listen") {
      sockaddr_storage ss{};
      socklen_t len = 0;
      bool loopback = false;
      // The last colon splits off the port, which keeps the colons of "[::1]:0" inside the host.
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) return std::string("--listen needs <ip>:<port>");
      std::string host = v.substr(0, colon), port = v.substr(colon + 1);
      // The length limit is tested before std::stoul, which would throw on a number too large for
      // it; five digits reach 99999 at most, and the last test refuses what is above 65535.
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(port) > 65535)
        return std::string("--listen needs <ip>:<port>");
      auto p = static_cast<uint16_t>(std::stoul(port));
      // The size test also keeps front() and back() off an empty host, as in ":80", which then
      // fails as an IPv4 address.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(p);
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1)
          return std::string("--listen needs <ip>:<port>");
        loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr);
        len = sizeof(sockaddr_in6);
      } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(p);
        if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return std::string("--listen needs <ip>:<port>");
        loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
        len = sizeof(sockaddr_in);
      }
      if (!loopback) return std::string("--listen must be a loopback address");
      out.listen = ss;
      out.listen_len = len;
      have_listen = true;
    } else if (flag == "--target") {
      out.target = v;
      have_target = true;
    } else {
      return "unknown flag " + flag;
    }
  }
  if (!have_listen) return std::string("--listen is required");
  if (!have_target) return std::string("--target is required");
  return out;
}

// The client sends magic, version and its nonce; the relay answers with its own nonce and proof;
// the client's proof comes last. All steps share one deadline. The socket is left open whatever
// the result, and closing it is up to the caller.
HandshakeResult wsl_relay_handshake(int fd, std::string_view secret, uint16_t port, Clock::time_point deadline,
                                    RandomSource random) {
  uint8_t hello[5];
  // Magic and version are read apart from the nonce, so a client of another version is turned away
  // without waiting for 32 more bytes.
  if (auto r = read_exact_by(fd, hello, 5, deadline); r != HandshakeResult::accepted) return r;
  if (std::memcmp(hello, kRelayMagic.data(), 4) != 0 || hello[4] != kRelayVersion) return HandshakeResult::version;
  Nonce client{}, relay{};
  if (auto r = read_exact_by(fd, client.data(), client.size(), deadline); r != HandshakeResult::accepted) return r;
  if (!(random ? random : crypto::try_random_bytes)(relay)) return HandshakeResult::closed;
  Proof mine = relay_proof(kRelayLabelRelayToApp, secret, port, client, relay);
  // Layout: magic at 0, version at 4, nonce at 5, proof at 37, together 69 bytes.
  uint8_t out[69];
  std::memcpy(out, kRelayMagic.data(), 4);
  out[4] = kRelayVersion;
  std::memcpy(out + 5, relay.data(), 32);
  std::memcpy(out + 37, mine.data(), 32);
  if (auto r = write_all_by(fd, out, sizeof out, deadline); r != HandshakeResult::accepted) return r;
  Proof theirs{};
  if (auto r = read_exact_by(fd, theirs.data(), theirs.size(), deadline); r != HandshakeResult::accepted) return r;
  Proof expected = relay_proof(kRelayLabelAppToRelay, secret, port, client, relay);
  // Compared in constant time, so the duration does not tell how many leading bytes were right.
  if (!crypto::constant_time_equal(std::string_view(reinterpret_cast<const char*>(theirs.data()), 32),
                                   std::string_view(reinterpret_cast<const char*>(expected.data()), 32)))
    return HandshakeResult::mac;
  // Zero removes the handshake's timeouts. Left in place, they would make pump take a quiet spell
  // for the end of the connection.
  timeval zero{0, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &zero, sizeof zero) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero) != 0)
    return HandshakeResult::closed;
  return HandshakeResult::accepted;
}

int wsl_relay_run(const std::vector<std::string>& args) {
  auto parsed = wsl_relay_parse_args(args);
  if (auto* e = std::get_if<std::string>(&parsed)) {
    log::error("tillerd.wsl_relay.bad_args").kv("err", *e);
    return 2;
  }
  auto& a = std::get<WslRelayArgs>(parsed);
  std::string line;
  {
    // One byte at a time, so nothing after the newline is consumed. An end of input before the
    // newline still leaves a usable line.
    char c;
    for (;;) {
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 2;
      if (n == 0) break;
      line.push_back(c);
      if (c == '\n') break;
    }
  }
  // A line that the lossy UTF-8 conversion would alter is refused.
  if (text::utf8_lossy(line) != line) return 2;
  // Trims both ends: "s3cret\r\n" gives b = 0 and e = 5, hence the six characters "s3cret". A
  // blank line gives an empty secret, which is refused below.
  size_t b = line.find_first_not_of(" \t\r\n\f\v");
  size_t e = line.find_last_not_of(" \t\r\n\f\v");
  auto secret = std::make_shared<const std::string>(b == std::string::npos ? "" : line.substr(b, e - b + 1));
  line.assign(line.size(), '\0');
  if (secret->empty()) {
    log::error("tillerd.wsl_relay.no_secret");
    return 2;
  }
  int lfd = ::socket(a.listen.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (lfd >= 0) ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a.listen), a.listen_len) != 0 || ::listen(lfd, 128) != 0) {
    // The outcome goes to standard output as one line, flushed at once so that a reader on a pipe
    // gets it without delay.
    std::cout << "bind_failed\n" << std::flush;
    return 3;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  uint16_t port = 0;
  // Asks for the port really bound, since --listen may have said 0. The same number goes into the
  // proofs, so a client has to use the port from the ready line.
  if (::getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  std::cout << "ready port=" << port << "\n" << std::flush;
  // Started only after the secret was read, as both use standard input. Later input is thrown
  // away; its end, or a read error, ends the whole process, whose accept loop never returns by
  // itself.
  std::thread([] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    std::_Exit(0);
  }).detach();
  auto slots = std::make_shared<HandshakeSlots>(kHandshakeSlots);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The pause keeps a lasting failure, such as running out of descriptors, from turning into a
      // busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Counted from the accept, so a slow thread start uses up the client's time too. The slot is
    // also taken here rather than in the thread, which keeps the slots in order of arrival.
    const Clock::time_point deadline = Clock::now() + kHandshakeDeadline;
    const uint64_t slot = slots->enter(fd);
    try {
      std::thread t(connection, fd, a.target, secret, port, deadline, slots, slot);
      // The name has 14 characters, within the 15 that Linux allows. It is set before detach,
      // after which the handle no longer refers to the thread.
      pthread_setname_np(t.native_handle(), "wsl-relay-conn");
      t.detach();
    } catch (const std::system_error&) {
      // No thread took over the socket, so the slot is given back here, again before the close.
      slots->leave(slot);
      ::close(fd);
    }
  }
}

}  // namespace quorrin::relay
