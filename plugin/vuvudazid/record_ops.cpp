/*
 * Carries out small edits and lookups on tasks, agents and projects, among them the slot and
 * session names a merge needs and the availability check that ends a refresh. The functions take
 * no lock, so a caller working on the shared document must hold its mutex. Attachment files are
 * not deleted here: paths that an updated or removed task lets go of are handed back to the
 * caller.
 */
#include "plugin/vuvudazid/record_ops.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include <algorithm>
#include <set>
#include <utility>

#include "base/log/log.h"
#include "base/os/os.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/rules.h"

namespace quorrin::vuvudazid {

namespace stdfs = std::filesystem;

// The id is drawn again on a clash, checked against this list alone. The new task goes to the
// front, and the returned reference is good until the list next changes.
Task& task_insert_new(std::vector<Task>& list, std::optional<std::string> project_id, std::string title,
                      std::string details, std::vector<Attachment> attachments) {
  std::string id;
  do {
    id = vuvudazid_uuid_v4();
  } while (std::ranges::any_of(list, [&](const Task& t) { return t.id == id; }));
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.details = std::move(details);
  t.project_id = std::move(project_id);
  t.created_at = now_seconds();
  t.status = TaskStatus::todo;
  t.attachments = std::move(attachments);
  return *list.insert(list.begin(), std::move(t));
}

std::optional<TaskUpdate> task_update_apply(std::vector<Task>& list, std::string_view id, std::string title,
                                            std::string details, std::vector<Attachment> attachments) {
  auto it = std::ranges::find_if(list, [&](const Task& t) { return t.id == id; });
  if (it == list.end()) return std::nullopt;
  // Released paths are worked out before the old attachments are swapped out: old [a, b] with new
  // [b, c] releases a.
  std::set<std::string_view> kept;
  for (const auto& a : attachments) kept.insert(a.path);
  TaskUpdate out;
  for (const auto& a : it->attachments) {
    if (!kept.contains(a.path)) out.released.push_back(a.path);
  }
  out.title = std::exchange(it->title, std::move(title));
  out.details = std::exchange(it->details, std::move(details));
  out.attachments = std::exchange(it->attachments, std::move(attachments));
  out.task = &*it;
  return out;
}

std::vector<std::string> project_remove_agent_tasks(std::string_view agent_id, Project& project) {
  std::vector<std::string> paths;
  // `std::erase_if` calls the predicate once per task, so gathering paths inside it records each
  // removed attachment once.
  std::erase_if(project.tasks, [&](const Task& t) {
    if (t.agent_id != agent_id) return false;
    for (const auto& a : t.attachments) paths.push_back(a.path);
    return true;
  });
  return paths;
}

std::unordered_set<std::string> vuvudazid_attachment_paths(const Vuvudazid& doc) {
  std::unordered_set<std::string> out;
  auto add = [&](const std::vector<Task>& tasks) {
    for (const auto& t : tasks) {
      for (const auto& a : t.attachments) {
        std::error_code ec;
        // Canonical paths make different spellings of one file match; a path that cannot be
        // resolved is left out.
        auto c = stdfs::canonical(a.path, ec);
        if (!ec) out.insert(c.string());
      }
    }
  };
  add(doc.tasks);
  for (const auto& p : doc.projects) add(p.tasks);
  return out;
}

bool project_glob_remove(Project& project, std::string_view glob) {
  return std::erase(project.promote_ignore_globs, glob) > 0;
}

uint32_t label_first_free_number(const std::vector<uint32_t>& used) {
  // Used numbers [0, 1, 3] give 2, and an empty list gives 0.
  std::set<uint32_t> s(used.begin(), used.end());
  uint32_t n = 0;
  while (s.contains(n)) ++n;
  return n;
}

// Moving from A to B puts A in the history; an empty `next` then records B and clears the current
// id. Past the limit, the oldest entries go first.
void chat_session_history_push(Agent& agent, std::optional<std::string> next) {
  if (agent.claude_session_id == next) return;
  if (agent.claude_session_id) {
    auto& h = agent.session_history;
    if (h.empty() || h.back() != *agent.claude_session_id) {
      h.push_back(*agent.claude_session_id);
      if (h.size() > kSessionHistoryMax) h.erase(h.begin(), h.end() - kSessionHistoryMax);
      log::info("gui.session_history").kv("agent", agent.id).kv("kept", static_cast<int64_t>(h.size()));
    }
  }
  agent.claude_session_id = std::move(next);
}

std::string agent_session_name(std::string_view project_id, std::string_view agent_id) {
  return "quorrin-" + std::string(project_id) + "-" + std::string(agent_id);
}

void project_available_refresh(std::vector<Project>& projects) {
  for (auto& p : projects) {
    std::error_code ec;
    auto st = stdfs::status(p.path, ec);
    p.available = !ec && stdfs::exists(st);
  }
}

std::error_code folder_rename_no_replace(const stdfs::path& from, const stdfs::path& to, bool target_is_source) {
  std::error_code ec;
  if (!target_is_source) {
    // `symlink_status` does not follow links, so a dangling link at the target also counts as
    // taken.
    if (stdfs::exists(stdfs::symlink_status(to, ec))) return std::make_error_code(std::errc::file_exists);
    // The kernel refuses to replace an entry that appeared since the check.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These two codes can mean that the filesystem or kernel lacks the no-replace flag, so the
    // plain rename is tried next.
    if (errno != EINVAL && errno != ENOSYS) return os::errno_code();
  }
  stdfs::rename(from, to, ec);
  return ec;
}

}  // namespace quorrin::vuvudazid
