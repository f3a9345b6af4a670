/*
 * Keeps clones ready in the background: it fetches a project's base branch, clears half-made
 * warming folders out of a clone, and brings a spare clone in line with its project or discards
 * it. The refresh sweeps first, then runs the checks that may discard the spare, and only then
 * removes and seeds files. Warming folders are renamed out of the clone before they are deleted,
 * so the clone is rid of them without waiting for the deletion. Most failures are logged or passed
 * over rather than returned to the caller.
 */
#include "plugin/clone/background.h"
#include "plugin/clone/staging_maker.h"

#include "plugin/clone/relpaths.h"

#include "plugin/clone/contained.h"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>
#include <optional>
#include <set>
#include <string>

#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/clone/remove.h"
#include "kit/subprocess.h"
#include "plugin/agents/agent_new.h"
#include "base/fs/fs.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/git.h"
#include "plugin/clone/presets.h"
#include "plugin/clone/promote.h"
#include "plugin/clone/seed_plan.h"
#include "plugin/clone/sync.h"
#include "plugin/transport/transport.h"
#include "base/text/digits.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void spare_discard(const stdfs::path& clone, const char* reason) {
  // Through the clone delete, which moves it aside first, so a spare half
  // deleted is never claimed.
  (void)clone_remove_dir(clone);
  kit::info("spare_discarded").kv("dst", clone.string()).kv("reason", reason);
}

// One leading plus is taken off first because digits_value takes digits only. The length limit
// fits 4294967295, which has ten digits; eleven characters such as "00000000001" are refused
// although the value is small.
bool u32_text(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  return t.size() <= 10 && text::digits_value(t, UINT32_MAX);
}

// The trash goes beside the clone, not into it: for a root /w/c, process 812 and the first try it
// is /w/.trash-c-812-0. If no name is free or the rename fails, the folder is deleted where it
// stands.
void warming_discard(const stdfs::path& root, const stdfs::path& dir) {
  std::error_code ec;
  std::optional<stdfs::path> trash;
  for (int n = 0; n < 10000 && !trash; ++n) {
    auto cand = root.parent_path() /
                (".trash-" + root.filename().string() + "-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    // symlink_status doesn't follow links, so a dangling link also counts as a taken name.
    if (!stdfs::exists(stdfs::symlink_status(cand, ec))) trash = cand;
  }
  if (trash) {
    // Named as its maker's, as the guarded remove names its trash.
    (void)staging_maker_write(*trash);
    stdfs::rename(dir, *trash, ec);
    // Nothing was moved, so the maker record written ahead of the rename would describe trash that
    // doesn't exist.
    if (ec) staging_maker_remove(*trash);
    if (!ec) {
      try {
        // std::thread copies the path, so the detached thread doesn't depend on this function's
        // local variable. If no thread can be started, the catch below does the deletion in the
        // caller's thread.
        std::thread(warming_partial_discard, *trash).detach();
        return;
      } catch (const std::system_error&) {
        warming_partial_discard(*trash);
        return;
      }
    }
  }
  (void)clone_remove_dir(dir);
}

void trash_sweep_walk(const stdfs::path& root, const stdfs::path& dir) {
  std::error_code ec;
  // Subfolders are gathered before any is moved, because changing a directory while iterating over
  // it leaves open which entries the iterator still shows.
  std::vector<stdfs::path> subdirs;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    // A link to a folder is reported as a link and so is not entered. An entry whose status can't
    // be read is skipped alone, since a successful increment clears ec again.
    if (ec || !stdfs::is_directory(st)) continue;
    subdirs.push_back(it->path());
  }
  for (const auto& d : subdirs) {
    std::string name = text::utf8_lossy(d.filename().native());
    if (name == ".git") continue;
    // The marker is tested before the heavy names, and a marked folder is moved away whole instead
    // of being walked. The original root is passed down so that trash from any depth lands beside
    // the clone.
    if (clone_warming_marker(name) != WarmingMarker::none) warming_discard(root, d);
    else if (!is_heavy_dir_name(name)) trash_sweep_walk(root, d);
  }
}

}  // namespace

void warming_partial_discard(const stdfs::path& moved) {
  auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  // The guarded remove's walk: read-only folders in it are opened up, a
  // link in it goes as a link.
  bool ok = stdfs::exists(stdfs::symlink_status(moved, ec)) && clone_remove_within({moved.parent_path()}, moved) &&
            !stdfs::exists(stdfs::symlink_status(moved, ec));
  kit::info("warming_partial_discarded").kv("ok", ok ? "true" : "false").kv("dur_ms", time::ms_since(started));
}

// The marker may follow any text, but what comes after it must be nothing or two numbers.
// "x.quorrin-warming" is bare and "x.quorrin-warming-812-3" is numbered, while
// "x.quorrin-warming2", "x.quorrin-warming-812" and "x.quorrin-warming-1-2-3" are none; in the
// last the second part would be "2-3".
WarmingMarker clone_warming_marker(std::string_view name) {
  constexpr std::string_view kMarker = ".quorrin-warming";
  auto at = name.find(kMarker);
  if (at == std::string_view::npos) return WarmingMarker::none;
  auto rest = name.substr(at + kMarker.size());
  if (rest.empty()) return WarmingMarker::bare;
  if (rest.front() != '-') return WarmingMarker::none;
  rest.remove_prefix(1);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return WarmingMarker::none;
  if (!u32_text(rest.substr(0, dash)) || !u32_text(rest.substr(dash + 1))) return WarmingMarker::none;
  return WarmingMarker::numbered;
}

