/*
 * Builds the ids of engine-originated requests and signals a child only while its exit is
 * uncollected. Both id forms draw on one counter, so a number used in one does not come up in the
 * other.
 */
#include "engine/child/agent_child.h"

#include <signal.h>

#include "base/log/log.h"

namespace quorrin::child {

std::string AgentChild::next_control_request_id() const {
  return "vuvudazid-" + std::to_string(pid) + "-" + std::to_string(next_request_number());
}

std::string AgentChild::next_wire_request_id() const { return "vuvudazid-" + std::to_string(next_request_number()); }

bool child_signal(const std::string& agent_id, uint32_t pid, Cell<bool>& exited, const SignalHook* hook, int32_t sig) {
  auto reaped = exited.lock();
  if (*reaped) {
    log::debug("tillerd.child_signal_skipped")
        .kv("agent", agent_id)
        .kv("pid", pid)
        .kv("sig", sig)
        .kv("reason", "reaped");
    return false;
  }
  // A hook returning false withholds the kill, yet the result stays true: false is kept for a
  // reaped child.
  if (hook && *hook && !(*hook)(pid, sig)) return true;
  // Still unreaped under the lock, so the pid cannot belong to another process.
  ::kill(static_cast<pid_t>(pid), sig);
  return true;
}

}  // namespace quorrin::child
