/*
 * Checks, on a real temporary folder tree, how the shell's own folder leads to the shared
 * "quorrin" folder beside it. A resolver, or a stub that fails, feeds the kit functions, and their
 * paths, errors and log lines are compared whole. The rule for the override variable is tested
 * with an in-memory environment and its own notice flag. Only the death test's child sets the real
 * variable, because the notice it looks for depends on state that lasts as long as the process.
 */
#include "kit/dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace quorrin::kit {
namespace {

using test_support::LogCapture;

// A fresh roaming data folder per test.
class KitDirs : public ::testing::Test {
 protected:
  // A value inherited from the caller's shell would reach the functions that read the process
  // environment, so it is removed before each test.
  void SetUp() override { ::unsetenv("QUORRIN_DEV_DATA_DIR"); }
  test_support::TempDir tmp_{"quorrin-kit-dirs"};
  // Refers into tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const stdfs::path& root_ = tmp_.path();
};

TEST_F(KitDirs, FoldersUnderTheRoamingRoot) {
  platform::RoamingPathResolver app("com.quorrin.nightly", root_);
  // The shell's folder here is com.quorrin.nightly under the root. The data folder is its sibling,
  // so the identifier does not show in the result.
  EXPECT_EQ(kit_app_config_dir(app), root_ / "quorrin");
  EXPECT_EQ(kit_app_private_dir(app, "agents"), root_ / "quorrin/apps/agents");
  EXPECT_FALSE(stdfs::exists(root_ / "quorrin"));  // only built, not created

  EXPECT_EQ(kit_create_app_private_dir(app, "agents"), root_ / "quorrin/apps/agents");
  EXPECT_TRUE(stdfs::is_directory(root_ / "quorrin/apps/agents"));
  // The folder already exists, made above as a parent of apps/agents, so this also shows that an
  // existing folder is no error.
  EXPECT_EQ(kit_create_data_dir(app), root_ / "quorrin");
  // Logs stay under the build's own identifier, unlike the shared data.
  EXPECT_EQ(kit_create_logs_dir(app), root_ / "com.quorrin.nightly/logs");
  EXPECT_TRUE(stdfs::is_directory(root_ / "com.quorrin.nightly/logs"));
  EXPECT_EQ(kit_app_private_dir_from(root_ / "com.quorrin.nightly", "agents"), root_ / "quorrin/apps/agents");

  // The stable flavour's folder counts only as a directory, links followed.
  EXPECT_FALSE(kit_stable_data_dir_exists(app));
  std::ofstream(root_ / "com.quorrin") << "x";
  EXPECT_FALSE(kit_stable_data_dir_exists(app));
  // The file has to go first: the link made below takes the same name, and creating it over an
  // existing entry would throw.
  stdfs::remove(root_ / "com.quorrin");
  stdfs::create_directory(root_ / "real-stable");
  stdfs::create_directory_symlink(root_ / "real-stable", root_ / "com.quorrin");
  EXPECT_TRUE(kit_stable_data_dir_exists(app));
}

// A resolver that cannot find the roaming folder.
struct NoRoaming final : platform::PathResolver {
  std::expected<stdfs::path, std::error_code> app_config_dir() const override {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
};

// Each path function must hand on the resolver's error code under one and the same context. The
// check for the stable folder returns a plain bool, so there a failed resolve reads as "not
// there".
TEST_F(KitDirs, Failures) {
  NoRoaming none;
  const DirError resolve = os_failure("resolve app config dir", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(kit_app_config_dir(none).error(), resolve);
  EXPECT_EQ(kit_app_private_dir(none, "agents").error(), resolve);
  EXPECT_EQ(kit_create_app_private_dir(none, "agents").error(), resolve);
  EXPECT_EQ(kit_create_data_dir(none).error(), resolve);
  EXPECT_EQ(kit_create_logs_dir(none).error(), resolve);
  EXPECT_FALSE(kit_stable_data_dir_exists(none));
  EXPECT_EQ(resolve.chain(), "resolve app config dir: No such file or directory");

  // A shell config folder without a parent.
  platform::RoamingPathResolver at_root("", stdfs::path("/"));
  // The root folder has no parent to hold a sibling, so this error comes from building the path,
  // not from the resolver, and its chain ends without a system message.
  auto e = kit_app_config_dir(at_root);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().chain(), "cannot resolve the quorrin data dir beside /");
  EXPECT_FALSE(kit_stable_data_dir_exists(at_root));

  // Creation failures carry their context and the file-system error.
  if (::geteuid() != 0) {
    platform::RoamingPathResolver app("com.quorrin.nightly", root_);
    // Read and search without write: paths still resolve, but no entry can be made in the folder.
    // The superuser is not bound by these bits, hence the check above.
    stdfs::permissions(root_, stdfs::perms::owner_read | stdfs::perms::owner_exec);
    struct Case {
      std::expected<stdfs::path, DirError> got;
      std::string_view context;
    } cases[] = {
        {kit_create_app_private_dir(app, "agents"), "create app private dir"},
        {kit_create_data_dir(app), "create data dir"},
        {kit_create_logs_dir(app), "create logs dir"},
    };
    // The calls ran while the array was filled, so the rights can come back now. This must precede
    // the loop, since a failing ASSERT leaves the test at once and the folder would stay
    // unwritable for the clean-up.
    stdfs::permissions(root_, stdfs::perms::owner_all);
    for (const auto& c : cases) {
      ASSERT_FALSE(c.got.has_value()) << c.context;
      EXPECT_EQ(c.got.error().message, c.context);
      EXPECT_EQ(c.got.error().code, std::make_error_code(std::errc::permission_denied));
    }
  }
}

// The override wins only when it is an absolute path and the flavour is a development one. Empty
// and relative values are passed over silently; an absolute one in another flavour is ignored with
// a warning.
TEST_F(KitDirs, DevDataDirRule) {
  const stdfs::path shell = root_ / "com.quorrin.nightly";
  struct Case {
    std::optional<std::string> dev;
    std::string_view flavour;
    stdfs::path want;
    bool warns;
  } cases[] = {
      {std::nullopt, "nightly", root_ / "quorrin", false},
      {"", "nightly", root_ / "quorrin", false},
      {"relative/dir", "nightly", root_ / "quorrin", false},
      {"relative/dir", "dev", root_ / "quorrin", false},
      {"/abs/override", "dev", "/abs/override", false},
      {"/abs/override", "devpeer", "/abs/override", false},
      {"/abs/override", "nightly", root_ / "quorrin", true},
      {"/abs/override", "stable", root_ / "quorrin", true},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    platform::MapEnvironment env;
    if (c.dev) env.set("QUORRIN_DEV_DATA_DIR", *c.dev);
    // Each case gets a new flag, so one case's notice cannot silence the next. Both calls below
    // share it: the path must come out the same twice, the warning once.
    std::atomic<bool> noticed{false};
    EXPECT_EQ(app_config_dir_rule(shell, env, c.flavour, noticed), c.want) << c.flavour;
    EXPECT_EQ(app_config_dir_rule(shell, env, c.flavour, noticed), c.want) << c.flavour;
    auto want_lines = c.warns ? std::vector<std::string>{"[vuvudazid] WARN store.dev_data_dir_ignored flavor=" +
                                                         std::string(c.flavour) + " reason=releaseBuild"}
                              : std::vector<std::string>{};
    EXPECT_EQ(cap.lines(), want_lines) << c.flavour;
  }
}

// Runs in a fresh process of its own, since the notice is given once per process.
TEST_F(KitDirs, IgnoredDevDataDirWarnsOncePerProcess) {
  // This style runs the test binary again for the child, so the notice is still unused there
  // whatever earlier tests did.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogCapture cap;
        platform::RoamingPathResolver app("com.quorrin.nightly", root_);
        ::setenv("QUORRIN_DEV_DATA_DIR", "/abs/one", 1);
        bool ok = kit_app_config_dir(app) == root_ / "quorrin";
        ::setenv("QUORRIN_DEV_DATA_DIR", "/abs/two", 1);
        ok = ok && kit_app_private_dir(app, "agents") == root_ / "quorrin/apps/agents";
        ok = ok && cap.lines() == std::vector<std::string>{
                                      "[vuvudazid] WARN store.dev_data_dir_ignored flavor=nightly reason=releaseBuild"};
        // The child's exit skips the fixture's end: its folder goes here.
        std::error_code ec;
        stdfs::remove_all(root_, ec);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The parent of "/r/x/" is "/r/x" to std::filesystem, so the trailing slash must be dropped first,
// or the result would be /r/x/quorrin.
TEST(KitDirsPaths, NamedDirBesideAndSiblings) {
  EXPECT_EQ(kit_named_dir_beside("/r/com.quorrin.nightly", "quorrin"), stdfs::path("/r/quorrin"));
  EXPECT_EQ(kit_named_dir_beside("/r/quorrin", "quorrin"), stdfs::path("/r/quorrin"));
  EXPECT_EQ(kit_named_dir_beside("/r/x/", "quorrin"), stdfs::path("/r/quorrin"));
  EXPECT_EQ(kit_named_dir_beside("/", "quorrin"), std::nullopt);
  EXPECT_EQ(kit_named_dir_beside("", "quorrin"), std::nullopt);

  constexpr std::array<std::string_view, 4> names{"com.quorrin", "com.quorrin.nightly", "com.quorrin", "other"};
  // The given folder comes first, then the names in their order. Of the four, the second is the
  // folder itself and the third a repeat, which leaves three paths.
  EXPECT_EQ(kit_sibling_dirs("/r/com.quorrin.nightly", names),
            (std::vector<stdfs::path>{"/r/com.quorrin.nightly", "/r/com.quorrin", "/r/other"}));
  // The first entry keeps its spelling, slash included, yet its name is still recognised and not
  // listed twice.
  EXPECT_EQ(kit_sibling_dirs("/r/com.quorrin.nightly/", names),
            (std::vector<stdfs::path>{"/r/com.quorrin.nightly/", "/r/com.quorrin", "/r/other"}));
  EXPECT_EQ(kit_sibling_dirs("/", names), (std::vector<stdfs::path>{"/"}));
}

}  // namespace
}  // namespace quorrin::kit
