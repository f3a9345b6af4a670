// Small operations that know the shape of the document's records; each works
// on records it is handed (the caller holds the document open for editing)
// and saves nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "plugin/vuvudazid/records.h"

namespace quorrin::vuvudazid {

// Inserts a new task (fresh id within the list, created now, status todo) at
// the front of the list and returns it there (the arguments are moved in, so
// a large description is held once).
Task& task_insert_new(std::vector<Task>& list, std::optional<std::string> project_id, std::string title,
                      std::string details, std::vector<Attachment> attachments);

struct TaskUpdate {
  Task* task = nullptr;  // the task in the list
  // Paths of the previous attachments the task no longer holds, in order.
  std::vector<std::string> released;
  // What the task held before, moved out, so a refused save can put it back.
  std::string title;
  SharedText details;
  std::vector<Attachment> attachments;
};
// Replaces title, details and attachments of the task with `id`; none when
// no task has it.
std::optional<TaskUpdate> task_update_apply(std::vector<Task>& list, std::string_view id, std::string title,
                                            std::string details, std::vector<Attachment> attachments);

// Removes the tasks tied to the agent; returns their attachment paths.
std::vector<std::string> project_remove_agent_tasks(std::string_view agent_id, Project& project);

// Canonical paths of every attachment the document references; paths that
// cannot be resolved are left out.
std::unordered_set<std::string> vuvudazid_attachment_paths(const Vuvudazid& doc);

// Removes every entry equal to `glob`; true when the list got shorter.
bool project_glob_remove(Project& project, std::string_view glob);

// The smallest number from 0 up that the list does not hold.
uint32_t label_first_free_number(const std::vector<uint32_t>& used);

// The one record of an agent's earlier sessions, for every road that learns
// its current one: `next` becomes `claudeSessionId`, and the id it replaces
// joins `sessionHistory` (never twice in a row, the newest 50 kept, logged
// "gui.session_history"). The same id again changes nothing.
inline constexpr size_t kSessionHistoryMax = 50;
void chat_session_history_push(Agent& agent, std::optional<std::string> next);

// "quorrin-" project id "-" agent id.
std::string agent_session_name(std::string_view project_id, std::string_view agent_id);

// `available` becomes whether each project's path can be examined.
void project_available_refresh(std::vector<Project>& projects);

// Renames a folder without replacing another: fails with "file exists" when
// the target exists, unless the target is known to be the source itself.
std::error_code folder_rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                         bool target_is_source);

}  // namespace quorrin::vuvudazid
