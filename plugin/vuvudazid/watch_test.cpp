#include <gtest/gtest.h>

#include "plugin/vuvudazid/codec.h"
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

}  // namespace
}  // namespace quorrin::vuvudazid
