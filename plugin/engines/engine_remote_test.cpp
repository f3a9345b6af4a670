// The host engine's install and launch scripts, run by a real bash in the
// stand-in distribution, against real files, a real tmux server and the
// real tillerd; the readers of their marker lines; and the whole ensure
// over ssh to the loopback sshd, as the connector runs it.
#include "plugin/engines/engine_remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/engine_link/probe.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/standing_shell.h"
#include "plugin/vuvudazid/records.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::deploy {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The report's word for an outcome, as the install script prints it.
std::string remote_publish_word(RemotePublishOutcome o) {
  switch (o) {
    case RemotePublishOutcome::published: return "published";
    case RemotePublishOutcome::current: return "current";
    case RemotePublishOutcome::boxNewer: return "boxNewer";
  }
  return "?";
}

TEST(EngineRemoteWords, FailureWordsKeepOnlySafeLetters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"installLocked", "installLocked"},
      {"bad word; rm -rf / \xC3\xA9t\xC3\xA9", "badwordrmrft"},
      {"----", "remoteFailed"},
      {"", "remoteFailed"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {"under_score 42", "under_score42"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(engine_remote_failure(in), want) << in;
}

TEST(EngineRemoteWords, MarkerReportsReadAsTheScriptsWriteThem) {
  struct Case {
    std::string out;
    RemoteLaunchState::Kind kind;
    std::string token_or_reason;
    std::optional<std::string> kept;
  };
  const std::string tok(64, 'a');
  const std::vector<Case> cases = {
      {"noise\nQUORRIN_TILLERD_STATE=ready\nQUORRIN_TILLERD_TOKEN=" + tok + "\n", RemoteLaunchState::Ready, tok, {}},
      {"QUORRIN_TILLERD_KEPT=boxNewer\r\nQUORRIN_TILLERD_STATE= ready \r\nQUORRIN_TILLERD_TOKEN=" + tok + "\r\n",
       RemoteLaunchState::Ready, tok, "boxNewer"},
      {"QUORRIN_TILLERD_KEPT=  \nQUORRIN_TILLERD_STATE=ready\nQUORRIN_TILLERD_TOKEN=t", RemoteLaunchState::Ready, "t", {}},
      {"QUORRIN_TILLERD_STATE=ready\nQUORRIN_TILLERD_TOKEN=\n", RemoteLaunchState::Failed, "missingToken", {}},
      {"nothing here\n", RemoteLaunchState::Failed, "missingState", {}},
      {"QUORRIN_TILLERD_STATE=failed\n", RemoteLaunchState::Failed, "remoteFailed", {}},
      {"QUORRIN_TILLERD_STATE=failed\nQUORRIN_TILLERD_REASON=token Locked!\n", RemoteLaunchState::Failed, "tokenLocked", {}},
      {"QUORRIN_TILLERD_STATE=needPush\n", RemoteLaunchState::NeedPush, "", {}},
      {"QUORRIN_TILLERD_STATE=needPush\nQUORRIN_TILLERD_STATE=weird\n", RemoteLaunchState::Failed, "missingState", {}},
      {"QUORRIN_TILLERD_STATEX=ready\n", RemoteLaunchState::Failed, "missingState", {}},
  };
  for (const auto& c : cases) {
    auto st = engine_remote_markers_parse(c.out);
    EXPECT_EQ(st.kind, c.kind) << c.out;
    EXPECT_EQ(st.kind == RemoteLaunchState::Ready ? st.token : st.reason, c.token_or_reason) << c.out;
    EXPECT_EQ(st.kept, c.kept) << c.out;
  }
  EXPECT_EQ(engine_remote_repaired_marker("QUORRIN_TILLERD_REPAIRED=rolledBack\nQUORRIN_TILLERD_REPAIRED=rolledForward\n"),
            "rolledBack");
  EXPECT_EQ(engine_remote_repaired_marker("x\n"), std::nullopt);

  const std::vector<std::pair<std::string, std::string>> installs = {
      {"QUORRIN_TILLERD_PUBLISH=published\n", "published"},
      {"QUORRIN_TILLERD_PUBLISH=current\r\n", "current"},
      {"QUORRIN_TILLERD_PUBLISH=failed\n", "publishFailed"},
      {"QUORRIN_TILLERD_PUBLISH=failed\nQUORRIN_TILLERD_REASON=installLocked\n", "installLocked"},
      {"QUORRIN_TILLERD_PUBLISH=maybe\n", "publishUnconfirmed"},
      {"", "publishUnconfirmed"},
  };
  for (const auto& [out, want] : installs) {
    auto r = engine_remote_install_read(out);
    EXPECT_EQ(r ? remote_publish_word(*r) : r.error(), want) << out;
  }
}

TEST(EngineRemoteWords, PlatformsSelectTheShippedBuild) {
  using O = std::optional<std::string>;
  EXPECT_EQ(host_engine_target(O("Linux"), O("x86_64")), "x86_64-unknown-linux-musl");
  EXPECT_EQ(host_engine_target(O("Linux"), O("amd64")), "x86_64-unknown-linux-musl");
  EXPECT_EQ(host_engine_target(O("Linux"), O("aarch64")), "aarch64-unknown-linux-musl");
  EXPECT_EQ(host_engine_target(O("Darwin"), O("arm64")), std::nullopt);
  EXPECT_EQ(host_engine_target(O("Linux"), std::nullopt), std::nullopt);
  auto p = host_probe_parse("motd\nQUORRIN_PROBE_UNAME=Linux x86_64\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->os, "Linux");
  EXPECT_EQ(p->arch, "x86_64");
  auto empty = host_probe_parse("QUORRIN_PROBE_UNAME=\n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->os);
  EXPECT_FALSE(host_probe_parse("nothing\n"));
}

// A host: the stand-in distribution's bash, with a base root whose name
// carries quotes, a dollar sign and blanks.
class EngineRemoteHost : public ::testing::Test {
 protected:
  void SetUp() override {
    transport::host_wsl_forget_all();
    root_ = host_.path() / kRootName;
    stdfs::create_directories(sandbox_.home());
    exe_ = sandbox_.root() / "engine-a";
    std::ofstream(exe_) << "#!/bin/sh\necho a\n";
    exe_b_ = sandbox_.root() / "engine-b";
    std::ofstream(exe_b_) << "#!/bin/sh\necho b\n";
  }
  void TearDown() override {
    (void)sh("tmux -L quorrin kill-server 2>/dev/null; true");
    test_support::standin_tmux_stop(sandbox_.distro_dir());
  }
  std::string sh(const std::string& script) {
    auto out = transport::transport_run_script(t_, script + "\n", 60);
    return out ? *out : "ERR " + out.error();
  }
  std::string r() const { return root_.string(); }
  stdfs::path support() const { return root_ / "support"; }
  std::string install(const stdfs::path& exe, std::string id, uint64_t num, bool force) {
    auto got = engine_remote_install(t_, r(), exe, id, num, force);
    return got ? remote_publish_word(got->outcome) : got.error();
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(support(), ec))
      if (e.path().filename().string().starts_with("quorrin-engine.stage.")) out.push_back(e.path().filename().string());
    return out;
  }
  static unsigned mode_of(const stdfs::path& p) {
    struct stat s{};
    if (::lstat(p.c_str(), &s) != 0) return 0;
    return s.st_mode & 0777;
  }

  // The base root lies in a folder as short as a user's home, whatever the
  // temporary folder: the engine's socket below it has a socket's 107 bytes.
  static constexpr std::string_view kRootName = "base 'q' $HOME \"x\"";
  test_support::WslSandbox sandbox_;
  test_support::TempDir host_{"q-host", transport::kSunPathMax - (1 + kRootName.size() + std::string_view("/runtime/tillerd.sock").size())};
  transport::HostTransport t_ = transport::Wsl{"Quorrin"};
  stdfs::path root_, exe_, exe_b_;
};

TEST_F(EngineRemoteHost, APlatformIsProbedOncePerHostAndOnlyAWholeAnswerIsKept) {
  RemotePlatformCache cache;
  // The host's uname counts its runs and says what the test wants.
  const stdfs::path bin = sandbox_.distro_dir() / "usr/local/bin";
  stdfs::create_directories(bin);
  const stdfs::path count = sandbox_.root() / "probes", says = sandbox_.root() / "uname-says";
  std::ofstream(bin / "uname") << "#!/bin/sh\necho x >> " << transport::transport_shell_quote(count.string())
                               << "\nsleep 0.2\ncat " << transport::transport_shell_quote(says.string()) << "\n";
  stdfs::permissions(bin / "uname", stdfs::perms::owner_all);
  auto probes = [&] {
    std::string c = fs::read_file(count).value_or("");
    return static_cast<size_t>(std::count(c.begin(), c.end(), '\n'));
  };
  vuvudazid::Host known;
  known.id = "known";
  known.os = "Linux";
  known.arch = "aarch64";
  auto k = engine_remote_platform(&cache, transport::Wsl{"NoSuchDistro"}, known);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->arch, "aarch64");
  EXPECT_EQ(probes(), 0u);
  std::ofstream(says) << "Linux x86_64\n";
  vuvudazid::Host half;
  half.id = "half";
  half.os = "Linux";
  std::vector<std::thread> askers;
  std::vector<std::optional<std::string>> arches(3);
  for (size_t i = 0; i < arches.size(); ++i)
    askers.emplace_back([&, i] {
      auto p = engine_remote_platform(&cache, t_, half);
      if (p) arches[i] = p->arch;
    });
  for (auto& a : askers) a.join();
  EXPECT_EQ(probes(), 1u);
  for (const auto& a : arches) EXPECT_EQ(a, "x86_64");
  EXPECT_EQ(engine_remote_platform_cached(&cache, half)->arch, "x86_64");
  // One word only: the caller finds no triple, and the next ask probes again.
  std::ofstream(says) << "Plan9\n";
  vuvudazid::Host odd;
  odd.id = "odd";
  auto o = engine_remote_platform(&cache, t_, odd);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->os, "Plan9");
  EXPECT_FALSE(o->arch);
  EXPECT_FALSE(engine_remote_platform_cached(&cache, odd));
  (void)engine_remote_platform(&cache, t_, odd);
  EXPECT_EQ(probes(), 3u);
}

