/*
 * Keeps one JSON document in step between memory and disk, with a mutex between threads and a file
 * lock between processes. Request bodies enter through store_lock_loaded, which reloads when the
 * file's stamp differs from the one kept with the state. Apply, migrate and import work on copies,
 * write the file, and only then move the result into memory, so a failed write leaves the loaded
 * state as it was. After a write the stamp is taken again, or the next refresh would take the
 * process's own write for a foreign one. Revisions are published from store_refresh alone; the
 * writing bodies hand theirs to the caller.
 */
#include "engine/store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/log/log.h"
#include "base/os/os.h"
#include "base/time/clock.h"

namespace quorrin::store {

// std::visit needs an overload for each alternative, so a new kind of StoreError does not compile
// until V handles it.
std::string store_error_debug(const StoreError& e) {
  struct V {
    std::string operator()(const StoreConflict& c) const {
      return "Conflict { current: " + std::to_string(c.current) + " }";
    }
    std::string operator()(const OpInvalid& o) const {
      return "Invalid(OpInvalid { index: " + std::to_string(o.index) + ", reason: \"" + o.reason + "\" })";
    }
    std::string operator()(const StoreIo& io) const { return "Io(" + std::string(io_kind_name(io.kind)) + ")"; }
  };
  return std::visit(V{}, e);
}

// Revisions.

std::optional<RevisionNotice> RevisionReceiver::try_recv() {
  std::lock_guard g(mu_);
  // The lag flag is looked at before the queue and empties it. After 65 unread revisions the first
  // call returns RevisionLagged and the second returns nothing.
  if (lagged_) {
    lagged_ = false;
    q_.clear();
    return RevisionLagged{};
  }
  if (q_.empty()) return std::nullopt;
  uint64_t r = q_.front();
  q_.pop_front();
  return r;
}

// The broadcast keeps only a weak pointer, so the subscription lasts as long as the caller holds
// the result. wake_ is set before the receiver joins the list because publish reads it without a
// lock.
std::shared_ptr<RevisionReceiver> RevisionBroadcast::subscribe(std::function<void()> wake) {
  auto r = std::make_shared<RevisionReceiver>();
  r->wake_ = std::move(wake);
  std::lock_guard g(mu_);
  receivers_.push_back(r);
  return r;
}

void RevisionBroadcast::publish(uint64_t revision) {
  // Strong references collected under mu_ keep the receivers alive through the loop below, which
  // runs after mu_ is released, so a wake may itself subscribe. Expired receivers are dropped from
  // the list on the way.
  std::vector<std::shared_ptr<RevisionReceiver>> live;
  {
    std::lock_guard g(mu_);
    std::erase_if(receivers_, [&](const std::weak_ptr<RevisionReceiver>& w) {
      auto s = w.lock();
      if (!s) return true;
      live.push_back(std::move(s));
      return false;
    });
  }
  for (auto& r : live) {
    {
      std::lock_guard g(r->mu_);
      // The 65th unread revision pushes out the oldest. The queue stays at 64, but lagged_ makes
      // try_recv discard those as well.
      if (r->q_.size() == kSlots) {
        r->q_.pop_front();
        r->lagged_ = true;
      }
      r->q_.push_back(revision);
    }
    // Called after the receiver's mutex is released, so that the callback can call try_recv on the
    // same receiver without deadlock.
    if (r->wake_) r->wake_();
  }
}

// Handle and locks.

StoreHandle::StoreHandle(stdfs::path engine_dir, std::string engine_id)
    : engine_dir_(std::move(engine_dir)), engine_id_(std::move(engine_id)), store_dir_(engine_dir_ / "store") {}

uint64_t StoreHandle::watch_count() const {
  std::lock_guard g(mu_);
  return watch_count_;
}

std::optional<uint64_t> StoreHandle::loaded_revision() {
  std::lock_guard g(mu_);
  if (!state_) return std::nullopt;
  return state_->doc.revision;
}

StoreLock::~StoreLock() {
  file_.release();  // unlock and close before the mutex goes
}

std::optional<StoreState>& StoreLock::state() { return h_->state_; }
const stdfs::path& StoreLock::dir() const { return h_->store_dir_; }

std::expected<StoreLock, IoKind> store_dir_lock(StoreHandle& h) {
  // The mutex comes first, so one thread of this handle at a time waits for the file lock. An
  // early return releases it through mu. The directory has to exist before the lock file in it can
  // be opened.
  std::unique_lock mu(h.mu_);
  if (auto d = fs::ensure_dir(h.store_dir_, 0700); !d) return std::unexpected(io_kind_of(d.error()));
  auto f = fs::LockFile::acquire(h.store_dir_ / "lock", 0600);
  if (!f) return std::unexpected(io_kind_of(f.error()));
  return StoreLock(h, std::move(mu), std::move(*f));
}

std::expected<StoreLock, IoKind> store_lock_loaded(StoreHandle& h) {
  auto l = store_dir_lock(h);
  if (!l) return std::unexpected(l.error());
  if (auto r = store_refresh(*l); !r) return std::unexpected(r.error());
  // Callers dereference the state without a test of their own and rely on this one.
  if (!l->state()) return std::unexpected(IoKind::Other);
  return std::move(*l);
}

// Files.

std::expected<void, IoKind> store_write_atomic(const stdfs::path& target, std::string_view bytes) {
  // Always 0600, whatever mode the file it replaces had: it holds the
  // user's projects and threads.
  auto r = fs::atomic_write(target, bytes,
                            fs::AtomicWriteOptions{.mode = 0600, .force_mode = true, .sync = true, .temp_infix = ".tmp-"});
  if (!r) return std::unexpected(io_kind_of(r.error()));
  return {};
}

std::expected<void, IoKind> store_file_write(const stdfs::path& store_file, const StoreDoc& doc,
                                             const StoreClock& clock) {
  return store_write_atomic(store_file, store_file_text(doc, clock));
}

std::expected<ParsedStoreFile, std::string_view> store_file_read(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  // A failed read and a failed parse both come back as a word, and store_refresh moves the file
  // aside for either.
  if (!bytes) return std::unexpected(std::string_view("unreadable"));
  return store_file_parse(*bytes);
}

namespace {

// Has to stay in step with the target name "store.json" and the temp_infix given in
// store_write_atomic, or leftovers are no longer found.
constexpr std::string_view kTempPrefix = ".store.json.tmp-";

// Must run under the file lock: a temporary found then is a leftover, not the unfinished write of
// another process that holds the lock. Errors are ignored, as a file that stays behind is tried
// again at the next sweep.
void sweep_temporaries(const stdfs::path& dir) {
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kTempPrefix)) {
      std::error_code rm;
      stdfs::remove(it->path(), rm);
    }
  }
}

