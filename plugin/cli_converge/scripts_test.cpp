// The device scripts run for real: bash in the wsl.exe stand-in's
// distribution, installers served by a local HTTPS server with a
// certificate of the run that curl is told to trust, the update lock held
// by another process.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/cli_converge/device.h"
#include "plugin/cli_converge/run.h"
#include "plugin/cli_converge/scripts.h"
#include "tests/support/https_files.h"
#include "tests/support/page_server.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::cli_converge {
namespace {

namespace stdfs = std::filesystem;

// A versioned stand-in of a CLI, written where the probe looks.
std::string cli_standin(std::string_view program, std::string_view version) {
  return "#!/bin/sh\necho \"" + std::string(program) + "-cli " + std::string(version) + "\"\n";
}

// An installer that puts the stand-in of `version` in ~/.local/bin and
// leaves a mark; it exits with `code`.
std::string installer(std::string_view program, std::string_view version, int code = 0) {
  return "#!/bin/sh\nmkdir -p \"$HOME/.local/bin\"\ncat > \"$HOME/.local/bin/" + std::string(program) +
         "\" <<'EOF'\n" + cli_standin(program, version) + "EOF\nchmod +x \"$HOME/.local/bin/" + std::string(program) +
         "\"\necho ran >> \"$HOME/installer-ran\"\necho installed " + std::string(version) + "\nexit " +
         std::to_string(code) + "\n";
}

struct Device : testing::Test {
  test_support::WslSandbox wsl;
  test_support::HttpsFiles https;
  test_support::LogCapture logs;
  CliLocalSide side{transport::Wsl{wsl.distro()}};
  CliDevice local{std::nullopt, "", "This PC", std::nullopt};
  CliTimings timings;
  std::optional<std::string> old_ca;

