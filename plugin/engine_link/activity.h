// Per-agent activity kept from an engine's events: turns, background tasks,
// workflows, background shells and their watchers, permission prompts and
// usage limits; the status word each event gives an agent; the readers other
// code asks (is a turn open, may the engine be retired); and the page events
// that carry the words ("gui:status", "gui:background", "gui:send-outcome").
//
// Every table is a field of the `EngineClient` with its own lock; the code
// here holds one table lock at a time and calls no outside code under it.
//
// The activity tables are fields of the `EngineClient`, each behind its own
// lock; the event handling takes one at a time. Periods of the supervision
// (300 s settle, 30 s retire and other-slot checks, 5 s readiness polls, 600
// s between inventories) and this PC's two default ports are
// `SupervisionTimings`, inside `IoTimings`. Time-outs and back-off steps are
// parameters (`ConnectTimings`, `ConnectorTimings`, `IoTimings`) with the
// production values as defaults.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/services.h"

namespace quorrin::engine_link {

enum class BackgroundChange : uint8_t { running, idle, unchanged };

struct AgentEventOutcome {
  std::optional<std::string> status_word;
  BackgroundChange background = BackgroundChange::unchanged;
  bool awaited = false;
};

// ---- Small readers of event payloads

// The `request_id` of a "can_use_tool" control request.
std::optional<std::string> wire_permission_request_id(const boost::json::value& payload);
struct WorkflowItem {
  std::string run_id;
  std::optional<std::string> status;
  bool completed = false;
};
// A JSON-RPC item notification about a workflow item.
std::optional<WorkflowItem> wire_workflow_item(const boost::json::value& payload);
// `task_id`, else (only when that key is absent) `tool_use_id`.
std::optional<std::string> event_task_id(const boost::json::value& payload);
// The `tool_use_id` of every "tool_result" block.
std::vector<std::string> tool_result_ids(const boost::json::array& blocks);

// ---- The event handler

AgentEventOutcome engine_link_agent_event(EngineClient& c, std::string_view agent, const boost::json::value& payload);
// The turn, task, workflow and usage-limit half of it.
std::optional<std::string> engine_link_event_status_word(EngineClient& c, std::string_view agent,
                                                         const boost::json::value& payload);

struct BackgroundState {
  bool running = false;
  bool awaited = false;
  bool operator==(const BackgroundState&) const = default;
};
BackgroundState engine_link_background_state(const EngineClient& c, std::string_view agent);
void engine_link_shell_add(EngineClient& c, std::string_view agent, std::string task_id);
void engine_link_shell_remove(EngineClient& c, std::string_view agent, std::string_view task_id);
void engine_link_shells_replace(EngineClient& c, std::string_view agent, std::set<std::string> ids);
void engine_link_permission_request_cancel(EngineClient& c, std::string_view agent, std::string_view request_id);
void engine_link_permission_requests_answered(EngineClient& c, std::string_view agent,
                                              const std::vector<std::string>& tool_use_ids);
void engine_link_usage_limit_clear(EngineClient& c, std::string_view agent);

// ---- The engine's own child and turn messages

void engine_link_last_event_touch(EngineClient& c, std::string_view agent);
// turnStarted (true) and turnIdle (false): the word the turn gives, if any.
std::optional<std::string> engine_link_turn_status(EngineClient& c, std::string_view agent, bool started);
// A message handed to the agent's child opens its turn (and ends a usage
// limit the engine did not arm a resume for), so the CLI's own records
// before its first reply (its "init") do not read as the turn settling.
void engine_link_turn_open_by_send(EngineClient& c, std::string_view agent);
void engine_link_tasks_drop(EngineClient& c, std::string_view agent);
// The activity cleanup when an agent's child is gone; true when the agent
// had background shells (its background is no longer running).
bool engine_link_activity_clear(EngineClient& c, std::string_view agent);

// ---- Readers

bool engine_link_agent_turn_open(const EngineClient& c, std::string_view agent);
bool engine_link_agent_workflow_running(const EngineClient& c, std::string_view agent);
bool engine_link_agent_tasks_open(const EngineClient& c, std::string_view agent);
bool engine_link_agent_shells_running(const EngineClient& c, std::string_view agent);
bool engine_link_permission_pending(const EngineClient& c, std::string_view agent);
std::optional<std::string> engine_link_agent_status(const EngineClient& c, std::string_view agent);
bool engine_link_auto_continue_armed(const EngineClient& c, std::string_view agent);
bool engine_link_internal_switch_on(const EngineClient& c, std::string_view agent);
// "limited" for a usage-limited agent unless the word is "attention".
std::optional<std::string> engine_link_limited_word(const EngineClient& c, std::string_view agent,
                                                    std::string_view proposed);
// A live effort change is possible: the child runs unpinned and the engine
// offers "setEffort".
bool engine_link_effort_live(const EngineClient& c, std::string_view agent);

struct BlockerReport {
  std::optional<uint64_t> idle_secs;
  bool known = false, in_flight = false, attention = false, shells = false;
  bool operator==(const BlockerReport&) const = default;
};
// About the agent on the client that serves it (a peer client first).
BlockerReport engine_link_agent_blockers(const EngineClient& c, std::string_view agent);
// Every known agent that something holds, with what holds it.
std::vector<UpdateBlocker> engine_link_blockers(const EngineClient& c);
std::vector<AgentActivity> engine_link_activity_snapshot(const EngineClient& c);

// ---- Status words and the page events

// The word to show after `word`, or none when the agent's shown word stays.
std::optional<std::string> engine_link_status_word(EngineClient& c, std::string_view agent, std::string word);
void engine_link_status_emit_gui(LinkServices& svc, std::string_view agent, std::string_view word);
// engine_link_status_word, then the emit when it gave a word.
void engine_link_status_show(LinkServices& svc, EngineClient& c, std::string_view agent, std::string word);
void engine_link_background_emit(LinkServices& svc, std::string_view agent, bool running, bool awaited);
// On a legacy client that asked its engine to shut down when idle: the
// agent left it ("procExit", "noChild" or "released").
void engine_link_migrated_note(const EngineClient& c, std::string_view agent, std::string_view via);
void engine_link_send_outcome_emit(LinkServices& svc, std::string_view agent, std::string_view message_id,
                                   std::string_view outcome);

}  // namespace quorrin::engine_link
