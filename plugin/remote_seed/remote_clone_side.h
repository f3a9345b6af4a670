// The untracked and ignored files of a clone that lives on a host, read in
// two runs there: one lists them, one hashes them and reads the variable
// names of their .env files. The snapshot then stands in for the clone
// when it is compared with the project folder on this PC, so the close
// assessment of a host agent can say which files only its clone holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/remote_seed/runner.h"

namespace quorrin::remote_seed {

struct RemoteCloneSide {
  // Sorted by bytes, no repeats; a nested repository as one "dir/" entry.
  std::vector<std::string> listed;
  std::vector<std::pair<std::string, uint64_t>> skipped_dirs;  // in the order they were dropped
  std::map<std::string, uint64_t> digests;  // the SHA-256's first eight bytes, big-endian
  std::map<std::string, uint64_t> sizes;
  std::map<std::string, std::set<std::string>> env_keys;
  uint64_t could_not_verify = 0;  // names with a line break, files without a digest
  std::set<std::string> links;     // links that do not resolve to a regular file
};

inline constexpr size_t kCloneSideFileLimit = 5000;
// Build and dependency folders whose files are never listed or hashed.
inline constexpr std::string_view kCloneSideHeavyDirs[] = {
    "node_modules", "dist",       "build",         "target",         ".next",        "coverage",
    ".turbo",       ".cache",     "out",           ".venv",          "__pycache__",  ".pytest_cache",
    ".mypy_cache",  ".ruff_cache", ".parcel-cache", ".svelte-kit",   ".gradle",      ".nuxt",
    ".output",      ".vite",      ".build",        ".dart_tool",     ".wf-cache"};

// The two git listings (ignored, then untracked) of the clone, each name
// ended by a NUL; git's errors are dropped and the script always succeeds.
// A folder that is no repository lists every file in it (heavy folders
// left out), since none of them is kept anywhere else by git.
std::string clone_untracked_listing_command(std::string_view clone);
// Heavy folders and desktop junk dropped, the rest sorted without repeats.
std::vector<std::string> listing_names_filter(std::vector<std::string> names);
// Above the file limit, whole top-level folders are dropped, the largest
// first (.env files kept); the dropped folders with their counts.
std::vector<std::pair<std::string, uint64_t>> oversized_dirs_drop(std::vector<std::string>& names);
// The script of the digest run: names come NUL-framed on its stdin.
std::string clone_side_digest_script(std::string_view clone);
// The digest run's lines read into `side` (digests, sizes, links, keys).
void clone_side_digest_read(std::string_view out, RemoteCloneSide& side);
// The variable names a .env text defines, by the reader the digest script
// runs on the host; values are never kept.
std::set<std::string> env_file_keys(std::string_view text);
// The same variables with their values as written (a quoted value that
// spans lines keeps them), for a side that may compare values.
std::map<std::string, std::string> env_file_values(std::string_view text);
// The first eight bytes of a SHA-256 printed in hex, or none.
std::optional<uint64_t> hex_digest_prefix(std::string_view hex);

// The whole gather over the runner, both runs within `deadline` when one
// is given, else each within the runner's own time. Any run that fails
// fails the gather with the runner's text.
std::expected<RemoteCloneSide, std::string> remote_clone_side_gather(
    const SeedRunner& runner, std::string_view clone,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace quorrin::remote_seed
