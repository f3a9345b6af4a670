// The UI commands about this PC's engine: its link status and update status
// (plain reads of what the engine link keeps), and the runtime probe of the
// engine behind it.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "plugin/kernel/dispatcher.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engine_link/client.h"

namespace quorrin::agents {

void engine_commands_install(Dispatcher& d);

// What the engine status probe found, as the page is given it.
struct EngineRuntimeStatus {
  std::string state;   // "running", "starting", "down"
  std::string keeper;  // "launchd", "tmux", "app", "task", "unsupported"
  std::optional<std::string> fallback_reason, keeper_mode;
  std::optional<uint64_t> build;
  std::optional<std::string> engine_id_short;
  std::optional<std::string> detail;  // "down": why, when the app knows
};
boost::json::value engine_runtime_status_to_json(const EngineRuntimeStatus& s);
// The report from the link's status kind, the keeper outcome and the
// engine's /health body (none when it did not answer).
EngineRuntimeStatus engine_status_report_build(std::string_view status_kind, const deploy::KeeperOutcome& outcome,
                                               const std::optional<boost::json::value>& health);
// Probes this PC's engine at the client's port.
EngineRuntimeStatus engine_status_probe(const engine_link::EngineClient& c, const deploy::Flavor& f);

}  // namespace quorrin::agents
