#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/folder_watcher.h"
#include "plugin/vuvudazid/save.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/vuvudazid/watch.h"

namespace quorrin::vuvudazid {
namespace {

using testing::any_line;
using testing::LogCapture;
using testing::TestApp;
using K = WatchEvent::Kind;

WatchResult event(K kind, std::vector<stdfs::path> paths) { return WatchEvent{kind, std::move(paths)}; }

TEST(Watch, Classify) {
  struct Case {
    WatchResult result;
    bool set;
    bool agents;
    bool ui;
  } cases[] = {
      {event(K::modify, {"/d/agents.json"}), true, true, false},
      {event(K::rename, {"/d/.agents.json.tmp", "/d/agents.json"}), true, true, false},
      {event(K::close_write, {"/d/ui-state.json"}), true, false, true},
      {event(K::access_open, {"/d/agents.json"}), false, false, false},
      {event(K::access_read, {"/d/agents.json"}), false, false, false},
      {event(K::access_close_nowrite, {"/d/ui-state.json"}), false, false, false},
      {event(K::create, {"/d/agents.json.lock", "/d/ui-state.json.lock"}), false, false, false},
      {event(K::remove, {"/d/Agents.json"}), false, false, false},
      {event(K::other, {std::string("/d/\xff")}), false, false, false},
      {std::unexpected(std::string("queue overflow")), false, false, false},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    WatchFlags f;
    EXPECT_EQ(vuvudazid_watch_classify(c.result, "agents.json", f), c.set);
    EXPECT_EQ(f.agents_changed, c.agents);
    EXPECT_EQ(f.ui_state_changed, c.ui);
  }
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN vuvudazid.watch event_error err=queue overflow"));
}

std::string other_instance_doc(int projects, int hosts) {
  std::string t = R"({"schemaVersion":1,"projects":[)";
  for (int i = 0; i < projects; ++i)
    t += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"(","name":"N","path":"/x","agents":[],"createdAt":1})";
  t += R"(],"hosts":[)";
  for (int i = 0; i < hosts; ++i)
    t += std::string(i ? "," : "") + R"({"id":"h)" + std::to_string(i) + R"(","alias":"a","label":"l","createdAt":1})";
  return t + "]}";
}

TEST(Watch, ReloadSkipsOwnWritesAndTakesOverOthers) {
  TestApp app;
  LogCapture logs;
  VuvudazidContext ctx{&app.folders, app.state, app.notifier, nullptr};
  auto loc = app.location();
  ASSERT_TRUE(vuvudazid_save(loc, Vuvudazid{}));
  app.events->take();
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  EXPECT_TRUE(logs.take().empty());
  EXPECT_TRUE(app.events->take().empty());

  app.write(app.document(), other_instance_doc(2, 1));
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO vuvudazid.watch reloaded projects=2 hosts=1"));
  EXPECT_EQ(app.events->take(), std::vector<std::string>{"agents:vuvudazid-changed null"});
  EXPECT_EQ(app.state->document.doc.projects.size(), 2u);
  vuvudazid_watch_handle(ctx, *app.events, {true, false});  // nothing new
  EXPECT_TRUE(app.events->take().empty());

  app.write(app.document(), R"({"schemaVersion":6,"projects":[]})");
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  EXPECT_EQ(app.state->compat_found.load(), 6u);
  EXPECT_EQ(app.state->document.doc.projects.size(), 2u);
  app.write(app.document(), "{ torn");
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  app.write(app.document(), other_instance_doc(1, 0));
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  EXPECT_EQ(app.state->compat_found.load(), 0u);
  EXPECT_EQ(app.state->document.doc.projects.size(), 1u);
  EXPECT_EQ(app.events->take(), (std::vector<std::string>{R"(agents:vuvudazid-compat {"state":"newerSchema","found":6,"readable":2})",
                                                          R"(agents:vuvudazid-compat {"state":"ok"})",
                                                          "agents:vuvudazid-changed null"}));

  // A save refused by a newer backup: another instance's good agents.json
  // reloaded after it leaves the state at the backup's version.
  app.write(app.backup(), R"({"schemaVersion":5,"projects":[]})");
  EXPECT_FALSE(vuvudazid_save(loc, Vuvudazid{}));
  app.write(app.document(), other_instance_doc(3, 0));
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  EXPECT_EQ(app.state->document.doc.projects.size(), 3u);
  EXPECT_EQ(app.state->compat_found.load(), 5u);
  EXPECT_EQ(app.events->take(), (std::vector<std::string>{R"(agents:vuvudazid-compat {"state":"newerSchema","found":5,"readable":2})",
                                                          "agents:vuvudazid-changed null"}));
}

