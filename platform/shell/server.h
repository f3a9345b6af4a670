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
// the calling window. Nothing of a refused request reaches a handler, no
// body is read before its head has passed these checks, and no key is ever
// logged.
//
// A browser window is opened on a one-time address, "/open/<ticket>", so
// no key stands in a command line: the server honours a ticket once,
// within `ticket_ttl`, and only for a client socket of this server's own
// user, and answers it with a redirect to the page with its key in the
// fragment. Another use is refused and logged; the refusal page offers a
// fresh address.
//
// Events: every frame waiting for a page goes out in one gathered write
// (one WebSocket frame each), so the queue drains as fast as the socket
// takes bytes. A page is dropped only when its socket takes nothing for
// `event_stall` or it falls `event_queue_bytes` behind.
//
// Floods: a request head must be whole within `head_deadline` of the wait
// for it (trickling cannot extend it), every answer must be written within
// `write_deadline`, and when every slot is taken a new connection drops the
// oldest one that never showed a key (first those waiting for a head), else
// a keyed one between calls, else the keyed one whose answer has waited the
// longest for its reader, so the page and keyed calls are still answered.
// Event sockets are a pool of their own (`max_event_connections`): pages
// that hold them never take a slot from a call or a page load, and when
// they are all taken the one idle the longest makes room.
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

// Long in production; tests make them short.
struct ServerTimings {
  std::chrono::milliseconds head_deadline{10'000};   // the wait for a request and its whole head
  std::chrono::milliseconds body_deadline{30'000};   // a keyed call's body, once its head is read
  std::chrono::milliseconds write_deadline{30'000};  // one answer, written whole
  std::chrono::milliseconds ticket_ttl{20'000};      // a window's one-time address
  std::chrono::milliseconds linger{1'000};           // a refused request's rest, read and dropped
  // A page whose socket takes no byte for this long, with events waiting
  // for it, has stopped reading: it loses its socket.
  std::chrono::milliseconds event_stall{5'000};
  // How long a new page has to answer the ping sent with its upgrade
  // before it counts as a page that never reads (see evict_event).
  std::chrono::milliseconds pong_wait{2'000};
};

struct ServerLimits {
  size_t max_connections = 64;         // HTTP connections: page loads and calls
  size_t max_body = 64u << 20;         // raw upload bodies
  // What one page may have waiting. A page that reads, however slowly, is
  // judged by progress (`event_stall`); this bounds the memory of one that
  // falls this far behind all the same.
  size_t event_queue_bytes = 64u << 20;
  ServerTimings timings;
  size_t max_event_connections = 64;   // event sockets, apart from the above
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
  // A one-time ticket that opens `path` (absolute, no fragment) with the
  // window's key; the browser window is started on "/open/<ticket>".
  std::string open_ticket(std::string window_label, std::string path);
  // Where the full address of the main window is kept, for the page that
  // was opened without its key to name it.
  void set_address_file(std::string path);
  // Sends one event frame to every connected page.
  void broadcast(std::string frame);
  // The calling thread is about to broadcast a burst: its frames are held
  // and go out together, in order, at most 64 frames or 256 KiB
  // at a time, and the rest at gather_end. A frame broadcast meanwhile by
  // another thread goes out at once, after the held ones. One thread
  // gathers at a time: false when another one does (its frames then go out
  // one by one, as without a gather).
  bool gather_begin();
  void gather_end();
  // Frames sent and not yet written to the slowest page (those still on
  // their way to the server thread included): how far the pages are behind.
  size_t event_backlog() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace quorrin::platform::shell
