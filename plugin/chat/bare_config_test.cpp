#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/kernel/app_state.h"
#include "plugin/chat/bare_config.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::agents::chat {
namespace {

namespace fs = std::filesystem;
namespace vz = vuvudazid;

TEST(BareConfig, ABareClaudeAgentGetsTheAppsFolderWhoseSessionsStayWithTheUsers) {
  test_support::TempDir dir("bare-config");
  AppState st;
  st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  const fs::path user = dir.path() / "home/.claude/projects";
  vz::Agent a;
  a.id = "a1";
  a.kind = vz::HarnessKind::claude;
  a.bare = true;

  // Only a bare Claude Code agent of this PC.
  vz::Agent not_bare = a, remote = a, codex = a;
  not_bare.bare = false;
  remote.host_id = "h1";
  codex.kind = vz::HarnessKind::codex;
  for (const auto* other : {&not_bare, &remote, &codex}) EXPECT_FALSE(bare_config_for_spawn(st, *other, user));

  auto got = bare_config_for_spawn(st, a, user);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->env_name, "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(got->dir.filename(), "bare-claude");
  EXPECT_EQ(fs::read_symlink(got->dir / "projects"), user);
  EXPECT_TRUE(fs::is_directory(user));
  // Twice is the same; a link made for another home is pointed here.
  EXPECT_TRUE(bare_config_for_spawn(st, a, user));
  const fs::path other_home = dir.path() / "other/.claude/projects";
  ASSERT_TRUE(bare_config_for_spawn(st, a, other_home));
  EXPECT_EQ(fs::read_symlink(got->dir / "projects"), other_home);
  // A folder of the harness's own there is kept as it is.
  fs::remove(got->dir / "projects");
  fs::create_directory(got->dir / "projects");
  ASSERT_TRUE(bare_config_for_spawn(st, a, user));
  EXPECT_FALSE(fs::is_symlink(got->dir / "projects"));

  // Without the app's folders the spawn goes on without one, and says nothing.
  test_support::LogCapture logs;
  AppState bare_state;
  EXPECT_FALSE(bare_config_for_spawn(bare_state, a, user));
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

}  // namespace
}  // namespace quorrin::agents::chat
