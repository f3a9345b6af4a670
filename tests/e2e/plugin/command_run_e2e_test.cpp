// Command runs and chat shells on real tmux: this PC's distribution (the
// wsl.exe stand-in) and a host over the local sshd, started through
// command_run_start and chat_shell_open on an app state of the test's own,
// so the waits can be short. Events are what the page would receive.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/command_run/host_scripts.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/command_run/runs.h"
#include "plugin/command_run/shell.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/terminal/terminal_commands.h"
#include "plugin/desktop/html_serve.h"
#include "plugin/pty/session.h"
#include "plugin/tmux/pane_verbs.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/transport/transport.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/agent_place/terminal_sessions.h"
#include "plugin/command_run/command_runs.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::command_run {
namespace {

namespace bj = boost::json;
namespace vz = vuvudazid;
using namespace std::chrono_literals;
using agents::AppState;
using agents::CommandRuns;

struct Recorder : vz::AppEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lk(mu);
    got.emplace_back(std::string(event), std::string(payload));
    cv.notify_all();
    return {};
  }
  // The run's statuses in order.
  std::vector<bj::object> statuses(std::string_view agent, std::string_view run) {
    std::lock_guard lk(mu);
    std::vector<bj::object> out;
    for (auto& [n, p] : got) {
      if (n != "gui:command:" + std::string(agent)) continue;
      auto v = bj::parse(p).as_object();
      if (v.at("runId").as_string() == run) out.push_back(v);
    }
    return out;
  }
  std::string pty_text(std::string_view key) {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& [n, p] : got)
      if (n == "pty:data:" + std::string(key)) s += bj::parse(p).at("chunk").as_string();
    return s;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::unique_lock lk(mu);
      cv.wait_for(lk, 50ms);
    }
    return pred();
  }
};

// Every word reaches the host as one: a clone folder with quotes, "$", ";"
// and blanks.
constexpr std::string_view kFarClone = "clone far 'q' \"d\" $(x) ;y";

// Folder names tmux would read as formats or as the end of a command; the
// agent "hz<i>" has its clone in "hostile/<name i>".
constexpr std::string_view kHostileMark = "qr-hostile-mark";
const std::vector<std::string> kHostileNames{"x#(cd;touch " + std::string(kHostileMark) + ")", "#{pane_id}", "y#S",
                                             "semi;", "a;b", "b\\;", "h##h", "new\nline", "q'u\"o", "sp ace", "-lead",
                                             "#[fg=red]", "a##[b", "c#"};

struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-runs"};
  test_support::TempDir sshd_dir{"qr-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  AppState st;
  CommandRuns runs;
  std::shared_ptr<Recorder> ev = std::make_shared<Recorder>();

  World() {
    ::setenv("TMUX_TMPDIR", (dir / "tmux").c_str(), 1);
    std::filesystem::create_directories(dir / "tmux");
    std::filesystem::create_directories(sshd.tmux_dir());
    std::filesystem::create_directories(wsl.home() / ".ssh");
    sshd.append_client_config(wsl.home(), {"live"});
    std::ofstream(wsl.home() / ".ssh" / "config", std::ios::app)
        << "Host deadbox\n  HostName 127.0.0.1\n  Port 1\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n";
    std::filesystem::create_directories(dir / "clone here");
    std::filesystem::create_directories(dir / kFarClone);
    st.events = ev;
    st.folders = std::make_shared<vz::FixedAppFolders>(dir / "c", dir / "d", dir / "h");
    vz::Project p;
    p.id = "p1";
    p.path = dir.path();
    vz::Agent here, far;
    here.id = "here";
    here.clone_path = dir / "clone here";
    far.id = "far";
    far.host_id = "h1";
    far.clone_path = dir / kFarClone;
    vz::Agent dead = far;
    dead.id = "dead";
    dead.host_id = "h2";
    vz::Agent tiny = here;
    tiny.id = "tiny";
    vz::Agent twin = here;
    twin.id = "twin";
    twin.port_slot = 2;
    p.agents = {here, far, dead, tiny, twin};
    for (size_t i = 0; i < kHostileNames.size(); ++i) {
      vz::Agent a;
      a.id = "hz" + std::to_string(i);
      a.clone_path = dir / "hostile" / kHostileNames[i];
      std::filesystem::create_directories(*a.clone_path);
      p.agents.push_back(a);
    }
    vz::Host h;
    h.id = "h1";
    h.alias = "live";
    h.label = "Live box";
    h.remote_base_root = dir / "remote root";
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(p);
    st.vuvudazid->document.doc.hosts.push_back(h);
    h.id = "h2";
    h.alias = "deadbox";
    st.vuvudazid->document.doc.hosts.push_back(h);
  }
  ~World() {
    for (auto t : {transport(false), transport(true)})
      (void)transport::transport_tmux_control(t, {"-L", "quorrin", "kill-server"});
    command_run_timings() = CommandRunTimings{};
  }
  transport::HostTransport transport(bool remote) const {
    if (!remote) return transport::Wsl{wsl.distro()};
    return transport::Ssh{"live", transport::host_wsl_socket_dir(wsl.distro()).value() + "/live.sock"};
  }
  std::string tmux(bool remote, std::vector<std::string> words) {
    std::vector<std::string> w{"-L", "quorrin"};
    w.insert(w.end(), words.begin(), words.end());
    return tmux::command_run_exec_capture(transport::transport_tmux_command(transport(remote), w), "tmux").value_or("");
  }
  std::expected<std::string, std::string> start(std::string_view agent, std::string_view script,
                                                std::optional<std::vector<std::string>> steps = std::nullopt) {
    return command_run_start(st, runs, "p1", agent, script, steps, "bash", "anchor-1");
  }
  // The run's last status once it is finished.
  bj::object finished(std::string_view agent, std::string_view run, std::chrono::milliseconds limit = 20s) {
    bj::object last;
    ev->wait([&] {
      auto s = ev->statuses(agent, run);
      if (s.empty() || s.back().at("state").as_string() != "finished") return false;
      last = s.back();
      return true;
    }, limit);
    return last;
  }
  bool reached(std::string_view agent, std::string_view run, std::string_view state,
               std::chrono::milliseconds limit = 15s) {
    return ev->wait([&] {
      auto s = ev->statuses(agent, run);
      return !s.empty() && s.back().at("state").as_string() == state;
    }, limit);
  }
  std::optional<agents::CommandRunPane> pane_of(std::string_view run) {
    auto g = runs.runs.lock();
    auto it = g->find(std::string(run));
    if (it == g->end()) return std::nullopt;
    return it->second.pane;
  }
  void cancel(std::string_view run) {
    auto g = runs.runs.lock();
    if (auto it = g->find(std::string(run)); it != g->end()) it->second.cancel->store(true);
  }
};

