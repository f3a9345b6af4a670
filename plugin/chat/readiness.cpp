#include "plugin/chat/readiness.h"

#include "plugin/cli_converge/device.h"
#include "plugin/cli_converge/sandbox.h"
#include "plugin/kernel/document_edit.h"

#include <algorithm>
#include <chrono>

#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/lines.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/path_lookup.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engine_remote.h"
#include "plugin/engines/engines_state.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/output_readers.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_probe.h"
#include "plugin/transport/transport.h"
#include "plugin/chat/chat_state.h"

namespace quorrin::agents::chat {

namespace stdfs = std::filesystem;

namespace {

std::string readiness_line(log::Level level, std::string_view event, std::string_view rest) {
  return log::line_head(level, event) + " " + std::string(rest);
}

// The user's local bin folder's copy, quoted with the home folder left to
// the shell.
std::string readiness_local_bin(std::string_view binary) {
  std::string local = transport::transport_shell_quote("$HOME/.local/bin/" + std::string(binary));
  const std::string home = "'\"$HOME\"'";
  for (size_t at = 0; (at = local.find("$HOME", at)) != std::string::npos; at += home.size()) local.replace(at, 5, home);
  return local;
}

// Where the distribution has a program: the PATH its commands (the engine
// and the harnesses it starts) run with first, so a launch takes what such
// a run would; then its user's local bin folder and a login shell's PATH,
// where the CLI's own installer may have put it.
std::string readiness_distro_candidates(std::string_view binary) {
  const std::string q = transport::transport_shell_quote(binary);
  const std::string local = readiness_local_bin(binary);
  return "p=$(command -v -- " + q + " 2>/dev/null) || { if [ -x " + local + " ]; then p=" + local +
         "; else p=$(bash -lc " + transport::transport_shell_quote("command -v -- " + q) + " 2>/dev/null); fi; }\n";
}

// A probe inside the app's distribution: the binary in the user's local bin
// folder or on a login shell's PATH.
bool readiness_distro_has(std::string_view binary) {
  const std::string marker = "QUORRIN_HAS_" + text::ascii_upper(binary);
  const std::string local = readiness_local_bin(binary);
  // The name and the marker are quoted once more, so that a name is never
  // run as a command, neither by the login shell nor by the echo.
  std::string script = "if [ -x " + local + " ] || bash -lc " +
                       transport::transport_shell_quote("command -v " + transport::transport_shell_quote(binary)) +
                       " >/dev/null 2>&1; then echo " + transport::transport_shell_quote(marker + "=1") + "; else echo " +
                       transport::transport_shell_quote(marker + "=0") + "; fi";
  auto out = harness::login_probe_run_script(transport::transport_this_pc_wsl(), script);
  if (!out) return false;
  for (auto line : text::lines(*out))
    if (text::trim_ascii(line) == marker + "=1") return true;
  return false;
}

// The binary's full path in the first of those places that has it.
std::optional<std::string> readiness_distro_path(std::string_view binary) {
  std::string script = readiness_distro_candidates(binary) + "printf '%s\\n' \"$p\"\n";
  auto out = harness::login_probe_run_script(transport::transport_this_pc_wsl(), script);
  if (!out) return std::nullopt;
  std::string p(text::trim_ascii(*out));
  if (!p.starts_with('/') || p.find('\n') != std::string::npos) return std::nullopt;
  return p;
}

// Signed in on the distribution's side: Codex by its own `codex login
// status` in a login shell, Rere Doru by a non-empty auth.json in its config
// folder, where the app's own sign-in flow writes it too.
bool readiness_distro_signed_in(vz::HarnessKind kind) {
  std::string script;
  if (kind == vz::HarnessKind::codex) {
    // Codex signed in by an API key says "API key configured", not
    // "Logged in".
    auto out = harness::login_probe_run_script(
        transport::transport_this_pc_wsl(),
        "if bash -lc 'codex login status 2>&1' | grep -Eq '^(Logged in|API key configured)'; then echo "
        "QUORRIN_PROBE_CODEX_AUTHED=1; else echo QUORRIN_PROBE_CODEX_AUTHED=0; fi\n");
    if (!out) return false;
    for (auto line : text::lines(*out)) {
      auto t = text::trim_ascii(line);
      if (t.starts_with("QUORRIN_PROBE_") && t.ends_with("_AUTHED=1")) return true;
    }
    return false;
  }
  if (kind == vz::HarnessKind::muse) {
    script = "if [ -s \"${XDG_CONFIG_HOME:-$HOME/.config}/muse/auth.json\" ] || [ -s \"$HOME/.config/muse/auth.json\" ]; "
             "then echo QUORRIN_PROBE_MUSE_AUTHED=1; else echo QUORRIN_PROBE_MUSE_AUTHED=0; fi";
  } else {
    return harness::descriptor_for(kind).signed_in();
  }
  auto out = harness::login_probe_run_script(transport::transport_this_pc_wsl(), script);
  if (!out) return false;
  for (auto line : text::lines(*out)) {
    auto t = text::trim_ascii(line);
    if (t.starts_with("QUORRIN_PROBE_") && t.ends_with("_AUTHED=1")) return true;
  }
  return false;
}

// Signed in as the harness itself judges it on the side it runs on; a bare
// agent's own folder answers for it when the harness keeps its sign-in there.
bool readiness_signed_in(vz::HarnessKind kind, const std::optional<stdfs::path>& bare_dir, bool in_distro) {
  const harness::HarnessDescriptor& d = harness::descriptor_for(kind);
  if (bare_dir) {
    if (auto known = d.signed_in_with_config_dir(*bare_dir); known && *known) return true;
  }
  return in_distro ? readiness_distro_signed_in(kind) : d.signed_in();
}

std::optional<stdfs::path> readiness_exe_dir() {
  std::error_code ec;
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<vz::Host> chat_host_record_find(AppState& st, std::string_view host_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  for (const auto& h : cell.doc.hosts)
    if (h.id == host_id) return h;
  return std::nullopt;
}

std::optional<std::string> chat_spawn_host_refusal(AppState& st, const ChatAgentContext& ctx) {
  if (!ctx.agent.host_id) return std::nullopt;
  const std::string not_ready = "remoteHostNotReady";
  auto host = chat_host_record_find(st, *ctx.agent.host_id);
  if (!host || !host->remote_base_root) return not_ready;
  auto target = transport::host_target_resolve(*host);
  if (!target) return not_ready;
  // The host's system and machine, probed once per app run.
  auto platform = deploy::engine_remote_platform(&st.get<EnginesState>().remote_platforms, transport::HostTransport{target->ssh}, *host);
  if (!platform) return not_ready;
  auto triple = deploy::host_engine_target(platform->os, platform->arch);
  if (!triple) return not_ready;
  auto dir = readiness_exe_dir();
  if (!deploy::engine_bundled_path(dir, dir, *triple)) return not_ready;
  return std::nullopt;
}

std::optional<Failure> chat_engine_ready_for_send(AppState& st, std::string_view agent_id,
                                                 const std::optional<std::string>& host_id, bool bare,
                                                 std::string_view surface) {
  const auto t0 = std::chrono::steady_clock::now();
  if (host_id || bare) return std::nullopt;
  if (st.engine && el::engine_link_is_ready(*st.engine)) return std::nullopt;
  // Only a distribution reported missing refuses: while it is there (or
  // the probe cannot tell) the engine may still come up.
  if (deploy::distro_ready_check(*st.get<EnginesState>().removals).state != "missing") return std::nullopt;
  auto ms = time::ms_since(t0);
  kit::info("this_pc.not_set_up")
      .kv("agent", agent_id)
      .kv("surface", surface)
      .kv("presence", "absent")
      .kv("reason", "thisPcNotSetUp")
      .kv("dur_ms", ms);
  return Failure("thisPcNotSetUp");
}

std::optional<Failure> chat_harness_ready(const ChatAgentContext& ctx, const HarnessStatusSource& source,
                                         const std::function<void(std::string)>& sink) {
  const vz::Agent& a = ctx.agent;
  const vz::HarnessKind kind =
      a.kind == vz::HarnessKind::muse || a.kind == vz::HarnessKind::codex ? a.kind : vz::HarnessKind::claude;
  const harness::HarnessDescriptor& d = harness::descriptor_for(kind);
  if (!d.checks_binary_before_spawn()) return std::nullopt;
  if (a.host_id && !source.covers_remote) return std::nullopt;
  if (!source.installed || !source.installed(d.binary())) {
    sink(readiness_line(log::Level::warn, "gui.harness_not_installed",
                        "agent=" + log::word(a.id) + " binary=" + std::string(d.binary()) + " harness=" + std::string(d.id())));
    return Failure("harnessNotInstalled");
  }
  if (!source.signed_in || !source.signed_in(kind)) {
    sink(readiness_line(log::Level::info, "gui.harness_login_required", "agent=" + log::word(a.id) + " harness=" + std::string(d.id())));
    return Failure("harnessLoginRequired");
  }
  return std::nullopt;
}

HarnessStatusSource harness_status_source_local(AppState&, std::optional<stdfs::path> bare_config_dir) {
  HarnessStatusSource s;
  s.bare_config_dir = bare_config_dir;
  if (distro_created_known()) {
    s.side = "thisPc";
    s.installed = [](std::string_view binary) { return readiness_distro_has(binary); };
    s.resolve_path = [](std::string_view binary) { return readiness_distro_path(binary); };
  } else {
    s.side = "notSetUp";
    s.installed = [](std::string_view binary) { return kit::kit_program_on_path(binary); };
    s.resolve_path = [](std::string_view) { return std::optional<std::string>(); };
  }
  s.signed_in = [bare_config_dir, in_distro = s.side == "thisPc"](vz::HarnessKind kind) {
    return readiness_signed_in(kind, bare_config_dir, in_distro);
  };
  kit::info("claude_cli.local_side").kv("side", s.side);
  return s;
}

bool host_harness_login_verify(AppState& st, const std::string& host_id, vz::HarnessKind kind, uint64_t timeout_secs) {
  if (kind != vz::HarnessKind::codex && kind != vz::HarnessKind::muse) return false;
  std::optional<std::string> alias, codex_path;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return false;
    for (const auto& h : cell.doc.hosts)
      if (h.id == host_id) {
        alias = h.alias;
        codex_path = h.remote_codex_path;
        break;
      }
  }
  if (!alias) return false;
  auto dir = transport::transport_ssh_control_dir(*alias);
  if (!dir) return false;
  const transport::HostTransport t = transport::Ssh{*alias, *dir};
  const bool codex = kind == vz::HarnessKind::codex;
  std::string script;
  if (codex) {
    const std::string program = codex_path ? transport::transport_shell_quote(*codex_path) : std::string("codex");
    script = "bash -lc " + transport::transport_shell_quote(program + " login status") + " 2>&1\n";
  } else {
    script = transport::host_muse_authed_script();
  }
  auto out = transport::transport_run_script(t, script, timeout_secs);
  if (!out) return false;
  bool yes = false;
  std::string_view rest = *out;
  while (!rest.empty() && !yes) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    yes = codex && (line.starts_with("Logged in") || line.starts_with("API key configured"));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (!codex) yes = transport::host_marker_muse_authed(*out);
  if (!yes) return false;
  auto stored = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    persist = false;
    for (auto& h : doc.hosts)
      if (h.id == host_id) {
        bool& flag = codex ? h.codex_authed : h.muse_authed;
        persist = !flag;
        flag = true;
        break;
      }
    return {};
  });
  std::optional<std::string> err;
  if (!stored) err = stored.error();
  const char* event = codex ? "host.codex_login.verified" : "host.muse_login.verified";
  if (err) kit::warn(event).kv("host_id", host_id).kv("persisted", false).kv("err", *err);
  else kit::info(event).kv("host_id", host_id);
  return true;
}

