// The link's status for the UI ("tillerd:status") and the engine update
// status ("tillerd:update"): one setter for each, the update status worked
// out again from the client's facts after every change, and this PC's
// client's value combined with every host client's.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <vector>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/services.h"

namespace quorrin::engine_link {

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
