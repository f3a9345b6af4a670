// What keeps an agent busy, read from an engine's status report, and the
// scans of Claude Code stream-json records that track background tasks.
// Both only read JSON values; the link's supervision acts on what they give.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::engine_link {

enum class BusyWork : uint8_t { turn = 0, workflow = 1, subagent = 2, shell = 3 };
std::string_view busy_work_word(BusyWork w);

struct BusyAgent {
  std::string agent_id;
  BusyWork work = BusyWork::subagent;
  bool operator==(const BusyAgent&) const = default;
};

// One child entry of the status report; none unless it is a busy agent.
std::optional<BusyAgent> busy_agent_classify(const boost::json::value& entry);
// Every busy agent of a report, sorted by id (stable); none unless both
// `features` and `children` are arrays.
std::optional<std::vector<BusyAgent>> engine_busy_agents(const boost::json::value& report);

// ---- background tasks of Claude Code records ----

using TaskIdSet = std::set<std::string>;
// The `tasks` array of a "background_tasks_changed" record.
TaskIdSet background_task_ids(const boost::json::array& tasks);
TaskIdSet background_bash_task_ids(const boost::json::array& tasks);

struct TaskWatch {
  std::string tool_use_id;
  std::vector<std::string> task_ids;
  bool operator==(const TaskWatch&) const = default;
};
// The tool uses of an assistant message's content that watch background tasks.
std::vector<TaskWatch> task_watch_scan(const boost::json::array& content);
// The task ids a command reads: the runs of [A-Za-z0-9_-] between "/tasks/"
// and ".output", first appearance order, no repeats.
std::vector<std::string> command_task_ids(std::string_view command);

}  // namespace quorrin::engine_link
