// Preparing a past Claude Code session to be resumed under another working
// folder: the transcript and its session folder are copied into the target
// folder's project folder with the old path rewritten. Nothing existing is
// ever replaced: files are staged, then installed by hard link or exclusive
// create, and a failed request removes exactly what it added.
#pragma once

#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/harness/claude/history/rewrite.h"

namespace quorrin::history {

namespace stdfs = std::filesystem;

struct HistoryIndexer;

// 1 to 128 ASCII letters, digits, '-' or '_'.
bool session_id_valid(std::string_view id);
std::string project_dir_name(const stdfs::path& path);

struct StagingArea {
  stdfs::path folder;
  std::vector<stdfs::path> temporary;
};
struct ReopenJournal {
  std::vector<stdfs::path> installed;
  std::vector<stdfs::path> created;
};

std::expected<stdfs::path, std::error_code> staging_temp_file(StagingArea& area);
std::expected<void, std::error_code> copy_transcript_rewriting(const stdfs::path& src, const stdfs::path& dst,
                                                               const RewriteRules& rules);
std::expected<void, std::error_code> copy_tree_rewriting(const stdfs::path& src, const stdfs::path& dst,
                                                         const RewriteRules& rules, StagingArea& area,
                                                         ReopenJournal& journal, int depth);
std::expected<bool, std::error_code> install_no_clobber(const stdfs::path& staged, const stdfs::path& target,
                                                        ReopenJournal& journal);
std::expected<bool, std::error_code> files_same_content(const stdfs::path& a, const stdfs::path& b);
std::expected<void, std::error_code> create_dir_recorded(ReopenJournal& journal, const stdfs::path& folder);
void reopen_rollback(ReopenJournal& journal);

// Test seam: called after each step of an install or copy, so a test can
// make the request fail there (a failure is then rolled back).
struct ReopenFaults {
  std::function<std::optional<std::error_code>(std::string_view step)> at;
};

struct ReopenOutcome {
  std::optional<std::string> branch;
  std::optional<std::string> error;  // a code word
};

ReopenOutcome history_prepare_reopen_at(const stdfs::path& root, const stdfs::path& staging, std::string_view session_id,
                                        std::string_view target_cwd, const ReopenFaults& faults = {});
ReopenOutcome history_prepare_reopen(HistoryIndexer& ix, std::string_view session_id, std::string_view target_cwd);

}  // namespace quorrin::history
