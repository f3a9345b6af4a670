// The session-end guard: when the operating system asks whether the user's
// session may end while agents of this PC still work, the main window says
// no, sets its shutdown block reason "Agents are still working", comes
// forward and asks the page ("agents://restart-requested" {busyAgent,
// backgroundProcess}); the block is lifted when the agents fall idle, when
// the user allows the restart (`restart_gate_reply`, which lets queries
// through for `Timings::user_allow`), or when a later query finds no work.
// Every query but an installer's also holds the kit's spawn gate; a watcher
// releases it once the session turns out to go on.
//
// Everything hangs off a procedure on the main window's native messages
// (`session_end_subclass_proc`, attached once by `session_end_install`), and
// runs on the main thread but the two watchers ("spawn-gate-resume",
// "shutdown-block-watch") and the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "plugin/kernel/dispatcher.h"
#include "plugin/restart_gate/this_pc.h"
#include "plugin/window/handle.h"

namespace quorrin::agents {

inline constexpr uint32_t kSessionEndSubclassId = 0x690005;
inline constexpr std::string_view kShutdownBlockReason = "Agents are still working";
inline constexpr std::string_view kRestartRequested = "agents://restart-requested";

struct SessionEndTimings {
  std::chrono::seconds user_allow{600};
  std::chrono::milliseconds resume_period{1000};
  std::chrono::milliseconds idle_period{2000};
};

struct SessionEndState {
  // Set once by the install; never freed.
  std::atomic<AppHandle*> app_handle{nullptr};
  std::atomic<platform::shell::Window*> main_hwnd{nullptr};
  std::atomic<bool> reason_set{false}, asked{false}, resume_watch_running{false}, idle_watch_running{false};
  std::mutex allowed_mu;
  std::optional<std::chrono::steady_clock::time_point> allowed_at;  // under allowed_mu
  SessionEndTimings timings;
  RestartGateSources sources = RestartGateSources::system();
};
SessionEndState& session_end_state();

platform::shell::SubclassProc session_end_subclass_proc();
// One query's answer: true lets the session end. Main thread.
bool session_end_guard(platform::shell::Window& w, int64_t lparam);
void shutdown_block_reason_clear(platform::shell::Window& w);
void shutdown_block_clear_on_main();
void shutdown_block_reply(bool allow);
// Attaches the guard to the main window once per process.
void session_end_install(const AppHandle& h);

// `restart_gate_reply` {allow}.
void restart_gate_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
