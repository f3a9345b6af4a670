#include "plugin/chat/chat_commands.h"

#include "kit/log.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/engine_link/release.h"
#include "plugin/chat/attachments.h"
#include "plugin/chat/claude_settings.h"
#include "plugin/chat/engine_ops.h"
#include "plugin/chat/harness_change.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/chat/mode_switch.h"
#include "plugin/chat/muse_config.h"
#include "plugin/chat/permission_mode.h"
#include "plugin/chat/readiness.h"
#include "plugin/chat/set_model.h"
#include "plugin/chat/settle.h"
#include "plugin/chat/take_thread.h"
#include "plugin/chat/target_change.h"
#include "plugin/chat/session_choice.h"
#include "plugin/desktop/file_listing.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/remote_paths.h"

#include <algorithm>
#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/json/pointer.h"
#include "base/json/write.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/chat/chat_state.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents::chat {

namespace pc = protocol::client;

// The host's transcript listing of a hydrate, as long as a spawn's.
constexpr uint64_t kHydrateListingSecs = 20;

bool chat_activity_stamp_due(std::optional<int64_t> stored, int64_t now) { return !stored || now - *stored > 3599; }

void chat_activity_stamp(AppState& st, const std::string& agent_id) {
  const int64_t now = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto agent = chat_agent_find(st, agent_id);
  if (!agent || !chat_activity_stamp_due(agent->last_active_at, now)) return;
  auto project_id = chat_agent_project_id(st, agent_id);
  auto r = project_id ? chat_project_agent_edit(st, *project_id, agent_id,
                                               [&](vz::Agent& a) { a.last_active_at = std::max(a.last_active_at.value_or(now), now); })
                      : std::expected<vz::Agent, std::string>(std::unexpected(std::string("agent not found")));
  if (!r) kit::warn("gui.activity_stamp_failed").kv("agent", agent_id).kv("reason", r.error().substr(0, r.error().find(':')));
}

namespace {

std::optional<Failure> chat_send_deliver_locked(ChatHost& host, const std::string& agent_id, boost::json::value content,
                                                std::optional<std::string> message_id);

}  // namespace

std::optional<Failure> chat_send_execute(ChatHost& host, const std::string& agent_id, boost::json::value content,
                                         std::optional<std::string> message_id) {
  auto err = chat_send_deliver_locked(host, agent_id, std::move(content), std::move(message_id));
  // After the agent's operation lock is let go; a failure here never fails
  // the send.
  if (!err) chat_activity_stamp(host.state(), agent_id);
  return err;
}

namespace {

// The agent's engine, ready for a send. This PC not set up at all is said
// before any wait for its engine.
std::expected<el::ClientRef, Failure> chat_send_link_ready(AppState& st, const std::string& agent_id) {
  auto agent = chat_agent_find(st, agent_id);
  if (!agent) return std::unexpected(Failure("agent not found"));
  if (auto not_set_up = chat_engine_ready_for_send(st, agent_id, agent->host_id, agent->bare, "send"))
    return std::unexpected(std::move(*not_set_up));
  auto link = engine_link_for_agent(st, agent_id);
  if (!link) return std::unexpected(Failure("tillerd not connected"));
  // Only this PC's engine is waited for; a host's or a bare agent's send
  // goes at once.
  if (agent->host_id || agent->bare) return link;
  const ChatTimings& t = chat_timings();
  // A send rides out a reconnect; a wait long enough to be felt is said.
  // The send itself finds out whether the link is usable.
  const auto started = std::chrono::steady_clock::now();
  const bool ready = engine_ready_wait(*link, t.engine_ready, t.poll);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!ready || waited >= 100)
    kit::info("gui.send_engine_wait")
        .kv("agent", agent_id)
        .kv("outcome", ready ? "ready" : "timeout")
        .kv("dur_ms", static_cast<int64_t>(waited));
  return link;
}

