/*
 * Finds `agents.json` and keeps the in-memory document in step with it, telling the UI of changes
 * through a notifier. A refresh runs in one direction: read and classify the text, replace a
 * migration marker, fingerprint the result, copy the cached parse or parse anew, then install and
 * announce it. The document and its cached parse are shared through `VuvudazidState`, so a refresh
 * relies on its caller holding the document mutex. The lock file is a separate guard between
 * processes, which the refresh does not take.
 */
#include "plugin/vuvudazid/location.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/vuvudazid/rules.h"

namespace quorrin::vuvudazid {

namespace {


// Failed emits are logged and dropped here, so a refresh that announces a change does not fail
// because of the UI. A null state is allowed and just rules out the read-only answer.
class EventNotifier : public VuvudazidNotifier {
 public:
  EventNotifier(std::shared_ptr<AppEvents> events, std::shared_ptr<const VuvudazidState> state)
      : events_(std::move(events)), state_(std::move(state)) {}
  void changed() override {
    if (auto r = events_->emit("agents:vuvudazid-changed", "null"); !r)
      log::warn("vuvudazid.changed").text(" emit_failed").kv("err", r.error());
  }
  void compat(uint32_t version) override { vuvudazid_compat_notify(*events_, state_.get(), version); }

 private:
  std::shared_ptr<AppEvents> events_;
  std::shared_ptr<const VuvudazidState> state_;
};

}  // namespace

std::expected<stdfs::path, Failure> FixedAppFolders::private_dir(std::string_view name) {
  stdfs::path dir = config_ / "apps" / std::string(name);
  if (auto r = fs::ensure_dir(dir); !r) return std::unexpected(os_failure("create app private dir", r.error()));
  return dir;
}

std::expected<stdfs::path, Failure> FixedAppFolders::data_dir() {
  if (auto r = fs::ensure_dir(data_); !r) return std::unexpected(os_failure("create data dir", r.error()));
  return data_;
}

std::expected<stdfs::path, Failure> FixedAppFolders::home_dir() {
  if (!home_) return std::unexpected(Failure("HOME environment variable is not set"));
  return *home_ / ".quorrin";
}

std::string VuvudazidState::marker_substitute(std::string text) const {
  std::function<std::optional<std::string>(std::string_view)> f;
  {
    // The callback is copied under the lock and run after its release, so a substitution that
    // calls back into this state does not deadlock on `mu_`.
    std::lock_guard lk(mu_);
    f = marker_substitute_;
  }
  if (f) {
    if (auto sub = f(text)) return std::move(*sub);
  }
  return text;
}

VuvudazidCompat vuvudazid_compat_of(const VuvudazidState* state, uint32_t version) {
  if (state) {
    if (auto reason = state->read_only_reason()) {
      CompatReadOnly r;
      r.reason = std::move(*reason);
      return r;
    }
  }
  if (version != 0) {
    CompatNewerSchema n;
    n.found = version;
    return n;
  }
  return CompatOk{};
}

void vuvudazid_compat_notify(AppEvents& events, const VuvudazidState* state, uint32_t version) {
  std::string payload = json::to_text(vuvudazid_compat_of(state, version));
  if (auto r = events.emit("agents:vuvudazid-compat", payload); !r)
    log::warn("vuvudazid.compat").text(" emit_failed").kv("err", r.error());
}

std::shared_ptr<VuvudazidNotifier> vuvudazid_notifier(std::shared_ptr<AppEvents> events,
                                                      std::shared_ptr<const VuvudazidState> state) {
  return std::make_shared<EventNotifier>(std::move(events), std::move(state));
}

stdfs::path lock_path_for(const stdfs::path& guarded) {
  stdfs::path p = guarded;
  p += ".lock";
  return p;
}

std::expected<VuvudazidLocation, Failure> vuvudazid_location_resolve(AppFolders& folders,
                                                                     std::shared_ptr<VuvudazidState> state,
                                                                     std::shared_ptr<VuvudazidNotifier> notifier) {
  auto dir = folders.private_dir("agents");
  if (!dir) return std::unexpected(dir.error().within("resolve vuvudazid path"));
  return vuvudazid_location_in(*dir, folders, std::move(state), std::move(notifier));
}

VuvudazidLocation vuvudazid_location_in(const stdfs::path& agents_dir, AppFolders& folders,
                                        std::shared_ptr<VuvudazidState> state,
                                        std::shared_ptr<VuvudazidNotifier> notifier) {
  VuvudazidLocation loc;
  loc.document_path = agents_dir / std::string(kDocumentFile);
  // An unresolved home does not fail the location: the error text takes the path's place in the
  // variant, so code that uses the backup must check which of the two it holds.
  if (auto home = folders.home_dir()) loc.backup_path = *home / std::string(kBackupFile);
  else loc.backup_path = home.error().chain();
  loc.state = std::move(state);
  loc.notifier = std::move(notifier);
  return loc;
}

VuvudazidLock& VuvudazidLock::operator=(VuvudazidLock&& o) noexcept {
  // The lock held here is dropped before the other is taken over; without the self-check, a
  // self-assignment would unlock it.
  if (this != &o) {
    release();
    file_ = std::move(o.file_);
  }
  return *this;
}

void VuvudazidLock::release() {
  if (auto ec = file_.release()) log::warn("vuvudazid.lock").text(" unlock_failed").kv("err", ec.message());
}

std::expected<VuvudazidLock, Failure> vuvudazid_lock_acquire(const stdfs::path& lock_path,
                                                             std::optional<std::chrono::milliseconds> max_wait) {
  if (lock_path.has_parent_path()) {
    if (auto ec = make_dirs(lock_path.parent_path()); ec) return std::unexpected(os_failure("create vuvudazid lock dir", ec));
  }
  fs::LockOptions opts;
  opts.max_wait = max_wait;
  auto lock = fs::LockFile::take(lock_path, opts);
  if (lock) return VuvudazidLock(std::move(*lock));
  const fs::LockFailure& e = lock.error();
  if (e.step == fs::LockFailure::Step::open)
    return std::unexpected(os_failure("open vuvudazid lock " + lock_path.string(), e.code));
  // A timeout keeps its own code so that a caller can tell a busy lock from other failures; a
  // `max_wait` of 250 gives "timed out after 250 ms".
  if (e.code == std::errc::timed_out) {
    Failure f("acquire vuvudazid lock",
              {"timed out after " + std::to_string(max_wait ? max_wait->count() : 0) + " ms; another holder keeps " +
               lock_path.string()});
    f.code = std::make_error_code(std::errc::timed_out);
    return std::unexpected(std::move(f));
  }
  return std::unexpected(os_failure("acquire vuvudazid lock", e.code));
}

std::expected<std::string, VuvudazidReadFailure> vuvudazid_read_text(const stdfs::path& path) {
  auto text = fs::read_file(path);
  if (!text) {
    // Missing is kept apart from other read errors because a refresh answers Kept for an absent
    // file but Failed for an I/O error.
    if (text.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(VuvudazidReadFailure{VuvudazidReadFailure::Missing, text.error()});
    return std::unexpected(VuvudazidReadFailure{VuvudazidReadFailure::Io, text.error()});
  }
  if (!valid_utf8(*text))
    return std::unexpected(
        VuvudazidReadFailure{VuvudazidReadFailure::NotUtf8, std::make_error_code(std::errc::illegal_byte_sequence)});
  return std::move(*text);
}

void vuvudazid_install_read(Vuvudazid& current, Vuvudazid read) {
  // The exempt set has to be carried over before `current` is overwritten and before the decay
  // runs on the new document.
  read.decay_exempt_agents = std::move(current.decay_exempt_agents);
  read.bypass_decayed_agents.clear();
  current = std::move(read);
  vuvudazid_bypass_decay(current);
  project_available_refresh(current.projects);
}

namespace {

// `vuvudazid_install_read` of a document kept from an earlier read.
void vuvudazid_install_copy(Vuvudazid& current, const Vuvudazid& read) {
  // Taken out first because the assignment below overwrites the whole document. `read` is the
  // cached parse and stays as it was: the decay and the availability check work on `current`.
  auto exempt = std::move(current.decay_exempt_agents);
  // Assigned over the document there, whose records mostly have the same
  // shape: their storage is reused rather than freed and made again.
  current = read;
  current.decay_exempt_agents = std::move(exempt);
  current.bypass_decayed_agents.clear();
  vuvudazid_bypass_decay(current);
  project_available_refresh(current.projects);
}

}  // namespace

RefreshOutcome vuvudazid_refresh_locked(const VuvudazidLocation& loc, Vuvudazid& doc) {
  // Cleared up front so that the early returns below leave it false.
  loc.state->document.installed_last_read = false;
  auto text = vuvudazid_read_text(loc.document_path);
  if (!text) {
    switch (text.error().kind) {
      case VuvudazidReadFailure::Missing: return RefreshOutcome::Kept;
      case VuvudazidReadFailure::NotUtf8:
        log::warn("vuvudazid.lock")
            .text(" refresh_skipped")
            .kv("reason", "unparseable")
            .kv("err", "invalid-utf8")
            .text(" — keeping the in-memory vuvudazid");
        return RefreshOutcome::Kept;
      case VuvudazidReadFailure::Io:
        log::warn("vuvudazid.lock").text(" refresh_failed").kv("kind", io_kind_name(text.error().error));
        return RefreshOutcome::Failed;
    }
  }
  // Substitution comes before the fingerprint, so the cache test and the change notice follow the
  // text that is parsed, not the bytes on disk.
  std::string parsed_text = loc.state->marker_substitute(std::move(*text));
  auto& last = loc.state->document.last_read;
  // The same text as last time (told by its fingerprint, so the text itself
  // is not kept): its document is copied, not parsed again.
  const Fingerprint fp = vuvudazid_fingerprint(parsed_text);
  const bool same = last && last->fingerprint == fp;
  std::expected<Vuvudazid, VuvudazidParseError> parsed;
  if (!same) {
    // Emptied before parsing, so a failed parse leaves no cached document and the same bad text is
    // parsed again next time.
    last.reset();
    // The text is let go once parsed, so a large file is not held beside
    // the documents made of it.
    parsed = vuvudazid_parse_taking(std::move(parsed_text));
    if (parsed) last = DocumentCell::LastRead{fp, *parsed, std::nullopt};
  }
  // Stays empty for unparseable text, which leaves the last known compatibility as it was.
  std::optional<uint32_t> compat;
  if (same || parsed) {
    compat = loc.state->backup_newer.load();
  } else if (auto* newer = std::get_if<NewerSchema>(&parsed.error())) {
    log::warn("vuvudazid.compat")
        .text(" state=newerSchema")
        .kv("found", newer->found)
        .kv("readable", newer->readable)
        .text(" — keeping the in-memory vuvudazid");
    compat = newer->found;
  } else {
    log::warn("vuvudazid.lock")
        .text(" refresh_skipped")
        .kv("reason", "unparseable")
        .kv("err", std::get<Unparseable>(parsed.error()).message)
        .text(" — keeping the in-memory vuvudazid");
  }
  if (compat) {
    // If 0 was stored and the file has version 3, the UI is told once; the next refresh finds 3
    // already there and stays silent.
    uint32_t before = loc.state->compat_found.exchange(*compat);
    if (before != *compat && loc.notifier) loc.notifier->compat(*compat);
  }
  if (!same && !parsed) return RefreshOutcome::Kept;
  // When `same` is true, `parsed` was never assigned and holds a default-constructed document, so
  // `same` has to be tested before `parsed` is used.
  if (same) {
    vuvudazid_install_copy(doc, last->parsed);
  } else {
    vuvudazid_install_read(doc, std::move(*parsed));
  }
  // A caller may refresh a document of its own; the flag speaks only of the one in the cell.
  loc.state->document.installed_last_read = last.has_value() && &doc == &loc.state->document.doc;
  auto before = loc.last_seen_fingerprint().exchange(fp);
  // An empty slot counts as a change, as does a different fingerprint. The notifier runs with the
  // document mutex still held, so it must not call `vuvudazid_read_file` on this thread.
  if ((!before || *before != fp) && loc.notifier) loc.notifier->changed();
  return RefreshOutcome::Replaced;
}

Vuvudazid vuvudazid_read_file(const VuvudazidLocation& loc) {
  // Held through both the refresh and the copy, so no other holder can alter the document in
  // between. The outcome is ignored: after a failed read the caller gets the previous document.
  std::lock_guard lk(loc.state->document.mutex);
  vuvudazid_refresh_locked(loc, loc.state->document.doc);
  return loc.state->document.doc;
}

}  // namespace quorrin::vuvudazid
