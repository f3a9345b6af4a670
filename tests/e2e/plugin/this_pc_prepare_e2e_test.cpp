// Agents of a project on this PC prepared in the app's distribution (the
// wsl.exe stand-in) from a "Windows" folder the test leaves mid-work: a
// feature branch, staged and unstaged edits, untracked and ignored files, a
// CRLF working copy of a file git stores with LF. The first preparation
// gives a clone carried onto all of it; a second carries nothing; an agent
// of a plain folder works in place and writes nothing into the
// distribution.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/lifecycle/close_assessment_local.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/startup.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/tree_files.h"

namespace quorrin::agents {
namespace {

namespace fs = std::filesystem;
namespace vz = vuvudazid;
using test_support::LogCapture;

constexpr auto write = test_support::tree_write;
constexpr auto read = test_support::tree_read;
constexpr auto git = test_support::tree_git;
constexpr auto git_out = test_support::tree_git_out;
constexpr auto mode_of = test_support::tree_mode;

std::string all_lines(const LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.lines()) out += l + "\n";
  return out;
}

struct App {
  test_support::WslSandbox wsl;
  vz::testing::TestApp app;
  test_support::TempDir dir{"qr-thispc"};
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  fs::path project() const { return dir.path() / "win" / "pro j"; }
  fs::path plain() const { return dir.path() / "win" / "plain"; }
  fs::path root() const { return wsl.home() / ".quorrin"; }

  App() {
    transport::host_wsl_forget_all();
    fs::create_directories(plain());
    write(plain() / "notes.txt", "plain\n");
    const auto p = project();
    fs::create_directories(p);
    git(p, {"init", "-q", "-b", "main"});
    write(p / "README", "one\ntwo\n");
    write(p / "src" / "a.txt", "a\n");
    write(p / "src" / "b.txt", "b\n");
    write(p / ".gitignore", ".env\n");
    git(p, {"add", "."});
    git(p, {"commit", "-q", "-m", "first"});
    git(p, {"checkout", "-q", "-b", "feature"});
    write(p / "src" / "a.txt", "a on feature\n");
    git(p, {"commit", "-q", "-am", "feature work"});
    write(p / "README", "one\r\ntwo\r\n");   // CRLF only
    write(p / "src" / "b.txt", "b staged\n");
    git(p, {"add", "src/b.txt"});
    write(p / "src" / "b.txt", "b staged\nand unstaged\n");
    write(p / "src" / "new.txt", "staged new\n");
    git(p, {"add", "src/new.txt"});
    write(p / ".env", "SECRET=1\n");
    write(p / "notes.md", "untracked\n");

    vz::Vuvudazid doc;
    for (auto [id, path] : {std::pair<std::string, fs::path>{"p1", project()}, {"p2", plain()}}) {
      vz::Project pr;
      pr.id = id;
      pr.name = id;
      pr.path = path;
      vz::Agent a;
      a.id = id == "p1" ? "a1" : "a2";
      a.kind = vz::HarnessKind::claude;
      a.ui_mode = vz::UiMode::terminal;
      a.model = "sonnet";
      pr.agents.push_back(a);
      // Chat agents: one made so, one taken over from its terminal.
      if (id == "p1")
        for (auto [cid, mode] : {std::pair{"c1", vz::UiMode::gui}, std::pair{"t1", vz::UiMode::terminal}}) {
          a.id = cid;
          a.ui_mode = mode;
          pr.agents.push_back(a);
        }
      doc.projects.push_back(pr);
    }
    app.write(app.document(), vz::vuvudazid_serialize(doc).value());
    st->vuvudazid = app.state;
    st->notifier = app.notifier;
    st->events = app.events;
    st->folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                        app.dir.path() / "home");
    EXPECT_TRUE(instance_declare(*st, {}));
    auto access = vz::vuvudazid_locate(st->vuvudazid_context());
    EXPECT_TRUE(access);
    if (access) (void)access->read();
  }
  // The preparation as the attach makes it.
  std::expected<ThisPcPreparation, std::string> prepare(const std::string& agent) {
    auto h = agent_resolve_session_host(*st, agent);
    if (!h) return std::unexpected(h.error());
    return this_pc_prepare(*st, *h, 0);
  }
};

