/*
 * Passes the rooms' port forward calls to the transport layer, together with the masters kept in
 * HostState, so opens, closes and repairs work on the same record of forwards. The repair is a
 * closure that reads port slots from the document and reopens forwards through those same masters.
 */
#include "plugin/hosts/host_masters.h"

#include <mutex>
#include <optional>

#include "plugin/hosts/host_state.h"
#include "plugin/transport/master.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

namespace vz = quorrin::vuvudazid;

void agent_port_forward_open(AppState& st, const std::string& agent_id, const transport::HostTarget& target,
                             uint16_t port_base) {
  transport::agent_port_forward_open(*st.get<HostState>().masters, agent_id, port_base, target);
}

void agent_port_forward_close(AppState& st, const std::string& agent_id, const transport::HostTarget& target,
                              uint16_t port_base) {
  transport::agent_port_forward_close(*st.get<HostState>().masters, agent_id, port_base, target);
}

void agent_port_forward_invalidate(AppState& st, const std::string& agent_id) {
  transport::agent_port_forward_invalidate(*st.get<HostState>().masters, agent_id);
}

std::function<void(const transport::HostTarget&)> host_master_repair(AppState& st) {
  auto masters = st.get<HostState>().masters;
  auto doc = st.vuvudazid;
  return [masters, doc](const transport::HostTarget& target) {
    transport::MasterRecoverHooks hooks;
    // The document's lock is held for the lookup alone, not while ssh runs: the slot is copied out
    // before it is released. An agent that has left the document meanwhile gives nullopt.
    hooks.agent_port_slot = [doc](const std::string& agent_id) -> std::optional<uint32_t> {
      std::lock_guard lk(doc->document.mutex);
      if (const auto* a = vz::agent_find(doc->document.doc, agent_id)) return a->port_slot;
      return std::nullopt;
    };
    hooks.port_forward_open = [masters](const std::string& id, uint16_t port, const transport::HostTarget& t) {
      transport::agent_port_forward_open(*masters, id, port, t);
    };
    transport::master_degraded_recover(*masters, target, hooks);
  };
}

}  // namespace quorrin::agents
