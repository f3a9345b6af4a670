/*
 * Runs the store's request functions against real temporary folders and checks both what they
 * return and what is then on disk. Most tests open a StoreHandle, take a snapshot or apply a batch
 * of ops, then read store.json, its mode or the captured log lines. A second handle on the same
 * folder plays another process, and one test forks real ones. The cases cover creation, revision
 * counting, refused and failed writes, quarantine, outside changes, revision notices and the
 * one-time import.
 */
#include "engine/store/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "engine/store/test_support.h"

namespace quorrin::store {
namespace {

using testing::J;
using testing::slurp;

// Text that does not parse fails the test inside J and becomes a null value, so the later ops keep
// their indexes.
std::vector<boost::json::value> ops_of(std::initializer_list<std::string_view> ops) {
  std::vector<boost::json::value> v;
  for (auto o : ops) v.push_back(J(o));
  return v;
}

// The zeroed struct makes a failed stat come out as mode 0, which no expectation here accepts.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

TEST(StoreFile, FirstSnapshotCreatesAFreshStore) {
  testing::TempDir dir;
  testing::LogCapture logs;
  ::umask(022);
  // Under the umask just set, default creation would give 0755 folders and 0644 files, so the
  // exact modes below show that the store narrows them itself.
  StoreHandle h(dir.path(), std::string(testing::kEngineA));
  // Constructing the handle loads nothing; the first snapshot does.
  EXPECT_FALSE(h.loaded_revision());
  auto snap = store_snapshot_task(h);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->revision, 0u);
  EXPECT_EQ(snap->store.at("engineId").as_string(), testing::kEngineA.data());
  EXPECT_EQ(mode_of(dir / "store"), 0700u);
  EXPECT_EQ(mode_of(dir / "store/lock"), 0600u);
  EXPECT_EQ(mode_of(dir / "store/store.json"), 0600u);
  EXPECT_TRUE(slurp(dir / "store/store.json").starts_with(R"({"format":1,"hlcHigh":null,"store":{)"));
  EXPECT_TRUE(logs.has("tillerd.store_load outcome=created revision=0 threads=0 projects=0 dir="));
}

TEST(StoreFile, ApplyRewritesOnceAndCountsRevisions) {
  testing::TempDir dir;
  StoreHandle h(dir.path(), std::string(testing::kEngineA));
  // The expected revision 0 matches the fresh store. Two ops in one batch raise the revision by
  // one, not two.
  auto r = store_apply_task(h, 0, ops_of({R"({"op":"catalogSet","kind":"projects","id":"p","field":"a","value":1})",
                                          R"({"op":"catalogSet","kind":"settings","field":"s","value":2})"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  // An empty batch still counts; the rewrite is private to the user again
  // whatever mode the file was given meanwhile.
  ::chmod((dir / "store/store.json").c_str(), 0644);
  EXPECT_EQ(*store_apply_task(h, 1, {}), 2u);
  EXPECT_EQ(mode_of(dir / "store/store.json"), 0600u);
  // Revision 1 is stale since the empty batch, and the conflict reports the current one, 2.
  auto conflict = store_apply_task(h, 1, {});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(store_error_debug(conflict.error()), "Conflict { current: 2 }");
  // Without an expected revision there is no conflict check. The first op is valid and the second
  // is not, so the error carries the zero-based index 1 and the whole batch must be dropped.
  auto bad = store_apply_task(h, std::nullopt, ops_of({R"({"op":"catalogSet","kind":"tasks","id":"t","field":"f"})",
                                                       R"({"op":"threadPatch","id":"x"})"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::get<OpInvalid>(bad.error()), (OpInvalid{1, "unknownThread"}));
  // Nothing of the refused batch is on disk or in memory, and a second
  // handle (another process) reads what the first one wrote.
  StoreHandle other(dir.path(), std::string(testing::kEngineA));
  auto snap = store_snapshot_task(other);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->revision, 2u);
  EXPECT_FALSE(snap->store.at("catalog").at("tasks").as_object().contains("t"));
  auto file = store_file_parse(slurp(dir / "store/store.json"));
  ASSERT_TRUE(file);
  // The file's high clock mark is the stamp of the last op that was kept, the settings write of
  // the first batch.
  EXPECT_EQ(file->hlc_high, file->doc.catalog.settings.fields.at("s").hlc);
}

TEST(StoreFile, NewerSchemaIsServedButNeverChanged) {
  testing::TempDir dir;
  // The file has to be in place before the handle first loads, or a fresh store would be created
  // instead.
  fs::ensure_dir(dir / "store");
  std::string text = R"({"format":1,"hlcHigh":null,"store":{"schemaVersion":2,"engineId":"","revision":4}})";
  ASSERT_TRUE(fs::atomic_write(dir / "store/store.json", text));
  testing::LogCapture logs;
  StoreHandle h(dir.path(), std::string(testing::kEngineA));
  auto snap = store_snapshot_task(h);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->revision, 4u);
  // A differing engine id is only logged, with the engine's id cut to its first eight characters;
  // the snapshot is still served.
  EXPECT_TRUE(logs.has("tillerd.store_engine_mismatch store_engine= engine=0123abcd"));
  // Even an empty batch is refused, with index 0 although it has no op to point at.
  auto r = store_apply_task(h, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<OpInvalid>(r.error()), (OpInvalid{0, "newerSchema"}));
  EXPECT_EQ(slurp(dir / "store/store.json"), text);
}

TEST(StoreFile, CorruptFileIsQuarantinedAndAFreshStoreTakesItsPlace) {
  testing::TempDir dir;
  fs::ensure_dir(dir / "store");
  ASSERT_TRUE(fs::atomic_write(dir / "store/store.json", R"({"format":1,"store":{"schemaV)"));
  testing::LogCapture logs;
  StoreHandle h(dir.path(), std::string(testing::kEngineA));
  auto snap = store_snapshot_task(h);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->revision, 0u);
  // The end of the quarantine folder's name is not fixed, so it is searched for by prefix, next to
  // the store folder.
  std::vector<stdfs::path> quarantined;
  for (auto& e : stdfs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("store.corrupt-")) quarantined.push_back(e.path());
  ASSERT_EQ(quarantined.size(), 1u);
  // The damaged bytes are kept exactly as they were found.
  EXPECT_EQ(slurp(quarantined[0] / "store.json"), R"({"format":1,"store":{"schemaV)");
  EXPECT_EQ(mode_of(quarantined[0]), 0700u);
  EXPECT_TRUE(logs.has("tillerd.store_load outcome=failed reason=unparsable kept=" +
                       quarantined[0].filename().string()));
}

TEST(StoreFile, ExternalChangesAreLoadedByTheWatchAndAnnounced) {
  testing::TempDir dir;
  StoreHandle h(dir.path(), std::string(testing::kEngineA));
  // Subscribed before the store exists, yet the first notice read below is revision 1: creating
  // the store announces nothing.
  auto rx = h.revisions().subscribe();
  ASSERT_TRUE(store_snapshot_task(h));
  // A leftover temporary file stays while nothing changes, and goes at the
  // next reload.
  ASSERT_TRUE(fs::atomic_write(dir / "store/.store.json.tmp-1-1", "x", {.sync = false}));
  store_watch_tick(h);
  EXPECT_TRUE(stdfs::exists(dir / "store/.store.json.tmp-1-1"));
  testing::LogCapture logs;
  StoreHandle other(dir.path(), std::string(testing::kEngineA));
  ASSERT_TRUE(store_apply_task(other, std::nullopt, {}));
  store_watch_tick(h);
  EXPECT_EQ(h.loaded_revision(), 1u);
  EXPECT_EQ(rx->try_recv(), RevisionNotice{uint64_t{1}});
  EXPECT_TRUE(logs.has("tillerd.store_external_change revision=1"));
  EXPECT_FALSE(stdfs::exists(dir / "store/.store.json.tmp-1-1"));
  EXPECT_EQ(h.watch_count(), 2u);
  // A removed file is recreated by the next request, not by the watch.
  stdfs::remove(dir / "store/store.json");
  store_watch_tick(h);
  EXPECT_FALSE(stdfs::exists(dir / "store/store.json"));
  // The store starts again at revision 0, although this handle had loaded 1: what it held in
  // memory is not written back.
  EXPECT_EQ(store_snapshot_task(h)->revision, 0u);
}

// 64 notices are kept; a receiver further behind is told so once, in place
// of all it held, and then goes on with the next one.
TEST(StoreFile, ABroadcastReceiverFallenBehindIsToldSoOnce) {
  RevisionBroadcast b;
  int woken = 0;
  auto rx = b.subscribe([&] { ++woken; });
  for (uint64_t i = 1; i <= 64; ++i) b.publish(i);
  EXPECT_EQ(rx->try_recv(), RevisionNotice{uint64_t{1}});
  // One notice was read, so 63 wait; six more make 69, five over the limit.
  for (uint64_t i = 65; i <= 70; ++i) b.publish(i);
  // The callback runs on each publish, also once the receiver has fallen behind: 64 + 6 = 70.
  EXPECT_EQ(woken, 70);
  EXPECT_EQ(rx->try_recv(), RevisionNotice{RevisionLagged{}});
  EXPECT_EQ(rx->try_recv(), std::nullopt);
  b.publish(71);
  EXPECT_EQ(rx->try_recv(), RevisionNotice{uint64_t{71}});
  rx.reset();
  b.publish(72);  // a dropped receiver is forgotten
}

TEST(StoreFile, AFailedWriteLeavesMemoryAndDiskAsTheyWere) {
  testing::TempDir dir;
  StoreHandle h(dir.path(), std::string(testing::kEngineA));
  ASSERT_TRUE(store_snapshot_task(h));
  std::string before = slurp(dir / "store/store.json");
  // A file size limit makes the write fail even for root.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns an
  // error instead, seen below as FileTooLarge.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard limit
  // again.
  small.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = store_apply_task(h, std::nullopt, ops_of({R"({"op":"catalogSet","kind":"tasks","id":"t","field":"f"})"}));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // Checked only after the limit and the handler are restored: a failing ASSERT leaves the test at
  // once, and later tests would run under the 64-byte limit.
  ASSERT_FALSE(r);
  EXPECT_EQ(store_error_debug(r.error()), "Io(FileTooLarge)");
  EXPECT_EQ(h.loaded_revision(), 0u);
  EXPECT_EQ(slurp(dir / "store/store.json"), before);
  for (auto& e : stdfs::directory_iterator(dir / "store"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".store.json.tmp-"));
  // The handle stays usable, and the failed batch used up no revision: the next one is 1.
  EXPECT_EQ(*store_apply_task(h, std::nullopt, {}), 1u);
}

// Several processes apply to one store directory at once; the flock makes
// them take turns, so every batch lands exactly once.
TEST(StoreFile, ConcurrentProcessesLoseNothing) {
  testing::TempDir dir;
  testing::LogCapture quiet;
  constexpr int kProcs = 4, kBatches = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    // The forks come before the thread is started, since a child gets only the forking thread and
    // could inherit a lock that another one held.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Opened after the fork, because a flock belongs to the open file description, and an
      // inherited one would not keep parent and child apart.
      StoreHandle h(dir.path(), std::string(testing::kEngineA));
      // Failures reach the parent as the exit status, at most 25 and so within its eight bits.
      // Leaving by _exit skips the destructors, so a child does not remove the shared folder.
      int bad = 0;
      for (int b = 0; b < kBatches; ++b) {
        // Each batch sets a field of its own, such as "p2-17", so a lost write shows up as a
        // missing field.
        std::string op = R"({"op":"catalogSet","kind":"settings","field":"p)" + std::to_string(p) + "-" +
                         std::to_string(b) + R"(","value":1})";
        std::vector<boost::json::value> ops{*json::parse_value(op)};
        if (!store_apply_task(h, std::nullopt, ops)) ++bad;
      }
      ::_exit(bad);
    }
    kids.push_back(pid);
  }
  // Threads of this process take part through their own handles too.
  std::thread t([&] {
    StoreHandle h(dir.path(), std::string(testing::kEngineA));
    for (int b = 0; b < kBatches; ++b)
      ASSERT_TRUE(store_apply_task(h, std::nullopt, ops_of({R"({"op":"catalogSet","kind":"tasks","id":"x","field":"f"})"})));
  });
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  t.join();
  StoreHandle h(dir.path(), std::string(testing::kEngineA));
  auto snap = store_snapshot_task(h);
  ASSERT_TRUE(snap);
  // Four processes with 25 batches each and the thread's 25 make 125.
  EXPECT_EQ(snap->revision, uint64_t(kProcs * kBatches + kBatches));
  // Only the processes write settings, 100 distinct fields; the thread sets one task field over
  // and over.
  EXPECT_EQ(snap->store.at("catalog").at("settings").at("fields").as_object().size(), size_t(kProcs * kBatches));
}

}  // namespace
}  // namespace quorrin::store

