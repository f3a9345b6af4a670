// The pure parts of the session verbs: the split-ratio listing, the
// percentage, the nudge's pane choice.
#include "plugin/tmux/server_verbs.h"
#include "plugin/tmux/window_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs/fs.h"
#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"
#include "plugin/transport/tmux_control.h"

namespace quorrin::tmux {
namespace {

TEST(ServerVerbs, SplitRatioTable) {
  struct Case {
    const char* listing;
    std::optional<float> ratio;
  };
  const Case cases[] = {
      {"%1 0 0 200 200\n", std::nullopt},                               // one pane
      {"%1 0 0 80 200\n%2 81 0 119 200\n", 0.4f},                      // side by side
      {"%2 81 0 119 200\n%3 81 10 119 200\n", std::nullopt},           // no top-left pane
      {"%1 0 0 80 0\n%2 81 0 119 0\n", std::nullopt},                  // window width 0
      {"junk\n%1 +0 0 50 +100 extra\n%2 51 0 49 100\n", 0.5f},         // short lines skipped, + accepted
      {"%1 0 0 x 100\n%2 0 0 30 100\n%3 31 0 69 100\n", 0.3f},         // unparsable line skipped
      {"%3 81 13 119 200\n%1 0 1 80 200\n%2 81 1 119 200\n", 0.4f},  // title lines: the panes start one row down
  };
  for (const auto& c : cases) {
    auto r = split_ratio_parse(c.listing);
    ASSERT_EQ(r.has_value(), c.ratio.has_value()) << c.listing;
    if (r) {
      EXPECT_FLOAT_EQ(*r, *c.ratio) << c.listing;
    }
  }
  EXPECT_EQ(ratio_percent(0.625f), 63);
  EXPECT_EQ(ratio_percent(0.05f), 10);
  EXPECT_EQ(ratio_percent(0.95f), 90);
  EXPECT_EQ(ratio_percent(0.5f), 50);
}

TEST(ServerVerbs, RefusalsRunNoTmux) {
  auto r = tmux_read_split_ratio(transport::Local{}, "scr\"atch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing to read split ratio on non-vuvudazid session \"scr\\\"atch\"");
  auto a = tmux_apply_left_ratio(transport::Local{}, "scratch", 0.5f);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "refusing to apply split ratio on non-vuvudazid session \"scratch\"");
}

TEST(ServerVerbs, NudgePanesTable) {
  std::string listing =
      "%1 100 bash 0 1\n"   // idle opted-in shell: nudged
      "%2 200 bash 0 1\n"   // has a child
      "%3 300 bash 1 1\n"   // in copy mode
      "%4 400 bash 0 \n"    // not opted in (too few words)
      "%5 500 tcsh 0 1\n"   // not a nudged shell
      "6 600 zsh 0 1\n"     // not a pane id
      "%7 700 fish 0 1\r\n";
  EXPECT_EQ(theme_nudge_panes(listing, {"200", "1"}), (std::vector<std::string>{"%1", "%7"}));
  EXPECT_EQ(theme_nudge_panes("%2 200 bash 0 1\n", {}), (std::vector<std::string>{"%2"}));
  EXPECT_EQ(tmux_theme_env(true), (std::vector<std::pair<std::string, std::string>>{{"QUORRIN_THEME", "dark"}, {"COLORFGBG", "15;0"}}));
}

TEST(ServerVerbs, TargetsAreExact) {
  EXPECT_EQ(tmux_has_session_args("quorrin-a"), (std::vector<std::string>{"-L", "quorrin", "has-session", "-t", "=quorrin-a"}));
  EXPECT_EQ(exact_top_left("quorrin-a"), "=quorrin-a:^.{top-left}");
  EXPECT_EQ(tmux_layout_split_args("-h", 35, "s", "/d"),
            (std::vector<std::string>{"split-window", "-h", "-l", "35%", "-t", "s", "-c", "/d"}));
  EXPECT_EQ(tmux_split_sized_args("=quorrin-a:", "/d", "-v", 50),
            (std::vector<std::string>{"-L", "quorrin", "split-window", "-v", "-l", "50%", "-t", "=quorrin-a:", "-c", "/d"}));
  EXPECT_EQ(tmux_resize_left_args("quorrin-a", 63),
            (std::vector<std::string>{"resize-pane", "-t", "=quorrin-a:^.{top-left}", "-x", "63%"}));
}

// What new-session answers when tmux fails or prints no pane id; a failure's
// text from the host is one line with its secrets masked.
TEST(ServerVerbs, NewSessionFailuresAreLogSafe) {
  struct Case {
    RunResult run;
    std::string want;
  };
  const Case cases[] = {
      {{1, "", "duplicate session: quorrin-a\nBearer sk-live-abcdef0123\n"},
       "tmux new-session -d for quorrin-a failed: duplicate session: quorrin-a Bearer ***REDACTED***"},
      {{0, " \n\t", ""}, "tmux new-session -d for quorrin-a returned no pane id"},
  };
  for (const auto& c : cases) {
    Runner run = [&](const platform::Command&) -> std::expected<RunResult, std::string> { return c.run; };
    auto r = tmux_new_session(run, transport::Wsl{"Quorrin"}, NewSession{"/c/tmux.conf", "quorrin-a", "/w", "/bin/sh", "true"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

}  // namespace
}  // namespace quorrin::tmux

namespace quorrin::tmux {
namespace {

TEST(WindowRows, OneMergedRecordPerVuvudazidSession) {
  auto rows = tmux_parse_window_rows(
      "quorrin-p1-a1  1 100 0 0 \n"              // first window: no state yet
      "main busy 1 999 1 1 s\n"                  // not ours
      "quorrin-p1-a1 busy 0 250 1 0 sess-9\r\n"  // second window of the same session
      "quorrin-p1-a2 attention true x 2 true s\n"
      "quorrin-p1-a3\n"
      "quorrin-p1-a1 done 0 +120 0 1 other\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (TmuxWindowRow{"quorrin-p1-a1", "busy", true, 250, true, true, "sess-9"}));
  // Only "1" is set: "true" is what a hand-set option says, not a hook.
  EXPECT_EQ(rows[1], (TmuxWindowRow{"quorrin-p1-a2", "attention", false, std::nullopt, true, false, "s"}));
  EXPECT_EQ(rows[2], (TmuxWindowRow{"quorrin-p1-a3", "", false, std::nullopt, false, false, std::nullopt}));
  EXPECT_EQ(tmux_list_windows_args().back(), kWindowListFormat);
}

TEST(ServerVerbs, PanePidsAndFirstWord) {
  EXPECT_EQ(pane_pids_parse("1\n0\nabc\n 4242 \n+77\n-3\n99999999999\n"), (std::vector<uint32_t>{4242, 77}));
  auto w = split_first_word("  123   45 /usr/bin/claude");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->first, "123");
  EXPECT_EQ(w->second, "   45 /usr/bin/claude");
  EXPECT_FALSE(split_first_word(" \t\n"));
  EXPECT_EQ(split_first_word("one")->second, "");
}

}  // namespace
}  // namespace quorrin::tmux

#include "plugin/tmux/process_table.h"

namespace quorrin::tmux {
namespace {

TEST(ProcessTable, RowsAndTheClaudeBelowAPane) {
  EXPECT_EQ(process_table_rows("   123    45   /usr/local/bin/claude\nabc 1 x\n7 + sh\n8 9\n+10 +2 node server.js\r\n"
                               "4294967296 1 big\n"),
            (std::vector<ProcessRow>{{123, 45, "claude"}, {10, 2, "node server.js"}}));
  struct Case {
    const char* name;
    std::string table;
    ClaudeChild want;
  };
  const Case cases[] = {
      {"grandchild", "100 1 sh\n200 100 node\n300 200 claude\n", ClaudeSingle{300}},
      {"four generations down", "100 1 sh\n200 100 a\n300 200 b\n400 300 c\n500 400 claude\n", ClaudeNoneFound{}},
      {"two", "100 1 sh\n201 100 claude\n202 100 claude\n", ClaudeSeveral{2}},
      {"pid 1 is never one", "100 1 sh\n1 100 claude\n", ClaudeNoneFound{}},
      {"another tree", "100 1 sh\n900 1 claude\n", ClaudeNoneFound{}},
      {"a cycle ends", "100 200 sh\n200 100 claude\n", ClaudeSingle{200}},
      {"case as written", "100 1 sh\n200 100 Claude\n", ClaudeNoneFound{}},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_child_of(claude_descendant_pids(c.table, 100)), c.want) << c.name;
  EXPECT_EQ(claude_descendant_pids("100 1 sh\n300 100 claude\n200 100 claude\n", 100), (std::vector<uint32_t>{200, 300}));
}

}  // namespace
}  // namespace quorrin::tmux

namespace quorrin::tmux {
namespace {

// The open and after-attach scripts run by bash against a real tmux server
// of their own (a private TMUX_TMPDIR), with session names a shell would
// take apart.
class OneRunScripts : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMUX_TMPDIR", dir_.path().c_str(), 1); }
  void TearDown() override {
    (void)run({"tmux", "-L", "quorrin", "kill-server"});
    ::unsetenv("TMUX_TMPDIR");
  }
  // Programs found on PATH, as the scripts' own tmux is.
  test_support::ProgramRun run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), "/usr/bin/env");
    return test_support::run_program(std::move(argv), {{"TMUX_TMPDIR", dir_.path().string()}, {"TMUX", ""}});
  }
  std::string bash(const std::string& script) const { return run({"bash", "-c", script}).out; }
  std::string tmux(std::vector<std::string> words) const {
    words.insert(words.begin(), {"tmux", "-L", "quorrin"});
    return run(std::move(words)).out;
  }
  test_support::TempDir dir_{"quorrin-one-run"};
};

TEST_F(OneRunScripts, TheOpenBuildsOnlyWhatIsMissing) {
  const std::string session = "quorrin-p1-a$(touch pwn)";
  const std::vector<std::string> build{"-L", "quorrin", "new-session", "-d", "-s", session, "sleep 60"};
  using K = OpenAnswer::Kind;
  auto a = tmux_open_answer(bash(tmux_open_script(session, false, build)));
  EXPECT_EQ(a.kind, K::Built);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}), session + "\n");
  EXPECT_EQ(tmux_open_answer(bash(tmux_open_script(session, false, build))).kind, K::Exists);
  EXPECT_EQ(tmux_open_answer(bash(tmux_open_script(session, true, build))).kind, K::Exists);
  // A build tmux refuses answers its status.
  a = tmux_open_answer(bash(tmux_open_script("quorrin-p1-b", false, {"-L", "quorrin", "no-such-command"})));
  EXPECT_EQ(a.kind, K::Built);
  EXPECT_NE(a.rc, 0);
  EXPECT_FALSE(std::filesystem::exists("pwn"));
  EXPECT_EQ(tmux_open_answer("").kind, K::Unknown);
  EXPECT_EQ(tmux_open_answer("QUORRIN_OPEN=built:x\n").kind, K::Unknown);
}

