// The live sign-in check of Codex and Rere Doru on a host (a loopback sshd
// reached from the wsl.exe stand-in's distribution) and the flag it keeps.
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/chat/readiness.h"
#include "plugin/kernel/app_state.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/vuvudazid/save.h"
#include "plugin/vuvudazid/test_support.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::chat {
namespace {

namespace vz = vuvudazid;
namespace stdfs = std::filesystem;

struct HostLogin : testing::Test {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  vz::testing::TestApp app;
  AppState st;
  test_support::LogCapture logs;
  stdfs::path host_home() const { return sshd_dir.path() / "home"; }

  void SetUp() override {
    sshd.write_client_config(wsl.home(), {"box"});
    test_support::append_dead_host(wsl.home(), "gone");
    transport::host_wsl_forget_all();
    st.vuvudazid = app.state;
    st.notifier = app.notifier;
    st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                       app.dir.path() / "home");
    vz::Vuvudazid doc;
    vz::Host h;
    h.id = "h1";
    h.alias = "box";
    h.label = "Box";
    h.provisioned = true;
    h.remote_codex_path = (host_home() / "bin/codex").string();
    vz::Host g = h;
    g.id = "h2";
    g.alias = "gone";
    doc.hosts = {h, g};
    ASSERT_TRUE(vz::vuvudazid_save(app.location(), doc));
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc = doc;
  }
  // Codex on the host, answering `login status` as signed in or not.
  void codex(bool signed_in, std::string_view says = "Logged in using ChatGPT") const {
    stdfs::create_directories(host_home() / "bin");
    std::ofstream(host_home() / "bin/codex")
        << "#!/bin/sh\n[ \"$1 $2\" = 'login status' ] || exit 2\n"
        << (signed_in ? "echo '" + std::string(says) + "' >&2\nexit 0\n" : std::string("echo 'Not logged in' >&2\nexit 1\n"));
    stdfs::permissions(host_home() / "bin/codex", stdfs::perms::owner_all);
  }
  std::string saved() const { return fs::read_file(app.document()).value_or(""); }
};

TEST_F(HostLogin, ASignedInHarnessIsKeptInTheHostRecordAndOthersAreNot) {
  codex(false);
  EXPECT_FALSE(host_harness_login_verify(st, "h1", vz::HarnessKind::codex));
  EXPECT_EQ(saved().find("codexAuthed"), std::string::npos);
  codex(true);
  EXPECT_TRUE(host_harness_login_verify(st, "h1", vz::HarnessKind::codex));
  EXPECT_NE(saved().find("\"codexAuthed\": true"), std::string::npos) << saved();
  EXPECT_EQ(logs.matching("[vuvudazid] INFO host.codex_login.verified host_id=h1").size(), 1u);
  // Rere Doru: its sign-in file on the host, in ~/.config/muse also when
  // the host's shells name another configuration folder.
  std::ofstream(host_home() / ".bashrc") << "export XDG_CONFIG_HOME=\"$HOME/xdg\"\n";
  EXPECT_FALSE(host_harness_login_verify(st, "h1", vz::HarnessKind::muse));
  stdfs::create_directories(host_home() / ".config/muse");
  std::ofstream(host_home() / ".config/muse/auth.json") << "{\"token\":\"x\"}";
  EXPECT_TRUE(host_harness_login_verify(st, "h1", vz::HarnessKind::muse));
  EXPECT_NE(saved().find("\"museAuthed\": true"), std::string::npos);
  // Claude Code, a host that is gone, an unreachable one: no, and nothing kept.
  const std::string before = saved();
  EXPECT_FALSE(host_harness_login_verify(st, "h1", vz::HarnessKind::claude));
  EXPECT_FALSE(host_harness_login_verify(st, "nope", vz::HarnessKind::codex));
  EXPECT_FALSE(host_harness_login_verify(st, "h2", vz::HarnessKind::codex, 10));
  EXPECT_EQ(saved(), before);
  // The spawn's source asks the host only while the flag is not set.
  vz::Host h;
  h.id = "h1";
  h.alias = "box";
  codex(false);
  EXPECT_FALSE(harness_status_source_host(h).signed_in(vz::HarnessKind::codex));
  h.codex_authed = true;
  EXPECT_TRUE(harness_status_source_host(h, &st).signed_in(vz::HarnessKind::codex));
  h.codex_authed = false;
  EXPECT_FALSE(harness_status_source_host(h, &st).signed_in(vz::HarnessKind::codex));
}

TEST_F(HostLogin, ACodexSignedInByAKeyIsSignedIn) {
  codex(true, "API key configured - sk-quorr***model");
  EXPECT_TRUE(host_harness_login_verify(st, "h1", vz::HarnessKind::codex));
  EXPECT_NE(saved().find("\"codexAuthed\": true"), std::string::npos) << saved();
}

}  // namespace
}  // namespace quorrin::agents::chat
