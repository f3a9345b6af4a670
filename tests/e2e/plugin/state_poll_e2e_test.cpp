// State polling against real tmux servers: this machine's (a private
// TMUX_TMPDIR with the app's socket name), a host reached by ssh through a
// local sshd whose sessions see a tmux server of the test, and a host ssh
// cannot reach, which backs off.
#include <gtest/gtest.h>

#include <cstdlib>

#include "plugin/engines/state_poll.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/engines/engines_state.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

namespace vz = quorrin::vuvudazid;
using namespace std::chrono_literals;
using vz::testing::any_line;

// Runs tmux on this machine with its socket folder at `tmpdir`.
int tmux(const std::filesystem::path& tmpdir, std::vector<std::string> words) {
  std::vector<std::string> argv{"tmux", "-L", std::string(kTmuxSocketName)};
  argv.insert(argv.end(), words.begin(), words.end());
  return test_support::run_program(argv, {{"TMUX_TMPDIR", tmpdir.string()}}).code;
}

// An agent window with the options the hook scripts set.
void agent_window(const std::filesystem::path& tmpdir, const std::string& session, const std::string& state,
                  const std::string& sid) {
  ASSERT_EQ(tmux(tmpdir, {"new-session", "-d", "-s", session, "sleep 300"}), 0);
  for (auto [k, v] : {std::pair{"@quorrin_claude_state", state}, {"@quorrin_claude_bg_running", std::string("1")},
                      {"@quorrin_claude_session_id", sid}})
    ASSERT_EQ(tmux(tmpdir, {"set-option", "-w", "-t", session + ":0", k, v}), 0);
}

struct Tmux {
  std::filesystem::path dir;
  ~Tmux() { (void)tmux(dir, {"kill-server"}); }
};

TEST(state_poll_e2e, LocalAndSshHostsShowTheirAgentRowsAndADeadHostBacksOff) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  // This PC's server is its distribution's (the stand-in's own socket folder).
  test_support::TempDir local_tmux{"quorrin-tmux"};
  std::filesystem::path here_dir = wsl.distro_dir() / "tmp";
  std::filesystem::create_directories(here_dir);
  sshd.write_client_config(wsl.home(), {"live"});
  test_support::append_dead_host(wsl.home(), "deadbox");
  ::setenv("TMUX_TMPDIR", local_tmux.path().c_str(), 1);
  transport::host_wsl_forget_all();

  Tmux here{here_dir}, there{sshd.tmux_dir()}, mine{local_tmux.path()};
  std::filesystem::create_directories(sshd.tmux_dir());
  agent_window(here_dir, "quorrin-p1-a1", "busy", "sess-local");
  ASSERT_EQ(tmux(here_dir, {"new-session", "-d", "-s", "someone-else", "sleep 300"}), 0);
  // A session on this machine's own server is not this PC's agent's.
  agent_window(local_tmux.path(), "quorrin-p1-a9", "busy", "sess-elsewhere");
  agent_window(sshd.tmux_dir(), "quorrin-p1-a2", "attention", "sess-remote");

  auto rows = this_pc_list_windows();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].session, "quorrin-p1-a1");
  EXPECT_EQ((*rows)[0].claude_state, "busy");
  EXPECT_TRUE((*rows)[0].bg_running);
  EXPECT_EQ((*rows)[0].claude_session_id, "sess-local");
  EXPECT_TRUE((*rows)[0].activity.has_value());

  // The restart gate's tmux thread: skipping answers an empty listing at
  // once, reading gives this PC's rows.
  auto skipped = restart_gate_windows_read(kRestartGateTmuxBudget, GateTmuxRead::Skip);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->rows.empty());
  EXPECT_FALSE(skipped->mux_failure);
  auto read = restart_gate_windows_read(kRestartGateTmuxBudget, GateTmuxRead::Read);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0].session, "quorrin-p1-a1");

  vz::testing::TestApp app;
  AppState st;
  st.vuvudazid = app.state;
  st.notifier = app.notifier;
  st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                     app.dir.path() / "home");
  {
    vz::Vuvudazid doc = vz::testing::doc_with("p1");
    for (auto [id, host] : {std::pair{"a1", ""}, {"a2", "h-live"}, {"a3", "h-dead"}}) {
      vz::Agent a;
      a.id = id;
      if (*host) a.host_id = host;
      doc.projects[0].agents.push_back(a);
    }
    for (auto [id, alias] : {std::pair{"h-live", "live"}, {"h-dead", "deadbox"}}) {
      vz::Host h;
      h.id = id;
      h.alias = alias;
      doc.hosts.push_back(h);
    }
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc = doc;
  }
  vz::testing::LogCapture logs;
  auto now = Clock::now();
  auto svc = PollServices::system();
  svc.now = [&] { return now; };
  svc.master_reap = [](const transport::HostTarget&) {};
  auto all = state_poll_hosts(st, svc);
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> names;
  for (const auto& r : *all) names.push_back(r.session);
  EXPECT_EQ(names, (std::vector<std::string>{"quorrin-p1-a1", "quorrin-p1-a2"}));
  EXPECT_EQ((*all)[1].claude_state, "attention");
  EXPECT_EQ((*all)[1].claude_session_id, "sess-remote");
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN state_poll host_id=h-dead poll failed, using last-known cache "
                                    "stale_count=0 failures=1"));
  // The merge took the session ids into the in-memory document too.
  {
    std::lock_guard lk(app.state->document.mutex);
    EXPECT_EQ(app.state->document.doc.projects[0].agents[0].claude_session_id, "sess-local");
    EXPECT_EQ(app.state->document.doc.projects[0].agents[1].claude_session_id, "sess-remote");
  }
  // Resting within its 5 s, the dead host is not asked again.
  now += 4s;
  ASSERT_TRUE(state_poll_hosts(st, svc));
  EXPECT_FALSE(any_line(logs.take(), "host_id=h-dead"));
  now += 1s;
  ASSERT_TRUE(state_poll_hosts(st, svc));
  EXPECT_TRUE(any_line(logs.take(), "host_id=h-dead poll failed, using last-known cache stale_count=0 failures=2"));
  EXPECT_EQ(st.get<EnginesState>().poll_backoff.lock()->at("h-dead").failures, 2u);
}

}  // namespace
}  // namespace quorrin::agents
