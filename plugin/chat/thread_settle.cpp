/*
 * Brings an agent's clone up to date in the background and records the result.
 * chat_thread_settle_start copies what the work needs out of the document into a SettleJob,
 * registers the settle signal and hands the job to a detached thread. thread_settle_task then
 * works under the clone lock: catch-up first, seeding second, baseline last, so the baseline
 * describes the finished tree. The results go into the document after that lock is released,
 * followed by a relaunch if the changed paths call for one, and then the signal ends.
 */
#include "plugin/chat/thread_settle.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/clone/baseline.h"
#include "plugin/clone/create.h"
#include "plugin/clone/reopen.h"
#include "plugin/clone/deferred.h"
#include "plugin/clone/git.h"
#include "plugin/clone/seed_plan.h"
#include "plugin/clone/sync.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/engine_link/release.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/chat/session_release.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents::chat {

namespace stdfs = std::filesystem;
using SettleClock = std::chrono::steady_clock;

// Two changed paths give "advanced:2", and a diverged clone gives "skipped:diverged".
std::string CatchUp::word() const {
  switch (kind) {
    case Kind::current: return "current";
    case Kind::advanced: return "advanced:" + std::to_string(changed.size());
    case Kind::skipped: return "skipped:" + reason;
  }
  return "current";
}

namespace {

// Splits git output into one entry per line, without blank lines or a trailing carriage return:
// "a\r\n\nb\n" gives "a" and "b". A missing text, as from a failed git run, gives an empty list.
std::vector<std::string> settle_lines(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

CatchUp settle_skipped(std::string reason) {
  CatchUp c;
  c.kind = CatchUp::Kind::skipped;
  c.reason = std::move(reason);
  return c;
}

// Components compared one by one, so "a/b/" and "a/b" are one clone.
bool settle_same_path(const stdfs::path& a, const stdfs::path& b) {
  // A trailing slash leaves an empty last component after normalising, which is dropped here. The
  // comparison is on text alone: symbolic links are not resolved.
  auto norm = [](const stdfs::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p.lexically_normal())
      if (!c.empty() && c != ".") parts.push_back(c.string());
    return parts;
  };
  return norm(a) == norm(b);
}

struct SeedFlags {
  bool behind = false, no_local = false;
};

// The settled clone's baseline and the project's seed flags, unless the
// agent moved to another clone or went meanwhile.
void settle_persist(AppState& st, const SettleJob& job, const vz::BaselineFingerprint& baseline, SeedFlags flags) {
  bool superseded = false;
  // The agent is looked up again inside the edit because it may have changed while the settle ran.
  // When it was superseded, neither the baseline nor the project flags are touched.
  auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    vz::Agent* found = vuvudazid::agent_find(doc, job.agent_id);
    superseded = !found || !found->clone_path || !settle_same_path(*found->clone_path, job.clone);
    persist = !superseded;
    if (superseded) return {};
    found->baseline_fingerprint = baseline;
    // Only the "pending" mark is cleared; any other preparation value stays.
    if (found->preparation == std::optional<std::string>("pending")) found->preparation.reset();
    for (auto& p : doc.projects)
      if (p.id == job.project_id) {
        p.base_behind_origin = flags.behind;
        p.seed_no_local_source = flags.no_local;
      }
    return {};
  });
  // A failed store is logged and not passed on, so the settle still goes on to its end.
  if (!r) kit::warn("thread.settle_persist").kv("agent", job.agent_id).kv("outcome", "failed").kv("err", r.error());
  else if (superseded) kit::info("thread.settle_persist").kv("agent", job.agent_id).kv("outcome", "superseded");
}

// The harness reads its instructions and settings only as it starts: a
// running session is released and spawned again to see the new ones.
void settle_relaunch(AppState& st, const SettleJob& job) {
  auto link = engine_link_for_agent(st, job.agent_id);
  if (!link) return;
  const auto wait = chat_timings().release_wait;
  el::ReleaseOutcome out = el::engine_link_agent_known(*link, job.agent_id)
                               ? chat_session_release_wait(*link, job.agent_id, wait)
                               : el::engine_link_agent_release_any(*link, job.agent_id, wait);
  kit::info("thread.settle_relaunch").kv("agent", job.agent_id).kv("release", el::release_outcome_word(out));
  // Only a confirmed release leads to a new spawn; with any other outcome the agent is left as it
  // is.
  if (out != el::ReleaseOutcome::Released) return;
  if (auto r = chat_spawn_admit(st, job.project_id, job.agent_id); !r)
    kit::warn("thread.settle_relaunch").kv("agent", job.agent_id).kv("outcome", "failed").kv("err", r.error().chain());
}

}  // namespace

