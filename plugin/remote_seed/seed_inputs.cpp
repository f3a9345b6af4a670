/*
 * Works out from the local project folder what a host needs to seed a clone: nested repositories
 * with their origins, paths not to copy as files, and one install command.
 * `remote_seed_exclusions` takes the list that `clone_nested_repos_list` returns and adds the
 * linked worktrees, which that list leaves out.
 */
#include "plugin/remote_seed/seed_inputs.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "plugin/agents/filters.h"
#include "plugin/agents/scans.h"
#include "plugin/clone/create.h"
#include "plugin/clone/git.h"

namespace quorrin::remote_seed {

namespace stdfs = std::filesystem;

std::vector<NestedRepo> clone_nested_repos_list(const stdfs::path& project) {
  std::unordered_set<std::string> worktrees;
  // Normalised with "/" like `text` below, because the lookup there compares plain strings.
  for (const auto& w : clone::source_worktrees_inside(project)) worktrees.insert(w.lexically_normal().generic_string());
  std::vector<NestedRepo> out;
  for (const auto& repo : clone::clone_nested_repos_scan(project)) {
    auto rel = repo.lexically_relative(project).lexically_normal();
    // The relative path is empty when the two paths have different roots, and starts with ".."
    // when the repository lies outside the project.
    if (rel.empty() || *rel.begin() == "..") continue;
    auto text = rel.generic_string();
    // The path becomes a folder the host's script removes and clones into.
    if (!agents::relpath_is_safe(text) || text.find_first_of("\r\n") != std::string::npos) continue;
    if (worktrees.contains(text)) continue;
    // A repository without an origin is not listed, so the exclusions built from the list do not
    // cover it either.
    auto url = clone::clone_git_run(repo, {"remote", "get-url", "origin"});
    if (!url) continue;
    std::string u = *url;
    while (!u.empty() && (u.back() == '\n' || u.back() == '\r')) u.pop_back();
    out.push_back({std::move(text), std::move(u)});
  }
  std::stable_sort(out.begin(), out.end(), [](const NestedRepo& a, const NestedRepo& b) { return a.relpath < b.relpath; });
  return out;
}

std::vector<std::string> remote_seed_exclusions(const stdfs::path& project, const std::vector<NestedRepo>& nested) {
  std::vector<std::string> out;
  for (const auto& n : nested) out.push_back(n.relpath);
  for (const auto& w : clone::source_worktrees_inside(project)) {
    auto t = w.generic_string();
    // On POSIX `generic_string` leaves a backslash as it is, so it is replaced here.
    std::replace(t.begin(), t.end(), '\\', '/');
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::vector<std::string>> deps_install_command(const stdfs::path& project) {
  const auto listed = agents::folder_entry_names(project);
  const std::unordered_set<std::string> names(listed.begin(), listed.end());
  // Order decides: lock files stand before "package.json", so a folder with both "yarn.lock" and
  // "package.json" gets yarn with its frozen lock file. With "package.json" and "Cargo.toml" only
  // `npm install` is returned.
  static const std::pair<std::string_view, std::vector<std::string>> kRules[] = {
      {"pnpm-lock.yaml", {"pnpm", "install", "--frozen-lockfile"}},
      {"yarn.lock", {"yarn", "install", "--frozen-lockfile"}},
      {"bun.lockb", {"bun", "install"}},
      {"bun.lock", {"bun", "install"}},
      {"package-lock.json", {"npm", "ci"}},
      {"package.json", {"npm", "install"}},
      {"Cargo.toml", {"cargo", "fetch"}},
      {"go.mod", {"go", "mod", "download"}},
      {"requirements.txt", {"pip", "install", "-r", "requirements.txt"}},
  };
  for (const auto& [name, words] : kRules)
    if (names.contains(std::string(name))) return words;
  return std::nullopt;
}

}  // namespace quorrin::remote_seed