// One world for the suite: the distribution's home is remembered per
// process, so the sandbox must outlive every test.
class CommandRunE2e : public testing::Test {
 protected:
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    auto& t = command_run_timings();
    t = CommandRunTimings{};
    t.lost_after = 1500ms;
    t.kill_after = 600ms;
    // Runs of earlier tests may still be listed.
    world->runs.runs.lock()->clear();
  }
  static World* world;
};
World* CommandRunE2e::world = nullptr;

TEST_F(CommandRunE2e, RunsFinishWithTheirStatusAndOutputOnBothTransports) {
  World& w = *world;
  for (bool remote : {false, true}) {
    std::string agent = remote ? "far" : "here";
    SCOPED_TRACE(agent);
    auto id = w.start(agent, "printf hi; exit 3");
    ASSERT_TRUE(id) << id.error();
    auto done = w.finished(agent, *id);
    ASSERT_FALSE(done.empty()) << bj::serialize(bj::value_from(w.ev->statuses(agent, *id).size()));
    EXPECT_EQ(done.at("exitCode"), 3);
    EXPECT_EQ(done.at("output"), "hi");
    EXPECT_EQ(done.at("cancelled"), false);
    EXPECT_EQ(done.at("note"), nullptr);
    EXPECT_EQ(done.at("totalBytes"), 2);
    EXPECT_EQ(done.at("anchor"), "anchor-1");
    auto all = w.ev->statuses(agent, *id);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].at("state"), "starting");
    EXPECT_EQ(all[1].at("state"), "running");
    // Keys in the UI's order.
    std::vector<std::string> keys;
    for (auto& kv : done) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"runId", "anchor", "script", "state", "exitCode", "cancelled", "output",
                                              "durationMs", "note", "truncated", "totalBytes"}));
    // The launch made the agent's shell session, at 80 by 24, and stored
    // the port slot its environment names.
    EXPECT_EQ(w.tmux(remote, {"display", "-p", "-t", "=quorrin-p1-" + agent + "-shell:0", "#{window_width}x#{window_height}"}),
              "80x24\n");
    {
      std::lock_guard lk(w.st.vuvudazid->document.mutex);
      for (const auto& a : w.st.vuvudazid->document.doc.projects[0].agents)
        if (a.id == agent) {
          EXPECT_TRUE(a.port_slot.has_value()) << agent;
        }
    }

    // Steps stop at the first failing one; blank ones are dropped.
    auto steps = w.start(agent, "", std::vector<std::string>{"  echo one  ", " ", "false", "echo three"});
    ASSERT_TRUE(steps) << steps.error();
    auto s = w.finished(agent, *steps);
    EXPECT_EQ(s.at("exitCode"), 1);
    EXPECT_EQ(s.at("output"), "one");
    EXPECT_EQ(s.at("script"), "  echo one  \nfalse\necho three");

    // 1,000,000 bytes without line ends: head, marker, tail.
    auto big = w.start(agent, "head -c 1000000 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(big) << big.error();
    auto b = w.finished(agent, *big, 30s);
    EXPECT_EQ(b.at("totalBytes"), 1000000);
    EXPECT_EQ(b.at("truncated"), true);
    std::string out(b.at("output").as_string());
    EXPECT_EQ(out, std::string(15000, 'x') + "\n\u2026 970000 bytes truncated \u2026 (1000000 bytes in all)\n" +
                       std::string(15000, 'x'));
  }
  EXPECT_EQ(w.start("here", "  \n ").error(), "emptyScript");
}

