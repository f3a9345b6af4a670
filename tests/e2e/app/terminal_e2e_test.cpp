// Terminal agents through the real quorrin: a terminal agent of the
// document is attached from the page's IPC; its harness runs in a tmux
// session of this PC's distribution (the wsl.exe stand-in) with two shell
// panes beside it; typed input reaches it through write_to_pty and its
// output comes back as pty:data events on the page's event socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/tree_files.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

// A stand-in for the harness in the agent's left pane: it shows what it was
// started with and answers each line typed into it.
constexpr std::string_view kFakeClaude = R"(#!/bin/sh
printf 'fake-claude ready agent=%s port=%s project=%s lang=%s term=%s\n' "$QUORRIN_AGENT_ID" "$QUORRIN_PORT_BASE" "$QUORRIN_PROJECT_ID" "$LANG" "$TERM"
printf 'args:'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'
stty -echo
while IFS= read -r line; do
  printf 'you said: %s\n' "$line"
  [ "$line" = quit ] && exit 3
done
)";

struct Sandbox : test_support::AppSandbox {
  std::filesystem::path project() const { return root / "src/alpha"; }
  std::filesystem::path owners() const { return data() / "quorrin/runtime/owners"; }
  Sandbox() : AppSandbox("quorrin-term") {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(distro() / "usr/local/bin");
    std::filesystem::create_directories(tmux_dir());
    auto claude = distro() / "usr/local/bin/claude";
    std::ofstream(claude) << kFakeClaude;
    std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(doc().parent_path());
    bj::object agent{{"id", "a1"}, {"kind", "claude"}, {"label", "Main"}, {"createdAt", 1}, {"uiMode", "terminal"},
                     {"model", "sonnet"}, {"effort", "high"}};
    bj::object project_rec{{"id", "p1"}, {"name", "Alpha"}, {"path", project().string()},
                           {"agents", bj::array{agent}}, {"createdAt", 1}};
    std::ofstream(doc()) << bj::serialize(bj::object{{"schemaVersion", 1}, {"projects", bj::array{project_rec}}});
  }
  // tmux in the distribution, as the app reaches it.
  std::string tmux(std::vector<std::string> words) const {
    std::vector<std::string> args{"-d", "Quorrin", "-e", "tmux", "-L", "quorrin"};
    args.insert(args.end(), words.begin(), words.end());
    Command c{std::string(STANDINS_DIR) + "/wsl.exe", args};
    c.env = {{"QUORRIN_WSL_STANDIN_ROOT", wsl().string()}};
    return output_of(c);
  }
};

Child start(const Sandbox& s, test_support::AppEnv extra = {}) {
  test_support::AppStart a = s.start_of(QUORRIN_BIN);
  a.env = s.standin_env(STANDINS_DIR);
  a.env.insert(a.env.end(), {{"QUORRIN_TEST_ENGINE_ATTACH", "1"}});
  for (auto& e : extra) a.env.push_back(std::move(e));
  auto child = test_support::app_start(a);
  EXPECT_TRUE(child);
  return std::move(*child);
}

// The environment that attaches the app to this PC's engine `e`.
test_support::AppEnv engine_env(const test_support::AppEngine& e) {
  test_support::AppEnv env;
  for (auto& kv : e.app_env()) env.push_back(kv);
  return env;
}

// Reads page events, keeping the pty text of one agent and its exit.
struct PtyStream {
  test_support::WsClient& ws;
  std::string agent;
  std::string text{};
  std::optional<bj::value> exit{};
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      auto ev = page_event_read(ws, 100ms);
      if (!ev) continue;
      bj::value& v = *ev;
      auto name = v.at("event").as_string();
      if (name == "pty:data:" + agent) text += std::string(v.at("payload").at("chunk").as_string());
      if (name == "pty:exit:" + agent) exit = v.at("payload").at("code");
    }
    return pred();
  }
  bool saw(std::string_view needle, std::chrono::milliseconds limit = 15s) {
    return until([&] { return text.find(needle) != std::string::npos; }, limit);
  }
};

bool log_has(const Sandbox& s, std::string_view needle) {
  return fs::read_file(s.log()).value_or("").find(needle) != std::string::npos;
}

// The hook settings file and the script its commands run, as Claude Code
// finds them.
void expect_hooks_installed(const std::filesystem::path& settings) {
  auto text = fs::read_file(settings);
  ASSERT_TRUE(text) << settings;
  auto doc = bj::parse(*text);
  std::string cmd(doc.at("hooks").at("Stop").at(0).at("hooks").at(0).at("command").as_string());
  auto script = settings.parent_path() / "quorrin-claude-hooks.sh";
  EXPECT_EQ(cmd, "bash '" + script.string() + "' done");
  EXPECT_TRUE(fs::read_file(script).value_or("").starts_with("#!/usr/bin/env bash\n")) << script;
  struct stat st{};
  EXPECT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << script;
}

bool claude_trusts(const std::filesystem::path& home, const std::filesystem::path& folder) {
  boost::system::error_code ec;
  auto doc = bj::parse(fs::read_file(home / ".claude.json").value_or("{}"), ec);
  if (ec || !doc.is_object()) return false;
  const auto* projects = doc.as_object().if_contains("projects");
  if (!projects || !projects->is_object()) return false;
  const auto* entry = projects->as_object().if_contains(folder.string());
  return entry && entry->is_object() && entry->as_object().if_contains("hasTrustDialogAccepted") &&
         *entry->as_object().if_contains("hasTrustDialogAccepted") == bj::value(true);
}