TEST(Watch, ReloadStepsAsideWhenTheDocumentMovedMeanwhile) {
  TestApp app;
  LogCapture logs;
  app.write(app.document(), other_instance_doc(3, 0));
  // The reload tells the UI of the compat change after its first look at the
  // slot and before it locks the document; a save of this app lands there.
  class SavingNotifier : public VuvudazidNotifier {
   public:
    explicit SavingNotifier(FingerprintSlot& s) : slot(s) {}
    void changed() override { ++changes; }
    void compat(uint32_t) override { slot.set(vuvudazid_fingerprint("a save of this app")); }
    FingerprintSlot& slot;
    int changes = 0;
  };
  auto notifier = std::make_shared<SavingNotifier>(*app.state->last_seen);
  app.state->compat_found = 5;
  VuvudazidContext ctx{&app.folders, app.state, notifier, nullptr};
  auto access = vuvudazid_locate(ctx);
  ASSERT_TRUE(access);
  vuvudazid_watch_reload(*access);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO vuvudazid.watch reload_superseded reason=memory-moved"));
  EXPECT_EQ(notifier->changes, 0);
  EXPECT_TRUE(app.state->document.doc.projects.empty());
}

TEST(Watch, UiStateOutsideEditsAreAnnouncedOwnWritesAreNot) {
  TestApp app;
  LogCapture logs;
  VuvudazidContext ctx{&app.folders, app.state, app.notifier, nullptr};
  auto path = app.agents_dir() / "ui-state.json";
  std::string own = R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})";
  app.write(path, own);
  ui_state_last_write().set(vuvudazid_fingerprint(own));
  vuvudazid_watch_handle(ctx, *app.events, {false, true});
  EXPECT_TRUE(app.events->take().empty());
  for (int i = 0; i < 2; ++i) {
    app.write(path, R"({"schemaVersion":1,"activeAgentId":"x"})");
    vuvudazid_watch_handle(ctx, *app.events, {false, true});
    EXPECT_EQ(app.events->take(), std::vector<std::string>{"agents:ui-state-changed null"});
  }
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO ui_state.watch changed"));
  app.events->fail_next(true);
  vuvudazid_watch_handle(ctx, *app.events, {false, true});
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN ui_state.watch emit_failed err=webview gone"));
  app.events->take();
  stdfs::remove(path);
  app.events->fail_next(false);
  vuvudazid_watch_handle(ctx, *app.events, {false, true});
  EXPECT_TRUE(app.events->take().empty());
}

class StampBackend : public StoreBackend {
 public:
  bool decision_pending() override { return pending; }
  std::shared_ptr<EngineStore> engine_store() override { return nullptr; }
  bool file_override() override { return false; }
  std::expected<void, Failure> write_gate() override { return {}; }
  std::optional<Fingerprint> store_stamp() override { return stamp; }
  std::optional<std::string> file_backend_reason() override { return reason; }
  bool engine_link_usable() override { return usable; }
  bool is_migration_marker(std::string_view b) override { return b.find("migratedTo") != std::string_view::npos; }
  void redecide(bool hint) override { asked.push_back(hint); }
  bool pending = false;
  std::optional<Fingerprint> stamp;
  std::optional<std::string> reason;
  bool usable = false;
  std::vector<bool> asked;
};

