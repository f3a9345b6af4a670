// Files a client uploads for an agent (pasted or dropped images): written
// into the clone's git folder under "quorrin-pasted-images", under a name
// that never overwrites an existing file (<stem>-<n>.<extension>, n from 1
// to 9999, after the name itself).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorrin::server {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kUploadSubdir = "quorrin-pasted-images";
inline constexpr uint64_t kUploadLimit = 32ull * 1024 * 1024;
inline constexpr std::string_view kUploadSymlinkText = "upload folder is a symbolic link";

struct UploadError {
  std::error_code code;
  std::string message;  // empty: the code's own text
};

// The final component of an announced '/'-separated name, when it is a
// plain name of 1 to 128 bytes that does not begin with "." and holds no
// control character, "/" or "\".
std::optional<std::string> upload_file_name(std::string_view announced);

// The clone's git folder: ".git" itself, or the folder a ".git" file names
// ("gitdir: <path>", as worktrees and --separate-git-dir clones have it).
std::expected<stdfs::path, UploadError> clone_git_dir(const stdfs::path& clone);

// Blocking: run it on the blocking pool. Writes `bytes` under the clone's
// upload folder. Never follows a symbolic link for the upload folder or the
// file; a failed write leaves no file behind.
std::expected<stdfs::path, UploadError> upload_write_file(const stdfs::path& clone, std::string_view name,
                                                          std::string_view bytes);

}  // namespace quorrin::server
