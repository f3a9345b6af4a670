#include "plugin/browser/relay_reply.h"

#include "kit/log.h"
#include "plugin/engine_link/send.h"

namespace quorrin::agents::browser {

void BrowserRelayReply::operator()(const protocol::ClientMsg& msg) {
  auto link = std::move(link_);
  std::string agent = std::move(agent_id_);
  if (!link) return;
  // The line style stamps "tillerd." events with the UTC time, as the
  // engine's own lines are.
  if (auto err = engine_link::engine_link_send(*link, agent, msg))
    kit::warn("tillerd.browser_result_failed").kv("agent", agent).kv("err", err->chain());
}

}  // namespace quorrin::agents::browser
