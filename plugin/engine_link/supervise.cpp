/*
 * Runs a connection's periodic duties in a fixed order on each tick, with the slower ones held
 * back by their own timestamps in the SupervisionContext. Flags and tables on the EngineClient
 * carry the state between ticks: a pending swap turns on the retire duty, and the blocker word and
 * round count limit its logging and its requests. The duties judge an engine from its health and
 * ready documents, and a value they cannot read there never counts as idle. The verdict on another
 * engine is a pure function of those documents and the app's build facts.
 */
#include "plugin/engine_link/supervise.h"

#include <boost/json.hpp>

#include <vector>

#include "kit/log.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/status.h"
#include "plugin/engine_link/upkeep.h"
#include "plugin/tillerd_io/build_identity.h"

namespace quorrin::engine_link {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

std::optional<std::string> engine_link_retire_reason(const EngineClient& c) { return c.retire_reason.copy(); }

// Callers log only on true, so a retire held by the same word over many checks is logged once.
// Clearing the word with nullopt makes the next hold count as a change again.
bool engine_link_retire_blocker_note(EngineClient& c, std::optional<std::string> word) {
  return c.retire_blocker.with([&](auto& cur) {
    if (cur == word) return false;
    cur = std::move(word);
    return true;
  });
}

namespace {

// An unreadable count is not zero, so an engine that leaves a count out is not taken for idle.
bool is_zero(const bj::value* v) { return probe_doc_whole(v) == std::optional<uint64_t>(0); }

// The engine's own address: this PC's client keeps its port in use apart.
EngineEndpoint effective_endpoint(const SupervisionContext& ctx) {
  // Port 0 stands for the port kept on the client. If that is unset too, the result stays 0, which
  // other_slot_duty takes as no known slot.
  if (const auto* l = std::get_if<LocalEndpoint>(&ctx.endpoint); l && l->port == 0) {
    return LocalEndpoint{ctx.client->port.copy().value_or(0)};
  }
  return ctx.endpoint;
}

// No reply and a body that is not JSON both give nullopt, so callers must read it as unknown:
// retire_duty then holds off, and ready_poll keeps the previous report.
std::optional<bj::value> ready_get(const SupervisionContext& ctx, std::chrono::milliseconds deadline) {
  auto reply = engine_link_http_get(effective_endpoint(ctx), "/ready", deadline,
                                    [&ctx](const RemoteEndpoint& ep) { return ctx.services.relay_connect(ep); });
  if (!reply) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(reply->body, ec);
  if (ec) return std::nullopt;
  return v;
}

// Settles an agent only when it is "busy", has no open turn, listed background task or running
// workflow, and its last event is at least settle_idle old. With settle_idle at 30 s, an agent
// last heard 12 s ago stays busy.
void settle_duty(SupervisionContext& ctx) {
  EngineClient& c = *ctx.client;
  std::set<std::string> turns = c.open_turns.copy();
  std::set<std::string> listed = c.background_tasks.with([](const auto& m) {
    std::set<std::string> out;
    for (const auto& [a, tasks] : m) {
      for (const auto& [_, mark] : tasks) {
        if (mark.listed) {
          out.insert(a);
          break;
        }
      }
    }
    return out;
  });
  auto now = Clock::now();
  std::vector<std::string> chosen;
  {
    // Both tables are locked only while agents are chosen; the tasks and statuses are changed
    // after this block, with neither lock held.
    std::lock_guard g1(c.last_event_at.mu);
    std::lock_guard g2(c.status_table.mu);
    for (const auto& [agent, word] : c.status_table.v) {
      if (word != "busy" || turns.contains(agent) || listed.contains(agent)) continue;
      if (engine_link_agent_workflow_running(c, agent)) continue;
      auto it = c.last_event_at.v.find(agent);
      // An agent with no recorded event has no measurable idle time and is left alone.
      if (it == c.last_event_at.v.end() || now - it->second < ctx.timings.settle_idle) continue;
      chosen.push_back(agent);
    }
  }
  for (const auto& agent : chosen) {
    engine_link_tasks_drop(c, agent);
    kit::info("tillerd.status_settled").kv("agent", agent).kv("reason", "idle");
    engine_link_status_show(ctx.services, c, agent, "done");
  }
}

// The order of the questions picks the word: with a turn open in one agent and a shell running in
// another, the answer is "turn".
std::optional<std::string> app_blocker(const EngineClient& c) {
  auto ids = engine_link_agent_ids(c);
  auto any = [&](bool (*ask)(const EngineClient&, std::string_view)) {
    for (const auto& a : ids) {
      if (ask(c, a)) return true;
    }
    return false;
  };
  if (any(engine_link_agent_turn_open)) return "turn";
  if (any(engine_link_agent_workflow_running)) return "workflow";
  if (any(engine_link_agent_tasks_open)) return "task";
  if (any(engine_link_agent_shells_running)) return "shell";
  return std::nullopt;
}

void retire_duty(SupervisionContext& ctx) {
  EngineClient& c = *ctx.client;
  auto now = Clock::now();
  if (now - ctx.retire_checked < ctx.timings.retire_period) return;
  // Stamped before the checks below, so a held or undecided retire also waits a full period before
  // the next look.
  ctx.retire_checked = now;
  std::string reason = engine_link_retire_reason(c).value_or("");
  uint32_t rounds = c.retire_rounds.load();
  // Rounds 0, 1 and 2 may each send a request; at 3 the pending flag is cleared, which stops
  // engine_link_supervise from coming here until it is set again.
  if (rounds >= 3) {
    kit::warn("tillerd.stale_retire_giving_up")
        .kv("rounds", rounds)
        .kv("reason", reason)
        .text(" — a relaunched daemon is still superseded; leaving it alone");
    c.auto_swap_pending.store(false);
    EngineStatus st = engine_link_status_snapshot(c);
    if (st.kind == "staleBinary" && st.auto_swap) {
      st.auto_swap = false;
      engine_status_set(ctx.services, c, std::move(st));
    }
    return;
  }
  // The app's own work is asked about first, so a local blocker saves the HTTP request to the
  // engine.
  if (auto word = app_blocker(c)) {
    if (engine_link_retire_blocker_note(c, *word)) {
      kit::info("tillerd.stale_drain_held")
          .kv("scope", "app")
          .kv("reason", *word)
          .text(" — keeping the superseded daemon until this finishes");
    }
    return;
  }
  auto ready = ready_get(ctx, ctx.timings.retire_ready_deadline);
  auto busy = probe_doc_whole(probe_doc_member(ready, "busyAgents"));
  // Without a readable busyAgents nothing is decided: no request goes out, no round is used up and
  // the noted blocker stays.
  if (!busy) return;
  if (*busy > 0) {
    if (engine_link_retire_blocker_note(c, std::string("daemon"))) {
      kit::info("tillerd.stale_drain_held")
          .kv("scope", "daemon")
          .kv("busy_agents", *busy)
          .text(" — keeping the superseded daemon until its children are idle");
    }
    return;
  }
  (void)engine_link_retire_blocker_note(c, std::nullopt);
  // The log shows the count before the increment, so the first request is round 0.
  uint32_t before = c.retire_rounds.exchange(rounds + 1);
  kit::info("tillerd.stale_retire").kv("round", before).kv("reason", reason).kv("live_agents", 0);
  if (!engine_link_send(c, std::nullopt, protocol::client::ShutdownWhenIdle{})) c.swap_requested.store(true);
}

void ready_poll(SupervisionContext& ctx) {
  EngineClient& c = *ctx.client;
  auto kind = engine_link_status_snapshot(c).kind;
  bool due = c.auto_swap_pending.load() || c.stopping_count.copy() || c.updated_at.copy() || kind == "versionSkew" ||
             kind == "staleBinary";
  if (!due) return;
  auto now = Clock::now();
  if (now - ctx.ready_checked < ctx.timings.ready_period) return;
  ctx.ready_checked = now;
  // A failed fetch keeps the last report, and the update status is recomputed either way because
  // the client's flags may have changed.
  if (auto ready = ready_get(ctx, ctx.timings.ready_deadline)) c.ready_report.set(std::move(*ready));
  engine_update_status_refresh(ctx.services, c);
}

// Uses a short-lived connection of its own, with the hello sent before the request. No answer is
// read, so an empty result means the request was sent, not that the engine has retired.
std::optional<Failure> greet_and_retire(SupervisionContext& ctx, uint16_t port) {
  auto token = ctx.services.engine_token();
  if (!token) return token.error();
  auto ws = engine_link_connect_blocking(LocalEndpoint{port}, *token, ConnectContext{});
  if (!ws) return ws.error();
  if (auto err = engine_link_send_frame(**ws, engine_link_hello({}))) return link_error("greet the daemon", err->chain());
  if (auto err = engine_link_send_frame(**ws, protocol::client::ShutdownWhenIdle{})) {
    return link_error("ask the daemon to retire", err->chain());
  }
  (void)(*ws)->close();
  return std::nullopt;
}

void other_slot_duty(SupervisionContext& ctx) {
  auto now = Clock::now();
  if (now - ctx.other_slot_checked < ctx.timings.other_slot_period) return;
  ctx.other_slot_checked = now;
  const auto* local = std::get_if<LocalEndpoint>(&ctx.endpoint);
  uint16_t mine = local ? std::get<LocalEndpoint>(effective_endpoint(ctx)).port : 0;
  const uint16_t* slots = ctx.timings.slot_ports;
  // With slots 5001 and 5002, an engine on 5001 looks at 5002 and the reverse; on port 6000 there
  // is no other slot and the result is 0.
  uint16_t other = mine == slots[0] ? slots[1] : mine == slots[1] ? slots[0] : 0;
  if (!local || mine == 0 || other == 0) {
    ctx.other_slot_idle = false;
    return;
  }
  ProbeResult probe = engine_link_health(other);
  const auto& ready = probe.ready;
  const auto* status = probe_doc_member(ready, "status");
  // The verdict also counts a retiring engine as outdated, so "retiring" is excluded here to avoid
  // asking it again. Zero connections means no other client is using it.
  bool idle = engine_link_probe_superseded(probe.health, ready, ctx.services.bundled_local()) && ready &&
              !(status && status->is_string() && status->get_string() == "retiring") &&
              is_zero(probe_doc_member(ready, "liveAgents")) && is_zero(probe_doc_member(ready, "busyAgents")) &&
              is_zero(probe_doc_member(ready, "connections"));
  if (!idle) {
    ctx.other_slot_idle = false;
    return;
  }
  // Two idle checks in a row are needed: the first sets the flag, the next sends the request, and
  // a check that finds it not idle starts over. This spares an engine caught between two pieces of
  // work.
  if (!ctx.other_slot_idle) {
    kit::info("tillerd.other_slot_idle").kv("port", other).text(" — asking it to retire if still idle next check");
    ctx.other_slot_idle = true;
    return;
  }
  if (auto err = greet_and_retire(ctx, other)) {
    kit::warn("tillerd.other_slot_retire").kv("port", other).kv("outcome", "failed").kv("err", err->chain());
  } else {
    kit::info("tillerd.other_slot_retire").kv("port", other).kv("outcome", "requested");
  }
  ctx.other_slot_idle = false;
}

}  // namespace

PeerEngineVerdict engine_other_port_verdict(std::string_view expected_flavor, const std::optional<bj::value>& health,
                                            const std::optional<bj::value>& ready, const BundledFacts& app) {
  PeerEngineVerdict v;
  if (!health) return v;
  const auto* flavor = probe_doc_member(health, "flavor");
  if (flavor && flavor->is_string()) {
    std::string_view f = tillerd_io::detail::trim_unicode_space(flavor->get_string());
    // A missing, non-string or blank flavor is not held against the engine; the checks go on.
    if (!f.empty() && f != expected_flavor) {
      v.kind = PeerEngineVerdict::foreignFlavor;
      return v;
    }
  }
  if (!ready) {
    v.kind = PeerEngineVerdict::noReady;
    return v;
  }
  const auto* status = probe_doc_member(ready, "status");
  const bool retiring = status && status->is_string() && status->get_string() == "retiring";
  const auto* idv = probe_doc_member(health, "buildId");
  std::optional<std::string> id = idv && idv->is_string() ? std::optional<std::string>(idv->get_string()) : std::nullopt;
  bool current;
  // A pinned build id demands an exact match, and build numbers are not looked at. A dev build
  // compares with its computed id, or accepts whatever is not retiring when it has none.
  if (app.pinned_build_id) {
    current = id && *id == *app.pinned_build_id && !retiring;
  } else if (app.dev) {
    current = !app.computed_build_id ? !retiring : (id && *id == *app.computed_build_id && !retiring);
  } else {
    bool same = id && app.computed_build_id && *id == *app.computed_build_id;
    uint64_t number = probe_doc_whole(probe_doc_member(health, "buildNumber")).value_or(0);
    // An equal id is current whatever its number. Otherwise, with the app at build 120, 120 or 121
    // is current and 119 is outdated; an unreadable number counts as 0.
    current = !(retiring || (!same && number < app.build_number));
  }
  v.kind = current ? PeerEngineVerdict::current : PeerEngineVerdict::outdated;
  v.uptime_seconds = probe_doc_whole(probe_doc_member(health, "uptimeSeconds"));
  if (!current) v.children_readable = engine_link_children_parse(*ready).has_value();
  return v;
}

bool engine_link_probe_superseded(const std::optional<bj::value>& health, const std::optional<bj::value>& ready,
                                  const BundledFacts& shipped) {
  // A foreign flavor or a missing document gives false, so other_slot_duty leaves such an engine
  // alone.
  return engine_other_port_verdict(shipped.dev ? "dev" : "channels", health, ready, shipped).kind ==
         PeerEngineVerdict::outdated;
}

void LinkServices::supervise(SupervisionContext& ctx) { engine_link_supervise(ctx); }

void engine_link_supervise(SupervisionContext& ctx) {
  EngineClient& c = *ctx.client;
  settle_duty(ctx);
  if (c.auto_swap_pending.load()) retire_duty(ctx);
  ready_poll(ctx);
  // Looking at this PC's other ports is left to the primary client of the local engine; the return
  // also ensures that the std::get below finds a LocalEndpoint.
  if (c.role.load() != ClientRole::Primary || endpoint_host_id(ctx.endpoint)) return;
  uint16_t mine = std::get<LocalEndpoint>(effective_endpoint(ctx)).port;
  engine_inventory_global(ctx.timings.inventory_period, {mine, ctx.timings.slot_ports[0], ctx.timings.slot_ports[1]})
      .pass();
  other_slot_duty(ctx);
}

}  // namespace quorrin::engine_link