TEST(Watch, StampCheckAsksForANewDecision) {
  TestApp app;
  auto store = std::make_shared<StampBackend>();
  VuvudazidContext ctx{&app.folders, app.state, app.notifier, store};
  std::string marker = R"({"schemaVersion":2,"migratedTo":{"engineId":"e1"}})";
  app.write(app.document(), marker);
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  EXPECT_EQ(store->asked, std::vector<bool>{true});
  store->stamp = vuvudazid_fingerprint(marker);  // this instance's own cutover
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  EXPECT_EQ(store->asked.size(), 1u);

  app.write(app.document(), R"({"schemaVersion":1,"projects":[]})");
  store->reason = "vuvudazidUnreadable";
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  EXPECT_EQ(store->asked.size(), 1u);  // the engine link is not ready
  store->usable = true;
  store->pending = true;
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  EXPECT_EQ(store->asked.size(), 1u);  // a decision is under way
  store->pending = false;
  vuvudazid_watch_handle(ctx, *app.events, {true, false});
  EXPECT_EQ(store->asked, (std::vector<bool>{true, false}));
}

TEST(ProjectWatch, KicksOnlyForEntriesDirectlyInWatchedFolders) {
  ProjectWatchShared shared;
  shared.set_folders({"/home/u/src", "/var/p/"});
  int kicks = 0;
  auto kick = [&] { ++kicks; };
  LogCapture logs;
  struct Case {
    WatchResult r;
    int kicks;
  } cases[] = {
      {event(K::create, {"/home/u/src/newproj", "/home/u/src/other"}), 1},
      {event(K::modify, {"/home/u/src/proj/file.txt"}), 0},
      {event(K::remove, {"/home//u/src/gone"}), 1},
      {event(K::create, {"/private/var/p/newproj"}), 1},
      {event(K::create, {"/"}), 0},
      {std::unexpected(std::string("boom")), 0},
  };
  for (const auto& c : cases) {
    kicks = 0;
    project_watch_event(c.r, shared, kick);
    EXPECT_EQ(kicks, c.kicks);
  }
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN project.watch event_error err=boom"));
}

TEST(WatchChannel, BoundedWithoutLosingAChangedName) {
  WatchChannel ch(2);
  watch_event_forward(ch, event(K::modify, {"/d/agents.json"}));
  watch_event_forward(ch, event(K::modify, {"/d/a"}));
  watch_event_forward(ch, event(K::modify, {"/d/b"}));
  auto first = ch.receive(std::chrono::milliseconds(10));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->paths, std::vector<stdfs::path>{"/d/agents.json"});
  EXPECT_EQ((*ch.receive(std::chrono::milliseconds(10)))->paths, std::vector<stdfs::path>{"/d/a"});
  EXPECT_EQ((*ch.receive(std::chrono::milliseconds(10)))->paths, std::vector<stdfs::path>{"/d/b"});
  EXPECT_FALSE(ch.receive(std::chrono::milliseconds(1)));
  ch.close_receiver();
  watch_event_forward(ch, event(K::modify, {"/d/c"}));
  EXPECT_FALSE(ch.receive(std::chrono::milliseconds(1)));
}

