// Where the vuvudazid lives: the facts gathered at start-up and again after
// engine events, the fixed decision table over them, the cutover into this
// PC's engine store (after a premigration copy), the revert of a stamped
// file from its newest usable backup, and the selection that installs a
// decision in the store slot.
//
//   inputs      cutover_inputs_read, vuvudazid_file_classify
//   table       cutover_decision_table: the first of 20 rules that applies
//   decide      store_cutover_decide: facts, table, decision line, action
//   select      store_backend_select: records and installs a decision
//   threads     store_cutover_thread ("store-cutover"),
//               engine_store_backend_decide ("store-select"),
//               store_redecide_spawn / store_redecide_thread
//
// `decide` and `backups`: where the vuvudazid lives. The plugin's start-up
// reads the cutover inputs (`cutover_inputs_read`: agents.json classified as
// none, plain, stamped or unreadable; the built-in readable-schema tag; the
// flavour; `store-hold.json` in this PC's engine folder, which the app finds
// through its distribution's home (`deploy::engine_dir_for_app`) and opens
// through `platform/wsl_distro`) and settles on the file at once when held,
// or when a release flavour's cutover is off; otherwise it puts a
// `StoreBackendSlot` in `AppState::store` in its deciding state and starts
// "store-cutover" (`store_cutover_thread`) or, for a development flavour,
// "store-select" (`engine_store_backend_decide`, the dev store: an unstamped
// import, then the engine backend). `StoreApp` (`EnginesState::store_app`) is the
// decision's view of the app: this PC's link's features and engine id, the
// distribution probe (`distro_ready_check` over the wsl.exe forms), the
// page's events and the document's reload. `store_cutover_decide` waits up to
// 20 s for the link, fetches the catalog, evaluates `cutover_decision_table`
// (20 rules, first match, a unit table in `decide_test`), logs "store.cutover
// decision=… reason=…" (a plain file the app's own reader refuses counts as
// unreadable there, and for the dev store's import), and acts: an
// unreadable file the cutover would
// have taken kept aside ("agents.json.corrupt-<s>", the page told), a
// premigration copy
// ("store-backups/premigration-<ms>.json", flushed, 0600) and the engine's
// own cutover (which stamps agents.json), a revert or rehome from the newest
// usable backup (also of a stamp whose store the app cannot read, then from
// the newest premigration copy as it is), or a result. `store_backend_select` installs each kind
// (stayFile, readOnly with the view of the newest usable catalog backup given
// to readers of a stamped file through
// `VuvudazidState::set_marker_substitute`, revert, useStore with a new or
// reused `EngineBackend`, its subscription and its mirror) and ends with
// "agents:vuvudazid-compat". `store_redecide_spawn` (the link's
// `store_redecide` on ready) and the watcher's `StoreBackend::redecide`
// ("store-stamp") run one decision again at a time.
//
// Backups: `store_backup_write_catalog` keeps the new catalog backup and the
// two newest others (the new one is never pruned, even when the clock went
// back); `vuvudazid_restore` writes agents.json under "agents.json.lock" with
// the document's own write (".tmp", flushed, mode kept) after keeping the
// replaced file as "agents.json.stamped-<ms>[-i]"; `store_restore_latest`
// takes the newest usable backup, else the stamped text without its stamp.
// `StoreMirror` writes the newest store document the backend reads as a
// catalog backup on "store-mirror", at most once per 5 s, and never what the
// newest catalog backup already holds; it never writes agents.json.
// `store_rehome`/`store_rehome_undo` are the hook of the distribution removal (`plugin/engines/distro_remove`): the store read
// through the distribution by a `StoreFileReader`
// (`store_file_reader_in_distro`: the flavour's engine folder from the
// distribution's HOME and XDG_DATA_HOME, then `cat` through its shell),
// exported, backed up and restored; the undo writes the kept stamped copy
// back.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/fs.h"
#include "plugin/store/engine_backend.h"
#include "plugin/store/slot.h"
#include "plugin/vuvudazid/fingerprint.h"

