#include "plugin/lifecycle/close_assessment_local.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/crypto/crypto.h"
#include "base/json/write.h"
#include "base/os/os.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/relpaths.h"
#include "plugin/clone/baseline.h"
#include "plugin/clone/clone_side.h"
#include "plugin/clone/close_assessment.h"
#include "plugin/clone/create.h"
#include "plugin/clone/git.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/remote_seed/tracked_edits.h"
#include "plugin/tasks/deadline_pool.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/this_pc_distro.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/lifecycle/lifecycle_state.h"

namespace quorrin::agents {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

}  // namespace

CloseAssessmentOutcome close_case_of(const CloneGitState& s) {
  if (!s.repo) return outcome::OnlyLocal{false, false, false};
  if (s.no_unique && !s.nested_unsafe) return outcome::NoWork{};
  if (s.upstream && !s.nested_unsafe) {
    if (s.dirty || s.ahead) return outcome::OnlyLocal{s.remote, s.dirty, s.ahead};
    if (s.merged || s.open_pr) return outcome::Landed{};
    return outcome::PushedNoPr{s.branch};
  }
  return outcome::OnlyLocal{s.remote, s.dirty, s.ahead};
}

CloseProbeResult close_assessment_probe_local(const std::optional<stdfs::path>& clone, bool in_place,
                                              const stdfs::path& project, const std::vector<std::string>& patterns,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (in_place || !clone) return {{}, outcome::Landed{}, false, false};
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(*clone, ec))) return {{}, outcome::Landed{}, false, false};
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    kit::warn("close_assessment: this-pc git-state probe failed")
        .kv("err", "assessment deadline passed before the probe started")
        .text(" — failing closed to the delete-forever ceremony");
    return CloseProbeResult{{}, outcome::OnlyLocal{false, false, false}, true, false};
  }
  std::optional<stdfs::path> base;
  if (!project.empty()) base = project;
  auto r = clone::clone_close_assessment(*clone, base, patterns);
  kit::info("close_assessment: this-pc")
      .kv("case", close_outcome_debug(r.outcome))
      .kv("no_unique_work", std::holds_alternative<outcome::NoWork>(r.outcome));
  return {std::move(r.nested_unsafe), std::move(r.outcome), r.could_not_verify, false};
}

CloseProbeResult close_assessment_probe_remote(const transport::HostTransport& t, std::string_view host,
                                               const std::optional<std::string>& root, const stdfs::path& clone,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A clone of this PC in the distribution is told as this PC's, wherever
  // its probe runs.
  const bool this_pc = host == kThisPcHost;
  auto fail = [&](const std::string& err) {
    if (this_pc) {
      kit::warn("close_assessment: this-pc git-state probe failed")
          .kv("err", err)
          .text(" — failing closed to the delete-forever ceremony");
    } else {
      kit::warn("close_assessment: remote git-state probe failed")
          .kv("host_id", host)
          .kv("err", err)
          .text(" — failing closed to the delete-forever ceremony");
    }
    return CloseProbeResult{{}, outcome::OnlyLocal{false, false, false}, true, false};
  };
  // Half an hour for a large clone's git state, less what a deadline leaves.
  uint64_t secs = 1800;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("assessment deadline passed before the probe started");
    // A second past the deadline: the run's own deadline settles the agent
    // first, and this bound only ends the ssh that would hang on.
    secs = std::min<uint64_t>(secs, static_cast<uint64_t>((left.count() + 999) / 1000) + 1);
  }
  // The host's base checkout of the project, when the clone is one of the
  // host's own: root/clones/<project>/<clone> beside root/base/<project>.
  std::optional<std::string> base;
  if (root) base = remote_seed::clone_base_path(clone.generic_string(), *root);
  auto st = remote_seed::clone_git_state_probe(t, clone.string(), base, secs);
  if (!st) return fail(st.error());
  if (st->missing) return {{}, outcome::Landed{}, false, false};
  if (st->unreadable) return fail("the clone folder cannot be entered");
  if (st->no_git) return fail("git is not installed there");
  // A folder that is no repository (a project that is none is copied as
  // such): its files are its only copy, which is known, as on this PC.
  if (!st->repo) {
    auto l = kit::info(this_pc ? "close_assessment: this-pc" : "close_assessment: remote");
    l.kv("case", "onlyLocal").kv("repository", false);
    if (!this_pc) l.kv("host_id", host);
    return {{}, outcome::OnlyLocal{false, false, false}, false, true};
  }
  auto o = close_case_of(*st);
  if (this_pc)
    kit::info("close_assessment: this-pc").kv("case", close_outcome_debug(o)).kv("no_unique_work", st->no_unique);
  else
    kit::info("close_assessment: remote")
        .kv("case", close_outcome_debug(o))
        .kv("no_unique_work", st->no_unique)
        .kv("host_id", host);
  return {st->nested, o, false, false};
}

