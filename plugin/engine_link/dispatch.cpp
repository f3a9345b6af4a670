/*
 * Takes a decoded engine message and carries out its effects: it wakes requests waiting for an
 * answer, updates the client's records of children, turns, uploads and sends, tells the app
 * services, and forwards the message to the UI when the agent is followed. Waiters sit in tables
 * on the client, keyed by request id, path or agent, and are filled from here. What a message may
 * do depends on whether this link is the one the agent belongs to, which is worked out per
 * message. The steps run in a fixed order, because later ones see a message that earlier ones may
 * have replaced or completed.
 */
#include "plugin/engine_link/dispatch.h"

#include <cctype>
#include <functional>

#include "base/json/pointer.h"
#include "kit/log.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/io_loop.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/readiness.h"
#include "plugin/engine_link/send.h"

namespace quorrin::engine_link {

namespace srv = protocol::server;
using protocol::ServerMsg;

std::string_view authority_word(FrameAuthority a) {
  switch (a) {
    case FrameAuthority::Route:
      return "Route";
    case FrameAuthority::Observer:
      return "Observer";
    case FrameAuthority::Unrouted:
      return "Unrouted";
    case FrameAuthority::Foreign:
      return "Foreign";
  }
  return "Route";
}

// Recognises a turn's end in two event shapes, by "type" or by "method". A missing or non-string
// member reads as empty text and so never matches.
bool agent_event_is_result(const boost::json::value& event) {
  const auto* o = event.if_object();
  if (!o) return false;
  auto text = [&](std::string_view k) -> std::string_view {
    const auto* v = o->if_contains(k);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  return text("type") == "result" || text("method") == "turn/completed";
}

// With these codes the dispatcher drops the agent's pending launch, since no child will come of
// it.
bool engine_code_spawn_refused(std::string_view code) {
  return code == "capacity" || code == "pressure" || code == "shuttingDown" || code == "spawnFailed";
}

std::string_view server_msg_kind_word(const ServerMsg& m) { return protocol::server_msg_type(m); }

void engine_link_ui_follow(EngineClient& c, std::string_view agent, bool on) {
  // Followers are counted per agent: on, on, off leaves 1 and the agent is still followed. The
  // entry is erased at 0, and an off without a matching on stays at 0 rather than wrapping, so the
  // mere presence of a key means that somebody follows.
  c.ui_subscriptions.with([&](auto& m) {
    auto& n = m[std::string(agent)];
    if (on) ++n;
    else if (n > 0) --n;
    if (n == 0) m.erase(std::string(agent));
  });
}

bool engine_link_agent_followed(const EngineClient& c, std::string_view agent) {
  return c.ui_subscriptions.with([&](const auto& m) { return m.contains(std::string(agent)); });
}

// ---- Answers to waiting requests

namespace {

// Hands a value to whoever waits under the key. The entry is removed before the value is set, so a
// second answer for the same key finds nothing and returns false. Both happen under the table's
// lock.
template <class T>
bool answer_slot(Locked<SlotTable<T>>& table, const std::string& key, T value) {
  std::lock_guard g(table.mu);
  auto it = table.v.find(key);
  if (it == table.v.end()) return false;
  auto slot = std::move(it->second);
  table.v.erase(it);
  if (slot) slot->set(std::move(value));
  return true;
}

}  // namespace

// The waiter gets just the number of children, and is found by the path exactly as the engine sent
// it back.
void engine_link_answer_children_in_path(EngineClient& c, const srv::ChildrenInPath& m) {
  answer_slot<uint64_t>(c.children_probe_waiters, m.path, m.children.size());
}

// Three reply kinds share one table. The whole message is stored, so the waiter itself has to tell
// which kind it got.
void engine_link_answer_history(EngineClient& c, const ServerMsg& m) {
  std::string id;
  if (const auto* r = std::get_if<srv::HistoryResults>(&m)) id = r->request_id;
  else if (const auto* a = std::get_if<srv::HistoryAck>(&m)) id = a->request_id;
  else if (const auto* o = std::get_if<srv::HistoryReopenReady>(&m)) id = o->request_id;
  else return;
  answer_slot<ServerMsg>(c.history_reply_slots, id, m);
}

// Removes the upload an answer belongs to. The result is an id only when the engine named none, so
// that the dispatcher can write it into the message; a named upload gives nothing, because the
// message already has its id.
std::optional<std::string> engine_link_settle_uploads(EngineClient& c, std::string_view agent, const ServerMsg& m) {
  const auto* up = std::get_if<srv::Uploaded>(&m);
  const auto* err = std::get_if<srv::Error>(&m);
  if (!up && !err) return std::nullopt;
  const std::optional<std::string>& named = up ? up->upload_id : err->upload_id;
  return c.uploads_sent->with([&](auto& list) -> std::optional<std::string> {
    if (named) {
      std::erase_if(list, [&](const SentUpload& u) { return u.agent_id == agent && u.upload_id == *named; });
      return std::nullopt;
    }
    // Without an id the oldest upload of this agent is taken, which relies on the list being in
    // sending order. With a:u1, b:u2, a:u3 waiting, an unnamed answer for a removes u1 and returns
    // "u1".
    if (up || err->code == "uploadFailed") {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->agent_id != agent) continue;
        std::string id = it->upload_id;
        list.erase(it);
        return id;
      }
      return std::nullopt;
    }
    // Without a child none of the agent's uploads can be answered any more, so they all go.
    if (err->code == "noChild") std::erase_if(list, [&](const SentUpload& u) { return u.agent_id == agent; });
    return std::nullopt;
  });
}

