// The wsl-relay mode: a loopback TCP port that proves to each client it
// holds the secret shared with the app (the first line of standard input,
// kept in memory only), makes the client prove the same, and then joins the
// connection to the engine's unix socket. Ends with status 0 when standard
// input ends.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorrin::relay {

// The direction labels of the proofs; the app's relay client uses the same.
inline constexpr std::string_view kRelayLabelRelayToApp = "quorrin-relay/2 relay-to-app";
inline constexpr std::string_view kRelayLabelAppToRelay = "quorrin-relay/2 app-to-relay";
inline constexpr std::string_view kRelayMagic = "WSRL";
inline constexpr uint8_t kRelayVersion = 0x02;

struct WslRelayArgs {
  sockaddr_storage listen{};
  socklen_t listen_len = 0;
  std::string target;
};

enum class HandshakeResult : uint8_t { accepted, mac, timeout, version, closed };
std::string_view handshake_word(HandshakeResult r);

using Nonce = std::array<uint8_t, 32>;
using Proof = std::array<uint8_t, 32>;
Proof relay_proof(std::string_view label, std::string_view secret, uint16_t port, const Nonce& client,
                  const Nonce& relay);

std::variant<WslRelayArgs, std::string> wsl_relay_parse_args(const std::vector<std::string>& args);
// The relay's nonces: true with `out` filled, false when the system's
// random source fails (the handshake then ends as "closed").
using RandomSource = bool (*)(std::span<uint8_t> out);
HandshakeResult wsl_relay_handshake(int fd, std::string_view secret, uint16_t port,
                                    std::chrono::steady_clock::time_point deadline,
                                    RandomSource random = nullptr);

// The connections in their handshake, oldest first, at most `slots`. When
// all are taken the oldest is shut down to make room for the newcomer, as
// the engine's listener does with unfinished heads: peers that connect and
// stay silent cannot keep the app out, only delay it by their own deadline.
class HandshakeSlots {
 public:
  explicit HandshakeSlots(size_t slots) : slots_(slots < 1 ? 1 : slots) {}
  // Takes a slot for `fd`; when full, the oldest holder's socket is shut
  // down (its handshake ends at once) and that holder is marked pushed out.
  uint64_t enter(int fd);
  // Gives the slot back (before `fd` is closed); true when it was pushed out.
  bool leave(uint64_t id);

 private:
  struct Entry {
    uint64_t id;
    int fd;
  };
  const size_t slots_;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::deque<Entry> holding_;
  std::vector<uint64_t> pushed_out_;
};
int wsl_relay_run(const std::vector<std::string>& args);

}  // namespace quorrin::relay