namespace quorrin::store_backend {

namespace stdfs = std::filesystem;

// ---- Inputs

enum class FileState : uint8_t { none, plain, stamped, unreadable };

struct VuvudazidFileFacts {
  FileState state = FileState::none;
  bool stamp_matches = true;  // meaningful only when stamped
  uint64_t stamp_at = 0;      // the stamp's "at", 0 when absent or not a whole number
  std::string stamp_engine = std::string();  // the stamp's engine id, when stamped
};

// Never fails: a read error is "unreadable". With `bytes`, the file's
// content is kept there when it was read whole (else it is reset).
VuvudazidFileFacts vuvudazid_file_classify(const stdfs::path& path, const std::optional<std::string>& expected,
                                           std::optional<std::string>* bytes = nullptr);
// The facts of content already read (one parse).
VuvudazidFileFacts vuvudazid_bytes_classify(std::string_view bytes, const std::optional<std::string>& expected);
// The same facts judged against another expected engine id.
VuvudazidFileFacts vuvudazid_facts_expecting(VuvudazidFileFacts f, const std::optional<std::string>& expected);

enum class EngineStoreSupport : uint8_t { unreachable, with_store, without_store };
enum class CatalogState : uint8_t { unavailable, fresh, unsealed, cutover, other };
enum class MigrateFailure : uint8_t { none, migrate_refused, cutover_failed };
enum class DistroPresence : uint8_t { unknown, present, absent };

std::string_view distro_presence_word(DistroPresence p);
// The catalog answer's "migratedFrom" read as a catalog state.
CatalogState catalog_state_of(const boost::json::value& migrated_from);

// The schema version this build reads, as a built-in tag.
inline constexpr std::string_view kReadableSchemaTag = "{ \"tag\": \"v0.6.0\", \"readableSchemaVersion\": 2 }\n";
uint64_t readable_schema_version(std::string_view tag = kReadableSchemaTag);

struct CutoverInputs {
  VuvudazidFileFacts vuvudazid_file;
  // What those facts were judged from, so that the decision that follows
  // judges the same content again without a second parse.
  std::optional<std::string> vuvudazid_bytes;
  uint64_t readable_schema_version = 1;
  bool dev_flavour = true;
  bool dev_data_dir = false;
  bool held = false;
  bool cutover_enabled() const { return dev_flavour ? dev_data_dir : readable_schema_version >= 2; }
};

// What the inputs are read from.
struct InputsSource {
  std::string flavour;
  std::optional<std::string> dev_data_dir;  // QUORRIN_DEV_DATA_DIR as set
  std::optional<stdfs::path> engine_dir;    // this PC's engine folder, when it resolves
  std::optional<stdfs::path> vuvudazid_path;
};
CutoverInputs cutover_inputs_read(const InputsSource& src);

// ---- The table

enum class CutoverAction : uint8_t { stay_file, read_only, use_store, cutover, revert, rehome };

struct DecisionFacts {
  bool held = false;
  bool cutover_enabled = false;
  MigrateFailure migrate_failure = MigrateFailure::none;
  VuvudazidFileFacts file;
  DistroPresence presence = DistroPresence::unknown;
  std::optional<uint64_t> distro_created_at;
  EngineStoreSupport support = EngineStoreSupport::unreachable;
  CatalogState catalog = CatalogState::unavailable;
};

struct TableRow {
  CutoverAction action;
  std::string_view decision, reason;
  int rule;
};
TableRow cutover_decision_table(const DecisionFacts& f);

// ---- Decisions

struct CutoverDecision {
  enum class Kind : uint8_t { use_store, stay_file, read_only, revert } kind = Kind::stay_file;
  // useStore: "useStore", "cutover" or "alreadyMigrated"; else the reason.
  std::string reason;
  bool operator==(const CutoverDecision&) const = default;
};

// ---- Backups beside agents.json

struct BackupEntry {
  uint64_t number = 0;
  bool catalog = false;  // else a premigration copy
  std::string name;
};
// "catalog-<n>.json" or "premigration-<n>.json", <n> decimal (one leading
// "+" allowed) fitting 64 bits; none for every other name.
std::optional<BackupEntry> store_backup_entry_parse(std::string_view name);
// Every backup in `dir`, newest first (a catalog backup before a
// premigration copy of the same number); a missing folder gives none.
std::vector<BackupEntry> store_backups_list(const stdfs::path& dir);
stdfs::path store_backups_dir(const stdfs::path& vuvudazid_path);

// The premigration copy of `bytes` in the backups folder; its name.
std::expected<std::string, fs::IoKind> premigration_copy(const stdfs::path& vuvudazid_path, std::string_view bytes,
                                                        uint64_t now_ms);
// Writes "catalog-<now>.json" (flushed, 0600) and keeps three catalog
// backups: the new one, never deleted, and the two newest others.
std::expected<std::string, fs::IoKind> store_backup_write_catalog(const stdfs::path& vuvudazid_path,
                                                                 std::string_view bytes, uint64_t now_ms);
// Where `vuvudazid_restore` writes the app's backup; none writes no backup.
// The running app sets it once its folders are known.
void restore_backup_path_set(std::optional<stdfs::path> backup);
// Whether the app's backup is from before the cutover of this agents.json:
// a premigration copy lies beside it and the backup is missing or holds a
// premigration copy's bytes (no save on the file since). Then a damaged
// agents.json's newest data is in the engine's store, not in that backup.
bool backup_predates_cutover(const stdfs::path& vuvudazid_path, const std::optional<stdfs::path>& backup);
// Not stamped, UTF-8, and a vuvudazid document.
bool store_backup_usable(std::string_view bytes);
// (projects, threads) of a document's text; (0, 0) for text that is not JSON.
std::pair<uint64_t, uint64_t> vuvudazid_count_threads(std::string_view bytes);
// The store document in the vuvudazid file's layout.
std::expected<std::string, std::string> store_export_bytes(const store::StoreDoc& doc);

struct RestoreOutcome {
  std::string source;  // "engine", "catalog", "premigration" or "stamp"
  std::string backup;  // the backup's name, empty for engine and stamp
  std::string kept;    // the replaced file's kept name, empty when there was none
  uint64_t projects = 0, threads = 0;
};
// Writes `content` as agents.json under the document's lock (the document's
// own write: ".tmp", flushed, the mode kept), after keeping the file it
// replaces as "agents.json.stamped-<now>[-i]". The app's backup (see
// `restore_backup_path_set`) is written first, so a damaged agents.json is
// never restored from a backup older than the restore.
std::expected<RestoreOutcome, std::string> vuvudazid_restore(const stdfs::path& vuvudazid_path, std::string_view content,
                                                             std::string source, std::string backup, uint64_t now_ms);
// The newest usable backup, else the stamped file without its stamp, over
// a stamped agents.json; none when the file is not stamped.
std::expected<std::optional<RestoreOutcome>, std::string> store_restore_latest(const stdfs::path& vuvudazid_path,
                                                                              uint64_t now_ms);

// ---- Rehome: the store brought home into agents.json before the
// distribution that holds it goes, and its undo when it stays.

struct RehomeKept {
  stdfs::path vuvudazid_path;
  std::string kept;
};
// Reads the engine's store file in the named distribution: its text, or an
// error text.
using StoreFileReader = std::function<std::expected<std::string, std::string>(const std::string& distro)>;
// Failed (the error text), nothing to undo (none), or what the undo needs.
std::expected<std::optional<RehomeKept>, std::string> store_rehome(const stdfs::path& vuvudazid_path,
                                                                  const std::string& distro,
                                                                  const StoreFileReader& read_store,
                                                                  uint64_t now_ms);
std::expected<void, std::string> store_rehome_undo(const RehomeKept& kept);
// The first line of an error text that is not blank, trimmed; "-" when none.
std::string first_error_line(std::string_view text);

// ---- The mirror: the newest store document as a catalog backup, at most
// once per pause, written on a "store-mirror" thread.

class StoreMirror : public std::enable_shared_from_this<StoreMirror> {
 public:
  StoreMirror(stdfs::path vuvudazid_path, std::chrono::milliseconds pause = std::chrono::seconds(5));
  void schedule(const store::StoreDoc& doc);
  // Starts a named thread; the default is a detached std::thread.
  std::function<bool(const std::string&, std::function<void()>)> spawn;
  std::function<uint64_t()> now_ms;

