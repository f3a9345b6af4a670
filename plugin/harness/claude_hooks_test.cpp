// The hook script run by real bash against a real tmux server: each hook
// event's payload moves the agent window's options as the poll expects,
// markers live only under their roots, and hostile ids touch nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "kit/subprocess.h"
#include "plugin/harness/claude_hooks.h"
#include "tests/fakes/fake_model.h"

namespace quorrin::harness {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

kit::RunOutput run_cmd(const platform::Command& c, std::optional<std::string_view> in = std::string_view()) {
  kit::SubprocessOptions o{.timeout = std::chrono::seconds(10),
                           .grace = std::chrono::seconds(1),
                           .stdout_cap = 1 << 20,
                           .stderr_cap = 1 << 16,
                           .stderr_keep_tail = true,
                           .stop_on_stdout_overflow = false};
  auto r = kit::subprocess_run(c, in, o);
  EXPECT_TRUE(r) << c.program;
  return r ? *r : kit::RunOutput{};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A scratch tmux server with one window, the script installed the way the
// app installs it, and the marker folder under a private TMPDIR.
struct HookWorld {
  test_support::TempDir dir{"claude-hooks"};
  stdfs::path sock = dir / "tmux.sock";
  stdfs::path tmp = dir / "tmp";
  stdfs::path nojq = dir / "nojq-bin";
  vuvudazid::FixedAppFolders folders{dir / "config", dir / "data", dir / "home"};
  stdfs::path settings;
  stdfs::path script;
  std::string pane;

  HookWorld() {
    stdfs::create_directories(tmp);
    auto s = claude_hooks_install(folders);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (s) settings = *s;
    script = dir / "data" / std::string(kClaudeHookScriptName);
    EXPECT_EQ(tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "80", "-y", "24", "sleep 600"}).exit_code, 0u);
    pane = trimmed(tmux({"display-message", "-p", "-t", "t:", "#{pane_id}"}).out.bytes);
    // The programs the script needs, jq left out.
    stdfs::create_directories(nojq);
    for (const char* p : {"bash", "tmux", "sed", "cat", "mkdir", "rm", "ls", "grep", "id", "chmod"}) {
      auto found = run_cmd({"/bin/sh", {"-c", std::string("command -v ") + p}});
      stdfs::create_symlink(trimmed(found.out.bytes), nojq / p);
    }
  }
  // The server goes, and with it what its window ran: a CLI the hang-up
  // ends still writes its transcript as it goes, so it is waited for (and
  // killed after 5 s) before the folder is removed.
  ~HookWorld() {
    std::vector<pid_t> ours;
    const std::string pid = trimmed(tmux({"display-message", "-p", "-t", "t:", "#{pane_pid}"}).out.bytes);
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) ours = descendants(std::stoi(pid));
    (void)tmux({"kill-server"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (pid_t p : ours) {
      while (::kill(p, 0) == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::kill(p, 0) == 0) ::kill(p, SIGKILL);
    }
  }
  // `root` and every process below it, from the process table's parents.
  static std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = fs::read_file(e.path() / "stat").value_or("");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent_of.emplace_back(static_cast<pid_t>(std::stoi(name)), ppid);
    }
    std::vector<pid_t> found{root};
    for (size_t i = 0; i < found.size(); ++i)
      for (const auto& [p, pp] : parent_of)
        if (pp == found[i]) found.push_back(p);
    return found;
  }

  kit::RunOutput tmux(std::vector<std::string> words) {
    words.insert(words.begin(), {"-S", sock.string()});
    return run_cmd({"tmux", words});
  }
  std::string opt(std::string_view name) {
    return trimmed(tmux({"show-option", "-wqv", "-t", pane, std::string(name)}).out.bytes);
  }
  void set(std::string_view name, std::string_view value) {
    (void)tmux({"set-option", "-w", "-t", pane, std::string(name), std::string(value)});
  }
  // Claude Code's call: bash, the script, the subcommand, the payload on stdin.
  void hook(std::string_view sub, const bj::object& payload, bool jq = true) { hook_raw(sub, bj::serialize(payload), jq); }
  void hook_raw(std::string_view sub, std::string_view payload, bool jq = true) {
    platform::Command c{"bash", {script.string(), std::string(sub)}};
    c.env = {{"TMUX", sock.string() + ",1,0"}, {"TMUX_PANE", pane}, {"TMPDIR", tmp.string()}};
    if (!jq) {
      c.program = nojq / "bash";
      c.env.push_back({"PATH", nojq.string()});
    }
    auto r = run_cmd(c, payload);
    EXPECT_EQ(r.exit_code, 0u) << sub << " " << r.err.bytes;
  }
  // The user's own marker folder: the uid in its name.
  stdfs::path marks = tmp / ("quorrin-claude-" + std::to_string(::geteuid()));
  bool marker(std::string_view root, std::string_view sid, std::string_view id) {
    std::error_code ec;
    return stdfs::exists(marks / std::string(root) / std::string(sid) / std::string(id), ec);
  }
  // Every path under the scratch TMPDIR.
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(tmp)) out.push_back(stdfs::relative(e.path(), tmp).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

bj::object ev(std::string_view sid, bj::object more = {}) {
  more["session_id"] = sid;
  return more;
}
bj::object task(std::string_view id, std::string_view type, std::string_view status = "running") {
  return {{"id", id}, {"type", type}, {"status", status}};
}

TEST(ClaudeHooks, SettingsDocumentAndInstall) {
  // Quoted for the shell, escaped for JSON.
  std::string doc = claude_hooks_settings_build("/h/it's/x.sh");
  auto v = bj::parse(doc).as_object();
  EXPECT_EQ(v.at("hooks").at("UserPromptSubmit").at(0).at("hooks").at(0).at("command"), "bash '/h/it'\\''s/x.sh' busy");
  EXPECT_TRUE(doc.starts_with("{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\n        \"hooks\": [\n"
                              "          {\n            \"type\": \"command\",\n"))
      << doc;
  EXPECT_TRUE(doc.ends_with("\n  },\n  \"tui\": \"fullscreen\"\n}")) << doc;
  std::vector<std::string> events;
  for (const auto& kv : v.at("hooks").as_object()) events.emplace_back(kv.key());
  EXPECT_EQ(events, (std::vector<std::string>{"UserPromptSubmit", "Stop", "StopFailure", "PreToolUse", "PostToolUse",
                                              "SubagentStart", "SubagentStop", "PermissionRequest", "PermissionDenied",
                                              "Notification", "SessionEnd"}));
  const auto& post = v.at("hooks").at("PostToolUse").as_array();
  ASSERT_EQ(post.size(), 2u);
  EXPECT_EQ(post[0].at("matcher"), "");
  EXPECT_EQ(post[1].at("matcher"), "Monitor");
  EXPECT_EQ(post[1].at("hooks").at(0).at("command"), "bash '/h/it'\\''s/x.sh' monitor");
  for (const char* e : {"UserPromptSubmit", "PermissionRequest", "PermissionDenied", "Notification", "SessionEnd"})
    EXPECT_FALSE(v.at("hooks").at(e).at(0).as_object().contains("matcher")) << e;
  EXPECT_EQ(v.at("hooks").at("PreToolUse").at(0).at("matcher"), "AskUserQuestion");
  for (const auto& kv : v.at("hooks").as_object())
    for (const auto& g : kv.value().as_array()) {
      ASSERT_EQ(g.at("hooks").as_array().size(), 1u);
      EXPECT_EQ(g.at("hooks").at(0).at("async"), true) << kv.key();
    }

  // Installing: both files; a second install rewrites only the settings.
  test_support::TempDir dir("claude-hooks-install");
  vuvudazid::FixedAppFolders folders{dir / "config", dir / "data", std::nullopt};
  auto first = claude_hooks_install(folders);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir / "data/quorrin-hooks-settings.json");
  auto script = dir / "data/quorrin-claude-hooks.sh";
  EXPECT_EQ(fs::read_file(script).value_or(""), claude_hook_script_text());
  EXPECT_EQ(fs::read_file(*first).value_or(""), claude_hooks_settings_build(script.string()));
  struct stat a{}, b{}, sa{}, sb{};
  ASSERT_EQ(::stat(script.c_str(), &a), 0);
  EXPECT_EQ(a.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(first->c_str(), &sa), 0);
  ASSERT_TRUE(claude_hooks_install(folders));
  ASSERT_EQ(::stat(script.c_str(), &b), 0);
  ASSERT_EQ(::stat(first->c_str(), &sb), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_NE(sa.st_ino, sb.st_ino);
  // A read-only script that is already right does not fail the install; a
  // wrong one is replaced.
  ::chmod(script.c_str(), 0555);
  EXPECT_TRUE(claude_hooks_install(folders));
  std::ofstream(script) << "#!/bin/sh\nold\n";
  ASSERT_TRUE(claude_hooks_install(folders));
  EXPECT_EQ(fs::read_file(script).value_or(""), claude_hook_script_text());
}

// A terminal started in bypass skips Claude Code's own question about that
// mode and keeps the app's hooks; every other launch is left as it is.
TEST(ClaudeHooks, ATerminalInBypassSkipsTheModeQuestionAndKeepsItsHooks) {
  const std::vector<std::string> tail = {"--append-system-prompt", "rules"};
  auto launch = [&](std::string mode, std::optional<std::string> settings) {
    std::vector<std::string> v = {"claude", "--resume", "s1", "--permission-mode", mode, "--effort", "high"};
    if (settings) v.insert(v.end(), {"--settings", *settings});
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  auto bypass = launch("bypassPermissions", "/h/it's/support/quorrin-hooks-settings.json");
  claude_terminal_bypass_settings(bypass);
  ASSERT_EQ(bypass.size(), 11u);
  EXPECT_EQ(bypass[7], "--settings");
  auto expected = bj::parse(claude_hooks_settings_build("/h/it's/support/quorrin-claude-hooks.sh")).as_object();
  expected["skipDangerousModePermissionPrompt"] = true;
  EXPECT_EQ(bj::parse(bypass[8]), bj::value(expected)) << bypass[8];
  EXPECT_EQ(std::vector<std::string>(bypass.end() - 2, bypass.end()), tail);

  // Without hook settings the member alone goes in, before the prompt.
  auto bare = launch("bypassPermissions", std::nullopt);
  claude_terminal_bypass_settings(bare);
  ASSERT_EQ(bare.size(), 11u);
  EXPECT_EQ(bare[7], "--settings");
  EXPECT_EQ(bj::parse(bare[8]), bj::parse(R"({"skipDangerousModePermissionPrompt":true})"));

  for (const char* mode : {"auto", "default", "acceptEdits", "plan"}) {
    auto other = launch(mode, "/h/support/quorrin-hooks-settings.json");
    const auto before = other;
    claude_terminal_bypass_settings(other);
    EXPECT_EQ(other, before) << mode;
  }
}

// The real Claude Code CLI handed the hook settings still runs the user's
// own hooks: the file adds the app's beside them and switches none off.
TEST(ClaudeHooks, TheRealClaudeCodeWithTheHookSettingsRunsTheUsersOwnHooks) {
  if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed";
  test_support::FakeModelServer model(R"({"rules":[],"default":{"text":"ok"}})");
  ASSERT_TRUE(model.ok());
  test_support::TempDir dir("claude-user-hooks");
  vuvudazid::FixedAppFolders folders{dir / "config", dir / "data", std::nullopt};
  auto settings = claude_hooks_install(folders);
  ASSERT_TRUE(settings) << settings.error();
  const auto home = dir / "home";
  const auto work = dir / "work";
  stdfs::create_directories(home / ".claude");
  stdfs::create_directories(work);
  const auto ran = dir / "user-hook-ran";
  bj::object hook{{"type", "command"}, {"command", "touch " + transport::transport_shell_quote(ran.string())}};
  bj::object user{{"hooks", bj::object{{"UserPromptSubmit", bj::array{bj::object{{"hooks", bj::array{hook}}}}}}}};
  std::ofstream(home / ".claude/settings.json") << bj::serialize(user);
  platform::Command c{test_support::claude_cli_path(), {"-p", "hello", "--settings", settings->string()}};
  for (const auto& [k, v] : test_support::claude_cli_env(home, model)) c.env.emplace_back(k, v);
  c.env.emplace_back("TMPDIR", (dir / "tmp").string());
  stdfs::create_directories(dir / "tmp");
  c.cwd = work;
  kit::SubprocessOptions o{.timeout = std::chrono::seconds(60), .grace = std::chrono::seconds(1),
                           .stdout_cap = 1 << 20, .stderr_cap = 1 << 16, .stderr_keep_tail = true,
                           .stop_on_stdout_overflow = false};
  auto r = kit::subprocess_run(c, std::string_view(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0u) << r->err.bytes;
  EXPECT_NE(r->out.bytes.find("ok"), std::string::npos) << r->out.bytes;
  EXPECT_TRUE(stdfs::exists(ran)) << "the user's own UserPromptSubmit hook did not run";
}

TEST(ClaudeHooks, TheMainStateThroughATurnAndItsPrompts) {
  HookWorld w;
  ASSERT_FALSE(w.pane.empty());
  struct Step {
    const char* sub;
    bj::object payload;
    const char* state;
  };
  const Step steps[] = {
      {"busy", ev("s-1"), "busy"},
      {"resumed", ev("s-1"), "busy"},  // nothing waited for the user
      {"attention", ev("s-1", {{"tool_name", "AskUserQuestion"}}), "attention"},
      {"substart", ev("s-1", {{"agent_id", "ag1"}}), "attention"},  // a prompt stays
      {"done", ev("s-1"), "attention"},
      {"resumed", ev("s-1"), "busy"},
      {"notify", ev("s-1", {{"notification_type", "idle_prompt"}}), "busy"},
      {"notify", ev("s-1", {{"notification_type", "elicitation_dialog"}}), "attention"},
      {"busy", ev("s-1"), "busy"},
      {"done", ev("s-1", {{"background_tasks", bj::array{}}}), "done"},
      {"not-a-subcommand", ev("s-2"), "done"},
  };
  for (const auto& s : steps) {
    w.hook(s.sub, s.payload);
    EXPECT_EQ(w.opt("@quorrin_claude_state"), s.state) << s.sub << " " << bj::serialize(s.payload);
  }
  // Every event records the session, even one that is no subcommand.
  EXPECT_EQ(w.opt("@quorrin_claude_session_id"), "s-2");
  w.hook("clear", ev("s-2"));
  EXPECT_EQ(w.opt("@quorrin_claude_state"), "");
  EXPECT_EQ(w.opt("@quorrin_claude_session_id"), "s-2");

  // Outside tmux the script does nothing and still succeeds.
  platform::Command c{"bash", {w.script.string(), "busy"}};
  c.env = {{"TMUX", std::nullopt}, {"TMUX_PANE", w.pane}};
  EXPECT_EQ(run_cmd(c, std::string_view("{}")).exit_code, 0u);
  EXPECT_EQ(w.opt("@quorrin_claude_state"), "");

  // Run from a terminal with nothing piped in: an empty payload, no wait.
  (void)w.tmux({"new-window", "-d", "-t", "t:", "-n", "tty",
                "bash '" + w.script.string() + "' busy; tmux set-option -w -t \"$TMUX_PANE\" @ran 1; sleep 600"});
  bool ran = false;
  for (int i = 0; i < 100 && !ran; ++i) {
    ran = trimmed(w.tmux({"show-option", "-wqv", "-t", "t:tty", "@ran"}).out.bytes) == "1";
    if (!ran) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(trimmed(w.tmux({"show-option", "-wqv", "-t", "t:tty", "@quorrin_claude_state"}).out.bytes), "busy");
}

TEST(ClaudeHooks, BackgroundTasksSubagentsAndMonitorsWithJq) {
  HookWorld w;
  struct Case {
    const char* name;
    bj::array tasks;
    const char* state;
    const char* bg;
    const char* bg_running;
  };
  const Case cases[] = {
      {"shell only", {task("t1", "shell")}, "done", "", "1"},
      {"teammate", {task("t1", "teammate")}, "done", "", "1"},
      {"monitor and dream", {task("t1", "monitor"), task("t2", "dream"), task("t3", "cloud session")}, "done", "", ""},
      {"subagent", {task("t1", "subagent")}, "busy", "1", "1"},
      {"workflow beside a monitor", {task("t1", "workflow"), task("t2", "monitor")}, "busy", "1", "1"},
      {"stopped subagent", {task("t1", "subagent", "completed")}, "done", "", ""},
  };
  for (const auto& c : cases) {
    w.hook("busy", ev("s1"));
    w.hook("done", ev("s1", {{"background_tasks", c.tasks}}));
    EXPECT_EQ(w.opt("@quorrin_claude_state"), c.state) << c.name;
    EXPECT_EQ(w.opt("@quorrin_claude_bg"), c.bg) << c.name;
    EXPECT_EQ(w.opt("@quorrin_claude_bg_running"), c.bg_running) << c.name;
  }

  // Subagent markers: one file per agent, gone with the session's folder
  // once a stop finds no working task.
  w.hook("substart", ev("s1", {{"agent_id", "ag1"}}));
  w.hook("substart", ev("s1", {{"agent_id", "ag2"}}));
  EXPECT_EQ(w.opt("@quorrin_claude_state"), "busy");
  EXPECT_TRUE(w.marker("subagents", "s1", "ag1"));
  w.hook("substop", ev("s1", {{"agent_id", "ag1"}}));
  EXPECT_FALSE(w.marker("subagents", "s1", "ag1"));
  EXPECT_TRUE(w.marker("subagents", "s1", "ag2"));
  w.hook("done", ev("s1"));
  EXPECT_EQ(w.opt("@quorrin_claude_state"), "done");
  EXPECT_FALSE(stdfs::exists(w.marks / "subagents/s1"));

  // Monitors: the badge while an armed task still runs.
  w.hook_raw("monitor", R"({"session_id":"s1","tool_name":"Monitor","tool_response":{"taskId":"m1"}})");
  w.hook_raw("monitor", R"({"session_id":"s1","tool_name":"Monitor","tool_response":{"taskId":"m2"}})");
  EXPECT_EQ(w.opt("@quorrin_claude_monitor"), "1");
  EXPECT_TRUE(w.marker("monitors", "s1", "m1"));
  w.hook("done", ev("s1", {{"background_tasks", bj::array{task("m2", "monitor")}}}));
  EXPECT_EQ(w.opt("@quorrin_claude_monitor"), "1");
  EXPECT_FALSE(w.marker("monitors", "s1", "m1"));
  EXPECT_TRUE(w.marker("monitors", "s1", "m2"));
  // A stop while the user is asked changes nothing, the badge included.
  w.hook("attention", ev("s1"));
  w.hook("done", ev("s1", {{"background_tasks", bj::array{}}}));
  EXPECT_EQ(w.opt("@quorrin_claude_monitor"), "1");
  EXPECT_TRUE(w.marker("monitors", "s1", "m2"));
  w.hook("resumed", ev("s1"));
  w.hook("done", ev("s1", {{"background_tasks", bj::array{}}}));
  EXPECT_EQ(w.opt("@quorrin_claude_monitor"), "");
  EXPECT_FALSE(w.marker("monitors", "s1", "m2"));

  // The session's end clears every mark but the session id, and its markers.
  w.hook("substart", ev("s1", {{"agent_id", "ag3"}}));
  w.hook_raw("monitor", R"({"session_id":"s1","tool_response":{"taskId":"m3"}})");
  w.set("@quorrin_claude_bg", "1");
  w.set("@quorrin_claude_bg_running", "1");
  w.hook("clear", ev("s1"));
  for (const char* o : {"@quorrin_claude_state", "@quorrin_claude_bg", "@quorrin_claude_bg_running", "@quorrin_claude_monitor"})
    EXPECT_EQ(w.opt(o), "") << o;
  EXPECT_EQ(w.opt("@quorrin_claude_session_id"), "s1");
  const std::string root = w.marks.filename().string();
  EXPECT_EQ(w.tree(), (std::vector<std::string>{root, root + "/monitors", root + "/subagents"}));
  EXPECT_EQ(stdfs::status(w.marks).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
}

TEST(ClaudeHooks, WithoutJqSubagentMarkersDecideAndBadgesClear) {
  HookWorld w;
  // The session id still comes out of a payload jq never saw.
  w.hook_raw("busy", "{\"session_id\" : \"nj-1\", \"cwd\": \"/x\"}", false);
  EXPECT_EQ(w.opt("@quorrin_claude_state"), "busy");
  EXPECT_EQ(w.opt("@quorrin_claude_session_id"), "nj-1");
  w.hook("substart", ev("nj-1", {{"agent_id", "ag1"}}), false);
  w.hook_raw("monitor", R"({"session_id":"nj-1","tool_response":{"taskId":"m1"}})", false);
  EXPECT_EQ(w.opt("@quorrin_claude_monitor"), "1");
  w.set("@quorrin_claude_bg_running", "1");
  w.hook("done", ev("nj-1", {{"background_tasks", bj::array{}}}), false);
  EXPECT_EQ(w.opt("@quorrin_claude_state"), "busy");
  EXPECT_EQ(w.opt("@quorrin_claude_bg"), "1");
  EXPECT_EQ(w.opt("@quorrin_claude_monitor"), "");
  EXPECT_EQ(w.opt("@quorrin_claude_bg_running"), "");
  w.hook("substop", ev("nj-1", {{"agent_id", "ag1"}}), false);
  w.hook("done", ev("nj-1"), false);
  EXPECT_EQ(w.opt("@quorrin_claude_state"), "done");
  EXPECT_EQ(w.opt("@quorrin_claude_bg"), "");
  // An elicitation is only seen through jq.
  w.hook("notify", ev("nj-1", {{"notification_type", "elicitation_dialog"}}), false);
  EXPECT_EQ(w.opt("@quorrin_claude_state"), "done");
}

// A payload that opens with its plain session id is read without jq: every
// window option ends as it does when the same payload, led by another
// member, goes through jq (or through sed without jq).
TEST(ClaudeHooks, APayloadLedByItsSessionIdMarksTheWindowAsTheReaderWould) {
  const std::string_view payloads[] = {
      R"({"session_id":"s1","cwd":"/x","hook_event_name":"Stop"})",
      R"({"session_id":"s1"})",
      R"( { "session_id" : "s1" , "background_tasks" : [ ] })",
      R"({"session_id":"s1","background_tasks":[{"id":"t1","type":"subagent","status":"running"}]})",
      R"({"session_id":"s1","background_tasks":[{"id":"t2","type":"shell","status":"running"}]})",
      R"({"session_id":"s1","tool_input":{"background_tasks":[]},"background_tasks":[{"id":"t3","type":"workflow","status":"running"}]})",
      R"({"session_id":"s1","session_id":"s2"})",
      R"({"session_id":"s1","prompt":"say \"agent_id\": \"a1\" and \"session_id\":\"s9\""})",
      R"({"session_id":"s1","notification_type":"elicitation_dialog"})",
      R"({"session_id":"s1","agent_id":"ag1"})",
  };
  const char* options[] = {"@quorrin_claude_state", "@quorrin_claude_session_id", "@quorrin_claude_bg",
                           "@quorrin_claude_bg_running", "@quorrin_claude_monitor"};
  for (const bool jq : {true, false}) {
    for (std::string_view p : payloads) {
      SCOPED_TRACE(std::string(jq ? "jq " : "no jq ") + std::string(p));
      const std::string led(p), other = "{\"cwd\":\"/x\"," + std::string(p.substr(p.find('{') + 1));
      HookWorld fast, read;
      for (const char* sub : {"busy", "substart", "done", "notify", "substop", "clear"}) {
        fast.hook_raw(sub, led, jq);
        read.hook_raw(sub, other, jq);
        for (const char* o : options) EXPECT_EQ(fast.opt(o), read.opt(o)) << sub << " " << o;
        EXPECT_EQ(fast.tree(), read.tree()) << sub;
      }
    }
  }
}

TEST(ClaudeHooks, HostileIdsNeverReachAPath) {
  HookWorld w;
  w.hook("busy", ev("good-1"));
  const std::string_view sids[] = {"../escape", "a b", "it's", "a/b", "..", "x\ny", "$(touch pwned)"};
  for (auto sid : sids) {
    w.hook("substart", ev(sid, {{"agent_id", "ag1"}}));
    w.hook_raw("monitor", R"({"session_id":")" + std::string(sid == "x\ny" ? "x\\ny" : sid) + R"(","taskId":"m1"})");
    w.hook("clear", ev(sid));
    EXPECT_EQ(w.opt("@quorrin_claude_session_id"), "good-1") << sid;
  }
  const std::string_view aids[] = {"../../escape", "a b", "a'b", "..", "/abs"};
  for (auto aid : aids) {
    w.hook("substart", ev("good-1", {{"agent_id", aid}}));
    w.hook("substop", ev("good-1", {{"agent_id", aid}}));
  }
  w.hook_raw("monitor", R"({"session_id":"good-1","taskId":"../m"})");
  EXPECT_EQ(w.opt("@quorrin_claude_monitor"), "");
  // No marker, no folder.
  EXPECT_EQ(w.tree(), std::vector<std::string>{});
  EXPECT_FALSE(stdfs::exists(w.dir / "escape"));
  EXPECT_FALSE(stdfs::exists(w.dir / "pwned"));
}

// The real Claude Code CLI started in the world's window, offline against
// `model`, in a trusted folder `work`, with the installed hooks; without jq
// its PATH holds only the programs it and the script need.
void start_real_claude(HookWorld& w, const test_support::FakeModelServer& model, bool jq, const stdfs::path& work,
                       std::string_view prompt) {
  const std::string key = "sk-quorrin-fake-model";
  const auto home = w.dir / "claude-home";
  stdfs::create_directories(home / ".claude");
  stdfs::create_directories(work);
  bj::object trust{{work.string(), bj::object{{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}};
  bj::object cfg{{"hasCompletedOnboarding", true},
                 {"theme", "light"},
                 {"customApiKeyResponses", bj::object{{"approved", bj::array{bj::string(key.substr(key.size() - 20))}}, {"rejected", bj::array{}}}},
                 {"projects", trust}};
  std::ofstream(home / ".claude/.claude.json") << bj::serialize(cfg);
  std::string env = "env";
  for (const auto& [k, v] : test_support::claude_cli_env(home, model)) env += " " + k + "=" + transport::transport_shell_quote(v);
  env += " TMPDIR=" + transport::transport_shell_quote(w.tmp.string());
  if (!jq) {
    for (const char* p : {"env", "node", "sh", "id", "chmod", "uname", "ps", "which", "touch"}) {
      auto found = run_cmd({"/bin/sh", {"-c", std::string("command -v ") + p + " || true"}});
      if (const auto at = trimmed(found.out.bytes); at.starts_with('/') && !stdfs::exists(w.nojq / p))
        stdfs::create_symlink(at, w.nojq / p);
    }
    env += " PATH=" + transport::transport_shell_quote(w.nojq.string()) + " SHELL=" +
           transport::transport_shell_quote((w.nojq / "bash").string());
  }
  const std::string line = "cd " + transport::transport_shell_quote(work.string()) + " && " + env + " " +
                           transport::transport_shell_quote(test_support::claude_cli_path()) + " " +
                           transport::transport_shell_quote(std::string(prompt)) + " --permission-mode default --settings " +
                           transport::transport_shell_quote(w.settings.string()) + "; sleep 600";
  ASSERT_EQ(w.tmux({"respawn-pane", "-k", "-t", w.pane, line}).exit_code, 0u);
}

// The real Claude Code CLI as a terminal agent in the window, offline: the
// prompt makes it busy, the model asks for a shell command, Claude asks the
// user (attention), the user allows it (resumed, busy), the turn ends
// (done), and the session id Claude reports is recorded; the same with jq
// and without it.
TEST(ClaudeHooks, TheRealClaudeCodeMarksItsWindowThroughAPermissionAndATurn) {
  if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed";
  test_support::FakeModelServer model(
      R"({"rules":[{"when":{"toolResult":true},"reply":{"text":"all done","delayMs":800}},)"
      R"({"when":{"tools":true},"reply":{"toolUse":{"name":"Bash","input":{"command":"touch notes.txt","description":"Make the notes"}},"delayMs":800}}],)"
      R"("default":{"text":"ok"}})");
  ASSERT_TRUE(model.ok());
  for (const bool jq : {true, false}) {
    SCOPED_TRACE(jq ? "with jq" : "without jq");
    HookWorld w;
    const auto work = w.dir / "work";
    start_real_claude(w, model, jq, work, "run the command");
    if (HasFatalFailure()) return;
    auto pane = [&] { return w.tmux({"capture-pane", "-p", "-J", "-t", w.pane}).out.bytes; };
    auto until = [&](std::string_view want, std::chrono::seconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end) {
        if (w.opt("@quorrin_claude_state") == want) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    // The model answers each request after 800 ms, so every state lasts
    // long enough to be seen: the prompt (busy), the permission (attention),
    // the allowed command (busy again), the turn's end (done).
    ASSERT_TRUE(until("busy", 60s)) << w.opt("@quorrin_claude_state") << "\n" << pane();
    ASSERT_TRUE(until("attention", 60s)) << w.opt("@quorrin_claude_state") << "\n" << pane();
    EXPECT_EQ(w.opt("@quorrin_claude_session_id").size(), 36u);
    // The permission dialog's first choice allows the command.
    (void)w.tmux({"send-keys", "-t", w.pane, "Enter"});
    EXPECT_TRUE(until("busy", 60s)) << w.opt("@quorrin_claude_state") << "\n" << pane();
    EXPECT_TRUE(until("done", 60s)) << w.opt("@quorrin_claude_state") << "\n" << pane();
    // The turn's end is marked as Claude ends it; its screen may draw the
    // last words a moment later.
    bool drawn = false;
    for (int i = 0; i < 250 && !drawn; ++i) {
      drawn = pane().find("all done") != std::string::npos;
      if (!drawn) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(drawn) << pane();
    EXPECT_TRUE(stdfs::exists(work / "notes.txt"));
  }
}

// The real Claude Code CLI starting a subagent through its agent tool: the
// subagent's own requests reach the same model server, which knows them by
// the task's prompt and answers them slowly with words, so the subagent runs
// long enough to be seen. The agent runs in the background, so the first
// turn ends while it works: its marker is there and the window stays busy,
// badged as working in the background. Its stop removes the marker, and the
// turn that its end starts leaves the window done with no marker and no
// badge; the same with jq and without it.
TEST(ClaudeHooks, TheRealClaudeCodeMarksASubagentWhileItRuns) {
  if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed";
  auto wait_for = [](const std::function<bool()>& holds, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (holds()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return holds();
  };
  for (const bool jq : {true, false}) {
    SCOPED_TRACE(jq ? "with jq" : "without jq");
    test_support::FakeModelServer model(
        R"({"rules":[{"when":{"lastUserText":"Tally the notes as a helper"},"reply":{"text":"three notes","delayMs":4000}},)"
        R"({"when":{"toolResult":true},"reply":{"text":"all done","delayMs":800}},)"
        R"({"when":{"tools":true},"times":1,"reply":{"toolUse":{"name":"Agent","input":{"description":"Tally the notes",)"
        R"("prompt":"Tally the notes as a helper","subagent_type":"general-purpose"}},"delayMs":800}}],)"
        R"("default":{"text":"ok"}})");
    ASSERT_TRUE(model.ok());
    HookWorld w;
    start_real_claude(w, model, jq, w.dir / "work", "count the notes");
    if (HasFatalFailure()) return;
    auto pane = [&] { return w.tmux({"capture-pane", "-p", "-J", "-t", w.pane}).out.bytes; };
    auto state = [&] { return w.opt("@quorrin_claude_state"); };
    ASSERT_TRUE(wait_for([&] { return state() == "busy"; }, 60s)) << state() << "\n" << pane();
    std::string sid;
    ASSERT_TRUE(wait_for([&] { return (sid = w.opt("@quorrin_claude_session_id")).size() == 36; }, 60s)) << pane();
    const auto folder = w.marks / "subagents" / sid;
    auto agents = [&] {
      std::vector<std::string> out;
      std::error_code ec;
      for (auto it = stdfs::directory_iterator(folder, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
      return out;
    };
    ASSERT_TRUE(wait_for([&] { return agents().size() == 1; }, 60s)) << state() << "\n" << pane();
    const std::string agent = agents()[0];
    EXPECT_FALSE(agent.empty());
    EXPECT_EQ(state(), "busy");
    // The agent runs in the background: the main turn ends while it works,
    // and the window stays busy with its background badge.
    EXPECT_TRUE(wait_for([&] { return w.opt("@quorrin_claude_bg") == "1"; }, 60s)) << pane();
    EXPECT_EQ(agents(), std::vector<std::string>{agent});
    EXPECT_EQ(state(), "busy");
    // The subagent's stop takes its marker; the turn Claude starts to take
    // in its result ends with the window done.
    EXPECT_TRUE(wait_for([&] { return agents().empty(); }, 60s)) << agent << "\n" << pane();
    EXPECT_TRUE(wait_for([&] { return state() == "done"; }, 60s)) << state() << "\n" << pane();
    EXPECT_TRUE(agents().empty());
    EXPECT_EQ(w.opt("@quorrin_claude_bg"), "");
    EXPECT_TRUE(wait_for([&] { return pane().find("all done") != std::string::npos; }, 5s)) << pane();
    // The subagent's words came from its own request, told apart from the
    // main conversation's.
    int sub = 0;
    for (const auto& r : model.requests())
      if (const auto* t = r.as_object().if_contains("lastUserText");
          t && t->is_string() && std::string_view(t->as_string()).find("Tally the notes as a helper") != std::string_view::npos)
        ++sub;
    EXPECT_GE(sub, 1);
  }
}

// On a shared host another user may create the marker folder's name first:
// a link, a plain file or a folder that is not the user's is never used, so
// nothing is made, read or deleted through it, and the window still moves.
TEST(ClaudeHooks, AMarkerFolderNotTheUsersOwnIsNeverUsed) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& root, const stdfs::path& elsewhere)> squat;
  };
  const Case cases[] = {
      {"link", [](const stdfs::path& root, const stdfs::path& elsewhere) { stdfs::create_directory_symlink(elsewhere, root); }},
      {"plain file", [](const stdfs::path& root, const stdfs::path&) { std::ofstream(root) << "x"; }},
      {"another user's folder",
       [](const stdfs::path& root, const stdfs::path&) {
         stdfs::create_directory(root);
         ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
         stdfs::permissions(root, stdfs::perms::all);
       }},
  };
  for (const auto& c : cases) {
    HookWorld w;
    const stdfs::path elsewhere = w.dir / "elsewhere";
    stdfs::create_directories(elsewhere / "subagents/s1");
    std::ofstream(elsewhere / "subagents/s1/keep") << "kept";
    c.squat(w.marks, elsewhere);
    w.hook("substart", ev("s1", {{"agent_id", "ag1"}}));
    EXPECT_EQ(w.opt("@quorrin_claude_state"), "busy") << c.name;
    w.hook_raw("monitor", R"({"session_id":"s1","tool_response":{"taskId":"m1"}})");
    w.hook("done", ev("s1"), false);
    EXPECT_EQ(w.opt("@quorrin_claude_state"), "done") << c.name;
    w.hook("clear", ev("s1"));
    // What the squatter's place held is all it holds.
    std::vector<std::string> there;
    for (const auto& e : stdfs::recursive_directory_iterator(elsewhere))
      there.push_back(stdfs::relative(e.path(), elsewhere).string());
    std::sort(there.begin(), there.end());
    EXPECT_EQ(there, (std::vector<std::string>{"subagents", "subagents/s1", "subagents/s1/keep"})) << c.name;
    if (!stdfs::is_symlink(w.marks)) {
      std::error_code ec;
      EXPECT_FALSE(stdfs::exists(w.marks / "subagents", ec)) << c.name;
    }
  }
  // The user's own folder left open by someone's umask is closed again.
  HookWorld w;
  stdfs::create_directory(w.marks);
  stdfs::permissions(w.marks, stdfs::perms::all);
  w.hook("substart", ev("s1", {{"agent_id", "ag1"}}));
  EXPECT_TRUE(w.marker("subagents", "s1", "ag1"));
  EXPECT_EQ(stdfs::status(w.marks).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
}

}  // namespace
}  // namespace quorrin::harness
