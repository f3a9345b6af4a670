/*
 * Finds out whether a Codex binary can run a command in its own sandbox on a host.
 * codex_sandbox_probe reads the version with one script, asks the caller's memory about that host
 * and version, and runs the sandboxed command just when nothing is remembered. The verdict is read
 * from a marker line the script echoes. A definite verdict is stored; an unknown one is not, so a
 * failed run is tried again at the next call.
 */
#include "plugin/cli_converge/sandbox.h"

#include "kit/log.h"
#include "plugin/transport/exec.h"
#include "base/text/lines.h"

namespace quorrin::cli_converge {

namespace {

constexpr std::string_view kSandboxMarker = "QUORRIN_CODEX_SANDBOX_EXIT";
constexpr uint64_t kSandboxProbeSecs = 20;

std::string_view sandbox_trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> sandbox_run(const transport::HostTransport& t, const std::string& script) {
  auto r = transport::transport_run_script(t, script, kSandboxProbeSecs);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

std::string_view sandbox_verdict_word(SandboxVerdict v) {
  return v == SandboxVerdict::ok ? "ok" : v == SandboxVerdict::unavailable ? "unavailable" : "unknown";
}

SandboxVerdict codex_sandbox_verdict_of(const std::optional<std::string>& output) {
  if (!output) return SandboxVerdict::unknown;
  // The size test comes first, so the index of the "=" is in range.
  for (auto line : text::lines(*output))
    if (line.size() > kSandboxMarker.size() && line.starts_with(kSandboxMarker) && line[kSandboxMarker.size()] == '=')
      return sandbox_trim(line.substr(kSandboxMarker.size() + 1)) == "0" ? SandboxVerdict::ok : SandboxVerdict::unavailable;
  return SandboxVerdict::unknown;
}

std::optional<std::string> codex_sandbox_probe(const transport::HostTransport& t, std::string_view host_id,
                                               std::string_view codex_path, std::string_view mode_id,
                                               const SandboxMemory& memory) {
  if (mode_id == "fullAccess") return std::nullopt;
  const std::string quoted = transport::transport_shell_quote(codex_path);
  // Also the memory key when the version run fails or prints a blank first line.
  std::string version = "unknown";
  if (auto out = sandbox_run(t, quoted + " --version")) {
    std::string_view first = *out;
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (auto v = sandbox_trim(first); !v.empty()) version = std::string(v);
  }
  const std::string host(host_id);
  auto log = [&](SandboxVerdict v) {
    kit::info("codex.sandbox_probe").kv("host_id", host).kv("version", version).kv("verdict", sandbox_verdict_word(v));
  };
  if (auto known = memory.lookup(host, version)) {
    log(*known ? SandboxVerdict::ok : SandboxVerdict::unavailable);
    if (*known) return std::nullopt;
    return std::string(kCodexSandboxUnavailable);
  }
  // The device's shell expands $? after the sandboxed command has ended. The script itself ends in
  // an echo, so its own status would say nothing about the sandbox; the marker line carries it
  // instead.
  auto verdict = codex_sandbox_verdict_of(sandbox_run(t, quoted + " sandbox -- true; echo \"" + std::string(kSandboxMarker) + "=$?\""));
  log(verdict);
  // Must stay ahead of the store, which takes a bool and would record an unknown as a failed
  // sandbox.
  if (verdict == SandboxVerdict::unknown) return std::nullopt;
  memory.store(host, version, verdict == SandboxVerdict::ok);
  if (verdict == SandboxVerdict::ok) return std::nullopt;
  return std::string(kCodexSandboxUnavailable);
}

}  // namespace quorrin::cli_converge