TEST_F(EngineRemoteHost, InstallPublishesOnceAndDecidesByBuild) {
  EXPECT_EQ(install(exe_, "id-a", 7, false), "published");
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine").value_or(""), "#!/bin/sh\necho a\n");
  EXPECT_EQ(mode_of(support() / "quorrin-engine"), 0755u);
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildid").value_or(""), "id-a");
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildnum").value_or(""), "7");
  EXPECT_EQ(mode_of(support() / "quorrin-engine.buildid"), 0644u);
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.publishing"));
  EXPECT_TRUE(stages().empty());
  // The same build again: nothing replaced, the upload removed.
  EXPECT_EQ(install(exe_, "id-a", 7, false), "current");
  EXPECT_TRUE(stages().empty());
  // An older app keeps the host's newer build.
  EXPECT_EQ(install(exe_b_, "id-b", 6, true), "boxNewer");
  // The same number with another build: only a forced push replaces it.
  EXPECT_EQ(install(exe_b_, "id-b", 7, false), "boxNewer");
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildid").value_or(""), "id-a");
  EXPECT_EQ(install(exe_b_, "id-b", 7, true), "published");
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine").value_or(""), "#!/bin/sh\necho b\n");
  // A number longer than the shell's arithmetic still compares.
  std::ofstream(support() / "quorrin-engine.buildnum") << "123456789012345678901234567890";
  EXPECT_EQ(install(exe_, "id-c", 8, false), "boxNewer");
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(install(sandbox_.root() / "missing", "id-c", 9, false), "pushFailed");
}

