// Forwards through a host's shared ssh master: an agent's block of TCP
// ports and the unix socket of the host's engine, added and removed with
// ssh's "-O forward" / "-O cancel"; the table of the WSL relays that offer
// an engine socket to Windows, and the close of a host's socket forward
// together with its relay.
//
// Forwards (`transport/forward`) are added and cancelled on the running
// master (`-O forward`/`-O cancel`), never through a new connection. The WSL
// relay table (`wsl_relay_forwards`) holds each relay's secret in memory
// only; the relay connection (`transport/wsl_relay`) makes the relay prove
// itself before the app sends its own proof. The two direction labels of the
// proofs are "quorrin-relay/2 relay-to-app" (the relay's proof) and
// "quorrin-relay/2 app-to-relay" (the app's proof), in
// `plugin/transport/wsl_relay.h` and `engine/relay/wsl_relay.h` alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"

namespace quorrin::transport {

// An error and, where a lower failure caused it, that failure's text.
struct ForwardError {
  std::string message;
  std::optional<std::string> cause;
  // "message: cause", the form callers log.
  std::string text() const;
};

inline constexpr uint16_t kPortBlock = 100;

// "exit code: N", or for a code with the highest bit set "exit code: 0x…".
std::string exit_status_text(uint32_t code);

// ssh -O <op> -L <local>:<remote> -o ControlPath=<path> <target>; none for a
// transport that is not Ssh. Without a distribution, ssh itself.
std::optional<platform::Command> transport_ssh_forward_control_command(const HostTransport& t,
                                                                      const std::optional<std::string>& distro,
                                                                      std::string_view op, std::string_view local,
                                                                      std::string_view remote);
// The same with one "-L 127.0.0.1:p:localhost:p" per port of the block.
std::optional<platform::Command> transport_ssh_port_forward_command(const HostTransport& t,
                                                                   const std::optional<std::string>& distro,
                                                                   std::string_view op, uint16_t first_port);

std::expected<void, ForwardError> transport_ssh_port_forward(const HostTransport& t, std::string_view op,
                                                             uint16_t first_port);
std::expected<void, ForwardError> transport_ssh_socket_forward(const HostTransport& t, std::string_view op,
                                                               std::string_view local, std::string_view remote);

// The socket forward run by host management: whether ssh exited 0, or the
// run's failure ("distroMissing" when wsl.exe says so).
std::expected<bool, std::string> host_wsl_socket_forward(const HostTransport& t, std::string_view distro,
                                                         std::string_view op, std::string_view local,
                                                         std::string_view remote);

// One relay that offers a host's forwarded engine socket on a loopback TCP
// port. The secret exists only here, in memory.
struct RelayForward {
  std::string host_id;
  uint16_t port = 0;
  std::string secret;
  std::optional<OwnedChild> relay;
};

// The process-wide table, keyed by the forward's local socket path.
class RelayForwardTable {
 public:
  void insert(std::string local_socket, RelayForward entry);
  std::optional<RelayForward> take(std::string_view local_socket);
  // Every entry, the table left empty (the app's exit).
  std::vector<RelayForward> take_all();
  // host id, port and secret, copied out under the lock.
  std::optional<RelayForward> peek(std::string_view local_socket) const;
  // The ports of every entry.
  std::vector<uint16_t> ports() const;
  // Whether the entry's relay process still runs.
  bool running(std::string_view local_socket);

 private:
  mutable std::mutex mu_;
  std::map<std::string, RelayForward, std::less<>> entries_;
};
RelayForwardTable& wsl_relay_forwards();

// The relays listen on the port base (QUORRIN_PORT_BASE, 5000 when unset or
// not a port) plus 60 to 67, the first that is free.
inline constexpr uint32_t kRelayPortFirst = 60;
inline constexpr uint32_t kRelayPortLast = 67;
uint32_t relay_port_base();

// Finds the engine executable that runs the relay inside the named
// distribution (the path as the distribution sees it), or the failure that
// ends the open ("engineNotInstalled" when the distribution has none).
using RelayEngineFind = std::function<std::expected<std::string, ForwardError>(std::string_view distro)>;

// Brings a host's engine socket `remote` to `local` through the host's
// master and, while ssh runs in the distribution, starts the relay (the
// engine `relay_engine` finds, in its wsl-relay mode) that offers it on a
// loopback port, unless the recorded one still runs: a live relay is reused
// without asking for the engine. The relay's secret goes to it on its
// stdin. A port the relay cannot bind ("bind_failed") is passed for the
// next; any other answer, or none by `ready_wait`, ends the open with the
// relay stopped. In the distribution the master's forward is cancelled, its
// socket file removed and the forward made anew on every open; `repaired`:
// ssh run on this side had to make it again over a stale socket file.
struct ForwardOpened {
  bool repaired = false;
};
std::expected<ForwardOpened, ForwardError> host_wsl_forward_open(const HostTransport& t, std::string_view host_id,
                                                        std::string_view local, std::string_view remote,
                                                        const RelayEngineFind& relay_engine,
                                                        std::chrono::milliseconds ready_wait = std::chrono::seconds(15));

std::expected<void, ForwardError> host_wsl_forward_close(const HostTransport& t, std::string_view host_id,
                                                         std::string_view local, std::string_view remote);

}  // namespace quorrin::transport
