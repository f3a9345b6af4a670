// The close assessment of real clones: a bare origin, the project cloned
// from it, agent clones copied from the project and worked in, and the
// fake `gh` (tests/fakes/gh) first on PATH, answering from a file.
#include "plugin/clone/close_assessment.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/clone/baseline.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;
using agents::close_outcome_debug;

std::string q(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int sh(const stdfs::path& dir, const std::string& cmd) {
  // The identity for every command of the chain, and the redirection for
  // the chain as a whole (not only its last command).
  std::string full = "cd " + q(dir) + " && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                     "GIT_COMMITTER_EMAIL=t@t && { " + cmd + "; } >/dev/null 2>&1";
  return std::system(full.c_str());
}

void put(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// PATH with a folder holding only the fake `gh` in front, for the test's
// life; the answers file starts empty.
struct FakeGh {
  stdfs::path bin, answers;
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit FakeGh(const stdfs::path& root) : bin(root / "fake-bin"), answers(root / "gh-answers") {
    stdfs::create_directories(bin);
    stdfs::create_symlink(QUORRIN_FAKE_GH, bin / "gh");
    put(answers, "");
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    ::setenv("QUORRIN_TEST_GH_ANSWERS", answers.c_str(), 1);
  }
  ~FakeGh() {
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("QUORRIN_TEST_GH_ANSWERS");
  }
  void answer(const std::string& lines) { put(answers, lines); }
  std::string calls() const { return slurp(answers.string() + ".calls"); }
};

struct CloseAssessment : ::testing::Test {
  test_support::TempDir dir{"close-assess"};
  stdfs::path origin = dir.path() / "origin.git";
  stdfs::path project = dir.path() / "project";
  FakeGh gh{dir.path()};
  void SetUp() override {
    ASSERT_EQ(sh(dir.path(), "git init -q --bare -b main origin.git"), 0);
    ASSERT_EQ(sh(dir.path(), "git clone -q origin.git project"), 0);
    ASSERT_EQ(sh(project, "echo one > a.txt && git add a.txt && git commit -qm one && git push -q origin main"), 0);
    ASSERT_EQ(sh(project, "git remote set-head origin main"), 0);
  }
  stdfs::path copy(const std::string& name, const std::string& then = "true") {
    auto c = dir.path() / name;
    EXPECT_EQ(sh(dir.path(), "cp -a project " + q(name)), 0);
    EXPECT_EQ(sh(c, then), 0) << name << ": " << then;
    return c;
  }
};

TEST_F(CloseAssessment, EachCaseAndFlagFromRealGitAndTheFakeGh) {
  gh.answer("with-pr 0 0 [{\"url\":\"https://example.invalid/pr/1\"}]\n"
            "empty-list 0 0 []\n"
            "gh-fails 1 0 [{\"url\":\"x\"}]\n"
            "not-json 0 0 {\"url\":\"x\"}\n"
            "gh-slow 0 3 [{\"url\":\"x\"}]\n");
  close_assessment_timings().gh_timeout = std::chrono::milliseconds(400);
  const std::string feature = " && echo two > b.txt && git add b.txt && git commit -qm two && git push -q -u origin HEAD";
  auto plain = dir.path() / "plain";
  put(plain / "f", "f");
  struct Case {
    std::string name;
    stdfs::path clone;
    std::string want;
    bool could_not_verify = false;
    bool with_project = true;
  };
  std::vector<Case> cases{
      {"no .git", plain, "OnlyLocal { has_remote: false, dirty: false, ahead: false }"},
      {"a plain copy", copy("same"), "NoWork"},
      {"untracked file of its own", copy("extra", "echo x > new.txt"),
       "OnlyLocal { has_remote: true, dirty: true, ahead: false }"},
      {"untracked file the patterns ignore", copy("ignored-extra", "echo x > scratch.log"), "NoWork"},
      {"desktop junk only", copy("junk", "touch .DS_Store && mkdir d && touch d/Thumbs.db"), "NoWork"},
      {"tracked edit", copy("dirty", "echo changed > a.txt"),
       "OnlyLocal { has_remote: true, dirty: true, ahead: false }"},
      {"local commits, same tree as the project", copy("recommit", "git commit -q --allow-empty -m local"), "NoWork"},
      {"unpushed commit", copy("ahead", "echo changed > a.txt && git commit -qam changed-ahead"),
       "OnlyLocal { has_remote: true, dirty: false, ahead: true }"},
      {"unpushed commit that origin has on another branch",
       copy("elsewhere", "echo changed > a.txt && git commit -qam changed-elsewhere && git push -q origin HEAD:other"),
       "PushedNoPr { branch: \"main\" }"},
      {"a branch without upstream", copy("no-upstream", "git checkout -q -b solo && echo s > s.txt && git add s.txt && git commit -qm s"),
       "OnlyLocal { has_remote: true, dirty: false, ahead: false }"},
      {"merged into origin's default branch",
       copy("landed", "echo three > c.txt && git add c.txt && git commit -qm three && git push -q origin main && "
                      "touch .DS_Store"),
       "Landed"},
      {"pushed, open pull request", copy("with-pr", "git checkout -q -b with-pr" + feature), "Landed"},
      {"pushed, no pull request", copy("no-pr", "git checkout -q -b no-pr" + feature), "PushedNoPr { branch: \"no-pr\" }"},
      {"gh answers an empty list", copy("empty-list", "git checkout -q -b empty-list" + feature),
       "PushedNoPr { branch: \"empty-list\" }"},
      {"gh fails", copy("gh-fails", "git checkout -q -b gh-fails" + feature), "PushedNoPr { branch: \"gh-fails\" }"},
      {"gh answers no array", copy("not-json", "git checkout -q -b not-json" + feature),
       "PushedNoPr { branch: \"not-json\" }"},
      {"gh slower than its time", copy("gh-slow", "git checkout -q -b gh-slow" + feature),
       "PushedNoPr { branch: \"gh-slow\" }"},
      {"detached: no upstream to compare with",
       copy("detached", "git checkout -q -b gone" + feature + " && git checkout -q --detach"),
       "OnlyLocal { has_remote: true, dirty: false, ahead: false }"},
      {"unreadable unpushed list",
       copy("broken-upstream", "echo x > b.txt && git add b.txt && git commit -qm x && "
                               "echo 1234567890123456789012345678901234567890 > .git/refs/remotes/origin/main"),
       "OnlyLocal { has_remote: true, dirty: false, ahead: false }", true},
      {"an orphan: no project to compare with", copy("orphan"), "Landed", false, false},
      {"no origin at all", copy("no-origin", "git remote remove origin && echo n > n.txt && git add n.txt && git commit -qm n"),
       "OnlyLocal { has_remote: false, dirty: false, ahead: false }"},
  };
  test_support::LogCapture logs;
  for (const auto& c : cases) {
    auto r = clone_close_assessment(c.clone, c.with_project ? std::optional(project) : std::nullopt, {"*.log"});
    EXPECT_EQ(close_outcome_debug(r.outcome), c.want) << c.name;
    EXPECT_EQ(r.could_not_verify, c.could_not_verify) << c.name;
    EXPECT_TRUE(r.nested_unsafe.empty()) << c.name;
  }
  EXPECT_EQ(logs.matching("WARN close_assessment.push_unverified reason=revListFailed outcome=onlyLocal").size(), 1u);
  // gh is asked in the clone, about its branch, for open pull requests only.
  EXPECT_NE(gh.calls().find((dir.path() / "with-pr").string() + "|pr list --head with-pr --state open --json url\n"),
            std::string::npos)
      << gh.calls();
  // An untracked file the project also has, edited by the agent, is work:
  // the name alone does not make it the project's.
  put(project / "notes.txt", "the user's notes\n");
  EXPECT_EQ(close_outcome_debug(clone_close_assessment(copy("edit", "echo 'the agent edit' > notes.txt"), project, {}).outcome),
            "OnlyLocal { has_remote: true, dirty: true, ahead: false }");
  // Unchanged, it is no work; changed in the project instead, the two
  // differ and the clone's copy is not thrown away as a duplicate.
  auto same_notes = copy("same-notes");
  EXPECT_EQ(close_outcome_debug(clone_close_assessment(same_notes, project, {}).outcome), "NoWork");
  put(project / "notes.txt", "the user's notes, edited since\n");
  EXPECT_NE(close_outcome_debug(clone_close_assessment(same_notes, project, {}).outcome), "NoWork");
  close_assessment_timings() = {};
}

// A tracked link is the same entry only as a link with the same target.
TEST_F(CloseAssessment, TrackedLinksCompareAsLinks) {
  ASSERT_EQ(sh(project, "ln -s a.txt link && git add link && git commit -qm link && git push -q origin main"), 0);
  auto same = copy("same");
  EXPECT_EQ(close_outcome_debug(clone_close_assessment(same, project, {}).outcome), "NoWork");
  auto retarget = copy("retarget", "rm link && ln -s ./a.txt link");
  EXPECT_NE(close_outcome_debug(clone_close_assessment(retarget, project, {}).outcome), "NoWork");
  auto replaced = copy("replaced", "rm link && cp a.txt link");
  EXPECT_NE(close_outcome_debug(clone_close_assessment(replaced, project, {}).outcome), "NoWork");
}

// Nested repositories the clone's own git does not see still hold work:
// one with changes or commits nobody else has keeps the clone from
// passing for landed or for holding nothing.
TEST_F(CloseAssessment, NestedRepositoriesWithWorkOfTheirOwn) {
  auto c = copy("nested", "printf 'libs/\\n' >> .git/info/exclude");
  EXPECT_EQ(close_outcome_debug(clone_close_assessment(c, project, {}).outcome), "NoWork");
  ASSERT_EQ(sh(c, "mkdir -p libs && git init -q libs/empty && git clone -q ../origin.git libs/pushed && "
                  "git init -q libs/committed && cd libs/committed && echo x > x && git add x && git commit -qm x"),
            0);
  ASSERT_EQ(sh(c, "git init -q libs/deep/dirty && echo y > libs/deep/dirty/y && "
                  "git init -q libs/junk && touch libs/junk/.DS_Store"),
            0);
  // A repository whose history lives outside the clone loses nothing.
  ASSERT_EQ(sh(dir.path(), "git init -q outside-store && git -C outside-store commit -q --allow-empty -m o && "
                           "git -C outside-store worktree add -q " + q(c / "libs/linked") + " -b linked"),
            0);
  auto r = clone_close_assessment(c, project, {});
  EXPECT_EQ(close_outcome_debug(r.outcome), "OnlyLocal { has_remote: true, dirty: false, ahead: false }");
  EXPECT_EQ(r.nested_unsafe, (std::vector<std::string>{"libs/committed", "libs/deep/dirty"}));
  // Unpushed commits: unsafe until origin has them, on any branch.
  ASSERT_EQ(sh(c / "libs/pushed", "echo z > z && git add z && git commit -qm z"), 0);
  EXPECT_EQ(clone_nested_unsafe(c), (std::vector<std::string>{"libs/committed", "libs/deep/dirty", "libs/pushed"}));
  ASSERT_EQ(sh(c / "libs/pushed", "git push -q origin HEAD:side"), 0);
  EXPECT_EQ(clone_nested_unsafe(c), (std::vector<std::string>{"libs/committed", "libs/deep/dirty"}));
  // Four folders down is past the scan.
  ASSERT_EQ(sh(c, "rm -rf libs/committed libs/deep && git init -q libs/a/b/far && echo f > libs/a/b/far/f"), 0);
  EXPECT_EQ(clone_nested_unsafe(c), std::vector<std::string>{});
}

TEST_F(CloseAssessment, HeadOnOriginChecksEveryTipExactlyAndAncestryOfTwenty) {
  auto c = copy("tips");
  // 25 branches on origin, each its own history; the last one (in the
  // order ls-remote prints) is built on the clone's HEAD.
  std::string make;
  for (int i = 0; i < 24; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "b%02d", i);
    make += "t=$(git commit-tree -m " + std::string(name) + " $e) && "
            "git update-ref refs/heads/" + name + " $t && ";
  }
  ASSERT_EQ(sh(origin, "e=$(git mktree </dev/null) && " + make + "true"), 0);
  ASSERT_EQ(sh(c, "git commit -q --allow-empty -m mine && git push -q origin HEAD:b24 && git fetch -q origin"), 0);
  EXPECT_TRUE(head_on_origin(c)) << "HEAD is the 25th tip";
  ASSERT_EQ(sh(c, "git reset -q --hard HEAD~1"), 0);
  // HEAD is now main's tip on origin: move main away, so that only b24
  // holds it, as an ancestor.
  ASSERT_EQ(sh(origin, "git update-ref refs/heads/main $(git rev-parse b00)"), 0);
  EXPECT_FALSE(head_on_origin(c)) << "an ancestor of the 25th tip only: past the 20 checks";
  ASSERT_EQ(sh(origin, "git update-ref refs/heads/a-first $(git rev-parse b24)"), 0);
  EXPECT_TRUE(head_on_origin(c)) << "an ancestor of the first tip";
  // Nothing on origin, no origin, no commit: no.
  auto bare = dir.path() / "empty.git";
  ASSERT_EQ(sh(dir.path(), "git init -q --bare empty.git"), 0);
  ASSERT_EQ(sh(c, "git remote set-url origin " + q(bare)), 0);
  EXPECT_FALSE(head_on_origin(c));
  ASSERT_EQ(sh(c, "git remote remove origin"), 0);
  EXPECT_FALSE(head_on_origin(c));
  ASSERT_EQ(sh(dir.path(), "git init -q unborn"), 0);
  EXPECT_FALSE(head_on_origin(dir.path() / "unborn"));
}

TEST(CloseStatus, OnlyDesktopJunkIsClean) {
  struct Case {
    std::string status;
    bool clean;
  } cases[] = {
      {"", true},
      {"\n  \n", true},
      {"?? Thumbs.db\n?? sub/.DS_Store\n", true},
      {"R  old.txt -> Desktop.ini\n", true},
      {"R  Desktop.ini -> readme.md\n", false},
      {" M readme.md\n", false},
      {"?? Thumbs.db\n M a\n", false},
      {"?? \n", false},
      {"M\n", false},
      {"?? desktop.ini\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(status_only_os_junk(c.status), c.clean) << c.status;
}

TEST(CloseFiles, IdenticalOnlyWhenNeitherChangesWhileCompared) {
  test_support::TempDir dir{"close-files"};
  const auto a = dir.path() / "a", b = dir.path() / "b";
  std::string big(3 * kFileReadChunk + 11, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put(a, big);
  put(b, big);
  EXPECT_TRUE(files_identical(a, b));
  std::string other = big;
  other[2 * kFileReadChunk + 5] ^= 1;
  put(dir.path() / "c", other);
  EXPECT_FALSE(files_identical(a, dir.path() / "c")) << "one byte apart, same size";
  put(dir.path() / "short", big.substr(1));
  EXPECT_FALSE(files_identical(a, dir.path() / "short"));
  EXPECT_FALSE(files_identical(a, dir.path() / "missing"));
  EXPECT_FALSE(files_identical(dir.path(), dir.path())) << "folders are not files";
  put(dir.path() / "e1", "");
  put(dir.path() / "e2", "");
  EXPECT_TRUE(files_identical(dir.path() / "e1", dir.path() / "e2"));

  // Appended to after the first chunk: not identical, whatever the rest says.
  int calls = 0;
  file_read_chunk_hook_set([&](const stdfs::path& p) {
    if (p == a && ++calls == 1) std::ofstream(b, std::ios::binary | std::ios::app) << "more";
  });
  EXPECT_FALSE(files_identical(a, b));
  file_read_chunk_hook_set(nullptr);
  put(b, big);
  // The same size and bytes, but touched mid-compare.
  calls = 0;
  file_read_chunk_hook_set([&](const stdfs::path& p) {
    if (p == a && ++calls == 2) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
      ::utimensat(AT_FDCWD, b.c_str(), times, 0);
    }
  });
  EXPECT_FALSE(files_identical(a, b));
  file_read_chunk_hook_set(nullptr);
  EXPECT_TRUE(files_identical(a, b)) << "left alone it is identical again";
}

}  // namespace
}  // namespace quorrin::clone
