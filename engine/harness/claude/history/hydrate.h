// Hydration from Claude Code transcripts: which transcript file belongs to
// a request, and one window of its last complete lines before an offset,
// with the number of lines before the window (counted from cached line
// checkpoints, so paging backwards does not reread the whole file).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/container/text_list.h"

namespace quorrin::history {

namespace stdfs = std::filesystem;

inline constexpr uint64_t kHydrateBudget = 4194304;

std::vector<stdfs::path> project_dirs_for_cwd(const stdfs::path& root, std::string_view cwd);
std::optional<stdfs::path> find_transcript_for_session(const stdfs::path& root, std::string_view cwd,
                                                       std::string_view session_id);
struct AttributableTranscript {
  std::string session_id;
  stdfs::path path;
  struct timespec modified {};
};
std::vector<AttributableTranscript> list_attributable_transcripts(const stdfs::path& root, std::string_view cwd);
std::optional<stdfs::path> find_latest_attributable(const stdfs::path& home, std::string_view cwd);
std::optional<std::string> transcript_entrypoint(const stdfs::path& path);

// <home>/.claude/projects
stdfs::path claude_projects_folder(const stdfs::path& home);
std::optional<stdfs::path> claude_transcript_find(const stdfs::path& home, std::string_view cwd,
                                                  std::string_view session_id);
// Whether a respawn may resume `session_id`: the spawn's HOME (when not
// empty) else the engine's; without any home the answer is yes.
bool claude_transcript_exists(const std::map<std::string, std::string>& spawn_env, std::string_view cwd,
                              std::string_view session_id);

struct HydrateWindow {
  // Views of the window's lines in the block they were read into, and the
  // few records mended or rewritten, held beside it.
  container::TextList records;
  uint64_t skipped = 0;
  uint64_t elided = 0;
  uint64_t window_start = 0;
  std::chrono::nanoseconds read_time{0}, prefix_time{0}, parse_time{0};
};

std::expected<HydrateWindow, std::error_code> hydrate_read_window(const stdfs::path& path, uint64_t budget,
                                                                  std::optional<uint64_t> before_byte);
std::optional<std::string> hydrate_parse_record(std::string_view trimmed);

// How many checkpoints the prefix cache holds for a file (for tests).
size_t prefix_cache_checkpoints(const stdfs::path& path);
// Bytes scanned by the last prefix phase on this thread (for tests).
uint64_t prefix_last_scanned();

}  // namespace quorrin::history
