/*
 * Works out which git-ignored files to copy into a new clone, then copies them. Git's ignored
 * listing of each source is expanded folder by folder, stripped of logs and scratch files, merged
 * so that one source owns each path, and cut down towards a size budget. The listings run on
 * several threads that write to separate slots and are joined before anything is merged. Planning
 * yields entries naming a source folder and a relative path; applying takes such entries and
 * checks each again before it writes. Separate git comparisons tell whether the project's branch
 * lags behind its origin.
 */
#include "plugin/clone/seed_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <map>
#include <set>
#include <unordered_set>

#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/agents/agent_new.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/create.h"
#include "plugin/clone/git.h"
#include "plugin/clone/promote.h"
#include "plugin/clone/relpaths.h"
#include "plugin/clone/sync.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

namespace {

// The files of an ignored folder, not following links and not entering
// build output; a folder that could not be read marks the listing
// incomplete.
void ignored_dir_walk(const stdfs::path& repo, const std::string& rel, std::set<std::string>& out, bool& incomplete) {
  std::error_code ec;
  stdfs::directory_iterator it(repo / rel, ec), end;
  if (ec) {
    // A folder that has vanished since git listed it has nothing left to list, so only other
    // errors mark the listing incomplete.
    if (ec != std::errc::no_such_file_or_directory) incomplete = true;
    return;
  }
  for (; it != end;) {
    // A name that is not valid UTF-8 is left out without marking the listing incomplete.
    std::string name = it->path().filename().string();
    // The link itself is examined, so a link to a folder lands in the file branch below and is
    // listed by name. Entering it could leave the repository or loop through a link cycle.
    auto st = it->symlink_status(ec);
    if (ec) {
      incomplete = true;
    } else if (text::utf8_valid(name)) {
      std::string child = rel + "/" + name;
      if (stdfs::is_directory(st)) {
        if (name != ".git" && !build_output_name(name)) {
          // A repository of its own is one entry, never walked.
          if (stdfs::exists(it->path() / ".git", ec)) out.insert(child + "/");
          else ignored_dir_walk(repo, child, out, incomplete);
        }
      } else {
        out.insert(child);
      }
    }
    // After a failed step there is no next entry to go on from, so the walk keeps what it has
    // gathered and stops.
    it.increment(ec);
    if (ec) {
      incomplete = true;
      break;
    }
  }
}

std::optional<std::string> origin_of(const stdfs::path& folder) {
  return clone_git_run(folder, {"remote", "get-url", "origin"});
}

// Links followed; any error gives 0.
uint64_t file_size_or_zero(const stdfs::path& base, const stdfs::path& rel) {
  struct stat st{};
  if (::stat((base / rel).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t seed_entry_size(const SeedEntry& e) { return file_size_or_zero(e.source, e.relpath); }

// One matching part at any depth is enough: "app/.vscode/settings.json" matches through its middle
// part. Parts are compared whole, so "vendors/a" does not match "vendor".
bool editor_state(std::string_view rel) {
  for (auto part : relpath_parts_any_slash(rel))
    for (std::string_view e : {".vs", ".zed", "Pods", ".idea", ".fleet", "vendor", ".vscode", ".history", ".settings",
                               ".terraform"})
      if (part == e) return true;
  return false;
}

// "config/dev/a.json" gives "config", but ".env" gives ".env" itself, so callers look for a "/" to
// tell a folder from a top-level file.
std::string first_part(std::string_view rel) {
  auto at = rel.find('/');
  return std::string(at == std::string_view::npos ? rel : rel.substr(0, at));
}

struct SiblingRecord {
  stdfs::path folder;
  std::vector<std::string> files;
  std::optional<std::string> origin;
};

// Tells whether some repository with the wanted origin already holds origin's copy of its base
// branch. The project is asked before the siblings, and a repository whose branch cannot be named
// is passed over instead of ending the search.
bool origin_branch_fetched(const stdfs::path& project, const std::optional<std::string>& project_origin,
                           const std::optional<std::string>& wanted, const std::vector<SiblingRecord>& records) {
  if (!wanted) return false;
  std::vector<stdfs::path> cands;
  if (project_origin == wanted) cands.push_back(project);
  for (const auto& r : records)
    if (r.origin == wanted) cands.push_back(r.folder);
  for (const auto& c : cands) {
    auto branch = origin_default_branch(c);
    if (!branch) {
      auto cur = clone_git_run(c, {"rev-parse", "--abbrev-ref", "HEAD"});
      // Git prints "HEAD" here for a detached checkout, which names no branch to look up below
      // origin.
      if (!cur || cur->empty() || *cur == "HEAD") continue;
      branch = cur;
    }
    if (clone_git_run(c, {"rev-parse", "--verify", "origin/" + *branch})) return true;
  }
  return false;
}

}  // namespace

// With the glob "cfg/.env*", "app/.env.local" matches: the last pieces are ".env*" and
// ".env.local", and the latter starts with ".env". A "*" anywhere but at the end is compared as a
// plain character.
bool baseline_glob_match(std::string_view relpath, const std::vector<std::string>& globs) {
  auto piece = relpath_last_piece(relpath);
  for (const auto& g : globs) {
    auto gp = relpath_last_piece(g);
    if (!gp.empty() && gp.back() == '*') {
      if (piece.starts_with(gp.substr(0, gp.size() - 1))) return true;
    } else if (piece == gp) {
      return true;
    }
  }
  return false;
}

namespace {

// The ignored entries git prints for a repository (whole ignored folders
// as "dir/"), sorted; none when git cannot list them.
std::optional<std::set<std::string>> ignored_entries(const stdfs::path& repo) {
  // With -z git ends each name with a NUL and leaves it unquoted, so names holding spaces, quotes
  // or newlines survive the split below.
  auto out = clone_git_stdout(repo, {"-c", "core.fsmonitor=false", "ls-files", "--others", "--ignored", "--exclude-standard",
                                  "--directory", "-z", "--", "."});
  if (!out) return std::nullopt;
  std::set<std::string> printed;
  size_t a = 0;
  // For "a\0b/\0" the NULs sit at 1 and 4: the first round takes "a" and moves on to 2, the second
  // takes "b/" and moves on to 5, the size, which ends the loop. Empty names are never inserted,
  // so callers may use back() on every entry.
  while (a < out->size()) {
    auto b = out->find('\0', a);
    if (b == std::string::npos) b = out->size();
    if (b > a) printed.insert(out->substr(a, b - a));
    a = b + 1;
  }
  return printed;
}

// A whole ignored folder: a repository of its own is kept as "dir/" and
// never walked, any other gives its files.
void ignored_dir_expand(const stdfs::path& repo, const std::string& entry, std::set<std::string>& kept, bool& partial) {
  std::error_code ec;
  // Both callers pass only entries ending in "/". The slash comes off because the walk adds its
  // own when it joins names.
  std::string dir = entry.substr(0, entry.size() - 1);
  if (stdfs::exists(repo / dir / ".git", ec)) kept.insert(entry);
  else ignored_dir_walk(repo, dir, kept, partial);
}

}  // namespace

// Build output is dropped before any folder is expanded, so those trees cost no walk. `incomplete`
// is raised but never cleared: the caller sets it to false first, and one flag can then serve
// several calls.
std::optional<std::vector<std::string>> ignored_paths_collect(const stdfs::path& repo, bool* incomplete) {
  auto printed = ignored_entries(repo);
  if (!printed) return std::nullopt;
  bool partial = false;
  std::set<std::string> kept;
  for (const auto& e : *printed) {
    if (has_build_output_part(e)) continue;
    if (e.back() == '/') ignored_dir_expand(repo, e, kept, partial);
    else kept.insert(e);
  }
  if (incomplete && partial) *incomplete = true;
  return ignored_paths_filter(kept, {});
}

// Unlike the listing above, a build-output name counts here only as the last name of a whole
// ignored folder; single files git prints are kept wherever they lie.
std::optional<std::vector<std::string>> clone_ignored_files(const stdfs::path& clone, bool* incomplete) {
  auto printed = ignored_entries(clone);
  if (!printed) return std::nullopt;
  bool partial = false;
  std::set<std::string> kept;
  for (const auto& e : *printed) {
    if (e.back() != '/') {
      kept.insert(e);
      continue;
    }
    // A folder the walk would not enter is not expanded either.
    std::string_view name(e);
    // The trailing slash goes first, so that the last piece is the folder's own name.
    name.remove_suffix(1);
    name = relpath_last_piece(name);
    if (name != ".git" && !build_output_name(name)) ignored_dir_expand(clone, e, kept, partial);
  }
  if (incomplete && partial) *incomplete = true;
  return std::vector<std::string>(kept.begin(), kept.end());
}

// Adds to `dropped` without resetting it, and keeps the order of the remaining paths.
std::vector<std::string> drop_volatile_paths(std::vector<std::string> paths, uint64_t& dropped) {
  std::vector<std::string> out;
  for (auto& p : paths) {
    std::vector<std::string_view> parts;
    size_t a = 0;
    for (size_t i = 0; i <= p.size(); ++i)
      if (i == p.size() || p[i] == '/') {
        // Doubled or trailing slashes give no empty part, so "a/b/" has two parts.
        if (i > a) parts.push_back(std::string_view(p).substr(a, i - a));
        a = i + 1;
      }
    bool scratch = !parts.empty() && parts.back().ends_with(".log");
    // The last part is not tested: a file named "tmp" stays, while "tmp/a" goes.
    for (size_t i = 0; !scratch && i + 1 < parts.size(); ++i)
      for (std::string_view t : {".tmp", "temp", "logs", "tmp", "log"})
        if (parts[i] == t) scratch = true;
    // At least one part must follow the pair: ".claude/worktrees/x" has three parts and is dropped
    // at i = 0, while ".claude/worktrees" alone has two and never enters the loop.
    for (size_t i = 0; !scratch && i + 2 < parts.size(); ++i)
      if (parts[i] == ".claude" && parts[i + 1] == "worktrees") scratch = true;
    if (scratch) ++dropped;
    else out.push_back(std::move(p));
  }
  return out;
}

// The fallback answers only for a repository whose HEAD resolves to no commit. No repository, no
// branch name or a missing ref on either side all give false.
bool default_branch_behind_origin(const stdfs::path& project, bool fallback) {
  if (!clone_has_git(project)) return false;
  if (!clone_git_run(project, {"rev-parse", "--verify", "HEAD"})) return fallback;
  auto branch = origin_default_branch(project);
  if (!branch) {
    auto cur = clone_git_run(project, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!cur || cur->empty() || *cur == "HEAD") return false;
    branch = cur;
  }
  auto remote = clone_git_run(project, {"rev-parse", "--verify", "origin/" + *branch});
  auto local = clone_git_run(project, {"rev-parse", "--verify", "refs/heads/" + *branch});
  // Equal commits must be ruled out first, because git counts a commit as its own ancestor. A
  // local branch with commits of its own fails the ancestor test below, so diverged branches are
  // not "behind".
  if (!remote || !local || *remote == *local) return false;
  return clone_git_ok(project, {"merge-base", "--is-ancestor", "refs/heads/" + *branch, "origin/" + *branch});
}

namespace {

// The project folder's branch against origin's, judged with the origin the
// project has or, without one, the first sibling's.
bool base_behind_origin(const stdfs::path& project, const std::optional<std::string>& project_origin,
                        const std::vector<SiblingRecord>& records) {
  std::optional<std::string> wanted = project_origin;
  for (size_t i = 0; !wanted && i < records.size(); ++i) wanted = records[i].origin;
  return default_branch_behind_origin(project, origin_branch_fetched(project, project_origin, wanted, records));
}

}  // namespace

bool clone_base_behind_origin(const stdfs::path& project, const std::optional<std::string>& project_origin,
                              const std::vector<std::pair<stdfs::path, std::optional<std::string>>>& siblings) {
  std::vector<SiblingRecord> records;
  // The file lists stay empty because the check reads only each record's folder and origin.
  for (const auto& [folder, origin] : siblings) records.push_back(SiblingRecord{folder, {}, origin});
  return base_behind_origin(project, project_origin, records);
}

void project_origin_adopt(const stdfs::path& project, const std::vector<stdfs::path>& siblings) {
  if (origin_of(project)) return;
  for (const auto& s : siblings)
    if (clone_has_git(s) && origin_of(s)) {
      // The search ends at the first sibling with an origin, whatever the sync achieves.
      clone_origin_sync(project, s);
      return;
    }
}

// Compares part by part, so with a root of "/h/projects" the path "/h/projects2/x" is outside
// although the text begins alike; the root itself counts as inside. The comparison is purely
// lexical and resolves no links.
bool path_outside_local_projects(const stdfs::path& p) {
  auto home = app_home_dir();
  if (!home) return false;
  auto root = (*home / "projects").lexically_normal();
  auto q = p.lexically_normal();
  auto ri = root.begin(), qi = q.begin();
  for (; ri != root.end(); ++ri, ++qi) {
    if (ri->empty()) continue;
    if (qi == q.end() || *ri != *qi) return true;
  }
  return false;
}

// Runs in a fixed order: list the sources in parallel, judge the branch, merge the candidates,
// apply the budget, then total and log what is left. Later steps rely on the order of the
// candidates, so nothing may reorder them before the budget has been applied.
SeedPlan seed_plan(const stdfs::path& project, const std::vector<stdfs::path>& siblings,
                   const std::vector<std::string>& globs, bool skip_deferred) {
  const auto started = std::chrono::steady_clock::now();
  SeedPlan plan;
  // The listings of the project and its siblings are independent git runs,
  // each mostly waiting on its own folder: they run side by side, a few at
  // a time, and their results keep the siblings' order.
  std::vector<SiblingRecord> records;
  // The vector is complete before any thread starts. Growing it later would move the records that
  // the workers hold by reference.
  for (const auto& s : siblings)
    if (clone_has_git(s)) records.push_back(SiblingRecord{s, {}, std::nullopt});
  // One counter per task, slot 0 for the project and slot i for records[i - 1], so the threads
  // share no counter and need no lock.
  std::vector<uint64_t> scratch(records.size() + 1, 0);
  std::vector<std::string> project_files;
  std::optional<std::string> project_origin;
  const bool project_git = clone_has_git(project);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each index is handed out once. With 3 records the tasks are 0 to 3, hence "<="; a worker
    // that draws 4 or more is done.
    for (size_t i = next.fetch_add(1); i <= records.size(); i = next.fetch_add(1)) {
      if (i == 0) {  // the project first: its listing is the one every plan needs
        project_origin = origin_of(project);
        if (project_git)
          project_files = drop_volatile_paths(ignored_paths_collect(project).value_or(std::vector<std::string>{}),
                                             scratch[0]);
        continue;
      }
      auto& r = records[i - 1];
      // Siblings past the limit offer no files, but their origin is still read below, as it can
      // stand in for a project without one.
      if (i - 1 < kSeedListedSiblings)
        r.files = drop_volatile_paths(ignored_paths_collect(r.folder).value_or(std::vector<std::string>{}), scratch[i]);
      r.origin = origin_of(r.folder);
    }
  };
  {
    std::vector<std::thread> workers;
    // The calling thread works too, so with six or more siblings seven tasks can run at once, and
    // with none the project is listed without starting a thread. The results may be read only
    // after the joins.
    const size_t n = std::min<size_t>(records.size(), kSeedListedSiblings);
    for (size_t w = 0; w < n; ++w) workers.emplace_back(work);
    work();
    for (auto& t : workers) t.join();
  }
  for (auto d : scratch) plan.scratch_dropped += d;
  plan.siblings_local = records.size();
  plan.siblings_scanned = std::min<uint64_t>(records.size(), kSeedListedSiblings);
  std::optional<std::string> wanted = project_origin;
  for (size_t i = 0; !wanted && i < records.size(); ++i) wanted = records[i].origin;
  plan.origin = wanted;
  // Judged before the project may be given an origin further down, so the answer describes the
  // folder as it was found.
  plan.husk = base_behind_origin(project, project_origin, records);
  uint64_t remote_siblings = 0;
  for (const auto& s : siblings)
    if (path_outside_local_projects(s)) ++remote_siblings;
  if (!skip_deferred) plan.deferred = seed_ignored_list(project, siblings);

  std::unordered_set<std::string> seen;
  uint64_t unsafe = 0;
  std::vector<SeedEntry> cands;
  // The first offer of a path wins, so the order of the calls below sets the priority: if the
  // project and a sibling both have ".env", only the project's becomes a candidate. A refused path
  // is counted on each offer, since it never enters `seen`.
  auto offer = [&](const std::string& rel, const stdfs::path& src, bool sib) {
    if (!agents::relpath_is_safe(rel)) {
      ++unsafe;
      return;
    }
    if (seen.insert(rel).second) cands.push_back(SeedEntry{rel, src, sib});
  };
  for (const auto& rel : project_files) offer(rel, project, false);
  for (const auto& r : records)
    for (const auto& rel : r.files) offer(rel, r.folder, true);
  if (unsafe > 0) kit::warn("seed_plan").text(": dropped " + std::to_string(unsafe) + " unsafe relpath(s) (path-traversal guard)");
  bool real_source = false;
  for (const auto& c : cands)
    if (!editor_state(c.relpath) || baseline_glob_match(c.relpath, globs)) real_source = true;
  // Any sibling with a repository on this machine rules this out, even one that offered no files.
  plan.no_local_source = !real_source && records.empty() && remote_siblings > 0;
  if (!project_origin && wanted) project_origin_adopt(project, siblings);
  if (plan.no_local_source)
    kit::warn("seed_plan").text(": no local source for gitignored config (siblings=" + std::to_string(siblings.size()) +
                                ", all remote)");

  // The budget drops whole first-level folders, the heaviest first.
  std::vector<uint64_t> sizes;
  // These totals cover every candidate, including top-level files and glob matches, which no
  // folder total contains and no drop can remove.
  uint64_t files_total = cands.size(), bytes_total = 0;
  for (const auto& c : cands) {
    sizes.push_back(seed_entry_size(c));
    bytes_total += sizes.back();
  }
  const uint64_t files_before = files_total;
  struct Totals {
    uint64_t bytes = 0, files = 0;
  };
  std::map<std::string, Totals> folders;
  for (size_t i = 0; i < cands.size(); ++i) {
    const auto& rel = cands[i].relpath;
    // What is skipped here can never be dropped; the filter that fills plan.entries has to apply
    // the same two exemptions.
    if (rel.find('/') == std::string::npos || baseline_glob_match(rel, globs)) continue;
    auto& t = folders[first_part(rel)];
    t.bytes += sizes[i];
    t.files += 1;
  }
  std::vector<std::string> dropped;
  // Say "a" holds 150 small files, "b" 120 and the top level 30: 300 exceeds 200, "a" goes as the
  // larger, and 150 remain. Each round erases one folder, so the loop ends; if the folders run out
  // first, the plan stays over budget and the warning near the end reports it.
  while (files_total > seed_budget_files || bytes_total > seed_budget_bytes) {
    if (folders.empty()) break;
    // Decided anew each round: once the bytes fit, the remaining rounds rank folders by file
    // count, with bytes only breaking ties.
    const bool by_bytes = bytes_total > seed_budget_bytes;
    auto pick = folders.begin();
    for (auto it = folders.begin(); it != folders.end(); ++it) {
      auto key = [&](const Totals& t) {
        return by_bytes ? std::pair(t.bytes, t.files) : std::pair(t.files, t.bytes);
      };
      // ">=" so the last in key order wins among equals.
      if (key(it->second) >= key(pick->second)) pick = it;
    }
    // A folder's totals are part of the overall ones and are taken off once, so these unsigned
    // values cannot wrap.
    files_total -= pick->second.files;
    bytes_total -= pick->second.bytes;
    dropped.push_back(pick->first);
    folders.erase(pick);
  }
  std::set<std::string> dropped_set(dropped.begin(), dropped.end());
  for (auto& c : cands)
    if (c.relpath.find('/') == std::string::npos || !dropped_set.contains(first_part(c.relpath)) ||
        baseline_glob_match(c.relpath, globs))
      plan.entries.push_back(std::move(c));
  if (!dropped.empty()) {
    std::string names;
    for (const auto& d : dropped) names += (names.empty() ? "" : ",") + d;
    kit::warn("seed_budget_enforced")
        .kv("project", project.string())
        .kv("dropped_dirs", names)
        .kv("files_before", files_before)
        .kv("files_after", static_cast<uint64_t>(plan.entries.size()));
  }
  struct Group {
    uint64_t bytes = 0;
    bool folder = false;
  };
  std::map<std::string, Group> groups;
  for (const auto& e : plan.entries) {
    // Measured again because `sizes` follows the index of `cands`, which no longer matches the
    // filtered entries.
    uint64_t sz = seed_entry_size(e);
    plan.bytes += sz;
    auto& g = groups[first_part(e.relpath)];
    g.bytes += sz;
    g.folder = g.folder || e.relpath.find('/') != std::string::npos;
  }
  const std::pair<const std::string, Group>* best = nullptr;
  // Names come in sorted order, so among equal sizes the last one wins, as in the budget loop.
  for (const auto& g : groups)
    if (!best || g.second.bytes >= best->second.bytes) best = &g;
  // When a single top-level file outweighs every folder, the result is "-" and not the heaviest
  // folder.
  plan.top = best && best->second.folder ? best->first : "-";
  uint64_t from_sib = 0, deferred_sib = 0;
  for (const auto& e : plan.entries) from_sib += e.from_sibling ? 1 : 0;
  for (const auto& d : plan.deferred) deferred_sib += d.source.lexically_normal() != project.lexically_normal() ? 1 : 0;
  kit::info("seed_plan")
      .kv("project", project.string())
      .kv("origin", plan.origin ? "yes" : "no")
      .kv("files", static_cast<uint64_t>(plan.entries.size()))
      .kv("from_siblings", from_sib)
      .kv("deferred", static_cast<uint64_t>(plan.deferred.size()))
      .kv("deferred_from_siblings", deferred_sib)
      .kv("husk", plan.husk ? "yes" : "no")
      .text(" siblings=" + std::to_string(plan.siblings_scanned) + "/" + std::to_string(plan.siblings_local))
      .kv("scratch_dropped", plan.scratch_dropped)
      .kv("bytes", plan.bytes)
      .kv("dur_ms", time::ms_since(started));
  if (plan.entries.size() > seed_budget_files || plan.bytes > seed_budget_bytes)
    kit::warn("seed_budget")
        .kv("project", project.string())
        .kv("files", static_cast<uint64_t>(plan.entries.size()))
        .kv("bytes", plan.bytes)
        .kv("top", plan.top)
        .kv("limit_files", seed_budget_files)
        .kv("limit_bytes", seed_budget_bytes);
  return plan;
}

std::vector<SeedSourceGroup> seed_plan_group_by_source(const std::vector<SeedEntry>& entries,
                                                       const std::vector<std::string>& excluded) {
  std::vector<SeedSourceGroup> out;
  for (const auto& e : entries) {
    bool skip = false;
    // The "/" test keeps the prefix on a name boundary: excluding "conf" leaves out "conf" and
    // "conf/a" but not "config/a".
    for (const auto& x : excluded)
      if (e.relpath == x || (e.relpath.size() > x.size() && e.relpath.starts_with(x) && e.relpath[x.size()] == '/'))
        skip = true;
    if (skip) continue;
    auto norm = e.source.lexically_normal();
    // Trailing slashes are ignored, so "/p/a" and "/p/a/" form one group; the size test keeps the
    // root "/" from becoming empty.
    auto same = [&](const SeedSourceGroup& g) {
      auto a = g.source.lexically_normal().string(), b = norm.string();
      while (a.size() > 1 && a.back() == '/') a.pop_back();
      while (b.size() > 1 && b.back() == '/') b.pop_back();
      return a == b;
    };
    auto it = std::find_if(out.begin(), out.end(), same);
    // The first entry of a group fixes its source spelling and its sibling flag; later ones add
    // only their path.
    if (it == out.end()) out.push_back(SeedSourceGroup{e.source, e.from_sibling, {e.relpath}});
    else it->relpaths.push_back(e.relpath);
  }
  return out;
}

std::vector<RelpathOutcome> seed_apply(const stdfs::path& clone, const std::vector<SeedEntry>& entries) {
  // A copied file is recorded with no reason and false, a skipped one with no reason and true, a
  // failed one with its reason and false. One failure does not stop the rest.
  std::vector<RelpathOutcome> outcomes;
  if (entries.empty()) return outcomes;
  const auto started = std::chrono::steady_clock::now();
  std::set<std::string> tracked;
  bool have_tracked = false;
  // Only project entries are checked against the tracked files, so git is not run for a plan made
  // of sibling files alone. If the listing fails, the check is left out and the copying goes on.
  if (std::any_of(entries.begin(), entries.end(), [](const SeedEntry& e) { return !e.from_sibling; }))
    if (auto set = git_ls_files_set(clone, {"-c", "core.fsmonitor=false", "ls-files", "-z"})) {
      have_tracked = true;
      tracked = std::move(*set);
    }
  uint64_t seeded = 0, skipped = 0, failed = 0;
  std::string names;
  for (const auto& e : entries) {
    if (!agents::relpath_is_safe(e.relpath)) {
      kit::warn("seed_apply").text(": refusing unsafe relpath");
      ++failed;
      outcomes.push_back({e.relpath, std::string(kContainedWriteReasons[1]), false});
      continue;
    }
    std::error_code ec;
    // A source that has disappeared since planning is not a regular file either, so it counts as
    // skipped, not failed.
    if ((!e.from_sibling && have_tracked && tracked.contains(e.relpath)) ||
        !stdfs::is_regular_file(e.source / e.relpath, ec)) {
      ++skipped;
      outcomes.push_back({e.relpath, std::nullopt, true});
      continue;
    }
    // The copy is tried only if the destination probe succeeds; sharing one result lets the branch
    // below report either failure.
    auto wrote = contained_probe_dest(clone, e.relpath);
    if (wrote) wrote = contained_copy_file(clone, e.relpath, e.source / e.relpath);
    if (!wrote) {
      kit::warn("seed_apply").text(": copy " + e.relpath + " failed: " + wrote.error().text());
      ++failed;
      outcomes.push_back({e.relpath, std::string(wrote.error().reason()), false});
      continue;
    }
    ++seeded;
    outcomes.push_back({e.relpath, std::nullopt, false});
    // The names of the first files only: a long plan would flood the line.
    if (names.size() < 200) names += (names.empty() ? "" : ",") + e.relpath;
  }
  kit::info("seed_apply")
      .kv("clone", clone.string())
      .kv("seeded", seeded)
      .kv("skipped", skipped)
      .kv("failed", failed)
      .text(" names=[" + names + "]")
      .kv("dur_ms", time::ms_since(started));
  return outcomes;
}

}  // namespace quorrin::clone
