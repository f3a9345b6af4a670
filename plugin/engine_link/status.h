// The link's status for the UI ("tillerd:status") and the engine update
// status ("tillerd:update"): one setter for each, the update status worked
// out again from the client's facts after every change, and this PC's
// client's value combined with every host client's.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <vector>

#include "base/json/fields.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/services.h"

namespace quorrin::engine_link {

// The statuses as the page reads them: the members each kind has.
struct EngineStatusPage {
  std::string kind;
  std::optional<std::string> daemon_version;                // ready
  std::optional<uint32_t> daemon_protocol, app_protocol;    // versionSkew
  std::optional<std::string> daemon_build, app_build;       // staleBinary
  std::optional<bool> auto_swap;                            // staleBinary
  std::optional<std::string> reason;                        // unavailable
};
constexpr auto json_record(std::type_identity<EngineStatusPage>) {
  using namespace json;
  using P = EngineStatusPage;
  return record<P>("engine status", field("kind", &P::kind),
                   field("daemonVersion", &P::daemon_version, optional, omit_absent),
                   field("daemonProtocol", &P::daemon_protocol, optional, omit_absent),
                   field("appProtocol", &P::app_protocol, optional, omit_absent),
                   field("daemonBuild", &P::daemon_build, optional, omit_absent),
                   field("appBuild", &P::app_build, optional, omit_absent),
                   field("autoSwap", &P::auto_swap, optional, omit_absent),
                   field("reason", &P::reason, optional, omit_absent));
}
constexpr auto json_record(std::type_identity<UpdateBlocker>) {
  return json::record<UpdateBlocker>("update blocker", json::field("agentId", &UpdateBlocker::agent_id),
                                     json::field("work", &UpdateBlocker::work));
}
struct EngineUpdatePage {
  std::string kind;
  std::optional<std::optional<std::string>> commit;    // current, updated: null when not known
  std::optional<std::string> reason;                   // unknown, manual
  std::optional<std::vector<UpdateBlocker>> blockers;  // waiting, manual
  std::optional<std::optional<uint32_t>> moved, total;  // waiting
  std::optional<bool> can_stop;                         // waiting
  std::optional<uint32_t> remaining;                    // stopping
};
constexpr auto json_record(std::type_identity<EngineUpdatePage>) {
  using namespace json;
  using P = EngineUpdatePage;
  return record<P>("engine update status", field("kind", &P::kind), field("commit", &P::commit, optional, omit_absent),
                   field("reason", &P::reason, optional, omit_absent),
                   field("blockers", &P::blockers, optional, omit_absent),
                   field("moved", &P::moved, optional, omit_absent), field("total", &P::total, optional, omit_absent),
                   field("canStop", &P::can_stop, optional, omit_absent),
                   field("remaining", &P::remaining, optional, omit_absent));
}
EngineStatusPage engine_status_page(const EngineStatus& s);
EngineUpdatePage engine_update_status_page(const EngineUpdateStatus& s);
boost::json::value engine_status_to_json(const EngineStatus& s);
boost::json::value engine_update_status_to_json(const EngineUpdateStatus& s);

// Stores the status; when it changed, reports it (the page for this PC's
// client, a log line for the others) and refreshes the update status.
void engine_status_set(LinkServices& svc, EngineClient& c, EngineStatus s);

// How long "updated" is shown after an update completed.
inline constexpr std::chrono::seconds kUpdatedShown{10};

EngineUpdateStatus engine_update_status_snapshot(const EngineClient& c);
void engine_update_status_refresh(LinkServices& svc, EngineClient& c);
void engine_update_status_set(LinkServices& svc, EngineClient& c, EngineUpdateStatus v);
// The blockers of every "waiting" and "manual" value, sorted by agent id.
std::vector<UpdateBlocker> update_blockers_gather(const std::vector<EngineUpdateStatus>& list);
// This PC's value combined with the host clients' values.
EngineUpdateStatus engine_update_status_combine(EngineUpdateStatus local, const std::vector<EngineUpdateStatus>& hosts);

}  // namespace quorrin::engine_link
