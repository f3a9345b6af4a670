// Taking a chat agent's thread over on this PC: from an older engine the
// link is retiring after an update (asked to let the agent go when idle),
// or, when none serves it, by claiming the agent's owner lease.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error/failure.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents::chat {

enum class TakeOutcome : uint8_t { taken, peerBusy, peerUnreachable, timeout, sharedEngine };
std::string_view take_outcome_word(TakeOutcome o);

struct TakeResult {
  TakeOutcome outcome = TakeOutcome::taken;
  std::optional<std::string> reason;  // the retiring engine's, with peerBusy only
  std::string peer_title = "Quorrin";
};

// "tillerd not connected", `agentOwnedElsewhere` (an agent on an SSH
// host), "agent not found", `harnessNotInstalled`, `harnessLoginRequired`,
// `harnessDaemonTooOld`, `museDaemonTooOld`; after the claim that ends a
// take-over, "agentOwnedElsewhere"[":" holder] or `ownershipUnavailable`;
// else what happened.
std::expected<TakeResult, Failure> chat_take_thread_execute(AppState& st, const std::string& agent_id);

}  // namespace quorrin::agents::chat
