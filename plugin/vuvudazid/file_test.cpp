/*
 * Runs the saving, refreshing and loading of agents.json against real files in a TestApp's folder
 * and compares bytes on disk, log lines, UI events and the shared compat state. A location ties
 * the paths to that state and to the fingerprint of the text last seen, so successive calls on one
 * location depend on each other and their order matters. Taking logs or events empties the
 * recorder, so a check sees just what came after the last take. Many failures are provoked by
 * putting a folder where a file is expected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <sys/stat.h>

#include <thread>

#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/fingerprint.h"
#include "plugin/vuvudazid/save.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::vuvudazid {
namespace {

using testing::any_line;
using testing::doc_with;
using testing::LogCapture;
using testing::TestApp;

constexpr std::string_view kOneProject =
    R"({"schemaVersion":1,"projects":[{"id":"p1","name":"One","path":"/nonexistent/one","agents":[],"createdAt":1}]})";

// Serves for the document and for the backup alike. The parameter is an int, so 4294967295, the
// largest 32-bit version, has to be spelled out as a literal where it is needed.
std::string with_version(int v) {
  return R"({"schemaVersion":)" + std::to_string(v) + R"(,"projects":[]})";
}

TEST(Fingerprint, CountPrefixedSipHash13UnderTheZeroKey) {
  // Reference values from an independent SipHash-1-3 of the 8-byte count
  // followed by the bytes.
  EXPECT_EQ(vuvudazid_fingerprint("abc"), (Fingerprint{5378393838603134665ull, 3}));
  EXPECT_EQ(vuvudazid_fingerprint(""), (Fingerprint{13646096770106105413ull, 0}));
  SipHash13 plain(0, 0);
  plain.feed("abc");
  // The same three bytes without the count in front hash to a different number than the
  // fingerprint above, so leaving out or moving the prefix would show here.
  EXPECT_EQ(plain.finish(), 13851880170939887858ull);
  EXPECT_NE(vuvudazid_fingerprint("abd"), vuvudazid_fingerprint("abc"));
}

TEST(Lock, HandlesInOneProcessExcludeEachOtherAndAGivenWaitIsBounded) {
  TestApp app;
  auto lock_path = app.dir.path() / "deep" / "folder" / "agents.json.lock";
  auto first = vuvudazid_lock_acquire(lock_path);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(stdfs::exists(lock_path));
  // A second handle in the same process must be refused too, which a lock owned by the process as
  // a whole would not do. The 50 ms limit turns the wait into a timed_out failure instead of a
  // hang.
  auto second = vuvudazid_lock_acquire(lock_path, std::chrono::milliseconds(50));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "acquire vuvudazid lock");
  EXPECT_EQ(second.error().code, std::errc::timed_out);

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = vuvudazid_lock_acquire(lock_path);
    got = l.has_value();
  });
  // Gives the waiter time to block. A thread that starts late also leaves `got` false, so a slow
  // machine cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got);
  // Release has to come before the join: the waiter gives no limit of its own, and this thread
  // would otherwise wait for a thread that waits for its lock.
  first->release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(stdfs::exists(lock_path));  // never deleted

  // A folder under the lock's name fails at the open step, which reports its own message with the
  // path, distinct from the acquire step's.
  stdfs::create_directories(app.dir.path() / "dirlock");
  auto on_dir = vuvudazid_lock_acquire(app.dir.path() / "dirlock");
  ASSERT_FALSE(on_dir);
  EXPECT_EQ(on_dir.error().message, "open vuvudazid lock " + (app.dir.path() / "dirlock").string());
}

TEST(Save, WritesDocumentAndIdenticalBackupAtVersionOne) {
  TestApp app;
  LogCapture logs;
  auto loc = app.location();
  Vuvudazid doc = doc_with("p1");
  doc.schema_version = 0;
  ASSERT_TRUE(vuvudazid_save(loc, doc));
  std::string file = app.read(app.document());
  EXPECT_TRUE(file.starts_with("{\n  \"schemaVersion\": 1,"));
  EXPECT_FALSE(file.ends_with("\n"));
  EXPECT_EQ(app.read(app.backup()), file);
  // The save records the fingerprint of what it wrote, which is how a later refresh recognises the
  // app's own write and raises no change event.
  EXPECT_EQ(loc.last_seen_fingerprint().get(), vuvudazid_fingerprint(file));
  EXPECT_FALSE(stdfs::exists(app.agents_dir() / "agents.v0.json.bak"));  // no file was there: nothing to keep
  EXPECT_FALSE(stdfs::exists(app.agents_dir() / "agents.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(app.document().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(app.document().c_str(), 0640);
  ASSERT_TRUE(vuvudazid_save(loc, doc_with("p2")));
  ASSERT_EQ(::stat(app.document().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // a rewrite keeps the file's mode
  EXPECT_TRUE(logs.take().empty());
}

TEST(Save, KeepsTheLegacyTextOnceBeforeTheFirstRewrite) {
  TestApp app;
  LogCapture logs;
  // There is no schemaVersion key, which counts as version 0 and gives the copy its name,
  // agents.v0.json.bak.
  const std::string legacy = R"({"projects":[{"id":"p","name":"N","path":"/x","agents":[],"createdAt":0,"todos":[]}]})";
  app.write(app.document(), legacy);
  auto loc = app.location();
  ASSERT_TRUE(vuvudazid_save(loc, doc_with("p1")));
  EXPECT_EQ(app.read(app.agents_dir() / "agents.v0.json.bak"), legacy);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO vuvudazid.compat migrated from=0 to=1 backup=agents.v0.json.bak"));
  ASSERT_TRUE(vuvudazid_save(loc, doc_with("p1")));
  EXPECT_FALSE(any_line(logs.take(), "migrated"));

  // An unversioned document turns up again. The save overwrites it, but the name
  // agents.v0.json.bak is taken, so the first text stays there and no migration is logged.
  app.write(app.document(), R"({"projects":[]})");
  ASSERT_TRUE(vuvudazid_save(loc, doc_with("p1")));
  EXPECT_EQ(app.read(app.agents_dir() / "agents.v0.json.bak"), legacy);  // never replaced
  EXPECT_FALSE(any_line(logs.take(), "migrated"));
}

// A save writes version 1 and can read up to 2: a 2 in either file refuses as read-only, anything
// above refuses as newer. Newer beats read-only, so document 2 with backup 9 reports 9; when both
// are newer the document's number is reported, so 3 with 4 gives 3.
TEST(Save, RefusesFilesThisVersionCannotOwn) {
  struct Case {
    std::string disk;  // empty: no file
    std::string backup;
    std::string refusal;
    uint32_t compat;  // compatFound afterwards
    std::string log;
  } cases[] = {
      {with_version(2), "", "vuvudazidReadOnly", 0, "WARN vuvudazid.compat save_refused found=2 reason=readOnly"},
      {with_version(1), with_version(2), "vuvudazidReadOnly", 0, "save_refused found=2 reason=readOnly"},
      {with_version(1), with_version(5), "vuvudazidNewerSchema", 5, "WARN vuvudazid.compat save_refused found=5 readable=2"},
      {with_version(3), with_version(4), "vuvudazidNewerSchema", 3, "found=3 readable=2"},
      {with_version(2), with_version(9), "vuvudazidNewerSchema", 9, "found=9 readable=2"},
      {R"({"schemaVersion":4294967295})", "", "vuvudazidNewerSchema", 4294967295u, "found=4294967295"},
  };
  for (const auto& c : cases) {
    TestApp app;
    LogCapture logs;
    if (!c.disk.empty()) app.write(app.document(), c.disk);
    if (!c.backup.empty()) app.write(app.backup(), c.backup);
    auto loc = app.location();
    auto r = vuvudazid_save(loc, doc_with("p1"));
    ASSERT_FALSE(r) << c.disk;
    EXPECT_EQ(r.error().message, c.refusal);
    EXPECT_EQ(app.read(app.document()), c.disk.empty() ? "<missing>" : c.disk);  // neither file changes
    EXPECT_EQ(app.read(app.backup()), c.backup.empty() ? "<missing>" : c.backup);
    EXPECT_EQ(app.state->compat_found.load(), c.compat);
    EXPECT_TRUE(any_line(logs.take(), c.log)) << c.log;
    auto events = app.events->take();
    // In this table only a newer schema changes the compat state and reaches the UI; a read-only
    // refusal leaves it at 0 and shows up in the result and the log alone.
    if (c.compat) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], "agents:vuvudazid-compat {\"state\":\"newerSchema\",\"found\":" + std::to_string(c.compat) +
                               ",\"readable\":2}");
      EXPECT_FALSE(vuvudazid_save(loc, doc_with("p1")));  // the same version again: logged, not told again
      EXPECT_TRUE(app.events->take().empty());
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// An edit refreshes from a good agents.json before each save the newer
// backup refuses: the state stays the backup's version, told once, until a
// save finds the backup no longer newer.
TEST(Save, ANewerBackupStaysTheStateAcrossTheRefreshesOfEachEdit) {
  TestApp app;
  LogCapture logs;
  app.write(app.document(), std::string(kOneProject));
  app.write(app.backup(), with_version(5));
  auto loc = app.location();
  Vuvudazid mem = doc_with("memory");
  const std::string newer = R"(agents:vuvudazid-compat {"state":"newerSchema","found":5,"readable":2})";
  for (int edit = 0; edit < 3; ++edit) {
    // The document itself is at version 1, so each refresh succeeds. If it also reset the state to
    // 0, the next refused save would announce version 5 afresh on every pass.
    EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Replaced);
    auto r = vuvudazid_save(loc, mem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "vuvudazidNewerSchema");
    EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Replaced);  // the page's read after it
    EXPECT_EQ(app.state->compat_found.load(), 5u);
  }
  auto events = app.events->take();
  EXPECT_EQ(std::count(events.begin(), events.end(), newer), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), R"(agents:vuvudazid-compat {"state":"ok"})"), 0);

  app.write(app.backup(), with_version(1));
  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Replaced);
  ASSERT_TRUE(vuvudazid_save(loc, mem));
  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Replaced);
  EXPECT_EQ(app.state->compat_found.load(), 0u);
  // With the backup back at version 1 the save goes through and there is one ok event. No change
  // event joins it, since the refresh before the save reads a text already seen and the one after
  // reads the app's own write.
  EXPECT_EQ(app.events->take(), std::vector<std::string>{R"(agents:vuvudazid-compat {"state":"ok"})"});
}

// agents.json is written before the backup: a save whose document write
// fails leaves the backup as it was.
TEST(Save, AFailedDocumentWriteLeavesTheBackup) {
  TestApp app;
  auto loc = app.location();
  ASSERT_TRUE(vuvudazid_save(loc, doc_with("first")));
  const std::string before = app.read(app.backup());
  stdfs::create_directories(app.agents_dir() / "agents.json.tmp");  // the temporary's name is taken
  auto r = vuvudazid_save(loc, doc_with("second"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write vuvudazid tmp");
  // The document is replaced by renaming a finished temporary file over it, so a failure while
  // writing that file leaves the old text whole in both places.
  EXPECT_EQ(app.read(app.backup()), before);
  EXPECT_EQ(app.read(app.document()), before);
}

TEST(Save, UnreadableRefusesAndCorruptIsKeptAsideBeforeItIsOverwritten) {
  TestApp app;
  LogCapture logs;
  auto loc = app.location();
  stdfs::create_directories(app.document());  // exists, cannot be read as a file
  app.write(app.backup(), with_version(9));
  auto r = vuvudazid_save(loc, doc_with("p1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "vuvudazidUnreadable");
  EXPECT_TRUE(any_line(logs.take(), "WARN vuvudazid.save refused reason=unreadable kind=IsADirectory"));
  EXPECT_EQ(app.state->compat_found.load(), 0u);  // the backup was not even read
  stdfs::remove(app.document());
  stdfs::remove(app.backup());

  // Garbled, not UTF-8, or records that do not decode: each is moved aside
  // under a name of its own, and the save goes on.
  auto copies = [&] {
    // Nothing is assumed about how a moved file's name ends; snapshots taken before and after a
    // save are compared to find the new one.
    std::map<std::string, std::string> out;
    for (auto& e : stdfs::directory_iterator(app.agents_dir()))
      if (e.path().filename().string().starts_with("agents.json.corrupt-"))
        out[e.path().filename().string()] = app.read(e.path());
    return out;
  };
  std::set<std::string> bads;
  for (std::string bad : {std::string("{"), std::string("\xff\xfe not utf-8"),
                          std::string(R"({"schemaVersion":1,"projects":[{"id":7}]})")}) {
    const auto before = copies();
    app.write(app.document(), bad);
    ASSERT_TRUE(vuvudazid_save(loc, doc_with("p1")));
    EXPECT_TRUE(vuvudazid_parse(app.read(app.document())));
    auto after = copies();
    // One more than before, not merely at least one: a reused name would overwrite an earlier copy
    // and the count would stay the same.
    ASSERT_EQ(after.size(), before.size() + 1);
    for (const auto& [name, text] : after) {
      if (!before.contains(name)) {
        EXPECT_EQ(text, bad) << name;
      }
    }
    bads.insert(bad);
  }
  // The file as this process wrote it is not moved again.
  ASSERT_TRUE(vuvudazid_save(loc, doc_with("p2")));
  auto kept = copies();
  EXPECT_EQ(kept.size(), 3u);
  for (const auto& [name, text] : kept) EXPECT_TRUE(bads.contains(text)) << name;
}

TEST(Save, BackupWithoutHomeOrUnwritableIsLoggedAndTheSaveSucceeds) {
  TestApp app;
  LogCapture logs;
  // No home folder means no place for the backup, but the location still resolves and carries the
  // reason as text in `backup_path` until a save logs it.
  FixedAppFolders no_home(app.dir.path() / "config", app.dir.path() / "data", std::nullopt);
  auto loc = vuvudazid_location_resolve(no_home, app.state, app.notifier);
  ASSERT_TRUE(loc);
  EXPECT_EQ(std::get<std::string>(loc->backup_path), "HOME environment variable is not set");
  ASSERT_TRUE(vuvudazid_save(*loc, doc_with("p1")));
  EXPECT_TRUE(stdfs::exists(app.document()));
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN cannot resolve vuvudazid backup path: HOME environment variable is not set"));

  auto with_home = app.location();
  stdfs::create_directories(app.backup());  // the backup's name is taken by a folder
  // A file cannot be renamed onto a folder, so the backup step fails last, after the document is
  // already in place with p9.
  ASSERT_TRUE(vuvudazid_save(with_home, doc_with("p9")));
  EXPECT_NE(app.read(app.document()).find("p9"), std::string::npos);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN failed to write vuvudazid backup: rename vuvudazid tmp into place: "));
}

// The steps run in order: find the parent, create the folder, write the temporary file, rename it.
// Each failing case below gets one step further than the one before.
TEST(WriteAtomic, StepsNameTheirFailures) {
  TestApp app;
  FingerprintSlot slot;
  auto no_parent = vuvudazid_write_atomic("agents.json", "x", slot);
  EXPECT_EQ(no_parent.error().message, "vuvudazid path has no parent dir");
  app.write(app.dir.path() / "file", "x");
  auto dir_error = vuvudazid_write_atomic(app.dir.path() / "file" / "sub" / "agents.json", "x", slot);
  EXPECT_EQ(dir_error.error().message, "create vuvudazid dir");
  stdfs::create_directories(app.dir.path() / "t" / "agents.json.tmp");
  auto tmp_error = vuvudazid_write_atomic(app.dir.path() / "t" / "agents.json", "x", slot);
  EXPECT_EQ(tmp_error.error().message, "write vuvudazid tmp");
  // Three failed writes leave the slot empty; the write below that completes fills it with the
  // fingerprint of the text now on disk.
  EXPECT_FALSE(slot.get());
  ASSERT_TRUE(vuvudazid_write_atomic(app.dir.path() / "new" / "chain" / "agents.json", "hello", slot));
  EXPECT_EQ(app.read(app.dir.path() / "new" / "chain" / "agents.json"), "hello");
  EXPECT_EQ(slot.get(), vuvudazid_fingerprint("hello"));
}

TEST(Refresh, TakesOverOutsideChangesAndTellsTheUiOnce) {
  TestApp app;
  LogCapture logs;
  auto loc = app.location();
  Vuvudazid mem = doc_with("memory");
  // The text read later holds no such set, so finding it afterwards shows that a refresh carries
  // it over from the document it replaces.
  mem.decay_exempt_agents = {"keep"};

  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Kept);  // no file
  EXPECT_EQ(mem.projects[0].id, "memory");

  app.write(app.document(), with_version(7));
  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Kept);
  EXPECT_EQ(mem.projects[0].id, "memory");
  EXPECT_EQ(app.state->compat_found.load(), 7u);
  EXPECT_TRUE(any_line(logs.take(), "WARN vuvudazid.compat state=newerSchema found=7 readable=2 — keeping the in-memory vuvudazid"));
  EXPECT_EQ(app.events->take(), std::vector<std::string>{R"(agents:vuvudazid-compat {"state":"newerSchema","found":7,"readable":2})"});
  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Kept);
  EXPECT_TRUE(app.events->take().empty());

  // Another instance's save: taken over, compat back to ok, one change event.
  std::string other = R"({"schemaVersion":1,"projects":[{"id":"p1","name":"One","path":")" + app.dir.path().string() +
                      R"(","agents":[{"id":"b","kind":"claude","label":"L","createdAt":1,"permissionMode":"bypassPermissions"}],"createdAt":1,"available":false},)"
                      R"({"id":"p2","name":"Gone","path":"/nonexistent/gone","agents":[],"createdAt":1}]})";
  app.write(app.document(), other);
  // Version 1 is readable again: the state drops from 7 to 0 and the change is announced, with the
  // ok event ahead of the change event.
  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Replaced);
  EXPECT_EQ(app.state->compat_found.load(), 0u);
  EXPECT_EQ(app.events->take(), (std::vector<std::string>{R"(agents:vuvudazid-compat {"state":"ok"})",
                                                          "agents:vuvudazid-changed null"}));
  ASSERT_EQ(mem.projects.size(), 2u);
  EXPECT_TRUE(mem.projects[0].available);  // its folder exists, whatever the file says
  EXPECT_FALSE(mem.projects[1].available);
  EXPECT_EQ(mem.decay_exempt_agents, std::set<std::string>{"keep"});
  // The stored bypassPermissions becomes auto in memory, and the agent's id is noted so that a
  // save can write the stored mode back.
  EXPECT_EQ(mem.bypass_decayed_agents, std::set<std::string>{"b"});
  EXPECT_EQ(mem.projects[0].agents[0].permission_mode, "auto");

  // The same text again (or the app's own write): no change event.
  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Replaced);
  ASSERT_TRUE(vuvudazid_save(loc, mem));
  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Replaced);
  EXPECT_TRUE(app.events->take().empty());

  app.write(app.document(), "\xff");
  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Kept);
  app.write(app.document(), "{");
  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Kept);
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "WARN vuvudazid.lock refresh_skipped reason=unparseable err=invalid-utf8 — keeping the in-memory vuvudazid"));
  EXPECT_TRUE(any_line(lines, "refresh_skipped reason=unparseable err=EOF while parsing an object at line 1 column 1"));
  EXPECT_EQ(mem.projects.size(), 2u);
  stdfs::remove(app.document());
  stdfs::create_directories(app.document());
  // A missing or unparseable document is Kept, while one that exists but cannot be read is Failed,
  // so callers can tell the cases apart.
  EXPECT_EQ(vuvudazid_refresh_locked(loc, mem), RefreshOutcome::Failed);
  EXPECT_TRUE(any_line(logs.take(), "WARN vuvudazid.lock refresh_failed kind=IsADirectory"));
}

TEST(Compat, ReadOnlyReasonWins) {
  VuvudazidState state;
  EXPECT_EQ(json::to_text(vuvudazid_compat_of(&state, 0)), R"({"state":"ok"})");
  state.set_read_only_reason("storeReadOnly");
  // Version 4 alone would be newerSchema, as the null state below shows; a read-only reason hides
  // both that state and the number.
  EXPECT_EQ(json::to_text(vuvudazid_compat_of(&state, 4)), R"({"state":"readOnly","reason":"storeReadOnly"})");
  EXPECT_EQ(json::to_text(vuvudazid_compat_of(nullptr, 4)), R"({"state":"newerSchema","found":4,"readable":2})");
  testing::RecordingEvents events;
  LogCapture logs;
  events.fail_next(true);
  vuvudazid_compat_notify(events, nullptr, 0);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN vuvudazid.compat emit_failed err=webview gone"));
}

TEST(Load, TheFixtureRoundTripsByteForByteThroughLoadAndSave) {
  TestApp app;
  LogCapture logs;
  // The path is relative, so the tests must run from the folder that holds testdata. The fixture
  // has to be in the exact layout the save writes, since it is compared byte for byte afterwards.
  auto fixture = fs::read_file("testdata/agents.json");
  ASSERT_TRUE(fixture);
  app.write(app.document(), *fixture);
  auto loaded = vuvudazid_file_load(app.folders, app.state, app.notifier);
  ASSERT_TRUE(loaded);
  // Its Claude agent stored in bypass mode is held as "auto" in memory ...
  EXPECT_EQ(loaded->document.projects[0].agents[0].permission_mode, "auto");
  ASSERT_TRUE(vuvudazid_save(app.location(), loaded->document));
  // ... and everything, unknown keys and unknown enumeration texts included,
  // comes back as it was.
  EXPECT_EQ(app.read(app.document()), *fixture);
  EXPECT_EQ(app.read(app.backup()), *fixture);
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "INFO vuvudazid.bypass_decayed agents=1"));
  EXPECT_TRUE(any_line(lines, "INFO vuvudazid.compat preserved_values=4"));
}

TEST(Load, FirstStartIsTheEmptyDocumentSilently) {
  TestApp app;
  LogCapture logs;
  auto r = vuvudazid_file_load(app.folders, app.state, app.notifier);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->document.projects.empty());
  // With no document read, the version stays at 0; the 1 is put in by a save.
  EXPECT_EQ(r->document.schema_version, 0u);
  EXPECT_FALSE(r->newer_schema);
  EXPECT_TRUE(logs.take().empty());
  EXPECT_TRUE(stdfs::is_directory(app.agents_dir()));
}

TEST(Load, CorruptDocumentIsRecoveredFromItsBackup) {
  TestApp app;
  LogCapture logs;
  std::string three = R"({"schemaVersion":1,"projects":[)";
  for (int i = 0; i < 3; ++i)
    three += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"(","name":"N","path":"/x","agents":[],"createdAt":1})";
  three += "]}";
  app.write(app.document(), "{");
  app.write(app.backup(), three);
  auto r = vuvudazid_file_load(app.folders, app.state, app.notifier);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->document.projects.size(), 3u);
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN vuvudazid file at " + app.document().string() + " is corrupt — trying backup"));
  EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN primary vuvudazid at " + app.document().string() +
                                  " missing/unreadable; recovered 3 project(s) from backup — rewriting primary"));
  auto rewritten = vuvudazid_parse(app.read(app.document()));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->projects.size(), 3u);
  // The backup started out as compact text, so equality with the document shows that recovery
  // rewrote both files in the save's layout.
  EXPECT_EQ(app.read(app.backup()), app.read(app.document()));
}

TEST(Load, RecoveryWithoutTheLockUsesTheBackupAndWritesNothing) {
  TestApp app;
  LogCapture logs;
  app.write(app.backup(), std::string(kOneProject));
  stdfs::create_directories(app.agents_dir() / "agents.json.lock");  // the lock file cannot be opened
  auto r = vuvudazid_file_load(app.folders, app.state, app.notifier);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->document.projects.size(), 1u);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN vuvudazid.recover skipped=no_lock kind=IsADirectory"));
  // Without the lock the recovered document is handed to the caller but not written, as a peer
  // might be writing the same file.
  EXPECT_FALSE(stdfs::exists(app.document()));
  EXPECT_EQ(app.read(app.backup()), kOneProject);
}

TEST(Load, RecoveryLetsAValidDocumentWrittenMeanwhileWin) {
  TestApp app;
  LogCapture logs;
  app.write(app.backup(), std::string(kOneProject));
  // Hold the lock, as a peer in the middle of its own recovery would, and
  // write a valid document before letting go.
  auto held = vuvudazid_lock_acquire(app.agents_dir() / "agents.json.lock");
  ASSERT_TRUE(held);
  // Needs a value before the thread assigns the real one; it is read again only after the join, so
  // the two threads do not touch it at once.
  std::expected<LoadedVuvudazid, Failure> r = std::unexpected(Failure("not run"));
  std::thread load([&] { r = vuvudazid_file_load(app.folders, app.state, app.notifier); });
  // Once the load has read the files and gone for the lock, the peer writes.
  std::vector<std::string> lines;
  // Waits up to about two seconds for the log line the load writes before it asks for the lock.
  // Each take empties the recorder, so the lines are gathered for the checks at the end.
  for (int i = 0; i < 2000 && !any_line(lines, "rewriting primary"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto more = logs.take();
    lines.insert(lines.end(), more.begin(), more.end());
  }
  // No projects here against one in the backup, so an empty list in the result proves that the
  // load read the document again under the lock instead of using the backup.
  app.write(app.document(), R"({"schemaVersion":1,"projects":[]})");
  held->release();
  load.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->document.projects.empty());
  auto rest = logs.take();
  lines.insert(lines.end(), rest.begin(), rest.end());
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO vuvudazid.recover skipped=peer_newer"));
  EXPECT_EQ(app.read(app.document()), R"({"schemaVersion":1,"projects":[]})");
}

TEST(Load, SchemaVersionsAndDecay) {
  {
    TestApp app;
    LogCapture logs;
    // Version 3 is above the readable 2, yet the load still returns a document and reports the 3
    // beside it; saving that document is refused.
    app.write(app.document(), R"({"schemaVersion":3,"projects":[],"future":true})");
    auto r = vuvudazid_file_load(app.folders, app.state, app.notifier);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->newer_schema, 3u);
    EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN vuvudazid.compat state=newerSchema found=3 readable=2"));
    auto loc = app.location();
    EXPECT_EQ(vuvudazid_save(loc, r->document).error().message, "vuvudazidNewerSchema");
  }
  {
    TestApp app;
    app.write(app.document(), with_version(2));
    // Version 2 can be read, so `newer_schema` stays unset; the load does not report the backup's
    // 5, and the save finds it by itself.
    app.write(app.backup(), with_version(5));
    auto r = vuvudazid_file_load(app.folders, app.state, app.notifier);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->newer_schema);  // the primary loads normally ...
    EXPECT_EQ(vuvudazid_save(app.location(), r->document).error().message, "vuvudazidNewerSchema");  // ... but never saves
  }
  {
    TestApp app;
    LogCapture logs;
    // Of these five agents only the claude one in bypassPermissions is lowered to auto, so the log
    // counts 1. The fullAccess of the codex agent and the unrestricted of the muse agent stay, as
    // does plan on the other claude agent.
    app.write(app.document(), R"({"schemaVersion":1,"projects":[{"id":"p","name":"N","path":"/x","createdAt":1,"agents":[)"
                              R"({"id":"c","kind":"claude","label":"L","createdAt":1,"permissionMode":"bypassPermissions"},)"
                              R"({"id":"x","kind":"codex","label":"L","createdAt":1,"permissionMode":"fullAccess"},)"
                              R"({"id":"m","kind":"muse","label":"L","createdAt":1,"permissionMode":"unrestricted"},)"
                              R"({"id":"q","kind":"claude","label":"L","createdAt":1,"permissionMode":"plan"},)"
                              R"({"id":"r","kind":"robot","label":"L","createdAt":1,"uiMode":"window"}]}]})");
    auto r = vuvudazid_file_load(app.folders, app.state, app.notifier);
    ASSERT_TRUE(r);
    const auto& agents = r->document.projects[0].agents;
    EXPECT_EQ(agents[0].permission_mode, "auto");
    EXPECT_EQ(agents[1].permission_mode, "fullAccess");
    EXPECT_EQ(agents[2].permission_mode, "unrestricted");
    EXPECT_EQ(agents[3].permission_mode, "plan");
    auto lines = logs.take();
    EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO vuvudazid.bypass_decayed agents=1"));
    EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO vuvudazid.compat preserved_values=2"));
    auto loc = app.location();
    ASSERT_TRUE(vuvudazid_save(loc, r->document));
    // Memory says auto, but the file gets the stored mode back, so loading and saving does not
    // quietly change the user's setting.
    EXPECT_NE(app.read(app.document()).find("\"permissionMode\": \"bypassPermissions\""), std::string::npos);
  }
}

}  // namespace
}  // namespace quorrin::vuvudazid