TEST(QuorrinTerminal, AttachTypeResizeReattachAndTheHarnessEnding) {
  Sandbox s;
  Child app = start(s);
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  PtyStream pty{*ws, "a1"};
  EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "x"}}),
            (std::pair<std::string, std::string>{"error", R"("agent not attached")"}));
  // The page's theme: Claude Code's theme file, and the terminal the attach
  // makes starts in it.
  EXPECT_EQ(agents_call(p, "claude_set_theme", {{"theme", "dark"}}), (std::pair<std::string, std::string>{"ok", "null"}));
  EXPECT_NE(fs::read_file(s.root / "home/.claude/themes/quorrin.json").value_or("").find("\"dark-daltonized\""),
            std::string::npos);
  EXPECT_EQ(agents_call(p, "subscribe_pty", {{"agentId", "a1"}}).first, "ok");
  auto attach = agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}});
  ASSERT_EQ(attach, (std::pair<std::string, std::string>{"ok", "null"})) << fs::read_file(s.log()).value_or("");
  ASSERT_TRUE(pty.saw("fake-claude ready agent=a1")) << pty.text;
  EXPECT_EQ(s.tmux({"show-options", "-gv", "pane-border-style"}), "fg=#252525\n");
  EXPECT_EQ(s.tmux({"show-environment", "-t", "=quorrin-p1-a1", "QUORRIN_THEME"}), "QUORRIN_THEME=dark\n");
  {
    // A folder that is no repository: the launch is stored as in place.
    auto rec = bj::parse(fs::read_file(s.doc()).value_or("{}")).at("projects").at(0).at("agents").at(0);
    EXPECT_EQ(rec.at("inPlace"), bj::value(true)) << bj::serialize(rec);
    EXPECT_EQ(rec.at("portSlot"), bj::value(0)) << bj::serialize(rec);
    EXPECT_TRUE(rec.at("clonePath").is_null()) << bj::serialize(rec);
  }
  // The harness pane as tmux holds it (wrapped lines joined).
  auto harness_pane = [&] { return s.tmux({"capture-pane", "-p", "-J", "-t", "=quorrin-p1-a1:^.{top-left}"}); };
  EXPECT_NE(harness_pane().find("fake-claude ready agent=a1 port=5000 project=p1 lang=C.UTF-8 term=xterm-256color"),
            std::string::npos)
      << harness_pane();
  // The hooks where the distribution's harness reads them, handed over
  // with --settings; the folder it works in is trusted in its ~/.claude.json.
  const auto distro_home = s.distro() / "home/quorrin";
  const auto hook_settings = distro_home / ".quorrin/support/quorrin-hooks-settings.json";
  EXPECT_NE(harness_pane().find("args: [--permission-mode] [auto] [--model] [sonnet] [--effort] [high] [--settings] [" +
                                hook_settings.string() + "] [--append-system-prompt] []"),
            std::string::npos)
      << harness_pane();
  expect_hooks_installed(hook_settings);
  EXPECT_TRUE(claude_trusts(distro_home, s.project())) << fs::read_file(distro_home / ".claude.json").value_or("");

  // Three panes, no title lines: the harness at the left (selected), two
  // shells stacked on the right.
  auto panes = s.tmux({"list-panes", "-t", "=quorrin-p1-a1:", "-F",
                       "#{pane_left} #{pane_top} #{pane_active} [#{@quorrin_label}] #{pane_current_command}"});
  std::vector<std::string> rows;
  for (size_t a = 0, b; (b = panes.find('\n', a)) != std::string::npos; a = b + 1) rows.push_back(panes.substr(a, b - a));
  ASSERT_EQ(rows.size(), 3u) << panes;
  EXPECT_TRUE(rows[0].starts_with("0 0 1 [] ")) << panes;
  EXPECT_NE(rows[1].find(" 0 0 [] "), std::string::npos) << panes;
  EXPECT_NE(rows[2].find(" 0 [] "), std::string::npos) << panes;
  EXPECT_EQ(s.tmux({"show-options", "-w", "-t", "=quorrin-p1-a1:"}).find("pane-border-status"), std::string::npos);
  EXPECT_NE(s.tmux({"show-environment", "-t", "=quorrin-p1-a1", "QUORRIN_AGENT_ID"}).find("QUORRIN_AGENT_ID=a1"),
            std::string::npos);

  // Typed input reaches the harness; UTF-8 comes back whole.
  EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "hello w\xC3\xB6rld \xE2\x82\xAC\r"}}).first, "ok");
  EXPECT_TRUE(pty.saw("you said: hello w\xC3\xB6rld \xE2\x82\xAC")) << pty.text;
  EXPECT_NE(harness_pane().find("you said: hello w\xC3\xB6rld \xE2\x82\xAC"), std::string::npos);

  // A resize remembers the split the agent's own server shows, and keeps it.
  EXPECT_EQ(agents_call(p, "resize_pty", {{"agentId", "a1"}, {"rows", 40}, {"cols", 200}}).first, "ok");
  ASSERT_TRUE(wait_for([&] { return s.tmux({"display", "-p", "-t", "=quorrin-p1-a1:", "#{window_width}"}) == "200\n"; }, 5s));
  // The pane is resized before the command answers.
  std::string left = s.tmux({"display", "-p", "-t", "=quorrin-p1-a1:^.{top-left}", "#{pane_width}"});
  EXPECT_TRUE(!left.empty() && std::abs(std::stoi(left) - 130) <= 3) << left;

  // A second attach reattaches: no new session, no spawn line; its size
  // reaches the window and the remembered split is put back at that width.
  EXPECT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 41}, {"cols", 160}}).first, "ok");
  EXPECT_TRUE(wait_for([&] { return log_has(s, "[vuvudazid] INFO agent_attach reattach agent=a1 rows=41 cols=160"); }, 5s));
  EXPECT_TRUE(wait_for([&] { return s.tmux({"display", "-p", "-t", "=quorrin-p1-a1:", "#{window_width}x#{window_height}"}) == "160x41\n"; }, 5s))
      << s.tmux({"display", "-p", "-t", "=quorrin-p1-a1:", "#{window_width}x#{window_height}"});
  EXPECT_TRUE(wait_for([&] {
    left = s.tmux({"display", "-p", "-t", "=quorrin-p1-a1:^.{top-left}", "#{pane_width}"});
    return !left.empty() && std::abs(std::stoi(left) - 104) <= 3;
  }, 5s)) << left;
  EXPECT_EQ(fs::read_file(s.log()).value_or("").find("fresh=1"), fs::read_file(s.log()).value_or("").rfind("fresh=1"));
  EXPECT_EQ(agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}), (std::pair<std::string, std::string>{"ok", "true"}));

  // The harness ends: its session goes, the client ends, the page hears the
  // exit with the harness's own code (the tmux client's is 0 whatever the
  // harness ended with).
  EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "quit\r"}}).first, "ok");
  ASSERT_TRUE(pty.until([&] { return pty.exit.has_value(); })) << pty.text;
  EXPECT_EQ(*pty.exit, bj::value(3)) << bj::serialize(*pty.exit);
  EXPECT_EQ(s.tmux({"has-session", "-t", "=quorrin-p1-a1"}), "");
  EXPECT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "x"}}),
            (std::pair<std::string, std::string>{"error", R"("pty input closed")"}));
  EXPECT_TRUE(log_has(s, "[vuvudazid] INFO pty.spawn transport=wsl session=quorrin-p1-a1 fresh=1"));
  EXPECT_TRUE(log_has(s, "[vuvudazid] INFO spawn_timeline stage=session_up agent=a1 dur_ms=0"));
  EXPECT_TRUE(log_has(s, "[vuvudazid] INFO spawn_timeline agent=a1 remote=false first_launch=true create_to_attach_ms=- clone_wait_ms="));
  // The total runs from the session's start (no attach mark here): a number, never "-".
  EXPECT_TRUE(log_has(s, " remote_io_ms=- transport=wsl plan=- plan_ms=-"));
  EXPECT_FALSE(log_has(s, " total_ms=- "));

  // The next open writes the support files again (each through a new
  // file) and builds the session again.
  const auto support = distro_home / ".quorrin/support";
  auto inode = [](const std::filesystem::path& f) {
    struct stat st{};
    return ::stat(f.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto conf_ino = inode(support / "tmux.conf");
  auto settings_ino = inode(hook_settings);
  ASSERT_NE(conf_ino, ino_t{0});
  auto open_again = [&] {
    pty.text.clear();
    pty.exit.reset();
    auto again = agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}});
    ASSERT_EQ(again, (std::pair<std::string, std::string>{"ok", "null"})) << fs::read_file(s.log()).value_or("");
    ASSERT_TRUE(pty.saw("fake-claude ready agent=a1")) << pty.text;
    EXPECT_EQ(s.tmux({"show-environment", "-t", "=quorrin-p1-a1", "QUORRIN_THEME"}), "QUORRIN_THEME=dark\n");
    EXPECT_EQ(s.tmux({"list-panes", "-t", "=quorrin-p1-a1:", "-F", "#{pane_id}"}).size(), 3u * 3u);
  };
  open_again();
  EXPECT_NE(inode(support / "tmux.conf"), conf_ino);
  EXPECT_NE(inode(hook_settings), settings_ino);
  // The app's client let go of the session (as when the app ends): the
  // next open attaches to the session as it stands.
  (void)s.tmux({"detach-client", "-s", "=quorrin-p1-a1"});
  ASSERT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  open_again();
  EXPECT_TRUE(log_has(s, "session quorrin-p1-a1 already exists — attaching without layout build"));
  auto quit = [&] {
    EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "quit\r"}}).first, "ok");
    ASSERT_TRUE(pty.until([&] { return pty.exit.has_value(); })) << pty.text;
    EXPECT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  };
  quit();
  // Files gone since are there again for the session's build.
  std::filesystem::remove(support / "tmux.conf");
  std::filesystem::remove(support / "quorrin-claude-hooks.sh");
  open_again();
  EXPECT_NE(inode(support / "tmux.conf"), ino_t{0});
  expect_hooks_installed(hook_settings);
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// A conversation continued in the terminal goes on in the thread's own
// permission mode: the one its record holds, and one chosen in this run
// (bypass, which only lasts the run).
TEST(QuorrinTerminal, TheTerminalStartsInTheThreadsPermissionMode) {
  Sandbox s;
  {
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    doc.at("projects").at(0).at("agents").at(0).as_object()["permissionMode"] = "acceptEdits";
    std::ofstream(s.doc()) << bj::serialize(doc);
  }
  Child app = start(s);
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  PtyStream pty{*ws, "a1"};
  EXPECT_EQ(agents_call(p, "subscribe_pty", {{"agentId", "a1"}}).first, "ok");
  // A launch in Bypass hands its settings inline, past the pane's height:
  // the pane is read with its history.
  auto harness_pane = [&] { return s.tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "=quorrin-p1-a1:^.{top-left}"}); };
  auto open = [&](std::string_view mode) {
    pty.text.clear();
    pty.exit.reset();
    ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}),
              (std::pair<std::string, std::string>{"ok", "null"}))
        << fs::read_file(s.log()).value_or("");
    EXPECT_TRUE(wait_for([&] {
      const std::string pane = harness_pane();
      return pane.find("fake-claude ready agent=a1") != std::string::npos &&
             pane.find("args: [--permission-mode] [" + std::string(mode) + "] ") != std::string::npos;
    }, 5s)) << harness_pane();
    // Only a launch in Bypass skips Claude Code's question about that mode.
    EXPECT_EQ(harness_pane().find("skipDangerousModePermissionPrompt") != std::string::npos, mode == "bypassPermissions")
        << harness_pane();
    EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "quit\r"}}).first, "ok");
    ASSERT_TRUE(pty.until([&] { return pty.exit.has_value(); })) << pty.text;
    EXPECT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  };
  open("acceptEdits");
  auto set = agents_call(p, "gui_set_permission_mode", {{"projectId", "p1"}, {"agentId", "a1"}, {"mode", "bypassPermissions"}});
  ASSERT_EQ(set.first, "ok") << set.second << fs::read_file(s.log()).value_or("");
  open("bypassPermissions");
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// The project folder as a repository with one commit.
void commit_project(const Sandbox& s) {
  test_support::tree_write(s.project() / "README", "alpha\n");
  test_support::tree_git(s.project(), {"init", "-q", "-b", "main"});
  test_support::tree_git(s.project(), {"add", "."});
  test_support::tree_git(s.project(), {"commit", "-q", "-m", "first"});
}

