// What other parts of the app ask of this PC's engines over plain HTTP: a
// refresh of the agents that peer engines run (after a spawn, a take-over or
// a thread that moved), and a wait until the engine on a port has gone or
// been replaced by another process or build (after asking it to retire).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/services.h"

namespace quorrin::engine_link {

struct EngineHealthBuild {
  std::optional<std::string> build_id;
  std::optional<uint64_t> uptime_seconds;
};
// GET "/health" on 127.0.0.1 and the port (1.5 s); none without an answer
// that reads as JSON.
std::optional<EngineHealthBuild> engine_health_build(uint16_t port);

// The engine as last seen: its uptime, read at `seen_at`, and its build id.
struct HealthExpectation {
  std::optional<uint64_t> uptime;
  std::optional<std::string> build_id;
  std::chrono::steady_clock::time_point seen_at{};
};
// True when the engine went away or was replaced; false when the deadline
// passed with the same engine still answering. Asks at least once.
bool engine_link_health_poll(uint16_t port, const std::optional<HealthExpectation>& expect,
                             std::chrono::steady_clock::time_point deadline);

// Brings the link's view of the other engines up to date before a spawn or
// a take-over: this PC's engine ports probed (an engine found there joins
// the peers), then every ready peer reconciled with the children its
// engine reports at its known port.
void engine_link_agent_refresh(LinkServices& svc, EngineClient& c);

// One budget for several waits on an engine link: each wait may use what
// the earlier ones left, never more. The clock is replaceable for tests.
struct EngineReadyBudget {
  std::chrono::steady_clock::duration spent{};
  std::chrono::steady_clock::duration budget{};
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};
// Waits (testing every 50 ms, once at least) until the link is ready or
// the budget is used up, and charges the time taken.
void engine_ready_wait_charged(EngineReadyBudget& b, const EngineClient& c);
bool engine_ready_within_budget(EngineReadyBudget& b, const EngineClient& c);

// QUORRIN_BROWSER_MCP_TOKEN of a spawned harness's environment, exactly
// that name.
std::optional<std::string> spawned_env_browser_token(const std::map<std::string, std::string>& env);

}  // namespace quorrin::engine_link
