#include "plugin/chat/chat_spawn.h"

#include "plugin/chat/owner_handover.h"
#include "plugin/agent_place/port_slot_guard.h"
#include "plugin/chat/spawn_timeline.h"

#include "plugin/engine_link/readiness.h"
#include "plugin/agents/cleanup_gates.h"

#include <algorithm>

#include "kit/log.h"
#include "plugin/engine_link/release.h"
#include "plugin/engine_link/send.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/lifecycle/takeover.h"
#include "plugin/chat/session_release.h"
#include "plugin/chat/bare_config.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/agent_place/session_env.h"
#include "plugin/command_run/command_run_state.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/chat/claude_settings.h"
#include "plugin/chat/muse_profile.h"
#include "plugin/chat/readiness.h"
#include "plugin/chat/session_choice.h"
#include "plugin/chat/spawn_rename.h"
#include "plugin/chat/spawn_adopt.h"
#include "plugin/chat/side_commands.h"
#include "plugin/chat/mods_check.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"
#include "plugin/engines/link_services.h"
#include "plugin/harness/claude_hooks.h"
#include "engine/harness/claude/history/hydrate.h"
#include "plugin/chat/settle.h"
#include "plugin/chat/thread_settle.h"
#include "plugin/chat/browser_token.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/harness/codex_home.h"
#include "plugin/harness/codex_models.h"
#include "plugin/transport/exec.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/feature_matrix.h"
#include "plugin/vuvudazid/launch.h"
#include "plugin/vuvudazid/rules.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/chat/chat_state.h"
#include "plugin/browser_mcp/codex_warning.h"
#include "plugin/browser_mcp/endpoint.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"

namespace quorrin::agents::chat {

namespace pc = protocol::client;

uint16_t port_base_of(uint32_t slot) {
  uint64_t base = 5000 + 100ull * slot;
  return static_cast<uint16_t>(std::min<uint64_t>(base, 65535));
}

protocol::client::Spawn chat_spawn_request(const LaunchPlan& plan, const harness::HarnessDescriptor& d) {
  pc::Spawn spawn;
  spawn.argv = plan.argv;
  spawn.cwd = plan.cwd;
  spawn.env = plan.env;
  if (!d.resume_by_argument()) spawn.resume_session_id = plan.resume_session_id;
  spawn.wire = plan.wire;
  spawn.browser_relay = plan.browser_relay;
  return spawn;
}

std::optional<std::string> first_line_absolute_path(std::string_view out) {
  std::string_view line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() != '/') return std::nullopt;
  return std::string(line);
}

std::optional<std::string> chat_codex_common_dir_remote(const transport::HostTransport& t, std::string_view folder) {
  auto out = transport::transport_run_script(t, harness::git_common_dir_command(folder) + "\n", 60);
  if (!out) return std::nullopt;
  return first_line_absolute_path(*out);
}

void chat_codex_roots_apply(protocol::CodexWireSpawn& w, const std::optional<std::string>& common, std::string_view agent_id) {
  if (w.writable_roots.empty()) return;
  if (!common) {
    browser_mcp::codex_git_dir_warning(chat_readiness_log_sink, agent_id);
    return;
  }
  w.writable_roots = harness::codex_writable_roots_remote(w.cwd, common);
}

namespace {

// The document's auto-resume setting; none when unset or poisoned.
std::optional<bool> with_auto_resume(AppState& st) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  return cell.doc.settings.auto_resume_at_usage_limit;
}

// The word of the agent's terminal session, from the marks its Claude Code
// hooks keep in the window options: none when idle, "busy", "attention",
// "background"; an error when they cannot be read.
std::expected<std::optional<std::string>, std::string> takeover_state_word(const transport::HostTransport& t,
                                                                          const std::string& session) {
  auto marks = tmux::tmux_show_claude_state(t, session);
  if (!marks) return std::unexpected(std::string("stateUnreadable"));
  const std::string& state = marks->state;
  if (state.empty() || state == "done")
    return marks->bg_running ? std::optional<std::string>("background") : std::nullopt;
  if (state == "attention") return std::optional<std::string>("attention");
  return std::optional<std::string>("busy");
}

// An agent's terminal session gives way to its chat session only while its
// harness is idle, and only to the instance that owns it: on this PC the
// claim is made here, on a host the spawn has made it already.
std::optional<Failure> terminal_takeover(AppState& st, const std::string& project_id, const std::string& agent_id,
                                         const transport::HostTransport& t, bool remote) {
  const std::string session = "quorrin-" + project_id + "-" + agent_id;
  if (!tmux::tmux_has_session(t, session).value_or(false)) return std::nullopt;
  auto word = takeover_state_word(t, session);
  if (!word) {
    kit::warn("gui.takeover_failed").kv("agent", agent_id).kv("remote", remote).kv("reason", word.error());
    return Failure("tuiStillRunning");
  }
  if (*word) {
    kit::info("gui.takeover_deferred").kv("agent", agent_id).kv("remote", remote).kv("reason", **word);
    return Failure("tuiStillRunning");
  }
  if (!remote) {
    auto claim = agent_owner_claim(st, agent_owners_dir(st), agent_id, ClaimMode::Hold);
    if (claim.kind == ClaimOutcome::Kind::Unavailable) return Failure("ownershipUnavailable");
    if (claim.kind == ClaimOutcome::Kind::Refused) {
      if (auto link = engine_link_for_agent(st, agent_id)) chat_session_release(*link, agent_id, chat_timings().release_wait);
      return Failure(claim.holder ? "agentOwnedElsewhere:" + *claim.holder : std::string("agentOwnedElsewhere"));
    }
  }
  auto o = takeover_kill_terminal_session(t, session, agent_id);
  if (o != TakeoverOutcome::Killed && o != TakeoverOutcome::AlreadyGone) {
    kit::warn("gui.takeover_failed").kv("agent", agent_id).kv("remote", remote).kv("reason", takeover_outcome_word(o));
    (void)agent_owner_lease_remove(st, agent_id);
    return Failure("tuiStillRunning");
  }
  kit::info("gui.takeover").kv("agent", agent_id).kv("remote", remote).kv("state", "idle")
      .kv("outcome", takeover_outcome_word(o));
  return std::nullopt;
}

}  // namespace

