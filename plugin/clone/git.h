// How the app asks git about a folder on this PC: one run of git against
// the folder ("-C" folder), started through the spawn gate, stdin empty,
// both outputs captured. These block the calling thread while git runs and
// are meant for local questions; nothing here reaches the network.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorrin::clone {

// Git's standard output, decoded (invalid UTF-8 replaced) and trimmed; none
// when git cannot start, exits non-zero or prints only white space.
std::optional<std::string> clone_git_run(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Git's standard output as it came, untrimmed; none as above.
std::optional<std::string> clone_git_raw(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Whether git ran and exited 0; its output does not matter.
bool clone_git_ok(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The repository has a commit.
bool git_has_head(const std::filesystem::path& folder);

}  // namespace quorrin::clone
