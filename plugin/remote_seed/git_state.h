// What a clone on a host (an SSH host or this PC's distribution) would
// lose when closed, asked by one script there: whether it is a repository,
// its branch, upstream, whether it is ahead or merged, its changes, whether
// it holds anything the host's base checkout of the project does not, and
// whether a nested repository in it holds unpushed or uncommitted work.
// Replies are "REPO", "BRANCH", "UPSTREAM", "AHEAD", "REMOTE", "MERGED",
// "P <porcelain>", "NOUNIQUE", "NESTEDUNSAFE", "NESTEDREPO", "MISSING",
// "UNREADABLE" and "NOGIT" lines. The
// nothing-unique test asks that the clone's HEAD be the base's or in its
// history, and that every tracked file the clone changed and every
// untracked one be in the base as it is in the clone (bytes, executable
// bit, a link's target): an agent's edit of such a file is work, the
// project's own later edits and commits in the base are not the clone's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

struct CloneGitState {
  std::string branch;
  bool repo = false, no_unique = false, dirty = false, upstream = false, ahead = false, remote = false,
       merged = false, open_pr = false, nested_unsafe = false;
  std::vector<std::string> nested;
  bool missing = false;  // the clone folder is not there ("MISSING 1")
  // Nothing of it could be read: the folder cannot be entered
  // ("UNREADABLE 1"), or the host has no git ("NOGIT 1"). Otherwise "REPO
  // 0" is a folder that is no repository, whose files are its only copy.
  bool unreadable = false, no_git = false;
};

// "<root>/base/<project>" for a clone "<root>/clones/<project>/<agent>";
// none for anything else.
std::optional<std::string> clone_base_path(std::string_view clone, std::string_view root);

std::string clone_git_state_script(std::string_view clone, const std::optional<std::string>& base);
CloneGitState clone_git_state_parse(std::string_view out);

// The run's errors as the transport gives them.
std::expected<CloneGitState, std::string> clone_git_state_probe(const transport::HostTransport& t,
                                                                std::string_view clone,
                                                                const std::optional<std::string>& base,
                                                                uint64_t timeout_secs);

}  // namespace quorrin::remote_seed
