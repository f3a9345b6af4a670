// The part of the Windows user's Claude Code folder that agents inside the
// app's distribution should see as well: the folders "skills" and
// "plugins" and the status-line script, copied into the distribution
// user's ~/.claude. Nothing there is ever deleted, nothing else touched.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"
#include "plugin/transport/transport.h"

namespace quorrin::harness {

// Folders nested deeper than this below "skills" or "plugins" are left out.
inline constexpr uint32_t kClaudeSubsetMaxDepth = 16;

struct ClaudeSubsetCount {
  uint64_t files = 0;
  uint64_t bytes = 0;
  bool operator==(const ClaudeSubsetCount&) const = default;
};
constexpr auto json_record(std::type_identity<ClaudeSubsetCount>) {
  return json::record<ClaudeSubsetCount>("claude subset count", json::field("files", &ClaudeSubsetCount::files),
                                         json::field("bytes", &ClaudeSubsetCount::bytes));
}

// USERPROFILE joined with ".claude" when that leads to a folder; none
// otherwise. The distribution's subset sync copies from it.
std::optional<std::filesystem::path> claude_subset_source_dir();
// HOME joined with ".claude" when that leads to a folder; none otherwise.
// A host's provisioning copies from it: without HOME nothing is copied.
std::optional<std::filesystem::path> host_claude_dir();

// The distribution user's HOME, or "distro home unreadable" (or the
// transport's own failure).
std::expected<std::string, std::string> claude_subset_distro_home(const transport::HostTransport& t);

// Appends the relative paths ("/" between components) of every file below
// `folder`. A link to a folder is walked like a folder, unless it leads
// back into a folder this walk is already inside; any other link, a
// broken one included, counts as a file.
void claude_subset_walk(const std::filesystem::path& folder, const std::optional<std::string>& prefix, uint32_t depth,
                        std::vector<std::string>& out);

// Writes one file on the far side: path, bytes, executable (755, else 644).
using ClaudeSubsetWriter =
    std::function<std::expected<void, std::string>(const std::string& path, std::string_view bytes, bool executable)>;

// Copies the subset, in the order of its sorted relative paths, below
// `target`. The first file that cannot be read ("read subset file: ..."),
// or the first failed write, ends the copy; what was written stays.
std::expected<ClaudeSubsetCount, std::string> claude_subset_copy(const std::optional<std::filesystem::path>& source,
                                                                 std::string_view target,
                                                                 const ClaudeSubsetWriter& write);

// The command's body, on this PC's distribution.
std::expected<ClaudeSubsetCount, std::string> claude_subset_sync_run(const transport::HostTransport& t);

}  // namespace quorrin::harness