TEST_F(CommandRunE2e, TheCaptureKeepsTwoChunksWhileARunWaitsAndPromptsAskForInput) {
  World& w = *world;
  for (bool remote : {false, true}) {
    std::string agent = remote ? "far" : "here";
    SCOPED_TRACE(agent);
    auto id = w.start(agent, "head -c 200000 /dev/zero | tr '\\0' y; printf '\\nOverwrite? (y/n) '; read a; echo got=$a; read b");
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(w.reached(agent, *id, "needsInput")) << w.ev->statuses(agent, *id).size();
    auto pane = w.pane_of(*id);
    ASSERT_TRUE(pane);
    // Counted as launching while it runs, not after.
    EXPECT_EQ(engine_link::launch_guard_count(*w.st.launch_guards, agent), 1u);
    auto listing = tmux::command_run_exec_capture(
        command_run_script_command(pane->transport, "cd \"$1\" && ls o.* && cat gone", {pane->run_dir}), "ls");
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(*listing, "o.0\no.2\no.3\n65536\n");
    EXPECT_EQ(w.tmux(remote, {"send-keys", "-t", pane->pane_id, "y", "Enter"}), "");
    // Output grew: running again, until the second answer ends it.
    EXPECT_TRUE(w.reached(agent, *id, "running"));
    EXPECT_EQ(w.tmux(remote, {"send-keys", "-t", pane->pane_id, "Enter"}), "");
    auto done = w.finished(agent, *id);
    EXPECT_EQ(done.at("exitCode"), 0);
    EXPECT_NE(std::string(done.at("output").as_string()).find("Overwrite? (y/n) y\ngot=y"), std::string::npos)
        << done.at("output");
    EXPECT_TRUE(w.ev->wait([&] { return engine_link::launch_guard_count(*w.st.launch_guards, agent) == 0; }, 5s));
  }
}

TEST_F(CommandRunE2e, CancelSendsCtrlCThenKillsAndALostHostEndsTheRun) {
  World& w = *world;
  // A full-screen program asks for input; Ctrl-C ends it.
  auto alt = w.start("here", "printf '\\033[?1049h'; sleep 30");
  ASSERT_TRUE(alt) << alt.error();
  ASSERT_TRUE(w.reached("here", *alt, "needsInput"));
  w.cancel(*alt);
  auto a = w.finished("here", *alt);
  EXPECT_EQ(a.at("cancelled"), true);
  EXPECT_NE(a.at("exitCode"), 0);

  // A script that ignores Ctrl-C is killed: no exit status, no note.
  auto stubborn = w.start("far", "trap '' INT; sleep 30");
  ASSERT_TRUE(stubborn) << stubborn.error();
  ASSERT_TRUE(w.reached("far", *stubborn, "running"));
  std::this_thread::sleep_for(300ms);
  w.cancel(*stubborn);
  auto s = w.finished("far", *stubborn);
  EXPECT_EQ(s.at("cancelled"), true);
  EXPECT_EQ(s.at("exitCode"), nullptr);
  EXPECT_EQ(s.at("note"), nullptr);
  EXPECT_GE(s.at("durationMs").as_int64(), 600);

  // A pane killed from outside: no exit status, said so.
  auto outside = w.start("here", "sleep 30");
  ASSERT_TRUE(outside) << outside.error();
  ASSERT_TRUE(w.reached("here", *outside, "running"));
  EXPECT_EQ(w.tmux(false, {"kill-pane", "-t", w.pane_of(*outside)->pane_id}), "");
  auto k = w.finished("here", *outside);
  EXPECT_EQ(k.at("note"), "Command ended without an exit status");
  EXPECT_EQ(k.at("exitCode"), nullptr);
  EXPECT_EQ(k.at("cancelled"), false);

  // The host goes away mid-run: lost after the wait, nothing fetched.
  auto far = w.start("far", "sleep 60");
  ASSERT_TRUE(far) << far.error();
  ASSERT_TRUE(w.reached("far", *far, "running"));
  w.sshd.pause_all();
  auto lost = w.finished("far", *far, 20s);
  w.sshd.resume_all();
  EXPECT_EQ(lost.at("note"), "Lost connection to Live box");
  EXPECT_EQ(lost.at("exitCode"), nullptr);
  EXPECT_EQ(lost.at("output"), "");
}

