/*
 * Answers the commands that add, order, find, move, rename and sync projects, with a few that
 * change one agent. Handlers that change the document do so inside a document_edit callback and
 * reply from the changed record. project_heal and project_sync_to_origin copy what they need under
 * the lock, release it for the disk or git work, then look the project up again by id before
 * writing. project_rename instead moves the folder inside the edit and moves it back if the edit
 * then fails. project_heal_scan works on its own copy of a document, and project_commands_install
 * ties the handlers to their names.
 */
#include "plugin/projects/project_commands.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/json/write.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/clone/git.h"
#include "plugin/clone/identity.h"
#include "plugin/clone/sync.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/kernel/events.h"
#include "plugin/vuvudazid/launch.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/vuvudazid/rules.h"
#include "plugin/wsl_path/wsl_path.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/agent_place/clone_state.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
namespace stdfs = std::filesystem;

namespace {

struct ProjectRelocateArgs {
  std::string project_id;
  std::string path;
};
// Each argument struct has such an overload beside it, mapping the page's camelCase keys to
// members. Keep the two in one namespace, so that a lookup through std::type_identity finds the
// overload.
constexpr auto json_record(std::type_identity<ProjectRelocateArgs>) {
  return json::record<ProjectRelocateArgs>("project_relocate",
      json::field("projectId", &ProjectRelocateArgs::project_id),
      path_arg(json::field("path", &ProjectRelocateArgs::path)));
}

struct ProjectRenameArgs {
  std::string project_id;
  std::string name;
};
// The name is not marked as a path here, although it becomes a folder name: project_rename puts it
// through project_name_check before using it.
constexpr auto json_record(std::type_identity<ProjectRenameArgs>) {
  return json::record<ProjectRenameArgs>("project_rename",
      json::field("projectId", &ProjectRenameArgs::project_id),
      json::field("name", &ProjectRenameArgs::name));
}

struct PromoteIgnoreArgs {
  std::string project_id;
  std::string pattern;
};
constexpr auto json_record(std::type_identity<PromoteIgnoreArgs>) {
  return json::record<PromoteIgnoreArgs>("promote-ignore",
      json::field("projectId", &PromoteIgnoreArgs::project_id),
      json::field("pattern", &PromoteIgnoreArgs::pattern));
}
// A pattern added is a path and holds no NUL; one taken out may be any text
// the document holds.
struct PromoteIgnoreAddArgs : PromoteIgnoreArgs {};
// std::type_identity of a derived struct does not convert to that of its base, so this type needs
// its own overload even though it adds no members. Its handler passes it on as a plain
// PromoteIgnoreArgs, and nothing is lost by that.
constexpr auto json_record(std::type_identity<PromoteIgnoreAddArgs>) {
  return json::record<PromoteIgnoreAddArgs>("promote-ignore",
      json::field("projectId", &PromoteIgnoreAddArgs::project_id),
      path_arg(json::field("pattern", &PromoteIgnoreAddArgs::pattern)));
}

struct SetImportantArgs {
  std::string project_id;
  std::string agent_id;
  bool important = false;
};
constexpr auto json_record(std::type_identity<SetImportantArgs>) {
  return json::record<SetImportantArgs>("agent_set_important",
      json::field("projectId", &SetImportantArgs::project_id),
      json::field("agentId", &SetImportantArgs::agent_id),
      json::field("important", &SetImportantArgs::important));
}

struct AddRemoteArgs {
  std::string project_id;
  std::string host_id;
  std::optional<std::string> label;
};
constexpr auto json_record(std::type_identity<AddRemoteArgs>) {
  return json::record<AddRemoteArgs>("agent_add_remote",
      json::field("projectId", &AddRemoteArgs::project_id),
      json::field("hostId", &AddRemoteArgs::host_id),
      name_arg(json::field("label", &AddRemoteArgs::label, json::optional)));
}

// Both lists go to clone::project_sync as given. The reply has matching fields for the commits
// that diverged and the files that collided.
struct SyncToOriginArgs {
  std::string project_id;
  std::vector<std::string> discard_commits;
  std::vector<std::string> overwrite_files;
};
constexpr auto json_record(std::type_identity<SyncToOriginArgs>) {
  return json::record<SyncToOriginArgs>("project_sync_to_origin",
      json::field("projectId", &SyncToOriginArgs::project_id),
      json::field("discardCommits", &SyncToOriginArgs::discard_commits),
      path_arg(json::field("overwriteFiles", &SyncToOriginArgs::overwrite_files)));
}



// True only for something that exists and can be looked at. A missing path gives false, and so
// does a status error such as a parent folder that may not be entered; the error_code overloads
// keep either from throwing.
bool path_queryable(const stdfs::path& p) {
  std::error_code ec;
  (void)stdfs::status(p, ec);
  return !ec && stdfs::exists(stdfs::status(p, ec));
}

// The folder counts as empty when it lists and holds only the files a
// desktop leaves behind.
bool folder_empty_of_work(const stdfs::path& folder) {
  // A folder that cannot be opened, or fails partway through, must not pass as empty. On an error
  // the iterator becomes the end iterator, so the loop stops and the final test of ec gives false.
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    auto name = it->path().filename().string();
    if (name != "Desktop.ini" && name != ".DS_Store" && name != "Thumbs.db") return false;
  }
  return !ec;
}

