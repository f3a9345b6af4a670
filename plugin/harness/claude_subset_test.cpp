// The subset walk and copy over real folders, with the writer recorded:
// the order and names of what is written, the executable flag, trailing
// slashes of the target, the depth limit and links that loop.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/scoped_unset.h"
#include "base/testing/temp_dir.h"
#include "plugin/harness/claude_subset.h"

namespace quorrin::harness {
namespace {

namespace stdfs = std::filesystem;

void put(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Written {
  std::string path;
  std::string bytes;
  bool executable;
  bool operator==(const Written&) const = default;
};

struct Recorder {
  std::vector<Written> got;
  ClaudeSubsetWriter writer() {
    return [this](const std::string& p, std::string_view b, bool x) -> std::expected<void, std::string> {
      got.push_back({p, std::string(b), x});
      return {};
    };
  }
};

TEST(ClaudeSubset, SortedRelativePathsUnderTheTargetWithTheirFlags) {
  test_support::TempDir dir{"claude-subset"};
  const stdfs::path src = dir / ".claude";
  put(src / "skills/b.md", "b");
  put(src / "skills/a.sh", "aa");
  put(src / "plugins/.sh", "");
  put(src / "statusline.sh", "s");
  put(src / "commands/x.md", "not copied");
  Recorder r;
  auto n = claude_subset_copy(src, "/home/u/.claude//", r.writer());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, (ClaudeSubsetCount{4, 4}));
  EXPECT_EQ(r.got, (std::vector<Written>{{"/home/u/.claude/plugins/.sh", "", false},
                                         {"/home/u/.claude/skills/a.sh", "aa", true},
                                         {"/home/u/.claude/skills/b.md", "b", false},
                                         {"/home/u/.claude/statusline.sh", "s", true}}));
  // No source folder: nothing at all.
  Recorder none;
  EXPECT_EQ(claude_subset_copy(std::nullopt, "/t", none.writer()), (ClaudeSubsetCount{0, 0}));
  EXPECT_TRUE(none.got.empty());
  // A status line that is a dangling link is copied as a file and its read
  // fails the copy (what came before it stays written); a folder is no
  // file of the subset; a failed write ends the copy with the writer's own
  // text.
  stdfs::remove(src / "statusline.sh");
  stdfs::create_symlink(dir / "gone.sh", src / "statusline.sh");
  Recorder dangling;
  auto unread = claude_subset_copy(src, "/t", dangling.writer());
  ASSERT_FALSE(unread.has_value());
  EXPECT_TRUE(unread.error().starts_with("read subset file: ")) << unread.error();
  EXPECT_EQ(dangling.got.size(), 3u);
  stdfs::remove(src / "statusline.sh");
  stdfs::create_directory(src / "statusline.sh");
  int calls = 0;
  auto refused = claude_subset_copy(src, "/t", [&](const std::string&, std::string_view, bool) -> std::expected<void, std::string> {
    if (++calls == 2) return std::unexpected(std::string("disk full"));
    return {};
  });
  EXPECT_EQ(refused, std::unexpected(std::string("disk full")));
  EXPECT_EQ(calls, 2);
}

TEST(ClaudeSubset, TheWalkStopsBelowSixteenLevelsAndAtLinksBackIntoItself) {
  test_support::TempDir dir{"claude-subset-walk"};
  const stdfs::path skills = dir / "skills";
  stdfs::path deep = skills;
  for (int i = 1; i <= 17; ++i) {
    deep /= std::to_string(i);
    put(deep / "f", "x");
  }
  // Two links back to the top in one folder: followed, each would double
  // the walk at every level.
  stdfs::create_directory_symlink(skills, skills / "1/back");
  stdfs::create_directory_symlink("../..", skills / "1/2/up");
  // A link to a folder outside is walked; a broken one is a file.
  put(dir / "outside/o.md", "o");
  stdfs::create_directory_symlink(dir / "outside", skills / "ext");
  stdfs::create_symlink(dir / "gone", skills / "broken");
  std::vector<std::string> out;
  claude_subset_walk(skills, std::string("skills"), 0, out);
  std::sort(out.begin(), out.end());
  std::vector<std::string> want{"skills/broken", "skills/ext/o.md"};
  std::string rel = "skills";
  for (int i = 1; i <= 16; ++i) {
    rel += "/" + std::to_string(i);
    want.push_back(rel + "/f");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(out, want);
}

// A host's copy reads this PC's Claude folder under HOME, not USERPROFILE:
// none without HOME, none when ".claude" is a file.
TEST(ClaudeSubset, AHostsCopyReadsTheClaudeFolderUnderHome) {
  test_support::TempDir home, profile;
  stdfs::create_directories(profile.path() / ".claude");
  test_support::ScopedUnset saved{"HOME", "USERPROFILE"};
  ::setenv("USERPROFILE", profile.path().c_str(), 1);
  EXPECT_EQ(host_claude_dir(), std::nullopt);
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(host_claude_dir(), std::nullopt);
  put(home.path() / ".claude", "a file");
  EXPECT_EQ(host_claude_dir(), std::nullopt);
  stdfs::remove(home.path() / ".claude");
  stdfs::create_directories(home.path() / ".claude");
  EXPECT_EQ(host_claude_dir(), home.path() / ".claude");
  EXPECT_EQ(claude_subset_source_dir(), profile.path() / ".claude");
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
}

}  // namespace
}  // namespace quorrin::harness