HarnessStatusSource harness_status_source_host(const vz::Host& host, AppState* st) {
  HarnessStatusSource s;
  s.side = "host";
  s.covers_remote = true;
  s.installed = [host](std::string_view binary) {
    if (binary == "codex") return host.remote_codex_path.has_value();
    if (binary == "muse") return host.remote_muse_path.has_value();
    return host.remote_claude_path.has_value();
  };
  s.signed_in = [host, st](vz::HarnessKind kind) {
    if (kind == vz::HarnessKind::codex) return host.codex_authed || (st && host_harness_login_verify(*st, host.id, kind));
    if (kind == vz::HarnessKind::muse) return host.muse_authed || (st && host_harness_login_verify(*st, host.id, kind));
    return host.claude_authed;
  };
  s.resolve_path = [host](std::string_view binary) -> std::optional<std::string> {
    if (binary == "codex") return host.remote_codex_path;
    if (binary == "muse") return host.remote_muse_path;
    if (binary == "claude") return host.remote_claude_path;
    return std::nullopt;
  };
  return s;
}

RelayAvailability browser_relay_availability(int mode, const std::optional<std::vector<std::string>>& features) {
  const int refused = mode == 0 ? 1 : 2;
  if (!features) return {refused, mode == 1 ? "hostNotConnected" : "engineNotConnected"};
  if (std::find(features->begin(), features->end(), "browserRelay") != features->end()) return {0, ""};
  return {refused, mode == 1 ? "hostWithoutRelay" : "engineWithoutRelay"};
}

