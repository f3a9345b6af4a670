// Writing a file below a root folder (a clone, a project folder) without
// ever leaving it. The relative path is untrusted: it is checked first, then
// walked one folder at a time with openat and O_NOFOLLOW, so a link met on
// the way (a tracked symlink in a clone, one planted by an agent) is refused
// instead of followed, and a folder renamed under the walk cannot redirect
// it. The bytes go into a new temporary file beside the target, made with
// O_EXCL and the source's mode, and reach the target by one renameat: a
// reader sees the old file or the new one, and a failed write leaves
// nothing behind.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorrin::clone {

enum class ContainedWriteKind : uint8_t { SymlinkEscape = 0, UnsafeRelpath = 1, Io = 2, UnsupportedPlatform = 3 };

// Indexed by the kind's number.
inline constexpr std::array<std::string_view, 4> kContainedWriteReasons = {"symlinkEscape", "unsafeRelpath", "ioError",
                                                                           "unsupportedPlatform"};

struct ContainedWriteError {
  ContainedWriteKind kind = ContainedWriteKind::Io;
  std::error_code io;  // Io and UnsupportedPlatform
  // The kind's reason word.
  std::string_view reason() const { return kContainedWriteReasons[static_cast<size_t>(kind)]; }
  // The reason word, or the I/O error's own text for Io and UnsupportedPlatform.
  std::string text() const;
};

// What became of one relative path of a list: written (no reason, not
// skipped), passed over (skipped), or refused or failed (its reason word).
struct RelpathOutcome {
  std::string relpath;
  std::optional<std::string> reason;
  bool skipped = false;
  bool operator==(const RelpathOutcome&) const = default;
};

// A path component as names are compared on a case-blind file system: the
// invisible formatting characters (U+200C-U+200F, U+202A-U+202E,
// U+206A-U+206F, U+FEFF) dropped, letters upper-cased (ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic, with the full forms "SS" for the
// sharp s and "I" for the dotless i); other characters kept as they are.
std::string relpath_component_fold(std::string_view text);

// A safe relative path none of whose components, folded, names a git
// folder: ".git", or its short name "GIT~" followed by digits only.
bool relpath_components_safe(std::string_view rel);

// Checks that `rel` may be written below `root`: a safe relative path whose
// folders are real folders (or missing, to be made) and whose final name is
// not a link or a folder. Touches nothing.
std::expected<void, ContainedWriteError> contained_probe_dest(const std::filesystem::path& root, std::string_view rel);

// Copies the regular file `source` (links followed: the source is the
// user's own folder) to `rel` below `root`, with the source's permission
// bits (an executable stays one, a 0600 secret stays 0600).
std::expected<void, ContainedWriteError> contained_copy_file(const std::filesystem::path& root, std::string_view rel,
                                                             const std::filesystem::path& source);

// Removes the file (or link) at `rel` below `root`, never through a link on
// the way, then the folders it leaves empty up to the root.
std::expected<void, ContainedWriteError> contained_remove_file(const std::filesystem::path& root, std::string_view rel);

// Opens the folder `rel` below `root` (each part without following a link),
// making missing ones when `create`; the descriptor, or the refusal. An
// empty `rel` opens the root.
std::expected<int, ContainedWriteError> contained_open_dir(const std::filesystem::path& root, std::string_view rel,
                                                           bool create);

}  // namespace quorrin::clone
