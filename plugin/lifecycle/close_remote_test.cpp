// The close assessment of a host clone over the local sshd: a clone that
// holds nothing its host's base checkout lacks has no work, and an
// untracked file the base also has counts as work once its bytes (or a
// link's target) differ.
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

TEST(CloseAssessmentOnHost, UntrackedFilesCountByContentAgainstTheBase) {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-close-host"};
  test_support::TempDir sshd_dir{"qr-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  stdfs::create_directories(wsl.home() / ".ssh");
  sshd.append_client_config(wsl.home(), {"box"});
  ASSERT_TRUE(transport::transport_ssh_control_dir("box"));

  const stdfs::path root = dir.path() / "remote root";
  const stdfs::path base = root / "base" / "p1";
  stdfs::create_directories(base);
  ASSERT_EQ(git_sh(base, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm one"), 0);
  { std::ofstream(base / "notes.txt") << "the project's own notes\n"; }
  stdfs::create_symlink("a.txt", base / "link");

  transport::HostTarget target;
  target.host_id = "h1";
  target.ssh = transport::Ssh{"box", transport::host_wsl_socket_dir(wsl.distro()).value() + "/box.sock"};
  target.remote_base_root = root.string();

  struct Case {
    std::string name, work, want;
  };
  const std::vector<Case> cases = {
      {"same", "true", "NoWork"},
      {"edited-notes", "echo 'an agent was here' >> notes.txt", "OnlyLocal"},
      {"same-size-edit", "printf 'the project.s own notes\\n' > notes.txt", "OnlyLocal"},
      {"relinked", "ln -sfn notes.txt link", "OnlyLocal"},
      {"own-file", "echo x > mine.txt", "OnlyLocal"},
  };
  for (const auto& c : cases) {
    const stdfs::path clone = root / "clones" / "p1" / c.name;
    stdfs::create_directories(clone.parent_path());
    ASSERT_EQ(git_sh(dir.path(), "cp -a '" + base.string() + "' '" + clone.string() + "'"), 0) << c.name;
    ASSERT_EQ(git_sh(clone, c.work), 0) << c.name;
    auto r = close_assessment_probe_remote(target, clone, std::nullopt);
    EXPECT_FALSE(r.could_not_verify) << c.name;
    EXPECT_EQ(close_outcome_debug(r.outcome).substr(0, c.want.size()), c.want)
        << c.name << ": " << close_outcome_debug(r.outcome);
  }
}

}  // namespace
}  // namespace quorrin::agents