 private:
  void run(std::chrono::milliseconds delay);
  // Whether the newest catalog backup holds exactly `bytes`.
  bool newest_catalog_holds(std::string_view bytes) const;
  stdfs::path path_;
  std::chrono::milliseconds pause_;
  std::mutex mu_;
  std::optional<uint64_t> last_revision_;
  std::optional<store::StoreDoc> pending_;
  std::optional<std::chrono::steady_clock::time_point> last_run_;
  bool running_ = false;
};

// ---- The app as the decision sees it

struct CutoverTimings {
  std::chrono::milliseconds engine_wait{20000};
  std::chrono::milliseconds engine_poll{50};
};

struct StoreApp : std::enable_shared_from_this<StoreApp> {
  std::shared_ptr<StoreBackendSlot> slot;
  std::shared_ptr<vuvudazid::VuvudazidState> state;
  std::optional<stdfs::path> vuvudazid_path;  // none: the agents folder cannot be formed
  std::optional<stdfs::path> backup_path;     // the app's "vuvudazid-backup.json"; none: HOME unknown
  InputsSource inputs;
  // This PC's engine link: its feature list while it is ready, else none.
  std::function<std::optional<std::vector<std::string>>()> link_features;
  // The engine id this PC's link reports while ready.
  std::function<std::optional<std::string>()> link_engine_id;
  // The distribution probe and its creation time (ms since 1970).
  std::function<DistroPresence()> distro_presence;
  std::function<std::optional<uint64_t>()> distro_created_at;
  // A fresh client of this PC's engine store; none: there is none to ask.
  std::function<std::shared_ptr<EngineStoreBackend>()> engine_store;
  // agents.json as the engine sees it.
  std::function<std::string(const stdfs::path&)> engine_path = [](const stdfs::path& p) { return p.string(); };
  // The page's events, and the reload of the document from the file.
  std::function<void(std::string_view name, std::string payload)> emit;
  std::function<void()> reload;
  // Starts a named thread; false when it could not be created.
  std::function<bool(const std::string&, std::function<void()>)> spawn;
  std::function<uint64_t()> now_ms;
  CutoverTimings timings;
  SubscriptionTimings subscription;
  std::chrono::milliseconds mirror_pause{5000};

