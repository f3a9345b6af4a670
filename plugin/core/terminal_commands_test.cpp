// The text the harness's pane shell runs: every environment value and
// argument arrives unchanged, whatever it holds, and the session it kills
// afterwards is named exactly.
#include "plugin/core/terminal_commands.h"

#include <gtest/gtest.h>

#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"

namespace quorrin::agents {
namespace {

TEST(TerminalCommands, TheHarnessCommandTextKeepsEveryWord) {
  const std::vector<std::string> hostile = {"plain", "two words", "it's", "say \"hi\"", "$HOME", "`id`", "a;b", "x\ny",
                                            "#{pane_id}", "back\\slash", ""};
  std::vector<std::string> argv{"printf", "[%s]"};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  auto env = tmux_session_env("a'1", "p;1", 5100, true);
  env.emplace_back("ODD", "v $x 'q' \"d\"\nl");
  test_support::TempDir tmux_dir{"quorrin-cmdtext"};
  std::string text = attach_command_text(env, argv, "quorrin-p-a");
  EXPECT_TRUE(text.ends_with(" ; tmux -L quorrin kill-session -t '=quorrin-p-a'")) << text;
  auto r = test_support::run_program({"/bin/bash", "-c", text + "; printf '|%s|%s|%s' \"$QUORRIN_AGENT_ID\" \"$ODD\" \"$QUORRIN_PORT_BASE\""},
                                     {{"TMUX_TMPDIR", tmux_dir.path().string()}});
  std::string want;
  for (const auto& h : hostile) want += "[" + h + "]";
  // The environment pairs are the harness's own: the shell after it does not see them.
  EXPECT_EQ(r.out, want + "|||") << r.out;
  auto seen = test_support::run_program(
      {"/bin/bash", "-c", attach_command_text(env, {"sh", "-c", "printf '%s|%s|%s|%s' \"$QUORRIN_AGENT_ID\" \"$QUORRIN_PROJECT_ID\" \"$ODD\" \"$COLORFGBG\""}, "quorrin-p-a")},
      {{"TMUX_TMPDIR", tmux_dir.path().string()}});
  EXPECT_EQ(seen.out, "a'1|p;1|v $x 'q' \"d\"\nl|15;0");
  EXPECT_EQ(argv_value_after({"claude", "--model", "sonnet", "--effort"}, "--model"), "sonnet");
  EXPECT_EQ(argv_value_after({"claude", "--model", "sonnet", "--effort"}, "--effort"), "-");
  EXPECT_EQ(spawn_session_error_text("spawn tmux session: No such file or directory"),
            "tmux is not installed (install it via your package manager)");
  EXPECT_EQ(spawn_session_error_text("build three-pane tmux layout: boom"), "build three-pane tmux layout: boom");
}

}  // namespace
}  // namespace quorrin::agents
