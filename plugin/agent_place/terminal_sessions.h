// The terminals attached to the page, by key (an agent's under its agent
// id), and how many page subscriptions each has: agents' terminals, hosts'
// terminals, shells and sign-ins all stand here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "plugin/kernel/poison.h"

namespace quorrin::pty {
struct PtySession;
}

namespace quorrin::agents {

// Lock order: pty_subscribers, sessions.
struct TerminalSessions {
  Poisonable<std::unordered_map<std::string, std::shared_ptr<pty::PtySession>>> sessions;
  Poisonable<std::unordered_map<std::string, uint32_t>> pty_subscribers;
};

}  // namespace quorrin::agents