std::optional<std::string> spare_dir_name_parse(std::string_view name) {
  constexpr std::string_view kPrefix = ".spare-";
  // The size test refuses the bare prefix, so a returned key is never empty. ".spare-a1B" gives
  // "a1B"; ".spare-a-1" gives nothing.
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return std::nullopt;
  auto key = name.substr(kPrefix.size());
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  return std::string(key);
}

std::expected<void, std::string> clone_trash_sweep(const stdfs::path& root) {
  std::error_code ec;
  // Opened only to report a root that can't be listed. The walk returns nothing, so errors deeper
  // down don't reach the caller.
  stdfs::directory_iterator probe(root, ec);
  if (ec) return std::unexpected("list " + root.string() + ": " + ec.message());
  trash_sweep_walk(root, root);
  return {};
}

void base_fetch(const stdfs::path& project) {
  if (!clone_has_git(project)) return;
  std::optional<std::string> branch = origin_default_branch(project);
  if (!branch) {
    auto cur = clone_git_run(project, {"rev-parse", "--abbrev-ref", "HEAD"});
    // Git prints "HEAD" here when the checkout is detached, and that is no branch name to fetch.
    if (cur && *cur != "HEAD") branch = cur;
  }
  if (!branch) {
    kit::warn("base").text(" fetch skipped for " + project.string() + ": no default branch resolved");
    return;
  }
  // The refspec is spelled out, so the fetch doesn't rest on the one configured for the remote.
  // For "main" it is "+refs/heads/main:refs/remotes/origin/main"; the plus lets the ref move even
  // when the remote's history was rewritten.
  platform::Command c =
      // No FETCH_HEAD either: the project's git dir gains only the one ref.
      git_network_command(project, {"fetch", "--no-write-fetch-head", "origin",
                                  "+refs/heads/" + *branch + ":refs/remotes/origin/" + *branch});
  auto started = std::chrono::steady_clock::now();
  auto r = kit::subprocess_run(c, std::nullopt, kGitFetchRun);
  if (!r) {
    kit::warn("base").text(" fetch skipped for " + project.string() + ": `git fetch origin " + *branch +
                           "` timed out or could not be spawned");
    return;
  }
  if (r->exit_code != 0) {
    kit::warn("base").text(" fetch skipped for " + project.string() + ": `git fetch origin " + *branch +
                           "` exited non-zero (no remote, unknown branch, or offline)");
    return;
  }
  kit::info("base_fetch").kv("project", project.string()).kv("branch", *branch).kv("dur_ms", time::ms_since(started));
}

void spare_config_refresh(const stdfs::path& project, const stdfs::path& clone, CloneResetMode mode) {
  (void)clone_trash_sweep(clone);
  auto clone_origin = clone_git_run(clone, {"remote", "get-url", "origin"});
  auto project_origin = clone_git_run(project, {"remote", "get-url", "origin"});
  // Only a pair found Different costs the spare its life; other outcomes go on. This comes before
  // clone_origin_sync, so a conflicting spare is discarded, not synced.
  if (origin_pair_compare(clone_origin, project_origin).kind == OriginPair::Kind::Different)
    return spare_discard(clone, "origin_conflict");
  // A spare without a first commit is of no use once the project has one. If neither has a commit,
  // it is kept.
  if (!git_has_head(clone) && git_has_head(project)) return spare_discard(clone, "unborn_spare");
  if (!clone_reset_checked(clone, mode)) return spare_discard(clone, "git_not_contained");
  clone_origin_sync(project, clone);
  // What follows compares lists of ignored paths, which need a git directory on both sides.
  if (!clone_has_git(project) || !clone_has_git(clone)) return;
  const auto started = std::chrono::steady_clock::now();
  auto project_list = ignored_paths_collect(project);
  std::set<std::string> project_set;
  if (project_list) project_set.insert(project_list->begin(), project_list->end());
  // If the clone can't be listed the list is empty, so nothing is removed, but seeding still goes
  // ahead.
  auto clone_list = ignored_paths_collect(clone).value_or(std::vector<std::string>{});
  // Seeded files the project no longer has at all go, with the folders
  // they leave empty (never the clone itself).
  uint64_t removed = 0;
  std::error_code ec;
  for (const auto& rel : relpath_set_difference({clone_list.begin(), clone_list.end()}, project_set)) {
    // A path can be missing from project_set and still be on disk, for example when it is no
    // longer ignored or the project's listing failed. Such files stay in the clone.
    if (stdfs::exists(stdfs::symlink_status(project / rel, ec))) continue;
    // Removed the way it was written: never through a link on the way.
    if (auto r = contained_remove_file(clone, rel); !r) {
      kit::warn("spare_config_refresh").text(": remove failed: " + r.error().text());
      continue;
    }
    ++removed;
  }
  // Then the project's present ones are seeded again.
  std::vector<std::string> seeds;
  // Only paths that pass relpath_is_safe are seeded. If the project's listing failed, the set is
  // empty and no seeds are gathered.
  for (const auto& rel : project_set)
    if (agents::relpath_is_safe(rel)) seeds.push_back(rel);
  seed_apply_from_project(project, clone, seeds);
  kit::info("spare_config_refreshed").kv("clone", clone.string()).kv("removed", removed).kv("dur_ms", time::ms_since(started));
}

// Every entry names the project as its source. The result of seed_apply is dropped, so callers
// can't tell from this function whether a file was left out.
void seed_apply_from_project(const stdfs::path& project, const stdfs::path& clone, const std::vector<std::string>& rels) {
  std::vector<SeedEntry> entries;
  for (const auto& rel : rels) entries.push_back(SeedEntry{rel, project, false});
  (void)seed_apply(clone, entries);
}

}  // namespace quorrin::clone
