/*
 * Moves a project's default branch to origin's tip through a chain of git commands, returning an
 * outcome as soon as a step cannot go on. project_sync fetches, settles the branch name and looks
 * for local commits that would be lost before it touches a local branch or the working tree. When
 * git refuses the checkout, its error text is parsed for paths; once the user has accepted them
 * they are copied aside, removed by sync_make_way, and the same checkout runs again. Nothing is
 * remembered between calls: the commit ids or paths in one outcome come back as options of the
 * next.
 */
#include "plugin/clone/sync.h"

#include "base/text/ascii.h"
#include "base/text/digits.h"
#include "base/text/lower.h"

#include <algorithm>
#include <chrono>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/subprocess.h"
#include "plugin/agents/agent_new.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/git.h"
#include "plugin/clone/sync_rescue.h"
#include "plugin/transport/transport.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The refusal parser matches git's English wording. In another locale the section headers would
// not be recognised, and their indented paths would count as lines outside a list.
platform::Command git_c_locale(const stdfs::path& folder, const std::vector<std::string>& args) {
  platform::Command c = transport::spawn_gate_check("git");
  c.args = {"-C", folder.string()};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env.emplace_back("LC_ALL", "C");
  c.env.emplace_back("LANGUAGE", "C");
  return c;
}

// The fetch and set-head: bounded, since origin may not answer, and with
// the app's ssh settings for an ssh origin.
bool network_ok(const stdfs::path& folder, const std::vector<std::string>& args) {
  platform::Command c = git_network_command(folder, args);
  c.env.emplace_back("LC_ALL", "C");
  c.env.emplace_back("LANGUAGE", "C");
  // Only the time-out differs from the shared fetch settings, and it is read again at each call.
  kit::SubprocessOptions opts = kGitFetchRun;
  opts.timeout = clone_timings().git_network_timeout;
  auto r = kit::subprocess_run(c, std::nullopt, opts);
  return r && r->exit_code == 0;
}

struct Finished {
  uint32_t code = 0;
  std::string err;
};
// Git in the C locale (the checkout): its exit and errors, no time-out of its
// own beyond a day.
std::optional<Finished> git_output_c_locale(const stdfs::path& folder, const std::vector<std::string>& args) {
  // The list of files in the way arrives on stderr, so that stream gets a large cap too (64u << 20
  // is 67,108,864 bytes): a list cut short would leave files out of the question put to the user.
  constexpr kit::SubprocessOptions kLocal{.timeout = 24h,
                                          .grace = 2s,
                                          .stdout_cap = 64u << 20,
                                          .stderr_cap = 64u << 20,
                                          .stderr_keep_tail = false,
                                          .stop_on_stdout_overflow = false};
  auto r = kit::subprocess_run(git_c_locale(folder, args), std::nullopt, kLocal);
  // None means there is no result to read at all. A refusal by git is a Finished with a non-zero
  // code, and only that has a text worth parsing.
  if (!r) return std::nullopt;
  return Finished{r->exit_code, text::utf8_lossy(r->err.bytes)};
}

// Resolves links, so two spellings of one folder compare equal. A path that does not exist gives
// none.
std::optional<stdfs::path> canonical(std::string_view p) {
  std::error_code ec;
  auto c = stdfs::canonical(stdfs::path(std::string(p)), ec);
  if (ec) return std::nullopt;
  return c;
}

// Exact match only: a shortened commit id or a path spelled differently does not count as
// accepted.
bool contains(const std::vector<std::string>& list, std::string_view v) { return std::ranges::find(list, v) != list.end(); }

}  // namespace

