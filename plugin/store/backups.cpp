// The store-backups folder beside agents.json: names and order, catalog
// backups and their pruning, premigration copies, the restore of a
// document into agents.json, and the mirror that keeps a catalog backup of
// the store current.

#include <future>
#include <mutex>
#include <thread>

#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "engine/store/cutover.h"
#include "engine/store/export.h"
#include "kit/log.h"
#include "kit/thread_error.h"
#include "plugin/store/decide.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/save.h"
#include "base/text/digits.h"

namespace quorrin::store_backend {

namespace bj = boost::json;

namespace {

// Nesting is capped at 512 levels; deeper input fails like any other bad JSON and gives none
// instead of throwing.
std::optional<bj::value> backups_json_parse(std::string_view bytes) {
  auto v = json::parse_value(bytes, json::ParseOptions{.max_depth = 512});
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string kind_text(const std::error_code& ec) { return std::string(fs::io_kind_name(fs::io_kind_of(ec))); }

// The stamped text without its stamp: "migratedTo" dropped, schema 1.
std::optional<std::string> vuvudazid_unstamp(std::string_view bytes) {
  auto v = backups_json_parse(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  auto& o = v->get_object();
  // Erasing an absent key does nothing and the subscript adds a missing one, so any object leaves
  // here with schemaVersion 1 and no migratedTo.
  o.erase("migratedTo");
  o["schemaVersion"] = 1;
  return json::to_pretty_text(*v);
}

}  // namespace

// Accepts just two shapes, catalog-<number>.json and premigration-<number>.json.
// "catalog-1700.json" loses its first 8 characters and the 5 of ".json", which leaves "1700" and
// so number 1700. Any other name gives none, which is how stray files in the folder stay out of
// listing, restore and pruning.
std::optional<BackupEntry> store_backup_entry_parse(std::string_view name) {
  BackupEntry e;
  std::string_view rest;
  if (name.starts_with("catalog-")) {
    e.catalog = true;
    rest = name.substr(8);
  } else if (name.starts_with("premigration-")) {
    rest = name.substr(13);
  } else {
    return std::nullopt;
  }
  if (!rest.ends_with(".json")) return std::nullopt;
  rest.remove_suffix(5);
  auto n = text::decimal_value(rest);
  if (!n) return std::nullopt;
  e.number = *n;
  // The whole file name is kept because callers open and remove the file as dir / e.name.
  e.name = std::string(name);
  return e;
}

// Newest first by the number in the name, not by file time. A folder that is missing or can't be
// opened gives an empty list, so callers see "no backups" and not an error.
std::vector<BackupEntry> store_backups_list(const stdfs::path& dir) {
  std::vector<BackupEntry> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    // An error while stepping ends the walk; the entries gathered so far are still sorted and
    // returned.
    if (ec) break;
    if (auto e = store_backup_entry_parse(it->path().filename().string())) out.push_back(std::move(*e));
  }
  // On equal numbers the catalog backup goes ahead of the premigration copy. For example
  // catalog-100, premigration-200 and catalog-200 come out as catalog-200, premigration-200,
  // catalog-100, and a restore tries them in that order.
  std::stable_sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) {
    if (a.number != b.number) return a.number > b.number;
    return a.catalog && !b.catalog;
  });
  return out;
}

// A bare "agents.json" has an empty parent path, so the current folder stands in and the result is
// ./store-backups.
stdfs::path store_backups_dir(const stdfs::path& vuvudazid_path) {
  stdfs::path dir = vuvudazid_path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / "store-backups";
}