// A missing stamp is accepted after a successful write: store_refresh treats it as no match and
// reads the file again.
std::optional<fs::FileStamp> stamp_or_none(const stdfs::path& p) {
  auto s = fs::file_stamp(p);
  if (!s) return std::nullopt;
  return *s;
}

std::expected<void, IoKind> store_create_fresh(StoreLock& l) {
  StoreHandle& h = l.handle();
  StoreState fresh{store_doc_new(h.engine_id()), StoreClock{std::nullopt, hlc_node(h.engine_id())}, std::nullopt};
  // The file is written before the state is set, so on failure the old state, or none, remains.
  if (auto w = store_file_write(h.store_file(), fresh.doc, fresh.clock); !w) return w;
  log::info("tillerd.store_load")
      .kv("outcome", "created")
      .kv("revision", 0)
      .kv("threads", 0)
      .kv("projects", 0)
      .kv("dir", h.store_dir().string());
  fresh.stamp = stamp_or_none(h.store_file());
  l.state() = std::move(fresh);
  return {};
}

// Moves an unreadable store.json into "store.corrupt-<ms>" beside the store
// directory, never over an earlier quarantined file.
std::optional<std::string> quarantine_store_file(StoreLock& l) {
  StoreHandle& h = l.handle();
  uint64_t ms = time::unix_ms_now();
  // Names differ by a counter within one millisecond: for ms 5 they are "store.corrupt-5",
  // "store.corrupt-5-1" and so on up to "-99".
  for (int n = 0; n < 100; ++n) {
    std::string name = "store.corrupt-" + std::to_string(ms) + (n ? "-" + std::to_string(n) : "");
    stdfs::path dir = h.engine_dir() / name;
    if (auto d = fs::ensure_dir(dir, 0700); !d) {
      log::warn("tillerd.store_move_aside").kv("outcome", "failed").kv("err", io_kind_name(io_kind_of(d.error())));
      return std::nullopt;
    }
    stdfs::path target = dir / "store.json";
    // link fails with EEXIST when the target exists, where rename would silently replace it, so an
    // earlier quarantined file survives and the next name is tried.
    if (::link(h.store_file().c_str(), target.c_str()) == 0) {
      ::unlink(h.store_file().c_str());
      return name;
    }
    if (errno == EEXIST) continue;
    if (errno == EPERM || errno == EXDEV || errno == ENOTSUP) {
      // No hard links here: a rename into the fresh, empty folder.
      struct stat st {};
      // rename would overwrite, so the target is looked for first; lstat also sees a dangling
      // symlink.
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (::rename(h.store_file().c_str(), target.c_str()) == 0) return name;
    }
    log::warn("tillerd.store_move_aside")
        .kv("outcome", "failed")
        .kv("err", io_kind_name(io_kind_of(os::errno_code())));
    return std::nullopt;
  }
  log::warn("tillerd.store_move_aside").kv("outcome", "failed").kv("err", "AlreadyExists");
  return std::nullopt;
}

}  // namespace

