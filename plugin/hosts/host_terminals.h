// The interactive terminals the page opens on an SSH host: the sign-in
// terminal ("host-login:" + host id, Claude Code in a login shell) and the
// connection terminal ("host-connect:" + host id, a login shell that only
// confirms the connection). Each is a raw pseudo-terminal session in the
// sessions map beside the agents' terminals, reached by the page's terminal
// commands under its key; ssh runs with the host's master options, so the
// first connection can stay behind as the host's master.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

enum class HostTerminalKind : uint8_t { login, connect };

// The session key of the host's terminal of that kind.
std::string host_terminal_key(HostTerminalKind kind, std::string_view host_id);

// Starts the host's terminal of that kind, or finds the one still running
// (then the size is not applied): its key, or the refusal. Blocks (locks,
// the socket folder, the spawn): for the blocking pool.
std::expected<std::string, std::string> host_terminal_start(AppState& st, HostTerminalKind kind,
                                                            const std::string& host_id, uint16_t rows, uint16_t cols);

void host_terminal_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
