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

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error/failure.h"
#include "base/json/write.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents::chat {

enum class TakeOutcome : uint8_t { taken, peerBusy, peerUnreachable, timeout, sharedEngine };
inline constexpr std::array<std::string_view, 5> kTakeOutcomeWords{"taken", "peerBusy", "peerUnreachable", "timeout",
                                                                   "sharedEngine"};
constexpr const auto& page_words(std::type_identity<TakeOutcome>) { return kTakeOutcomeWords; }
std::string_view take_outcome_word(TakeOutcome o);
template <class S>
void json_write(S& s, const TakeOutcome& o) {
  json::write_string(s, take_outcome_word(o));
}

struct TakeResult {
  TakeOutcome outcome = TakeOutcome::taken;
  std::optional<std::string> reason;  // the retiring engine's, with peerBusy only
  std::string peer_title = "Quorrin";
};
constexpr auto json_record(std::type_identity<TakeResult>) {
  using namespace json;
  return record<TakeResult>("take result", field("outcome", &TakeResult::outcome),
                            field("reason", &TakeResult::reason, optional, omit_absent),
                            field("peerTitle", &TakeResult::peer_title));
}

// "tillerd not connected", `agentOwnedElsewhere` (an agent on an SSH
// host), "agent not found", `harnessNotInstalled`, `harnessLoginRequired`,
// `harnessDaemonTooOld`, `museDaemonTooOld`; after the claim that ends a
// take-over, "agentOwnedElsewhere"[":" holder] or `ownershipUnavailable`;
// else what happened.
std::expected<TakeResult, Failure> chat_take_thread_execute(AppState& st, const std::string& agent_id);

}  // namespace quorrin::agents::chat
