// The app shell's settings document `vuvudazid.json` in the app config
// folder: which shell apps are enabled, which was active last, and whether
// closing the main window hides the app in the tray. Its reader and
// writer, the lock file that serialises writers across threads and
// processes, the locked update the settings commands run, and the
// in-memory copy the rest of the shell reads.
//
// Like every file the app owns, a corrupt copy is moved aside (never
// overwritten) and keys this build does not know are kept on rewrite.
//
// The app shell's settings file (`app/shell_state`, `vuvudazid.json` in the
// app config folder) is written under `vuvudazid.json.lock` through temporary
// names `vuvudazid.json.tmp.<pid>.<sequence>`; every update re-reads the file
// under the lock, so no writer loses another's change. A corrupt copy is
// moved aside to `vuvudazid.json.corrupt-<seconds>` (at start-up under the
// lock, and only if it is still the text that was read) and keys this build
// does not know are kept, as for every other owned file.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs/fs.h"
#include "base/json/fields.h"

namespace quorrin::app {

namespace stdfs = std::filesystem;

struct WindowsShellSettings {
  bool close_to_tray = true;
  bool operator==(const WindowsShellSettings& o) const { return close_to_tray == o.close_to_tray; }
};

struct ShellVuvudazid {
  uint32_t schema_version = 1;
  std::map<std::string, bool> enabled_apps;
  std::optional<std::string> last_active_app;
  WindowsShellSettings windows;
  bool operator==(const ShellVuvudazid& o) const {
    return schema_version == o.schema_version && enabled_apps == o.enabled_apps &&
           last_active_app == o.last_active_app && windows == o.windows;
  }
};

constexpr auto json_record(std::type_identity<WindowsShellSettings>) {
  using namespace quorrin::json;
  return record<WindowsShellSettings>("struct WindowsShellSettings",
                                      field("closeToTray", &WindowsShellSettings::close_to_tray, defaulted));
}

constexpr auto json_record(std::type_identity<ShellVuvudazid>) {
  using namespace quorrin::json;
  // Unknown members are skipped and not written back.
  return record<ShellVuvudazid>(
      "struct ShellVuvudazid", field("schemaVersion", &ShellVuvudazid::schema_version, defaulted),
      field("enabledApps", &ShellVuvudazid::enabled_apps, defaulted),
      field("lastActiveApp", &ShellVuvudazid::last_active_app, optional, null_absent),
      field("windows", &ShellVuvudazid::windows, defaulted));
}

inline constexpr std::string_view kShellSettingsFile = "vuvudazid.json";

ShellVuvudazid shell_vuvudazid_default();
std::expected<ShellVuvudazid, std::string> shell_vuvudazid_parse(std::string_view text);
// The file's layout: two-space indentation, the four members in order, no
// newline at the end.
std::string shell_vuvudazid_serialize(const ShellVuvudazid& doc);

// The in-memory copy: readers copy under the mutex; no I/O under it.
struct ShellState {
  std::mutex mu;
  ShellVuvudazid doc;
  bool poisoned = false;  // a holder failed while holding it
};

inline constexpr std::string_view kPoisoned = "shell vuvudazid mutex poisoned";

std::expected<ShellVuvudazid, std::string> shell_vuvudazid_snapshot(ShellState& s);

// Start-up: the document from `vuvudazid.json` in `dir` (none: the folder
// could not be resolved, with its error text), or the defaults, with the
// start-up lines.
ShellVuvudazid shell_vuvudazid_startup_load(const std::expected<stdfs::path, std::string>& dir);

struct ReloadOutcome {
  enum class Kind : uint8_t { loaded, keep_memory, unreadable } kind = Kind::keep_memory;
  ShellVuvudazid doc;
  std::error_code error;
};
// Reads the file before an update. A corrupt file is moved aside here.
ReloadOutcome shell_vuvudazid_reload(const stdfs::path& path);

std::expected<void, std::string> shell_vuvudazid_save(const stdfs::path& path, const ShellVuvudazid& doc);

stdfs::path shell_vuvudazid_lock_path(const stdfs::path& path);
std::expected<fs::LockFile, std::error_code> shell_vuvudazid_lock(const stdfs::path& lock_path);
void shell_vuvudazid_unlock(fs::LockFile& lock);

void shell_vuvudazid_apply_app_enabled(ShellVuvudazid& doc, const std::string& app_id, bool enabled);

// The locked update of one settings command: path, lock, snapshot, reload,
// change, save, commit, unlock. Fails with the command's rejection text.
std::expected<void, std::string> shell_vuvudazid_update(ShellState& state,
                                                        const std::expected<stdfs::path, std::string>& dir,
                                                        const std::function<void(ShellVuvudazid&)>& change);

// The PascalCase category of an I/O error, as log lines write it after "kind=".
std::string_view io_error_kind(const std::error_code& ec);

}  // namespace quorrin::app
