// Close assessments of real clones: a bare origin, the project cloned from
// it, and agent clones copied from the project and then worked in.
#include "plugin/lifecycle/close_assessment_local.h"

#include "plugin/clone/close_assessment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents {
namespace {

namespace stdfs = std::filesystem;

int sh(const stdfs::path& dir, const std::string& cmd) {
  // The identity for every command of the chain, and the redirection for
  // the chain as a whole (not only its last command).
  std::string full = "cd '" + dir.string() + "' && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                     "GIT_COMMITTER_EMAIL=t@t && { " + cmd + "; } >/dev/null 2>&1";
  return std::system(full.c_str());
}

struct CloseRepos : ::testing::Test {
  test_support::TempDir dir{"close-assess"};
  stdfs::path origin = dir.path() / "origin.git";
  stdfs::path project = dir.path() / "project";
  void SetUp() override {
    ASSERT_EQ(sh(dir.path(), "git init -q --bare -b main origin.git"), 0);
    ASSERT_EQ(sh(dir.path(), "git clone -q origin.git project"), 0);
    ASSERT_EQ(sh(project, "echo one > a.txt && git add a.txt && git commit -qm one && git push -q origin main"), 0);
    ASSERT_EQ(sh(project, "git remote set-head origin main"), 0);
  }
  stdfs::path clone(const std::string& name) {
    auto c = dir.path() / name;
    EXPECT_EQ(sh(dir.path(), "cp -a project " + name), 0);
    return c;
  }
  std::string word(const CloseProbeResult& r) { return close_outcome_debug(r.outcome); }
};

TEST_F(CloseRepos, TheGitStateDecidesTheCase) {
  auto same = clone("same");
  auto untracked = clone("untracked");
  { std::ofstream(untracked / "new.txt") << "x"; }
  auto pushed = clone("pushed");
  ASSERT_EQ(sh(pushed, "git checkout -q -b feature && echo two > b.txt && git add b.txt && git commit -qm two && "
                       "git push -q -u origin feature"), 0);
  auto landed = clone("landed");
  ASSERT_EQ(sh(landed, "git fetch -q"), 0);
  auto edited = clone("edited");
  { std::ofstream(edited / "a.txt") << "changed"; }
  ASSERT_EQ(sh(edited, "git commit -qam changed"), 0);  // ahead of its upstream
  auto plain = dir.path() / "plain";
  stdfs::create_directories(plain);
  { std::ofstream(plain / "f") << "f"; }
  struct Case {
    stdfs::path clone;
    std::string debug;
    bool unverified;
  };
  const std::vector<Case> cases{
      {same, "NoWork", false},
      {untracked, "OnlyLocal { has_remote: true, dirty: true, ahead: false }", false},
      {pushed, "PushedNoPr { branch: \"feature\" }", false},
      {edited, "OnlyLocal { has_remote: true, dirty: false, ahead: true }", false},
      {plain, "OnlyLocal { has_remote: false, dirty: false, ahead: false }", false},
  };
  for (const auto& c : cases) {
    auto r = close_assessment_probe_local(c.clone, false, project, {}, std::nullopt);
    EXPECT_EQ(word(r), c.debug) << c.clone;
    EXPECT_EQ(r.could_not_verify, c.unverified) << c.clone;
  }
  // Its work pushed into the default branch: landed.
  ASSERT_EQ(sh(landed, "echo three > c.txt && git add c.txt && git commit -qm three && git push -q origin main"), 0);
  EXPECT_EQ(word(close_assessment_probe_local(landed, false, project, {}, std::nullopt)), "Landed");
  // In place, no clone, or a clone already gone: nothing to lose, nothing run.
  EXPECT_EQ(word(close_assessment_probe_local(same, true, project, {}, std::nullopt)), "Landed");
  EXPECT_EQ(word(close_assessment_probe_local(std::nullopt, false, project, {}, std::nullopt)), "Landed");
  EXPECT_EQ(word(close_assessment_probe_local(dir.path() / "gone", false, project, {}, std::nullopt)), "Landed");
}

// Nested repositories the clone's own git does not see (ignored here) still
// hold work: one with changes or unpushed commits keeps the clone from
// passing for landed.
TEST_F(CloseRepos, ANestedRepositoryWithWorkOfItsOwnMakesTheCloneOnlyLocal) {
  auto c = clone("nested");
  ASSERT_EQ(sh(c, "printf 'libs/\\n' >> .git/info/exclude && git fetch -q"), 0);
  EXPECT_EQ(word(close_assessment_probe_local(c, false, project, {}, std::nullopt)), "NoWork");
  ASSERT_EQ(sh(c, "mkdir -p libs && git init -q libs/empty && git clone -q ../origin.git libs/pushed && "
                  "git init -q libs/committed && cd libs/committed && echo x > x && git add x && git commit -qm x"),
            0);
  ASSERT_EQ(sh(c, "git init -q libs/deep/dirty && echo y > libs/deep/dirty/y"), 0);
  auto r = close_assessment_probe_local(c, false, project, {}, std::nullopt);
  EXPECT_EQ(word(r), "OnlyLocal { has_remote: true, dirty: false, ahead: false }");
  EXPECT_EQ(r.nested, (std::vector<std::string>{"libs/committed", "libs/deep/dirty"}));
  EXPECT_FALSE(r.could_not_verify);
  // Pushed, then nothing of its own: safe again.
  ASSERT_EQ(sh(c / "libs/pushed", "echo z > z && git add z && git commit -qm z"), 0);
  EXPECT_EQ(clone::clone_nested_unsafe(c), (std::vector<std::string>{"libs/committed", "libs/deep/dirty", "libs/pushed"}));
  ASSERT_EQ(sh(c / "libs/pushed", "git push -q origin HEAD:main"), 0);
  EXPECT_EQ(clone::clone_nested_unsafe(c), (std::vector<std::string>{"libs/committed", "libs/deep/dirty"}));
  // Four folders down is past the scan.
  ASSERT_EQ(sh(c, "rm -rf libs/committed libs/deep && git init -q libs/a/b/far && echo f > libs/a/b/far/f"), 0);
  EXPECT_EQ(clone::clone_nested_unsafe(c), std::vector<std::string>{});
}

TEST_F(CloseRepos, APassedDeadlineFailsClosed) {
  auto same = clone("same");
  vuvudazid::testing::LogCapture logs;
  auto r = close_assessment_probe_local(same, false, project, {}, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(word(r), "OnlyLocal { has_remote: false, dirty: false, ahead: false }");
  EXPECT_TRUE(r.could_not_verify);
  EXPECT_TRUE(vuvudazid::testing::any_line(
      logs.take(), "close_assessment: this-pc git-state probe failed err=assessment deadline passed before the probe started"));
  // With time left the same clone is judged.
  EXPECT_EQ(word(close_assessment_probe_local(same, false, project, {}, std::chrono::steady_clock::now() + std::chrono::seconds(60))),
            "NoWork");
}

}  // namespace
}  // namespace quorrin::agents
