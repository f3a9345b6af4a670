// Build-cache eviction against what really marks an agent as in use: a
// real tillerd whose children are the agents' harnesses, and this PC's tmux
// server (in the distribution stand-in) whose sessions show activity. The
// clock is the test's, three-plus days ahead of the real one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/kernel/app_state.h"
#include "plugin/lifecycle/clone_gc_evict.h"
#include "plugin/tmux/pane_verbs.h"
#include "plugin/transport/transport.h"
#include "plugin/transport/tmux_control.h"
#include "tests/e2e/link_e2e_support.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

namespace el = engine_link;
namespace stdfs = std::filesystem;
namespace vz = vuvudazid;
using namespace std::chrono_literals;
using test_support::LogCapture;

const std::string kGcToken = "gc-evict-e2e-token-31";

bool gc_wait(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (f()) return true;
  return f();
}

int64_t gc_real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A HOME whose projects folder holds one clone per agent, each with a
// target/ of a few files, and the document naming them.
struct GcWorld {
  test_support::TempDir dir{"gc-e2e"};
  stdfs::path home = stdfs::canonical(dir.path()) / "home";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  AppState st;
  // Four idle days on the test's clock.
  const int64_t now = gc_real_now() + 400000;
  GcEvictTimings t;

  GcWorld() {
    ::setenv("HOME", home.c_str(), 1);
    t.clock = [n = now] { return n; };
  }
  ~GcWorld() { ::setenv("HOME", old_home.c_str(), 1); }
  stdfs::path clone_of(const std::string& id) { return home / ".quorrin/projects/proj-p1" / ("a-" + id); }
  void agents(const std::vector<std::string>& ids) {
    vz::Project p;
    p.id = "p1";
    p.name = "p1";
    for (const auto& id : ids) {
      auto c = clone_of(id);
      stdfs::create_directories(c / "target/debug");
      stdfs::create_directories(c / "src");
      std::ofstream(c / "target/debug/out.bin") << std::string(4096, 'o');
      std::ofstream(c / "src/main.rs") << "fn main() {}\n";
      vz::Agent a;
      a.id = id;
      a.created_at = now - 300000;
      a.clone_path = c;
      p.agents.push_back(a);
    }
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects = {p};
  }
  bool cache_kept(const std::string& id) { return stdfs::exists(clone_of(id) / "target/debug/out.bin"); }
};

// The engine's children: an agent the engine runs is in use whatever its
// record says, and one the engine starts while the sweep holds its clone
// lock is left as it is.
TEST(GcEvictE2e, AgentsTheEngineRunsKeepTheirCachesEvenWhenStartedMidSweep) {
  el::EngineE2e engine(el::EngineBuilder(kGcToken).binary(TILLERD_BIN).prefix("quorrin-gc-e2e").engine_dir("engine"));
  GcWorld w;
  w.agents({"busy", "late", "idle"});
  el::testing::RecordingServices svc;
  svc.local_site = [&]() -> std::expected<el::EngineSite, el::CycleFailure> {
    return el::EngineSite{el::LocalEndpoint{engine.port()}, kGcToken};
  };
  std::thread runner([&] { el::engine_connector_run(svc, w.st.engine, el::testing::quick_timings()); });
  struct Join {
    AppState& st;
    std::thread& t;
    ~Join() {
      el::engine_link_shutdown(*st.engine);
      t.join();
    }
  } join{w.st, runner};
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << engine.proc().output();

  // A harness that lives until its input ends.
  auto start = [&](const std::string& id) {
    protocol::client::Spawn s;
    s.argv = engine.fake_argv("eof\n  exit 0\n", id);
    s.cwd = (w.clone_of(id) / "src").string();
    ASSERT_FALSE(el::engine_link_send(*w.st.engine, id, protocol::client::Subscribe{}));
    ASSERT_FALSE(el::engine_link_send(*w.st.engine, id, s));
    ASSERT_TRUE(engine.proc().wait_output("tillerd.child_spawn agent=" + id, 10s)) << engine.proc().output();
    ASSERT_TRUE(gc_wait([&] { return el::engine_link_has_agent(*w.st.engine, id); }, 10s));
  };
  start("busy");
  w.t.before_recheck = [&](const std::string& id) {
    if (id == "late") start("late");
  };
  LogCapture logs;
  gc_evict_run(w.st, w.t);
  EXPECT_TRUE(w.cache_kept("busy"));
  EXPECT_TRUE(w.cache_kept("late"));
  EXPECT_FALSE(w.cache_kept("idle"));
  EXPECT_TRUE(logs.has("INFO gc_evict skipped agent=late reason=activity-advanced-mid-sweep"));
  EXPECT_TRUE(logs.matching("agent=busy").empty()) << "busy is no candidate";
  // The harnesses' own working folders were never the reason.
  EXPECT_TRUE(logs.matching("reason=inUse").empty());
  for (const char* id : {"busy", "late"})
    ASSERT_FALSE(el::engine_link_send(*w.st.engine, id, protocol::client::Release{}));
}

// This PC's tmux session of an agent: a client attaching while the sweep
// holds the clone lock keeps the clone; an agent whose session stayed quiet for four
// days goes.
TEST(GcEvictE2e, TmuxActivityAdvancedMidSweepKeepsTheClone) {
  test_support::WslSandbox wsl;
  GcWorld w;
  test_support::TempDir tmux_dir{"gc-e2e-tmux"};
  const char* old_tmpdir = std::getenv("TMUX_TMPDIR");
  std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMUX_TMPDIR", tmux_dir.path().c_str(), 1);
  const auto tr = transport::transport_this_pc_wsl();
  auto tmux = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"-L", "quorrin"});
    return tmux::command_run_exec_capture(transport::transport_tmux_command(tr, words), "tmux");
  };
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    (void)tmux({"kill-server"});
    if (old_tmpdir) ::setenv("TMUX_TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMUX_TMPDIR");
  }};
  w.agents({"typed", "quiet"});
  for (const char* id : {"typed", "quiet"})
    ASSERT_TRUE(tmux({"new-session", "-d", "-s", std::string("quorrin-p1-") + id, "-x", "80", "-y", "20"}));
  auto activity = [&]() -> int64_t {
    auto t = tmux({"display", "-p", "-t", "=quorrin-p1-typed:", "#{session_activity}"});
    return t ? std::atoll(t->c_str()) : 0;
  };
  const int64_t before = activity();
  ASSERT_GT(before, 0);
  w.t.before_recheck = [&](const std::string& id) {
    if (id != "typed") return;
    // The person opens the agent's terminal (a client attaches and goes).
    // tmux keeps activity in whole seconds: attached again until the
    // session shows a later one.
    ASSERT_TRUE(gc_wait([&] {
      std::this_thread::sleep_for(300ms);
      return tmux({"-C", "attach-session", "-t", "=quorrin-p1-typed"}) && activity() > before;
    }, 10s)) << activity();
  };
  LogCapture logs;
  gc_evict_run(w.st, w.t);
  EXPECT_TRUE(logs.has("INFO gc_evict skipped agent=typed reason=activity-advanced-mid-sweep"));
  EXPECT_TRUE(w.cache_kept("typed"));
  EXPECT_FALSE(w.cache_kept("quiet"));
}

}  // namespace
}  // namespace quorrin::agents