std::optional<std::string> this_pc_distro_clone_root(const stdfs::path& clone) {
  auto root = transport::this_pc_distro_app_root();
  if (!root || !remote_seed::clone_base_path(clone.generic_string(), *root)) return std::nullopt;
  return *root;
}

bool promote_ignore_match(std::string_view rel, const std::vector<std::string>& patterns) {
  return clone::path_matches_patterns(rel, patterns);
}

namespace {

// The project file's digest in the host side's kind: the SHA-256's first
// eight bytes, big-endian. Only a regular file is read (never a FIFO that
// would hold the assessment), in 64 KiB pieces.
std::optional<uint64_t> project_file_sha_prefix(const stdfs::path& file) {
  os::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  crypto::Sha256Stream h;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  auto d = h.finish();
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

// An unreadable file, or a folder of that name, defines nothing.
std::set<std::string> project_env_keys(const stdfs::path& file) {
  auto text = clone::read_regular_file(file);
  return text ? remote_seed::env_file_keys(*text) : std::set<std::string>();
}

}  // namespace

namespace {

// A host clone's snapshot read as a clone side: its digests are SHA-256
// prefixes, so the project's files are read in that kind too. A name that
// is not a plain relative path only a lying host prints; it is never
// looked up here and leaves the listing incomplete.
class SnapshotCloneSide final : public clone::CloneSide {
 public:
  explicit SnapshotCloneSide(const remote_seed::RemoteCloneSide& s) : s_(s) {}
  std::vector<std::string> list_candidates(const std::vector<std::string>& patterns) const override {
    std::vector<std::string> out;
    for (const auto& rel : s_.listed)
      if (!promote_ignore_match(rel, patterns) && relpath_is_safe(rel)) out.push_back(rel);
    return out;
  }
  std::vector<std::string> list_candidates_checked(const std::vector<std::string>& patterns,
                                                   bool& incomplete) const override {
    incomplete = false;
    for (const auto& rel : s_.listed)
      if (!promote_ignore_match(rel, patterns) && !relpath_is_safe(rel) && s_.digests.contains(rel)) incomplete = true;
    return list_candidates(patterns);
  }
  std::optional<uint64_t> file_digest(const std::string& rel) const override {
    if (auto d = s_.digests.find(rel); d != s_.digests.end()) return d->second;
    return std::nullopt;
  }
  uint64_t file_size(const std::string& rel) const override {
    if (auto z = s_.sizes.find(rel); z != s_.sizes.end()) return z->second;
    return 0;
  }
  std::optional<uint64_t> project_file_digest(const stdfs::path& file) const override {
    return project_file_sha_prefix(file);
  }
  // Only key names cross from the host: values are never compared.
  std::vector<std::string> env_key_changes(const std::string& rel, const stdfs::path& project_file) const override {
    std::set<std::string> mine;
    if (auto k = s_.env_keys.find(rel); k != s_.env_keys.end()) mine = k->second;
    auto theirs = project_env_keys(project_file);
    std::vector<std::string> out;
    std::set_symmetric_difference(mine.begin(), mine.end(), theirs.begin(), theirs.end(), std::back_inserter(out));
    return out;
  }