// Call this while the document is held and insert the project in the same edit; otherwise the id
// is only unique for the moment it was checked.
std::string new_project_id(const vz::Vuvudazid& doc) {
  for (;;) {
    auto id = vz::vuvudazid_uuid_v4();
    if (std::ranges::none_of(doc.projects, [&](const vz::Project& p) { return p.id == id; })) return id;
  }
}

// Adds the folder even when git init fails; only a bad path, one the distribution cannot map, or a
// failed edit refuses it. The new project goes to the front of the list, with a first agent if the
// harness facts are available. Background work starts after the edit has succeeded, because it
// refers to the project and agent by id.
CommandResult project_add(const Call& c, PathArgs a, const ProjectServices& svc) {
  auto path_text = a.path;
  stdfs::path path(path_text);
  if (auto ok = vz::project_path_check(path); !ok) return std::unexpected(ok.error());
  // Only whether the distribution reaches the folder matters here.
  if (!wsl_path::wsl_path_from_windows(transport::distro_name(), path_text)) return std::unexpected("unmappablePath");

  // Must be worked out before git init runs, as the .git folder it creates would make the folder
  // count as non-empty.
  bool empty = !clone::clone_has_git(path) && folder_empty_of_work(path);
  bool inited = false;
  if (!clone::clone_has_git(path)) {
    inited = clone::clone_git_ok(path, {"init"});
    if (!inited) {
      log::write_line(log::line_head(log::Level::warn, "git init failed for project path; adding folder in-place"));
      empty = false;
    }
  }
  // Managed means the folder held no work and its repository was made here. A folder with source
  // files but no git gets a repository and stays unmanaged; one that already had git is unmanaged
  // as well, since empty is then false.
  const bool managed = empty && inited;
  // Read before the document is held: git may take a moment.
  auto identity = clone::folder_identity_read(path);

  vz::Project made;
  std::optional<EagerClonePlan> plan;
  auto added = document_edit(c.state, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
    vz::Project p;
    p.id = new_project_id(doc);
    p.name = project_name_for(path_text);
    p.path = path;
    p.created_at = std::max<int64_t>(0, vz::now_seconds());
    p.available = true;
    p.baseline_globs = {".env*"};
    p.managed_base = managed;
    p.identity = identity;
    auto kind = vz::harness_kind_parse(doc.settings.harness);
    // A harness name in the settings that does not parse falls back to claude, so a stale setting
    // does not stop the project from being added.
    if (kind == vz::HarnessKind::unknown) kind = vz::HarnessKind::claude;
    // Without a facts service, or without facts for this kind, the project is added with no agent.
    // plan then stays empty, and the steps after the edit that need an agent are skipped.
    if (auto facts = svc.harness_facts ? svc.harness_facts(kind) : std::nullopt) {
      // Git is asked about again rather than reusing the earlier answer, because the init above
      // may have just created the repository.
      NewAgentInput in{path, &p.agents, &doc.settings, kind, std::nullopt, std::nullopt, false, clone::clone_has_git(path)};
      p.agents.push_back(agent_record_new(in, *facts, [&] { return vz::agent_new_id(doc.projects); }));
      plan = agent_eager_clone_path(p.name, p.id, p.path, p.agents.back());
    }
    // Copied before p is moved into the document. Everything after the edit works from this copy,
    // so it needs no lock on the document.
    made = p;
    doc.projects.insert(doc.projects.begin(), std::move(p));
    return {};
  });
  if (!added) return std::unexpected(added.error());
  // Saved and released: a first agent that gets its clone ahead of its
  // launch has it started now, with the new project's base fetch.
  if (plan) {
    // plan is only set after an agent was pushed, which is why back() can be used here without a
    // check.
    agent_creation_background(c.state, made, made.agents.back().id, plan);
    base_fetch_spawn(made.path);
  }
  spare_refresh_spawn(c.state, made.id);
  if (!made.agents.empty()) {
    SpawnTimeline t;
    t.created_at = Clock::now();
    (*c.state.get<PlaceState>().spawn_timelines.lock())[made.agents.front().id] = t;
  }
  return to_value(made);
}