  void SetUp() override {
    if (const char* c = std::getenv("CURL_CA_BUNDLE")) old_ca = c;
    ::setenv("CURL_CA_BUNDLE", https.ca_file().c_str(), 1);
    timings.lock_wait_secs = 1;
  }
  void TearDown() override {
    if (old_ca) ::setenv("CURL_CA_BUNDLE", old_ca->c_str(), 1);
    else ::unsetenv("CURL_CA_BUNDLE");
  }
  stdfs::path bin(std::string_view p) const { return wsl.home() / ".local/bin" / p; }
  void put_cli(std::string_view program, std::string_view version) const {
    stdfs::create_directories(bin("").parent_path());
    std::ofstream(bin(program)) << cli_standin(program, version);
    stdfs::permissions(bin(program), stdfs::perms::owner_all);
  }
  bool installer_ran() const { return stdfs::exists(wsl.home() / "installer-ran"); }
  // `path`: where the installer is served, "/<program>/install.sh" when empty.
  harness::CliInstallSpec record(std::string_view program, std::string_view served, std::string path = "") const {
    if (path.empty()) path = "/" + std::string(program) + "/install.sh";
    https.put(path, served);
    return harness::CliInstallSpec{std::string(program), "X", "", https.url(path), "sh", std::nullopt, std::nullopt, false};
  }
  std::string presence(const harness::CliInstallSpec& r) const {
    return cli_presence_text(cli_read_version(r, side, local, timings));
  }
};

TEST_F(Device, ProbeReadsTheLocalBinThenTheLoginShellAndNothingElse) {
  auto r = record("codex", installer("codex", "0.50.0"));
  EXPECT_EQ(presence(r), "notInstalled");
  // Only on the login shell's PATH.
  stdfs::create_directories(wsl.home() / "tools");
  std::ofstream(wsl.home() / "tools/codex") << cli_standin("codex", "0.44.1");
  stdfs::permissions(wsl.home() / "tools/codex", stdfs::perms::owner_all);
  std::ofstream(wsl.home() / ".bash_profile") << "PATH=\"$HOME/tools:$PATH\"\n";
  EXPECT_EQ(presence(r), "0.44.1");
  put_cli("codex", "0.46.0");
  EXPECT_EQ(presence(r), "0.46.0");
  // A CLI that prints nothing is not installed.
  std::ofstream(bin("codex")) << "#!/bin/sh\ntrue\n";
  stdfs::remove(wsl.home() / ".bash_profile");
  EXPECT_EQ(presence(r), "notInstalled");
  // No distribution: nothing runs.
  EXPECT_EQ(cli_presence_text(cli_read_version(r, CliLocalSide{}, local, timings)), "notInstalled");
}

TEST_F(Device, UpdatePipesTheInstallerFromItsAddressOnlyWhereBehind) {
  struct Case {
    const char* name;
    const char* installed;  // "" for none
    const char* target;
    int exit_code;
    std::optional<std::string> error;  // none: success
    bool runs;
    const char* after;
  };
  const Case cases[] = {
      {"behind", "0.44.0", "0.50.0", 0, std::nullopt, true, "0.50.0"},
      {"not installed", "", "0.50.0", 0, std::nullopt, true, "0.50.0"},
      {"a pre-release of the target", "0.50.0-beta", "0.50.0", 0, std::nullopt, true, "0.50.0"},
      {"numbers above a shorter one", "0.9.0", "0.10.0", 0, std::nullopt, true, "0.50.0"},
      {"at the target", "0.50.0", "0.50.0", 0, std::nullopt, false, "0.50.0"},
      {"ahead", "1.0.0", "0.50.0", 0, std::nullopt, false, "1.0.0"},
      {"installer fails", "0.44.0", "0.50.0", 1, std::string("The installer exited with code 1"), true, "0.50.0"},
      {"installer killed", "0.44.0", "0.50.0", 137, std::string("The installer ran out of memory"), true, "0.50.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(wsl.home() / ".local");
    stdfs::remove(wsl.home() / "installer-ran");
    if (*c.installed) put_cli("codex", c.installed);
    auto r = record("codex", installer("codex", "0.50.0", c.exit_code));
    auto out = cli_update_device(r, side, local, *cli_version_parse(c.target), timings);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.error);
    } else {
      EXPECT_TRUE(out) << out.error();
    }
    EXPECT_EQ(installer_ran(), c.runs);
    EXPECT_EQ(presence(r), c.after);
  }
  EXPECT_FALSE(logs.matching("cli_converge.install_skipped harness=codex device=local reason=already_current "
                             "version=0.50.0")
                   .empty());
  // Claude Code's installer gets the target as its argument.
  stdfs::remove(wsl.home() / "installer-ran");
  auto claude = record("claude", "#!/bin/bash\necho \"$*\" > \"$HOME/installer-ran\"\n");
  claude.installer_shell = "bash";
  claude.installer_takes_target = true;
  EXPECT_TRUE(cli_update_device(claude, side, local, *cli_version_parse("2.1.3"), timings));
  EXPECT_EQ(fs::read_file(wsl.home() / "installer-ran").value_or(""), "2.1.3\n");

  // An address with "&" in it is one word to the shell: the installer runs,
  // and is not backgrounded while the update says it went well.
  stdfs::remove_all(wsl.home() / ".local");
  stdfs::remove(wsl.home() / "installer-ran");
  auto query = record("codex", installer("codex", "0.50.0"), "/codex/install.sh?v=1&x=2");
  EXPECT_TRUE(cli_update_device(query, side, local, *cli_version_parse("0.50.0"), timings));
  EXPECT_TRUE(installer_ran());
  EXPECT_EQ(presence(query), "0.50.0");

  // curl's own certificate check: a server it does not trust runs nothing.
  auto r = record("codex", installer("codex", "0.50.0"));
  stdfs::remove_all(wsl.home() / ".local");
  stdfs::remove(wsl.home() / "installer-ran");
  ::unsetenv("CURL_CA_BUNDLE");
  auto untrusted = cli_update_device(r, side, local, *cli_version_parse("9.0.0"), timings);
  ::setenv("CURL_CA_BUNDLE", https.ca_file().c_str(), 1);
  EXPECT_EQ(untrusted.error(), "The installer exited with code 60");
  EXPECT_FALSE(installer_ran());
  auto said = logs.matching("[vuvudazid] WARN cli_converge.install_output harness=codex device=local stderr=");
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said.back().find("(60) SSL certificate problem"), std::string::npos) << said.back();
  // A feed that is down: curl's exit code, and nothing ran.
  https.stop();
  EXPECT_EQ(cli_update_device(r, side, local, *cli_version_parse("9.0.0"), timings).error(),
            "The installer exited with code 7");
  EXPECT_FALSE(installer_ran());
}

