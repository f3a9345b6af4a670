// A harness CLI sync of this PC and eight SSH aliases (one loopback sshd),
// every device already current, against the same probe script sent by bare
// `ssh alias bash -s` (and `bash -s` for this PC) in batches of four, in the
// same run. Both sides share warm ssh masters. Goal: the sync at most 1.3x.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log/log.h"
#include "base/testing/temp_dir.h"
#include "bench/support/bench.h"
#include "kit/subprocess.h"
#include "plugin/cli_converge/device.h"
#include "plugin/cli_converge/run.h"
#include "plugin/transport/host_wsl.h"
#include "tests/support/ssh_sandbox.h"

namespace cc = quorrin::cli_converge;
namespace ts = quorrin::test_support;
namespace stdfs = std::filesystem;
using namespace quorrin::bench;

namespace {

// Puts a stub codex under this home that prints a fixed version. The stream is a temporary, closed
// at the end of its statement, so the script is complete before it gets its execute bit.
void codex_at(const stdfs::path& home) {
  stdfs::create_directories(home / ".local/bin");
  std::ofstream(home / ".local/bin/codex") << "#!/bin/sh\necho codex-cli 1.0.0\n";
  stdfs::permissions(home / ".local/bin/codex", stdfs::perms::owner_all);
}

// The script goes in on stdin. Success needs both a zero exit and the stub's version line in the
// output, so a probe that ran without finding codex counts as failed.
bool run_bare(const quorrin::platform::Command& c, const std::string& script) {
  quorrin::kit::SubprocessOptions o{std::chrono::seconds(30), std::chrono::seconds(1), 8u << 20, 8u << 20, false, false};
  auto r = quorrin::kit::subprocess_run(c, script, o);
  return r && r->exit_code == 0 && r->out.bytes.find("QUORRIN_CODEX_VERSION=codex-cli 1.0.0") != std::string::npos;
}

}  // namespace

int main() {
  quorrin::log::set_sink([](std::string_view) {});
  ts::WslSandbox wsl;
  ts::TempDir sshd_dir{"quorrin-bench-sshd"};
  ts::LocalSshd sshd(sshd_dir.path());
  std::vector<std::string> aliases;
  for (int i = 1; i <= 8; ++i) aliases.push_back("host" + std::to_string(i));
  sshd.write_client_config(wsl.home(), aliases);
  quorrin::transport::host_wsl_forget_all();
  codex_at(wsl.home());
  codex_at(sshd_dir.path() / "home");

  quorrin::harness::CliInstallSpec rec{"codex", "Codex", "", "", "sh", std::nullopt, std::nullopt, false};
  cc::CliLocalSide side{quorrin::transport::Wsl{wsl.distro()}};
  cc::CliTimings timings;
  // This PC has to stay at index 0: bare_cmd runs that index locally and maps every later index i
  // to aliases[i - 1].
  std::vector<cc::CliDevice> devices{cc::CliDevice{std::nullopt, "", "This PC", std::nullopt}};
  for (const auto& a : aliases) {
    devices.push_back(cc::CliDevice{a, a, a, std::nullopt});
    if (auto d = quorrin::transport::transport_ssh_control_dir(a); !d) {
      std::fprintf(stderr, "no control dir: %s\n", d.error().c_str());
      return 1;
    }
  }
  cc::CliSyncOps ops;
  ops.harness = "codex";
  // The latest version is a constant equal to what the stubs print, so no device has anything to
  // update.
  ops.fetch_latest = []() -> std::expected<cc::CliVersion, std::string> { return *cc::cli_version_parse("1.0.0"); };
  ops.read = [&](const cc::CliDevice& d) { return cc::cli_read_version(rec, side, d, timings); };
  // Reached only if a device were judged out of date; it answers with an error and installs
  // nothing.
  ops.update = [](const cc::CliDevice&, const cc::CliVersion&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no update expected"));
  };
  ops.publish = [](const cc::CliSyncStatus&) {};

  const std::string probe = cc::cli_probe_script(cc::cli_script_spec(rec, devices[0]));
  const stdfs::path cfg = wsl.home() / ".ssh/config";
  const stdfs::path masters = sshd_dir.path() / "m";
  // ssh doesn't create the folder of its ControlPath, so it has to exist before the first bare
  // command.
  stdfs::create_directories(masters);
  auto bare_cmd = [&](size_t i) {
    if (i == 0) {
      quorrin::platform::Command c{"bash", {"-s"}};
      c.env = {{"HOME", wsl.home().string()}};
      return c;
    }
    // ControlMaster=auto reuses a live master or becomes one, and ControlPersist=60 keeps it up
    // for 60 seconds without a client, so later rounds skip the handshake. BatchMode makes ssh
    // fail instead of prompting.
    return quorrin::platform::Command{
        "/usr/bin/ssh",
        {"-F", cfg.string(), "-o", "BatchMode=yes", "-o", "ControlMaster=auto", "-o",
         "ControlPath=" + (masters / "%C").string(), "-o", "ControlPersist=60", aliases[i - 1], "--", "bash", "-s"}};
  };
  auto sync_once = [&] {
    auto t = Clock::now();
    auto st = cc::cli_sync_run(ops, devices);
    for (const auto& e : st.devices)
      if (e.state != cc::CliDeviceState::current) std::fprintf(stderr, "device %s not current\n", e.id.c_str());
    return ms_since(t);
  };
  auto bare_once = [&] {
    auto t = Clock::now();
    // Nine devices in fours go as 4, 4 and 1. A 0 in the result is reported as a failed probe
    // below.
    auto ok = cc::cli_batches<int>(
        devices.size(), 4, [&](size_t i) { return run_bare(bare_cmd(i), probe) ? 1 : 0; }, [] { return 0; });
    for (size_t i = 0; i < ok.size(); ++i)
      if (!ok[i]) std::fprintf(stderr, "bare probe %zu failed\n", i);
    return ms_since(t);
  };
  // Masters up on both sides.
  (void)sync_once();
  (void)bare_once();
  int rounds = 9;
  // atoi gives 0 for text that isn't a number, and max lifts that to 1, so the vectors below are
  // never empty.
  if (const char* r = std::getenv("QUORRIN_CONVERGE_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::vector<double> ours, bare, ratios;
  for (int i = 0; i < rounds; ++i) {
    // The two sides run back to back, sync first, so each ratio compares neighbours under similar
    // load.
    double a = sync_once(), b = bare_once();
    ours.push_back(a);
    bare.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf("converge_bench: 9 devices (this PC + 8 ssh aliases), all current, %d interleaved rounds\n", rounds);
  std::printf("  sync      p50 %.1f ms (spread %.1f)\n", p50(ours), spread(ours));
  std::printf("  bare ssh  p50 %.1f ms (spread %.1f)\n", p50(bare), spread(bare));
  // This is the median of the per-round ratios, not the ratio of the two medians above. With sync
  // 10, 20, 30 and bare 10, 10, 30 the ratios are 1, 2, 1 and their median 1, while the medians
  // alone would give 20 / 10 = 2.
  std::printf("  ratio     p50 %.2fx (%.2f-%.2f), goal <= 1.3x: %s\n", p50(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              p50(ratios) <= 1.3 ? "met" : "missed");
  // A missed goal shows only in the printed text; the exit code is 0 either way.
  return 0;
}
