#include "engine/store/cutover.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log/log.h"
#include "base/os/os.h"
#include "base/time/clock.h"
#include "engine/store/export.h"

namespace quorrin::store {

namespace bj = boost::json;

namespace {

std::error_code last_error() { return os::errno_code(); }

std::optional<uint64_t> as_u64(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

// A test knob: QUORRIN_TEST_CUTOVER_KILL_AFTER=<step letter> kills the
// process right after that step, to prove a rerun resumes.
void kill_after_step(char step) {
  const char* v = std::getenv("QUORRIN_TEST_CUTOVER_KILL_AFTER");
  if (v && v[0] == step && v[1] == 0) ::raise(SIGKILL);
}

// A failure to sync the folder is not one of the step's own: the rename is done.
void fsync_dir(const stdfs::path& dir) { (void)fs::fsync_dir(dir); }

// Creates `dir`/`stem` (+ "-" + n for n = 1..999 when taken) + `ext` with
// create-new semantics and mode 0600, writes `bytes` and fsyncs it.
std::expected<std::string, std::error_code> create_numbered(const stdfs::path& dir, const std::string& stem,
                                                            std::string_view ext, std::string_view bytes,
                                                            bool remove_partial) {
  for (int n = 0; n < 1000; ++n) {
    std::string name = stem + (n ? "-" + std::to_string(n) : "") + std::string(ext);
    auto made = fs::create_new_file(dir / name, bytes, 0600, !remove_partial);
    if (made) return name;
    if (made.error() != std::errc::file_exists) return std::unexpected(made.error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

constexpr std::string_view kStampTempInfix = ".store-tmp-";

// An existing file keeps its mode; a new one is made as the app's own files
// are. One writer at a time holds the file's lock, so the process id alone
// names the temporary.
fs::AtomicWriteOptions vuvudazid_replace_options() {
  return fs::AtomicWriteOptions{.mode = 0666, .umask_applies = true, .mode_best_effort = true, .sync = true};
}

std::string vuvudazid_temp_name(const stdfs::path& vuvudazid) {
  return "." + vuvudazid.filename().string() + std::string(kStampTempInfix) + std::to_string(::getpid());
}

// Removes the temporaries of the file's replacements that a killed cutover
// or rollback left beside it. Only the holder of the file's lock writes
// them, and the caller holds it.
void sweep_stamp_temporaries(const stdfs::path& vuvudazid) {
  stdfs::path dir = vuvudazid.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = "." + vuvudazid.filename().string() + std::string(kStampTempInfix);
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code rm;
    stdfs::remove(it->path(), rm);
  }
}

// The stamp of step d, made beside the import of step c: a thread of its
// own syncs the folder of a new pre-migration copy, writes the stamped text
// into its temporary and syncs it, then waits; `finish` tells it whether the
// import succeeded, and only then does the rename put the stamp in place
// (or the temporary go). When no thread can be started, `finish` does the
// same work itself.
class StampAhead {
 public:
  StampAhead(const bj::value& doc, stdfs::path vuvudazid, std::optional<stdfs::path> copy_dir, std::string engine_id,
             uint64_t at, std::string backup)
      : doc_(doc),
        vuvudazid_(std::move(vuvudazid)),
        copy_dir_(std::move(copy_dir)),
        engine_id_(std::move(engine_id)),
        at_(at),
        backup_(std::move(backup)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      // No thread: the caller's `finish` runs the stamp in line.
    }
  }
  StampAhead(const StampAhead&) = delete;
  StampAhead& operator=(const StampAhead&) = delete;
  ~StampAhead() {
    if (!finished_) (void)finish(false);
  }

  // `go`: the import succeeded. The stamp's outcome: none when it is in
  // place, else the reason of step d ("stampFailed", "stampUnwritable").
  std::optional<std::string_view> finish(bool go) {
    finished_ = true;
    {
      std::lock_guard g(mu_);
      go_ = go;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    else run();
    return go ? failure_ : std::nullopt;
  }

 private:
  void run() {
    try {
      // The copy's name is durable before any file names it.
      if (copy_dir_) fsync_dir(*copy_dir_);
      auto text = vuvudazid_stamp_text_of(doc_, engine_id_, at_, backup_);
      if (!text) {
        failure_ = "stampFailed";
        return;
      }
      fs::AtomicWriteOptions opts = vuvudazid_replace_options();
      const std::string temp = vuvudazid_temp_name(vuvudazid_);
      opts.temp_name = temp;
      opts.before_rename = [this]() -> std::error_code {
        std::unique_lock g(mu_);
        cv_.wait(g, [this] { return go_.has_value(); });
        return *go_ ? std::error_code{} : std::make_error_code(std::errc::operation_canceled);
      };
      if (!fs::atomic_write(vuvudazid_, *text, opts)) failure_ = "stampUnwritable";
    } catch (...) {
      failure_ = "stampFailed";
    }
  }

  const bj::value& doc_;
  const stdfs::path vuvudazid_;
  const std::optional<stdfs::path> copy_dir_;
  const std::string engine_id_;
  const uint64_t at_;
  const std::string backup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> go_;
  std::optional<std::string_view> failure_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace

std::optional<VuvudazidStamp> vuvudazid_stamp_read(std::string_view bytes) {
  // Only the two members the stamp lives in are made into values: the rest
  // of a large document is checked and passed over, not copied.
  static constexpr std::string_view kStampKeys[] = {"schemaVersion", "migratedTo"};
  auto v = json::parse_value(bytes, json::ParseOptions{.max_depth = 512, .root_keys = kStampKeys});
  if (!v) return std::nullopt;
  return vuvudazid_stamp_of(*v);
}

std::optional<VuvudazidStamp> vuvudazid_stamp_of(const bj::value& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto& o = doc.get_object();
  auto version = as_u64(o.if_contains("schemaVersion"));
  if (!version || *version < 2) return std::nullopt;
  const bj::value* to = o.if_contains("migratedTo");
  if (!to || !to->is_object()) return std::nullopt;
  const bj::value* engine = to->get_object().if_contains("engineId");
  if (!engine || !engine->is_string()) return std::nullopt;
  VuvudazidStamp s;
  s.engine_id = std::string(engine->get_string());
  s.at = as_u64(to->get_object().if_contains("at")).value_or(0);
  if (const bj::value* b = to->get_object().if_contains("backup"); b && b->is_string()) s.backup = std::string(b->get_string());
  return s;
}

std::expected<std::string, std::string_view> vuvudazid_stamp_text(std::string_view bytes, std::string_view engine_id,
                                                                   uint64_t at, std::string_view backup) {
  auto v = json::parse_value(bytes, json::ParseOptions{.max_depth = 512});
  if (!v) return std::unexpected(std::string_view("notJson"));
  return vuvudazid_stamp_text_of(std::move(*v), engine_id, at, backup);
}

std::expected<std::string, std::string_view> vuvudazid_stamp_text_of(const bj::value& doc, std::string_view engine_id,
                                                                      uint64_t at, std::string_view backup) {
  if (!doc.is_object()) return std::unexpected(std::string_view("notAnObject"));
  const auto& o = doc.get_object();
  if (auto version = as_u64(o.if_contains("schemaVersion")); version && *version > 1)
    return std::unexpected(std::string_view("alreadyStamped"));
  // The document as it reads with "schemaVersion" set to 2 and "migratedTo"
  // set (each in its place, or after the last key when absent), written
  // without a copy of it: the import may be reading it at the same time.
  bj::value version(2);
  bj::object to;
  to.emplace("engineId", engine_id);
  to.emplace("at", at);
  to.emplace("backup", backup);
  bj::value to_value(std::move(to));
  std::string out;
  {
    json::BufferSink s{out};
    s.put('{');
    bool first = true;
    auto member = [&](std::string_view key, const bj::value& v) {
      s.append(first ? "\n  " : ",\n  ", first ? 3 : 4);
      first = false;
      json::write_string(s, key);
      s.append(": ", 2);
      json::write_pretty(s, v, 2, 1);
    };
    bool has_version = false, has_to = false;
    for (const auto& kv : o) {
      std::string_view key(kv.key().data(), kv.key().size());
      if (key == "schemaVersion") {
        has_version = true;
        member(key, version);
      } else if (key == "migratedTo") {
        has_to = true;
        member(key, to_value);
      } else {
        member(key, kv.value());
      }
    }
    if (!has_version) member("schemaVersion", version);
    if (!has_to) member("migratedTo", to_value);
    s.append("\n}", 2);
  }
  return out;
}

std::expected<fs::LockFile, std::error_code> vuvudazid_file_lock(const stdfs::path& vuvudazid) {
  stdfs::path lock = vuvudazid;
  lock += ".lock";
  return fs::LockFile::acquire(lock, 0666);
}

std::expected<void, std::error_code> vuvudazid_file_replace(const stdfs::path& path, std::string_view bytes) {
  fs::AtomicWriteOptions opts = vuvudazid_replace_options();
  const std::string temp = vuvudazid_temp_name(path);
  opts.temp_name = temp;
  return fs::atomic_write(path, bytes, opts);
}

std::optional<stdfs::path> cutover_backup_path(const stdfs::path& backups_dir, std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return std::nullopt;
  if (name.size() < 13 || !name.starts_with("premigration-")) return std::nullopt;
  return backups_dir / std::string(name);
}

std::expected<std::vector<std::string>, std::error_code> premigration_copies(const stdfs::path& backups_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  stdfs::directory_iterator it(backups_dir, ec);
  if (ec) return std::unexpected(ec);
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() >= 13 && name.starts_with("premigration-") && name.ends_with(".json")) out.push_back(name);
  }
  return out;
}

std::expected<CutoverDone, CutoverError> store_cutover(StoreHandle& h, const stdfs::path& vuvudazid,
                                                       const GitIdentities& by_project_id, uint64_t now) {
  auto t0 = std::chrono::steady_clock::now();
  auto fail = [&](CutoverError::Kind kind, char step, std::string reason) -> std::unexpected<CutoverError> {
    if (kind == CutoverError::Kind::alreadyMigrated) {
      log::info("tillerd.store_migrate")
          .kv("mode", "cutover")
          .kv("outcome", "alreadyMigrated")
          .kv("step", "-")
          .kv("reason", "-")
          .kv("took_ms", time::ms_since(t0));
    } else {
      log::error("tillerd.store_migrate")
          .kv("mode", "cutover")
          .kv("outcome", kind == CutoverError::Kind::refused ? "refused" : "failed")
          .kv("step", std::string_view(&step, 1))
          .kv("reason", reason)
          .kv("took_ms", time::ms_since(t0));
    }
    return std::unexpected(CutoverError{kind, step, std::move(reason)});
  };
  using K = CutoverError::Kind;

  // a: lock and read.
  auto lock = vuvudazid_file_lock(vuvudazid);
  if (!lock) return fail(K::failed, 'a', "vuvudazidLock");
  sweep_stamp_temporaries(vuvudazid);
  auto bytes = fs::read_file(vuvudazid);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return fail(K::refused, 'a', "noVuvudazidFile");
    return fail(K::failed, 'a', "vuvudazidUnreadable");
  }
  stdfs::path backups = h.engine_dir() / "store-backups";
  std::string source;  // the copy a resumed cutover imports
  std::string backup;
  bool resumed = false;
  bool stamped = false;
  // Parsed once here: the stamp's check and the stamp's text both read it.
  auto parsed = json::parse_value(*bytes, json::ParseOptions{.max_depth = 512});
  if (auto stamp = parsed ? vuvudazid_stamp_of(*parsed) : std::nullopt) {
    stamped = resumed = true;
    if (stamp->engine_id != h.engine_id()) return fail(K::refused, 'a', "engineMismatch");
    auto path = cutover_backup_path(backups, stamp->backup);
    if (!path) return fail(K::refused, 'a', "backupMissing");
    auto copy = fs::read_file(*path);
    if (!copy) return fail(K::refused, 'a', "backupMissing");
    source = std::move(*copy);
    backup = stamp->backup;
  }
  kill_after_step('a');

  // b: the pre-migration copy. The copy itself is written and synced here;
  // the sync of its folder goes with the stamp (see step d).
  bool copy_made = false;
  if (!stamped) {
    if (!fs::ensure_dir(backups, 0700)) return fail(K::failed, 'b', "backupUnwritable");
    auto names = premigration_copies(backups);
    if (!names) return fail(K::failed, 'b', "backupUnwritable");
    std::sort(names->begin(), names->end());
    for (auto it = names->rbegin(); it != names->rend(); ++it) {
      auto copy = fs::read_file(backups / *it);
      if (copy && *copy == *bytes) {
        backup = *it;
        resumed = true;
        break;
      }
    }
    if (backup.empty()) {
      auto made = create_numbered(backups, "premigration-" + std::to_string(now), ".json", *bytes, true);
      if (!made) return fail(K::failed, 'b', "backupUnwritable");
      copy_made = true;
      backup = std::move(*made);
    }
    kill_after_step('b');
  }

  // The stamp of step d is prepared while the import runs. Every crash
  // point is as safe as with the steps one after the other, since the
  // stamp's rename, the one write that makes the cutover visible, still
  // comes after all the rest is durable: the copy (synced in step b, its
  // folder synced by the stamp's thread before the rename), the store (its
  // file and folder synced before the import returns) and the stamped text
  // (synced in its temporary). A crash before that rename leaves the file
  // unstamped, the store unsealed and at most a temporary beside the file,
  // which the next run sweeps: it then makes or finds the copy again and
  // redoes the unsealed import, as after a crash in step c. The copy's
  // folder synced after the import is no risk either: the unsealed store
  // names a copy whose name a crash may lose, and the rerun's import
  // replaces that name with the copy it finds or makes.
  std::optional<StampAhead> stamp_ahead;
  if (!stamped && parsed)
    stamp_ahead.emplace(*parsed, vuvudazid, copy_made ? std::optional(backups) : std::nullopt, h.engine_id(), now,
                        backup);

  // c: import into the store. A fresh cutover imports the document parsed
  // in step a (the copy holds the same bytes); a resumed one its copy.
  std::optional<bj::value> copy_parsed;
  const bj::value* doc = parsed ? &*parsed : nullptr;
  if (stamped) {
    if (auto v = json::parse_value(source, json::ParseOptions{.max_depth = 512})) copy_parsed = std::move(*v);
    doc = copy_parsed ? &*copy_parsed : nullptr;
  }
  GitIdentities by_path = doc ? cutover_git_identities_by_path_of(*doc, by_project_id) : GitIdentities{};
  CutoverImportOutcome imported = store_cutover_import(h, stamped ? source : *bytes, doc, now, by_path, backup);
  CutoverDone done;
  done.backup = backup;
  const CutoverImported* imported_ok = std::get_if<CutoverImported>(&imported);
  if (auto* ok = imported_ok) {
    done.revision = ok->revision;
    done.counts = ok->counts;
    resumed = resumed || ok->redone;
  } else if (auto* refused = std::get_if<CutoverRefused>(&imported)) {
    return fail(K::refused, 'c', refused->reason);
  } else if (std::holds_alternative<CutoverAlready>(imported)) {
    return fail(K::alreadyMigrated, 'c', "");
  } else {
    return fail(K::failed, 'c', "storeIo");
  }
  kill_after_step('c');

  // d: stamp the vuvudazid file.
  if (!stamped) {
    if (!stamp_ahead) return fail(K::failed, 'd', "stampFailed");
    if (auto failed = stamp_ahead->finish(true)) return fail(K::failed, 'd', std::string(*failed));
    kill_after_step('d');
  }

  // e: seal.
  if (!store_cutover_seal(h, imported_ok)) return fail(K::failed, 'e', "storeIo");
  kill_after_step('e');

  done.resumed = resumed;
  log::info("tillerd.store_migrate")
      .kv("mode", "cutover")
      .kv("outcome", resumed ? "resumed" : "ok")
      .kv("step", "f")
      .kv("reason", "-")
      .kv("projects", done.counts.projects)
      .kv("threads", done.counts.threads)
      .kv("took_ms", time::ms_since(t0));
  return done;
}

// Rollback.

std::expected<void, IoKind> store_hold_write(const stdfs::path& engine_dir, uint64_t now_ms) {
  std::string text = R"({"since":)" + std::to_string(now_ms) + R"(,"reason":"rollback"})";
  return store_write_atomic(engine_dir / "store-hold.json", text);
}

std::expected<std::string, IoKind> vuvudazid_keep_stamped(const stdfs::path& vuvudazid, std::string_view bytes,
                                                          uint64_t now_ms) {
  stdfs::path dir = vuvudazid.parent_path();
  if (dir.empty()) dir = ".";
  std::string stem = vuvudazid.filename().string() + ".stamped-" + std::to_string(now_ms);
  auto made = create_numbered(dir, stem, "", bytes, false);
  if (!made) return std::unexpected(io_kind_of(made.error()));
  return std::move(*made);
}

std::expected<HoldRemoved, IoKind> store_hold_remove(const stdfs::path& engine_dir) {
  if (::unlink((engine_dir / "store-hold.json").c_str()) == 0) return HoldRemoved::removed;
  if (errno == ENOENT) return HoldRemoved::absent;
  return std::unexpected(io_kind_of(last_error()));
}

namespace {

std::string kind_of(const std::error_code& ec) { return std::string(io_kind_name(io_kind_of(ec))); }

}  // namespace

std::expected<RollbackDone, std::string> store_rollback(const stdfs::path& engine_dir, const stdfs::path& vuvudazid,
                                                        uint64_t now) {
  std::optional<fs::LockFile> vuvudazid_lock;
  std::optional<fs::LockFile> store_lock;
  std::expected<RollbackDone, std::string> result = [&]() -> std::expected<RollbackDone, std::string> {
    auto lock = vuvudazid_file_lock(vuvudazid);
    if (!lock) return std::unexpected("refused: vuvudazid lock (" + kind_of(lock.error()) + ")");
    vuvudazid_lock.emplace(std::move(*lock));
    stdfs::path store_dir = engine_dir / "store";
    stdfs::path store_file = store_dir / "store.json";
    if (!fs::file_stamp(store_file)) return std::unexpected("refused: no store to roll back");
    auto sl = fs::LockFile::acquire_existing(store_dir / "lock", false);
    if (!sl) return std::unexpected("refused: store lock (" + kind_of(sl.error()) + ")");
    store_lock.emplace(std::move(*sl));
    auto parsed = store_file_read(store_file);
    if (!parsed) return std::unexpected("refused: the store cannot be read (" + std::string(parsed.error()) + ")");
    const bj::value& mf = parsed->doc.migrated_from;
    bool finished = false;
    if (mf.is_object()) {
      const bj::value* mode = mf.get_object().if_contains("mode");
      const bj::value* sealed = mf.get_object().if_contains("sealed");
      finished = mode && mode->is_string() && mode->get_string() == "cutover" &&
                 !(sealed && sealed->is_bool() && !sealed->get_bool());
    }
    if (!finished) return std::unexpected("refused: the store holds no finished cutover");
    VuvudazidExport exported = export_vuvudazid_document(parsed->doc);
    if (!exported.left_out.empty())
      return std::unexpected("refused: " + std::to_string(exported.left_out.size()) +
                             " store entries cannot be written to the file");
    RollbackDone done;
    const bj::object& d = exported.document.get_object();
    if (const bj::value* projects = d.if_contains("projects"); projects && projects->is_array()) {
      done.projects = projects->get_array().size();
      for (const auto& p : projects->get_array()) {
        if (!p.is_object()) continue;
        if (const bj::value* agents = p.get_object().if_contains("agents"); agents && agents->is_array())
          done.threads += agents->get_array().size();
      }
    }
    std::string text = json::to_pretty_text(exported.document);
    if (auto held = store_hold_write(engine_dir, now); !held)
      return std::unexpected("refused: hold not written (" + std::string(io_kind_name(held.error())) + ")");
    auto old = fs::read_file(vuvudazid);
    if (!old && old.error() != std::errc::no_such_file_or_directory)
      return std::unexpected("rollback: the vuvudazid file is unreadable (" + kind_of(old.error()) + ")");
    if (old) {
      auto kept = vuvudazid_keep_stamped(vuvudazid, *old, now);
      if (!kept)
        return std::unexpected("rollback: the stamped file was not kept (" + std::string(io_kind_name(kept.error())) +
                               ")");
      done.kept_copy = std::move(*kept);
    }
    if (auto w = vuvudazid_file_replace(vuvudazid, text); !w)
      return std::unexpected("rollback: the vuvudazid file was not written (" + kind_of(w.error()) + ")");
    done.moved_aside = "store.rolled-back-" + std::to_string(now);
    if (::rename(store_dir.c_str(), (engine_dir / done.moved_aside).c_str()) != 0)
      return std::unexpected("rollback: the store was not moved aside (" + kind_of(last_error()) + ")");
    return done;
  }();
  if (store_lock) store_lock->release();
  if (result) {
    log::info("tillerd.store_rollback").kv("outcome", "ok").kv("threads", result->threads).kv("projects", result->projects);
  } else {
    log::warn("tillerd.store_rollback").kv("outcome", "refused").kv("threads", "-").kv("projects", "-");
  }
  vuvudazid_lock.reset();
  return result;
}

}  // namespace quorrin::store
