/*
 * Asks outdated engines to go, then follows each one on a detached thread, so the caller has its
 * answer before an engine has gone. engine_update_run picks the engines, marks each link through
 * stopping_count, sends the plan's messages and starts the wait. The mark doubles as the guard
 * against a second request: it goes up before the first message and comes down as the wait's last
 * step, or at once when no thread could be started. The local wait compares /health answers with a
 * baseline read before anything was sent, while the remote wait reads the link's own status
 * snapshots.
 */
#include "plugin/engines/engine_update.h"

#include <algorithm>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "kit/log.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/status.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

namespace el = engine_link;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

void update_line(std::string_view text) {
  kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() + " " + std::string(text));
}

bool update_has_feature(const el::EngineClient& c, std::string_view f) {
  auto list = el::engine_link_features(c);
  return std::find(list.begin(), list.end(), f) != list.end();
}

bool update_outdated(const el::EngineUpdateStatus& s) { return s.kind == "waiting" || s.kind == "manual"; }

// Blockers count only while the engine is outdated: three under "waiting" give 3, three under
// "current" give 0.
uint32_t update_remaining(const el::EngineUpdateStatus& s) {
  return update_outdated(s) ? static_cast<uint32_t>(s.blockers.size()) : 0;
}

std::string endpoint_label(const el::EngineClient& c) {
  if (const auto* r = std::get_if<el::RemoteEndpoint>(&c.endpoint)) return "host:" + r->host_id;
  return "local";
}

// The agents to release: those the /ready answer reports alive (or, without
// one, the fallback ids) and those the link knows, sorted, once each.
std::vector<std::string> update_release_targets(const el::EngineClient& c, const std::optional<bj::value>& ready,
                                                std::vector<std::string> fallback) {
  return el::engine_link_children_alive(ready ? &*ready : nullptr, el::engine_link_agent_ids(c), std::move(fallback));
}

// Joins the link's own record with the children of the /ready answer, so a turn known to either
// counts, once. A child needs a boolean true turnOpen and a string agentId; other entries are
// passed over.
std::set<std::string> update_open_turns(const el::EngineClient& c, const std::optional<bj::value>& ready) {
  std::set<std::string> out = c.open_turns.copy();
  if (ready && ready->is_object()) {
    if (const auto* ch = ready->as_object().if_contains("children"); ch && ch->is_array()) {
      for (const auto& k : ch->as_array()) {
        if (!k.is_object()) continue;
        const auto* open = k.as_object().if_contains("turnOpen");
        const auto* id = k.as_object().if_contains("agentId");
        if (open && open->is_bool() && open->as_bool() && id && id->is_string()) out.insert(std::string(id->as_string()));
      }
    }
  }
  return out;
}

void update_publish(el::LinkServices& svc, el::EngineClient& c) { el::engine_update_status_refresh(svc, c); }

// Marks the link's update as running with `remaining` agents to go.
void update_mark(el::LinkServices& svc, el::EngineClient& c, uint32_t remaining) {
  // A count of 0 still marks the link: the guards test whether a value is there, not how large it
  // is.
  c.stopping_count.set(remaining);
  update_publish(svc, c);
}
void update_unmark(el::LinkServices& svc, el::EngineClient& c) {
  c.stopping_count.set(std::nullopt);
  update_publish(svc, c);
}

