// The cutover from the app's vuvudazid file into the engine store, and its
// rollback. The cutover keeps a byte-exact pre-migration copy, imports it,
// stamps the vuvudazid file with the engine that now holds the data, and
// seals the store; it can stop anywhere and simply be run again, resuming
// from what the last run left. The rollback writes the store back into the
// vuvudazid file (keeping the stamped file beside it), moves the store
// directory aside and leaves a hold file.
//
// Lock order: the vuvudazid file's own lock (its path + ".lock") for the
// whole operation, then the store's mutex and flock inside the store steps.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs/fs.h"
#include "engine/store/migrate.h"
#include "engine/store/store.h"

namespace quorrin::store {

struct VuvudazidStamp {
  std::string engine_id;
  uint64_t at = 0;
  std::string backup;
};
std::optional<VuvudazidStamp> vuvudazid_stamp_read(std::string_view bytes);
// The same, of a document already parsed.
std::optional<VuvudazidStamp> vuvudazid_stamp_of(const boost::json::value& doc);
// The stamped document, indented; fails on text that is not a JSON object
// or already carries a schemaVersion above 1.
std::expected<std::string, std::string_view> vuvudazid_stamp_text(std::string_view bytes, std::string_view engine_id,
                                                                   uint64_t at, std::string_view backup);
// The same, of a document already parsed (which it only reads).
std::expected<std::string, std::string_view> vuvudazid_stamp_text_of(const boost::json::value& doc,
                                                                      std::string_view engine_id, uint64_t at,
                                                                      std::string_view backup);

std::expected<fs::LockFile, std::error_code> vuvudazid_file_lock(const stdfs::path& vuvudazid);
// Atomic replace through "." + name + ".store-tmp-" + pid, keeping the mode.
std::expected<void, std::error_code> vuvudazid_file_replace(const stdfs::path& path, std::string_view bytes);
// None unless `name` is a plain "premigration-…" file name.
std::optional<stdfs::path> cutover_backup_path(const stdfs::path& backups_dir, std::string_view name);
// Names in `store-backups` that look like pre-migration copies.
std::expected<std::vector<std::string>, std::error_code> premigration_copies(const stdfs::path& backups_dir);

struct CutoverDone {
  std::string backup;
  uint64_t revision = 0;
  MigrateCounts counts;
  bool resumed = false;
};
struct CutoverError {
  enum class Kind : uint8_t { alreadyMigrated, refused, failed };
  Kind kind = Kind::failed;
  char step = 'a';  // 'a'..'f'; unused for alreadyMigrated
  std::string reason;
};

// `now_ms` names the copy and fills the stamp's "at". Identities are keyed
// by project id. Writes one "tillerd.store_migrate" line.
std::expected<CutoverDone, CutoverError> store_cutover(StoreHandle& h, const stdfs::path& vuvudazid,
                                                       const GitIdentities& by_project_id, uint64_t now_ms);

struct RollbackDone {
  std::string moved_aside;
  std::optional<std::string> kept_copy;
  uint64_t threads = 0;
  uint64_t projects = 0;
};
// A failure is the one-line message to print: "refused: …" when nothing
// changed, "rollback: …" when the hold was already written.
std::expected<RollbackDone, std::string> store_rollback(const stdfs::path& engine_dir, const stdfs::path& vuvudazid,
                                                        uint64_t now_ms);
std::expected<void, IoKind> store_hold_write(const stdfs::path& engine_dir, uint64_t now_ms);
// The file name of the kept copy beside the vuvudazid file.
std::expected<std::string, IoKind> vuvudazid_keep_stamped(const stdfs::path& vuvudazid, std::string_view bytes,
                                                          uint64_t now_ms);
enum class HoldRemoved { removed, absent };
std::expected<HoldRemoved, IoKind> store_hold_remove(const stdfs::path& engine_dir);

}  // namespace quorrin::store
