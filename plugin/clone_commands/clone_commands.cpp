/*
 * Answers the page's requests about clone folders by checking them against shared state before any
 * disk work. The two orphan commands that take a path accept it only when the LifecycleState list
 * holds it, and a successful delete takes it off that list. The two agent commands copy what they
 * need from the document under its mutex and let go of it before slow work on files or tmux.
 * Settling a baseline promotes first, deletes the clone next and drops the agent's record last, so
 * an incomplete promotion leaves clone and record in place.
 */
#include "plugin/clone_commands/clone_commands.h"

#include <fnmatch.h>

#include <boost/json.hpp>

#include "base/json/write.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/agents/close_assessment.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/close_assessment.h"
#include "plugin/clone/create.h"
#include "plugin/clone/promote.h"
#include "plugin/clone/remove.h"
#include "plugin/lifecycle/clone_gc.h"
#include "plugin/lifecycle/clone_gc_evict.h"
#include "plugin/tasks/disk_usage.h"
#include "plugin/kernel/events.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/lifecycle/close_assessment_local.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/tmux/window_list.h"
#include "plugin/transport/transport.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/engines/state_poll.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/tasks/task_state.h"
#include "plugin/lifecycle/lifecycle_state.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;

// With `apply` set, the files the project's globs select are promoted to the project folder first.
// Without it the clone is deleted and the record dropped just the same.
struct BaselineArgs {
  std::string project_id;
  std::string agent_id;
  bool apply = false;
};
// The quoted names are the keys the page sends, so a member can be renamed freely while a changed
// string breaks the page's calls.
constexpr auto json_record(std::type_identity<BaselineArgs>) {
  return json::record<BaselineArgs>("agent_resolve_baseline", json::field("projectId", &BaselineArgs::project_id),
                                    json::field("agentId", &BaselineArgs::agent_id),
                                    json::field("apply", &BaselineArgs::apply));
}

// The match is exact on the path's text: with "/x/c1" on the list, "/x/c1/" isn't found. The lock
// ends with the call, so the answer holds for that moment only.
bool orphan_registered(AppState& st, const std::string& path) {
  auto reg = st.get<LifecycleState>().orphan_clones.lock();
  // `reg` is a named guard, which keeps the list locked for the whole loop.
  for (const auto& p : *reg)
    if (text::utf8_valid(p.native()) && p.native() == path) return true;
  return false;
}

CommandResult orphan_clones_list(const Call& c) {
  // Before the start-up sweep has stored its list this is empty; the page
  // reads it again on "gc:sweep-complete".
  std::vector<stdfs::path> copy = *c.state.get<LifecycleState>().orphan_clones.lock();
  std::vector<OrphanCloneEntry> rows;
  // The lock was held only for the copying statement, so the scan runs with the list free for
  // other commands.
  for (const auto& p : orphan_clones_scan(c.state, std::move(copy))) rows.push_back(orphan_clone_entry(p));
  return answer_value(rows);
}

// An unlisted path and one that a live agent owns give the page the same error text; the log line
// is what tells them apart.
CommandResult orphan_close_assessment(const Call& c, PathArgs args) {
  const auto& path = args.path;
  if (!orphan_registered(c.state, path)) return std::unexpected(std::string("orphan clone not found"));
  if (orphan_owned_by_agent(c.state, path)) {
    kit::warn("orphan_suppressed_live").kv("path", path);
    return std::unexpected(std::string("orphan clone not found"));
  }
  // No project folder to compare with: the clone's own git state decides,
  // and a folder without one (gone since the sweep) holds work only it had.
  auto r = clone::clone_close_assessment(stdfs::path(path), std::nullopt, {});
  auto a = close_assessment_from_outcome(r.outcome);
  // The outcome alone fills the base answer; these two results sit beside it in `r` and have to be
  // carried over by hand.
  a.could_not_verify = r.could_not_verify;
  a.nested_unsafe = std::move(r.nested_unsafe);
  return answer_value(a);
}