// Keeps the document as it was before a cutover and returns the copy's name. A taken number with
// the same bytes is reused, and one with other bytes moves on to the next. With now_ms 5000 and a
// different premigration-5000.json present, the copy becomes premigration-5001.json. After 5999 it
// gives up with AlreadyExists, so an existing copy with other content is not overwritten.
std::expected<std::string, fs::IoKind> premigration_copy(const stdfs::path& vuvudazid_path, std::string_view bytes,
                                                        uint64_t now_ms) {
  const stdfs::path dir = store_backups_dir(vuvudazid_path);
  if (auto r = fs::ensure_dir(dir, 0700); !r) return std::unexpected(fs::io_kind_of(r.error()));
  for (uint64_t n = now_ms; n < now_ms + 1000; ++n) {
    std::string name = "premigration-" + std::to_string(n) + ".json";
    auto existing = fs::read_file(dir / name);
    if (existing) {
      if (*existing == bytes) return name;
      continue;
    }
    // Only a missing file frees the name. One that exists but can't be read stops the copy, since
    // its content could not be compared.
    if (existing.error() != std::errc::no_such_file_or_directory) return std::unexpected(fs::io_kind_of(existing.error()));
    if (auto w = fs::atomic_write(dir / name, bytes, fs::AtomicWriteOptions{.mode = 0600, .sync = true}); !w)
      return std::unexpected(fs::io_kind_of(w.error()));
    return name;
  }
  return std::unexpected(fs::IoKind::AlreadyExists);
}

// Writes first and prunes after, so a failed write returns before any older backup is removed.
// Premigration copies are not counted or pruned here.
std::expected<std::string, fs::IoKind> store_backup_write_catalog(const stdfs::path& vuvudazid_path,
                                                                 std::string_view bytes, uint64_t now_ms) {
  const stdfs::path dir = store_backups_dir(vuvudazid_path);
  if (auto r = fs::ensure_dir(dir, 0700); !r) return std::unexpected(fs::io_kind_of(r.error()));
  const std::string name = "catalog-" + std::to_string(now_ms) + ".json";
  if (auto w = fs::atomic_write(dir / name, bytes, fs::AtomicWriteOptions{.mode = 0600, .sync = true}); !w)
    return std::unexpected(fs::io_kind_of(w.error()));
  // The new backup always stays, even when the clock went back and older
  // ones carry higher numbers; the two newest others stay beside it.
  size_t others = 0;
  // The list comes newest first, so the count leaves the two highest numbers. With a new
  // catalog-100 beside 300, 200 and 150, the loop skips 100, keeps 300 and 200, and removes 150.
  for (const auto& e : store_backups_list(dir)) {
    if (!e.catalog || e.name == name) continue;
    if (++others <= 2) continue;
    std::error_code ec;
    stdfs::remove(dir / e.name, ec);  // a folder of that name stays
  }
  return name;
}

// The gate for text that may go back into agents.json or be shown as the read-only view: valid
// UTF-8, no stamp, and accepted by the app's own parser. A stamped text only points at a store, so
// restoring it would bring no data back.
bool store_backup_usable(std::string_view bytes) {
  if (!text::utf8_valid(bytes)) return false;
  if (store::vuvudazid_stamp_read(bytes)) return false;
  return vuvudazid::vuvudazid_parse(bytes).has_value();
}

// Returns projects first, threads second. A project without an "agents" array still counts as a
// project: two projects, one with three agents and one with none, give {2, 3}. Text that doesn't
// parse or has no projects array gives {0, 0}.
std::pair<uint64_t, uint64_t> vuvudazid_count_threads(std::string_view bytes) {
  auto v = backups_json_parse(bytes);
  const auto* o = v ? v->if_object() : nullptr;
  const bj::value* ps = o ? o->if_contains("projects") : nullptr;
  if (!ps || !ps->is_array()) return {0, 0};
  uint64_t threads = 0;
  for (const auto& p : ps->get_array()) {
    const auto* po = p.if_object();
    const bj::value* agents = po ? po->if_contains("agents") : nullptr;
    if (agents && agents->is_array()) threads += agents->get_array().size();
  }
  return {ps->get_array().size(), threads};
}

// Written as the document's own file is, indented by two spaces: what lands
// in agents.json or beside it reads like a saved vuvudazid.
std::expected<std::string, std::string> store_export_bytes(const store::StoreDoc& doc) {
  auto exported = store::export_vuvudazid_document(doc);
  // The mirror logs this word as its failure kind, in the same field as the names of I/O kinds.
  if (!exported.document.is_object()) return std::unexpected(std::string("InvalidData"));
  return json::to_pretty_text(exported.document);
}