TEST_F(CommandRunE2e, StartRefusalsLeaveNothingRegistered) {
  World& w = *world;
  // A run directory the host names with a quote is refused before use (the
  // distribution given the caller's TMPDIR through WSLENV).
  const char* old = std::getenv("TMPDIR");
  auto odd = w.dir / "tmp it's";
  std::filesystem::create_directories(odd);
  ::setenv("TMPDIR", odd.c_str(), 1);
  ::setenv("WSLENV", "TMPDIR/p", 1);
  auto quoted = w.start("here", "touch should-not-exist");
  ::unsetenv("WSLENV");
  if (old) ::setenv("TMPDIR", old, 1);
  else ::unsetenv("TMPDIR");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error(), "runStartFailed");
  EXPECT_FALSE(std::filesystem::exists(w.dir / "clone here" / "should-not-exist"));
  EXPECT_TRUE(w.runs.runs.lock()->empty());
  // A host ssh cannot reach.
  EXPECT_EQ(w.start("dead", "true").error(), "hostUnreachable");
  // A teardown of the project in progress: runs and shells are refused.
  auto marker = [&](std::optional<bj::object> footprint) {
    std::lock_guard lk(w.st.vuvudazid->document.mutex);
    auto& extra = w.st.vuvudazid->document.doc.settings.extra;
    if (!footprint) {
      extra.erase("cleanupMarkers");
      return;
    }
    extra.insert_or_assign("cleanupMarkers", bj::object{{"k1", bj::object{{"phase", "deleting"},
                                                                            {"ownerInstance", "i1"},
                                                                            {"operationId", "op1"},
                                                                            {"footprint", *footprint}}}});
  };
  marker(bj::object{{"host", "local"}, {"roots", bj::array{}}, {"project", "p1"}});
  EXPECT_EQ(w.start("here", "touch should-not-exist").error(), "cleanupInProgress");
  EXPECT_EQ(chat_shell_open(w.st, "p1", "far", 24, 80).error(), "cleanupInProgress");
  // A teardown of another project whose folder holds the agent's clone: a
  // run there is refused too, and says so.
  {
    test_support::LogCapture logs;
    marker(bj::object{{"host", "local"},
                      {"roots", bj::array{bj::object{{"path", (w.dir / "clone here").generic_string()}}}},
                      {"project", "p9"}});
    EXPECT_EQ(w.start("here", "touch should-not-exist").error(), "cleanupInProgress");
    EXPECT_TRUE(logs.has("INFO thread.launch_abandoned agent=here reason=cleanupInProgress"));
    // A shell of that agent is refused as well.
    EXPECT_EQ(chat_shell_open(w.st, "p1", "here", 24, 80).error(), "cleanupInProgress");
  }
  marker(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(w.dir / "clone here" / "should-not-exist"));
  EXPECT_EQ(engine_link::launch_guard_count(*w.st.launch_guards, "here"), 0u);

  // Waiting for the shell's lock: a cancel ends the start.
  {
    auto lock = w.st.get<agents::PlaceState>().session_locks.get(chat_shell_key("here"));
    std::lock_guard held(*lock);
    std::expected<std::string, std::string> r;
    std::thread t([&] { r = w.start("here", "true"); });
    // Counted as launching while it waits.
    ASSERT_TRUE(w.ev->wait([&] { return engine_link::launch_guard_count(*w.st.launch_guards, "here") == 1; }, 5s));
    std::string id = w.runs.runs.lock()->begin()->first;
    w.cancel(id);
    t.join();
    EXPECT_EQ(r.error(), "runCancelled");
    auto s = w.ev->statuses("here", id);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].at("state"), "startFailed");
    EXPECT_EQ(s[1].at("note"), "runCancelled");
  }
  EXPECT_EQ(engine_link::launch_guard_count(*w.st.launch_guards, "here"), 0u);
  EXPECT_TRUE(w.runs.runs.lock()->empty());

  // A removal holding the agent's lifecycle lock: the start gives up at
  // its deadline.
  command_run_timings().start_deadline = 300ms;
  {
    auto life = w.st.get<agents::PlaceState>().lifecycle_locks.get("here");
    std::unique_lock held(*life);
    EXPECT_EQ(w.start("here", "true").error(), "runStartFailed");
  }
  EXPECT_TRUE(w.runs.runs.lock()->empty());
}

