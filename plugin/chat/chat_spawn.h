// A chat agent's spawn: the admission, the preparation under the agent's
// locks and launch guard, and the spawn itself (held by an older engine,
// working folder, resume, the launch plan of its harness, the engine's
// `spawn` and the settings the running harness is told afterwards).
//
// Chat spawns of host agents (`chat_spawn_prepare`): the host counts as ready
// once its link is (`chat_host_link_refusal`, within the spawn's engine budget);
// the agent's clone on the host comes from the seed batch of the terminal
// attach (`chat_host_clone_prepare`), and its harness is the host record's
// path for it.
//
// A spawn is admission (newer schema, read-only store, the agent once more,
// then the readiness checks of `readiness`: `thisPcNotSetUp` for an agent of
// this PC that is not bare while the engine link is down and `wsl.exe` lists
// no app distribution, logged "this_pc.not_set_up ... surface=spawn";
// `unknownAgentKind`, `harnessTerminalUnsupported`, `bareIsLocalOnly`,
// `remoteHostNotReady` unless `chat_spawn_host_refusal` finds none (a host record with
// `remoteBaseRoot`, reachable, `uname -s -m` Linux on x86_64/amd64 or
// aarch64/arm64, and an engine shipped for it beside the app); Codex and Rere
// Doru installed and signed in per this PC's harness status source (inside
// the distribution by `command -v` once it exists, else this process's PATH;
// "claude_cli.local_side side=thisPc|notSetUp") and again per the host
// record's recorded paths and flags; `harnessNotInstalled` /
// `harnessLoginRequired` after their own line; then the Rere Doru profile),
// then the preparation under the lifecycle lock (shared), the launch guard
// and the session lock (refusals `unknownAgentKind`,
// `harnessTerminalUnsupported`, `bareIsLocalOnly`, `remoteHostNotReady`, each
// logged once), then the spawn: a bare agent's terminal taken over, held by a
// retiring engine (`heldByPeer`), the owner lease claimed for this instance
// (`ownershipUnavailable`; held by another instance: this instance's session
// of the agent released, then `agentOwnedElsewhere[:holder]`), the cleanup
// gate (a lease this spawn took is given back), working folder, engine link,
// resume of the stored session, the engine-ready wait (30 s, 50 ms polls,
// `ChatTimings`), an engine whose announced features lack the harness's wire
// (`codexAppServer`, `museMsp`) refusing `harnessDaemonTooOld` /
// `museDaemonTooOld`, the launch plan from the harness descriptor
// (`plugin/harness`), the browser relay when the engine announced
// "browserRelay" (`browser_relay_availability`), the harness checked once
// more where it runs with its first word replaced by the path found there
// (the distribution's `command -v`, a host's recorded path; none without the
// distribution), for Codex in its autonomous posture on a host the writable
// roots taken from the host (`chat_codex_common_dir_remote`: `git -C
// '<clone>' rev-parse --path-format=absolute --git-common-dir` over the
// host's transport, 60 s, the first line when absolute; without it
// "codex.git_dir_unresolved" and the launch's roots stay), a bare Claude Code
// agent's `CLAUDE_CONFIG_DIR` (`bare_config`: `<app
// config>/apps/agents/bare-claude`, whose `projects` is a link to the user's
// `~/.claude/projects`, so the agent's earlier sessions, the hydrate and the
// history stay where they were; a real folder there is kept; bare Codex
// agents keep the user's `CODEX_HOME` until a sign-in of the bare Codex
// folder exists), the engine's `spawn`, then the settings the child is told
// (a Claude Code child its permission mode when it is not the standard one,
// read from the record after the launch so a mode picked while the start was
// prepared reaches it; a Codex child its posture as `permission_payload`
// gives it with the wire's writable roots; the model of a resumed session,
// except a borrowed terminal agent on a host whose model the user has not
// chosen in this run, "reason=remote-borrowed").
//
// The first send binds the run target (`chat_target_bind`,
// "gui.target_bound"); a failed first delivery unbinds it with "sendFailed"
// (`chat_target_unbind`).
//
// A chat spawn is refused (`cleanupInProgress`, logged `reason=threadGone`)
// while a cleanup marker covers the agent's project. A bare agent's terminal
// session on this PC is taken over first: read from the hook marks through
// `tmux_show_claude_state` (`@quorrin_claude_state`,
// `@quorrin_claude_bg_running`), busy, attention or background work refuse
// `tuiStillRunning`; idle, the lease is claimed and the session killed. A
// host agent's terminal session on its host's tmux server is taken over the
// same way ("gui.takeover ... remote=true"), after the spawn's own claim and
// before its clone is prepared there; a host that resolves to no transport
// refuses `remoteHostNotReady`.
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
#include "plugin/harness/descriptor.h"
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
  // The engine announced "browserRelay" (else `relay_reason` says why not).
  bool browser_relay = false;
  std::string relay_reason{};
  // Claude Code's settings file, handed over with "--settings".
  std::optional<std::filesystem::path> hook_settings{};
  // The port of the app's own browser MCP listener when it is up, and the
  // folder a Claude Code agent's MCP configuration file goes in.
  std::optional<uint16_t> app_mcp_port{};
  std::optional<std::filesystem::path> mcp_config_dir{};
  // The page's theme, which the harness's session environment names.
  bool dark = false;
};
// The plan of the agent's harness: `notAvailable` for a harness whose
// launch this build does not carry. The browser tools reach the harness
// through the engine's relay when the engine has one and the harness can
// use it; a harness on this PC that cannot (Codex), or a bare agent's when
// the engine has none, reaches the app's own listener: a fresh token in
// its environment, the listener's URL in its MCP configuration (Codex's
// `-c mcp_servers...` words, or Claude Code's "--mcp-config" file holding
// only the token's variable name). "browser.relay.wired agent= via=".
std::expected<LaunchPlan, std::string> build_launch_plan(const PlanInput& in);
// The browser tools' part of the plan (called by build_launch_plan).
std::expected<void, std::string> browser_tools_wire(const PlanInput& in, const harness::HarnessDescriptor& d,
                                                    const std::string& mode, LaunchPlan& plan);

// The engine's spawn message of a plan. The session to resume goes only to
// a harness that does not resume by its own arguments (Claude Code's plan
// says "--resume" itself).
protocol::client::Spawn chat_spawn_request(const LaunchPlan& plan, const harness::HarnessDescriptor& d);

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
// Where the harness runs: the agent's clone made or brought forward (on a
// host by its seed batch; on this PC by `this_pc_chat_prepare` in the
// distribution, or here when the app has none, a bare agent's here too),
// then its folder checked. `ctx` takes the clone and the stored slot;
// `hooks`, when given, the hook settings of the distribution's or the
// host's preparation.
std::expected<std::filesystem::path, Failure> chat_spawn_workdir(AppState& st, const std::string& project_id,
                                                                const std::string& agent_id, ChatAgentContext& ctx,
                                                                std::optional<std::filesystem::path>* hooks = nullptr);
std::expected<el::ChatSpawnResult, Failure> chat_spawn_or_takeover(AppState& st, const std::string& project_id,
                                                                 const std::string& agent_id, ChatAgentContext ctx);

}  // namespace quorrin::agents::chat