// An agent of a repository works in its clone in the distribution: every
// open writes the support files with the clone's setup (each through a new
// file), so one gone since is there again before the session is built.
TEST(QuorrinTerminal, ARepositoryAgentsCloneHasItsSupportFilesWrittenAtEveryOpen) {
  Sandbox s;
  commit_project(s);
  Child app = start(s);
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  PtyStream pty{*ws, "a1"};
  ASSERT_EQ(agents_call(p, "subscribe_pty", {{"agentId", "a1"}}).first, "ok");
  const auto support = s.distro() / "home/quorrin/.quorrin/support";
  const auto settings = support / "quorrin-hooks-settings.json";
  auto inode = [](const std::filesystem::path& f) {
    struct stat st{};
    return ::stat(f.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto open_then_quit = [&] {
    pty.text.clear();
    pty.exit.reset();
    auto attach = agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}});
    ASSERT_EQ(attach, (std::pair<std::string, std::string>{"ok", "null"})) << fs::read_file(s.log()).value_or("");
    ASSERT_TRUE(pty.saw("fake-claude ready agent=a1")) << pty.text;
    // The harness pane as tmux holds it (wrapped lines joined).
    const auto pane = s.tmux({"capture-pane", "-p", "-J", "-t", "=quorrin-p1-a1:^.{top-left}"});
    EXPECT_NE(pane.find("[--settings] [" + settings.string() + "]"), std::string::npos) << pane;
    EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "quit\r"}}).first, "ok");
    ASSERT_TRUE(pty.until([&] { return pty.exit.has_value(); })) << pty.text;
    EXPECT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  };
  open_then_quit();
  EXPECT_TRUE(log_has(s, "this_pc.prepare agent=a1 cwd=clone transport=wsl")) << fs::read_file(s.log()).value_or("");
  EXPECT_FALSE(log_has(s, " support="));
  expect_hooks_installed(settings);
  const auto conf_ino = inode(support / "tmux.conf");
  const auto settings_ino = inode(settings);
  ASSERT_NE(conf_ino, ino_t{0});
  open_then_quit();
  EXPECT_NE(inode(support / "tmux.conf"), conf_ino);
  EXPECT_NE(inode(settings), settings_ino);
  std::filesystem::remove(support / "quorrin-claude-hooks.sh");
  open_then_quit();
  expect_hooks_installed(settings);
  EXPECT_FALSE(log_has(s, " support="));
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// A repository agent's open after its app client let go: every open runs
// the seed batch and attaches to the same harness while its session lives;
// a file changed in the project folder reaches the base; a session that
// ended is built again.
TEST(QuorrinTerminal, EveryOpenOfARepositoryAgentRunsItsSeedBatchAndAttachesToItsLiveSession) {
  Sandbox s;
  commit_project(s);
  Child app = start(s);
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  PtyStream pty{*ws, "a1"};
  ASSERT_EQ(agents_call(p, "subscribe_pty", {{"agentId", "a1"}}).first, "ok");
  auto count = [&](std::string_view needle) {
    const auto text = fs::read_file(s.log()).value_or("");
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  auto harness_pid = [&] { return s.tmux({"list-panes", "-t", "=quorrin-p1-a1:^.{top-left}", "-F", "#{pane_pid}"}); };
  auto open = [&] {
    pty.text.clear();
    pty.exit.reset();
    auto attach = agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}});
    ASSERT_EQ(attach, (std::pair<std::string, std::string>{"ok", "null"})) << fs::read_file(s.log()).value_or("");
  };
  auto let_go = [&] {
    (void)s.tmux({"detach-client", "-s", "=quorrin-p1-a1"});
    ASSERT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  };
  auto typed = [&](const std::string& word) {
    EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", word + "\r"}}).first, "ok");
    EXPECT_TRUE(pty.saw("you said: " + word)) << pty.text;
  };
  open();
  ASSERT_TRUE(pty.saw("fake-claude ready agent=a1")) << pty.text;
  const auto pid = harness_pid();
  ASSERT_FALSE(pid.empty());
  // The setup script's summary line: one per batch run.
  const std::string batch = "remote_seed.batch clone=.quorrin/clones/p1/a1 claim=";
  EXPECT_EQ(count(batch), 1u);
  for (const char* word : {"second", "still here"}) {
    let_go();
    open();
    typed(word);
  }
  EXPECT_EQ(harness_pid(), pid);
  EXPECT_EQ(count(batch), 3u) << fs::read_file(s.log()).value_or("");
  // The theme and the refresh still follow the attach.
  EXPECT_TRUE(s.tmux({"show-environment", "-t", "=quorrin-p1-a1", "QUORRIN_THEME"}).starts_with("QUORRIN_THEME="));
  // A file changed in the project folder: the batch runs, the base has it.
  test_support::tree_write(s.project() / "NOTES", "beta\n");
  let_go();
  open();
  typed("after the change");
  EXPECT_EQ(harness_pid(), pid);
  EXPECT_EQ(count(batch), 4u);
  EXPECT_EQ(fs::read_file(s.distro() / "home/quorrin/.quorrin/base/p1/NOTES").value_or(""), "beta\n");
  // The harness ended and its session with it: the open builds the
  // session again.
  typed("quit");
  ASSERT_TRUE(pty.until([&] { return pty.exit.has_value(); })) << pty.text;
  ASSERT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  open();
  ASSERT_TRUE(pty.saw("fake-claude ready agent=a1")) << pty.text;
  EXPECT_EQ(count(batch), 5u);
  EXPECT_NE(harness_pid(), pid);
  EXPECT_EQ(s.tmux({"list-panes", "-t", "=quorrin-p1-a1:", "-F", "#{pane_id}"}).size(), 3u * 3u);
  typed("new harness");
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// A terminal agent on an SSH host (the loopback sshd, reached by the ssh of
// this PC's distribution): the page's attach builds its session on the
// host's server with the host's harness, typing reaches it over ssh and its
// answer comes back as the page's events; the agent's port block is
// forwarded through the host's master.
TEST(QuorrinTerminal, AHostAgentAttachesOverSshAndAnswersTypedInput) {
  Sandbox s;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  auto home = s.distro() / "home" / "quorrin";
  std::filesystem::create_directories(home);
  // The distribution's ssh reads its user's own configuration.
  {
    std::ofstream w(s.distro() / "usr/local/bin/ssh");
    w << "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n";
  }
  std::filesystem::permissions(s.distro() / "usr/local/bin/ssh", std::filesystem::perms::owner_all);
  sshd.write_client_config(home, {"box"});
  auto host_claude = s.root / "hostbin/claude";
  std::filesystem::create_directories(host_claude.parent_path());
  std::ofstream(host_claude) << kFakeClaude;
  std::filesystem::permissions(host_claude, std::filesystem::perms::owner_all);
  // Its clone on the host, where pasted pictures land.
  // The clone a host agent gets: below the host's root, by project and agent.
  const auto host_clone = s.root / "hostbase/clones/p1/a2";
  std::filesystem::create_directories(host_clone / ".git");
  bj::object agent{{"id", "a2"}, {"kind", "claude"}, {"label", "Remote"}, {"createdAt", 2}, {"uiMode", "terminal"},
                   {"model", "sonnet"}, {"hostId", "h1"}, {"clonePath", host_clone.string()}};
  bj::object project_rec{{"id", "p1"}, {"name", "Alpha"}, {"path", s.project().string()},
                         {"agents", bj::array{agent}}, {"createdAt", 1}};
  bj::object host{{"id", "h1"}, {"alias", "box"}, {"label", "Box"}, {"createdAt", 1}, {"remoteBaseRoot", (s.root / "hostbase").string()},
                  {"remoteClaudePath", host_claude.string()}};
  std::ofstream(s.doc()) << bj::serialize(
      bj::object{{"schemaVersion", 1}, {"projects", bj::array{project_rec}}, {"hosts", bj::array{host}}});
  auto host_tmux = [&](std::vector<std::string> words) {
    std::vector<std::string> argv{"tmux", "-L", "quorrin"};
    argv.insert(argv.end(), words.begin(), words.end());
    return test_support::run_program(argv, {{"TMUX_TMPDIR", sshd.tmux_dir().string()}}).out;
  };
  struct Down {
    std::function<void()> f;
    ~Down() { f(); }
  } down{[&] { test_support::tmux_server_end(sshd.tmux_dir()); }};

  Child app = start(s);
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  PtyStream pty{*ws, "a2"};
  EXPECT_EQ(agents_call(p, "subscribe_pty", {{"agentId", "a2"}}).first, "ok");
  auto attach = agents_call(p, "agent_attach", {{"agentId", "a2"}, {"rows", 30}, {"cols", 120}});
  ASSERT_EQ(attach, (std::pair<std::string, std::string>{"ok", "null"})) << fs::read_file(s.log()).value_or("");
  ASSERT_TRUE(pty.saw("fake-claude ready agent=a2 port=5000 project=p1")) << pty.text;
  EXPECT_EQ(host_tmux({"list-panes", "-t", "=quorrin-p1-a2:", "-F", "#{pane_index}"}), "0\n1\n2\n");
  EXPECT_EQ(s.tmux({"has-session", "-t", "=quorrin-p1-a2"}), "") << "not on this PC's server";
  // The hooks in the host's support folder, handed to its harness.
  {
    const auto settings = s.root / "hostbase/support/quorrin-hooks-settings.json";
    expect_hooks_installed(settings);
    auto pane = host_tmux({"capture-pane", "-p", "-J", "-t", "=quorrin-p1-a2:0.0"});
    EXPECT_NE(pane.find("[--settings] [" + settings.string() + "]"), std::string::npos) << pane;
  }
  EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a2"}, {"data", "over ssh \xE2\x82\xAC\r"}}).first, "ok");
  EXPECT_TRUE(pty.saw("you said: over ssh \xE2\x82\xAC")) << pty.text;
  EXPECT_TRUE(log_has(s, "[vuvudazid] INFO pty.spawn transport=ssh via=wsl session=quorrin-p1-a2 fresh=1"));
  EXPECT_TRUE(log_has(s, "agent_port_forward_open")) << "opened, or failed on a busy port, but asked";
  EXPECT_TRUE(log_has(s, "[vuvudazid] INFO agent_attach.transport agent_id=a2 transport=ssh"));
  // A picture pasted for it lands in its clone on the host; the path the
  // page types in reaches the program in its terminal.
  const auto picture = s.root / "shot.png";
  std::ofstream(picture) << std::string("\x89PNG\r\n\x1a\n", 8) << "not decoded here";
  auto pasted = agents_call(p, "upload_remote_paste_file", {{"agentId", "a2"}, {"localPath", picture.string()}});
  ASSERT_EQ(pasted.first, "ok") << pasted.second;
  const std::string remote = bj::parse(pasted.second).as_string().c_str();
  EXPECT_TRUE(remote.starts_with((host_clone / ".git/quorrin-pasted-images/").string())) << remote;
  EXPECT_TRUE(std::filesystem::exists(remote));
  EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a2"}, {"data", remote + "\r"}}).first, "ok");
  // The line is wider than the pane: read it joined from the host's pane.
  std::string shown;
  EXPECT_TRUE(wait_for([&] {
    shown = host_tmux({"capture-pane", "-p", "-J", "-t", "=quorrin-p1-a2:0.0"});
    return shown.find("you said: " + remote) != std::string::npos;
  }, 10s)) << shown;
  // Set to Bypass, its next launch on the host starts in Bypass with its
  // hooks and without Claude Code's own question about that mode.
  EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a2"}, {"data", "quit\r"}}).first, "ok");
  ASSERT_TRUE(pty.until([&] { return pty.exit.has_value(); })) << pty.text;
  auto set = agents_call(p, "gui_set_permission_mode", {{"projectId", "p1"}, {"agentId", "a2"}, {"mode", "bypassPermissions"}});
  ASSERT_EQ(set.first, "ok") << set.second;
  pty.text.clear();
  pty.exit.reset();
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a2"}, {"rows", 30}, {"cols", 120}}),
            (std::pair<std::string, std::string>{"ok", "null"}))
      << fs::read_file(s.log()).value_or("");
  const std::string script = (s.root / "hostbase/support/quorrin-claude-hooks.sh").string();
  EXPECT_TRUE(wait_for([&] {
    // The arguments run past the pane's height: read its history too.
    shown = host_tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "=quorrin-p1-a2:0.0"});
    return shown.find("[--permission-mode] [bypassPermissions]") != std::string::npos &&
           shown.find(R"("skipDangerousModePermissionPrompt":true)") != std::string::npos &&
           shown.find("bash '" + script + "' busy") != std::string::npos;
  }, 10s)) << shown;
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// A host agent's first launch through the real quorrin: the host's base is
// a clone of the project's origin, the project's ignored .env reaches it
// and the agent's clone, every step of the one setup script ends at 0 and
// the spare is built; the next agent claims that spare and takes its
// baseline from the spare's own digests, with no run to hash them.
TEST(QuorrinTerminal, AHostAgentsFirstLaunchSeedsItsCloneAndTheNextClaimsTheSpare) {
  Sandbox s;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  auto home = s.distro() / "home" / "quorrin";
  std::filesystem::create_directories(home);
  {
    std::ofstream w(s.distro() / "usr/local/bin/ssh");
    w << "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n";
  }
  std::filesystem::permissions(s.distro() / "usr/local/bin/ssh", std::filesystem::perms::owner_all);
  sshd.write_client_config(home, {"box"});
  auto host_claude = s.root / "hostbin/claude";
  std::filesystem::create_directories(host_claude.parent_path());
  std::ofstream(host_claude) << kFakeClaude;
  std::filesystem::permissions(host_claude, std::filesystem::perms::owner_all);
  // The host clones origin over ssh (this sshd again, as "gitbox"); git
  // there shares no master in this test (its own ControlPath comes first).
  const auto host_home = sshd_dir.path() / "home";
  sshd.write_client_config(host_home, {"gitbox"});
  std::ofstream(host_home / ".gitconfig") << "[core]\n\tsshCommand = ssh -F " << (host_home / ".ssh/config").string()
                                           << " -o ControlPath=none\n";
  const auto origin = s.root / "origin.git";
  const auto q = [](const std::filesystem::path& x) { return "'" + x.string() + "'"; };
  ASSERT_EQ(std::system(("git init -q --bare -b main " + q(origin) + " && cd " + q(s.project()) +
                         " && git init -q -b main && printf '.env\\n' > .gitignore && echo code > main.txt && git add -A && "
                         "git -c user.name=t -c user.email=t@t commit -q -m one && git push -q " + q(origin) +
                         " main 2>/dev/null && git remote add origin " + q("ssh://gitbox" + origin.string()) +
                         " && printf 'SECRET=1\\n' > .env")
                            .c_str()),
            0);
  auto agent = [](const char* id) {
    return bj::object{{"id", id}, {"kind", "claude"}, {"label", id}, {"createdAt", 2}, {"uiMode", "terminal"},
                      {"model", "sonnet"}, {"hostId", "h1"}};
  };
  const auto root = s.root / "hostbase";
  bj::object project_rec{{"id", "p1"}, {"name", "Alpha"}, {"path", s.project().string()},
                         {"agents", bj::array{agent("a1"), agent("a2")}}, {"createdAt", 1}};
  bj::object host{{"id", "h1"}, {"alias", "box"}, {"label", "Box"}, {"createdAt", 1}, {"remoteBaseRoot", root.string()},
                  {"remoteClaudePath", host_claude.string()}};
  std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(
      bj::object{{"schemaVersion", 1}, {"projects", bj::array{project_rec}}, {"hosts", bj::array{host}}});
  struct Down {
    std::function<void()> f;
    ~Down() { f(); }
  } down{[&] { test_support::tmux_server_end(sshd.tmux_dir()); }};
  auto log_text = [&] { return fs::read_file(s.log()).value_or(""); };

  Child app = start(s);
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  PtyStream pty{*ws, "a1"};
  EXPECT_EQ(agents_call(p, "subscribe_pty", {{"agentId", "a1"}}).first, "ok");
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok") << log_text();
  ASSERT_TRUE(pty.saw("fake-claude ready agent=a1")) << pty.text;
  const auto clones = root / "clones/p1";
  EXPECT_EQ(fs::read_file(root / "base/p1/.env").value_or(""), "SECRET=1\n");
  EXPECT_EQ(fs::read_file(clones / "a1/.env").value_or(""), "SECRET=1\n");
  EXPECT_EQ(fs::read_file(clones / "a1/main.txt").value_or(""), "code\n");
  EXPECT_TRUE(log_has(s, " claim=none trust=set alive=0 tail=baseline baseline=inband round_trips=1 dur_ms=")) << log_text();
  EXPECT_TRUE(log_has(s, "INFO remote_launch_prepared agent=a1 first_launch=true claim=none continue=false plan="));
  EXPECT_FALSE(log_has(s, "WARN remote_seed.batch step=")) << log_text();
  EXPECT_TRUE(claude_trusts(sshd_dir.path() / "home", clones / "a1"));
  // The spare, built on the host in the background, with the digests of its files.
  ASSERT_TRUE(wait_for([&] {
    return std::filesystem::exists(clones / ".spare/.git/quorrin-seed-stamp") &&
           std::filesystem::exists(clones / ".spare/.git/quorrin-baseline");
  }, 30s)) << log_text();
  PtyStream pty2{*ws, "a2"};
  EXPECT_EQ(agents_call(p, "subscribe_pty", {{"agentId", "a2"}}).first, "ok");
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a2"}, {"rows", 30}, {"cols", 120}}).first, "ok") << log_text();
  ASSERT_TRUE(pty2.saw("fake-claude ready agent=a2")) << pty2.text;
  EXPECT_TRUE(log_has(s, " claim=spare trust=set alive=0 tail=baseline baseline=sidecar round_trips=1 dur_ms=")) << log_text();
  EXPECT_TRUE(log_has(s, "INFO remote_launch_prepared agent=a2 first_launch=true claim=spare")) << log_text();
  EXPECT_EQ(fs::read_file(clones / "a2/.env").value_or(""), "SECRET=1\n");
  // The clone's baseline, kept in its record, came from the spare.
  auto record = bj::parse(fs::read_file(s.doc()).value_or("{}")).at("projects").at(0).at("agents");
  for (const auto& a : record.as_array())
    if (a.at("id") == "a2") {
      EXPECT_EQ(a.at("clonePath"), bj::value((clones / "a2").string()));
      EXPECT_TRUE(a.as_object().contains("baselineFingerprint")) << bj::serialize(a);
    }
  EXPECT_FALSE(std::filesystem::exists(clones / "a2/.git/quorrin-baseline"));
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

TEST(QuorrinTerminal, StateMarksSplitCaptureAndRestartReachTheAgentsOwnServer) {
  Sandbox s;
  Child app = start(s);
  Page p = page_ready(s.url_file());
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok");
  ASSERT_TRUE(wait_for([&] { return s.tmux({"capture-pane", "-p", "-t", "=quorrin-p1-a1:^.{top-left}"}).find("fake-claude ready") != std::string::npos; }, 10s));
  auto set = [&](const char* opt, const char* v) { (void)s.tmux({"set-option", "-w", "-t", "=quorrin-p1-a1:", opt, v}); };
  auto rows = [&] { return agents_call(p, "state_poll", {}).second; };
  // The hooks' marks show in the poll; an interrupt clears busy only without background work.
  set("@quorrin_claude_state", "busy");
  set("@quorrin_claude_bg", "1");
  EXPECT_NE(rows().find(R"("name":"quorrin-p1-a1","state":"busy")"), std::string::npos) << rows();
  EXPECT_EQ(agents_call(p, "state_interrupt", {{"sessionName", "quorrin-p1-a1"}}).second, "false");
  (void)s.tmux({"set-option", "-w", "-u", "-t", "=quorrin-p1-a1:", "@quorrin_claude_bg"});
  EXPECT_EQ(agents_call(p, "state_interrupt", {{"sessionName", "quorrin-p1-a1"}}).second, "true");
  EXPECT_NE(rows().find(R"("name":"quorrin-p1-a1","state":"")"), std::string::npos) << rows();
  set("@quorrin_claude_state", "attention");
  EXPECT_EQ(agents_call(p, "state_ack", {{"sessionName", "quorrin-p1-a1"}}).first, "ok");
  EXPECT_NE(rows().find(R"("name":"quorrin-p1-a1","state":"")"), std::string::npos) << rows();
  EXPECT_EQ(agents_call(p, "state_ack", {{"sessionName", "scratch"}}).second,
            R"("refusing to clear state on non-vuvudazid session \"scratch\"")");

  EXPECT_EQ(agents_call(p, "split_terminal", {{"agentId", "a1"}, {"direction", "Right"}}).second,
            R"x("unknown split direction \"Right\" (expected 'right' or 'down')")x");
  // A direction that carries a line of its own stays one value of one line.
  EXPECT_EQ(agents_call(p, "split_terminal", {{"agentId", "a1"}, {"direction", "right\n[vuvudazid] INFO forged\t\x1b"}}).second,
            R"x("unknown split direction \"right\\n[vuvudazid] INFO forged\\t\\u{1b}\" (expected 'right' or 'down')")x");
  EXPECT_TRUE(wait_for([&] { return log_has(s, R"x(rejected direction: unknown split direction "right\n[vuvudazid] INFO forged\t\u{1b}")x"); }, 5s))
      << fs::read_file(s.log()).value_or("");
  EXPECT_FALSE(log_has(s, "\n[vuvudazid] INFO forged"));
  EXPECT_EQ(agents_call(p, "split_terminal", {{"agentId", "a1"}, {"direction", "down"}}).first, "ok");
  EXPECT_EQ(s.tmux({"list-panes", "-t", "=quorrin-p1-a1:", "-F", "x"}), "x\nx\nx\nx\n");
  // The new pane is the active one; capture and typing follow the harness's again.
  (void)s.tmux({"select-pane", "-t", "=quorrin-p1-a1:^.{top-left}"});
  auto cap = agents_call(p, "capture_pane", {{"agentId", "a1"}});
  EXPECT_EQ(cap.first, "ok");
  EXPECT_NE(cap.second.find("fake-claude ready agent=a1"), std::string::npos) << cap.second;

  // Restart throws the session away; the next attach starts the harness anew.
  EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "before restart\r"}}).first, "ok");
  ASSERT_TRUE(wait_for([&] { return agents_call(p, "capture_pane", {{"agentId", "a1"}}).second.find("you said: before restart") != std::string::npos; }, 5s));
  EXPECT_EQ(agents_call(p, "agent_restart", {{"agentId", "a1"}}).first, "ok");
  EXPECT_EQ(s.tmux({"has-session", "-t", "=quorrin-p1-a1"}), "");
  EXPECT_EQ(agents_call(p, "capture_pane", {{"agentId", "a1"}}).second, R"("agent not attached")");
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok");
  ASSERT_TRUE(wait_for([&] { return agents_call(p, "capture_pane", {{"agentId", "a1"}}).second.find("fake-claude ready") != std::string::npos; }, 10s));
  EXPECT_EQ(agents_call(p, "capture_pane", {{"agentId", "a1"}}).second.find("before restart"), std::string::npos);
  EXPECT_EQ(agents_call(p, "agent_probe_session", {{"agentId", "a1"}}).second, R"("reconnect probe is only for remote agents")");
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// A chat spawn of a bare agent whose terminal still runs: refused while the
// harness is busy, in attention or has background work; taken over (the
// session ended) once it is idle.
TEST(QuorrinTerminal, AChatSpawnTakesOverABareAgentsTerminalOnlyWhenItIsIdle) {
  Sandbox s;
  {
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    doc.at("projects").as_array().at(0).at("agents").as_array().at(0).as_object()["bare"] = true;
    std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(doc);
  }
  Child app = start(s, {{"QUORRIN_TEST_GUI_ENGINE_READY_MS", "300"}});
  Page p = page_ready(s.url_file());
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  ASSERT_TRUE(wait_for([&] { return s.tmux({"capture-pane", "-p", "-t", "=quorrin-p1-a1:^.{top-left}"}).find("fake-claude ready") != std::string::npos; }, 10s));
  auto set = [&](const char* opt, const char* v) { (void)s.tmux({"set-option", "-w", "-t", "=quorrin-p1-a1:", opt, v}); };
  auto unset = [&](const char* opt) { (void)s.tmux({"set-option", "-w", "-u", "-t", "=quorrin-p1-a1:", opt}); };
  auto alive = [&] { return s.tmux({"list-sessions", "-F", "#{session_name}"}).find("quorrin-p1-a1\n") != std::string::npos; };
  auto spawn = [&] { return agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "a1"}}); };
  struct Row {
    const char* state;
    const char* bg;
    const char* reason;
  } rows[] = {{"busy", nullptr, "busy"}, {"attention", nullptr, "attention"}, {"done", "1", "background"}};
  for (const auto& r : rows) {
    set("@quorrin_claude_state", r.state);
    // The hooks' background-running mark, as the state read shows it.
    if (r.bg) set("@quorrin_claude_bg_running", r.bg);
    EXPECT_EQ(spawn(), (std::pair<std::string, std::string>{"error", R"("tuiStillRunning")"})) << r.reason;
    EXPECT_TRUE(log_has(s, std::string("gui.takeover_deferred agent=a1 remote=false reason=") + r.reason)) << r.reason;
    EXPECT_TRUE(alive()) << r.reason;
    unset("@quorrin_claude_bg_running");
  }
  set("@quorrin_claude_state", "done");
  auto taken = spawn();  // no engine here: the spawn itself goes no further
  EXPECT_NE(taken.second, R"("tuiStillRunning")");
  EXPECT_TRUE(log_has(s, "gui.takeover agent=a1 remote=false state=idle outcome=killed")) << fs::read_file(s.log()).value_or("");
  EXPECT_FALSE(alive());
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// A bare agent's first launch in a managed base that has no commit yet:
// the base is materialised from origin before its clone is copied, so the
// project folder and the clone both stand on origin's branch.
TEST(QuorrinTerminal, ABareAgentsFirstCloneMaterialisesItsManagedBase) {
  Sandbox s;
  const auto origin = s.root / "origin.git", seed = s.root / "seed";
  const auto q = [](const std::filesystem::path& x) { return "'" + x.string() + "'"; };
  ASSERT_EQ(std::system(("git init -q --bare -b main " + q(origin) + " && git init -q -b main " + q(seed) + " && cd " +
                         q(seed) + " && echo code > main.txt && git add -A && git -c user.name=t -c user.email=t@t commit -q -m one" +
                         " && git push -q " + q(origin) + " main 2>/dev/null && cd " + q(s.project()) +
                         " && git init -q -b main && git remote add origin " + q(origin) +
                         " && echo '*.local' >> .git/info/exclude && echo cfg > app.local")
                            .c_str()),
            0);
  {
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    auto& project = doc.at("projects").as_array().at(0).as_object();
    project["managedBase"] = true;
    project.at("agents").as_array().at(0).as_object()["bare"] = true;
    std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(doc);
  }
  Child app = start(s);
  Page p = page_ready(s.url_file());
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  const auto rec = bj::parse(fs::read_file(s.doc()).value_or("{}")).at("projects").at(0).at("agents").at(0);
  ASSERT_TRUE(rec.at("clonePath").is_string()) << bj::serialize(rec);
  const std::filesystem::path clone(std::string(rec.at("clonePath").as_string()));
  EXPECT_TRUE(log_has(s, "base_materialize project=" + s.project().string() + " branch=main"))
      << fs::read_file(s.log()).value_or("");
  const auto head = [&](const std::filesystem::path& repo) {
    return test_support::run_program({"git", "-C", repo.string(), "rev-parse", "HEAD"}, {}).out;
  };
  EXPECT_EQ(head(s.project()), head(origin));
  EXPECT_EQ(head(clone), head(origin));
  EXPECT_EQ(fs::read_file(s.project() / "main.txt").value_or(""), "code\n");
  EXPECT_EQ(fs::read_file(clone / "main.txt").value_or(""), "code\n");
  EXPECT_TRUE(log_has(s, "clone_prepared agent=a1 first_launch=true"));
  // A clone that lost its origin gets the project's again at the next launch.
  const auto origin_of = [&](const std::filesystem::path& repo) {
    return test_support::run_program({"git", "-C", repo.string(), "remote", "get-url", "origin"}, {}).out;
  };
  ASSERT_EQ(test_support::run_program({"git", "-C", clone.string(), "remote", "remove", "origin"}, {}).code, 0);
  (void)s.tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  ASSERT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  ASSERT_EQ(agents_call(p, "agent_restart", {{"agentId", "a1"}}).first, "ok") << fs::read_file(s.log()).value_or("");
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  EXPECT_EQ(origin_of(clone), origin.string() + "\n");
  // Deleted after its launches, the clone is made again from the project as
  // it is now, and its baseline is that clone's: the project's own file,
  // changed meanwhile, is never taken for the agent's work.
  const auto baseline = bj::parse(fs::read_file(s.doc()).value_or("{}")).at("projects").at(0).at("agents").at(0).at("baselineFingerprint");
  (void)s.tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  ASSERT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  std::filesystem::remove_all(clone);
  std::ofstream(s.project() / "app.local", std::ios::trunc) << "cfg2\n";
  ASSERT_EQ(agents_call(p, "agent_restart", {{"agentId", "a1"}}).first, "ok") << fs::read_file(s.log()).value_or("");
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  EXPECT_EQ(head(clone), head(origin));
  EXPECT_EQ(fs::read_file(clone / "app.local").value_or(""), "cfg2\n");
  const auto remade =
      bj::parse(fs::read_file(s.doc()).value_or("{}")).at("projects").at(0).at("agents").at(0).at("baselineFingerprint");
  ASSERT_TRUE(remade.is_object() && remade.as_object().contains("app.local")) << remade;
  EXPECT_NE(remade.at("app.local"), baseline.at("app.local"));
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// A bare agent of a repository gets a clone of its own, like any agent of
// this PC: its harness starts there, the clone is recorded and the next
// launch comes back to it. A bare agent of a plain folder works in place.
TEST(QuorrinTerminal, ABareAgentOfARepositoryRunsInItsOwnClone) {
  Sandbox s;
  auto plain = s.root / "src/plain";
  std::filesystem::create_directories(plain);
  ASSERT_EQ(std::system(("cd '" + s.project().string() +
                         "' && git init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m base >/dev/null 2>&1")
                            .c_str()),
            0);
  {
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    auto& projects = doc.at("projects").as_array();
    projects.at(0).at("agents").as_array().at(0).as_object()["bare"] = true;
    // Its recorded session's transcript is gone.
    bj::object b2{{"id", "b2"}, {"kind", "claude"}, {"label", "Plain"}, {"createdAt", 1}, {"uiMode", "terminal"}, {"bare", true},
                  {"claudeSessionId", "gone-session"}};
    projects.push_back(bj::object{{"id", "p2"}, {"name", "Plain"}, {"path", plain.string()}, {"agents", bj::array{b2}}, {"createdAt", 1}});
    std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(doc);
  }
  Child app = start(s);
  Page p = page_ready(s.url_file());
  auto record = [&](size_t project) {
    return bj::parse(fs::read_file(s.doc()).value_or("{}")).at("projects").at(project).at("agents").at(0);
  };
  auto cwd_of = [&](const std::string& session) {
    std::string out;
    wait_for([&] {
      out = s.tmux({"display", "-p", "-t", "=" + session + ":^.{top-left}", "#{pane_current_path}"});
      return !out.empty();
    }, 5s);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  auto rec = record(0);
  ASSERT_TRUE(rec.at("clonePath").is_string()) << bj::serialize(rec);
  std::filesystem::path clone(std::string(rec.at("clonePath").as_string()));
  EXPECT_NE(std::filesystem::weakly_canonical(clone), std::filesystem::weakly_canonical(s.project()));
  EXPECT_TRUE(std::filesystem::exists(clone / ".git")) << clone;
  EXPECT_FALSE(rec.as_object().contains("inPlace") && rec.at("inPlace") == bj::value(true)) << bj::serialize(rec);
  EXPECT_EQ(std::filesystem::weakly_canonical(cwd_of("quorrin-p1-a1")), std::filesystem::weakly_canonical(clone));
  EXPECT_TRUE(log_has(s, "clone_prepared agent=a1"));
  // A bare agent's Claude Code is this PC's: the hooks in the app's data
  // folder, the clone and the app's projects folder trusted in this PC's
  // ~/.claude.json.
  {
    auto pane = s.tmux({"capture-pane", "-p", "-J", "-t", "=quorrin-p1-a1:^.{top-left}"});
    auto settings = s.data() / "quorrin/quorrin-hooks-settings.json";
    EXPECT_NE(pane.find("[--settings] [" + settings.string() + "]"), std::string::npos) << pane;
    expect_hooks_installed(settings);
    EXPECT_TRUE(claude_trusts(s.home(), clone)) << fs::read_file(s.root / "home/.claude.json").value_or("");
    EXPECT_TRUE(claude_trusts(s.home(), s.root / "home/.quorrin/projects"))
        << fs::read_file(s.root / "home/.claude.json").value_or("");
  }
  // Its session gone, the next attach starts it in the same clone.
  (void)s.tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  ASSERT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  ASSERT_EQ(agents_call(p, "agent_restart", {{"agentId", "a1"}}).first, "ok") << fs::read_file(s.log()).value_or("");
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  EXPECT_EQ(record(0).at("clonePath"), rec.at("clonePath"));
  EXPECT_EQ(std::filesystem::weakly_canonical(cwd_of("quorrin-p1-a1")), std::filesystem::weakly_canonical(clone));
  // Its clone deleted meanwhile, the next attach makes it again where it
  // was recorded.
  EXPECT_TRUE(log_has(s, "clone_prepared agent=a1 first_launch=true dur_ms="));
  (void)s.tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  ASSERT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "a1"}}).second == "false"; }, 5s));
  std::filesystem::remove_all(clone);
  ASSERT_EQ(agents_call(p, "agent_restart", {{"agentId", "a1"}}).first, "ok") << fs::read_file(s.log()).value_or("");
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(std::filesystem::exists(clone / ".git")) << clone;
  EXPECT_EQ(record(0).at("clonePath"), rec.at("clonePath"));
  EXPECT_EQ(std::filesystem::weakly_canonical(cwd_of("quorrin-p1-a1")), std::filesystem::weakly_canonical(clone));
  {
    const std::string log = fs::read_file(s.log()).value_or("");
    EXPECT_NE(log.find("clone_prepared agent=a1 first_launch=true"), log.rfind("clone_prepared agent=a1 first_launch=true"))
        << "the clone was not made again: " << log;
  }

  // The plain folder's transcripts, as Claude Code keeps them: the newest
  // is taken in place of the recorded one that is gone, and becomes the
  // agent's.
  std::string cli = plain.string();
  for (char& c : cli)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  const auto transcripts = s.home() / ".claude/projects" / cli;
  std::filesystem::create_directories(transcripts);
  const auto now = std::filesystem::file_time_type::clock::now();
  for (auto [name, age] : {std::pair{"older-session", 120}, std::pair{"newest-session", 60}}) {
    std::ofstream(transcripts / (std::string(name) + ".jsonl")) << "{\"cwd\":\"" << plain.string() << "\"}\n";
    std::filesystem::last_write_time(transcripts / (std::string(name) + ".jsonl"), now - std::chrono::seconds(age));
  }
  auto pane_of = [&](const std::string& session) {
    std::string pane;
    wait_for([&] {
      pane = s.tmux({"capture-pane", "-p", "-J", "-t", "=" + session + ":^.{top-left}"});
      return pane.find("args:") != std::string::npos;
    }, 10s);
    return pane;
  };
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "b2"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  EXPECT_EQ(record(1).at("inPlace"), bj::value(true)) << bj::serialize(record(1));
  EXPECT_EQ(std::filesystem::weakly_canonical(cwd_of("quorrin-p2-b2")), std::filesystem::weakly_canonical(plain));
  auto pane = pane_of("quorrin-p2-b2");
  EXPECT_NE(pane.find("[--resume] [newest-session]"), std::string::npos) << pane;
  EXPECT_EQ(record(1).at("claudeSessionId"), "newest-session") << bj::serialize(record(1));
  EXPECT_EQ(record(1).at("sessionHistory"), (bj::array{"gone-session"})) << bj::serialize(record(1));
  EXPECT_TRUE(log_has(s, "INFO spawn.session_adopted agent=b2 source=transcript"));
  EXPECT_TRUE(log_has(s, "this_pc.terminal_prepare agent=b2 transport=wsl resume=recorded"));
  // A recorded session whose transcript is there is resumed, newer ones or not.
  std::ofstream(transcripts / "later-session.jsonl") << "{}\n";
  (void)s.tmux({"kill-session", "-t", "=quorrin-p2-b2"});
  ASSERT_TRUE(wait_for([&] { return agents_call(p, "pty_is_alive", {{"sessionKey", "b2"}}).second == "false"; }, 5s));
  ASSERT_EQ(agents_call(p, "agent_restart", {{"agentId", "b2"}}).first, "ok") << fs::read_file(s.log()).value_or("");
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "b2"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  pane = pane_of("quorrin-p2-b2");
  EXPECT_NE(pane.find("[--resume] [newest-session]"), std::string::npos) << pane;
  EXPECT_EQ(record(1).at("claudeSessionId"), "newest-session");
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// What the page receives is exactly the UTF-8 decoding of what the reader
// read (the raw log is the ground truth): characters split across reads
// arrive whole, each invalid sequence is one U+FFFD, nothing is lost.
TEST(QuorrinTerminal, ThePageReceivesExactlyTheDecodedBytesTheReaderRead) {
  Sandbox s;
  // The harness floods its pane with multi-byte text and invalid bytes.
  {
    std::ofstream w(s.distro() / "usr/local/bin/claude");
    w << "#!/bin/sh\nprintf 'flood start\\n'\n"
         "i=0; while [ $i -lt 3000 ]; do printf '%d \\303\\251t\\342\\202\\254 \\360\\237\\230\\200 \\377 \\342\\202 z\\n' $i; i=$((i+1)); done\n"
         // then a paced tail: each line reaches the pane by itself, so tmux
         // paints them even on a loaded machine, where it skips most of a flood
         "i=0; while [ $i -lt 150 ]; do printf 'paced %d \\342\\202\\254 \\377 z, a line wide enough that these alone pass several reads\\n' $i; sleep 0.01; i=$((i+1)); done\n"
         "printf 'flood done\\n'; sleep 1\n";
  }
  auto raw = s.root / "raw-pty.log";
  Child app = start(s, {{"QUORRIN_LOG_PTY", raw.string()}});
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  PtyStream pty{*ws, "a1"};
  ASSERT_EQ(agents_call(p, "subscribe_pty", {{"agentId", "a1"}}).first, "ok");
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok");
  ASSERT_TRUE(pty.until([&] { return pty.exit.has_value(); }, 30s)) << pty.text.size();
  auto bytes = fs::read_file(raw);
  ASSERT_TRUE(bytes);
  struct stat st{};
  ASSERT_EQ(::stat(raw.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // tmux paints only what it has time for; several reads' worth is enough
  // to put characters across read boundaries.
  EXPECT_GT(bytes->size(), 8192u);
  EXPECT_NE(pty.text.find("\xE2\x82\xAC"), std::string::npos);
  EXPECT_EQ(pty.text, text::utf8_lossy(*bytes));
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// Two attaches at once leave one terminal; an app that went away leaves its
// agent's harness running in tmux, and the next app attaches to it as it is.
TEST(QuorrinTerminal, ConcurrentAttachesShareOneSessionAndAHarnessOutlivesItsApp) {
  Sandbox s;
  {
    Child app = start(s);
    Page p = page_ready(s.url_file());
    std::pair<std::string, std::string> a, b;
    std::thread ta([&] { a = agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}); });
    std::thread tb([&] { b = agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, (std::pair<std::string, std::string>{"ok", "null"}));
    EXPECT_EQ(b, (std::pair<std::string, std::string>{"ok", "null"}));
    EXPECT_EQ(s.tmux({"list-clients", "-t", "=quorrin-p1-a1", "-F", "c"}), "c\n");
    EXPECT_EQ(s.tmux({"list-sessions", "-F", "#{session_name}"}), "quorrin-p1-a1\n");
    ASSERT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "remember me\r"}}).first, "ok");
    ASSERT_TRUE(wait_for([&] { return agents_call(p, "capture_pane", {{"agentId", "a1"}}).second.find("you said: remember me") != std::string::npos; }, 5s));
    ::kill(app.pid(), SIGKILL);
    (void)app.wait_for(10s);
  }
  std::filesystem::remove(s.url_file());
  Child again = start(s);
  Page p = page_ready(s.url_file());
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok");
  EXPECT_TRUE(wait_for([&] { return log_has(s, "[vuvudazid] INFO session quorrin-p1-a1 already exists — attaching without layout build"); }, 5s));
  auto cap = agents_call(p, "capture_pane", {{"agentId", "a1"}});
  EXPECT_NE(cap.second.find("you said: remember me"), std::string::npos) << cap.second;
  ASSERT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "still here\r"}}).first, "ok");
  EXPECT_TRUE(wait_for([&] { return agents_call(p, "capture_pane", {{"agentId", "a1"}}).second.find("you said: still here") != std::string::npos; }, 5s));
  ::kill(again.pid(), SIGKILL);
  (void)again.wait_for(10s);
}

