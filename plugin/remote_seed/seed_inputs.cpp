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
  for (const auto& w : clone::source_worktrees_inside(project)) worktrees.insert(w.lexically_normal().generic_string());
  std::vector<NestedRepo> out;
  for (const auto& repo : clone::clone_nested_repos_scan(project)) {
    auto rel = repo.lexically_relative(project).lexically_normal();
    if (rel.empty() || *rel.begin() == "..") continue;
    auto text = rel.generic_string();
    // The path becomes a folder the host's script removes and clones into.
    if (!agents::relpath_is_safe(text) || text.find_first_of("\r\n") != std::string::npos) continue;
    if (worktrees.contains(text)) continue;
    auto url = clone::clone_git_run(repo, {"remote", "get-url", "origin"});
    if (!url) continue;
    std::string u = *url;
    while (!u.empty() && (u.back() == '\n' || u.back() == '\r')) u.pop_back();
    out.push_back({std::move(text), std::move(u)});
  }
  std::stable_sort(out.begin(), out.end(), [](const NestedRepo& a, const NestedRepo& b) { return a.relpath < b.relpath; });
  return out;
}

bool git_remote_url_ok(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7f) return false;
  auto scheme_rest = [&](std::string_view scheme) -> std::optional<std::string_view> {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return url.substr(scheme.size());
    return std::nullopt;
  };
  for (std::string_view s : {"ssh://", "git+ssh://", "ssh+git://", "https://", "http://"})
    if (auto rest = scheme_rest(s)) {
      auto host_end = rest->find_first_of("/");
      auto host = rest->substr(0, host_end);
      if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
      return !host.empty() && host.front() != '-' && host_end != std::string_view::npos;
    }
  if (url.find("://") != std::string_view::npos || url.find("::") != std::string_view::npos) return false;
  // scp-like: [user@]host:path, with no "/" before the colon.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= url.size()) return false;
  auto host = url.substr(0, colon);
  if (host.find('/') != std::string_view::npos) return false;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return !host.empty() && host.front() != '-';
}

bool origin_url_ok(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  const auto scheme = url.find("://");
  const auto helper = url.find("::");
  if (helper != std::string_view::npos && (scheme == std::string_view::npos || helper < scheme)) return false;
  if (scheme != std::string_view::npos) {
    auto host = url.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (!host.empty() && host.front() == '-') return false;
    return true;
  }
  // scp-like [user@]host:path: a host that ssh would read as an option.
  if (auto colon = url.find(':'); colon != std::string_view::npos && url.substr(0, colon).find('/') == std::string_view::npos) {
    auto host = url.substr(0, colon);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (!host.empty() && host.front() == '-') return false;
  }
  return true;
}

std::vector<std::string> remote_seed_exclusions(const stdfs::path& project, const std::vector<NestedRepo>& nested) {
  std::vector<std::string> out;
  for (const auto& n : nested) out.push_back(n.relpath);
  for (const auto& w : clone::source_worktrees_inside(project)) {
    auto t = w.generic_string();
    std::replace(t.begin(), t.end(), '\\', '/');
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::vector<std::string>> deps_install_command(const stdfs::path& project) {
  const auto listed = agents::folder_entry_names(project);
  const std::unordered_set<std::string> names(listed.begin(), listed.end());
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