// The installer comes over HTTPS alone, a redirect included, and within
// curl's own bound: an http:// setting and a redirect from HTTPS to
// http:// fetch nothing and run nothing; an address that takes the
// connection and never answers ends the download at its bound, not at the
// run's.
TEST_F(Device, TheInstallerComesOverHttpsOnlyAndWithinItsOwnBound) {
  test_support::PageServer plain;
  plain.put("/codex/install.sh", {200, "text/plain", installer("codex", "0.50.0"), {}});
  test_support::HttpsFiles moved{test_support::HttpsFiles::Answers::whole};
  moved.put_redirect("/codex/install.sh", plain.url("/codex/install.sh"));
  // curl trusts both servers of the test.
  test_support::TempDir cas{"quorrin-cli-cas"};
  std::ofstream(cas.path() / "both.pem") << fs::read_file(https.ca_file()).value_or("")
                                         << fs::read_file(moved.ca_file()).value_or("");
  ::setenv("CURL_CA_BUNDLE", (cas.path() / "both.pem").c_str(), 1);
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"an http:// address", plain.url("/codex/install.sh")},
      {"a redirect to http://", moved.url("/codex/install.sh")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = record("codex", installer("codex", "0.50.0"));
    r.installer_url = c.url;
    auto out = cli_update_device(r, side, local, *cli_version_parse("0.50.0"), timings);
    ASSERT_FALSE(out);
    // curl's "unsupported protocol".
    EXPECT_EQ(out.error(), "The installer exited with code 1");
    EXPECT_FALSE(installer_ran());
    EXPECT_EQ(plain.hits("/codex/install.sh"), 0);
  }
  // The same installer from its HTTPS address runs.
  auto good = record("codex", installer("codex", "0.50.0"));
  EXPECT_TRUE(cli_update_device(good, side, local, *cli_version_parse("0.50.0"), timings));
  EXPECT_TRUE(installer_ran());

  // A listener that never answers: curl ends at the bound it was given.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/install.sh";
  auto run = device_run_script(*side.wsl,
                               "set -o pipefail\n" + cli_installer_pipe(url, "sh", 2) + "\necho \"rc=$?\"\n", 120);
  ::close(silent);
  ASSERT_TRUE(run) << run.error();
  EXPECT_NE(run->out.find("rc=28"), std::string::npos) << run->out << run->err;  // curl's time-out
}

TEST_F(Device, TheUpdateLockKeepsASecondInstallOut) {
  put_cli("muse", "1.0.0");
  auto r = record("muse", installer("muse", "1.1.0"));
  r.installer_shell = "bash";
  auto lock = wsl.home() / ".cache/quorrin/muse-cli-update.lock";
  stdfs::create_directories(lock.parent_path());
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto held = cli_update_device(r, side, local, *cli_version_parse("1.1.0"), timings);
  EXPECT_EQ(held.error(), kInstallBusy);
  EXPECT_FALSE(installer_ran());
  // The Codex lock is another file: its update does not wait.
  auto other = record("codex", installer("codex", "0.50.0"));
  EXPECT_TRUE(cli_update_device(other, side, local, *cli_version_parse("0.50.0"), timings));
  ::close(fd);
  stdfs::remove(wsl.home() / "installer-ran");
  EXPECT_TRUE(cli_update_device(r, side, local, *cli_version_parse("1.1.0"), timings));
  EXPECT_EQ(presence(r), "1.1.0");
}