// The live reload's watch on a real folder, driven by real saves: each
// handler call is noted with its flags and when it came.
struct FileWatchFixture {
  TestApp app;
  struct Call {
    WatchFlags flags;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::shared_ptr<WatchChannel> channel;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void start() {
    std::atomic<bool> up{false};
    FileWatchRun run;
    run.folders = &app.folders;
    run.handle = [this](WatchFlags f) {
      std::lock_guard lk(mu);
      calls.push_back({f, std::chrono::steady_clock::now()});
    };
    run.started = [this, &up](const std::shared_ptr<WatchChannel>& ch) {
      channel = ch;
      up = true;
    };
    run.stopping = [this] { return stopping.load(); };
    thread = std::thread([run] { vuvudazid_file_watch(run); });
    for (int i = 0; i < 500 && !up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(up.load());
  }
  std::vector<Call> settled(std::chrono::milliseconds after = std::chrono::milliseconds(600)) {
    std::this_thread::sleep_for(after);
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  ~FileWatchFixture() {
    stopping = true;
    if (channel) channel->close_sender();
    if (thread.joinable()) thread.join();
  }
  // A save as another program makes it: a temporary file renamed onto the
  // name (no fsync, so a slow disk does not stretch the test's timing).
  void save(std::string_view name, std::string_view text = R"({"schemaVersion":1})") {
    stdfs::create_directories(app.agents_dir());
    const stdfs::path tmp = app.agents_dir() / ("." + std::string(name) + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    stdfs::rename(tmp, app.agents_dir() / std::string(name));
  }
};

using std::chrono::milliseconds;

// Saves timed from before each one starts to after it ends: its event lies
// between the two, however long a busy machine takes over it.
struct TimedSaves {
  std::vector<std::chrono::steady_clock::time_point> starts, ends;
  void save(FileWatchFixture& w, const std::string& text) {
    starts.push_back(std::chrono::steady_clock::now());
    w.save("agents.json", text);
    ends.push_back(std::chrono::steady_clock::now());
  }
  // The gaps between saves in which the 150 ms quiet could have passed:
  // the test means them 50 ms, but a stalled test thread can stretch one.
  size_t quiet_gaps() const {
    size_t n = 0;
    for (size_t i = 0; i + 1 < starts.size(); ++i)
      if (ends[i + 1] - starts[i] >= milliseconds(150)) ++n;
    return n;
  }
  // The latest save begun before `t`.
  std::chrono::steady_clock::time_point last_start_before(std::chrono::steady_clock::time_point t) const {
    std::chrono::steady_clock::time_point out{};
    for (auto s : starts)
      if (s < t) out = s;
    return out;
  }
};

TEST(FileWatch, TenSavesFiftyMillisecondsApartAreOneReloadAfterTheQuiet) {
  LogCapture logs;
  FileWatchFixture w;
  w.start();
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO vuvudazid.watch started dir=" + w.app.agents_dir().string() +
                                        " file=agents.json"));
  TimedSaves saves;
  for (int i = 0; i < 10; ++i) {
    saves.save(w, std::to_string(i));
    std::this_thread::sleep_for(milliseconds(50));
  }
  auto calls = w.settled();
  // One reload, unless the test itself stalled for longer than the quiet.
  ASSERT_GE(calls.size(), 1u);
  ASSERT_LE(calls.size(), 1u + saves.quiet_gaps());
  for (const auto& c : calls) {
    EXPECT_TRUE(c.flags.agents_changed);
    EXPECT_FALSE(c.flags.ui_state_changed);
    // Never before 150 ms of quiet after the save before it.
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(c.at - saves.last_start_before(c.at)).count(), 140);
  }
  auto after = std::chrono::duration_cast<milliseconds>(calls.back().at - saves.starts.back()).count();
  EXPECT_GE(after, 140);
  EXPECT_LT(after, 1000);
}

TEST(FileWatch, SteadySavesReloadAboutOnceASecond) {
  FileWatchFixture w;
  w.start();
  TimedSaves saves;
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < milliseconds(3000)) {
    saves.save(w, "x");
    std::this_thread::sleep_for(milliseconds(50));
  }
  auto calls = w.settled();
  // Bursts end at their one-second cap while the saves go on, and once more
  // after the last save: three to five in three seconds (a cap of half a
  // second would give six or more, none at all one). A stall of the test
  // longer than the quiet may end one burst more.
  ASSERT_GE(calls.size(), 3u);
  ASSERT_LE(calls.size(), 5u + saves.quiet_gaps());
}