TEST_F(EngineRemoteHost, PushReadsTheHostsBuildFirstAndForcesAnEqualOne) {
  // Nothing shipped for the host: nothing to report.
  EXPECT_EQ(engine_remote_push(std::nullopt, 7, t_, r(), "h1"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(support()));
  ASSERT_EQ(install(exe_, "id-a", 7, false), "published");
  // A host with a newer build is left alone, without an upload.
  std::ofstream(support() / "quorrin-engine.buildnum") << "9";
  EXPECT_EQ(engine_remote_push(exe_b_, 8, t_, r(), "h1"), std::nullopt);
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine").value_or(""), "#!/bin/sh\necho a\n");
  // The same number with another build is replaced.
  EXPECT_EQ(engine_remote_push(exe_b_, 9, t_, r(), "h1"), std::nullopt);
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine").value_or(""), "#!/bin/sh\necho b\n");
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildid").value_or(""), engine_link::engine_binary_build_id(exe_b_.string()));
  // A garbled number leads to the install, whose script decides.
  std::ofstream(support() / "quorrin-engine.buildnum") << "x";
  EXPECT_EQ(engine_remote_push(exe_, 9, t_, r(), "h1"), std::nullopt);
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine").value_or(""), "#!/bin/sh\necho a\n");
  EXPECT_TRUE(stages().empty());
}

TEST_F(EngineRemoteHost, AnInterruptedPublishIsFinishedOrUndone) {
  ASSERT_EQ(install(exe_, "id-a", 7, false), "published");
  // Died after the journal, before the stage moved: rolled back.
  std::ofstream(support() / "quorrin-engine.stage.0123abcd") << "half";
  std::ofstream(support() / "quorrin-engine.publishing") << "id=id-x\nnum=9\nstage=quorrin-engine.stage.0123abcd\n";
  // (a launch that goes on to ask for a newer build, so nothing starts)
  auto launch = sh(engine_remote_launch(r(), "id-new", 99, false));
  EXPECT_NE(launch.find("QUORRIN_TILLERD_REPAIRED=rolledBack"), std::string::npos) << launch;
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.stage.0123abcd"));
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.publishing"));
  EXPECT_NE(launch.find("QUORRIN_TILLERD_STATE=needPush"), std::string::npos) << launch;
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildid").value_or(""), "id-a");
  // Died after the stage moved, before the metadata: rolled forward, and
  // the install goes on.
  std::ofstream(support() / "quorrin-engine.publishing") << "id=id-y\nnum=8\nstage=quorrin-engine.stage.gone\n";
  EXPECT_EQ(install(exe_b_, "id-b", 9, false), "published");
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.publishing"));
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildid").value_or(""), "id-b");
  // A journal that names a path outside the folder, or a bad number, is
  // never acted on: it stays, the upload goes.
  for (std::string bad : {"id=x\nnum=1\nstage=../../etc/passwd\n", "id=x\nnum=1\nstage=other-file\n",
                          "id=x\nnum=1a\nstage=quorrin-engine.stage.q\n", "id=\nnum=1\nstage=quorrin-engine.stage.q\n"}) {
    std::ofstream(support() / "quorrin-engine.publishing") << bad;
    EXPECT_EQ(install(exe_, "id-a", 10, false), "installInconsistent") << bad;
    EXPECT_TRUE(stdfs::exists(support() / "quorrin-engine.publishing"));
    EXPECT_TRUE(stages().empty()) << bad;
  }
  stdfs::remove(support() / "quorrin-engine.publishing");
  // A stage an install left an hour ago is swept; a young one stays.
  std::ofstream(support() / "quorrin-engine.stage.old") << "x";
  std::ofstream(support() / "quorrin-engine.buildid.tmp.99") << "x";
  std::ofstream(support() / "quorrin-engine.stage.young") << "x";
  (void)sh("touch -d '2 hours ago' " + transport::transport_shell_quote((support() / "quorrin-engine.stage.old").string()) +
           " " + transport::transport_shell_quote((support() / "quorrin-engine.buildid.tmp.99").string()));
  EXPECT_EQ(install(exe_, "id-a", 10, false), "published");
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.stage.old"));
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.buildid.tmp.99"));
  EXPECT_TRUE(stdfs::exists(support() / "quorrin-engine.stage.young"));
}

TEST_F(EngineRemoteHost, AStageThatDidNotArriveWholeIsNeverPublished) {
  ASSERT_EQ(install(exe_, "id-a", 7, false), "published");
  // Fewer bytes came than the app sent: the link broke halfway.
  const std::string script = engine_remote_install_script(r(), "quorrin-engine.stage.cut", "id-b", 8, false, 1000);
  auto out = sh("printf 'short' | bash -c " + transport::transport_shell_quote(script));
  auto read = engine_remote_install_read(out);
  ASSERT_FALSE(read) << out;
  EXPECT_EQ(read.error(), "pushFailed");
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildid").value_or(""), "id-a");
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine").value_or(""), "#!/bin/sh\necho a\n");
  // A folder that cannot be made: the same word, nothing left behind.
  const std::string blocked = (root_ / "blocked").string();
  std::ofstream(root_ / "blocked") << "a file";
  auto no_dir = sh("printf 'x' | bash -c " +
                   transport::transport_shell_quote(engine_remote_install_script(blocked, "quorrin-engine.stage.d", "id-b", 8, false, 1)));
  auto no_dir_read = engine_remote_install_read(no_dir);
  EXPECT_EQ(no_dir_read ? std::string("ok") : no_dir_read.error(), "pushFailed") << no_dir;
}

TEST_F(EngineRemoteHost, WithoutFlockOrPerlAStaleLockFolderIsTakenOver) {
  // A host with neither flock nor perl: only the tools the script needs.
  const stdfs::path bin = sandbox_.root() / "plainbin";
  stdfs::create_directories(bin);
  for (const char* tool : {"cat", "sed", "head", "find", "mv", "rm", "rmdir", "chmod", "mkdir", "sleep"})
    stdfs::create_symlink(stdfs::path("/usr/bin") / tool, bin / tool);
  stdfs::create_directories(support());
  auto staged = [&](const std::string& name) {
    stdfs::copy_file(exe_, support() / name, stdfs::copy_options::overwrite_existing);
    return "PATH=" + transport::transport_shell_quote(bin.string()) + "\n" +
           engine_remote_install_script(r(), name, "id-a", 7, false);
  };
  // Left by a run that died ten minutes ago.
  stdfs::create_directories(support() / "quorrin-engine.install.lockdir");
  (void)sh("touch -d '10 minutes ago' " +
           transport::transport_shell_quote((support() / "quorrin-engine.install.lockdir").string()));
  auto out = sh(staged("quorrin-engine.stage.s1"));
  EXPECT_NE(out.find("QUORRIN_TILLERD_PUBLISH=published"), std::string::npos) << out;
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.install.lockdir"));
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.install.lock"));
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildnum").value_or(""), "7");
}

// The lock's limit is the host's own ten seconds: this test waits them out.
TEST_F(EngineRemoteHost, AnInstallThatCannotTakeTheLockChangesNothing) {
  ASSERT_EQ(install(exe_, "id-a", 7, false), "published");
  const std::string lock = transport::transport_shell_quote((support() / "quorrin-engine.install.lock").string());
  const std::string pid = transport::transport_shell_quote((sandbox_.root() / "holder.pid").string());
  (void)sh("(exec 9>>" + lock + "; flock 9; echo $BASHPID > " + pid + "; exec sleep 30) </dev/null >/dev/null 2>&1 &\n"
           "while [ ! -s " + pid + " ]; do sleep 0.05; done");
  EXPECT_EQ(install(exe_b_, "id-b", 8, false), "installLocked");
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildid").value_or(""), "id-a");
  (void)sh("kill $(cat " + pid + ")");
}

TEST_F(EngineRemoteHost, LaunchStartsTheRealEngineOnceWithItsOwnToken) {
  auto id = engine_link::engine_binary_build_id(TILLERD_BIN);
  ASSERT_TRUE(id);
  const std::string script = engine_remote_launch(r(), *id, 5, false);
  // No engine on the host yet: the app must push first; nothing else ran.
  auto first = sh(script);
  EXPECT_EQ(engine_remote_markers_parse(first).kind, RemoteLaunchState::NeedPush) << first;
  EXPECT_FALSE(stdfs::exists(root_ / "runtime/tillerd-token"));
  ASSERT_EQ(install(TILLERD_BIN, *id, 5, false), "published");
  auto ready = engine_remote_markers_parse(sh(script));
  ASSERT_EQ(ready.kind, RemoteLaunchState::Ready) << ready.reason << fs::read_file(root_ / "runtime/tillerd.log").value_or("");
  EXPECT_EQ(ready.token.size(), 64u);
  EXPECT_EQ(ready.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(root_ / "runtime/tillerd-token"), 0600u);
  EXPECT_EQ(mode_of(root_ / "runtime"), 0700u);
  EXPECT_FALSE(ready.kept);
  const std::string sessions = sh("tmux -L quorrin list-sessions -F '#{session_name} #{pid}'");
  EXPECT_EQ(sessions.rfind("quorrin-engine-nightly-host ", 0), 0u) << sessions;
  // Again: the same engine and the same token.
  auto again = engine_remote_markers_parse(sh(script));
  ASSERT_EQ(again.kind, RemoteLaunchState::Ready);
  EXPECT_EQ(again.token, ready.token);
  EXPECT_EQ(sh("tmux -L quorrin list-sessions -F '#{session_name} #{pid}'"), sessions);
  // A token someone opened up to others is closed again, and kept.
  stdfs::permissions(root_ / "runtime/tillerd-token", stdfs::perms::owner_read | stdfs::perms::owner_write |
                                                          stdfs::perms::group_read | stdfs::perms::others_read);
  auto closed = engine_remote_markers_parse(sh(script));
  ASSERT_EQ(closed.kind, RemoteLaunchState::Ready) << closed.reason;
  EXPECT_EQ(closed.token, ready.token);
  EXPECT_EQ(mode_of(root_ / "runtime/tillerd-token"), 0600u);
  // The token reached the output only; the script itself never held it.
  EXPECT_EQ(script.find(ready.token), std::string::npos);
  // A host that records a newer build keeps it and says so.
  std::ofstream(support() / "quorrin-engine.buildnum") << "6";
  std::ofstream(support() / "quorrin-engine.buildid") << "other";
  auto kept = engine_remote_markers_parse(sh(script));
  EXPECT_EQ(kept.kind, RemoteLaunchState::Ready);
  EXPECT_EQ(kept.kept, "boxNewer");
}

TEST_F(EngineRemoteHost, AnUnsafeTokenPathStartsNothing) {
  const std::string script = engine_remote_launch(r(), "id-a", 7, false);
  ASSERT_EQ(install(exe_, "id-a", 7, false), "published");
  stdfs::create_directories(root_ / "runtime");
  const std::vector<std::function<void()>> plants = {
      [&] { stdfs::create_symlink(sandbox_.root() / "elsewhere", root_ / "runtime/tillerd-token"); },
      [&] { stdfs::create_directories(root_ / "runtime/tillerd-token"); },
  };
  for (const auto& plant : plants) {
    std::error_code ec;
    stdfs::remove_all(root_ / "runtime/tillerd-token", ec);
    plant();
    auto st = engine_remote_markers_parse(sh(script));
    EXPECT_EQ(st.kind, RemoteLaunchState::Failed);
    EXPECT_EQ(st.reason, "tillerdTokenInsecure");
    EXPECT_EQ(sh("tmux -L quorrin has-session -t =quorrin-engine-nightly-host 2>/dev/null && echo up"), "");
  }
  EXPECT_FALSE(stdfs::exists(sandbox_.root() / "elsewhere"));
  // An engine that never makes its socket: about 5 s, then the word.
  std::error_code ec;
  stdfs::remove_all(root_ / "runtime/tillerd-token", ec);
  std::ofstream(root_ / "runtime/tillerd-token");  // empty: replaced by a fresh token
  auto st = engine_remote_markers_parse(sh(script));
  EXPECT_EQ(st.reason, "socketTimeout");
  EXPECT_EQ(fs::read_file(root_ / "runtime/tillerd-token").value_or("").size(), 64u);
}


// A host reached the way the connector reaches it: over ssh to the loopback
// sshd, through the stand-in distribution's ssh, whose every run is counted.
// The host's PATH has neither flock nor perl, so its scripts lock with the
// lock folder; its uname says what a test writes into `uname_says_`.
class EngineRemoteSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    transport::host_wsl_forget_all();
    stdfs::create_directories(hostbin_);
    stdfs::create_directories(plainbin_);
    for (const char* tool : {"bash", "sh", "cat", "sed", "head", "find", "mv", "rm", "rmdir", "chmod", "mkdir", "sleep",
                             "ls", "ln", "od", "tr", "wc", "tmux", "touch"}) {
      for (const char* d : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        if (!stdfs::exists(stdfs::path(d) / tool)) continue;
        stdfs::create_symlink(stdfs::path(d) / tool, plainbin_ / tool);
        break;
      }
    }
    const std::string q = transport::transport_shell_quote(uname_says_.string());
    std::ofstream(hostbin_ / "uname") << "#!/bin/sh\nif [ -f " << q << " ]; then cat " << q
                                      << "; else exec /usr/bin/uname \"$@\"; fi\n";
    stdfs::permissions(hostbin_ / "uname", stdfs::perms::owner_all);
    test_support::LocalSshdOptions opts;
    opts.session_path = hostbin_.string() + ":" + plainbin_.string();
    sshd_ = std::make_unique<test_support::LocalSshd>(dir_.path() / "sshd", std::move(opts));
    sshd_->write_client_config(wsl_.home(), {"box"});
    const stdfs::path ssh = wsl_.distro_dir() / "usr/local/bin/ssh";
    std::ofstream(ssh) << "#!/bin/sh\necho x >> " << transport::transport_shell_quote(runs_.string())
                       << "\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n";
    stdfs::permissions(ssh, stdfs::perms::owner_all);
    host_.id = "h1";
    host_.alias = "box";
    host_.remote_base_root = base_;
    auto target = transport::host_target_resolve(host_);
    ASSERT_TRUE(target) << target.error();
    t_ = target->ssh;
    control_ = target->ssh.control_path;
  }
  void TearDown() override {
    (void)transport::transport_run_script(t_, "tmux -L quorrin kill-server 2>/dev/null; true\n", 30);
    (void)transport::transport_exec_bounded(transport::Wsl{wsl_.distro()},
                                            {"ssh", "-O", "exit", "-o", "ControlPath=" + control_, "box"}, 30);
  }
  size_t runs() const {
    std::string c = fs::read_file(runs_).value_or("");
    return static_cast<size_t>(std::count(c.begin(), c.end(), '\n'));
  }
  std::expected<RemoteEnsured, std::string> ensure() {
    RemoteEnsureInput in;
    in.host = &host_;
    in.transport = t_;
    in.build_number = 5;
    in.exe_for = [this](std::string_view triple) -> std::optional<stdfs::path> {
      asked_.emplace_back(triple);
      if (triple == "x86_64-unknown-linux-musl") return stdfs::path(TILLERD_BIN);
      return std::nullopt;
    };
    in.platforms = &platforms_;
    if (use_shells_) in.shells = &shells_;
    return engine_remote_ensure(in);
  }
  bool session_up() {
    auto out = transport::transport_run_script(
        t_, "tmux -L quorrin has-session -t =quorrin-engine-nightly-host 2>/dev/null && echo up; true\n", 30);
    return out && *out == "up\n";
  }
  stdfs::path support() const { return base_ / "support"; }

  test_support::LogCapture logs_;
  test_support::WslSandbox wsl_;
  test_support::TempDir dir_{"quorrin-remote-ssh"};
  stdfs::path hostbin_ = dir_.path() / "hostbin", plainbin_ = dir_.path() / "plainbin";
  stdfs::path uname_says_ = dir_.path() / "uname-says", runs_ = dir_.path() / "ssh-runs";
  // As short as a user's home, whatever the temporary folder (the engine's
  // socket below it has a socket's 107 bytes).
  test_support::TempDir short_{"q-host", transport::kSunPathMax - std::string_view("/remote/runtime/tillerd.sock").size()};
  stdfs::path base_ = short_.path() / "remote";
  std::unique_ptr<test_support::LocalSshd> sshd_;
  vuvudazid::Host host_;
  RemotePlatformCache platforms_;
  transport::HostTransport t_;
  std::string control_;
  std::vector<std::string> asked_;
  bool use_shells_ = false;
  transport::StandingShells shells_;
};