// The lock script on a device without flock (perl's loop), and without
// either (no lock, said by its marker): bash on a PATH of chosen programs.
TEST_F(Device, WithoutFlockPerlLocksAndWithoutEitherTheInstallRunsUnlocked) {
  test_support::TempDir dir{"quorrin-cli-nolock"};
  auto tools = dir.path() / "bin";
  stdfs::create_directories(tools);
  std::vector<std::string> need{"bash", "sh", "curl", "sort", "head", "tail", "mkdir", "rm", "cat", "chmod", "printf"};
  auto link_all = [&](bool perl) {
    stdfs::remove_all(tools);
    stdfs::create_directories(tools);
    auto list = need;
    if (perl) list.push_back("perl");
    for (const auto& p : list) {
      auto found = test_support::run_program({"sh", "-c", "command -v " + p});
      ASSERT_EQ(found.code, 0) << p;
      std::string path = found.out.substr(0, found.out.find('\n'));
      stdfs::create_symlink(path, tools / p);
    }
  };
  auto home = dir.path() / "home";
  stdfs::create_directories(home);
  auto r = record("codex", installer("codex", "0.50.0"));
  const std::string script = cli_locked_install_script(cli_script_spec(r, local), *cli_version_parse("0.50.0"), 1);
  auto run = [&] {
    platform::Command c{"bash", {"-s"}};
    c.env = {{"PATH", tools.string()}, {"HOME", home.string()}, {"CURL_CA_BUNDLE", https.ca_file().string()}};
    auto out = device_run_command(c, script, 60, "bash");
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : DeviceRunOutput{};
  };
  link_all(true);
  auto lock = home / ".cache/quorrin/codex-cli-update.lock";
  stdfs::create_directories(lock.parent_path());
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(cli_install_outcome("codex", "h1", run()).error(), kInstallBusy);
  ::close(fd);
  EXPECT_TRUE(cli_install_outcome("codex", "h1", run()));
  EXPECT_TRUE(logs.matching("install_unlocked").empty());
  link_all(false);
  stdfs::remove_all(home / ".local");
  auto unlocked = run();
  EXPECT_NE(unlocked.out.find("QUORRIN_CODEX_LOCK=none"), std::string::npos);
  EXPECT_TRUE(cli_install_outcome("codex", "h1", unlocked));
  EXPECT_EQ(logs.matching("[vuvudazid] WARN cli_converge.install_unlocked harness=codex device=h1 reason=no_flock_or_perl")
                .size(),
            1u);
}

TEST(CliOutcome, MarkersDecideAndEveryFailureLogsTheInstallersTail) {
  test_support::LogCapture logs;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"QUORRIN_CLAUDE_INSTALL_EXIT=0\n", std::nullopt},
      {"noise\nQUORRIN_CLAUDE_INSTALL_EXIT= 0 \n", std::nullopt},
      {"", "The installer did not finish"},
      {"QUORRIN_CLAUDE_INSTALL_EXIT\n", "The installer did not finish"},
      {"QUORRIN_CLAUDE_INSTALL_EXIT=busy\n", std::string(kInstallBusy)},
      {"QUORRIN_CLAUDE_INSTALL_EXIT=137\n", "The installer ran out of memory"},
      {"QUORRIN_CLAUDE_INSTALL_EXIT=2\nQUORRIN_CLAUDE_INSTALL_EXIT=0\n", "The installer exited with code 2"},
      {"QUORRIN_CLAUDE_INSTALL_EXIT=unverified\n", "The installer exited with code unverified"},
  };
  for (const auto& [out, want] : cases) {
    auto r = cli_install_outcome("claude", "local", DeviceRunOutput{out, "last line of it", 0});
    ASSERT_EQ(r.has_value(), !want.has_value()) << out;
    if (want) {
      EXPECT_EQ(r.error(), *want);
    }
  }
  EXPECT_EQ(logs.matching("[vuvudazid] WARN claude_cli.install_output device=local stderr=").size(), 6u);
}

