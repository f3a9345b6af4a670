// An agent's clone given and taken away on real git repositories, here and
// on a host over the local sshd: the spare claimed before the clone is
// made, the host clone removed through the fenced cleanup under its marker,
// what a cleanup refuses marked orphaned on the host, and an interrupted
// removal taken up again by the next run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/agents/cleanup_scans.h"
#include "plugin/agents/records.h"
#include "plugin/hosts/host_state.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/agent_place/clone_state.h"
#include "plugin/kernel/app_state.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/chat/clone_teardown.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/vuvudazid/instances.h"
#include "plugin/startup.h"
#include "tests/support/host_engine_link.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::chat {
namespace {

namespace vz = vuvudazid;

// A cleanup script that outlasts its bound reads as an unreachable host: on
// a busy machine the tests' hosts are never that slow on purpose.
[[maybe_unused]] const bool kScriptRoom = (cleanup_script_timeout() = std::chrono::seconds(60), true);
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

void git_run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-c", "user.email=t@t", "-c", "user.name=t"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run_program(argv);
  ASSERT_EQ(r.code, 0) << args.front();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-teardown"};
  test_support::TempDir sshd_dir{"qr-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  // The host's engine, which its cleanups ask; this PC's cleanups ask the
  // same engine as this PC's.
  test_support::EngineE2e engine{test_support::host_engine_options()};
  std::optional<std::string> old_home;
  AppState st;
  std::optional<test_support::HostEngineLink> host_link, local_link;

  World() {
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("TMUX_TMPDIR", (dir / "tmux").c_str(), 1);
    stdfs::create_directories(dir / "tmux");
    stdfs::create_directories(sshd.tmux_dir());
    stdfs::create_directories(wsl.home() / ".ssh");
    sshd.append_client_config(wsl.home(), {"live"});
    st.folders = std::make_shared<vz::FixedAppFolders>(dir / "c", dir / "d", dir / "h");
    EXPECT_TRUE(instance_declare(st, {}));
    stdfs::create_directories(dir / "proj");
    std::ofstream(dir / "proj" / "README") << "hello\n";
    git_run({"init", "-q", (dir / "proj").string()});
    git_run({"-C", (dir / "proj").string(), "add", "README"});
    git_run({"-C", (dir / "proj").string(), "commit", "-q", "-m", "first"});
    host_link.emplace(st, "h1", engine.port());
    local_link.emplace(st, "local", engine.port());
  }
  ~World() {
    local_link.reset();
    host_link.reset();
    (void)transport::transport_tmux_control(transport::Ssh{"live", control_path()}, {"-L", "quorrin", "kill-server"});
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  }
  std::string control_path() const { return transport::host_wsl_socket_dir(wsl.distro()).value() + "/live.sock"; }
  stdfs::path base_root() const { return dir / "remote root"; }
  stdfs::path host_clone(std::string_view agent) const { return base_root() / "clones" / "p1" / agent; }

  // The document on disk and in memory: project p1 with these agents, host h1.
  void store(std::vector<vz::Agent> agents, std::vector<std::string> seeded = {}, bool rooted = true) {
    vz::Vuvudazid doc;
    vz::Project p;
    p.id = "p1";
    p.name = "Proj";
    p.path = dir / "proj";
    p.agents = std::move(agents);
    doc.projects.push_back(p);
    vz::Host h;
    h.id = "h1";
    h.alias = "live";
    h.label = "Live box";
    if (rooted) h.remote_base_root = base_root();
    h.seeded_projects = std::move(seeded);
    doc.hosts.push_back(h);
    auto access = chat_locate(st);
    ASSERT_TRUE(access) << access.error();
    {
      auto edit = access->read_locked();
      ASSERT_TRUE(edit) << edit.error().message;
      edit->document() = doc;
      ASSERT_TRUE(vz::vuvudazid_commit(*edit));
    }
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc = doc;
  }
  vz::Vuvudazid stored() {
    auto access = chat_locate(st);
    return access ? access->read() : vz::Vuvudazid{};
  }
  std::optional<vz::Agent> agent(std::string_view id) {
    for (const auto& p : stored().projects)
      for (const auto& a : p.agents)
        if (a.id == id) return a;
    return std::nullopt;
  }
  vz::Host host() {
    for (const auto& h : stored().hosts)
      if (h.id == "h1") return h;
    return {};
  }
  std::vector<KeyedMarker> markers() {
    return cleanup_markers_load(stored());
  }
  OldTargetTeardown old_on_host(std::string_view agent) {
    OldTargetTeardown o;
    o.clone_path = host_clone(agent);
    o.host_id = "h1";
    o.port_slot = 3;
    o.project_folder = dir / "proj";
    transport::HostTarget t;
    t.host_id = "h1";
    t.ssh = transport::Ssh{"live", control_path()};
    t.remote_base_root = base_root().string();
    o.host_target = t;
    return o;
  }
  void make_host_clone(std::string_view agent) {
    git_run({"clone", "-q", (dir / "proj").string(), host_clone(agent).string()});
  }
};

vz::Agent chat_agent(std::string id) {
  vz::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  return a;
}

class CloneTeardownE2e : public testing::Test {
 protected:
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  static World* world;
};
World* CloneTeardownE2e::world = nullptr;

// Engines left working in a clone are told to end before it goes; another
// program in the clone, and an engine working elsewhere, are left alone.
TEST(CleanupEngineFootprint, OnlyEnginesWorkingInTheFolderAreStopped) {
  test_support::TempDir root{"quorrin-strays"};
  const stdfs::path clone = root.path() / "clone", elsewhere = root.path() / "other", bin = root.path() / "bin";
  for (const auto& d : {clone / "sub", elsewhere, bin}) stdfs::create_directories(d);
  stdfs::copy_file("/bin/sleep", bin / "tillerd");
  stdfs::copy_file("/bin/sleep", bin / "quorrin-engine");
  auto start = [](const stdfs::path& exe, const stdfs::path& cwd) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execl(exe.c_str(), exe.filename().c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t engine = start(bin / "tillerd", clone);
  const pid_t nested = start(bin / "quorrin-engine", clone / "sub");
  const pid_t other = start("/bin/sleep", clone);
  const pid_t away = start(bin / "tillerd", elsewhere);
  // The children have exec'd once their names show.
  auto named = [](pid_t pid, const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
      std::string comm;
      std::getline(f, comm);
      if (comm == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(named(engine, "tillerd") && named(nested, "quorrin-engine") && named(other, "sleep") &&
              named(away, "tillerd"));
  EXPECT_EQ(cleanup_engine_footprint({clone}), 2u);
  int status = 0;
  EXPECT_EQ(::waitpid(engine, &status, 0), engine);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(::waitpid(nested, &status, 0), nested);
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "a program that is no engine was stopped";
  EXPECT_EQ(::waitpid(away, &status, WNOHANG), 0) << "an engine working elsewhere was stopped";
  EXPECT_EQ(cleanup_engine_footprint({root.path() / "missing"}), 0u);
  for (pid_t p : {other, away}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, &status, 0);
  }
}

TEST_F(CloneTeardownE2e, ProvisionStoresThePathClaimsTheSpareThenClones) {
  World& w = *world;
  auto have = chat_agent("a3");
  have.clone_path = w.dir / "elsewhere";
  w.store({chat_agent("a1"), chat_agent("a2"), have});

  EXPECT_EQ(provision_clone(w.st, "p1", "nobody").error(), "agent not found");
  EXPECT_EQ(provision_clone(w.st, "p9", "a1").error(), "project not found");

  // A ready spare: taken by one rename, the clone's own file kept.
  auto spare = clone::clone_project_dir("Proj", "p1");
  ASSERT_TRUE(spare);
  git_run({"clone", "-q", (w.dir / "proj").string(), spare->string()});
  std::ofstream(*spare / "from-spare") << "x";
  test_support::LogCapture logs;
  ASSERT_TRUE(provision_clone(w.st, "p1", "a1"));
  auto a1 = w.agent("a1");
  ASSERT_TRUE(a1 && a1->clone_path) << "the path is stored before the clone is made";
  EXPECT_EQ(*a1->clone_path, *clone::clone_dir_for_agent("Proj", "p1", "a1", "a1"));
  EXPECT_TRUE(stdfs::exists(*a1->clone_path / "from-spare")) << "the spare was not claimed";
  ASSERT_TRUE(wait_until([&] { return !logs.matching("eager_clone_provisioned agent=a1").empty(); }));
  EXPECT_NE(logs.matching("eager_clone_provisioned agent=a1 claimed=true").size(), 0u);

  // No spare left: the clone is made from the project.
  ASSERT_TRUE(provision_clone(w.st, "p1", "a2"));
  ASSERT_TRUE(wait_until([&] { return !logs.matching("eager_clone_provisioned agent=a2").empty(); }));
  auto a2 = w.agent("a2");
  ASSERT_TRUE(a2 && a2->clone_path);
  EXPECT_TRUE(stdfs::exists(*a2->clone_path / "README"));
  EXPECT_FALSE(stdfs::exists(*a2->clone_path / "from-spare"));

  // One that has its clone changes nothing.
  ASSERT_TRUE(provision_clone(w.st, "p1", "a3"));
  EXPECT_EQ(w.agent("a3")->clone_path, w.dir / "elsewhere");
  EXPECT_FALSE(stdfs::exists(w.dir / "elsewhere"));
}

TEST_F(CloneTeardownE2e, AHostCloneGoesThroughTheFencedCleanupAndRefusalsLeaveItThere) {
  World& w = *world;
  w.store({chat_agent("h-a"), chat_agent("h-b")});
  w.make_host_clone("h-a");
  auto old = w.old_on_host("h-a");
  auto f = cleanup_target_for_clone(old);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->siblings.size(), 2u);

  test_support::LogCapture logs;
  auto run = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), *f);
  ASSERT_TRUE(run) << cleanup_refusal_word(run.error());
  auto m = w.markers();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].key, "h1:" + w.host_clone("h-a").string());
  EXPECT_EQ(m[0].marker.phase, "preflight");
  // While it stands, an overlapping run of the same folders is refused.
  auto second = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), *f);
  ASSERT_FALSE(second);
  EXPECT_EQ(cleanup_refusal_word(second.error()), "cleanupInProgress");
  EXPECT_EQ(w.markers().size(), 1u);

  teardown_target_clone(w.st, "h-a", old, std::move(*run));
  EXPECT_FALSE(stdfs::exists(w.host_clone("h-a")));
  EXPECT_TRUE(w.markers().empty());
  EXPECT_FALSE(stdfs::exists(w.host_clone("h-a").parent_path() / ".vuvudazid-fence-h-a")) << "the fence stayed";
  EXPECT_EQ(logs.matching("cleanup.completed host_id=h1 roots=1").size(), 1u);
  EXPECT_TRUE(w.host().orphaned_clones.empty());

  // The old host's shell session of the agent is ended with it.
  {
    const transport::HostTransport t{transport::Ssh{"live", w.control_path()}};
    ASSERT_TRUE(transport::transport_tmux_control(t, {"-L", "quorrin", "new-session", "-d", "-s", "quorrin-p1-h-a-shell"}));
    kill_shell("p1", "h-a", old.host_target);
    auto has = tmux::tmux_has_session(t, "quorrin-p1-h-a-shell");
    EXPECT_TRUE(has && !*has);
    kill_shell("p1", "h-a", old.host_target);  // gone already: nothing to say
    EXPECT_TRUE(logs.matching("gui.shell_kill_skipped agent=h-a").empty());
  }

  // Refused before anything is written, each leaving the clone and no marker.
  w.make_host_clone("h-b");
  stdfs::create_directories(w.dir / "outside");
  stdfs::create_symlink(w.dir / "outside", w.base_root() / "clones" / "p1" / "sneaky");
  struct Case {
    std::string name;
    std::string root;
    std::string word;
  };
  const Case cases[] = {
      {"written outside", (w.base_root() / "other" / "x").string(), "rootEscapes"},
      {"the clones folder", (w.base_root() / "clones").string(), "rootEscapes"},
      {"through ..", (w.base_root() / "clones" / ".." / "x").string(), "rootEscapes"},
      {"a link out", (w.base_root() / "clones" / "p1" / "sneaky").string(), "rootEscapes"},
  };
  for (const auto& c : cases) {
    Footprint bad{"h1", {{c.root, false}}, {}, std::nullopt};
    auto r = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), bad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(cleanup_refusal_word(r.error()), c.word) << c.name;
    EXPECT_TRUE(w.markers().empty()) << c.name;
  }
  EXPECT_TRUE(stdfs::exists(w.dir / "outside"));
  // A stray works in the clone on the host: it is stopped and the run is
  // admitted; released unexecuted, it leaves no marker and the clone.
  {
    platform::Command sleeper{"sleep", {"30"}};
    sleeper.cwd = w.host_clone("h-b");
    auto child = platform::Child::spawn(sleeper, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
    ASSERT_TRUE(child);
    test_support::LogCapture logs;
    auto r = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), *cleanup_target_for_clone(w.old_on_host("h-b")));
    auto ended = child->wait_for(5s);
    EXPECT_TRUE(ended && ended->has_value()) << "the stray was stopped";
    ASSERT_TRUE(r) << cleanup_refusal_word(r.error());
    EXPECT_EQ(logs.matching("cleanup.strays_stopped host_id=h1 stopped=1").size(), 1u);
  }
  EXPECT_TRUE(w.markers().empty());
  EXPECT_TRUE(stdfs::exists(w.host_clone("h-b") / "README"));
}

