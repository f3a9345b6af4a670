// Attach session preparation: where an agent's terminal harness runs and
// with which command line. What this build prepares: agents on this PC
// (through its distribution, bare ones too) run in their recorded clone
// or, without one, in the project folder itself; the dedicated tmux
// configuration is written into the distribution. Agents on an SSH host run
// in their own clone there, seeded from the project's base on the host; the
// configuration goes to the host's base root. A host agent whose session
// still lives is reattached without any preparation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

// The agent as the attach sees it, read under the document mutex.
struct SessionHost {
  std::string agent_id;
  std::string project_id;
  std::filesystem::path project_path;
  std::string session;  // "quorrin-<project id>-<agent id>"
  std::optional<transport::HostTarget> remote;
  // The port slot counts as stored: set, and not only reserved by a
  // preparation that never finished.
  bool launched_before = false;
  std::optional<uint32_t> port_slot;
  std::optional<std::filesystem::path> clone_path;
  bool bare = false;
  vuvudazid::HarnessKind kind = vuvudazid::HarnessKind::claude;
  std::string model, effort, permission_mode;
  std::optional<std::string> claude_session_id;
  std::string project_name, agent_label;
  std::vector<std::string> baseline_globs;
  bool managed_base = false;
  int64_t created_at = 0;
  // The clones of the project's other agents: not preserved first, then
  // preserved; newest first within each.
  std::vector<std::filesystem::path> sibling_clones;
};

std::vector<std::filesystem::path> project_sibling_agents(const std::vector<vuvudazid::Agent>& agents,
                                                          std::string_view agent_id);

// "agent not found", "host not found for remote agent", "vuvudazid mutex
// poisoned".
std::expected<SessionHost, std::string> agent_resolve_session_host(AppState& st, std::string_view agent_id);
// This PC's distribution, or the host's ssh target.
transport::HostTransport agent_transport_target(const SessionHost& h);

// The transport of the agent whose tmux session has that name; this PC's
// when it has no host or no agent has the name.
std::expected<transport::HostTransport, std::string> agent_resolve_pane_host(AppState& st, std::string_view session);

enum class SessionExists : uint8_t { Yes, No, Unknown };

struct PreparedSession {
  std::filesystem::path cwd;
  std::vector<std::string> argv;
  std::optional<std::string> remote_conf_path;
  uint16_t port_base = 0;
  bool isolated = false;
  bool in_place = false;
  SessionExists session_exists = SessionExists::Unknown;
  // The preparation was skipped because the host's session still lives.
  bool skipped_alive = false;
};

// The Claude Code hook script and settings for a launch on this PC, where
// its harness reads them: this PC's data folder for a bare agent, the
// support folder of the distribution's app root (`root`, or the one under
// the distribution's HOME) otherwise. The settings file's path.
std::expected<std::filesystem::path, std::string> this_pc_claude_hooks_ensure(AppState& st, bool bare,
                                                                               std::optional<std::string> root = std::nullopt);

// 5000 + 100 × slot, capped at 65535.
uint16_t port_base_for_slot(uint32_t slot);

std::expected<PreparedSession, std::string> agent_attach_prepare_session(AppState& st, const SessionHost& h);

// A host agent launched before whose tmux session still answers: the launch
// command alone, no preparation. None when it does not apply (this PC, no
// clone or stored slot, an unprovisioned or unreachable host, the session
// gone); an error only when the launch command cannot be built. The probe's
// time feeds the host's round-trip samples.
std::expected<std::optional<PreparedSession>, std::string> agent_attach_remote_fast_path(
    AppState& st, const SessionHost& h, const transport::HostTransport& t);

// The agent's 100 ports forwarded through its host's master, once: a second
// open while the first stands does nothing; a failed one is forgotten so
// the next attach tries again. Close cancels what was opened; invalidate
// forgets a forward that died with its master.
void agent_port_forward_open(AppState& st, const std::string& agent_id, const transport::HostTarget& target,
                             uint16_t port_base);
void agent_port_forward_close(AppState& st, const std::string& agent_id, const transport::HostTarget& target,
                              uint16_t port_base);
void agent_port_forward_invalidate(AppState& st, const std::string& agent_id);

}  // namespace quorrin::agents