namespace {
// One per app, set when its store is attached (`store_app_attach`); the
// restore and the rehome's undo that read it are handed no state.
std::mutex restore_backup_mu;
std::optional<stdfs::path> restore_backup;
}  // namespace

// Passing none clears the path, and later restores then write agents.json alone.
void restore_backup_path_set(std::optional<stdfs::path> backup) {
  std::lock_guard g(restore_backup_mu);
  restore_backup = std::move(backup);
}

// Tells whether the app's backup file still holds a document that was copied before a cutover,
// which means no later save replaced it. If the backup equals one of the premigration copies the
// answer is true; if it matches none, or exists but can't be read, it is false.
// store_cutover_decide asks this before it puts a stamp back over a damaged file.
bool backup_predates_cutover(const stdfs::path& vuvudazid_path, const std::optional<stdfs::path>& backup) {
  const stdfs::path dir = store_backups_dir(vuvudazid_path);
  std::optional<std::string> saved;
  if (backup) {
    auto text = fs::read_file(*backup);
    if (!text && text.error() != std::errc::no_such_file_or_directory) return false;
    if (text) saved = std::move(*text);
  }
  for (const auto& e : store_backups_list(dir)) {
    if (e.catalog) continue;
    // With no backup to compare, the presence of a premigration copy is enough.
    if (!saved) return true;
    if (auto copy = fs::read_file(dir / e.name); copy && *copy == *saved) return true;
  }
  return false;
}

// Puts content into agents.json in a fixed order: check the content, take the lock, keep the file
// being replaced, write the app's backup, write the document. Refused content therefore touches
// nothing on disk. The source and backup arguments are only carried into the outcome for the
// caller's log.
std::expected<RestoreOutcome, std::string> vuvudazid_restore(const stdfs::path& path, std::string_view content,
                                                             std::string source, std::string backup, uint64_t now_ms) {
  auto parsed = backups_json_parse(content);
  // Asks only for a JSON object without a stamp, not for one the app's reader accepts.
  // store_unreadable_revert depends on that to put back a copy the app itself can't read.
  if (!parsed || !parsed->is_object() || store::vuvudazid_stamp_read(content))
    return std::unexpected(std::string("refused: not a schema-1 vuvudazid"));
  // The lock object lives to the end of the call, so the read, the kept copy and both writes
  // happen under it. store_rehome_undo takes the same lock, so callers must not already hold it.
  auto lock = store::vuvudazid_file_lock(path);
  if (!lock) return std::unexpected("refused: vuvudazid lock (" + lock.error().message() + ")");
  RestoreOutcome out;
  out.source = std::move(source);
  out.backup = std::move(backup);
  auto current = fs::read_file(path);
  if (!current && current.error() != std::errc::no_such_file_or_directory)
    return std::unexpected("restore: the vuvudazid file is unreadable (" + kind_text(current.error()) + ")");
  // A missing file has nothing to keep and leaves out.kept empty. If keeping fails, the restore
  // stops here, before the only stamped text would be overwritten.
  if (current) {
    auto kept = store::vuvudazid_keep_stamped(path, *current, now_ms);
    if (!kept)
      return std::unexpected("restore: the replaced file was not kept (" + std::string(fs::io_kind_name(kept.error())) +
                             ")");
    out.kept = std::move(*kept);
  }
  std::optional<stdfs::path> app_backup;
  {
    // The path is copied out so the mutex isn't held during the file write.
    std::lock_guard g(restore_backup_mu);
    app_backup = restore_backup;
  }
  // A backup that can't be written is only warned about; whether the restore succeeded hangs on
  // the document's write below.
  if (app_backup) {
    if (auto w = vuvudazid::vuvudazid_write_atomic(*app_backup, content, vuvudazid::last_seen_fingerprint()); !w)
      kit::warn("failed to write vuvudazid backup: " + w.error().chain());
  }
  // The document's own write: flushed, the file's mode kept, the app's
  // watcher told this content is its own.
  if (auto w = vuvudazid::vuvudazid_write_atomic(path, content, vuvudazid::last_seen_fingerprint()); !w) {
    std::string kind = w.error().code ? kind_text(w.error().code) : std::string("Other");
    return std::unexpected("restore: the vuvudazid file was not written (" + kind + ")");
  }
  std::tie(out.projects, out.threads) = vuvudazid_count_threads(content);
  return out;
}