TEST(FileWatch, WhatCountsAndWhatDoesNot) {
  FileWatchFixture w;
  w.save("agents.json");
  w.save("ui-state.json");
  w.start();
  // Both names within the quiet: one call with both flags.
  w.save("agents.json", "a");
  w.save("ui-state.json", "b");
  auto both = w.settled();
  ASSERT_EQ(both.size(), 1u);
  EXPECT_TRUE(both[0].flags.agents_changed && both[0].flags.ui_state_changed);
  // A temporary file of a save, a lock file, a backup, or reading the
  // document: nothing.
  {
    std::ofstream(w.app.agents_dir() / ".agents.json.tmp.4242") << "t";
    std::ofstream(w.app.agents_dir() / "agents.json.lock") << "";
    std::ofstream(w.app.agents_dir() / "agents.json.bak") << "b";
    std::ifstream in(w.app.agents_dir() / "agents.json");
    std::string text;
    in >> text;
  }
  EXPECT_TRUE(w.settled().empty());
  // A removal counts.
  stdfs::remove(w.app.agents_dir() / "agents.json");
  auto removed = w.settled();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].flags.agents_changed);
  EXPECT_FALSE(removed[0].flags.ui_state_changed);
}

TEST(FileWatch, StartAndEnd) {
  LogCapture logs;
  {
    // The folder is missing: made, then watched.
    FileWatchFixture w;
    ASSERT_FALSE(stdfs::exists(w.app.agents_dir()));
    w.start();
    EXPECT_TRUE(stdfs::is_directory(w.app.agents_dir()));
    // The sending side going away ends the watch with its line.
    w.channel->close_sender();
    w.thread.join();
    EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN vuvudazid.watch channel_closed \u2014 live reload is off"));
  }
  {
    // A file where the folder should be: one start_failed line, nothing else.
    TestApp app;
    stdfs::create_directories(app.agents_dir().parent_path());
    std::ofstream(app.agents_dir()) << "not a folder";
    FileWatchRun run;
    run.folders = &app.folders;
    run.handle = [](WatchFlags) { ADD_FAILURE() << "no change can come"; };
    vuvudazid_file_watch(run);
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[vuvudazid] WARN vuvudazid.watch start_failed err="), std::string::npos) << lines[0];
  }
  {
    // A teardown ends it quietly.
    FileWatchFixture w;
    w.start();
    logs.take();
  }
  EXPECT_TRUE(logs.take().empty());
}

TEST(WatchBurst, ErrorsAndIrrelevantMessagesDoNotMoveTheQuiet) {
  // Errors and messages about other files keep coming, every 20 ms, for
  // longer than the burst's cap: if they moved the quiet, the collection
  // would run to its cap; it ends after one quiet window instead. The bound
  // is the cap, not a tight time, so a loaded machine does not change it.
  WatchChannel ch;
  std::atomic<int> seen = 0;
  std::atomic<bool> done = false;
  auto classify = [&](const WatchResult& r) {
    ++seen;
    return r.has_value() && r->paths.front() == "/d/agents.json";
  };
  std::thread feeder([&] {
    const auto until = std::chrono::steady_clock::now() + milliseconds(4000);
    for (int i = 0; !done && std::chrono::steady_clock::now() < until; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      ch.send(i % 2 ? WatchResult(std::unexpected(std::string("e"))) : event(K::modify, {"/d/other"}));
    }
  });
  const auto begin = std::chrono::steady_clock::now();
  watch_burst_collect(ch, classify, WatchBurst{milliseconds(300), milliseconds(3000)});
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin).count();
  done = true;
  feeder.join();
  EXPECT_GE(took, 295);
  EXPECT_LT(took, 2500);  // not held open to the cap
  EXPECT_GE(seen, 2);
}

}  // namespace
}  // namespace quorrin::vuvudazid
