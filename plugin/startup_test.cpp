#include "plugin/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>

#include "kit/thread_error.h"
#include "plugin/vuvudazid/save.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/engines/engines_state.h"
#include "plugin/lifecycle/lifecycle_state.h"

namespace quorrin::agents {
namespace {

namespace vz = quorrin::vuvudazid;
using vz::testing::any_line;

struct Startup : testing::Test {
  vz::testing::TestApp app;
  AppState st;
  std::vector<std::string> started;
  ThreadSeam seam{[this](const std::string& name, std::function<void()> body) {
    started.push_back(name);
    // Run in place, so the test sees its log line; the watches, the effort
    // defaults and the reaper's threads live for the process, and the store decision waits
    // for an engine and is tested on its own.
    if (name != "project-watch" && name != "mod-status" && name != "vuvudazid-watch" && name != "thread-requests" && name != "effort-defaults" && name != "tailnet-refresh" &&
        !name.starts_with("reap-") &&
        !name.starts_with("store-") && !name.starts_with("cli-sync-"))
      body();
    return true;
  }};
  vz::testing::LogCapture logs;
  std::optional<std::string> old_home;
  void SetUp() override {
    // The clone sweep and the spares it builds work under HOME: the test's
    // own, never the user's.
    if (const char* h = std::getenv("HOME")) old_home = h;
    std::filesystem::create_directories(app.dir.path() / "home");
    ::setenv("HOME", (app.dir.path() / "home").c_str(), 1);
    st.vuvudazid = app.state;
    st.notifier = app.notifier;
    st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                       app.dir.path() / "home");
    // The project's folder is there: the start-up heal keeps it available.
    auto doc = vz::testing::doc_with("p1");
    doc.projects[0].path = app.dir.path();
    ASSERT_TRUE(vz::vuvudazid_save(app.location(), doc));
  }
  void TearDown() override {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    else ::unsetenv("HOME");
  }
};

TEST_F(Startup, LoadsTheDocumentAndStartsEveryThreadThroughTheSeam) {
  plugin_startup_first(st, seam);
  {
    std::lock_guard lk(app.state->document.mutex);
    ASSERT_EQ(app.state->document.doc.projects.size(), 1u);
  }
  // The decision is pending, so the reconcile runs on a thread of its own,
  // and the tasks over the document start from one that waits for it: the
  // base refresh, then the thread audit.
  EXPECT_EQ(started, (std::vector<std::string>{"store-cutover", "", "", "", "vuvudazid-thread-audit"}));
  auto lines = logs.take();
  // The base refresh ran: a folder that is no repository is passed over.
  EXPECT_FALSE(any_line(lines, "base-refresh"));
  EXPECT_FALSE(any_line(lines, "base fetch skipped"));
  // The thread audit ran on its thread over the loaded document.
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO audit.threads total=0 resumable=0 never_used=0 at_risk=0 unknown=0 dur_ms="));
}

TEST_F(Startup, PoisonedDocumentMutexWarnsAtEachStepAndTheLaterStepsStillRun) {
  app.state->document.poisoned = true;
  plugin_startup_first(st, seam);
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN vuvudazid mutex poisoned at startup"));
  EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN startup base refresh skipped: vuvudazid mutex poisoned"));
  EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN startup thread audit skipped: vuvudazid mutex poisoned"));
  // The steps before the load still ran; the reconcile, and the wait for
  // the decision before the tasks over the document.
  EXPECT_EQ(started, (std::vector<std::string>{"store-cutover", "", ""}));
  std::lock_guard lk(app.state->document.mutex);
  EXPECT_TRUE(app.state->document.doc.projects.empty());  // the cached document was not replaced
}

TEST_F(Startup, AThreadThatCannotStartIsReported) {
  seam.spawn = [](const std::string&, std::function<void()>) { return false; };
  plugin_startup_first(st, seam);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN audit.threads_failed err=threadSpawnFailed"));
}

TEST_F(Startup, ADecisionThreadThatCannotStartNamesTheSystemsError) {
  seam.spawn = [](const std::string& name, std::function<void()>) {
    if (name == "store-select") kit::thread_start_failed(std::system_error(EAGAIN, std::generic_category()));
    return name != "store-select";
  };
  StartupInputs in;
  in.flavour = "dev";
  plugin_startup_first(st, seam, in);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN store.select spawn_failed err=" +
                                        std::generic_category().message(EAGAIN)));
}

