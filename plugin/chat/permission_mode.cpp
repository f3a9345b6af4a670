#include "plugin/chat/permission_mode.h"

#include "plugin/chat/set_model.h"

#include <algorithm>
#include <thread>

#include "kit/log.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/release.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/chat/muse_switch.h"
#include "plugin/harness/descriptor.h"
#include "plugin/chat/chat_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents::chat {

namespace pc = protocol::client;

namespace {

constexpr std::string_view kBypass = "bypassPermissions";
constexpr auto kIdleWait = std::chrono::seconds(600);

bool mode_listed(const harness::HarnessDescriptor& d, std::string_view mode) {
  auto modes = d.permission_modes();
  return std::any_of(modes.begin(), modes.end(), [&](const auto& m) { return m.id == mode; });
}

void pending_mark(AppState& st, const std::string& agent, bool on) {
  auto set = st.get<ChatState>().permission_relaunching.lock();
  if (on) set->insert(agent);
  else set->erase(agent);
}

// The bypass grant: an agent switched into bypass in this run keeps it
// when the document is read again.
void bypass_grant(AppState& st, const std::string& agent, bool on) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (on) {
    cell.doc.decay_exempt_agents.insert(agent);
    cell.doc.bypass_decayed_agents.erase(agent);
  } else {
    cell.doc.decay_exempt_agents.erase(agent);
  }
}

std::expected<vz::Agent, Failure> store_mode(AppState& st, const std::string& project_id, const std::string& agent_id,
                                             const std::string& mode) {
  auto stored = chat_project_agent_edit(st, project_id, agent_id, [&](vz::Agent& a) { a.permission_mode = mode; });
  if (!stored) return std::unexpected(Failure(stored.error()));
  return *stored;
}

std::string launch_word(el::LaunchMode m) {
  switch (m) {
    case el::LaunchMode::NotServed: return "noChild";
    case el::LaunchMode::Normal: return "plain";
    case el::LaunchMode::Bypass: return "bypass";
    case el::LaunchMode::Unknown: return "unknown";
  }
  return "unknown";
}

std::string retire(el::EngineClient& link, const std::string& agent_id) { return chat_permission_retire(link, agent_id); }

void respawn(AppState& st, const std::string& project_id, const std::string& agent_id) {
  (void)chat_permission_respawn(st, project_id, agent_id);
}

// A change of another harness than Claude Code: a relaunch retires the
// child first and stores the mode only once it is gone, so an unconfirmed
// retire leaves record and child as they were; a live change is stored,
// then told to the running child when it changes anything.
std::expected<vz::Agent, Failure> chat_permission_switch(AppState& st, const ChatAgentContext& ctx,
                                                        el::EngineClient* link, const std::string& to) {
  const std::string& project_id = ctx.project_id;
  const std::string& agent_id = ctx.agent.id;
  const harness::HarnessDescriptor& d = harness::descriptor_for(ctx.agent.kind);
  const std::string from = ctx.agent.permission_mode;
  // A spawn sent but not yet confirmed is a child too.
  auto served = [&] {
    if (!link) return false;
    if (!el::engine_link_has_agent(*link, agent_id) && el::engine_link_pending_launch(*link, agent_id))
      el::engine_link_launch_mode(*link, agent_id);  // waits for the engine's answer
    return el::engine_link_has_agent(*link, agent_id);
  };
  if (d.mode_switch_relaunches(from, to)) {
    auto posture = served() ? el::engine_link_launch_mode(*link, agent_id) : el::LaunchMode::NotServed;
    const bool had_child = posture != el::LaunchMode::NotServed;
    std::string released = had_child ? retire(*link, agent_id) : "not-running";
    kit::info("gui.permission_relaunch").kv("agent", agent_id).kv("harness", d.id()).kv("from", from).kv("to", to)
        .kv("launch", launch_word(posture)).kv("release", released);
    if (had_child && released != "released") {
      kit::warn("gui.permission_relaunch_unconfirmed").kv("agent", agent_id).kv("harness", d.id()).kv("kept", from);
      return std::unexpected(Failure("childReleaseUnconfirmed"));
    }
    auto stored = store_mode(st, project_id, agent_id, to);
    if (!stored) return stored;
    if (had_child) respawn(st, project_id, agent_id);
    kit::info("gui.permission_mode").kv("agent", agent_id).kv("mode", to).kv("live", had_child).kv("relaunch", true);
    return stored;
  }
  auto stored = store_mode(st, project_id, agent_id, to);
  if (!stored) return stored;
  const bool live = served();
  if (live && from != to) {
    std::vector<std::string> roots;
    if (auto cwd = chat_check_project_folder(ctx)) {
      // This PC's clones are native paths here; a host's are joined for it.
      auto place = ctx.agent.host_id ? harness::CloneLocation::host : harness::CloneLocation::native;
      roots = d.extra_writable_roots(to, cwd->string(), place);
    }
    std::string payload = d.permission_payload(to, roots);
    if (auto e = el::engine_link_agent_request(*link, agent_id, pc::SetPermissionMode{payload}))
      kit::warn("gui.permission_mode_failed").kv("agent", agent_id).kv("mode", to).kv("err", e->chain());
  }
  kit::info("gui.permission_mode").kv("agent", agent_id).kv("mode", to).kv("live", live).kv("relaunch", false);
  return stored;
}

}  // namespace

