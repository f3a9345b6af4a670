// Merging one project into another: the source's agents, their tmux
// sessions and its tasks move to the target and the source goes. The
// sessions are renamed first, the document changed after; a failed change
// renames back the sessions that were renamed.
//
// A merge renames the moved agents' sessions on the app's tmux server ("-L
// quorrin", named exactly with "="; this PC through the distribution, hosts
// through ssh) before the document changes, and renames back the ones it
// renamed when the change cannot be saved. `plugin/agents/cleanup_gates` is
// the gate of teardowns in progress over the document's cleanup markers.
#include <algorithm>
#include <cstring>

#include <boost/json/parse.hpp>

#include "base/json/write.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/projects/project_commands.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/merge.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
namespace stdfs = std::filesystem;

// `no_session` and `unreachable` are results rather than errors; the merge goes on past both, and
// `renamed` alone earns a rename back.
enum class RenameSessionStatus : uint8_t { renamed, no_session, unreachable };

// Renames a session of the app's tmux server, named exactly ("=" prefix,
// so an agent's session never matches its shell's, whose name extends it).
std::expected<RenameSessionStatus, std::string> tmux_rename_session(const transport::HostTransport& t,
                                                                    std::string_view from, std::string_view to) {
  using namespace std::chrono_literals;
  // tmux expands formats in the name given to rename-session, so the new name is escaped as a
  // format and a `#` in it stays literal.
  auto cmd = transport::transport_tmux_command(
      t, {"-L", std::string(tmux::kServerSocket), "rename-session", "-t", "=" + std::string(from),
                          transport::tmux_escape(to, transport::TmuxWord::Format)});
  // One rename may use its whole 10 s timeout, so `project_merge_into` closes its lock scope
  // before the first one and the document stays free meanwhile.
  kit::SubprocessOptions opts{.timeout = 10s,
                              .grace = 2s,
                              .stdout_cap = 1u << 20,
                              .stderr_cap = 64u << 10,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = false};
  auto r = kit::subprocess_run(cmd, std::nullopt, opts);
  if (!r) return std::unexpected("invoke tmux rename-session: " + r.error().text());
  if (r->exit_code == 0) return RenameSessionStatus::renamed;
  // ssh exits with 255 for its own failures, such as a refused connection, so that status is read
  // as the host not being reached. Other failures are told apart by stderr text: status 1 with
  // "can't find session: x" becomes `no_session`, status 1 with an unmatched message an error.
  if (r->exit_code == 255) return RenameSessionStatus::unreachable;
  auto err = text::utf8_lossy(r->err.bytes);
  // No server at all is no session either.
  if (err.find("can't find session") != std::string::npos || err.find("no server running") != std::string::npos ||
      err.find("error connecting to") != std::string::npos)
    return RenameSessionStatus::no_session;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  return std::unexpected("tmux rename-session failed (status " + std::to_string(r->exit_code) + "): " + err);
}

namespace {


// One rename, copied out of the document so that it stays valid after the lock is released. An
// empty `target` means this PC. The undo uses the same entry from `to` to `from`.
struct RenameEntry {
  std::string from;
  std::optional<transport::HostTarget> target;
  std::string to;
};

transport::HostTransport transport_of(const std::optional<transport::HostTarget>& t) {
  if (!t) return transport::transport_this_pc_wsl();
  return t->ssh;
}

// Whether `path` lies under `root` (whole components, either separator).
bool path_under(std::string_view path, std::string_view root) {
  // Both sides are compared in the form `path_key` gives them. After the prefix test the next
  // character must be a separator: under `/b/clones/p1`, `/b/clones/p1/x` counts and
  // `/b/clones/p10` does not. Equality is answered first, so `p` is longer than `r` when
  // `p[r.size()]` is read.
  auto p = path_key(path), r = path_key(root);
  if (r.empty()) return false;
  if (p == r) return true;
  return p.starts_with(r) && (r.back() == '/' || p[r.size()] == '/');
}

}  // namespace

