// The HTTP entry of the engine listener's connections: one socket type for
// both transports (a loopback TCP stream or a unix-socket stream), the
// request head read by peeking (and parsed by base/net), and the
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

#include "base/net/http.h"
#include "engine/server/daemon/cli.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {

using ConnSocket = boost::asio::generic::stream_protocol::socket;

using RequestHead = net::RequestHead;

inline constexpr size_t kRequestHeadLimit = 8192;

// Peeks until the head is complete; nothing is consumed. While it waits the
// connection is one of `waiters` (when given), and gives up its wait when
// pushed out of them by newer ones.
boost::asio::awaitable<std::expected<RequestHead, EngineError>> read_request_head(ConnSocket& sock,
                                                                                   const ServeTimings& t,
                                                                                   HeadWaiters* waiters = nullptr);

// One accepted stream: reads the head and routes it. The socket's executor
// must be a strand of its own.
boost::asio::awaitable<void> conn_task(ConnSocket sock, std::string transport, std::shared_ptr<ServerState> state);

// Consumes the peeked head, writes one JSON answer and shuts the write
// half down. Errors are swallowed.
boost::asio::awaitable<void> respond_plain(ConnSocket& sock, size_t head_len, uint16_t status, std::string body);

}  // namespace quorrin::server
