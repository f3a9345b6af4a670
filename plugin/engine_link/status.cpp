/*
 * Turns a client's connection facts into two values for the page, a status and an update status,
 * and publishes each only when it differs from the stored one. engine_status_set stores and
 * reports the first, then calls engine_update_status_refresh, which derives the second through
 * decide. A host client's refresh stores its own value before it refreshes this PC's client, which
 * folds in the values the hosts have stored. Page events go out only for this PC's primary client.
 */
#include "plugin/engine_link/status.h"

#include <boost/json.hpp>

#include <algorithm>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/busy.h"
#include "plugin/engine_link/probe.h"

namespace quorrin::engine_link {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Copies only the members that belong to the kind. The rest stay empty and are left out of the
// JSON, so a value left over from another kind can't reach the page.
EngineStatusPage engine_status_page(const EngineStatus& s) {
  EngineStatusPage p;
  p.kind = s.kind;
  if (s.kind == "ready") {
    p.daemon_version = s.daemon_version;
  } else if (s.kind == "versionSkew") {
    p.daemon_protocol = s.daemon_protocol;
    p.app_protocol = s.app_protocol;
  } else if (s.kind == "staleBinary") {
    p.daemon_build = s.daemon_build;
    p.app_build = s.app_build;
    p.auto_swap = s.auto_swap;
  } else if (s.kind == "unavailable") {
    p.reason = s.reason;
  }
  return p;
}

bj::value engine_status_to_json(const EngineStatus& s) { return json::written_value(engine_status_page(s)); }

namespace {

EngineUpdateStatus of_kind(std::string kind, std::string reason = {}) {
  EngineUpdateStatus s;
  s.kind = std::move(kind);
  s.reason = std::move(reason);
  return s;
}

EngineUpdateStatus with_blockers(std::string kind, std::string reason, std::vector<UpdateBlocker> b) {
  EngineUpdateStatus s = of_kind(std::move(kind), std::move(reason));
  s.blockers = std::move(b);
  return s;
}

bool is_local_primary(const EngineClient& c) {
  return endpoint_host_id(c.endpoint) == nullptr && c.role.load() == ClientRole::Primary;
}

// The client's own value, from its facts.
EngineUpdateStatus decide(const EngineClient& c) {
  // The checks below run from strongest to weakest and the first match wins, so their order is
  // part of the result.
  EngineStatus st = engine_link_status_snapshot(c);
  std::optional<bj::value> report = c.ready_report.copy();
  std::optional<std::string> commit = c.engine_commit.copy();
  bool pending = c.auto_swap_pending.load();
  bool unverified = c.build_unverified.load();
  std::vector<UpdateBlocker> own = engine_link_blockers(c);
  std::optional<uint32_t> stopping = c.stopping_count.copy();
  bool updated = c.updated_at.copy().has_value();

  auto report_or_own = [&] {
    if (report) {
      // An engaged but empty busy list counts as an answer and gives no blockers. The link's own
      // list is used only when there is no report or it yields no busy list.
      if (auto busy = engine_busy_agents(*report)) {
        std::vector<UpdateBlocker> out;
        for (auto& b : *busy) out.push_back({b.agent_id, std::string(busy_work_word(b.work))});
        return out;
      }
    }
    return own;
  };
  // Tests presence, not the number: a count of 0 still gives "stopping" with 0 remaining.
  if (stopping) {
    EngineUpdateStatus s = of_kind("stopping");
    s.remaining = *stopping;
    return s;
  }
  if (c.foreign_engine.load()) return of_kind("unknown", "foreignDaemon");
  if (st.kind == "idle" || st.kind == "connecting") return of_kind("unknown", "connecting");
  if (st.kind == "unavailable") return of_kind("unknown", "unavailable");
  if (st.kind == "versionSkew") return with_blockers("manual", "versionSkew", own);
  // Must come before the next check, which takes any remaining "staleBinary" as a swap that is
  // still due.
  if (st.kind == "staleBinary" && !st.auto_swap) return with_blockers("manual", "gaveUp", report_or_own());
  // A "ready" engine with a swap pending is treated like a stale one, so it shows "waiting" and
  // not "current".
  if (st.kind == "staleBinary" || (st.kind == "ready" && pending)) {
    if (report && !engine_ready_has_busy_count(*report)) return with_blockers("manual", "legacyDaemon", own);
    return with_blockers("waiting", {}, report_or_own());
  }
  if (unverified) return of_kind("unknown", "cannotVerify");
  EngineUpdateStatus s = of_kind(updated ? "updated" : "current");
  s.commit = commit;
  return s;
}

}  // namespace

EngineUpdatePage engine_update_status_page(const EngineUpdateStatus& s) {
  EngineUpdatePage p;
  p.kind = s.kind;
  if (s.kind == "current" || s.kind == "updated") {
    // An unknown commit still sets the outer optional around an empty inner one, so the page gets
    // null instead of a missing member.
    p.commit = s.commit;
  } else if (s.kind == "unknown") {
    p.reason = s.reason;
  } else if (s.kind == "waiting") {
    p.blockers = s.blockers;
    p.moved = s.moved;
    p.total = s.total;
    p.can_stop = s.can_stop;
  } else if (s.kind == "manual") {
    p.reason = s.reason;
    p.blockers = s.blockers;
  } else if (s.kind == "stopping") {
    p.remaining = s.remaining;
  }
  return p;
}

bj::value engine_update_status_to_json(const EngineUpdateStatus& s) {
  return json::written_value(engine_update_status_page(s));
}

void engine_status_set(LinkServices& svc, EngineClient& c, EngineStatus s) {
  bool changed = c.status.with([&](EngineStatus& cur) {
    // The whole status is compared, so a new reason under the same kind is also a change. The
    // value is copied in because the reports below still read s after the access to the stored
    // status has ended.
    if (cur == s) return false;
    cur = s;
    return true;
  });
  if (!changed) return;
  svc.status_changed(c, s);
  const std::string* host = endpoint_host_id(c.endpoint);
  if (!host && !is_local_primary(c)) {
    auto port = c.port.copy();
    kit::info("tillerd.peer_status").kv("port", port ? std::to_string(*port) : std::string("-")).kv("kind", s.kind);
  } else if (host) {
    kit::info("tillerd.remote_status").kv("host_id", *host).kv("kind", s.kind);
  } else if (auto r = svc.emit("tillerd:status", engine_status_to_json(s)); !r) {
    kit::warn("tillerd.status_emit_failed").kv("kind", s.kind).kv("err", r.error());
  }
  engine_update_status_refresh(svc, c);
}

EngineUpdateStatus engine_update_status_snapshot(const EngineClient& c) { return c.update_status.copy(); }

std::vector<UpdateBlocker> update_blockers_gather(const std::vector<EngineUpdateStatus>& list) {
  std::vector<UpdateBlocker> out;
  for (const auto& s : list) {
    if (s.kind == "waiting" || s.kind == "manual") out.insert(out.end(), s.blockers.begin(), s.blockers.end());
  }
  // Stable, so blockers with the same agent id keep the order of the list; duplicates are not
  // merged.
  std::stable_sort(out.begin(), out.end(),
                   [](const UpdateBlocker& a, const UpdateBlocker& b) { return a.agent_id < b.agent_id; });
  return out;
}

EngineUpdateStatus engine_update_status_combine(EngineUpdateStatus l, const std::vector<EngineUpdateStatus>& r) {
  auto any = [&](std::string_view kind) {
    return std::find_if(r.begin(), r.end(), [&](const EngineUpdateStatus& s) { return s.kind == kind; });
  };
  // A stopping host outranks whatever the local value is. With 2 remaining here and hosts at 3 and
  // 1, the result is "stopping" with 6.
  if (any("stopping") != r.end()) {
    uint32_t sum = l.kind == "stopping" ? l.remaining : 0;
    for (const auto& s : r) {
      if (s.kind == "stopping") sum += s.remaining;
    }
    EngineUpdateStatus out = of_kind("stopping");
    out.remaining = sum;
    return out;
  }
  // A local "unknown" hides the hosts' waiting and manual values too.
  if (l.kind == "stopping" || l.kind == "unknown") return l;
  std::vector<UpdateBlocker> gathered = update_blockers_gather(r);
  if (l.kind == "waiting" || l.kind == "manual") {
    // Local blockers stay in front; only the hosts' part is sorted by agent id.
    l.blockers.insert(l.blockers.end(), gathered.begin(), gathered.end());
    return l;
  }
  if (any("waiting") != r.end()) return with_blockers("waiting", {}, std::move(gathered));
  // With several manual hosts, the first in the list gives the reason while the blockers come from
  // all of them.
  if (auto m = any("manual"); m != r.end()) return with_blockers("manual", m->reason, std::move(gathered));
  // Only the kind changes; the commit shown stays the local engine's.
  if (l.kind == "current" && any("updated") != r.end()) l.kind = "updated";
  return l;
}

void engine_update_status_set(LinkServices& svc, EngineClient& c, EngineUpdateStatus v) {
  bool changed = c.update_status.with([&](EngineUpdateStatus& cur) {
    if (cur == v) return false;
    cur = v;
    return true;
  });
  if (!changed) return;
  size_t count = v.kind == "stopping" ? v.remaining
                 : (v.kind == "waiting" || v.kind == "manual") ? v.blockers.size()
                                                                : 0;
  auto num = [&](const std::optional<uint32_t>& n) {
    return v.kind == "waiting" && n ? std::to_string(*n) : std::string("-");
  };
  kit::info("tillerd.update_state")
      .kv("endpoint", endpoint_label(c.endpoint))
      .kv("kind", v.kind)
      .kv("blockers", count)
      .kv("moved", num(v.moved))
      .kv("total", num(v.total));
  if (!is_local_primary(c)) return;
  if (auto r = svc.emit("tillerd:update", engine_update_status_to_json(v)); !r) {
    kit::warn("tillerd.update_emit_failed").kv("kind", v.kind).kv("err", r.error());
  }
}

void engine_update_status_refresh(LinkServices& svc, EngineClient& c) {
  if (c.role.load() == ClientRole::Peer) return;
  c.updated_at.with([](std::optional<Clock::time_point>& at) {
    // An expired mark is dropped here only when a refresh runs: at 9.9 seconds it still counts, at
    // 10 it is cleared.
    if (at && std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *at) >= kUpdatedShown) at.reset();
  });
  EngineUpdateStatus own = decide(c);
  if (endpoint_host_id(c.endpoint)) {
    engine_update_status_set(svc, c, std::move(own));
    // Runs after the set above because the local refresh reads this host's stored value. The
    // pointer check keeps a client from refreshing itself without end.
    if (ClientRef local = svc.local_client(); local && local.get() != &c) engine_update_status_refresh(svc, *local);
    return;
  }
  std::vector<EngineUpdateStatus> hosts;
  for (const auto& h : svc.host_clients()) {
    if (h && h.get() != &c) hosts.push_back(engine_update_status_snapshot(*h));
  }
  // The local client stores the combined value, so its own part is decided afresh each time.
  // Combining into the stored value would append the hosts' blockers again on every refresh.
  engine_update_status_set(svc, c, engine_update_status_combine(std::move(own), hosts));
}

}  // namespace quorrin::engine_link