TEST_F(EngineRemoteSsh, AFreshHostIsPushedAndAReadyOneCostsOneCommand) {
  const uint64_t size = stdfs::file_size(TILLERD_BIN);
  auto first = ensure();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->outcome, "pushed");
  EXPECT_EQ(first->bytes, size);
  EXPECT_FALSE(first->kept);
  // The probe, the launch, the install (upload and publish in one), the launch again.
  EXPECT_EQ(runs(), 4u);
  EXPECT_FALSE(logs_.matching("INFO tillerd.remote_platform host_id=h1 source=probe os=Linux arch=").empty());
  EXPECT_EQ(logs_.matching("INFO tillerd.remote_ensure host_id=h1 outcome=pushed dur_ms=").size(), 1u);
  EXPECT_FALSE(logs_.matching(" bytes=" + std::to_string(size)).empty());
  EXPECT_EQ(first->token.size(), 64u);
  EXPECT_EQ(first->socket, (base_ / "runtime/tillerd.sock").string());
  EXPECT_TRUE(session_up());
  // The lock folder is the host's lock, and it is given back.
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.install.lockdir"));
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.install.lock"));
  EXPECT_TRUE(asked_ == std::vector<std::string>{"x86_64-unknown-linux-musl"});

  // Ready: one command, nothing uploaded, the same engine and token.
  size_t before = runs();
  auto again = ensure();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(runs() - before, 1u);
  EXPECT_EQ(again->outcome, "ready");
  EXPECT_EQ(again->bytes, 0u);
  EXPECT_EQ(again->token, first->token);
  auto ready = logs_.matching("INFO tillerd.remote_ensure host_id=h1 outcome=ready dur_ms=");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].ends_with(" bytes=0")) << ready[0];
  // A plain line: the tag, then its level (no time stamp).
  EXPECT_TRUE(ready[0].starts_with("[vuvudazid] INFO tillerd.remote_ensure ")) << ready[0];

  // A publish that died halfway is finished by the next ensure, either way.
  auto id = engine_link::engine_binary_build_id(TILLERD_BIN);
  ASSERT_TRUE(id);
  std::ofstream(support() / "quorrin-engine.stage.feed") << "half";
  std::ofstream(support() / "quorrin-engine.publishing") << "id=id-x\nnum=9\nstage=quorrin-engine.stage.feed\n";
  ASSERT_TRUE(ensure());
  EXPECT_EQ(logs_.matching("WARN tillerd.remote_install host_id=h1 repaired=rolledBack").size(), 1u);
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.stage.feed"));
  stdfs::remove(support() / "quorrin-engine.buildid");
  std::ofstream(support() / "quorrin-engine.publishing") << "id=" << *id << "\nnum=5\nstage=quorrin-engine.stage.gone\n";
  before = runs();
  auto forward = ensure();
  ASSERT_TRUE(forward) << forward.error();
  EXPECT_EQ(runs() - before, 1u);
  EXPECT_EQ(forward->outcome, "ready");
  EXPECT_EQ(logs_.matching("WARN tillerd.remote_install host_id=h1 repaired=rolledForward").size(), 1u);
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildid").value_or(""), *id);
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.publishing"));

  // A host that records a newer build keeps it: one command, and the line
  // says so at its end.
  std::ofstream(support() / "quorrin-engine.buildnum") << "6";
  std::ofstream(support() / "quorrin-engine.buildid") << "its-own";
  before = runs();
  auto kept = ensure();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(runs() - before, 1u);
  EXPECT_EQ(kept->outcome, "ready");
  EXPECT_EQ(kept->kept, "boxNewer");
  auto kept_line = logs_.matching("INFO tillerd.remote_ensure host_id=h1 outcome=ready dur_ms=").back();
  EXPECT_TRUE(kept_line.ends_with(" bytes=0 kept=boxNewer")) << kept_line;
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildid").value_or(""), "its-own");

  // The host's token reaches the app and no log line.
  for (const auto& l : logs_.lines()) EXPECT_EQ(l.find(first->token), std::string::npos) << l;
}

