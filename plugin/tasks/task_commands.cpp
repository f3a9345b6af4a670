// The page's task commands and task images: each task edit is one
// transaction on the document; attachment paths from the page are checked
// against the attachment folders before they are stored, holds are given
// back once a saved task references an image, and files of dropped
// attachments are deleted only after the document is saved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>

#include "base/json/read.h"
#include "base/text/utf8.h"
#include "base/fs/fs.h"
#include "kit/log.h"
#include "plugin/agents/ids.h"
#include "plugin/agents/payloads.h"
#include "plugin/tasks/attachments.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/vuvudazid/rules.h"

namespace quorrin::agents {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;

// The arguments of the task commands, read through their field tables.
struct TaskAddArgs {
  std::optional<std::string> project_id;
  std::string title;
  std::string details;
  std::vector<vz::Attachment> attachments;
};
constexpr auto json_record(std::type_identity<TaskAddArgs>) {
  return json::record<TaskAddArgs>(
      "task_add", json::field("projectId", &TaskAddArgs::project_id), name_arg(json::field("title", &TaskAddArgs::title)),
      json::field("details", &TaskAddArgs::details), arg_field(json::field("attachments", &TaskAddArgs::attachments), ArgKind::Attachments));
}
struct TaskUpdateArgs {
  std::optional<std::string> project_id;
  std::string task_id;
  std::string title;
  std::string details;
  std::vector<vz::Attachment> attachments;
};
constexpr auto json_record(std::type_identity<TaskUpdateArgs>) {
  return json::record<TaskUpdateArgs>(
      "task_update", json::field("projectId", &TaskUpdateArgs::project_id), json::field("taskId", &TaskUpdateArgs::task_id),
      name_arg(json::field("title", &TaskUpdateArgs::title)), json::field("details", &TaskUpdateArgs::details),
      arg_field(json::field("attachments", &TaskUpdateArgs::attachments), ArgKind::Attachments));
}
struct TaskRemoveArgs {
  std::optional<std::string> project_id;
  std::string task_id;
};
constexpr auto json_record(std::type_identity<TaskRemoveArgs>) {
  return json::record<TaskRemoveArgs>("task_remove", json::field("projectId", &TaskRemoveArgs::project_id),
                                      json::field("taskId", &TaskRemoveArgs::task_id));
}
struct TaskAssignArgs {
  std::string task_id;
  std::string project_id;
};
constexpr auto json_record(std::type_identity<TaskAssignArgs>) {
  return json::record<TaskAssignArgs>("task_assign_project", json::field("taskId", &TaskAssignArgs::task_id),
                                      json::field("projectId", &TaskAssignArgs::project_id));
}
struct PathsArgs {
  std::vector<std::string> paths;
};
constexpr auto json_record(std::type_identity<PathsArgs>) {
  return json::record<PathsArgs>("paths", path_arg(json::field("paths", &PathsArgs::paths)));
}

// The list a task belongs to: a project's, or the top-level one.
std::vector<vz::Task>* task_list(vz::Vuvudazid& doc, const std::optional<std::string>& project_id) {
  if (!project_id) return &doc.tasks;
  for (auto& p : doc.projects)
    if (p.id == *project_id) return &p.tasks;
  return nullptr;
}

bool path_refused(const AttachmentRoots& roots, const std::string& path) {
  auto c = attachment_path_check(roots, path);
  if (auto* r = std::get_if<PathRefused>(&c)) {
    kit::warn("attachments.path_refused").kv("reason", r->reason);
    return true;
  }
  return false;
}

// One edit: the document edit, whose `after` runs once committed, the edit
// still held (the holds are released there). A refused save (a newer
// schema, a read-only store) must not leave the change in the in-memory
// copy the page loads next: `undo`, when given, takes back the one change
// (a task's description may be large, so the whole document is not copied
// for it).
struct TaskEdit {
  CommandResult out;
  bool committed = false;
};
TaskEdit task_transaction(const Call& c, const std::function<CommandResult(vz::Vuvudazid&)>& change,
                          const std::function<void()>& after_commit = {},
                          const std::function<void(vz::Vuvudazid&)>& undo = {}) {
  TaskEdit r;
  r.out = document_edit(c.state, change, DocumentEditSteps{undo, [&] {
                          r.committed = true;
                          if (after_commit) after_commit();
                        }});
  return r;
}

std::vector<std::string> paths_of(const std::vector<vz::Attachment>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.path);
  return out;
}