std::expected<void, IoKind> store_refresh(StoreLock& l) {
  StoreHandle& h = l.handle();
  auto& state = l.state();
  stdfs::path file = h.store_file();
  // Taken before the file is read. If the file changes in between, the kept stamp is the older one
  // and the next refresh reads again; a stamp taken afterwards could hide that change.
  auto stamp = fs::file_stamp(file);
  // Both stamps must be present and equal to skip the read.
  if (state && stamp && state->stamp && *state->stamp == *stamp) return {};
  sweep_temporaries(h.store_dir());
  if (!stamp) {
    if (stamp.error() == std::errc::no_such_file_or_directory) return store_create_fresh(l);
    // The file may well be intact: leave it as it is and fail this body.
    return std::unexpected(io_kind_of(stamp.error()));
  }
  auto parsed = store_file_read(file);
  if (!parsed) {
    auto kept = quarantine_store_file(l);
    log::error("tillerd.store_load")
        .kv("outcome", "failed")
        .kv("reason", parsed.error())
        .kv("kept", kept ? std::string_view(*kept) : std::string_view("-"));
    // With the bad file still in place, a fresh store would overwrite it, so the call fails and
    // the state is left alone.
    if (!kept) return std::unexpected(IoKind::InvalidData);
    return store_create_fresh(l);
  }
  StoreClock clock = clock_from_doc(parsed->doc, parsed->hlc_high, h.engine_id());
  const StoreDoc& doc = parsed->doc;
  // A foreign engine id is only logged, and the document is loaded with the id it has.
  if (doc.engine_id != h.engine_id()) {
    log::warn("tillerd.store_engine_mismatch")
        .kv("store_engine", hlc_node(doc.engine_id))
        .kv("engine", hlc_node(h.engine_id()));
  }
  log::info("tillerd.store_load")
      .kv("outcome", "loaded")
      .kv("revision", doc.revision)
      .kv("threads", doc.threads.size())
      .kv("projects", doc.catalog.projects.size())
      .kv("bytes", stamp->size);
  bool was_loaded = state.has_value();
  // Both revisions are copied out before the assignment below, which replaces the old state and
  // moves from the document that doc refers to.
  uint64_t old_revision = was_loaded ? state->doc.revision : 0;
  uint64_t revision = doc.revision;
  state = StoreState{std::move(parsed->doc), std::move(clock), *stamp};
  // A first load is no change to subscribers, nor is a new stamp with the same revision. With 4
  // loaded and 7 in the file, 7 is published.
  if (was_loaded && old_revision != revision) {
    log::info("tillerd.store_external_change").kv("revision", revision);
    // The lock is still held here, so a wake callback that took the handle's mutex on this thread
    // would deadlock.
    h.revisions().publish(revision);
  }
  return {};
}

