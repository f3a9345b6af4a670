// The Windows end of an SSH host's engine link: a loopback TCP connection
// to the relay that the app started inside its distribution, which offers
// the host's forwarded engine socket. Both ends prove that they hold the
// relay's secret before a byte of the link passes (HMAC-SHA-256 over both
// nonces and the relay's port, one label per direction). The secret lives
// only in the relay forward table, in memory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorrin::transport {

inline constexpr std::string_view kRelayMagic = "WSRL";
inline constexpr uint8_t kRelayVersion = 2;
// The engine's relay proves itself with the first label, the app with the
// second; both ends must use these texts.
inline constexpr std::string_view kRelayLabelRelayToApp = "quorrin-relay/2 relay-to-app";
inline constexpr std::string_view kRelayLabelAppToRelay = "quorrin-relay/2 app-to-relay";
inline constexpr std::chrono::seconds kRelayDeadline{5};

using RelayNonce = std::array<uint8_t, 32>;
using RelayProof = std::array<uint8_t, 32>;

enum class RelayFailure : uint8_t { mac, timeout, version, closed };
std::string_view relay_failure_word(RelayFailure f);

// HMAC-SHA-256 keyed with the secret over label, version byte, port (2 bytes,
// big-endian), client nonce and relay nonce.
RelayProof relay_proof(std::string_view label, std::string_view secret, uint16_t port, const RelayNonce& client,
                       const RelayNonce& relay);

// The app's side on a connected stream: hello, the relay's hello and proof,
// its check, the app's proof; every read and write by the deadline. The
// socket's time-outs are cleared again on success.
std::expected<void, RelayFailure> wsl_relay_handshake_app(int fd, std::string_view secret, uint16_t port,
                                                          std::chrono::steady_clock::time_point deadline);

// A connected socket, closed when it goes.
class TcpStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct RelayConnectError {
  // not_connected: no forward recorded; permission_denied: the handshake
  // failed (reason set); else the connect error as the system gave it.
  std::error_code code;
  std::string message;
  std::optional<RelayFailure> reason;
};

std::expected<TcpStream, RelayConnectError> host_wsl_relay_connect(std::string_view local_socket_path);

}  // namespace quorrin::transport