// Matches the pong that follows a chat message to that message. The result is the id of a message
// the engine accepted, or nothing.
std::optional<std::string> engine_link_settle_sends(EngineClient& c, std::string_view agent, const ServerMsg& m) {
  uint64_t gen = c.generation.load();
  return c.pending_barriers->with([&](auto& q) -> std::optional<std::string> {
    // Entries of an earlier connection will get no pong on this one; left in the queue, they would
    // be matched to the pongs of newer messages.
    std::erase_if(q, [&](const BarrierEntry& b) { return b.generation != gen; });
    if (const auto* e = std::get_if<srv::Error>(&m); e && e->message_id) {
      for (auto& b : q) {
        if (b.agent_id == agent && b.message_id == *e->message_id && !b.refused) {
          // A refused message is marked and not removed, because its own pong is still to come.
          // With m1 and m2 queued and m1 refused, the first pong takes m1 out and returns nothing,
          // and the second returns m2. Removing m1 here would make the first pong accept m2 too
          // early.
          b.refused = true;
          break;
        }
      }
    }
    if (std::holds_alternative<srv::Pong>(m)) {
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (it->agent_id != agent) continue;
        bool refused = it->refused;
        std::string id = it->message_id;
        q.erase(it);
        if (!refused) return id;
        return std::nullopt;
      }
    }
    return std::nullopt;
  });
}

// Waiters are keyed by agent alone, so any of the three error codes for the agent answers a
// waiting cancel, whatever request caused the error.
void engine_link_answer_workflow_cancel(EngineClient& c, std::string_view agent, const ServerMsg& m) {
  std::optional<CancelAnswer> outcome;
  if (const auto* e = std::get_if<srv::Error>(&m)) {
    if (e->code == "noChild" || e->code == "childBusy" || e->code == "notAMuseAgent") {
      outcome = CancelAnswer{false, e->code};
    }
  } else if (const auto* ev = std::get_if<srv::Event>(&m); ev && ev->payload && ev->payload.head().is_object()) {
    const auto& o = ev->payload.head().get_object();
    const auto* method = o.if_contains("method");
    if (method && method->is_string() && method->get_string() == "vuvudazid/workflowCancel") {
      // Any status other than "accepted", a missing one included, counts as a refusal.
      bool ok = json::find_string(ev->payload.head(), "/params/status") == "accepted";
      outcome = ok ? CancelAnswer{true, {}} : CancelAnswer{false, "workflowCancelRefused"};
    }
  }
  if (outcome) answer_slot<CancelAnswer>(c.workflow_cancel_waiters, std::string(agent), std::move(*outcome));
}

