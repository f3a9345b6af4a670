// The restart gate of this PC: are agents of this PC still working? Every
// engine link of this PC (its own engine, then the older ones that still
// serve agents) is read through the engine link's gate reading: the system's
// sources ask all their /ready at once, on the calling thread, and judge each
// answer against its link's table; sources without that one read (tests')
// probe each link, the first on the calling thread and each other on a
// thread of its own. Beside them the dedicated tmux server's windows (a
// source that is switched off answers at once with none, on the calling
// thread). A source that cannot be read counts as having no work and says so
// in a warning: the gate errs on the side of letting the session end. The
// links of SSH hosts are skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugin/engine_link/restart_gate_read.h"

namespace quorrin::agents {

struct AppState;

enum class RestartGateMode : uint8_t { query, watch };

// One window of the tmux server: its agent's state text and its count of
// background processes.
struct GateTmuxWindow {
  std::string state;
  uint32_t background = 0;
};
using GateTmuxResult = std::expected<std::vector<GateTmuxWindow>, std::string>;

// One engine link's answer: its agents, or "role=<role> reason=<cause>".
using EngineProbeResult = std::variant<std::vector<engine_link::GateAgentState>, std::string>;

struct RestartGateTally {
  std::vector<std::string> warnings;  // whole log lines
  uint64_t tmux_busy = 0, tmux_background = 0;
  uint64_t engine_busy = 0, engine_background = 0;
  bool engine_unreachable = true;
  uint64_t busy() const { return tmux_busy + engine_busy; }
  uint64_t background() const { return tmux_background + engine_background; }
};

inline constexpr std::chrono::milliseconds kGateProbeLimit{1500};
inline constexpr std::chrono::milliseconds kGateTmuxLimit{1500};
inline constexpr std::chrono::seconds kGateQueryLastSeen{60};

// The combining step; its warnings are not written yet.
RestartGateTally restart_gate_tally(const GateTmuxResult& tmux, const std::vector<EngineProbeResult>& engines);

// What the check reads; the defaults are the real sources.
struct RestartGateSources {
  std::function<GateTmuxResult(std::chrono::milliseconds)> tmux_read;
  std::function<std::expected<std::vector<engine_link::GateAgentState>, std::string>(
      const engine_link::RestartGateWatch&)>
      probe;
  // Every engine's /ready asked at once on the calling thread (its bodies,
  // none where an engine gave no whole answer), then each link judged from
  // its own; empty: each link's `probe` on a thread of its own.
  std::function<std::vector<std::optional<std::string>>(const std::vector<uint16_t>& ports,
                                                        std::chrono::milliseconds limit)>
      ready_many;
  // The tmux source is off in this system: its read answers at once, on the
  // calling thread. On, it gets the thread "shutdown-block-tmux".
  bool tmux_on = false;
  static RestartGateSources system();
};

// Blocking: every engine of this PC is asked at once, on the calling thread
// (a thread would have to be woken, which on a loaded machine costs more
// than the read); with a `probe` seam, each on a thread "restart-gate-ready"
// joined before the check returns. No state:
// the tally of no work with the engine unreachable, nothing logged.
RestartGateTally restart_gate_this_pc_check(AppState* st, RestartGateMode mode,
                                            const RestartGateSources& sources = RestartGateSources::system());

}  // namespace quorrin::agents
