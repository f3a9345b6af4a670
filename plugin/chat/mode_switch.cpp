#include "plugin/chat/mode_switch.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "engine/harness/claude/history/hydrate.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/engines/state_poll.h"
#include "plugin/chat/claude_settings.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/transport/transport.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/release.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"
#include "plugin/harness/descriptor.h"

namespace quorrin::agents::chat {

namespace pc = protocol::client;
namespace stdfs = std::filesystem;

namespace {

// The recording frame of both switches: the edit on the document under its
// write gate, persisted, and the record as stored.
std::expected<vz::Agent, Failure> record(AppState& st, const std::string& project_id, const std::string& agent_id,
                                         const std::function<void(vz::Agent&)>& edit_fn) {
  auto stored = chat_project_agent_edit(st, project_id, agent_id, edit_fn);
  if (!stored) return std::unexpected(Failure(stored.error()));
  return *stored;
}

// Whether this PC's tmux server still has the agent's terminal session.
bool tmux_alive(const std::string& project_id, const std::string& agent_id) {
  platform::Command cmd = transport::transport_tmux_command(
      transport::Local{}, {"-L", std::string(kTmuxSocketName), "has-session", "-t", "=quorrin-" + project_id + "-" + agent_id});
  auto run = kit::subprocess_run(cmd, std::nullopt, {std::chrono::seconds(5), std::chrono::seconds(1), 4096, 4096, false, false});
  return run && run->exit_code == 0;
}

}  // namespace

std::expected<vz::Agent, Failure> chat_switch_to_terminal_run(AppState& st, const std::string& project_id,
                                                             const std::string& agent_id) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  std::optional<std::string> refusal;
  if (ctx->agent.ui_mode != vz::UiMode::gui) refusal = "notAGuiAgent";
  else if (ctx->agent.bare) refusal = "bareIsGuiOnly";
  // A harness that runs only on the chat surface has no terminal to go on
  // in: its child is left running.
  else if (harness::descriptor_for(ctx->agent.kind).chat_only()) refusal = "harnessTerminalUnsupported";
  if (refusal) {
    kit::warn("gui.switch_refused").kv("agent", agent_id).kv("reason", *refusal);
    return std::unexpected(Failure(*refusal));
  }
  auto link = engine_link_ensure_for_agent(st, project_id, agent_id);
  if (!link) return std::unexpected(Failure(link.error()));
  (void)el::engine_link_agent_request(**link, agent_id, pc::Interrupt{true});
  // 15 s in production.
  const auto wait = chat_timings().release_wait;
  el::ReleaseOutcome o = el::engine_link_agent_release(**link, agent_id, wait);
  if (o == el::ReleaseOutcome::Timeout)
    kit::warn("gui.switch_release_timeout")
        .kv("agent", agent_id)
        .kv("waited_s", std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  auto stored = record(st, project_id, agent_id, [](vz::Agent& a) { a.ui_mode = vz::UiMode::terminal; });
  if (!stored) return stored;
  if (st.link_services) st.link_services->notify_queue_push(agent_id, "");
  // The link forgets what it kept of the agent's chat: its turns, tasks,
  // shells, usage mark and the requests that waited for the user.
  ChatHost(st).pending_clear(**link, agent_id);
  (void)el::engine_link_activity_clear(**link, agent_id);
  kit::info("gui.switch_to_terminal")
      .kv("agent", agent_id)
      .kv("release", el::release_outcome_word(o))
      .kv("session", stored->claude_session_id ? "kept" : "none");
  return stored;
}

std::expected<vz::Agent, Failure> chat_reopen_as_gui_run(AppState& st, const std::string& project_id,
                                                         const std::string& agent_id) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  const vz::Agent& a = ctx->agent;
  if (a.host_id) return std::unexpected(Failure("notAGuiAgent"));
  // A terminal harness still running keeps the agent: the user stops it
  // first, so no turn of it is cut off by a switch.
  {
    const std::string session = "quorrin-" + project_id + "-" + agent_id;
    const bool in_wsl = tmux::tmux_has_session(transport::transport_this_pc_wsl(), session).value_or(false);
    if (in_wsl || tmux_alive(project_id, agent_id)) {
      kit::warn("gui.reopen_refused").kv("agent", agent_id).kv("reason", "tui-alive");
      return std::unexpected(Failure("tuiStillRunning"));
    }
  }
  // A bare agent's transcripts live in its own configuration folder; when
  // that cannot be made the folder is unknown and a stored session is
  // taken as it is.
  std::optional<stdfs::path> projects;
  std::optional<ThisPcHarnessHome> at;
  if (!a.bare) {
    if (auto home = deploy::this_pc_harness_home(*st.get<EnginesState>().removals)) {
      projects = home->claude_projects();
      at = std::move(*home);
    }
  } else if (auto bare = bare_claude_config_dir_ensure(st)) {
    projects = *bare / "projects";
  }
  // The folder as the harness named it: in the distribution, by its names.
  auto cwd = chat_check_project_folder(*ctx);
  if (cwd && at) cwd = stdfs::path(at->cwd_of(*cwd));
  std::optional<std::string> session;
  std::string source = "transcript";
  bool looked = false;
  if (a.claude_session_id && projects && cwd) {
    looked = true;
    if (history::find_transcript_for_session(*projects, cwd->string(), *a.claude_session_id)) {
      session = a.claude_session_id;
      source = "stash";
    } else {
      kit::warn("gui.reopen_stash_unresolvable").kv("agent", agent_id);
    }
  } else if (a.claude_session_id) {
    session = a.claude_session_id;
    source = "stash";
  }
  if (!session && projects && cwd && (looked || !a.claude_session_id)) session = chat_transcript_session_find(*projects, *cwd);
  auto stored = record(st, project_id, agent_id, [&](vz::Agent& ag) {
    ag.ui_mode = vz::UiMode::gui;
    if (session) vz::chat_session_history_push(ag, *session);
  });
  if (!stored) return stored;
  kit::info("gui.reopen_as_gui")
      .kv("agent", agent_id)
      .kv("session", stored->claude_session_id ? "resumable" : "fresh")
      .kv("source", source);
  return stored;
}

}  // namespace quorrin::agents::chat
