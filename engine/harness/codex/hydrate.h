// The hydrate of a Codex agent through its live child: a "thread/read" of
// the whole thread with its turns, each turn served as one record. The
// answer is always one message: `hydrated` or the error "hydrateFailed"
// naming the step that failed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "engine/child/agent_child.h"
#include "engine/harness/codex/adapter.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::codex {

// `before_given`: the request asked for an older window, which a thread
// does not have. `limit` bounds the wait for the thread and the wait for
// the answer together.
boost::asio::awaitable<protocol::ServerMsg> codex_hydrate(std::shared_ptr<const child::AgentChild> c,
                                                          std::shared_ptr<CodexHarness> h, bool before_given,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quorrin::codex
