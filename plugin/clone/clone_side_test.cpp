// The clone-only files of a real clone against its project folder and a
// baseline, the fingerprint they are compared by, and the .env reading.
#include "plugin/clone/clone_side.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "plugin/clone/baseline.h"
#include "plugin/vuvudazid/fingerprint.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes can be read back on the next line.
void cs_put(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives the raw status of std::system, 0 when the whole chain succeeded. The exports live in the
// child shell only and leave the test process's environment alone.
int cs_sh(const stdfs::path& dir, const std::string& cmd) {
  // The identity for every command of the chain, and the redirection for
  // the chain as a whole (not only its last command).
  std::string full = "cd '" + dir.string() + "' && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                     "GIT_COMMITTER_EMAIL=t@t && { " + cmd + "; } >/dev/null 2>&1";
  return std::system(full.c_str());
}

TEST(Fingerprint, LengthThenContentAndAFileGrowingMidReadFails) {
  test_support::TempDir dir{"fingerprint"};
  const auto f = dir.path() / "f";
  cs_put(f, "");
  // An empty file still feeds its length, eight zero bytes, so its digest is that of those bytes
  // and not of no input.
  vuvudazid::SipHash13 empty(0, 0);
  empty.feed(std::string(8, '\0'));
  EXPECT_EQ(baseline_fingerprint_file(f), empty.finish());
  // 131075 bytes: two full chunks and a rest of 3, so the loop has to carry the hash across
  // several reads.
  std::string big(2 * kFileReadChunk + 3, 'x');
  cs_put(f, big);
  // The same bytes under another name and folder: the path must not enter the digest.
  cs_put(dir.path() / "elsewhere/g", big);
  EXPECT_EQ(baseline_fingerprint_file(f).value(), baseline_fingerprint_file(dir.path() / "elsewhere/g").value());
  cs_put(dir.path() / "prefix", big.substr(0, big.size() - 1));
  EXPECT_NE(baseline_fingerprint_file(f).value(), baseline_fingerprint_file(dir.path() / "prefix").value());

  auto missing = baseline_fingerprint_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().vanished());
  EXPECT_FALSE(baseline_fingerprint_file(dir.path())) << "a folder has no digest";

  // Appends 5 bytes after each chunk. The file had 131075 bytes at open; after two chunks 131072
  // are read and 10 have been added, so the third read brings the count to 131085, past the
  // expected length.
  file_read_chunk_hook_set([&](const stdfs::path& p) {
    if (p == f) std::ofstream(f, std::ios::binary | std::ios::app) << "grown";
  });
  auto grown = baseline_fingerprint_file(f);
  // The hook is global to the process and refers to this test's locals, so it is cleared before an
  // ASSERT can leave the function.
  file_read_chunk_hook_set(nullptr);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, "file changed while fingerprinting");
  EXPECT_FALSE(grown.error().vanished());
}

TEST(EnvFile, KeysValuesAndTheLinesSkipped) {
  // FOO comes twice, first with "export", two spaces and a padded "=", then plainly; both must
  // reach the same key for the later 2 to win. BAR keeps the "=" inside its value, and BAZ has
  // none, so it is skipped.
  auto m = env_file_parse("export  FOO = 1\nBAR=a=b\n# X=1\nBAZ\nFOO=2\n");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"BAR", "a=b"}, {"FOO", "2"}}));
  // Quotes and a "#" inside a value are kept as they are, a carriage return goes with the line
  // end, and a line with an empty key is dropped.
  EXPECT_EQ(env_file_parse("Q=\"quoted # kept\"\r\nR= x \r\n=nokey\nexport=1"),
            (std::map<std::string, std::string>{{"Q", "\"quoted # kept\""}, {"R", "x"}, {"export", "1"}}));
  EXPECT_EQ(env_file_parse("LAST=no line feed"), (std::map<std::string, std::string>{{"LAST", "no line feed"}}));
  EXPECT_TRUE(env_file_parse("").empty());
}