TEST_F(CloneTeardownE2e, AnInterruptedRemovalKeepsItsMarkerUntilTheNextRunTakesItUp) {
  World& w = *world;
  w.store({chat_agent("h-c")});
  w.make_host_clone("h-c");
  auto old = w.old_on_host("h-c");
  auto f = *cleanup_target_for_clone(old);
  auto run = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), f);
  ASSERT_TRUE(run) << cleanup_refusal_word(run.error());
  // Another copy of the app starts once the run was admitted, and it
  // declares nothing.
  const stdfs::path bin = w.dir / "peer-bin";
  stdfs::create_directories(bin);
  stdfs::copy_file("/bin/sleep", bin / "quorrin", stdfs::copy_options::overwrite_existing);
  platform::Command peer_cmd{(bin / "quorrin").string(), {"30"}};
  auto peer = platform::Child::spawn(peer_cmd, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
  ASSERT_TRUE(peer);
  // Seen as a copy of the app only once its exec is done.
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in("/proc/" + std::to_string(peer->pid()) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm == "quorrin";
  }, 10s));
  test_support::LogCapture logs;
  teardown_target_clone(w.st, "h-c", old, std::move(*run));
  ::kill(peer->pid(), SIGKILL);
  (void)peer->wait_for(5s);
  EXPECT_EQ(logs.matching("cleanup.interrupted host_id=h1 reason=peerNotCoordinating").size(), 1u);
  EXPECT_EQ(logs.matching("gui.target_clone_teardown agent=h-c side=remote outcome=orphaned reason=interrupted").size(), 1u);
  EXPECT_TRUE(stdfs::exists(w.host_clone("h-c") / "README"));
  auto m = w.markers();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].marker.phase, "deleting");
  // The project's gates see it.
  {
    std::lock_guard lk(w.st.vuvudazid->document.mutex);
    EXPECT_EQ(w.st.vuvudazid->document.doc.extra.find("cleanupMarkers") != nullptr, true);
  }
  auto host = w.host();
  ASSERT_EQ(host.orphaned_clones.size(), 1u);
  EXPECT_EQ(host.orphaned_clones[0], w.host_clone("h-c"));

  // The next run of the same folders recovers the operation and finishes.
  auto again = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), f);
  ASSERT_TRUE(again) << cleanup_refusal_word(again.error());
  EXPECT_EQ((*again)->operation_id(), m[0].marker.operation_id);
  EXPECT_TRUE((*again)->persisted());
  EXPECT_EQ(logs.matching("cleanup.recover host_id=h1 inherited=0").size(), 1u);
  ASSERT_TRUE(cleanup_clear_host(**again));
  EXPECT_FALSE(stdfs::exists(w.host_clone("h-c")));
  EXPECT_TRUE(w.markers().empty());
}