TEST_F(Startup, SecondPhaseStartsEveryThreadInOrderAndHonoursThePoisonedMutex) {
  {
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc.settings.harness = "muse";  // so Muse is wanted
  }
  plugin_startup_second(st, seam, " +60 ", "/home/u");
  // The clone sweep among them.
  EXPECT_EQ(started.size(), 17u);
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "reap.dogfood-loop secs=60"));
  for (auto name : {"reap-startup", "reap-periodic", "reap-extra", "cli-sync-claude", "cli-sync-codex", "cli-sync-muse",
                    "tailnet-refresh"})
    EXPECT_NE(std::find(started.begin(), started.end(), name), started.end()) << name;
  // Rere Doru is wanted and missing: its install ran, and with no address
  // set for its script curl had nothing to fetch (its exit code 3).
  EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN provider.install_failed provider=muse code=3 stage=download"));
  // The attachments sweep ran its pass, on this test's folders.
  EXPECT_TRUE(any_line(lines, "attachments.sweep_done") || any_line(lines, "attachments.sweep_skipped"));
  EXPECT_TRUE(std::filesystem::exists(app.dir.path() / "quorrin/task-attachments/.holds/com.quorrin.nightly.json"));
  app.state->document.poisoned = true;
  started.clear();
  plugin_startup_second(st, seam, "0", "/home/u");
  // No extra loop, no provider check; the clone sweep's thread finds the
  // document poisoned and sweeps nothing.
  EXPECT_EQ(started.size(), 15u);
  auto poisoned = logs.take();
  EXPECT_TRUE(any_line(poisoned, "[vuvudazid] WARN provider.startup_check_skipped provider=muse reason=mutex"));
  EXPECT_TRUE(any_line(poisoned, "[vuvudazid] WARN startup maintenance skipped: vuvudazid mutex poisoned"));
}

TEST_F(Startup, SecondPhaseFillsTheMissingRootCommitsOfProjectIdentities) {
  // One repository with one root, one with two (an unrelated history merged in).
  const auto one = app.dir.path() / "one", two = app.dir.path() / "two";
  const std::string git = "git -c user.email=t@t -c user.name=t";
  ASSERT_EQ(std::system(("git init -q '" + one.string() + "' && cd '" + one.string() + "' && " + git +
                         " commit -q --allow-empty -m one").c_str()), 0);
  ASSERT_EQ(std::system(("git init -q -b main '" + two.string() + "' && cd '" + two.string() + "' && " + git +
                         " commit -q --allow-empty -m a && git checkout -q --orphan other && " + git +
                         " commit -q --allow-empty -m b && git checkout -q main && " + git +
                         " merge -q --allow-unrelated-histories -m m other").c_str()), 0);
  auto roots = [](const std::filesystem::path& repo) {
    std::string cmd = "git -C '" + repo.string() + "' rev-list --max-parents=0 HEAD | sort | paste -sd, -";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  ASSERT_NE(roots(two).find(','), std::string::npos);

  vz::Vuvudazid doc;
  auto project = [&](std::string id, std::filesystem::path path, std::optional<vz::ProjectIdentity> identity) {
    vz::Project p;
    p.id = std::move(id);
    p.name = p.id;
    p.path = std::move(path);
    p.available = true;
    p.identity = std::move(identity);
    doc.projects.push_back(std::move(p));
  };
  vz::ProjectIdentity bare;
  bare.dev = 1;
  bare.ino = 2;
  vz::ProjectIdentity kept = bare;
  kept.root_commit = "kept";  // no birth time: asked, and still never replaced
  project("p-one", one, bare);
  project("p-two", two, bare);
  project("p-kept", one, kept);
  project("p-none", one, std::nullopt);  // no identity: not made here
  project("p-plain", app.dir.path() / "plain", bare);
  std::filesystem::create_directories(app.dir.path() / "plain");
  ASSERT_TRUE(vz::vuvudazid_save(app.location(), doc));
  {
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc = doc;
  }
  plugin_startup_second(st, seam, std::nullopt, std::nullopt);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO project.identity_backfill anchored=2"));

  auto saved = boost::json::parse(app.read(app.document())).as_object();
  std::map<std::string, boost::json::value> identity;
  for (const auto& p : saved.at("projects").as_array())
    identity[std::string(p.at("id").as_string())] = p.as_object().contains("identity") ? p.at("identity") : nullptr;
  EXPECT_EQ(identity["p-one"].at("rootCommit"), boost::json::value(roots(one)));
  EXPECT_EQ(identity["p-two"].at("rootCommit"), boost::json::value(roots(two)));
  EXPECT_EQ(identity["p-kept"].at("rootCommit"), boost::json::value("kept"));
  EXPECT_TRUE(identity["p-none"].is_null());
  EXPECT_TRUE(identity["p-plain"].at("rootCommit").is_null());
  EXPECT_FALSE(identity["p-one"].as_object().contains("birthNs"));

  // Every identity that can be anchored is: the next start writes nothing.
  plugin_startup_second(st, seam, std::nullopt, std::nullopt);
  EXPECT_FALSE(any_line(logs.take(), "project.identity_backfill"));
}

TEST_F(Startup, DeclaresThisInstanceInALockedFileOfItsOwn) {
  StartupInputs in;
  in.pid = 4242;
  instance_declare(st, in);
  AppState other;
  other.folders = st.folders;
  instance_declare(other, in);
  auto dir = app.dir.path() / "data" / "runtime" / "instances";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);
  std::string id;
  {
    auto d = st.get<LifecycleState>().declaration.lock();
    ASSERT_TRUE(d->has_value());
    id = (*d)->id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(app.read((*d)->path()),
              R"({"instanceId":")" + id + R"(","flavor":"nightly","build":"0.1.0","pid":4242})");
    // Held: another handle cannot take the lock.
    int fd = ::open((*d)->path().c_str(), O_RDONLY);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    EXPECT_NE((*d)->id(), (*other.get<LifecycleState>().declaration.lock())->id());
  }
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO agent.coordination declared flavor=nightly"));
  st.get<LifecycleState>().declaration.lock()->reset();
  EXPECT_FALSE(std::filesystem::exists(dir / (id + ".json")));
  // No folder to declare in.
  std::filesystem::remove_all(app.dir.path() / "data");
  std::filesystem::create_directories(app.dir.path());
  {
    std::ofstream(app.dir.path() / "data") << "a file where the folder goes";
  }
  instance_declare(st, in);
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN agent.coordination declare_failed kind=")) << lines.size();
  EXPECT_FALSE(st.get<LifecycleState>().declaration.lock()->has_value());
}

