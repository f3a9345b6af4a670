/*
 * Routes a workflow cancel, and the feature question that goes with it, to the same engine client,
 * as long as the agent's owner does not change between the two calls. supported() asks for the
 * agent named at construction, while served() and cancel() go by the id passed in.
 */
#include "plugin/harness/workflow_control.h"

#include <algorithm>

#include "plugin/engine_link/release.h"

namespace quorrin::harness {

namespace el = engine_link;

namespace {

// Held for the one call: a shared handle of the owner, or none for the link.
el::ClientRef answering_client(const el::EngineClient& link, std::string_view agent_id) {
  if (auto owner = el::engine_link_find_peer_owner(link, agent_id)) return owner;
  return el::engine_link_find_retiring_owner(link, agent_id);
}

}  // namespace

bool EngineLinkMuseWorkflowControl::supported() const {
  auto owner = answering_client(link_, agent_id_);
  // An empty handle stands for the link; owner stays in scope so its client outlives the call.
  auto features = el::engine_link_features(owner ? *owner : link_);
  return std::find(features.begin(), features.end(), "museWorkflowControl") != features.end();
}

bool EngineLinkMuseWorkflowControl::served(std::string_view agent_id) const {
  return el::engine_link_agent_known(link_, agent_id) || el::engine_link_find_retiring_owner(link_, agent_id) != nullptr;
}

std::optional<std::string> EngineLinkMuseWorkflowControl::cancel(std::string_view agent_id, std::string run_id) const {
  auto owner = answering_client(link_, agent_id);
  return el::engine_link_workflow_cancel(owner ? *owner : link_, agent_id, std::move(run_id));
}

}  // namespace quorrin::harness