namespace {

// "a-b_c" for any id: ASCII letters, digits and '-' kept, every other byte "_".
std::string mcp_file_stem(std::string_view id) {
  std::string out;
  for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) || c == '-' ? c : '_';
  return out;
}

std::expected<std::filesystem::path, std::string> mcp_config_file_write(const std::filesystem::path& dir, std::string_view agent_id,
                                                                        const std::string& text) {
  std::error_code ec;
  std::filesystem::path folder = dir / mcp_file_stem(agent_id);
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("browser MCP config unwritable: " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  std::filesystem::path file = folder / "browser-mcp.json";
  fs::AtomicWriteOptions opts;
  opts.force_mode = true;
  if (auto w = fs::atomic_write(file, text, opts); !w) return std::unexpected("browser MCP config unwritable: " + w.error().message());
  return file;
}

}  // namespace

std::expected<void, std::string> browser_tools_wire(const PlanInput& in, const harness::HarnessDescriptor& d,
                                                    const std::string& mode, LaunchPlan& plan) {
  const vz::Agent& a = in.ctx.agent;
  if (!harness::harness_feature_supported(a.kind, "browserDockMcp")) return {};
  const bool remote = a.host_id.has_value();
  enum class Route { engine, app, none } route = Route::none;
  std::string reason = in.relay_reason;
  if (in.browser_relay && d.browser_relay()) {
    route = Route::engine;
  } else {
    if (in.browser_relay) reason = "harnessWithoutRelay";
    // This PC's listener serves a harness that cannot use the relay, and a
    // bare agent's when the engine has none.
    if (!remote && (in.browser_relay || a.bare)) route = Route::app;
  }
  if (route == Route::engine) {
    plan.browser_relay = true;
    kit::info("browser.relay.wired").kv("agent", a.id).kv("via", "engine");
    return {};
  }
  if (route == Route::none) {
    kit::info("browser.relay.wired").kv("agent", a.id).kv("via", "none").kv("reason", reason);
    return {};
  }
  if (!in.app_mcp_port) {
    kit::warn("browser.mcp.unregistered").kv("agent", a.id).kv("reason", "listenerDown");
    return {};
  }
  std::string token = crypto::uuid_v4();
  std::erase(token, '-');
  harness::McpServerEntry entry{std::string(harness::kBrowserMcpName),
                                "http://127.0.0.1:" + std::to_string(*in.app_mcp_port) + "/mcp/" + a.id,
                                std::string(harness::kBrowserMcpTokenVar)};
  harness::McpConfig cfg = d.mcp_config(entry, mode);
  if (cfg.is_json()) {
    if (!in.mcp_config_dir) return std::unexpected(std::string("browser MCP config unwritable: no folder"));
    auto file = mcp_config_file_write(*in.mcp_config_dir, a.id, cfg.json());
    if (!file) return std::unexpected(file.error());
    plan.argv.push_back("--mcp-config");
    plan.argv.push_back(file->string());
  } else {
    for (const auto& w : cfg.args()) plan.argv.push_back(w);
  }
  plan.env[std::string(harness::kBrowserMcpTokenVar)] = std::move(token);
  kit::info("browser.relay.wired").kv("agent", a.id).kv("via", "app").kv("reason", reason);
  return {};
}

std::expected<LaunchPlan, std::string> build_launch_plan(const PlanInput& in) {
  const vz::Agent& a = in.ctx.agent;
  if (a.kind == vz::HarnessKind::unknown) return std::unexpected(std::string("unknownAgentKind"));
  const harness::HarnessDescriptor& d = harness::descriptor_for(a.kind);
  vz::LaunchSpec spec;
  spec.agent_id = a.id;
  spec.project_id = in.ctx.project_id;
  harness::SpawnValues v = harness::harness_spawn_values(d, a.id, a.model, a.effort, a.permission_mode);
  spec.model = v.model;
  spec.effort = v.effort;
  spec.permission_mode = v.permission_mode;
  spec.resume_session_id = in.resume;
  spec.settings_path = in.hook_settings;
  spec.port_base = in.port_base;
  spec.isolated_clone = !a.bare && !a.in_place;
  spec.chat_mode = true;
  harness::LaunchPlan hp = d.launch_plan(spec);
  LaunchPlan plan;
  plan.argv = std::move(hp.args);
  // The harness runs with the environment a terminal agent's session has
  // (its id, project, ports, locale, theme); the harness's own entries win.
  for (auto& [k, v] : tmux_session_env(a.id, in.ctx.project_id, in.port_base, in.dark)) plan.env[k] = v;
  for (auto& [k, v] : hp.env) plan.env[k] = v;
  plan.cwd = in.cwd;
  plan.resume_session_id = in.resume;
  plan.bare = a.bare;
  if (auto wired = browser_tools_wire(in, d, spec.permission_mode, plan); !wired) return std::unexpected(wired.error());
  plan.bypass = std::find(plan.argv.begin(), plan.argv.end(), "--dangerously-skip-permissions") != plan.argv.end();
  if (auto* w = std::get_if<protocol::CodexWireSpawn>(&hp.wire)) {
    if (!a.model.empty()) w->model = a.model;
    // Codex takes the concrete model this PC's list names for the family
    // (a host agent's list is the host's: the family goes as it is).
    if (auto slug = harness::harness_model_lookup(harness::codex_models_local_provider(), a.host_id, a.model)) {
      kit::info("codex.model_resolved").kv("agent", a.id).kv("family", a.model).kv("slug", *slug);
      w->model = *slug;
    } else {
      kit::info("codex.model_unresolved").kv("agent", a.id).kv("family", a.model);
    }
    w->cwd = in.cwd;
    w->writable_roots = d.extra_writable_roots(spec.permission_mode, in.cwd, harness::CloneLocation::native);
    // On this PC the roots hold the repository's git folder only when git
    // could name it; a host's are asked of the host later.
    if (!w->writable_roots.empty() && !a.host_id && !harness::git_common_dir_local(in.cwd))
      browser_mcp::codex_git_dir_warning(chat_readiness_log_sink, a.id);
    if (w->config.is_null()) w->config = boost::json::object{};
  }
  plan.wire = std::move(hp.wire);
  return plan;
}

