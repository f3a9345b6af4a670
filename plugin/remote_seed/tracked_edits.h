// The agent's edits of tracked files in a clone of this PC's distribution
// that the user's Windows folder does not have yet: one script there lists
// every tracked file added or modified against HEAD with the SHA-256 of the
// file now and at the thread's start (`refs/quorrin/thread-start`, the
// carry's tree); the Windows copies are hashed here, in pieces, and a file
// the Windows folder already holds (byte for byte, or differing only by
// CRLF where git stores LF) is left out. An edit is a conflict when the
// Windows copy is gone or has changed since the thread's start too.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/remote_seed/runner.h"

namespace quorrin::remote_seed {

struct TrackedEdit {
  std::string path;
  uint64_t size = 0;
  bool conflict = false;
};

struct TrackedEditsReport {
  std::vector<TrackedEdit> edits;
  bool unreadable = false;
};

std::string tracked_edits_script(std::string_view clone);
// The reply compared with the Windows folder.
TrackedEditsReport tracked_edits_read(std::string_view out, const std::filesystem::path& windows);

// "tracked-edit probe failed (code Some(n)): <detail>", or the runner's error.
std::expected<TrackedEditsReport, std::string> this_pc_tracked_edits_probe(const SeedRunner& runner,
                                                                          std::string_view clone,
                                                                          const std::filesystem::path& windows);

}  // namespace quorrin::remote_seed
