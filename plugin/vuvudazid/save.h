// Storing the document while the file is the backend, and loading it at
// start-up: the atomic write, the one-time copy of a legacy file, the backup
// `vuvudazid-backup.json`, the refusals over files this version cannot own,
// and the recovery of a missing or corrupt `agents.json` from its backup.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/fingerprint.h"
#include "plugin/vuvudazid/location.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::vuvudazid {

// The steps of replacing a file through a temporary one (base's atomic
// write): the bytes go to `tmp`, a name in the target's folder (created or
// truncated, never followed through a link, flushed to disk, with the
// target's mode or 0600 for a new file), which is then renamed over
// `target`; a temporary that could not be renamed is removed.
struct ReplaceFailure {
  enum Step : uint8_t { write_tmp, rename } step;
  std::error_code error;
};
std::expected<void, ReplaceFailure> replace_file_synced(const stdfs::path& target, const stdfs::path& tmp,
                                                        std::string_view bytes);

// Writes `bytes` to the target's name with ".tmp" appended, flushes it to
// disk, keeps the target's file mode and renames it over the target; then
// stores the bytes' fingerprint in `slot`. Fails with "vuvudazid path has no
// parent dir", "create vuvudazid dir", "write vuvudazid tmp" or "rename
// vuvudazid tmp into place" (the slot is then left alone).
std::expected<void, Failure> vuvudazid_write_atomic(const stdfs::path& target, std::string_view bytes,
                                                    FingerprintSlot& slot);
// The same for a document's file form, written in pieces as it is made.
std::expected<void, Failure> vuvudazid_write_atomic(const stdfs::path& target, const DocumentText& text,
                                                    FingerprintSlot& slot);

// Creates "agents.v<version>.json.bak" beside `document_path` with the legacy
// text, unless it exists already (kept as it is, which counts as success).
std::expected<void, Failure> vuvudazid_keep_legacy_copy(const stdfs::path& document_path, std::string_view text,
                                                        uint32_t version);

// Moves a file no document can be read from aside, so its bytes are never
// lost: to its name with ".corrupt-" and the seconds, never onto a file
// already there.
std::expected<void, Failure> vuvudazid_keep_unreadable(const stdfs::path& path);

// Stores the document: refuses "vuvudazidUnreadable" when `agents.json`
// cannot be read, "vuvudazidNewerSchema" when it or the backup is of a newer
// schema (recording the version in `compatFound`, telling the UI on change),
// "vuvudazidReadOnly" when either is at the readable-only version; keeps the
// legacy copy of a version-0 file; moves either file aside when no document
// can be read from it ("<name>.corrupt-<seconds>"; a failed move refuses
// the save, or skips the backup); writes the backup and then `agents.json`,
// so the backup is never behind what `agents.json` held.
// The caller holds the lock file and the document mutex.
std::expected<void, Failure> vuvudazid_save(const VuvudazidLocation& loc, const Vuvudazid& doc);

struct LoadedVuvudazid {
  Vuvudazid document;
  // The version found when the document came from a newer-schema file.
  std::optional<uint32_t> newer_schema;
};

// The start-up load. Never fails because of what the files hold: a missing,
// unreadable or corrupt `agents.json` falls back to the backup (written back
// as `agents.json` under the lock, unless another instance wrote a valid one
// meanwhile), and to the empty document when neither gives one. Those copies
// are the load's only writes: an agents.json newer than its backup leaves the
// backup as it is, for the next save to write. Without `rewrite_primary` the backup is
// only shown, and agents.json left for the store decision to settle. Fails
// only when the agents data folder cannot be resolved.
std::expected<LoadedVuvudazid, Failure> vuvudazid_file_load(AppFolders& folders,
                                                            std::shared_ptr<VuvudazidState> state,
                                                            std::shared_ptr<VuvudazidNotifier> notifier,
                                                            bool rewrite_primary = true);

}  // namespace quorrin::vuvudazid