std::expected<el::ChatSpawnResult, Failure> chat_spawn_admit(AppState& st, const std::string& project_id,
                                                           const std::string& agent_id) {
  if (st.newer_schema_found().load() != 0) {
    kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", "vuvudazidNewerSchema");
    return std::unexpected(Failure("vuvudazidNewerSchema"));
  }
  if (auto read_only = st.vuvudazid->read_only_reason()) {
    kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", "vuvudazidReadOnly").kv("read_only", *read_only);
    return std::unexpected(Failure("vuvudazidReadOnly"));
  }
  // The agent once more: a spawn of an agent removed meanwhile stops here.
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  const vz::Agent& a = ctx->agent;
  auto refused = [&](std::string word) -> std::expected<el::ChatSpawnResult, Failure> {
    kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", word);
    return std::unexpected(Failure(std::move(word)));
  };
  if (auto not_set_up = chat_engine_ready_for_send(st, agent_id, a.host_id, a.bare, "spawn"))
    return refused(not_set_up->message);
  const auto host_refusal = chat_spawn_host_refusal(st, *ctx);
  if (a.kind == vz::HarnessKind::unknown) return refused("unknownAgentKind");
  if (a.ui_mode == vz::UiMode::terminal && a.kind != vz::HarnessKind::claude) return refused("harnessTerminalUnsupported");
  if (a.host_id && a.bare) return refused("bareIsLocalOnly");
  if (host_refusal) return refused(*host_refusal);
  {
    std::optional<std::filesystem::path> bare_dir;
    if (a.bare) bare_dir = a.kind == vz::HarnessKind::codex ? bare_codex_config_dir_ensure(st) : bare_claude_config_dir_ensure(st);
    // The sink writes the harness's own line; the refusal line follows it.
    if (auto word = chat_harness_ready(*ctx, harness_status_source_local(st, bare_dir), chat_readiness_log_sink))
      return refused(word->message);
  }
  // A fresh Rere Doru session starts under the agent's own posture.
  if (a.kind == vz::HarnessKind::muse && a.ui_mode != vz::UiMode::terminal && !a.host_id)
    if (auto refusal = muse_profile_seed(st, *ctx)) return std::unexpected(*refusal);
  if (a.host_id) {
    if (auto host = chat_host_record_find(st, *a.host_id)) {
      if (auto word = chat_harness_ready(*ctx, harness_status_source_host(*host, &st), chat_readiness_log_sink))
        return refused(word->message);
    }
  }
  return chat_spawn_prepare(st, project_id, agent_id);
}

std::expected<el::ChatSpawnResult, Failure> chat_spawn_prepare(AppState& st, const std::string& project_id,
                                                             const std::string& agent_id) {
  auto lifecycle = agent_lifecycle_lock_for(st, agent_id);
  std::shared_lock life(*lifecycle);
  el::LaunchGuard guard = el::launch_guard_acquire(st.launch_guards, agent_id);
  auto session = agent_session_lock_for(st, agent_id);
  std::unique_lock sess(*session);
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  const vz::Agent& a = ctx->agent;
  // A host is ready for a chat spawn once its engine link is: made on first
  // need (the engine installed and started there, its socket forwarded).
  std::optional<std::string> host_refusal;
  if (a.host_id) host_refusal = chat_host_link_refusal(st, project_id, agent_id);
  std::optional<std::string> refusal;
  if (a.kind == vz::HarnessKind::unknown) refusal = "unknownAgentKind";
  else if (a.ui_mode == vz::UiMode::terminal && a.kind != vz::HarnessKind::claude) refusal = "harnessTerminalUnsupported";
  else if (a.host_id && a.bare) refusal = "bareIsLocalOnly";
  else if (host_refusal) refusal = std::move(host_refusal);
  std::expected<el::ChatSpawnResult, Failure> r;
  if (refusal) {
    kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", *refusal);
    r = std::unexpected(Failure(*refusal));
  } else {
    r = chat_spawn_or_takeover(st, project_id, agent_id, std::move(*ctx));
  }
  sess.unlock();
  el::agent_launch_guard_release(guard);
  life.unlock();
  return r;
}

