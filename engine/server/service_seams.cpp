/*
 * Hydration sends one reply with the caller's session id and an empty record list; the relay adds
 * no environment variables.
 */
#include "engine/server/service_seams.h"

#include "engine/server/out_queue.h"

namespace quorrin::server {

std::map<std::string, std::string> browser_relay_extra_env(ServerState&, const std::string&) { return {}; }

asio::awaitable<void> history_hydrate(ConnHandle conn, std::string agent_id, std::optional<std::string> session_id) {
  protocol::server::Hydrated h;
  h.session_id = std::move(session_id);
  h.records.items = std::vector<std::string>{};
  protocol::ServerMsg msg = std::move(h);
  // The message lives in the coroutine frame, so it outlasts a suspended send.
  co_await conn_send_msg(*conn, agent_id, msg);
}

}  // namespace quorrin::server