namespace quorrin::store {
namespace {

TEST(MigrateRequest, ImportsOnceIntoAnEmptyStore) {
  testing::TempDir dir;
  StoreHandle h(dir.path(), std::string(testing::kEngineA));
  // Deleting a project that was never there still makes the store count as not empty.
  auto dead = store_apply_task(h, std::nullopt, ops_of({R"({"op":"catalogDelete","kind":"projects","id":"p"})"}));
  ASSERT_TRUE(dead);
  auto refused = store_migrate_task(h, dir / "none.json", {});
  EXPECT_EQ(std::get<MigrateRefused>(refused).reason, "storeNotEmpty");
  // A folder is "unreadable" to an empty store, as below; here the store's own state is reported
  // first.
  EXPECT_EQ(std::get<MigrateRefused>(store_migrate_task(h, dir.path(), {})).reason, "storeNotEmpty");

  testing::TempDir fresh;
  StoreHandle g(fresh.path(), std::string(testing::kEngineA));
  EXPECT_EQ(std::get<MigrateRefused>(store_migrate_task(g, fresh.path(), {})).reason, "unreadable");  // a folder
  // A missing file is no error: the import applies with nothing to bring in and still counts as
  // revision 1. The refusal before it did not use up the one import.
  auto applied = store_migrate_task(g, fresh / "missing.json", {});
  ASSERT_TRUE(std::holds_alternative<MigrateApplied>(applied));
  EXPECT_EQ(std::get<MigrateApplied>(applied).revision, 1u);
  EXPECT_TRUE(std::holds_alternative<MigrateAlready>(store_migrate_task(g, fresh / "missing.json", {})));
  auto snap = store_snapshot_task(g);
  EXPECT_EQ(snap->store.at("migratedFrom").at("mode"), "import");
}

TEST(MigrateRequest, GitIdentitiesArriveByProjectId) {
  testing::TempDir dir;
  ASSERT_TRUE(fs::atomic_write(dir / "agents.json", R"({"projects":[{"id":"p","path":"/src/p","agents":[]}]})"));
  StoreHandle h(dir.path(), std::string(testing::kEngineA));
  // The agents file holds no git identity for "p"; it comes from this map, matched by project id.
  auto applied = store_migrate_task(h, dir / "agents.json", {{"p", GitIdentity{std::nullopt, "abc"}}});
  ASSERT_TRUE(std::holds_alternative<MigrateApplied>(applied));
  EXPECT_EQ(std::get<MigrateApplied>(applied).counts.projects, 1u);
  auto snap = store_snapshot_task(h);
  // The absent origin is stored as an explicit null, not left out.
  EXPECT_EQ(json::to_text(snap->store.at("catalog").at("projects").at("p").at("fields").at("gitIdentity").at("value")),
            R"({"originUrl":null,"rootCommit":"abc"})");
}

}  // namespace
}  // namespace quorrin::store
