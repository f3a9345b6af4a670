// The one place the engine writes a Rere Doru journal: removing the
// tool-result clear entry that stops Muse from loading a session. The
// journal is replaced whole and atomically, after a byte-for-byte backup
// beside it; on every failure the journal is left exactly as it was.
#pragma once

#include <sys/types.h>

#include <boost/json/array.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace quorrin::muse {

// A journal larger than this is refused before it is read (exactly this is
// accepted); the repair holds the whole file in memory once.
inline constexpr uint64_t kRepairLimit = 536'870'912;
inline constexpr std::string_view kRepairTooLarge = "journal too large to repair";

// "<journal name>.vuvudazid-repair-<suffix>.bak" and
// "<journal name>.vuvudazid-repair.tmp", beside the journal.
std::filesystem::path repair_backup_path(const std::filesystem::path& journal, std::string_view suffix);
std::filesystem::path repair_temp_path(const std::filesystem::path& journal);

struct RepairRewritten {
  std::filesystem::path backup;
};
struct RepairUnchanged {};
struct RepairIoError {
  // The kind's name as the log shows it: "NotFound", "PermissionDenied",
  // "StorageFull", "WriteZero", "Other", ...
  std::string kind;
  std::string message;
};
using RepairResult = std::variant<RepairRewritten, RepairUnchanged, RepairIoError>;

// Removes every element of `cleared` that is an object whose "sequence" is
// the unsigned integer `sequence` and whose "call_id" is the string
// `call_id`; the rest keep their order. Returns how many went.
size_t muse_cleared_entry_remove(boost::json::array& cleared, uint64_t sequence, std::string_view call_id);

// How the repair reads the journal; tests put a failing reader here.
using RepairRead = std::function<ssize_t(int fd, char* buf, size_t n)>;

// Removes the one cleared entry (`sequence`, `call_id`) from the journal at
// `journal`: rewritten when exactly one entry in the whole journal matched,
// unchanged when none or more than one did (nothing is written then), else
// the I/O error of the step that failed. The backup suffix comes from the
// caller so that successive repairs keep separate backups; a backup name
// already taken is an error, never overwritten.
RepairResult muse_journal_repair_clear(const std::filesystem::path& journal, uint64_t sequence,
                                       std::string_view call_id, std::string_view backup_suffix,
                                       const RepairRead& read = {});

}  // namespace quorrin::muse
