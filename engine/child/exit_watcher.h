// The one task per child that collects its exit status. It waits on the
// child's process descriptor (or, where the kernel gives none, polls every
// 100 ms), sets `exited` under its lock at the moment it reaps, gives the
// output readers a bounded time to finish, clears `alive`, logs the exit,
// drops the permission requests nobody can answer any more, sends exactly
// one ChildExit event, raises `exit_watch`, and last sends ChildEventsEnd
// (after the adapter's exit hold, if it has one, is raised).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/child/cell.h"
#include "engine/child/child_events.h"
#include "engine/child/child_output.h"
#include "engine/child/child_state.h"
#include "engine/child/stdin_queue.h"
#include "engine/runtime/once_flag.h"
#include "engine/fleet/spawn.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::child {

struct ExitWatch {
  fleet::ProcHandle process;
  SharedCell<bool> exited;
  std::string agent_id;
  std::chrono::nanoseconds drain_timeout{};
  // Drained in this order ("stdout", then "stderr"), under one deadline.
  std::vector<std::pair<std::string, std::shared_ptr<TaskHandle>>> readers;
  EventSender events;
  std::shared_ptr<std::atomic<bool>> alive;
  runtime::OnceFlag exit_watch;
  std::shared_ptr<std::atomic<bool>> releasing;
  SharedCell<std::vector<PendingPermission>> pending_permissions;
  // The child's stdin, closed once the child has ended and its output is
  // read: the record may stay registered long after, its pipe need not.
  std::shared_ptr<StdinShared> stdin_shared;
  // Off only in tests: behave as if the kernel gave no process descriptor.
  bool listener = true;
  // Asked once `exit_watch` is raised: work of the adapter that must still
  // reach the agent's subscribers before the end of its events closes its hub.
  std::function<std::optional<runtime::OnceFlag>()> exit_hold;
};

// The longest the end of the events waits for an adapter's exit hold.
inline constexpr std::chrono::seconds kExitHoldLimit{60};

void child_exit_watcher_start(boost::asio::io_context& io, ExitWatch w);

// Exit code and signal of a raw wait status (neither for stop/continue reports).
struct DecodedStatus {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
};
DecodedStatus decode_wait_status(int status);

}  // namespace quorrin::child
