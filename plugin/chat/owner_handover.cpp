#include "plugin/chat/owner_handover.h"

#include <cstdio>

#include "plugin/agent_place/chat_host.h"
#include "plugin/kernel/app_state.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/subscriptions.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents::chat {

namespace el = engine_link;

std::optional<Failure> agent_owner_hand_over(AppState& st, const el::ClientRef& link, std::string_view agent_id,
                                             const protocol::client::Spawn& spawn, std::optional<bool> bypass) {
  if (link && link->shared_engine.load() && !el::engine_link_find_peer_owner(*link, agent_id) &&
      !el::engine_link_find_retiring_owner(*link, agent_id)) {
    // An entry some operation still holds keeps its file.
    auto leases = st.get<PlaceState>().owner_leases.lock();
    auto it = leases->find(std::string(agent_id));
    if (it != leases->end() && it->second.holds == 0 && it->second.holds_file()) {
      it->second.replace_file(-1);  // unlocked and closed; the entry stays
      std::fprintf(stderr, "[vuvudazid] INFO agent.owner handed agent=%.*s to=engine\n", int(agent_id.size()),
                   agent_id.data());
    }
  }
  // The engines stop streaming the agent's old child to this app before the
  // spawn: the spawning connection subscribes again and follows the new one
  // from its start, so its session and `spawned` come once, and the page's
  // own follow count keeps them forwarded.
  if (link) el::engine_link_engine_subscriptions_drop(*link, agent_id);
  return agent_owner_hand_over_send(link, agent_id, spawn, bypass);
}

std::optional<Failure> agent_owner_hand_over_send(const el::ClientRef& link, std::string_view agent_id,
                                                  const protocol::client::Spawn& spawn, std::optional<bool> bypass) {
  if (!link) return Failure("tillerd not connected");
  el::ClientRef to = el::engine_link_find_peer_owner(*link, agent_id);
  if (!to) to = el::engine_link_find_retiring_owner(*link, agent_id);
  if (!to) to = link;
  // The connection the spawn goes out on follows the agent from the child's
  // first output: an engine streams a new child to a spawner that subscribed
  // to the agent before the spawn. Sent or not, a reconnect subscribes it
  // again.
  el::engine_link_engine_subscribe(*to, agent_id);
  // The pending mark goes again when the send fails.
  auto err = el::engine_link_spawn_send(*to, agent_id, spawn, bypass);
  if (err) return link_failure_shown(*err);
  return std::nullopt;
}

}  // namespace quorrin::agents::chat
