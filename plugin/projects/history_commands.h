// The history view's commands: a search of past agent sessions through
// this PC's engine (`history_query`) and the reopen of one as a new agent
// of a project (`history_reopen`). Host engines are not reached by this
// build: each host of the document is listed "offline", and a reopen on a
// host refuses "historyHostOffline".
//
// `history_commands` runs the history view's search through this PC's engine
// (rows matched to the document's projects and open agents; every host of the
// document listed "offline" while host engines are out of reach) and the
// reopen through the engine's prepare-reopen, which needs the harness
// descriptors (`HistoryServices`); `follow_commands` (`gui_observe`,
// `gui_subscribe`, `gui_unsubscribe`) makes an agent's events reach the page
// through the link's subscriptions; `gui_subscribe` runs on the blocking
// pool, since a host's first link asks `wsl.exe` about the distribution ssh
// runs in.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/server_msg.h"
#include "plugin/agents/agent_new.h"
#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

struct HistoryRow {
  std::string session_id;
  std::optional<std::string> host_id, host_name, project_id, project_name;
  std::string display_title;
  std::optional<std::string> default_label, branch;
  int64_t last_at = 0;
  std::optional<std::string> snippet, matched_in;
  std::string state;  // "open", "closed", "projectRemoved", "hostOffline"
  std::optional<std::string> open_agent_id;
};
struct HistoryHost {
  std::optional<std::string> host_id;
  std::string state;  // "ok", "offline", "unsupported", "building"
  uint32_t indexed_files = 0, total_files = 0;
};
struct HistoryQueryResult {
  std::vector<HistoryRow> rows;
  std::vector<HistoryHost> hosts;
};
boost::json::value history_query_result_to_json(const HistoryQueryResult& r);

struct HistoryQueryArgs {
  std::string query;
  std::optional<uint32_t> limit;
  std::optional<std::string> current_project_id;
  bool refresh = false;
};

struct HistoryServices {
  // The harness descriptors new agent records are made from; without them
  // a reopen refuses "createFailed" before asking the engine anything.
  std::function<std::optional<HarnessFacts>(vuvudazid::HarnessKind)> harness_facts;
  std::chrono::milliseconds wait{10000};
};

std::expected<HistoryQueryResult, std::string> history_query_execute(AppState& st, const HistoryQueryArgs& a,
                                                                      const HistoryServices& svc = {});
// The new agent's record as JSON, or a refusal word.
std::expected<boost::json::value, std::string> history_reopen_execute(AppState& st, const std::string& session_id,
                                                                      const std::optional<std::string>& host_id,
                                                                      const std::string& project_id,
                                                                      const HistoryServices& svc = {});

void history_commands_install(Dispatcher& d, HistoryServices svc = {});

}  // namespace quorrin::agents