TEST_F(CommandRunE2e, ShellsOpenOnceReattachWarmAndStreamTheirTerminal) {
  World& w = *world;
  for (bool remote : {false, true}) {
    std::string agent = remote ? "far" : "here";
    SCOPED_TRACE(agent);
    std::string key = "gui-shell:" + agent;
    std::optional<test_support::LogCapture> logs(std::in_place);
    auto k = chat_shell_open(w.st, "p1", agent, 30, 100);
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(*k, key);
    // The attach says how its terminal reaches the session: a host's ssh
    // runs inside the app's distribution.
    // (" fresh=1" follows for a session made by this open; an earlier test
    // of the world may have left it warm.)
    const std::string spawned = remote ? "INFO pty.spawn transport=ssh via=wsl session=quorrin-p1-far-shell"
                                       : "INFO pty.spawn transport=wsl session=quorrin-p1-here-shell";
    EXPECT_TRUE(logs->has(spawned)) << testing::PrintToString(logs->lines());
    logs.reset();
    std::string session = "=quorrin-p1-" + agent + "-shell";
    EXPECT_EQ(w.tmux(remote, {"list-panes", "-t", session + ":", "-F", "#{pane_active}"}), "1\n0\n");
    EXPECT_NE(w.tmux(remote, {"show-environment", "-t", session, "QUORRIN_AGENT_ID"}).find("QUORRIN_AGENT_ID=" + agent),
              std::string::npos);
    std::shared_ptr<pty::PtySession> first;
    {
      auto g = w.st.get<agents::TerminalSessions>().sessions.lock();
      ASSERT_TRUE(g->contains(key));
      first = g->at(key);
    }
    // Typed input reaches the shell; its output arrives as the key's events.
    pty::pty_replay_subscribe(*first, {});
    ASSERT_EQ(pty::pty_input_admit(*first->input, "echo \"id=$QUORRIN_AGENT_ID in=$PWD\"\r").outcome, pty::Admit::Queued);
    std::string clone = (w.dir / (remote ? std::string(kFarClone) : "clone here")).string();
    EXPECT_TRUE(w.ev->wait([&] { return w.ev->pty_text(key).find("id=" + agent + " in=" + clone) != std::string::npos; }, 10s))
        << w.ev->pty_text(key);
    // The lower pane has the session's environment too.
    EXPECT_EQ(w.tmux(remote, {"send-keys", "-t", session + ":0.1", "echo \"low=$QUORRIN_AGENT_ID\"", "Enter"}), "");
    EXPECT_TRUE(w.ev->wait([&] {
      return w.tmux(remote, {"capture-pane", "-p", "-t", session + ":0.1"}).find("low=" + agent) != std::string::npos;
    }, 10s)) << w.tmux(remote, {"capture-pane", "-p", "-t", session + ":0.1"});
    // A second open answers the same terminal.
    EXPECT_EQ(chat_shell_open(w.st, "p1", agent, 30, 100).value_or(""), key);
    EXPECT_EQ(w.st.get<agents::TerminalSessions>().sessions.lock()->at(key), first);
    // An ended terminal is replaced; the tmux session is kept (warm).
    auto pid_before = w.tmux(remote, {"display", "-p", "-t", session + ":0.0", "#{pane_pid}"});
    pty::pty_session_close(*first);
    ASSERT_TRUE(w.ev->wait([&] { return !first->alive->load(); }, 5s));
    EXPECT_EQ(chat_shell_open(w.st, "p1", agent, 30, 100).value_or(""), key);
    EXPECT_NE(w.st.get<agents::TerminalSessions>().sessions.lock()->at(key), first);
    EXPECT_EQ(w.tmux(remote, {"display", "-p", "-t", session + ":0.0", "#{pane_pid}"}), pid_before);
  }
  // Reattach: the live terminal, a session gone, a host out of reach.
  EXPECT_EQ(chat_shell_reattach(w.st, "p1", "here", 24, 80).value_or(""), "gui-shell:here");
  (void)w.tmux(false, {"kill-session", "-t", "=quorrin-p1-here-shell"});
  {
    auto g = w.st.get<agents::TerminalSessions>().sessions.lock();
    auto s = g->at("gui-shell:here");
    ASSERT_TRUE(w.ev->wait([&] { return !s->alive->load(); }, 5s));
  }
  EXPECT_EQ(chat_shell_reattach(w.st, "p1", "here", 24, 80).error(), "shellEnded");
  EXPECT_EQ(chat_shell_reattach(w.st, "p1", "dead", 24, 80).error(), "hostUnreachable");
  // A session gone with the distribution: its first process is younger
  // than the last attach. What `ps` says there is the shim's.
  {
    ASSERT_EQ(chat_shell_open(w.st, "p1", "here", 24, 80).value_or(""), "gui-shell:here");
    std::this_thread::sleep_for(1100ms);
    (void)w.tmux(false, {"kill-session", "-t", "=quorrin-p1-here-shell"});
    auto s = w.st.get<agents::TerminalSessions>().sessions.lock()->at("gui-shell:here");
    ASSERT_TRUE(w.ev->wait([&] { return !s->alive->load(); }, 5s));
    const std::filesystem::path ps = w.wsl.distro_dir() / "usr/local/bin/ps";
    std::filesystem::create_directories(ps.parent_path());
    struct Uptime {
      std::string script, want;
    } uptimes[] = {{"echo '  +0'", "distroRestarted"}, {"echo 3600", "shellEnded"}, {"echo -0", "shellEnded"},
                   {"echo 0s", "shellEnded"}, {"echo 0; exit 1", "shellEnded"}};
    for (const auto& u : uptimes) {
      std::ofstream(ps) << "#!/bin/sh\n" << u.script << "\n";
      std::filesystem::permissions(ps, std::filesystem::perms::owner_all);
      EXPECT_EQ(chat_shell_reattach(w.st, "p1", "here", 24, 80).error(), u.want) << u.script;
    }
    std::filesystem::remove(ps);
  }
  // The open stored the agent's port slot.
  {
    std::lock_guard lk(w.st.vuvudazid->document.mutex);
    EXPECT_EQ(w.st.vuvudazid->document.doc.projects[0].agents[0].port_slot, 0u);
    w.st.vuvudazid->document.doc.projects[0].agents[0].port_slot.reset();
  }
  // A prewarm waits for the agent's port slot, then makes the session alone.
  chat_shell_prewarm(w.st, "p1", "here");
  EXPECT_EQ(w.tmux(false, {"has-session", "-t", "=quorrin-p1-here-shell"}), "");
  EXPECT_FALSE(tmux::command_run_exec_capture(
      transport::transport_tmux_command(w.transport(false), {"-L", "quorrin", "has-session", "-t", "=quorrin-p1-here-shell"}), "has"));
  {
    std::lock_guard lk(w.st.vuvudazid->document.mutex);
    w.st.vuvudazid->document.doc.projects[0].agents[0].port_slot = 4;
  }
  chat_shell_prewarm(w.st, "p1", "here");
  EXPECT_TRUE(tmux::command_run_exec_capture(
      transport::transport_tmux_command(w.transport(false), {"-L", "quorrin", "has-session", "-t", "=quorrin-p1-here-shell"}), "has"));
  EXPECT_NE(w.tmux(false, {"show-environment", "-t", "=quorrin-p1-here-shell", "QUORRIN_PORT_BASE"}).find("QUORRIN_PORT_BASE=5400"),
            std::string::npos);
  EXPECT_FALSE(w.st.get<agents::TerminalSessions>().sessions.lock()->contains("gui-shell:here"));  // no terminal attached
  // A terminal of no size: the session is made at 1 by 1, where the split
  // fails; that is said and tolerated.
  {
    test_support::LogCapture logs;
    EXPECT_EQ(chat_shell_open(w.st, "p1", "tiny", 0, 0).value_or(""), "gui-shell:tiny");
    EXPECT_EQ(w.tmux(false, {"list-panes", "-t", "=quorrin-p1-tiny-shell:", "-F", "x"}), "x\n");
    EXPECT_EQ(logs.matching("[vuvudazid] WARN gui.shell_split agent=tiny err=tmux split-window initial bottom failed: ").size(), 1u);
    EXPECT_FALSE(logs.has("gui.shell_focus"));
    EXPECT_TRUE(logs.has("[vuvudazid] INFO gui.shell_created agent=tiny"));
  }
  // A 1 by 1 client is the server's latest: it would size new windows.
  ASSERT_TRUE(agents::pty_sessions_evict(w.st, {"gui-shell:tiny"}));
  (void)w.tmux(false, {"kill-session", "-t", "=quorrin-p1-tiny-shell"});
  // Two prewarms at once make one session.
  {
    test_support::LogCapture logs;
    std::thread a([&] { chat_shell_prewarm(w.st, "p1", "twin"); });
    std::thread b([&] { chat_shell_prewarm(w.st, "p1", "twin"); });
    a.join();
    b.join();
    EXPECT_EQ(logs.matching("[vuvudazid] INFO gui.shell_created agent=twin").size(), 1u);
    EXPECT_EQ(logs.matching("[vuvudazid] INFO gui.shell_prewarm agent=twin project=p1 remote=true outcome=ready took_ms=").size(), 1u);
    std::string said;
    for (auto& l : logs.matching("agent=twin")) said += l + "\n";
    EXPECT_EQ(w.tmux(false, {"list-panes", "-t", "=quorrin-p1-twin-shell:", "-F", "x"}), "x\nx\n") << said;
  }
  EXPECT_EQ(chat_shell_open(w.st, "p1", "nobody", 24, 80).error(), "agent not found");
  EXPECT_EQ(chat_shell_open(w.st, "p2", "here", 24, 80).error(), "project not found");
}