TEST_F(CloneTeardownE2e, ARemovedProjectsHostFoldersGoThroughTheCleanup) {
  World& w = *world;
  w.store({}, {"p1"});
  stdfs::create_directories(w.base_root() / "base" / "p1" / "src");
  std::ofstream(w.base_root() / "base" / "p1" / "src" / "f") << "x";
  w.make_host_clone("left-over");
  EXPECT_EQ(remote_base_paths("h1", w.base_root(), "../p1"), std::nullopt);
  EXPECT_EQ(remote_base_paths("h1", w.base_root(), ""), std::nullopt);

  test_support::LogCapture logs;
  auto host = app_removal_host(w.st);
  auto r = project_remove_execute(*host, w.st, "p1", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(stdfs::exists(w.base_root() / "base" / "p1"));
  EXPECT_FALSE(stdfs::exists(w.base_root() / "clones" / "p1"));
  EXPECT_TRUE(stdfs::exists(w.base_root() / "clones")) << "only the project's folders go";
  EXPECT_EQ(logs.matching("project_remove: remote project dirs torn down host_id=h1").size(), 1u);
  EXPECT_TRUE(w.markers().empty());
  EXPECT_TRUE(w.stored().projects.empty());
  EXPECT_TRUE(w.host().orphaned_projects.empty());
}

// A host that lists the project but has no base root has nothing of it to
// name: it is said and passed over, not left for a later sweep.
TEST_F(CloneTeardownE2e, AHostWithoutABaseRootIsSaidAndPassedOver) {
  World& w = *world;
  w.store({}, {"p1"}, false);
  test_support::LogCapture logs;
  auto host = app_removal_host(w.st);
  auto r = project_remove_execute(*host, w.st, "p1", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(logs.matching("WARN project_remove: remote host missing base_root — nothing to tear down host_id=h1").size(), 1u);
  EXPECT_TRUE(w.stored().projects.empty());
  EXPECT_TRUE(w.host().orphaned_projects.empty());
}

// A host's project folders go under that host's seed lock for the project,
// so no seed or spare refresh writes into them while they go.
TEST_F(CloneTeardownE2e, AHostsProjectFoldersGoUnderItsSeedLock) {
  World& w = *world;
  w.store({}, {"p1"});
  struct Probe final : AdmittedCleanup {
    AppState& st;
    Footprint f;
    std::vector<std::string> held;
    explicit Probe(AppState& s) : st(s) { f.host = "h1"; }
    const Footprint& footprint() const override { return f; }
    std::expected<void, CleanupRefusal> clear() override {
      for (std::string key : {"h1:p1", "h1:p2", "thispc:p1"}) {
        auto lock = st.get<CloneState>().seed_locks.get(key);
        // Asked from another thread: this one may be the holder.
        bool free = false;
        std::thread([&] {
          free = lock->try_lock();
          if (free) lock->unlock();
        }).join();
        if (!free) held.push_back(key);
      }
      return {};
    }
  };
  auto probe = std::make_shared<Probe>(w.st);
  AdmittedCleanups cleanups;
  cleanups.others.push_back(probe);
  test_support::LogCapture logs;
  auto host = app_removal_host(w.st);
  EXPECT_EQ(host->teardown_local("p1", {}, std::nullopt, std::move(cleanups)), std::nullopt);
  EXPECT_EQ(probe->held, std::vector<std::string>{"h1:p1"});
  EXPECT_EQ(logs.matching("project_remove: remote project dirs torn down host_id=h1").size(), 1u);
  auto lock = w.st.get<CloneState>().seed_locks.get("h1:p1");
  ASSERT_TRUE(lock->try_lock()) << "released after the clear";
  lock->unlock();
}

// A project's teardown lets go of what each agent held in this app: its
// browser tabs, and, for an agent on a host, its forwarded ports.
TEST_F(CloneTeardownE2e, AProjectsTeardownClosesItsAgentsTabsAndForwards) {
  World& w = *world;
  w.store({}, {"p1"});
  static std::vector<std::string> closed;
  closed.clear();
  removal_browser_close_set([](AppState&, std::string_view id) { closed.emplace_back(id); });
  RemovalSnapshot far;
  far.project_id = "p1";
  far.agent_id = "h-f";
  far.remote = true;
  far.host_id = "h1";
  far.host_target = w.old_on_host("h-f").host_target;
  far.port_slot = 3;
  RemovalSnapshot here;
  here.project_id = "p1";
  here.agent_id = "l-f";
  here.in_distro = true;
  auto& masters = *w.st.get<HostState>().masters;
  {
    std::lock_guard lk(masters.forwards_mu);
    masters.port_forwards["h-f"] = "h1";
  }
  test_support::LogCapture logs;
  auto host = app_removal_host(w.st);
  EXPECT_EQ(host->teardown_local("p1", {far, here}, std::nullopt, AdmittedCleanups{}), std::nullopt);
  removal_browser_close_set(nullptr);
  EXPECT_EQ(closed, (std::vector<std::string>{"h-f", "l-f"}));
  {
    std::lock_guard lk(masters.forwards_mu);
    EXPECT_FALSE(masters.port_forwards.contains("h-f"));
  }
  EXPECT_EQ(logs.matching("agent_port_forward_close").size(), 1u);
  EXPECT_EQ(logs.matching("agent=h-f host_id=h1 port_base=5300").size(), 1u);
}

// A harness on the host told to end takes a moment to go: the removal's
// scan of its folder waits for it as it does on this PC, and still finds
// one that stays; one of the same id working elsewhere is not the agent's.
TEST_F(CloneTeardownE2e, AHostScanWaitsForAHarnessThatIsEnding) {
  World& w = *world;
  auto far = chat_agent("h-s");
  far.host_id = "h1";
  far.clone_path = w.host_clone("h-s");
  w.store({far});
  w.make_host_clone("h-s");
  auto snap = removal_snapshot_load(w.st, "p1", "h-s");
  ASSERT_TRUE(snap) << snap.error();
  auto host = app_removal_host(w.st);
  // A stand-in for the harness, found by the marker its command line
  // carries; it ends a little after it is told to.
  auto harness = [&](std::string on_term, stdfs::path cwd = {}) {
    platform::Command c{"sh", {"-c", "trap '" + on_term + "' TERM; sleep 3600 & wait; wait", "quorrin-hooks-settings"}};
    c.cwd = cwd.empty() ? w.host_clone("h-s") : cwd;
    c.env = {{"QUORRIN_AGENT_ID", "h-s"}};
    c.new_process_group = true;
    auto child = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
    // Its trap is set once its sleep runs.
    if (child) {
      const auto children = "/proc/" + std::to_string(child->pid()) + "/task/" + std::to_string(child->pid()) + "/children";
      EXPECT_TRUE(wait_until([&] {
        std::ifstream in(children);
        std::string pid;
        return static_cast<bool>(in >> pid);
      }));
    }
    return child;
  };
  const auto found = [&]() -> std::string {
    auto n = host->scan_sessions(removal_scan_target(*snap));
    return n ? std::to_string(*n) : n.error();
  };
  const auto settle = removal_timings().scan_settle;
  EXPECT_EQ(found(), "0");  // the host's link is up before anything ends
  {
    removal_timings().scan_settle = 10s;
    auto ending = harness("kill $!; sleep 1; exit 0");
    ASSERT_TRUE(ending);
    ::kill(static_cast<pid_t>(ending->pid()), SIGTERM);
    EXPECT_EQ(found(), "0");
    auto ended = ending->wait_for(5s);
    EXPECT_TRUE(ended && ended->has_value());
  }
  {
    removal_timings().scan_settle = 300ms;
    auto staying = harness("");
    ASSERT_TRUE(staying);
    ::kill(static_cast<pid_t>(staying->pid()), SIGTERM);
    EXPECT_EQ(found(), "1");
    ::kill(-static_cast<pid_t>(staying->pid()), SIGKILL);
    (void)staying->wait_for(5s);
  }
  {
    // Another app of the user runs an agent of the same id elsewhere on
    // the host: not this agent's.
    stdfs::create_directories(w.dir / "elsewhere");
    auto other = harness("", w.dir / "elsewhere");
    ASSERT_TRUE(other);
    EXPECT_EQ(found(), "0");
    ::kill(-static_cast<pid_t>(other->pid()), SIGKILL);
    (void)other->wait_for(5s);
  }
  removal_timings().scan_settle = settle;
}

// Last: the host goes away.
TEST_F(CloneTeardownE2e, SshdStoppedMarksTheCloneAndBothSessionsOrphaned) {
  World& w = *world;
  auto far = chat_agent("h-d");
  far.host_id = "h1";
  far.clone_path = w.host_clone("h-d");
  auto gone = far;
  gone.id = "h-e";
  gone.clone_path = w.host_clone("h-e");
  w.store({far, gone});
  w.make_host_clone("h-d");
  w.make_host_clone("h-e");
  const transport::HostTransport t{transport::Ssh{"live", w.control_path()}};
  const std::string session = "quorrin-p1-h-d";
  auto host = app_removal_host(w.st);

  // Reachable: both sessions are ended, nothing is marked.
  for (const auto& s : {session, session + "-shell"})
    ASSERT_TRUE(transport::transport_tmux_control(t, {"-L", "quorrin", "new-session", "-d", "-s", s}));
  auto snap = removal_snapshot_load(w.st, "p1", "h-d");
  ASSERT_TRUE(snap) << snap.error();
  host->kill_shell_and_tree(*snap);
  for (const auto& s : {session, session + "-shell"}) {
    auto has = tmux::tmux_has_session(t, s);
    EXPECT_TRUE(has && !*has) << s;
  }
  EXPECT_TRUE(w.host().orphaned_sessions.empty());

  auto old = w.old_on_host("h-d");
  auto run = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), *cleanup_target_for_clone(old));
  ASSERT_TRUE(run) << cleanup_refusal_word(run.error());
  // The removal of another agent of the host, admitted while it answered.
  auto removed = removal_snapshot_load(w.st, "p1", "h-e");
  ASSERT_TRUE(removed) << removed.error();
  Footprint gone_fp{"h1", {{w.host_clone("h-e").string(), false}, {w.host_clone("h-e").string() + ".building", false}}, {},
                    std::nullopt};
  auto removal = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), gone_fp);
  ASSERT_TRUE(removal) << cleanup_refusal_word(removal.error());

  w.sshd.kill_all();
  test_support::LogCapture logs;
  host->kill_shell_and_tree(*snap);
  EXPECT_EQ(w.host().orphaned_sessions, (std::vector<std::string>{session, session + "-shell"}));
  EXPECT_EQ(logs.matching("INFO session.orphaned host_id=h1 (deferred to reconnect sweep)").size(), 1u);

  teardown_target_clone(w.st, "h-d", old, std::move(*run));
  EXPECT_EQ(logs.matching("gui.target_clone_teardown agent=h-d side=remote outcome=orphaned reason=unreachable").size(), 1u);
  EXPECT_EQ(w.host().orphaned_clones, (std::vector<stdfs::path>{w.host_clone("h-d")}));
  EXPECT_EQ(logs.matching("INFO agent_remove.clone_orphaned host_id=h1 (deferred to reconnect sweep)").size(), 1u);
  EXPECT_TRUE(stdfs::exists(w.host_clone("h-d") / "README"));
  host->teardown_agent(*removed, std::move(*removal));
  EXPECT_EQ(logs.matching("agent_remove: clone teardown interrupted agent=h-e reason=unreachable (kept for the next sweep)").size(), 1u);
  EXPECT_EQ(w.host().orphaned_clones, (std::vector<stdfs::path>{w.host_clone("h-d"), w.host_clone("h-e")}));
  // Refused before they said "deleting": no marker stays.
  EXPECT_TRUE(w.markers().empty());
}

}  // namespace
}  // namespace quorrin::agents::chat