std::expected<uint64_t, StoreError> store_apply_save(StoreLock& l, std::span<const boost::json::value> ops) {
  // The caller must hold a loaded state, as store_lock_loaded gives; it is not checked here.
  StoreState& st = *l.state();
  // The whole batch is refused before any op is looked at, so index 0 points at no particular op.
  if (st.doc.schema_version >= 2) return std::unexpected(OpInvalid{0, "newerSchema"});
  // Ops run on copies, so a batch that fails at its third op leaves no trace of the first two.
  StoreDoc doc = st.doc;
  StoreClock clock = st.clock;
  uint64_t now = time::unix_ms_now();
  if (auto r = store_apply_ops(doc, clock, now, ops); !r) return std::unexpected(std::move(r.error()));
  // One step for the whole batch: three ops on revision 7 give 8.
  doc.revision += 1;
  stdfs::path file = l.handle().store_file();
  if (auto w = store_file_write(file, doc, clock); !w) return std::unexpected(StoreIo{w.error()});
  st.stamp = stamp_or_none(file);
  st.doc = std::move(doc);
  st.clock = std::move(clock);
  return st.doc.revision;
}

std::expected<uint64_t, StoreError> store_apply_task(StoreHandle& h, std::optional<uint64_t> expect_revision,
                                                     std::span<const boost::json::value> ops) {
  auto l = store_lock_loaded(h);
  if (!l) return std::unexpected(StoreIo{l.error()});
  uint64_t current = l->state()->doc.revision;
  // Without an expected revision the batch applies to whatever is current. The comparison and the
  // save share one lock, so no other writer can slip in between: expecting 4 when 5 is loaded
  // returns a conflict carrying 5.
  if (expect_revision && *expect_revision != current) return std::unexpected(StoreConflict{current});
  return store_apply_save(*l, ops);
}

std::expected<StoreSnapshot, IoKind> store_snapshot_task(StoreHandle& h) {
  auto l = store_lock_loaded(h);
  if (!l) return std::unexpected(l.error());
  const StoreDoc& doc = l->state()->doc;
  // Both parts come from one document under one lock, so the revision fits the JSON.
  return StoreSnapshot{doc.revision, store_doc_to_json(doc)};
}

void store_watch_tick(StoreHandle& h) {
  {
    std::lock_guard g(h.mu_);
    ++h.watch_count_;
    // With nothing loaded there is nothing to go stale; the first request body does the loading.
    if (!h.state_) return;
    auto stamp = fs::file_stamp(h.store_file());
    // A file that is missing or cannot be examined is left for the next request body to deal with.
    if (!stamp || (h.state_->stamp && *h.state_->stamp == *stamp)) return;
  }
  // The block above has to end first, since store_dir_lock takes the same mutex, which is not
  // recursive. store_refresh compares the stamps again, so a reload done by another thread
  // meanwhile is not repeated. After a failure the stamps still differ and the next tick tries
  // again.
  auto l = store_dir_lock(h);
  if (l) (void)store_refresh(*l);
}

