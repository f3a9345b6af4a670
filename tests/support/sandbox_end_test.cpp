// What a sandbox leaves when it ends: the app's ssh socket folder named for
// its distribution's home, whichever uid the distribution's user has inside,
// and nothing a harness in one of its tmux panes writes as it ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "plugin/transport/host_wsl.h"
#include "tests/support/socket_dir.h"
#include "tests/support/tmux_end.h"

namespace quorrin::test_support {
namespace {

namespace stdfs = std::filesystem;

TEST(SandboxEnd, TheSocketFolderOfTheHomeGoesUnderEveryUidAndNothingElse) {
  TempDir tmp{"q-sockdir"};
  const stdfs::path home = "/sandbox/w/Quorrin/home/quorrin";
  const std::string tag = transport::host_wsl_socket_tag(home.string());
  const std::string other = transport::host_wsl_socket_tag("/another/home");
  const std::string me = "quorrin-" + std::to_string(::getuid());
  // The distribution's root (this process's uid), an installed
  // distribution's account (another uid inside), and what is not the app's.
  for (const auto& d : {tmp / me / tag, tmp / "quorrin-1001" / tag, tmp / "quorrin-1001" / other, tmp / "other-1001" / tag})
    stdfs::create_directories(d);
  std::ofstream(tmp / "quorrin-1001" / tag / "tillerd-0123456789abcdef.sock") << "";
  stdfs::create_directories(tmp / "elsewhere");
  stdfs::create_directory_symlink(tmp / "elsewhere", tmp / "quorrin-1002");
  stdfs::create_directories(tmp / "elsewhere" / tag);

  ssh_socket_dir_remove(home, tmp.path());

  EXPECT_FALSE(stdfs::exists(tmp / me / tag));
  EXPECT_FALSE(stdfs::exists(tmp / "quorrin-1001" / tag));
  // The shared parents, another home's folder, a name that is not the
  // app's, and a link's target stay.
  EXPECT_TRUE(stdfs::is_directory(tmp / me));
  EXPECT_TRUE(stdfs::is_directory(tmp / "quorrin-1001" / other));
  EXPECT_TRUE(stdfs::is_directory(tmp / "other-1001" / tag));
  EXPECT_TRUE(stdfs::is_directory(tmp / "elsewhere" / tag));
}

TEST(SandboxEnd, ATmuxServersEndWaitsForWhatItsPanesWriteAsTheyEnd) {
  TempDir dir{"q-tmuxend"};
  const stdfs::path late = dir / "late";
  // A pane whose program, hung up on, takes a moment to write as it ends.
  const stdfs::path ready = dir / "ready";
  const std::string start = "TMUX_TMPDIR='" + dir.path().string() + "' tmux -L quorrin new-session -d -s t sh -c '" +
                            "trap \"sleep 0.5; mkdir " + late.string() + "; exit 0\" HUP; : > " + ready.string() +
                            "; while :; do sleep 0.05; done'";
  ASSERT_EQ(std::system(start.c_str()), 0);
  for (int i = 0; i < 500 && !stdfs::exists(ready); ++i) ::usleep(20'000);
  ASSERT_TRUE(stdfs::exists(ready));

  tmux_server_end(dir.path());

  EXPECT_TRUE(stdfs::is_directory(late));
  EXPECT_NE(std::system(("TMUX_TMPDIR='" + dir.path().string() + "' tmux -L quorrin has-session 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace quorrin::test_support