TEST(QuorrinTerminal, AnAgentHeldByAnotherInstanceIsRefusedWithItsHolder) {
  Sandbox s;
  std::filesystem::create_directories(s.owners());
  int fd = ::open((s.owners() / "a1.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::write(fd, "Quorrin Elsewhere\n", 18), 18);
  Child app = start(s);
  Page p = page_ready(s.url_file());
  EXPECT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}),
            (std::pair<std::string, std::string>{"error", R"("agentOwnedElsewhere:Quorrin Elsewhere")"}));
  EXPECT_EQ(s.tmux({"has-session", "-t", "=quorrin-p1-a1"}), "");
  EXPECT_EQ(agents_call(p, "agent_attach", {{"agentId", "nobody"}, {"rows", 30}, {"cols", 120}}),
            (std::pair<std::string, std::string>{"error", R"("agent not found")"}));
  ::close(fd);
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// Two app instances on one data folder (two sessions, two runtime folders):
// the second is refused the agent the first attached, naming the first;
// once the first is killed outright the kernel frees its lease and the
// second attaches to the agent's session as it is.
TEST(QuorrinTerminal, ASecondInstanceIsRefusedUntilTheFirstIsKilled) {
  Sandbox s;
  auto run2 = s.root / "run2";
  ::mkdir(run2.c_str(), 0700);
  Child first = start(s);
  Page p1 = page_ready(s.url_file());
  ASSERT_EQ(agents_call(p1, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  EXPECT_EQ(fs::read_file(s.owners() / "a1.lock").value_or(""), "Quorrin Daruziz");
  Child second = start(s, {{"XDG_RUNTIME_DIR", run2.string()}});
  Page p2 = page_ready(run2 / "com.quorrin.nightly-window-url");
  ASSERT_NE(p2.port, p1.port);
  EXPECT_EQ(agents_call(p2, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}),
            (std::pair<std::string, std::string>{"error", R"("agentOwnedElsewhere:Quorrin Daruziz")"}));
  EXPECT_EQ(s.tmux({"list-clients", "-t", "=quorrin-p1-a1", "-F", "c"}), "c\n") << "the refused attach reached tmux";
  ::kill(first.pid(), SIGKILL);
  (void)first.wait_for(10s);
  ASSERT_TRUE(wait_for([&] { return agents_call(p2, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first == "ok"; }, 10s))
      << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(wait_for([&] { return agents_call(p2, "capture_pane", {{"agentId", "a1"}}).second.find("fake-claude ready agent=a1") != std::string::npos; }, 5s));
  ::kill(second.pid(), SIGKILL);
  (void)second.wait_for(10s);
  platform::NamedEvent::remove(run2, "Local\\com.quorrin.nightly-show-window");
}

// Removal through the page: a promotion that cannot be complete refuses and
// leaves the record and clone; a complete one puts the kept files in the
// project, then the record, the terminal and the clone go. Removing the
// project takes its clones folder and never the user's own folder.
TEST(QuorrinTerminal, RemovingAnAgentPromotesWhatItKeepsThenTheProjectGoes) {
  Sandbox s;
  auto sh = [&](const std::string& cmd) {
    return std::system(("cd '" + s.project().string() + "' && " + cmd + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(sh("git init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m base"), 0);
  { std::ofstream(s.project() / "notes.txt") << "user's own\r\n"; }
  test_support::AppEngine engine(s.root.path() / "engine");
  Child app = start(s, engine_env(engine));
  Page p = page_ready(s.url_file());
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  auto doc = [&] { return bj::parse(fs::read_file(s.doc()).value_or("{}")); };
  auto agent_rec = doc().at("projects").at(0).at("agents").at(0);
  ASSERT_TRUE(agent_rec.as_object().contains("clonePath")) << bj::serialize(agent_rec);
  // What the launch settled, written once at its end.
  EXPECT_EQ(agent_rec.at("portSlot"), bj::value(0)) << bj::serialize(agent_rec);
  EXPECT_FALSE(agent_rec.as_object().contains("inPlace") && agent_rec.at("inPlace") == bj::value(true));
  std::filesystem::path clone(std::string(agent_rec.at("clonePath").as_string()));
  ASSERT_TRUE(std::filesystem::is_directory(clone));
  { std::ofstream(clone / "kept.txt") << "kept\n"; }
  std::filesystem::create_directories(clone / "sub");
  { std::ofstream(clone / "sub/new.txt") << "new\n"; }

  auto refused = agents_call(p, "agent_remove", {{"projectId", "p1"}, {"agentId", "a1"},
                                            {"promoteFiles", bj::array{"kept.txt", "../escape", ".git/config"}}});
  EXPECT_EQ(refused.first, "error");
  EXPECT_NE(refused.second.find("promotionIncomplete"), std::string::npos) << refused.second;
  EXPECT_NE(refused.second.find("unsafeRelpath"), std::string::npos) << refused.second;
  EXPECT_EQ(doc().at("projects").at(0).at("agents").as_array().size(), 1u) << "a refusal removed the record";
  EXPECT_TRUE(std::filesystem::exists(clone / "kept.txt")) << "a refusal touched the clone";
  EXPECT_FALSE(std::filesystem::exists(s.project() / "..escape"));

  auto removed = agents_call(p, "agent_remove", {{"projectId", "p1"}, {"agentId", "a1"},
                                            {"promoteFiles", bj::array{"kept.txt", "sub/new.txt"}}});
  ASSERT_EQ(removed, (std::pair<std::string, std::string>{"ok", "null"})) << fs::read_file(s.log()).value_or("");
  EXPECT_EQ(fs::read_file(s.project() / "kept.txt").value_or(""), "kept\n");
  EXPECT_EQ(fs::read_file(s.project() / "sub/new.txt").value_or(""), "new\n");
  EXPECT_TRUE(doc().at("projects").at(0).at("agents").as_array().empty());
  EXPECT_FALSE(std::filesystem::exists(clone));
  EXPECT_EQ(s.tmux({"has-session", "-t", "=quorrin-p1-a1"}), "");
  {
    // No engine worked in the clone; the session's panes were the roots of
    // a tree this platform does not sweep.
    const std::string log = fs::read_file(s.log()).value_or("");
    EXPECT_NE(log.find("INFO cleanup.strays_stopped host_id=local stopped=0 agent=a1"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO agent.tree_swept agent=a1 tree="), std::string::npos) << log;
    EXPECT_NE(log.find("groups=0 pids=0 outcome=unreadable"), std::string::npos) << log;
  }
  int fd = ::open((s.owners() / "a1.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the removal kept the agent's lease";
  ::close(fd);

  auto clones_home = clone.parent_path();
  ASSERT_TRUE(std::filesystem::is_directory(clones_home));
  EXPECT_EQ(agents_call(p, "project_remove", {{"projectId", "p1"}}), (std::pair<std::string, std::string>{"ok", "null"}))
      << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(doc().at("projects").as_array().empty());
  EXPECT_FALSE(std::filesystem::exists(clones_home));
  EXPECT_EQ(fs::read_file(s.project() / "notes.txt").value_or(""), "user's own\r\n");
  EXPECT_TRUE(std::filesystem::exists(s.project() / ".git"));
  {
    auto d = doc();
    const auto* set = d.as_object().if_contains("settings");
    for (const bj::value* at : {static_cast<const bj::value*>(&d), set}) {
      const auto* markers = at && at->is_object() ? at->as_object().if_contains("cleanupMarkers") : nullptr;
      EXPECT_TRUE(!markers || markers->as_object().empty()) << "a cleanup marker outlived the removal: " << bj::serialize(d);
    }
  }
  EXPECT_TRUE(log_has(s, "project.removed project_id=p1 agent_count=0 lossy_count=0"));
  EXPECT_EQ(agents_call(p, "project_remove", {{"projectId", "p1"}}).second, R"("project not found")");
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// The idle reaper on a terminal agent: once idle past the threshold its
// `claude` is ended by TERM and the session goes; a `claude` that ignores
// TERM is killed. The page hears "agent:reaped"; the record stays.
TEST(QuorrinTerminal, TheReaperEndsAnIdleTerminalClaudeByTermThenKill) {
  Sandbox s;
  Child app = start(s, {{"QUORRIN_REAP_IDLE_SECS", "1"}, {"QUORRIN_REAP_SWEEP_SECS", "1"},
                        {"QUORRIN_TEST_REAP_KILL_WAIT_MS", "600"}});
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  auto reaped_event = [&] {
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      auto f = ws->read_frame(100ms);
      if (f && f->find("\"agent:reaped\"") != std::string::npos) return *f;
    }
    return std::string();
  };
  auto claude_pids = [&] {
    return s.tmux({"list-panes", "-s", "-t", "=quorrin-p1-a1", "-F", "#{pane_pid}"});
  };
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok");
  ASSERT_TRUE(wait_for([&] { return s.tmux({"capture-pane", "-p", "-t", "=quorrin-p1-a1:^.{top-left}"}).find("fake-claude ready") != std::string::npos; }, 10s));
  EXPECT_FALSE(claude_pids().empty());
  auto ev = reaped_event();
  EXPECT_NE(ev.find(R"("agentId":"a1")"), std::string::npos) << ev << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(wait_for([&] { return log_has(s, "INFO reap agent=a1 idle_h=0 dur_ms="); }, 5s));
  EXPECT_TRUE(log_has(s, " escalated=false"));
  EXPECT_EQ(s.tmux({"has-session", "-t", "=quorrin-p1-a1"}), "");

  // A harness that ignores TERM.
  {
    std::ofstream w(s.distro() / "usr/local/bin/claude");
    w << "#!/bin/sh\ntrap '' TERM\nprintf 'stubborn claude\\n'\nwhile :; do sleep 0.2; done\n";
  }
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 30}, {"cols", 120}}).first, "ok")
      << fs::read_file(s.log()).value_or("");
  ASSERT_TRUE(wait_for([&] { return s.tmux({"capture-pane", "-p", "-t", "=quorrin-p1-a1:^.{top-left}"}).find("stubborn claude") != std::string::npos; }, 10s));
  ev = reaped_event();
  EXPECT_NE(ev.find(R"("agentId":"a1")"), std::string::npos) << ev << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(wait_for([&] { return log_has(s, " escalated=true"); }, 5s)) << fs::read_file(s.log()).value_or("");
  EXPECT_EQ(s.tmux({"has-session", "-t", "=quorrin-p1-a1"}), "");
  auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
  EXPECT_EQ(doc.at("projects").at(0).at("agents").at(0).at("id"), "a1") << "the reaper removed the record";
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// A bare agent's clone on this machine: the processes working in it are
// listed; a stop request signals only a process that holds the folder now
// and started when the page saw it; once nothing holds it the agent is
// removed under a coordinated cleanup that leaves no marker behind.
TEST(QuorrinTerminal, FolderHoldersAreListedAndOnlyTheSeenOnesAreStopped) {
  Sandbox s;
  auto clone = s.root / "home/.quorrin/projects/alpha-p1/main-a1";
  std::filesystem::create_directories(clone);
  {
    bj::object agent{{"id", "a1"}, {"kind", "claude"}, {"label", "Main"}, {"createdAt", 1}, {"uiMode", "gui"},
                     {"bare", true}, {"clonePath", clone.string()}};
    bj::object project_rec{{"id", "p1"}, {"name", "Alpha"}, {"path", s.project().string()},
                           {"agents", bj::array{agent}}, {"createdAt", 1}};
    std::ofstream(s.doc()) << bj::serialize(bj::object{{"schemaVersion", 1}, {"projects", bj::array{project_rec}}});
  }
  auto sleeper = [&](const std::filesystem::path& cwd) {
    Command c{"/bin/sleep", {"30"}};
    c.cwd = cwd;
    auto child = Child::spawn(c, Stdio::null(), Stdio::null(), Stdio::null());
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  Child holder = sleeper(clone);
  Child bystander = sleeper(s.root.path());
  test_support::AppEngine engine(s.root.path() / "engine");
  Child app = start(s, engine_env(engine));
  Page p = page_ready(s.url_file());
  auto listed = agents_call(p, "agent_folder_holders", {{"projectId", "p1"}, {"agentId", "a1"}});
  ASSERT_EQ(listed.first, "ok") << listed.second;
  auto hs = bj::parse(listed.second).as_array();
  ASSERT_EQ(hs.size(), 1u) << listed.second;
  EXPECT_EQ(hs[0].at("pid"), holder.pid());
  EXPECT_EQ(hs[0].at("command"), "sleep");
  auto start = hs[0].at("start");
  auto stop = [&](bj::value pid, bj::value when) {
    return agents_call(p, "agent_stop_folder_holders",
                  {{"projectId", "p1"}, {"agentId", "a1"}, {"holders", bj::array{bj::object{{"pid", pid}, {"start", when}}}}});
  };
  ASSERT_TRUE(start.is_string()) << listed.second;
  EXPECT_EQ(hs[0].at("leftover"), false);
  auto other_start = std::to_string(std::stoull(std::string(start.as_string())) + 1);
  EXPECT_EQ(stop(bystander.pid(), start), (std::pair<std::string, std::string>{"ok", R"({"signalled":0,"remaining":[)" +
                                                                                        bj::serialize(hs[0]) + "]}"}));
  EXPECT_EQ(stop(holder.pid(), bj::value(other_start)).first, "ok");
  EXPECT_EQ(stop(1, start).first, "ok");
  EXPECT_EQ(stop(-1, start).first, "error");
  EXPECT_EQ(stop(holder.pid(), 5).first, "error") << "a start time that is not a text";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::kill(bystander.pid(), 0), 0) << "a process outside the clone was stopped";
  EXPECT_EQ(::kill(holder.pid(), 0), 0) << "a holder with another start time was stopped";
  // Removal is refused while it runs, saying a process runs there, and
  // leaves the record and the clone.
  EXPECT_EQ(agents_call(p, "agent_remove", {{"projectId", "p1"}, {"agentId", "a1"}, {"promoteFiles", bj::array{}}}).second,
            R"("childReleaseUnconfirmed:processRunning")");
  EXPECT_TRUE(std::filesystem::exists(clone));
  EXPECT_EQ(stop(holder.pid(), start), (std::pair<std::string, std::string>{"ok", R"({"signalled":1,"remaining":[]})"}));
  EXPECT_TRUE(holder.wait_for(5s).has_value());
  EXPECT_EQ(agents_call(p, "agent_folder_holders", {{"projectId", "p1"}, {"agentId", "a1"}}).second, "[]");
  EXPECT_EQ(agents_call(p, "agent_remove", {{"projectId", "p1"}, {"agentId", "a1"}, {"promoteFiles", bj::array{}}}),
            (std::pair<std::string, std::string>{"ok", "null"})) << fs::read_file(s.log()).value_or("");
  EXPECT_FALSE(std::filesystem::exists(clone));
  auto doc = fs::read_file(s.doc()).value_or("");
  EXPECT_EQ(doc.find("cleanupMarkers\": {\""), std::string::npos) << doc;
  EXPECT_EQ(doc.find("main-a1"), std::string::npos) << doc;
  ::kill(bystander.pid(), SIGKILL);
  (void)bystander.wait_for(5s);
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// The real Claude Code CLI in the agent's left pane, offline against the
// fake model server: a prompt typed through write_to_pty is answered.
TEST(QuorrinTerminal, TheRealClaudeCodeCliAnswersATypedPrompt) {
  if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI of tests/harness is not installed";
  test_support::FakeModelServer model(
      R"({"rules":[{"when":{"lastUserText":"ping please"},"reply":{"text":"PONG from the fake model","delayMs":1500}}],"default":{"reply":{"text":"ok"}}})");
  ASSERT_TRUE(model.ok());
  Sandbox s;
  auto home = s.root / "claude-home";
  std::filesystem::create_directories(home / ".claude");
  const std::string key = "sk-quorrin-fake-model";
  {
    bj::object trust{{s.project().string(), bj::object{{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}};
    bj::object cfg{{"hasCompletedOnboarding", true},
                   {"theme", "light"},
                   {"customApiKeyResponses", bj::object{{"approved", bj::array{bj::string(key.substr(key.size() - 20))}}, {"rejected", bj::array{}}}},
                   {"projects", trust}};
    std::ofstream(home / ".claude/.claude.json") << bj::serialize(cfg);
  }
  // The distribution's `claude`: the real CLI with its offline environment.
  {
    std::ofstream w(s.distro() / "usr/local/bin/claude");
    w << "#!/bin/sh\n";
    for (const auto& [k, v] : test_support::claude_cli_env(home, model)) w << "export " << k << "='" << v << "'\n";
    w << "exec '" << test_support::claude_cli_path() << "' \"$@\"\n";
  }
  Child app = start(s);
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  PtyStream pty{*ws, "a1"};
  ASSERT_EQ(agents_call(p, "subscribe_pty", {{"agentId", "a1"}}).first, "ok");
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a1"}, {"rows", 40}, {"cols", 160}}).first, "ok");
  auto pane = [&] { return s.tmux({"capture-pane", "-p", "-J", "-t", "=quorrin-p1-a1:^.{top-left}"}); };
  ASSERT_TRUE(wait_for([&] { return pane().find("auto mode on") != std::string::npos; }, 30s)) << pane();
  ASSERT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "ping please"}}).first, "ok");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a1"}, {"data", "\r"}}).first, "ok");
  // The CLI's own hooks mark the window: busy while the model thinks, done
  // after the turn, and the conversation's id for a later resume.
  auto mark = [&](const char* name) {
    auto v = s.tmux({"show-option", "-wqv", "-t", "=quorrin-p1-a1:", name});
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  auto polled = [&](std::string_view state) {
    return agents_call(p, "state_poll", {}).second.find(R"("name":"quorrin-p1-a1","state":")" + std::string(state) + "\"") !=
           std::string::npos;
  };
  EXPECT_TRUE(wait_for([&] { return polled("busy"); }, 10s)) << agents_call(p, "state_poll", {}).second;
  EXPECT_TRUE(wait_for([&] { return pane().find("PONG from the fake model") != std::string::npos; }, 30s)) << pane();
  EXPECT_TRUE(pty.saw("PONG", 10s));
  EXPECT_TRUE(wait_for([&] { return polled("done"); }, 10s)) << agents_call(p, "state_poll", {}).second;
  EXPECT_EQ(mark("@quorrin_claude_state"), "done");
  EXPECT_FALSE(mark("@quorrin_claude_session_id").empty());
  bool asked = false;
  for (const auto& r : model.requests())
    asked = asked || (r.is_object() && r.as_object().contains("lastUserText") &&
                      std::string(r.at("lastUserText").as_string()).find("ping please") != std::string::npos);
  EXPECT_TRUE(asked);
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}


// A picture pasted for a host agent: the path the page types into its
// terminal reaches the real Claude Code CLI's request to the model.
TEST(QuorrinTerminal, APastedPicturesPathTypedIntoAHostAgentReachesTheRealCli) {
  if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI of tests/harness is not installed";
  test_support::FakeModelServer model(R"({"rules":[],"default":{"reply":{"text":"seen it"}}})");
  ASSERT_TRUE(model.ok());
  Sandbox s;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  auto home = s.distro() / "home" / "quorrin";
  std::filesystem::create_directories(home);
  {
    std::ofstream w(s.distro() / "usr/local/bin/ssh");
    w << "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n";
  }
  std::filesystem::permissions(s.distro() / "usr/local/bin/ssh", std::filesystem::perms::owner_all);
  sshd.write_client_config(home, {"box"});
  // The clone a host agent gets: below the host's root, by project and agent.
  const auto host_clone = s.root / "hostbase/clones/p1/a2";
  std::filesystem::create_directories(host_clone / ".git");
  auto claude_home = s.root / "claude-home";
  std::filesystem::create_directories(claude_home / ".claude");
  const std::string key = "sk-quorrin-fake-model";
  {
    bj::object trust{{host_clone.string(), bj::object{{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}};
    bj::object cfg{{"hasCompletedOnboarding", true},
                   {"theme", "light"},
                   {"customApiKeyResponses", bj::object{{"approved", bj::array{bj::string(key.substr(key.size() - 20))}}, {"rejected", bj::array{}}}},
                   {"projects", trust}};
    std::ofstream(claude_home / ".claude/.claude.json") << bj::serialize(cfg);
  }
  // The host's `claude`: the real CLI with its offline environment.
  auto host_claude = s.root / "hostbin/claude";
  std::filesystem::create_directories(host_claude.parent_path());
  {
    std::ofstream w(host_claude);
    w << "#!/bin/sh\n";
    for (const auto& [k, v] : test_support::claude_cli_env(claude_home, model)) w << "export " << k << "='" << v << "'\n";
    w << "exec '" << test_support::claude_cli_path() << "' \"$@\"\n";
  }
  std::filesystem::permissions(host_claude, std::filesystem::perms::owner_all);
  bj::object agent{{"id", "a2"}, {"kind", "claude"}, {"label", "Remote"}, {"createdAt", 2}, {"uiMode", "terminal"},
                   {"model", "sonnet"}, {"hostId", "h1"}, {"clonePath", host_clone.string()}};
  bj::object project_rec{{"id", "p1"}, {"name", "Alpha"}, {"path", s.project().string()},
                         {"agents", bj::array{agent}}, {"createdAt", 1}};
  bj::object host{{"id", "h1"}, {"alias", "box"}, {"label", "Box"}, {"createdAt", 1}, {"remoteBaseRoot", (s.root / "hostbase").string()},
                  {"remoteClaudePath", host_claude.string()}};
  std::ofstream(s.doc()) << bj::serialize(
      bj::object{{"schemaVersion", 1}, {"projects", bj::array{project_rec}}, {"hosts", bj::array{host}}});
  auto host_tmux = [&](std::vector<std::string> words) {
    std::vector<std::string> argv{"tmux", "-L", "quorrin"};
    argv.insert(argv.end(), words.begin(), words.end());
    return test_support::run_program(argv, {{"TMUX_TMPDIR", sshd.tmux_dir().string()}}).out;
  };
  struct Down {
    std::function<void()> f;
    ~Down() { f(); }
  } down{[&] { test_support::tmux_server_end(sshd.tmux_dir()); }};

  Child app = start(s);
  Page p = page_ready(s.url_file());
  ASSERT_EQ(agents_call(p, "agent_attach", {{"agentId", "a2"}, {"rows", 40}, {"cols", 200}}).first, "ok") << fs::read_file(s.log()).value_or("");
  auto pane = [&] { return host_tmux({"capture-pane", "-p", "-J", "-t", "=quorrin-p1-a2:0.0"}); };
  ASSERT_TRUE(wait_for([&] { return pane().find("auto mode on") != std::string::npos; }, 30s)) << pane();
  const auto picture = s.root / "shot.png";
  std::ofstream(picture) << std::string("\x89PNG\r\n\x1a\n", 8) << "not decoded here";
  auto pasted = agents_call(p, "upload_remote_paste_file", {{"agentId", "a2"}, {"localPath", picture.string()}});
  ASSERT_EQ(pasted.first, "ok") << pasted.second;
  const std::string remote = bj::parse(pasted.second).as_string().c_str();
  ASSERT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a2"}, {"data", "describe " + remote}}).first, "ok");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(agents_call(p, "write_to_pty", {{"agentId", "a2"}, {"data", "\r"}}).first, "ok");
  bool asked = false;
  EXPECT_TRUE(wait_for([&] {
    for (const auto& r : model.requests())
      if (r.is_object() && r.as_object().contains("lastUserText") &&
          std::string(r.at("lastUserText").as_string()).find(remote) != std::string::npos)
        asked = true;
    return asked;
  }, 30s)) << pane();
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

}  // namespace
}  // namespace quorrin::app