std::string chat_permission_retire(el::EngineClient& link, const std::string& agent_id) {
  // Settled, not just released: a child an older engine still holds
  // answers "peerHeld", and an engine that cannot confirm the exit
  // "notCapable", so the mode never changes under a child still running.
  std::string word = el::engine_link_agent_settle(link, agent_id, false, chat_timings().release_wait).value_or("released");
  kit::info("gui.permission_retire").kv("agent", agent_id).kv("outcome", word);
  return word;
}

std::optional<Failure> chat_permission_respawn(AppState& st, const std::string& project_id, const std::string& agent_id,
                                              std::string_view reason) {
  auto r = chat_spawn_admit(st, project_id, agent_id);
  if (r) {
    kit::info("gui.relaunch_respawn").kv("agent", agent_id).kv("reason", reason).kv("outcome", "spawned");
    return std::nullopt;
  }
  kit::warn("gui.relaunch_respawn").kv("agent", agent_id).kv("reason", reason).kv("outcome", "failed").kv("err", r.error().chain());
  return std::move(r.error());
}

std::optional<Failure> chat_send_permission_relaunch(AppState& st, el::EngineClient& link, const vz::Agent& agent,
                                                     const std::string& project_id) {
  // Only Claude Code's bypass exists from the launch on; its own bypass mode
  // keeps such a child.
  if (agent.kind != vz::HarnessKind::claude || harness_mode_relaunch_vs_autonomous(agent.kind, agent.permission_mode))
    return std::nullopt;
  if (!el::engine_link_has_agent(link, agent.id) && !el::engine_link_pending_launch(link, agent.id)) return std::nullopt;
  const auto posture = el::engine_link_launch_mode(link, agent.id);
  if (posture != el::LaunchMode::Bypass && posture != el::LaunchMode::Unknown) return std::nullopt;
  std::string released = chat_permission_retire(link, agent.id);
  kit::info("gui.permission_relaunch").kv("agent", agent.id).kv("mode", agent.permission_mode).kv("launch", launch_word(posture))
      .kv("release", released);
  if (released != "released") {
    kit::warn("gui.permission_relaunch_pending").kv("agent", agent.id);
    return Failure("permissionChangePending");
  }
  return chat_permission_respawn(st, project_id, agent.id);
}

bool chat_bypass_refusal_line(std::string_view text) {
  return text.find("--dangerously-skip-permissions cannot be used with root/sudo privileges") != std::string_view::npos;
}

void chat_bypass_refused(AppState& st, std::string_view agent_id) {
  const std::string id(agent_id);
  std::optional<std::string> from;
  {
    auto m = st.get<ChatState>().bypass_from.lock();
    if (auto it = m->find(id); it != m->end()) {
      from = it->second;
      m->erase(it);
    }
  }
  std::string back;
  auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    persist = false;
    vz::Agent* a = vuvudazid::agent_find(doc, id);
    if (!a || a->kind != vz::HarnessKind::claude || a->permission_mode != kBypass) return {};
    const harness::HarnessDescriptor& d = harness::descriptor_for(a->kind);
    back = from && mode_listed(d, *from) ? *from : std::string(d.standard_mode());
    a->permission_mode = back;
    persist = true;
    return {};
  });
  if (!r) {
    kit::warn("gui.permission_refused").kv("agent", id).kv("mode", kBypass).kv("err", r.error());
    return;
  }
  if (back.empty()) return;
  bypass_grant(st, id, false);
  if (st.events) (void)st.events->emit("agents:vuvudazid-changed", "null");
}