// The first send of a chat agent fixes where it runs; a send that does not
// go out gives the binding back. Until then the agent may move, and a move
// holds its lifecycle lock: a send that waited for one finds the agent's
// engine changed and does not go, neither to the engine the agent left
// (whose child is gone and whose frames for the agent are no longer taken)
// nor to the new one (which has no child for it yet and whose answers no
// view follows yet). It is refused, "threadMoved", so its sender keeps it.
std::optional<Failure> chat_send_first_bound(ChatHost& host, el::EngineClient& link, const std::string& agent_id,
                                             boost::json::value content, std::optional<std::string> message_id) {
  AppState& st = host.state();
  auto lifecycle = agent_lifecycle_lock_for(st, agent_id);
  std::shared_lock life(*lifecycle);
  auto session = agent_session_lock_for(st, agent_id);
  std::lock_guard sess(*session);
  // Looked up again under the locks: a send that raced this one may have
  // bound it meanwhile.
  auto again = chat_agent_find(st, agent_id);
  if (!again) return Failure("agent not found");
  if (engine_link_for_agent(st, agent_id).get() != &link) {
    kit::warn("gui.send_refused").kv("agent", agent_id).kv("reason", "threadMoved");
    return Failure("threadMoved");
  }
  if (again->target_locked || again->ui_mode == vz::UiMode::terminal)
    return host.deliver(link, agent_id, std::move(content), std::move(message_id));
  // The conversation starts here: only while this instance may drive the
  // agent (its lease, or one left to its engine).
  if (auto refusal = agent_check_owner(agent_owner_claim(st, agent_owners_dir(st), agent_id, ClaimMode::Keep)))
    return Failure(*refusal);
  if (auto err = chat_target_bind(st, agent_id)) return err;
  if (auto err = host.deliver(link, agent_id, std::move(content), std::move(message_id), true)) {
    chat_target_unbind(st, agent_id, "sendFailed");
    return err;
  }
  return std::nullopt;
}

std::optional<Failure> chat_send_deliver_locked(ChatHost& host, const std::string& agent_id, boost::json::value content,
                                                std::optional<std::string> message_id) {
  AppState& st = host.state();
  auto link = chat_send_link_ready(st, agent_id);
  if (!link) return std::move(link.error());

  auto op = agent_gui_op_lock_for(st, agent_id);
  std::lock_guard op_hold(*op);
  {
    auto relaunching = st.get<ChatState>().permission_relaunching.lock();
    if (relaunching->contains(agent_id)) {
      kit::warn("gui.permission_relaunch_pending").kv("agent", agent_id);
      return Failure("permissionChangePending");
    }
  }
  // The record again, under the operation lock: a send that raced another
  // bind sees its result.
  auto agent = chat_agent_find(st, agent_id);
  if (!agent) return Failure("agent not found");
  // A Claude Code child still running with permissions bypassed while the
  // agent's mode (changed outside this app, say) no longer allows that is
  // started again before the turn reaches it.
  if (auto project_id = chat_agent_project_id(st, agent_id))
    if (auto err = chat_send_permission_relaunch(st, **link, *agent, *project_id)) return err;
  if (agent->ui_mode != vz::UiMode::terminal && !agent->target_locked)
    return chat_send_first_bound(host, **link, agent_id, std::move(content), std::move(message_id));
  return host.deliver(**link, agent_id, std::move(content), std::move(message_id));
}

}  // namespace