bool settle_relaunch_wanted(const std::vector<std::string>& changed) {
  for (const auto& p : changed) {
    // "docs/CLAUDE.md" gives "CLAUDE.md", so that name matches at any depth. The .mcp.json and
    // .claude/ tests use the whole path and so match only at the root.
    auto slash = p.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    if (last == "CLAUDE.md" || last == "CLAUDE.local.md" || p == ".mcp.json" || p.starts_with(".claude/")) return true;
  }
  return false;
}

CatchUp thread_settle_catch_up(const stdfs::path& clone, std::string_view agent_id) {
  using clone::clone_git_ok;
  using clone::clone_git_run;
  if (clone::clone_reopened_branch_check(clone)) return settle_skipped("reopened-branch");
  std::error_code ec;
  if (!stdfs::exists(stdfs::status(clone / ".git", ec))) return settle_skipped("not-a-repo");
  if (auto word = clone::git_path_outside(clone)) {
    kit::warn("clone.git_containment_refused").kv("agent", agent_id).kv("which", *word);
    return settle_skipped("git-not-contained");
  }
  std::optional<std::string> branch = clone::origin_default_branch(clone);
  // With no default branch known from origin, the clone's own branch name is used. Git prints
  // "HEAD" here when the head is detached, which names no branch and is turned down.
  if (!branch)
    if (auto cur = clone_git_run(clone, {"rev-parse", "--abbrev-ref", "HEAD"}); cur && !cur->empty() && *cur != "HEAD")
      branch = cur;
  // After the bootstrap there is no earlier commit to compare with, so every tracked file counts
  // as changed. HEAD must resolve first, otherwise the clone is reported as skipped.
  if (!branch) {
    clone::clone_bootstrap(clone);
    if (!clone_git_run(clone, {"rev-parse", "--verify", "HEAD"})) return settle_skipped("no-default-branch");
    CatchUp c;
    c.kind = CatchUp::Kind::advanced;
    c.changed = settle_lines(clone_git_run(clone, {"ls-files"}));
    clone::clone_nested_refresh(clone);
    return c;
  }
  clone::clone_fetch_if_due(clone);
  const std::string target = "origin/" + *branch;
  // The lambda lets each outcome return early and still reach the nested refresh below.
  CatchUp out = [&]() -> CatchUp {
    auto head = clone_git_run(clone, {"rev-parse", "HEAD"});
    if (!head) return settle_skipped("no-head");
    // The target is resolved to a commit id once, so the ancestor check, the diff and the merge
    // all speak of the same commit. A target that does not resolve counts as current.
    auto want = clone_git_run(clone, {"rev-parse", "--verify", target});
    if (!want || *want == *head) return CatchUp{};
    // A fast-forward needs the clone's head to be an ancestor of the target. A clone with commits
    // of its own fails this even when origin has not moved, and is reported as diverged.
    if (!clone_git_ok(clone, {"merge-base", "--is-ancestor", *head, *want})) return settle_skipped("diverged");
    auto changed = settle_lines(clone_git_run(clone, {"diff", "--name-only", *head, *want}));
    // Git can still refuse here, for instance when uncommitted edits would be overwritten; the
    // head then stays where it was.
    if (!clone_git_ok(clone, {"merge", "--ff-only", "--quiet", *want})) {
      kit::warn("clone").text(" " + clone.string() + ": fast-forward onto " + target + " refused — staying on the carried ref");
      return settle_skipped("ff-refused");
    }
    CatchUp c;
    c.kind = CatchUp::Kind::advanced;
    c.changed = std::move(changed);
    return c;
  }();
  clone::clone_nested_refresh(clone);
  return out;
}

