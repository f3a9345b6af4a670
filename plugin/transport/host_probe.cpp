#include "plugin/transport/host_probe.h"

#include <limits>

#include "base/text/space.h"
#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/log.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::transport {

namespace {

// Each line of `text` split at "\n", a final "\r" dropped.
template <class F>
void probe_each_line(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// A run of ASCII digits as an unsigned 32-bit number; `i` moves past it.
std::optional<uint32_t> probe_read_number(std::string_view s, size_t& i) {
  size_t b = i;
  uint64_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    n = n * 10 + uint64_t(s[i] - '0');
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    ++i;
  }
  if (i == b) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::optional<std::string> probe_value(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

bool probe_marker_line(std::string_view out, std::string_view marker, std::string_view value) {
  bool found = false;
  probe_each_line(out, [&](std::string_view line) {
    if (found) return;
    std::string_view t = text::trim_unicode_space(line);
    found = t.size() == marker.size() + 1 + value.size() && t.starts_with(marker) && t[marker.size()] == '=' &&
            t.substr(marker.size() + 1) == value;
  });
  return found;
}

}  // namespace

std::string_view history_retention_word(HistoryRetention r) {
  switch (r) {
    case HistoryRetention::enforced: return "enforced";
    case HistoryRetention::unparseable: return "unparseable";
    case HistoryRetention::unknown: break;
  }
  return "unknown";
}

std::string_view history_daemon_word(HistoryDaemon d) {
  switch (d) {
    case HistoryDaemon::supported: return "supported";
    case HistoryDaemon::tooOld: return "tooOld";
    case HistoryDaemon::unknown: break;
  }
  return "unknown";
}

std::string host_harness_shell_line(std::string_view command) {
  return "PATH=\"$PATH:$HOME/.local/bin\"; " + std::string(command);
}

std::string host_probe_forge_host() {
  if (auto h = kit::kit_env_var("FORGE_SSH_HOST"); h && !h->empty()) return *h;
  return "github.com";
}

std::string host_probe_script(std::string_view forge_host) {
  auto login = [](std::string_view marker, std::string_view tool) {
    return "echo \"" + std::string(marker) + "=$(bash -lc 'command -v " + std::string(tool) + "' 2>/dev/null)\"; true\n";
  };
  // A harness CLI is also found where its own installer puts it.
  auto harness = [](std::string_view marker, std::string_view tool) {
    return "echo \"" + std::string(marker) + "=$(bash -lc '" +
           host_harness_shell_line("command -v " + std::string(tool)) + "' 2>/dev/null)\"; true\n";
  };
  std::string s;
  s += "echo \"QUORRIN_PROBE_HOME=$HOME\"\n";
  s += "echo \"QUORRIN_PROBE_COWFS=$(stat -f -c %T \"$HOME/.quorrin\" 2>/dev/null || echo absent)\"; true\n";
  s += "echo \"QUORRIN_PROBE_UNAME=$(uname -sm 2>/dev/null)\"; true\n";
  s += login("QUORRIN_PROBE_GIT", "git");
  s += "echo \"QUORRIN_PROBE_NODE=$(bash -lc 'export NVM_DIR=\"$HOME/.nvm\"; [ -s \"$NVM_DIR/nvm.sh\" ] && . "
       "\"$NVM_DIR/nvm.sh\" >/dev/null 2>&1; command -v node' 2>/dev/null)\"; true\n";
  s += login("QUORRIN_PROBE_TMUX", "tmux");
  s += login("QUORRIN_PROBE_MOSH", "mosh-server");
  s += "echo \"QUORRIN_PROBE_TMUX_VERSION=$(tmux -V 2>/dev/null)\"; true\n";
  s += harness("QUORRIN_PROBE_CLAUDE", "claude");
  s += harness("QUORRIN_PROBE_MUSE", "muse");
  s += harness("QUORRIN_PROBE_CODEX", "codex");
  // Codex words a ChatGPT sign-in "Logged in …" and a key "API key configured …".
  s += "echo \"QUORRIN_PROBE_CODEX_AUTHED=$(bash -lc '" + host_harness_shell_line("codex login status 2>&1") +
       "' | grep -Eq '^(Logged in|API key configured)' && echo 1 || echo 0)\"; true\n";
  s += "ssh -n -o BatchMode=yes -o ConnectTimeout=5 -T " + transport_shell_quote("git@" + std::string(forge_host)) +
       " </dev/null >/dev/null 2>&1\n";
  s += "echo \"QUORRIN_PROBE_GITHUB_REACHABLE=$?\"; true\n";
  return s;
}

bool tmux_version_below_floor(std::string_view version) {
  std::string_view v = text::trim_unicode_space(version);
  if (v.size() >= 4 && v.starts_with("tmux")) v = text::trim_unicode_space(v.substr(4));
  size_t i = 0;
  auto major = probe_read_number(v, i);
  if (!major || i >= v.size() || v[i] != '.') return false;
  ++i;
  auto minor = probe_read_number(v, i);
  if (!minor) return false;
  if (*major == 3) return *minor < 3;
  return *major < 3;
}

HostProbe host_probe_parse(std::string_view text) {
  HostProbe p;
  p.reachable = true;
  probe_each_line(text, [&](std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = line.substr(0, eq);
    std::string_view value = text::trim_unicode_space(line.substr(eq + 1));
    auto path_only = [&]() -> std::optional<std::string> {
      if (value.starts_with('/')) return std::string(value);
      return std::nullopt;
    };
    if (key == "QUORRIN_PROBE_UNAME") {
      if (value.empty()) return;
      std::vector<std::string_view> words;
      size_t i = 0;
      while (i < value.size() && words.size() < 2) {
        size_t b = i;
        while (i < value.size() && !text::unicode_space_len(value, i)) ++i;
        if (i > b) words.push_back(value.substr(b, i - b));
        while (i < value.size()) {
          size_t n = text::unicode_space_len(value, i);
          if (!n) break;
          i += n;
        }
      }
      p.os = words.empty() ? std::nullopt : std::optional<std::string>(words[0]);
      p.arch = words.size() < 2 ? std::nullopt : std::optional<std::string>(words[1]);
    } else if (key == "QUORRIN_PROBE_HOME") {
      p.home = probe_value(value);
    } else if (key == "QUORRIN_PROBE_GIT") {
      p.git_path = probe_value(value);
    } else if (key == "QUORRIN_PROBE_NODE") {
      p.node_path = probe_value(value);
    } else if (key == "QUORRIN_PROBE_TMUX") {
      p.tmux_path = probe_value(value);
    } else if (key == "QUORRIN_PROBE_TMUX_VERSION") {
      p.tmux_version = probe_value(value);
    } else if (key == "QUORRIN_PROBE_MOSH") {
      p.mosh_path = probe_value(value);
    } else if (key == "QUORRIN_PROBE_CLAUDE") {
      p.claude_path = path_only();
    } else if (key == "QUORRIN_PROBE_MUSE") {
      p.muse_path = path_only();
    } else if (key == "QUORRIN_PROBE_CODEX") {
      p.codex_path = path_only();
    } else if (key == "QUORRIN_PROBE_CODEX_AUTHED") {
      p.codex_authed = value == "1";
    } else if (key == "QUORRIN_PROBE_GITHUB_REACHABLE") {
      p.github_reachable = value == "1";
    }
  });
  p.tmux_below_floor = p.tmux_version && tmux_version_below_floor(*p.tmux_version);
  return p;
}

std::string host_probe_cowfs(std::string_view text) {
  constexpr std::string_view marker = "QUORRIN_PROBE_COWFS";
  std::optional<std::string> found;
  probe_each_line(text, [&](std::string_view line) {
    if (found || line.size() <= marker.size() || !line.starts_with(marker) || line[marker.size()] != '=') return;
    std::string_view v = text::trim_unicode_space(line.substr(marker.size() + 1));
    if (v.empty() || v.size() > 32) return;
    for (char c : v) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                c == '_';
      if (!ok) return;
    }
    found = std::string(v);
  });
  return found.value_or("unknown");
}

std::expected<HostProbe, std::string> host_probe_run(const HostTransport& t) {
  // An SSH host or the app's own distribution; only this PC's Windows side
  // has no shell to probe.
  auto cmd = transport_ssh_exec_command(t);
  if (!cmd) return std::unexpected(std::string("cannot probe a non-SSH transport"));
  const std::string script = host_probe_script(host_probe_forge_host());
  auto run = transport_run_bounded(*cmd, script, remote_run_options(std::chrono::seconds(kHostProbeSecs)), "host probe");
  if (!run) {
    kit::warn("host_probe").text(" failed: " + run.error());
    return std::unexpected(run.error());
  }
  if (run->out.truncated)
    return std::unexpected("host probe printed more output than is read (" + std::to_string(run->out.bytes.size()) +
                           " bytes kept)");
  if (exit_code_i32(run->exit_code) == 255) return HostProbe{};
  const std::string text = text::utf8_lossy(run->out.bytes);
  HostProbe p = host_probe_parse(text);
  p.cowfs = host_probe_cowfs(text);
  return p;
}

ProbeChanges host_record_apply_probe(vuvudazid::Host& host, const HostProbe& probe) {
  if (probe.home) host.remote_base_root = remote_path_join(PathFlavour::Posix, *probe.home, {std::string(kAppDirName)});
  host.os = probe.os;
  host.arch = probe.arch;
  ProbeChanges c{host.remote_muse_path != probe.muse_path, host.remote_codex_path != probe.codex_path};
  host.remote_muse_path = probe.muse_path;
  host.remote_codex_path = probe.codex_path;
  if (probe.codex_authed) host.codex_authed = true;
  return c;
}

std::string host_path_display(const std::optional<std::string>& path, const std::optional<std::string>& home) {
  if (!path) return "none";
  if (home && !home->empty() && path->starts_with(*home)) return "~" + path->substr(home->size());
  return *path;
}

bool host_marker_claude_ready(std::string_view out) { return probe_marker_line(out, "QUORRIN_CLAUDE_READY", "1"); }
bool host_marker_claude_authed(std::string_view out) { return probe_marker_line(out, "QUORRIN_CLAUDE_AUTHED", "1"); }
bool host_marker_muse_authed(std::string_view out) { return probe_marker_line(out, "QUORRIN_PROBE_MUSE_AUTHED", "1"); }
bool host_marker_codex_authed(std::string_view out) { return probe_marker_line(out, "QUORRIN_PROBE_CODEX_AUTHED", "1"); }

std::string host_claude_ready_script() {
  return "if bash -lc '" + host_harness_shell_line("claude auth status --json 2>/dev/null") + "' | tr -d '\\n' | "
         "grep -Eq '\"loggedIn\"[[:space:]]*:[[:space:]]*true([^A-Za-z0-9_]|$)'; then echo QUORRIN_CLAUDE_READY=1; "
         "else echo QUORRIN_CLAUDE_READY=0; fi\n";
}

std::string host_muse_authed_script() {
  return "if [ -s \"${XDG_CONFIG_HOME:-$HOME/.config}/muse/auth.json\" ] || [ -s \"$HOME/.config/muse/auth.json\" ]; "
         "then echo QUORRIN_PROBE_MUSE_AUTHED=1; else echo QUORRIN_PROBE_MUSE_AUTHED=0; fi\n";
}

std::string host_codex_authed_script() {
  return "if bash -lc '" + host_harness_shell_line("codex login status 2>&1") +
         "' | grep -Eq '^(Logged in|API key configured)'; then echo "
         "QUORRIN_PROBE_CODEX_AUTHED=1; else echo QUORRIN_PROBE_CODEX_AUTHED=0; fi\n";
}

std::string host_claude_authed_script() {
  return "if [ -f \"$HOME/.claude/.credentials.json\" ]; then echo QUORRIN_CLAUDE_AUTHED=1; else echo "
         "QUORRIN_CLAUDE_AUTHED=0; fi\n";
}

std::string host_login_status_scripts() {
  return host_claude_ready_script() + host_muse_authed_script() + host_codex_authed_script();
}

}  // namespace quorrin::transport
