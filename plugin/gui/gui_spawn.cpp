/*
 * Starts an agent's chat child through its engine link. gui_spawn_admit turns spawns away while
 * the document is read-only or of a newer schema, then hands over to gui_spawn_prepare, which
 * takes the agent's locks, loads the agent under them and refuses those that cannot start in chat.
 * gui_spawn_or_takeover runs with those locks held: it checks the folder, gets a link, waits for
 * the engine, has build_launch_plan turn the agent into a command and wire format, and sends that.
 * Refusals travel back as short text codes in the unexpected value.
 */
#include "plugin/gui/gui_spawn.h"

#include <algorithm>

#include "kit/log.h"
#include "plugin/engine_link/release.h"
#include "plugin/engine_link/send.h"
#include "plugin/vuvudazid/launch.h"
#include "plugin/vuvudazid/rules.h"

namespace quorrin::agents::gui {

namespace pc = protocol::client;

// Slots lie 100 ports apart from 5000 on: slot 3 gives 5300 and slot 605 gives 65500. Slot 606
// would give 65600, so it and every later slot get 65535. The sum is 64-bit, so no 32-bit slot can
// wrap before the cap.
uint16_t port_base_of(uint32_t slot) {
  uint64_t base = 5000 + 100ull * slot;
  return static_cast<uint16_t>(std::min<uint64_t>(base, 65535));
}

namespace {

// The permission modes a Claude Code child can be told after its start;
// "auto" is the one it is launched in.
constexpr std::string_view kClaudeModes[] = {"default", "acceptEdits", "plan", "auto"};
constexpr std::string_view kClaudeAutonomous = "auto";

// An exact match, case included. For an empty or unlisted mode the spawn sends no mode request.
bool claude_mode_known(std::string_view m) {
  return std::find(std::begin(kClaudeModes), std::end(kClaudeModes), m) != std::end(kClaudeModes);
}

// Codex's approval policy and sandbox for a permission mode: asking before
// anything outside the clone by default, never asking when autonomous, and
// read-only for "plan".
struct CodexPosture {
  std::string approval, sandbox;
};
// Any other text, such as "default", "acceptEdits" or an empty one, reaches the last line, so an
// unlisted mode still asks for approval.
CodexPosture codex_posture(std::string_view mode) {
  if (mode == "auto") return {"never", "workspace-write"};
  if (mode == "plan" || mode == "read-only") return {"on-request", "read-only"};
  return {"on-request", "workspace-write"};
}

// The document's auto-resume setting; none when unset or poisoned.
std::optional<bool> with_auto_resume(AppState& st) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  // Copied out while the mutex is held, so the caller goes on without the lock.
  return cell.doc.settings.auto_resume_at_usage_limit;
}

}  // namespace

// Sends nothing itself. The fields set before the switch hold for both harnesses; browser_relay
// and bypass are filled for Claude only and keep their defaults for Codex.
std::expected<LaunchPlan, std::string> build_launch_plan(const PlanInput& in) {
  const vz::Agent& a = in.ctx.agent;
  LaunchPlan plan;
  plan.cwd = in.cwd;
  plan.resume_session_id = in.resume;
  plan.bare = a.bare;
  switch (a.kind) {
    case vz::HarnessKind::claude: {
      vz::LaunchSpec spec;
      spec.agent_id = a.id;
      spec.project_id = in.ctx.project_id;
      spec.model = a.model;
      spec.effort = a.effort;
      spec.permission_mode = a.permission_mode;
      spec.resume_session_id = in.resume;
      spec.port_base = in.port_base;
      // Neither a bare agent nor one working in place has a clone of its own.
      spec.isolated_clone = !a.bare && !a.in_place;
      spec.chat_mode = true;
      plan.argv = vz::launch_claude_args(a.kind, spec, nullptr);
      for (auto& [k, v] : vz::launch_claude_env(a.kind, spec)) plan.env[k] = v;
      plan.wire = protocol::WireClaudeStreamJson{};
      plan.browser_relay = in.browser_relay;
      // Read back from the finished arguments, so the flag sent with the spawn agrees with what
      // the command line really says.
      plan.bypass = std::find(plan.argv.begin(), plan.argv.end(), "--dangerously-skip-permissions") != plan.argv.end();
      return plan;
    }
    case vz::HarnessKind::codex: {
      plan.argv = {"codex", "app-server"};
      protocol::CodexWireSpawn w;
      if (!a.model.empty()) w.model = a.model;
      // The effort goes out as its stored text, but only when it parses to a real level. For
      // Default and Unknown the field stays unset, as it does for an empty model.
      if (vz::vuvudazid_parse_effort(a.effort) != vz::Effort::Default &&
          vz::vuvudazid_parse_effort(a.effort) != vz::Effort::Unknown)
        w.effort = a.effort;
      CodexPosture p = codex_posture(a.permission_mode);
      w.approval_policy = p.approval;
      w.sandbox = p.sandbox;
      w.cwd = in.cwd;
      w.config = boost::json::object{};
      plan.wire = std::move(w);
      return plan;
    }
    default:
      return std::unexpected(std::string("notAvailable"));
  }
}

