// The close assessment of a host clone over the local sshd: a clone that
// holds nothing its host's base checkout lacks has no work, also once the
// project moved on (edits or commits the clone does not have); an
// untracked file the base also has counts as work once its bytes (or a
// link's target) differ, and the clone's own edits, deletions and commits
// are work.
#include "plugin/lifecycle/close_assessment_local.h"
#include "plugin/transport/host_wsl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "plugin/transport/transport.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

namespace stdfs = std::filesystem;

int git_sh(const stdfs::path& dir, const std::string& cmd) {
  std::string full = "cd '" + dir.string() + "' && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                     "GIT_COMMITTER_EMAIL=t@t && { " + cmd + "; } >/dev/null 2>&1";
  return std::system(full.c_str());
}

TEST(CloseAssessmentOnHost, OnlyWhatTheBaseLacksCountsAsTheClonesWork) {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-close-host"};
  test_support::TempDir sshd_dir{"qr-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  stdfs::create_directories(wsl.home() / ".ssh");
  sshd.append_client_config(wsl.home(), {"box"});
  ASSERT_TRUE(transport::transport_ssh_control_dir("box"));

  const stdfs::path root = dir.path() / "remote root";
  const stdfs::path project = dir.path() / "project";
  stdfs::create_directories(project);
  ASSERT_EQ(git_sh(project, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm one"), 0);
  { std::ofstream(project / "notes.txt") << "the project's own notes\n"; }
  stdfs::create_symlink("a.txt", project / "link");

  transport::HostTarget target;
  target.host_id = "h1";
  target.ssh = transport::Ssh{"box", transport::host_wsl_socket_dir(wsl.distro()).value() + "/box.sock"};
  target.remote_base_root = root.string();

  // Each case has a base of its own (the project's copy on the host) and
  // one clone of it: `work` runs in the clone, `moved` in the base after
  // the clone was made, as the base follows the project folder.
  struct Case {
    std::string name, work, moved, want;
  };
  const std::vector<Case> cases = {
      {"same", "true", "true", "NoWork"},
      {"edited-notes", "echo 'an agent was here' >> notes.txt", "true", "OnlyLocal"},
      {"same-size-edit", "printf 'the project.s own notes\\n' > notes.txt", "true", "OnlyLocal"},
      {"relinked", "ln -sfn notes.txt link", "true", "OnlyLocal"},
      {"own-file", "echo x > mine.txt", "true", "OnlyLocal"},
      {"desktop-junk", "echo x > .DS_Store", "true", "NoWork"},
      // The project edited or committed since: the clone holds nothing of its own.
      {"project-edited", "true", "echo two >> a.txt && echo new > new.txt", "NoWork"},
      {"project-committed", "true", "echo b > b.txt && git add b.txt && git commit -qm two", "NoWork"},
      {"same-edit-as-project", "echo two >> a.txt", "echo two >> a.txt", "NoWork"},
      {"committed-what-the-project-has", "echo b > b.txt && git add b.txt && git commit -qm mine",
       "echo b > b.txt && git add b.txt && git commit -qm theirs", "OnlyLocal"},
      // Its own edits stay work, the project's moving on or not.
      {"own-edit", "echo mine >> a.txt", "echo b > b.txt && git add b.txt && git commit -qm two", "OnlyLocal"},
      {"own-mode", "chmod +x a.txt", "true", "OnlyLocal"},
      {"own-deletion", "rm a.txt", "echo b > b.txt && git add b.txt && git commit -qm two", "OnlyLocal"},
      {"own-commit", "echo c > c.txt && git add c.txt && git commit -qm mine", "true", "OnlyLocal"},
      {"edited-what-the-project-edited", "echo mine >> a.txt", "echo theirs >> a.txt", "OnlyLocal"},
  };
  for (const auto& c : cases) {
    const stdfs::path base = root / "base" / c.name;
    const stdfs::path clone = root / "clones" / c.name / "agent";
    stdfs::create_directories(base.parent_path());
    stdfs::create_directories(clone.parent_path());
    ASSERT_EQ(git_sh(dir.path(), "cp -a '" + project.string() + "' '" + base.string() + "'"), 0) << c.name;
    ASSERT_EQ(git_sh(dir.path(), "cp -a '" + base.string() + "' '" + clone.string() + "'"), 0) << c.name;
    ASSERT_EQ(git_sh(clone, c.work), 0) << c.name;
    ASSERT_EQ(git_sh(base, c.moved), 0) << c.name;
    auto r = close_assessment_probe_remote(target, clone, std::nullopt);
    EXPECT_FALSE(r.could_not_verify) << c.name;
    EXPECT_EQ(close_outcome_debug(r.outcome).substr(0, c.want.size()), c.want)
        << c.name << ": " << close_outcome_debug(r.outcome);
  }
}

}  // namespace
}  // namespace quorrin::agents
