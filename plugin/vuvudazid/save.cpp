/*
 * Saves the document to its main file and a backup, and loads it back with the backup as fallback.
 * A save reads and judges both files before it changes either, and refuses when one is at or above
 * the readable version. It then keeps a copy of a version-0 file, moves unreadable files aside and
 * replaces the main file before the backup. Both writes go through one atomic path that records
 * the fingerprint of the bytes written, which later saves use to skip a parse. A load that
 * recovers from the backup may call the save itself, under the file lock.
 */
#include "plugin/vuvudazid/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/os/os.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/rules.h"

namespace quorrin::vuvudazid {

namespace {

std::error_code last_error() { return os::errno_code(); }

// A signal can interrupt open before it finishes, which shows as EINTR and is no real failure, so
// the call is repeated until it succeeds or fails for another reason.
int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes and flushes a whole new file; the file is left behind on failure.
std::expected<void, std::error_code> write_synced(const stdfs::path& path, std::string_view bytes, int flags,
                                                  mode_t mode) {
  int fd = open_retry(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code ec;
  // The mode given to open is reduced by the process umask and ignored for an existing file;
  // fchmod sets it exactly.
  if (::fchmod(fd, mode) != 0) ec = last_error();
  if (!ec) {
    if (auto w = fs::write_all(fd, bytes); !w) ec = w.error();
  }
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  // The descriptor is closed on every path, but a close error is reported only when no earlier
  // step failed, so the caller sees the first cause.
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) return std::unexpected(ec);
  return {};
}

// Folds every read failure into "no text", which is enough for the load. The save calls
// vuvudazid_read_text directly because it has to tell an I/O error from text that is not UTF-8.
std::optional<std::string> read_optional(const stdfs::path& path) {
  auto t = vuvudazid_read_text(path);
  if (!t) return std::nullopt;
  return std::move(*t);
}

std::expected<void, Failure> refuse_newer(const VuvudazidLocation& loc, uint32_t found) {
  log::warn("vuvudazid.compat")
      .text(" save_refused")
      .kv("found", found)
      .kv("readable", VUVUDAZID_READABLE_SCHEMA_VERSION);
  // The exchange stores the version and returns the previous one in a single step, so the notifier
  // is called only on a change. With 7 already stored, another refusal over version 7 is logged
  // and returned but not announced again.
  uint32_t before = loc.state->compat_found.exchange(found);
  if (before != found && loc.notifier) loc.notifier->compat(found);
  return std::unexpected(Failure("vuvudazidNewerSchema"));
}

std::expected<void, Failure> vuvudazid_readonly_refusal(int64_t found) {
  log::warn("vuvudazid.compat").text(" save_refused").kv("found", found).kv("reason", "readOnly");
  return std::unexpected(Failure("vuvudazidReadOnly"));
}

const stdfs::path* backup_of(const VuvudazidLocation& loc) { return std::get_if<stdfs::path>(&loc.backup_path); }

// Whether a text on disk holds no document this version reads: no JSON
// object with a schema version, or records that do not decode. The text
// this process last read or wrote is known to be good without a parse.
bool unreadable_text(const VuvudazidLocation& loc, const std::string& text) {
  if (!vuvudazid_probe_schema(text)) return true;
  if (auto seen = loc.last_seen_fingerprint().get(); seen && *seen == vuvudazid_fingerprint(text)) return false;
  auto r = vuvudazid_parse(loc.state->marker_substitute(text));
  // A parse that fails for another reason, such as a newer schema, does not make the text
  // unreadable; only Unparseable does.
  return !r && std::holds_alternative<Unparseable>(r.error());
}

}  // namespace

std::expected<void, Failure> vuvudazid_keep_unreadable(const stdfs::path& path) {
  auto to = fs::quarantine(path, ".corrupt-" + std::to_string(now_seconds()));
  if (!to) {
    log::warn("vuvudazid.quarantine").kv("outcome", "failed").kv("path", path.string()).kv("err", to.error().message());
    return std::unexpected(os_failure("move unreadable vuvudazid aside", to.error()));
  }
  log::warn("vuvudazid.quarantined").kv("path", path.string()).kv("to", to->string());
  return {};
}

namespace {

std::expected<void, ReplaceFailure> replace_file_streamed(
    const stdfs::path& target, const stdfs::path& tmp,
    const std::function<std::expected<void, std::error_code>(const fs::AtomicWriteChunk&)>& produce) {
  // A new file is the user's alone; a replaced one keeps its mode.
  const std::string temp_name = tmp.filename().string();
  // The atomic write reports the failing step through this variable. It starts at `write`, and any
  // step other than `rename` is passed on as write_tmp.
  fs::AtomicWriteStep step = fs::AtomicWriteStep::write;
  fs::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.temp_name = temp_name;
  opts.failed_step = &step;
  if (auto w = fs::atomic_write_stream(target, produce, opts); !w)
    return std::unexpected(ReplaceFailure{
        step == fs::AtomicWriteStep::rename ? ReplaceFailure::rename : ReplaceFailure::write_tmp, w.error()});
  return {};
}

// The document's atomic write, its bytes made by `produce`, which gives
// their fingerprint.
std::expected<void, Failure> write_atomic_with(
    const stdfs::path& target, FingerprintSlot& slot,
    const std::function<std::expected<Fingerprint, std::error_code>(const fs::AtomicWriteChunk&)>& produce) {
  if (!target.has_parent_path()) return std::unexpected(Failure("vuvudazid path has no parent dir"));
  if (auto ec = make_dirs(target.parent_path()); ec) return std::unexpected(os_failure("create vuvudazid dir", ec));
  stdfs::path tmp = target;
  tmp += ".tmp";
  // Filled by the lambda once `produce` has delivered all its bytes, since the fingerprint of a
  // streamed document is known only at the end.
  Fingerprint fp;
  auto w = replace_file_streamed(target, tmp, [&](const fs::AtomicWriteChunk& chunk) -> std::expected<void, std::error_code> {
    auto f = produce(chunk);
    if (!f) return std::unexpected(f.error());
    fp = *f;
    return {};
  });
  if (!w)
    return std::unexpected(os_failure(
        w.error().step == ReplaceFailure::write_tmp ? "write vuvudazid tmp" : "rename vuvudazid tmp into place",
        w.error().error));
  // Reached only after the whole replacement succeeded. Setting the slot earlier would let a
  // failed write vouch for text that is not on disk.
  slot.set(fp);
  return {};
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file_synced(const stdfs::path& target, const stdfs::path& tmp,
                                                        std::string_view bytes) {
  return replace_file_streamed(target, tmp, [&](const fs::AtomicWriteChunk& chunk) { return chunk(bytes); });
}

std::expected<void, Failure> vuvudazid_write_atomic(const stdfs::path& target, std::string_view bytes,
                                                    FingerprintSlot& slot) {
  return write_atomic_with(target, slot, [&](const fs::AtomicWriteChunk& chunk) -> std::expected<Fingerprint, std::error_code> {
    if (auto w = chunk(bytes); !w) return std::unexpected(w.error());
    return vuvudazid_fingerprint(bytes);
  });
}

std::expected<void, Failure> vuvudazid_write_atomic(const stdfs::path& target, const DocumentText& text,
                                                    FingerprintSlot& slot) {
  return write_atomic_with(target, slot, [&](const fs::AtomicWriteChunk& chunk) { return text.write(chunk); });
}

std::expected<void, Failure> vuvudazid_keep_legacy_copy(const stdfs::path& document_path, std::string_view text,
                                                        uint32_t version) {
  // Without a parent folder there is nowhere to put the copy, and this counts as success; the
  // later write_atomic_with call rejects such a path itself.
  if (!document_path.has_parent_path()) return {};
  std::string name = "agents.v" + std::to_string(version) + ".json.bak";
  stdfs::path copy = document_path.parent_path() / name;
  // O_EXCL makes creation fail if the name is taken, so the first copy kept is never overwritten
  // by a later save.
  auto w = write_synced(copy, text, O_CREAT | O_EXCL, 0600);
  if (!w) {
    if (w.error() == std::errc::file_exists) return {};
    // Removes a partly written copy. Left in place, it would hit the file_exists case on the next
    // save and pass for a complete one.
    if (stdfs::exists(copy)) ::unlink(copy.c_str());
    return std::unexpected(Failure(w.error().message()));
  }
  log::info("vuvudazid.compat")
      .text(" migrated")
      .kv("from", version)
      .kv("to", VUVUDAZID_SCHEMA_VERSION)
      .kv("backup", valid_utf8(name) ? name : std::string("agents.v0.json.bak"));
  return {};
}

std::expected<void, Failure> vuvudazid_save(const VuvudazidLocation& loc, const Vuvudazid& doc) {
  const stdfs::path* backup = backup_of(loc);
  constexpr int64_t readable = VUVUDAZID_READABLE_SCHEMA_VERSION;
  // What the save needs of a file on disk, read and judged on its own and
  // let go before the next is read, so a large document is never held
  // beside two texts. `version` is -1 for a missing, unparseable or
  // non-UTF-8 file, written over (once moved aside, below); `unreadable`
  // counts only for a file below the readable version (any other refuses).
  struct Judged {
    int64_t version = -1;
    bool unreadable = false;
    std::optional<std::string> legacy_text;  // a version-0 file's, for its copy
  };
  auto judge = [&](std::expected<std::string, VuvudazidReadFailure> t) {
    Judged j;
    if (!t) {
      // Text that is not UTF-8 is marked to be moved aside. Other read failures leave the flag
      // false, so a missing file does not trigger a move.
      j.unreadable = t.error().kind == VuvudazidReadFailure::NotUtf8;
      return j;
    }
    auto v = vuvudazid_probe_schema(*t);
    // Widened to int64_t so that -1 can stand beside every uint32_t version. Text with no schema
    // version gets -1 here and is then marked unreadable below, so it is moved aside before the
    // new file is written.
    j.version = v ? static_cast<int64_t>(*v) : -1;
    if (j.version < readable) j.unreadable = unreadable_text(loc, *t);
    // Moves the text out, so this has to stay after the last use of *t.
    if (j.version == 0) j.legacy_text = std::move(*t);
    return j;
  };
  auto disk_read = vuvudazid_read_text(loc.document_path);
  // An I/O error says nothing about what the file holds, so the save stops here instead of
  // treating it as missing and replacing it.
  if (!disk_read && disk_read.error().kind == VuvudazidReadFailure::Io) {
    log::warn("vuvudazid.save").text(" refused").kv("reason", "unreadable").kv("kind", io_kind_name(disk_read.error().error));
    return std::unexpected(Failure("vuvudazidUnreadable"));
  }
  Judged disk = judge(std::move(disk_read));
  Judged bak;
  if (backup) bak = judge(vuvudazid_read_text(*backup));
  // Stored before the refusals, so it is up to date even when the save is turned down. Zero clears
  // a version recorded by an earlier save.
  loc.state->backup_newer.store(bak.version > readable ? static_cast<uint32_t>(bak.version) : 0);
  if (disk.version > readable) return refuse_newer(loc, static_cast<uint32_t>(disk.version));
  if (bak.version > readable) return refuse_newer(loc, static_cast<uint32_t>(bak.version));
  // Past this point both versions are below the readable one, which is the only range the save
  // writes over.
  if (disk.version == readable || bak.version == readable) return vuvudazid_readonly_refusal(readable);

  if (disk.version == 0) {
    // The copy must exist before the main file is replaced; if it cannot be made, the save ends
    // with the old file still in place.
    if (auto r = vuvudazid_keep_legacy_copy(loc.document_path, *disk.legacy_text, 0); !r) return r;
    disk.legacy_text.reset();
  }
  const bool disk_unreadable = disk.unreadable;
  const bool backup_unreadable = backup && bak.unreadable;
  // Built before any file is moved aside, so a document that cannot be turned into text does not
  // leave the main file's name empty.
  auto bytes = DocumentText::of(doc);
  if (!bytes) return std::unexpected(bytes.error());
  if (disk_unreadable) {
    if (auto k = vuvudazid_keep_unreadable(loc.document_path); !k) return k;
  }
  // A backup that could not be moved aside is not written over (the failure
  // is logged); the document itself is still saved.
  const bool backup_free = !backup_unreadable || vuvudazid_keep_unreadable(*backup).has_value();
  // agents.json first: a save cut off between the two writes keeps the
  // last save there, and a failed write leaves the backup as it was.
  if (auto w = vuvudazid_write_atomic(loc.document_path, *bytes, loc.last_seen_fingerprint()); !w) return w;
  if (!backup) {
    // Without a path, the variant holds a string instead, which is logged here. The document is
    // already saved, so the result is still success.
    log::warn("cannot resolve vuvudazid backup path: " + std::get<std::string>(loc.backup_path));
  } else if (backup_free) {
    if (auto w = vuvudazid_write_atomic(*backup, *bytes, loc.last_seen_fingerprint()); !w)
      log::warn("failed to write vuvudazid backup: " + w.error().chain());
  }
  return {};
}

namespace {

// A parsed text as the load takes it: a document, a newer schema (with its
// document when it decoded) or nothing.
struct Taken {
  bool parsed = false;
  std::optional<Vuvudazid> document;
  std::optional<uint32_t> newer;
};

// Sorts a parse into three outcomes: a readable document, a newer schema with its version and
// perhaps a document, or `parsed` false for everything else.
Taken take(std::string_view text) {
  auto r = vuvudazid_parse(text);
  if (r) return {true, std::move(*r), std::nullopt};
  if (auto* n = std::get_if<NewerSchema>(&r.error())) return {true, std::move(n->document), n->found};
  return {};
}

LoadedVuvudazid recover(const VuvudazidLocation& loc, std::string_view backup_text, bool rewrite) {
  Taken b = take(backup_text);
  if (!b.parsed) return {vuvudazid_empty(), std::nullopt};
  // A newer backup is not used as the document even if it decoded; the caller gets an empty
  // document and the version found.
  if (b.newer) return {vuvudazid_empty(), b.newer};
  Vuvudazid d = std::move(*b.document);
  log::warn("primary vuvudazid at " + loc.document_path.string() + " missing/unreadable; recovered " +
            std::to_string(d.projects.size()) + " project(s) from backup — rewriting primary");
  if (!rewrite) return {std::move(d), std::nullopt};
  auto lock = vuvudazid_lock_acquire(lock_path_for(loc.document_path));
  if (!lock) {
    log::warn("vuvudazid.recover")
        .kv("skipped", "no_lock")
        .kv("kind", lock.error().code ? io_kind_name(lock.error().code) : std::string_view("unknown"));
    return {std::move(d), std::nullopt};
  }
  // The primary was first read without the lock, so another process may have written it since.
  // Reading it again under the lock keeps the older backup from replacing that newer document.
  if (auto again = vuvudazid_read_text(loc.document_path)) {
    Taken p = take(*again);
    if (p.parsed) {
      log::info("vuvudazid.recover").kv("skipped", "peer_newer");
      return {p.document ? std::move(*p.document) : vuvudazid_empty(), p.newer};
    }
  }
  // A failed rewrite is only logged, because the recovered document is already in memory and can
  // still be returned.
  if (auto saved = vuvudazid_save(loc, d); !saved)
    log::warn("failed to rewrite primary vuvudazid after recovery: " + saved.error().chain());
  return {std::move(d), std::nullopt};
}

}  // namespace

std::expected<LoadedVuvudazid, Failure> vuvudazid_file_load(AppFolders& folders,
                                                            std::shared_ptr<VuvudazidState> state,
                                                            std::shared_ptr<VuvudazidNotifier> notifier,
                                                            bool rewrite_primary) {
  auto dir = folders.private_dir("agents");
  if (!dir) return std::unexpected(dir.error());
  VuvudazidLocation loc = vuvudazid_location_in(*dir, folders, std::move(state), std::move(notifier));

  std::optional<std::string> primary = read_optional(loc.document_path);
  std::optional<std::string> backup;
  if (const auto* b = backup_of(loc)) backup = read_optional(*b);

  LoadedVuvudazid out{vuvudazid_empty(), std::nullopt};
  Taken p = primary ? take(*primary) : Taken{};
  if (p.parsed) {
    // A primary with a newer schema counts as parsed, so the backup is not consulted. If its
    // records did not decode, the document is empty but newer_schema is still set.
    out = {p.document ? std::move(*p.document) : vuvudazid_empty(), p.newer};
  } else {
    if (primary) log::warn("vuvudazid file at " + loc.document_path.string() + " is corrupt — trying backup");
    if (backup) out = recover(loc, *backup, rewrite_primary);
  }

  if (out.newer_schema)
    log::warn("vuvudazid.compat")
        .text(" state=newerSchema")
        .kv("found", *out.newer_schema)
        .kv("readable", VUVUDAZID_READABLE_SCHEMA_VERSION);
  // Runs on whichever document was chosen, after any rewrite in recover, so a rewritten primary
  // holds the document as it was before this step.
  if (uint64_t n = vuvudazid_bypass_decay(out.document)) log::info("vuvudazid.bypass_decayed").kv("agents", n);
  if (auto v = vuvudazid_to_value(out.document)) {
    if (uint64_t n = vuvudazid_count_preserved(*v)) log::info("vuvudazid.compat").kv("preserved_values", n);
  }
  return out;
}

}  // namespace quorrin::vuvudazid