// Fresh agents of one project are all proposed the lowest slot (a look
// reserves nothing), yet their shells store slots of their own, against the
// document as it is then: a slot another instance stored in the file
// meanwhile is not given again. Each session names the slot as stored.
TEST_F(CommandRunE2e, ShellsOfFreshSiblingsStoreSlotsOfTheirOwnAndTheirSessionsNameThem) {
  World& w = *world;
  const std::vector<std::string> ids{"s1", "s2", "s3", "s4"};
  {
    vz::Project p;
    p.id = "p3";
    p.path = w.dir.path();
    for (const auto& id : ids) {
      vz::Agent a;
      a.id = id;
      a.clone_path = w.dir / "fresh" / id;
      std::filesystem::create_directories(*a.clone_path);
      p.agents.push_back(a);
    }
    auto added = agents::document_edit(w.st, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
      doc.projects.push_back(p);
      return {};
    });
    ASSERT_TRUE(added) << added.error();
  }
  for (const char* id : {"s1", "s2"}) EXPECT_EQ(chat_shell_command_build(w.st, "p3", id).value().port_slot, 0u) << id;
  test_support::LogCapture logs;
  for (const char* id : {"s1", "s2"}) ASSERT_TRUE(chat_shell_open(w.st, "p3", id, 24, 80)) << id;
  // Another instance stores slot 2 for s4; this app's copy does not know yet.
  {
    auto access = vz::vuvudazid_locate(w.st.vuvudazid_context());
    ASSERT_TRUE(access && access->file_location());
    const auto file = access->file_location()->document_path;
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = vz::vuvudazid_parse(text);
    ASSERT_TRUE(doc);
    for (auto& p : doc->projects)
      for (auto& a : p.agents)
        if (a.id == "s4") a.port_slot = 2;
    std::ofstream(file.string() + ".other") << vz::vuvudazid_to_text(*doc).value();
    std::filesystem::rename(file.string() + ".other", file);
  }
  EXPECT_EQ(chat_shell_command_build(w.st, "p3", "s3").value().port_slot, 2u);  // only proposed
  ASSERT_TRUE(chat_shell_open(w.st, "p3", "s3", 24, 80));
  const std::map<std::string, uint32_t> want{{"s1", 0}, {"s2", 1}, {"s3", 3}, {"s4", 2}};
  {
    std::lock_guard lk(w.st.vuvudazid->document.mutex);
    for (const auto& a : w.st.vuvudazid->document.doc.projects.back().agents)
      EXPECT_EQ(a.port_slot, want.at(a.id)) << a.id;
  }
  // A slot stored leaves no reservation behind, the last one's included.
  for (const char* id : {"s1", "s2", "s3"}) EXPECT_FALSE(w.st.get<agents::PlaceState>().port_slots.lock()->contains(id)) << id;
  for (const char* id : {"s1", "s2", "s3"}) {
    const uint32_t slot = want.at(id);
    const std::string session = "=quorrin-p3-" + std::string(id) + "-shell";
    EXPECT_EQ(w.tmux(false, {"show-environment", "-t", session, "QUORRIN_PORT_BASE"}),
              "QUORRIN_PORT_BASE=" + std::to_string(5000 + 100 * slot) + "\n")
        << id;
    EXPECT_EQ(logs.matching("INFO gui.slot_reserved agent=" + std::string(id) + " slot=" + std::to_string(slot) +
                            " prepare=false")
                  .size(),
              1u)
        << id;
    (void)agents::pty_sessions_evict(w.st, {"gui-shell:" + std::string(id)});
    (void)w.tmux(false, {"kill-session", "-t", session});
  }
}

