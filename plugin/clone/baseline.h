// A clone's baseline: a digest of each of its untracked and ignored files,
// taken once the clone is ready for its agent, so that a later look can
// tell which of those files the agent made or changed. Digests are stored
// in agents.json and compared across runs, so they are computed the same
// way everywhere: SipHash-1-3, zero key, over the 8-byte little-endian
// length followed by the content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/vuvudazid/records.h"

namespace quorrin::clone {

inline constexpr size_t kBaselineMaxFiles = 2000;

// The digest of one file, read in 64 KiB pieces (links followed). Fails for
// a folder, a file that cannot be read, and one whose length changed while
// it was read ("file changed while fingerprinting").
std::expected<uint64_t, std::string> baseline_fingerprint_file(const std::filesystem::path& file);

// The clone's untracked and ignored files (an ignored folder holding a
// repository as one "dir/" entry), sorted by bytes, without repeats; build
// output, caches, desktop junk and what `patterns` (the project's
// promote-ignore patterns) match left out. Empty for a folder without
// ".git".
std::vector<std::string> clone_candidate_paths(const std::filesystem::path& clone,
                                               const std::vector<std::string>& patterns = {});

// The first 2000 candidates' digests (more are logged); files that cannot
// be hashed are left out. Never fails.
vuvudazid::BaselineFingerprint baseline_capture(const std::filesystem::path& clone);

}  // namespace quorrin::clone