 private:
  const remote_seed::RemoteCloneSide& s_;
};

std::vector<LocalFile> local_files_of(std::vector<PromoteItem> items) {
  std::vector<LocalFile> out;
  out.reserve(items.size());
  for (auto& i : items) out.push_back(assess_promote(std::move(i)));
  return out;
}

}  // namespace

CloseGather close_remote_compare(const remote_seed::RemoteCloneSide& side, const stdfs::path& project,
                                 const vuvudazid::BaselineFingerprint& baseline,
                                 const std::vector<std::string>& patterns) {
  CloseGather g;
  for (const auto& [dir, files] : side.skipped_dirs) g.skipped_dirs.push_back(SkippedDir{dir, files});
  auto r = clone::assess_promote(SnapshotCloneSide(side), project, &baseline, patterns);
  g.local_files = local_files_of(std::move(r.entries));
  g.unverified = side.could_not_verify > 0 || r.incomplete;
  return g;
}

CloseGather close_local_compare(const stdfs::path& clone, const stdfs::path& project,
                                const vuvudazid::BaselineFingerprint& baseline,
                                const std::vector<std::string>& patterns) {
  CloseGather g;
  auto r = clone::assess_promote(clone::LocalCloneSide(clone), project, &baseline, patterns);
  g.local_files = local_files_of(std::move(r.entries));
  g.unverified = r.incomplete;
  return g;
}

std::expected<CloseGather, std::string> close_remote_local_files(const transport::HostTarget& target,
                                                                 const stdfs::path& clone, const stdfs::path& project,
                                                                 const vuvudazid::BaselineFingerprint& baseline,
                                                                 const std::vector<std::string>& patterns,
                                                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  remote_seed::RemoteSeedRunner runner(transport::HostTransport{target.ssh});
  auto side = remote_seed::remote_clone_side_gather(runner, clone.string(), deadline);
  if (!side) {
    kit::warn("agent_close_assessment: remote clone-side gather failed").kv("host_id", target.host_id).kv("err", side.error());
    return std::unexpected(side.error());
  }
  return close_remote_compare(*side, project, baseline, patterns);
}

namespace {

// The git verdict of one agent as the snapshot names it. A host agent
// whose host cannot be resolved has no clone here to look at: it fails
// closed rather than passing for one whose folder is gone.
CloseProbeResult close_probe_for(const RemovalSnapshot& snap,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (snap.in_place || !snap.clone_folder) return {{}, outcome::Landed{}, false, false};
  if (snap.remote) {
    if (!snap.host_target) {
      kit::warn("close_assessment: remote git-state probe failed")
          .kv("host_id", snap.host_id.value_or(""))
          .kv("err", "hostUnresolved")
          .text(" — failing closed to the delete-forever ceremony");
      return {{}, outcome::OnlyLocal{false, false, false}, true, false};
    }
    return close_assessment_probe_remote(*snap.host_target, *snap.clone_folder, deadline);
  }
  // A clone in the distribution is asked there, against the base that
  // mirrors the project folder.
  if (auto root = this_pc_distro_clone_root(*snap.clone_folder))
    return close_assessment_probe_remote(transport::transport_this_pc_wsl(), kThisPcHost, root, *snap.clone_folder,
                                         deadline);
  return close_assessment_probe_local(snap.clone_folder, snap.in_place, snap.project_folder, snap.promote_ignore_globs,
                                      deadline);
}

void make_only_local(CloseAssessment& a) {
  a.close_case = CloseCase::only_local;
  a.could_not_verify = true;
}

// A folder that is no repository whose every file reached the project (the
// gather read it whole and found none of its own) holds no unsaved work.
void no_repository_settle(const CloseProbeResult& probe, CloseAssessment& a) {
  if (probe.no_repository && !a.could_not_verify && a.local_files.empty() && a.skipped_dirs.empty() &&
      a.nested_unsafe.empty())
    a = close_assessment_from_outcome(outcome::NoWork{});
}

// One agent's assessment, its git probe and its file gather, from its
// snapshot. Without a deadline (one agent's own review) each run has its
// runner's own time: a large clone's git state may take minutes, and ssh's
// keep-alives end the look at a host that stopped answering.
CloseAssessment close_assessment_of(const RemovalSnapshot& snapshot,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const RemovalSnapshot* snap = &snapshot;
  auto probe = close_probe_for(*snap, deadline);
  CloseAssessment a = close_assessment_from_outcome(probe.outcome);
  a.could_not_verify = probe.could_not_verify;
  a.nested_unsafe = probe.nested;
  if (snap->in_place || !snap->clone_folder) return a;
  if (snap->remote) {
    if (!snap->host_target) {
      // Nothing says where that clone lives: what it alone holds is unknown.
      kit::warn("agent_close_assessment: remote clone-side gather failed")
          .kv("host_id", snap->host_id.value_or(""))
          .kv("err", "hostUnresolved");
      make_only_local(a);
      return a;
    }
    auto g = close_remote_local_files(*snap->host_target, *snap->clone_folder, snap->project_folder, snap->baseline,
                                      snap->promote_ignore_globs, deadline);
    if (!g) {
      make_only_local(a);
      return a;
    }
    a.local_files = std::move(g->local_files);
    a.skipped_dirs = std::move(g->skipped_dirs);
    if (g->unverified) make_only_local(a);
    no_repository_settle(probe, a);
    return a;
  }
  if (this_pc_distro_clone_root(*snap->clone_folder)) {
    // Its own files through the distribution's runner, then the edits of
    // tracked files the Windows folder does not have yet.
    remote_seed::ThisPcRunner runner(transport::transport_this_pc_wsl());
    auto side = remote_seed::remote_clone_side_gather(runner, snap->clone_folder->string(), deadline);
    if (!side) {
      kit::warn("agent_close_assessment: remote clone-side gather failed").kv("host_id", "thispc").kv("err", side.error());
      make_only_local(a);
      return a;
    }
    auto g = close_remote_compare(*side, snap->project_folder, snap->baseline, snap->promote_ignore_globs);
    a.local_files = std::move(g.local_files);
    a.skipped_dirs = std::move(g.skipped_dirs);
    if (g.unverified) make_only_local(a);
    auto edits = remote_seed::this_pc_tracked_edits_probe(runner, snap->clone_folder->string(), snap->project_folder);
    if (!edits) {
      kit::warn("this_pc.tracked_edits").kv("outcome", "failed").kv("err", edits.error());
      make_only_local(a);
      return a;
    }
    for (const auto& e : edits->edits) a.local_files.push_back(LocalFile{e.path, "modified", e.conflict, {}, e.size});
    if (edits->unreadable) make_only_local(a);
    no_repository_settle(probe, a);
    return a;
  }
  std::error_code ec;
  if (!stdfs::is_directory(*snap->clone_folder, ec)) return a;
  auto g = close_local_compare(*snap->clone_folder, snap->project_folder, snap->baseline, snap->promote_ignore_globs);
  a.local_files = std::move(g.local_files);
  if (g.unverified) {
    kit::warn("close_assessment.promote_unverified").kv("reason", "unreadable").kv("outcome", "onlyLocal");
    make_only_local(a);
  }
  return a;
}

}  // namespace

std::expected<CloseAssessment, std::string> agent_close_assessment_build(
    AppState& st, std::string_view project_id, std::string_view agent_id,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto snap = removal_snapshot_load(st, project_id, agent_id);
  if (!snap) return std::unexpected(snap.error());
  return close_assessment_of(*snap, deadline);
}

namespace {

struct CloseItem {
  RemovalSnapshot snap;
  std::string label;
};
struct CloseEntry {
  std::string agent_id, label;
  CloseAssessment assessment;
  bool could_not_verify = false;
};
struct CloseRunContext {
  std::optional<std::string> panic_agent;
};

CloseEntry close_fail_closed(const std::string& agent, const std::string& label) {
  return CloseEntry{agent, label, close_assessment_from_outcome(outcome::OnlyLocal{false, false, false}), true};
}

}  // namespace

std::vector<ProjectCloseResult> project_close_assessment_run(AppState& st, std::string_view project_id,
                                                             std::string* error) {
  std::vector<CloseItem> items;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) {
      *error = std::string(kDocumentPoisoned);
      return {};
    }
    const vuvudazid::Project* p = nullptr;
    for (const auto& x : cell.doc.projects)
      if (x.id == project_id) {
        p = &x;
        break;
      }
    if (!p) {
      *error = "project not found";
      return {};
    }
    for (const auto& a : p->agents) items.push_back(CloseItem{removal_snapshot_of(cell.doc, *p, a), a.label});
  }
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& i : items) table.emplace_back(i.snap.agent_id, i.label);
  const auto limits = st.get<LifecycleState>().close_limits;
  BoundedWorkLimits bounds{limits.max_parallel, limits.per_host,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(limits.deadline)};
  std::function<std::optional<std::string>(const CloseItem&)> key_of = [](const CloseItem& i) {
    return i.snap.host_target ? std::optional<std::string>(i.snap.host_target->host_id) : std::nullopt;
  };
  auto ctx = std::make_shared<const CloseRunContext>(
      CloseRunContext{limits.panic_agent});
  auto entries = parallel_with_deadline<CloseItem, CloseEntry, CloseRunContext>(
      std::move(items), bounds, key_of, ctx,
      [](const CloseRunContext& c, CloseItem item, std::optional<PoolClock::time_point> deadline) {
        if (c.panic_agent && *c.panic_agent == item.snap.agent_id) throw std::runtime_error("assessment panicked");
        // Each agent as its own review assesses it, the files of its clone
        // included, within the project's deadline.
        CloseAssessment a = close_assessment_of(item.snap, deadline);
        const bool unverified = a.could_not_verify;
        return CloseEntry{item.snap.agent_id, item.label, std::move(a), unverified};
      },
      [&](size_t i, UnfinishedReason r) {
        kit::warn("project.close_assessment_unfinished")
            .kv("agent", table[i].first)
            .kv("reason", unfinished_reason_word(r))
            .text(" — failing closed to the delete-forever ceremony");
        return close_fail_closed(table[i].first, table[i].second);
      });
  kit::info("project.close_assessment")
      .kv("project_id", project_id)
      .kv("agent_count", entries.size())
      .kv("concurrency", limits.max_parallel)
      .kv("per_host", limits.per_host);
  std::vector<ProjectCloseResult> out;
  for (auto& e : entries) out.push_back(ProjectCloseResult{e.agent_id, e.label, std::move(e.assessment), e.could_not_verify});
  return out;
}

void close_commands_install(Dispatcher& d) {
  d.declare<ProjectAgentArgs>("agent_close_assessment", RunOn::Async, [](const Call& c, ProjectAgentArgs in) -> CommandResult {
    auto a = agent_close_assessment_build(c.state, in.project_id, in.agent_id, std::nullopt);
    if (!a) return std::unexpected(a.error());
    return answer_value(*a);
  }).returns<CloseAssessment>();
  d.declare<ProjectIdArgs>("project_close_assessment", RunOn::Async, [](const Call& c, ProjectIdArgs in) -> CommandResult {
    std::string error;
    auto entries = project_close_assessment_run(c.state, in.project_id, &error);
    if (!error.empty()) return std::unexpected(error);
    return answer_value(entries);
  }).returns<std::vector<ProjectCloseResult>>();
}

}  // namespace quorrin::agents