// A host whose root lies under a long home: the engine's socket there
// would be past a socket address's 107 bytes, which neither the engine nor
// sshd can bind or reach. The ensure says so before it runs anything.
TEST_F(EngineRemoteSsh, ARootTooLongForTheEnginesSocketIsRefusedBeforeAnythingRuns) {
  const std::string tail = "/runtime/tillerd.sock";
  const std::string at_limit = base_.string() + std::string(transport::kSunPathMax - base_.string().size() - tail.size(), 'h');
  ASSERT_EQ(at_limit.size() + tail.size(), transport::kSunPathMax);
  host_.remote_base_root = at_limit + "h";
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "socketPathTooLong");
  EXPECT_EQ(runs(), 0u);
  EXPECT_EQ(logs_.matching("WARN tillerd.remote_ensure host_id=h1 outcome=failed dur_ms=").size(), 1u);
  EXPECT_EQ(logs_.matching(" reason=socketPathTooLong").size(), 1u);
  // One byte shorter, it starts and its socket is there.
  host_.remote_base_root = at_limit;
  auto fits = ensure();
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->socket, at_limit + tail);
  EXPECT_TRUE(session_up());
}

// The app's road: the launch runs in the host's open shell. A ready host
// then costs no new command, and every run still reads the host as it is:
// its recorded build, its engine gone, its master gone, its key changed.
TEST_F(EngineRemoteSsh, AReadyHostsLaunchRunsInItsOpenShellAndStillReadsTheHost) {
  use_shells_ = true;
  auto first = ensure();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->outcome, "pushed");
  // The probe, the shell (both launches ran in it), the install.
  EXPECT_EQ(runs(), 3u);
  const int shell = shells_.pid_of("h1");
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(session_up());

  size_t before = runs();
  for (int i = 0; i < 3; ++i) {
    auto again = ensure();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->outcome, "ready");
    EXPECT_EQ(again->token, first->token);
  }
  EXPECT_EQ(runs(), before);
  EXPECT_EQ(shells_.pid_of("h1"), shell);

  // A newer build recorded on the host is seen by the next run.
  auto id = engine_link::engine_binary_build_id(TILLERD_BIN);
  ASSERT_TRUE(id);
  std::ofstream(support() / "quorrin-engine.buildnum") << "6";
  std::ofstream(support() / "quorrin-engine.buildid") << "its-own";
  auto kept = ensure();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->kept, "boxNewer");
  std::ofstream(support() / "quorrin-engine.buildnum") << "5";
  std::ofstream(support() / "quorrin-engine.buildid") << *id;

  // The engine gone: the next run starts it again, with the same token.
  (void)transport::transport_run_script(t_, "tmux -L quorrin kill-server 2>/dev/null; true\n", 30);
  ASSERT_FALSE(session_up());
  auto restarted = ensure();
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(restarted->outcome, "ready");
  EXPECT_FALSE(restarted->kept);
  EXPECT_EQ(restarted->token, first->token);
  EXPECT_TRUE(session_up());
  EXPECT_EQ(shells_.pid_of("h1"), shell);

  // The master gone: its shell went with it, and the next ensure reaches
  // the host anew.
  (void)transport::transport_exec_bounded(transport::Wsl{wsl_.distro()},
                                          {"ssh", "-O", "exit", "-o", "ControlPath=" + control_, "box"}, 30);
  auto anew = ensure();
  ASSERT_TRUE(anew) << anew.error();
  EXPECT_EQ(anew->outcome, "ready");
  EXPECT_NE(shells_.pid_of("h1"), shell);

  // The host's key changed while no master stands: nothing reaches it.
  const stdfs::path known = wsl_.home() / ".ssh" / "known_hosts";
  std::string line = fs::read_file(known).value_or("");
  const size_t key_at = line.rfind(' ');
  ASSERT_NE(key_at, std::string::npos);
  const stdfs::path other = dir_.path() / "other-host-key";
  std::string type = line.substr(line.find(' ') + 1, key_at - line.find(' ') - 1);
  ASSERT_EQ(test_support::run_program({"ssh-keygen", "-q", "-t", type == "ssh-rsa" ? "rsa" : type == "ssh-ed25519" ? "ed25519" : "ecdsa",
                                       "-N", "", "-f", other.string()}).code, 0);
  std::string pub = fs::read_file(other.string() + ".pub").value_or("");
  std::string other_key = pub.substr(pub.find(' ') + 1);
  other_key = other_key.substr(0, other_key.find(' '));
  ASSERT_FALSE(other_key.empty());
  std::ofstream(known, std::ios::trunc) << line.substr(0, key_at + 1) << other_key << "\n";
  (void)transport::transport_exec_bounded(transport::Wsl{wsl_.distro()},
                                          {"ssh", "-O", "exit", "-o", "ControlPath=" + control_, "box"}, 30);
  auto refused = ensure();
  EXPECT_EQ(refused ? std::string("ok") : refused.error(), "probeFailed");
  EXPECT_EQ(shells_.pid_of("h1"), 0);
  // The host's true key again, so the end of the test reaches it to stop
  // its engine.
  std::ofstream(known, std::ios::trunc) << line;
}