// Both take the page's arguments into the task by move: the description is
// held by the document alone, not by the arguments besides.
CommandResult task_add(const Call& c, TaskAddArgs a) {
  auto title = vz::task_title_check(a.title);
  if (!title) return std::unexpected(title.error());
  auto roots = attachments_root_dir(c.state);
  if (!roots) {
    kit::warn("task_add cannot resolve attachment roots").text(": " + roots.error());
    return std::unexpected(std::string("attachment I/O failed"));
  }
  auto held = paths_of(a.attachments);
  std::vector<vz::Task>* added_to = nullptr;
  std::optional<vz::Task> added;
  auto r = task_transaction(
      c,
      [&](vz::Vuvudazid& doc) -> CommandResult {
        for (const auto& at : a.attachments)
          if (path_refused(*roots, at.path)) return std::unexpected(std::string("attachmentPathInvalid"));
        auto* list = task_list(doc, a.project_id);
        if (!list) return std::unexpected(std::string("project not found"));
        added_to = list;
        added = vz::task_insert_new(*list, a.project_id, std::move(*title), std::move(a.details),
                                    std::move(a.attachments));
        return bj::value(nullptr);
      },
      [&] { holds_remove_locked(c.state, roots->primary, held); },
      [&](vz::Vuvudazid&) { added_to->erase(added_to->begin()); });
  // The answer: a copy of the task taken in the edit (its description
  // shared with the document, not copied), written as text once the edit
  // and the document's re-read are over, so a large description is neither
  // held as a value tree nor beside the re-read's copies.
  if (r.out && added) *c.json_answer = json::to_text(*added);
  return r.out;
}

CommandResult task_update(const Call& c, TaskUpdateArgs a) {
  auto title = vz::task_title_check(a.title);
  if (!title) return std::unexpected(title.error());
  auto roots = attachments_root_dir(c.state);
  if (!roots) {
    kit::warn("task_update cannot resolve attachment roots").text(": " + roots.error());
    return std::unexpected(std::string("attachment I/O failed"));
  }
  auto held = paths_of(a.attachments);
  std::optional<vz::TaskUpdate> u;
  std::optional<vz::Task> updated;
  auto r = task_transaction(
      c,
      [&](vz::Vuvudazid& doc) -> CommandResult {
        auto* list = task_list(doc, a.project_id);
        if (!list) return std::unexpected(std::string("project not found"));
        std::vector<std::string> had;
        for (const auto& t : *list)
          if (t.id == a.task_id) had = paths_of(t.attachments);
        // Paths the task already had are not checked again: a kept image
        // that became a link since is still the user's.
        for (const auto& at : a.attachments)
          if (std::find(had.begin(), had.end(), at.path) == had.end() && path_refused(*roots, at.path))
            return std::unexpected(std::string("attachmentPathInvalid"));
        u = vz::task_update_apply(*list, a.task_id, std::move(*title), std::move(a.details), std::move(a.attachments));
        if (!u) return std::unexpected(std::string("task not found"));
        updated = *u->task;
        return bj::value(nullptr);
      },
      [&] {
        holds_remove_locked(c.state, roots->primary, held);
        // Saved: the old description is not needed to put it back.
        u->details = {};
      },
      [&](vz::Vuvudazid&) {
        u->task->title = std::move(u->title);
        u->task->details = std::move(u->details);
        u->task->attachments = std::move(u->attachments);
      });
  if (r.committed) attachments_delete(*roots, u->released);
  if (r.out && updated) *c.json_answer = json::to_text(*updated);
  return r.out;
}

CommandResult task_remove(const Call& c, TaskRemoveArgs a) {
  const auto& project_id = a.project_id;
  const auto& task_id = a.task_id;
  std::optional<std::vector<std::string>> removed;
  auto r = task_transaction(c, [&](vz::Vuvudazid& doc) -> CommandResult {
    auto* list = task_list(doc, project_id);
    if (!list) return std::unexpected(std::string("project not found"));
    auto it = std::find_if(list->begin(), list->end(), [&](const vz::Task& t) { return t.id == task_id; });
    if (it != list->end()) {
      removed = paths_of(it->attachments);
      list->erase(it);
    }
    return bj::value(nullptr);
  });
  if (r.committed && removed) attachments_delete_for_task(c.state, *removed);
  return r.out;
}

CommandResult task_reorder(const Call& c, OrderedIdsArgs a) {
  const auto& ids = a.ordered_ids;
  return task_transaction(c, [&](vz::Vuvudazid& doc) -> CommandResult {
           const int64_t n = static_cast<int64_t>(ids.size());
           for (int64_t i = 0; i < n; ++i) {
             const auto& id = ids[static_cast<size_t>(i)];
             vz::Task* hit = nullptr;
             for (auto& p : doc.projects) {
               for (auto& t : p.tasks)
                 if (!hit && t.id == id) hit = &t;
               if (hit) break;
             }
             if (!hit)
               for (auto& t : doc.tasks)
                 if (!hit && t.id == id) hit = &t;
             if (hit) hit->order = n - i;
           }
           return bj::value(nullptr);
         })
      .out;
}

