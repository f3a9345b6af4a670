// How the app asks git about a folder on this PC: one run of git against
// the folder ("-C" folder), started through the spawn gate, stdin empty,
// both outputs captured. These block the calling thread while git runs and
// are meant for local questions; nothing here reaches the network.
//
// `plugin/clone` is git against folders on this PC: the runner
// (`clone_git_run`, `clone_git_ok`: through the spawn gate, bounded at 120 s
// since a stuck lock must not hold a command for ever) and the sync to origin
// (`project_sync`: fetch and set-head bounded at 10 s in the C locale, then
// the ref alone when another branch is checked out, else a checkout that
// never overwrites; a refused checkout changes nothing, as reading git's
// refusal and rescuing files is not built yet).
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/subprocess.h"
#include "platform/process.h"
#include "plugin/clone/presets.h"

namespace quorrin::clone {

// Whether `folder` holds a git repository: its ".git" exists, links
// followed (a ".git" link to a repository elsewhere counts, a dangling one
// does not).
bool clone_has_git(const std::filesystem::path& folder);

// Git's standard output, decoded (invalid UTF-8 replaced) and trimmed; none
// when git cannot start, exits non-zero or prints only white space.
std::optional<std::string> clone_git_run(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Git's standard output as it came, untrimmed; none as above.
std::optional<std::string> clone_git_stdout(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Whether git ran and exited 0; its output does not matter.
// `clone_git_stdout` split at NUL bytes into a sorted set (empty pieces
// dropped): the "-z" listings of ls-files. Git failing gives nothing.
std::optional<std::set<std::string>> git_ls_files_set(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& args);
bool clone_git_ok(const std::filesystem::path& folder, const std::vector<std::string>& args);

// `clone_git_ok` with exactly four arguments, waiting for git without a
// time-out: the ancestry tests (`merge-base --is-ancestor A B`).
bool clone_git_ok4(const std::filesystem::path& folder, const std::array<std::string, 4>& args);

// The repository has a commit.
bool git_has_head(const std::filesystem::path& folder);

// How two optional origin URLs relate: both absent or byte-equal is Same.
struct OriginPair {
  enum class Kind { Same, OnlyFirst, OnlySecond, Different };
  Kind kind = Kind::Same;
  std::string first;   // set for OnlyFirst and Different
  std::string second;  // set for OnlySecond and Different
};
OriginPair origin_pair_compare(const std::optional<std::string>& first, const std::optional<std::string>& second);

// The ssh host a git remote URL names (ssh://[user@]host[:port]/path or the
// scp-like [user@]host:path), or none for a local path, another scheme or a
// drive letter.
std::optional<std::string> ssh_remote_host(std::string_view url);

// When the repository's origin is an ssh remote, gives the command the
// app's ssh settings: one master connection per remote host in the app's
// control-socket folder under `home`, kept 600 s after its last use. The
// socket path is quoted for the shell git runs the command through and for
// ssh's own option reader, so neither a hostile origin nor a home with a
// space can change what runs. Leaves the command alone otherwise.
void git_ssh_env(platform::Command& cmd, const std::filesystem::path& repo, const std::filesystem::path& home);

// A git command that reaches the network ("-C" folder, the arguments), with
// the ssh settings above when HOME is set. Not started.
platform::Command git_network_command(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The waits of the clone code's network git runs; tests shorten them.
struct CloneTimings {
  std::chrono::milliseconds git_network_timeout{10000};
};
CloneTimings& clone_timings();

// Runs a network git command with the fetch limits (kGitFetchRun). None when
// it could not start or ran past its time.
std::optional<kit::RunOutput> git_run_bounded(const platform::Command& cmd);

}  // namespace quorrin::clone