// Folder names tmux would read as formats or as the end of a command: the
// chat shell (both panes) and a command run open in the folder itself, and
// no "#(...)" in a name is ever run.
// The shell's configuration lies in the app's root its clone is under; a
// clone of no such form takes the app's folder of the distribution's home.
TEST_F(CommandRunE2e, AShellsConfigurationLiesInTheRootOfItsClone) {
  World& w = *world;
  const auto root = w.dir / "own root";
  {
    vz::Project p;
    p.id = "p4";
    p.path = w.dir.path();
    vz::Agent rooted;
    rooted.id = "rooted";
    rooted.clone_path = root / "clones" / "p4" / "rooted";
    std::filesystem::create_directories(*rooted.clone_path);
    p.agents = {rooted};
    auto added = agents::document_edit(w.st, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
      doc.projects.push_back(p);
      return {};
    });
    ASSERT_TRUE(added) << added.error();
  }
  {
    // The plan itself writes it there, and names it.
    test_support::LogCapture logs;
    auto plan = chat_shell_command_build(w.st, "p4", "rooted");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->tmux_conf, (root / "support" / "tmux.conf").string());
    EXPECT_TRUE(std::filesystem::exists(root / "support" / "tmux.conf"));
    EXPECT_TRUE(logs.has("INFO host.box_tmux_conf outcome=ok dur_ms=")) << testing::PrintToString(logs.lines());
    std::filesystem::remove(root / "support" / "tmux.conf");
  }
  auto k = chat_shell_open(w.st, "p4", "rooted", 24, 80);
  ASSERT_TRUE(k) << k.error();
  EXPECT_TRUE(std::filesystem::exists(root / "support" / "tmux.conf"));
  EXPECT_NE(w.tmux(false, {"display", "-p", "-t", "=quorrin-p4-rooted-shell:", "#{pane_current_path}"}).find("rooted"),
            std::string::npos);
  ASSERT_TRUE(chat_shell_open(w.st, "p1", "here", 24, 80));
  EXPECT_TRUE(std::filesystem::exists(w.wsl.home() / ".quorrin" / "support" / "tmux.conf"));
}

TEST_F(CommandRunE2e, HostileFolderNamesOpenShellsAndRunsInThemAndRunNothing) {
  World& w = *world;
  // "cd" first: the mark lands in the home of whoever would run it.
  auto marked = [&] {
    for (const auto& home : {w.wsl.home(), std::filesystem::path(std::getenv("HOME")), w.dir.path()})
      if (std::filesystem::exists(home / kHostileMark)) return true;
    return false;
  };
  for (size_t i = 0; i < kHostileNames.size(); ++i) {
    const std::string agent = "hz" + std::to_string(i);
    const std::filesystem::path folder = w.dir / "hostile" / kHostileNames[i];
    SCOPED_TRACE(kHostileNames[i]);
    auto k = chat_shell_open(w.st, "p1", agent, 24, 80);
    EXPECT_FALSE(marked());
    ASSERT_TRUE(k) << k.error();
    const std::string session = "=quorrin-p1-" + agent + "-shell";
    EXPECT_EQ(w.tmux(false, {"list-panes", "-t", session + ":", "-F", "#{pane_current_path}"}),
              folder.string() + "\n" + folder.string() + "\n");
    auto id = w.start(agent, "pwd");
    ASSERT_TRUE(id) << id.error();
    auto done = w.finished(agent, *id);
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.at("exitCode"), 0);
    EXPECT_EQ(std::string(done.at("output").as_string()), folder.string());
    ASSERT_TRUE(agents::pty_sessions_evict(w.st, {*k}));
    (void)w.tmux(false, {"kill-session", "-t", session});
    EXPECT_FALSE(marked());
  }
}