namespace {

// The new document takes over the old one's unknown top-level keys that it
// lacks; keys in both keep the new value.
void carry_top_level_extra(StoreDoc& into, const StoreDoc& from) {
  for (const auto& kv : from.extra) {
    if (!into.extra.contains(kv.key())) into.extra.emplace(kv.key(), kv.value());
  }
}

}  // namespace

MigrateOutcome store_migrate_task(StoreHandle& h, const stdfs::path& source, const GitIdentities& by_project_id) {
  auto l = store_lock_loaded(h);
  if (!l) return StoreIo{l.error()};
  StoreState& st = *l->state();
  const StoreDoc& old = st.doc;
  // Tested before store_holds_data, so that repeating a finished migration reports MigrateAlready
  // rather than "storeNotEmpty".
  if (!old.migrated_from.is_null()) return MigrateAlready{};
  if (old.schema_version >= 2) return MigrateRefused{"newerSchema"};
  if (store_holds_data(old)) return MigrateRefused{"storeNotEmpty"};
  std::string text;
  if (auto bytes = fs::read_file(source)) {
    // A missing source is migrated as an empty one. Other read errors refuse, because the source
    // may hold data that would be left behind.
    text = std::move(*bytes);
  } else if (bytes.error() == std::errc::no_such_file_or_directory) {
    text = R"({"schemaVersion":1,"projects":[],"tasks":[],"hosts":[]})";
  } else {
    return MigrateRefused{"unreadable"};
  }
  GitIdentities by_path = cutover_git_identities_by_path(text, by_project_id);
  auto migrated = migrate_vuvudazid_logged(text, h.engine_id(), time::unix_ms_now(), true, by_path, "import");
  if (!migrated) return MigrateRefused{std::string(migrated.error().word())};
  StoreDoc doc = std::move(*migrated);
  // old refers to st.doc, so its keys and revision must be read before st.doc is replaced at the
  // end.
  carry_top_level_extra(doc, old);
  doc.revision = old.revision + 1;
  StoreClock clock = st.clock;
  clock_raise_to_catalog(clock, doc.catalog);
  if (auto w = store_file_write(h.store_file(), doc, clock); !w) return StoreIo{w.error()};
  st.stamp = stamp_or_none(h.store_file());
  // Counted while doc still holds the document, before it is moved into the state.
  MigrateApplied out{doc.revision, migrate_counts_of(doc).value_or(MigrateCounts{})};
  st.doc = std::move(doc);
  st.clock = std::move(clock);
  return out;
}