// The gates, the lookups and the plan can refuse before anything is changed. Past the move of the
// source the document is half merged until the end, so this runs inside an edit that can put the
// old document back, as in `project_merge_rename`.
std::optional<std::string> project_merge_apply(vz::Vuvudazid& doc, const std::string& source_id,
                                               const std::string& target_id) {
  if (auto g = cleanup_in_progress_check(doc, source_id)) return g;
  if (auto g = cleanup_in_progress_check(doc, target_id)) return g;
  auto find = [&](const std::string& id) {
    return std::ranges::find_if(doc.projects, [&](const vz::Project& p) { return p.id == id; });
  };
  auto s = find(source_id), t = find(target_id);
  if (s == doc.projects.end() || t == doc.projects.end()) return "project not found";
  // The plan reads both records whole, so it comes before the source is moved out and erased. The
  // erase invalidates iterators into the vector, which is why the target is looked up again before
  // anything is appended to it.
  auto plan = vz::project_merge_plan(*s, *t);
  if (!plan) return plan.error();
  vz::Project source = std::move(*s);
  doc.projects.erase(s);
  std::vector<std::string> clones;
  for (const auto& a : source.agents)
    if (a.clone_path) clones.push_back(a.clone_path->string());
  for (auto& h : doc.hosts) {
    if (std::ranges::find(h.seeded_projects, source_id) == h.seeded_projects.end()) continue;
    // The host's base folder for the source is orphaned when no moved clone lies in it: with root
    // `/r` and source `s1`, a clone at `/r/clones/s1/a` keeps it. A source without clones gives
    // orphaned too, since `none_of` on an empty list is true. With no `remote_base_root` nothing
    // is marked. In each case the host stops listing the source as seeded.
    bool orphaned = false;
    if (h.remote_base_root) {
      auto base = h.remote_base_root->string() + "/clones/" + source_id;
      orphaned = std::ranges::none_of(clones, [&](const std::string& c) { return path_under(c, base); });
    }
    std::erase(h.seeded_projects, source_id);
    if (orphaned) {
      if (std::ranges::find(h.orphaned_projects, source_id) == h.orphaned_projects.end())
        h.orphaned_projects.push_back(source_id);
      kit::info("project.merge_base_orphaned").kv("source_id", source_id).kv("host_id", h.id);
    } else {
      kit::warn("project.merge_base_retained").kv("source_id", source_id).kv("host_id", h.id).kv("reason", "clone-in-tree");
    }
  }
  // Plan entries are matched by agent id. The label is replaced, the port slot only when the plan
  // gives a new one; an agent the plan does not name moves over as it is.
  for (auto& a : source.agents) {
    auto e = std::ranges::find_if(plan->agents, [&](const vz::AgentMergeEntry& x) { return x.agent_id == a.id; });
    if (e == plan->agents.end()) continue;
    a.label = e->label;
    if (e->new_port_slot) a.port_slot = *e->new_port_slot;
  }
  for (auto& task : source.tasks) task.project_id = target_id;
  t = find(target_id);
  if (t == doc.projects.end()) return "project not found";
  for (auto& a : source.agents) t->agents.push_back(std::move(a));
  for (auto& task : source.tasks) t->tasks.push_back(std::move(task));
  for (auto& g : plan->baseline_globs_to_add) t->baseline_globs.push_back(g);
  for (auto& g : plan->promote_ignore_globs_to_add) t->promote_ignore_globs.push_back(g);
  return std::nullopt;
}