TEST_F(EngineRemoteSsh, TheHostsSystemChoosesTheBuild) {
  struct Case {
    std::string says, want, triple;
  };
  const std::vector<Case> cases = {
      {"Darwin arm64\n", "unsupportedPlatform", ""},
      {"Linux armv7l\n", "unsupportedPlatform", ""},
      {"Linux aarch64\n", "noBinary", "aarch64-unknown-linux-musl"},
      {"Linux amd64\n", "", "x86_64-unknown-linux-musl"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::ofstream(uname_says_) << c.says;
    host_.id = "sys" + std::to_string(i);
    asked_.clear();
    auto r = ensure();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.says << (r ? "" : r.error());
    } else {
      EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.says;
      EXPECT_EQ(logs_.matching("[vuvudazid] WARN tillerd.remote_ensure host_id=" + host_.id + " outcome=failed").size(), 1u);
      EXPECT_FALSE(logs_.matching(" reason=" + c.want).empty());
      // Nothing was put on the host.
      EXPECT_FALSE(stdfs::exists(support())) << c.says;
    }
    EXPECT_EQ(asked_, c.triple.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.triple}) << c.says;
  }
  // The answer of a probe is kept for the app's run: the next ensure of the
  // same host asks nothing of uname.
  const size_t before = runs();
  (void)ensure();
  EXPECT_EQ(runs() - before, 1u);
}