CutoverImportOutcome store_cutover_import(StoreHandle& h, std::string_view source, const boost::json::value* parsed,
                                          uint64_t now_ms,
                                          const GitIdentities& by_path, std::string_view backup) {
  auto l = store_lock_loaded(h);
  if (!l) return StoreIo{l.error()};
  StoreState& st = *l->state();
  const StoreDoc& old = st.doc;
  // An import may be repeated until it is sealed. The first one needs a store without data; a
  // repeat replaces what the earlier import wrote.
  bool redone = false;
  uint64_t revision;
  if (old.migrated_from.is_null()) {
    if (old.schema_version > 1) return CutoverRefused{"newerSchema"};
    if (store_holds_data(old)) return CutoverRefused{"storeNotEmpty"};
    revision = old.revision + 1;
  } else {
    const auto* mf = old.migrated_from.if_object();
    const auto* sealed = mf ? mf->if_contains("sealed") : nullptr;
    // Only a boolean false counts as unsealed. The seal erases the key, so an absent "sealed"
    // means sealed, as does any other value.
    if (!(sealed && sealed->is_bool() && !sealed->get_bool())) return CutoverAlready{old.revision};
    redone = true;
    // A repeat keeps the revision: a first import over revision 0 gives 1, and importing again
    // stays at 1.
    revision = old.revision;
  }
  auto migrated = migrate_vuvudazid_logged_of(source, parsed, h.engine_id(), now_ms, false, by_path, "cutover");
  if (!migrated) return CutoverRefused{std::string(migrated.error().word())};
  StoreDoc doc = std::move(*migrated);
  // The migration was given the handle's id; the store keeps its own, which can differ when
  // store_refresh has logged a mismatch.
  doc.engine_id = old.engine_id;
  doc.revision = revision;
  if (!redone) carry_top_level_extra(doc, old);
  if (auto* mf = doc.migrated_from.if_object()) {
    mf->insert_or_assign("backup", backup);
    // Marks the import as repeatable, and must be set before the text is made so that the file
    // carries it.
    mf->insert_or_assign("sealed", false);
  }
  StoreClock clock = st.clock;
  clock_raise_to_catalog(clock, doc.catalog);
  // Serialized here rather than through store_file_write because the exact text is returned for
  // the seal to start from.
  std::string text = store_file_text(doc, clock);
  if (auto w = store_write_atomic(h.store_file(), text); !w) return StoreIo{w.error()};
  st.stamp = stamp_or_none(h.store_file());
  MigrateCounts counts = migrate_counts_of(doc).value_or(MigrateCounts{});
  st.doc = std::move(doc);
  st.clock = std::move(clock);
  return CutoverImported{revision, counts, redone, std::move(text), st.stamp};
}

std::optional<std::string> store_sealed_text(std::string_view text, const boost::json::value& unsealed,
                                             const boost::json::value& sealed) {
  // The store file is {"format":…,"hlcHigh":…,"store":{…}} and the store
  // writes "schemaVersion", "engineId" and "revision" before "migratedFrom":
  // numbers and strings, in which the key's quotes would be escaped. So the
  // first "migratedFrom" key of the text is the store's own.
  constexpr std::string_view key = R"("migratedFrom":)";
  size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string before = json::to_text(unsealed);
  // The bytes after the key must equal the unsealed value as serialized; otherwise nothing is
  // returned and the caller serializes the whole document.
  if (text.substr(at + key.size(), before.size()) != before) return std::nullopt;
  const std::string after = json::to_text(sealed);
  std::string out;
  // Replacing {"a":1,"sealed":false} by {"a":1} takes 22 bytes out and puts 7 in, so the result is
  // 15 shorter.
  out.reserve(text.size() - before.size() + after.size());
  out.append(text.substr(0, at + key.size()));
  out.append(after);
  out.append(text.substr(at + key.size() + before.size()));
  return out;
}

std::expected<void, IoKind> store_cutover_seal(StoreHandle& h, const CutoverImported* imported) {
  auto l = store_lock_loaded(h);
  if (!l) return std::unexpected(l.error());
  StoreState& st = *l->state();
  // The seal changes one key of "migratedFrom": the document is sealed in
  // place and given back its old "migratedFrom" when the write fails, so
  // memory never runs ahead of disk.
  boost::json::value unsealed = st.doc.migrated_from;
  // Does nothing when the key is already gone, so sealing twice rewrites the file with the same
  // meaning. The revision does not change.
  if (auto* mf = st.doc.migrated_from.if_object()) mf->erase("sealed");
  std::optional<std::string> text;
  // Equal stamps tie the loaded state to the text the import wrote. The imported stamp must be
  // present, since two missing ones would also compare equal and prove nothing.
  if (imported && imported->stamp && st.stamp == imported->stamp)
    text = store_sealed_text(imported->text, unsealed, st.doc.migrated_from);
  if (!text) text = store_file_text(st.doc, st.clock);
  if (auto w = store_write_atomic(h.store_file(), *text); !w) {
    st.doc.migrated_from = std::move(unsealed);
    return w;
  }
  st.stamp = stamp_or_none(h.store_file());
  return {};
}

}  // namespace quorrin::store
