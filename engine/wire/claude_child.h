// The Claude Code adapter of a child: its own per-child state (turn and
// auto-continue, background task tracker), attached to the child record
// as the record's wire state, and the handler of the child's stdout
// records. The handler keeps the record's cells up to date (session id,
// init record, models, pending permission prompts, turn marks, background
// tasks, workflows and shells, remote control), answers the engine's own
// control requests, and passes every other record on to the agent's hub.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "engine/child/agent_child.h"
#include "engine/child/child_spawn.h"
#include "engine/wire/auto_continue.h"
#include "engine/wire/claude_tasks.h"
#include "engine/wire/remint.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::wire {

struct ClaudeTimings {
  AutoContinueTimings auto_continue;
  // How long after a background task ended a fresh init record counts as
  // a turn the CLI started by itself.
  uint64_t self_start_window_ms = 30000;
};

// The request ids of the last answers the app gave this child, oldest
// first, so that one request is answered once.
class AnsweredControlResponses {
 public:
  static constexpr size_t kKept = 64;
  using Deliver = std::function<std::expected<void, child::ChildError>(const boost::json::value&)>;
  // True: delivered now. False: `id` was answered before; nothing delivered.
  std::expected<bool, child::ChildError> deliver_once(const std::string& id, const boost::json::value& payload,
                                                      const Deliver& deliver);

 private:
  std::mutex mu_;
  std::deque<std::string> ids_;
};

struct ClaudeWire : child::WireState {
  child::SharedCell<AutoContinueState> auto_continue;
  child::SharedCell<BackgroundTaskTracker> bg_task_tracker;
  AnsweredControlResponses answered;
  Publish publish;
  ClaudeTimings timings;
};

// The adapter state of a Claude child; null for any other child.
ClaudeWire* claude_wire(const child::AgentChild& c);

// Makes a spawn a Claude Code child: its wire state and its stdout handler.
// `publish` is where the adapter's messages for the agent go.
void claude_install_hooks(child::ChildHooks& hooks, boost::asio::io_context& io, Publish publish,
                          ClaudeTimings timings = {});

AutoContinueContext claude_auto_continue_context(const child::AgentChild& c, const ClaudeWire& w);
RequestMinter claude_minter(const child::AgentChild& c);

// Catch-up for a new subscriber of a Claude child: the auto-continue
// status, and the background task records.
std::optional<boost::json::value> auto_continue_replay_status(const child::AgentChild& c);
std::vector<boost::json::value> claude_task_replay(const child::AgentChild& c);
// The busy verdict's part (armed and going to send) and the status
// document's part (armed at all).
bool claude_auto_continue_pending(const child::AgentChild& c);
bool claude_auto_continue_armed(const child::AgentChild& c);

// child_turn_mark_started: starts the turn clock when no turn runs; true
// when this call started it.
bool child_turn_mark_started(child::Cell<child::RemoteControl>& remote_control,
                             child::Cell<std::optional<uint64_t>>& turn_clock, uint64_t now_ms);

// Removes the pending prompts the record settles; the number removed.
size_t child_pending_resolve(std::vector<child::PendingPermission>& pending, const boost::json::value& record);

}  // namespace quorrin::wire
