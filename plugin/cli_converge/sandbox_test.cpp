// Device operations and the Codex sandbox probe on real SSH hosts: a
// loopback sshd reached by the ssh of the wsl.exe stand-in's distribution.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/cli_converge/device.h"
#include "plugin/cli_converge/sandbox.h"
#include "plugin/transport/host_wsl.h"
#include "tests/support/https_files.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::cli_converge {
namespace {

namespace stdfs = std::filesystem;

// sshd is built from the path of sshd_dir, so the directory has to be declared first; destruction
// runs in reverse, and the directory outlives the server.
struct Hosts : testing::Test {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  test_support::LogCapture logs;
  stdfs::path host_home() const { return sshd_dir.path() / "home"; }
  void SetUp() override {
    sshd.write_client_config(wsl.home(), {"box"});
    test_support::append_dead_host(wsl.home(), "gone");
    transport::host_wsl_forget();
    auto p = transport::transport_ssh_control_dir("box");
    ASSERT_TRUE(p) << p.error();
  }
  // The socket name follows the host alias, box.sock here and gone.sock further down, so the two
  // hosts do not share a control socket. value() throws if there is no socket directory.
  transport::HostTransport box() const {
    return transport::Ssh{"box", transport::host_wsl_socket_dir(wsl.distro()).value() + "/box.sock"};
  }
  // A Codex whose sandbox run exits `code`; every sandbox call is counted.
  std::string fake_codex(const std::string& name, std::string_view version, int code) const {
    auto p = host_home() / name;
    // The version is printed with "\r\n", so the probe has to strip the carriage return before the
    // text becomes a key. It is also printf's format string, so it must hold no "%". The temporary
    // stream closes at the end of the statement, which leaves the script complete before it is
    // made executable and run.
    std::ofstream(p) << "#!/bin/sh\nif [ \"$1\" = --version ]; then printf '" << version
                     << "\\r\\n'; exit 0; fi\necho \"$@\" >> \"$0.calls\"\necho 'sandbox says hello'\nexit " << code
                     << "\n";
    stdfs::permissions(p, stdfs::perms::owner_all);
    return p.string();
  }
  // A call adds one line to the file, so newlines are counted; a file that does not exist yet
  // counts as zero.
  size_t calls(const std::string& path) const {
    std::string t = fs::read_file(path + ".calls").value_or("");
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  }
};

TEST_F(Hosts, ReadAndUpdateOverSshAndAnUnreachableHostIsLeftAlone) {
  test_support::HttpsFiles https;
  // The curl that fetches the installer runs on the SSH host and reads this file from its home,
  // which makes it accept the certificate of the test's server.
  std::ofstream(host_home() / ".curlrc") << "cacert = \"" << https.ca_file().string() << "\"\n";
  const std::string script = "#!/bin/sh\nmkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\necho muse 2.0.0\\n' > "
                             "\"$HOME/.local/bin/muse\"\nchmod +x \"$HOME/.local/bin/muse\"\n";
  https.put("/muse.sh", script);
  harness::CliInstallSpec rec{"muse", "Muse", "", https.url("/muse.sh"), "bash", std::nullopt, std::nullopt, false};
  CliDevice host{"h1", "box", "Box", std::nullopt}, gone{"h2", "gone", "Gone", std::nullopt};
  CliTimings t;
  CliLocalSide side;  // this PC not set up: hosts still sync
  // Has to come before the update below, which puts muse into this host's home; the same read then
  // gives 2.0.0.
  EXPECT_EQ(cli_presence_text(cli_read_version(rec, side, host, t)), "notInstalled");
  EXPECT_EQ(cli_presence_text(cli_read_version(rec, side, gone, t)), "unreachable");
  EXPECT_EQ(cli_update_device(rec, side, gone, *cli_version_parse("2.0.0"), t).error(), "host is unreachable over SSH");
  EXPECT_TRUE(cli_update_device(rec, side, host, *cli_version_parse("2.0.0"), t));
  EXPECT_EQ(cli_presence_text(cli_read_version(rec, side, host, t)), "2.0.0");
  // A default device names no host and so means this PC, for which the empty side has no
  // distribution.
  EXPECT_EQ(cli_update_device(rec, side, CliDevice{}, *cli_version_parse("2.0.0"), t).error(), "This PC is not set up yet");
}

TEST_F(Hosts, SandboxVerdictsArePerHostAndVersionAndRemembered) {
  std::map<std::pair<std::string, std::string>, bool> kept;
  SandboxMemory mem;
  mem.lookup = [&](const std::string& h, const std::string& v) -> std::optional<bool> {
    auto it = kept.find({h, v});
    // A stored false comes back as a filled optional, so a remembered failure stays distinct from
    // no entry at all.
    return it == kept.end() ? std::nullopt : std::optional(it->second);
  };
  mem.store = [&](const std::string& h, const std::string& v, bool ok) { kept[{h, v}] = ok; };
  const std::string broken = fake_codex("codex-broken", "codex-cli 9.9.9", 1);
  EXPECT_EQ(codex_sandbox_probe(box(), "h1", broken, "ask", mem), kCodexSandboxUnavailable);
  // The mode is not part of the key, so the verdict found under "ask" answers "autonomous" too.
  EXPECT_EQ(codex_sandbox_probe(box(), "h1", broken, "autonomous", mem), kCodexSandboxUnavailable);
  EXPECT_EQ(calls(broken), 1u);  // the second only read the version
  EXPECT_EQ(kept.at({"h1", "codex-cli 9.9.9"}), false);
  // None although the memory holds false for this host and version: the mode is checked before the
  // lookup.
  EXPECT_EQ(codex_sandbox_probe(box(), "h1", broken, "fullAccess", mem), std::nullopt);
  EXPECT_EQ(calls(broken), 1u);
  // Another host, or another version on the same host, is probed afresh.
  EXPECT_EQ(codex_sandbox_probe(box(), "h9", broken, "ask", mem), kCodexSandboxUnavailable);
  // box() is the same machine as before; the new host id alone makes a new key and a second run.
  EXPECT_EQ(calls(broken), 2u);
  // The pinned Codex itself runs `true` in its sandbox.
  const std::string pinned = QUORRIN_PINNED_CODEX;
  EXPECT_EQ(codex_sandbox_probe(box(), "h1", pinned, "ask", mem), std::nullopt);
  // The entries are h1 and h9 with the fake's version, and h1 with the pinned one's.
  ASSERT_EQ(kept.size(), 3u);
  // The version may be logged with or without quotes, and a line fits one of the two patterns, so
  // the sum counts lines. The two are the first probe and the remembered answer; the "fullAccess"
  // call returned before logging.
  EXPECT_EQ(logs.matching("codex.sandbox_probe host_id=h1 version=\"codex-cli 9.9.9\" verdict=unavailable").size() +
                logs.matching("codex.sandbox_probe host_id=h1 version=codex-cli 9.9.9 verdict=unavailable").size(),
            2u);
  EXPECT_EQ(logs.matching("verdict=ok").size(), 1u);
  // An unreachable host: unknown, nothing kept, the spawn goes ahead.
  transport::HostTransport dead = transport::Ssh{"gone", transport::host_wsl_socket_dir(wsl.distro()).value() + "/gone.sock"};
  // The version run fails as well, so the key is h2 with "unknown", which is not in the map, and
  // the sandbox run is still attempted.
  EXPECT_EQ(codex_sandbox_probe(dead, "h2", broken, "ask", mem), std::nullopt);
  EXPECT_EQ(kept.size(), 3u);
}

// An empty value after "=" is not "0" and so counts as a failure, while a marker followed by a
// space is no marker line.
TEST(SandboxVerdict, TheFirstMarkerLineDecides) {
  const std::pair<std::optional<std::string>, SandboxVerdict> cases[] = {
      {"QUORRIN_CODEX_SANDBOX_EXIT=0\n", SandboxVerdict::ok},
      {"noise\nQUORRIN_CODEX_SANDBOX_EXIT= 0 \r\n", SandboxVerdict::ok},
      {"QUORRIN_CODEX_SANDBOX_EXIT=1\nQUORRIN_CODEX_SANDBOX_EXIT=0\n", SandboxVerdict::unavailable},
      {"QUORRIN_CODEX_SANDBOX_EXIT=\n", SandboxVerdict::unavailable},
      {"QUORRIN_CODEX_SANDBOX_EXIT 0\n", SandboxVerdict::unknown},
      {"", SandboxVerdict::unknown},
      {std::nullopt, SandboxVerdict::unknown},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(codex_sandbox_verdict_of(out), want) << out.value_or("<failed>");
}

}  // namespace
}  // namespace quorrin::cli_converge
