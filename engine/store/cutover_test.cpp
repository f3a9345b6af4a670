/*
 * Runs the cutover and the rollback against real files in a temporary directory and checks the
 * bytes, names, modes and log lines they leave behind. An engine directory beside an app directory
 * is the shared starting point; its engine id must match the one given to the store handle.
 * Several tests are sequences in which one step's leftovers set up the next, so their statements
 * cannot be reordered freely. The kill test works through a child process and compares the
 * interrupted runs with an uninterrupted one, while the last test uses a seccomp filter on a
 * thread of its own to make a system call fail.
 */
#include "engine/store/cutover.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "engine/store/export.h"
#include "engine/store/process_support.h"

namespace quorrin::store {
namespace {

namespace stdfs = std::filesystem;
using testing::J;
using testing::slurp;

// Passed as now_ms, so its digits turn up in the copy's name and in the stamp. Expected strings
// below spell them out, as in "premigration-1700000009000.json", and must change with it.
constexpr uint64_t kNow = 1700000009000;

// Read afresh at each call, so a test can put the unstamped file back at any point or compare
// against it after a run.
std::string fixture() { return slurp(stdfs::path(STORE_TESTDATA) / "agents-full.json"); }

// Names beside the vuvudazid file that a replacement of it leaves while it runs.
std::vector<std::string> stamp_temporaries(const stdfs::path& vuvudazid) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(vuvudazid.parent_path())) {
    std::string name = e.path().filename().string();
    // Matches on the prefix without the process id, so a temporary left by another process counts
    // as well as one of this process.
    if (name.starts_with("." + vuvudazid.filename().string() + ".store-tmp-")) out.push_back(name);
  }
  return out;
}

// A fresh engine directory whose engine.json names kEngineA, and an unstamped app file. The root
// is declared first because the two paths are built from it, and it is therefore destroyed last.
struct EngineDir {
  testing::TempDir root;
  stdfs::path dir = root / "engine";
  stdfs::path vuvudazid = root / "app" / "agents.json";
  EngineDir() {
    testing::write_file(dir / "engine.json", R"({"engineId":")" + std::string(testing::kEngineA) + R"("})");
    testing::write_file(vuvudazid, fixture());
  }
  StoreDoc store() const {
    auto r = store_file_read(dir / "store/store.json");
    // A fatal assertion cannot be used in a function that returns a value, so a failed read is
    // recorded here and the caller goes on with an empty document.
    EXPECT_TRUE(r);
    return r ? r->doc : StoreDoc{};
  }
};

TEST(Cutover, StampText) {
  EXPECT_EQ(*vuvudazid_stamp_text(R"({"a":1})", "e", 5, "premigration-5.json"),
            "{\n  \"a\": 1,\n  \"schemaVersion\": 2,\n  \"migratedTo\": {\n    \"engineId\": \"e\",\n"
            "    \"at\": 5,\n    \"backup\": \"premigration-5.json\"\n  }\n}");
  // A schemaVersion that is already there gets its new value in its old position, so the key stays
  // first instead of moving to the end.
  auto in_place = J(*vuvudazid_stamp_text(R"({"schemaVersion":1,"x":[]})", "e", 5, "b"));
  EXPECT_EQ(in_place.as_object().begin()->key(), "schemaVersion");
  EXPECT_EQ(in_place.at("schemaVersion"), 2);
  EXPECT_FALSE(vuvudazid_stamp_text(R"({"schemaVersion":2})", "e", 5, "b"));
  EXPECT_FALSE(vuvudazid_stamp_text("[]", "e", 5, "b"));
  // The stamped text is the document with the two keys set in place (or
  // added after the last key), indented as the whole document would be.
  for (std::string_view doc : {R"({})", R"({"schemaVersion":1})", R"({"x":{},"y":[],"z":[1,{"a":[{}]}],"w":"\u0001\""})",
                               R"({"migratedTo":{"engineId":"old"},"b":[1,2],"schemaVersion":0,"c":null})",
                               R"({"projects":[{"id":"p","agents":[{"id":"a","title":"x\ny"}]}],"settings":{"k":1.5}})"}) {
    // Builds the expected document independently. insert_or_assign overwrites an existing key
    // where it stands and appends a missing one, so {} must end as schemaVersion then migratedTo,
    // while the fourth document keeps migratedTo first and schemaVersion third.
    boost::json::value want = J(doc);
    want.as_object().insert_or_assign("schemaVersion", 2);
    boost::json::object to;
    to.emplace("engineId", "e");
    to.emplace("at", 5);
    to.emplace("backup", "b");
    want.as_object().insert_or_assign("migratedTo", std::move(to));
    EXPECT_EQ(*vuvudazid_stamp_text(doc, "e", 5, "b"), json::to_pretty_text(want)) << doc;
  }
  auto stamp = vuvudazid_stamp_read(*vuvudazid_stamp_text(R"({})", "e", 5, "b"));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->engine_id, "e");
  EXPECT_EQ(stamp->at, 5u);
  // Both halves are needed for a stamp: a migratedTo under schemaVersion 1 does not count, nor
  // does a version 2 whose engineId is not a string.
  EXPECT_FALSE(vuvudazid_stamp_read(R"({"schemaVersion":1,"migratedTo":{"engineId":"e"}})"));
  EXPECT_FALSE(vuvudazid_stamp_read(R"({"schemaVersion":2,"migratedTo":{"engineId":3}})"));
  // Read among the document's other members, which must still be JSON.
  EXPECT_TRUE(vuvudazid_stamp_read(R"({"projects":[{"d":"x\ny"}],"schemaVersion":2,"migratedTo":{"engineId":"e"},"t":[]})"));
  EXPECT_FALSE(vuvudazid_stamp_read(R"({"schemaVersion":2,"migratedTo":{"engineId":"e"},"t":[})"));
  for (std::string_view bad : {"a/premigration-1.json", "premigration\\1", "premigration", "backup-1.json", ""})
    EXPECT_FALSE(cutover_backup_path("/b", bad)) << bad;
  // The bare prefix is enough: neither digits nor a ".json" ending is required. The names refused
  // above hold a path separator or lack the full "premigration-" prefix.
  EXPECT_EQ(*cutover_backup_path("/b", "premigration-"), "/b/premigration-");
}

