// The interactive terminals the page opens on an SSH host: the sign-in
// terminal ("host-login:" + host id, Claude Code in a login shell) and the
// connection terminal ("host-connect:" + host id, a login shell that only
// confirms the connection). Each is a raw pseudo-terminal session in the
// sessions map beside the agents' terminals, reached by the page's terminal
// commands under its key; ssh runs with the host's master options, so the
// first connection can stay behind as the host's master.
//
// Host terminals (`plugin/hosts/host_terminals.cpp`): `host_connect` and
// `host_login` start, on the blocking pool, a raw pseudo-terminal session
// (`pty_spawn_raw_session`) in the sessions map under "host-connect:" /
// "host-login:" + the host id verbatim (an id with anything but ASCII
// letters, digits and "-", "/", ":", "_" is refused first, since the window's
// event socket could not carry its events): ssh with the host's master
// options, `-t`, the alias, then `bash -lc` with the confirmation line
// (connect) or `claude` (login). Under the key's session lock a live entry is
// returned as it is (the new size ignored), a dead one pruned
// ("host.connect_pruned_dead"); a session registered meanwhile by another
// road wins and the new one is closed ("host.connect_concurrent"). The page
// reaches them with `subscribe_pty`, `write_to_pty`, `resize_pty` and
// `pty_is_alive` under the key; an ssh that fails is no refusal (the terminal
// shows ssh's words and ends with its code). The connection can stay behind
// as the host's master. `host_add` refuses, besides an empty alias and one
// with a leading "-", white space or ":", an alias with a control character
// (C0, DEL, C1: "host alias cannot contain control characters") or longer
// than 255 bytes ("host alias cannot be longer than 255 bytes"), and every
// road to ssh refuses a stored one the same way (`host_alias_unusable` in
// `host_target_resolve`). `host_ssh_aliases` offers only the patterns
// host_add takes as they stand; `ssh_config_split_args` splits as ssh does
// (spaces and tabs, both quotes, the escapes `\ `, `\"`, `\'` and `\\`; a
// line with an open quote names nothing).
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