// A bare agent's shell on this machine's own tmux writes the dedicated
// configuration here; the first write of the launch reloads it into the
// server that already runs, as a terminal's attach would.
TEST_F(CommandRunE2e, AShellOnThisMachineReloadsTheConfigurationIntoItsRunningServer) {
  World& w = *world;
  // The suite's state, which outlives the reload's thread.
  // Stored, as the app's own edits are: the next edit refreshes its copy
  // from the file the tests before may have written.
  auto agents_of_p1 = [&](const std::function<void(std::vector<vz::Agent>&)>& f) {
    auto r = agents::document_edit(w.st, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
      f(doc.projects[0].agents);
      return {};
    });
    ASSERT_TRUE(r) << r.error();
  };
  agents_of_p1([](std::vector<vz::Agent>& agents) {
    vz::Agent a;
    a.id = "bare";
    a.bare = true;
    agents.push_back(a);
  });
  const transport::HostTransport local = transport::Local{};
  auto local_tmux = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"-L", "quorrin"});
    return tmux::run_to_completion(transport::transport_tmux_command(local, words));
  };
  auto warm = local_tmux({"-f", "/dev/null", "new-session", "-d", "-s", "warm"});
  ASSERT_TRUE(warm && warm->code == 0) << (warm ? warm->err : warm.error());
  test_support::LogCapture logs;
  auto k = chat_shell_open(w.st, "p1", "bare", 24, 80);
  EXPECT_TRUE(k) << k.error();
  EXPECT_TRUE(std::filesystem::exists(w.dir / "d" / "tmux.conf"));
  EXPECT_TRUE(w.ev->wait([&] { return logs.has("INFO synced tmux.conf into the running server (once per launch)"); }, 10s));
  if (k) (void)agents::pty_sessions_evict(w.st, {*k});
  // The reload's theme push done (its borders are the file's light ones).
  EXPECT_TRUE(w.ev->wait([&] {
    auto r = local_tmux({"show-options", "-g", "pane-border-style"});
    return r && r->out.find("#e5e5e5") != std::string::npos;
  }, 10s));
  (void)local_tmux({"kill-server"});
  agents_of_p1([](std::vector<vz::Agent>& agents) { std::erase_if(agents, [](const vz::Agent& a) { return a.id == "bare"; }); });
}

// An agent's HTML page served from its clone on each side: in this PC's
// distribution and on an SSH host (through a folder name no shell word
// survives unquoted), read by the checking script there.
TEST_F(CommandRunE2e, AnAgentsHtmlIsGrantedAndServedFromItsHostThroughTheCheckingScript) {
  World& w = *world;
  for (const std::string_view clone : {std::string_view("clone here"), kFarClone}) {
    std::ofstream(w.dir / clone / "page.html") << "<p>" << clone << "</p>";
    std::filesystem::create_directories(w.dir / clone / "css");
    std::ofstream(w.dir / clone / "css/site.css") << "p{}";
    std::error_code ec;
    std::filesystem::create_symlink("/etc/hostname", w.dir / clone / "out.html", ec);
  }
  auto curl = [&](const std::string& url) {
    std::string cmd = "curl -s -g --max-time 20 -w ' %{http_code}' '" + url + "'";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  };
  test_support::LogCapture logs;
  for (const auto& [agent, clone, remote] :
       {std::tuple{"here", std::string_view("clone here"), false}, std::tuple{"far", kFarClone, true}}) {
    auto url = agents::desktop::html_serve_grant(w.st, "p1", agent, "page.html");
    ASSERT_TRUE(url) << agent << ": " << url.error();
    EXPECT_EQ(curl(*url), "<p>" + std::string(clone) + "</p> 200") << agent;
    std::string base = url->substr(0, url->size() - std::string("page.html").size());
    EXPECT_EQ(curl(base + "css/site.css"), "p{} 200") << agent;
    EXPECT_EQ(curl(base + "out.html"), "This file is not available. 404") << agent;
    EXPECT_EQ(agents::desktop::html_serve_grant(w.st, "p1", agent, "out.html").error(), "fileNotFound") << agent;
    EXPECT_TRUE(logs.has(std::string("[vuvudazid] INFO html_serve.grant agent=") + agent + " remote=" +
                         (remote ? "true" : "false") + " outcome=granted"))
        << [&] {
             std::string said;
             for (auto& l : logs.matching("html_serve")) said += l + "\n";
             return said;
           }();
  }
  // A host that does not answer.
  EXPECT_EQ(agents::desktop::html_serve_grant(w.st, "p1", "dead", "page.html").error(), "hostUnreachable");
}

}  // namespace
}  // namespace quorrin::command_run
