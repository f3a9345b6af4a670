// Files a client uploads for an agent (pasted or dropped images): written
// into the agent's upload folder under a name that never overwrites an
// existing file (<stem>-<n>.<extension>, n from 1 to 9999).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorrin::server {

namespace stdfs = std::filesystem;

// The folder of an agent's uploads inside its working folder.
inline constexpr std::string_view kUploadSubdir = ".git/quorrin-pasted-images";
inline constexpr uint64_t kUploadLimit = 32ull * 1024 * 1024;

struct UploadError {
  std::error_code code;
  std::string message;  // empty: the code's own text
};

// Blocking: run it on the blocking pool. A name that would leave the folder
// is refused with an invalid-input error and nothing is written; a failed
// write leaves no file behind.
std::expected<stdfs::path, UploadError> upload_write_unique(const stdfs::path& folder, std::string_view announced,
                                                            std::string_view bytes);

}  // namespace quorrin::server
