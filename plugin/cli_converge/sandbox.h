// Whether Codex's own sandbox works on a host: the sandboxed `true` run
// once per (host, Codex version), its verdict remembered by the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/transport/transport.h"

namespace quorrin::cli_converge {

enum class SandboxVerdict : uint8_t { ok, unavailable, unknown };
std::string_view sandbox_verdict_word(SandboxVerdict v);

inline constexpr std::string_view kCodexSandboxUnavailable = "codexSandboxUnavailable";

// The verdict of the probe script's output: the first line that begins with
// the marker and "=" decides (status 0 is ok, any other unavailable); no
// such line, or a failed run (none), is unknown.
SandboxVerdict codex_sandbox_verdict_of(const std::optional<std::string>& output);

struct SandboxMemory {
  std::function<std::optional<bool>(const std::string& host_id, const std::string& version)> lookup;
  std::function<void(const std::string& host_id, const std::string& version, bool ok)> store;
};

// None (the spawn goes ahead) or kCodexSandboxUnavailable. The mode
// "fullAccess" uses no sandbox and is never probed.
std::optional<std::string> codex_sandbox_probe(const transport::HostTransport& t, std::string_view host_id,
                                               std::string_view codex_path, std::string_view mode_id,
                                               const SandboxMemory& memory);

}  // namespace quorrin::cli_converge