TEST_F(Startup, MovesALegacyDocumentUnlessTheNewOneIsThere) {
  StartupInputs in;
  in.shell_config_dir = app.dir.path() / "shell";
  std::filesystem::create_directories(*in.shell_config_dir);
  auto legacy = *in.shell_config_dir / "agents.json";
  vuvudazid_path_migrate(st, in);
  EXPECT_TRUE(logs.take().empty());  // no legacy file: nothing said
  app.write(legacy, "{}");
  vuvudazid_path_migrate(st, in);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN vuvudazid.migrate-path-both legacy=" + legacy.string() +
                                        " kept=" + app.document().string() +
                                        " — using the app-private file; the legacy one is ignored"));
  EXPECT_TRUE(std::filesystem::exists(legacy));
  auto text = app.read(app.document());
  std::filesystem::remove(app.document());
  app.write(legacy, text);
  vuvudazid_path_migrate(st, in);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO vuvudazid.migrate-path from=" + legacy.string() + " to=" +
                                        app.document().string()));
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_EQ(app.read(app.document()), text);
  in.shell_config_dir.reset();
  vuvudazid_path_migrate(st, in);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN vuvudazid.migrate-path-skipped err=resolve app config dir"));
}

// An engine store the decision put in force before the load: the start-up
// reads its document, not agents.json's.
TEST_F(Startup, AnEngineStoreInForceAtTheLoadIsReadInsteadOfTheFile) {
  struct Store : vz::EngineStore {
    std::expected<std::shared_ptr<vz::StoreView>, vz::Failure> read_view(vz::Vuvudazid& doc) override {
      doc = vz::testing::doc_with("from-store");
      return std::make_shared<vz::StoreView>();
    }
    std::expected<void, vz::Failure> apply(vz::StoreView&, const vz::Vuvudazid&) override { return {}; }
  };
  struct InForce : vz::StoreBackend {
    std::shared_ptr<vz::EngineStore> engine = std::make_shared<Store>();
    bool decision_pending() override { return false; }
    std::shared_ptr<vz::EngineStore> engine_store() override { return engine; }
    bool file_override() override { return false; }
    std::expected<void, vz::Failure> write_gate() override { return {}; }
    std::optional<vz::Fingerprint> store_stamp() override { return std::nullopt; }
    std::optional<std::string> file_backend_reason() override { return std::nullopt; }
    bool engine_link_usable() override { return true; }
    bool is_migration_marker(std::string_view) override { return false; }
    void redecide(bool) override {}
  };
  st.store = std::make_shared<InForce>();
  StartupInputs in;
  in.engine_dir = app.dir.path() / "engine";  // held: no decision of its own
  app.write(*in.engine_dir / "store-hold.json", "{}");
  plugin_startup_first(st, seam, in);
  std::lock_guard lk(app.state->document.mutex);
  ASSERT_EQ(app.state->document.doc.projects.size(), 1u);
  EXPECT_EQ(app.state->document.doc.projects[0].id, "from-store");
}