// Three results: none when agents.json is missing or carries no stamp, an outcome when a backup
// was put back, an error otherwise. Both kinds of backup are tried newest first, then the stamped
// text itself with its stamp taken off.
std::expected<std::optional<RestoreOutcome>, std::string> store_restore_latest(const stdfs::path& path,
                                                                              uint64_t now_ms) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected("the vuvudazid file is unreadable (" + kind_text(bytes.error()) + ")");
  }
  // A file without a stamp is a live document, and a backup must not replace it.
  if (!store::vuvudazid_stamp_read(*bytes)) return std::nullopt;
  const stdfs::path dir = store_backups_dir(path);
  for (const auto& e : store_backups_list(dir)) {
    auto text = fs::read_file(dir / e.name);
    // An unreadable or unusable backup is passed over for an older one. The first usable one
    // settles the matter, though: if its restore fails, that error is returned and no older backup
    // is tried.
    if (!text || !store_backup_usable(*text)) continue;
    return vuvudazid_restore(path, *text, e.catalog ? "catalog" : "premigration", e.name, now_ms);
  }
  if (auto plain = vuvudazid_unstamp(*bytes); plain && store_backup_usable(*plain))
    return vuvudazid_restore(path, *plain, "stamp", "", now_ms);
  return std::unexpected(std::string("no usable backup, and the stamp is unreadable"));
}

// ---- Rehome and undo

namespace {

// The store the stamp names: the same engine, a finished cutover.
bool rehome_is_stamps_store(const store::StoreDoc& doc, const std::string& engine_id) {
  if (doc.engine_id != engine_id) return false;
  const auto* mf = doc.migrated_from.if_object();
  if (!mf) return false;
  // Only an explicit false marks the store as unfinished; a missing or non-boolean sealed passes
  // on to the mode test.
  const bj::value* sealed = mf->if_contains("sealed");
  if (sealed && sealed->is_bool() && !sealed->get_bool()) return false;
  const bj::value* mode = mf->if_contains("mode");
  return mode && mode->is_string() && mode->get_string() == "cutover";
}

}  // namespace