// Each check returns before anything is touched. The list entry is erased only after the delete
// has succeeded, so a folder that couldn't be removed stays listed and can be tried again.
CommandResult orphan_clone_remove(const Call& c, PathArgs a) {
  const auto& path = a.path;
  if (!orphan_registered(c.state, path)) return std::unexpected(std::string("orphan clone not found"));
  // Without a home there is no projects folder to hold the delete inside.
  if (auto home = clone::app_home_dir(); !home) return std::unexpected(home.error());
  stdfs::path target(path);
  // Nothing but a clone folder of this PC's trees (the projects folder, the
  // distribution's clones) is ever deleted, whatever the registry says: the
  // guarded remove refuses ".." and links on the way.
  const auto tree = clone::clone_agent_tree_of(target);
  if (!tree || clone::clone_remove_refusal({*tree}, target)) return std::unexpected(std::string("orphan clone not found"));
  // Asked again at delete time, since an agent may have taken the folder after the page listed or
  // assessed it.
  if (orphan_owned_by_agent(c.state, target)) {
    kit::warn("orphan_suppressed_live").kv("path", path).text(" (refused delete: now a live agent's clone)");
    return std::unexpected(std::string("orphan clone not found"));
  }
  if (auto r = clone::clone_remove_within({*tree}, target); !r) {
    // The real error goes to the log; the page gets a fixed text.
    kit::error("orphan_clone_remove failed").kv("path", path).kv("err", r.error());
    return std::unexpected(std::string("failed to remove orphan clone"));
  }
  // The project's clone folder goes once its last clone has.
  (void)clone::clone_dir_remove_if_empty(target.parent_path());
  {
    // The list is locked afresh here, as no lock is held during the delete, and the block frees it
    // before the log line.
    auto reg = c.state.get<LifecycleState>().orphan_clones.lock();
    std::erase_if(*reg, [&](const stdfs::path& p) { return path_equal(p.string(), path); });
  }
  kit::info("orphan_clone_removed").kv("path", path);
  return bj::value(nullptr);
}

// Copies the session name and clone path out of the document, refuses while a tmux client is
// attached to that session, then evicts under the agent's own clone lock.
CommandResult agent_reclaim_caches(const Call& c, AgentIdArgs a) {
  const auto& agent_id = a.agent_id;
  std::string session;
  std::optional<stdfs::path> clone;
  {
    auto& cell = c.state.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    // Tested before the first read, so nothing is taken from a document whose lock is poisoned.
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    const vz::Project* owner = vz::agent_project_find(cell.doc, agent_id);
    const vz::Agent* found = owner ? vz::agent_find(*owner, agent_id) : nullptr;
    if (!found) return std::unexpected(std::string("agent not found"));
    // An agent with a host id, one that works in place and one without a clone path all get this
    // refusal. Past it, `clone_path` can be dereferenced.
    if (found->host_id || found->in_place || !found->clone_path)
      return std::unexpected(std::string("no local build caches to reclaim for this agent"));
    // Must be spelled as the session is named in tmux, or the test for an open terminal below
    // finds no match: project "p1" and agent "a1" give "quorrin-p1-a1".
    session = "quorrin-" + owner->id + "-" + found->id;
    clone = *found->clone_path;
  }
  // A listing that fails protects nothing.
  if (auto rows = tmux::tmux_list_windows(transport::transport_this_pc_wsl()))
    for (const auto& r : *rows)
      if (r.session == session && r.attached)
        return std::unexpected(std::string(
            "This agent's terminal is open, so its caches are protected. They're reclaimed automatically once it's "
            "been idle 3 days."));
  GcEvictResult res;
  {
    // `lock` is declared before `hold`, so the guard unlocks before the handle to the mutex goes.
    auto lock = chat::agent_clone_lock_for(c.state, agent_id);
    std::lock_guard hold(*lock);
    res = gc_evict(*clone);
  }
  if (c.state.get<TaskState>().disk_usage) disk_usage_invalidate(*c.state.get<TaskState>().disk_usage, agent_id);
  // The caches are gone by now, so a failed event is only logged and the page still gets the
  // result.
  if (c.state.events)
    if (auto e = emit_event(*c.state.events, "disk:usage-updated", nullptr); !e)
      kit::warn("agent_reclaim_caches failed to emit event").kv("agent", agent_id).text(": " + e.error());
  kit::info("agent_reclaim_caches").kv("agent", agent_id).kv("dirs", static_cast<uint64_t>(res.dirs.size())).kv("est_bytes", res.est_bytes);
  return answer_value(res);
}

// The files of the clone the project's baseline globs select: a glob with
// a "/" matches the relative path, one without matches any file's name.
std::vector<std::string> baseline_files(const stdfs::path& clone, const std::vector<std::string>& globs) {
  std::vector<std::string> out;
  if (globs.empty()) return out;
  std::error_code ec;
  // With an error code a folder that can't be opened gives the end iterator instead of an
  // exception, and the result is empty.
  stdfs::recursive_directory_iterator it(clone, stdfs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    std::error_code e2;
    // Links aren't followed: a link to a file or folder is neither a directory nor a regular file
    // here, so it is skipped.
    auto st = it->symlink_status(e2);
    if (stdfs::is_directory(st)) {
      // Stops the descent at any depth, not just at the clone's top.
      if (name == ".git" || name == "node_modules") it.disable_recursion_pending();
      continue;
    }
    if (!stdfs::is_regular_file(st)) continue;
    auto rel = it->path().lexically_relative(clone).generic_string();
    for (const auto& g : globs) {
      bool hit = g.find('/') != std::string::npos ? ::fnmatch(g.c_str(), rel.c_str(), FNM_PATHNAME) == 0
                                                  : ::fnmatch(g.c_str(), name.c_str(), 0) == 0;
      if (hit) {
        out.push_back(rel);
        // A file that two globs match is listed once.
        break;
      }
    }
  }
  return out;
}

