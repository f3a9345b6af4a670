// A chat agent's permission mode change: checked against its harness,
// stored, then told to the running child or applied by starting the child
// again (Claude Code's bypass posture exists only from the launch on).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/agent_place/chat_host.h"

namespace quorrin::agents::chat {

// Settles an agent's child for a permission change: "released" once the
// engine confirms it is gone, else the outcome word ("peerHeld",
// "sendFailed", "timeout", "notCapable").
std::string chat_permission_retire(engine_link::EngineClient& link, const std::string& agent_id);
// Spawns the agent again after such a release, with its
// "gui.relaunch_respawn ... reason=permission" line; the spawn's failure.
std::optional<Failure> chat_permission_respawn(AppState& st, const std::string& project_id, const std::string& agent_id,
                                              std::string_view reason = "permission");

// A send to a Claude Code agent whose child still runs with permissions
// bypassed (or in a posture the engine never confirmed) while its mode no
// longer allows it: the child is retired and spawned again before the
// turn goes. "permissionChangePending" when the release is not confirmed,
// the spawn's failure when it fails.
std::optional<Failure> chat_send_permission_relaunch(AppState& st, engine_link::EngineClient& link,
                                                     const vz::Agent& agent, const std::string& project_id);

// Whether a Claude Code stderr line is its refusal of bypass (it refuses
// it to a process running as root).
bool chat_bypass_refusal_line(std::string_view text);
// The CLI refused bypass: the agent's stored mode goes back to the one it
// was switched from in this run (the harness's default when none is
// known), its bypass grant ends and the page is told the document changed.
// Nothing changes for an agent not stored in bypass.
void chat_bypass_refused(AppState& st, std::string_view agent_id);

std::expected<vz::Agent, Failure> chat_set_permission_mode_execute(AppState& st, const std::string& project_id,
                                                                  const std::string& agent_id, const std::string& mode);

}  // namespace quorrin::agents::chat