namespace {

// A failed search leaves the hydrate without a session id; it never fails it.
std::optional<std::string> chat_hydrate_local_pick(AppState& st, const vz::Agent& a, const std::filesystem::path& cwd) {
  auto at = deploy::this_pc_harness_home(*st.get<EnginesState>().removals);
  if (!at) return std::nullopt;
  auto picked = session_pick_local(st, a.id, a.created_at, at->cwd_of(cwd), at->claude_projects());
  return picked ? *picked : std::nullopt;
}

std::optional<std::string> chat_hydrate_host_pick(AppState& st, const std::string& project_id, const vz::Agent& a) {
  auto host = agent_resolve_session_host(st, a.id);
  if (!host || !host->remote || !host->remote->remote_base_root) return std::nullopt;
  const std::string folder = transport::remote_path_join(transport::PathFlavour::Transport, *host->remote->remote_base_root,
                                                         {"clones", project_id, a.id})
                                 .generic_string();
  // The folder's transcripts under both names the CLI has given it, as a
  // spawn lists them there.
  auto out = transport::transport_run_script(transport::HostTransport{host->remote->ssh},
                                             host_transcripts_script(folder), kHydrateListingSecs);
  auto listed = out ? host_transcripts_parse(*out) : std::expected<HostTranscripts, std::string>(std::unexpected(out.error()));
  if (!listed) return std::nullopt;
  auto roster = session_roster_read(st, a.id);
  if (!roster) return std::nullopt;
  return transcript_pick(listed->entries, *roster, a.created_at);
}

}  // namespace

std::optional<Failure> chat_hydrate_execute(AppState& st, const std::string& project_id, const std::string& agent_id,
                                            std::optional<uint64_t> before_byte) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return Failure(ctx.error());
  // A host agent's folder is on the host: named as recorded, not looked for
  // on this PC.
  auto cwd = ctx->agent.host_id ? desktop::chat_agent_work_folder(ctx->agent, ctx->project_folder)
                                : chat_check_project_folder(*ctx);
  if (!cwd) return Failure(cwd.error());
  const vz::Agent& a = ctx->agent;
  pc::Hydrate h;
  // A chat agent without a session asks for what the engine has; a
  // terminal agent's is the newest transcript of its folder that no other
  // agent holds and that is not older than the agent, where its harness
  // writes them: in this PC's harness home, or on its SSH host.
  h.session_id = a.claude_session_id;
  if (!h.session_id && a.kind == vz::HarnessKind::claude && !a.bare && a.ui_mode == vz::UiMode::terminal)
    h.session_id = a.host_id ? chat_hydrate_host_pick(st, project_id, a) : chat_hydrate_local_pick(st, a, *cwd);
  h.cwd = cwd->string();
  h.attributed_only = a.kind != vz::HarnessKind::claude || a.ui_mode == vz::UiMode::terminal;
  h.before_byte = before_byte;
  auto link = engine_link_for_agent(st, agent_id);
  if (!link) return Failure("tillerd not connected");
  if (auto err = el::engine_link_agent_request(*link, agent_id, h)) return err;
  return std::nullopt;
}