// Waits out the lock folder's hundred tries (about 10 s).
TEST_F(EngineRemoteSsh, ALockFolderIsWaitedForThenTakenOverAndASymlinkedTokenStartsNothing) {
  auto id = engine_link::engine_binary_build_id(TILLERD_BIN);
  ASSERT_TRUE(id);
  // Another run holds the lock folder, fresh: this one gives up.
  stdfs::create_directories(support() / "quorrin-engine.install.lockdir");
  auto locked = ensure();
  EXPECT_EQ(locked ? std::string("ok") : locked.error(), "installLocked");
  EXPECT_TRUE(stdfs::exists(support() / "quorrin-engine.install.lockdir"));
  EXPECT_FALSE(stdfs::exists(base_ / "runtime/tillerd-token"));
  // Left by a run that died ten minutes ago: taken over. The token path is
  // a link to elsewhere: refused, nothing started, nothing written there.
  (void)transport::transport_run_script(
      t_, "touch -d '10 minutes ago' " + transport::transport_shell_quote((support() / "quorrin-engine.install.lockdir").string()) + "\n", 30);
  stdfs::create_directories(base_ / "runtime");
  stdfs::create_symlink(dir_.path() / "elsewhere", base_ / "runtime/tillerd-token");
  auto linked = ensure();
  EXPECT_EQ(linked ? std::string("ok") : linked.error(), "tillerdTokenInsecure");
  EXPECT_FALSE(stdfs::exists(support() / "quorrin-engine.install.lockdir"));
  EXPECT_EQ(fs::read_file(support() / "quorrin-engine.buildid").value_or(""), *id);
  EXPECT_FALSE(stdfs::exists(dir_.path() / "elsewhere"));
  EXPECT_FALSE(session_up());
}

}  // namespace
}  // namespace quorrin::agents::deploy