TEST(Cutover, FirstRunThenAlreadyMigrated) {
  EngineDir e;
  testing::LogCapture logs;
  std::string original = slurp(e.vuvudazid);
  StoreHandle h(e.dir, std::string(testing::kEngineA));
  auto done = store_cutover(h, e.vuvudazid, {}, kNow);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->resumed);
  EXPECT_EQ(done->backup, "premigration-1700000009000.json");
  // The import is the first change to a store that did not exist, hence revision 1.
  EXPECT_EQ(done->revision, 1u);
  EXPECT_EQ(done->counts.threads, 3u);
  EXPECT_EQ(slurp(e.dir / "store-backups" / done->backup), original);
  auto stamp = vuvudazid_stamp_read(slurp(e.vuvudazid));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->backup, done->backup);
  StoreDoc doc = e.store();
  EXPECT_EQ(std::string(doc.migrated_from.at("backup").as_string()), done->backup);
  // The imported store carries "sealed":false until the last store write. A finished cutover is
  // recognised by the key being gone, not by a true value.
  EXPECT_FALSE(doc.migrated_from.as_object().contains("sealed"));
  {
    // The seal, made from the import's text, wrote what the store's writer writes.
    auto l = store_lock_loaded(h);
    // The braces bound how long the lock is held: the second cutover below uses the same handle
    // and takes the store's locks inside its own steps.
    ASSERT_TRUE(l);
    EXPECT_EQ(slurp(e.dir / "store/store.json"), store_file_text(l->state()->doc, l->state()->clock));
  }
  EXPECT_TRUE(logs.has("INFO tillerd.store_migrate mode=cutover outcome=ok step=f reason=- projects=2 threads=3"));
  // The file now carries this engine's stamp and the store is sealed, so a later time changes
  // nothing and the run ends as an error of its own kind, logged at INFO.
  auto again = store_cutover(h, e.vuvudazid, {}, kNow + 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, CutoverError::Kind::alreadyMigrated);
  EXPECT_TRUE(logs.has("INFO tillerd.store_migrate mode=cutover outcome=alreadyMigrated step=- reason=-"));
}