CommandResult task_assign_project(const Call& c, TaskAssignArgs a) {
  const auto& task_id = a.task_id;
  const auto& project_id = a.project_id;
  return task_transaction(c, [&](vz::Vuvudazid& doc) -> CommandResult {
           auto* list = task_list(doc, project_id);
           if (!list) return std::unexpected(std::string("project not found"));
           auto it = std::find_if(doc.tasks.begin(), doc.tasks.end(), [&](const vz::Task& t) { return t.id == task_id; });
           if (it == doc.tasks.end()) return std::unexpected(std::string("task not found"));
           vz::Task t = std::move(*it);
           doc.tasks.erase(it);
           t.project_id = project_id;
           list->insert(list->begin(), t);
           return to_value(t);
         })
      .out;
}

// The picture's bytes come as the dispatcher's byte argument: one char a
// byte, each checked against 255 by the command table.
CommandResult save_task_image(const Call& c) {
  const std::string& bytes = c.args.bytes("bytes");
  auto roots = attachments_roots_for(c.state, "save_task_image");
  if (!roots) return std::unexpected(roots.error());
  std::error_code ec;
  stdfs::create_directories(roots->primary, ec);
  if (ec) {
    kit::warn("save_task_image cannot create attachments dir").text(": " + ec.message());
    return std::unexpected(std::string("attachment I/O failed"));
  }
  auto path = roots->primary / (uuid_v4_simple() + ".png");
  // Held before the file exists, so no sweep can take it in between.
  holds_insert(c.state, roots->primary, {path.string()});
  if (auto made = fs::create_new_file(path, bytes, 0600); !made) {
    kit::warn("save_task_image failed to write (" + std::to_string(bytes.size()) + " bytes)")
        .text(": " + made.error().message());
    holds_remove_locked(c.state, roots->primary, {path.string()});
    return std::unexpected(std::string("attachment I/O failed"));
  }
  return bj::value(text::utf8_lossy(path.native()));
}

CommandResult read_task_image(const Call& c, PathArgs a) {
  const auto& requested = a.path;
  auto roots = attachments_roots_for(c.state, "read_task_image");
  if (!roots) return std::unexpected(roots.error());
  std::error_code ec;
  auto canon = stdfs::canonical(requested, ec);
  if (ec) {
    kit::warn("read_task_image cannot resolve requested path").text(": " + ec.message());
    return std::unexpected(std::string("attachment I/O failed"));
  }
  std::vector<stdfs::path> all{roots->primary};
  all.insert(all.end(), roots->legacy.begin(), roots->legacy.end());
  for (const auto& root : all) {
    std::error_code rec;
    auto croot = stdfs::canonical(root, rec);
    if (rec) continue;
    auto rel = canon.lexically_relative(croot);
    if (rel.empty() || *rel.begin() == "..") continue;
    auto data = fs::read_file(canon);
    if (!data) {
      kit::warn("read_task_image failed to read attachment").text(": " + data.error().message());
      return std::unexpected(std::string("attachment I/O failed"));
    }
    bj::array out;
    out.reserve(data->size());
    for (unsigned char b : *data) out.push_back(b);
    return out;
  }
  kit::warn("read_task_image rejected out-of-dir path (len=" + std::to_string(requested.size()) + ")");
  return std::unexpected(std::string("attachment path is outside the attachments dir"));
}

CommandResult attachment_paths_existing(const Call&, PathsArgs a) {
  bj::array out;
  for (const auto& p : a.paths) {
    struct stat sb {};
    if (::stat(p.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) out.push_back(bj::string(p));
  }
  return out;
}

CommandResult delete_task_images(const Call& c, PathsArgs a) {
  const auto& paths = a.paths;
  auto roots = attachments_roots_for(c.state, "delete_task_images");
  if (!roots) return bj::value(nullptr);
  attachments_delete(*roots, paths);
  holds_remove_locked(c.state, roots->primary, paths);
  return bj::value(nullptr);
}

}  // namespace

void task_commands_install(Dispatcher& d) {
  d.declare("task_add", RunOn::Main, task_add).returns<vz::Task>();
  d.declare("task_update", RunOn::Main, task_update).returns<vz::Task>();
  d.declare("task_remove", RunOn::Main, task_remove).returns<void>();
  d.declare("task_reorder", RunOn::Main, task_reorder).returns<void>();
  d.declare("task_assign_project", RunOn::Main, task_assign_project).returns<vz::Task>();
  d.declare("save_task_image", RunOn::Main, {{"bytes", ArgKind::Bytes}}, save_task_image).returns<std::string>();
  d.declare("read_task_image", RunOn::Main, read_task_image).returns<std::vector<uint8_t>>();
  d.declare("attachment_paths_existing", RunOn::Main, attachment_paths_existing).returns<std::vector<std::string>>();
  d.declare("delete_task_images", RunOn::Main, delete_task_images).returns<void>();
  // A task's title becomes the name of the agent that takes it.
}

}  // namespace quorrin::agents