// A clone with an ignored .env and config, a project folder beside it, and
// a baseline taken when the clone was made.
struct PromoteRepos : ::testing::Test {
  test_support::TempDir dir{"assess-promote"};
  stdfs::path project = dir.path() / "project";
  stdfs::path clone = dir.path() / "clone";
  void SetUp() override {
    // The ignore rules decide how git lists the later files: .env and conf/ come through the
    // ignored listing, while new.txt, which no rule matches, comes through the untracked one.
    ASSERT_EQ(cs_sh(dir.path(), "git init -q -b main project && cd project && "
                                "printf '.env*\\nconf/\\nout/\\nscratch/\\n' > .gitignore && git add .gitignore && "
                                "git commit -qm one"),
              0);
    cs_put(project / ".env", "A=1\nB=2\n");
    cs_put(project / "conf/same.json", "{}");
    cs_put(project / "conf/touched.json", "project v1");
    cs_put(project / "conf/moved-on.json", "project v1");
    // Copied after the files are written, so the clone starts with its own .git and the same bytes
    // as the project.
    ASSERT_EQ(cs_sh(dir.path(), "cp -a project clone"), 0);
  }
};

TEST_F(PromoteRepos, WhatOnlyTheCloneHoldsAgainstTheBaseline) {
  // Taken before any edit below, since it has to hold the digests of the untouched clone.
  auto baseline = baseline_capture(clone);
  ASSERT_TRUE(baseline.contains("conf/touched.json"));
  // The agent's work in the clone, and the user's in the project meanwhile.
  cs_put(clone / ".env", "A=1\nB=3\nC=4\n");
  cs_put(clone / "conf/touched.json", "clone v2");
  // Changed on both sides, unlike touched.json, whose project copy still has its baseline digest.
  // This is the one expected collision.
  cs_put(clone / "conf/moved-on.json", "clone v2");
  cs_put(project / "conf/moved-on.json", "project v2");
  cs_put(clone / "new.txt", "added by the agent");
  // Not in the baseline but equal on both sides, so it is dropped by the comparison with the
  // project.
  cs_put(clone / "conf/also-in-project.json", "same bytes");
  cs_put(project / "conf/also-in-project.json", "same bytes");
  // The files from here on must not show up, each for its own reason: a build folder, the scratch/
  // pattern, an app marker and desktop junk.
  cs_put(clone / "out/app.js", "build output");
  cs_put(clone / "scratch/notes.md", "kept out by a pattern");
  cs_put(clone / ".quorrin-deps-installed", "");
  cs_put(clone / ".DS_Store", "");
  ASSERT_EQ(cs_sh(clone, "git init -q scratch/repo"), 0);

  auto r = assess_promote(LocalCloneSide(clone), project, &baseline, {"scratch/"});
  EXPECT_FALSE(r.incomplete);
  struct Want {
    std::string path;
    agents::ChangeKind kind;
    bool collision;
    std::vector<std::string> keys;
    uint64_t size;
  };
  // In byte order, as the listing gives them. Sizes are those of the clone's files: three lines of
  // 4 bytes make 12 for .env, and "clone v2" has 8. conf/same.json is missing because it still
  // equals its baseline.
  const std::vector<Want> want{
      {".env", agents::ChangeKind::modified, false, {"B", "C"}, 12},
      {"conf/moved-on.json", agents::ChangeKind::modified, true, {}, 8},
      {"conf/touched.json", agents::ChangeKind::modified, false, {}, 8},
      {"new.txt", agents::ChangeKind::added, false, {}, 18},
  };
  // Fatal on a mismatch, because the loop below indexes both lists by the same counter.
  ASSERT_EQ(r.entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& e = r.entries[i];
    EXPECT_EQ(e.path, want[i].path);
    EXPECT_EQ(e.kind, want[i].kind) << e.path;
    EXPECT_EQ(e.collision, want[i].collision) << e.path;
    EXPECT_EQ(e.changed_keys, want[i].keys) << e.path;
    EXPECT_EQ(e.size, want[i].size) << e.path;
  }
  // Without a baseline every difference from the project collides, and a
  // file the baseline knew unchanged shows too when the project lacks it.
  std::remove((project / "conf/same.json").c_str());
  auto none = assess_promote(LocalCloneSide(clone), project, nullptr, {"scratch/"});
  // The four from before and conf/same.json, which sorts between moved-on.json and touched.json.
  // It had to leave the project first: equal on both sides, it would be skipped even without a
  // baseline.
  ASSERT_EQ(none.entries.size(), 5u);
  EXPECT_EQ(none.entries[2].path, "conf/same.json");
  EXPECT_EQ(none.entries[2].kind, agents::ChangeKind::added);
  for (const auto& e : none.entries)
    if (e.kind == agents::ChangeKind::modified) {
      EXPECT_TRUE(e.collision) << e.path;
    }
  // The baseline is consulted before the project, so the project's missing copy of same.json does
  // not bring it back.
  auto with = assess_promote(LocalCloneSide(clone), project, &baseline, {"scratch/"});
  EXPECT_EQ(with.entries.size(), 4u) << "unchanged since the baseline: never reported";
}