CommandResult project_reorder(const Call& c, OrderedIdsArgs a) {
  auto ids = std::move(a.ordered_ids);
  return document_edit(c.state, [&](vz::Vuvudazid& doc) -> CommandResult {
    // The sort key is the position in the given list, and a project that is not listed gets the
    // largest key. With projects A, B, C and ids C, A the keys are 1, max, 0, giving C, A, B. The
    // sort is stable, so unlisted projects keep their order at the end; unknown ids have no
    // effect, and of a repeated id the first place counts.
    auto key = [&](const vz::Project& p) {
      auto it = std::ranges::find(ids, p.id);
      return it == ids.end() ? std::numeric_limits<size_t>::max() : static_cast<size_t>(it - ids.begin());
    };
    std::ranges::stable_sort(doc.projects, {}, key);
    return nullptr;
  });
}

// A path that fails the check is an error and not false, so the page can tell a bad path from a
// folder without git.
CommandResult path_is_git_repo(const Call&, PathArgs a) {
  stdfs::path path(a.path);
  if (auto ok = vz::project_path_check(path); !ok) return std::unexpected(ok.error());
  return clone::clone_has_git(path);
}

// Does not ask first whether a repository is there; git init on an existing one keeps its
// contents. Unlike in project_add, a failure here is the command's answer.
CommandResult git_init(const Call&, PathArgs a) {
  stdfs::path path(a.path);
  if (auto ok = vz::project_path_check(path); !ok) return std::unexpected(ok.error());
  if (!clone::clone_git_ok(path, {"init"})) {
    log::write_line(log::line_head(log::Level::warn, "git init failed for project path"));
    return std::unexpected("git init failed");
  }
  return nullptr;
}

// Looks for a project's folder after it has gone from its recorded path. Null is a normal answer,
// meaning nothing was found or there was no identity to search by; an error means the project is
// unknown or the document could not be locked or edited. A project whose folder is present is
// returned as it stands, without a search.
CommandResult project_heal(const Call& c, ProjectIdArgs a) {
  auto project_id = a.project_id;
  std::optional<vz::ProjectIdentity> identity;
  stdfs::path old_path;
  std::unordered_set<std::string> claimed;
  {
    auto lk = lock_document(c.state);
    if (!lk) return std::unexpected(lk.error());
    auto& doc = c.state.vuvudazid->document.doc;
    // Availability is refreshed first, since the recorded flag may be older than the folder's
    // disappearance or return.
    vz::project_available_refresh(doc.projects);
    auto it = std::ranges::find_if(doc.projects, [&](const vz::Project& p) { return p.id == project_id; });
    if (it == doc.projects.end()) return std::unexpected(project_not_found_error());
    if (it->available) {
      kit::info("project.heal_noop").kv("project_id", project_id).kv("reason", "path-present");
      return to_value(*it);
    }
    identity = it->identity;
    old_path = it->path;
    // The paths of all other projects are barred from the search, whether or not their folders
    // exist now, so that healing cannot point two projects at one folder. The project's own path
    // is left out of the set.
    for (const auto& p : doc.projects)
      if (p.id != project_id) claimed.insert(path_key(p.path.native()));
  }
  if (!identity) {
    kit::info("project.heal_missed").kv("project_id", project_id).kv("reason", "no-identity");
    return nullptr;
  }
  // Runs without the document lock, on the copies taken above, so other commands are not held up
  // while the disk is searched.
  auto found = clone::project_identity_read(stdfs::path(path_key(old_path.native())), *identity, claimed);
  if (!found) {
    kit::info("project.heal_missed").kv("project_id", project_id).kv("reason", "no-candidate");
    return nullptr;
  }
  return document_edit(c.state, [&](vz::Vuvudazid& doc) -> CommandResult {
    // The project may have been removed while the lock was released, so it is looked up afresh;
    // the earlier iterator must not be carried over.
    auto it = std::ranges::find_if(doc.projects, [&](const vz::Project& p) { return p.id == project_id; });
    if (it == doc.projects.end()) return std::unexpected(project_not_found_error());
    project_apply_location(*it, found->path, found->identity);
    auto out = to_value(*it);
    kit::info("project.healed").kv("project_id", project_id).kv("evidence", found->evidence).kv("trigger", "click");
    vz::project_available_refresh(doc.projects);
    return out;
  });
}

