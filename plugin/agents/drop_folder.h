// Folders other programs drop files into for the app to act on (thread
// requests, mod statuses). Whoever can write such a folder can make the app
// open threads and send prompts, so it is this user's alone: made 0700,
// checked (a real folder, this user's, no access for group or others)
// before each use, and never a shared place another user could make first.
// A file in it is read only when it is a regular file (not followed through
// a link) of this user that group and others cannot write.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <cstdint>
#include <optional>

namespace quorrin::agents {

// Makes the folder and its missing parents; the folder itself gets 0700
// (an existing one of this user is narrowed to it). Then checks it.
std::expected<void, std::string> drop_folder_prepare(const std::filesystem::path& dir);
// The folder is a folder (not a link), owned by this user, mode without
// any bit for group or others; else the reason.
std::expected<void, std::string> drop_folder_check(const std::filesystem::path& dir);

// The per-user runtime folder (XDG_RUNTIME_DIR) joined with `name`, when
// that folder passes the check; the fallback where the data folder cannot
// be had. None: there is no private place, and the caller does without.
std::optional<std::filesystem::path> drop_folder_runtime_fallback(std::string_view name);

enum class DropRead : uint8_t { missing, untrusted, too_large, failed };
struct DropReadError {
  DropRead kind = DropRead::failed;
  std::string text;  // the system's error text for `failed`
};
// Reads at most `cap` bytes of a trusted file; more is `too_large`.
std::expected<std::string, DropReadError> drop_file_read(const std::filesystem::path& file, size_t cap);

}  // namespace quorrin::agents
