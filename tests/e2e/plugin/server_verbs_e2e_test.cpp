// The session verbs against real tmux: on this machine and in this PC's
// distribution (the wsl.exe stand-in, whose tmux server is its own), with
// the app's default configuration loaded.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/tmux/tmux_conf.h"
#include "plugin/tmux/window_list.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/tmux_control.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::tmux {
namespace {

struct ServerWorld {
  test_support::WslSandbox wsl;
  test_support::TempDir local{"quorrin-tmux"};
  std::filesystem::path conf = local.path() / "tmux.conf";
  ServerWorld() {
    ::setenv("TMUX_TMPDIR", local.path().c_str(), 1);
    ::unsetenv("TMUX");
    // The distribution's HOME is this sandbox's, not an earlier test's.
    transport::host_wsl_forget_all();
    std::ofstream(conf) << tmux_conf_default_text() << "\n" << tmux_conf_keybindings_block();
  }
  ~ServerWorld() {
    for (const transport::HostTransport& t : {transport::HostTransport{transport::Local{}}, transport::transport_this_pc_wsl()})
      (void)transport::transport_tmux_control(t, {"-L", "quorrin", "kill-server"});
  }
  std::expected<std::string, std::string> make(const transport::HostTransport& t, const std::string& name) {
    return tmux_new_session(run_to_completion, t, {conf.string(), name, "/tmp", "/bin/sh", "sleep 60", 120, 40});
  }
};

TEST(ServerVerbsE2e, ExactTargetsOnTwoSeparateServers) {
  ServerWorld w;
  test_support::LogCapture logs;
  transport::HostTransport local = transport::Local{};
  transport::HostTransport wsl = transport::transport_this_pc_wsl();
  ASSERT_TRUE(w.make(wsl, "quorrin-p-a-shell"));
  // A session starts whatever its file says; tmux names every line it
  // cannot take only when the file is read again. The default, and the
  // default the migrations and the keybindings sync give back, read cleanly.
  ASSERT_TRUE(tmux_run_checked(wsl, {"-L", "quorrin", "source-file", w.conf.string()}, "source-file default"));
  const auto migrated = w.local.path() / "migrated.conf";
  std::ofstream(migrated) << tmux_conf_sync_keybindings(tmux_conf_migrate(tmux_conf_default_text()));
  ASSERT_TRUE(tmux_run_checked(wsl, {"-L", "quorrin", "source-file", migrated.string()}, "source-file migrated"));
  const auto broken = w.local.path() / "broken.conf";
  std::ofstream(broken) << "set -g no-such-option 1\n";
  EXPECT_FALSE(tmux_run_checked(wsl, {"-L", "quorrin", "source-file", broken.string()}, "source-file broken"));
  auto pane = w.make(wsl, "quorrin-p-a");
  ASSERT_TRUE(pane);
  EXPECT_TRUE(pane->starts_with("%"));
  EXPECT_EQ(tmux_has_session(wsl, "quorrin-p-a"), true);
  ASSERT_EQ(tmux_kill_session(wsl, "quorrin-p-a"), SessionOpOutcome::Done);
  // The shell's session, whose name the agent's is a prefix of, is untouched.
  EXPECT_EQ(tmux_has_session(wsl, "quorrin-p-a"), false);
  EXPECT_EQ(tmux_has_session(wsl, "quorrin-p-a-shell"), true);
  EXPECT_EQ(tmux_kill_session(wsl, "quorrin-p-a"), SessionOpOutcome::Absent);
  EXPECT_EQ(logs.matching("DEBUG kill_session(quorrin-p-a) returned non-zero — likely already gone").size(), 1u);
  // This machine's server is another one.
  EXPECT_EQ(tmux_has_session(local, "quorrin-p-a-shell"), false);
  auto probe = tmux_probe_session(run_to_completion, wsl, "quorrin-p-a-shell");
  EXPECT_EQ(probe, SessionProbe::Alive);
}

TEST(ServerVerbsE2e, WordsArriveWholeAndTheRatioIsReadAndApplied) {
  ServerWorld w;
  transport::HostTransport wsl = transport::transport_this_pc_wsl();
  // tmux expands formats in a new session's name itself; ids never hold them.
  const std::string odd = "quorrin-a b'c\"d";
  ASSERT_TRUE(w.make(wsl, odd));
  EXPECT_EQ(tmux_has_session(wsl, odd), true);
  const std::string value = "v a'l\"$HOME;`id` ; #{pane_id}\\";
  ASSERT_TRUE(tmux_run_checked(wsl, {"-L", "quorrin", "set-environment", "-t", exact(odd), "ODD", value}, "set"));
  auto shown = run_to_completion(
      transport::transport_tmux_command(wsl, {"-L", "quorrin", "show-environment", "-t", exact(odd), "ODD"}));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->out, "ODD=" + value + "\n");
  auto one = tmux_read_split_ratio(wsl, odd);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->has_value());  // an unsplit window
  ASSERT_TRUE(tmux_run_checked(wsl, tmux_split_sized_args(exact_window(odd), "/tmp", "-h", 35), "split"));
  auto two = tmux_read_split_ratio(wsl, odd);
  ASSERT_TRUE(two && two->has_value());
  EXPECT_NEAR(**two, 0.65, 0.02);
  ASSERT_TRUE(tmux_apply_left_ratio(wsl, odd, 0.4f));
  auto after = tmux_read_split_ratio(wsl, odd);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_NEAR(**after, 0.4, 0.02);
  EXPECT_FALSE(tmux_run_checked(wsl, {"-L", "quorrin", "no-such-verb"}, "bogus"));
}

}  // namespace
}  // namespace quorrin::tmux