// Points a project at a folder the user chose, without moving anything on disk. The name changes
// too, as project_apply_location takes it from the new path.
CommandResult project_relocate(const Call& c, ProjectRelocateArgs a) {
  auto project_id = a.project_id;
  auto path_text = a.path;
  stdfs::path path(path_text);
  if (auto ok = vz::project_path_check(path); !ok) return std::unexpected(ok.error());
  CommandResult out = document_edit(c.state, [&](vz::Vuvudazid& doc) -> CommandResult {
    for (const auto& p : doc.projects) {
      // The project itself is skipped, so choosing its present folder again is accepted. A clash
      // with another project puts that project's id after the colon, which lets the page name the
      // owner. This check runs before the lookup, so a claimed path is reported even for an
      // unknown project id.
      if (p.id == project_id || !path_equal(p.path.native(), path_text)) continue;
      kit::warn("project.relocate_rejected")
          .kv("project_id", project_id)
          .kv("reason", "path-claimed")
          .kv("owner_id", p.id);
      return std::unexpected("projectPathClaimed:" + p.id);
    }
    auto it = std::ranges::find_if(doc.projects, [&](const vz::Project& p) { return p.id == project_id; });
    if (it == doc.projects.end()) return std::unexpected("project not found");
    // The old folder's identity no longer fits; the start-up backfill reads
    // the new one.
    project_apply_location(*it, path, std::nullopt);
    auto copy = to_value(*it);
    kit::info("project.relocated").kv("project_id", project_id).kv("agents", static_cast<uint64_t>(it->agents.size()));
    vz::project_available_refresh(doc.projects);
    return copy;
  });
  return out;
}

// Renames the folder on disk and lets the project's name follow it. For a project in /work/app,
// the name "site" gives the parent /work and the new path /work/site. A refusal, or a name that
// leads to the same path, leaves both disk and document alone.
CommandResult project_rename(const Call& c, ProjectRenameArgs a) {
  auto project_id = a.project_id;
  auto checked = vz::project_name_check(a.name);
  if (!checked) return std::unexpected("Can't rename the project: " + checked.error() + ".");
  const std::string name = *checked;
  // Set once the folder has moved: a failed save then moves it back.
  std::optional<std::pair<stdfs::path, stdfs::path>> moved;
  uint64_t agents = 0;
  auto out = document_edit(c.state, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<bj::value, vz::Failure> {
    // Off until the folder has really moved, so the early returns below do not write the document.
    persist = false;
    auto refuse = [](std::string text) { return std::unexpected(vz::Failure(std::move(text))); };
    auto it = std::ranges::find_if(doc.projects, [&](const vz::Project& p) { return p.id == project_id; });
    if (it == doc.projects.end()) return refuse(project_not_found_error());
    // Both are copied because project_apply_location overwrites the record, while the old path is
    // still needed for the move and for undoing it.
    const stdfs::path old_path = it->path;
    const auto identity = it->identity;
    std::error_code ec;
    if (!stdfs::is_directory(old_path, ec))
      return refuse("Can't rename the project: its folder is missing. Locate the folder first.");
    auto norm = stdfs::path(path_key(old_path.native()));
    auto parent = norm.parent_path();
    // A root folder has no parent to put the new name under: its parent path is empty or the root
    // itself.
    if (parent.empty() || parent == norm) return refuse("Can't rename the project: its folder has no parent.");
    auto new_path = parent / name;
    if (path_equal(new_path.native(), old_path.native())) return to_value(*it);
    // Another project may hold the target path even if no folder exists there now, so the document
    // is checked as well as the disk.
    for (const auto& p : doc.projects) {
      if (p.id != project_id && path_equal(p.path.native(), new_path.native()))
        return refuse("Can't rename the project: another project already uses a folder named \"" + name + "\".");
    }
    // A returned error code is true when the move failed. The move refuses an existing target, so
    // a folder that turns up after the checks above is reported and not overwritten.
    if (auto rec = vz::folder_rename_no_replace(old_path, new_path, false)) {
      kit::warn("project.rename_failed").kv("project_id", project_id).kv("kind", vz::io_kind_name(rec));
      if (rec == std::errc::file_exists)
        return refuse("Can't rename the project: a folder named \"" + name + "\" already exists there.");
      return refuse("Can't rename the project folder: " + rec.message());
    }
    // The identity is kept, unlike in project_relocate: it is the same folder under another name.
    project_apply_location(*it, new_path, identity);
    moved.emplace(old_path, new_path);
    agents = static_cast<uint64_t>(it->agents.size());
    auto copy = to_value(*it);
    vz::project_available_refresh(doc.projects);
    persist = true;
    return copy;
  });
  // The edit can fail after the callback succeeded, when the document is saved. The disk would
  // then have the new name and the saved document the old one, so the folder is moved back. If
  // that fails too, the log has rolled_back false and the page still gets the save error.
  if (!out && moved) {
    bool back = !vz::folder_rename_no_replace(moved->second, moved->first, false);
    kit::error("project.rename_save_failed").kv("project_id", project_id).kv("rolled_back", back).kv("err", out.error().chain());
    return std::unexpected("Can't rename the project: " + error_to_text(out.error()));
  }
  if (!out) return std::unexpected(error_to_text(out.error()));
  if (moved) kit::info("project.renamed").kv("project_id", project_id).kv("agents", agents);
  return *out;
}

