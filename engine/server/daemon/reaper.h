// The reaper: the engine's housekeeping task. Every pass (a minute in
// production) it retries child releases that never confirmed, gives back
// owner claims whose agents are gone, keeps the children ledger in step and
// retries the orphans it retained, drops agents whose harness has died,
// reaps harnesses whose working folder has gone, and decides whether the
// engine itself has been abandoned, in which case it stops the children
// and retires.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/registry/registry.h"

namespace quorrin::server {

struct ServerState;

inline constexpr uint64_t kDefaultAbandonSecs = 1800;

// QUORRIN_TILLERD_ABANDON_SECS (at least 1); 1800 when unset, and when
// malformed with WARN tillerd.abandon_grace_malformed.
uint64_t reaper_abandon_grace();

struct AbandonCheck {
  std::chrono::steady_clock::duration grace{};
  std::optional<std::chrono::steady_clock::duration> idle;  // none while a client is connected
  uint64_t open_connections = 0;
  bool any_busy = false;
  bool executable_present = true;
  std::optional<std::string> flavor;
  std::optional<std::string> role;
};
// None, "binaryGone" or "abandoned".
std::optional<std::string_view> reaper_abandon_reason(const AbandonCheck& c);

// How long the engine has been without a client: since the last one left,
// or since the start when none ever came; none while one is connected.
std::optional<std::chrono::steady_clock::duration> engine_idle_for(const ServerState& state);

// Stops a child nobody can use any more, harder than a release (SIGTERM,
// then SIGKILL), takes the agent out of the registry (held as releasing
// when it survived) and sweeps what the child left behind.
boost::asio::awaitable<void> child_reap(std::string reason, std::shared_ptr<ServerState> state,
                                        registry::AgentRef agent);

// Starts the reaper on the runtime; resolves once it logged its start.
boost::asio::awaitable<void> reaper_start(std::shared_ptr<ServerState> state);

}  // namespace quorrin::server