namespace quorrin::tmux {
namespace {

// The theme in one control call: borders, the server's environment and
// every vuvudazid session's (names with blanks and quotes among them), none
// of another session's; a server that is not running goes step by step and
// still answers success.
TEST(ServerVerbsE2e, TheThemeReachesEverySessionInOneCall) {
  ServerWorld w;
  struct Case {
    const char* label;
    transport::HostTransport t;
  };
  for (const Case& c : {Case{"local", transport::Local{}}, Case{"wsl", transport::transport_this_pc_wsl()}}) {
    SCOPED_TRACE(c.label);
    auto show = [&](std::vector<std::string> words) {
      words.insert(words.begin(), {"-L", "quorrin"});
      auto r = run_to_completion(transport::transport_tmux_command(c.t, words));
      return r ? r->out : std::string("(failed)");
    };
    {
      test_support::LogCapture logs;
      auto none = tmux_theme_push(c.t, true);
      EXPECT_TRUE(none.border) << none.border.error();
      EXPECT_TRUE(none.nudge) << none.nudge.error();
      EXPECT_FALSE(none.batched);
      EXPECT_FALSE(logs.matching("returned non-zero — tmux server likely not running yet").empty());
    }
    const std::vector<std::string> ours{"quorrin-p-a", "quorrin-p b'c\"d"};
    for (const auto& name : ours) ASSERT_TRUE(w.make(c.t, name)) << name;
    ASSERT_TRUE(w.make(c.t, "other"));
    for (bool dark : {true, false}) {
      auto r = tmux_theme_push(c.t, dark);
      EXPECT_TRUE(r.border && r.nudge);
      EXPECT_TRUE(r.batched);
      const std::string colour = dark ? "fg=#252525\n" : "fg=#e5e5e5\n";
      EXPECT_EQ(show({"show-options", "-gv", "pane-border-style"}), colour);
      EXPECT_EQ(show({"show-options", "-gv", "pane-active-border-style"}), colour);
      EXPECT_EQ(show({"show-environment", "-g", "COLORFGBG"}), dark ? "COLORFGBG=15;0\n" : "COLORFGBG=0;15\n");
      for (const auto& name : ours)
        EXPECT_EQ(show({"show-environment", "-t", exact(name), "QUORRIN_THEME"}),
                  std::string("QUORRIN_THEME=") + (dark ? "dark" : "light") + "\n")
            << name;
      EXPECT_EQ(show({"show-environment", "-t", "=other", "QUORRIN_THEME"}), "");
    }
    (void)transport::transport_tmux_control(c.t, {"-L", "quorrin", "kill-server"});
  }
}

TEST(ServerVerbsE2e, SessionVerbsOverSsh) {
  ServerWorld w;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  std::filesystem::create_directories(sshd.tmux_dir());
  sshd.write_client_config(w.wsl.home(), {"live"});
  auto control = transport::transport_ssh_control_dir("live");
  ASSERT_TRUE(control) << control.error();
  transport::HostTransport ssh = transport::Ssh{"live", *control};
  auto t0 = std::chrono::steady_clock::now();
  auto pane = tmux_new_session(run_to_completion, ssh, {w.conf.string(), "quorrin-p-r", "/tmp", "/bin/sh", "sleep 60", 100, 30});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  ASSERT_TRUE(pane) << pane.error();
  EXPECT_EQ(tmux_has_session(ssh, "quorrin-p-r"), true);
  EXPECT_EQ(tmux_kill_session(ssh, "quorrin-p-r"), SessionOpOutcome::Done);
  sshd.kill_all();
  EXPECT_EQ(tmux_probe_session(run_to_completion, ssh, "quorrin-p-r"), SessionProbe::Unreachable);
}

}  // namespace
}  // namespace quorrin::tmux

