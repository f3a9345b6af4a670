// Holds and the release of tab webviews. An agent holds the tab it works in
// (`held` on every live copy); the hold ends by the agent's release, its
// turn's end, the user's take-over, the tab's webview closing
// ("viewClosed") or the agent's close ("agentClosed"), and every end stamps
// `holdChangedAt` (monotonic), from which the idle sweeper counts the
// off-screen tab's idle minute.
//
// A tab that leaves its holder is detained or closed
// (`browser_tab_detain_or_close`): kept live at zero size in `detained` when
// a download of its webview is in flight ("downloadInFlight"), or as a warm
// tab when warmth is allowed and its agent holds the MCP lease or the
// machine's memory load is under 90 % ("warm"); otherwise its webview
// closes. Warm tabs go again on warm eviction (per agent or for all, never
// the lease holder's) and at the capacity check, which runs when a lease is
// given back and whenever a tab takes the pane or the offscreen slot. The
// memory load is measured only when a decision needs it; each change of its
// level is logged.
//
// An agent closed ("agentClosed") loses its holds, its per-agent rows, its
// MCP tokens, its place on the MCP listener (the hook handed down) and its
// tabs.
//
// Turns: every tool call that passes the control check stamps the tab with
// the agent's turn count in `turn_holds`; a turn end raises the count and
// releases the held tabs stamped with the ended turn or earlier, so a tab
// acted on in the next turn stays held even when the release runs late.
//
// Every delay here is a `HoldTimings` value and the clock is the room's, so
// tests move time by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/browser/browser_state.h"
#include "plugin/browser/mcp_lease.h"

namespace quorrin::agents::browser {

struct HoldTimings {
  std::chrono::milliseconds idle_pass{30000};   // between two idle sweeps
  std::chrono::milliseconds idle_after{60000};  // an off-screen tab idle longer than this goes
};

// The machine's memory load as warm keeping reads it: normal below 80 %,
// warn from 80, critical from 90.
enum class MemoryPressure : uint8_t { normal = 1, warn = 2, critical = 3 };
MemoryPressure browser_memory_pressure_level(int load_percent);
std::string_view browser_memory_pressure_word(MemoryPressure p);

// An agent's browser closed for good ("agentClosed"): its MCP tokens go and
// it leaves the MCP listener (a room above this one), handed down by the
// composition root.
using AgentMcpLeave = void (*)(AppState& st, std::string_view agent_id);
void browser_agent_mcp_leave_set(AgentMcpLeave f);

// The hold side's own rows; reached as `state.get<BrowserHolds>()`.
struct BrowserHolds {
  McpLease lease;
  Poisonable<std::map<std::string, std::shared_ptr<std::mutex>>> agent_locks;
  HoldTimings timings;
  // The monotonic clock; a test sets its own before anything runs.
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  // The machine's memory load in percent, none when it cannot be read.
  std::function<std::optional<int>()> memory_load;
  // The level last measured (0: none yet); only a change is logged. The
  // app has one state, so this is the process's.
  std::atomic<uint8_t> memory_level{0};
};

// Runs `body` on a thread of that name counted among the state's threads, so
// the state outlives it; false when none could start.
bool browser_thread_start(AppState& st, const char* name, std::function<void()> body);

// ---- memory -------------------------------------------------------------------

// From /proc/meminfo (1 − MemAvailable / MemTotal); a test names a file
// holding the percent in QUORRIN_TEST_MEMORY_LOAD_FILE.
std::optional<int> browser_memory_load_read();
// Measures the load: true when it is under 90 % (warm tabs may be kept),
// false at critical or when it cannot be read. A level other than the last
// one is logged ("browser.memory_pressure level= source=globalMemoryStatus");
// an unreadable load logs nothing and leaves the last level alone.
bool browser_memory_pressure_check(AppState& st);

// ---- the lease and the agents' locks --------------------------------------------

bool browser_mcp_lease_held_by(AppState& st, std::string_view agent_id);
// Waits for its ticket, then holds the lease for the agent; a wait is
// logged ("browser.mcp.lease agent= waited_ms=") and its milliseconds given.
std::optional<uint64_t> browser_mcp_lease_take(AppState& st, std::string_view agent_id);
// Ends the agent's lease; then, under `view_lock`, the agent's warm tabs go
// when memory is short, and the warm capacity is checked.
void browser_mcp_lease_release(AppState& st, std::string_view agent_id);
// The agent's browser lock, made on first use.
std::shared_ptr<std::mutex> browser_agent_lock(AppState& st, std::string_view agent_id);

// ---- holds -------------------------------------------------------------------------

// "browser:hold" {agentId, tabId, held, message}; a failure is logged.
void browser_emit_hold(AppState& st, std::string_view agent_id, std::string_view tab_id, bool held,
                       const std::optional<std::string>& message);
// A tool call passed the control check on the tab: every live copy is held
// (a first hold logs and emits it), and the tab carries the agent's turn.
void browser_tab_hold_for_agent(AppState& st, std::string_view agent_id, std::string_view tab_id);
// Clears `held` on every copy, stamps `holdChangedAt`, clears the shield
// nonce and keeps or drops the note; a held copy's shield is closed.
// Whether a held copy was found.
bool browser_hold_release_record(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                 const std::optional<std::string>& note);
// Held tab ids of the agent: `shown`, `offscreen`, then `detained`.
std::vector<std::string> browser_held_tabs_of_agent(BrowserState& b, std::string_view agent_id);
// The tab's webview is about to close: a held tab's release is told
// ("viewClosed"); its note goes.
void browser_tab_view_closed(AppState& st, const BrowserTab& t);
// The turn numbered `ended` ended: releases the agent's holds stamped with
// it or earlier. The caller holds the agent's lock.
void browser_holds_release_for_turn(AppState& st, uint64_t ended, std::string_view agent_id);
// The engine reported the agent's turn end: counts it, and releases at once
// when the agent's lock is free, else on the thread "browser-turn-end".
void browser_turn_end(AppState& st, std::string_view agent_id);
// The engine reported the agent's turn start: on the thread
// "browser-turn-start", the user's take-overs of the agent's tabs end.
void browser_turn_start(AppState& st, std::string_view agent_id);
void browser_turn_start_body(AppState& st, std::string_view agent_id);

// ---- detain, close, unload ---------------------------------------------------------

// Closes the tab's webview and logs the outcome.
void browser_view_close(AppState& st, std::string_view agent_id, std::string_view tab_id);
// Warm tabs of the agent (of all when none) go, except the lease holder's.
void browser_warm_evict(AppState& st, std::string_view reason, const std::optional<std::string>& agent_id);
// Oldest warm tabs go until one is left that is not the lease holder's
// (none when the holder has one).
void browser_warm_cap_enforce(AppState& st);
// The agent's browser for a reason word: "agentClosed", "tabSwitch",
// "paneInactive" or any other (the common path). Takes `view_lock`.
void browser_agent_unload(AppState& st, std::string_view agent_id, std::string_view reason);
// The UI reloaded and shows no tab: the shown one goes ("frontendReloaded").
void browser_unload_orphan(AppState& st);

// ---- the idle sweeper --------------------------------------------------------------

// One pass: the off-screen tab goes when it is not held, not leased and its
// hold ended longer than `idle_after` ago. Takes `view_lock`.
void browser_agent_idle_pass(AppState& st);
// Starts the thread "browser-agent-idle" once per state.
void browser_agent_idle_sweeper_start(AppState& st);

}  // namespace quorrin::agents::browser