void chat_spawn_argv_resolve(std::vector<std::string>& argv, std::string_view binary, const HarnessStatusSource& source) {
  if (argv.empty() || argv.front() != binary || !source.resolve_path) return;
  if (auto p = source.resolve_path(binary); p && !p->empty()) argv.front() = *p;
}

void chat_readiness_log_sink(std::string line) { log::write_line(line); }

std::optional<std::string> chat_codex_sandbox_check(AppState& st, const vz::Agent& agent, const vz::Host& host) {
  if (agent.kind != vz::HarnessKind::codex || !host.remote_codex_path) return std::nullopt;
  auto target = transport::host_target_resolve(host);
  if (!target) return std::nullopt;
  cli_converge::SandboxMemory memory;
  memory.lookup = [&st](const std::string& h, const std::string& v) -> std::optional<bool> {
    auto g = st.get<ChatState>().codex_sandbox_verdicts.lock();
    if (auto it = g->find({h, v}); it != g->end()) return it->second;
    return std::nullopt;
  };
  memory.store = [&st](const std::string& h, const std::string& v, bool ok) {
    auto g = st.get<ChatState>().codex_sandbox_verdicts.lock();
    (*g)[{h, v}] = ok;
  };
  const std::string mode =
      harness::harness_effective_mode(harness::descriptor_for(vz::HarnessKind::codex), agent.permission_mode);
  return cli_converge::codex_sandbox_probe(target->ssh, host.id, *host.remote_codex_path, mode, memory);
}

}  // namespace quorrin::agents::chat