std::expected<vz::Agent, Failure> chat_set_permission_mode_execute(AppState& st, const std::string& project_id,
                                                                  const std::string& agent_id, const std::string& mode) {
  if (mode == "unknown") return std::unexpected(Failure("unknownValue"));
  auto op = agent_gui_op_lock_for(st, agent_id);
  std::unique_lock hold(*op, std::defer_lock);
  auto first = chat_agent_context_load(st, project_id, agent_id);
  auto link_now = engine_link_for_agent(st, agent_id);
  auto busy = [&] { return link_now && el::engine_link_agent_status(*link_now, agent_id) == std::optional<std::string>("busy"); };
  if (!first || !harness::descriptor_for(first->agent.kind).mode_switch_waits(first->agent.permission_mode, mode)) {
    hold.lock();
  } else {
    // The change waits until the agent is not busy, at most ten minutes.
    auto deadline = std::chrono::steady_clock::now() + kIdleWait;
    for (;;) {
      while (busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      hold.lock();
      if (!busy() || std::chrono::steady_clock::now() >= deadline) break;
      hold.unlock();
    }
  }
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  const harness::HarnessDescriptor& d = harness::descriptor_for(ctx->agent.kind);
  if (!mode_listed(d, mode)) return std::unexpected(Failure("harnessInvalidValue"));
  const std::string previous = ctx->agent.permission_mode;
  auto link = engine_link_ensure_for_agent(st, project_id, agent_id);
  if (ctx->agent.kind == vz::HarnessKind::codex) return chat_permission_switch(st, *ctx, link ? link->get() : nullptr, mode);
  if (ctx->agent.kind == vz::HarnessKind::muse) return chat_muse_permission_switch(st, *ctx, link ? link->get() : nullptr, mode);

  if (ctx->agent.kind == vz::HarnessKind::claude && harness_mode_relaunch_vs_autonomous(ctx->agent.kind, previous) &&
      !harness_mode_relaunch_vs_autonomous(ctx->agent.kind, mode)) {
    // Out of bypass only by a new child: the mode is stored once the old
    // one is gone.
    bool had_child = false;
    if (link) {
      auto posture = el::engine_link_launch_mode(**link, agent_id);
      had_child = posture != el::LaunchMode::NotServed;
      if (had_child) {
        std::string released = retire(**link, agent_id);
        kit::info("gui.permission_relaunch").kv("agent", agent_id).kv("mode", mode).kv("launch", launch_word(posture)).kv("release", released);
        if (released != "released") {
          pending_mark(st, agent_id, true);
          kit::warn("gui.permission_relaunch_pending").kv("agent", agent_id);
          return std::unexpected(Failure("childReleaseUnconfirmed"));
        }
      }
    }
    auto stored = store_mode(st, project_id, agent_id, mode);
    if (!stored) {
      if (had_child) {
        pending_mark(st, agent_id, true);
        kit::warn("gui.permission_relaunch_pending").kv("agent", agent_id);
      }
      return stored;
    }
    bypass_grant(st, agent_id, false);
    pending_mark(st, agent_id, false);
    if (had_child) respawn(st, project_id, agent_id);
    kit::info("gui.permission_mode").kv("agent", agent_id).kv("mode", mode).kv("live", had_child).kv("relaunch", had_child);
    return stored;
  }

  const bool granted = ctx->agent.kind == vz::HarnessKind::claude && mode == kBypass;
  if (granted) bypass_grant(st, agent_id, true);
  if (granted && previous != kBypass) (*st.get<ChatState>().bypass_from.lock())[agent_id] = previous;
  auto stored = store_mode(st, project_id, agent_id, mode);
  if (!stored) {
    if (granted && previous != kBypass) bypass_grant(st, agent_id, false);
    return stored;
  }
  if (granted) pending_mark(st, agent_id, false);
  const bool relaunch = d.mode_switch_relaunches(previous, mode);
  // No engine link to be had (a host not ready, say): no child runs the old
  // mode, and the stored one is what the next spawn starts with.
  el::EngineClient* served_by = link ? link->get() : nullptr;
  // A spawn sent but not yet confirmed is a child too: the change must reach
  // it, not only the record (seen right after gui_spawn, before "spawned").
  bool live = served_by && el::engine_link_has_agent(*served_by, agent_id);
  if (served_by && !live && el::engine_link_pending_launch(*served_by, agent_id)) {
    el::engine_link_launch_mode(*served_by, agent_id);  // waits for the engine's answer
    live = el::engine_link_has_agent(*served_by, agent_id);
  }
  if (relaunch) {
    auto posture = live ? el::engine_link_launch_mode(*served_by, agent_id) : el::LaunchMode::NotServed;
    std::string released = posture == el::LaunchMode::NotServed ? "not-running" : retire(*served_by, agent_id);
    kit::info("gui.permission_relaunch").kv("agent", agent_id).kv("mode", mode).kv("launch", launch_word(posture)).kv("release", released);
    if (released == "released") respawn(st, project_id, agent_id);
  } else if (live) {
    std::vector<std::string> roots;
    if (auto cwd = chat_check_project_folder(*ctx))
      roots = d.extra_writable_roots(mode, cwd->string(), harness::CloneLocation::native);
    std::string payload = d.permission_payload(mode, roots);
    if (auto e = el::engine_link_agent_request(*served_by, agent_id, pc::SetPermissionMode{payload}))
      kit::warn("gui.permission_mode_failed").kv("agent", agent_id).kv("mode", mode).kv("err", e->chain());
  }
  kit::info("gui.permission_mode").kv("agent", agent_id).kv("mode", mode).kv("live", live).kv("relaunch", relaunch);
  return stored;
}

}  // namespace quorrin::agents::chat