// Turns a stamped agents.json back into a plain one before the distro goes. The store's own
// content is preferred, read through read_store and accepted only when it is the store the stamp
// names; otherwise the newest usable backup serves. The result names the kept stamped file so that
// store_rehome_undo can put it back, and is none when there was no stamp or nothing was kept.
std::expected<std::optional<RehomeKept>, std::string> store_rehome(const stdfs::path& path, const std::string& distro,
                                                                  const StoreFileReader& read_store, uint64_t now_ms) {
  const auto t0 = std::chrono::steady_clock::now();
  // The log gets the first line of the text, while the caller gets all of it.
  auto failed = [&](const std::string& text) -> std::unexpected<std::string> {
    kit::error("store.rehome").kv("outcome", "failed").kv("err", first_error_line(text)).kv("dur_ms", time::ms_since(t0));
    return std::unexpected(text);
  };
  auto not_stamped = [&]() -> std::optional<RehomeKept> {
    kit::info("store.rehome").kv("outcome", "notStamped").kv("dur_ms", time::ms_since(t0));
    return std::nullopt;
  };
  auto bytes = fs::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return not_stamped();
    return failed("the vuvudazid file is unreadable (" + kind_text(bytes.error()) + ")");
  }
  auto stamp = store::vuvudazid_stamp_read(*bytes);
  if (!stamp) return not_stamped();
  // Starts as an error, so a success can come only from a branch below that assigned one.
  std::expected<RestoreOutcome, std::string> restored = std::unexpected(std::string());
  std::optional<store::StoreDoc> doc;
  std::string unread;
  if (auto text = read_store ? read_store(distro) : std::unexpected(std::string("no store reader"))) {
    if (auto parsed = store::store_file_parse(*text)) doc = std::move(parsed->doc);
    else unread = "store file " + std::string(parsed.error());
  } else {
    unread = text.error();
  }
  if (doc && rehome_is_stamps_store(*doc, stamp->engine_id)) {
    auto exported = store::export_vuvudazid_document(*doc);
    if (!exported.left_out.empty())
      kit::warn("store.rehome").kv("skipped", exported.left_out.size()).kv("reason", "noPathBinding");
    const std::string out = json::to_pretty_text(exported.document);
    // The catalog's mirror is written beside the document: they are files in
    // two folders, neither reads the other, and a mirror that failed is only
    // said.
    auto mirrored = std::async(std::launch::async, [&] {
      if (auto w = store_backup_write_catalog(path, out, now_ms); !w)
        kit::warn("store.mirror").kv("outcome", "failed").kv("kind", fs::io_kind_name(w.error()));
    });
    restored = vuvudazid_restore(path, out, "engine", "", now_ms);
    // The task borrows out, path and now_ms by reference, so it is waited for here, before out
    // leaves its scope, whether or not the restore succeeded.
    mirrored.get();
  } else {
    const std::string reason = doc ? std::string("notTheStampsStore") : first_error_line(unread);
    kit::warn("store.rehome").kv("engine", "unread").kv("reason", reason).kv("fallback", "backup");
    auto latest = store_restore_latest(path, now_ms);
    if (!latest) return failed(latest.error());
    // The stamp was there at the first read but the second found none, so the file changed in
    // between and is left as it is.
    if (!*latest) return not_stamped();
    restored = std::move(**latest);
  }
  if (!restored) return failed(restored.error());
  const RestoreOutcome& o = *restored;
  kit::info("store.rehome")
      .kv("outcome", "ok")
      .kv("source", o.source)
      .kv("backup", o.backup.empty() ? std::string("-") : o.backup)
      .kv("projects", o.projects)
      .kv("threads", o.threads)
      .kv("kept", o.kept.empty() ? std::string("-") : o.kept)
      .kv("dur_ms", time::ms_since(t0));
  if (o.kept.empty()) return std::nullopt;
  return RehomeKept{path, o.kept};
}

// Writes the kept stamped text back over agents.json, so that the file points at its store again.
// The copy is read and its stamp checked before the lock is taken, and a failure up to that point
// leaves the document untouched. The kept copy itself stays where it is.
std::expected<void, std::string> store_rehome_undo(const RehomeKept& k) {
  auto fail = [&](std::string text) -> std::unexpected<std::string> {
    kit::error("store.rehome")
        .kv("outcome", "undoFailed")
        .kv("reason", "unregisterFailed")
        .kv("kept", k.kept)
        .kv("err", first_error_line(text));
    return std::unexpected(std::move(text));
  };
  stdfs::path dir = k.vuvudazid_path.parent_path();
  if (dir.empty()) dir = ".";
  auto content = fs::read_file(dir / k.kept);
  if (!content) return fail("the kept stamped copy is unreadable (" + kind_text(content.error()) + ")");
  if (!store::vuvudazid_stamp_read(*content)) return fail("the kept copy carries no stamp");
  auto lock = store::vuvudazid_file_lock(k.vuvudazid_path);
  if (!lock) return fail("refused: vuvudazid lock (" + lock.error().message() + ")");
  if (auto w = vuvudazid::vuvudazid_write_atomic(k.vuvudazid_path, *content, vuvudazid::last_seen_fingerprint()); !w) {
    std::string kind = w.error().code ? kind_text(w.error().code) : std::string("Other");
    return fail("put back: the vuvudazid file was not written (" + kind + ")");
  }
  kit::warn("store.rehome").kv("outcome", "undone").kv("reason", "unregisterFailed").kv("kept", k.kept);
  return {};
}

// ---- The mirror

StoreMirror::StoreMirror(stdfs::path vuvudazid_path, std::chrono::milliseconds pause)
    : path_(std::move(vuvudazid_path)), pause_(pause) {}

