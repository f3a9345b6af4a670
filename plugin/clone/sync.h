// Bringing a project's own folder onto its origin's default branch: fetch,
// then move the branch (the ref alone when another branch is checked out,
// a checkout when it is the current one). It never merges or rebases:
// commits origin lacks are reported until the user names them for
// discarding, and files in the checkout's way are reported until the user
// names them for overwriting; then they are kept in a rescue folder inside
// the repository's git dir before origin's versions replace them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Whether a path git named when it refused a checkout is one the folder
// neither has on disk nor tracks: then the refusal text was misread, and
// nothing may be moved aside on its strength. Names are looked up
// literally ("*" and "?" are characters of the name, not patterns).
bool collision_paths_unaccounted(const std::filesystem::path& folder, const std::vector<std::string>& paths);
// Removes the rescued files from the project folder so a checkout can write
// origin's in their place; false when one is not a safe relative path, lies
// behind a link, or cannot be removed.
bool sync_make_way(const std::filesystem::path& folder, const std::vector<std::string>& paths);
// Some path is in both lists, byte for byte.
bool sync_paths_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);
// One of the diverged refs is a detached HEAD.
bool refs_include_head(const std::vector<std::string>& refs);

// The owner/repository key of a git remote URL, lower-cased, whatever its
// scheme, host, user or port; none with fewer than two path pieces.
std::optional<std::string> thread_requests_remote_key(std::string_view url);

}  // namespace quorrin::clone
