// The Claude sign-in status check against the real Claude CLI (pinned in
// tests/harness, offline) both ways, and against a one-line answer whose
// other member is true, on this PC and as the script a host runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "plugin/chat/login_commands.h"
#include "plugin/kernel/handler_helpers.h"

namespace quorrin::agents::chat {
namespace {

namespace stdfs = std::filesystem;

struct Home {
  test_support::TempDir dir{"login-probe"};
  // A login shell's profile puts `bin` first and may export more.
  void profile(const std::string& claude, const std::string& extra) {
    stdfs::create_directories(dir / "bin");
    stdfs::remove(dir / "bin/claude");
    stdfs::create_symlink(claude, dir / "bin/claude");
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
