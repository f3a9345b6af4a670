// A clone's baseline: a digest of each of its untracked and ignored files,
// taken once the clone is ready for its agent, so that a later look can
// tell which of those files the agent made or changed. Digests are stored
// in agents.json and compared across runs, so they are computed the same
// way everywhere: SipHash-1-3, zero key, over the 8-byte little-endian
// length followed by the content. Also the small readers the comparison
// stands on: whole-buffer reads and the KEY=value reading of .env files.
//
// Baselines (`plugin/clone/baseline`): when a clone on this PC is made or
// first seeded for its agent, `this_pc_clone_ensure` stores
// `baseline_capture` in the record's `baselineFingerprint`: the clone's
// ignored files (`clone_ignored_files`, a nested repository as one "dir/"
// entry, never hashed) and untracked files, without dependency, build and
// cache folders but for "out" (`seed_path_filter`), sorted by bytes, at most
// 2000 (more is logged as `baseline.capture_capped`), each digested as
// SipHash-1-3 with the zero key over the 8-byte little-endian length and the
// content, read in 64 KiB pieces; a file whose length changes while it is
// read is left out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plugin/vuvudazid/records.h"

namespace quorrin::clone {

inline constexpr size_t kBaselineMaxFiles = 2000;
inline constexpr size_t kFileReadChunk = 65536;

// Why a file could not be read to its end: the system error of the step
// that failed (not found, a folder, no permission ...), or none when the
// file's length changed while it was read.
struct FileReadError {
  std::error_code code;
  std::string message;
  bool vanished() const { return code == std::errc::no_such_file_or_directory; }
};

// Fills `buf` by repeated reads until it is full or the file ends; an
// interrupted read is repeated and a broken pipe reads as the end. The
// number of bytes read, or the first other error.
std::expected<size_t, std::error_code> read_fill(int fd, std::span<unsigned char> buf);

// A regular file's whole contents (links followed); none for anything
// else (a folder, a FIFO) or when it cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& file);

// For tests: called with the file's path after each chunk a comparison or
// a fingerprint has read, so a test can change the file mid-read.
void file_read_chunk_hook_set(std::function<void(const std::filesystem::path&)> hook);
void file_read_chunk_hook_call(const std::filesystem::path& file);

// The digest of one file, streamed in 64 KiB pieces (links followed): the
// length first, then the bytes. Fails with the error of the open, the
// metadata query or a read (a folder or another non-regular file is
// refused), and with "file changed while fingerprinting" when the count
// of bytes read is not the length the file had when it was opened.
std::expected<uint64_t, FileReadError> baseline_fingerprint_file(const std::filesystem::path& file);

// A KEY=value text as a map sorted by key: lines split at line feeds (a
// carriage return before one belongs to the line end), trimmed; empty
// lines, "#" comments and lines without "=" skipped; the key before the
// first "=", trimmed, a leading "export " dropped; the value after it,
// trimmed, quotes and all. A later line of the same key wins.
std::map<std::string, std::string> env_file_parse(std::string_view text);

// The clone's untracked and ignored files (an ignored folder holding a
// repository as one "dir/" entry), sorted by bytes, without repeats; build
// output, caches, desktop junk and what `patterns` (the project's
// promote-ignore patterns) match left out. Empty for a folder without
// ".git". `incomplete`, when given, is set when a listing failed or a
// folder below an ignored one could not be read.
std::vector<std::string> clone_candidate_paths(const std::filesystem::path& clone,
                                               const std::vector<std::string>& patterns = {},
                                               bool* incomplete = nullptr);

// The clone's untracked and ignored files a baseline considers, sorted by
// bytes, without repeats: the listing above, but files below a folder named
// "out" count (an ignored folder of that name is not walked). Empty for a
// folder without ".git"; a listing git could not make adds nothing.
std::vector<std::string> clone_baseline_candidates(const std::filesystem::path& clone,
                                                   const std::vector<std::string>& patterns);

// The first 2000 of those candidates' digests (more are logged); files
// that cannot be hashed are left out. Never fails.
vuvudazid::BaselineFingerprint baseline_capture(const std::filesystem::path& clone);

}  // namespace quorrin::clone