// A detached thread must own what it uses, so callers capture shared pointers and copies. The name
// travels as a bare pointer and must outlive the thread, as a string literal does. False tells the
// caller to take its mark back.
bool spawn_named(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      el::detail::set_thread_name(name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

EngineHealthBaseline engine_health_baseline(uint16_t port) {
  EngineHealthBaseline b;
  auto h = el::engine_health_build(port);
  if (!h) return b;
  b.answered = true;
  b.uptime_seconds = h->uptime_seconds;
  b.build_id = h->build_id;
  b.read_at = Clock::now();
  return b;
}

bool engine_update_session_kill(uint16_t port) {
  const transport::HostTransport t = transport::Wsl{transport::distro_name()};
  auto r = tmux::tmux_kill_session(t, deploy::engine_session_name(port));
  return r.has_value();
}

// Blocks its thread: with the default timings a "retireNow" child takes at most about 25 s for the
// wait, 3 s after a kill and 10 s for leaving the list, 38 s in all.
std::string engine_update_local_wait(el::LinkServices& svc, el::EngineClient& c, const LocalRetireWait& w,
                                     const UpdateTimings& t, const SessionKill& kill) {
  const auto wait = w.plan == "retireNow" ? t.retire_now_wait : t.release_all_wait;
  std::optional<el::HealthExpectation> expect;
  if (w.baseline.answered) expect = el::HealthExpectation{w.baseline.uptime_seconds, w.baseline.build_id, w.baseline.read_at};
  bool gone = el::engine_link_health_poll(w.port, expect, Clock::now() + wait);
  std::string outcome;
  // Without a baseline the session is never ended, since nothing then tells which engine holds the
  // port.
  if (!w.baseline.answered || gone) {
    outcome = gone ? "retired" : "failed";
  } else if (!w.baseline.uptime_seconds) {
    outcome = "failed";
  } else if (kill && kill(w.port)) {
    // Ending the session is not yet success: the poll must see the engine gone within kill_grace.
    // An empty kill function falls through to "failed".
    outcome = el::engine_link_health_poll(w.port, expect, Clock::now() + t.kill_grace) ? "killed" : "failed";
  } else {
    outcome = "failed";
  }
  update_line("INFO tillerd.update_now outcome=" + outcome + " port=" + std::to_string(w.port) + " plan=" + w.plan);
  if (outcome == "failed") {
    // The old engine stays, so the request flags set by engine_update_run are taken back, and a
    // retiring target's retire_now_sent with them.
    c.swap_requested.store(false);
    c.retire_now_sent.store(false);
    if (w.target) w.target->retire_now_sent.store(false);
  } else if (w.target_is_child && w.target) {
    // The old engine's link leaves the list once its connection ends.
    for (auto deadline = Clock::now() + t.child_leave_wait;;) {
      auto kids = c.retiring_clients.copy();
      if (std::find(kids.begin(), kids.end(), w.target) == kids.end() || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  update_unmark(svc, c);
  return outcome;
}

std::string engine_update_remote_wait(el::LinkServices& svc, el::EngineClient& c, const UpdateTimings& t) {
  std::string outcome = "failed";
  // Sleeps before each look; the defaults allow at most 240 looks (120000 / 500). A host engine
  // that outstays this is not killed, only reported as failed.
  for (auto deadline = Clock::now() + t.remote_wait; Clock::now() < deadline;) {
    std::this_thread::sleep_for(t.remote_poll);
    // A ready link may still be the old engine's, so the build must also be verified and the
    // update status no longer outdated.
    if (el::engine_link_status_snapshot(c).kind == "ready" && !c.build_unverified.load() &&
        el::engine_update_status_snapshot(c).kind != "waiting" && el::engine_update_status_snapshot(c).kind != "manual") {
      outcome = "retired";
      break;
    }
  }
  update_line("INFO tillerd.update_now outcome=" + outcome + " endpoint=" + endpoint_label(c));
  if (outcome == "retired") c.updated_at.set(Clock::now());
  else c.swap_requested.store(false);
  update_unmark(svc, c);
  return outcome;
}

// A refusal of this PC's engine does not stop the hosts from being asked; it is returned after
// them. A failed send does not end the update either: it is logged as sent=false and the wait
// starts all the same.
std::expected<void, std::string> engine_update_run(std::shared_ptr<el::LinkServices> svc_ref, el::ClientRef c_ref,
                                                   UpdateTimings t, SessionKill kill,
                                                   const std::function<void()>& then,
                                                   const std::vector<std::string>& local_agents) {
  el::LinkServices& svc = *svc_ref;
  el::EngineClient& c = *c_ref;
  // Hosts whose engine is outdated.
  std::vector<el::ClientRef> hosts;
  for (auto& h : svc.host_clients())
    if (h && update_outdated(el::engine_update_status_snapshot(*h))) hosts.push_back(h);

  std::optional<std::string> refusal;
  const auto kids = c.retiring_clients.copy();
  const std::string local_kind = el::engine_link_status_snapshot(c).kind;
  // True when the request concerns hosts alone: no retiring client, at least one outdated host,
  // and no version trouble on the local link. A local link that is merely down then causes no
  // refusal.
  const bool skip_local = kids.empty() && !hosts.empty() && local_kind != "versionSkew" && local_kind != "staleBinary";
  // An engine already current is not cut off to be replaced by itself.
  const std::string local_update = el::engine_update_status_snapshot(c).kind;
  const bool local_current = kids.empty() && (local_update == "current" || local_update == "updated");
  if (local_current && !skip_local) update_line("INFO tillerd.update_now outcome=current plan=none");
  if (!skip_local && !local_current) {
    el::ClientRef target_ref = kids.empty() ? nullptr : kids.front();
    el::EngineClient& target = target_ref ? *target_ref : c;
    const auto port = target.port.copy();
    const bool connected = el::engine_link_current_connection(target) && port &&
                           !std::holds_alternative<el::RemoteEndpoint>(target.endpoint);
    // Read from `c` even when a retiring client is the target, because update_mark puts the mark
    // there.
    const bool in_progress = c.stopping_count.copy().has_value();
    if (in_progress) {
      update_line("INFO tillerd.update_now outcome=duplicate \u2014 already stopping");
    } else if (target.foreign_engine.load()) {
      refusal = "foreignDaemon";
    } else if (!connected) {
      refusal = "notConnected";
    } else {
      const std::string plan = update_has_feature(target, "retireNow") ? "retireNow" : "releaseAllThenKill";
      // The baseline has to be read before a message goes out; an engine already leaving might not
      // answer, and then its session could not be ended later.
      LocalRetireWait w{*port, plan, engine_health_baseline(*port), target_ref, target_ref != nullptr};
      const std::optional<bj::value> ready = target.ready_report.copy();
      const uint32_t remaining = update_remaining(el::engine_update_status_snapshot(c));
      update_mark(svc, c, remaining);
      c.swap_requested.store(true);
      bool sent = false;
      if (plan == "retireNow") {
        sent = !el::engine_link_send(target, std::nullopt, protocol::client::RetireNow{});
        if (sent) target.retire_now_sent.store(true);
      } else {
        sent = !el::engine_link_send(target, std::nullopt, protocol::client::ShutdownWhenIdle{});
        std::vector<std::string> targets = update_release_targets(target, ready, local_agents);
        std::set<std::string> turns = update_open_turns(target, ready);
        size_t interrupted = 0;
        // Targets a, b, c with open turns b and d count 1: d is not released here.
        for (const auto& a : targets) interrupted += turns.count(a);
        update_line("INFO tillerd.update_now_release targets=" + std::to_string(targets.size()) +
                    " interrupted=" + std::to_string(interrupted));
        for (const auto& a : targets) {
          // The interrupt goes ahead of the release, and only to agents with an open turn.
          if (turns.count(a)) (void)el::engine_link_send(target, a, protocol::client::Interrupt{true});
          (void)el::engine_link_send(target, a, protocol::client::Release{});
        }
      }
      update_line("INFO tillerd.update_now_start plan=" + plan + " port=" + std::to_string(*port) +
                  " remaining=" + std::to_string(remaining) + " sent=" + (sent ? "true" : "false"));
      if (!spawn_named("vuvudazid-tillerd-update-now",
                       [svc_ref, c_ref, w, t, kill] { (void)engine_update_local_wait(*svc_ref, *c_ref, w, t, kill); })) {
        update_line("WARN tillerd.update_now outcome=failed reason=threadSpawn port=" + std::to_string(*port));
        // No wait will take the mark down, and left up it would turn later requests away as
        // duplicates.
        update_unmark(svc, c);
      }
    }
    if (refusal) update_line("WARN tillerd.update_now outcome=refused reason=" + *refusal);
  }

  for (const auto& h : hosts) {
    const std::string label = endpoint_label(*h);
    if (h->stopping_count.copy()) {
      update_line("INFO tillerd.update_now outcome=duplicate endpoint=" + label + " \u2014 already stopping");
      continue;
    }
    if (!el::engine_link_current_connection(*h)) {
      update_line("WARN tillerd.update_now outcome=refused reason=notConnected endpoint=" + label);
      continue;
    }
    update_mark(svc, *h, update_remaining(el::engine_update_status_snapshot(*h)));
    h->swap_requested.store(true);
    std::string plan;
    bool sent = false;
    if (update_has_feature(*h, "retireNow")) {
      plan = "retireNow";
      sent = !el::engine_link_send(*h, std::nullopt, protocol::client::RetireNow{});
    } else {
      plan = "releaseAll";
      sent = !el::engine_link_send(*h, std::nullopt, protocol::client::ShutdownWhenIdle{});
      // Unlike the local plan, no fallback ids are given for a host, and the interrupt goes to
      // each target without a look at open turns.
      for (const auto& a : update_release_targets(*h, h->ready_report.copy(), {})) {
        (void)el::engine_link_send(*h, a, protocol::client::Interrupt{true});
        (void)el::engine_link_send(*h, a, protocol::client::Release{});
      }
    }
    update_line("INFO tillerd.update_now_start endpoint=" + label + " plan=" + plan + " remaining=" +
                std::to_string(h->stopping_count.copy().value_or(0)) + " sent=" + (sent ? "true" : "false"));
    if (!spawn_named("vuvudazid-tillerd-update-now-remote",
                     [svc_ref, h, t] { (void)engine_update_remote_wait(*svc_ref, *h, t); })) {
      update_line("WARN tillerd.update_now outcome=failed reason=threadSpawn endpoint=" + label);
      update_unmark(svc, *h);
    }
  }
  // A duplicate or an engine already current is no refusal, so `then` runs in those cases as well.
  if (then && !(refusal && hosts.empty())) then();
  if (refusal) return std::unexpected(*refusal);
  return {};
}

}  // namespace quorrin::agents
