/*
 * Classifies single JSON records of the child's stream and folds them into a tracker of open
 * tasks. Each recogniser checks type and subtype and yields an id, a list or an event, or nullopt
 * when the record is not of its kind. bg_task_tracker_observe tries them in a fixed order (full
 * list, start, end) and changes the tracker on a match. claude_shell_event is a separate path that
 * turns some of the same records into shell events and keeps no state.
 */
#include "engine/harness/claude/tasks.h"

#include <set>

#include "engine/harness/claude/stream_json.h"

namespace quorrin::claude {

namespace bj = boost::json;

namespace {

bool is_system(const bj::value& r, std::string_view subtype) {
  return json_is(r, "type", "system") && json_is(r, "subtype", subtype);
}

std::optional<std::string> string_of(const bj::value& r, std::string_view key) {
  auto s = json::member_string(r, key);
  if (!s) return std::nullopt;
  return std::string(*s);
}

bool entry_hidden(const bj::value& e) { return json_true(e, "ambient") || json_true(e, "skip_transcript"); }

}  // namespace

// A record with a task_id key is never identified by its tool_use_id: if task_id holds no string,
// the result is nullopt.
std::optional<std::string> task_record_id(const bj::value& record) {
  if (!record.is_object()) return std::nullopt;
  if (json::member(record, "task_id")) return string_of(record, "task_id");
  return string_of(record, "tool_use_id");
}

bool task_record_hidden(const bj::value& record) {
  if (json_true(record, "ambient")) return true;
  const bj::value* skip = json::member(record, "skip_transcript");
  return skip && skip->is_bool() && skip->get_bool();
}

bool task_record_is_shell(const bj::value& record) {
  return json_is(record, "task_type", "local_bash") && !json_true(record, "ambient") &&
         !json_true(record, "skip_transcript");
}

std::optional<std::string> claude_task_started_id(const bj::value& record) {
  if (!is_system(record, "task_started") || task_record_hidden(record)) return std::nullopt;
  return task_record_id(record);
}

std::optional<std::string> claude_task_notification_id(const bj::value& record) {
  if (!is_system(record, "task_notification")) return std::nullopt;
  return task_record_id(record);
}

std::optional<std::string> claude_task_finished_id(const bj::value& record) {
  if (!is_system(record, "task_updated")) return std::nullopt;
  const bj::value* patch = json::member(record, "patch");
  if (!patch) return std::nullopt;
  auto status = json::member_string(*patch, "status");
  // Tested by exclusion: a status outside these three ends the task, whatever its name. A patch
  // without a status string, such as one that only changes a description, ends nothing.
  if (!status || *status == "queued" || *status == "running" || *status == "pending") return std::nullopt;
  return string_of(record, "task_id");
}

std::optional<std::string> claude_workflow_started_id(const bj::value& record) {
  if (!is_system(record, "task_started") || !json_is(record, "task_type", "local_workflow")) return std::nullopt;
  return string_of(record, "task_id");
}

std::optional<std::string> claude_workflow_progress_id(const bj::value& record) {
  if (!is_system(record, "task_progress")) return std::nullopt;
  const bj::value* p = json::member(record, "workflow_progress");
  if (!p || !p->is_array() || p->get_array().empty()) return std::nullopt;
  return string_of(record, "task_id");
}

std::vector<std::string> task_list_ids(const bj::array& tasks) {
  std::vector<std::string> out;
  for (const bj::value& e : tasks) {
    if (!e.is_object() || entry_hidden(e)) continue;
    if (auto id = string_of(e, "task_id")) out.push_back(std::move(*id));
  }
  return out;
}

std::vector<std::string> shell_list_ids(const bj::array& tasks) {
  std::vector<std::string> out;
  for (const bj::value& e : tasks) {
    if (!e.is_object() || !task_record_is_shell(e)) continue;
    if (auto id = string_of(e, "task_id")) out.push_back(std::move(*id));
  }
  return out;
}

// An empty vector and nullopt differ for the tracker: a list that is empty or wholly hidden drops
// every record, while nullopt leaves them alone.
std::optional<std::vector<std::string>> claude_task_list(const bj::value& record) {
  if (!is_system(record, "background_tasks_changed")) return std::nullopt;
  const bj::value* tasks = json::member(record, "tasks");
  if (!tasks || !tasks->is_array()) return std::nullopt;
  return task_list_ids(tasks->get_array());
}

std::optional<ShellEvent> claude_shell_event(const bj::value& record) {
  if (!json_is(record, "type", "system")) return std::nullopt;
  if (json_is(record, "subtype", "task_started")) {
    if (!task_record_is_shell(record)) return std::nullopt;
    auto id = task_record_id(record);
    if (!id) return std::nullopt;
    return ShellStarted{std::move(*id), json_true(record, "owned_by_subagent")};
  }
  if (json_is(record, "subtype", "task_notification")) {
    // The record is not tested for being a shell, so an end can carry an id for which no
    // ShellStarted was given.
    auto id = task_record_id(record);
    if (!id) return std::nullopt;
    return ShellEnded{std::move(*id)};
  }
  if (json_is(record, "subtype", "background_tasks_changed")) {
    const bj::value* tasks = json::member(record, "tasks");
    // Without a tasks array this still yields a list event, with no ids, where claude_task_list
    // yields nullopt for the same record.
    if (!tasks || !tasks->is_array()) return ShellList{};
    return ShellList{shell_list_ids(tasks->get_array())};
  }
  return std::nullopt;
}

void bg_task_tracker_observe(BackgroundTaskTracker& tracker, const bj::value& record, uint64_t now_ms) {
  if (auto list = claude_task_list(record)) {
    std::set<std::string> keep(list->begin(), list->end());
    // A list only removes records. With a and b tracked, a list of b and c leaves b; c is not
    // added, since only a start record is kept.
    for (auto it = tracker.records.begin(); it != tracker.records.end();) {
      if (keep.count(it->first)) {
        ++it;
      } else {
        it = tracker.records.erase(it);
      }
    }
    tracker.leading = record;
    return;
  }
  // A workflow start also satisfies claude_task_started_id, so it has to be turned away before
  // that test.
  if (claude_workflow_started_id(record)) return;
  if (auto id = claude_task_started_id(record)) {
    tracker.records[*id] = store::ObservedNotification{record, now_ms};
    return;
  }
  auto ended = claude_task_notification_id(record);
  if (!ended) ended = claude_task_finished_id(record);
  // Erasing an id that is not tracked changes nothing, so a second end, or one for a hidden task,
  // is harmless.
  if (ended) tracker.records.erase(*ended);
}

}  // namespace quorrin::claude
