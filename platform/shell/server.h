// The loopback HTTP server of the shell stand-in (127.0.0.1, a port the
// kernel picks): GET serves the asset table, POST /ipc/<key> carries one
// call of the page, GET /events upgrades to the WebSocket that carries
// events to the page.
//
// Every request must name this server in Host ("127.0.0.1:<port>"), which
// defeats DNS rebinding. IPC and events also need the page's Origin (the
// server's own) and a window key: the header "x-quorrin-key" on IPC, the
// WebSocket subprotocol "quorrin-key.<key>" on events. Each window has its
// own key, made from the system's random source at launch; the key names
// the calling window. Nothing of a refused request reaches a handler, and
// no key is ever logged.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorrin::platform::shell {

class App;

struct ServerLimits {
  size_t max_connections = 64;
  size_t max_body = 64u << 20;         // raw upload bodies
  size_t event_queue = 512;            // frames queued to one page
  std::chrono::seconds idle{30};       // a request must arrive within this
};

class Server {
 public:
  Server(App& app, ServerLimits limits = {});
  ~Server();

  std::expected<uint16_t, std::string> start();
  void stop();
  uint16_t port() const { return port_; }

  // Registers a window's key (hex text).
  void add_key(std::string key, std::string window_label);
  // Sends one event frame to every connected page.
  void broadcast(std::string frame);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace quorrin::platform::shell
