// The close assessment's probes of a clone on a host, run for real: the git
// state script in the wsl.exe stand-in's distribution, the tracked-edit
// probe against a "Windows" folder, and the clone side gathered over a
// local sshd and through the stand-in; plus the reply readers' tables.
// Then what removal does with such a clone: its files fetched back from
// the distribution or brought down by rsync from a host, and the clone
// removed only when it is one agent's clone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/lifecycle/close_assessment_local.h"
#include "plugin/remote_seed/clone_remove.h"
#include "plugin/remote_seed/git_state.h"
#include "plugin/remote_seed/promote_down.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/remote_seed/tracked_edits.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/records.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/tree_files.h"

namespace quorrin::agents {
namespace {

namespace fs = std::filesystem;
namespace rs = remote_seed;

// The tests count on this helper to make missing parent folders: nothing else creates docs/, big/
// or mid/ before files are written into them.
constexpr auto write = test_support::tree_write;
constexpr auto git = test_support::tree_git;

// The path must be the root, then clones, then exactly two plain names; the base is found by the
// first of these, so clones/p/a gives base/p. One name, three names, another folder than clones,
// or ".." in either place gives no base.
TEST(CloseProbes, CloneBasePathTable) {
  struct Case {
    std::string clone;
    std::optional<std::string> base;
  } cases[] = {
      {"/h/.quorrin/clones/p/a", "/h/.quorrin/base/p"},
      {"/h/.quorrin/clones/p", std::nullopt},
      {"/h/.quorrin/clones/p/a/b", std::nullopt},
      {"/h/.quorrin/other/p/a", std::nullopt},
      {"/h/.quorrin/clones/../a", std::nullopt},
      {"/h/.quorrin/clones/p/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rs::clone_base_path(c.clone, "/h/.quorrin"), c.base) << c.clone;
}

TEST(CloseProbes, GitStateReplyTable) {
  // Lines with P carry git's short status: two state columns, a blank and the path. Files that a
  // desktop system leaves behind do not make a clone dirty, in a subfolder either, and a rename is
  // judged by its new name. UPSTREAM counts with 1, a trailing blank allowed, but not with yes.
  // The last row has CRLF line ends, which must not end up in the branch name.
  struct Case {
    std::string out;
    bool dirty, upstream;
    std::string branch;
  } cases[] = {
      {"REPO 1\nP ?? .DS_Store\nP ?? sub/Thumbs.db\n", false, false, ""},
      {"REPO 1\nP R  a -> b/Desktop.ini\n", false, false, ""},
      {"REPO 1\nP ?? notes.txt\n", true, false, ""},
      {"REPO 1\nUPSTREAM 1 \nBRANCH feature\n", false, true, "feature"},
      {"REPO 1\nUPSTREAM yes\n", false, false, ""},
      {"REPO 1\r\nUPSTREAM 1\r\nBRANCH x\r\nP  M a\r\n", true, true, "x"},
  };
  for (const auto& c : cases) {
    auto s = rs::clone_git_state_parse(c.out);
    EXPECT_TRUE(s.repo) << c.out;
    EXPECT_EQ(s.dirty, c.dirty) << c.out;
    EXPECT_EQ(s.upstream, c.upstream) << c.out;
    EXPECT_EQ(s.branch, c.branch) << c.out;
  }
  // The last NESTEDREPO line names nothing and must add no entry, so the list holds libs/x alone.
  auto s = rs::clone_git_state_parse("REPO 1\nNESTEDUNSAFE 1\nNESTEDREPO libs/x\nNESTEDREPO \n");
  EXPECT_TRUE(s.nested_unsafe);
  EXPECT_EQ(s.nested, std::vector<std::string>{"libs/x"});
  // Without a base the script still assigns BASE, as an empty word, so the variable is set in
  // either case.
  EXPECT_NE(rs::clone_git_state_script("/c", std::nullopt).find("BASE=''"), std::string::npos);
}

// The world of one test: a sandboxed distribution, a scratch folder beside it, and paths laid out
// as root/base/p and root/clones/p/a, the form from which the base of a clone can be worked out.
struct Distro {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-close"};
  // Members are built before this body runs, so the new sandbox is already in place when the facts
  // remembered per process are dropped. Kept, they could still describe the sandbox of an earlier
  // test.
  Distro() { transport::host_wsl_forget_all(); }
  fs::path root() const { return wsl.home() / ".quorrin"; }
  fs::path base() const { return root() / "base" / "p"; }
  fs::path clone() const { return root() / "clones" / "p" / "a"; }
  // A base and a clone of it at one commit.
  void pair() {
    fs::create_directories(base());
    git(base(), {"init", "-q", "-b", "main"});
    write(base() / "README", "one\ntwo\n");
    write(base() / "shared.txt", "same\n");
    // README alone is committed. shared.txt stays untracked in the base, so git clone does not
    // bring it along and it has to be written into the clone by hand below.
    git(base(), {"add", "README"});
    git(base(), {"commit", "-q", "-m", "first"});
    fs::create_directories(clone().parent_path());
    ASSERT_EQ(test_support::run_program({"git", "clone", "-q", base().string(), clone().string()}).code, 0);
    // Untracked on both sides with the same bytes: this is the file that makes no_unique depend on
    // comparing contents with the base and not just commits.
    write(clone() / "shared.txt", "same\n");
  }
  rs::CloneGitState probe() {
    // A failed probe is recorded as a test failure here, and the caller then goes on with a
    // default state instead of reading a value that is not there.
    auto r = rs::clone_git_state_probe(transport::transport_this_pc_wsl(), clone().string(), base().string(), 30);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(rs::CloneGitState{});
  }
};

TEST(CloseProbes, GitStateInTheDistribution) {
  Distro d;
  // Asked before pair() has made anything: a clone folder that does not exist is a successful
  // answer with missing set, not an error.
  auto gone = rs::clone_git_state_probe(transport::transport_this_pc_wsl(), d.clone().string(), std::nullopt, 30);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->missing);
  EXPECT_FALSE(gone->repo);
  d.pair();
  auto s = d.probe();
  EXPECT_TRUE(s.repo);
  EXPECT_EQ(s.branch, "main");
  EXPECT_TRUE(s.no_unique) << "the clone holds what the base holds";
  // The same name with other bytes is the agent's work.
  write(d.clone() / "shared.txt", "edited by the agent\n");
  EXPECT_FALSE(d.probe().no_unique);
  write(d.clone() / "shared.txt", "same\n");
  // A nested repository with a commit and no upstream is unsafe; one
  // inside node_modules is never looked at.
  for (auto sub : {"node_modules/dep", "libs/x"}) {
    fs::create_directories(d.clone() / sub);
    git(d.clone() / sub, {"init", "-q"});
    write(d.clone() / sub / "f", "x");
    git(d.clone() / sub, {"add", "f"});
    git(d.clone() / sub, {"commit", "-q", "-m", "n"});
    // The loop variable is a plain character pointer, so it is turned into a string to compare the
    // text and not the addresses.
    if (std::string(sub) == "node_modules/dep") {
      EXPECT_FALSE(d.probe().nested_unsafe);
    }
  }
  s = d.probe();
  EXPECT_TRUE(s.nested_unsafe);
  EXPECT_EQ(s.nested, std::vector<std::string>{"libs/x"});
}

// Three versions of each file meet here: the tree recorded at the start of the thread, the agent's
// clone now, and the user's folder. A file is reported when the agent changed it and the user's
// copy does not hold that change yet, and it is a conflict when the user's copy has also left the
// start version.
TEST(CloseProbes, TrackedEditsAgainstTheWindowsFolder) {
  Distro d;
  const fs::path win = d.dir.path() / "win";
  fs::create_directories(d.clone());
  git(d.clone(), {"init", "-q", "-b", "main"});
  for (auto f : {"conflict.txt", "mine.txt", "crlf.txt", "restored.txt", "gone.txt", "docs/release notes.md"})
    write(d.clone() / f, std::string("start ") + f + "\n");
  git(d.clone(), {"add", "."});
  git(d.clone(), {"commit", "-q", "-m", "start"});
  // The thread starts here.
  auto tree = test_support::run_program({"git", "-C", d.clone().string(), "write-tree"}).out;
  // write-tree ends its answer with a line break, which would make the object name invalid for
  // update-ref.
  tree.pop_back();
  // The ref points at a tree and not at a commit, which git accepts outside refs/heads.
  git(d.clone(), {"update-ref", "refs/quorrin/thread-start", tree});
  // The user's folder begins as a copy of the start version, made before the agent's edits.
  // Without .git it is a plain folder, so nothing about it can be asked of git.
  fs::copy(d.clone(), win, fs::copy_options::recursive);
  fs::remove_all(win / ".git");
  // The agent's edits.
  for (auto f : {"conflict.txt", "mine.txt", "crlf.txt", "gone.txt", "docs/release notes.md"})
    write(d.clone() / f, std::string("agent ") + f + "\n");
  // The same bytes as at the start, so this file is no edit and is absent from the expected
  // result. So is added.txt, which is tracked now but was not in the start tree.
  write(d.clone() / "restored.txt", "start restored.txt\n");
  write(d.clone() / "added.txt", "new\n");
  git(d.clone(), {"add", "added.txt"});
  // The user's side: one edited too, one already copied with CRLF, one
  // removed.
  write(win / "conflict.txt", "user's edit\n");
  // The agent's text with other line ends counts as already taken over, so crlf.txt is not
  // reported at all.
  write(win / "crlf.txt", "agent crlf.txt\r\n");
  // Edited by the agent and deleted by the user: a missing copy is a conflict, not a file free to
  // be written.
  fs::remove(win / "gone.txt");
  rs::ThisPcRunner runner(transport::transport_this_pc_wsl());
  auto r = rs::this_pc_tracked_edits_probe(runner, d.clone().string(), win);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->unreadable);
  std::map<std::string, bool> got;
  for (const auto& e : r->edits) got[e.path] = e.conflict;
  EXPECT_EQ(got, (std::map<std::string, bool>{
                     {"conflict.txt", true}, {"docs/release notes.md", false}, {"gone.txt", true}, {"mine.txt", false}}));
  // A record cut short is dropped and flagged once.
  test_support::LogCapture logs;
  // The length of 8 is given so that the closing NUL stays part of the data; built from the bare
  // literal, the string would stop before it.
  auto odd = rs::tracked_edits_read(std::string("a b 1 3\0", 8), win);
  EXPECT_TRUE(odd.unreadable);
  EXPECT_EQ(logs.matching("this_pc.tracked_edits unreadable records").size(), 1u);
}

// The same gather over ssh and through the distribution.
TEST(CloseProbes, CloneSideOverSshdAndTheDistribution) {
  Distro d;
  test_support::TempDir sshd_dir{"qr-close-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  // The client configuration goes into the distribution's home because ssh is run from inside the
  // distribution, and the alias box must be found there.
  sshd.write_client_config(d.wsl.home(), {"box"});
  const fs::path clone = d.dir.path() / "clone";
  fs::create_directories(clone);
  git(clone, {"init", "-q"});
  // The env file is ignored by git and yet must be listed with its keys, which the checks on
  // big/.env.local below hold to.
  write(clone / ".gitignore", ".env*\n");
  // 3,000 files here and 2,000 in mid reach the limit of 5,000 by themselves, and the few others
  // pass it. The larger folder is then left out and reported with its 3,000 files; the ignored env
  // file in it is not in that number.
  for (int i = 0; i < 3000; ++i) write(clone / "big" / ("f" + std::to_string(i)), "x");
  for (int i = 0; i < 2000; ++i) write(clone / "mid" / ("f" + std::to_string(i)), "y");
  // Two keys count. PORT is found despite export and the blanks around the equals sign. A opens a
  // quoted value that runs over three lines, so NOT is text inside it. 1BAD starts with a digit
  // and bad-key has a hyphen, so neither is a key.
  write(clone / "big" / ".env.local", "export  PORT = 1\nA=\"x\nNOT=hidden\n\"\n1BAD=2\nbad-key=3\n");
  write(clone / "line\nbreak", "z");
  // The target does not exist: the link is recorded as a link and gets no digest, as there is no
  // content to hash.
  fs::create_symlink("nowhere", clone / "dangling");
  write(clone / "top", "t");
  vuvudazid::Host host;
  host.id = "h1";
  host.alias = "box";
  auto target = transport::host_target_resolve(host);
  ASSERT_TRUE(target) << target.error();
  const transport::HostTransport ssh = target->ssh;
  for (const rs::SeedRunner* runner : std::initializer_list<const rs::SeedRunner*>{
           new rs::ThisPcRunner(transport::transport_this_pc_wsl()), new rs::RemoteSeedRunner(ssh)}) {
    std::unique_ptr<const rs::SeedRunner> own(runner);
    // A capture for each pass, so the count of one limit message holds for each runner by itself.
    test_support::LogCapture logs;
    // Each gather its own time: hashing 5,000 files one by one in bash
    // takes tens of seconds on a loaded machine.
    auto side = rs::remote_clone_side_gather(*runner, clone.string(), std::chrono::steady_clock::now() + std::chrono::minutes(5));
    ASSERT_TRUE(side) << side.error();
    ASSERT_EQ(side->skipped_dirs.size(), 1u);
    EXPECT_EQ(side->skipped_dirs[0], (std::pair<std::string, uint64_t>{"big", 3000}));
    EXPECT_EQ(logs.matching("limit_files=5000").size(), 1u);
    EXPECT_TRUE(std::find(side->listed.begin(), side->listed.end(), "big/.env.local") != side->listed.end());
    EXPECT_EQ(side->env_keys["big/.env.local"], (std::set<std::string>{"A", "PORT"}));
    EXPECT_TRUE(side->links.contains("dangling"));
    EXPECT_FALSE(side->digests.contains("dangling"));
    EXPECT_EQ(side->could_not_verify, 1u) << "the name with a line break";
    EXPECT_TRUE(side->digests.contains("top"));
  }
  // A name no plain relative path ("../x") from a lying host is never
  // looked up here: the comparison is unverified.
  rs::RemoteCloneSide lying;
  lying.listed = {"../x"};
  // The entry has a digest as well, so its path is what leaves the comparison unverified, not a
  // lack of data.
  lying.digests["../x"] = 1;
  auto g = close_remote_compare(lying, d.dir.path() / "win", {}, {});
  EXPECT_TRUE(g.unverified);
  EXPECT_TRUE(g.local_files.empty());
}

TEST(PromoteDown, FetchFromTheDistributionAndWriteContained) {
  Distro d;
  const fs::path c = d.clone();
  fs::create_directories(c);
  git(c, {"init", "-q"});
  write(c / "a.txt", "one\ntwo\n");
  git(c, {"add", "a.txt"});
  write(c / "sp ace.txt", "spaced");
  // An empty file must come back as bytes of length zero, distinct from a missing one, or
  // promotion could not tell the two apart.
  write(c / "empty", "");
  fs::create_directories(c / "adir");
  fs::create_symlink("a.txt", c / "lnk");
  const fs::path outside = d.dir.path() / "outside";
  write(outside / "secret", "outside\n");
  fs::create_directory_symlink(outside, c / "via");
  rs::ThisPcRunner runner(transport::transport_this_pc_wsl());
  // Answers are matched to paths by position, so each path needs one, fetched or not. The last
  // three are a folder, a link to a file and a path through a linked folder; all are answered as
  // missing, and nothing from outside the clone is read.
  auto got = rs::this_pc_promote_fetch(runner, c.string(), {"a.txt", "sp ace.txt", "empty", "adir", "lnk", "via/secret"});
  ASSERT_TRUE(got) << got.error();
  using K = clone::PromoteRead::Kind;
  ASSERT_EQ(got->size(), 6u);
  EXPECT_EQ((*got)[0].kind, K::Bytes);
  EXPECT_EQ((*got)[0].bytes, "one\ntwo\n");
  EXPECT_TRUE((*got)[0].eol_lf);
  EXPECT_EQ((*got)[1].bytes, "spaced");
  EXPECT_EQ((*got)[2].kind, K::Bytes);
  EXPECT_EQ((*got)[2].bytes, "");
  for (size_t i : {3u, 4u, 5u}) EXPECT_EQ((*got)[i].kind, K::Missing) << i;
  // A reply cut short gives nothing.
  EXPECT_FALSE(rs::promote_fetch_parse(std::string("F 0 5\0ab", 9), 1));
  // The record is complete in itself, but two paths were asked for and one was answered, so the
  // whole reply is refused.
  EXPECT_FALSE(rs::promote_fetch_parse(std::string("M\0", 2), 2));

  // Into the project: its CRLF copy keeps CRLF, and a link planted there
  // gets nothing written through it.
  const fs::path project = d.dir.path() / "win";
  write(project / "a.txt", "old\r\n");
  fs::create_directory_symlink(outside, project / "planted");
  // In the clone, planted is a real folder and x can be fetched. The link is on the project's
  // side, so the refusal has to come from the writing step.
  write(c / "planted" / "x", "agent");
  auto fetch = [&](const fs::path& clone, const std::vector<std::string>& chunk) {
    return rs::this_pc_promote_fetch(runner, clone.string(), chunk);
  };
  auto entries = clone::this_pc_promote(project, c, {"a.txt", "planted/x"}, fetch);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].promoted);
  EXPECT_FALSE(entries[1].promoted);
  // Read as binary so that the carriage returns being checked arrive unchanged.
  std::ifstream f(project / "a.txt", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "one\r\ntwo\r\n");
  EXPECT_FALSE(fs::exists(outside / "x"));
}

TEST(PromoteDown, RsyncDownFromAHost) {
  Distro d;
  test_support::TempDir sshd_dir{"qr-promote-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(d.wsl.home(), {"box"});
  vuvudazid::Host host;
  host.id = "h1";
  host.alias = "box";
  auto target = transport::host_target_resolve(host);
  ASSERT_TRUE(target) << target.error();
  // The blank in the folder name must survive the way through rsync and the remote side as one
  // word.
  const fs::path remote = d.dir.path() / "remote clone";
  write(remote / "ok.txt", "ok\n");
  write(remote / "sub" / "n.txt", "n\n");
  const fs::path local = d.dir.path() / "down";
  fs::create_directories(local);
  // Only unsafe paths: nothing runs.
  EXPECT_TRUE(rs::remote_promote_down(target->ssh, remote.string(), local, {"../x", "/etc/passwd", "a\nb"}));
  ASSERT_TRUE(rs::remote_promote_down(target->ssh, remote.string(), local, {"ok.txt", "sub/n.txt"}));
  EXPECT_TRUE(fs::exists(local / "sub" / "n.txt"));
  test_support::LogCapture logs;
  // One file exists and one does not. rsync reports such a partial transfer with code 23, and that
  // is an error for the caller even though part of the work was done; files=2 in the log counts
  // the paths asked for.
  auto partial = rs::remote_promote_down(target->ssh, remote.string(), local, {"ok.txt", "missing.txt"});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "rsync promote-down exited with code Some(23)");
  EXPECT_EQ(logs.matching("rsync promote-down exited code=Some(23) files=2").size(), 1u);
}

TEST(PromoteDown, OnlyOneAgentsCloneIsEverRemoved) {
  Distro d;
  d.pair();
  // The text is appended to the clone's path, which names a.building beside the clone and not a
  // folder within it. Removing the clone must take this staging folder along.
  write(d.clone().string() + ".building/x", "staging");
  test_support::LogCapture logs;
  // The base, the clones folder and a deeper path are refused.
  for (auto p : {d.base(), d.root() / "clones" / "p", d.clone() / "sub"}) {
    EXPECT_EQ(rs::this_pc_clone_remove("agent_remove:", "a", p), rs::DistroCloneRemoval::Refused) << p;
    EXPECT_TRUE(fs::exists(p.parent_path()));
  }
  EXPECT_TRUE(fs::exists(d.base() / "README"));
  EXPECT_EQ(logs.matching("this-pc clone outside the clones subtree — nothing removed agent=a").size(), 3u);
  // A path outside the app's root gets an answer of its own, so a caller can tell a clone that
  // does not belong to the distribution from one that is refused.
  EXPECT_EQ(rs::this_pc_clone_remove("agent_remove:", "a", d.dir.path() / "elsewhere"),
            rs::DistroCloneRemoval::NotDistro);
  EXPECT_EQ(rs::this_pc_clone_remove("agent_remove:", "a", d.clone()), rs::DistroCloneRemoval::Removed);
  EXPECT_FALSE(fs::exists(d.clone()));
  EXPECT_FALSE(fs::exists(d.clone().string() + ".building"));
  EXPECT_EQ(logs.matching("this_pc.clone_removed agent=a").size(), 1u);
  // Already gone: removed again without a fault.
  EXPECT_EQ(rs::this_pc_clone_remove("agent_remove:", "a", d.clone()), rs::DistroCloneRemoval::Removed);
  // A clones folder that is a link is never followed.
  const fs::path outside = d.dir.path() / "outside";
  write(outside / "b" / "keep", "mine");
  // By its words clones/q/b has the form of an agent's clone, just as clones/p/a does, so the form
  // alone does not stop it. The link at q does, and the result is Failed instead of Refused.
  fs::create_directory_symlink(outside, d.root() / "clones" / "q");
  EXPECT_EQ(rs::this_pc_clone_remove("agent_remove:", "b", d.root() / "clones" / "q" / "b"),
            rs::DistroCloneRemoval::Failed);
  EXPECT_TRUE(fs::exists(outside / "b" / "keep"));
}

}  // namespace
}  // namespace quorrin::agents