namespace quorrin::tmux {
namespace {

// The theme nudge's eight bytes reach only shells that opted in and sit
// idle at their prompt. The "shell" here is a recorder named bash: it
// writes what it reads to a file and has no child of its own.
TEST(ServerVerbsE2e, TheNudgeReachesOnlyOptedInIdleShells) {
  ServerWorld w;
  auto bin = w.local.path() / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream r(bin / "recorder.py");
    r << "import os, sys, termios, tty\n"
         "tty.setraw(0)\n"
         "out = open(sys.argv[1], 'ab', buffering=0)\n"
         "open(sys.argv[1] + '.ready', 'w').close()\n"
         "while True:\n"
         "    b = os.read(0, 64)\n"
         "    if not b: break\n"
         "    out.write(b)\n";
  }
  std::filesystem::create_symlink("/usr/bin/python3", bin / "bash");
  transport::HostTransport local = transport::Local{};
  auto rec = [&](const std::string& name) { return (w.local.path() / (name + ".in")).string(); };
  auto make = [&](const std::string& name, const std::string& cmd) {
    ASSERT_TRUE(tmux_run_checked(local, {"-L", "quorrin", "new-session", "-d", "-s", name, cmd}, "new"));
  };
  std::string py = (bin / "bash").string() + " " + (bin / "recorder.py").string() + " ";
  make("quorrin-p-in", py + rec("in"));
  make("quorrin-p-out", py + rec("out"));
  // A "shell" with a child is busy: its parent process id shows in ps. The
  // recorder itself stays the pane's process (a background job of sh would
  // read /dev/null, die at once and end the session under the test).
  make("quorrin-p-busy", "sh -c 'sleep 600 & exec " + py + rec("busy") + "'");
  for (const char* s : {"quorrin-p-in", "quorrin-p-busy"})
    ASSERT_TRUE(tmux_run_checked(local, {"-L", "quorrin", "set-option", "-p", "-t", exact_window(s), "@quorrin_prompt_hook", "1"}, "opt"));
  // Each recorder reads raw before the nudge: setting raw mode flushes
  // whatever input came before it, and a loaded machine starts it late.
  auto eventually = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
  };
  for (const char* s : {"in", "out", "busy"})
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(rec(s) + ".ready"); })) << s;
  ::unsetenv("QUORRIN_THEME_NUDGE");
  ASSERT_TRUE(tmux_theme_nudge(local, true));
  EXPECT_TRUE(eventually([&] { return fs::read_file(rec("in")).value_or("").size() >= 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fs::read_file(rec("in")).value_or(""), "\x1b[99;99~");
  EXPECT_EQ(fs::read_file(rec("out")).value_or(""), "");
  EXPECT_EQ(fs::read_file(rec("busy")).value_or(""), "");
  auto env = run_to_completion(transport::transport_tmux_command(local, {"-L", "quorrin", "show-environment", "-g", "QUORRIN_THEME"}));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, "QUORRIN_THEME=dark\n");
  // Switched off, nothing is sent.
  ::setenv("QUORRIN_THEME_NUDGE", "FALSE", 1);
  ASSERT_TRUE(tmux_theme_nudge(local, false));
  ::unsetenv("QUORRIN_THEME_NUDGE");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fs::read_file(rec("in")).value_or(""), "\x1b[99;99~");
}

}  // namespace
}  // namespace quorrin::tmux

namespace quorrin::tmux {
namespace {

// Rename, state marks, pane pids and the listing on one transport: the agent's
// session beside its shell's (whose name extends it), words with blanks,
// quotes, "$", ";" and "#{…}", and ";" alone chaining two commands.
void session_family_on(ServerWorld& w, const transport::HostTransport& t) {
  SCOPED_TRACE(std::string(transport::transport_label(t)));
  const std::string agent = "quorrin-p-a", shell = "quorrin-p-a-shell";
  ASSERT_TRUE(w.make(t, shell));
  ASSERT_TRUE(w.make(t, agent));
  auto set = [&](const std::string& s, const std::string& opt, const std::string& v) {
    return tmux_run_checked(t, {"-L", "quorrin", "set-option", "-w", "-t", exact_window(s), opt, v}, "set");
  };
  ASSERT_TRUE(set(agent, "@quorrin_claude_state", "busy"));
  ASSERT_TRUE(set(agent, "@quorrin_claude_bg_running", "0"));
  ASSERT_TRUE(set(shell, "@quorrin_claude_state", "done"));
  ASSERT_TRUE(set(shell, "@quorrin_claude_session_id", "sid-7"));
  const std::string odd = "v a'l\"$HOME;`id` #{pane_id}\\";
  ASSERT_TRUE(set(shell, "@odd", odd));
  auto raw = run_to_completion(transport::transport_tmux_command(
      t, {"-L", "quorrin", "show-options", "-wv", "-t", exact_window(shell), "@odd"}));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->out, odd + "\n");

