// The engine's record of one running harness process. The record itself
// never changes after the spawn; everything that changes while the child
// runs is a separately shared cell (atomic, or behind its own lock), and the
// tasks of the child hold clones of the cells they use. The cells here are
// the ones every harness has (session, models, pending prompts, the turn
// clock, the process's life); a harness's own cells live in its adapter
// (`harness`, see harness.h). The registry keeps one shared handle per
// agent id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/child/cell.h"
#include "engine/child/child_events.h"
#include "engine/child/child_state.h"
#include "engine/child/harness.h"
#include "engine/child/options.h"
#include "engine/child/stdin_queue.h"
#include "engine/runtime/once_flag.h"
#include "engine/fleet/proctree.h"

namespace quorrin::child {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;

struct AgentChild {
  WireKind wire = kDefaultWireKind;
  // The child's adapter; never null (a child nobody adapts has the default one).
  std::shared_ptr<Harness> harness;
  std::string agent_id;
  std::string cwd;
  std::filesystem::path cwd_path;
  std::optional<std::string> cli_version;
  ChildOptions options;
  uint32_t pid = 0;
  bool bypass_launch = false;
  bool resumed = false;  // the launch resumed a session
  // The spawn's effective environment overrides (the request's env plus what
  // the adapter added); the browser relay's extra entries are not kept here.
  EnvMap env;

  // Shared cells.
  SharedCell<std::optional<std::string>> session_id;
  SharedCell<std::vector<PendingPermission>> pending_permissions;
  SharedCell<std::vector<ModelChoice>> models;
  SharedFlag alive;       // cleared once the exit is seen and output drained
  runtime::OnceFlag exit_watch;   // raised once the exit is known, just after its event
  std::shared_ptr<StdinQueue> stdin_queue;
  EventSender events;
  SharedCounter request_counter;
  SharedFlag releasing;   // the engine itself is stopping the child
  SharedCounter last_output_ms;
  // When the running turn started; none between turns.
  SharedCell<std::optional<uint64_t>> turn_clock;
  // Set, under its lock, when the exit status is collected; every signal to
  // the child is sent under the same lock while it is still false.
  SharedCell<bool> exited;
  SharedCell<std::optional<std::vector<fleet::ProcRow>>> sweep_entries;
  // The sender label of the last user message routed to this child; the
  // browser relay drives for it when the child's own records name nobody.
  SharedCell<std::optional<std::string>> routed_sender = make_cell<std::optional<std::string>>();

  // The next number of an engine-originated request.
  uint64_t next_request_number() const { return request_counter->fetch_add(1); }
  std::string next_control_request_id() const;  // "vuvudazid-<pid>-<n>"
  std::string next_wire_request_id() const;     // "vuvudazid-<n>"
};

// Sends a signal to the child unless it has been reaped; the `exited` lock
// is held from the test through the hook and the kill. False when reaped
// (DEBUG tillerd.child_signal_skipped); true when sent or held back by the hook.
bool child_signal(const std::string& agent_id, uint32_t pid, Cell<bool>& exited, const SignalHook* hook, int32_t sig);
inline bool child_signal(const AgentChild& c, int32_t sig) {
  return child_signal(c.agent_id, c.pid, *c.exited, c.options.signal_hook.get(), sig);
}

}  // namespace quorrin::child
