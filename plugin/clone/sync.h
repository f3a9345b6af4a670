// Bringing a project's own folder onto its origin's default branch: fetch,
// then move the branch (the ref alone when another branch is checked out,
// a checkout when it is the current one). It never merges or rebases:
// commits origin lacks are reported until the user names them for
// discarding, and a checkout git refuses changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorrin::clone {

struct SyncRescue {
  std::string dir;
  std::vector<std::string> paths;
};

struct SyncSynced {
  std::string branch;
  std::optional<SyncRescue> rescued;
};
struct SyncCollision {
  std::vector<std::string> paths;
  std::optional<SyncRescue> rescued;
};
struct SyncDiverged {
  uint64_t ahead = 1;
  std::vector<std::string> tips;
};
struct SyncNoOrigin {};
struct SyncRescueFailed {
  SyncRescue rescued;
};
struct SyncOtherWorktree {
  std::string folder;
};
struct SyncFailed {
  std::string message;
};
using ProjectSyncOutcome = std::variant<SyncSynced, SyncCollision, SyncDiverged, SyncNoOrigin, SyncRescueFailed,
                                        SyncOtherWorktree, SyncFailed>;

struct ProjectSyncOptions {
  std::vector<std::string> discard_commits;
  std::vector<std::string> overwrite_files;
};

ProjectSyncOutcome project_sync(const std::filesystem::path& folder, ProjectSyncOptions opts);

// Origin's default branch: its recorded HEAD, else "main" or "master" when
// origin has one; none otherwise.
std::optional<std::string> origin_default_branch(const std::filesystem::path& repo);
// Commits reachable from `revs` and not from `base`; 1 when git cannot say.
uint64_t commits_ahead_count(const std::filesystem::path& repo, const std::vector<std::string>& revs,
                             const std::string& base);
// Another worktree of the repository that has the branch checked out.
std::optional<std::string> branch_checked_out_elsewhere(const std::filesystem::path& repo, const std::string& branch);

}  // namespace quorrin::clone
