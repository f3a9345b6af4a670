/*
 * Asks an engine to release, interrupt, cancel or count agent children, and blocks the caller
 * until the answer or a time limit. The release calls share one slot per agent in the client's
 * release_waiters table: the slot is put there first, then the message is sent, then the caller
 * waits on it. Settling builds on the confirmed release, and the calls that take a deadline spend
 * it on the connection first and on the answer with what is left.
 */
#include "plugin/engine_link/release.h"

#include <algorithm>
#include <thread>

#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/requests.h"
#include "plugin/engine_link/send.h"

namespace quorrin::engine_link {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Finds or creates the agent's slot under the table's lock, so callers that overlap on one agent
// wait on the same slot and one answer can serve them.
std::shared_ptr<WaitSlot<bool>> release_waiter(EngineClient& c, std::string_view agent) {
  return c.release_waiters.with([&](auto& t) {
    auto& s = t[std::string(agent)];
    if (!s) s = std::make_shared<WaitSlot<bool>>();
    return s;
  });
}
// Erases the entry only while it still holds this very slot; a newer slot stored under the same
// agent stays for its own waiter.
void release_waiter_remove(EngineClient& c, std::string_view agent, const std::shared_ptr<WaitSlot<bool>>& w) {
  c.release_waiters.with([&](auto& t) {
    if (auto it = t.find(std::string(agent)); it != t.end() && it->second == w) t.erase(it);
  });
}

bool has_feature(const EngineClient& c, std::string_view f) {
  auto fs = engine_link_features(c);
  return std::find(fs.begin(), fs.end(), f) != fs.end();
}

// Waits for a connection until the deadline, looking every 25 ms.
bool connected_by(const EngineClient& c, Deadline deadline) {
  // The connection is tested before the clock, so a deadline already past still gets one look and
  // succeeds on a live link.
  for (;;) {
    if (engine_link_current_connection(c)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
}

ReleaseOutcome release(EngineClient& c, std::string_view agent, Clock::duration timeout, bool any) {
  if (engine_link_find_peer_owner(c, agent)) return ReleaseOutcome::NotRunning;
  if (!any && !engine_link_has_agent(c, agent)) return ReleaseOutcome::NotRunning;
  // The slot must be in the table before the message goes out, or a quick answer would find nobody
  // waiting.
  auto w = release_waiter(c, agent);
  // A value from engine_link_send is a failure, so this branch runs when the release could not be
  // sent.
  if (engine_link_send(c, agent, protocol::client::Release{})) {
    engine_link_child_gone(c, agent);
    if (any) release_waiter_remove(c, agent, w);
    return ReleaseOutcome::NotRunning;
  }
  return w->wait_for(timeout) ? ReleaseOutcome::Released : ReleaseOutcome::Timeout;
}

}  // namespace

std::optional<Failure> engine_link_agent_request(EngineClient& c, std::optional<std::string_view> agent,
                                                   const protocol::ClientMsg& msg) {
  if (agent) {
    // An agent held by a peer is asked over that peer's client; without an agent, the message goes
    // straight to this client's engine.
    if (auto owner = engine_link_find_peer_owner(c, *agent)) return engine_link_send(*owner, agent, msg);
  }
  return engine_link_send(c, agent, msg);
}

ReleaseOutcome engine_link_agent_release(EngineClient& c, std::string_view agent, Clock::duration timeout) {
  return release(c, agent, timeout, false);
}
ReleaseOutcome engine_link_agent_release_any(EngineClient& c, std::string_view agent, Clock::duration timeout) {
  return release(c, agent, timeout, true);
}

ConfirmOutcome engine_link_release_confirm(EngineClient& c, std::string_view agent, Deadline deadline) {
  if (!connected_by(c, deadline)) return ConfirmOutcome::SendFailed;
  auto w = release_waiter(c, agent);
  if (engine_link_send(c, agent, protocol::client::Release{})) {
    release_waiter_remove(c, agent, w);
    return ConfirmOutcome::SendFailed;
  }
  auto left = deadline - Clock::now();
  // With a 15 s deadline and 4 s spent connecting, 11 s remain here. A deadline passed meanwhile
  // gives a zero wait, not a negative one.
  if (!w->wait_for(std::max<Clock::duration>(left, Clock::duration::zero()))) return ConfirmOutcome::Timeout;
  // An answer alone does not count as confirmed: unless the engine lists this feature, the caller
  // gets NotCapable.
  return has_feature(c, "releaseConfirmsExit") ? ConfirmOutcome::Confirmed : ConfirmOutcome::NotCapable;
}

std::optional<std::string> engine_link_agent_settle(EngineClient& c, std::string_view agent, bool cancel_queued,
                                                    Clock::duration wait) {
  if (engine_link_find_peer_owner(c, agent)) return "peerHeld";
  // The interrupt's result is dropped because the release below is tried either way and decides
  // the outcome.
  if (engine_link_has_agent(c, agent)) {
    (void)engine_link_agent_request(c, agent, protocol::client::Interrupt{cancel_queued});
  }
  switch (engine_link_release_confirm(c, agent, Clock::now() + wait)) {
    case ConfirmOutcome::Confirmed:
      return std::nullopt;
    case ConfirmOutcome::SendFailed:
      return "sendFailed";
    case ConfirmOutcome::Timeout:
      return "timeout";
    case ConfirmOutcome::NotCapable:
      return "notCapable";
  }
  return "timeout";
}

std::optional<std::string> engine_link_workflow_cancel(EngineClient& c, std::string_view agent, std::string run_id,
                                                       Clock::duration wait) {
  auto a = engine_link_request<CancelAnswer>(c, c.workflow_cancel_waiters, std::string(agent), agent,
                                             protocol::client::WorkflowCancel{std::move(run_id)}, wait,
                                             "workflowCancelTimeout");
  // Both a failed request and a refusal come back as text; only an accepted cancel gives none.
  if (!a) return a.error().message;
  if (a->accepted) return std::nullopt;
  return a->reason;
}

std::variant<uint64_t, std::string> engine_link_process_probe(EngineClient& c, const std::string& path,
                                                              Deadline deadline) {
  if (!connected_by(c, deadline)) return std::string("unreachable");
  if (!has_feature(c, "childrenByPath")) return std::string("unsupported");
  auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
  auto n = engine_link_children_probe(c, path, left);
  if (n) return *n;
  // This word must match the timeout text that engine_link_children_probe passes on; any other
  // error reads as unreachable.
  return std::string(n.error().message == "requestTimeout" ? "timeout" : "unreachable");
}

}  // namespace quorrin::engine_link