// Hands the mirror a document and returns without waiting for the write. mu_ guards pending_,
// running_, last_run_ and last_revision_. Just the latest document waits in pending_, and running_
// allows one worker at a time: a call made while it runs only swaps the pending document.
void StoreMirror::schedule(const store::StoreDoc& doc) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard g(mu_);
    // A waiting document is compared first, else the last one backed up. With 8 pending, another 8
    // is dropped and a 9 replaces it; with nothing pending and 7 last written, another 7 is
    // dropped.
    if (pending_ ? pending_->revision == doc.revision : last_revision_ == doc.revision) return;
    pending_ = doc;
    if (running_) return;
    running_ = true;
    // A new worker still honours the pause since the previous run. With a pause of 60000 ms and a
    // run that ended 20000 ms ago, it sleeps 40000 ms first, on its own thread and not on the
    // caller's.
    if (last_run_) {
      auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *last_run_);
      if (since < pause_) delay = pause_ - since;
    }
  }
  // The worker's copy of self keeps the mirror alive while it runs, so the mirror has to be owned
  // by a shared_ptr, as store_backend_select makes it.
  auto self = shared_from_this();
  auto body = [self, delay] { self->run(delay); };
  bool started = false;
  if (spawn) {
    started = spawn("store-mirror", body);
  } else {
    try {
      std::thread([body] {
        pthread_setname_np(pthread_self(), "store-mirror");
        body();
      }).detach();
      started = true;
    } catch (const std::system_error& e) {
      kit::thread_start_failed(e);
    }
  }
  if (!started) {
    kit::warn("store.mirror spawn_failed").kv("err", kit::thread_start_error());
    std::lock_guard g(mu_);
    // Left true, it would make each later schedule return early in the belief that a worker
    // exists.
    running_ = false;
  }
}

// Only the newest catalog backup is compared. If it can't be read the answer is false, and the
// mirror writes a fresh one.
bool StoreMirror::newest_catalog_holds(std::string_view bytes) const {
  const stdfs::path dir = store_backups_dir(path_);
  for (const auto& e : store_backups_list(dir)) {
    if (!e.catalog) continue;
    auto text = fs::read_file(dir / e.name);
    return text && *text == bytes;
  }
  return false;
}

// The worker's loop: take the pending document, back it up, then leave or pause and go round
// again. It ends with running_ cleared under the same lock that found pending_ empty, so a
// schedule call either is seen by this worker or starts a new one.
void StoreMirror::run(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  for (;;) {
    std::optional<store::StoreDoc> doc;
    {
      std::lock_guard g(mu_);
      doc = std::move(pending_);
      // Moving out of an optional leaves it engaged, so the reset is what marks the slot empty.
      pending_.reset();
      if (!doc) {
        running_ = false;
        return;
      }
    }
    bool ok = false;
    auto bytes = store_export_bytes(*doc);
    if (!bytes) {
      kit::warn("store.mirror").kv("outcome", "failed").kv("kind", bytes.error());
    } else if (newest_catalog_holds(*bytes)) {
      // Already backed up: by this mirror, when the revision was read again
      // while it was being written, by an earlier run of the app, or by the
      // mirror of a backend since replaced. A copy would push out an older,
      // distinct backup.
      ok = true;
    } else if (auto w = store_backup_write_catalog(path_, *bytes, now_ms ? now_ms() : time::unix_ms_now()); !w) {
      kit::warn("store.mirror").kv("outcome", "failed").kv("kind", fs::io_kind_name(w.error()));
    } else {
      ok = true;
    }
    {
      std::lock_guard g(mu_);
      // Set after a failure too, so failed writes are spaced by the same pause.
      last_run_ = std::chrono::steady_clock::now();
      // Recorded only on success; a revision whose backup failed can then be scheduled again.
      if (ok) last_revision_ = doc->revision;
      if (!pending_) {
        running_ = false;
        return;
      }
    }
    // Documents that arrive during the pause replace one another, so revisions 5, 6 and 7 in quick
    // succession end in one backup, of 7.
    std::this_thread::sleep_for(pause_);
  }
}

}  // namespace quorrin::store_backend
