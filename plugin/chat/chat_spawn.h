// A chat agent's spawn: the admission, the preparation under the agent's
// locks and launch guard, and the spawn itself (held by an older engine,
// working folder, resume, the launch plan of its harness, the engine's
// `spawn` and the settings the running harness is told afterwards).
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/failure.h"
#include "engine/protocol/client_msg.h"
#include "plugin/engine_link/launch.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

// What the engine is asked to run for one launch.
struct LaunchPlan {
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> resume_session_id;
  protocol::WireSpawn wire;
  bool browser_relay = false;
  bool bare = false;
  bool bypass = false;  // the child runs without permission checks
};

struct PlanInput {
  const ChatAgentContext& ctx;
  std::string cwd;
  std::optional<std::string> resume;
  uint16_t port_base = 0;
  bool browser_relay = false;
  // Claude Code's hook settings file, handed over with "--settings".
  std::optional<std::filesystem::path> hook_settings{};
};
// The plan of the agent's harness: `notAvailable` for a harness whose
// launch this build does not carry.
std::expected<LaunchPlan, std::string> build_launch_plan(const PlanInput& in);

// min(5000 + 100 * slot, 65535).
uint16_t port_base_of(uint32_t slot);

// The first line of a host command's output (a trailing CR dropped) when it
// is an absolute path; none otherwise.
std::optional<std::string> first_line_absolute_path(std::string_view out);
// A Codex clone on a host: the repository's common git folder, asked there
// (the folder one quoted word of the script, 60 s); none when git cannot say.
std::optional<std::string> chat_codex_common_dir_remote(const transport::HostTransport& t, std::string_view folder);
// The autonomous posture's writable roots for a clone on a host: the common
// folder and the clone's ".agents" and ".codex"; without a common folder the
// list stays as it was, with a warning.
void chat_codex_roots_apply(protocol::CodexWireSpawn& w, const std::optional<std::string>& common, std::string_view agent_id);

// A spawn's refusal is a failure whose message is its word ("vuvudazidReadOnly",
// "agentOwnedElsewhere:<holder>", ...), or the text of what went wrong.
std::expected<el::ChatSpawnResult, Failure> chat_spawn_admit(AppState& st, const std::string& project_id,
                                                           const std::string& agent_id);
std::expected<el::ChatSpawnResult, Failure> chat_spawn_prepare(AppState& st, const std::string& project_id,
                                                             const std::string& agent_id);
std::expected<el::ChatSpawnResult, Failure> chat_spawn_or_takeover(AppState& st, const std::string& project_id,
                                                                 const std::string& agent_id, ChatAgentContext ctx);

}  // namespace quorrin::agents::chat