namespace {

struct MergeIntoArgs {
  std::string source_project_id;
  std::string target_project_id;
};
constexpr auto json_record(std::type_identity<MergeIntoArgs>) {
  return json::record<MergeIntoArgs>("project_merge_into",
      json::field("sourceProjectId", &MergeIntoArgs::source_project_id),
      json::field("targetProjectId", &MergeIntoArgs::target_project_id));
}


struct MergeRenameOutcome {
  vz::Project target;
  uint64_t renamed = 0;
  uint64_t unreachable = 0;
};

// A session that cannot be renamed does not stop the merge: errors are logged, missing sessions
// passed over and unreachable hosts counted. `done` points into `entries`, so that vector must
// stay unchanged until the rollback is over.
std::expected<MergeRenameOutcome, std::string> project_merge_rename(AppState& st, const std::vector<RenameEntry>& entries,
                                                                   const std::string& source_id,
                                                                   const std::string& target_id) {
  MergeRenameOutcome out;
  std::vector<const RenameEntry*> done;
  for (const auto& e : entries) {
    auto r = tmux_rename_session(transport_of(e.target), e.from, e.to);
    if (!r) {
      kit::warn("project.merge_rename_failed").kv("err", r.error());
      continue;
    }
    if (*r == RenameSessionStatus::unreachable) ++out.unreachable;
    if (*r != RenameSessionStatus::renamed) continue;
    done.push_back(&e);
    ++out.renamed;
  }
  // The gates and the plan run again inside the edit, because the document was unlocked during the
  // renames and may have changed since the caller's check. A refusal and a failed save both lead
  // to the rollback below.
  auto merged = document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
    if (auto refused = project_merge_apply(doc, source_id, target_id)) return std::unexpected(*refused);
    vz::project_available_refresh(doc.projects);
    auto t = std::ranges::find_if(doc.projects, [&](const vz::Project& p) { return p.id == target_id; });
    if (t == doc.projects.end()) return std::unexpected("project not found");
    out.target = *t;
    return {};
  });
  if (merged) return out;
  std::optional<std::string> failure = merged.error();
  uint64_t back = 0, failed = 0;
  // Undone in reverse order, so that a name is free before it is needed: after x to y and then w
  // to x, x must go back to w before y can become x. A failed undo is logged and the others still
  // run.
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const RenameEntry& e = **it;
    auto r = tmux_rename_session(transport_of(e.target), e.to, e.from);
    if (r && *r == RenameSessionStatus::renamed) {
      ++back;
      continue;
    }
    ++failed;
    std::string reason = !r ? r.error() : *r == RenameSessionStatus::unreachable ? "unreachable" : "noSession";
    kit::warn("project.merge_rename_rollback_failed").kv("from", e.to).kv("to", e.from).kv("err", reason);
  }
  kit::info("project.merge_rename_rollback").kv("renamed_back", back).kv("failed", failed);
  return std::unexpected(*failure);
}

CommandResult project_merge_into(const Call& c, MergeIntoArgs a) {
  auto source_id = a.source_project_id;
  auto target_id = a.target_project_id;
  // `project_merge_apply` erases the source before it looks the target up again, so one id for
  // both could not end in a merged project.
  if (source_id == target_id) return std::unexpected("a project cannot be merged into itself");
  std::vector<RenameEntry> entries;
  size_t moved = 0;
  {
    auto lk = lock_document(c.state);
    if (!lk) return std::unexpected(lk.error());
    auto& doc = c.state.vuvudazid->document.doc;
    auto find = [&](const std::string& id) {
      return std::ranges::find_if(doc.projects, [&](const vz::Project& p) { return p.id == id; });
    };
    auto s = find(source_id), t = find(target_id);
    if (s == doc.projects.end() || t == doc.projects.end()) return std::unexpected("project not found");
    // Checked before any session is renamed, so a merge refused here leaves the sessions alone.
    if (auto g = cleanup_in_progress_check(doc, source_id)) return std::unexpected(*g);
    if (auto g = cleanup_in_progress_check(doc, target_id)) return std::unexpected(*g);
    auto plan = vz::project_merge_plan(*s, *t);
    if (!plan) return std::unexpected(plan.error());
    moved = plan->agents.size();
    for (const auto& a : plan->agents) {
      std::optional<transport::HostTarget> target;
      if (a.host_id) {
        auto h = std::ranges::find_if(doc.hosts, [&](const vz::Host& x) { return x.id == *a.host_id; });
        if (h != doc.hosts.end())
          if (auto r = transport::host_target_resolve(*h)) target = *r;
      }
      for (const auto& r : a.session_renames) entries.push_back(RenameEntry{r.from, target, r.to});
    }
  }
  auto merged = project_merge_rename(c.state, entries, source_id, target_id);
  if (!merged) return std::unexpected(merged.error());
  kit::info("project.merged")
      .kv("source_id", source_id)
      .kv("target_id", target_id)
      .kv("agents", static_cast<uint64_t>(moved))
      .kv("sessions_renamed", merged->renamed)
      .kv("sessions_unreachable", merged->unreachable);
  return to_value(merged->target);
}

}  // namespace

void project_merge_install(Dispatcher& d) {
  d.declare<MergeIntoArgs>("project_merge_into", RunOn::Async, project_merge_into).returns<vz::Project>();
}

}  // namespace quorrin::agents