// These checks run before any agent lock is taken. The context loaded here is only tested and
// dropped; gui_spawn_prepare loads it again under the locks, since the agent can change in
// between.
std::expected<el::GuiSpawnResult, std::string> gui_spawn_admit(AppState& st, const std::string& project_id,
                                                               const std::string& agent_id) {
  if (st.newer_schema_found().load() != 0) {
    kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", "vuvudazidNewerSchema");
    return std::unexpected(std::string("vuvudazidNewerSchema"));
  }
  if (st.vuvudazid->read_only_reason()) {
    kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", "vuvudazidReadOnly");
    return std::unexpected(std::string("vuvudazidReadOnly"));
  }
  // The agent once more: a spawn of an agent removed meanwhile stops here.
  if (auto ctx = gui_agent_context_load(st, project_id, agent_id); !ctx) return std::unexpected(ctx.error());
  return gui_spawn_prepare(st, project_id, agent_id);
}

std::expected<el::GuiSpawnResult, std::string> gui_spawn_prepare(AppState& st, const std::string& project_id,
                                                                 const std::string& agent_id) {
  // Order matters: lifecycle lock, launch guard, session lock. The lifecycle lock is shared, so it
  // does not keep out other shared holders; the session lock is exclusive and makes spawns of one
  // agent take turns.
  auto lifecycle = agent_lifecycle_lock_for(st, agent_id);
  std::shared_lock life(*lifecycle);
  el::LaunchGuard guard = el::launch_guard_acquire(st.launch_guards, agent_id);
  auto session = agent_session_lock_for(st, agent_id);
  std::unique_lock sess(*session);
  auto ctx = gui_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  const vz::Agent& a = ctx->agent;
  // Hosts get their chat spawns with the remote preparation; until then no
  // host is ready for one.
  const bool host_ready = false;
  // The first match wins: a bare agent with a host is told "bareIsLocalOnly", not
  // "remoteHostNotReady". A Claude agent in terminal mode passes and is served in chat all the
  // same; other harnesses in terminal mode are refused.
  std::optional<std::string> refusal;
  if (a.kind == vz::HarnessKind::unknown) refusal = "unknownAgentKind";
  else if (a.ui_mode == vz::UiMode::terminal && a.kind != vz::HarnessKind::claude) refusal = "harnessTerminalUnsupported";
  else if (a.host_id && a.bare) refusal = "bareIsLocalOnly";
  else if (a.host_id && !host_ready) refusal = "remoteHostNotReady";
  std::expected<el::GuiSpawnResult, std::string> r;
  if (refusal) {
    kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", *refusal);
    r = std::unexpected(*refusal);
  } else {
    // The agent reference above points into this context, so it must not be read after the move.
    r = gui_spawn_or_takeover(st, project_id, agent_id, std::move(*ctx));
  }
  // Given back in reverse order, and only once the spawn has been sent or refused.
  sess.unlock();
  el::agent_launch_guard_release(guard);
  life.unlock();
  return r;
}

