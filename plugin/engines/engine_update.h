// Update now: outdated engines are replaced at once instead of when their
// agents fall idle. This PC's engine gets a plan ("retireNow" when it
// announces it, else "releaseAllThenKill": shutdownWhenIdle, an interrupt
// for every open turn and a release of every agent), and a thread watches
// its /health until it has gone, ending its tmux session when it outstays
// its time; every outdated SSH host engine gets "retireNow" or
// "releaseAll", and a thread per host waits until its link is ready with a
// current engine. The connector then brings the shipped build up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/readiness.h"
#include "plugin/engine_link/services.h"

namespace quorrin::agents {

struct UpdateTimings {
  std::chrono::milliseconds release_all_wait{15000}, retire_now_wait{25000};
  std::chrono::milliseconds kill_grace{3000};
  std::chrono::milliseconds remote_wait{120000}, remote_poll{500};
  std::chrono::milliseconds child_leave_wait{10000};
};

// What the old engine said of itself just before it was asked to go.
struct EngineHealthBaseline {
  bool answered = false;
  std::optional<uint64_t> uptime_seconds;
  std::optional<std::string> build_id;
  std::chrono::steady_clock::time_point read_at{};
};
EngineHealthBaseline engine_health_baseline(uint16_t port);

// Ends the old engine's session; true when that was done.
using SessionKill = std::function<bool(uint16_t port)>;
// "qr-eng-<port>" on the app's own tmux server in the distribution, where
// the engine launch starts it.
bool engine_update_session_kill(uint16_t port);

struct LocalRetireWait {
  uint16_t port = 0;
  std::string plan;  // "releaseAllThenKill" or "retireNow"
  EngineHealthBaseline baseline;
  engine_link::ClientRef target;  // the client that was connected to the old engine
  bool target_is_child = false;
};
// The body of "vuvudazid-tillerd-update-now": "retired", "killed" or "failed".
std::string engine_update_local_wait(engine_link::LinkServices& svc, engine_link::EngineClient& c,
                                     const LocalRetireWait& w, const UpdateTimings& t, const SessionKill& kill);
// The body of "vuvudazid-tillerd-update-now-remote": "retired" or "failed".
std::string engine_update_remote_wait(engine_link::LinkServices& svc, engine_link::EngineClient& c,
                                      const UpdateTimings& t);

// Success, or this PC's refusal "notConnected". The waits run on threads
// of their own, which share the services and the links with the app.
// `then` (the continue worker's start) runs once the engines have been
// asked, unless nothing was: this PC refused and no host outdated.
// `local_agents` (the document's agents of this PC) are released by an
// older engine's plan when no /ready answer names its children.
std::expected<void, std::string> engine_update_run(std::shared_ptr<engine_link::LinkServices> svc,
                                                   engine_link::ClientRef c, UpdateTimings t = {},
                                                   SessionKill kill = engine_update_session_kill,
                                                   const std::function<void()>& then = {},
                                                   const std::vector<std::string>& local_agents = {});

}  // namespace quorrin::agents