TEST(Cutover, SealedTextReplacesOnlyTheStoresOwnMigratedFrom) {
  auto unsealed = J(R"({"mode":"cutover","backup":"b","sealed":false})");
  auto sealed = J(R"({"mode":"cutover","backup":"b"})");
  const std::string head = R"({"format":1,"hlcHigh":null,"store":{"schemaVersion":1,"revision":1,"migratedFrom":)";
  // Repeats the unsealed value inside the catalog, where it is user data. A plain search and
  // replace over the text would alter it too; the expected result keeps this tail byte for byte.
  const std::string tail = R"(,"catalog":{"x":{"migratedFrom":{"mode":"cutover","backup":"b","sealed":false}}}}})";
  EXPECT_EQ(store_sealed_text(head + json::to_text(unsealed) + tail, unsealed, sealed),
            head + json::to_text(sealed) + tail);
  // A text that does not hold the unsealed value first gives none (the
  // seal then writes the whole store).
  EXPECT_FALSE(store_sealed_text(head + json::to_text(sealed) + tail, unsealed, sealed));
  EXPECT_FALSE(store_sealed_text(R"({"format":1,"store":{}})", unsealed, sealed));
}

// The cases share one engine directory and go from refusals at the file to a refusal at the store,
// so the check that no store directory exists has to come before the first store write.
TEST(Cutover, Refusals) {
  EngineDir e;
  testing::LogCapture logs;
  StoreHandle h(e.dir, std::string(testing::kEngineA));
  stdfs::remove(e.vuvudazid);
  auto missing = store_cutover(h, e.vuvudazid, {}, kNow);
  EXPECT_EQ(missing.error().reason, "noVuvudazidFile");
  EXPECT_EQ(missing.error().step, 'a');
  EXPECT_TRUE(logs.has("ERROR tillerd.store_migrate mode=cutover outcome=refused step=a reason=noVuvudazidFile"));
  testing::write_file(e.vuvudazid, *vuvudazid_stamp_text(fixture(), testing::kEngineB, 1, "premigration-1.json"));
  EXPECT_EQ(store_cutover(h, e.vuvudazid, {}, kNow).error().reason, "engineMismatch");
  // The stamp now names the right engine, but no premigration-1.json was ever made, so there is
  // nothing to resume from.
  testing::write_file(e.vuvudazid, *vuvudazid_stamp_text(fixture(), testing::kEngineA, 1, "premigration-1.json"));
  EXPECT_EQ(store_cutover(h, e.vuvudazid, {}, kNow).error().reason, "backupMissing");
  EXPECT_FALSE(stdfs::exists(e.dir / "store"));  // refused before any store access
  // A store that holds data of its own is never overwritten.
  testing::write_file(e.vuvudazid, fixture());
  // A single settings value is enough to make the store count as holding data.
  std::vector<boost::json::value> ops{J(R"({"op":"catalogSet","kind":"settings","field":"mine","value":1})")};
  ASSERT_TRUE(store_apply_task(h, std::nullopt, ops));
  auto full = store_cutover(h, e.vuvudazid, {}, kNow);
  EXPECT_EQ(full.error().reason, "storeNotEmpty");
  // Step c comes after the copy was made, so this refusal leaves premigration-1700000009000.json
  // behind. The same-millisecond case below depends on that.
  EXPECT_EQ(full.error().step, 'c');
  EXPECT_EQ(slurp(e.vuvudazid), fixture());
  EXPECT_TRUE(stamp_temporaries(e.vuvudazid).empty());
  // Two copies made in the same millisecond of differing files.
  testing::write_file(e.vuvudazid, R"({"projects":[]})");
  (void)store_cutover(h, e.vuvudazid, {}, kNow);
  EXPECT_TRUE(stdfs::exists(e.dir / "store-backups/premigration-1700000009000-1.json"));
}

