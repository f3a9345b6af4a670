/*
 * Works out what would be lost if an agent's clone were closed, by asking git about the clone and
 * comparing it with the project folder. git_state gathers the facts, close_case_of turns them into
 * one outcome, and the local probe wraps both with early exits and a failure answer. The
 * assessment build runs that probe on a removal snapshot, then lists the files that differ from
 * the project. A failed git status or a missed deadline ends as OnlyLocal with could_not_verify
 * set.
 */
#include "plugin/core/close_assessment_local.h"

#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/clone/git.h"
#include "plugin/core/dispatcher.h"
#include "plugin/core/removal.h"
#include "plugin/core/typed_args.h"

namespace quorrin::agents {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

// git in a folder the agent controls: its configuration may not run programs.
std::optional<std::string> close_git(const stdfs::path& dir, std::vector<std::string> args) {
  // The -c overrides stand before the subcommand, where git takes its global options, and win over
  // the clone's own config file.
  std::vector<std::string> all{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  return clone::clone_git_run(dir, all);
}
bool close_git_ok(const stdfs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  return clone::clone_git_ok(dir, all);
}

// Gives unique, sorted, non-empty lines. A failed command and an empty output both give an empty
// set, so a caller that must tell them apart also runs close_git_ok.
std::set<std::string> close_lines(const std::optional<std::string>& text) {
  std::set<std::string> out;
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.insert(l);
  return out;
}

// The app's own files in a clone are not the user's work.
bool app_file(const std::string& rel) { return rel.starts_with(".quorrin-") || rel.find("/.quorrin-") != std::string::npos; }

// A folder that is not a work tree is no error: it returns early with repo false and the other
// fields untouched.
std::expected<CloneGitState, std::string> git_state(const stdfs::path& clone, const stdfs::path& project) {
  CloneGitState s;
  auto inside = close_git(clone, {"rev-parse", "--is-inside-work-tree"});
  s.repo = inside && *inside == "true";
  if (!s.repo) return s;
  s.branch = close_git(clone, {"symbolic-ref", "--short", "-q", "HEAD"}).value_or("");
  auto status = close_git(clone, {"status", "--porcelain", "--untracked-files=all"});
  // close_lines reads a failed status as no changes, so success is checked separately before the
  // clone can count as clean.
  if (!close_git_ok(clone, {"status", "--porcelain"})) return std::unexpected(std::string("git status failed"));
  for (const auto& l : close_lines(status))
    if (l.size() > 3 && !app_file(l.substr(3))) s.dirty = true;
  s.remote = close_git(clone, {"remote", "get-url", "origin"}).has_value();
  auto up = close_git(clone, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  s.upstream = up.has_value();
  if (s.upstream) {
    // Counts commits on HEAD that the upstream's local tracking ref lacks; nothing is fetched
    // first. "0" means all are pushed, "3" sets ahead.
    auto n = close_git(clone, {"rev-list", "--count", "@{u}..HEAD"});
    s.ahead = n && *n != "0";
    auto def = close_git(clone, {"symbolic-ref", "-q", "refs/remotes/origin/HEAD"});
    s.merged = def && close_git_ok(clone, {"merge-base", "--is-ancestor", "HEAD", *def});
  }
  // Nothing the project folder does not have: the same commit, the same
  // changes, and no untracked file the project lacks.
  auto head = close_git(clone, {"rev-parse", "-q", "--verify", "HEAD"});
  auto base_head = close_git(project, {"rev-parse", "-q", "--verify", "HEAD"});
  if (head == base_head) {
    // diff HEAD covers staged and unstaged changes to tracked files, so identical edits in both
    // folders do not count as unique.
    auto diff = clone::clone_git_raw(clone, {"-c", "core.fsmonitor=false", "diff", "HEAD"});
    auto base_diff = clone::clone_git_raw(project, {"-c", "core.fsmonitor=false", "diff", "HEAD"});
    auto untracked = close_lines(close_git(clone, {"ls-files", "--others", "--exclude-standard"}));
    auto base_untracked = close_lines(close_git(project, {"ls-files", "--others", "--exclude-standard"}));
    bool subset = true;
    for (const auto& u : untracked)
      if (!app_file(u) && !base_untracked.contains(u)) subset = false;
    s.no_unique = diff.value_or("") == base_diff.value_or("") && subset;
  }
  return s;
}

// Compares the whole contents in memory. A file that cannot be opened counts as different, so it
// stays in the list of local files.
bool same_file(const stdfs::path& a, const stdfs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  return std::string(std::istreambuf_iterator<char>(fa), {}) == std::string(std::istreambuf_iterator<char>(fb), {});
}

}  // namespace

// The order of the tests decides the case. Dirty or unpushed work is tested before a merge or an
// open pull request, so a merged branch with new edits is still OnlyLocal. A clean, pushed branch
// with neither gives PushedNoPr, but with nested_unsafe set it falls through to OnlyLocal.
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
                                              const stdfs::path& project,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (in_place || !clone) return {{}, outcome::Landed{}, false};
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(*clone, ec))) return {{}, outcome::Landed{}, false};
  auto fail = [](const std::string& err) {
    kit::warn("close_assessment: this-pc git-state probe failed")
        .kv("err", err)
        .text(" — failing closed to the delete-forever ceremony");
    return CloseProbeResult{{}, outcome::OnlyLocal{false, false, false}, true};
  };
  // The deadline is tested once, before git runs; a probe that began in time is not cut short
  // here.
  if (deadline && std::chrono::steady_clock::now() >= *deadline)
    return fail("assessment deadline passed before the probe started");
  auto s = git_state(*clone, project);
  if (!s) return fail(s.error());
  auto o = close_case_of(*s);
  kit::info("close_assessment: this-pc").kv("case", close_outcome_debug(o)).kv("no_unique_work", s->no_unique);
  // A folder that exists but is no repository is flagged as unverified, since git could tell
  // nothing about its files.
  return {s->nested, o, !s->repo};
}

