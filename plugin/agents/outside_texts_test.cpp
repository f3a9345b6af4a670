// Texts for outside programs: golden texts, the PowerShell command through a
// stand-in powershell.exe that decodes what it is given, and quoted key
// names run by the real bash.
#include "plugin/agents/outside_texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "kit/subprocess.h"

namespace quorrin::agents {
namespace {

TEST(RunOnce, GoldenScriptAndQuoting) {
  EXPECT_EQ(powershell_quote("it's"), "'it''s'");
  EXPECT_EQ(runonce_script("QuorrinFirstRun", R"("C:\Program Files\Quorrin\quorrin.exe")"),
            "New-Item -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce' -Force | Out-Null\n"
            "Set-ItemProperty -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce' -Name "
            "'QuorrinFirstRun' -Value '\"C:\\Program Files\\Quorrin\\quorrin.exe\"'\n");
  EXPECT_EQ(powershell_encode_command("ab"), "YQBiAA==");
  EXPECT_EQ(powershell_encode_command("\xc3\xa9"), "6QA=");
  EXPECT_EQ(powershell_encode_command("\xf0\x9f\x98\x80"), "PdgA3g==");
  EXPECT_EQ(powershell_encode_command(""), "");
}

class PowershellStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    auto ps = dir_ / "powershell.exe";
    std::ofstream f(ps);
    // Refuses any other argument list; writes the decoded script.
    f << "#!/bin/bash\n"
         "[ \"$1\" = -NoProfile ] && [ \"$2\" = -NonInteractive ] && [ \"$3\" = -EncodedCommand ] && [ $# = 4 ] || exit 9\n"
         "printf '%s' \"$4\" | base64 -d | iconv -f UTF-16LE -t UTF-8 > \"" << (dir_ / "script.txt").string() << "\"\n"
         "exit ${PS_STANDIN_EXIT:-0}\n";
    f.close();
    std::filesystem::permissions(ps, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("PS_STANDIN_EXIT");
  }
  std::string script() const {
    std::ifstream f(dir_ / "script.txt");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  test_support::TempDir dir_{"quorrin-ps"};
  std::string old_path_;
};

TEST_F(PowershellStandIn, HostileValueArrivesAsWrittenInsideItsQuotes) {
  std::string value = "\"C:\\it's $HOME; `whoami`\nnext \xe2\x82\xac\"";
  ASSERT_TRUE(runonce_register(kFirstRunValueName, value));
  EXPECT_EQ(script(), runonce_script(kFirstRunValueName, value));
  EXPECT_NE(script().find("'\"C:\\it''s $HOME; `whoami`\nnext \xe2\x82\xac\"'"), std::string::npos);
}

TEST_F(PowershellStandIn, FailuresReadAsTheirWords) {
  ::setenv("PS_STANDIN_EXIT", "1", 1);
  EXPECT_EQ(runonce_register("n", "v").error(), "registryUnavailable");
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = runonce_register("n", "v");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("powershell did not run: ")) << missing.error();
}

TEST(PassthroughEnv, PrefixedAndBareNames) {
  ::setenv("QUORRIN_MAX_CLAUDE_PROCS", "   ", 1);
  ::setenv("QUORRIN_MIN_MEM_FREE_PCT", " 12 ", 1);
  ::setenv("MAX_CLAUDE_PROCS", "9", 1);
  ::setenv("QUORRIN_FAKE_CLAUDE_TRANSCRIPT", "/ignored", 1);
  ::setenv("FAKE_CLAUDE_TRANSCRIPT", "  /tmp/t x.jsonl  ", 1);
  ::setenv("QUORRIN_LAYOUT_PHASE2_DELAY_MS", "\xff", 1);
  ::unsetenv("QUORRIN_TILLERD_ABANDON_SECS");
  ::unsetenv("FAKE_CLAUDE_BIG_BYTES");
  auto env = engine_passthrough_env();
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{{"QUORRIN_MIN_MEM_FREE_PCT", "12"},
                                                                   {"FAKE_CLAUDE_TRANSCRIPT", "/tmp/t x.jsonl"}}));
  for (auto n : {"QUORRIN_MAX_CLAUDE_PROCS", "QUORRIN_MIN_MEM_FREE_PCT", "MAX_CLAUDE_PROCS", "QUORRIN_FAKE_CLAUDE_TRANSCRIPT",
                 "FAKE_CLAUDE_TRANSCRIPT", "QUORRIN_LAYOUT_PHASE2_DELAY_MS"})
    ::unsetenv(n);
}

TEST(TmuxConf, DetachLineMigration) {
  EXPECT_EQ(tmux_conf_detach_migration("  set -g detach-on-destroy off \t"), "set -g detach-on-destroy on");
  for (std::string_view kept : {"set -g detach-on-destroy no-detached", "set-option -g detach-on-destroy off",
                                "  set -g mouse on", "", "#set -g detach-on-destroy off"})
    EXPECT_EQ(tmux_conf_detach_migration(kept), kept);
}

TEST(KeyNames, QuotedNamesReachBashWholeAndHostileOnesAreLeftOut) {
  std::vector<std::string> names{"id_ed25519", "work+key-2.pub", "me@work", ".hidden", "has space", "a'b", "x$HOME", "a;b",
                                 "new\nline", std::string(129, 'k'), std::string(128, 'k'), ""};
  std::string script = "for k in";
  size_t kept = 0;
  for (const auto& n : names) {
    if (auto q = ssh_import_key_name_quote(n)) {
      script += " " + *q;
      ++kept;
    }
  }
  script += "; do printf '<%s>\\n' \"$k\"; done\n";
  EXPECT_EQ(kept, 4u);
  platform::Command bash{.program = "bash", .args = {"-s"}};
  auto run = kit::subprocess_run(bash, script, {std::chrono::seconds(30), std::chrono::seconds(2), 1 << 20, 1 << 16, true, false});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.bytes, "<id_ed25519>\n<work+key-2.pub>\n<me@work>\n<" + std::string(128, 'k') + ">\n");
}

}  // namespace
}  // namespace quorrin::agents
