#include "kit/path_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace quorrin::kit {
namespace {

namespace stdfs = std::filesystem;

// The Windows list rules, joined with '/' so the candidates are real files here.
const platform::SearchPathRules kWindowsLike{';', '/', {".COM", ".EXE", ".BAT", ".CMD"}};

class KitPathLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"a", "b", "c"}) stdfs::create_directory(root_ / d);
  }
  void touch(const stdfs::path& rel) { std::ofstream(root_ / rel) << "x"; }
  std::string dir(std::string_view d) const { return (root_ / d).string(); }

  test_support::TempDir tmp_{"quorrin-kit-path"};
  const stdfs::path& root_ = tmp_.path();
};

TEST_F(KitPathLookup, WindowsRules) {
  touch("a/mosh.BAT");
  touch("b/git.EXE");
  touch("b/tool.cmd");
  touch("c/plain");
  stdfs::create_directory(root_ / "a/mosh.exe");  // a directory never matches
  stdfs::create_symlink(root_ / "b/git.EXE", root_ / "c/linked.COM");
  stdfs::create_symlink(root_ / "missing", root_ / "c/dangling.COM");

  const std::string path = dir("a") + ";" + dir("b") + ";" + dir("c");
  struct Case {
    std::optional<std::string> path, pathext;
    std::string_view name;
    bool found;
  } cases[] = {
      {path, std::nullopt, "mosh", true},        // .BAT among the defaults
      {path, "   ", "mosh", true},
      {path, ".EXE", "mosh", false},             // a/mosh.exe is a directory
      {path, " .EXE ; ;  .CMD ", "tool", false}, // extensions keep their case: tool.CMD is not tool.cmd
      {path, ".exe;.cmd", "tool", true},
      {path, ".exe", "git.EXE", true},           // already has an extension: only folder + name
      {path, ".exe", "git", false},              // git.exe is not git.EXE
      {path, ".EXE", "git", true},
      {path, std::nullopt, "plain", false},      // no extension, and not named with one
      {path, std::nullopt, "linked", true},      // a link counts by what it points to
      {path, std::nullopt, "dangling", false},
      {" \"" + dir("b") + "\\\" ;" + dir("c"), ".EXE", "git", true},  // quotes and trailing backslash
      {dir("b") + "///", ".EXE", "git", true},
      {";;", ".EXE", "git", false},
      {std::nullopt, ".EXE", "git", false},      // PATH unset
      {"\xff" + dir("b"), ".EXE", "git", false}, // not text: as if empty
  };
  for (const auto& c : cases) {
    platform::MapEnvironment env;
    if (c.path) env.set("PATH", *c.path);
    if (c.pathext) env.set("PATHEXT", *c.pathext);
    EXPECT_EQ(kit_program_on_path(c.name, env, kWindowsLike), c.found)
        << c.name << " PATH=" << c.path.value_or("<unset>") << " PATHEXT=" << c.pathext.value_or("<unset>");
  }
}

TEST_F(KitPathLookup, ThisPlatformsRules) {
  touch("b/mosh");
  platform::MapEnvironment env{{"PATH", dir("a") + ":" + dir("b") + "/"}};
  EXPECT_TRUE(kit_program_on_path("mosh", env, platform::search_path_rules()));
  EXPECT_FALSE(kit_program_on_path("mosh-server", env, platform::search_path_rules()));
  EXPECT_FALSE(kit_program_on_path("b", platform::MapEnvironment{{"PATH", root_.string()}}, platform::search_path_rules()));

  // The process's own PATH finds the shell the tests run everything with.
  EXPECT_TRUE(kit_program_on_path("sh"));
  EXPECT_FALSE(kit_program_on_path("quorrin-no-such-program"));
}

}  // namespace
}  // namespace quorrin::kit