// What the two release feeds answer, read from a local HTTPS server: the
// Claude feed by curl, the Codex release by the gh stand-in on PATH.
TEST_F(Device, LatestReleasesAsTheFeedsAnswerThem) {
  const CliTimings t;
  struct Answer {
    const char* body;  // none: nothing is served there
    std::string want;  // the version's text, or the error
  };
  const Answer claude[] = {
      {"2.1.31\n", "2.1.31"},
      {"  2.1.31-beta \r\n", "2.1.31-beta"},
      {"latest: 2.1.31", "the release feed did not answer with a version"},
      {"2.1", "the release feed did not answer with a version"},
      {"", "the release feed did not answer with a version"},
  };
  for (const auto& a : claude) {
    https.put("/claude-code-releases/latest", a.body);
    auto v = claude_cli_fetch_latest(https.url("/claude-code-releases/latest"), t);
    EXPECT_EQ(v ? cli_version_text(*v) : v.error(), a.want) << a.body;
  }
  // More than a version's worth is never one; only HTTPS is asked.
  https.put("/claude-code-releases/latest", std::string(300, '1'));
  auto big = claude_cli_fetch_latest(https.url("/claude-code-releases/latest"), t);
  EXPECT_EQ(big ? "a version" : big.error(), "the release feed did not answer with a version");
  auto plain = claude_cli_fetch_latest("http://127.0.0.1:1/claude-code-releases/latest", t);
  EXPECT_EQ(plain ? "a version" : plain.error(), "curl exit 1");

  // gh first on PATH, asking the same server.
  test_support::TempDir bin{"quorrin-gh-bin"};
  stdfs::create_symlink(QUORRIN_FAKE_GH, bin.path() / "gh");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  ::setenv("QUORRIN_TEST_GH_API_BASE", https.url("").c_str(), 1);
  const Answer codex[] = {
      {R"({"tag_name": "rust-v0.46.0", "name": "0.46.0"})", "0.46.0"},
      {R"({"tag_name": "rust-v0.47.0-alpha.2"})", "0.47.0-alpha.2"},
      {R"({"tag_name": "v0.46.0"})", "the release feed did not answer with a version"},
      {R"({"name": "rust-v0.46.0"})", "the release feed did not answer with a version"},
  };
  for (const auto& a : codex) {
    https.put("/repos/openai/codex/releases/latest", a.body);
    auto v = cli_converge_fetch_latest_codex("github:openai/codex", t);
    EXPECT_EQ(v ? cli_version_text(*v) : v.error(), a.want) << a.body;
  }
  auto none = cli_converge_fetch_latest_codex("", t);
  EXPECT_EQ(none ? "a version" : none.error(), std::string(kNoReleaseFeed));
  // The server gone: curl's own failure, and gh's.
  https.stop();
  auto down = claude_cli_fetch_latest(https.url("/claude-code-releases/latest"), t);
  EXPECT_EQ(down ? "a version" : down.error(), "curl exit 7");
  auto gone = cli_converge_fetch_latest_codex("github:openai/codex", t);
  EXPECT_EQ(gone ? "a version" : gone.error(), "the release feed did not answer");
  // gh ran and failed: no line of the fetch's own.
  EXPECT_TRUE(logs.matching("cli_converge.latest_failed").empty());
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("QUORRIN_TEST_GH_API_BASE");

  // No gh to start: the fetch says so with its harness, and the run that
  // asked warns of the failed feed as of any other.
  test_support::TempDir nobin{"quorrin-no-gh"};
  ::setenv("PATH", nobin.path().c_str(), 1);
  logs.clear();
  CliSyncOps ops;
  ops.harness = "codex";
  ops.fetch_latest = [&] { return cli_converge_fetch_latest_codex("github:openai/codex", t); };
  ops.publish = [](const CliSyncStatus&) {};
  auto run = cli_sync_run(ops, {});
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(run.target_source, CliTargetSource::none);
  auto lines = logs.matching("latest_failed");
  ASSERT_EQ(lines.size(), 2u);
  // The query's own line says its reason as it is; the run's quotes it.
  EXPECT_NE(lines[0].find("[vuvudazid] WARN cli_converge.latest_failed harness=codex reason=could not start gh: "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[vuvudazid] WARN claude_cli.latest_failed reason=\"could not start gh: "), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[1].find("harness="), std::string::npos) << lines[1];
}

TEST(CliLatest, ReleaseTagsOfTheCodexFeed) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"rust-v0.46.0\n", "0.46.0"},
      {"\n  rust-v0.46.0-alpha.1  \n\n", "0.46.0-alpha.1"},
      {"rust-v", std::nullopt},
      {"v0.46.0", std::nullopt},
      {"rust-v0.46", std::nullopt},
  };
  for (const auto& [tag, want] : cases) {
    auto v = codex_release_tag_version(tag);
    ASSERT_EQ(v.has_value(), want.has_value()) << tag;
    if (v) {
      EXPECT_EQ(cli_version_text(*v), *want);
    }
  }
}

}  // namespace
}  // namespace quorrin::cli_converge
