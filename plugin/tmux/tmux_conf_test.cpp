// The dedicated server's configuration: the default text, each migration,
// the keybindings block, and the write with its reload once per launch.
#include "plugin/tmux/tmux_conf.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"

namespace quorrin::tmux {
namespace {

std::string block() { return tmux_conf_keybindings_block(); }

// Guards the tie between the default text and the migrations' search strings: if one goes missing
// from the default, a migration appends its block and the first comparison fails.
TEST(TmuxConf, DefaultTextIsStableUnderEveryMigration) {
  std::string d = tmux_conf_default_text();
  EXPECT_EQ(tmux_conf_migrate(d), d);
  EXPECT_TRUE(d.starts_with("# Quorrin: dedicated tmux server config.\n#\n"));
  EXPECT_NE(d.find("set -ga terminal-overrides \",*:Ms=\\\\E]52;c%p1%.0s;%p2%s\\\\7\"\n"), std::string::npos);
  EXPECT_NE(d.find("# --- Display -----"), std::string::npos);
  for (const auto& line : {"set -s extended-keys off", "set -g detach-on-destroy on", "set -g mouse on",
                           "set -g history-limit 50000"})
    EXPECT_NE(d.find(line), std::string::npos) << line;
  // A file as first written must also survive the sync byte for byte, or the second launch would
  // rewrite it.
  auto synced = tmux_conf_sync_keybindings(d + "\n" + block());
  EXPECT_EQ(synced, d + "\n" + block());
}

TEST(TmuxConf, AnOldFileGainsEachBlockInOrderOnce) {
  // This input has none of the searched substrings, so every appending migration fires, and the
  // order of the blocks shows the order of the steps.
  std::string m = tmux_conf_migrate("set -g mouse on\n");
  size_t clip = m.find("# --- Clipboard"), ext = m.find("set -s extended-keys off"),
         border = m.find("pane-active-border-style"), cell = m.find("# --- Copy: include the release cell"),
         cont = m.find("@continuum-save-interval '0'");
  EXPECT_TRUE(clip < ext && ext < border && border < cell && cell < cont) << m;
  EXPECT_TRUE(m.starts_with("set -g mouse on\n\n# --- Clipboard"));
  EXPECT_EQ(tmux_conf_migrate(m), m);
}

TEST(TmuxConf, MigrationEdgeTable) {
  const std::pair<std::string, std::string> rewrites[] = {
      {"set -g alternate-scroll on\n# alternate-scroll gone\n", "# alternate-scroll gone\n"},
      {"bind x copy-pipe 'cat | pbcopy'\n", "bind x copy-pipe 'cat | LC_ALL= LC_CTYPE=UTF-8 pbcopy'\n"},
      {"bind y copy-pipe-and-cancel \"pbcopy\"\n", "bind y copy-pipe-and-cancel \"LC_ALL= LC_CTYPE=UTF-8 pbcopy\"\n"},
      {"  set -g detach-on-destroy off\n", "set -g detach-on-destroy on\n"},
  };
  // Only the start is compared, because the migrations append further blocks behind each input.
  // The second pass checks that the result is stable.
  for (const auto& [in, want] : rewrites) {
    auto out = tmux_conf_migrate(in);
    EXPECT_TRUE(out.starts_with(want)) << in << "\n---\n" << out;
    EXPECT_EQ(tmux_conf_migrate(out), out);
  }
  // The old drag condition is upgraded in place, with no second release-cell block.
  const std::string now_cond =
      "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{e|>:#{copy_cursor_x},#{selection_start_x}}}}";
  const std::string old_cond =
      "#{||:#{>:#{copy_cursor_y},#{selection_start_y}},#{&&:#{==:#{copy_cursor_y},#{selection_start_y}},#{>:#{copy_cursor_x},#{selection_start_x}}}}";
  // The input has no drag binding, so the release-cell block is added and brings the current
  // condition once for each copy-mode table.
  std::string current = tmux_conf_migrate("x\n");
  std::string older = current;
  // Puts the older condition back in place of each current one. The loop ends because the older
  // text does not contain the current one.
  for (size_t at; (at = older.find(now_cond)) != std::string::npos;) older.replace(at, now_cond.size(), old_cond);
  // Without this check, a change to the condition in the code would leave nothing to replace, and
  // the comparison below would pass without testing the upgrade.
  ASSERT_NE(older, current);
  EXPECT_EQ(tmux_conf_migrate(older), current);
}

TEST(TmuxConf, KeybindingsBlockIsReplacedAndMovedToTheEnd) {
  std::string edited = "a\n# >>> quorrin personal keybindings >>>\nbind q kill-server\n# <<< quorrin personal keybindings <<<\nb\n";
  EXPECT_EQ(tmux_conf_sync_keybindings(edited), "a\nb\n\n" + block());
  // Two blocks, one edited and one current, collapse into one, and the lines around them keep
  // their order.
  EXPECT_EQ(tmux_conf_sync_keybindings(edited + block() + "c\n"), "a\nb\nc\n\n" + block());
  // A block that is never closed takes the remaining lines with it, so "rest" is gone.
  EXPECT_EQ(tmux_conf_sync_keybindings("x\n# >>> quorrin personal keybindings >>>\nrest\n"), "x\n\n" + block());
  EXPECT_EQ(tmux_conf_sync_keybindings(""), block());
}

TEST(TmuxConf, WriteDefaultThenNothingAndOneReload) {
  test_support::TempDir dir{"quorrin-conf"};
  std::atomic<bool> reloaded{false};
  std::atomic<int> reloads{0};
  // The null mutex covers the path without an in-process lock. The counter is captured by
  // reference, so the reload thread has to run while this test's locals are still alive.
  TmuxConfContext ctx{dir.path(), nullptr, &reloaded, [&](std::filesystem::path) { ++reloads; }};
  auto p = tmux_conf_write_default(ctx);
  ASSERT_TRUE(p);
  auto text = fs::read_file(*p).value_or("");
  EXPECT_EQ(text, tmux_conf_default_text() + "\n" + block());
  auto stamp = fs::file_stamp(*p);
  ASSERT_TRUE(tmux_conf_write_default(ctx));
  // A rewrite goes through a temporary file and a rename, which would give the path another inode;
  // the same inode shows that no write took place.
  EXPECT_EQ(fs::file_stamp(*p)->inode, stamp->inode);  // nothing rewritten
  // An old file is migrated through a new file (a reader never sees a half).
  std::ofstream(*p) << "set -g mouse on\n";
  ASSERT_TRUE(tmux_conf_write_default(ctx));
  auto migrated = fs::read_file(*p).value_or("");
  EXPECT_TRUE(migrated.ends_with(block()));
  EXPECT_NE(migrated.find("@continuum-restore 'off'"), std::string::npos);
  // The reload runs on a detached thread that cannot be joined, so the test polls for up to 50 ×
  // 10 ms. Three calls were made with the same flag, and one reload is expected.
  for (int i = 0; i < 50 && reloads == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reloads.load(), 1);
}

}  // namespace
}  // namespace quorrin::tmux
