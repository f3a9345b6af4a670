// The dispatcher: the one entry through which every envelope of a greeted
// connection is served. The connection loop awaits each dispatch before it
// takes the next envelope, so the requests of one connection are handled
// one at a time in arrival order; work that must outlive a request runs in
// tasks that hold a `ConnHandle` and answer on it themselves.
//
// It serves hello, ping, uploads and the store requests itself; the agent
// lifecycle (spawn, subscribe, release, hydrate) goes to
// agent_lifecycle, and the requests a live child's adapter writes to go to
// agent_requests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/protocol/client_msg.h"
#include "engine/server/network/connection.h"
#include "engine/server/network/fanout.h"

namespace quorrin::server {

// An announced upload waiting for its binary frame.
struct PendingUpload {
  std::string agent_id;
  std::optional<std::string> upload_id;
  std::string filename;
  uint64_t len = 0;
};

// The state of one connection that its dispatches share. Owned by the
// connection loop and touched only by it (and the dispatches it awaits).
struct ConnSession {
  std::shared_ptr<ServerState> state;
  ConnHandle conn;
  bool hello_done = false;
  std::optional<PendingUpload> pending_upload;
  SubscriptionTable subscriptions;
};

boost::asio::awaitable<void> dispatch_client_message(ConnSession& session, protocol::ClientEnvelope env);

// The binary frame that carries an announced upload.
boost::asio::awaitable<void> upload_frame(ConnSession& session, std::string bytes);

inline constexpr std::string_view kNoAgentIdMessage = "message requires an agentId";
inline constexpr std::string_view kNoChildMessage = "no live claude child for this agent";

}  // namespace quorrin::server
