// The engine's one listener: a TCP port on 127.0.0.1 or a unix socket
// (mode 0600, its folder created 0700, a stale socket of a crashed engine
// replaced, a live one or anything that is not a socket never touched),
// and the accept loop that hands every stream to its own task until the
// shutdown notification ends the process.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "engine/server/daemon/cli.h"
#include "engine/server/daemon/state.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::server {

class Listener {
 public:
  Listener(Listener&&) noexcept;
  ~Listener();
  // "port=" + port or "socket=" + the path as given, for the listen line.
  const std::string& description() const { return description_; }
  const std::string& transport() const { return transport_; }
  // The port the system gave (loopback), else 0.
  uint16_t bound_port() const;

  struct Impl;

 private:
  friend std::expected<Listener, EngineError> listen_loopback(boost::asio::io_context& io, uint16_t port);
  friend std::expected<Listener, EngineError> listen_unix(boost::asio::io_context& io, const std::string& path);
  friend void listener_record(ServerState& state, Listener& l);
  friend void accept_loop_start(Listener l, std::shared_ptr<ServerState> state, std::function<void(int)> exit_process);
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string description_;
  std::string transport_;
};

std::expected<Listener, EngineError> listen_loopback(boost::asio::io_context& io, uint16_t port);
std::expected<Listener, EngineError> listen_unix(boost::asio::io_context& io, const std::string& path);

// Stores the transport, the bound port or the socket path (and the browser
// MCP folder beside a socket) in the shared state.
void listener_record(ServerState& state, Listener& l);

// Runs the accept loop. When the shutdown notification is raised the loop
// stops, the exit status is computed and `exit_process` is called with it
// (production: the process ends; running connections are not awaited).
void accept_loop_start(Listener l, std::shared_ptr<ServerState> state, std::function<void(int)> exit_process);

}  // namespace quorrin::server