TEST_F(Startup, TheStoreDecision) {
  StartupInputs in;
  in.engine_dir = app.dir.path() / "engine";
  app.write(*in.engine_dir / "store-hold.json", "{}");
  plugin_startup_first(st, seam, in);
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO store.cutover decision=stayFile reason=held"));
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO store.backend kind=file reason=held"));
  EXPECT_EQ(started, (std::vector<std::string>{"", "", "vuvudazid-thread-audit"}));
  {
    std::lock_guard lk(app.state->document.mutex);
    EXPECT_EQ(app.state->document.doc.projects.size(), 1u);  // the file is loaded
  }
  // A development flavour without its dev store: the selection thread.
  started.clear();
  in = StartupInputs{};
  in.flavour = "dev";
  plugin_startup_first(st, seam, in);
  lines = logs.take();
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO store.cutover decision=stayFile reason=cutoverNotEnabled"));
  EXPECT_FALSE(any_line(lines, "[vuvudazid] INFO store.backend kind=file reason=cutoverNotEnabled"));
  EXPECT_EQ(started.front(), "store-select");
}

TEST(StoreEvents, AFailedEmitIsWarnedUnderItsEventsOwnName) {
  vz::testing::LogCapture logs;
  auto events = std::make_shared<vz::testing::RecordingEvents>();
  auto emit = store_events_emitter(events);
  events->fail_next(true);
  struct Case {
    std::string_view event, line;
  };
  for (const Case& c : {Case{"agents:vuvudazid-compat", "[vuvudazid] WARN vuvudazid.compat emit_failed err=webview gone"},
                        Case{"agents:vuvudazid-changed", "[vuvudazid] WARN vuvudazid.changed emit_failed err=webview gone"}}) {
    emit(c.event, "null");
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u) << c.event;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
  // Delivered, or the page's events already gone: nothing to say.
  events->fail_next(false);
  emit("agents:vuvudazid-compat", R"({"state":"ok"})");
  events.reset();
  emit("agents:vuvudazid-compat", R"({"state":"ok"})");
  EXPECT_TRUE(logs.take().empty());
}

TEST(ReapSweepSecs, Parse) {
  EXPECT_EQ(reap_sweep_secs_parse("60"), 60u);
  EXPECT_EQ(reap_sweep_secs_parse(" +7\n"), 7u);
  EXPECT_EQ(reap_sweep_secs_parse("18446744073709551615"), UINT64_MAX);
  for (auto bad : {"0", "", "+", "-5", "1.5", "18446744073709551616", "6 0"}) EXPECT_FALSE(reap_sweep_secs_parse(bad)) << bad;
}

// The file the store's migration names to this PC's engine, which reads
// it from its distribution: a drive path under /mnt; the distribution's own
// paths, and any path the mapping has no form for, as they are.
TEST(StoreMigrateSource, TheEngineIsGivenThePathItsDistributionSees) {
  const std::optional<std::string> distro = "Quorrin";
  struct Case {
    std::optional<std::string> distro;
    std::string path, want;
  };
  const Case cases[] = {
      {distro, "C:\\Users\\me\\AppData\\Roaming\\app\\agents\\agents.json",
       "/mnt/c/Users/me/AppData/Roaming/app/agents/agents.json"},
      {distro, "/home/me/.local/share/app/agents/agents.json", "/home/me/.local/share/app/agents/agents.json"},
      {distro, "agents\\agents.json", "agents\\agents.json"},
      {std::nullopt, "C:\\Users\\me\\agents.json", "C:\\Users\\me\\agents.json"},
      {distro, "/home/me/a\xff" "b/agents.json", "/home/me/a\xef\xbf\xbd" "b/agents.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(store_migrate_source(c.distro, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace quorrin::agents
