// The Claude sign-in status check against the real Claude CLI (pinned in
// tests/harness, offline) both ways, and against a one-line answer whose
// other member is true, on this PC and as the script a host runs; the
// Codex one against the real Codex CLI both ways, and its device sign-in
// run as far as it goes offline.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "plugin/chat/claude_auth_status.h"
#include "plugin/signin/login_commands.h"
#include "plugin/harness/login_session.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/transport/host_probe.h"

namespace quorrin::agents::chat {
namespace {

namespace stdfs = std::filesystem;

// The output of `script` run by bash, as a place runs it.
std::string probe_run_script(const std::string& script) {
  std::string out;
  if (FILE* f = ::popen(("bash -c " + transport::transport_shell_quote(script)).c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

struct Home {
  test_support::TempDir dir{"login-probe"};
  // A login shell's profile puts `bin` first and may export more.
  void profile(const std::string& cli, const std::string& extra, const std::string& name = "claude") {
    stdfs::create_directories(dir / "bin");
    stdfs::remove(dir / "bin" / name);
    stdfs::create_symlink(cli, dir / "bin" / name);
    std::ofstream(dir / ".profile") << "PATH='" << (dir / "bin").string() << "':\"$PATH\"\n" << extra;
    ::setenv("HOME", dir.path().c_str(), 1);
  }
};

TEST(ClaudeAuthProbe, TheRealCliBothWaysAndAnotherMembersTrueNeverCounts) {
  Home home;
  const std::string one_line = (home.dir / "one-line").string();
  std::ofstream(one_line) << "#!/bin/sh\n[ -n \"$SIGNED\" ] && { echo '{\"loggedIn\":true}'; exit 0; }\n"
                             "echo '{\"loggedIn\":false,\"analyticsDisabled\":true,\"x\":\"true\"}'; exit 1\n";
  stdfs::permissions(one_line, stdfs::perms::owner_all);
  struct Case {
    std::string cli, extra;
    bool want;
  };
  const std::vector<Case> cases = {
      {QUORRIN_CLAUDE_CLI, "unset ANTHROPIC_API_KEY\n", false},
      {QUORRIN_CLAUDE_CLI, "export ANTHROPIC_API_KEY=sk-test-probe\n", true},
      {one_line, "", false},
      {one_line, "export SIGNED=1\n", true},
  };
  for (const auto& c : cases) {
    home.profile(c.cli, c.extra);
    EXPECT_EQ(claude_auth_status_probe(ClaudeLoginTarget{ClaudeLocal{}}), c.want) << c.cli << " " << c.extra;
    // The script a host runs, run here by bash as a host's would.
    std::string out;
    if (FILE* f = ::popen(("bash -c " + transport::transport_shell_quote(claude_auth_status_script())).c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
    }
    EXPECT_EQ(host_output_has_marker(out, "QUORRIN_CLAUDE_READY", "=1"), c.want) << "host script: " << c.cli << " " << c.extra;
  }
  // The directory reaches the CLI as CLAUDE_CONFIG_DIR.
  const std::string dir_cli = (home.dir / "dir-cli").string();
  std::ofstream(dir_cli) << "#!/bin/sh\n[ \"$CLAUDE_CONFIG_DIR\" = /the/bare ] && echo ' {\"loggedIn\": true} '\n";
  stdfs::permissions(dir_cli, stdfs::perms::owner_all);
  home.profile(dir_cli, "");
  EXPECT_TRUE(claude_auth_status_probe(ClaudeLoginTarget{ClaudeLocal{"/the/bare"}}));
  EXPECT_FALSE(claude_auth_status_probe(ClaudeLoginTarget{ClaudeLocal{}}));
}

}  // namespace
}  // namespace quorrin::agents::chat

namespace quorrin::agents::chat {
namespace {

TEST(CodexSignIn, TheRealCliStatusBothWaysAndItsDeviceSignInEndsOfflineWithNoUrl) {
  Home home;
  const stdfs::path codex_home = home.dir / "codex-home";
  stdfs::create_directories(codex_home);
  home.profile(QUORRIN_CODEX_CLI, "export CODEX_HOME='" + codex_home.string() + "'\n", "codex");
  auto signed_in = [] { return host_output_has_marker(probe_run_script(transport::host_codex_authed_script()), "QUORRIN_PROBE_CODEX_AUTHED", "=1"); };
  // No record: "Not logged in".
  EXPECT_FALSE(signed_in());
  // The record a device sign-in leaves: "Logged in using ChatGPT".
  auto b64 = [](std::string_view s) {
    static constexpr char kAbc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : s) {
      acc = (acc << 8) | c;
      bits += 8;
      while (bits >= 6) out += kAbc[(acc >> (bits -= 6)) & 63];
    }
    if (bits > 0) out += kAbc[(acc << (6 - bits)) & 63];
    return out;
  };
  const std::string jwt = b64(R"({"alg":"none"})") + "." +
                          b64(R"({"email":"a@example.org","https://api.openai.com/auth":{"chatgpt_plan_type":"plus","chatgpt_account_id":"acc"}})") +
                          ".sig";
  std::ofstream(codex_home / "auth.json") << R"({"OPENAI_API_KEY":null,"tokens":{"id_token":")" << jwt << R"(","access_token":")"
                                          << jwt << R"(","refresh_token":"r","account_id":"acc"},"last_refresh":"2026-01-01T00:00:00Z"})";
  EXPECT_TRUE(signed_in());
  // A key signed in with: "API key configured".
  std::ofstream(codex_home / "auth.json", std::ios::trunc) << R"({"OPENAI_API_KEY":"sk-quorrin-fake-model"})";
  EXPECT_TRUE(signed_in());
  stdfs::remove(codex_home / "auth.json");

  // The device sign-in reaches for its fixed issuer over the network, which
  // this machine has not: the CLI ends with no URL, and the start says so
  // at once instead of waiting out its limit.
  harness::LoginSessionMap map;
  platform::PtySpawn spawn;
  spawn.program = "bash";
  spawn.args = {"-lc", "codex login --device-auth"};
  spawn.env_set.emplace_back("TERM", "xterm-256color");
  const auto t0 = std::chrono::steady_clock::now();
  auto start = harness::login_pty_session_run(map, "codex-1", spawn, std::chrono::seconds(60), harness::LoginProvider::codex);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "could not start the Codex sign-in");
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_FALSE(harness::login_session_cancel(map, "codex-1"));
}

}  // namespace
}  // namespace quorrin::agents::chat
