// Taking this PC's own Linux distribution away: the one removal routine the
// page's `distro_remove` and the uninstall cleanup share (the keeper task,
// the vuvudazid brought home from the engine store, the unregistration and
// the rehome's undo when that fails), and the uninstall teardown around it
// (the keeper, the engine stop, the distribution) with its summary line.
//
// The distribution's removal (`plugin/engines/distro_remove`):
// `distro_remove_run` is the one routine of the page's `distro_remove` and
// the uninstall cleanup: the confirmation, `distro_presence_check`, the
// marker or creation record (only the app's own distribution goes), the
// keeper task (none on this platform), the rehome hook, `wsl.exe
// --unregister`, and the rehome's undo when that fails ("unregisterFailed",
// or "unregisterFailedCatalogHome" when the undo fails too); the install
// folder and creation record go last. `distro_remove` then switches the store
// backend to the file (`store_backend_distro_removed`). `quorrin
// --uninstall-cleanup [--remove-distro]` runs `engine_uninstall` over
// `teardown_ops_this_pc`: the keeper, `engine_stop_wsl` (pkill of what runs
// from the flavour's engine folder, the keeper's hold script first, then the
// engine's "qr-eng-<port>" tmux sessions in the distribution), the removal,
// and the summary line; the exit code is 1 when a step failed. The wsl.exe
// stand-in's `--unregister` deletes the distribution's folder, or refuses
// while its root holds ".unregister-refused".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/engines/distro_commands.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/store/decide.h"

namespace quorrin::agents {

// ---- The distribution's Windows-side records

struct DistroContext {
  std::string distro;                 // always "Quorrin"
  std::filesystem::path install_root;  // LOCALAPPDATA, else the temporary folder
  std::string windows_user = "user";  // USERNAME when set and valid UTF-8
  bool override_ignored = false;      // QUORRIN_DEV_DISTRO set: noted, not honoured
  uint64_t free_mib = 0;              // on the install root's drive; 0 when unknown
  uint64_t now_ms = 0;                // when the context was built
  std::filesystem::path install_dir() const;     // <root>/quorrin/wsl/<name>
  std::filesystem::path creating_path() const;   // <root>/quorrin/wsl/<name>.creating
};
DistroContext distro_context_new();
// The free MiB PowerShell reports for the drive of `install_root`; 0 when
// it cannot tell.
uint64_t distro_free_mib(const std::filesystem::path& install_root);

// Removals running now, counted on `gate`.
uint64_t distro_removals_in_flight(keeper::RemovalGate& gate);

// Whether WSL lists `name`: --status first, then the quiet list.
store_backend::DistroPresence distro_presence_check(const WslCommandFactory& wsl, std::string_view name);

// ---- The removal

// What the rehome hook did: its error text, nothing to undo, or the kept
// stamped copy the undo puts back.
using RehomeHookResult = std::expected<std::optional<store_backend::RehomeKept>, std::string>;
using RehomeHook = std::function<RehomeHookResult(const std::string& distro)>;
// Puts a rehome back after a failed unregistration.
using RehomeUndo = std::function<std::expected<void, std::string>(const store_backend::RehomeKept&)>;

// The keeper scheduled task, as the removal and the teardown see it.
struct KeeperTaskOps {
  std::function<bool()> exists;
  std::function<std::optional<std::string>()> remove;  // none on success
};
// This app's keeper task, through the room's keeper records.
KeeperTaskOps keeper_task_ops_this_pc(std::shared_ptr<keeper::KeeperRecords> records);

struct DistroRemoveDeps {
  // The gate the removal counts on while it runs: the room's
  // (`EnginesState::removals`), which every start in the distribution asks.
  std::shared_ptr<keeper::RemovalGate> removals;
  WslCommandFactory wsl = distro_wsl_command;
  KeeperTaskOps keeper;
  RehomeUndo undo = store_backend::store_rehome_undo;
  // The marker text inside the distribution; none when there is none.
  std::function<std::optional<std::string>(const std::string& distro)> marker_read;
};

// The removed distribution's status ("absent"), or the failure's code:
// "confirmMismatch", "wslUnavailable", "foreignDistro", the hook's text,
// "unregisterFailed" or "unregisterFailedCatalogHome".
std::expected<transport::DistroStatus, std::string> distro_remove_run(const DistroRemoveDeps& deps,
                                                                     const DistroContext& ctx, std::string_view confirm,
                                                                     const RehomeHook& hook);

// The engine store file of flavour `f` inside the named distribution, read
// through its shell.
store_backend::StoreFileReader store_file_reader_in_distro(const deploy::Flavor& f);
// The hook that brings the vuvudazid home before the distribution goes:
// `unresolved` when the document's path is not known.
RehomeHook rehome_hook_for(std::expected<std::filesystem::path, std::string> vuvudazid_path,
                           store_backend::StoreFileReader reader);

// ---- The uninstall teardown

struct UninstallTarget {
  std::optional<std::string> distro;
  std::optional<std::filesystem::path> vuvudazid_path;
};
// From the app data folder (<roaming>/<identifier>), or none.
UninstallTarget uninstall_cleanup_paths(const std::optional<std::filesystem::path>& app_data_dir);

struct TeardownOps {
  std::function<bool(const UninstallTarget&)> keeper_query;
  std::function<std::optional<std::string>(const UninstallTarget&)> keeper_remove;
  std::function<bool(const UninstallTarget&)> distro_present;
  std::function<std::expected<bool, std::string>(const UninstallTarget&)> engine_stop;
  std::function<std::optional<std::string>(const UninstallTarget&)> distro_remove;
};

// The real operations for this build's flavour and engine ports.
TeardownOps teardown_ops_this_pc(const deploy::EnsureSettings& s);

// keeper 0 removed / 1 absent / 2 failed; engine 0 stopped / 1 notRunning /
// 2 failed; distro 0 kept / 1 removed / 2 failed.
struct UninstallTeardownResult {
  uint8_t keeper = 1, engine = 1, distro = 0;
  bool failed() const { return keeper == 2 || engine == 2 || distro == 2; }
};
UninstallTeardownResult engine_uninstall(const UninstallTarget& target, const TeardownOps& ops, bool remove_distro);
// Ends every process that runs from this flavour's engine folder in the
// distribution, its hold script first, and its tmux sessions: whether one
// was found.
std::expected<bool, std::string> engine_stop_wsl(const UninstallTarget& target, const deploy::EnsureSettings& s);
// The summary line without its duration.
std::string uninstall_cleanup_log(const UninstallTeardownResult& r);

}  // namespace quorrin::agents
