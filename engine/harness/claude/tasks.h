// Background tasks of a Claude Code child: pure recognisers of the CLI's
// task, workflow and shell records, and the tracker that keeps, for clients
// that subscribe late, the start record of every running task and the
// latest full task list.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/store/replay.h"

namespace quorrin::claude {

std::optional<std::string> task_record_id(const boost::json::value& record);
bool task_record_hidden(const boost::json::value& record);
bool task_record_is_shell(const boost::json::value& record);

std::optional<std::string> claude_task_started_id(const boost::json::value& record);
std::optional<std::string> claude_task_notification_id(const boost::json::value& record);
std::optional<std::string> claude_task_finished_id(const boost::json::value& record);
std::optional<std::string> claude_workflow_started_id(const boost::json::value& record);
std::optional<std::string> claude_workflow_progress_id(const boost::json::value& record);
// The visible task ids of a full list (repeats kept); none without a tasks array.
std::optional<std::vector<std::string>> claude_task_list(const boost::json::value& record);

std::vector<std::string> task_list_ids(const boost::json::array& tasks);
std::vector<std::string> shell_list_ids(const boost::json::array& tasks);

struct ShellStarted {
  std::string id;
  bool by_subagent = false;
};
struct ShellEnded {
  std::string id;
};
struct ShellList {
  std::vector<std::string> ids;
};
using ShellEvent = std::variant<ShellStarted, ShellEnded, ShellList>;
std::optional<ShellEvent> claude_shell_event(const boost::json::value& record);

// The tracker is the agent's tasks snapshot slot: the latest full list
// leads, then the start record of every open task in byte-wise id order; a
// late subscriber is sent store::replay_tasks of it.
using BackgroundTaskTracker = store::TasksSlot;

// The caller holds the tracker's lock.
void bg_task_tracker_observe(BackgroundTaskTracker& tracker, const boost::json::value& record, uint64_t now_ms);

}  // namespace quorrin::claude
