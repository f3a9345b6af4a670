/*
 * Gets a chat agent's thread for this app by asking a retiring engine to release it, or by
 * claiming the owner lease directly when no such engine serves it. Conditions that rule the take
 * out come back as a Failure before any request is sent or lease claimed; later results, a busy or
 * silent engine included, come back as a TakeResult. The calling thread blocks while it waits for
 * the engine's answer and for the lease.
 */
#include "plugin/chat/take_thread.h"

#include "plugin/chat/claude_settings.h"
#include "plugin/chat/readiness.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/path_lookup.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/engine_link/readiness.h"
#include "plugin/engine_link/send.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/workflow_control.h"

namespace quorrin::agents::chat {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string_view take_outcome_word(TakeOutcome o) {
  // The enum value is the index into the word table, so both must keep the same order.
  const auto i = static_cast<size_t>(o);
  return i < kTakeOutcomeWords.size() ? kTakeOutcomeWords[i] : kTakeOutcomeWords[0];
}

namespace {

// Puts a fresh slot in the table, replacing one already there for the agent. The caller shares
// ownership, so it can go on waiting on its slot after the table entry is gone.
template <class T>
std::shared_ptr<el::WaitSlot<T>> take_slot_put(el::Locked<el::SlotTable<T>>& table, const std::string& agent) {
  auto slot = std::make_shared<el::WaitSlot<T>>();
  table.with([&](auto& t) { t[agent] = slot; });
  return slot;
}
// Erases the entry only while it is still the caller's own slot; one that a later take has put in
// its place stays.
template <class T>
void take_slot_remove(el::Locked<el::SlotTable<T>>& table, const std::string& agent,
                      const std::shared_ptr<el::WaitSlot<T>>& slot) {
  table.with([&](auto& t) {
    if (auto it = t.find(agent); it != t.end() && it->second == slot) t.erase(it);
  });
}

}  // namespace

std::expected<TakeResult, Failure> chat_take_thread_execute(AppState& st, const std::string& agent_id) {
  auto link = engine_link_for_agent(st, agent_id);
  if (!link) return std::unexpected(Failure("tillerd not connected"));
  if (el::endpoint_host_id(link->endpoint)) {
    kit::info("gui.take_refused").kv("agent", agent_id).kv("reason", "agentOwnedElsewhere");
    return std::unexpected(Failure("agentOwnedElsewhere"));
  }
  // Done before the peer and retiring owners are looked up below, so that those lookups see the
  // refreshed view.
  if (st.link_services) el::engine_link_agent_refresh(*st.link_services, *link);

  auto agent = chat_agent_find(st, agent_id);
  if (!agent) return std::unexpected(Failure("agent not found"));
  auto features = el::engine_link_features_if_ready(*link);

  // An agent of unknown kind is held to the requirements of claude.
  const harness::HarnessDescriptor& d =
      harness::descriptor_for(agent->kind == vz::HarnessKind::unknown ? vz::HarnessKind::claude : agent->kind);
  auto refuse = [&](std::string word) -> std::expected<TakeResult, Failure> {
    kit::info("gui.take_refused").kv("agent", agent_id).kv("reason", word);
    return std::unexpected(Failure(std::move(word)));
  };
  // The check looks at this PC's binary, so it says nothing about an agent that runs on a host.
  if (d.checks_binary_before_spawn() && !agent->host_id) {
    std::optional<std::filesystem::path> bare_dir;
    // A bare agent has its own config folder, and readiness has to be judged against that one.
    if (agent->bare)
      bare_dir = agent->kind == vz::HarnessKind::codex ? bare_codex_config_dir_ensure(st) : bare_claude_config_dir_ensure(st);
    ChatAgentContext ctx;
    ctx.agent = *agent;
    if (auto word = chat_harness_ready(ctx, harness_status_source_local(st, bare_dir), chat_readiness_log_sink))
      return refuse(word->message);
  }
  if (auto need = d.required_engine_feature()) {
    // A link that is not ready has no feature list, which counts as lacking the feature.
    if (!features || std::find(features->begin(), features->end(), *need) == features->end()) {
      quorrin::log::write_line(d.log_engine_too_old(agent_id, "local"));
      return refuse(std::string(d.engine_too_old_reason()));
    }
  }

  // Started after the checks above, so waited_ms covers the take alone.
  const auto t0 = Clock::now();
  TakeResult out;
  // A shared engine holds its agents' claims: nothing is there to take.
  if (link->shared_engine.load() && !el::engine_link_find_peer_owner(*link, agent_id) &&
      !engine_link::engine_link_find_retiring_owner(*link, agent_id)) {
    auto port = link->port.copy();
    kit::info("gui.take")
        .kv("outcome", "sharedEngine")
        .kv("agent", agent_id)
        .kv("engine", port ? std::to_string(*port) : std::string("-"))
        .kv("waited_ms", time::ms_since(t0));
    out.outcome = TakeOutcome::sharedEngine;
    return out;
  }
  bool had_child = false;
  std::optional<uint16_t> peer_port;
  auto retiring = engine_link::engine_link_find_retiring_owner(*link, agent_id);
  // "taken" says the engine let the agent go; a lease still held elsewhere
  // is told by the connect that follows, as for any launch.
  if (!retiring) {
    (void)agent_owner_claim(st, agent_owners_dir(st), agent_id, ClaimMode::Hold);
  } else {
    peer_port = retiring->port.copy();
    // The engine answers releaseIfIdle with "released" or "busy"; both slots
    // are in place before it is asked.
    auto released = take_slot_put(retiring->release_waiters, agent_id);
    // Asking first and adding the slots afterwards could lose an answer that arrives at once.
    auto busy = take_slot_put(retiring->busy_waiters, agent_id);
    auto withdraw = [&] {
      take_slot_remove(retiring->release_waiters, agent_id, released);
      take_slot_remove(retiring->busy_waiters, agent_id, busy);
    };
    // A returned value is the send error: no answer can come, so both slots are withdrawn without
    // waiting.
    if (el::engine_link_send(*retiring, agent_id, protocol::client::ReleaseIfIdle{})) {
      withdraw();
      out.outcome = TakeOutcome::peerUnreachable;
    } else {
      const auto end = Clock::now() + chat_timings().release_wait;
      std::optional<bool> got_release;
      std::optional<std::string> got_busy;
      for (;;) {
        // The short wait also paces the loop: a busy answer or the deadline is noticed about 20 ms
        // late at most. The release is looked at first and wins if both answers are in.
        got_release = released->wait_for(20ms);
        if (got_release) break;
        got_busy = busy->peek();
        if (got_busy || Clock::now() >= end) break;
      }
      // Runs on every way out of the loop, so no slot of this take stays behind in the engine's
      // tables.
      withdraw();
      if (got_release) {
        had_child = *got_release;
        // The retiring engine lets its lease go as the child ends.
        const auto claim_end = Clock::now() + chat_timings().take_claim;
        for (;;) {
          auto claim = agent_owner_claim(st, agent_owners_dir(st), agent_id, ClaimMode::Hold);
          // Only a refused claim is worth repeating, since the holder may be about to let go; any
          // other outcome ends the loop at once. With a take_claim of 2 s and 50 ms pauses that is
          // about 40 tries.
          if (claim.kind != ClaimOutcome::Kind::Refused || Clock::now() >= claim_end) break;
          std::this_thread::sleep_for(50ms);
        }
        out.outcome = TakeOutcome::taken;
      } else if (got_busy) {
        out.outcome = TakeOutcome::peerBusy;
        out.reason = *got_busy;
      } else {
        // Neither answer came within release_wait; no claim is tried, as the engine may still be
        // driving the agent.
        out.outcome = TakeOutcome::timeout;
      }
    }
  }
  kit::info("gui.take")
      .kv("agent", agent_id)
      .kv("outcome", take_outcome_word(out.outcome))
      .kv("peer", peer_port ? std::to_string(*peer_port) : std::string("-"))
      .kv("hadChild", had_child)
      .kv("reason", out.reason.value_or("-"))
      .kv("waited_ms", time::ms_since(t0));
  return out;
}

}  // namespace quorrin::agents::chat