// A session that is gone is not taken for another agent's whose name it
// begins: tmux matches a plain target by prefix, so every verb names its
// session exactly.
TEST_F(OneRunScripts, AGoneSessionIsNeverAnotherWhoseNameItBegins) {
  ASSERT_EQ(run({"tmux", "-L", "quorrin", "new-session", "-d", "-x", "100", "-y", "20", "-s", "quorrin-p1-a10", "sleep 60"}).status, 0);
  ASSERT_EQ(run({"tmux", "-L", "quorrin", "split-window", "-h", "-l", "60", "-t", "=quorrin-p1-a10:", "sleep 60"}).status, 0);
  // What a plain name reaches: the other agent's panes.
  auto plain = run({"tmux", "-L", "quorrin", "list-panes", "-t", "quorrin-p1-a1", "-F", "#{pane_pid}"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.out, "");
  const transport::HostTransport local = transport::Local{};
  auto has = tmux_has_session(local, "quorrin-p1-a1");
  ASSERT_TRUE(has) << has.error();
  EXPECT_FALSE(*has);
  EXPECT_TRUE(tmux_list_pane_pids(local, "quorrin-p1-a1").empty());
  auto ratio = tmux_read_split_ratio(local, "quorrin-p1-a1");
  ASSERT_TRUE(ratio) << ratio.error();
  EXPECT_FALSE(ratio->has_value());
  // The session itself is still read as it is.
  EXPECT_EQ(tmux_list_pane_pids(local, "quorrin-p1-a10").size(), 2u);
  ratio = tmux_read_split_ratio(local, "quorrin-p1-a10");
  ASSERT_TRUE(ratio && ratio->has_value());
}

TEST_F(OneRunScripts, AfterTheAttachEveryVuvudazidSessionTakesTheThemeAndTheSplitIsRead) {
  const std::vector<std::string> names{"quorrin-p1-a;", "quorrin-p1-`touch pwn`", "quorrin-p1-b c'd", "mine"};
  for (const auto& n : names)
    ASSERT_EQ(run({"tmux", "-L", "quorrin", "new-session", "-d", "-x", "100", "-y", "20", "-s",
                   transport::tmux_escape(n, transport::TmuxWord::Format), "sleep 60"})
                  .status,
              0)
        << n;
  ASSERT_EQ(run({"tmux", "-L", "quorrin", "split-window", "-h", "-l", "60", "-t", "=quorrin-p1-b c'd:", "sleep 60"}).status, 0);
  auto a = tmux_after_attach_answer(bash(tmux_after_attach_script("quorrin-p1-b c'd", true, true)));
  ASSERT_TRUE(a.theme_rc);
  EXPECT_EQ(*a.theme_rc, 0);
  EXPECT_EQ(tmux({"show-options", "-gv", "pane-border-style"}), "fg=#252525\n");
  const auto [theme_key, theme_value] = tmux_theme_env(true)[0];
  for (const auto& n : names) {
    auto env = tmux({"show-environment", "-t", transport::tmux_escape("=" + n), theme_key});
    EXPECT_EQ(env, n == "mine" ? std::string() : theme_key + "=" + theme_value + "\n") << n;
  }
  ASSERT_TRUE(a.panes);
  auto ratio = split_ratio_parse(*a.panes);
  ASSERT_TRUE(ratio) << *a.panes;
  EXPECT_NEAR(*ratio, 0.39f, 0.02f);
  // Without the panes asked for, none are read; with no server, no theme.
  EXPECT_FALSE(tmux_after_attach_answer(bash(tmux_after_attach_script("quorrin-p1-b c'd", false, false))).panes);
  (void)tmux({"kill-server"});
  EXPECT_FALSE(tmux_after_attach_answer(bash(tmux_after_attach_script("quorrin-p1-x", false, true))).theme_rc);
  EXPECT_FALSE(std::filesystem::exists("pwn"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwn"));
}

}  // namespace
}  // namespace quorrin::tmux
