/*
 * Checks how settings changes are read, sorted into settings files and "/config" prompts, and
 * applied for a bare agent, an agent on an SSH host and one that needs the distribution. The first
 * test calls the pure helpers; the others go through the fixture, whose `apply` sends the command
 * through the dispatcher, runs the queued work and returns the answer. What happened is then read
 * from the settings files, the log and the record a fake claude appends to. SetUp changes HOME and
 * PATH for the whole process and TearDown puts saved values back, so these tests must not run in
 * parallel threads.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/chat/claude_settings.h"
#include "plugin/chat/chat_commands.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/location.h"
#include "plugin/command_run/command_runs.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::chat {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so an expected file that is missing shows
// up as a failed comparison, not as an error here.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// Replaces the whole file. The temporary stream closes at the end of its statement, so the content
// is on disk before the next step reads it.
void put(const fs::path& p, std::string_view body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}
bool any_line(const std::vector<std::string>& lines, std::string_view needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// A claude that records its arguments (one per line, each run ended by
// "--"), its CLAUDE_CONFIG_DIR and its folder.
void fake_claude(const fs::path& exe, const fs::path& record) {
  // The script loops over "$@", so each argument arrives unsplit and a value with blanks or quotes
  // stays on one line of the record. It appends, so several runs stand in the order they were
  // made. The record path sits between single quotes and must not contain one.
  put(exe, "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf 'cfg=%s\\ncwd=%s\\n--\\n' "
           "\"$CLAUDE_CONFIG_DIR\" \"$PWD\"; } >> '" + record.string() + "'\n");
  fs::permissions(exe, fs::perms::owner_all);
}

TEST(ClaudeSettingsPieces, PathsOrderPromptsAndTheChangesTheyRead) {
  bj::object doc = bj::parse(R"({"a":1,"b":{"c":2,"d":3},"e":4})").as_object();
  EXPECT_TRUE(claude_settings_remove_path(doc, {"a"}));
  // The path runs through the number 4, which has no members: the answer is false and "e" stays as
  // it was.
  EXPECT_FALSE(claude_settings_remove_path(doc, {"e", "x"}));
  // Only the leaf goes; "b" keeps its other member and its place.
  EXPECT_TRUE(claude_settings_remove_path(doc, {"b", "c"}));
  claude_settings_set_path(doc, {"e", "f"}, 5);  // 4 is no object: replaced
  claude_settings_set_path(doc, {"z"}, true);
  // "e" is replaced where it stood, while the new "z" is added at the end.
  EXPECT_EQ(bj::serialize(doc), R"({"b":{"d":3},"e":{"f":5},"z":true})");
  EXPECT_EQ(claude_settings_render(bj::parse(R"({"a":[1]})")), "{\n  \"a\": [\n    1\n  ]\n}\n");

  using P = std::vector<std::string>;
  // "true" has no blank and goes into the shared prompt, "x y" has one and gets a prompt of its
  // own, after the shared one.
  EXPECT_EQ(claude_config_prompts({{"thinking", "true"}, {"editor", "x y"}}),
            (P{"/config thinking=true", "/config editor=x y"}));
  EXPECT_EQ(claude_config_prompts({{"a", "1"}, {"b", "2"}, {"c", "3"}}), (P{"/config a=1 b=2 c=3"}));
  EXPECT_TRUE(claude_config_prompts({}).empty());
  EXPECT_EQ(claude_settings_key_paths("tips"), (std::vector<P>{{"spinnerTipsEnabled"}}));
  EXPECT_EQ(claude_settings_key_paths("outputStyle"), (std::vector<P>{{"outputStyle"}}));

  // In turn: no list at the top, a pair without its value, a value that is no string, and an entry
  // that is no pair.
  for (const char* bad : {R"({})", R"([["a"]])", R"([["a",1]])", R"([1])"})
    EXPECT_EQ(claude_config_changes_read(bj::parse(bad)).error(), Failure("harnessInvalidValue")) << bad;
  // A repeated key is not merged and an empty value is accepted, since it means removal for the
  // keys stored in the file.
  EXPECT_EQ(claude_config_changes_read(bj::parse(R"([["a","b"],["a",""]])"))->size(), 2u);
}

// Member order matters: the paths below are built from `dir` and `sshd_dir`, and the dispatcher's
// hooks hand out `st`, `runs` and `q`, so those are declared first and destroyed last.
struct ClaudeApply : testing::Test {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-claude-apply"};
  test_support::TempDir sshd_dir{"qr-claude-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  AppState st;
  CommandRuns runs;
  // Both posting hooks of the dispatcher feed this one queue, which `apply` empties on the test's
  // own thread.
  std::vector<std::function<void()>> q;
  Dispatcher d{Dispatcher::Hooks{[this] { return &st; }, [this] { return &runs; },
                                 [this](std::function<void()> f) { q.push_back(std::move(f)); },
                                 [this](std::function<void()> f) { q.push_back(std::move(f)); }}};
  fs::path project = dir / "project", clone = dir / "clone", home = dir / "home", bin = dir / "bin";
  fs::path remote_home = sshd_dir / "home";
  std::optional<std::string> old_home, old_path;

  void SetUp() override {
    chat_commands_install(d);
    // Read before the overrides below, or TearDown would restore the sandbox's values.
    if (const char* h = std::getenv("HOME")) old_home = h;
    if (const char* p = std::getenv("PATH")) old_path = p;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", (bin.string() + ":" + old_path.value_or("/usr/bin")).c_str(), 1);
    fake_claude(bin / "claude", dir / "native-runs");
    // The folder name has a blank, so the host's script finds this claude only if it keeps the
    // path as one word.
    fake_claude(dir / "remote bin" / "claude", dir / "remote-runs");
    fs::create_directories(wsl.home() / ".ssh");
    // "live" is the alias the host record h1 carries below; the two must match for the connection
    // to be made.
    sshd.append_client_config(wsl.home(), {"live"});
    fs::create_directories(project);
    fs::create_directories(clone);
    st.folders = std::make_shared<vz::FixedAppFolders>(dir / "cfg", dir / "data", home);
    vz::Project p;
    p.id = "p1";
    p.path = project;
    auto agent = [&](std::string id, bool bare, std::optional<std::string> host) {
      vz::Agent a;
      a.id = std::move(id);
      a.ui_mode = vz::UiMode::gui;
      a.kind = vz::HarnessKind::claude;
      a.bare = bare;
      a.host_id = std::move(host);
      // A bare agent has no clone, so its project-local file is looked for in the project folder
      // itself.
      if (!bare) a.clone_path = clone;
      return a;
    };
    p.agents = {agent("bare", true, std::nullopt), agent("far", false, "h1"), agent("here", false, std::nullopt)};
    vz::Host h;
    h.id = "h1";
    h.alias = "live";
    h.remote_claude_path = (dir / "remote bin" / "claude").string();
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(p);
    st.vuvudazid->document.doc.hosts.push_back(h);
  }
  void TearDown() override {
    // The hooks are shared by the whole process, and the lambdas the tests set capture their
    // locals by reference; left in place, they would be called with dangling references in a later
    // test.
    claude_apply_hooks() = {};
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    if (old_path) ::setenv("PATH", old_path->c_str(), 1);
  }

  // Returns whether the command succeeded and its body as JSON text, so an error code comes back
  // with its quotes.
  std::pair<bool, std::string> apply(std::string agent, std::string changes) {
    auto answer = std::make_shared<std::optional<platform::shell::IpcAnswer>>();
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|gui_claude_config_apply";
    inv.args = bj::object{{"projectId", "p1"}, {"agentId", agent}, {"changes", bj::parse(changes)}};
    inv.responder = platform::shell::Responder([answer](platform::shell::IpcAnswer a) { *answer = std::move(a); });
    EXPECT_TRUE(d.invoke("gui_claude_config_apply", inv));
    // The work may queue more work, so the function is moved out and its slot erased before it
    // runs; a push during the call could otherwise move the element being executed.
    while (!q.empty()) {
      auto f = std::move(q.front());
      q.erase(q.begin());
      f();
    }
    if (!answer->has_value()) return {false, "<no answer>"};
    return {(*answer)->ok, (*answer)->body};
  }
};

// Three keys for the settings file, one with an empty value that removes its member, then two for
// the CLI. The last value holds a blank, a quote and shell syntax that would create a file PWNED
// if a shell ever read it. The second literal needs its own delimiter because the value contains a
// parenthesis followed by a quote, which would end a plain one.
constexpr std::string_view kBatch =
    R"([["tips","true"],["outputStyle","Explanatory"],["reduceMotion",""],["thinking","true"],)"
    R"j(["editor","x y'; touch PWNED; $(touch PWNED)"]])j";

TEST_F(ClaudeApply, ABareAgentWritesItsBareFolderUnpinsTheProjectAndHandsTheRestToTheCli) {
  fs::path user = dir / "cfg" / "apps" / "agents" / "bare-claude" / "settings.json";
  put(user, R"({"keep":1,"prefersReducedMotion":true,"outputStyle":"old"})");
  put(project / ".claude" / "settings.local.json", R"({"spinnerTipsEnabled":false,"other":2})");
  test_support::LogCapture logs;
  EXPECT_EQ(apply("bare", std::string(kBatch)),
            (std::pair{true, std::string(R"({"forCli":["thinking","editor"],"persisted":true})")}));
  // "outputStyle" is overwritten in place, "spinnerTipsEnabled" is new and comes last, and the
  // empty "reduceMotion" took "prefersReducedMotion" away.
  EXPECT_EQ(bj::serialize(bj::parse(slurp(user))), R"({"keep":1,"outputStyle":"Explanatory","spinnerTipsEnabled":true})");
  EXPECT_EQ(bj::serialize(bj::parse(slurp(project / ".claude" / "settings.local.json"))), R"({"other":2})");
  const std::string cfg = "cfg=" + (dir / "cfg" / "apps" / "agents" / "bare-claude").string();
  const std::string cwd = "cwd=" + (dir / "data" / "claude-config-probe").string();
  const std::string flags = "--no-session-persistence\n--settings\n{\"disableAllHooks\":true}\n";
  // Two runs, since the value with a blank can't share a prompt. Both must see the bare folder as
  // their configuration and start in the scratch folder, not in the project.
  EXPECT_EQ(slurp(dir / "native-runs"), "-p\n/config thinking=true\n" + flags + cfg + "\n" + cwd + "\n--\n" +
                                            "-p\n/config editor=x y'; touch PWNED; $(touch PWNED)\n" + flags + cfg +
                                            "\n" + cwd + "\n--\n");
  // Only tips was pinned locally, so it alone is listed as unpinned. The text stops at "cli_ms="
  // because the time differs from run to run.
  EXPECT_TRUE(any_line(logs.lines(), "INFO gui.config_apply agent=bare remote=false written=tips,outputStyle,reduceMotion "
                                     "unpinned=tips for_cli=thinking,editor persisted=true cli_ms="));

  // A local pin of a key the CLI sets is lifted at the key's own paths.
  put(project / ".claude" / "settings.local.json",
      R"({"alwaysThinkingEnabled":false,"permissions":{"defaultMode":"plan","allow":[]},"permissionMode":"plan","thinking":1})");
  // "thinking" is pinned by "alwaysThinkingEnabled", and "permissionMode" by two members, one of
  // them nested. The member literally named "thinking" is not a path of that key and stays, as
  // does "allow" beside the nested pin.
  EXPECT_EQ(apply("bare", R"([["thinking","true"],["permissionMode","default"]])"),
            (std::pair{true, std::string(R"({"forCli":["thinking","permissionMode"],"persisted":true})")}));
  EXPECT_EQ(bj::serialize(bj::parse(slurp(project / ".claude" / "settings.local.json"))),
            R"({"permissions":{"allow":[]},"thinking":1})");

  // A user file that is no object fails before anything is written; no
  // HOME leaves the files written and the CLI step failed.
  put(user, "[1]");
  EXPECT_EQ(apply("bare", R"([["tips","false"]])"), (std::pair{false, "\"configUnreadable:" + user.string() + "\""}));
  put(user, "{}");
  ::unsetenv("HOME");
  // The command still succeeds: a failed CLI step shows only as `persisted` being false, and the
  // file keeps the new value.
  EXPECT_EQ(apply("bare", R"([["tips","false"],["thinking","x"]])"),
            (std::pair{true, std::string(R"({"forCli":["thinking"],"persisted":false})")}));
  EXPECT_EQ(bj::serialize(bj::parse(slurp(user))), R"({"spinnerTipsEnabled":false})");
  EXPECT_TRUE(any_line(logs.lines(), "WARN gui.config_cli agent=bare outcome=failed error=no HOME"));
}

// Past the 500 changes the file pass takes, a key it handed to the CLI is
// still sent with every value of the batch; a key first seen there is not.
TEST_F(ClaudeApply, TheCliGetsEveryChangeOfAKeyTheFilePassHandedOnAndNoOther) {
  std::string batch = R"([["thinking","a"])";
  // With the first pair this makes exactly 500 changes, so the two added next are numbers 501 and
  // 502.
  for (int i = 0; i < 499; ++i) batch += R"(,["tips","true"])";
  batch += R"(,["thinking","b"],["verbose","c"]])";
  // `forCli` names "thinking" once, for the change within the first 500; the later one reaches the
  // CLI without being listed again.
  EXPECT_EQ(apply("bare", batch), (std::pair{true, std::string(R"({"forCli":["thinking"],"persisted":true})")}));
  const std::string runs = slurp(dir / "native-runs");
  // Cut at the first flag, this is the first run's prompt: both values of "thinking" in batch
  // order, so the later one comes last.
  EXPECT_EQ(runs.substr(0, runs.find("--no-session")), "-p\n/config thinking=a thinking=b\n");
  EXPECT_EQ(runs.find("verbose"), std::string::npos) << runs;
}

TEST_F(ClaudeApply, OnAHostTheSnapshotGuardsEveryWriteAndTheCliGetsEachPromptAsOneWord) {
  fs::path user = remote_home / ".claude" / "settings.json";
  put(user, R"({"keep":1})");
  put(clone / ".claude" / "settings.local.json", R"({"outputStyle":"pinned"})");
  test_support::LogCapture logs;
  // Another writer between the snapshot and the first attempt's write.
  claude_apply_hooks().before_write = [&](int attempt) {
    // Only the first attempt is disturbed, so the second, starting from a fresh snapshot, can
    // succeed.
    if (attempt == 1) put(user, R"({"keep":1,"theirs":true})");
  };
  EXPECT_EQ(apply("far", std::string(kBatch)),
            (std::pair{true, std::string(R"({"forCli":["thinking","editor"],"persisted":true})")}));
  // The other writer's "theirs" survives, which shows that the retry built its result from the new
  // content and not from the old snapshot.
  EXPECT_EQ(bj::serialize(bj::parse(slurp(user))),
            R"({"keep":1,"theirs":true,"spinnerTipsEnabled":true,"outputStyle":"Explanatory"})");
  // Losing its last member leaves an empty object; the file itself is not deleted.
  EXPECT_EQ(bj::serialize(bj::parse(slurp(clone / ".claude" / "settings.local.json"))), "{}");
  EXPECT_TRUE(any_line(logs.lines(), "WARN claude_config.apply_remote attempt=1 outcome=retry reason=remoteSettingsChanged"));
  std::string runs = slurp(dir / "remote-runs");
  EXPECT_NE(runs.find("-p\n/config thinking=true\n--no-session-persistence"), std::string::npos) << runs;
  EXPECT_NE(runs.find("-p\n/config editor=x y'; touch PWNED; $(touch PWNED)\n--no-session-persistence"),
            std::string::npos)
      << runs;
  // The host's home lies outside `dir`, so it is checked separately from the walk below.
  EXPECT_FALSE(fs::exists(remote_home / "PWNED"));
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename(), "PWNED") << e.path();

  // A writer that never stops: three attempts, then the conflict.
  claude_apply_hooks().before_write = [&, n = 0](int) mutable { put(user, "{\"n\":" + std::to_string(++n) + "}"); };
  // The counter gives the file new content at every attempt; writing the same bytes again would
  // match the snapshot and count as no change.
  EXPECT_EQ(apply("far", R"([["tips","false"]])"), (std::pair{false, std::string("\"remoteSettingsConflict\"")}));
  for (int a = 1; a <= 3; ++a)
    EXPECT_TRUE(any_line(logs.lines(), "WARN claude_config.apply_remote attempt=" + std::to_string(a) +
                                           " outcome=retry reason=remoteSettingsChanged"));
  EXPECT_TRUE(any_line(logs.lines(), "ERROR claude_config.apply_remote attempts=3 outcome=failed error=remoteSettingsConflict"));
  EXPECT_TRUE(any_line(logs.lines(), "ERROR gui.config_apply agent=far outcome=failed error=remoteSettingsConflict"));
}

// The real Claude Code CLI on the host (offline, against the fake model
// service): the changes it must make itself go as two prompts, in order,
// each one word on the host's command line, run in a folder of their own
// that is gone afterwards, with no session kept and no hook run.
TEST_F(ClaudeApply, OnAHostTheRealClaudeCodeTakesTwoPromptsInOrderAndKeepsNothing) {
  if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed";
  test_support::FakeModelServer model(R"({"rules":[],"default":{"text":"ok"}})");
  ASSERT_TRUE(model.ok());
  {
    // The block releases the document's lock before `apply` runs a command that has to look up the
    // agent and its host.
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.hosts.at(0).remote_claude_path = test_support::claude_cli_path();
  }
  // The host's shell start-up gives Claude Code its service and a TMPDIR
  // the test can look into.
  const fs::path tmp = sshd_dir / "host-tmp", hooked = sshd_dir / "HOOK-RAN";
  fs::create_directories(tmp);
  std::string rc = "export TMPDIR=" + transport::transport_shell_quote(tmp.string()) + "\n";
  // HOME is left out so that the login keeps the home the server gives it, where the settings file
  // below is put.
  for (const auto& [k, v] : test_support::claude_cli_env(remote_home, model))
    if (k != "HOME") rc += "export " + k + "=" + transport::transport_shell_quote(v) + "\n";
  put(remote_home / ".bashrc", rc);
  const fs::path user = remote_home / ".claude" / "settings.json";
  const std::string hook = R"({"type":"command","command":"touch )" + hooked.string() + R"("})";
  // Either event would run the hook in an ordinary prompt run, so a missing marker file shows that
  // hooks were off for both prompts.
  put(user, R"({"keep":1,"hooks":{"SessionStart":[{"hooks":[)" + hook + R"(]}],"UserPromptSubmit":[{"hooks":[)" + hook +
                R"(]}]}})");
  test_support::LogCapture logs;
  // The plain values share the first prompt; the one with blanks is the
  // second, so the language it names is the one that stays.
  EXPECT_EQ(apply("far", R"j([["editor","vim"],["language","latin"],["language","it's $(touch PWNED) old norse"]])j"),
            (std::pair{true, std::string(R"({"forCli":["editor","language","language"],"persisted":true})")}));
  const bj::object after = bj::parse(slurp(user)).as_object();
  EXPECT_EQ(after.at("keep"), 1);
  EXPECT_EQ(after.at("editorMode"), "vim");
  std::string language(after.at("language").as_string());
  // The comparison ignores case, which is why the expected text says "pwned". The cast is needed
  // because `tolower` is undefined for negative values.
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(language, "it's $(touch pwned) old norse") << slurp(user);
  // mktemp's folder is gone (Claude Code keeps its own things there too).
  std::vector<std::string> left;
  // mktemp names its folders "tmp." plus random characters by default, which tells them from what
  // Claude Code itself leaves here.
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("tmp.")) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left in the host's TMPDIR: " << testing::PrintToString(left);
  EXPECT_FALSE(fs::exists(hooked));
  // Claude Code keeps session transcripts as .jsonl files; the walk covers the host's home and its
  // TMPDIR, both below this folder.
  for (const auto& e : fs::recursive_directory_iterator(sshd_dir.path())) {
    EXPECT_NE(e.path().extension(), ".jsonl") << "a session was kept: " << e.path();
    EXPECT_NE(e.path().filename(), "PWNED") << e.path();
  }
}

TEST_F(ClaudeApply, AnAgentOnThisPcWithoutTheDistributionIsThisPcOnly) {
  fs::remove_all(wsl.distro_dir());
  EXPECT_EQ(apply("here", R"([["tips","true"]])"), (std::pair{false, std::string("\"thisPcOnly\"")}));
  // An unknown agent is an error even when there is nothing to change.
  EXPECT_EQ(apply("nobody", "[]"), (std::pair{false, std::string("\"agent not found\"")}));
}

}  // namespace
}  // namespace quorrin::agents::chat