  // The last installed decision.
  std::mutex decision_mu;
  std::optional<CutoverDecision> last_decision;
  // One repeated decision at a time.
  std::atomic<bool> redeciding{false};
  // agents.json's fingerprint as the last decision read it.
  std::mutex fingerprint_mu;
  std::optional<vuvudazid::Fingerprint> decision_fingerprint;
  // The read-only view: the newest usable catalog backup's text, shown in
  // place of a stamped agents.json.
  std::mutex view_mu;
  std::optional<std::string> view_text;
};

// The facts a decision gathers, then the table, the decision line and the
// action.
CutoverDecision store_cutover_decide(StoreApp& app, const CutoverInputs& inputs);
// Installs `decision` in the slot.
void store_backend_select(StoreApp& app, const CutoverDecision& decision, bool stamp_moved);
// "agents:vuvudazid-compat" with the current state.
void vuvudazid_compat_publish(StoreApp& app);

// The development import's one line, and the counts it shows: those the
// store's "migratedFrom" record carries.
std::optional<store::MigrateCounts> store_migrate_counts_take(store::StoreDoc doc);
void store_migrate_import_report(std::chrono::steady_clock::time_point start, std::string_view outcome,
                                 std::string_view reason, const std::optional<store::MigrateCounts>& counts);

// The thread bodies.
void store_cutover_thread(std::shared_ptr<StoreApp> app, CutoverInputs inputs);
void engine_store_backend_decide(std::shared_ptr<StoreApp> app, bool dev_flavour, bool held);
// After an engine became ready or was replaced: at most one redecide.
void store_redecide_spawn(std::shared_ptr<StoreApp> app);
bool store_redecide_thread(std::shared_ptr<StoreApp> app, const std::string& name,
                           std::function<void(StoreApp&, const CutoverDecision&)> on_decision);
void store_rehome_apply(StoreApp& app, const CutoverDecision& decision);
// This PC's distribution was removed (or its removal failed after the data
// came home): the file serves the vuvudazid from now on.
void store_backend_distro_removed(StoreApp& app);
// Points the slot's watcher answers and its redecide at `app`.
void store_app_attach(const std::shared_ptr<StoreApp>& app);

}  // namespace quorrin::store_backend