// Looks for a "response" object holding a string request_id and subtype; an event without them is
// left alone, as most events here are not answers.
void engine_link_answer_control(EngineClient& c, const ServerMsg& m) {
  const auto* ev = std::get_if<srv::Event>(&m);
  if (!ev || !ev->payload || !ev->payload.head().is_object()) return;
  const auto* resp = ev->payload.head().get_object().if_contains("response");
  if (!resp || !resp->is_object()) return;
  const auto& r = resp->get_object();
  const auto* rid = r.if_contains("request_id");
  const auto* sub = r.if_contains("subtype");
  if (!rid || !rid->is_string() || !sub || !sub->is_string()) return;
  std::string key(rid->get_string());
  std::shared_ptr<WaitSlot<ControlAnswer>> slot;
  // The slot is copied out and the table unlocked while the answer is built. The entry goes only
  // after the answer has been set.
  c.pending_codex_config.with([&](auto& t) {
    if (auto it = t.find(key); it != t.end()) slot = it->second;
  });
  if (!slot) return;
  ControlAnswer a;
  if (sub->get_string() == "error") {
    const auto* e = r.if_contains("error");
    // A missing or empty error text is replaced, so a failed answer always has something to show.
    a.error = e && e->is_string() && !e->get_string().empty() ? std::string(e->get_string()) : "The request failed.";
  } else {
    // Any subtype but "error" is a success, and one without an inner response yields a JSON null.
    a.ok = true;
    const auto* inner = r.if_contains("response");
    a.value = inner ? *inner : boost::json::value(nullptr);
  }
  slot->set(std::move(a));
  c.pending_codex_config.with([&](auto& t) { t.erase(key); });
}

// ---- The dispatcher

namespace {

// A tool name the harness chose is logged only when it is one plain word.
bool tool_word(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // The unsigned char matters: isalnum is undefined for the negative values that bytes above 127
  // have where char is signed.
  for (unsigned char ch : s)
    if (!std::isalnum(ch) && ch != '_' && ch != '-') return false;
  return true;
}

// Compares where the app lists the agent with the end this client talks to. An agent of host h1 is
// Route on the link to h1 and Foreign on this PC's link or on another host's. A matching agent
// seen through a peer client is Observer; a retiring engine's client still counts as Route.
FrameAuthority authority_of(LinkServices& svc, const EngineClient& c, std::string_view agent) {
  AgentHome home = svc.agent_home(agent);
  if (home.kind == AgentHome::not_listed) return FrameAuthority::Unrouted;
  const std::string* host = endpoint_host_id(c.endpoint);
  bool mine = home.kind == AgentHome::local ? host == nullptr : (host && *host == home.host_id);
  if (!mine) return FrameAuthority::Foreign;
  return c.role.load() == ClientRole::Peer ? FrameAuthority::Observer : FrameAuthority::Route;
}

void child_forget(EngineClient& c, const std::string& agent) { engine_link_child_gone(c, agent); }

void release_confirmed(EngineClient& c, const std::string& agent, bool had_child) {
  answer_slot<bool>(c.release_waiters, agent, had_child);
}

// True when somebody was waiting for this answer; the dispatcher logs a busy word that nobody
// awaited.
bool agent_reply(EngineClient& c, const std::string& agent, std::string reason) {
  return answer_slot<std::string>(c.busy_waiters, agent, std::move(reason));
}

void chat_status(LinkServices& svc, EngineClient& c, const std::string& agent, std::string word) {
  engine_link_status_show(svc, c, agent, std::move(word));
}

// The child is gone: its records and its activity; the UI hears that its
// background stopped when it had shells. `via` names the message for the
// note that an agent left a retiring legacy engine.
void records_clear(LinkServices& svc, EngineClient& c, const std::string& agent, std::string_view via) {
  child_forget(c, agent);
  engine_link_migrated_note(c, agent, via);
  // The activity is cleared in any case, and the UI is told only when the clearing reports that
  // there was background work.
  if (engine_link_activity_clear(c, agent)) engine_link_background_emit(svc, agent, false, false);
}

// The current child is gone (exit or release): the UI shows the agent idle
// and, for a peer engine, hears it went idle; a routed agent's owner lease
// goes back; the thread may have moved to another engine. A release's
// waiter is woken once the idle word is out, so that what it does next (a
// fresh spawn's "busy") is never overtaken by that word.
void child_gone_show(LinkServices& svc, const ClientRef& cref, const std::string& agent, bool quiet, bool route,
                     bool peer_link, const std::function<void()>& confirm) {
  // Quiet holds back what the UI and the chat see, but neither the waiter's wake-up nor the return
  // of the lease: a switch made by the app itself still waits for its release.
  if (!quiet) chat_status(svc, *cref, agent, "idle");
  if (confirm) confirm();
  if (!quiet && peer_link) svc.chat_event_peer_idle(agent);
  if (route) svc.owner_lease_child_gone(agent);
  if (!quiet) svc.chat_event_thread_moved(cref, agent);
}

// Another live client that knows the agent: the app's primary client (this
// one when it is the primary), that client's host links and its retiring
// and peer clients. None when the app's state is not there to ask.
ClientRef child_elsewhere(LinkServices& svc, const ClientRef& cref, const std::string& agent) {
  ClientRef primary = cref->role.load() == ClientRole::Primary ? cref : svc.local_client();
  if (!primary) return nullptr;
  std::vector<ClientRef> candidates{primary};
  // Host links are asked only when the primary is the app's own local client, as the service lists
  // them for that one.
  if (primary == svc.local_client())
    for (auto& h : svc.host_clients()) candidates.push_back(h);
  for (auto& r : engine_link_retiring_clients(*primary)) candidates.push_back(r);
  for (auto& p : engine_link_peer_clients(*primary)) candidates.push_back(p);
  // The client that received the message is left out, since the question is whether another one
  // has the child.
  for (auto& o : candidates)
    if (o && o != cref && engine_link_has_agent(*o, agent)) return o;
  return nullptr;
}

}  // namespace