std::expected<CloseAssessment, std::string> agent_close_assessment_build(
    AppState& st, std::string_view project_id, std::string_view agent_id,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto snap = removal_snapshot_load(st, project_id, agent_id);
  if (!snap) return std::unexpected(snap.error());
  if (snap->remote) {
    // Host clones are read by the host's probe, which this build does not carry.
    kit::warn("close_assessment: remote git-state probe failed")
        .kv("host_id", snap->host_id.value_or(""))
        .kv("err", "notAvailable")
        .text(" — failing closed to the delete-forever ceremony");
    auto a = close_assessment_from_outcome(outcome::OnlyLocal{false, false, false});
    a.could_not_verify = true;
    return a;
  }
  auto probe = close_assessment_probe_local(snap->clone_folder, snap->in_place, snap->project_folder, deadline);
  CloseAssessment a = close_assessment_from_outcome(probe.outcome);
  a.could_not_verify = probe.could_not_verify;
  a.nested_unsafe = probe.nested;
  if (snap->in_place || !snap->clone_folder) return a;
  std::error_code ec;
  if (!stdfs::is_directory(*snap->clone_folder, ec)) return a;
  // The files only the clone has: untracked or changed there, absent from
  // the project or different in it.
  auto listed = close_lines(close_git(*snap->clone_folder, {"ls-files", "--others", "--exclude-standard", "--modified"}));
  // An empty listing can mean no files or a git failure, so a second call looks at success alone.
  bool unreadable = !close_git_ok(*snap->clone_folder, {"ls-files", "--others"});
  for (const auto& rel : listed) {
    if (app_file(rel)) continue;
    auto in_clone = *snap->clone_folder / rel;
    auto in_project = snap->project_folder / rel;
    std::error_code e1, e2;
    auto st_clone = stdfs::symlink_status(in_clone, e1);
    // --modified also lists tracked files deleted from the clone; they have no regular file to
    // report and are skipped, as are symlinks.
    if (e1 || !stdfs::is_regular_file(st_clone)) continue;
    bool exists = stdfs::exists(stdfs::symlink_status(in_project, e2));
    // Equal bytes in both folders leave the file out. Different bytes make it "modified" with
    // collision set, and a file the project lacks is "added".
    if (exists && same_file(in_clone, in_project)) continue;
    LocalFile f;
    f.file = rel;
    f.kind = exists ? "modified" : "added";
    f.collision = exists;
    f.size = stdfs::file_size(in_clone, e1);
    a.local_files.push_back(std::move(f));
  }
  if (unreadable) {
    // Without a reliable listing the probe's case no longer stands, so it is overridden here.
    a.case_word = "onlyLocal";
    a.could_not_verify = true;
  }
  return a;
}

void close_commands_install(Dispatcher& d) {
  d.set_handler("agent_close_assessment", typed<ProjectAgentArgs>([](const Call& c, ProjectAgentArgs in) -> CommandResult {
    auto a = agent_close_assessment_build(c.state, in.project_id, in.agent_id, std::nullopt);
    if (!a) return std::unexpected(a.error());
    return json::to_value(*a);
  }));
  d.set_handler("project_close_assessment", typed<ProjectIdArgs>([](const Call& c, ProjectIdArgs in) -> CommandResult {
    const std::string project = in.project_id;
    std::vector<std::pair<std::string, std::string>> agents;
    {
      // Ids and labels are copied under the mutex, and the slow git calls run after it is
      // released.
      auto& cell = c.state.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      if (cell.poisoned.load()) return std::unexpected(std::string("vuvudazid mutex poisoned"));
      bool found = false;
      for (const auto& p : cell.doc.projects)
        if (p.id == project) {
          found = true;
          for (const auto& a : p.agents) agents.emplace_back(a.id, a.label);
        }
      if (!found) return std::unexpected(std::string("project not found"));
    }
    kit::info("project.close_assessment").kv("project_id", project).kv("agent_count", agents.size())
        .kv("concurrency", 8).kv("per_host", 3);
    // One deadline for the whole project: a probe that starts after it
    // fails closed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bj::array out;
    for (const auto& [id, label] : agents) {
      // If the first agent uses up the 60 seconds, later clones on this machine fail closed at
      // once, while local agents without a clone still get Landed.
      auto a = agent_close_assessment_build(c.state, project, id, deadline);
      bj::object e;
      e["agentId"] = id;
      e["label"] = label;
      // One agent's error does not fail the command: its entry carries a null assessment instead.
      if (a) {
        e["couldNotVerify"] = a->could_not_verify;
        e["assessment"] = json::to_value(*a);
      } else {
        e["couldNotVerify"] = true;
        e["assessment"] = nullptr;
      }
      out.push_back(std::move(e));
    }
    return out;
  }));
}

}  // namespace quorrin::agents
