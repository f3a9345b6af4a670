// The WebSocket session of one admitted connection: after the HTTP entry
// (http_entry.h) has answered the upgrade, the engine frames the messages
// itself (base/net/ws_frame.h). The socket reader checks the peer's frames and
// answers its pings through the out-queue; the writer sends every queued
// frame in one write; the loop dispatches the peer's messages (dispatch.h)
// and ends the connection with its closing frame.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "engine/server/network/http_entry.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {

// Runs the session until the connection ends.
boost::asio::awaitable<void> ws_session_run(std::shared_ptr<ServerState> state, ConnSocket sock);

}  // namespace quorrin::server
