#include "plugin/engines/engine_commands.h"
#include "plugin/engines/engines_state.h"

#include <boost/json.hpp>

#include <mutex>

#include "kit/log.h"
#include "plugin/kernel/app_state.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/engines/engine_update.h"
#include "plugin/engines/link_services.h"
#include "plugin/engine_link/port_owner.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/status.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace el = engine_link;

bj::value engine_runtime_status_to_json(const EngineRuntimeStatus& s) { return answer_value(s); }

EngineRuntimeStatus engine_status_report_build(std::string_view status_kind, const deploy::KeeperOutcome& outcome,
                                               const std::optional<bj::value>& health) {
  EngineRuntimeStatus s;
  if (health) s.state = "running";
  else s.state = status_kind == "idle" || status_kind == "connecting" ? "starting" : "down";
  s.keeper = std::string(deploy::keeper_mode_word(outcome.mode));
  if (outcome.mode == deploy::KeeperMode::tmux || outcome.mode == deploy::KeeperMode::app)
    s.fallback_reason = outcome.fallback_reason;
  if (outcome.mode == deploy::KeeperMode::task) s.keeper_mode = outcome.keeper_mode_word;
#ifndef _WIN32
  s.keeper_standin = outcome.mode == deploy::KeeperMode::task;
#endif
  if (health && health->is_object()) {
    const auto& o = health->get_object();
    if (const auto* n = o.if_contains("buildNumber")) {
      if (n->is_uint64() && n->get_uint64() != 0) s.build = n->get_uint64();
      else if (n->is_int64() && n->get_int64() > 0) s.build = static_cast<uint64_t>(n->get_int64());
    }
    if (const auto* id = o.if_contains("engineId"); id && id->is_string() && !id->get_string().empty()) {
      std::string_view v = id->get_string();
      s.engine_id_short = std::string(v.substr(0, 8));
    }
  }
  return s;
}

EngineRuntimeStatus engine_status_probe(const el::EngineClient& c, deploy::DeployState& d, const deploy::Flavor& f) {
  el::EngineStatus link = el::engine_link_status_snapshot(c);
  std::optional<uint16_t> port = c.port.copy();
  std::optional<bj::value> health;
  if (port) health = el::engine_health_get(*port);
  return engine_status_report_build(link.kind, deploy::engine_keeper_outcome_get(d, f), health);
}

void engine_commands_install(Dispatcher& d, UpdateFollowUpPlan follow_up) {
  d.declare("gui_tillerd_status", RunOn::Main, {}, [](const Call& call) -> CommandResult {
    return el::engine_status_to_json(el::engine_link_status_snapshot(*call.state.engine));
  }).returns<el::EngineStatusPage>();
  d.declare("gui_tillerd_update", RunOn::Main, {}, [](const Call& call) -> CommandResult {
    return el::engine_update_status_to_json(el::engine_update_status_snapshot(*call.state.engine));
  }).returns<el::EngineUpdatePage>();
  d.declare("gui_tillerd_update_now", RunOn::AsyncBlocking, {}, [follow_up](const Call& call) -> CommandResult {
    try {
      if (!call.state.link_services) return std::unexpected(std::string("notConnected"));
      // What the agents the update cuts off are told is worked out before
      // their engine is asked to stop; an update that asks no engine tells no agent.
      UpdateFollowUp then = follow_up ? follow_up(call.state) : UpdateFollowUp{};
      std::function<void()> start;
      if (then) {
        start = [&] {
          auto svc = std::dynamic_pointer_cast<AppLinkServices>(call.state.link_services);
          if (auto app = svc ? svc->app_state() : nullptr) then(std::move(app));
        };
      }
      // A refusal of this PC still lets the hosts' update go on, and their
      // agents be told.
      std::vector<std::string> local_agents;
      if (call.state.vuvudazid) {
        auto& cell = call.state.vuvudazid->document;
        std::lock_guard lk(cell.mutex);
        for (const auto& p : cell.doc.projects)
          for (const auto& a : p.agents)
            if (!a.host_id) local_agents.push_back(a.id);
      }
      auto r = engine_update_run(call.state.link_services, call.state.engine, {}, engine_update_session_kill, start,
                                 local_agents);
      if (!r) return std::unexpected(r.error());
      return nullptr;
    } catch (const std::exception&) {
      return std::unexpected(std::string("failed"));
    }
  }, Dispatcher::Body::Blocking).returns<void>();
  d.declare("gui_engine_keeper_stop", RunOn::AsyncBlocking, {}, [](const Call& call) -> CommandResult {
    auto r = keeper::engine_keeper_remove_task(call.state.get<EnginesState>());
    if (!r) return std::unexpected(r.error());
    return nullptr;
  }, Dispatcher::Body::Blocking).returns<void>();
  d.declare("gui_engine_status", RunOn::AsyncBlocking, {}, [](const Call& call) -> CommandResult {
    try {
      deploy::Flavor f = deploy::flavor_of("nightly", 5000);
      if (auto svc = std::dynamic_pointer_cast<AppLinkServices>(call.state.link_services))
        f = deploy::flavor_of(svc->settings().ensure.channel_word, svc->settings().ensure.port_base);
      return engine_runtime_status_to_json(
          engine_status_probe(*call.state.engine, *call.state.get<EnginesState>().deploy, f));
    } catch (const std::exception&) {
      return std::unexpected(std::string("failed"));
    }
  }, Dispatcher::Body::Blocking).returns<EngineRuntimeStatus>();
  // A body that never completed is answered with the one word the page
  // reads for it, whatever stopped it.
  for (std::string_view name : {"gui_tillerd_update_now", "gui_engine_status", "gui_engine_keeper_stop"}) {
    d.set_join_fallback(name, [](std::string_view) -> CommandResult { return std::unexpected(std::string("failed")); });
  }
}

}  // namespace quorrin::agents
