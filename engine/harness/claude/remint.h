// The remote-control bridge of a Claude child and its re-mint after a
// rename: a small state machine (the adapter's `remote_control` cell)
// that waits until the bridge exists, no turn runs and no step is in
// flight, then turns the bridge off and on again. Every step returns
// actions instead of acting: lines for the child's stdin, which the caller
// queues while it holds the state's lock, and events it logs afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/child/cell.h"
#include "engine/child/child_error.h"
#include "engine/child/child_state.h"
#include "engine/harness/claude/state.h"
#include "engine/child/stdin_queue.h"

namespace quorrin::claude {

struct ActionLine {
  std::string text;
};
struct LogEvent {
  std::string name;  // logged as "tillerd.child_" + name
  std::string text;
};
using ChildAction = std::variant<ActionLine, LogEvent>;

// Makes the engine's control request ids of one child: "vuvudazid-<pid>-<n>",
// n from the child's shared counter.
struct RequestMinter {
  uint32_t pid = 0;
  std::atomic<uint64_t>* counter = nullptr;
  std::string next() const;
};

void remint_try_start(RemoteControl& rc, const RequestMinter& mint, std::vector<ChildAction>& out);

// None when the id is not outstanding (not this machine's answer).
std::optional<std::vector<ChildAction>> remint_on_response(RemoteControl& rc, const std::string& response_id,
                                                           bool success, const std::optional<std::string>& bridge_id,
                                                           const RequestMinter& mint);

struct AppliedActions {
  std::vector<LogEvent> events;
  std::optional<child::ChildError> refused;  // the lines could not be queued
};

// Queues the lines, in order, as one unbounded batch; returns the events.
AppliedActions child_apply_actions(child::StdinQueue& stdin_queue, std::vector<ChildAction> actions);

// The end of a turn: clears the turn clock and the live-turn mark and
// starts a waiting re-mint when it can.
AppliedActions child_turn_end_remint(child::Cell<RemoteControl>& remote_control,
                                     child::Cell<std::optional<uint64_t>>& turn_clock,
                                     child::StdinQueue& stdin_queue, const RequestMinter& mint);

// INFO tillerd.child_<name> agent=… pid=… <text>, one line per event.
void child_log_events(const std::string& agent_id, uint32_t pid, const std::vector<LogEvent>& events);

}  // namespace quorrin::claude
