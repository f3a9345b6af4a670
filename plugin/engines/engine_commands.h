// The UI commands about this PC's engine: its link status and update status
// (plain reads of what the engine link keeps), and the runtime probe of the
// engine behind it.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json/fields.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engine_link/client.h"

namespace quorrin::agents {

// What an engine update leaves for the agents it cuts off: asked before the
// engine is told to stop, it answers the follow-up to start once the update
// went through (none when no agent is to be told anything). The chat road
// hands it in through the composition root; empty: nothing follows.
using UpdateFollowUp = std::function<void(std::shared_ptr<AppState>)>;
using UpdateFollowUpPlan = std::function<UpdateFollowUp(AppState&)>;

void engine_commands_install(Dispatcher& d, UpdateFollowUpPlan follow_up = {});

// What the engine status probe found, as the page is given it.
struct EngineRuntimeStatus {
  std::string state;   // "running", "starting", "down"
  std::string keeper;  // "launchd", "tmux", "app", "task", "unsupported"
  std::optional<std::string> fallback_reason, keeper_mode;
  // "task" on a machine without Windows: the task is the PowerShell
  // stand-in's, which keeps the engine only while this machine stays up.
  bool keeper_standin = false;
  std::optional<uint64_t> build;
  std::optional<std::string> engine_id_short;
};
constexpr auto json_record(std::type_identity<EngineRuntimeStatus>) {
  using namespace json;
  using S = EngineRuntimeStatus;
  return record<S>("engine status", field("state", &S::state), field("keeper", &S::keeper),
                   field("fallbackReason", &S::fallback_reason, optional, omit_absent),
                   field("keeperMode", &S::keeper_mode, optional, omit_absent),
                   field("keeperStandin", &S::keeper_standin, defaulted, only_true),
                   field("build", &S::build, optional, omit_absent),
                   field("engineIdShort", &S::engine_id_short, optional, omit_absent));
}
boost::json::value engine_runtime_status_to_json(const EngineRuntimeStatus& s);
// The report from the link's status kind, the keeper outcome and the
// engine's /health body (none when it did not answer).
EngineRuntimeStatus engine_status_report_build(std::string_view status_kind, const deploy::KeeperOutcome& outcome,
                                               const std::optional<boost::json::value>& health);
// Probes this PC's engine at the client's port.
EngineRuntimeStatus engine_status_probe(const engine_link::EngineClient& c, deploy::DeployState& d,
                                        const deploy::Flavor& f);

}  // namespace quorrin::agents