// Steps that return early also skip the forwarding at the end, so where a new case is placed
// decides whether the UI sees it. The decode time is only passed along with a forwarded message.
void engine_link_dispatch(LinkServices& svc, const ClientRef& cref, const tillerd_io::Envelope& env,
                          std::chrono::steady_clock::duration decode) {
  EngineClient& c = *cref;
  const ServerMsg& in = env.msg;
  // 1. Kinds that do not depend on the envelope's agent id.
  if (const auto* m = std::get_if<srv::ChildrenInPath>(&in)) return engine_link_answer_children_in_path(c, *m);
  if (std::holds_alternative<srv::HistoryResults>(in) || std::holds_alternative<srv::HistoryAck>(in) ||
      std::holds_alternative<srv::HistoryReopenReady>(in)) {
    return engine_link_answer_history(c, in);
  }
  if (const auto* call = std::get_if<srv::BrowserCall>(&in)) {
    // Only an agent this link routes may drive the browser from here; a
    // call nothing takes is answered at once, so the harness is not left
    // waiting out the engine.
    const bool routed = authority_of(svc, c, call->agent_id) == FrameAuthority::Route;
    if (routed && svc.chat_event_browser_call(cref, *call)) return;
    // The dash is logged when the call has no tool name or the name is not a plain word.
    std::string_view tool = "-";
    if (auto name = json::find_string(call->request, "/params/name"); name && tool_word(*name)) tool = *name;
    // The answer goes out before the log line, so that the line can say whether it was sent.
    auto err = engine_link_send(c, std::nullopt,
                                protocol::client::BrowserResult{call->call_id, engine_link_browser_unavailable(call->request, routed)});
    kit::info("browser.relay.call")
        .kv("agent", call->agent_id)
        .kv("tool", tool)
        .kv("outcome", err ? "unsent" : "error")
        .kv("reason", routed ? "notAvailable" : "notRouted");
    return;
  }
  if (const auto* d = std::get_if<srv::BrowserDriver>(&in)) {
    // Which app drives the agent's browser: this one when the label is its own.
    const bool self = d->label == kClientLabel;
    kit::info("browser.relay.driver").kv("agent", d->agent_id).text(" label=" + log::quoted(d->label)).kv("self", self);
    boost::json::object payload{{"label", d->label}, {"self", self}};
    if (auto r = svc.emit("browser:driver:" + d->agent_id, payload); !r)
      svc.chat_engine_warn("emit_failed agent=" + d->agent_id + " err=" + r.error());
    return;
  }
  // 2. Everything else needs the agent.
  if (!env.agent_id) return;
  const std::string& agent = *env.agent_id;
  // Both lists are settled before the authority is known. A frame refused below as foreign still
  // takes its entry out, which keeps later unnamed answers and pongs matched to the right one.
  std::optional<std::string> taken_upload = engine_link_settle_uploads(c, agent, in);
  std::optional<std::string> accepted = engine_link_settle_sends(c, agent, in);
  FrameAuthority auth = authority_of(svc, c, agent);
  std::string_view kind = server_msg_kind_word(in);

  // A foreign frame shows nothing and is not forwarded, but the bookkeeping still follows it: the
  // child's record goes, and callers waiting for a busy or release answer are woken instead of
  // being left to time out.
  if (auth == FrameAuthority::Foreign) {
    if (std::holds_alternative<srv::ProcExit>(in)) {
      child_forget(c, agent);
    } else if (const auto* b = std::get_if<srv::Busy>(&in)) {
      agent_reply(c, agent, b->reason);
    } else if (const auto* r = std::get_if<srv::Released>(&in)) {
      child_forget(c, agent);
      release_confirmed(c, agent, r->had_child);
    } else if (const auto* e = std::get_if<srv::Error>(&in); e && e->code == "noChild") {
      child_forget(c, agent);
    } else if (e && engine_code_spawn_refused(e->code)) {
      engine_link_pending_launch_drop(c, agent);
    }
    const std::string* host = endpoint_host_id(c.endpoint);
    svc.chat_engine_warn("frame_rejected agent=" + agent + " endpoint=" + (host ? *host : std::string("local")) +
                        " kind=" + std::string(kind));
    return;
  }
  // 7. A turn end from an engine without the child, while another knows it.
  if (const auto* t = std::get_if<srv::TurnIdle>(&in); t && t->no_child) {
    // Showing this idle would overwrite the status of an agent that may be working on another
    // engine. When no other client knows the agent, the message goes on and settles its status as
    // usual.
    if (child_elsewhere(svc, cref, agent)) {
      kit::info("tillerd.turn_idle_ignored").kv("agent", agent).kv("role", role_word(c.role.load())).kv("reason", "childElsewhere");
      return;
    }
  }
  // Both read the message as it arrived, before a retiring engine's refusal is rewritten below.
  engine_link_answer_workflow_cancel(c, agent, in);
  engine_link_answer_control(c, in);
  // 10. The ping after a chat message.
  if (std::holds_alternative<srv::Pong>(in)) {
    // Without an accepted id the pong was for a refused or unknown message and is dropped. A pong
    // ends here in every case and never reaches the UI.
    if (accepted) {
      if (auth == FrameAuthority::Route) {
        engine_link_send_outcome_emit(svc, agent, *accepted, "accepted");
        svc.chat_send_outcome(c, agent, *accepted, true);
      }
      else kit::info("tillerd.send_acceptance_ignored").kv("agent", agent).kv("authority", authority_word(auth));
    }
    return;
  }
  // 11. An old engine refusing work while it shuts down: the agent shows as
  // kept by it, or as moved to the updated engine.
  std::optional<ServerMsg> replaced;
  if (const auto* e = std::get_if<srv::Error>(&in);
      e && e->code == "shuttingDown" && c.role.load() == ClientRole::Legacy) {
    // With a child still in this engine the refusal becomes a Spawned with reused set, built from
    // the recorded pid (0 when unknown) and launch mode. Without one it becomes a noChild error.
    // Either then runs through the steps below as if the engine had sent it.
    if (engine_link_has_agent(c, agent)) {
      srv::Spawned s;
      s.pid = engine_link_ready_child_pid(c, agent).value_or(0);
      s.reused = true;
      s.bypass_launch = c.bypass_launch.with([&](const auto& m) {
        auto it = m.find(agent);
        return it == m.end() ? std::optional<bool>() : it->second;
      });
      replaced = s;
      kit::info("tillerd.legacy_spawn_refused").kv("agent", agent).kv("as", "reused");
    } else {
      replaced = protocol::error_msg("noChild", "moved to the updated tillerd");
      kit::info("tillerd.legacy_spawn_refused").kv("agent", agent).kv("as", "noChild");
    }
  }
  // 12. The upload id the engine did not name.
  const ServerMsg& base = replaced ? *replaced : in;
  // msg is a reference to the original, the rewritten or the completed message, so replaced and
  // filled must live until the end of the function. The original is not changed.
  std::optional<ServerMsg> filled;
  if (taken_upload) filled = server_msg_fill_upload_id(base, *taken_upload);
  const ServerMsg& msg = filled ? *filled : base;
  // 13. Quiet while the app itself switches the agent's child.
  bool quiet = false;
  if (std::holds_alternative<srv::Spawned>(msg) || std::holds_alternative<srv::ProcExit>(msg) ||
      std::holds_alternative<srv::Released>(msg)) {
    // Only the three messages that start or end a child can be quiet; everything else shows even
    // during a switch.
    quiet = engine_link_internal_switch_on(c, agent);
    if (quiet) kit::info("tillerd.internal_switch_quiet").kv("agent", agent).kv("frame", kind);
  }
  bool route = auth == FrameAuthority::Route;
  bool peer_link = c.role.load() == ClientRole::Peer;
  // 14. Per-kind effects.
  if (const auto* s = std::get_if<srv::Spawned>(&msg)) {
    // A live child counts as activity from its start: an agent spawned and
    // never spoken to still ages towards the idle reaper.
    engine_link_child_spawned(c, agent);
    // A later Released is compared with this pid to tell whether it speaks of this child or of one
    // before it.
    c.child_pids.with([&](auto& m) { m[agent] = s->pid; });
    engine_link_launch_mode_settle(c, agent, s->reused, s->bypass_launch);
    engine_link_effort_reconcile(c, agent, s->reused, s->env);
    // Only the engine the document places the agent on settles its browser
    // token: a peer's or an unlisted child's environment says nothing of it.
    if (route) svc.chat_event_browser_token(agent, s->reused, spawned_env_browser_token(s->env));
    svc.chat_event_mods_check(agent, s->reused);
  } else if (const auto* ev = std::get_if<srv::Event>(&msg)) {
    if (ev->payload) {
      // The rules read only the members the decoder kept (kEventHeadKeys).
      const bool turn_was_open = engine_link_agent_turn_open(c, agent);
      // The turn state is read just before this call because the call may change it; comparing
      // before and after shows below whether this event opened a turn.
      AgentEventOutcome out = engine_link_agent_event(c, agent, ev->payload.head());
      if (out.background != BackgroundChange::unchanged) {
        engine_link_background_emit(svc, agent, out.background == BackgroundChange::running, out.awaited);
      }
      if (out.status_word) {
        chat_status(svc, c, agent, *out.status_word);
        if (*out.status_word == "done" && peer_link) svc.chat_event_peer_idle(agent);
      }
      // A result reports the turn as over even when the same event found it closed. Otherwise only
      // the change from closed to open is reported, so the events within a turn do not announce it
      // again.
      if (agent_event_is_result(ev->payload.head())) svc.chat_event_browser_turn(agent, false);
      else if (!turn_was_open && engine_link_agent_turn_open(c, agent)) svc.chat_event_browser_turn(agent, true);
    }
  } else if (const auto* se = std::get_if<srv::Session>(&msg)) {
    if (route) svc.chat_event_session_recorded(agent, se->session_id);
    svc.chat_event_session(agent, se->session_id);
  } else if (std::holds_alternative<srv::TurnStarted>(msg)) {
    if (auto w = engine_link_turn_status(c, agent, true)) chat_status(svc, c, agent, *w);
    svc.chat_event_browser_turn(agent, true);
  } else if (std::holds_alternative<srv::TurnIdle>(msg)) {
    // No word means that there is no status to show. A peer's idle is reported after it either
    // way.
    if (auto w = engine_link_turn_status(c, agent, false)) {
      kit::info("tillerd.status_settled").kv("agent", agent).kv("reason", "turn_idle");
      chat_status(svc, c, agent, *w);
    }
    if (peer_link) svc.chat_event_peer_idle(agent);
  } else if (std::holds_alternative<srv::ProcExit>(msg)) {
    // The records go first, so whatever reacts to the idle word finds the child already forgotten.
    records_clear(svc, c, agent, "procExit");
    child_gone_show(svc, cref, agent, quiet, route, peer_link, nullptr);
  } else if (const auto* r = std::get_if<srv::Released>(&msg)) {
    // A release may arrive after its agent has a new child: with pid 200 recorded, a release for
    // pid 100 is superseded. Its waiter is answered, but the records, the status and the UI are
    // left to the new child. A release without a pid, or with none recorded, is taken as meant for
    // the current child.
    bool superseded = r->pid && c.child_pids.with([&](const auto& m) {
      auto it = m.find(agent);
      return it != m.end() && it->second != *r->pid;
    });
    if (superseded) {
      kit::info("tillerd.released_superseded").kv("agent", agent).kv("pid", *r->pid);
      release_confirmed(c, agent, r->had_child);
      return;
    }
    records_clear(svc, c, agent, "released");
    // The confirmation is passed in as a callback so that it runs between the idle word and the
    // remaining steps, not before them.
    child_gone_show(svc, cref, agent, quiet, route, peer_link, [&] { release_confirmed(c, agent, r->had_child); });
  } else if (const auto* b = std::get_if<srv::Busy>(&msg)) {
    if (!agent_reply(c, agent, b->reason)) {
      kit::info("tillerd.peer_busy_unawaited").kv("agent", agent).kv("reason", b->reason);
    }
  } else if (const auto* e = std::get_if<srv::Error>(&msg)) {
    if (engine_code_spawn_refused(e->code)) engine_link_pending_launch_drop(c, agent);
    // A known child that turns out to be missing has its record dropped. The next branch handles
    // an agent without a record, whose message was sent in vain.
    if (e->code == "noChild" && engine_link_has_agent(c, agent)) {
      child_forget(c, agent);
      engine_link_migrated_note(c, agent, "noChild");
    } else if (e->code == "noChild" && e->message_id) {
      // A message that found no child opened no turn: nothing works for
      // the agent until a child is started again.
      c.open_turns.with([&](auto& t) { t.erase(agent); });
      // Only "busy" is taken back; any other status stays as it is.
      if (engine_link_agent_status(c, agent) == std::optional<std::string>("busy")) chat_status(svc, c, agent, "idle");
    } else if (e->message_id && e->code == "childBusy") {
      kit::info("tillerd.input_refused").kv("agent", agent).kv("reason", "childBusy");
      // The entry was already marked refused when the sends were settled, so the pong that follows
      // will not report the same message as accepted.
      if (route) {
        engine_link_send_outcome_emit(svc, agent, *e->message_id, "refused");
        svc.chat_send_outcome(c, agent, *e->message_id, false);
      }
    }
  }
  // 15. Forwarding.
  if (quiet || !engine_link_agent_followed(c, agent)) return;
  // The environment can hold the agent's browser token, which was read from it above, so the UI
  // gets a copy without it. Clearing it in place is not possible, as msg is const and may refer to
  // the caller's envelope.
  if (const auto* s = std::get_if<srv::Spawned>(&msg); s && !s->env.empty()) {
    srv::Spawned copy = *s;
    copy.env.clear();
    svc.chat_event_forward(agent, copy, decode);
    return;
  }
  svc.chat_event_forward(agent, msg, decode);
}

}  // namespace quorrin::engine_link
