// Whether the Claude CLI at a place says it is signed in. The chat road's
// readiness asks it before a spawn or send, and the sign-in room asks it to
// learn how a sign-in ended, so it stands here, below both.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

// Where the Claude CLI runs for a sign-in or a status check: this PC itself
// (a bare agent, with its own configuration folder) or a host transport.
struct ClaudeLocal {
  std::optional<std::string> config_dir;
};
using ClaudeLoginTarget = std::variant<ClaudeLocal, transport::HostTransport>;

// Whether the Claude CLI at the target says it is signed in: its
// `auth status --json` member "loggedIn" is the boolean true. Never fails.
bool claude_auth_status_probe(const ClaudeLoginTarget& target);
// The script run on a host for the same question; it matches the member,
// never another member's true.
std::string claude_auth_status_script();

}  // namespace quorrin::agents::chat
