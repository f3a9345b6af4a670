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

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/test_support.h"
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
    transport::host_wsl_forget();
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
      doc.projects.push_back(pr);
    }
    app.write(app.document(), vz::vuvudazid_serialize(doc).value());
    st->vuvudazid = app.state;
    st->notifier = app.notifier;
    st->events = app.events;
    st->folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                        app.dir.path() / "home");
    EXPECT_TRUE(cleanup_declare_for_tests(*st));
    auto access = vz::vuvudazid_locate(st->vuvudazid_context());
    EXPECT_TRUE(access);
    if (access) (void)access->read();
  }
  std::expected<ThisPcPreparation, std::string> prepare(const std::string& agent) {
    auto h = agent_resolve_session_host(*st, agent);
    if (!h) return std::unexpected(h.error());
    return this_pc_prepare(*st, *h, 0);
  }
};

TEST(ThisPcPrepare, FirstPreparationCarriesTheUsersWorkASecondNothing) {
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

  // The support files went in with the setup; the open has nothing to check.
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
  EXPECT_TRUE(first->support_check.empty());
  EXPECT_EQ(first->hook_settings, std::optional<std::string>(support_files[2]));
  EXPECT_NE(lines.find(" support=written "), std::string::npos) << lines;

  // Again: the copy sends nothing, no carry runs, and the support files are
  // left as they are (not replaced by a rename) for the open to check.
  logs.clear();
  auto second = a.prepare("a1");
  ASSERT_TRUE(second) << second.error();
  const auto again = all_lines(logs);
  EXPECT_NE(again.find("remote.clone_copy"), std::string::npos);
  EXPECT_NE(again.find("unchanged=true"), std::string::npos) << again;
  EXPECT_NE(again.find("carried_tracked=0 carried_untracked=0 carried_ignored=0"), std::string::npos) << again;
  EXPECT_NE(again.find(" support=same "), std::string::npos) << again;
  EXPECT_EQ(second->support_check, support_files);
  EXPECT_EQ(second->hook_settings, std::optional<std::string>(support_files[2]));
  EXPECT_EQ(inodes(), written);
  // A run that remembers nothing of them writes them again.
  transport::host_wsl_forget();
  auto third = a.prepare("a1");
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->support_check.empty());
  const auto rewritten = inodes();
  for (size_t i = 0; i < written.size(); ++i) EXPECT_NE(rewritten[i], written[i]) << support_files[i];

  // A file removed on Windows leaves the base.
  fs::remove(a.project() / "notes.md");
  ASSERT_TRUE(a.prepare("a1"));
  EXPECT_FALSE(fs::exists(a.root() / "base" / "p1" / "notes.md"));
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
