/*
 * Answers the page's questions about the engine and passes on its update and keeper-stop requests.
 * The link status and update status are snapshots of what the client already holds, while the
 * runtime status asks the engine's health endpoint and falls back to the link's state when no
 * usable answer comes. Errors leave the handlers as short strings, and a request that succeeds
 * without data answers JSON null.
 */
#include "plugin/core/engine_commands.h"

#include <boost/json.hpp>

#include <mutex>

#include "kit/log.h"
#include "plugin/core/app_state.h"
#include "plugin/core/engine_update.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/status.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace el = engine_link;

// Optional fields are left out when unset rather than written as null, so the page can tell that
// the engine did not report them.
bj::value engine_runtime_status_to_json(const EngineRuntimeStatus& s) {
  bj::object o;
  o["state"] = s.state;
  o["keeper"] = s.keeper;
  if (s.fallback_reason) o["fallbackReason"] = *s.fallback_reason;
  if (s.keeper_mode) o["keeperMode"] = *s.keeper_mode;
  if (s.build) o["build"] = *s.build;
  if (s.engine_id_short) o["engineIdShort"] = *s.engine_id_short;
  return o;
}

EngineRuntimeStatus engine_status_probe(const el::EngineClient& c) {
  EngineRuntimeStatus s;
  // No keeper keeps the engine alive on this platform: the app starts it.
  s.keeper = "unsupported";
  static std::once_flag said;
  std::call_once(said, [] { kit::info("engine.keeper").kv("kind", "unsupported").kv("reason", "noScheduledTasks"); });
  std::optional<uint16_t> port = c.port.copy();
  std::optional<bj::value> health;
  // Without a known port no request is made, and the link's state decides below.
  if (port) health = el::engine_link_health(*port).health;
  if (health && health->is_object()) {
    s.state = "running";
    const auto& o = health->get_object();
    // Boost.JSON parses a small positive number such as 42 as int64 and uses uint64 only beyond
    // that range, so both kinds are accepted and negative ones ignored.
    if (const auto* n = o.if_contains("buildNumber"); n && (n->is_uint64() || (n->is_int64() && n->get_int64() >= 0))) {
      s.build = n->to_number<uint64_t>();
    }
    if (const auto* id = o.if_contains("engineId"); id && id->is_string()) {
      std::string_view v = id->get_string();
      // substr stops at the end of the text, so an id shorter than eight characters is kept whole.
      s.engine_id_short = std::string(v.substr(0, 8));
    }
    return s;
  }
  std::string kind = el::engine_link_status_snapshot(c).kind;
  // A link that has not finished its first steps counts as starting; any other kind without a
  // health answer is down.
  s.state = kind == "idle" || kind == "connecting" ? "starting" : "down";
  return s;
}

void engine_commands_install(Dispatcher& d) {
  d.set_handler("gui_tillerd_status", [](const Call& call) -> CommandResult {
    return el::engine_status_to_json(el::engine_link_status_snapshot(*call.state.engine));
  });
  d.set_handler("gui_tillerd_update", [](const Call& call) -> CommandResult {
    return el::engine_update_status_to_json(el::engine_update_status_snapshot(*call.state.engine));
  });
  d.set_handler("gui_tillerd_update_now", [](const Call& call) -> CommandResult {
    try {
      // The services pointer may be unset, and it is dereferenced just below.
      if (!call.state.link_services) return std::unexpected(std::string("notConnected"));
      auto r = engine_update_run(*call.state.link_services, *call.state.engine);
      if (!r) return std::unexpected(r.error());
      return nullptr;
    } catch (const std::exception&) {
      return std::unexpected(std::string("failed"));
    }
  });
  d.set_handler("gui_engine_keeper_stop", [](const Call&) -> CommandResult {
    auto r = engine_keeper_remove_task();
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
  d.set_handler("gui_engine_status", [](const Call& call) -> CommandResult {
    try {
      return engine_runtime_status_to_json(engine_status_probe(*call.state.engine));
    } catch (const std::exception&) {
      return std::unexpected(std::string("failed"));
    }
  });
}

}  // namespace quorrin::agents