namespace {

// Who drives the agent: a bare agent's terminal session gives way, an older
// engine still serving it keeps it, and this instance claims it (or stops
// driving it when another holds it). A value is the spawn's answer.
std::optional<std::expected<el::ChatSpawnResult, Failure>> chat_spawn_claim(AppState& st, const std::string& project_id,
                                                                           const std::string& agent_id,
                                                                           const vz::Agent& a, bool& claimed_here) {
  if (!a.host_id && a.bare) {
    if (auto refusal = terminal_takeover(st, project_id, agent_id, transport::transport_this_pc_wsl(), false))
      return std::unexpected(std::move(*refusal));
  }

  // Still served by an older engine (one retiring after an update, or the
  // other install's): the link's view of the engines it holds is brought up
  // to date first.
  if (auto link = a.host_id ? nullptr : engine_link_for_agent(st, agent_id)) {
    if (st.link_services) el::engine_link_agent_refresh(*st.link_services, *link);
    for (auto& r : el::engine_link_retiring_clients(*link)) {
      if (!el::engine_link_has_agent(*r, agent_id)) continue;
      kit::info("gui.spawn_held_by_peer").kv("agent", agent_id).kv("peer", "Quorrin");
      el::ChatSpawnResult held;
      held.held_by_peer = true;
      held.peer_title = "Quorrin";
      return held;
    }
  }

  // Only one instance drives an agent: this one claims it, or stops
  // driving it when another holds it.
  // On a shared engine nobody serves yet the engine takes the claim itself.
  const bool held_before = agent_owner_lease_held(st, agent_id);
  ClaimMode mode = ClaimMode::Hold;
  if (!a.host_id) {
    if (auto link = engine_link_for_agent(st, agent_id);
        link && link->shared_engine.load() && !el::engine_link_find_peer_owner(*link, agent_id) &&
        !engine_link::engine_link_find_retiring_owner(*link, agent_id))
      mode = ClaimMode::Delegate;
  }
  auto claim = agent_owner_claim(st, agent_owners_dir(st), agent_id, mode);
  if (claim.kind == ClaimOutcome::Kind::Unavailable) {
    kit::warn("gui.spawn_refused").kv("agent", agent_id).kv("reason", "ownershipUnavailable");
    return std::unexpected(Failure("ownershipUnavailable"));
  }
  if (claim.kind == ClaimOutcome::Kind::Refused) {
    if (auto link = engine_link_for_agent(st, agent_id)) chat_session_release(*link, agent_id, chat_timings().release_wait);
    return std::unexpected(Failure(claim.holder ? "agentOwnedElsewhere:" + *claim.holder : std::string("agentOwnedElsewhere")));
  }

  // A teardown of the project in progress: nothing of it is started again.
  {
    auto& cell = st.vuvudazid->document;
    std::optional<std::string> gate;
    {
      std::lock_guard lk(cell.mutex);
      // Or of the folder the agent's clone lives in.
      gate = agent_launch_cleanup_check(cell.doc, project_id, agent_id);
    }
    if (gate) {
      if (!held_before) (void)agent_owner_lease_remove(st, agent_id);
      kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", "threadGone");
      return std::unexpected(Failure(*gate));
    }
  }
  claimed_here = !held_before;
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, Failure> chat_spawn_workdir(AppState& st, const std::string& project_id,
                                                                const std::string& agent_id, ChatAgentContext& ctx,
                                                                std::optional<std::filesystem::path>* hooks) {
  const vz::Agent& a = ctx.agent;
  std::optional<std::filesystem::path> prepared;
  if (!a.bare && !a.in_place && !a.host_id && deploy::distro_ready_check(*st.get<EnginesState>().removals).state == "ready") {
    // In the distribution, as its terminal's attach prepares it: a first
    // clone is carried onto the folder's branch and uncommitted work.
    auto prep = this_pc_chat_prepare(st, agent_id);
    if (!prep) return std::unexpected(Failure(prep.error()));
    if (*prep) {
      if ((*prep)->clone) ctx.agent.clone_path = std::filesystem::path(*(*prep)->clone);
      prepared = std::filesystem::path((*prep)->cwd);
      if (hooks && (*prep)->hook_settings) *hooks = std::filesystem::path(*(*prep)->hook_settings);
      // The preparation stored the agent's slot: its ports are the stored ones.
      if (auto stored = chat_agent_context_load(st, project_id, agent_id)) {
        ctx.port_slot = stored->port_slot;
        ctx.slot_missing = stored->slot_missing;
      }
    }
  }
  if (!prepared && (!a.bare || a.clone_path) && !a.in_place && !a.host_id) {
    // Without the app's distribution the engine runs beside the app, and
    // the clone is made on this side (or kept there).
    auto made = this_pc_clone_ensure(st, agent_id);
    if (!made) return std::unexpected(Failure(made.error()));
    if (*made) ctx.agent.clone_path = **made;
  }
  // A host agent works in its own clone on the host, seeded from the
  // project's base there as a terminal agent's is.
  if (a.host_id) {
    // The agent's terminal session on the host gives way first.
    auto host = chat_host_record_find(st, *a.host_id);
    auto target = host ? transport::host_target_resolve(*host)
                       : std::expected<transport::HostTarget, std::string>(std::unexpected(std::string("no host")));
    if (!target) return std::unexpected(Failure("remoteHostNotReady"));
    if (auto refusal = terminal_takeover(st, project_id, agent_id, transport::HostTransport{target->ssh}, true))
      return std::unexpected(std::move(*refusal));
    auto made = chat_host_clone_prepare(st, agent_id, hooks);
    if (!made) return std::unexpected(Failure(made.error()));
    ctx.agent.clone_path = *made;
    // The host's spares are topped up once this run has reached it.
    remote_spare_refresh_start(st, target->host_id);
    // The preparation stored the agent's slot: its ports are the stored ones.
    if (auto stored = chat_agent_context_load(st, project_id, agent_id)) {
      ctx.port_slot = stored->port_slot;
      ctx.slot_missing = stored->slot_missing;
    }
  }
  // A clone the preparation made lives in the distribution, as a host's
  // lives on the host: its own checks answered for it.
  std::error_code ec;
  std::expected<std::filesystem::path, std::string> cwd = std::unexpected(std::string("projectFolderMissing"));
  if (a.host_id) cwd = *ctx.agent.clone_path;
  else if (prepared && (ctx.agent.clone_path || std::filesystem::is_directory(*prepared, ec))) cwd = *prepared;
  else if (!prepared) cwd = chat_check_project_folder(ctx);
  if (!cwd) return std::unexpected(Failure(cwd.error()));
  return std::move(*cwd);
}

namespace {

// The agent's port slot, stored before the launch when it has none yet;
// `slot_guard` gives it back unless the launch goes out.
std::optional<Failure> chat_spawn_slot_reserve(AppState& st, const std::string& project_id, const std::string& agent_id,
                                               ChatAgentContext& ctx, std::optional<PortSlotReleaseGuard>& slot_guard,
                                               bool claimed_here) {
  const vz::Agent& a = ctx.agent;
  if (ctx.slot_missing && !a.host_id) {
    // An agent of this PC working in a clone is "pending" until its
    // preparation completes: a bare one's in the background after its first
    // launch, any other's below, in this spawn.
    const bool prepare = !a.in_place && a.ui_mode == vz::UiMode::gui;
    auto reserved =
        port_slot_reserve(st, project_id, agent_id, prepare ? SlotPreparation::mark_pending : SlotPreparation::keep);
    if (!reserved) {
      // A claim this spawn made is given back with it.
      if (claimed_here) (void)agent_owner_lease_remove(st, agent_id);
      kit::warn("gui.spawn_refused").kv("agent", agent_id).kv("reason", "slotReserve");
      return Failure(std::move(reserved.error()));
    }
    // The launch uses the slot as stored, which may not be the one the
    // context proposed: a sibling may have stored that one meanwhile.
    ctx.port_slot = reserved->slot;
    ctx.slot_missing = reserved->newly_reserved;
    ctx.agent.port_slot = reserved->slot;
    ctx.agent.preparation = reserved->preparation;
    if (reserved->newly_reserved)
      slot_guard.emplace(port_slot_release_guard_new(st, std::string(project_id), std::string(agent_id), reserved->slot));
  }
  return std::nullopt;
}

// The session to resume, if any.
std::expected<std::optional<std::string>, Failure> chat_spawn_resume(
    AppState& st, const std::string& agent_id, const ChatAgentContext& ctx, const std::filesystem::path& cwd,
    bool borrowed, const std::optional<std::filesystem::path>& transcripts) {
  const vz::Agent& a = ctx.agent;
  // A session the harness wrote before is resumed. For Claude Code the
  // host it runs on (the distribution, or the agent's SSH host) is asked
  // which sessions the folder has; a bare agent's are read where its
  // harness writes them.
  std::optional<std::string> resume = a.claude_session_id;
  std::optional<transport::HostTransport> lister;
  if (a.kind == vz::HarnessKind::claude && a.host_id) {
    auto host = chat_host_record_find(st, *a.host_id);
    auto target = host ? transport::host_target_resolve(*host)
                       : std::expected<transport::HostTarget, std::string>(std::unexpected(std::string("no host")));
    if (!target) return std::unexpected(Failure("remoteHostNotReady"));
    lister = transport::HostTransport{target->ssh};
  } else if (a.kind == vz::HarnessKind::claude && !a.bare) {
    lister = transport::transport_this_pc_wsl();
  }
  if (lister || (a.kind == vz::HarnessKind::claude && a.bare && transcripts)) {
    SessionPick pick = lister ? chat_session_resolve(st, ctx, *lister, cwd.string())
                              : chat_session_pick_bare(st, ctx, *transcripts, cwd.string(), borrowed);
    if (auto* r = std::get_if<SessionResume>(&pick)) {
      resume = r->id;
    } else if (std::holds_alternative<SessionFresh>(pick)) {
      resume.reset();
    } else if (agent_has_history(a)) {
      // Starting fresh would silently drop the conversation it had.
      kit::warn("gui.resume_refused").kv("agent", agent_id).kv("reason", "resumeUnverified").kv("remote", a.host_id.has_value());
      return std::unexpected(Failure("resumeUnverified"));
    } else {
      resume.reset();
    }
  }
  return resume;
}

// True when this spawn started the agent's settling.
std::expected<bool, Failure> chat_spawn_settle(AppState& st, const std::string& agent_id, const ChatAgentContext& ctx,
                                               bool borrowed) {
  const vz::Agent& a = ctx.agent;
  // A launch preparation left unfinished: a bound agent has had its turn,
  // so only the mark goes.
  bool settle_started = false;
  switch (chat_settle_decision(a, borrowed, ctx.slot_missing, settle_running(st, agent_id))) {
    case SettleDue::clear: {
      auto cleared = chat_agent_edit(st, agent_id, [](vz::Agent& ag) {
        if (ag.preparation == "pending") ag.preparation.reset();
      });
      if (cleared && *cleared)
        kit::info("thread.settle_resume").kv("agent", agent_id).kv("outcome", "skipped").kv("reason", "turnAccepted");
      else
        kit::warn("thread.settle_resume").kv("agent", agent_id).kv("outcome", "failed")
            .kv("err", cleared ? std::string("agent not found") : cleared.error());
      break;
    }
    case SettleDue::start: {
      if (!ctx.slot_missing) kit::info("thread.settle_resume").kv("agent", agent_id).kv("outcome", "started");
      auto started_settle = chat_thread_settle_start(st, agent_id, ctx.port_slot);
      if (!started_settle) {
        kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", started_settle.error().chain());
        return std::unexpected(started_settle.error());
      }
      settle_started = *started_settle;
      break;
    }
    case SettleDue::none:
      break;
  }
  return settle_started;
}

void chat_spawn_after_launch(AppState& st, el::EngineClient& link, const std::string& agent_id, const vz::Agent& a,
                             const LaunchPlan& plan, const std::optional<std::filesystem::path>& transcripts,
                             bool model_chosen, bool borrowed) {
  // The running harness learns what its launch did not say.
  // A Claude Code child starts in its standard mode; any other mode it
  // knows is set on the running session.
  const harness::HarnessDescriptor& desc = harness::descriptor_for(a.kind);
  auto modes = desc.permission_modes();
  bool mode_known = std::any_of(modes.begin(), modes.end(), [&](const auto& m) { return m.id == a.permission_mode; });
  if (std::holds_alternative<protocol::WireClaudeStreamJson>(plan.wire) && mode_known &&
      a.permission_mode != desc.standard_mode() && !plan.bypass) {
    if (auto err = el::engine_link_agent_request(link, agent_id, pc::SetPermissionMode{a.permission_mode}))
      kit::warn("gui.permission_mode_failed").kv("agent", agent_id).kv("mode", a.permission_mode).kv("err", err->chain());
  }
  // Codex learns its posture as its app-server takes it.
  if (auto* w = std::get_if<protocol::CodexWireSpawn>(&plan.wire); w && mode_known) {
    if (auto err = el::engine_link_agent_request(
            link, agent_id, pc::SetPermissionMode{desc.permission_payload(a.permission_mode, w->writable_roots)}))
      kit::warn("gui.permission_mode_failed").kv("agent", agent_id).kv("mode", "codex-spawn").kv("err", err->chain());
  }
  // The session carries the agent's name, unless the title it has on disk
  // is newer than the user's last rename.
  std::optional<RenameTitle> disk_title;
  if (plan.resume_session_id && transcripts)
    if (auto t = history_session_title(*transcripts, plan.cwd, *plan.resume_session_id)) {
      auto since = std::chrono::file_clock::to_sys(t->written).time_since_epoch();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      struct timespec at{};
      at.tv_sec = static_cast<time_t>(secs.count());
      at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
      disk_title = RenameTitle{t->title, at};
    }
  if (auto rename = chat_rename_decision(a.label, a.host_id.has_value(), plan.resume_session_id.has_value(),
                                        disk_title, chat_label_intent_read(st, agent_id))) {
    std::string title = rename->from_disk && disk_title ? disk_title->text : a.label;
    if (auto err = el::engine_link_agent_request(link, agent_id, pc::RenameSession{title, rename->remint}))
      kit::warn("gui.spawn_rename_failed").kv("agent", agent_id).kv("remint", rename->remint).kv("err", err->chain());
    else
      kit::info("gui.spawn_rename").kv("agent", agent_id).kv("remint", rename->remint)
          .kv("source", rename->from_disk ? "disk" : "label");
  }
  if (plan.resume_session_id && desc.reassert_model_on_resume()) {
    auto models = desc.models();
    if (!std::any_of(models.begin(), models.end(), [&](const auto& m) { return m.id == a.model; })) {
      kit::info("gui.model_reassert_skipped").kv("agent", agent_id).kv("reason", "unknown-model");
    } else if (!model_chosen && a.host_id && borrowed) {
      // A terminal agent on a host keeps the model its session runs with.
      kit::info("gui.model_reassert_skipped").kv("agent", agent_id).kv("reason", "remote-borrowed");
    } else {
      if (auto err = el::engine_link_agent_request(link, agent_id, pc::SetModel{a.model}))
        kit::warn("gui.model_reassert_failed").kv("agent", agent_id).kv("err", err->chain());
      else kit::info("gui.model_reassert").kv("agent", agent_id).kv("model", a.model);
    }
  }
}

// The app's build flavour word: its engine links' release channel.
std::string app_flavour_word(const AppState& st) {
  if (auto svc = std::dynamic_pointer_cast<AppLinkServices>(st.link_services)) return svc->settings().ensure.channel_word;
  return deploy::EnsureSettings{}.channel_word;
}

}  // namespace

std::expected<el::ChatSpawnResult, Failure> chat_spawn_or_takeover(AppState& st, const std::string& project_id,
                                                                 const std::string& agent_id, ChatAgentContext ctx) {
  const vz::Agent& a = ctx.agent;
  const bool borrowed = a.ui_mode == vz::UiMode::terminal;
  if (borrowed) kit::info("gui.surface_borrowed").kv("agent", agent_id).kv("ui_mode", "terminal").kv("flavor", app_flavour_word(st));

  bool claimed_here = false;
  if (auto answer = chat_spawn_claim(st, project_id, agent_id, a, claimed_here)) return std::move(*answer);

  // A new slot is stored before the clone is prepared and given back if
  // the launch does not go out, so no two agents of a project share a port
  // range; the preparation that completes clears its "pending" mark.
  std::optional<PortSlotReleaseGuard> slot_guard;
  if (auto err = chat_spawn_slot_reserve(st, project_id, agent_id, ctx, slot_guard, claimed_here))
    return std::unexpected(std::move(*err));
  std::optional<std::filesystem::path> prepared_hooks;
  auto cwd = chat_spawn_workdir(st, project_id, agent_id, ctx, &prepared_hooks);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  auto link = engine_link_ensure_for_agent(st, project_id, agent_id);
  if (!link) return std::unexpected(Failure(link.error()));
  std::unique_lock<std::mutex> clone_hold;
  std::shared_ptr<std::mutex> clone_lock;
  if (a.bare) {
    clone_lock = agent_clone_lock_for(st, agent_id);
    clone_hold = std::unique_lock(*clone_lock);
  }

  // Claude Code sessions on this PC are where the user's are (a bare
  // agent's folder leads there too).
  std::optional<std::filesystem::path> transcripts;
  if (a.kind == vz::HarnessKind::claude && !a.host_id) transcripts = claude_user_projects_dir();

  // A session the harness wrote before is resumed.
  auto resumed = chat_spawn_resume(st, agent_id, ctx, *cwd, borrowed, transcripts);
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  std::optional<std::string> resume = std::move(*resumed);

  bool model_chosen = false;
  {
    auto choices = st.get<ChatState>().model_choices.lock();
    model_chosen = !choices.poisoned() && choices->contains(agent_id);
  }
  // A terminal agent opened in the chat goes on with the model and effort
  // it last ran with from the command line.
  std::optional<SettingsAdoption> adopted;
  if (resume && transcripts) {
    std::optional<TranscriptSettings> recorded;
    if (auto file = history::find_transcript_for_session(*transcripts, cwd->string(), *resume))
      recorded = transcript_settings_read(*file);
    adopted = chat_settings_adoption(borrowed, model_chosen, recorded, a.effort);
    if (adopted) {
      ctx.agent.model = adopted->model;
      ctx.agent.effort = adopted->effort;
      kit::info("gui.settings_adopted").kv("agent", agent_id).kv("model", adopted->model).kv("effort", adopted->effort)
          .kv("source", "transcript");
    }
  }

  const ChatTimings& t = chat_timings();
  auto started = std::chrono::steady_clock::now();
  // Both waits for the engine share one budget.
  el::EngineReadyBudget ready_budget;
  ready_budget.budget = t.engine_ready;
  if (!el::engine_link_features_if_ready(**link)) el::engine_ready_wait_charged(ready_budget, **link);
  auto features = el::engine_link_features_if_ready(**link);
  RelayAvailability relay_route = browser_relay_availability(a.host_id ? 1 : 0, features);
  bool relay = relay_route.result == 0;
  // A harness that speaks a wire of its own needs an engine that announced
  // it; an engine not ready yet is found out by the spawn itself.
  const harness::HarnessDescriptor& spawn_desc = harness::descriptor_for(a.kind);
  if (auto need = spawn_desc.required_engine_feature();
      need && features && std::find(features->begin(), features->end(), *need) == features->end()) {
    quorrin::log::write_line(spawn_desc.log_engine_too_old(agent_id, a.host_id.value_or("local")));
    return std::unexpected(Failure(std::string(spawn_desc.engine_too_old_reason())));
  }

  PlanInput in{ctx, cwd->string(), resume, port_base_of(ctx.port_slot), relay, relay_route.word};
  in.dark = st.get<CommandRunState>().claude_theme_dark();
  // The app's own listener, for a harness on this PC that reaches it.
  if (!a.host_id && harness::harness_feature_supported(a.kind, "browserDockMcp")) {
    if (browser_mcp::browser_mcp_listen(st, agent_id)) in.app_mcp_port = browser_mcp::browser_mcp_listening_port(st);
    if (st.folders)
      if (auto dir = st.folders->data_dir()) in.mcp_config_dir = *dir / "mcp";
  }
  // The hook settings: a bare agent's are the app's own, installed now; an
  // agent prepared in the distribution or on its host has the ones its
  // preparation wrote or found.
  if (!a.host_id && a.bare) {
    auto hooks = st.folders ? harness::claude_hooks_install(*st.folders)
                            : std::expected<std::filesystem::path, std::string>(
                                  std::unexpected(std::string("resolve data dir: no app folders")));
    if (hooks) in.hook_settings = *hooks;
    else kit::warn("gui.hooks_unavailable").kv("agent", agent_id).kv("err", hooks.error());
  } else {
    in.hook_settings = prepared_hooks;
  }
  auto plan = build_launch_plan(in);
  if (!plan) {
    kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", plan.error());
    return std::unexpected(Failure(plan.error()));
  }
  if (auto auto_resume = with_auto_resume(st)) plan->env["QUORRIN_TILLERD_AUTO_RESUME"] = *auto_resume ? "1" : "0";
  // The project's own mods load into the harness, and report into the
  // folder the page's mod statuses are read from: every harness of this PC
  // too, or a loaded mod of one would be told as not loaded.
  if (harness::harness_feature_supported(a.kind, "projectMods")) {
    if (auto dir = chat_mod_status_dir_prepare(st)) plan->env["QUORRIN_MOD_STATUS_DIR"] = dir->string();
    for (const ProjectMod& mod : mod_status_scan(*cwd)) {
      plan->argv.push_back("--plugin-dir");
      plan->argv.push_back(mod.dir.string());
    }
  }
  if (auto projects = claude_user_projects_dir())
    if (auto bare = bare_config_for_spawn(st, a, *projects)) plan->env[bare->env_name] = bare->dir.string();
  // A bare agent's folder is on this side: it must be there before its
  // harness starts in it. Its PATH is the engine's own: no login-shell
  // probe applies.
  if (a.bare && !a.host_id) {
    std::error_code ec;
    if (!std::filesystem::is_directory(plan->cwd, ec)) {
      const bool project_there = std::filesystem::is_directory(ctx.project_folder, ec);
      if (!project_there) kit::warn("gui.spawn_refused").kv("agent_id", agent_id).kv("reason", "projectFolderMissing");
      return std::unexpected(Failure(project_there ? "cloneNotReady" : "projectFolderMissing"));
    }
    kit::kit_note_not_applicable_once("path_env.ensure_probe_resolvable");
    kit::info("gui.spawn_path").kv("agent", agent_id).kv("source", "engine");
  }

  // A launch preparation left unfinished: a bound agent has had its turn,
  // so only the mark goes.
  auto settle_started = chat_spawn_settle(st, agent_id, ctx, borrowed);
  if (!settle_started) return std::unexpected(std::move(settle_started.error()));

  if (!el::engine_ready_within_budget(ready_budget, **link)) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    kit::warn("gui.spawn_daemon_wait").kv("agent", agent_id).kv("remote", a.host_id.has_value()).kv("outcome", "timeout").kv("waited_ms", waited.count());
  }

  // The spawn's own check of the harness where it runs, and the binary by
  // the path found there.
  // This PC's source is made, and its side logged, on every spawn; a host
  // agent's checks use the host's own instead.
  std::optional<std::filesystem::path> bare_dir;
  if (a.bare) bare_dir = a.kind == vz::HarnessKind::codex ? bare_codex_config_dir_ensure(st) : bare_claude_config_dir_ensure(st);
  HarnessStatusSource source = harness_status_source_local(st, bare_dir);
  if (!a.host_id) {
    if (auto word = chat_harness_ready(ctx, source, chat_readiness_log_sink)) {
      kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", word->message);
      return std::unexpected(*word);
    }
    chat_spawn_argv_resolve(plan->argv, spawn_desc.binary(), source);
  } else if (auto host = chat_host_record_find(st, *a.host_id)) {
    chat_spawn_argv_resolve(plan->argv, spawn_desc.binary(), harness_status_source_host(*host));
    // Codex there may write the repository's own git folder: its place is
    // asked of the host, where the clone lives. Then whether the host can
    // sandbox Codex's commands in the agent's posture.
    if (auto* w = std::get_if<protocol::CodexWireSpawn>(&plan->wire)) {
      std::optional<std::string> common;
      if (auto target = transport::host_target_resolve(*host))
        common = chat_codex_common_dir_remote(transport::HostTransport{target->ssh}, w->cwd);
      chat_codex_roots_apply(*w, common, agent_id);
      if (auto word = chat_codex_sandbox_check(st, a, *host)) {
        kit::info("gui.spawn_refused").kv("agent", agent_id).kv("reason", *word);
        return std::unexpected(Failure(std::move(*word)));
      }
    }
  }

  pc::Spawn spawn = chat_spawn_request(*plan, spawn_desc);
  // The launch's token waits for the engine's report of the child, which
  // may come before the send returns.
  chat_browser_token_register(st, agent_id, plan->env);
  if (auto err = agent_owner_hand_over(st, *link, agent_id, spawn, plan->bypass)) return std::unexpected(std::move(*err));
  if (slot_guard) slot_guard->disarm();
  st.get<PlaceState>().port_slots.lock()->erase(agent_id);
  spawn_timeline_spawned(st, agent_id);
  // A terminal agent opened in the chat is a chat agent from now on.
  if (borrowed) {
    auto converted = chat_project_agent_edit(st, project_id, agent_id, [&](vz::Agent& ag) {
      ag.ui_mode = vz::UiMode::gui;
      if (plan->resume_session_id) vz::chat_session_history_push(ag, *plan->resume_session_id);
      if (adopted) {
        ag.model = adopted->model;
        ag.effort = adopted->effort;
      }
    });
    if (converted)
      kit::info("gui.converted_on_open").kv("agent", agent_id).kv("session", plan->resume_session_id ? "resumable" : "fresh");
    else
      kit::warn("gui.convert_failed").kv("agent", agent_id).kv("err", converted.error());
  }

  // The running harness learns what its launch did not say. Claude Code's
  // mode is the record's as it is now: one picked while this start was
  // prepared was stored with no child there to tell. (Codex's posture goes
  // with the writable roots its plan was made for.)
  vz::Agent told = a;
  if (a.kind == vz::HarnessKind::claude)
    if (auto now = chat_agent_find(st, agent_id)) told.permission_mode = now->permission_mode;
  chat_spawn_after_launch(st, **link, agent_id, told, *plan, transcripts, model_chosen, borrowed);
  kit::info("gui.spawn")
      .kv("agent", agent_id)
      .kv("project", project_id)
      .kv("ui", vz::ui_mode_text(a.ui_mode))
      .kv("slot", ctx.port_slot)
      .kv("resuming", plan->resume_session_id.has_value())
      .kv("bare", plan->bare)
      .kv("argc", plan->argv.size());
  el::SpawnContext sc{*cwd, plan->resume_session_id, plan->bare, plan->env};
  std::optional<std::string> model, effort;
  if (adopted) {
    model = adopted->model;
    effort = adopted->effort;
  }
  return el::chat_spawn_result(sc, model, effort, *settle_started || settle_running(st, agent_id));
}

}  // namespace quorrin::agents::chat
