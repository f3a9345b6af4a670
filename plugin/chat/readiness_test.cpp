#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/testing/log_capture.h"
#include "kit/path_lookup.h"
#include "plugin/kernel/app_state.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/chat/readiness.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/transport.h"
#include "base/testing/temp_dir.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::chat {
namespace {

namespace vz = vuvudazid;

size_t lines_with(const test_support::LogCapture& logs, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : logs.lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

TEST(SpawnReadiness, ThisPcIsNotSetUpOnlyWhenItsDistributionIsReportedAbsent) {
  AppState st;
  struct Case {
    std::optional<std::string> host;
    bool bare;
    std::optional<Failure> answer;
  };
  const Case absent[] = {
      {std::nullopt, false, Failure("thisPcNotSetUp")},
      {std::nullopt, true, std::nullopt},  // a bare agent needs no engine of this PC's
      {"h1", false, std::nullopt},
  };
  {
    // A distribution of another name: the app's own is absent.
    test_support::WslSandbox wsl("Elsewhere");
    test_support::LogCapture logs;
    for (const auto& c : absent) EXPECT_EQ(chat_engine_ready_for_send(st, "a1", c.host, c.bare, "spawn"), c.answer);
    EXPECT_EQ(chat_engine_ready_for_send(st, "a2", std::nullopt, false, "send"), Failure("thisPcNotSetUp"));
    EXPECT_EQ(lines_with(logs, "INFO this_pc.not_set_up agent=a1 surface=spawn presence=absent reason=thisPcNotSetUp dur_ms="), 1u);
    EXPECT_EQ(lines_with(logs, "INFO this_pc.not_set_up agent=a2 surface=send presence=absent"), 1u);
  }
  {
    // The distribution is there: the engine may still come up.
    test_support::WslSandbox wsl;
    test_support::LogCapture logs;
    EXPECT_EQ(chat_engine_ready_for_send(st, "a1", std::nullopt, false, "send"), std::nullopt);
    EXPECT_EQ(lines_with(logs, "this_pc.not_set_up"), 0u);
  }
}

TEST(SpawnReadiness, TheHarnessCheckAsksOnlyForCodexAndMuseAndSaysWhyFirst) {
  struct Source {
    bool installed, signed_in;
    bool covers_remote = false;
  };
  struct Case {
    vz::HarnessKind kind;
    std::optional<std::string> host;
    Source source;
    std::optional<Failure> answer;
    std::string line;
  };
  const Case cases[] = {
      {vz::HarnessKind::claude, std::nullopt, {false, false}, std::nullopt, ""},
      {vz::HarnessKind::unknown, std::nullopt, {false, false}, std::nullopt, ""},
      {vz::HarnessKind::codex, std::nullopt, {true, true}, std::nullopt, ""},
      {vz::HarnessKind::codex, std::nullopt, {false, true}, Failure("harnessNotInstalled"),
       "WARN gui.harness_not_installed agent=a1 binary=codex harness=codex"},
      {vz::HarnessKind::muse, std::nullopt, {true, false}, Failure("harnessLoginRequired"),
       "INFO gui.harness_login_required agent=a1 harness=muse"},
      // This PC's source does not speak for a host; a host's does.
      {vz::HarnessKind::codex, "h1", {false, false}, std::nullopt, ""},
      {vz::HarnessKind::codex, "h1", {false, false, true}, Failure("harnessNotInstalled"),
       "WARN gui.harness_not_installed agent=a1 binary=codex harness=codex"},
  };
  for (const auto& c : cases) {
    ChatAgentContext ctx;
    ctx.agent.id = "a1";
    ctx.agent.kind = c.kind;
    ctx.agent.host_id = c.host;
    int asked = 0;
    HarnessStatusSource src;
    src.covers_remote = c.source.covers_remote;
    src.installed = [&](std::string_view) { return ++asked, c.source.installed; };
    src.signed_in = [&](vz::HarnessKind) { return ++asked, c.source.signed_in; };
    std::vector<std::string> said;
    auto r = chat_harness_ready(ctx, src, [&](std::string l) { said.push_back(std::move(l)); });
    EXPECT_EQ(r, c.answer) << int(c.kind);
    if (c.line.empty()) {
      EXPECT_TRUE(said.empty()) << said.front();
    } else {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find(c.line), std::string::npos) << said[0];
      EXPECT_NE(said[0].find("[vuvudazid]"), std::string::npos) << said[0];
    }
    if (c.kind == vz::HarnessKind::claude || c.kind == vz::HarnessKind::unknown) {
      EXPECT_EQ(asked, 0);
    }
  }
}

TEST(SpawnReadiness, ThisPcsSourceProbesInsideTheDistributionOnceItExists) {
  AppState st;
  {
    test_support::WslSandbox wsl;
    test_support::LogCapture logs;
    auto s = harness_status_source_local(st, std::nullopt);
    EXPECT_EQ(s.side, "thisPc");
    EXPECT_FALSE(s.covers_remote);
    EXPECT_TRUE(s.installed("sh"));
    EXPECT_FALSE(s.installed("no-such-harness-here"));
    // A name is one word to the probe, never a command.
    const auto ran = wsl.root() / "readiness-ran";
    EXPECT_FALSE(s.installed("sh; touch " + ran.string()));
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_EQ(lines_with(logs, "INFO claude_cli.local_side side=thisPc"), 1u);
    EXPECT_EQ(lines_with(logs, "INFO distro.created known=true"), 1u);
    // A CLI its installer put in the distribution user's ~/.local/bin, on no
    // PATH of a plain command: found there, and launched by that path.
    const auto local = wsl.home() / ".local/bin/local-only-cli";
    std::filesystem::create_directories(local.parent_path());
    std::ofstream(local) << "#!/bin/sh\necho 1.0.0\n";
    std::filesystem::permissions(local, std::filesystem::perms::owner_all);
    EXPECT_TRUE(s.installed("local-only-cli"));
    EXPECT_EQ(s.resolve_path("local-only-cli"), local.string());
    // Its bare name, as the engine would search it on the PATH, is not found.
    EXPECT_FALSE(kit::kit_program_on_path("local-only-cli"));
    // One only on the PATH a plain command inherits, which a login shell
    // there does not keep, is not installed.
    const auto inherited = wsl.root() / "inherited-bin/inherited-only-cli";
    std::filesystem::create_directories(inherited.parent_path());
    std::ofstream(inherited) << "#!/bin/sh\necho 1.0.0\n";
    std::filesystem::permissions(inherited, std::filesystem::perms::owner_all);
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (inherited.parent_path().string() + ":" + saved_path).c_str(), 1);
    EXPECT_FALSE(s.installed("inherited-only-cli"));
    // A copy first on that PATH is what the engine starts by the bare name,
    // so the launch keeps it ahead of the local bin folder's.
    const auto shadow = inherited.parent_path() / "local-only-cli";
    std::ofstream(shadow) << "#!/bin/sh\necho 0.9.0\n";
    std::filesystem::permissions(shadow, std::filesystem::perms::owner_all);
    EXPECT_EQ(s.resolve_path("local-only-cli"), shadow.string());
    ::setenv("PATH", saved_path.c_str(), 1);
    // Rere Doru's sign-in in ~/.config/muse counts also while the
    // distribution's commands name another configuration folder.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (wsl.home() / "xdg").c_str(), 1);
    EXPECT_FALSE(s.signed_in(vz::HarnessKind::muse));
    // An API key in the distribution's environment is no auth.json.
    ::setenv("META_API_KEY", "k", 1);
    EXPECT_FALSE(s.signed_in(vz::HarnessKind::muse));
    ::unsetenv("META_API_KEY");
    // An empty auth.json is signed out.
    std::filesystem::create_directories(wsl.home() / ".config/muse");
    std::ofstream(wsl.home() / ".config/muse/auth.json").flush();
    EXPECT_FALSE(s.signed_in(vz::HarnessKind::muse));
    std::filesystem::create_directories(wsl.home() / ".config/muse");
    std::ofstream(wsl.home() / ".config/muse/auth.json") << "{\"token\":\"x\"}";
    EXPECT_TRUE(s.signed_in(vz::HarnessKind::muse));
    if (saved_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    // Codex is signed in as its own `codex login status` says in a login
    // shell there, whatever its home folder holds.
    std::filesystem::create_directories(wsl.home() / ".codex");
    std::ofstream(wsl.home() / ".codex/auth.json") << "{\"tokens\":{}}";
    EXPECT_FALSE(s.signed_in(vz::HarnessKind::codex)) << "no codex to ask";
    const auto codex = wsl.distro_dir() / "usr/local/bin/codex";
    std::filesystem::create_directories(codex.parent_path());
    std::ofstream(codex) << "#!/bin/sh\n[ \"$1 $2\" = 'login status' ] || exit 2\n"
                            "cat \"$HOME/codex-says\" 2>/dev/null || echo 'Not logged in'\n";
    std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
    for (auto [says, in] : std::initializer_list<std::pair<const char*, bool>>{
             {"", false},
             {"Not logged in\n", false},
             {"WARNING: a note first\nLogged in using ChatGPT\n", true},
             {"API key configured - sk-q***el\n", true},
             {"  Logged in, indented\n", false},
         }) {
      if (*says) std::ofstream(wsl.home() / "codex-says") << says;
      EXPECT_EQ(s.signed_in(vz::HarnessKind::codex), in) << says;
    }
  }
  // A distribution of the app's name is the app's only with the marker its
  // making leaves, and one whose making time is not recorded is not known.
  for (std::string marker : {std::string(), std::string(R"({"schemaVersion":1,"provisionRevision":2,)"
                                                       R"("generation":"2","createdAtMs":-1,"image":"Ubuntu-24.04"})")}) {
    test_support::WslSandbox foreign;
    const auto file = foreign.distro_dir() / "etc/quorrin/distro.json";
    if (marker.empty()) std::filesystem::remove(file);
    else std::ofstream(file) << marker;
    test_support::LogCapture logs;
    EXPECT_EQ(harness_status_source_local(st, std::nullopt).side, "notSetUp") << marker;
    EXPECT_EQ(lines_with(logs, "INFO distro.created known=false"), 1u) << marker;
    EXPECT_EQ(lines_with(logs, "INFO claude_cli.local_side side=notSetUp"), 1u) << marker;
  }
  test_support::WslSandbox wsl("Elsewhere");
  test_support::LogCapture logs;
  auto s = harness_status_source_local(st, std::filesystem::path("/nonexistent/bare-codex"));
  EXPECT_EQ(s.side, "notSetUp");
  EXPECT_EQ(s.bare_config_dir, std::filesystem::path("/nonexistent/bare-codex"));
  EXPECT_TRUE(s.installed("sh"));
  EXPECT_EQ(lines_with(logs, "INFO claude_cli.local_side side=notSetUp"), 1u);
}

TEST(SpawnReadiness, AHostIsReadyOnlyWhenSetUpAndOfASystemTheAppShipsAnEngineFor) {
  AppState st;
  vz::Host bare_host;
  bare_host.id = "h1";
  bare_host.alias = "h1";
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.hosts.push_back(bare_host);
  }
  ChatAgentContext here, unset, nowhere;
  unset.agent.host_id = "h1";  // no remoteBaseRoot: never provisioned
  nowhere.agent.host_id = "h9";
  EXPECT_EQ(chat_spawn_host_refusal(st, here), std::nullopt);
  EXPECT_EQ(chat_spawn_host_refusal(st, unset), "remoteHostNotReady");
  EXPECT_EQ(chat_spawn_host_refusal(st, nowhere), "remoteHostNotReady");
  {
    // A provisioned host whose ssh sockets have no private folder on this
    // side (the distribution's one, wherever the app put it, is open to
    // others): not ready either.
    test_support::WslSandbox wsl;
    const auto sockets = transport::host_wsl_socket_dir(wsl.distro());
    ASSERT_TRUE(sockets) << sockets.error();
    std::filesystem::permissions(*sockets, std::filesystem::perms(0755));
    transport::host_wsl_forget_all();
    vz::Host set_up = bare_host;
    set_up.id = "h2";
    set_up.remote_base_root = std::filesystem::path("/home/u/.quorrin");
    {
      std::lock_guard lk(st.vuvudazid->document.mutex);
      st.vuvudazid->document.doc.hosts.push_back(set_up);
    }
    ASSERT_FALSE(transport::host_target_resolve(set_up));
    ChatAgentContext there;
    there.agent.host_id = "h2";
    EXPECT_EQ(chat_spawn_host_refusal(st, there), "remoteHostNotReady");
  }

