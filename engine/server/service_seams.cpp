#include "engine/server/service_seams.h"

#include "engine/server/out_queue.h"

namespace quorrin::server {

asio::awaitable<OwnerClaimOutcome> owner_claim_take(ServerState&, std::string) { co_return OwnerClaimOutcome{}; }

asio::awaitable<void> history_hydrate(ConnHandle conn, std::string agent_id, std::optional<std::string> session_id) {
  protocol::server::Hydrated h;
  h.session_id = std::move(session_id);
  h.records.items = std::vector<std::string>{};
  protocol::ServerMsg msg = std::move(h);
  co_await conn_send_msg(*conn, agent_id, msg);
}

}  // namespace quorrin::server