// Adds (or removes) one promote-ignore pattern; the document is written
// either way, as the page expects its edit saved.
CommandResult promote_ignore_edit(const Call& c, PromoteIgnoreArgs a, bool add) {
  auto project_id = a.project_id;
  // Trimmed before comparing, so " dist " and "dist" are the same pattern, and one made of spaces
  // alone is refused as empty.
  const std::string pattern(vz::trim_unicode_space(a.pattern));
  if (pattern.empty()) return std::unexpected("promote-ignore pattern must not be empty");
  return document_edit(c.state, [&](vz::Vuvudazid& doc) -> CommandResult {
    auto it = std::ranges::find_if(doc.projects, [&](const vz::Project& p) { return p.id == project_id; });
    if (it == doc.projects.end()) return std::unexpected("project not found");
    auto& globs = it->promote_ignore_globs;
    // Adding a pattern that is already listed succeeds without storing it twice.
    if (add && std::ranges::find(globs, pattern) == globs.end()) globs.push_back(pattern);
    if (!add) vz::project_glob_remove(*it, pattern);
    return nullptr;
  });
}

// Marking an agent as important also lifts it above the project's other agents. Clearing the mark
// leaves its order as it is, so the agent does not drop back to its former place.
CommandResult agent_set_important(const Call& c, SetImportantArgs a) {
  auto project_id = a.project_id;
  auto agent_id = a.agent_id;
  const bool important = a.important;
  CommandResult out = document_edit(c.state, [&](vz::Vuvudazid& doc) -> CommandResult {
    auto p = std::ranges::find_if(doc.projects, [&](const vz::Project& x) { return x.id == project_id; });
    if (p == doc.projects.end()) return std::unexpected("project not found");
    std::optional<int64_t> top;
    for (const auto& a : p->agents) {
      // An agent without an order of its own ranks by its creation time, so the two kinds of key
      // are compared on one scale. With keys 7, 9 and 4 the marked agent gets 10, even if it was
      // the one holding 9.
      int64_t key = a.order.value_or(a.created_at);
      if (!top || key > *top) top = key;
    }
    auto a = std::ranges::find_if(p->agents, [&](const vz::Agent& x) { return x.id == agent_id; });
    if (a == p->agents.end()) return std::unexpected("agent not found");
    a->important = important;
    // Saturating: a key at the top of the range stays there.
    if (important) a->order = *top == std::numeric_limits<int64_t>::max() ? *top : *top + 1;
    auto copy = to_value(*a);
    return copy;
  });
  return out;
}

CommandResult vuvudazid_compat(const Call& c) {
  return answer_value(vz::vuvudazid_compat_of(c.state.vuvudazid.get(), c.state.newer_schema_found().load()));
}

