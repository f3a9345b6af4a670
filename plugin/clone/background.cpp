#include "plugin/clone/background.h"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>
#include <optional>
#include <string>

#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/agent_new.h"
#include "plugin/clone/git.h"
#include "plugin/clone/sync.h"
#include "plugin/transport/transport.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;
using agents::clone_has_git;
using namespace std::chrono_literals;

namespace {

// A fetch may reach an unreachable host: it is ended after ten seconds.
constexpr kit::SubprocessOptions kBaseFetchRun{
    .timeout = 10s,
    .grace = 1s,
    .stdout_cap = 8u << 20,
    .stderr_cap = 8u << 20,
    .stderr_keep_tail = false,
    .stop_on_stdout_overflow = false,
};

uint64_t ms_since_bg(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

void spare_discard(const stdfs::path& clone, const char* reason) {
  std::error_code ec;
  // remove_all removes links themselves and never follows them.
  stdfs::remove_all(clone, ec);
  kit::info("spare_discarded").kv("dst", clone.string()).kv("reason", reason);
}

bool u32_text(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 10) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= 0xffffffffull;
}

void warming_discard(const stdfs::path& root, const stdfs::path& dir) {
  std::error_code ec;
  std::optional<stdfs::path> trash;
  for (int n = 0; n < 10000 && !trash; ++n) {
    auto cand = root.parent_path() /
                (".trash-" + root.filename().string() + "-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    if (!stdfs::exists(stdfs::symlink_status(cand, ec))) trash = cand;
  }
  if (trash) {
    stdfs::rename(dir, *trash, ec);
    if (!ec) {
      try {
        std::thread([t = *trash] {
          auto started = std::chrono::steady_clock::now();
          std::error_code rec;
          stdfs::remove_all(t, rec);
          kit::info("warming_partial_discarded").kv("ok", rec ? "false" : "true").kv("dur_ms", ms_since_bg(started));
        }).detach();
        return;
      } catch (const std::system_error&) {
        stdfs::remove_all(*trash, ec);
        return;
      }
    }
  }
  stdfs::remove_all(dir, ec);
}

void trash_sweep_walk(const stdfs::path& root, const stdfs::path& dir) {
  std::error_code ec;
  std::vector<stdfs::path> subdirs;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec || !stdfs::is_directory(st)) continue;
    subdirs.push_back(it->path());
  }
  for (const auto& d : subdirs) {
    std::string name = d.filename().string();
    if (name == ".git") continue;
    if (clone_warming_marker(name) != WarmingMarker::none) warming_discard(root, d);
    else if (!clone_heavy_dir_name(name)) trash_sweep_walk(root, d);
  }
}

}  // namespace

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

std::expected<void, std::string> clone_trash_sweep(const stdfs::path& root) {
  std::error_code ec;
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
    if (cur && *cur != "HEAD") branch = cur;
  }
  if (!branch) {
    kit::warn("base").text(" fetch skipped for " + project.string() + ": no default branch resolved");
    return;
  }
  platform::Command c = transport::spawn_gate_check("git");
  c.args = {"-C", project.string(), "fetch", "origin", "+refs/heads/" + *branch + ":refs/remotes/origin/" + *branch};
  auto started = std::chrono::steady_clock::now();
  auto r = kit::subprocess_run(c, std::nullopt, kBaseFetchRun);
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
  kit::info("base_fetch").kv("project", project.string()).kv("branch", *branch).kv("dur_ms", ms_since_bg(started));
}

void spare_config_refresh(const stdfs::path& project, const stdfs::path& clone, CloneResetMode mode) {
  (void)clone_trash_sweep(clone);
  auto clone_origin = clone_git_run(clone, {"remote", "get-url", "origin"});
  auto project_origin = clone_git_run(project, {"remote", "get-url", "origin"});
  if (clone_origin && project_origin && *clone_origin != *project_origin) return spare_discard(clone, "origin_conflict");
  if (!git_has_head(clone) && git_has_head(project)) return spare_discard(clone, "unborn_spare");
  if (!clone_reset(clone, mode) && clone_git_run(clone, {"rev-parse", "--git-dir"}))
    return spare_discard(clone, "git_not_contained");
  clone_origin_sync(project, clone);
  if (!clone_has_git(project) || !clone_has_git(clone)) return;
  kit::info("spare_config_refreshed").kv("clone", clone.string()).kv("removed", 0).kv("dur_ms", 0);
}

}  // namespace quorrin::clone