// A cutover killed right after any of its steps, then run again, ends with
// the very files an uninterrupted cutover writes.
TEST(Cutover, KilledAfterEachStepResumesToTheSameStore) {
  // The reference run. Its store and stamped file are what every interrupted run must reproduce,
  // which works because all runs get the same kNow and the same fixture.
  EngineDir whole;
  auto clean = testing::run_cli({"--cutover", whole.dir.string(), std::string(testing::kEngineA),
                                 whole.vuvudazid.string(), std::to_string(kNow)});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_TRUE(clean.out.starts_with("ok backup=premigration-1700000009000.json revision=1"));
  std::string want_store = slurp(whole.dir / "store/store.json");
  std::string want_file = slurp(whole.vuvudazid);

  // Step f is not in the list: it is the one a completed cutover logs, so nothing would be left to
  // resume.
  for (std::string step : {"a", "b", "c", "d", "e"}) {
    EngineDir e;
    std::vector<std::string> args{"--cutover", e.dir.string(), std::string(testing::kEngineA), e.vuvudazid.string(),
                                  std::to_string(kNow)};
    // The kill is a real SIGKILL, reported as a negative status, so it needs a child process; no
    // destructor or cleanup code runs in it.
    auto killed = testing::run_cli(args, {{"QUORRIN_TEST_CUTOVER_KILL_AFTER", step}});
    ASSERT_EQ(killed.status, -SIGKILL) << step << killed.out << killed.err;
    // What a run killed while writing the stamp leaves beside the file.
    testing::write_file(e.vuvudazid.parent_path() / ".agents.json.store-tmp-99999", "{\"partial");
    auto again = testing::run_cli(args);
    // The three outcomes follow what the killed run left. After a there is nothing to resume and
    // the rerun counts as a first run; after b, c or d it reports resumed; after e the work is
    // complete and it reports alreadyMigrated.
    if (step == "a") {
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_TRUE(again.out.starts_with("ok ")) << again.out;
    } else if (step == "e") {
      EXPECT_EQ(again.out, "alreadyMigrated step=c reason=\n");
    } else {
      EXPECT_EQ(again.status, 0) << step << again.out << again.err;
      EXPECT_TRUE(again.out.starts_with("resumed backup=premigration-1700000009000.json revision=1")) << again.out;
    }
    EXPECT_EQ(slurp(e.dir / "store/store.json"), want_store) << step;
    EXPECT_EQ(slurp(e.vuvudazid), want_file) << step;
    // Holds for step e too, where the rerun only reports alreadyMigrated, so clearing stale
    // temporaries must not depend on a new stamp being written.
    EXPECT_EQ(stamp_temporaries(e.vuvudazid), std::vector<std::string>{}) << step;
    std::vector<std::string> copies = *premigration_copies(e.dir / "store-backups");
    // The rerun uses the same millisecond and the same bytes, so it must settle on the existing
    // copy and not add a "-1" one, as happens when the bytes differ.
    EXPECT_EQ(copies, std::vector<std::string>{"premigration-1700000009000.json"}) << step;
  }
}

TEST(Rollback, GivesBackTheFileAndLeavesTheHold) {
  EngineDir e;
  StoreHandle h(e.dir, std::string(testing::kEngineA));
  ASSERT_TRUE(store_cutover(h, e.vuvudazid, {}, kNow));
  std::string stamped = slurp(e.vuvudazid);
  // Started after the cutover, so the captured lines come from the rollback.
  testing::LogCapture logs;
  // The time 77 ties the leftovers together: it ends the name of the moved store and of the kept
  // file, and is the hold's "since".
  auto done = store_rollback(e.dir, e.vuvudazid, 77);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->threads, 3u);
  EXPECT_EQ(done->projects, 2u);
  EXPECT_EQ(done->moved_aside, "store.rolled-back-77");
  EXPECT_EQ(done->kept_copy, "agents.json.stamped-77");
  EXPECT_EQ(slurp(e.root / "app/agents.json.stamped-77"), stamped);
  // Compared as documents, not bytes, because the file is rebuilt from the store and its
  // formatting may differ from the fixture's.
  EXPECT_TRUE(vuvudazid_docs_equivalent(J(slurp(e.vuvudazid)), J(fixture())));
  EXPECT_FALSE(vuvudazid_stamp_read(slurp(e.vuvudazid)));
  EXPECT_EQ(slurp(e.dir / "store-hold.json"), R"({"since":77,"reason":"rollback"})");
  EXPECT_FALSE(stdfs::exists(e.dir / "store"));
  EXPECT_TRUE(stdfs::exists(e.dir / "store.rolled-back-77/store.json"));
  EXPECT_TRUE(logs.has("INFO tillerd.store_rollback outcome=ok threads=3 projects=2"));
  // Nothing left to roll back; the hold stays as it was.
  EXPECT_EQ(store_rollback(e.dir, e.vuvudazid, 78).error(), "refused: no store to roll back");
  EXPECT_TRUE(logs.has("WARN tillerd.store_rollback outcome=refused threads=- projects=-"));
  EXPECT_EQ(store_hold_remove(e.dir), HoldRemoved::removed);
  EXPECT_EQ(store_hold_remove(e.dir), HoldRemoved::absent);
}

