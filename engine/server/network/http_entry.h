// The HTTP entry of the engine listener's connections: one socket type for
// both transports (a loopback TCP stream or a unix-socket stream), the
// request head read by peeking (and routed by base/net's http_head_route), and the
// per-connection task that routes a stream from its head (probe answers,
// 404, the MCP endpoint, or an admitted WebSocket, run by the WebSocket
// session of ws_session.h). Every HTTP answer is base/net's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <chrono>

#include "base/net/http.h"
#include "engine/server/daemon/cli.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {

using ConnSocket = boost::asio::generic::stream_protocol::socket;

inline constexpr size_t kRequestHeadLimit = 8192;

// A request head as the listener routes it: its bytes through the first
// blank line (CR LF CR LF) and the route read from them. The routes that
// read its fields parse the bytes themselves (the MCP endpoint its own way,
// the upgrade by Beast's parser).
struct RequestHead {
  std::string text;
  net::RequestRoute route;
  size_t byte_len() const { return text.size(); }
  std::string_view path() const { return route.path; }
  bool upgrade() const { return route.upgrade; }
};
struct HeadRead {
  net::HeadStatus status = net::HeadStatus::needMore;
  std::optional<RequestHead> head;  // when complete
};
// The head at the front of what was peeked: complete (with its route),
// needMore, tooLarge (kRequestHeadLimit bytes without the blank line), or
// bad (its request line has no space).
HeadRead request_head_read(std::string_view peeked);

// Peeks until the head is complete; nothing is consumed. While it waits the
// connection is one of `waiters` (when given), and gives up its wait when
// pushed out of them by newer ones.
boost::asio::awaitable<std::expected<RequestHead, EngineError>> read_request_head(ConnSocket& sock,
                                                                                   const ServeTimings& t,
                                                                                   HeadWaiters* waiters = nullptr);

// One accepted stream: reads the head and routes it. The socket's executor
// must be a strand of its own.
boost::asio::awaitable<void> conn_task(ConnSocket sock, std::string transport, std::shared_ptr<ServerState> state);

// A stream just accepted, on the accepting thread, outside the event loop:
// when its head has come whole and its route can be answered without
// waiting (the health probe, a 404, the MCP endpoint's own answers), it is
// answered and closed right there, so no I/O thread is woken and the socket
// never enters the reactor. Everything else (a head still to come, an
// upgrade, a relayed call, a slow peer) is handed to the event loop at the
// point it must wait, with what was already read.
//
// The accepting thread waits a little for a request that has not quite
// come (a client sends it just after its connect returns), but never while
// another connection waits to be accepted or the stop is asked for.
struct FrontWait {
  int listen_fd = -1;
  int stop_fd = -1;
  std::chrono::steady_clock::time_point until;
  // Waits for bytes (or the peer's end) on `fd`; false when the time is up
  // or the thread is wanted for something else.
  bool readable(int fd) const;
};
inline constexpr std::chrono::milliseconds kFrontWaitLimit{5};
void conn_front(int fd, bool tcp, std::shared_ptr<ServerState> state, const FrontWait& wait);

// The descriptor as a stream of the event loop, on a strand of its own.
ConnSocket conn_adopt(int fd, bool tcp, ServerState& state);

// Reads and drops up to `head_len` bytes that are already there; the count read.
size_t head_consume_now(int fd, size_t head_len);

// Writes what `answer` still holds without waiting where the socket takes it
// all; true when nothing is left.
bool send_now(int fd, std::string_view& answer);

// Consumes the peeked head, writes one JSON answer and shuts the write
// half down. Errors are swallowed.
boost::asio::awaitable<void> respond_plain(ConnSocket& sock, size_t head_len, uint16_t status, std::string body);

}  // namespace quorrin::server
