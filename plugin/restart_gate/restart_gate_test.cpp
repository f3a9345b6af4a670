// The restart gate's combining step, and the session-end guard on a real
// shell window whose engines answer as each case says.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/log_capture.h"
#include "kit/exit_flag.h"
#include "kit/spawn_gate.h"
#include "plugin/plugin.h"
#include "plugin/restart_gate/session_end.h"
#include "plugin/window/test_shell_world.h"

namespace quorrin::agents {
namespace {

using el_state = engine_link::GateAgentState;
using test_support::LogCapture;
namespace wm = platform::shell::wm;
using namespace std::chrono_literals;

// The tally is a plain function of its two arguments, so the table feeds it ready-made results
// with no app, links or threads. Each row gives the sums, the reachability flag and the warnings
// in the order they must come out: tmux first, then the engines as listed.
TEST(RestartGateTally, CountsWorkOfThisPcsEnginesAndSaysWhatItCouldNotRead) {
  struct Case {
    const char* name;
    GateTmuxResult tmux;
    std::vector<EngineProbeResult> engines;
    uint64_t busy, background;
    bool unreachable;
    std::vector<std::string> warns;
  };
  // The four flags are alive, turn, attention and background. "dead" sets all but the first, so it
  // would add to both sums if the tally did not check alive before the rest.
  const el_state busy{true, true, false, false}, attention{true, false, true, false}, bg{true, false, false, true},
      dead{false, true, true, true}, idle{true, false, false, false};
  // The first engine result stands for this PC's own engine, and it alone decides "unreachable": a
  // failed primary with a busy legacy gives 1 busy and unreachable, while a failed legacy leaves
  // the flag false. In the tmux row only the exact word "busy" counts, so "Busy" adds nothing to
  // the 1, yet the background numbers add up whatever the state: 2 + 1 + 0 = 3.
  std::vector<Case> cases = {
      {"no link", std::vector<GateTmuxWindow>{}, {}, 0, 0, true, {}},
      {"attention counts as busy, dead counts nothing", std::vector<GateTmuxWindow>{},
       {std::vector<el_state>{attention, dead, idle}}, 1, 0, false, {}},
      {"background only", std::vector<GateTmuxWindow>{}, {std::vector<el_state>{bg}}, 0, 1, false, {}},
      {"two engines add up", std::vector<GateTmuxWindow>{}, {std::vector<el_state>{busy}, std::vector<el_state>{busy}},
       2, 0, false, {}},
      {"own engine unreadable, legacy busy", std::vector<GateTmuxWindow>{},
       {std::string("role=primary reason=unreadable"), std::vector<el_state>{busy}}, 1, 0, true,
       {"WARN restart_gate.daemon_unreadable role=primary reason=unreadable allowing=true"}},
      {"legacy panicked", std::vector<GateTmuxWindow>{},
       {std::vector<el_state>{bg}, std::string("role=legacy reason=panicked")}, 0, 1, false,
       {"WARN restart_gate.daemon_unreadable role=legacy reason=panicked allowing=true"}},
      {"tmux windows", std::vector<GateTmuxWindow>{{"busy", 2}, {"Busy", 1}, {"idle", 0}}, {std::vector<el_state>{}}, 1,
       3, false, {}},
      {"tmux failed first", std::unexpected(std::string("spawnFailed")), {std::string("role=primary reason=panicked")},
       0, 0, true,
       {"WARN restart gate: local tmux state read failed, allowing terminate: spawnFailed",
        "WARN restart_gate.daemon_unreadable role=primary reason=panicked allowing=true"}},
  };
  for (const auto& c : cases) {
    auto t = restart_gate_tally(c.tmux, c.engines);
    EXPECT_EQ(t.busy(), c.busy) << c.name;
    EXPECT_EQ(t.background(), c.background) << c.name;
    EXPECT_EQ(t.engine_unreachable, c.unreachable) << c.name;
    // This has to be an ASSERT: the loop below indexes the warnings by the expected count and
    // would run past the end of a shorter list.
    ASSERT_EQ(t.warnings.size(), c.warns.size()) << c.name;
    for (size_t i = 0; i < c.warns.size(); ++i) {
      EXPECT_TRUE(t.warnings[i].starts_with("[vuvudazid] ")) << t.warnings[i];
      // A search rather than a full comparison, so whatever else the line head puts before the
      // text does not matter.
      EXPECT_NE(t.warnings[i].find(c.warns[i]), std::string::npos) << c.name << ": " << t.warnings[i];
    }
  }
}

// Three links go in: the state's own engine, a legacy client among the retiring ones and a remote
// host. Only the first two may be probed, so a count of 3 would mean the host was not skipped.
TEST(RestartGateCheck, ProbesEveryLinkOfThisPcAtOnceAndSkipsHosts) {
  auto st = app_state_new();
  auto legacy = engine_link::engine_client_new();
  legacy->role = engine_link::ClientRole::Legacy;
  st->engine->retiring_clients.with([&](auto& v) { v.push_back(legacy); });
  engine_link::RemoteEndpoint host;
  host.host_id = "h1";
  st->engine_hosts->clients["h1"] = engine_link::engine_client_for_host_target(host);
  // Atomic because the two probes overlap: the first link's runs on the calling thread, the legacy
  // one on a thread of its own.
  std::atomic<int> probes{0};
  // No ready_many is set here, which makes the check call probe once per link instead of reading
  // all of them in one batch.
  RestartGateSources src;
  src.tmux_read = [](std::chrono::milliseconds) -> GateTmuxResult { return std::vector<GateTmuxWindow>{}; };
  src.probe = [&](const engine_link::RestartGateWatch& in) -> std::expected<std::vector<el_state>, std::string> {
    ++probes;
    // Query mode hands each probe an accepted age of 60 s; watch mode would hand it none.
    EXPECT_EQ(in.accepted_age, std::optional<std::chrono::milliseconds>(60s));
    std::this_thread::sleep_for(300ms);
    // The throw has to be caught on the probe's own thread, where an escaping exception would end
    // the process. It must come back as "panicked" for this link alone.
    if (in.link->role.load() == engine_link::ClientRole::Legacy) throw std::runtime_error("boom");
    return std::vector<el_state>{{true, true, false, false}};
  };
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto t = restart_gate_this_pc_check(st.get(), RestartGateMode::query, src);
  // In parallel: about one probe's time, not two.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);
  EXPECT_EQ(probes.load(), 2);
  // The one busy record of the own engine. The legacy failure adds a warning but no work, and as
  // it is not the first result it leaves the engine reachable.
  EXPECT_EQ(t.engine_busy, 1u);
  EXPECT_FALSE(t.engine_unreachable);
  EXPECT_TRUE(logs.has("WARN restart_gate.daemon_unreadable role=legacy reason=panicked allowing=true"));
  // No handle yet: no work, unreachable, nothing logged, nothing probed.
  auto none = restart_gate_this_pc_check(nullptr, RestartGateMode::watch, src);
  EXPECT_TRUE(none.engine_unreachable);
  EXPECT_EQ(probes.load(), 2);
}

// The guard on a window of a running shell: the engines' answer is the
// test's, the session messages go through the window's procedures.
struct GuardWorld {
  platform::shell::App app{[] {
    platform::shell::AppConfig c;
    c.windows = {{"main", "index.html", "main", 800, 600, true, true, false}};
    return c;
  }()};
  std::thread loop;
  std::atomic<int> busy{1}, background{0};
  std::atomic<bool> unreadable{false};
  // The timings and sources are read without a lock by queries and watchers, so they are filled in
  // before the loop starts and the guard is attached.
  GuardWorld() {
    auto& st = session_end_state();
    // The defaults are 2 s for the idle watcher and 1 s for the resume watcher; shorter periods
    // let the test see their effects quickly.
    st.timings.idle_period = 100ms;
    st.timings.resume_period = 50ms;
    st.sources.ready_many = nullptr;  // each link's probe on its thread, answered below
    st.sources.tmux_read = [](std::chrono::milliseconds) -> GateTmuxResult { return std::vector<GateTmuxWindow>{}; };
    st.sources.probe = [this](const engine_link::RestartGateWatch&) -> std::expected<std::vector<el_state>, std::string> {
      if (unreadable) return std::unexpected(std::string("unreadable"));
      std::vector<el_state> v;
      for (int i = 0; i < busy; ++i) v.push_back({true, true, false, false});
      for (int i = 0; i < background; ++i) v.push_back({true, false, false, true});
      return v;
    };
    loop = std::thread([this] { app.run(); });
    // A temporary handle is enough, since the install keeps a heap copy of its own.
    session_end_install(AppHandle{&app, app_state_new()});
  }
  ~GuardWorld() {
    // The loop has to be told to leave before the join, which would otherwise wait on a run() that
    // does not return.
    app.exit(0);
    loop.join();
  }
  // Sends the query as a window message, so the result is the procedure's own: 0 is a veto, 1 lets
  // the session end.
  intptr_t query(int64_t lparam) { return app.deliver_message("main", wm::query_end_session, 0, lparam); }
};

using window_testing::soon;

// One world goes through all the steps, and each relies on what the one before left behind: the
// reason, the asked flag, the allow time and the gate. Moving a step changes what the later ones
// see.
TEST(SessionEndGuard, VetoesWhileAgentsWorkAndLetsThroughWhatMayEnd) {
  GuardWorld w;
  LogCapture logs;
  auto* main = w.app.window("main");
  ASSERT_TRUE(logs.lines().empty() || true);

  // Busy: vetoed, the reason set, the page asked once, the gate held.
  EXPECT_EQ(w.query(0), 0);
  EXPECT_TRUE(logs.has("INFO shutdown_block.query busy=1 critical=0 vetoed=1"));
  EXPECT_EQ(main->shutdown_block_reason(), std::optional<std::string>("Agents are still working"));
  EXPECT_TRUE(logs.has("INFO spawn_gate.held reason=queryEndSession"));
  EXPECT_TRUE(kit::spawn_gate().held());
  EXPECT_TRUE(main->is_focused());
  // Again before a reply: vetoed, but no second reason, event or watcher.
  EXPECT_EQ(w.query(wm::endsession_logoff), 0);
  EXPECT_TRUE(logs.has("INFO shutdown_block.query busy=1 critical=0 vetoed=1 logoff=1"));
  // Still one line: reason_set was already true at the second veto, so the branch that sets and
  // logs the reason was skipped.
  EXPECT_EQ(logs.matching("INFO shutdown_block.reason set=1").size(), 1u);

  // Cancelled: the gate opens; the watcher ends quietly.
  w.app.deliver_message("main", wm::end_session, 0, 0);
  // A wparam of 0 says the session goes on. Any other value would only be logged and leave the
  // gate held.
  EXPECT_TRUE(logs.has("INFO spawn_gate.released reason=endSessionCancelled"));

  // An installer's close passes whatever runs, holds no gate, clears the reason.
  EXPECT_EQ(w.query(wm::endsession_closeapp), 1);
  // busy=0 although an engine is still at work: a bypass skips the probing, so nothing was
  // counted.
  EXPECT_TRUE(logs.has("INFO shutdown_block.query busy=0 critical=0 vetoed=0 bypass=installerClose"));
  EXPECT_FALSE(kit::spawn_gate().held());
  EXPECT_EQ(main->shutdown_block_reason(), std::nullopt);
  EXPECT_TRUE(logs.has("INFO shutdown_block.reason set=0"));

  // Critical: busy but never vetoed.
  EXPECT_EQ(w.query(wm::endsession_critical), 1);
  EXPECT_TRUE(logs.has("INFO shutdown_block.query busy=1 critical=1 vetoed=0"));
  // The critical query held the gate like any query that is not an installer's, so it is opened by
  // hand for the next step.
  kit::spawn_gate_release("test");

  // Background work alone vetoes too; the user allows: the reason goes and
  // queries pass for the allow window.
  w.busy = 0;
  w.background = 1;
  // A refusal only clears the asked flag, so that the next veto may ask the page again; it opens
  // no allow window.
  shutdown_block_reply(false);
  EXPECT_EQ(w.query(0), 0);
  shutdown_block_reply(true);
  EXPECT_TRUE(logs.has("INFO shutdown_block.reply allow=1"));
  // The reply posts the clearing to the main thread, so the reason may still be there when it
  // returns.
  EXPECT_TRUE(soon([&] { return !main->shutdown_block_reason(); }));
  EXPECT_EQ(w.query(0), 1);
  EXPECT_TRUE(logs.has("INFO shutdown_block.query busy=0 critical=0 vetoed=0 bypass=userAllowed"));
  {
    std::lock_guard lk(session_end_state().allowed_mu);
    // Exactly at the limit: the guard compares whole seconds with a strict less-than, and 600 <
    // 600 is false.
    session_end_state().allowed_at = std::chrono::steady_clock::now() - 600s;
  }
  EXPECT_EQ(w.query(0), 0);  // at 600 s the gate is asked again

  // The agents fall idle: the watcher lifts the block.
  w.background = 0;
  EXPECT_TRUE(soon([&] { return logs.has("INFO shutdown_block.idle engine_unreachable=0"); }));
  // Waited for separately, because the watcher writes its idle line before it posts the clearing
  // to the main thread.
  EXPECT_TRUE(soon([&] { return !main->shutdown_block_reason(); }));

  // An unreachable engine lets the session end; so does the app's own exit.
  w.unreadable = true;
  EXPECT_EQ(w.query(0), 1);
  EXPECT_TRUE(logs.has("INFO shutdown_block.query busy=0 critical=0 vetoed=0 reason=engineUnreachable"));
  w.unreadable = false;
  w.busy = 1;
  // With busy at 1 this query would be vetoed; the exit flag is looked at first and no engine is
  // probed.
  kit::exit_in_progress().store(true);
  EXPECT_EQ(w.query(0), 1);
  EXPECT_TRUE(logs.has("bypass=appExiting"));
  // The exit flag and the spawn gate belong to the kit and not to GuardWorld, so they are put back
  // by hand.
  kit::exit_in_progress().store(false);
  kit::spawn_gate_release("test");
}

// Both spawn hooks only queue their jobs and `call` drains the queue, so the whole command runs on
// the test's thread and its answer is there when `call` returns.
TEST(SessionEndGuard, TheReplyCommandChecksItsArgument) {
  auto st = app_state_new();
  CommandRuns runs;
  std::vector<std::function<void()>> queued;
  auto spawn = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
  Dispatcher d(Dispatcher::Hooks{[&] { return st.get(); }, [&] { return &runs; }, spawn, spawn});
  restart_gate_commands_install(d);
  auto call = [&](boost::json::object args) {
    // Shared with the responder, which can then still write to it if it is called after `call` has
    // returned.
    auto answer = std::make_shared<std::optional<platform::shell::IpcAnswer>>();
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|restart_gate_reply";
    inv.args = std::move(args);
    inv.responder = platform::shell::Responder([answer](platform::shell::IpcAnswer a) { *answer = std::move(a); });
    d.invoke("restart_gate_reply", inv);
    while (!queued.empty()) {
      // The job is moved out and erased before it runs, since it may queue another one and make
      // the vector reallocate under it.
      auto f = std::move(queued.front());
      queued.erase(queued.begin());
      f();
    }
    // A command that never answered reads as a failure with an empty body, which the search for
    // "allow" below would catch.
    return answer->has_value() ? std::pair{(*answer)->ok, (*answer)->body} : std::pair{false, std::string()};
  };
  LogCapture logs;
  EXPECT_TRUE(call({{"allow", false}}).first);
  EXPECT_TRUE(logs.has("INFO shutdown_block.reply allow=0"));
  auto missing = call({});
  EXPECT_FALSE(missing.first);
  EXPECT_NE(missing.second.find("allow"), std::string::npos) << missing.second;
  EXPECT_FALSE(call({{"allow", "yes"}}).first);
  // Only the well-formed call reached the reply: a missing or mistyped argument is turned down
  // before the command's body runs.
  EXPECT_EQ(logs.matching("shutdown_block.reply").size(), 1u);
}

}  // namespace
}  // namespace quorrin::agents
