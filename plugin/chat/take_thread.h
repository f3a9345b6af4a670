// Taking a chat agent's thread over on this PC: from an older engine the
// link is retiring after an update (asked to let the agent go when idle),
// or, when none serves it, by claiming the agent's owner lease.
//
// `gui_take_thread` (`take_thread`): an agent on a host is
// `agentOwnedElsewhere`; the link refreshes its view of this PC's engines;
// Codex and Rere Doru need their binary on this PC's path and a sign-in, and
// an engine that announces their wire feature. With no retiring engine
// serving the agent the lease is claimed once; with one, a `releaseIfIdle`
// goes to it with slots in its `release_waiters` and `busy_waiters`, and the
// answer within `ChatTimings::release_wait` is a release (the claim retried
// for `ChatTimings::take_claim`, 2 s), `peerBusy` with the engine's reason,
// `timeout`, or `peerUnreachable` when it cannot be sent. The claim that ends
// it decides: claimed is `taken`; a lease still held elsewhere is
// `agentOwnedElsewhere[:holder]` and one not to be had `ownershipUnavailable`
// ("gui.take_refused"), never `taken`. On a shared engine (this PC's) with no
// per-host or retiring client serving the agent the answer is `sharedEngine`
// at once ("gui.take outcome=sharedEngine ... engine=<port>"): nothing is
// sent and no lease is claimed.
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
