/*
 * Loads, changes and saves the shell's settings document and keeps the file and the copy in
 * ShellState in step. Start-up load only reads: it returns the file's document or the defaults.
 * Later changes go through shell_vuvudazid_update, which holds the lock file while it copies
 * memory, re-reads the file, applies the change, saves and then commits to memory. The state mutex
 * is held just for the copy and the commit, so readers do not wait on disk work. A failure up to
 * and including the save leaves the memory copy as it was.
 */
#include "app/shell_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/os/os.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/text/utf8.h"
#include "kit/log.h"

namespace quorrin::app {

namespace {
// Process-wide: the temporary names it makes differ for every save of the process.
std::atomic<uint32_t> g_tmp_seq{0};

// Gives, for example, "create shell vuvudazid dir: Permission denied (os error 13)" for EACCES on
// Linux.
std::string with_cause(std::string_view context, const std::error_code& ec) {
  return std::string(context) + ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}
}  // namespace

// Comparing with std::errc goes by meaning, so EACCES and EPERM both give "PermissionDenied". A
// code not listed, such as EISDIR, is "Other".
std::string_view io_error_kind(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "NotFound";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return "PermissionDenied";
  if (ec == std::errc::illegal_byte_sequence || ec == std::errc::invalid_argument) return "InvalidData";
  return "Other";
}

ShellVuvudazid shell_vuvudazid_default() {
  ShellVuvudazid d;
  // Only a document made from defaults has this entry. Parsing "{}" leaves enabled_apps empty.
  d.enabled_apps["agents"] = true;
  return d;
}

std::expected<ShellVuvudazid, std::string> shell_vuvudazid_parse(std::string_view text) {
  auto r = json::from_text<ShellVuvudazid>(text);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

std::string shell_vuvudazid_serialize(const ShellVuvudazid& doc) { return json::to_pretty_text(json::to_value(doc)); }

std::expected<ShellVuvudazid, std::string> shell_vuvudazid_snapshot(ShellState& s) {
  std::lock_guard lk(s.mu);
  // The caller gets its own copy, or the poisoned text in place of a document that may be half
  // changed.
  if (s.poisoned) return std::unexpected(std::string(kPoisoned));
  return s.doc;
}

ShellVuvudazid shell_vuvudazid_startup_load(const std::expected<stdfs::path, std::string>& dir) {
  ShellVuvudazid doc = shell_vuvudazid_default();
  if (!dir) {
    kit::warn("shell.vuvudazid-path-failed").kv("err", dir.error());
    return doc;
  }
  auto path = *dir / kShellSettingsFile;
  auto text = fs::read_file(path);
  // A missing, unreadable or non-UTF-8 file leaves the defaults without a warning; only text that
  // fails to parse is reported.
  if (text && text::utf8_valid(*text)) {
    auto parsed = shell_vuvudazid_parse(*text);
    if (parsed) {
      // The file replaces the defaults as a whole. With {"enabledApps":{}} no app is enabled, not
      // even "agents".
      doc = std::move(*parsed);
    } else {
      // Left as it is: the next update replaces it.
      kit::warn("shell.vuvudazid-corrupt").kv("path", path.string()).text(" — using defaults");
    }
  }
  size_t enabled = 0;
  for (const auto& [k, v] : doc.enabled_apps) enabled += v ? 1 : 0;
  kit::info("shell.vuvudazid-load")
      .kv("apps", doc.enabled_apps.size())
      .kv("enabled", enabled)
      .kv("last_active", doc.last_active_app ? log::single_line(*doc.last_active_app) : std::string("-"));
  return doc;
}

ReloadOutcome shell_vuvudazid_reload(const stdfs::path& path) {
  auto text = fs::read_file(path);
  if (!text) {
    // No file yet is normal, and {} means keep_memory. Other read errors are passed on, so that
    // the update stops instead of replacing contents it could not see.
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    return {ReloadOutcome::Kind::unreadable, {}, text.error()};
  }
  if (!text::utf8_valid(*text)) return {};
  auto parsed = shell_vuvudazid_parse(*text);
  if (!parsed) {
    kit::warn("shell.vuvudazid-corrupt").kv("on", "write").text(" — keeping memory");
    return {};
  }
  return {ReloadOutcome::Kind::loaded, std::move(*parsed), {}};
}

std::expected<void, std::string> shell_vuvudazid_save(const stdfs::path& path, const ShellVuvudazid& doc) {
  auto parent = path.parent_path();
  // A bare file name such as "vuvudazid.json" has an empty parent and is refused.
  if (parent.empty()) return std::unexpected("shell vuvudazid path has no parent dir");
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return std::unexpected(with_cause("create shell vuvudazid dir", ec));
  std::string bytes = shell_vuvudazid_serialize(doc);
  // The temporary's name is the document's with ".tmp.<pid>.<n>", new for
  // every save of this process.
  const std::string tmp_name = path.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                               std::to_string(g_tmp_seq.fetch_add(1));
  // atomic_write reports the failing step through this local, and the switch turns it into the
  // error's context. With temp_exclusive, a leftover file of the same name fails the save instead
  // of being written into.
  fs::AtomicWriteStep step = fs::AtomicWriteStep::create;
  fs::AtomicWriteOptions opts;
  opts.temp_name = tmp_name;
  opts.temp_exclusive = true;
  opts.failed_step = &step;
  auto w = fs::atomic_write(path, bytes, opts);
  if (w) return {};
  std::string_view ctx;
  switch (step) {
    case fs::AtomicWriteStep::create: ctx = "create shell vuvudazid tmp"; break;
    case fs::AtomicWriteStep::mode: ctx = "keep shell vuvudazid mode"; break;
    case fs::AtomicWriteStep::write: ctx = "write shell vuvudazid tmp"; break;
    case fs::AtomicWriteStep::sync:
    case fs::AtomicWriteStep::check: ctx = "fsync shell vuvudazid tmp"; break;
    case fs::AtomicWriteStep::rename: ctx = "rename shell vuvudazid tmp into place"; break;
  }
  return std::unexpected(with_cause(ctx, w.error()));
}

// The lock is a file of its own because each save renames a new file over the document; a lock on
// the document would stay with the replaced one.
stdfs::path shell_vuvudazid_lock_path(const stdfs::path& path) { return path.string() + ".lock"; }

std::expected<fs::LockFile, std::error_code> shell_vuvudazid_lock(const stdfs::path& lock_path) {
  // The first update may come before the config folder exists, and the lock file is needed before
  // the save creates it.
  if (lock_path.has_parent_path()) {
    std::error_code ec;
    stdfs::create_directories(lock_path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  return fs::LockFile::acquire(lock_path, 0600);
}

void shell_vuvudazid_unlock(fs::LockFile& lock) {
  // Unlocked explicitly so that a failure can be logged; release() follows in either case.
  if (lock.held() && ::flock(lock.fd(), LOCK_UN) != 0)
    kit::warn("shell.lock").text(" unlock_failed").kv("kind", io_error_kind(os::errno_code()));
  lock.release();
}

void shell_vuvudazid_apply_app_enabled(ShellVuvudazid& doc, const std::string& app_id, bool enabled) {
  // An id not yet in the map is added, so disabling an unknown app records it as false.
  doc.enabled_apps[app_id] = enabled;
  // An empty last_active_app equals no id. With "agents" active, disabling "agents" clears it and
  // disabling "x" does not.
  if (!enabled && doc.last_active_app == app_id) doc.last_active_app.reset();
}

std::expected<void, std::string> shell_vuvudazid_update(ShellState& state,
                                                        const std::expected<stdfs::path, std::string>& dir,
                                                        const std::function<void(ShellVuvudazid&)>& change) {
  constexpr std::string_view kSaveFailed = "failed to save vuvudazid settings";
  if (!dir) {
    kit::error("shell.vuvudazid-save-failed").kv("err", dir.error());
    return std::unexpected(std::string(kSaveFailed));
  }
  auto path = *dir / kShellSettingsFile;
  auto lock = shell_vuvudazid_lock(shell_vuvudazid_lock_path(path));
  if (!lock) {
    kit::error("shell.lock").text(" acquire_failed").kv("kind", io_error_kind(lock.error()));
    return std::unexpected(std::string(kSaveFailed));
  }
  // Taken after the lock, so it includes what another thread of this process committed before
  // giving the lock up. From here on, each return has to unlock.
  auto snap = shell_vuvudazid_snapshot(state);
  if (!snap) {
    shell_vuvudazid_unlock(*lock);
    return std::unexpected(snap.error());
  }
  ShellVuvudazid base = std::move(*snap);
  auto re = shell_vuvudazid_reload(path);
  if (re.kind == ReloadOutcome::Kind::unreadable) {
    kit::warn("shell.lock").text(" refresh_failed").kv("kind", io_error_kind(re.error));
    shell_vuvudazid_unlock(*lock);
    return std::unexpected(std::string("vuvudazidUnreadable"));
  }
  if (re.kind == ReloadOutcome::Kind::loaded) {
    if (!(re.doc == base)) kit::info("shell.lock").text(" adopted_peer_change");
    // The file wins over memory. With keep_memory the base stays the snapshot, so a missing or
    // corrupt file is written anew from memory plus this change.
    base = std::move(re.doc);
  }
  ShellVuvudazid next = base;
  change(next);
  // Disk comes before memory: if the save fails, state.doc still holds the old document.
  if (auto s = shell_vuvudazid_save(path, next); !s) {
    kit::error("shell.vuvudazid-save-failed").kv("err", s.error());
    shell_vuvudazid_unlock(*lock);
    return std::unexpected(std::string(kSaveFailed));
  }
  {
    std::lock_guard lk(state.mu);
    // Checked again because the mutex was free since the snapshot.
    if (state.poisoned) {
      shell_vuvudazid_unlock(*lock);
      return std::unexpected(std::string(kPoisoned));
    }
    state.doc = next;
  }
  // Released after the commit, so the next writer's snapshot already has this change.
  shell_vuvudazid_unlock(*lock);
  return {};
}

}  // namespace quorrin::app