  // A bg_running value of "0" is running for the state read, not for the listing.
  EXPECT_EQ(tmux_show_claude_state(t, agent), (ClaudeWindowState{"busy", true}));
  EXPECT_EQ(tmux_show_claude_state(t, shell), (ClaudeWindowState{"done", false}));
  auto rows = tmux_list_windows(t);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  auto row_of = [&](const std::string& s) -> const TmuxWindowRow* {
    for (const auto& r : *rows)
      if (r.session == s) return &r;
    return nullptr;
  };
  ASSERT_TRUE(row_of(agent) && row_of(shell));
  EXPECT_EQ(row_of(agent)->claude_state, "busy");
  EXPECT_FALSE(row_of(agent)->bg_running);
  EXPECT_TRUE(row_of(agent)->activity.has_value());
  EXPECT_EQ(row_of(shell)->claude_session_id, "sid-7");
  auto bounded = tmux_list_windows_bounded(t, std::chrono::seconds(5));
  ASSERT_TRUE(bounded) << bounded.error();
  EXPECT_EQ(bounded->rows, *rows);
  EXPECT_FALSE(bounded->mux_failure);

  auto agent_pids = tmux_list_pane_pids(t, agent), shell_pids = tmux_list_pane_pids(t, shell);
  ASSERT_EQ(agent_pids.size(), 1u);
  ASSERT_EQ(shell_pids.size(), 1u);
  EXPECT_NE(agent_pids, shell_pids);
  EXPECT_EQ(::kill(static_cast<pid_t>(agent_pids[0]), 0), 0);

  // ";" alone separates the two clears in one invocation.
  ASSERT_TRUE(clear_session_state(t, shell));
  EXPECT_EQ(tmux_show_claude_state(t, shell), (ClaudeWindowState{"", false}));
  EXPECT_EQ(tmux_show_claude_state(t, agent).value().state, "busy");

  // tmux itself escapes a "$" in a session name; the option value above carries one.
  const std::string renamed = "quorrin-p-a b'c\"d;x`id` &|";
  EXPECT_EQ(tmux_rename_session(t, agent, renamed), SessionOpOutcome::Done);
  EXPECT_EQ(tmux_has_session(t, renamed), true);
  EXPECT_EQ(tmux_has_session(t, agent), false);
  EXPECT_EQ(tmux_has_session(t, shell), true);
  // The agent's name is gone: none of its verbs reaches the shell's session.
  EXPECT_TRUE(tmux_list_pane_pids(t, agent).empty());
  EXPECT_EQ(tmux_show_claude_state(t, agent), (ClaudeWindowState{}));
  EXPECT_EQ(tmux_rename_session(t, agent, "quorrin-x"), SessionOpOutcome::Absent);
  EXPECT_EQ(tmux_show_claude_state(t, renamed).value().state, "busy");
  EXPECT_EQ(tmux_list_pane_pids(t, renamed), agent_pids);
  rows = tmux_list_windows(t);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(row_of(shell)->claude_session_id, "sid-7");
}

TEST(ServerVerbsE2e, SessionFamilyOnEveryTransport) {
  ServerWorld w;
  test_support::LogCapture logs;
  session_family_on(w, transport::Local{});
  session_family_on(w, transport::transport_this_pc_wsl());
  EXPECT_EQ(logs.matching("DEBUG rename_session(quorrin-p-a) found no such session").size(), 2u);

  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  std::filesystem::create_directories(sshd.tmux_dir());
  sshd.write_client_config(w.wsl.home(), {"live"});
  auto control = transport::transport_ssh_control_dir("live");
  ASSERT_TRUE(control) << control.error();
  transport::HostTransport ssh = transport::Ssh{"live", *control};
  session_family_on(w, ssh);

  // A hanging host: the bounded listing gives up on time; a gone one is 255.
  sshd.pause_all();
  auto t0 = std::chrono::steady_clock::now();
  auto hung = tmux_list_windows_bounded(ssh, std::chrono::milliseconds(1500));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "tmux list-windows timed out or failed to start");
  sshd.resume_all();
  sshd.kill_all();
  auto gone = tmux_list_windows_bounded(ssh, std::chrono::seconds(10));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "ssh transport failure reaching host (exit 255)");
  EXPECT_EQ(tmux_rename_session(ssh, "quorrin-p-r", "quorrin-p-s"), SessionOpOutcome::TransportFailure);
  EXPECT_EQ(logs.matching("WARN rename_session(quorrin-p-r -> quorrin-p-s) transport failure (ssh 255) — session NOT renamed").size(), 1u);
  EXPECT_TRUE(tmux_list_pane_pids(ssh, "quorrin-p-r").empty());
  EXPECT_EQ(tmux_kill_session(ssh, "quorrin-p-r"), SessionOpOutcome::TransportFailure);
  EXPECT_TRUE(clear_session_state(ssh, "quorrin-p-r"));
  EXPECT_EQ(tmux_probe_session(run_to_completion, ssh, "quorrin-p-r"), SessionProbe::Unreachable);
  EXPECT_EQ(tmux_has_session(ssh, "quorrin-p-r"), false);
  EXPECT_EQ(tmux_show_claude_state(ssh, "quorrin-p-r"), (ClaudeWindowState{}));
  EXPECT_EQ(logs.matching("WARN kill_session(quorrin-p-r) transport failure (ssh 255) — session NOT confirmed gone").size(), 1u);
  EXPECT_EQ(logs.matching("WARN clear_session_state(quorrin-p-r) transport failure (ssh 255) — state NOT confirmed cleared").size(), 1u);
}

}  // namespace
}  // namespace quorrin::tmux