std::optional<std::string> origin_default_branch(const stdfs::path& repo) {
  // "origin/" is 7 characters, so "origin/main" gives "main" and "origin/release/2" gives
  // "release/2". This reads only what is recorded locally, which is why project_sync fetches and
  // runs set-head first.
  if (auto head = clone_git_run(repo, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
      head && head->starts_with("origin/") && head->size() > 7)
    return head->substr(7);
  if (clone_git_run(repo, {"rev-parse", "--verify", "origin/main"})) return "main";
  if (clone_git_run(repo, {"rev-parse", "--verify", "origin/master"})) return "master";
  return std::nullopt;
}

uint64_t commits_ahead_count(const stdfs::path& repo, const std::vector<std::string>& revs, const std::string& base) {
  std::vector<std::string> args{"rev-list", "--count"};
  args.insert(args.end(), revs.begin(), revs.end());
  // "--not" turns round the revisions after it, so the base has to come last. A commit reachable
  // from several of the revisions is counted once.
  args.push_back("--not");
  args.push_back(base);
  auto out = clone_git_run(repo, args);
  if (!out) return 1;
  const uint64_t n = text::decimal_value(*out).value_or(1);
  // The count goes with a divergence already established, so it is never reported as 0.
  return n == 0 ? 1 : n;
}

std::optional<std::string> branch_checked_out_elsewhere(const stdfs::path& repo, const std::string& branch) {
  auto listing = clone_git_run(repo, {"worktree", "list", "--porcelain"});
  auto top_text = clone_git_run(repo, {"rev-parse", "--show-toplevel"});
  // None also covers a git that gave no answer, so callers cannot take it as proof that the branch
  // is free.
  if (!listing || !top_text) return std::nullopt;
  auto top = canonical(*top_text);
  if (!top) return std::nullopt;
  // The whole line is compared with the full ref name, so "main" does not match a worktree on
  // "main2".
  const std::string wanted = "branch refs/heads/" + branch;
  std::optional<stdfs::path> current;
  size_t at = 0;
  while (at <= listing->size()) {
    size_t nl = listing->find('\n', at);
    std::string_view line(listing->data() + at, (nl == std::string::npos ? listing->size() : nl) - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Each block of the listing opens with its "worktree " line (9 characters), and the branch
    // line after it belongs to that folder. If the folder no longer exists, current becomes none
    // and its branch line is passed over.
    if (line.starts_with("worktree ")) current = canonical(line.substr(9));
    else if (line == wanted && current && *current != *top) return text::utf8_lossy(current->native());
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

ProjectSyncOutcome project_sync(const stdfs::path& folder, ProjectSyncOptions opts) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string project = folder.string();
  constexpr std::string_view kCouldNotUpdate = "git could not update the project folder";
  if (!clone_has_git(folder)) return SyncFailed{"project folder is not a git repository"};
  if (!clone_git_run(folder, {"remote", "get-url", "origin"})) {
    log::info("project_sync").text(" origin=no result=no-origin").kv("project", project);
    return SyncNoOrigin{};
  }
  // The explicit refspec brings in every branch even where the clone is configured to fetch just
  // one, and the "+" lets a remote-tracking ref follow a branch that was rewritten on origin.
  if (!network_ok(folder, {"fetch", "origin", "+refs/heads/*:refs/remotes/origin/*"})) {
    log::warn("project_sync").text(" fetch failed or timed out").kv("project", project);
    return SyncFailed{"could not reach origin (fetch failed or timed out)"};
  }
  (void)network_ok(folder, {"remote", "set-head", "origin", "--auto"});
  // A failed set-head does not end the sync: the name then comes from the HEAD recorded earlier,
  // or from origin/main or origin/master.
  auto branch = origin_default_branch(folder);
  if (!branch) {
    auto cur = clone_git_run(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    // A detached HEAD prints as the word "HEAD", which is no branch name.
    if (cur && *cur != "HEAD") branch = *cur;
  }
  if (!branch) {
    log::warn("project_sync").text(" no default branch after fetch").kv("project", project);
    return SyncFailed{"no default branch found on origin"};
  }
  const std::string target = "origin/" + *branch;
  // The name may have no counterpart on origin: a recorded HEAD can outlive its branch, and the
  // current branch may exist only locally.
  if (!clone_git_run(folder, {"rev-parse", "--verify", target})) {
    log::warn("project_sync").text(" " + target + " missing after fetch").kv("project", project);
    return SyncFailed{"no default branch found on origin"};
  }
  // The local refs whose commits a move could drop.
  std::vector<std::string> refs{"refs/heads/" + *branch};
  // symbolic-ref fails on a detached HEAD, whose commits may be held by no branch. When HEAD is on
  // another branch, that branch keeps its commits and nothing need be checked.
  if (!clone_git_run(folder, {"symbolic-ref", "-q", "HEAD"})) refs.push_back("HEAD");
  // Refs that do not resolve drop out here: a repository without commits, or without a local
  // default branch, has nothing to lose.
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& r : refs)
    if (auto id = clone_git_run(folder, {"rev-parse", "--verify", r})) kept.emplace_back(r, *id);
  // A tip that is an ancestor of the target is still reachable after the move. Without a clear yes
  // from git the ref counts as diverged, so doubt leads to a question and not to a lost commit.
  std::vector<std::pair<std::string, std::string>> diverged;
  for (const auto& k : kept)
    if (!clone_git_ok(folder, {"merge-base", "--is-ancestor", k.first, target})) diverged.push_back(k);
  // Consent is tied to commit ids, not ref names. If the user agreed to drop tip A and then
  // commits B on top, B is not in the list and the divergence is reported again.
  const bool accepted = std::ranges::all_of(diverged, [&](const auto& d) { return contains(opts.discard_commits, d.second); });
  if (!diverged.empty() && !accepted) {
    std::vector<std::string> names, tips;
    for (const auto& d : diverged) {
      names.push_back(d.first);
      tips.push_back(d.second);
    }
    const bool detached = refs_include_head(names);
    uint64_t ahead = commits_ahead_count(folder, names, target);
    log::info("project_sync")
        .text(" result=diverged")
        .kv("ahead", ahead)
        .kv("refs", static_cast<uint64_t>(diverged.size()))
        .kv("detached", detached)
        .kv("project", project)
        .kv("dur_ms", time::ms_since(t0));
    return SyncDiverged{ahead, std::move(tips)};
  }
  auto current = clone_git_run(folder, {"symbolic-ref", "--short", "-q", "HEAD"});
  // In a repository without commits HEAD still names a branch. Checking that it resolves sends
  // such a folder to the checkout below, whatever that branch is called.
  const bool has_head = clone_git_run(folder, {"rev-parse", "--verify", "HEAD"}).has_value();
  if (has_head && current && *current != *branch) {
    // Another branch is checked out, so only the ref moves and the working tree stays as it is.
    // Git refuses this when a different worktree holds the branch, and the lookup after it finds
    // which one.
    if (clone_git_ok(folder, {"branch", "-f", *branch, target})) {
      log::info("project_sync").text(" result=synced mode=ref-only").kv("project", project).kv("dur_ms", time::ms_since(t0));
      return SyncSynced{*branch, std::nullopt};
    }
    if (auto other = branch_checked_out_elsewhere(folder, *branch)) {
      log::warn("project_sync").text(" branch update refused reason=other-worktree").kv("project", project);
      return SyncOtherWorktree{*other};
    }
    log::warn("project_sync").text(" branch update failed").kv("project", project);
    return SyncFailed{std::string(kCouldNotUpdate)};
  }
  // Reached when the default branch is current, HEAD is detached or there is no commit yet. Asking
  // before the checkout names the other folder while nothing has been touched.
  if (auto other = branch_checked_out_elsewhere(folder, *branch)) {
    log::warn("project_sync").text(" checkout refused reason=other-worktree").kv("project", project);
    return SyncOtherWorktree{*other};
  }
  // By default a checkout silently replaces ignored files; "--no-overwrite-ignore" makes git
  // refuse, so they are reported like any other file in the way. "-B" creates or resets the branch
  // and also takes a detached HEAD back onto it.
  const std::vector<std::string> checkout{"checkout", "--no-overwrite-ignore", "-B", *branch, target};
  auto done = git_output_c_locale(folder, checkout);
  if (!done) return SyncFailed{std::string(kCouldNotUpdate)};
  if (done->code == 0) {
    log::info("project_sync").text(" result=synced rescued=0").kv("project", project).kv("dur_ms", time::ms_since(t0));
    return SyncSynced{*branch, std::nullopt};
  }
  // Git refused the checkout and changed nothing: read which files stand in
  // the way.
  if (checkout_refusal_unexpected(done->err)) {
    log::warn("project_sync").text(" checkout abort parsed incompletely").kv("project", project);
    return SyncFailed{std::string(kCouldNotUpdate)};
  }
  const std::vector<std::string> paths = checkout_conflict_parse(done->err);
  if (collision_paths_unaccounted(folder, paths)) {
    log::warn("project_sync").text(" checkout abort named a path not in the tree").kv("project", project);
    return SyncFailed{std::string(kCouldNotUpdate)};
  }
  // The refusal was not about files. The worktree lookup is repeated because the branch may have
  // been taken since the first one.
  if (paths.empty()) {
    if (auto other = branch_checked_out_elsewhere(folder, *branch)) {
      log::warn("project_sync").text(" checkout refused reason=other-worktree").kv("project", project);
      return SyncOtherWorktree{*other};
    }
    log::warn("project_sync").text(" checkout failed (not a collision)").kv("project", project);
    return SyncFailed{std::string(kCouldNotUpdate)};
  }
  // One path not accepted is enough to stop. With "d/f" and "new.txt" in the way and only
  // "new.txt" accepted, both are reported again and neither is moved.
  if (!std::ranges::all_of(paths, [&](const std::string& p) { return contains(opts.overwrite_files, p); })) {
    log::info("project_sync")
        .text(" result=collision")
        .kv("paths", static_cast<uint64_t>(paths.size()))
        .kv("project", project)
        .kv("dur_ms", time::ms_since(t0));
    return SyncCollision{paths, std::nullopt};
  }

  // Every path in the way was accepted: keep a copy of each, then let the
  // checkout write origin's files in their place.
  auto rescue = project_sync_rescue(folder, paths);
  // Stays empty when no path was on disk to copy, as with a file deleted locally that origin has
  // changed.
  std::optional<SyncRescue> record;
  if (rescue.kind != SyncRescueOutcome::Kind::NothingRescued) record = SyncRescue{rescue.dir, rescue.paths};
  const uint64_t moved = rescue.paths.size();
  // A failure still hands back the folder and the paths copied so far, so those copies can be
  // found.
  auto rescue_failed = [&] {
    log::warn("project_sync")
        .text(" rescue failed")
        .kv("moved", moved)
        .kv("project", project)
        .kv("dur_ms", time::ms_since(t0));
    return SyncRescueFailed{record.value_or(SyncRescue{rescue.dir, rescue.paths})};
  };
  // Also covers copies that succeeded but could not be unstaged. No original has been removed at
  // this point.
  if (rescue.kind == SyncRescueOutcome::Kind::Failed) return rescue_failed();
  // Unstaging alone does not let git write over an untracked, ignored or
  // locally changed file: the copies are safe in the rescue folder, so the
  // originals make way.
  if (!sync_make_way(folder, rescue.paths)) return rescue_failed();
  // A deletion the user had staged no longer blocks this run: the rescue's unstaging put the index
  // entry back, and git simply writes a file that is only missing from disk.
  auto again = git_output_c_locale(folder, checkout);
  if (again && again->code == 0) {
    log::info("project_sync")
        .text(" result=synced")
        .kv("rescued", moved)
        .kv("project", project)
        .kv("dur_ms", time::ms_since(t0));
    return SyncSynced{*branch, record};
  }
  // A run without a result leaves an empty text, which names no paths and so ends in the failure
  // below.
  const std::string err2 = again ? again->err : std::string();
  std::vector<std::string> fresh;
  if (!checkout_refusal_unexpected(err2)) fresh = checkout_conflict_parse(err2);
  // Only paths not seen before make a new question for the user. If a path already copied and
  // removed is named again, asking once more would not help, so it falls through to the failure.
  if (!fresh.empty() && !sync_paths_overlap(fresh, paths)) {
    log::info("project_sync")
        .text(" result=collision")
        .kv("paths", static_cast<uint64_t>(fresh.size()))
        .kv("rescued", moved)
        .kv("project", project)
        .kv("dur_ms", time::ms_since(t0));
    return SyncCollision{std::move(fresh), record};
  }
  log::warn("project_sync")
      .text(" retry after rescue failed")
      .kv("moved", moved)
      .kv("project", project)
      .kv("dur_ms", time::ms_since(t0));
  // The originals may be gone from the project by now, so the outcome has to say where the copies
  // are.
  if (record) return SyncRescueFailed{*record};
  return SyncFailed{std::string(kCouldNotUpdate)};
}

// Call this only after the copies are made: paths are removed one by one, and a false part way
// through leaves the earlier ones deleted.
bool sync_make_way(const stdfs::path& folder, const std::vector<std::string>& paths) {
  for (const auto& rel : paths) {
    if (!agents::relpath_is_safe(rel)) return false;
    // Never through a link: a folder on the way that is a link would point
    // the removal out of the project.
    stdfs::path at = folder;
    std::error_code ec;
    stdfs::path p(rel);
    for (auto it = p.begin(); it != p.end(); ++it) {
      // The last piece is not checked, since remove_all deletes a link itself and not its target.
      // For "a/b/c.txt" the loop looks at "a" and "a/b".
      if (std::next(it) == p.end()) break;
      at /= *it;
      auto st = stdfs::symlink_status(at, ec);
      if (ec || !stdfs::is_directory(st) || stdfs::is_symlink(st)) return false;
    }
    // Takes a folder with all it holds; a path already gone is no error.
    stdfs::remove_all(folder / rel, ec);
    if (ec) return false;
  }
  return true;
}

bool collision_paths_unaccounted(const std::filesystem::path& folder, const std::vector<std::string>& paths) {
  for (const auto& rel : paths) {
    std::error_code ec;
    // The link itself is looked up, so one with a missing target still counts as being on disk.
    if (std::filesystem::exists(std::filesystem::symlink_status(folder / rel, ec))) continue;
    const std::string spec = ":(literal)" + rel;
    // A file deleted locally shows up in a diff against HEAD. Without a commit there is no HEAD to
    // compare with, so the index is asked.
    auto listed = clone_git_run(folder, {"rev-parse", "--verify", "HEAD"})
                      ? clone_git_run(folder, {"diff", "--name-only", "HEAD", "--", spec})
                      : clone_git_run(folder, {"ls-files", "--cached", "--", spec});
    if (!listed) return true;
  }
  return false;
}

// One shared path is enough: {"a", "b"} against {"b"} is true, even though "a" is new.
bool sync_paths_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (x == y) return true;
  return false;
}

// Branches are listed by full name ("refs/heads/..."), so the bare word stands only for a detached
// HEAD.
bool refs_include_head(const std::vector<std::string>& refs) {
  for (const auto& r : refs)
    if (r == "HEAD") return true;
  return false;
}

std::optional<std::string> thread_requests_remote_key(std::string_view url) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!url.empty() && space(url.front())) url.remove_prefix(1);
  while (!url.empty() && space(url.back())) url.remove_suffix(1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Trailing slashes are gone by now, so "repo.git/" also ends up as "repo".
  if (url.ends_with(".git")) url.remove_suffix(4);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Running to url.size() inclusive closes the last piece. Splitting on ":" as well handles the
  // short ssh form: "git@host:Owner/Repo.git" gives "git@host", "Owner" and "Repo", hence
  // "owner/repo". Empty pieces, as between the slashes of "://", are dropped.
  for (size_t i = 0; i <= url.size(); ++i)
    if (i == url.size() || url[i] == '/' || url[i] == ':') {
      if (i > start) pieces.push_back(url.substr(start, i - start));
      start = i + 1;
    }
  if (pieces.size() < 2) return std::nullopt;
  // Only the last two pieces count, so a nested path "group/sub/repo" gives "sub/repo".
  return text::utf8_lower(pieces[pieces.size() - 2]) + "/" + text::utf8_lower(pieces.back());
}

}  // namespace quorrin::clone
