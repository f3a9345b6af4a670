// The clone side of the question asked before an agent's clone on this PC
// is closed or an orphaned clone folder is deleted: would work be lost
// with it? Git evidence decides one of four cases; nested repositories
// whose work exists nowhere else are named. Everything here blocks the
// caller and only reads: no fetch, no write to the clone.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/agents/close_assessment.h"

namespace quorrin::clone {

struct CloneCloseAssessment {
  agents::CloseAssessmentOutcome outcome;
  // The list of unpushed commits could not be read.
  bool could_not_verify = false;
  // What `clone_nested_unsafe` found, for the record's "nestedUnsafe".
  std::vector<std::string> nested_unsafe;
};

// The case of a clone: none of its own work (`noWork`: the project folder
// holds the same tracked files and every untracked file of the clone with
// the same content), safe upstream (`landed`: in origin's default branch,
// or an open pull request for its branch), pushed but not merged
// (`pushedNoPr`), or work only the clone has (`onlyLocal`). Without a
// project folder the no-work test is skipped. Never fails: what cannot be
// read counts against the clone.
CloneCloseAssessment clone_close_assessment(const std::filesystem::path& clone,
                                            const std::optional<std::filesystem::path>& project,
                                            const std::vector<std::string>& ignore_patterns);

// The nested repositories of the clone (one to three folders down) whose
// work would go with it: changes, commits no upstream or origin branch
// holds, or no upstream at all. One whose history lives outside the clone
// is never listed. Relative paths, sorted by bytes.
std::vector<std::string> clone_nested_unsafe(const std::filesystem::path& clone);

// Both files hold the same bytes, and neither changed (length or last
// write) while they were compared. Links are followed; anything but two
// regular files is not identical.
bool files_identical(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the repository's HEAD commit is already on origin: one of
// origin's branch tips exactly, or contained in one of its first 20. No
// when anything fails; ls-remote is bounded and never prompts.
bool head_on_origin(const std::filesystem::path& repo);

// `git status --porcelain` lists nothing but desktop junk (".DS_Store",
// "Thumbs.db", "Desktop.ini"); an empty text is clean.
bool status_only_os_junk(std::string_view status);

// The waits of the two outside questions; tests shorten them.
struct CloseAssessmentTimings {
  std::chrono::milliseconds gh_timeout{5000};
  std::chrono::milliseconds ls_remote_timeout{5000};
};
CloseAssessmentTimings& close_assessment_timings();

}  // namespace quorrin::clone
