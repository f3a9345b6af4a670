#include "plugin/chat/owner_ops.h"

#include <cstdio>
#include <cstdlib>

#include "plugin/agent_place/owner_lease.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/session_release.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents::chat {

namespace el = engine_link;

std::expected<bool, std::string> AppOwnerOps::owner_claim(std::string_view agent_id) {
  const bool held_before = agent_owner_lease_held(st_, agent_id);
  auto claim = agent_owner_claim(st_, agent_owners_dir(st_), agent_id, ClaimMode::Hold);
  switch (claim.kind) {
    case ClaimOutcome::Kind::Held:
      return held_before;
    case ClaimOutcome::Kind::Unavailable:
      return std::unexpected(std::string("ownershipUnavailable"));
    case ClaimOutcome::Kind::Refused:
      break;
  }
  // Another instance drives the agent: this one's session of it goes.
  if (link_) chat_session_release(*link_, agent_id, chat_timings().release_wait);
  return std::unexpected(claim.holder ? "agentOwnedElsewhere:" + *claim.holder : std::string("agentOwnedElsewhere"));
}

bool AppOwnerOps::owner_release(std::string_view agent_id) {
  if (!agent_owner_lease_remove(st_, agent_id)) return false;
  std::fprintf(stderr, "[vuvudazid] INFO agent.owner released agent=%.*s reason=refused\n", int(agent_id.size()),
               agent_id.data());
  return true;
}

el::ReleaseOutcome AppOwnerOps::session_release_wait(std::string_view agent_id) {
  if (!link_) return el::ReleaseOutcome::NotRunning;
  if (el::engine_link_agent_known(*link_, agent_id))
    return chat_session_release_wait(*link_, agent_id, chat_timings().release_wait);
  return el::engine_link_agent_release_any(*link_, agent_id, chat_timings().release_wait);
}

std::expected<ThisPcHarnessHome, std::string> AppOwnerOps::harness_home() {
  return deploy::this_pc_harness_home(*st_.get<EnginesState>().removals);
}

void AppOwnerOps::log_line(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
}

}  // namespace quorrin::agents::chat