TEST_F(PromoteRepos, AFileGrowingWhileReadLeavesTheAssessmentIncomplete) {
  auto baseline = baseline_capture(clone);
  // Five bytes more than a chunk, and written after the baseline like other.json, so neither file
  // is known as unchanged.
  cs_put(clone / "conf/log.json", std::string(kFileReadChunk + 5, 'l'));
  cs_put(clone / "conf/other.json", "other");
  LocalCloneSide side(clone);
  // Read once before the hook is set, to show that the file hashes normally and only the growth
  // makes it unreadable.
  EXPECT_EQ(side.file_state("conf/log.json").kind, CloneFileState::Kind::Hashed);
  EXPECT_EQ(side.file_state("conf/gone.json").kind, CloneFileState::Kind::Absent);
  EXPECT_EQ(side.file_state("conf").kind, CloneFileState::Kind::Absent);
  file_read_chunk_hook_set([&](const stdfs::path& p) {
    if (p == clone / "conf/log.json") std::ofstream(p, std::ios::binary | std::ios::app) << "more";
  });
  EXPECT_EQ(side.file_state("conf/log.json").kind, CloneFileState::Kind::Unreadable);
  // The hook is still active, so log.json grows again during this pass. It is left out and marks
  // the result incomplete, while the files equal to the baseline drop out as usual.
  auto r = assess_promote(side, project, &baseline, {});
  file_read_chunk_hook_set(nullptr);
  EXPECT_TRUE(r.incomplete);
  ASSERT_EQ(r.entries.size(), 1u) << "the others are still listed";
  EXPECT_EQ(r.entries[0].path, "conf/other.json");
}

TEST_F(PromoteRepos, CandidatesAndEnvKeysOfALocalClone) {
  LocalCloneSide side(clone);
  // Starts as true so that the check below proves the call clears it.
  bool incomplete = true;
  EXPECT_TRUE(side.list_candidates_checked({}, incomplete).size() > 0);
  EXPECT_FALSE(incomplete);
  EXPECT_TRUE(assess_promote(side, project, nullptr, {"conf/", ".env"}).entries.empty());
  EXPECT_FALSE(assess_promote(side, project, nullptr, {"conf/", ".env"}).incomplete);
  // Root can read a folder whatever its permission bits, so the gap cannot be produced when
  // running as root.
  if (::geteuid() != 0) {
    cs_put(clone / "conf/locked/secret.json", "x");
    stdfs::permissions(clone / "conf/locked", stdfs::perms::none);
    side.list_candidates_checked({}, incomplete);
    // Given back before the check, so that the later listings and the removal of the temporary
    // folder can enter it.
    stdfs::permissions(clone / "conf/locked", stdfs::perms::owner_all);
    EXPECT_TRUE(incomplete) << "a folder that cannot be read leaves a gap";
  }
  // This folder does not exist. Unless run as root, the flag is still true from the locked folder,
  // so false here shows that it is reset even on the early return.
  LocalCloneSide plain(dir.path() / "nothing");
  EXPECT_TRUE(plain.list_candidates_checked({}, incomplete).empty());
  EXPECT_FALSE(incomplete);

  cs_put(clone / ".env", "A=1\nB=3\nC=4\n");
  EXPECT_EQ(side.env_key_changes(".env", project / ".env"), (std::vector<std::string>{"B", "C"}));
  // The project's keys and values in another order: no difference.
  cs_put(clone / ".env", "B=2\nA=1\n");
  EXPECT_TRUE(side.env_key_changes(".env", project / ".env").empty());
  // Without a project file every key of the clone's file counts as changed.
  EXPECT_EQ(side.env_key_changes(".env", project / "missing.env"), (std::vector<std::string>{"A", "B"}));
  // The byte 0xff never occurs in valid UTF-8, so the whole text is dropped and not just this
  // line.
  cs_put(project / "bad.env", std::string("A=\xff\n"));
  EXPECT_EQ(side.env_key_changes(".env", project / "bad.env"), (std::vector<std::string>{"A", "B"}))
      << "a file that is no UTF-8 text counts as empty";
  // A folder can be opened for reading, so it is the check for a regular file that refuses it.
  stdfs::create_directories(project / "dir.env");
  EXPECT_EQ(side.env_key_changes(".env", project / "dir.env"), (std::vector<std::string>{"A", "B"}))
      << "a folder of that name has no text either";
}

}  // namespace
}  // namespace quorrin::clone
