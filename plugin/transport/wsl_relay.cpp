/*
 * Opens an authenticated loopback TCP stream to a relay whose port and secret come from a forward
 * table. A connect with a bounded wait is followed by a handshake on the same socket, in which
 * both sides prove knowledge of the secret over fresh nonces. One deadline, fixed before the
 * connect, limits the handshake's reads and writes. The socket must be blocking by then, because
 * those reads and writes rely on kernel time-outs. A caller gets either a stream that owns the
 * descriptor or an error, with the descriptor closed.
 */
#include "plugin/transport/wsl_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os/os.h"
#include "base/crypto/crypto.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/transport/forward.h"

namespace quorrin::transport {

using Clock = std::chrono::steady_clock;

// These words end up in the log line and in the connect error's message. There is no default case,
// so a compiler can warn when a new enumerator is left out.
std::string_view relay_failure_word(RelayFailure f) {
  switch (f) {
    case RelayFailure::mac: return "mac";
    case RelayFailure::timeout: return "timeout";
    case RelayFailure::version: return "version";
    case RelayFailure::closed: break;
  }
  return "closed";
}

RelayProof relay_proof(std::string_view label, std::string_view secret, uint16_t port, const RelayNonce& client,
                       const RelayNonce& relay) {
  // After the label come fixed-size fields, 1 + 2 + 32 + 32 bytes, so no separators are needed.
  // Port 8080 (0x1f90) is added as 0x1f, then 0x90. Any change in order or width makes the proofs
  // of the two ends differ.
  std::string data(label);
  data += static_cast<char>(kRelayVersion);
  data += static_cast<char>(port >> 8);
  data += static_cast<char>(port & 0xff);
  data.append(reinterpret_cast<const char*>(client.data()), client.size());
  data.append(reinterpret_cast<const char*>(relay.data()), relay.size());
  return crypto::hmac_sha256(secret, data);
}

namespace {

// The time left as a socket time-out; false when none is left.
bool set_timeout(int fd, int opt, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // The kernel takes a zero time-out as "wait for ever", so a spent deadline has to stop here.
  if (left.count() <= 0) return false;
  // For example, 2,500,000 microseconds left become 2 s and 500,000 us.
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

std::expected<void, RelayFailure> read_exact_by(int fd, uint8_t* buf, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    // Set again before each recv with only the time still left; a peer that sends one byte at a
    // time can't stretch the total wait.
    if (!set_timeout(fd, SO_RCVTIMEO, deadline)) return std::unexpected(RelayFailure::timeout);
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::unexpected(RelayFailure::timeout);
    // A return of 0 lands here too: the peer ended the stream before n bytes had come.
    return std::unexpected(RelayFailure::closed);
  }
  return {};
}

std::expected<void, RelayFailure> write_all_by(int fd, const uint8_t* buf, size_t n, Clock::time_point deadline) {
  size_t put = 0;
  while (put < n) {
    if (!set_timeout(fd, SO_SNDTIMEO, deadline)) return std::unexpected(RelayFailure::timeout);
    // Without MSG_NOSIGNAL, a send to a peer that has gone would raise SIGPIPE, which ends the
    // process by default.
    ssize_t r = ::send(fd, buf + put, n - put, MSG_NOSIGNAL);
    if (r > 0) {
      put += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::unexpected(RelayFailure::timeout);
    return std::unexpected(RelayFailure::closed);
  }
  return {};
}

// Goes through all 32 bytes whatever differs, so the time taken doesn't tell how many leading
// bytes matched. b must point to at least 32 readable bytes.
bool proofs_equal(const RelayProof& a, const uint8_t* b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// A non-blocking connect bounded by `timeout`; the socket is blocking again
// afterwards.
std::expected<int, std::error_code> connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os::errno_code());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Takes the error number as an argument, so it is read before close can change errno.
  auto fail = [&](int e) {
    ::close(fd);
    return std::unexpected(std::error_code(e, std::system_category()));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    if (r == 0) return fail(ETIMEDOUT);
    if (r < 0) return fail(errno);
    // The socket also turns writable when the connect fails, so SO_ERROR has to tell success from,
    // say, a refused connection.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(err);
  }
  // On a non-blocking socket, recv would return EAGAIN at once and the handshake would report a
  // timeout.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// The caller keeps ownership of fd, which is left open on failure. The port must be the one the
// relay uses in its own proof.
std::expected<void, RelayFailure> wsl_relay_handshake_app(int fd, std::string_view secret, uint16_t port,
                                                          Clock::time_point deadline) {
  RelayNonce client{};
  crypto::random_bytes(client);
  std::array<uint8_t, 37> hello{};
  std::memcpy(hello.data(), kRelayMagic.data(), 4);
  hello[4] = kRelayVersion;
  std::memcpy(hello.data() + 5, client.data(), client.size());
  if (auto w = write_all_by(fd, hello.data(), hello.size(), deadline); !w) return w;
  // Layout: magic at 0, version at 4, relay nonce at 5, proof at 37, 69 bytes in all.
  std::array<uint8_t, 69> answer{};
  // The first five bytes are checked alone, so a peer with another version gives "version" and not
  // a wait for 64 bytes it may never send.
  if (auto r = read_exact_by(fd, answer.data(), 5, deadline); !r) return r;
  if (std::memcmp(answer.data(), kRelayMagic.data(), 4) != 0 || answer[4] != kRelayVersion)
    return std::unexpected(RelayFailure::version);
  if (auto r = read_exact_by(fd, answer.data() + 5, 64, deadline); !r) return r;
  RelayNonce relay{};
  std::memcpy(relay.data(), answer.data() + 5, relay.size());
  // The relay proves first: nothing of ours that depends on the secret
  // goes to a peer that has not shown it holds it.
  if (!proofs_equal(relay_proof(kRelayLabelRelayToApp, secret, port, client, relay), answer.data() + 37))
    return std::unexpected(RelayFailure::mac);
  // Same nonces and port under the other label, so the relay's own proof sent back to it would not
  // match.
  RelayProof mine = relay_proof(kRelayLabelAppToRelay, secret, port, client, relay);
  if (auto w = write_all_by(fd, mine.data(), mine.size(), deadline); !w) return w;
  // Zero removes the time-outs; otherwise a quiet link would later fail with EAGAIN.
  timeval none{0, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0)
    return std::unexpected(RelayFailure::closed);
  return {};
}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  // Without this check, a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<TcpStream, RelayConnectError> host_wsl_relay_connect(std::string_view local_socket_path) {
  auto entry = wsl_relay_forwards().peek(text::utf8_lossy(local_socket_path));
  if (!entry)
    return std::unexpected(
        RelayConnectError{std::make_error_code(std::errc::not_connected), "no forward for this host", std::nullopt});
  // Taken before the connect, so the two share the time: a connect of 2 s leaves 3 s for the
  // handshake.
  auto deadline = Clock::now() + kRelayDeadline;
  auto fd = connect_loopback(entry->port, kRelayDeadline);
  if (!fd) return std::unexpected(RelayConnectError{fd.error(), fd.error().message(), std::nullopt});
  // From here the stream owns the descriptor, and the failure return below closes it.
  TcpStream stream(*fd);
  auto hs = wsl_relay_handshake_app(stream.fd(), entry->secret, entry->port, deadline);
  // The secret copy is wiped as soon as it is no longer needed.
  std::fill(entry->secret.begin(), entry->secret.end(), '\0');
  if (!hs) {
    std::string_view word = relay_failure_word(hs.error());
    kit::warn("host.wsl").text(" relay_auth_failed host_id=" + entry->host_id + " reason=" + std::string(word));
    return std::unexpected(
        RelayConnectError{std::make_error_code(std::errc::permission_denied), std::string(word), hs.error()});
  }
  return stream;
}

}  // namespace quorrin::transport