  // A host record's source answers from what was recorded at set-up.
  bare_host.remote_codex_path = "/opt/codex";
  auto src = harness_status_source_host(bare_host);
  EXPECT_TRUE(src.covers_remote);
  EXPECT_TRUE(src.installed("codex"));
  EXPECT_FALSE(src.installed("muse"));
  EXPECT_FALSE(src.signed_in(vz::HarnessKind::codex));
}

TEST(SpawnReadiness, TheRelayIsOfferedOnlyByAnEngineThatAnnouncedItAndTheBinaryIsTheOneFoundThere) {
  AppState st;
  using F = std::optional<std::vector<std::string>>;
  struct Case {
    int mode;
    F features;
    int result;
    std::string word;
  };
  const Case cases[] = {
      {0, std::nullopt, 1, "engineNotConnected"}, {0, F{{"mcp", "browserRelay"}}, 0, ""}, {0, F{{"mcp"}}, 1, "engineWithoutRelay"},
      {1, std::nullopt, 2, "hostNotConnected"},   {1, F{{"browserRelay"}}, 0, ""},        {1, F{std::vector<std::string>{}}, 2, "hostWithoutRelay"},
      {2, std::nullopt, 2, "engineNotConnected"}, {2, F{{"browserRelay"}}, 0, ""},        {2, F{{"browserRelayX"}}, 2, "engineWithoutRelay"},
  };
  for (const auto& c : cases) {
    auto r = browser_relay_availability(c.mode, c.features);
    EXPECT_EQ(r.result, c.result) << c.mode;
    EXPECT_EQ(r.word, c.word) << c.mode;
  }

  test_support::WslSandbox wsl;
  auto here = harness_status_source_local(st, std::nullopt);
  ASSERT_TRUE(here.resolve_path("sh"));
  EXPECT_TRUE(here.resolve_path("sh")->starts_with("/"));
  std::vector<std::string> argv{"sh", "-c", "x"};
  chat_spawn_argv_resolve(argv, "sh", here);
  EXPECT_EQ(argv[0], *here.resolve_path("sh"));
  // Only the harness's own name as the first word is replaced.
  std::vector<std::string> other{"env", "sh"};
  chat_spawn_argv_resolve(other, "sh", here);
  EXPECT_EQ(other, (std::vector<std::string>{"env", "sh"}));
  std::vector<std::string> missing{"no-such-harness-here"};
  chat_spawn_argv_resolve(missing, "no-such-harness-here", here);
  EXPECT_EQ(missing[0], "no-such-harness-here");
}