// Expects the caller to hold the agent's locks. The context is taken by value, so references into
// it stay good to the end of the call.
std::expected<el::GuiSpawnResult, std::string> gui_spawn_or_takeover(AppState& st, const std::string& project_id,
                                                                     const std::string& agent_id, GuiAgentContext ctx) {
  const vz::Agent& a = ctx.agent;
  const bool borrowed = a.ui_mode == vz::UiMode::terminal;
  if (borrowed) kit::info("gui.surface_borrowed").kv("agent", agent_id).kv("ui_mode", "terminal").kv("flavor", "nightly");

  // Still served by an older engine that retires after an update.
  if (auto link = engine_link_for_agent(st, agent_id)) {
    // Walks a copy of the list, so clients may come and go meanwhile. A hit is a success with
    // held_by_peer set, not an error, and no second child is started.
    for (auto& r : link->retiring_clients.copy()) {
      if (!el::engine_link_has_agent(*r, agent_id)) continue;
      kit::info("gui.spawn_held_by_peer").kv("agent", agent_id).kv("peer", "Quorrin");
      el::GuiSpawnResult held;
      held.held_by_peer = true;
      held.peer_title = "Quorrin";
      return held;
    }
  }

  // Comes before the link is ensured, so a missing folder is refused without bringing up an engine
  // for it.
  auto cwd = gui_check_project_folder(ctx);
  if (!cwd) {
    if (cwd.error() == "projectFolderMissing")
      kit::warn("gui.spawn_refused").kv("agent_id", agent_id).kv("reason", "projectFolderMissing");
    return std::unexpected(cwd.error());
  }
  auto link = engine_link_ensure_for_agent(st, project_id, agent_id);
  if (!link) return std::unexpected(link.error());
  std::unique_lock<std::mutex> clone_hold;
  std::shared_ptr<std::mutex> clone_lock;
  if (a.bare) {
    clone_lock = agent_clone_lock_for(st, agent_id);
    clone_hold = std::unique_lock(*clone_lock);
  }

  // A session the harness wrote before is resumed; the engine answers
  // for a session file that is gone.
  std::optional<std::string> resume = a.claude_session_id;

  const GuiTimings& t = gui_timings();
  // Both waits below draw on one budget counted from here.
  auto started = std::chrono::steady_clock::now();
  // The plan needs the engine's features, so a first wait happens here. Its result is ignored:
  // without features the relay is simply off, and the second wait reports a timeout.
  if (!el::engine_link_features_if_ready(**link)) (void)engine_ready_wait(**link, t.engine_ready, t.poll);
  auto features = el::engine_link_features_if_ready(**link);
  bool relay = features && std::find(features->begin(), features->end(), "browserRelay") != features->end() &&
               a.kind == vz::HarnessKind::claude;

  PlanInput in{ctx, cwd->string(), resume, port_base_of(ctx.port_slot), relay};
  auto plan = build_launch_plan(in);
  if (!plan) {
    kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", plan.error());
    return std::unexpected(plan.error());
  }
  // Set after the plan is built, so it replaces a value the plan may carry. With no setting the
  // variable is not added at all, which differs from "0".
  if (auto auto_resume = with_auto_resume(st)) plan->env["QUORRIN_TILLERD_AUTO_RESUME"] = *auto_resume ? "1" : "0";

  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Waits only for what is left: of a 10 second budget with 4 spent, 6 remain, and an overspent
  // budget gives 0 rather than a negative time. A timeout is logged and the spawn is still handed
  // to the link, whose answer decides.
  if (!engine_ready_wait(**link, t.engine_ready > spent ? t.engine_ready - spent : std::chrono::milliseconds(0), t.poll)) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    kit::warn("gui.spawn_daemon_wait").kv("agent", agent_id).kv("remote", false).kv("outcome", "timeout").kv("waited_ms", waited.count());
  }

  pc::Spawn spawn;
  spawn.argv = plan->argv;
  spawn.cwd = plan->cwd;
  spawn.env = plan->env;
  spawn.resume_session_id = plan->resume_session_id;
  spawn.wire = plan->wire;
  spawn.browser_relay = plan->browser_relay;
  // The last step that can fail the call. Errors of the requests after it are only logged, because
  // the child has already been asked for.
  if (auto err = el::engine_link_spawn_send(**link, agent_id, spawn, plan->bypass)) return std::unexpected(err->text);

  // The running harness learns what its launch did not say.
  if (a.kind == vz::HarnessKind::claude && claude_mode_known(a.permission_mode) && a.permission_mode != kClaudeAutonomous) {
    if (auto err = el::engine_link_agent_request(**link, agent_id, pc::SetPermissionMode{a.permission_mode}))
      kit::warn("gui.permission_mode_failed").kv("agent", agent_id).kv("mode", a.permission_mode).kv("err", err->chained());
  }
  if (plan->resume_session_id && a.kind == vz::HarnessKind::claude) {
    // Only a resumed Claude session is told its model again, and only for these three names. Any
    // other text, an empty one included, is logged as skipped.
    if (a.model == "opus" || a.model == "sonnet" || a.model == "fable") {
      if (auto err = el::engine_link_agent_request(**link, agent_id, pc::SetModel{a.model}))
        kit::warn("gui.model_reassert_failed").kv("agent", agent_id).kv("err", err->chained());
      else kit::info("gui.model_reassert").kv("agent", agent_id).kv("model", a.model);
    } else {
      kit::info("gui.model_reassert_skipped").kv("agent", agent_id).kv("reason", "unknown-model");
    }
  }
  kit::info("gui.spawn")
      .kv("agent", agent_id)
      .kv("project", project_id)
      .kv("ui", vz::ui_mode_text(a.ui_mode))
      .kv("slot", ctx.port_slot)
      .kv("resuming", plan->resume_session_id.has_value())
      .kv("bare", plan->bare)
      .kv("argc", plan->argv.size());
  el::SpawnContext sc{*cwd, plan->resume_session_id, plan->bare, plan->env};
  return el::gui_spawn_result(sc, std::nullopt, std::nullopt, false);
}

}  // namespace quorrin::agents::gui
