/*
 * Exercises the access handles against a temporary app folder, with the file backend and with a
 * fake engine store. The two fakes stand in for the store interfaces: FakeBackend lets a test hold
 * a decision open and then make it, and FakeEngineStore keeps its document in memory and can be
 * told to fail reads. The tests follow a handle from locating through reads, edits and commits,
 * and compare the file, the in-memory copy and the store after each step. The last two fork child
 * processes, since the lock file has to hold between processes and not just between threads.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::vuvudazid {
namespace {

using testing::doc_with;
using testing::TestApp;

// An engine store holding a document in memory.
class FakeEngineStore : public EngineStore {
 public:
  std::expected<std::shared_ptr<StoreView>, Failure> read_view(Vuvudazid& doc) override {
    std::lock_guard lk(mu);
    // Fails before it touches doc, as the interface requires; the tests rely on the in-memory copy
    // surviving a failed read.
    if (fail_reads) return std::unexpected(Failure("storeUnavailable"));
    doc = content;
    return std::make_shared<StoreView>();
  }
  // Ignores the base view and takes the whole document as the new content, so two edits are never
  // compared with each other here.
  std::expected<void, Failure> apply(StoreView&, const Vuvudazid& doc) override {
    std::lock_guard lk(mu);
    content = doc;
    ++applied;
    return {};
  }
  std::mutex mu;
  Vuvudazid content;
  bool fail_reads = false;
  int applied = 0;
};

// A store backend whose decision the test makes.
class FakeBackend : public StoreBackend {
 public:
  bool decision_pending() override {
    std::lock_guard lk(mu_);
    return pending_;
  }
  std::shared_ptr<EngineStore> engine_store() override {
    std::lock_guard lk(mu_);
    return engine_;
  }
  bool file_override() override { return override_; }
  // Blocks until decide() clears the pending flag and then always succeeds; it returns at once
  // when begin_decision() was never called.
  std::expected<void, Failure> write_gate() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pending_; });
    return {};
  }
  std::optional<Fingerprint> store_stamp() override { return stamp; }
  std::optional<std::string> file_backend_reason() override { return reason; }
  bool engine_link_usable() override { return usable; }
  bool is_migration_marker(std::string_view bytes) override { return bytes.find("migratedTo") != std::string_view::npos; }
  void redecide(bool marker_hint) override { redecisions.push_back(marker_hint); }

  void begin_decision() {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  // The engine and the flag change under one lock, so a waiter that wakes finds the store already
  // installed. Clearing the flag first in a separate step would let a reader take the file for the
  // side in force.
  void decide(std::shared_ptr<EngineStore> engine) {
    {
      std::lock_guard lk(mu_);
      engine_ = std::move(engine);
      pending_ = false;
    }
    cv_.notify_all();
  }
  // Atomic because file_override() reads it without taking mu_.
  std::atomic<bool> override_{false};
  std::optional<Fingerprint> stamp;
  std::optional<std::string> reason;
  bool usable = false;
  std::vector<bool> redecisions;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::shared_ptr<EngineStore> engine_;
};

TEST(Access, FileHandleEditsUnderTheLockAndSaves) {
  TestApp app;
  // With no store backend, the handle can only be a file handle.
  VuvudazidContext ctx{&app.folders, app.state, app.notifier, nullptr};
  auto access = vuvudazid_locate(ctx);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->form(), VuvudazidAccess::Form::File);
  {
    auto edit = access->read_locked();
    ASSERT_TRUE(edit) << edit.error().chain();
    EXPECT_TRUE(stdfs::exists(app.agents_dir() / "agents.json.lock"));
    EXPECT_EQ(app.state->compat_found.load(), 0u);
    // Another edit in this process waits at the lock file.
    auto blocked = vuvudazid_lock_acquire(app.agents_dir() / "agents.json.lock", std::chrono::milliseconds(20));
    // The lock refuses a second taker in the same process too, here after its 20 ms limit.
    EXPECT_FALSE(blocked);
    edit->document().projects.push_back(doc_with("added").projects[0]);
    ASSERT_TRUE(vuvudazid_commit(*edit));
  }
  // The commit saves but keeps the locks; they go when the edit leaves its scope.
  EXPECT_TRUE(vuvudazid_lock_acquire(app.agents_dir() / "agents.json.lock", std::chrono::milliseconds(20)));
  auto persisted = access->read_persisted();
  ASSERT_TRUE(persisted);
  ASSERT_TRUE(*persisted);
  EXPECT_EQ((*persisted)->projects[0].id, "added");
  EXPECT_EQ(access->read().projects[0].id, "added");

  // A dropped edit leaves the file alone and releases the lock at once.
  {
    auto edit = access->read_locked();
    ASSERT_TRUE(edit);
    // Changed without a commit: the file keeps its one project, while the in-memory copy is now
    // empty until a refresh succeeds.
    edit->document().projects.clear();
  }
  EXPECT_EQ(access->read_persisted()->value().projects.size(), 1u);

  // An unreadable file refuses the edit and releases both locks.
  stdfs::remove(app.document());
  // A folder in the document's place makes the read fail as I/O. Removing the file alone would
  // count as missing, which is not an error.
  stdfs::create_directories(app.document());
  auto refused = access->read_locked();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "vuvudazidUnreadable");
  EXPECT_EQ(access->read_persisted().error().message, "vuvudazidUnreadable");
  EXPECT_TRUE(app.state->document.mutex.try_lock());
  // Given back by hand, since the read below locks the same mutex.
  app.state->document.mutex.unlock();
  // A read still gives the in-memory copy (as the dropped edit left it).
  EXPECT_TRUE(access->read().projects.empty());
}

// The written document of a refresh: the file wins over a change made only
// in memory, an unchanged file gives the same text and is told to nobody, and
// a folder that goes or comes back, a changed file or a changed exemption
// changes the text.
TEST(Access, ReadTextFollowsTheFileTheFoldersAndTheExemptions) {
  TestApp app;
  auto folder = app.dir.path() / "proj";
  stdfs::create_directories(folder);
  // The folder must really exist, because the available flag follows it. The zExtra field is one
  // the records do not know, and it has to come through to the text.
  auto doc_text = [&](std::string_view name, std::string_view mode) {
    return R"({"schemaVersion":1,"projects":[{"id":"p1","name":")" + std::string(name) + R"(","path":")" + folder.string() +
           R"(","agents":[{"id":"a1","kind":"claude","label":"one","createdAt":1,"permissionMode":")" + std::string(mode) +
           R"("}],"createdAt":1}],"zExtra":{"kept":true}})";
  };
  app.write(app.document(), doc_text("first", "default"));
  VuvudazidContext ctx{&app.folders, app.state, app.notifier, nullptr};
  auto access = vuvudazid_locate(ctx);
  ASSERT_TRUE(access);
  auto text = [&] {
    auto t = access->read_text();
    EXPECT_TRUE(t) << t.error();
    return t ? *t : std::string();
  };
  // Each read is what encoding the document after the refresh gives.
  auto same_as_encoded = [&](const std::string& t) {
    std::lock_guard lk(app.state->document.mutex);
    EXPECT_EQ(t, *vuvudazid_to_text(app.state->document.doc));
  };
  // Taking the events empties the queue, so each call counts only those since the last one; a call
  // whose result is dropped resets the count.
  auto changes = [&] {
    size_t n = 0;
    for (const auto& e : app.events->take()) n += e.starts_with("agents:vuvudazid-changed");
    return n;
  };
  auto first = text();
  same_as_encoded(first);
  EXPECT_NE(first.find(R"("name":"first")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("available":true)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("zExtra":{"kept":true})"), std::string::npos) << first;
  (void)changes();
  EXPECT_EQ(text(), first);
  EXPECT_EQ(changes(), 0u);

  // A change only in memory gives way to the file.
  {
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc.projects[0].name = "in memory only";
  }
  // The flags and exemptions still match, so the kept text is returned. That is right only because
  // the refresh first put the file's document back over the changed name.
  EXPECT_EQ(text(), first);

  stdfs::remove(folder);
  // The file's bytes are the same, but the flags go from {true} to {false}, so the kept text no
  // longer serves.
  auto gone = text();
  same_as_encoded(gone);
  EXPECT_NE(gone.find(R"("available":false)"), std::string::npos) << gone;
  stdfs::create_directories(folder);
  // The reply kept by the last read has {false}, so the text is encoded again and must come out
  // the same as the first.
  EXPECT_EQ(text(), first);

  // An agent exempted from the decay keeps the mode the file gives it.
  app.write(app.document(), doc_text("first", "bypassPermissions"));
  // The agent is not exempt yet, so its bypass mode decays on the way from the file.
  auto decayed = text();
  same_as_encoded(decayed);
  {
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc.decay_exempt_agents.insert("a1");
  }
  // The file is unchanged, and only the exempt set went from empty to {a1}. The mode must come
  // back from the file, as the decayed one had already replaced it in memory.
  auto exempt = text();
  same_as_encoded(exempt);
  EXPECT_NE(exempt.find(R"("permissionMode":"bypassPermissions")"), std::string::npos) << exempt;
  EXPECT_NE(decayed, exempt);

  (void)changes();
  app.write(app.document(), doc_text("second", "default"));
  auto second = text();
  same_as_encoded(second);
  EXPECT_NE(second.find(R"("name":"second")"), std::string::npos) << second;
  // One changed file is announced once, however much of the document differs.
  EXPECT_EQ(changes(), 1u);
}

TEST(Access, LockRefreshFallsBackToTheInMemoryCopy) {
  TestApp app;
  testing::LogCapture logs;
  app.state->document.doc = doc_with("cached");
  // A plain file in the folder's place makes creating the private folder fail, so no location can
  // be resolved.
  app.write(app.dir.path() / "config", "a file where the config folder should be");
  VuvudazidContext ctx{&app.folders, app.state, app.notifier, nullptr};
  EXPECT_EQ(vuvudazid_lock_refresh(ctx).projects[0].id, "cached");
  // The expected text stops where the underlying cause begins.
  EXPECT_TRUE(testing::any_line(logs.take(), "WARN vuvudazid.lock refresh_skipped reason=no-path err=resolve vuvudazid path: create app private dir: "));
}

TEST(Access, AnEditWhoseFileCannotBeFoundFailsForLockingAndChangesNothing) {
  TestApp app;
  app.state->document.doc = doc_with("cached");
  app.write(app.dir.path() / "config", "a file where the config folder should be");
  VuvudazidContext ctx{&app.folders, app.state, app.notifier, nullptr};
  bool ran = false;
  auto r = vuvudazid_edit(ctx, [&](Vuvudazid&) -> std::expected<void, Failure> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "resolve vuvudazid path for locking");
  EXPECT_TRUE(r.error().chain().starts_with("resolve vuvudazid path for locking: create app private dir: ")) << r.error().chain();
  // The edit is refused at locating, before the callback or any lock is reached.
  EXPECT_FALSE(ran);
  EXPECT_EQ(app.state->document.doc.projects[0].id, "cached");
}

TEST(Access, AContextWithoutFoldersIsRefusedNotFollowed) {
  // Neither a store nor folders: the handle would need a file location, and there is nothing to
  // resolve it from.
  VuvudazidContext ctx{nullptr, std::make_shared<VuvudazidState>(), nullptr, nullptr};
  auto access = vuvudazid_locate(ctx);
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error().chain(), "resolve vuvudazid path: app folders not known");
}

TEST(Access, EngineHandleTouchesNoFile) {
  TestApp app;
  auto backend = std::make_shared<FakeBackend>();
  auto engine = std::make_shared<FakeEngineStore>();
  engine->content = doc_with("from-store");
  // Decided before the handle is made, so locating gives an Engine handle and never a Pending one.
  backend->decide(engine);
  VuvudazidContext ctx{&app.folders, app.state, app.notifier, backend};
  auto access = vuvudazid_locate(ctx);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->form(), VuvudazidAccess::Form::Engine);
  // Locating an engine handle returns before any path is resolved, so not even the config folder
  // is created.
  EXPECT_FALSE(stdfs::exists(app.dir.path() / "config"));
  EXPECT_EQ(access->read().projects[0].id, "from-store");
  {
    auto edit = access->read_locked();
    ASSERT_TRUE(edit);
    EXPECT_FALSE(edit->is_file());
    edit->document().projects[0].name = "renamed";
    ASSERT_TRUE(vuvudazid_commit(*edit));
  }
  // Counts the commit; dropping the edit afterwards must not apply it again.
  EXPECT_EQ(engine->applied, 1);
  EXPECT_EQ(engine->content.projects[0].name, "renamed");
  EXPECT_FALSE(stdfs::exists(app.dir.path() / "config"));

  engine->fail_reads = true;
  EXPECT_EQ(access->read().projects[0].name, "renamed");  // the in-memory copy, unchanged
  // A read falls back to memory, but an edit must not open on content that could not be read from
  // the store.
  EXPECT_EQ(access->read_locked().error().message, "storeUnavailable");

  // After the distribution is removed, new handles are file handles again.
  backend->override_ = true;
  // A new handle is needed, as the old one keeps its Engine form and its store for life.
  auto after = vuvudazid_locate(ctx);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->form(), VuvudazidAccess::Form::File);
  EXPECT_TRUE(after->read_locked());
  // The edit above is already released; the lock file stays on disk after its lock is given back.
  EXPECT_TRUE(stdfs::exists(app.agents_dir() / "agents.json.lock"));
}

// A handle made while the decision is pending reads and edits once it is
// made: the file may be a stamped one, whose projects are those of before
// the cutover.
TEST(Access, PendingHandleReadsAndEditsAfterTheDecision) {
  TestApp app;
  app.write(app.document(), R"({"schemaVersion":1,"projects":[{"id":"on-file","name":"N","path":"/x","agents":[],"createdAt":1}],"migratedTo":{"engineId":"e1"}})");
  auto backend = std::make_shared<FakeBackend>();
  backend->begin_decision();
  VuvudazidContext ctx{&app.folders, app.state, app.notifier, backend};
  auto access = vuvudazid_locate(ctx);
  // Locating must not wait even now; only the reads and edits made through the handle do.
  ASSERT_TRUE(access);
  EXPECT_EQ(access->form(), VuvudazidAccess::Form::Pending);

  // Differs from the project id on the file, so each reader shows which side it read.
  auto engine = std::make_shared<FakeEngineStore>();
  engine->content = doc_with("in-store");
  // Each road a reader takes, and an edit.
  std::vector<std::string> read;
  std::mutex read_mu;
  auto note = [&](std::string what) {
    std::lock_guard lk(read_mu);
    read.push_back(std::move(what));
  };
  std::vector<std::thread> readers;
  readers.emplace_back([&] { note("read " + access->read().projects.at(0).id); });
  readers.emplace_back([&] {
    auto t = access->read_text();
    note("text " + std::string(t && t->find("in-store") != std::string::npos ? "in-store" : "other"));
  });
  readers.emplace_back([&] {
    auto p = access->read_persisted();
    note("persisted " + (p && *p ? (*p)->projects.at(0).id : std::string("none")));
  });
  readers.emplace_back([&] {
    auto edit = access->read_locked();
    // A failure here leaves only this lambda; the test then fails on the missing "edit" entry as
    // well.
    ASSERT_TRUE(edit);
    EXPECT_FALSE(edit->is_file());
    note("edit " + edit->document().projects.at(0).id);
  });
  // Gives a reader that does not wait the time to report. A slow machine can hide such a reader
  // but cannot make the check below fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lk(read_mu);
    EXPECT_TRUE(read.empty()) << read.front();  // waiting for the decision
  }
  backend->decide(engine);
  for (auto& t : readers) t.join();
  // The threads finish in any order, so the notes are sorted before they are compared.
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"edit in-store", "persisted in-store", "read in-store",
                                           "text in-store"}));
}

// Each child process makes `edits` edits, each adding one task, through its
// own in-memory state; none may be lost.
TEST(Access, TwoProcessesEditingUnderTheLockLoseNoEdit) {
  TestApp app;
  stdfs::create_directories(app.agents_dir());
  constexpr int kChildren = 4;
  constexpr int kEdits = 12;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A state of its own per child, so the other children's tasks can reach it only through the
      // file, by the refresh that opening an edit does under the lock.
      auto state = std::make_shared<VuvudazidState>();
      VuvudazidContext ctx{&app.folders, state, nullptr, nullptr};
      int ok = 0;
      for (int i = 0; i < kEdits; ++i) {
        auto access = vuvudazid_locate(ctx);
        if (!access) break;
        // Lives until the end of the turn, so the lock covers refresh, change and save together.
        // Were it dropped before the save, two children could start from the same tasks and one
        // addition would be overwritten.
        auto edit = access->read_locked();
        if (!edit) break;
        task_insert_new(edit->document().tasks, std::nullopt, "child " + std::to_string(c), "", {});
        if (!vuvudazid_commit(*edit)) break;
        // Counts stored edits only; a child that breaks off early ends below 12 and exits with 1.
        ++ok;
      }
      ::_exit(ok == kEdits ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto doc = vuvudazid_parse(app.read(app.document()));
  ASSERT_TRUE(doc);
  // 4 children with 12 edits each make 48 tasks; a lost edit would leave fewer.
  ASSERT_EQ(doc->tasks.size(), size_t(kChildren * kEdits));
  std::map<std::string, int> per_child;
  std::set<std::string> ids;
  for (const auto& t : doc->tasks) {
    ++per_child[t.title];
    ids.insert(t.id);
    EXPECT_EQ(t.id.size(), 8u);
  }
  // The ids are made in separate processes, yet none may repeat: the set would then be smaller
  // than the list.
  EXPECT_EQ(ids.size(), doc->tasks.size());
  for (int c = 0; c < kChildren; ++c) EXPECT_EQ(per_child["child " + std::to_string(c)], kEdits);
  // After the last save the backup holds the same bytes as the document.
  EXPECT_EQ(app.read(app.backup()), app.read(app.document()));
}

TEST(Access, AReadDoesNotWaitForAnotherProcessesEdit) {
  TestApp app;
  stdfs::create_directories(app.agents_dir());
  app.write(app.document(), R"({"schemaVersion":1,"projects":[]})");
  // Both pipes are made before the fork, so parent and child share them: one reports that the lock
  // is held, the other tells the child to finish.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = vuvudazid_lock_acquire(app.agents_dir() / "agents.json.lock");
    char c = lock ? 'y' : 'n';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // hold it until the parent is done
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried for the lock, so the read below surely runs while another
  // process holds it.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  VuvudazidContext ctx{&app.folders, app.state, app.notifier, nullptr};
  auto access = vuvudazid_locate(ctx);
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->read().projects.empty());
  // Shows that the child still had the lock when the read returned, so the read did not simply
  // come after its release.
  EXPECT_FALSE(vuvudazid_lock_acquire(app.agents_dir() / "agents.json.lock", std::chrono::milliseconds(20)));
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child has exited by now, and its lock must be gone with it.
  EXPECT_TRUE(vuvudazid_lock_acquire(app.agents_dir() / "agents.json.lock", std::chrono::milliseconds(2000)));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

}  // namespace
}  // namespace quorrin::vuvudazid