// Adds an agent that runs on one of the document's hosts. Its kind is always claude and its mode
// terminal, whatever the default harness is. The label is checked before the document is opened,
// and without one the next free label is taken from the project's agents.
CommandResult agent_add_remote(const Call& c, AddRemoteArgs a) {
  const auto started = std::chrono::steady_clock::now();
  auto project_id = a.project_id;
  auto host_id = a.host_id;
  std::optional<std::string> label;
  if (auto given = a.label) {
    auto ok = agent_validate_name(*given);
    if (!ok) return std::unexpected(ok.error());
    label = *ok;
  }
  std::optional<vz::Agent> made;
  CommandResult out = document_edit(c.state, [&](vz::Vuvudazid& doc) -> CommandResult {
    // Comes before the other checks, so while a cleanup holds the project no agent is added to it.
    if (auto gate = cleanup_in_progress_check(doc, project_id)) return std::unexpected(*gate);
    if (std::ranges::none_of(doc.hosts, [&](const vz::Host& h) { return h.id == host_id; }))
      return std::unexpected("host not found for remote agent");
    auto p = std::ranges::find_if(doc.projects, [&](const vz::Project& x) { return x.id == project_id; });
    if (p == doc.projects.end()) return std::unexpected("project not found");
    vz::Agent a;
    a.id = vz::agent_new_id(doc.projects);
    a.kind = vz::HarnessKind::claude;
    a.ui_mode = vz::UiMode::terminal;
    a.permission_mode = "auto";
    a.host_id = host_id;
    a.label = label ? *label : agent_next_label(p->agents);
    // The model and effort words a terminal Claude Code understands.
    auto choice = vz::launch_claude_model_alias(doc.settings);
    a.model = choice.model;
    a.effort = choice.effort;
    a.created_at = vz::now_seconds();
    p->agents.insert(p->agents.begin(), a);
    // A copy went into the document, and this one is kept for the timeline, the log line and the
    // reply. It is set whenever the edit succeeds, so made can be read once out has been checked.
    made = std::move(a);
    return nullptr;
  });
  if (!out) return out;
  SpawnTimeline t;
  t.created_at = Clock::now();
  t.remote = true;
  (*c.state.get<PlaceState>().spawn_timelines.lock())[made->id] = t;
  auto ms = time::ms_since(started);
  kit::info("agent_add_remote").kv("agent", made->id).kv("host_id", host_id).kv("dur_ms", static_cast<uint64_t>(ms));
  return to_value(*made);
}

// The files a sync moved aside before it reset the folder, and where.
struct SyncRescueAnswer {
  std::string dir;
  std::vector<std::string> paths;
};
constexpr auto json_record(std::type_identity<SyncRescueAnswer>) {
  return json::record<SyncRescueAnswer>("sync rescue", json::field("dir", &SyncRescueAnswer::dir),
                                        json::field("paths", &SyncRescueAnswer::paths));
}

// project_sync_to_origin's answer for every outcome the page answers itself.
struct SyncAnswer {
  // True only for a synced folder. With ok false, the other fields tell the page why and what it
  // can offer next.
  bool ok = false;
  std::vector<std::string> colliding;
  bool no_origin = false;
  std::optional<uint64_t> diverged_commits;
  std::vector<std::string> diverged_tips;
  std::optional<std::string> branch;
  std::optional<SyncRescueAnswer> rescued;
  bool rescue_failed = false;
};
constexpr auto json_record(std::type_identity<SyncAnswer>) {
  using namespace json;
  using R = SyncAnswer;
  return record<R>("sync answer", field("ok", &R::ok), field("colliding", &R::colliding),
                   field("noOrigin", &R::no_origin), field("divergedCommits", &R::diverged_commits, optional, omit_absent),
                   field("divergedTips", &R::diverged_tips, defaulted, omit_absent),
                   field("branch", &R::branch, optional, omit_absent),
                   field("rescued", &R::rescued, optional, omit_absent), field("rescueFailed", &R::rescue_failed));
}

