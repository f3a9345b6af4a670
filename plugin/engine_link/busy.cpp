/*
 * Turns loosely shaped JSON into typed answers: a field that is absent or has the wrong type reads
 * as false or as no value. One path takes a status report, classifies each child and returns the
 * busy ones in id order. The other pulls task ids out of task arrays, shell commands and tool
 * uses. Small readers at the top do the type checks for both paths. The functions share no state
 * and need no order of calls.
 */
#include "plugin/engine_link/busy.h"

#include <algorithm>

namespace quorrin::engine_link {

namespace {

// Only a JSON true passes; the string "true" and the number 1 both give false.
bool is_true(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// A non-negative integer other than 0.
bool counts(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return false;
  // The same number can be held as signed or unsigned, so both integer kinds are checked. A
  // negative value or a double such as 1.5 counts as nothing.
  if (v->is_uint64()) return v->get_uint64() != 0;
  if (v->is_int64()) return v->get_int64() > 0;
  return false;
}

// An empty string is still a value here, so an agent id of "" is kept.
std::optional<std::string> text_of(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

std::string_view busy_work_word(BusyWork w) {
  switch (w) {
    case BusyWork::turn: return "turn";
    case BusyWork::workflow: return "workflow";
    case BusyWork::subagent: return "subagent";
    case BusyWork::shell: return "shell";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "subagent";
}

std::optional<BusyAgent> busy_agent_classify(const boost::json::value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto& o = entry.get_object();
  // Only an explicit false drops the entry; a missing `alive`, or one holding "no", goes on to the
  // busy check.
  if (const auto* alive = o.if_contains("alive"); alive && alive->is_bool() && !alive->get_bool()) return std::nullopt;
  if (!is_true(o, "busy")) return std::nullopt;
  auto id = text_of(o, "agentId");
  if (!id) return std::nullopt;
  // The first match wins, so 2 open tasks beside 1 background shell give subagent, and shell needs
  // the task count to be zero. A busy entry that states no cause also becomes subagent rather than
  // being dropped.
  BusyWork w = is_true(o, "turnOpen")          ? BusyWork::turn
               : is_true(o, "workflow")        ? BusyWork::workflow
               : counts(o, "openTasks")        ? BusyWork::subagent
               : counts(o, "backgroundShells") ? BusyWork::shell
                                               : BusyWork::subagent;
  return BusyAgent{std::move(*id), w};
}

std::optional<std::vector<BusyAgent>> engine_busy_agents(const boost::json::value& report) {
  if (!report.is_object()) return std::nullopt;
  const auto& o = report.get_object();
  const auto* features = o.if_contains("features");
  const auto* children = o.if_contains("children");
  if (!features || !features->is_array() || !children || !children->is_array()) return std::nullopt;
  std::vector<BusyAgent> out;
  for (const auto& c : children->get_array()) {
    if (auto b = busy_agent_classify(c)) out.push_back(std::move(*b));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.agent_id < b.agent_id; });
  return out;
}

TaskIdSet background_task_ids(const boost::json::array& tasks) {
  TaskIdSet out;
  for (const auto& t : tasks) {
    if (!t.is_object()) continue;
    if (auto id = text_of(t.get_object(), "task_id")) out.insert(std::move(*id));
  }
  return out;
}

TaskIdSet background_bash_task_ids(const boost::json::array& tasks) {
  TaskIdSet out;
  for (const auto& t : tasks) {
    if (!t.is_object()) continue;
    const auto& o = t.get_object();
    // A missing type compares unequal to the literal, so untyped tasks are skipped too.
    if (text_of(o, "task_type") != "local_bash") continue;
    // Either flag keeps a task out of this set, while background_task_ids still lists it.
    if (is_true(o, "ambient") || is_true(o, "skip_transcript")) continue;
    if (auto id = text_of(o, "task_id")) out.insert(std::move(*id));
  }
  return out;
}

std::vector<std::string> command_task_ids(std::string_view command) {
  constexpr std::string_view open = "/tasks/", close = ".output";
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  std::vector<std::string> ids;
  size_t from = 0;
  while (true) {
    size_t at = command.find(open, from);
    if (at == std::string_view::npos) break;
    size_t start = at + open.size(), end = start;
    while (end < command.size() && allowed(command[end])) ++end;
    // The run stops at the first character outside the allowed set, so ".output" must follow it
    // directly: "/tasks/abc.log" and "/tasks/.output" both give nothing.
    if (end > start && command.substr(end).starts_with(close)) {
      std::string id(command.substr(start, end - start));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    // Resuming just past the marker, even after a failed match, lets "/tasks//tasks/z.output"
    // yield z from its second marker, and ensures the loop advances.
    from = start;
  }
  return ids;
}

std::vector<TaskWatch> task_watch_scan(const boost::json::array& content) {
  std::vector<TaskWatch> out;
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    auto id = text_of(o, "id");
    if (!id || text_of(o, "type") != "tool_use") continue;
    const auto* input = o.if_contains("input");
    bool has_input = input && input->is_object();
    std::vector<std::string> ids;
    if (has_input) {
      if (auto cmd = text_of(input->get_object(), "command")) ids = command_task_ids(*cmd);
    }
    auto name = text_of(o, "name");
    if (!name) continue;
    // A Monitor is reported even when its command names no task; Bash needs at least one id and
    // must run in the background.
    if (*name == "Monitor") {
      out.push_back({std::move(*id), std::move(ids)});
    } else if (*name == "Bash") {
      if (has_input && !ids.empty() && is_true(input->get_object(), "run_in_background"))
        out.push_back({std::move(*id), std::move(ids)});
    }
  }
  return out;
}

}  // namespace quorrin::engine_link
