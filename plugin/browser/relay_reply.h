// The answer to a browser tool call an engine relayed: a one-shot sender,
// made for one call with the agent's id and the link of the engine that
// relayed it, and invoked once with the finished `browserResult`. A send
// that fails (the engine went away) writes one engine-style WARN line,
// "tillerd.browser_result_failed", and is not retried; a reply dropped
// unused sends nothing.
#pragma once

#include <memory>
#include <string>

#include "engine/protocol/client_msg.h"
#include "plugin/engine_link/client.h"

namespace quorrin::agents::browser {

class BrowserRelayReply {
 public:
  BrowserRelayReply(std::string agent_id, std::shared_ptr<engine_link::EngineClient> link)
      : agent_id_(std::move(agent_id)), link_(std::move(link)) {}
  BrowserRelayReply(BrowserRelayReply&&) = default;
  BrowserRelayReply& operator=(BrowserRelayReply&&) = default;
  BrowserRelayReply(const BrowserRelayReply&) = delete;
  BrowserRelayReply& operator=(const BrowserRelayReply&) = delete;

  // Sends once; later calls do nothing.
  void operator()(const protocol::ClientMsg& msg);

 private:
  std::string agent_id_;
  std::shared_ptr<engine_link::EngineClient> link_;
};

}  // namespace quorrin::agents::browser