// The reply of every outcome the page answers itself; a synced folder is
// no longer behind its origin.
SyncAnswer project_sync_reply(vz::Project& project, const clone::ProjectSyncOutcome& o) {
  SyncAnswer r;
  r.ok = std::holds_alternative<clone::SyncSynced>(o);
  if (auto* c = std::get_if<clone::SyncCollision>(&o)) r.colliding = c->paths;
  r.no_origin = std::holds_alternative<clone::SyncNoOrigin>(o);
  if (auto* d = std::get_if<clone::SyncDiverged>(&o)) {
    r.diverged_commits = d->ahead;
    r.diverged_tips = d->tips;
  }
  // Points into the outcome, which outlives this call, and is copied into the reply below. Rescued
  // files can come with a success, a collision or a failed rescue, so they are reported even when
  // ok is false.
  const clone::SyncRescue* rescued = nullptr;
  if (auto* s = std::get_if<clone::SyncSynced>(&o)) {
    r.branch = s->branch;
    if (s->rescued) rescued = &*s->rescued;
  }
  if (auto* c = std::get_if<clone::SyncCollision>(&o); c && c->rescued) rescued = &*c->rescued;
  if (auto* f = std::get_if<clone::SyncRescueFailed>(&o)) rescued = &f->rescued;
  if (rescued) r.rescued = SyncRescueAnswer{rescued->dir, rescued->paths};
  r.rescue_failed = std::holds_alternative<clone::SyncRescueFailed>(o);
  // Changes the document's own record, which is why this function must be called from within an
  // edit.
  if (std::holds_alternative<clone::SyncSynced>(o)) project.base_behind_origin = false;
  return r;
}

// Works in three stages: read the folder under the document lock, run git without it, then record
// the result in a new edit. Problems the page can act on come back as an ordinary answer with ok
// false; an error is kept for the rest.
CommandResult project_sync_to_origin(const Call& c, SyncToOriginArgs a) {
  auto project_id = a.project_id;
  clone::ProjectSyncOptions opts{std::move(a.discard_commits), std::move(a.overwrite_files)};
  stdfs::path folder;
  {
    auto lk = lock_document(c.state);
    if (!lk) return std::unexpected(lk.error());
    auto& doc = c.state.vuvudazid->document.doc;
    auto it = std::ranges::find_if(doc.projects, [&](const vz::Project& p) { return p.id == project_id; });
    if (it == doc.projects.end()) return std::unexpected("project not found");
    folder = it->path;
  }
  auto base = c.state.get<CloneState>().project_sync_locks.get(project_id);
  // Two syncs of one project run one after the other. The document lock is already released here
  // and is taken again inside this one, so code that needs both must take the sync lock first.
  std::lock_guard hold(*base);
  auto outcome = clone::project_sync(folder, std::move(opts));
  // Returned before the edit, so these two outcomes leave the document untouched.
  if (auto* w = std::get_if<clone::SyncOtherWorktree>(&outcome))
    return std::unexpected("the default branch is checked out in another git worktree (" + w->folder +
                           ") — sync from that worktree instead");
  if (auto* f = std::get_if<clone::SyncFailed>(&outcome)) return std::unexpected(f->message);
  return document_edit(c.state, [&](vz::Vuvudazid& doc) -> CommandResult {
    auto it = std::ranges::find_if(doc.projects, [&](const vz::Project& p) { return p.id == project_id; });
    if (it == doc.projects.end()) return std::unexpected("project not found");
    return answer_value(project_sync_reply(*it, outcome));
  });
}

}  // namespace

// Gives back the trimmed name, which callers must store in place of their input. The limit applies
// after trimming: 60 is accepted and 61 is refused.
std::expected<std::string, std::string> agent_validate_name(std::string_view name) {
  auto t = vz::trim_unicode_space(name);
  if (t.empty()) return std::unexpected("agent name cannot be empty");
  if (holds_nul(t)) return std::unexpected(std::string(kInvalidName));
  if (vz::utf8_length(t) > 60) return std::unexpected("agent name is too long");
  return std::string(t);
}

// The last part of the path, so /work/app gives "app". A root, an empty path or one ending in ".."
// has no usable last part, and the whole text becomes the name.
std::string project_name_for(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::string(path);
  return std::string(parts.back());
}

// Sets path, name, identity and availability together, so they cannot describe different folders.
// It marks the project available without looking at the disk, so call it only with a folder that
// has been found or chosen. The identity is replaced as given, and passing nullopt clears it.
void project_apply_location(vz::Project& p, stdfs::path path, std::optional<vz::ProjectIdentity> identity) {
  auto text = path.native();
  auto parts = path_components(text);
  bool has_last = !parts.empty() && parts.back() != "/" && parts.back() != "..";
  // Names go out as JSON and must be valid UTF-8, which a file name need not be. If the last part
  // is not valid, the whole path is used with its bad bytes replaced.
  if (has_last && text::utf8_valid(parts.back())) p.name = std::string(parts.back());
  else p.name = text::utf8_lossy(text);
  p.path = std::move(path);
  p.identity = std::move(identity);
  p.available = true;
}

