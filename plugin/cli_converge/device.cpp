/*
 * Runs scripts and feed queries as bounded subprocesses and turns what they print into versions or
 * error texts. cli_read_version and cli_update_device build a script from the same spec,
 * device_run_on picks the SSH host or the local side, device_run_script wraps the script in the
 * transport, and device_run_command does the run. The two feed queries start at device_run_command
 * directly, with curl and gh. Failures travel upward as strings, except in the version read, which
 * reduces them to a presence state.
 */
#include "plugin/cli_converge/device.h"

#include <cstdlib>
#include <filesystem>
#include <variant>

#include <unistd.h>

#include "kit/env.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"

namespace quorrin::cli_converge {

namespace {

constexpr size_t kDeviceCap = 8u << 20;

std::string device_lossy(std::string_view b) {
  // Invalid UTF-8 is replaced byte by byte; the marker lines are ASCII.
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3.
    // A stray continuation byte such as 0x80 matches nothing and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test has to come before the loop, which reads up to n - 1 bytes past i.
    bool ok = n > 0 && i + n <= b.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(b[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(b.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so the bytes after a bad lead are examined on their own: 0xE2
      // followed by A gives one replacement character and then A.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string_view device_trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// A host's script over ssh, This PC's in its distribution (the callers
// run nothing for This PC without one).
std::expected<DeviceRunOutput, std::string> device_run_on(const CliLocalSide& side, const CliDevice& device,
                                                   std::string_view script, uint64_t timeout) {
  // A host id decides first, so a remote device is never run on the local side even when that is
  // set up.
  if (device.host_id) return host_run_script(device.alias, script, timeout);
  if (side.wsl) return device_run_script(*side.wsl, script, timeout);
  return std::unexpected(std::string("This PC is not set up yet"));
}

// Only a failed run counts as unreachable. After a completed run the marker line decides and the
// exit code is not consulted: no marker, or a marker value without a version in it, both mean not
// installed.
CliPresence presence_of(const harness::CliInstallSpec& rec, const std::expected<DeviceRunOutput, std::string>& run) {
  if (!run) return Unreachable{};
  auto value = cli_marker_value(run->out, cli_marker(rec.binary, "VERSION"));
  if (!value) return NotInstalled{};
  if (auto v = cli_version_find_in_output(*value)) return *v;
  return NotInstalled{};
}


}  // namespace

CliTimings CliTimings::from_env() {
  CliTimings t;
  if (auto v = kit::kit_env_var("TEST_CLI_SYNC_LAUNCH"); v && *v == "off") t.launch_run = false;
  if (auto v = kit::kit_env_var("TEST_CLI_LOCK_WAIT_SECS")) {
    uint32_t n = 0;
    // At most six digits are taken, so the value stays within 999999 and cannot overflow. An
    // empty, longer or non-numeric text leaves the default in place.
    bool ok = !v->empty() && v->size() < 7;
    for (char c : *v) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      // Decimal digits are added from the left: "90" gives 9, then 9 * 10 + 0 = 90.
      for (char c : *v) n = n * 10 + static_cast<uint32_t>(c - '0');
      t.lock_wait_secs = n;
    }
  }
  return t;
}

std::expected<DeviceRunOutput, std::string> device_run_command(const platform::Command& cmd,
                                                               std::optional<std::string_view> input,
                                                               uint64_t timeout_secs, std::string_view label) {
  kit::SubprocessOptions o{std::chrono::seconds(timeout_secs), std::chrono::seconds(1), kDeviceCap, kDeviceCap, false, false};
  auto r = kit::subprocess_run(cmd, input, o);
  if (!r) {
    const auto& e = r.error();
    switch (e.kind) {
      case kit::RunError::Kind::Spawn:
        // A refusal carries its own text, which is preferred to the system error message.
        return std::unexpected("could not start " + std::string(label) + ": " +
                               (e.refused ? *e.refused : e.error.message()));
      case kit::RunError::Kind::Stopped:
        return std::unexpected("timed out after " + std::to_string(timeout_secs) + "s");
      case kit::RunError::Kind::Wait:
        return std::unexpected("wait failed: " + e.error.message());
    }
  }
  // Cut output is a failure even with exit code 0, since the line a caller looks for may lie in
  // the lost part. When both streams were cut, the size reported is that of stdout.
  if (r->out.truncated || r->err.truncated)
    return std::unexpected(std::string(label) + " printed more output than is read (" +
                           std::to_string(r->out.truncated ? r->out.bytes.size() : r->err.bytes.size()) +
                           " bytes kept)");
  // A nonzero exit is still a result here; each caller judges the code itself.
  return DeviceRunOutput{device_lossy(r->out.bytes), device_lossy(r->err.bytes), transport::exit_code_i32(r->exit_code)};
}

std::expected<DeviceRunOutput, std::string> device_run_script(const transport::HostTransport& t,
                                                              std::string_view script, uint64_t timeout_secs) {
  auto cmd = transport::transport_ssh_exec_command(t);
  if (!cmd) return std::unexpected(std::string("cannot probe a non-SSH transport"));
  // The script travels on stdin rather than as an argument, so it needs no shell quoting.
  auto run = device_run_command(*cmd, script, timeout_secs, std::holds_alternative<transport::Wsl>(t) ? "wsl" : "ssh");
  // ssh exits with 255 for its own errors and otherwise passes on the remote code, so a script
  // that itself ended with 255 would read as unreachable too.
  if (run && run->exit_code == 255) return std::unexpected(std::string("host is unreachable over SSH"));
  return run;
}

std::expected<DeviceRunOutput, std::string> host_run_script(std::string_view alias, std::string_view script,
                                                            uint64_t timeout_secs) {
  auto dir = transport::transport_ssh_control_dir(alias);
  if (!dir) return std::unexpected(dir.error());
  return device_run_script(transport::Ssh{std::string(alias), *dir}, script, timeout_secs);
}

CliScriptSpec cli_script_spec(const harness::CliInstallSpec& rec, const CliDevice& device) {
  CliScriptSpec s;
  s.id = rec.binary;
  // Only this binary takes the device's path override; for others explicit_path keeps its default.
  if (rec.binary == "claude") s.explicit_path = device.remote_claude_path;
  s.env = rec.installer_env;
  s.installer_url = rec.installer_url;
  s.installer_shell = rec.installer_shell;
  s.installer_takes_target = rec.installer_takes_target;
  return s;
}

CliPresence cli_read_version(const harness::CliInstallSpec& rec, const CliLocalSide& side, const CliDevice& device,
                             const CliTimings& timings) {
  // Answered before any run, because the error device_run_on gives for a missing local side would
  // be turned into Unreachable by presence_of.
  if (!device.host_id && !side.wsl) return NotInstalled{};
  return presence_of(rec, device_run_on(side, device, cli_probe_script(cli_script_spec(rec, device)), timings.probe_secs));
}

std::expected<void, std::string> cli_update_device(const harness::CliInstallSpec& rec, const CliLocalSide& side,
                                                   const CliDevice& device, const CliVersion& target,
                                                   const CliTimings& timings) {
  if (!device.host_id && !side.wsl) return std::unexpected(std::string("This PC is not set up yet"));
  // The lock wait is handed to the script while install_secs bounds the whole run. With the
  // defaults, a full 720 s wait leaves 1320 - 720 = 600 s for the rest, so raising the one calls
  // for a look at the other.
  auto run = device_run_on(side, device, cli_locked_install_script(cli_script_spec(rec, device), target, timings.lock_wait_secs),
                           timings.install_secs);
  if (!run) return std::unexpected(run.error());
  return cli_install_outcome(rec.binary, device.name(), *run);
}

bool cli_feed_configured(std::string_view harness, std::string_view version_source) {
  if (harness == "codex") return version_source.starts_with("github:");
  return false;
}

std::expected<CliVersion, std::string> claude_cli_fetch_latest(std::string_view feed_url, const CliTimings& timings) {
  platform::Command c = transport::spawn_gate_check("curl");
  // With -f an HTTP error becomes a nonzero exit instead of a page that would reach the version
  // parse.
  for (const char* a : {"-fsS", "--max-time", "10", "--max-filesize", "256", "--proto", "=https", "--proto-redir",
                        "=https", "-A", "quorrin/0.1.0"})
    c.args.emplace_back(a);
  c.args.emplace_back(feed_url);
  // curl stops itself after 10 s, and the default outer limit is 10 + 5 = 15 s, so a slow feed
  // normally ends with curl's own exit code. The inner limit is a fixed argument and does not
  // follow latest_secs.
  auto run = device_run_command(c, std::nullopt, timings.latest_secs + 5, "curl");
  if (!run) {
    if (run.error().starts_with("could not start curl: "))
      return std::unexpected("curl did not start: " + run.error().substr(22));
    return std::unexpected(run.error());
  }
  if (run->exit_code != 0) return std::unexpected("curl exit " + std::to_string(run->exit_code));
  // The answer usually ends in a line break, which is trimmed before the parse.
  if (auto v = cli_version_parse(device_trim(run->out))) return *v;
  return std::unexpected(std::string("the release feed did not answer with a version"));
}

std::optional<CliVersion> codex_release_tag_version(std::string_view out) {
  std::string_view t = device_trim(out);
  if (!t.starts_with("rust-v")) return std::nullopt;
  // The prefix has 6 characters, so "rust-v0.4.1" leaves "0.4.1" for the parse.
  return cli_version_parse(t.substr(6));
}

std::expected<CliVersion, std::string> cli_converge_fetch_latest_codex(std::string_view version_source,
                                                                       const CliTimings& timings) {
  std::string_view repo = version_source;
  if (!cli_feed_configured("codex", repo)) return std::unexpected(std::string(kNoReleaseFeed));
  // The check above guarantees the 7 characters of "github:", so "github:o/r" becomes o/r and the
  // request path repos/o/r/releases/latest.
  repo.remove_prefix(7);
  platform::Command c = transport::spawn_gate_check("gh");
  for (std::string a : {std::string("api"), "repos/" + std::string(repo) + "/releases/latest", std::string("--jq"),
                        std::string(".tag_name")})
    c.args.push_back(std::move(a));
  // gh is given no time limit of its own, so this one is exact, without the slack curl gets.
  auto run = device_run_command(c, std::nullopt, timings.latest_secs, "gh");
  if (!run) {
    // gh could not be run at all: said here with the harness, besides the
    // run's own line for every failed feed.
    kit::warn("cli_converge.latest_failed").kv("harness", "codex").kv("reason", run.error());
    return std::unexpected(run.error());
  }
  if (run->exit_code != 0) return std::unexpected(std::string("the release feed did not answer"));
  if (auto v = codex_release_tag_version(run->out)) return *v;
  return std::unexpected(std::string("the release feed did not answer with a version"));
}

}  // namespace quorrin::cli_converge
