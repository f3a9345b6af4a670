#include "plugin/clone/git_setup.h"
#include "plugin/transport/host_wsl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/transport/exec.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

void put(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// This PC's Windows side in sandbox folders: USERPROFILE with its
// .gitconfig, ProgramFiles with or without Git Credential Manager.
struct WindowsSide {
  TempDir profile{"quorrin-userprofile"};
  TempDir program_files{"quorrin-programfiles"};
  WindowsSide() {
    ::setenv("USERPROFILE", profile.path().c_str(), 1);
    ::setenv("ProgramFiles", program_files.path().c_str(), 1);
  }
  ~WindowsSide() {
    ::unsetenv("USERPROFILE");
    ::unsetenv("ProgramFiles");
  }
  void gitconfig(std::string_view text) const { put(profile.path() / ".gitconfig", text); }
  stdfs::path gcm(std::string_view exe) const {
    auto p = program_files.path() / "Git" / "mingw64" / "bin" / exe;
    put(p, "MZ");
    return p;
  }
};

std::string distro_config(const test_support::WslSandbox& wsl) {
  return fs::read_file(wsl.home() / ".gitconfig").value_or("");
}

std::optional<std::string> get(const GitConfig& c, std::string_view key) {
  auto v = c.git_global_config_get(key);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : std::nullopt;
}

// The five words of a setup, through real git in the distribution's
// stand-in.
TEST(GitSetup, CopiedKeptAbsentGcmAndNone) {
  test_support::WslSandbox wsl;
  WindowsSide win;
  test_support::LogCapture logs;
  const GitConfig distro(transport::transport_this_pc_wsl());

  // Nothing in the distribution, both halves on Windows, and only the
  // "-core" credential manager installed: both copied, the helper quoted.
  win.gitconfig("[core]\n\tname = not-this\n[USER]\n\tName = \"Ada Lovelace\"\n\temail = ada@example.org\r\n");
  const auto gcm = win.gcm("git-credential-manager-core.exe");
  auto r = git_setup_run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->identity, "copied");
  EXPECT_EQ(r->credential_helper, "gcm");
  EXPECT_FALSE(r->note);
  EXPECT_EQ(get(distro, "user.name"), "Ada Lovelace");
  EXPECT_EQ(get(distro, "user.email"), "ada@example.org");
  EXPECT_EQ(get(distro, "credential.helper"), "\"" + gcm.string() + "\"");
  EXPECT_TRUE(logs.has("git_setup identity=copied helper=gcm"));

  // A second run keeps them and writes the same helper again.
  win.gitconfig("[user]\n\tname = Someone Else\n\temail = else@example.org\n");
  auto again = git_setup_run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->identity, "kept");
  EXPECT_EQ(get(distro, "user.name"), "Ada Lovelace");
  EXPECT_EQ(get(distro, "credential.helper"), "\"" + gcm.string() + "\"");

  // A name in the distribution, no email: only the email is written.
  ASSERT_TRUE(distro.git_global_config_set("user.name", "Kept Name"));
  ASSERT_EQ(std::system(("HOME=" + transport::transport_shell_quote(wsl.home().string()) +
                         " git config --global --unset user.email").c_str()),
            0);
  auto half = git_setup_run();
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->identity, "copied");
  EXPECT_EQ(get(distro, "user.name"), "Kept Name");
  EXPECT_EQ(get(distro, "user.email"), "else@example.org");
}

TEST(GitSetup, AbsentWritesNoHalfAndNoManagerGivesItsNote) {
  test_support::WslSandbox wsl;
  WindowsSide win;
  const GitConfig distro(transport::transport_this_pc_wsl());
  // Windows with a name only (and an email that is only quotes); the
  // helper is still set, with a trailing backslash on ProgramFiles.
  win.gitconfig("[user]\n  name = Only Name\n  email = \"\"\n");
  win.gcm("git-credential-manager.exe");
  win.gcm("git-credential-manager-core.exe");
  ::setenv("ProgramFiles", (win.program_files.path().string() + "\\").c_str(), 1);
  auto r = git_setup_run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->identity, "absent");
  EXPECT_EQ(r->credential_helper, "gcm");
  EXPECT_EQ(r->note, std::string(kGitSetupIdentityNote));
  EXPECT_EQ(get(distro, "user.name"), std::nullopt) << "not even the half Windows had";
  EXPECT_EQ(get(distro, "credential.helper"),
            "\"" + (win.program_files.path() / "Git/mingw64/bin/git-credential-manager.exe").string() + "\"");

  // Both halves, no credential manager, USERPROFILE's file spelled oddly.
  stdfs::remove_all(win.program_files.path() / "Git");
  win.gitconfig("# mine\n[user \"sub\"]\nname = Sub\n[user]\n; c\nbroken line\nname=N\nemail=e@x\n");
  auto n = git_setup_run();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->identity, "copied");
  EXPECT_EQ(n->credential_helper, "none");
  EXPECT_EQ(n->note, std::string(kGitSetupHelperNote));
  EXPECT_EQ(get(distro, "user.name"), "N");

  // No USERPROFILE at all: a Windows side without identity, no error.
  ::unsetenv("USERPROFILE");
  EXPECT_FALSE(git_setup_read_windows_gitconfig().name);
}

TEST(GitSetup, GlobalConfigGetAndSetInTheDistributionAndOverSsh) {
  test_support::WslSandbox wsl;
  TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"box"});
  ASSERT_TRUE(transport::transport_ssh_control_dir("box"));
  const GitConfig over_ssh(transport::Ssh{"box", transport::host_wsl_socket_dir(wsl.distro()).value() + "/box.sock"});
  const GitConfig in_distro(transport::transport_this_pc_wsl());
  for (const GitConfig* c : {&in_distro, &over_ssh}) {
    EXPECT_EQ(get(*c, "never.set"), std::nullopt);
    ASSERT_TRUE(c->git_global_config_set("a.crlf", "value\r"));
    EXPECT_EQ(get(*c, "a.crlf"), "value");
    ASSERT_TRUE(c->git_global_config_set("a.spaces", "   "));
    EXPECT_EQ(get(*c, "a.spaces"), std::nullopt);
    // A value with shell and quote characters arrives as one word.
    ASSERT_TRUE(c->git_global_config_set("a.odd", "it's $HOME; `x` \"q\""));
    EXPECT_EQ(get(*c, "a.odd"), "it's $HOME; `x` \"q\"");
    // A key with several values: git refuses to set it with 5.
    ASSERT_TRUE(c->git_global_config_set("m.k", "1"));
    ASSERT_TRUE(transport::transport_exec_bounded(c->transport(), {"git", "config", "--global", "--add", "m.k", "2"}, 15));
    auto refused = c->git_global_config_set("m.k", "3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "git config set exited Some(5)");
  }
  EXPECT_NE(distro_config(wsl).find("odd"), std::string::npos);
  // The host gone: the transport's error, not an unset key.
  sshd.kill_all();
  auto gone = over_ssh.git_global_config_get("a.odd");
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace quorrin::clone