// Searches for every project whose folder is gone and returns the updated document with a list of
// the moves. It changes only the copy it was given, so the caller has to bring the heals into the
// live document.
HealScan project_heal_scan(vz::Vuvudazid doc) {
  HealScan out;
  std::unordered_set<std::string> claimed;
  // Collected in full before the first search, so a project early in the list cannot take the
  // folder of a later one that is still in place. Unlike in project_heal, paths that cannot be
  // reached are not claimed.
  for (const auto& p : doc.projects)
    if (path_queryable(p.path)) claimed.insert(path_key(p.path.native()));
  for (auto& p : doc.projects) {
    if (path_queryable(p.path)) {
      p.available = true;
      continue;
    }
    if (!p.identity) {
      p.available = false;
      continue;
    }
    auto found = clone::project_identity_read(stdfs::path(path_key(p.path.native())), *p.identity, claimed);
    if (!found) {
      kit::info("project.heal_missed").kv("project_id", p.id).kv("reason", "no-candidate");
      p.available = false;
      continue;
    }
    kit::info("project.healed")
        .kv("project_id", p.id)
        .kv("evidence", found->evidence)
        .kv("agents", static_cast<uint64_t>(p.agents.size()));
    // Claimed at once, so when two projects have lost their folders the second cannot be matched
    // to the one just found; the earlier project in the document wins.
    claimed.insert(path_key(found->path.native()));
    // Must come before project_apply_location, which overwrites p.path; the heal records both the
    // old and the new path.
    out.heals.push_back(ProjectHeal{found->identity, p.id, p.path, found->path});
    project_apply_location(p, found->path, found->identity);
  }
  out.doc = std::move(doc);
  return out;
}

void project_commands_install(Dispatcher& d, ProjectServices svc) {
  // Shared because the project_add handler and two of the installers below use the services after
  // this function has returned.
  auto shared = std::make_shared<ProjectServices>(std::move(svc));
  d.declare<PathArgs>("project_add", RunOn::Main, [shared](const Call& c, PathArgs a) { return project_add(c, std::move(a), *shared); })
      .returns<vz::Project>();
  d.declare<OrderedIdsArgs>("project_reorder", RunOn::Main, project_reorder).returns<void>();
  d.declare<PathArgs>("path_is_git_repo", RunOn::Main, path_is_git_repo).returns<bool>();
  d.declare<PathArgs>("git_init", RunOn::Main, git_init).returns<void>();
  d.declare<ProjectIdArgs>("project_heal", RunOn::Async, project_heal).returns<std::optional<vz::Project>>();
  d.declare<ProjectRelocateArgs>("project_relocate", RunOn::Async, project_relocate).returns<vz::Project>();
  d.declare<ProjectRenameArgs>("project_rename", RunOn::Async, project_rename).returns<vz::Project>();
  // Adding and removing share one edit function but parse different argument types: only the added
  // pattern has to pass as a path, so an odd pattern already in the document can still be removed.
  d.declare<PromoteIgnoreAddArgs>("project_add_promote_ignore", RunOn::Async, [](const Call& c, PromoteIgnoreAddArgs a) { return promote_ignore_edit(c, std::move(a), true); })
      .returns<void>();
  d.declare<PromoteIgnoreArgs>("project_remove_promote_ignore", RunOn::Async, [](const Call& c, PromoteIgnoreArgs a) { return promote_ignore_edit(c, std::move(a), false); })
      .returns<void>();
  d.declare<SetImportantArgs>("agent_set_important", RunOn::Main, agent_set_important).returns<vz::Agent>();
  d.declare("vuvudazid_compat", RunOn::Main, {}, vuvudazid_compat).returns<vz::VuvudazidCompat>();
  d.declare<AddRemoteArgs>("agent_add_remote", RunOn::Main, agent_add_remote).returns<vz::Agent>();
  d.declare<SyncToOriginArgs>("project_sync_to_origin", RunOn::Async, project_sync_to_origin).returns<SyncAnswer>();
  document_commands_install(d);
  project_merge_install(d);
  agent_defaults_install(d, shared);
  agent_rename_install(d, shared);
}

}  // namespace quorrin::agents
