/*
 * Builds the shell scripts that probe and install a CLI on a device, and reads back what they
 * print. The probe and the install script share one body that leaves the version line in $v; the
 * install script compares it with the target before it runs the installer, and the locked form
 * puts a lock in front of that. Results come back as marker lines on stdout, which
 * cli_install_outcome turns into success or an error text without looking at the run's exit code.
 */
#include "plugin/cli_converge/scripts.h"

#include <algorithm>

#include "kit/log.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/transport.h"
#include "base/text/ascii.h"
#include "base/text/lines.h"

namespace quorrin::cli_converge {

namespace {

using transport::transport_shell_quote;

std::string_view scripts_trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The steps of the probe that leave the first line of --version in $v.
std::string scripts_probe_body(const CliScriptSpec& spec) {
  // Goes into the script unquoted, so the value has to be one plain shell word.
  std::string env = spec.env ? spec.env->first + "=" + spec.env->second + " " : std::string();
  // Without an explicit path the loop gets an empty word, which its -n test skips.
  std::string first = spec.explicit_path && !spec.explicit_path->empty() ? transport_shell_quote(*spec.explicit_path)
                                                                         : std::string("''");
  std::string s;
  s += "v=''\n";
  s += "for c in " + first + " \"$HOME/.local/bin/" + spec.id + "\"; do\n";
  s += "  if [ -n \"$c\" ] && [ -x \"$c\" ]; then\n";
  s += "    v=$(" + env + "\"$c\" --version 2>/dev/null | head -n 1)\n";
  // A program that prints nothing does not end the search; the next candidate is tried.
  s += "    [ -n \"$v\" ] && break\n";
  s += "  fi\n";
  s += "done\n";
  // Last resort, for a program found just through the PATH that a login shell sets up.
  s += "[ -n \"$v\" ] || v=$(bash -lc " + transport_shell_quote(env + spec.id + " --version") +
       " 2>/dev/null | head -n 1)\n";
  return s;
}

}  // namespace

std::string cli_marker(std::string_view id, std::string_view key) {
  return "QUORRIN_" + text::ascii_upper(id) + "_" + std::string(key);
}

std::string cli_probe_script(const CliScriptSpec& spec) {
  return scripts_probe_body(spec) + "echo \"" + cli_marker(spec.id, "VERSION") + "=$v\"; true\n";
}

std::string cli_installer_pipe(std::string_view url, std::string_view shell, uint32_t max_secs) {
  // The connect limit never exceeds the whole: max_secs 2 gives 2 for both, the default 300 gives
  // 30 and 300.
  return "curl -fsSL --proto =https --proto-redir =https --connect-timeout " +
         std::to_string(std::min(kInstallerConnectSecs, max_secs)) + " --max-time " + std::to_string(max_secs) + " " +
         transport_shell_quote(url) + " | " + std::string(shell);
}

std::string cli_install_script(const CliScriptSpec& spec, const CliVersion& target) {
  const std::string exit_m = cli_marker(spec.id, "INSTALL_EXIT");
  std::string s = scripts_probe_body(spec);
  s += "\n";
  // The first word of the version line that starts with a digit: a CLI may
  // put its own name first ("codex-cli 0.46.0").
  s += "set -f\n";
  s += "cur=''\n";
  // $v is split unquoted on purpose; set -f keeps a word such as "*" from turning into file names.
  s += "for w in $v; do case $w in [0-9]*) cur=$w; break ;; esac; done\n";
  s += "set +f\n";
  // With target 0.10.0, an installed 0.9.0 sorts first by number and is updated, while 1.0.0 sorts
  // last and is skipped. 0.10.0-beta has the target's numbers without being the target, so it is
  // updated.
  s += "target=" + transport_shell_quote(cli_version_text(target)) + "\n";
  // Skipped only when the installed word is the target itself or its
  // numbers are higher: a pre-release of the target's numbers is behind.
  s += "if [ -n \"$cur\" ] && { [ \"$cur\" = \"$target\" ] || { [ \"${cur%%-*}\" != \"${target%%-*}\" ] && "
       "[ \"$(printf '%s\\n%s\\n' \"${cur%%-*}\" \"${target%%-*}\" | sort -t. -k1,1n -k2,2n -k3,3n | tail -n 1)\" = "
       "\"${cur%%-*}\" ]; }; }; then\n";
  s += "  echo \"" + cli_marker(spec.id, "ALREADY") + "=$cur\"\n";
  s += "  echo \"" + exit_m + "=0\"\n";
  s += "  exit 0\n";
  s += "fi\n";
  // Without pipefail a failed curl would hand the shell empty input, and the pipe would end with
  // 0, a success.
  s += "set -o pipefail\n";
  // The installer's output is captured so that no line of it can pass for a marker on stdout. The
  // 2>&1 belongs to the shell at the end of the pipe; curl's messages go straight to stderr.
  s += "out=$(" + cli_installer_pipe(spec.installer_url, spec.installer_shell) +
       (spec.installer_takes_target ? " -s -- \"$target\"" : "") + " 2>&1)\n";
  // Must directly follow the assignment, whose status is that of the pipe.
  s += "code=$?\n";
  s += "printf '%s\\n' \"$out\" | tail -n 5 >&2\n";
  s += "echo \"" + exit_m + "=$code\"\n";
  return s;
}

std::string cli_locked_install_script(const CliScriptSpec& spec, const CliVersion& target, uint32_t lock_wait_secs) {
  const std::string busy = "{ echo \"" + cli_marker(spec.id, "INSTALL_EXIT") + "=busy\"; exit 0; }";
  const std::string wait = std::to_string(lock_wait_secs);
  std::string s;
  s += "mkdir -p \"$HOME/.cache/quorrin\"\n";
  // Descriptor 9 stays open for the rest of the script, and the lock lasts as long as it does.
  s += "exec 9>>\"$HOME/.cache/quorrin/" + spec.id + "-cli-update.lock\"\n";
  s += "if command -v flock >/dev/null 2>&1; then\n";
  s += "  flock -w " + wait + " 9 || " + busy + "\n";
  s += "elif command -v perl >/dev/null 2>&1; then\n";
  // ">&=" takes over descriptor 9 itself, so the lock stays with the script after perl exits. With
  // a wait of 1 it tries at once, sleeps 2 seconds, tries again and then gives up as busy.
  s += "  perl -MFcntl=:flock -e 'open(my $f, \">&=\", 9) or exit 2; my $t = time; until (flock($f, LOCK_EX | "
       "LOCK_NB)) { exit 1 if time - $t > " +
       wait + "; sleep 2 }' || " + busy + "\n";
  s += "else\n";
  s += "  echo \"" + cli_marker(spec.id, "LOCK") + "=none\"\n";
  s += "fi\n";
  return s + cli_install_script(spec, target);
}

std::optional<std::string> cli_marker_value(std::string_view out, std::string_view marker) {
  for (auto line : text::lines(out))
    if (line.size() > marker.size() && line.starts_with(marker) && line[marker.size()] == '=')
      return std::string(scripts_trim(line.substr(marker.size() + 1)));
  return std::nullopt;
}

std::expected<void, std::string> cli_install_outcome(std::string_view id, std::string_view device,
                                                     const DeviceRunOutput& run) {
  const bool claude = id == "claude";
  auto tag = [&](log::Line& l) -> log::Line& {
    if (!claude) l.kv("harness", id);
    return l.kv("device", device);
  };
  // "claude" logs under its own event prefix and without the harness key; other ids share the
  // second prefix and are told apart by that key.
  auto event = [&](std::string_view what) { return std::string(claude ? "claude_cli." : "cli_converge.") + std::string(what); };
  const std::string lock_none = cli_marker(id, "LOCK") + "=none";
  for (auto l : text::lines(run.out)) {
    if (l == lock_none) {
      auto w = kit::warn(event("install_unlocked"));
      tag(w).kv("reason", "no_flock_or_perl");
      break;
    }
  }
  auto code = cli_marker_value(run.out, cli_marker(id, "INSTALL_EXIT"));
  std::string err;
  // The exit marker is echoed last, so its absence means the script was cut short.
  if (!code) {
    err = "The installer did not finish";
  } else if (*code == "0") {
    if (auto already = cli_marker_value(run.out, cli_marker(id, "ALREADY"))) {
      auto l = kit::info(event("install_skipped"));
      tag(l).kv("reason", "already_current").kv("version", *already);
    }
    return {};
  } else if (*code == "137") {
    // 137 is 128 + 9, a shell's status for a process ended by SIGKILL.
    err = "The installer ran out of memory";
  } else if (*code == "busy") {
    err = std::string(kInstallBusy);
  } else {
    // The value is passed on as text and need not be a number.
    err = "The installer exited with code " + *code;
  }
  {
    auto l = kit::warn(event("install_output"));
    tag(l).kv("stderr", transport::transport_redact_text(run.err));
  }
  return std::unexpected(err);
}

}  // namespace quorrin::cli_converge
