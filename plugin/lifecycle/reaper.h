// The idle reaper: a pass over every agent of the document that lets go of
// the harness sessions of agents idle past a threshold. A chat agent's
// engine releases its session; a terminal agent's `claude` below its pane is
// ended (TERM, then KILL) and its tmux session goes. Busy, waiting, on-screen,
// remote and contended agents are never touched; the record and the clone
// always stay.
//
// The reaper (`reaper.cpp`): three threads counted among the state's
// background threads (start-up pass after the focus wait, every six hours,
// the `QUORRIN_REAP_SWEEP_SECS` loop). Chat agents are released through their
// engine; agents whose `uiMode` is "terminal" are judged by their tmux
// session and have the `claude` below their pane ended (TERM, then KILL),
// their session killed and their split ratio evicted by agent id.
// `QUORRIN_TEST_REAP_KILL_WAIT_MS` shortens the kill wait in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

struct ThreadSeam;

// Waits that are long in production; tests set them short.
struct ReaperTimings {
  std::chrono::milliseconds release_wait{15000};
  std::chrono::milliseconds kill_poll{250};
  std::chrono::milliseconds kill_wait{15000};
  std::chrono::milliseconds focus_wait{15000};
  std::chrono::seconds periodic{21600};
};
ReaperTimings& reaper_timings();

// QUORRIN_REAP as read: off for "false" in any case or exactly "0".
bool reap_enabled(const std::optional<std::string>& value);
// QUORRIN_REAP_IDLE_SECS as read: the threshold, or none when the text is
// not a positive decimal (the caller warns and uses 86400).
std::optional<uint64_t> reap_idle_secs_parse(std::string_view text);
inline constexpr uint64_t kReapIdleDefault = 86400;

enum class ReapSurface : uint8_t { Chat, Terminal };

struct ReapRecord {
  std::optional<int64_t> activity;
  std::string agent_id;
  std::string state;  // "busy", "attention" or empty
  int64_t fallback = 0;
  ReapSurface surface = ReapSurface::Chat;
  bool session = false;
  bool remote = false;
  bool background = false;
  bool on_screen = false;
};

// The recheck before a reap: the skip word, or none.
std::optional<std::string> reap_recheck_reason(bool had_activity, int64_t snapshot_activity, const ReapRecord& fresh,
                                               int64_t now, uint64_t threshold);

// One pass on the calling thread.
void reaper_run_pass(AppState& st);

// The reaper's threads: the start-up pass (after the page reported its
// focused agent, or the wait ran out), the periodic pass, and the extra
// loop when `sweep_secs` is set. Each leaves when the state stops.
void reaper_threads_start(AppState& st, ThreadSeam& seam, std::optional<uint64_t> sweep_secs);
// The three bodies, each leaving when the state stops: the start-up pass
// after the page's first focus report (or the focus wait); a pass every
// `secs` seconds; a pass then the GC eviction every periodic wait.
void reaper_first_pass(AppState& st);
void reaper_sweep_loop(AppState& st, uint64_t secs);
void reaper_gc_loop(AppState& st);

// Drops the agent's remembered split ratio (kept by agent id).
void tmux_evict_split_ratio(AppState& st, std::string_view agent_id);

}  // namespace quorrin::agents