CommandResult agent_resolve_baseline(const Call& c, BaselineArgs a) {
  const auto& project_id = a.project_id;
  const auto& agent_id = a.agent_id;
  const bool apply = a.apply;
  stdfs::path project_folder;
  std::optional<stdfs::path> clone;
  std::vector<std::string> globs;
  {
    auto& cell = c.state.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    // Points into the document, so it is valid only under the mutex; what later steps need is
    // copied out before the block ends.
    const vz::Project* p = nullptr;
    for (const auto& x : cell.doc.projects)
      if (x.id == project_id) {
        p = &x;
        break;
      }
    if (!p) return std::unexpected(std::string("project not found"));
    // This iterator hides the parameter `a` until the block ends; the ids bound at the top still
    // refer to the arguments.
    auto a = std::find_if(p->agents.begin(), p->agents.end(), [&](const vz::Agent& x) { return x.id == agent_id; });
    if (a == p->agents.end()) return std::unexpected(std::string("agent not found"));
    project_folder = p->path;
    clone = a->clone_path;
    globs = p->baseline_globs;
  }
  // An agent without a clone has nothing to promote or delete and goes straight to the record.
  if (clone) {
    if (apply) {
      // Read where the app opens the clone (a distribution's through the
      // platform's mapping).
      const stdfs::path opened = clone::clone_path_for_app(*clone);
      auto entries = clone::this_pc_promote(project_folder, opened, baseline_files(opened, globs));
      std::vector<PromotionOutcome> outcomes;
      for (const auto& e : entries)
        outcomes.push_back(PromotionOutcome{
            e.rel, e.reason ? std::optional<std::string>(std::string(clone::promote_reason_word(*e.reason))) : std::nullopt,
            e.promoted});
      auto split = promotion_outcomes_partition(std::move(outcomes));
      // Returning here is what keeps a clone whose files didn't all reach the project.
      if (!split.failed.empty()) {
        kit::warn("agent_resolve_baseline.promotion_incomplete").kv("agent", agent_id).kv("failed", split.failed.size());
        return std::unexpected(promotion_incomplete_text(split.failed));
      }
    }
    // A record names its clone, and other processes write records: only a
    // clone folder of this PC's trees (the projects folder, or the
    // distribution's clones where this PC's agents work), never the project
    // itself, is deleted.
    const auto tree = clone::clone_agent_tree_of(*clone);
    std::optional<std::string> refused;
    // The order matters: `*tree` is read only once `tree` is known to hold a value. The
    // conditional below relies on the same, as an unset `refused` implies a tree.
    if (!tree || clone::clone_remove_refusal({*tree}, *clone) || path_equal(clone->string(), project_folder.string()))
      refused = "outside the app's clone folder";
    auto removed = refused ? std::expected<void, std::string>(std::unexpected(*refused))
                           : clone::clone_remove_within({*tree}, *clone);
    if (!removed)
      kit::warn("agent_resolve_baseline: remove_clone failed: " + removed.error()).text(" — dropping record anyway");
  }
  // The record is looked up anew because the document may have changed while unlocked. A project
  // that has gone is an error; an agent that has gone counts as done.
  return document_edit(c.state, [&](vz::Vuvudazid& doc) -> CommandResult {
    auto p = std::ranges::find_if(doc.projects, [&](const vz::Project& x) { return x.id == project_id; });
    if (p == doc.projects.end()) return std::unexpected(std::string("project not found"));
    auto a = std::ranges::find_if(p->agents, [&](const vz::Agent& x) { return x.id == agent_id; });
    if (a != p->agents.end()) (void)agent_record_remove(p->agents, static_cast<size_t>(a - p->agents.begin()));
    return bj::value(nullptr);
  });
}

}  // namespace

// The listing is declared for the main thread and the other four run async. Commands declared as
// returning void answer JSON null.
void clone_commands_install(Dispatcher& d) {
  d.declare("orphan_clones_list", RunOn::Main, {}, orphan_clones_list).returns<std::vector<OrphanCloneEntry>>();
  d.declare("orphan_close_assessment", RunOn::Async, orphan_close_assessment).returns<CloseAssessment>();
  d.declare("orphan_clone_remove", RunOn::Async, orphan_clone_remove).returns<void>();
  d.declare("agent_reclaim_caches", RunOn::Async, agent_reclaim_caches).returns<GcEvictResult>();
  d.declare("agent_resolve_baseline", RunOn::Async, agent_resolve_baseline).returns<void>();
}

}  // namespace quorrin::agents