TEST(ThisPcPrepare, FirstPreparationCarriesTheUsersWorkAndEveryOneWritesTheSupportFiles) {
  App a;
  LogCapture logs;
  auto first = a.prepare("a1");
  ASSERT_TRUE(first) << first.error() << "\n" << all_lines(logs);
  const fs::path clone = a.root() / "clones" / "p1" / "a1";
  ASSERT_EQ(first->clone, std::optional<std::string>(clone.string()));
  EXPECT_EQ(first->cwd, clone.string());
  // The branch and commit the folder has checked out, its edits, staged
  // ones in the index, its untracked and ignored files.
  EXPECT_EQ(git_out(clone, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
  EXPECT_EQ(git_out(clone, {"rev-parse", "HEAD"}), git_out(a.project(), {"rev-parse", "HEAD"}));
  EXPECT_EQ(read(clone / "src" / "a.txt"), "a on feature\n");
  EXPECT_EQ(read(clone / "src" / "b.txt"), "b staged\nand unstaged\n");
  EXPECT_EQ(git_out(clone, {"show", ":src/b.txt"}), "b staged\n");
  EXPECT_EQ(git_out(clone, {"ls-files", "--", "src/new.txt"}), "src/new.txt\n");
  EXPECT_EQ(read(clone / ".env"), "SECRET=1\n");
  EXPECT_EQ(read(clone / "notes.md"), "untracked\n");
  // A file that differs only by CRLF is no change there.
  const auto status = git_out(clone, {"status", "--porcelain"});
  EXPECT_EQ(status.find("README"), std::string::npos) << status;
  EXPECT_FALSE(git_out(clone, {"rev-parse", "-q", "--verify", "refs/quorrin/thread-start^{tree}"}).empty());
  EXPECT_TRUE(fs::exists(clone / ".git" / "quorrin-carried"));
  // README differs only by CRLF: the base holds it normalised, so it is
  // not one of the carried edits.
  const auto lines = all_lines(logs);
  EXPECT_NE(lines.find("this_pc.prepare agent=a1 cwd=clone transport=wsl round_trips="), std::string::npos) << lines;
  EXPECT_NE(lines.find("carried_tracked=2 carried_untracked=1 carried_ignored=1"), std::string::npos) << lines;
  // The launch record names the clone, and its baseline holds the carried
  // files as the user's.
  auto doc = vz::vuvudazid_parse(a.app.read(a.app.document())).value();
  const auto& rec = doc.projects[0].agents[0];
  ASSERT_TRUE(rec.clone_path);
  EXPECT_EQ(*rec.clone_path, clone);
  EXPECT_TRUE(rec.baseline_fingerprint.contains(".env"));

  // The support files went in with the setup.
  const fs::path support = a.root() / "support";
  const std::vector<std::string> support_files{(support / "tmux.conf").string(),
                                               (support / "quorrin-claude-hooks.sh").string(),
                                               (support / "quorrin-hooks-settings.json").string()};
  auto inodes = [&] {
    std::vector<ino_t> out;
    for (const auto& f : support_files) {
      struct stat sb{};
      out.push_back(::stat(f.c_str(), &sb) == 0 ? sb.st_ino : ino_t{0});
    }
    return out;
  };
  const auto written = inodes();
  for (auto ino : written) EXPECT_NE(ino, ino_t{0});
  EXPECT_EQ(first->hook_settings, std::optional<std::string>(support_files[2]));
  EXPECT_EQ(lines.find(" support="), std::string::npos) << lines;
  // The tmux configuration's push is told once; every step the batch ran
  // reported, and none it did not run (the spare's build is its caller's)
  // is looked for.
  EXPECT_EQ(logs.matching("[vuvudazid] INFO host.box_tmux_conf outcome=ok dur_ms=").size(), 1u) << lines;
  EXPECT_EQ(lines.find("sentinel missing"), std::string::npos) << lines;

  // Again: the copy sends nothing and no carry runs; the support files are
  // written again, each through a new file, and one removed since is back.
  fs::remove(support_files[0]);
  logs.clear();
  auto second = a.prepare("a1");
  ASSERT_TRUE(second) << second.error();
  const auto again = all_lines(logs);
  EXPECT_NE(again.find("remote.clone_copy"), std::string::npos);
  EXPECT_NE(again.find("unchanged=1"), std::string::npos) << again;
  EXPECT_NE(again.find("carried_tracked=0 carried_untracked=0 carried_ignored=0"), std::string::npos) << again;
  EXPECT_EQ(again.find(" support="), std::string::npos) << again;
  EXPECT_EQ(second->hook_settings, std::optional<std::string>(support_files[2]));
  EXPECT_EQ(logs.matching("[vuvudazid] INFO host.box_tmux_conf outcome=ok dur_ms=").size(), 1u) << again;
  // (The removed one's number may be given to its new file.)
  const auto rewritten = inodes();
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_NE(rewritten[i], ino_t{0}) << support_files[i];
    if (i > 0) {
      EXPECT_NE(rewritten[i], written[i]) << support_files[i];
    }
  }
  EXPECT_EQ(again.find("sentinel missing"), std::string::npos) << again;

  // A file removed on Windows leaves the base.
  fs::remove(a.project() / "notes.md");
  ASSERT_TRUE(a.prepare("a1"));
  EXPECT_FALSE(fs::exists(a.root() / "base" / "p1" / "notes.md"));
}

// Closing an agent whose clone is in the distribution asks the distribution,
// and the verdict is told as this PC's, not as a host's.
TEST(ThisPcPrepare, TheCloseAssessmentOfAClonesThereIsThisPcs) {
  App a;
  ASSERT_TRUE(a.prepare("a1"));
  LogCapture logs;
  auto review = agent_close_assessment_build(*a.st, "p1", "a1", std::nullopt);
  ASSERT_TRUE(review) << review.error();
  auto said = logs.matching("[vuvudazid] INFO close_assessment: this-pc case=");
  ASSERT_EQ(said.size(), 1u) << all_lines(logs);
  EXPECT_NE(said[0].find(" no_unique_work="), std::string::npos) << said[0];
  EXPECT_EQ(said[0].find("host_id"), std::string::npos) << said[0];
  EXPECT_FALSE(logs.has("close_assessment: remote")) << all_lines(logs);
}

// A chat agent's spawn, and a terminal agent's taken over by the chat, get
// the same clone as an attach: in the distribution, on the folder's branch,
// with its uncommitted work; the launch record names it and its slot.
TEST(ThisPcPrepare, AChatSpawnsCloneIsPreparedInTheDistributionWithTheUsersWork) {
  App a;
  for (std::string id : {"c1", "t1"}) {
    SCOPED_TRACE(id);
    LogCapture logs;
    auto ctx = chat::chat_agent_context_load(*a.st, "p1", id);
    ASSERT_TRUE(ctx) << ctx.error();
    auto cwd = chat::chat_spawn_workdir(*a.st, "p1", id, *ctx);
    ASSERT_TRUE(cwd) << cwd.error().message << "\n" << all_lines(logs);
    const fs::path clone = a.root() / "clones" / "p1" / id;
    EXPECT_EQ(*cwd, clone);
    EXPECT_EQ(ctx->agent.clone_path, std::optional<fs::path>(clone));
    EXPECT_FALSE(ctx->slot_missing);
    EXPECT_EQ(git_out(clone, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
    EXPECT_EQ(read(clone / "src" / "b.txt"), "b staged\nand unstaged\n");
    EXPECT_EQ(git_out(clone, {"show", ":src/b.txt"}), "b staged\n");
    EXPECT_EQ(read(clone / ".env"), "SECRET=1\n");
    EXPECT_EQ(read(clone / "notes.md"), "untracked\n");
    EXPECT_EQ(logs.matching("this_pc.prepare agent=" + id + " cwd=clone transport=wsl").size(), 1u) << all_lines(logs);
    auto doc = vz::vuvudazid_parse(a.app.read(a.app.document())).value();
    for (const auto& rec : doc.projects[0].agents)
      if (rec.id == id) {
        EXPECT_EQ(rec.clone_path, std::optional<fs::path>(clone));
        EXPECT_EQ(rec.port_slot, std::optional<uint32_t>(ctx->port_slot));
      }
  }
  // An agent whose clone was made on this side before goes on in it, work
  // and all, rather than in a new one in the distribution.
  const fs::path mine = a.dir.path() / "old clone";
  git(a.dir.path(), {"clone", "-q", a.project().string(), mine.string()});
  write(mine / "agent-work.txt", "kept\n");
  auto edited = chat::chat_agent_edit(*a.st, "a1", [&](vz::Agent& rec) { rec.clone_path = mine; });
  ASSERT_TRUE(edited && *edited);
  auto ctx = chat::chat_agent_context_load(*a.st, "p1", "a1");
  ASSERT_TRUE(ctx) << ctx.error();
  auto cwd = chat::chat_spawn_workdir(*a.st, "p1", "a1", *ctx);
  ASSERT_TRUE(cwd) << cwd.error().message;
  EXPECT_EQ(*cwd, mine);
  EXPECT_EQ(read(mine / "agent-work.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(a.root() / "clones" / "p1" / "a1"));
}

// The project's spare, once its detached build has published it and,
// where the base has a seed manifest, written its stamp (its last step:
// the digests go in after the rename).
bool spare_built(const App& a, const std::string& project = "p1") {
  const fs::path clones = a.root() / "clones" / project;
  const bool stamped = fs::exists(a.root() / "base" / project / ".git" / "quorrin-seed-manifest");
  for (int i = 0; i < 1200; ++i) {
    std::error_code ec;
    const bool building = fs::exists(clones / ".spare.building", ec);
    if (!building && fs::exists(clones / ".spare" / ".git") &&
        (!stamped || fs::exists(clones / ".spare" / ".git" / "quorrin-seed-stamp")))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The batch's own setup script starts the next agent's spare: nothing
// else is asked to. The next preparation's refresh of the base drops it
// (it was made of the base before that copy), even when the copy changed
// nothing, and its own setup starts the next one.
TEST(ThisPcPrepare, TheBatchStartsTheSpareAndEveryRefreshOfTheBaseDropsIt) {
  App a;
  LogCapture logs;
  auto first = a.prepare("a1");
  ASSERT_TRUE(first) << first.error() << "\n" << all_lines(logs);
  const fs::path clones = a.root() / "clones" / "p1";
  ASSERT_TRUE(spare_built(a));
  logs.clear();
  auto second = a.prepare("t1");
  ASSERT_TRUE(second) << second.error();
  const auto copied = logs.matching("remote.clone_copy dst=");
  EXPECT_TRUE(copied.size() == 1 && copied[0].find(" unchanged=1 ") != std::string::npos) << all_lines(logs);
  EXPECT_EQ(logs.matching("remote_seed.batch clone=" + transport::host_app_path((clones / "t1").string()) + " claim=none").size(), 1u)
      << all_lines(logs);
  EXPECT_TRUE(spare_built(a));
}

// An owner-only secret, a tracked executable and owner-only folders (one
// tracked, one not) keep their modes through the base, into a first clone
// copied from it, the spare built from it and the next clone, copied from
// the base again.
TEST(ThisPcPrepare, ModesReachTheBaseTheSpareAndEveryClone) {
  App a;
  const auto p = a.project();
  write(p / "tools" / "run.sh", "#!/bin/sh\necho hi\n");
  write(p / "private" / "notes.txt", "tracked, in an owner-only folder\n");
  write(p / "keys" / "id", "untracked key\n");
  fs::permissions(p / "tools" / "run.sh", fs::perms(0755));
  fs::permissions(p / "private", fs::perms(0700));
  fs::permissions(p / ".env", fs::perms(0600));
  fs::permissions(p / "keys" / "id", fs::perms(0600));
  fs::permissions(p / "keys", fs::perms(0700));
  git(p, {"add", "tools/run.sh", "private/notes.txt"});
  git(p, {"commit", "-q", "-m", "tools", "--", "tools/run.sh", "private/notes.txt"});
  struct Want {
    std::string rel;
    mode_t mode;
  } const wants[] = {{".env", 0600}, {"tools/run.sh", 0755}, {"private", 0700}, {"keys", 0700}, {"keys/id", 0600}};

  LogCapture logs;
  ASSERT_TRUE(a.prepare("a1"));
  for (const auto& w : wants) EXPECT_EQ(mode_of(a.root() / "base" / "p1" / w.rel), w.mode) << "base " << w.rel;
  ASSERT_TRUE(spare_built(a));
  for (const auto& w : wants) {
    if (w.rel == "keys" || w.rel == "keys/id") continue;  // untracked: a spare is a clean checkout
    EXPECT_EQ(mode_of(a.root() / "clones" / "p1" / ".spare" / w.rel), w.mode) << "spare " << w.rel;
  }
  auto second = a.prepare("t1");
  ASSERT_TRUE(second) << second.error();
  for (std::string agent : {"a1", "t1"}) {
    const fs::path clone = a.root() / "clones" / "p1" / agent;
    for (const auto& w : wants) EXPECT_EQ(mode_of(clone / w.rel), w.mode) << agent << " " << w.rel;
    // git there sees the executable as it is committed.
    const auto status = git_out(clone, {"status", "--porcelain"});
    EXPECT_EQ(status.find("run.sh"), std::string::npos) << agent << ": " << status;
  }
}

// Links planted in the base that lead out of it (absolute, or up past it)
// reach no clone copied from the base (and carried from it); each is named
// once per clone. A link within the base stays.
TEST(ThisPcPrepare, LinksLeadingOutOfTheBaseAreDroppedFromClones) {
  App a;
  ASSERT_TRUE(a.prepare("a1"));
  ASSERT_TRUE(spare_built(a));
  const fs::path base = a.root() / "base" / "p1", clones = a.root() / "clones" / "p1";
  const fs::path outside = a.dir.path() / "outside";
  write(outside / "theirs.txt", "not the agent's\n");
  fs::remove_all(clones / ".spare");
  fs::create_directory_symlink(outside, base / "sub");
  fs::create_directory_symlink("../../..", base / "up");
  fs::create_directory_symlink("src", base / "inside");
  // One of them ignored there, so no clean of a checkout takes it away.
  {
    std::ofstream exclude(base / ".git" / "info" / "exclude", std::ios::app);
    exclude << "sub\n";
  }

  LogCapture logs;
  // No spare: the clone is copied from the base (and carried from it).
  ASSERT_TRUE(a.prepare("c1"));
  // The next agent's clone, copied from the base too: the refresh of the
  // base dropped the spare that preparation started.
  ASSERT_TRUE(a.prepare("t1"));
  for (std::string agent : {"c1", "t1"}) {
    const fs::path clone = clones / agent;
    EXPECT_FALSE(fs::is_symlink(clone / "sub")) << agent;
    EXPECT_FALSE(fs::is_symlink(clone / "up")) << agent;
    EXPECT_TRUE(fs::is_symlink(clone / "inside")) << agent;
    for (std::string link : {"sub", "up"})
      EXPECT_EQ(logs.matching("WARN remote_seed.link_dropped clone=" + clone.string() + " link=" + link).size(), 1u)
          << agent << " " << link << "\n" << all_lines(logs);
  }
  EXPECT_EQ(read(outside / "theirs.txt"), "not the agent's\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);
}

// A project that is a linked worktree of another repository (its `.git` a
// file naming the repository's private folder) gets a repository of its
// own in the distribution, on the worktree's branch with its work, and
// nothing done in the base, the spare or the clones reaches the user's
// repository: its worktree's HEAD, index and status stay as they were.
TEST(ThisPcPrepare, ALinkedWorktreeProjectGetsARepositoryOfItsOwn) {
  App a;
  const fs::path wt = a.dir.path() / "win" / "wt";
  git(a.project(), {"worktree", "add", "-q", "-b", "side", wt.string(), "main"});
  write(wt / "src" / "a.txt", "edited in the worktree\n");
  write(wt / "loose.txt", "untracked\n");
  auto doc = vz::vuvudazid_parse(a.app.read(a.app.document())).value();
  doc.projects[1].path = wt;
  a.app.write(a.app.document(), vz::vuvudazid_serialize(doc).value());
  auto access = vz::vuvudazid_locate(a.st->vuvudazid_context());
  ASSERT_TRUE(access);
  (void)access->read();
  const fs::path private_dir = a.project() / ".git" / "worktrees" / "wt";
  ASSERT_TRUE(fs::is_directory(private_dir));
  const auto users = [&] {
    return git_out(wt, {"rev-parse", "--abbrev-ref", "HEAD"}) + git_out(wt, {"rev-parse", "HEAD"}) +
           git_out(wt, {"status", "--porcelain"}) + read(private_dir / "HEAD") + read(private_dir / "index") +
           git_out(a.project(), {"worktree", "list", "--porcelain"}) + git_out(a.project(), {"branch", "--list"});
  };
  const auto before = users();
  // The base as an older copy left it: the pointer itself.
  fs::create_directories(a.root() / "base" / "p2");
  fs::copy_file(wt / ".git", a.root() / "base" / "p2" / ".git");

  LogCapture logs;
  auto p = a.prepare("a2");
  ASSERT_TRUE(p) << p.error() << "\n" << all_lines(logs);
  const fs::path base = a.root() / "base" / "p2", clone = a.root() / "clones" / "p2" / "a2";
  ASSERT_EQ(p->clone, std::optional<std::string>(clone.string()));
  EXPECT_TRUE(fs::is_directory(base / ".git")) << "the base's .git is the user's pointer";
  EXPECT_TRUE(fs::is_directory(clone / ".git"));
  EXPECT_EQ(git_out(clone, {"rev-parse", "--abbrev-ref", "HEAD"}), "side\n");
  EXPECT_EQ(git_out(clone, {"rev-parse", "HEAD"}), git_out(wt, {"rev-parse", "HEAD"}));
  EXPECT_EQ(read(clone / "src" / "a.txt"), "edited in the worktree\n");
  EXPECT_EQ(read(clone / "loose.txt"), "untracked\n");
  // The clone's git is its own: a commit there is no commit of the user's.
  write(clone / "agent.txt", "the agent's\n");
  git(clone, {"add", "agent.txt"});
  git(clone, {"-c", "user.name=a", "-c", "user.email=a@b", "commit", "-q", "-m", "agent"});
  ASSERT_TRUE(spare_built(a, "p2"));
  ASSERT_TRUE(a.prepare("a2"));
  EXPECT_EQ(users(), before);
}

TEST(ThisPcPrepare, PlainFolderWorksInPlaceAndWritesNothingThere) {
  App a;
  LogCapture logs;
  auto p = a.prepare("a2");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->cwd, a.plain().string());
  EXPECT_FALSE(p->clone);
  EXPECT_FALSE(fs::exists(a.root()));
  EXPECT_EQ(logs.matching("this_pc.prepare agent=a2 cwd=inPlace transport=wsl dur_ms=").size(), 1u);
}

}  // namespace
}  // namespace quorrin::agents
