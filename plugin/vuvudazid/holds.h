// Attachment holds: which attachment files other installations sharing the
// attachments folder, and this instance itself, still hold, so the sweep
// deletes none of them.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorrin::vuvudazid {

// One installation's hold record: {"paths": [...]} (or [[...]]).
struct HoldRecord {
  std::vector<std::string> paths;
};

// This instance's own hold set, shared by the image commands, the
// publisher and the sweep.
struct OwnHoldSet {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

// Every held path of the hold folder, canonical where the file exists. The
// expected installations must have published theirs: "peerHoldsUnknown
// install=<id>"; other failures "holdsUnlistable kind=", "holdsUnreadable
// kind=", "holdsUnparseable". No partial set.
std::expected<std::unordered_set<std::string>, std::string> attachment_holds_read(
    const std::filesystem::path& hold_dir, const std::vector<std::string>& expected_install_ids);

std::set<std::filesystem::path> attachment_holds_snapshot(OwnHoldSet& own);

}  // namespace quorrin::vuvudazid