#include "plugin/tmux/process_table.h"

namespace quorrin::tmux {
namespace {

// The real ps below real tmux panes: a "claude" two generations below the
// pane's shell is found, one four generations down is not, on this machine
// and in this PC's distribution.
TEST(ServerVerbsE2e, TheProcessTableFindsTheClaudeBelowAPane) {
  ServerWorld w;
  const auto claude = w.local.path() / "bin" / "claude";
  std::filesystem::create_directories(claude.parent_path());
  std::filesystem::create_symlink("/bin/sleep", claude);
  const std::string c = transport::transport_shell_quote(claude.string());
  for (const transport::HostTransport& t : {transport::HostTransport{transport::Local{}}, transport::transport_this_pc_wsl()}) {
    SCOPED_TRACE(std::string(transport::transport_label(t)));
    ASSERT_TRUE(tmux_new_session(run_to_completion, t,
                                 {w.conf.string(), "quorrin-p-near", "/tmp", "/bin/sh", "sh -c '" + c + " 60; :'; :", 80, 24}));
    ASSERT_TRUE(tmux_new_session(
        run_to_completion, t,
        {w.conf.string(), "quorrin-p-far", "/tmp", "/bin/sh", "sh -c \"sh -c 'sh -c \\\"" + c + " 60; :\\\"; :'; :\"; :", 80, 24}));
    auto near = tmux_list_pane_pids(t, "quorrin-p-near"), far = tmux_list_pane_pids(t, "quorrin-p-far");
    ASSERT_EQ(near.size(), 1u);
    ASSERT_EQ(far.size(), 1u);
    std::expected<ClaudeChild, std::string> found, not_found;
    for (int i = 0; i < 100; ++i) {  // the panes' children start a moment later
      found = tmux_process_table(t, near[0]);
      if (found && std::holds_alternative<ClaudeSingle>(*found)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(std::holds_alternative<ClaudeSingle>(*found));
    uint32_t pid = std::get<ClaudeSingle>(*found).pid;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    comm >> name;
    EXPECT_EQ(name, "claude");
    // The far one is there, only too deep.
    auto far_claude = [&] {
      for (pid_t d : test_support::descendants_of(static_cast<pid_t>(far[0]))) {
        std::ifstream f("/proc/" + std::to_string(d) + "/comm");
        std::string n;
        f >> n;
        if (n == "claude") return true;
      }
      return false;
    };
    for (int i = 0; i < 100 && !far_claude(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(far_claude());
    not_found = tmux_process_table(t, far[0]);
    ASSERT_TRUE(not_found) << not_found.error();
    EXPECT_EQ(*not_found, ClaudeChild{ClaudeNoneFound{}});
    (void)tmux_kill_session(t, "quorrin-p-near");
    (void)tmux_kill_session(t, "quorrin-p-far");
  }
}

}  // namespace
}  // namespace quorrin::tmux