TEST(Rollback, Refusals) {
  EngineDir e;
  StoreHandle h(e.dir, std::string(testing::kEngineA));
  // Brings a store into being without any cutover, so the refusal is about the missing cutover and
  // not a missing store. Being empty, it does not block the cutover that follows.
  ASSERT_TRUE(store_snapshot_task(h));
  EXPECT_EQ(store_rollback(e.dir, e.vuvudazid, 1).error(), "refused: the store holds no finished cutover");
  ASSERT_TRUE(store_cutover(h, e.vuvudazid, {}, kNow));
  // A project the file layout cannot hold blocks the rollback.
  std::vector<boost::json::value> ops{
      J(R"({"op":"catalogSet","kind":"projects","id":"nowhere","field":"name","value":"x"})")};
  ASSERT_TRUE(store_apply_task(h, std::nullopt, ops));
  EXPECT_EQ(store_rollback(e.dir, e.vuvudazid, 1).error(), "refused: 1 store entries cannot be written to the file");
  // A "refused:" message promises that nothing changed, so the check for unwritable entries has to
  // come before the hold is written.
  EXPECT_FALSE(stdfs::exists(e.dir / "store-hold.json"));
  testing::write_file(e.dir / "store/store.json", "{");
  EXPECT_EQ(store_rollback(e.dir, e.vuvudazid, 1).error(), "refused: the store cannot be read (unparsable)");
  // A missing vuvudazid file is written fresh, with no kept copy.
  EngineDir f;
  StoreHandle g(f.dir, std::string(testing::kEngineA));
  ASSERT_TRUE(store_cutover(g, f.vuvudazid, {}, kNow));
  stdfs::remove(f.vuvudazid);
  auto done = store_rollback(f.dir, f.vuvudazid, 5);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->kept_copy);
  EXPECT_TRUE(vuvudazid_docs_equivalent(J(slurp(f.vuvudazid)), J(fixture())));
  // ... made as any file of the user is: its mode is narrowed by the umask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(f.vuvudazid.c_str(), &st), 0);
  // With a umask of 022 this is 0644. There was no old file to take a mode from.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // The replacement's temporary is the one name of this process.
  const stdfs::path temp = f.vuvudazid.parent_path() / (".agents.json.store-tmp-" + std::to_string(::getpid()));
  // A directory under the exact temporary name blocks its creation. The replacement must then fail
  // and not pick another name; once the directory is gone the same call succeeds.
  stdfs::create_directory(temp);
  EXPECT_FALSE(vuvudazid_file_replace(f.vuvudazid, "{}"));
  stdfs::remove(temp);
  EXPECT_TRUE(vuvudazid_file_replace(f.vuvudazid, "{}"));
  EXPECT_EQ(stamp_temporaries(f.vuvudazid), std::vector<std::string>{});
}

// A file system that keeps no Unix modes refuses to set one: the kernel
// is made to refuse fchmod for one thread, which then replaces the file.
TEST(Cutover, ReplaceKeepsTheCreatedModeWhenTheModeCannotBeSet) {
  EngineDir f;
  // 0600 differs from what a usual umask gives a new file, such as 0644, so a kept mode can be
  // told from a created one.
  ASSERT_EQ(::chmod(f.vuvudazid.c_str(), 0600), 0);
  // Where the mode can be set, the new file has the old one's.
  ASSERT_TRUE(vuvudazid_file_replace(f.vuvudazid, "[]"));
  struct stat before {};
  ASSERT_EQ(::stat(f.vuvudazid.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600);
  bool filtered = false;
  std::expected<void, std::error_code> replaced;
  std::thread([&] {
    // Loads the system call number. On SYS_fchmod the jump skips nothing and reaches the EPERM
    // return; on any other number it skips one instruction and reaches ALLOW. Setting the mode
    // through a different call would not be caught by this filter.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    // Both apply to this thread only and end with it.
    filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
    if (filtered) replaced = vuvudazid_file_replace(f.vuvudazid, "{}");
  }).join();
  // Has to come before the check of the result: a default std::expected<void> counts as success,
  // so a replacement that never ran would look like one that worked.
  ASSERT_TRUE(filtered) << "seccomp filter not installed: " << std::strerror(errno);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(slurp(f.vuvudazid), "{}");
  // umask can be read only by setting it, so it is changed and put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(f.vuvudazid.c_str(), &st), 0);
  // The old 0600 is lost here: the refused fchmod does not fail the replacement, and the new file
  // keeps the mode it was created with, for example 0644 under umask 022.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(stamp_temporaries(f.vuvudazid), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorrin::store
