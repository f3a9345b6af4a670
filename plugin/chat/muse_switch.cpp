#include "plugin/chat/muse_switch.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/engine_link/launch.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/chat/muse_profile.h"
#include "plugin/chat/permission_mode.h"
#include "plugin/chat/muse_pty.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/house_rules.h"
#include "plugin/harness/settings_store.h"
#include "plugin/transport/terminal.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;

std::expected<vz::Agent, Failure> chat_muse_permission_switch(AppState& st, const ChatAgentContext& ctx,
                                                             el::EngineClient* link, const std::string& to) {
  const auto t0 = std::chrono::steady_clock::now();
  const vz::Agent& a = ctx.agent;
  const std::string& agent_id = a.id;
  const harness::HarnessDescriptor& d = harness::descriptor_for(a.kind);
  auto modes = d.permission_modes();
  const std::string from = std::any_of(modes.begin(), modes.end(), [&](const auto& m) { return m.id == a.permission_mode; })
                               ? a.permission_mode
                               : std::string(d.fallback_mode());
  auto suffix = harness::harness_permission_suffix(to);
  if (!suffix) return std::unexpected(Failure("harnessInvalidValue"));
  const std::string profile(*suffix);
  auto failed = [&](const std::string& reason) {
    kit::warn("gui.permission_switch").kv("agent", agent_id).kv("from", from).kv("to", to).kv("epoch", "-")
        .kv("dur_ms", time::ms_since(t0)).kv("outcome", "failed").text(" reason=" + reason);
  };
  auto switched = [&](const std::string& epoch, const std::string& outcome) {
    kit::info("gui.permission_switch").kv("agent", agent_id).kv("from", from).kv("to", to).kv("epoch", epoch)
        .kv("dur_ms", time::ms_since(t0)).text(" outcome=" + outcome);
  };
  auto previous = chat_muse_profile(st, agent_id, profile);
  if (!previous) {
    failed(previous.error().chain());
    return std::unexpected(previous.error());
  }
  auto restore = [&] {
    if (auto r = chat_muse_profile(st, agent_id, *previous); !r)
      kit::warn("gui.permission_switch_restore").kv("agent", agent_id).kv("reason", r.error().chain());
  };
  auto record = [&]() -> std::expected<vz::Agent, Failure> {
    auto r = chat_project_agent_edit(st, ctx.project_id, agent_id, [&](vz::Agent& rec) { rec.permission_mode = to; });
    if (!r) return std::unexpected(Failure(r.error()));
    return *r;
  };
  if (from == to) {
    switched("-", "unchanged");
    return a;
  }
  if (!a.claude_session_id) {
    auto stored = record();
    if (!stored) return stored;
    switched("-", "recorded");
    return stored;
  }
  // The child's exit and respawn are this switch's own: the link keeps
  // them from the page.
  auto mark = [&](bool on) {
    if (!link) return;
    link->internal_switch.with([&](auto& set) {
      if (on) set.insert(agent_id);
      else set.erase(agent_id);
    });
    kit::info("tillerd.internal_switch").kv("agent", agent_id).kv("on", on);
  };
  mark(true);
  // A child another app instance holds is a child too: its retire answers
  // "peerHeld", and the session is never committed under it.
  const bool had_child = link && (el::engine_link_find_peer_owner(*link, agent_id) ||
                                  el::engine_link_launch_mode(*link, agent_id) != el::LaunchMode::NotServed);
  if (had_child) {
    if (std::string released = chat_permission_retire(*link, agent_id); released != "released") {
      mark(false);
      restore();
      failed("release_" + released);
      return std::unexpected(Failure("childReleaseUnconfirmed"));
    }
  }
  auto epoch = chat_spawn_muse_pty(st, agent_id, *a.claude_session_id, profile);
  std::expected<vz::Agent, Failure> stored = std::unexpected(Failure());
  if (epoch) stored = record();
  if (had_child) (void)chat_permission_respawn(st, ctx.project_id, agent_id, "permission_switch");
  mark(false);
  if (!epoch) {
    restore();
    failed(epoch.error());
    return std::unexpected(Failure("musePermissionSwitchFailed"));
  }
  if (!stored) {
    switched(std::to_string(*epoch), "failed reason=record:" + stored.error().chain());
    return stored;
  }
  switched(std::to_string(*epoch), "switched");
  return stored;
}

}  // namespace quorrin::agents::chat