// Codex in a clone on a host may write the repository's own git folder:
// where it lies is asked on the host (the loopback sshd) with the folder as
// one quoted word, whatever it holds, and replaces the roots the launch had.
TEST(CodexHostRoots, TheCommonFolderIsAskedOnTheHostAsOneWordAndReplacesTheRoots) {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-codex-roots"};
  test_support::TempDir sshd_dir{"qr-codex-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  std::filesystem::create_directories(wsl.home() / ".ssh");
  sshd.append_client_config(wsl.home(), {"live"});
  vz::Host h;
  h.id = "h1";
  h.alias = "live";
  auto target = transport::host_target_resolve(h);
  ASSERT_TRUE(target) << target.error();
  const transport::HostTransport t{target->ssh};
  const auto odd = dir.path() / "a'b $(touch pwned) ;c";
  std::filesystem::create_directories(odd);
  std::string init = "git -C " + transport::transport_shell_quote(odd.string()) + " init -q";
  ASSERT_EQ(std::system(init.c_str()), 0);

  EXPECT_EQ(chat_codex_common_dir_remote(t, odd.string()), (odd / ".git").string());
  EXPECT_EQ(chat_codex_common_dir_remote(t, (dir.path() / "not a repo").string()), std::nullopt);
  for (const auto& where : {dir.path(), odd, wsl.home(), std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/")})
    EXPECT_FALSE(std::filesystem::exists(where / "pwned")) << where;

  const struct {
    std::string_view out;
    std::optional<std::string> path;
  } lines[] = {{"/r/.git\n", "/r/.git"}, {"/r/.git\r\nmore\n", "/r/.git"}, {"r/.git\n", std::nullopt},
               {"", std::nullopt},       {"\n/r/.git\n", std::nullopt}};
  for (const auto& c : lines) EXPECT_EQ(first_line_absolute_path(c.out), c.path) << c.out;

  test_support::LogCapture logs;
  protocol::CodexWireSpawn w;
  w.cwd = "/h/c";
  w.writable_roots = {"/h/c/.agents"};
  chat_codex_roots_apply(w, std::nullopt, "a1");
  EXPECT_EQ(w.writable_roots, std::vector<std::string>{"/h/c/.agents"});
  EXPECT_EQ(lines_with(logs, "WARN codex.git_dir_unresolved agent=a1"), 1u);
  chat_codex_roots_apply(w, std::string("/h/.git"), "a1");
  EXPECT_EQ(w.writable_roots, (std::vector<std::string>{"/h/.git", "/h/c/.agents", "/h/c/.codex"}));
  protocol::CodexWireSpawn asks;  // a posture without extra roots gets none
  asks.cwd = "/h/c";
  chat_codex_roots_apply(asks, std::string("/h/.git"), "a1");
  EXPECT_TRUE(asks.writable_roots.empty());
}

}  // namespace
}  // namespace quorrin::agents::chat
