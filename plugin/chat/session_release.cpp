#include "plugin/chat/session_release.h"

#include "kit/log.h"
#include "plugin/engine_link/subscriptions.h"

namespace quorrin::agents::chat {

namespace el = engine_link;

namespace {

bool release_known(const el::EngineClient& c, std::string_view agent) {
  return el::engine_link_has_agent(c, agent) || el::engine_link_find_peer_owner(c, agent) != nullptr;
}

}  // namespace

void chat_session_release(el::EngineClient& c, std::string_view agent_id, std::chrono::steady_clock::duration wait) {
  if (!release_known(c, agent_id)) return;
  // Another instance may be driving the agent on a shared engine: its
  // child is not this instance's to stop.
  if (c.shared_engine.load()) {
    kit::info("gui.release_on_refusal").kv("agent", agent_id).kv("outcome", "skipped").kv("reason", "sharedEngine");
    return;
  }
  // The page stops following it on every engine that may still stream it.
  for (auto& r : c.retiring_clients.copy()) el::engine_link_agent_unsubscribe(*r, agent_id);
  el::engine_link_agent_unsubscribe(c, agent_id);
  el::ReleaseOutcome o = el::ReleaseOutcome::NotRunning;
  if (release_known(c, agent_id)) {
    (void)el::engine_link_agent_request(c, agent_id, protocol::client::Interrupt{true});
    o = el::engine_link_agent_release(c, agent_id, wait);
    kit::info("gui.release_on_close").kv("agent", agent_id).kv("outcome", el::release_outcome_word(o));
  }
  kit::info("gui.release_on_refusal").kv("agent", agent_id).kv("outcome", el::release_outcome_word(o));
}

el::ReleaseOutcome chat_session_release_wait(el::EngineClient& c, std::string_view agent_id,
                                            std::chrono::steady_clock::duration wait) {
  if (!release_known(c, agent_id)) return el::ReleaseOutcome::NotRunning;
  (void)el::engine_link_agent_request(c, agent_id, protocol::client::Interrupt{false});
  return el::engine_link_agent_release(c, agent_id, wait);
}

}  // namespace quorrin::agents::chat
