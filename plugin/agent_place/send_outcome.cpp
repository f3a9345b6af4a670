/*
 * Keeps, for each agent, the ids of messages delivered but not yet answered, and settles them when
 * the engine answers. Deliveries add ids with chat_pending_send_record; an acceptance drops the
 * agent's whole entry, while a refusal drops one id and undoes the batch once none is left.
 * chat_send_outcome_follow picks the thread that settles the answer. Where both locks are needed,
 * the agent's GUI lock is taken before the one on pending_sends.
 */
#include "plugin/agent_place/send_outcome.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "kit/log.h"
#include "plugin/engine_link/activity.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents::chat {

namespace {

constexpr size_t kInFlightMax = 64;

// Turns the plain reference into the handle the app state keeps for this client, since a detached
// thread can outlast the caller's reference. Null when neither place holds the client; a refusal
// is then left unsettled.
el::ClientRef client_ref(AppState& st, const el::EngineClient& c) {
  if (st.engine.get() == &c) return st.engine;
  std::lock_guard g(st.engine_hosts->mu);
  for (auto& [id, ref] : st.engine_hosts->clients)
    if (ref.get() == &c) return ref;
  return nullptr;
}

}  // namespace

void chat_pending_send_record(AppState& st, const std::string& agent_id, const std::string& message_id,
                             std::optional<std::string> previous_word, bool unbind_on_refusal) {
  auto t = st.get<PlaceState>().pending_sends.lock();
  auto it = t->find(agent_id);
  if (it == t->end()) {
    (*t)[agent_id] = PlaceState::InFlightSends{{message_id}, std::move(previous_word), unbind_on_refusal};
    return;
  }
  // With 64 ids listed, the next message drops the entry and is not recorded itself. Later answers
  // to those 65 messages find no id and change nothing.
  if (it->second.message_ids.size() >= kInFlightMax) {
    t->erase(it);
    return;
  }
  // previous_word stays as the first message set it, so a refusal brings back the word from before
  // the whole batch.
  it->second.message_ids.push_back(message_id);
  // Once one message of the batch asks for the unbinding, later ones cannot withdraw it.
  it->second.unbind_on_refusal = it->second.unbind_on_refusal || unbind_on_refusal;
}

void chat_pending_send_forget(AppState& st, const std::string& agent_id, const std::string& message_id) {
  auto t = st.get<PlaceState>().pending_sends.lock();
  auto it = t->find(agent_id);
  if (it == t->end()) return;
  std::erase(it->second.message_ids, message_id);
  // An entry left empty would pass its old previous_word and unbind flag on to the next batch.
  if (it->second.message_ids.empty()) t->erase(it);
}

namespace {

// Under the agent's GUI lock: an accepted message settles the agent's whole
// in-flight entry when the entry lists it.
void pending_sends_clear(AppState& st, const std::string& agent_id, const std::string& message_id) {
  auto t = st.get<PlaceState>().pending_sends.lock();
  auto it = t->find(agent_id);
  if (it == t->end()) return;
  const auto& ids = it->second.message_ids;
  // With m1 and m2 in flight, accepting m1 removes both, so a later refusal of m2 undoes nothing.
  if (std::find(ids.begin(), ids.end(), message_id) != ids.end()) t->erase(it);
}

}  // namespace

void chat_send_accepted(AppState& st, const std::string& agent_id, const std::string& message_id) {
  auto op = agent_gui_op_lock_for(st, agent_id);
  std::lock_guard hold(*op);
  pending_sends_clear(st, agent_id, message_id);
}

void chat_send_refused(AppState& st, el::EngineClient& c, const std::string& agent_id, const std::string& message_id) {
  auto access = chat_locate(st);
  if (!access) {
    // Keeps the text before the first colon; without a colon, find gives npos and the whole text
    // stays.
    std::string reason = access.error().substr(0, access.error().find(':'));
    kit::warn("tillerd.send_refused").kv("agent", agent_id).kv("outcome", "noStore").kv("reason", reason);
    return;
  }
  std::optional<PlaceState::InFlightSends> removed;
  {
    auto op = agent_gui_op_lock_for(st, agent_id);
    std::lock_guard hold(*op);
    {
      // This lock ends with the inner block, so it is not held during the document edit below. The
      // GUI lock stays held across both.
      auto t = st.get<PlaceState>().pending_sends.lock();
      auto it = t->find(agent_id);
      if (it != t->end()) {
        auto& ids = it->second.message_ids;
        auto pos = std::find(ids.begin(), ids.end(), message_id);
        if (pos != ids.end()) {
          ids.erase(pos);
          if (ids.empty()) {
            removed = std::move(it->second);
            t->erase(it);
          }
        }
      }
    }
    // Either the id was not listed or other messages of the batch are still unanswered; in both
    // cases the target and the shown word stay.
    if (!removed) return;
    bool unbound = false;
    if (removed->unbind_on_refusal) {
      auto a = chat_agent_find(st, agent_id);
      if (a && a->target_locked) {
        auto r = chat_agent_edit(st, agent_id, [](vz::Agent& ag) { ag.target_locked = false; });
        if (!r) kit::warn("gui.target_unbind_failed").kv("agent", agent_id).kv("reason", r.error().substr(0, r.error().find(':')));
        else kit::info("gui.target_unbound").kv("agent", agent_id).kv("reason", "childBusy");
        unbound = true;
      }
    }
    kit::info("gui.send_refused").kv("agent", agent_id).kv("reason", "childBusy").kv("unbound", unbound);
  }
  // These three words leave the agent's open turn in place, as it was there before the batch. With
  // "idle", or no earlier word at all, the turn is erased and the agent is shown with that word or
  // as "idle".
  const auto& prev = removed->previous_word;
  if (!(prev && (*prev == "busy" || *prev == "limited" || *prev == "attention")))
    c.open_turns.with([&](auto& s) { s.erase(agent_id); });
  ChatHost(st).status_show(c, agent_id, prev.value_or("idle"));
}

void chat_send_outcome_follow(const std::shared_ptr<AppState>& st, el::EngineClient& c, std::string_view agent_id,
                             std::string_view message_id, bool accepted) {
  // The views may end with the caller's buffers, so the thread gets strings of its own.
  std::string agent(agent_id), mid(message_id);
  // An accepted send is settled here when its lock is free; the reader
  // thread never waits for it.
  if (accepted) {
    auto op = agent_gui_op_lock_for(*st, agent);
    if (std::unique_lock hold(*op, std::try_to_lock); hold.owns_lock()) {
      pending_sends_clear(*st, agent, mid);
      return;
    }
  }
  el::ClientRef ref = client_ref(*st, c);
  const char* name = accepted ? "gui-send-accepted" : "gui-send-refused";
  // std::thread throws system_error when no thread can be started. The answer is then only logged,
  // and the agent's entry stays as it was.
  try {
    std::thread([st, ref, agent, mid, accepted, name] {
      ::pthread_setname_np(::pthread_self(), name);
      if (accepted) chat_send_accepted(*st, agent, mid);
      else if (ref) chat_send_refused(*st, *ref, agent, mid);
    }).detach();
  } catch (const std::system_error&) {
    kit::warn(accepted ? "tillerd.send_accepted" : "tillerd.send_refused")
        .kv("agent", agent)
        .kv("outcome", "threadSpawn");
  }
}

}  // namespace quorrin::agents::chat
