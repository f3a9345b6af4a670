/*
 * Moves an agent to another harness in a fixed order: take its locks, check the request, check the
 * agent, claim ownership, release the running session, store the change. Refusals before the claim
 * have nothing to undo, while failures after it go through a helper that gives back a claim made
 * here. The work on the session and its owner goes through ChatOwnerOps, which the shorter
 * overload builds from the agent's link. Both locks are held until the function returns.
 */
#include "plugin/chat/harness_change.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "engine/harness/claude/history/hydrate.h"
#include "kit/log.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/chat/change_record.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/mode_switch.h"
#include "plugin/chat/owner_ops.h"
#include "plugin/chat/session_release.h"
#include "plugin/harness/descriptor.h"
#include "plugin/vuvudazid/launch.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents::chat {

namespace stdfs = std::filesystem;

namespace {

std::optional<vz::HarnessKind> harness_kind_of_word(std::string_view w) {
  if (w == "claude") return vz::HarnessKind::claude;
  if (w == "muse") return vz::HarnessKind::muse;
  if (w == "codex") return vz::HarnessKind::codex;
  return std::nullopt;
}

// Keeps the log's reason to the word before the first colon: "storeFailed: disk full" gives
// "storeFailed". Without a colon the whole text is kept, because substr accepts npos as its
// length.
std::string harness_reason_word(std::string_view err) { return std::string(err.substr(0, err.find(':'))); }

// Whether the Claude Code CLI wrote that session's transcript for the
// folder: a conversation that exists on disk fixes the harness.
bool harness_transcript_exists(const stdfs::path& projects, const stdfs::path& cwd, const std::string& session) {
  // The transcript may lie under more than one folder name, so the history module's candidates are
  // tried along with one built here, where each character that is not alphanumeric becomes a dash:
  // "/home/me/my_app" gives "-home-me-my-app".
  std::vector<stdfs::path> dirs = history::project_dirs_for_cwd(projects, cwd.string());
  std::string cli = cwd.string();
  for (char& c : cli)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  dirs.push_back(projects / cli);
  for (const auto& d : dirs) {
    // With an error code a missing or unreadable folder counts as no transcript there instead of
    // throwing.
    std::error_code ec;
    if (stdfs::is_regular_file(d / (session + ".jsonl"), ec)) return true;
  }
  return false;
}

}  // namespace

std::expected<vz::Agent, Failure> chat_set_harness_execute(AppState& st, const std::string& agent_id,
                                                          const std::string& kind,
                                                          const std::optional<std::string>& model) {
  AppOwnerOps ops(st, engine_link_for_agent(st, agent_id));
  return chat_set_harness_execute(st, ops, agent_id, kind, model);
}

std::expected<vz::Agent, Failure> chat_set_harness_execute(AppState& st, ChatOwnerOps& ops, const std::string& agent_id,
                                                          const std::string& kind,
                                                          const std::optional<std::string>& model) {
  // The lifecycle lock for writing waits for the agent's spawns, sends,
  // shells and removals in progress; the session lock for what works on
  // its session without that lock (the reaper, the terminal's attach).
  auto lifecycle = agent_lifecycle_lock_for(st, agent_id);
  // Lifecycle lock first, session lock second; code that takes both must keep this order or risk a
  // deadlock.
  std::unique_lock life(*lifecycle);
  auto session = agent_session_lock_for(st, agent_id);
  std::lock_guard sess(*session);

  // The agent's project is wherever the agent is.
  std::optional<std::string> project_id;
  vz::AgentDefaults defaults;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(Failure(std::string(kDocumentPoisoned)));
    // Settings and project id are copied out so that the document mutex is held only for this
    // block and not through the slow release below. A missing project is reported only after the
    // requested values are checked.
    defaults = cell.doc.settings;
    if (const auto* p = vuvudazid::agent_project_find(cell.doc, agent_id)) project_id = p->id;
  }
  // What is asked first, then the agent it is asked of.
  auto target_kind = harness_kind_of_word(kind);
  if (!target_kind) return std::unexpected(Failure("harnessInvalidValue"));
  const harness::HarnessDescriptor& to = harness::descriptor_for(*target_kind);
  if (model) {
    auto ms = to.models();
    if (std::none_of(ms.begin(), ms.end(), [&](const auto& m) { return m.id == *model; }))
      return std::unexpected(Failure("harnessInvalidValue"));
  }
  if (!project_id) return std::unexpected(Failure("agent not found"));
  auto ctx = chat_agent_context_load(st, *project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  const vz::Agent a = ctx->agent;
  // Asking for the kind the agent already has succeeds with its record unchanged, before anything
  // is claimed or released.
  if (a.kind == *target_kind) return a;
  ops.harness_change_begin();
  // Where the change is stored is known before anything is claimed or
  // released: a document that cannot be found leaves the agent running.
  auto access = chat_locate(st);
  if (!access) return std::unexpected(Failure(access.error()));

  auto refuse = [&](std::string word) -> std::expected<vz::Agent, Failure> {
    kit::info("gui.harness_refused").kv("agent", agent_id).kv("reason", word);
    return std::unexpected(Failure(std::move(word)));
  };
  if (a.ui_mode == vz::UiMode::terminal) return refuse("notAGuiAgent");
  if (a.bare) return refuse("bareIsLocalOnly");
  if (a.target_locked) return refuse("threadTargetLocked");
  // Looks for a transcript only when a Claude agent has a session id and no host id, since the
  // search reads this machine's disk.
  if (a.kind == vz::HarnessKind::claude && a.claude_session_id && !a.host_id) {
    auto cwd = chat_check_project_folder(*ctx);
    auto at = ops.harness_home();
    if (cwd && at && harness_transcript_exists(at->claude_projects(), at->cwd_of(*cwd), *a.claude_session_id))
      return refuse("threadTargetLocked");
  }

  auto claimed = ops.owner_claim(agent_id);
  if (!claimed) {
    kit::warn("gui.harness_refused").kv("agent", agent_id).kv("reason", harness_reason_word(claimed.error()));
    return std::unexpected(Failure(claimed.error()));
  }
  // True when the claim was already held before this call. The helper below must then leave it in
  // place, and releases only a claim that this call made.
  const bool held_before = *claimed;
  auto fail = [&](std::string err) -> std::expected<vz::Agent, Failure> {
    kit::warn("gui.harness_refused").kv("agent", agent_id).kv("reason", harness_reason_word(err));
    if (!held_before) (void)ops.owner_release(agent_id);
    return std::unexpected(Failure(std::move(err)));
  };

  el::ReleaseOutcome released = el::ReleaseOutcome::NotRunning;
  released = ops.session_release_wait(agent_id);
  // The record may change only once the old child is known to be gone. A timeout leaves that open,
  // so the change is dropped; an outcome of NotRunning goes on.
  if (released == el::ReleaseOutcome::Timeout) return fail("childReleaseUnconfirmed");

  // Used only for the log line below, where an unknown kind is named as claude.
  const harness::HarnessDescriptor& from = harness::descriptor_for(a.kind == vz::HarnessKind::unknown ? vz::HarnessKind::claude : a.kind);
  auto stored = chat_harness_change_persist(*access, *project_id, agent_id, *target_kind, model, defaults, to);
  if (!stored) return fail(stored.error());
  kit::info("gui.harness_changed")
      .kv("agent", agent_id)
      .kv("from", from.id())
      .kv("to", to.id())
      .kv("model", stored->model)
      .kv("effort", stored->effort)
      .kv("release", el::release_outcome_word(released));
  // The record as stored, so the caller sees the model and effort that the change settled on.
  return *stored;
}

}  // namespace quorrin::agents::chat
