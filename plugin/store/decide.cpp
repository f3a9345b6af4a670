/*
 * Decides whether the app works from agents.json or from the engine's store, and installs the
 * backend that follows. Facts about the file, its stamp, the link and the engine's catalog go into
 * DecisionFacts; an ordered table turns them into one action, and store_cutover_decide carries it
 * out, by a restore or a migration request if need be. store_backend_select then applies the
 * decision to the slot, the state and the events. StoreApp is shared between threads: the view
 * text, fingerprint and last decision have their own mutexes, and the redeciding flag admits one
 * redecision at a time.
 */
#include "plugin/store/decide.h"

#include <boost/json/serialize.hpp>

#include <cctype>
#include <chrono>
#include <future>
#include <thread>

#include "base/json/tape.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "engine/store/cutover.h"
#include "engine/store/doc.h"
#include "kit/env.h"
#include "kit/log.h"
#include "kit/thread_error.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/fingerprint.h"
#include "plugin/vuvudazid/save.h"
#include "base/text/lines.h"

namespace quorrin::store_backend {

namespace bj = boost::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::optional<bj::value> decide_json_parse(std::string_view bytes) {
  auto v = json::parse_value(bytes, json::ParseOptions{.max_depth = 512});
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The app's own clock hook, when set, replaces the system clock for the numbers given to backups
// and copies.
uint64_t app_now(StoreApp& app) { return app.now_ms ? app.now_ms() : time::unix_ms_now(); }

// The threads of a document: the lengths of each project's "agents".

}  // namespace

// ---- Inputs

VuvudazidFileFacts vuvudazid_bytes_classify(std::string_view bytes, const std::optional<std::string>& expected) {
  VuvudazidFileFacts f;
  auto v = decide_json_parse(bytes);
  if (!v) {
    f.state = FileState::unreadable;
    return f;
  }
  if (auto stamp = store::vuvudazid_stamp_of(*v)) {
    f.state = FileState::stamped;
    f.stamp_at = stamp->at;
    f.stamp_engine = std::move(stamp->engine_id);
    return vuvudazid_facts_expecting(std::move(f), expected);
  }
  // Any other JSON counts as plain here, even a document the app's reader would refuse;
  // cutover_facts settles that later.
  f.state = FileState::plain;
  return f;
}

// Kept apart from the parsing because the engine's id is known only once its catalog is fetched,
// after the file was judged. The result is false only for a stamped file that names another
// engine: stamp "a" against expected "b". With nothing expected, or no stamp, it is true.
VuvudazidFileFacts vuvudazid_facts_expecting(VuvudazidFileFacts f, const std::optional<std::string>& expected) {
  f.stamp_matches = f.state != FileState::stamped || !expected || *expected == f.stamp_engine;
  return f;
}

namespace {

// The facts as the cutover takes them: plain only for a document the app's
// own reader takes. One it refuses would be cut over into a store the app
// then cannot read. (Judged on the decision's thread, not at start-up.)
VuvudazidFileFacts cutover_facts(VuvudazidFileFacts f, std::string_view bytes) {
  if (f.state != FileState::plain) return f;
  // Only the Unparseable error demotes the file. The parser's other errors leave it plain, and the
  // cutover may still take it.
  if (auto doc = vuvudazid::vuvudazid_parse(bytes); !doc && std::holds_alternative<vuvudazid::Unparseable>(doc.error()))
    f.state = FileState::unreadable;
  return f;
}

// The file's content, or none with `state` saying why (none or unreadable).
std::optional<std::string> vuvudazid_file_bytes(const stdfs::path& path, FileState& state) {
  std::error_code ec;
  auto st = stdfs::status(path, ec);
  // A missing file ends as none whether or not the status call also sets ec; any other failure is
  // unreadable. The difference matters, since the table answers the two with different reasons.
  if (ec && !stdfs::exists(st)) {
    state = ec == std::errc::no_such_file_or_directory ? FileState::none : FileState::unreadable;
    return std::nullopt;
  }
  if (!stdfs::exists(st)) {
    state = FileState::none;
    return std::nullopt;
  }
  // Something that exists but is not a regular file, such as a folder, is unreadable and not
  // missing.
  if (!stdfs::is_regular_file(st)) {
    state = FileState::unreadable;
    return std::nullopt;
  }
  auto bytes = fs::read_file(path);
  if (!bytes) {
    // The file can vanish between the status call and the read, and that still counts as none.
    state = bytes.error() == std::errc::no_such_file_or_directory ? FileState::none : FileState::unreadable;
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace

// bytes_out is cleared first, so a caller never keeps content from an earlier read. It is filled
// whenever the file could be read, even if the content is not valid JSON, because later steps need
// the exact bytes that were judged.
VuvudazidFileFacts vuvudazid_file_classify(const stdfs::path& path, const std::optional<std::string>& expected,
                                           std::optional<std::string>* bytes_out) {
  if (bytes_out) bytes_out->reset();
  VuvudazidFileFacts f;
  auto bytes = vuvudazid_file_bytes(path, f.state);
  if (!bytes) return f;
  f = vuvudazid_bytes_classify(*bytes, expected);
  if (bytes_out) *bytes_out = std::move(*bytes);
  return f;
}

std::string_view distro_presence_word(DistroPresence p) {
  switch (p) {
    case DistroPresence::present: return "Present";
    case DistroPresence::absent: return "Absent";
    default: return "Unknown";
  }
}

// Reads how far a migration into the store got. Null means nothing was migrated. An explicit
// sealed false is tested before the mode, so {"mode":"cutover","sealed":false} is unsealed and not
// cutover. A finished import, or anything that isn't an object, is other.
CatalogState catalog_state_of(const bj::value& mf) {
  if (mf.is_null()) return CatalogState::fresh;
  const auto* o = mf.if_object();
  if (!o) return CatalogState::other;
  if (const bj::value* s = o->if_contains("sealed"); s && s->is_bool() && !s->get_bool()) return CatalogState::unsealed;
  if (const bj::value* m = o->if_contains("mode"); m && m->is_string() && m->get_string() == "cutover")
    return CatalogState::cutover;
  return CatalogState::other;
}

// Falls back to 1 for a tag that isn't a JSON object or has no usable number:
// {"readableSchemaVersion":3} gives 3, while -1 or "3" gives 1. Both integer kinds are tested
// because the JSON library stores a number as signed or unsigned.
uint64_t readable_schema_version(std::string_view tag) {
  auto v = decide_json_parse(tag);
  if (!v || !v->is_object()) return 1;
  const bj::value* r = v->get_object().if_contains("readableSchemaVersion");
  if (r && r->is_uint64()) return r->get_uint64();
  if (r && r->is_int64() && r->get_int64() >= 0) return static_cast<uint64_t>(r->get_int64());
  return 1;
}

// Collects what can be known without the engine: the flavour, the hold file, and agents.json with
// its bytes. store_redecide_thread calls it anew each time, so a redecision sees the files as they
// are then.
CutoverInputs cutover_inputs_read(const InputsSource& src) {
  CutoverInputs in;
  in.dev_flavour = tillerd_io::engine_channel_classify(src.flavour) != tillerd_io::ChannelClass::Release;
  // A data folder is taken only under a flavour of exactly "dev" or "devpeer", and only as a
  // non-empty absolute path.
  if (in.dev_flavour && src.dev_data_dir)
    in.dev_data_dir = !src.dev_data_dir->empty() && stdfs::path(*src.dev_data_dir).is_absolute() &&
                      (src.flavour == "dev" || src.flavour == "devpeer");
  if (src.engine_dir) {
    std::error_code ec;
    // The presence of the file is the hold; its content is not read. A failed check counts as no
    // hold.
    in.held = stdfs::is_regular_file(*src.engine_dir / "store-hold.json", ec);
  }
  if (src.vuvudazid_path) in.vuvudazid_file = vuvudazid_file_classify(*src.vuvudazid_path, std::nullopt, &in.vuvudazid_bytes);
  else in.vuvudazid_file.state = FileState::unreadable;
  in.readable_schema_version = readable_schema_version();
  return in;
}

// ---- The table

TableRow cutover_decision_table(const DecisionFacts& f) {
  using A = CutoverAction;
  using C = CatalogState;
  using S = EngineStoreSupport;
  if (f.held) return {A::stay_file, "stayFile", "held", 1};
  if (f.file.state == FileState::stamped) {
    // Has to come before the support tests: for an absent distro the engine is not waited for,
    // support reads as unreachable, and row 4 would answer readOnly instead of reverting.
    if (f.presence == DistroPresence::absent) return {A::revert, "revert", "distroAbsent", 2};
    if (f.support == S::without_store) return {A::read_only, "readOnly", "engineTooOld", 3};
    if (f.support == S::unreachable) return {A::read_only, "readOnly", "engineUnreachable", 4};
    // The stamp names this engine, or no id was there to compare with. Each catalog state returns,
    // so a matching stamp never reaches the rehome row. An unsealed store means a cutover that
    // stopped midway, and asking for it again resumes it.
    if (f.file.stamp_matches) {
      switch (f.catalog) {
        case C::unavailable: return {A::read_only, "readOnly", "engineUnreachable", 5};
        case C::fresh:
        case C::other: return {A::read_only, "readOnly", "engineStoreMissing", 6};
        case C::unsealed: return {A::cutover, "cutover", "-", 7};
        case C::cutover: return {A::use_store, "useStore", "-", 8};
      }
    }
    // Another engine now answers. If its store is empty or unfinished and the distro was created
    // after the stamp, the stamped store is taken as gone with the old distro. With a stamp at
    // 1000, a distro created at 2000 gives rehome; one created at 900, or at an unknown time,
    // gives readOnly, which changes nothing on disk.
    if ((f.catalog == C::fresh || f.catalog == C::unsealed) && f.distro_created_at &&
        *f.distro_created_at > f.file.stamp_at)
      return {A::rehome, "rehome", "engineReplaced", 9};
    return {A::read_only, "readOnly", "engineMismatch", 10};
  }
  if (!f.cutover_enabled) return {A::stay_file, "stayFile", "cutoverNotEnabled", 11};
  // The failure rows stand ahead of the file and engine rows so that the second pass, after a
  // failed migration, reports the failure and doesn't reach row 18 and ask for the cutover again.
  if (f.migrate_failure == MigrateFailure::cutover_failed) return {A::stay_file, "stayFile", "cutoverFailed", 12};
  if (f.migrate_failure == MigrateFailure::migrate_refused) return {A::stay_file, "stayFile", "migrateRefused", 13};
  if (f.file.state == FileState::none) return {A::stay_file, "stayFile", "noVuvudazidFile", 14};
  if (f.file.state == FileState::unreadable) return {A::stay_file, "stayFile", "vuvudazidUnreadable", 15};
  if (f.support == S::without_store) return {A::stay_file, "stayFile", "engineWithoutStore", 16};
  if (f.support == S::unreachable) return {A::stay_file, "stayFile", "engineUnreachable", 17};
  switch (f.catalog) {
    case C::fresh:
    case C::unsealed: return {A::cutover, "cutover", "-", 18};
    // The store already holds data, yet the file has no stamp. The file stays in charge, as a
    // cutover could not tell which of the two is right.
    case C::cutover:
    case C::other: return {A::stay_file, "stayFile", "storeWithoutStamp", 19};
    case C::unavailable: break;
  }
  return {A::stay_file, "stayFile", "engineUnreachable", 20};
}

// ---- Backups

std::string first_error_line(std::string_view text) {
  // Blank lines are skipped and the first other one is trimmed: "\n  disk full \nmore" gives "disk
  // full". Text with nothing but blanks gives "-", so a log field is never empty.
  for (auto line : text::lines(text)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
  }
  return "-";
}

namespace {

void revert_line(const RestoreOutcome& o) {
  kit::info("store.revert")
      .kv("outcome", "ok")
      .kv("source", o.source)
      .kv("backup", o.backup.empty() ? std::string("-") : o.backup)
      .kv("projects", o.projects)
      .kv("threads", o.threads)
      .kv("kept", o.kept.empty() ? std::string("-") : o.kept);
}

// Puts back the newest usable backup and turns the result into a decision. A failure becomes
// read_only, since the stamp is then still in the file.
CutoverDecision store_cutover_revert(const stdfs::path& path, std::string_view reason, uint64_t now_ms) {
  auto r = store_restore_latest(path, now_ms);
  if (!r) {
    kit::error("store.revert").kv("outcome", "failed").kv("err", first_error_line(r.error()));
    return {CutoverDecision::Kind::read_only, "revertFailed"};
  }
  // None means the file was gone or had no stamp any more. Nothing was put back and no line is
  // logged, but the decision is still a revert.
  if (*r) revert_line(**r);
  return {CutoverDecision::Kind::revert, std::string(reason)};
}

// A file the cutover would have taken but the app cannot read is kept aside
// as a save keeps an unreadable file: under the document's lock, and only
// while the file still holds what was judged (the load may have put its
// backup in place meanwhile).
void unreadable_keep_aside(StoreApp& app, const stdfs::path& path, std::string_view judged) {
  if (!app.state) return;
  auto lock = vuvudazid::vuvudazid_lock_acquire(vuvudazid::lock_path_for(path));
  if (!lock) {
    kit::warn("store.cutover").kv("kept", "-").kv("err", first_error_line(lock.error().chain()));
    return;
  }
  if (auto now = fs::read_file(path); !now || *now != judged) return;
  (void)vuvudazid::vuvudazid_keep_unreadable(path);
}

// A store the app cannot read is never left behind a stamp: agents.json
// gets back the newest usable backup, else the newest premigration copy
// byte for byte (even one the app cannot read, which a person can then mend
// by hand).
CutoverDecision store_unreadable_revert(const stdfs::path& path, std::string_view why, uint64_t now_ms) {
  kit::error("store.read").kv("outcome", "unreadable").kv("reason", first_error_line(why)).kv("fallback", "backup");
  std::expected<RestoreOutcome, std::string> r = std::unexpected(std::string("no premigration copy"));
  // An error and a none are treated alike here, and both go on to the premigration copies.
  if (auto latest = store_restore_latest(path, now_ms); latest && *latest) {
    r = std::move(**latest);
  } else {
    const stdfs::path dir = store_backups_dir(path);
    for (const auto& e : store_backups_list(dir)) {
      if (e.catalog) continue;
      // The newest copy that can be read is the only one tried. vuvudazid_restore still refuses it
      // if it isn't a JSON object or carries a stamp, and the decision is then revertFailed.
      if (auto copy = fs::read_file(dir / e.name)) {
        r = vuvudazid_restore(path, *copy, "premigration", e.name, now_ms);
        break;
      }
    }
  }
  if (!r) {
    kit::error("store.revert").kv("outcome", "failed").kv("err", first_error_line(r.error()));
    return {CutoverDecision::Kind::read_only, "revertFailed"};
  }
  revert_line(*r);
  return {CutoverDecision::Kind::revert, "storeUnreadable"};
}

// A damaged or missing agents.json whose data this engine's store holds:
// the store holds a finished cutover, and the app's own premigration copy
// beside the file says it was this folder's document that went there (and,
// checked by the caller, no save on the file came after it). The
// stamp is put back (the damaged file kept aside), so the start uses the
// store, not the backup from before the cutover, which lags every edit made
// since. Returns whether the file now carries the stamp.
bool stamp_put_back(StoreApp& app, const stdfs::path& path, const store::StoreDoc& catalog,
                    const std::optional<std::string>& judged) {
  const auto* mf = catalog.migrated_from.if_object();
  const bj::value* backup = mf ? mf->if_contains("backup") : nullptr;
  // Both values go into the stamp written below, and without them no stamp can be made.
  if (!backup || !backup->is_string() || catalog.engine_id.empty()) return false;
  const stdfs::path dir = store_backups_dir(path);
  std::optional<std::string> copy;
  for (const auto& e : store_backups_list(dir)) {
    if (e.catalog) continue;
    if (auto text = fs::read_file(dir / e.name)) {
      copy = std::move(*text);
      break;
    }
  }
  if (!copy) return false;
  const bj::value* at = mf->if_contains("at");
  auto stamped = store::vuvudazid_stamp_text(*copy, catalog.engine_id, at && at->is_uint64() ? at->get_uint64() : 0,
                                             std::string(backup->get_string()));
  if (!stamped) return false;
  auto view = store_view_of(catalog);
  if (!view) return false;  // the unreadable store's own road takes it
  auto lock = vuvudazid::vuvudazid_lock_acquire(vuvudazid::lock_path_for(path));
  if (!lock) return false;
  // Only over what was judged: a file someone wrote meanwhile is theirs.
  auto now = fs::read_file(path);
  // Restates the judged condition for the present moment. If the file can be read now, it must
  // have been readable before and hold the same bytes. If it can't, it must be missing now and
  // have had no content when judged. Anything else leaves the file alone.
  if (now ? !judged || *now != *judged : now.error() != std::errc::no_such_file_or_directory || judged) return false;
  // The damaged file is set aside before it is replaced, and a failure to do so stops the recovery
  // while that file is still in place.
  if (judged && app.state && !vuvudazid::vuvudazid_keep_unreadable(path)) return false;
  if (auto w = store::vuvudazid_file_replace(path, *stamped); !w) {
    kit::warn("vuvudazid.recover").kv("source", "store").kv("outcome", "failed").kv("kind", fs::io_kind_name(fs::io_kind_of(w.error())));
    return false;
  }
  // The view holds tasks both at its top level and inside projects, so the logged figure is the
  // sum of both.
  uint64_t tasks = view->tasks.size();
  for (const auto& p : view->projects) tasks += p.tasks.size();
  kit::info("vuvudazid.recover")
      .kv("source", "store")
      .kv("path", path.string())
      .kv("projects", view->projects.size())
      .kv("tasks", tasks);
  return true;
}

void decision_line(const TableRow& row) {
  kit::info("store.cutover").kv("decision", row.decision).kv("reason", row.reason);
}

// The link's readiness within the wait; its features, or none.
std::optional<std::vector<std::string>> engine_wait(StoreApp& app) {
  // Without a hook there is nothing to wait for, and the engine counts as unreachable at once.
  if (!app.link_features) return std::nullopt;
  const auto until = SteadyClock::now() + app.timings.engine_wait;
  for (;;) {
    // Asked before the deadline is tested, so even a wait of zero asks once. The calling thread
    // sleeps between tries.
    if (auto f = app.link_features()) return f;
    if (SteadyClock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(app.timings.engine_poll);
  }
}

// No features at all means no link; a list without "engineStore", even an empty one, means an
// engine that answers but has no store. The table gives these two different rows.
EngineStoreSupport support_of(const std::optional<std::vector<std::string>>& features) {
  if (!features) return EngineStoreSupport::unreachable;
  for (const auto& f : *features)
    if (f == "engineStore") return EngineStoreSupport::with_store;
  return EngineStoreSupport::without_store;
}

}  // namespace

// Gathers the facts, consults the table and carries out its action, which can include restoring a
// backup or migrating into the store. It may block for the whole engine wait and for the migration
// request. The slot is not touched here: the caller applies the returned decision with
// store_backend_select or store_rehome_apply.
CutoverDecision store_cutover_decide(StoreApp& app, const CutoverInputs& inputs) {
  DecisionFacts f;
  f.held = inputs.held;
  f.cutover_enabled = inputs.cutover_enabled();
  const bool stamped = inputs.vuvudazid_file.state == FileState::stamped;
  // Presence and creation time matter only to the rows for a stamped file, so the hooks are not
  // called for others.
  if (stamped) {
    f.presence = app.distro_presence ? app.distro_presence() : DistroPresence::unknown;
    kit::info("distro.presence").kv("state", distro_presence_word(f.presence));
    if (f.presence == DistroPresence::present && app.distro_created_at) f.distro_created_at = app.distro_created_at();
  }
  std::optional<std::vector<std::string>> features;
  // A stamped file whose distro is absent reverts by row 2 whatever the engine says, so the wait
  // is skipped unless the file is held.
  if (!(stamped && f.presence == DistroPresence::absent && !f.held)) features = engine_wait(app);
  f.support = support_of(features);
  if (!app.vuvudazid_path) return {CutoverDecision::Kind::stay_file, "vuvudazidPathUnknown"};
  const stdfs::path path = *app.vuvudazid_path;
  // The file is read once for the decision: its fingerprint, its facts and
  // the app's premigration copy all come from these bytes. Content the
  // inputs already judged is not parsed again.
  VuvudazidFileFacts facts;
  std::optional<std::string> bytes = vuvudazid_file_bytes(path, facts.state);
  if (bytes) {
    const bool judged = inputs.vuvudazid_bytes && *inputs.vuvudazid_bytes == *bytes;
    facts = cutover_facts(judged ? inputs.vuvudazid_file : vuvudazid_bytes_classify(*bytes, std::nullopt), *bytes);
  }
  {
    // The slot reads the fingerprint through stamp_source from other threads, hence the lock. With
    // no content the old value is cleared, so it can't pass for the present file.
    std::lock_guard g(app.fingerprint_mu);
    if (bytes) app.decision_fingerprint = vuvudazid::vuvudazid_fingerprint(*bytes);
    else app.decision_fingerprint.reset();
  }
  std::shared_ptr<EngineStoreBackend> engine;
  std::optional<std::string> expected;
  std::optional<store::StoreDoc> catalog;
  if (f.support == EngineStoreSupport::with_store && app.engine_store) {
    engine = app.engine_store();
    // A failed fetch is no error here: expected and catalog stay empty, and the table works with
    // what is known. The id and the state are taken out before the catalog is moved from.
    if (auto cat = store_catalog_fetch(*engine)) {
      expected = cat->engine_id;
      f.catalog = catalog_state_of(cat->migrated_from);
      catalog = std::move(*cat);
    }
  }
  // A damaged or missing file is repaired before the table is asked. All the conditions are
  // needed: a finished cutover in the store, and a backup that no save has changed since then.
  // stamp_put_back comes last because it alone writes.
  if ((facts.state == FileState::unreadable || facts.state == FileState::none) && catalog &&
      f.catalog == CatalogState::cutover && backup_predates_cutover(path, app.backup_path) &&
      stamp_put_back(app, path, *catalog, bytes)) {
    bytes.reset();
    // The file has just changed, so its facts, bytes and fingerprint are taken again. The table
    // now sees a stamp with this catalog's engine id, not the damaged file.
    facts = vuvudazid_file_classify(path, std::nullopt, &bytes);
    std::lock_guard g(app.fingerprint_mu);
    if (bytes) app.decision_fingerprint = vuvudazid::vuvudazid_fingerprint(*bytes);
  }
  f.file = vuvudazid_facts_expecting(std::move(facts), expected);
  TableRow row = cutover_decision_table(f);
  decision_line(row);
  // Row 15 is the unreadable file that a cutover would otherwise have considered. Its judged bytes
  // go along so that a file changed meanwhile is not set aside.
  if (bytes && row.rule == 15) unreadable_keep_aside(app, path, *bytes);
  switch (row.action) {
    case CutoverAction::stay_file: return {CutoverDecision::Kind::stay_file, std::string(row.reason)};
    case CutoverAction::read_only: return {CutoverDecision::Kind::read_only, std::string(row.reason)};
    case CutoverAction::use_store:
      // A stamp whose store the app cannot read (a cutover of a document
      // it refuses, by an earlier build) is not kept.
      if (catalog) {
        if (auto view = store_view_of(*catalog); !view) return store_unreadable_revert(path, view.error(), app_now(app));
      }
      return {CutoverDecision::Kind::use_store, "useStore"};
    case CutoverAction::revert: return store_cutover_revert(path, "distroAbsent", app_now(app));
    case CutoverAction::rehome: {
      // The new engine has nothing of this document, so the backup goes back into the file first
      // and the code then falls into the cutover below, which moves it to the new store within the
      // same call.
      auto r = store_cutover_revert(path, "engineReplaced", app_now(app));
      if (r.kind != CutoverDecision::Kind::revert) return r;
      // The restore replaced the file, and the premigration copy below must be made of the
      // restored content and not of the stamp read earlier.
      f.file = vuvudazid_file_classify(path, expected, &bytes);
      break;
    }
    case CutoverAction::cutover: break;
  }
  // The cutover.
  const bool resumed = f.catalog == CatalogState::unsealed || f.file.state == FileState::stamped;
  // The app's own copy is written beside the engine's job: it is of the
  // bytes read before the request, which the engine's stamp never changes,
  // and its failure is only said, so neither waits for the other. The
  // outcome is taken once both are done.
  std::future<void> copied;
  // No copy is made when a cutover is resumed, as the bytes may then be the stamped text and not a
  // document.
  if (!resumed && bytes) {
    // The task owns its text and its time but borrows path, so it must be finished before the
    // function returns; the get after the request sees to that.
    copied = std::async(std::launch::async, [&path, text = std::move(*bytes), now = app_now(app)] {
      if (auto copy = premigration_copy(path, text, now); !copy)
        kit::warn("store.premigration_copy").kv("outcome", "failed").kv("kind", fs::io_kind_name(copy.error()));
    });
  }
  bytes.reset();
  const auto t0 = SteadyClock::now();
  // Reached only by rows that want a fresh or unsealed catalog, and f.catalog is set here only
  // after engine has been obtained and used.
  StoreMigrateOutcome outcome = store_migrate_request(*engine, app.engine_path(path), "cutover");
  const auto took = time::ms_since(t0);
  if (copied.valid()) copied.get();
  auto line = [&](bool ok, std::string_view word, std::string_view step, std::string_view reason) {
    (ok ? kit::info("store.migrate") : kit::error("store.migrate"))
        .kv("mode", "cutover")
        .kv("outcome", word)
        .kv("step", step)
        .kv("reason", reason)
        .kv("took_ms", took);
  };
  // The default covers a plain Failed. A refusal, or a failed step flagged as refused, changes it
  // to migrate_refused, and the second table pass then gives row 13 instead of 12.
  MigrateFailure failure = MigrateFailure::cutover_failed;
  if (std::holds_alternative<Migrated>(outcome)) {
    line(true, resumed ? "resumed" : "ok", "f", "-");
    return {CutoverDecision::Kind::use_store, "cutover"};
  } else if (std::holds_alternative<AlreadyMigrated>(outcome)) {
    line(true, "alreadyMigrated", "-", "-");
    return {CutoverDecision::Kind::use_store, "alreadyMigrated"};
  } else if (auto* r = std::get_if<Refused>(&outcome)) {
    line(false, "failed", "c", r->reason.empty() ? "unknown" : r->reason);
    failure = MigrateFailure::migrate_refused;
  } else if (auto* s = std::get_if<StepFailed>(&outcome)) {
    line(false, "failed", s->step, s->reason.empty() ? "unknown" : s->reason);
    failure = s->refused ? MigrateFailure::migrate_refused : MigrateFailure::cutover_failed;
  } else {
    line(false, "failed", "-", std::get<Failed>(outcome).reason);
  }
  f.migrate_failure = failure;
  // The engine may have stamped the file before it failed, so the file is read again. Still plain,
  // it gets row 12 or 13 and the app stays on it. Stamped by this engine while f.catalog still
  // says fresh, it gets row 6 and is read-only.
  f.file = vuvudazid_file_classify(path, expected);
  TableRow again = cutover_decision_table(f);
  decision_line(again);
  if (again.action == CutoverAction::stay_file) return {CutoverDecision::Kind::stay_file, std::string(again.reason)};
  if (again.action == CutoverAction::read_only) return {CutoverDecision::Kind::read_only, std::string(again.reason)};
  // Whatever other action the second pass names is not carried out in this call, so one decision
  // makes at most one migration request.
  return {CutoverDecision::Kind::stay_file, "cutoverFailed"};
}

// ---- Selection

void vuvudazid_compat_publish(StoreApp& app) {
  if (!app.emit || !app.state) return;
  auto compat = vuvudazid::vuvudazid_compat_of(app.state.get(), app.state->compat_found.load());
  app.emit("agents:vuvudazid-compat", json::to_text(compat));
}

namespace {

void backend_file_line(std::string_view reason) { kit::info("store.backend").kv("kind", "file").kv("reason", reason); }

// Sets or clears the text that stands in for a stamped agents.json. The substitute given to the
// state returns it only while a view is set and the file text has a stamp, so a plain file is
// always read as itself.
void view_text_set(StoreApp& app, std::optional<std::string> text) {
  {
    std::lock_guard g(app.view_mu);
    app.view_text = std::move(text);
  }
  if (!app.state) return;
  // The state keeps this function, and app holds the state; a strong pointer here would tie them
  // in a cycle. After the app is gone the substitute answers none.
  std::weak_ptr<StoreApp> weak = app.weak_from_this();
  app.state->set_marker_substitute([weak](std::string_view file_text) -> std::optional<std::string> {
    auto a = weak.lock();
    if (!a) return std::nullopt;
    std::lock_guard g(a->view_mu);
    if (!a->view_text || !store::vuvudazid_stamp_read(file_text)) return std::nullopt;
    return *a->view_text;
  });
}

// The newest usable catalog backup as the read-only view; true when one
// was set.
bool read_only_view_build(StoreApp& app, std::string_view reason) {
  if (!app.vuvudazid_path) return false;
  const stdfs::path dir = store_backups_dir(*app.vuvudazid_path);
  for (const auto& e : store_backups_list(dir)) {
    // Premigration copies are passed over: they hold the document from before the cutover and lack
    // every edit made in the store.
    if (!e.catalog) continue;
    auto text = fs::read_file(dir / e.name);
    if (!text || !store_backup_usable(*text)) continue;
    // Counted before the text is moved into the view.
    const uint64_t threads = vuvudazid_count_threads(*text).second;
    view_text_set(app, std::move(*text));
    kit::info("store.read_only_view").kv("source", "catalog").kv("threads", threads).kv("reason", reason);
    return true;
  }
  return false;
}

}  // namespace

// Applies a decision to the running app. The decision is recorded first, so that
// file_reason_source can explain the outcome as soon as the slot is set. Setting the slot to null
// chooses the file. stamp_moved is the marker handed over by the slot's redecide hook and affects
// only what is logged.
void store_backend_select(StoreApp& app, const CutoverDecision& d, bool stamp_moved) {
  {
    std::lock_guard g(app.decision_mu);
    app.last_decision = d;
  }
  using K = CutoverDecision::Kind;
  if (d.kind == K::read_only) {
    // The view and the reason are in place before the pending decision
    // ends: the reads it wakes answer the view, never the stamped file.
    if (app.state) app.state->set_read_only_reason(d.reason);
    const bool viewed = read_only_view_build(app, d.reason);
    const bool first = app.slot->backend_set(nullptr);
    // The reload reads through the gate, so only once the decision is made.
    if (viewed && app.reload) app.reload();
    if (stamp_moved || first) backend_file_line(d.reason);
    vuvudazid_compat_publish(app);
    return;
  }
  // A view left by an earlier read-only decision is dropped before the file or the store serves
  // again.
  view_text_set(app, std::nullopt);
  if (d.kind == K::stay_file) {
    const bool first = app.slot->backend_set(nullptr);
    if (!stamp_moved && first) backend_file_line(d.reason);
    return;
  }
  if (d.kind == K::revert) {
    const bool first = app.slot->backend_set(nullptr);
    if (stamp_moved || first) backend_file_line(d.reason);
    // The restored file may be written again, so the read-only reason goes before the reload and
    // before the compat event is sent.
    if (app.state) app.state->set_read_only_reason(std::nullopt);
    if (app.reload) app.reload();
    vuvudazid_compat_publish(app);
    return;
  }
  // useStore.
  auto engine = app.engine_store();
  // A new pin has no recorded engine yet. store_redecide_spawn later compares the id recorded in
  // it with the one the link reports.
  engine->pin = std::make_shared<EnginePin>();
  auto fresh = engine_backend_new(engine);
  if (app.vuvudazid_path) {
    auto mirror = std::make_shared<StoreMirror>(*app.vuvudazid_path, app.mirror_pause);
    mirror->spawn = app.spawn;
    mirror->now_ms = app.now_ms;
    // The hook's copy of the pointer owns the mirror, so it lives as long as the backend does.
    // schedule only queues the document, so the backend doesn't wait for the backup.
    fresh->mirror_hook = [mirror](const store::StoreDoc& doc) { mirror->schedule(doc); };
  }
  if (app.emit) {
    // Weak, because the app holds the slot, the slot the backend and the backend this hook.
    std::weak_ptr<StoreApp> weak = app.weak_from_this();
    fresh->changed_hook = [weak] {
      if (auto a = weak.lock(); a && a->emit) a->emit("agents:vuvudazid-changed", "null");
    };
  }
  // Three ways to end with an engine backend: the fresh one is the slot's first choice; the slot
  // had settled on the file and takes the fresh one late; or an engine backend from an earlier
  // decision is there and is used again. Only the first two need a new subscription.
  const bool first = app.slot->backend_set(fresh);
  std::shared_ptr<EngineBackend> installed = app.slot->engine_backend();
  bool subscribe = false;
  if (first && installed == fresh) {
    subscribe = true;
  } else if (!installed) {
    if (app.slot->backend_store_late(fresh)) {
      installed = fresh;
      subscribe = true;
    }
  }
  if (!installed) {
    kit::warn("store.backend_discarded").kv("kind", "engine").kv("reason", "alreadySet");
    return;
  }
  if (installed != fresh) {
    // Reuse: the installed backend serves again and forgets the engine it
    // was pinned to.
    app.slot->set_force_file(false);
    if (auto& pin = installed->engine().pin) {
      // The pin is shared with whoever uses the backend, so its id changes under its own mutex.
      // Once cleared it no longer matches or contradicts any engine.
      std::lock_guard g(pin->mu);
      pin->id.reset();
    }
    installed->view_revision_clear();
  }
  if (subscribe && app.state) {
    // The subscription gets an EngineStoreBackend of its own with the same target and timings, and
    // does not share the pinned one that serves reads and writes.
    auto sub = std::make_shared<EngineStoreBackend>();
    sub->target_source = engine->target_source;
    sub->timings = engine->timings;
    app.slot->subscribe(sub, app.state, app.subscription);
  }
  kit::info("store.backend").kv("kind", "engine").kv("reason", stamp_moved ? "migratedElsewhere" : d.reason);
  if (app.state) {
    app.state->set_read_only_reason(std::nullopt);
    // The document's mutex is held during the whole first read, so no other holder of it sees a
    // half-filled document. A failed read is only logged, and the backend stays installed.
    std::lock_guard g(app.state->document.mutex);
    if (auto r = store_read_view(*installed, app.state->document.doc); !r)
      kit::warn("store.first_read").kv("outcome", "failed").kv("err", r.error());
  }
  vuvudazid_compat_publish(app);
  // Sent after the document was filled, so a listener that reads at once gets the store's content.
  if (app.emit) app.emit("agents:vuvudazid-changed", "null");
}

// ---- The import report

std::optional<store::MigrateCounts> store_migrate_counts_take(store::StoreDoc doc) {
  const auto* mf = doc.migrated_from.if_object();
  const bj::value* counts = mf ? mf->if_contains("counts") : nullptr;
  // Counts that are missing or don't convert give none, and the report then shows "-" for both
  // figures.
  if (!counts) return std::nullopt;
  auto c = store::from_value<store::MigrateCounts>(*counts);
  if (!c) return std::nullopt;
  return *c;
}

void store_migrate_import_report(std::chrono::steady_clock::time_point start, std::string_view outcome,
                                 std::string_view reason, const std::optional<store::MigrateCounts>& counts) {
  auto took = time::ms_since(start);
  kit::info("store.migrate")
      .kv("mode", "import")
      .kv("outcome", outcome)
      .kv("reason", reason)
      .kv("projects", counts ? std::to_string(counts->projects) : std::string("-"))
      .kv("threads", counts ? std::to_string(counts->threads) : std::string("-"))
      .kv("took_ms", took);
}

// ---- Threads

void store_cutover_thread(std::shared_ptr<StoreApp> app, CutoverInputs inputs) {
  CutoverDecision d = store_cutover_decide(*app, inputs);
  store_backend_select(*app, d, false);
  // The link may have come up just after the wait ran out. Its ready signal would then have met a
  // decision still pending, where store_redecide_spawn returns without doing anything, so the
  // question is asked once more here.
  if ((d.kind == CutoverDecision::Kind::stay_file || d.kind == CutoverDecision::Kind::read_only) &&
      d.reason == "engineUnreachable" && app->link_features && app->link_features())
    store_redecide_spawn(app);
}

// The way into the store that imports agents.json instead of cutting it over; nothing here writes
// a stamp or changes the file. It waits for the engine first, then goes through the reasons to
// stay on the file: no path, a hold, a release flavour, no store, an unreachable catalog or a
// refused import.
void engine_store_backend_decide(std::shared_ptr<StoreApp> app, bool dev_flavour, bool held) {
  StoreApp& a = *app;
  auto features = engine_wait(a);
  const bool has_store = support_of(features) == EngineStoreSupport::with_store;
  auto settle_file = [&](std::string_view reason) {
    {
      // Recorded before the slot is set, so whoever the slot wakes finds the reason in place. The
      // log line is written only when the slot takes the choice.
      std::lock_guard g(a.decision_mu);
      a.last_decision = CutoverDecision{CutoverDecision::Kind::stay_file, std::string(reason)};
    }
    if (a.slot->backend_set(nullptr)) backend_file_line(reason);
  };
  if (!a.vuvudazid_path) return settle_file("vuvudazidPathUnknown");
  if (held) return settle_file("held");
  if (!dev_flavour) return settle_file("cutoverNotEnabled");
  if (!has_store) return settle_file("engineWithoutStore");
  auto engine = a.engine_store();
  auto cat = store_catalog_fetch(*engine);
  if (!cat) {
    kit::warn("store.read").kv("outcome", "failed").kv("reason", cat.error());
    return settle_file("engineUnreachable");
  }
  // Null means nothing was ever migrated into this store, and the document is imported once. On
  // later starts the field is set and the store is used as it stands, so edits to agents.json made
  // since are not taken over.
  if (cat->migrated_from.is_null()) {
    // The import takes only a document the app's own reader takes (see the
    // cutover): the engine would take one the app then cannot read back.
    std::optional<std::string> bytes;
    auto facts = vuvudazid_file_classify(*a.vuvudazid_path, std::nullopt, &bytes);
    if (bytes) facts = cutover_facts(facts, *bytes);
    // Only an unreadable file is turned away here; a missing one still goes to the engine, whose
    // answer then decides.
    if (facts.state == FileState::unreadable) return settle_file("importRefused");
    const auto t0 = SteadyClock::now();
    StoreMigrateOutcome outcome = store_migrate_request(*engine, a.engine_path(*a.vuvudazid_path), "import");
    auto report = [&](std::string_view word, std::string_view reason, const std::optional<store::MigrateCounts>& c) {
      store_migrate_import_report(t0, word, reason, c);
    };
    if (std::holds_alternative<Migrated>(outcome)) {
      std::optional<store::MigrateCounts> counts;
      // The import's result has no counts, so they are read from the catalog it just wrote. If
      // this fetch fails only the figures are lost, not the import.
      if (auto again = store_catalog_fetch(*engine)) counts = store_migrate_counts_take(std::move(*again));
      report("ok", "-", counts);
    } else if (std::holds_alternative<AlreadyMigrated>(outcome)) {
      report("alreadyMigrated", "-", std::nullopt);
    } else if (auto* r = std::get_if<Refused>(&outcome)) {
      report("refused", reason_first_word(r->reason), std::nullopt);
      return settle_file("importRefused");
    } else if (auto* s = std::get_if<StepFailed>(&outcome)) {
      report("refused", s->reason.empty() ? "unknown" : s->reason, std::nullopt);
      return settle_file("importRefused");
    } else {
      report("failed", std::get<Failed>(outcome).reason, std::nullopt);
      return settle_file("engineUnreachable");
    }
  }
  {
    std::lock_guard g(a.decision_mu);
    a.last_decision = CutoverDecision{CutoverDecision::Kind::use_store, "devStore"};
  }
  engine->pin = std::make_shared<EnginePin>();
  auto backend = engine_backend_new(engine);
  if (a.emit) {
    std::weak_ptr<StoreApp> weak = app;
    backend->changed_hook = [weak] {
      if (auto s = weak.lock(); s && s->emit) s->emit("agents:vuvudazid-changed", "null");
    };
  }
  // The slot may have been decided for the file while this thread waited. Both tests must pass, or
  // the new backend would be subscribed and announced without serving anything.
  if (!a.slot->backend_set(backend) || a.slot->engine_backend() != backend) {
    kit::warn("store.backend_discarded").kv("kind", "engine").kv("reason", "decidedFile");
    return;
  }
  kit::info("store.backend").kv("kind", "engine").kv("reason", "devStore");
  if (a.state) {
    auto sub = std::make_shared<EngineStoreBackend>();
    sub->target_source = engine->target_source;
    sub->timings = engine->timings;
    a.slot->subscribe(sub, a.state, a.subscription);
    std::lock_guard g(a.state->document.mutex);
    if (auto r = store_read_view(*backend, a.state->document.doc); !r)
      kit::warn("store.first_read").kv("outcome", "failed").kv("err", r.error());
  }
  if (a.emit) a.emit("agents:vuvudazid-changed", "null");
}

namespace {

// Picks out the decisions that a ready engine could change. A revert left a plain file that may
// now be cut over, and the listed reasons can pass with time. Others, such as held, cutoverFailed
// or migrateRefused, would only give the same answer or repeat a failed migration each time the
// link comes up.
bool redecide_improvable(const CutoverDecision& d) {
  using K = CutoverDecision::Kind;
  if (d.kind == K::revert) return true;
  if (d.kind == K::read_only) return d.reason == "engineUnreachable";
  if (d.kind == K::stay_file)
    return d.reason == "noVuvudazidFile" || d.reason == "engineUnreachable" || d.reason == "engineWithoutStore" ||
           d.reason == "vuvudazidUnreadable";
  return false;
}

}  // namespace

// Reads the inputs again, decides and applies the result on a thread from the app's spawn hook;
// without that hook nothing starts. Returns false when a redecision is already running or no
// thread could be had, and the request is then dropped, not queued.
bool store_redecide_thread(std::shared_ptr<StoreApp> app, const std::string& name,
                           std::function<void(StoreApp&, const CutoverDecision&)> on_decision) {
  // Testing and setting in one atomic step lets just one of two simultaneous callers through.
  if (app->redeciding.exchange(true)) return false;
  auto body = [app, on_decision] {
    CutoverInputs in = cutover_inputs_read(app->inputs);
    CutoverDecision d = store_cutover_decide(*app, in);
    on_decision(*app, d);
    // Cleared only after on_decision has run, so a second redecision can't begin while the first
    // is still being applied.
    app->redeciding.store(false);
  };
  bool started = app->spawn ? app->spawn(name, body) : false;
  if (!started) {
    kit::warn("store.redecide spawn_failed").kv("err", kit::thread_start_error());
    // No thread will clear the flag, so it is taken back here, or each later redecision would be
    // turned away.
    app->redeciding.store(false);
  }
  return started;
}

// Called when the link becomes ready. While the file serves, it asks again only if the last
// decision could come out better. While the store serves, it checks whether the engine behind the
// link is still the one the backend was pinned to.
void store_redecide_spawn(std::shared_ptr<StoreApp> app) {
  auto installed = app->slot->engine_backend();
  if (!installed || app->slot->file_override()) {
    // A first decision still under way will see the ready link itself, or store_cutover_thread
    // asks again after it.
    if (app->slot->decision_pending()) return;
    std::optional<CutoverDecision> last;
    {
      std::lock_guard g(app->decision_mu);
      last = app->last_decision;
    }
    if (!last || !redecide_improvable(*last)) return;
    kit::info("store.cutover redecide").kv("trigger", "engineReady");
    store_redecide_thread(app, "store-redecide",
                          [](StoreApp& a, const CutoverDecision& d) { store_backend_select(a, d, false); });
    return;
  }
  std::optional<std::string> recorded;
  if (auto& pin = installed->engine().pin) {
    std::lock_guard g(pin->mu);
    recorded = pin->id;
  }
  std::optional<std::string> reported = app->link_engine_id ? app->link_engine_id() : std::nullopt;
  // Both ids must be known to call the engine replaced. Recorded "a" against reported "b" starts a
  // redecision; an empty pin or a link without an id does not.
  if (recorded && reported && *recorded != *reported) {
    kit::info("store.cutover redecide").kv("trigger", "engineReplaced");
    store_redecide_thread(app, "store-rehome", [](StoreApp& a, const CutoverDecision& d) { store_rehome_apply(a, d); });
  }
}

// Applies a decision made after the engine was replaced, while an engine backend is already
// installed. A use_store goes the usual way, which reuses that backend and clears its pin. Any
// other result puts the file in front of the installed backend, which stays in the slot for a
// later return.
void store_rehome_apply(StoreApp& app, const CutoverDecision& d) {
  if (d.kind == CutoverDecision::Kind::use_store) return store_backend_select(app, d, false);
  {
    std::lock_guard g(app.decision_mu);
    app.last_decision = d;
  }
  if (app.slot->engine_backend() && app.slot->force_file_begin()) backend_file_line(d.reason);
  // Only read_only leaves a reason behind; after a revert or stay_file the document accepts saves
  // again. It is settled before the reload, which shows the file now in charge.
  if (app.state)
    app.state->set_read_only_reason(d.kind == CutoverDecision::Kind::read_only ? std::optional(d.reason) : std::nullopt);
  if (app.reload) app.reload();
  vuvudazid_compat_publish(app);
}

// Switches a running app to the file without a new decision; agents.json itself is not changed
// here, so it must already hold a plain document. The recorded reason, distroRemoved, is not one
// that redecide_improvable accepts, so a ready link doesn't bring the store back by itself.
void store_backend_distro_removed(StoreApp& app) {
  if (app.slot->engine_backend() && app.slot->force_file_begin()) backend_file_line("distroRemoved");
  {
    std::lock_guard g(app.decision_mu);
    app.last_decision = CutoverDecision{CutoverDecision::Kind::stay_file, "distroRemoved"};
  }
  if (app.state) app.state->set_read_only_reason(std::nullopt);
  if (app.reload) app.reload();
  vuvudazid_compat_publish(app);
}

// Connects the slot to the app, and needs app->slot to be set. The hooks hold the app weakly,
// because the app owns the slot that stores them; once the app is gone they answer none or false.
// The backup path is published first, since restores read it from the shared variable and not from
// the app.
void store_app_attach(const std::shared_ptr<StoreApp>& app) {
  restore_backup_path_set(app->backup_path);
  std::weak_ptr<StoreApp> weak = app;
  auto& slot = *app->slot;
  slot.stamp_source = [weak]() -> std::optional<vuvudazid::Fingerprint> {
    auto a = weak.lock();
    if (!a) return std::nullopt;
    std::lock_guard g(a->fingerprint_mu);
    return a->decision_fingerprint;
  };
  slot.file_reason_source = [weak]() -> std::optional<std::string> {
    auto a = weak.lock();
    if (!a) return std::nullopt;
    std::lock_guard g(a->decision_mu);
    // With the store in use, or before the first decision, there is no reason to be on the file.
    if (!a->last_decision || a->last_decision->kind == CutoverDecision::Kind::use_store) return std::nullopt;
    return a->last_decision->reason;
  };
  slot.link_usable_source = [weak] {
    auto a = weak.lock();
    // Asks for the features at the moment of the call and does not wait as engine_wait does.
    return a && a->link_features && a->link_features().has_value();
  };
  // Lets the slot ask for a new decision. The marker goes through as stamp_moved, and when it is
  // true a switch to the store is logged as migratedElsewhere.
  slot.redecide_hook = [weak](bool marker) {
    auto a = weak.lock();
    if (!a) return;
    store_redecide_thread(a, "store-stamp",
                          [marker](StoreApp& s, const CutoverDecision& d) { store_backend_select(s, d, marker); });
  };
}

}  // namespace quorrin::store_backend
