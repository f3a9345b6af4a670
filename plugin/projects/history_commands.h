// The history view's commands: a search of past agent sessions through
// every linked engine at once, this PC's and each SSH host's
// (`history_query`, plugin/projects/history_backend.h), and the reopen of
// one as a new agent of a project (`history_reopen`): the agent and its
// clone (on a host, its clone location and the branch its first seed is to
// open), the engine's prepare-reopen in that folder, all undone when a step
// fails.
//
// `follow_commands` (`gui_observe`, `gui_subscribe`, `gui_unsubscribe`)
// makes an agent's events reach the page through the link's subscriptions;
// `gui_subscribe` runs on the blocking pool, since a host's first link asks
// `wsl.exe` about the distribution ssh runs in.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fields.h"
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

constexpr auto json_record(std::type_identity<HistoryRow>) {
  using namespace json;
  using R = HistoryRow;
  return record<R>("history row", field("sessionId", &R::session_id), field("hostId", &R::host_id, optional, null_absent),
                   field("hostName", &R::host_name, optional, null_absent),
                   field("projectId", &R::project_id, optional, null_absent),
                   field("projectName", &R::project_name, optional, null_absent),
                   field("displayTitle", &R::display_title),
                   field("defaultLabel", &R::default_label, optional, null_absent),
                   field("branch", &R::branch, optional, null_absent), field("lastAt", &R::last_at),
                   field("snippet", &R::snippet, optional, null_absent),
                   field("matchedIn", &R::matched_in, optional, null_absent), field("state", &R::state),
                   field("openAgentId", &R::open_agent_id, optional, null_absent));
}
constexpr auto json_record(std::type_identity<HistoryHost>) {
  using namespace json;
  return record<HistoryHost>("history host", field("hostId", &HistoryHost::host_id, optional, null_absent),
                             field("state", &HistoryHost::state), field("indexedFiles", &HistoryHost::indexed_files),
                             field("totalFiles", &HistoryHost::total_files));
}
constexpr auto json_record(std::type_identity<HistoryQueryResult>) {
  using namespace json;
  return record<HistoryQueryResult>("history query", field("rows", &HistoryQueryResult::rows),
                                    field("hosts", &HistoryQueryResult::hosts));
}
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
  // Whether this PC's agents work in the app's distribution (it is ready):
  // a reopen on this PC then makes its clone there. None: beside the app.
  std::function<bool(AppState&)> this_pc_in_distro;
  std::chrono::milliseconds query_timeout{3000};
  std::chrono::milliseconds prepare_timeout{30000};
};

std::expected<HistoryQueryResult, std::string> history_query_execute(AppState& st, const HistoryQueryArgs& a,
                                                                      const HistoryServices& svc = {});
// The new agent's record as JSON, or a refusal word.
std::expected<boost::json::value, std::string> history_reopen_execute(AppState& st, const std::string& session_id,
                                                                      const std::optional<std::string>& host_id,
                                                                      const std::string& project_id,
                                                                      const HistoryServices& svc = {});

struct HistoryReopenOutcome;
// The refusal word of a prepare that did not get ready; empty when ready.
std::string history_reopen_refusal_word(const HistoryReopenOutcome& o);

void history_commands_install(Dispatcher& d, HistoryServices svc = {});

}  // namespace quorrin::agents
