// Launcher registrations and the missing-launcher marker of an engine run
// under a keeper entry: launchers register themselves as small files in
// "launchers" (each holding one launcher's path), and the engine remembers
// in "runtime/launcher-missing-since" since when none of them could be
// found, so the keeper entry goes only after a day without a launcher.
// Paths are relative to the keeper state folder the caller names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quorrin::fleet {

namespace stdfs = std::filesystem;

// The trimmed content of every registration, in listing order; entries
// whose name starts with ".", that cannot be read or that hold only white
// space are skipped. Empty when the folder is missing or unreadable.
std::vector<std::string> launchers_list(const stdfs::path& state_dir);

// The marker's time (ms since 1970); none when missing, unreadable or not
// a decimal number.
std::optional<uint64_t> launcher_missing_read(const stdfs::path& state_dir);
// The number and a line feed, written through "launcher-missing-since.tmp-<pid>"
// and renamed into place ("runtime" is created first). A failed write
// leaves an earlier marker as it was.
std::expected<void, std::error_code> launcher_missing_write(const stdfs::path& state_dir, uint64_t ms);
// Removes the marker; a missing one is no error.
void launcher_missing_clear(const stdfs::path& state_dir);

}  // namespace quorrin::fleet
