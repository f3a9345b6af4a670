// Requests about one agent that wait for its engine's answer: releasing its
// child (and confirming the release), settling it before a relaunch,
// cancelling a workflow run, and counting the children under a path. Each
// runs on the caller's worker thread and waits with a fixed bound.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "engine/protocol/client_msg.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/errors.h"

namespace quorrin::engine_link {

using Deadline = std::chrono::steady_clock::time_point;

enum class ReleaseOutcome : uint8_t { NotRunning, Released, Timeout };
// The outcome as the log lines write it.
inline std::string release_outcome_word(ReleaseOutcome o) {
  switch (o) {
    case ReleaseOutcome::NotRunning: return "not-running";
    case ReleaseOutcome::Released: return "released";
    case ReleaseOutcome::Timeout: return "timeout";
  }
  return "timeout";
}
enum class ConfirmOutcome : uint8_t { Confirmed, SendFailed, Timeout, NotCapable };

// Sends to the peer engine that holds the agent, else to this client's.
std::optional<Failure> engine_link_agent_request(EngineClient& c, std::optional<std::string_view> agent,
                                                   const protocol::ClientMsg& msg);
ReleaseOutcome engine_link_agent_release(EngineClient& c, std::string_view agent,
                                         std::chrono::steady_clock::duration timeout);
// As above, for an agent this client may not know.
ReleaseOutcome engine_link_agent_release_any(EngineClient& c, std::string_view agent,
                                             std::chrono::steady_clock::duration timeout);
ConfirmOutcome engine_link_release_confirm(EngineClient& c, std::string_view agent, Deadline deadline);
inline constexpr std::chrono::seconds kSettleWait{15};
// None when settled; else "peerHeld", "sendFailed", "timeout" or "notCapable".
std::optional<std::string> engine_link_agent_settle(EngineClient& c, std::string_view agent, bool cancel_queued,
                                                    std::chrono::steady_clock::duration wait = kSettleWait);
inline constexpr std::chrono::seconds kCancelWait{10};
// Accepted, or the refusal: the engine's word, "workflowCancelTimeout" or the send error.
std::optional<std::string> engine_link_workflow_cancel(EngineClient& c, std::string_view agent, std::string run_id,
                                                       std::chrono::steady_clock::duration wait = kCancelWait);
// The number of agent children under a path, or "unreachable", "unsupported" or "timeout".
std::variant<uint64_t, std::string> engine_link_process_probe(EngineClient& c, const std::string& path,
                                                              Deadline deadline);

}  // namespace quorrin::engine_link