void thread_settle_task(AppState& st, SettleJob job) {
  // Ends the signal however the settle ends, so no waiter waits in vain.
  struct SettleRelease {
    AppState& st;
    const SettleJob& job;
    bool done = false;
    void now() {
      if (done) return;
      done = true;
      settle_end(st, job.agent_id, job.signal);
    }
    ~SettleRelease() { now(); }
  } release{st, job};
  const auto started = SettleClock::now();
  std::error_code ec;
  // Fetching before taking the lock keeps the network wait outside it; the catch-up's own fetch
  // then runs only if one is still due.
  if (stdfs::exists(stdfs::status(job.clone, ec)) && !clone::clone_reopened_branch_check(job.clone))
    clone::clone_fetch_if_due(job.clone);
  CatchUp caught;
  SeedFlags flags;
  vz::BaselineFingerprint baseline;
  uint64_t catch_up_ms = 0, seed_ms = 0, baseline_ms = 0;
  {
    std::unique_lock hold(*job.clone_lock);
    // Checked again under the lock, since the clone may have been removed during the wait.
    // Returning here stores nothing, and the destructor of release ends the signal.
    if (!stdfs::exists(stdfs::status(job.clone, ec))) {
      kit::info("thread.settle").kv("agent", job.agent_id).kv("outcome", "gone");
      return;
    }
    auto t = SettleClock::now();
    caught = thread_settle_catch_up(job.clone, job.agent_id);
    catch_up_ms = time::ms_since(t);
    t = SettleClock::now();
    clone::SeedPlan plan = clone::seed_plan(job.project, job.siblings, job.baseline_globs, true);
    (void)clone::seed_apply(job.clone, plan.entries);
    flags = SeedFlags{plan.husk, plan.no_local_source};
    seed_ms = time::ms_since(t);
    t = SettleClock::now();
    // Taken after the seeding, so seeded files such as .env are part of the baseline.
    baseline = clone::baseline_capture(job.clone);
    baseline_ms = time::ms_since(t);
  }
  kit::info("thread.settle")
      .kv("agent", job.agent_id)
      .kv("catch_up", caught.word())
      .kv("catch_up_ms", catch_up_ms)
      .kv("seed_ms", seed_ms)
      .kv("baseline_ms", baseline_ms)
      .kv("baseline_files", static_cast<uint64_t>(baseline.size()))
      .kv("total_ms", time::ms_since(started));
  settle_persist(st, job, baseline, flags);
  // The relaunch comes before the signal ends, so a waiter is not let go while the old session is
  // still being replaced.
  if (caught.kind == CatchUp::Kind::advanced && settle_relaunch_wanted(caught.changed) && !st.background.stop.load())
    settle_relaunch(st, job);
  // Ended before the refresh below, which waiters therefore do not wait for. The destructor's
  // later call does nothing because done is set.
  release.now();
  clone_seed_refresh_spawn(st, job.agent_id, job.project, job.clone, job.siblings,
                           clone::seed_ignored_list(job.project, {}));
}

std::expected<bool, Failure> chat_thread_settle_start(AppState& st, const std::string& agent_id, uint32_t slot) {
  SettleJob job;
  job.agent_id = agent_id;
  std::optional<stdfs::path> clone_path;
  {
    auto& cell = st.vuvudazid->document;
    // The project pointer is good only while this mutex is held, so everything needed later is
    // copied into the job.
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(Failure(std::string(kDocumentPoisoned)));
    const vz::Project* project = vuvudazid::agent_project_find(cell.doc, agent_id);
    if (project) clone_path = vuvudazid::agent_find(*project, agent_id)->clone_path;
    if (!project) return std::unexpected(Failure("agent not found"));
    job.project_id = project->id;
    job.project = project->path;
    job.siblings = project_sibling_clones(*project, agent_id);
    job.baseline_globs = project->baseline_globs;
  }
  if (!clone_path) {
    // Working in the project folder: nothing of its own to bring forward.
    auto cleared = chat_agent_edit(st, agent_id, [](vz::Agent& a) {
      if (a.preparation == std::optional<std::string>("pending")) a.preparation.reset();
    });
    if (!cleared) return std::unexpected(Failure(cleared.error()));
    return false;
  }
  job.clone = *clone_path;
  LaunchRecord record;
  record.agent_id = agent_id;
  record.project_id = job.project_id;
  record.port_slot = slot;
  record.clone_path = job.clone;
  // Stored before the signal is registered, so a failure here leaves no signal to end.
  if (auto r = launch_slot_persist(st, record); !r) return std::unexpected(Failure(r.error()));
  // Registered before the thread exists, so a caller that asks right after the start finds the
  // settle running unless it has already ended.
  job.signal = settle_begin(st, agent_id);
  job.clone_lock = agent_clone_lock_for(st, agent_id);
  BackgroundThreads& bg = st.background;
  {
    // The stop check and the count share one hold of the mutex, so no stop set under it can fall
    // between them.
    std::lock_guard lk(bg.mu);
    if (bg.stop) {
      settle_end(st, agent_id, job.signal);
      return false;
    }
    ++bg.live;
  }
  auto leave = [&bg] {
    std::lock_guard lk(bg.mu);
    --bg.live;
    bg.cv.notify_all();
  };
  try {
    // The job is captured by copy, so the catch below still has its signal to end if the thread
    // cannot be created. The state is held by reference and must outlive the thread, which bg.live
    // counts until leave runs.
    std::thread([&st, job, leave]() mutable {
      thread_settle_task(st, std::move(job));
      leave();
    }).detach();
  } catch (const std::system_error& e) {
    leave();
    settle_end(st, agent_id, job.signal);
    kit::warn("thread.settle").kv("agent", agent_id).kv("outcome", "unstarted").kv("err", e.what());
    return false;
  }
  return true;
}

}  // namespace quorrin::agents::chat