namespace {

struct GuiSendArgs {
  std::string agent_id;
  boost::json::value content;
  std::optional<std::string> message_id;
};
constexpr auto json_record(std::type_identity<GuiSendArgs>) {
  return json::record<GuiSendArgs>("gui_send",
      json::field("agentId", &GuiSendArgs::agent_id),
      json::field("content", &GuiSendArgs::content),
      json::field("messageId", &GuiSendArgs::message_id, json::optional));
}

struct GuiInterruptArgs {
  std::string agent_id;
  std::optional<bool> cancel_queued;
};
constexpr auto json_record(std::type_identity<GuiInterruptArgs>) {
  return json::record<GuiInterruptArgs>("gui_interrupt",
      json::field("agentId", &GuiInterruptArgs::agent_id),
      json::field("cancelQueued", &GuiInterruptArgs::cancel_queued, json::optional));
}

struct GuiControlResponseArgs {
  std::string agent_id;
  boost::json::value payload;
};
constexpr auto json_record(std::type_identity<GuiControlResponseArgs>) {
  return json::record<GuiControlResponseArgs>("gui_control_response",
      json::field("agentId", &GuiControlResponseArgs::agent_id),
      json::field("payload", &GuiControlResponseArgs::payload));
}

struct GuiSetModelArgs {
  std::string project_id;
  std::string agent_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};
constexpr auto json_record(std::type_identity<GuiSetModelArgs>) {
  return json::record<GuiSetModelArgs>("gui_set_model",
      json::field("projectId", &GuiSetModelArgs::project_id),
      json::field("agentId", &GuiSetModelArgs::agent_id),
      json::field("model", &GuiSetModelArgs::model, json::optional, json::null_absent),
      json::field("effort", &GuiSetModelArgs::effort, json::optional, json::null_absent));
}

struct GuiMcpArgs {
  std::string agent_id;
  std::string request_id;
  boost::json::value op;
};
constexpr auto json_record(std::type_identity<GuiMcpArgs>) {
  return json::record<GuiMcpArgs>("gui_mcp",
      json::field("agentId", &GuiMcpArgs::agent_id),
      json::field("requestId", &GuiMcpArgs::request_id),
      arg_field(json::field("op", &GuiMcpArgs::op), ArgKind::McpOp));
}

struct GuiClaudeConfigApplyArgs {
  std::string project_id;
  std::string agent_id;
  boost::json::value changes;
};
constexpr auto json_record(std::type_identity<GuiClaudeConfigApplyArgs>) {
  return json::record<GuiClaudeConfigApplyArgs>("gui_claude_config_apply",
      json::field("projectId", &GuiClaudeConfigApplyArgs::project_id),
      json::field("agentId", &GuiClaudeConfigApplyArgs::agent_id),
      arg_field(json::field("changes", &GuiClaudeConfigApplyArgs::changes), ArgKind::TextPairs));
}

struct GuiPermissionModeArgs {
  std::string project_id;
  std::string agent_id;
  std::string mode;
};
constexpr auto json_record(std::type_identity<GuiPermissionModeArgs>) {
  return json::record<GuiPermissionModeArgs>("gui_set_permission_mode",
      json::field("projectId", &GuiPermissionModeArgs::project_id),
      json::field("agentId", &GuiPermissionModeArgs::agent_id),
      json::field("mode", &GuiPermissionModeArgs::mode));
}

struct GuiSetTargetArgs {
  std::string project_id;
  std::string agent_id;
  std::optional<std::string> host_id;
};
constexpr auto json_record(std::type_identity<GuiSetTargetArgs>) {
  return json::record<GuiSetTargetArgs>("gui_set_target",
      json::field("projectId", &GuiSetTargetArgs::project_id),
      json::field("agentId", &GuiSetTargetArgs::agent_id),
      json::field("hostId", &GuiSetTargetArgs::host_id, json::optional));
}

struct GuiSetHarnessArgs {
  std::string agent_id;
  std::string kind;
  std::optional<std::string> model;
};
constexpr auto json_record(std::type_identity<GuiSetHarnessArgs>) {
  return json::record<GuiSetHarnessArgs>("gui_set_harness",
      json::field("agentId", &GuiSetHarnessArgs::agent_id),
      arg_field(json::field("kind", &GuiSetHarnessArgs::kind), ArgKind::Harness),
      json::field("model", &GuiSetHarnessArgs::model, json::optional, json::null_absent));
}

struct GuiMuseConfigSetArgs {
  std::string project_id;
  std::string agent_id;
  boost::json::value changes;
};
constexpr auto json_record(std::type_identity<GuiMuseConfigSetArgs>) {
  return json::record<GuiMuseConfigSetArgs>("gui_muse_config_set",
      json::field("projectId", &GuiMuseConfigSetArgs::project_id),
      json::field("agentId", &GuiMuseConfigSetArgs::agent_id),
      arg_field(json::field("changes", &GuiMuseConfigSetArgs::changes), ArgKind::Record));
}

struct GuiWorkflowCancelArgs {
  std::string agent_id;
  std::string run_id;
};
constexpr auto json_record(std::type_identity<GuiWorkflowCancelArgs>) {
  return json::record<GuiWorkflowCancelArgs>("gui_workflow_cancel",
      json::field("agentId", &GuiWorkflowCancelArgs::agent_id),
      json::field("runId", &GuiWorkflowCancelArgs::run_id));
}

struct GuiHydrateArgs {
  std::string project_id;
  std::string agent_id;
  std::optional<uint64_t> before_byte;
};
constexpr auto json_record(std::type_identity<GuiHydrateArgs>) {
  return json::record<GuiHydrateArgs>("gui_hydrate",
      json::field("projectId", &GuiHydrateArgs::project_id),
      json::field("agentId", &GuiHydrateArgs::agent_id),
      json::field("beforeByte", &GuiHydrateArgs::before_byte, json::optional, json::null_absent));
}

// The request id a control response answers: payload.response.request_id.
std::optional<std::string> control_request_id(const boost::json::value& payload) {
  auto id = json::find_string(payload, "/response/request_id");
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

}  // namespace

void chat_commands_install(Dispatcher& d) {
  d.declare<ProjectAgentArgs>(
      "gui_spawn", RunOn::Async,
      [](const Call& c, ProjectAgentArgs a) -> CommandResult {
        auto r = chat_spawn_admit(c.state, a.project_id, a.agent_id);
        if (!r) return std::unexpected(r.error().chain());
        return el::chat_spawn_result_to_json(*r);
      },
      Dispatcher::Body::Blocking).returns<el::ChatSpawnResult>();

  d.declare<GuiSendArgs>(
      "gui_send", RunOn::AsyncBlocking,
      [](const Call& c, GuiSendArgs a) -> CommandResult {
        std::optional<std::string> mid = std::move(a.message_id);
        if (mid && !client_id_valid(*mid)) mid.reset();
        ChatHost host(c.state);
        if (auto err = chat_send_execute(host, a.agent_id, std::move(a.content), std::move(mid)))
          return std::unexpected(err->chain());
        // The message may change the thread its host's store keeps.
        if (c.state.link_services) c.state.link_services->store_handoff_thread(a.agent_id);
        return nullptr;
      },
      Dispatcher::Body::Blocking).returns<void>();

  d.declare<GuiInterruptArgs>("gui_interrupt", RunOn::Main, [](const Call& c, GuiInterruptArgs a) -> CommandResult {
    std::string agent = a.agent_id;
    bool cancel = a.cancel_queued.value_or(false);
    auto link = engine_link_for_agent(c.state, agent);
    if (!link) return std::unexpected(std::string("tillerd not connected"));
    if (auto err = el::engine_link_agent_request(*link, agent, pc::Interrupt{cancel})) return std::unexpected(err->chain());
    ChatHost host(c.state);
    host.pending_clear(*link, agent);
    host.status_show(*link, agent, "idle");
    kit::info("gui.interrupt").kv("agent", agent);
    return nullptr;
  }).returns<void>();

  d.declare<GuiControlResponseArgs>("gui_control_response", RunOn::Main, [](const Call& c, GuiControlResponseArgs a) -> CommandResult {
    std::string agent = a.agent_id;
    auto link = engine_link_for_agent(c.state, agent);
    if (!link) return std::unexpected(std::string("tillerd not connected"));
    const boost::json::value& payload = a.payload;
    std::optional<std::string> request_id = control_request_id(payload);
    if (auto err = el::engine_link_agent_request(*link, agent, pc::ControlResponse{payload}))
      return std::unexpected(err->chain());
    ChatHost host(c.state);
    if (request_id) host.pending_answered(*link, agent, *request_id);
    host.status_show(*link, agent, "busy");
    return nullptr;
  }).returns<void>();

  d.declare<GuiSetModelArgs>(
      "gui_set_model", RunOn::Async,
      [](const Call& c, GuiSetModelArgs a) -> CommandResult {
        // Its own waits are the release and the respawn; anything thrown
        // is this command's failure, not a join's.
        try {
          auto r = chat_set_model_run(c.state, a.project_id, a.agent_id, a.model,
                                     a.effort);
          if (!r) return std::unexpected(r.error().chain());
          boost::system::error_code ec;
          return boost::json::parse(json::to_text(*r), ec);
        } catch (const std::exception& e) {
          return std::unexpected(std::string("gui_set_model failed: ") + e.what());
        }
      },
      Dispatcher::Body::Blocking)
      .returns<vuvudazid::Agent>();

  // Off the main thread: the writer may take a while with 16 MiB.
  d.declare(
      "gui_upload", RunOn::Main, {},
      [](const Call& c) -> CommandResult {
        const auto& h = c.inv.headers;
        auto agent = upload_header(h, "x-vuvudazid-agent-id");
        if (!agent) return std::unexpected(agent.error());
        auto name = upload_header(h, "x-vuvudazid-filename");
        if (!name) return std::unexpected(name.error());
        std::optional<std::string> upload_id;
        if (h.contains("x-vuvudazid-upload-id")) {
          auto id = upload_header(h, "x-vuvudazid-upload-id");
          if (!id) return std::unexpected(id.error());
          if (!client_id_valid(*id)) return std::unexpected(std::string("not a valid upload id"));
          upload_id = std::move(*id);
        }
        if (!c.inv.raw_body) return std::unexpected(std::string("gui_upload expects a raw body"));
        if (auto err = chat_upload_execute(c.state, *agent, *name, std::move(upload_id), c.inv.bytes))
          return std::unexpected(err->chain());
        return nullptr;
      },
      Dispatcher::Body::Blocking).returns<void>();

  d.declare<ProjectAgentPathArgs>(
      "gui_read_attachment", RunOn::AsyncBlocking,
      [](const Call& c, ProjectAgentPathArgs a) -> CommandResult {
        auto r = chat_read_attachment_execute(c.state, a.project_id, a.agent_id, a.path);
        if (!r) return std::unexpected(r.error());
        *c.raw_answer = std::move(*r);
        return nullptr;
      },
      Dispatcher::Body::Blocking).returns<void>();

  // An operation on one of the harness's MCP servers, handed to the agent's
  // engine; its answer comes back as an event of the agent.
  d.declare<GuiMcpArgs>("gui_mcp", RunOn::Main, [](const Call& c, GuiMcpArgs a) -> CommandResult {
    auto op = mcp_op_read(a.op);
    if (!op) return std::unexpected(platform::shell::arg_invalid(c.spec.name, "op", op.error()));
    if (auto r = chat_mcp_execute(c.state, a.agent_id, a.request_id, *op); !r) return std::unexpected(r.error().chain());
    return nullptr;
  }).returns<void>();

  // Host scripts and the CLI's own /config run: off the main thread.
  d.declare<GuiClaudeConfigApplyArgs>(
      "gui_claude_config_apply", RunOn::AsyncBlocking,
      [](const Call& c, GuiClaudeConfigApplyArgs a) -> CommandResult {
        auto changes = claude_config_changes_read(a.changes);
        if (!changes) return std::unexpected(changes.error().chain());
        auto r = chat_claude_config_apply_execute(c.state, a.project_id, a.agent_id, *changes);
        if (!r) return std::unexpected(r.error().chain());
        return answer_value(*r);
      },
      Dispatcher::Body::Blocking)
      .returns<ClaudeConfigApplied>();

  // Both wait for the engine or tmux: off the main thread, same answers.
  for (auto [name, run] : {std::pair{"gui_switch_to_terminal", &chat_switch_to_terminal_run},
                           std::pair{"gui_reopen_as_gui", &chat_reopen_as_gui_run}}) {
    d.declare<ProjectAgentArgs>(
        name, RunOn::Main,
        [run](const Call& c, ProjectAgentArgs a) -> CommandResult {
          auto r = run(c.state, a.project_id, a.agent_id);
          if (!r) return std::unexpected(r.error().chain());
          boost::system::error_code ec;
          return boost::json::parse(json::to_text(*r), ec);
        },
        Dispatcher::Body::Blocking)
        .returns<vuvudazid::Agent>();
  }

  d.declare<GuiPermissionModeArgs>(
      "gui_set_permission_mode", RunOn::AsyncBlocking,
      [](const Call& c, GuiPermissionModeArgs a) -> CommandResult {
        auto r = chat_set_permission_mode_execute(c.state, a.project_id, a.agent_id, a.mode);
        if (!r) return std::unexpected(r.error().chain());
        boost::system::error_code ec;
        return boost::json::parse(json::to_text(*r), ec);
      },
      Dispatcher::Body::Blocking)
      .returns<vuvudazid::Agent>();

  d.declare<AgentIdArgs>(
      "gui_await_settled", RunOn::AsyncBlocking,
      [](const Call& c, AgentIdArgs a) -> CommandResult {
        (void)chat_await_settled_run(c.state, a.agent_id, chat_timings().settle_wait);
        return nullptr;
      },
      Dispatcher::Body::Blocking).returns<void>();

  // Its installed checks may run a program: off the main thread.
  d.declare(
      "gui_capabilities", RunOn::Main, {},
      [](const Call& c) -> CommandResult { return answer_value(chat_capabilities_build(c.state)); },
      Dispatcher::Body::Blocking)
      .returns<Capabilities>();

  d.declare<GuiSetTargetArgs>(
      "gui_set_target", RunOn::AsyncBlocking,
      [](const Call& c, GuiSetTargetArgs a) -> CommandResult {
        auto r = chat_set_target_execute(c.state, a.project_id, a.agent_id, a.host_id);
        if (!r) return std::unexpected(r.error().chain());
        boost::system::error_code ec;
        return boost::json::parse(json::to_text(*r), ec);
      },
      Dispatcher::Body::Blocking)
      .returns<vuvudazid::Agent>();

  d.declare<GuiSetHarnessArgs>(
      "gui_set_harness", RunOn::AsyncBlocking,
      [](const Call& c, GuiSetHarnessArgs a) -> CommandResult {
        auto r = chat_set_harness_execute(c.state, a.agent_id, a.kind, a.model);
        if (!r) return std::unexpected(r.error().chain());
        boost::system::error_code ec;
        return boost::json::parse(json::to_text(*r), ec);
      },
      Dispatcher::Body::Blocking)
      .returns<vuvudazid::Agent>();

  d.declare<AgentIdArgs>(
      "gui_take_thread", RunOn::AsyncBlocking,
      [](const Call& c, AgentIdArgs a) -> CommandResult {
        auto r = chat_take_thread_execute(c.state, a.agent_id);
        if (!r) return std::unexpected(r.error().chain());
        return answer_value(*r);
      },
      Dispatcher::Body::Blocking)
      .returns<TakeResult>();

  // The settings file's lock may take up to 2 s: off the main thread.
  d.declare<GuiMuseConfigSetArgs>(
      "gui_muse_config_set", RunOn::Main,
      [](const Call& c, GuiMuseConfigSetArgs a) -> CommandResult {
        if (!a.changes.is_object()) return std::unexpected(std::string("harnessInvalidValue"));
        if (auto r = muse_config_set_execute(c.state, a.project_id, a.agent_id, a.changes.get_object()); !r)
          return std::unexpected(r.error().chain());
        return nullptr;
      },
      Dispatcher::Body::Blocking).returns<void>();

  d.declare<GuiWorkflowCancelArgs>(
      "gui_workflow_cancel", RunOn::AsyncBlocking,
      [](const Call& c, GuiWorkflowCancelArgs a) -> CommandResult {
        if (auto err = chat_workflow_cancel_run(c.state, a.agent_id, a.run_id)) return std::unexpected(err->chain());
        return nullptr;
      },
      Dispatcher::Body::Blocking).returns<void>();
  // Its page reads a failed cancel's text as it stands, without the
  // command's name before it.
  d.set_join_fallback("gui_workflow_cancel",
                      [](std::string_view failure) -> CommandResult { return std::unexpected(std::string(failure)); });

  d.declare<GuiHydrateArgs>(
      "gui_hydrate", RunOn::AsyncBlocking,
      [](const Call& c, GuiHydrateArgs a) -> CommandResult {
        if (auto err = chat_hydrate_execute(c.state, a.project_id, a.agent_id,
                                           a.before_byte))
          return std::unexpected(err->chain());
        return nullptr;
      },
      Dispatcher::Body::Blocking).returns<void>();
}

}  // namespace quorrin::agents::chat
