/*
 * Counts the agent work still running on this PC, so that a caller can decide whether ending it
 * now would cut something off. The check gathers the engine links, reads tmux and the local
 * engines through replaceable sources, and turns each failure into a short text. The tally then
 * adds up the results and words the warnings, which the check writes to the log. Order matters
 * throughout: this PC's own link goes first, because the tally judges reachability by the first
 * result alone. A failed read adds a warning but no work, so it does not hold anything up by
 * itself.
 */
#include "plugin/restart_gate/this_pc.h"

#include <pthread.h>

#include <memory>
#include <optional>
#include <thread>

#include "base/log/log.h"
#include "kit/log.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engines/state_poll.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

namespace el = engine_link;

RestartGateTally restart_gate_tally(const GateTmuxResult& tmux, const std::vector<EngineProbeResult>& engines) {
  RestartGateTally t;
  // No result at all, or a failed first one, means unreachable. Failures further back only add
  // warnings: a dead legacy engine leaves this false.
  t.engine_unreachable = engines.empty() || std::holds_alternative<std::string>(engines.front());
  if (!tmux) {
    t.warnings.push_back(log::line_head(log::Level::warn, "restart gate: local tmux state read failed, allowing terminate: ") +
                         tmux.error());
  } else {
    for (const auto& w : *tmux) {
      // The state must match exactly, while background counts in any state: {"busy", 2} and
      // {"Busy", 1} give 1 busy and 3 background.
      if (w.state == "busy") ++t.tmux_busy;
      t.tmux_background += w.background;
    }
  }
  for (const auto& e : engines) {
    if (const auto* recs = std::get_if<std::vector<el::GateAgentState>>(&e)) {
      for (const auto& r : *recs) {
        if (!r.alive) continue;
        // A turn and a call for attention on the same agent count once, but background is counted
        // apart: an alive agent with both a turn and background adds 1 to each sum.
        if (r.turn || r.attention) ++t.engine_busy;
        if (r.background) ++t.engine_background;
      }
    } else {
      // The detail is "role=<role> reason=<cause>", already in key=value form.
      t.warnings.push_back(log::line_head(log::Level::warn, "restart_gate.daemon_unreadable") + " " +
                           std::get<std::string>(e) + " allowing=true");
    }
  }
  return t;
}

RestartGateSources RestartGateSources::system() {
  RestartGateSources s;
  s.tmux_read = [](std::chrono::milliseconds limit) -> GateTmuxResult {
    auto listing = restart_gate_windows_read(limit, GateTmuxRead::Skip);
    if (!listing) return std::unexpected(listing.error());
    std::vector<GateTmuxWindow> out;
    for (const auto& r : listing->rows) out.push_back({r.claude_state, r.bg_running ? 1u : 0u});
    return out;
  };
  s.probe = el::engine_restart_gate_watch;
  // The answers must line up with the ports, an empty one standing for a failed read, since the
  // check finds a link's body by its index.
  s.ready_many = [](const std::vector<uint16_t>& ports, std::chrono::milliseconds limit) {
    std::vector<std::optional<std::string>> out;
    for (auto& r : el::engine_link_http_get_many(ports, "/ready", limit))
      out.push_back(r ? std::optional<std::string>(std::move(r->body)) : std::nullopt);
    return out;
  };
  // Goes with the Skip read above, which is quick enough for the calling thread; true would give
  // the tmux read a thread of its own.
  s.tmux_on = false;
  return s;
}

namespace {

// A thread whose body's result is kept; an abrupt failure is "panicked",
// a thread that cannot be made "spawnFailed".
template <class R>
struct GateThread {
  // Stays null until the body has returned. The thread writes this and `panicked` without a lock,
  // so both may be read only after join().
  std::unique_ptr<R> result;
  bool panicked = false;
  bool started = false;
  std::thread t;
  template <class F>
  void start(const char* name, F&& body) {
    try {
      // The thread keeps a pointer to this object, which therefore must not move once started; the
      // check holds its probes through unique_ptr for that reason.
      t = std::thread([this, name, body = std::forward<F>(body)]() mutable {
        // Linux keeps 15 bytes of a thread's name: the rest is cut.
        pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
        // An exception that left the thread's function would end the process, so it is kept as a
        // flag.
        try {
          result = std::make_unique<R>(body());
        } catch (...) {
          panicked = true;
        }
      });
      started = true;
    } catch (const std::system_error&) {
      started = false;
    }
  }
  // The same body on the calling thread: no thread to wake.
  template <class F>
  void run_here(F&& body) {
    started = true;
    try {
      result = std::make_unique<R>(body());
    } catch (...) {
      panicked = true;
    }
  }
  void join() {
    // Does nothing after run_here or a failed start. A started thread has to be joined before this
    // object goes, as destroying a joinable std::thread ends the process.
    if (t.joinable()) t.join();
  }
};

}  // namespace

RestartGateTally restart_gate_this_pc_check(AppState* st, RestartGateMode mode, const RestartGateSources& sources) {
  if (!st) {
    // An empty but successful tmux read with no engines: the tally gives no work, unreachable, and
    // no warning to log.
    const GateTmuxResult none{std::in_place};
    return restart_gate_tally(none, {});
  }
  // This PC's link first, then the hosts' links, then the older ones.
  std::vector<el::ClientRef> links{st->engine};
  {
    // The links are copied out under the lock, so it is not held during the slow probing.
    std::lock_guard lk(st->engine_hosts->mu);
    for (const auto& [_, c] : st->engine_hosts->clients) links.push_back(c);
  }
  for (auto& c : el::engine_link_retiring_clients(*st->engine)) links.push_back(std::move(c));

  // The tmux source answers at once while it is off: no thread for it then.
  GateThread<GateTmuxResult> tmux;
  auto tmux_body = [&] { return sources.tmux_read(kGateTmuxLimit); };
  if (sources.tmux_on) tmux.start("shutdown-block-tmux", tmux_body);
  else tmux.run_here(tmux_body);

  // The role is read before the probe starts, so a failure can be named even when the probe gave
  // nothing back.
  struct Probe {
    std::string role;
    GateThread<std::expected<std::vector<el::GateAgentState>, std::string>> thread;
  };
  std::vector<std::unique_ptr<Probe>> probes;
  std::optional<el::RestartGateWatch> first_in;
  std::optional<std::chrono::milliseconds> age;
  // Only a query accepts an engine's last sighting up to a set age; the watch passes none.
  if (mode == RestartGateMode::query) age = kGateQueryLastSeen;
  // With a batch source the list is empty, so no probe is made here and the results come from the
  // block below.
  for (const auto& link : sources.ready_many ? std::vector<el::ClientRef>{} : links) {
    // Hosts' links have no local endpoint and drop out here: their agents do not run on this PC.
    if (!link || !std::holds_alternative<el::LocalEndpoint>(link->endpoint)) continue;
    auto p = std::make_unique<Probe>();
    p->role = std::string(el::gate_role_word(link->role.load()));
    el::RestartGateWatch in{link, kGateProbeLimit, age};
    // The first probe (this PC's own engine) runs on the calling thread
    // once the others are started: the check waits for its slowest probe
    // either way, and one thread fewer is one wake-up fewer.
    if (!probes.empty()) p->thread.start("restart-gate-ready", [&sources, in] { return sources.probe(in); });
    probes.push_back(std::move(p));
    if (probes.size() == 1) first_in = in;
  }
  if (first_in) probes.front()->thread.run_here([&] { return sources.probe(*first_in); });
  std::vector<EngineProbeResult> engines;
  if (sources.ready_many) {
    std::vector<el::ClientRef> local;
    std::vector<uint16_t> ports;
    // Maps each link to its place among the ports. If the second of three links has no port, `at`
    // holds 0, none, 1 and only two ports are read.
    std::vector<std::optional<size_t>> at;
    for (const auto& link : links) {
      if (!link || !std::holds_alternative<el::LocalEndpoint>(link->endpoint)) continue;
      local.push_back(link);
      auto port = el::gate_ready_port(*link);
      at.push_back(port ? std::optional<size_t>(ports.size()) : std::nullopt);
      if (port) ports.push_back(*port);
    }
    auto bodies = ports.empty() ? std::vector<std::optional<std::string>>{} : sources.ready_many(ports, kGateProbeLimit);
    for (size_t i = 0; i < local.size(); ++i) {
      const std::string role(el::gate_role_word(local[i]->role.load()));
      std::optional<std::string> body;
      // A link without a port, or one the batch gave no entry for, is still judged, just with an
      // empty body.
      if (at[i] && *at[i] < bodies.size()) body = std::move(bodies[*at[i]]);
      // Caught per link, so one that throws becomes its own warning and the others are still
      // judged.
      try {
        auto r = el::engine_restart_gate_judge(el::RestartGateWatch{local[i], kGateProbeLimit, age}, body);
        if (r) engines.emplace_back(std::move(*r));
        else engines.emplace_back("role=" + role + " reason=" + r.error());
      } catch (...) {
        engines.emplace_back("role=" + role + " reason=panicked");
      }
    }
  }
  for (auto& p : probes) {
    // Joined in the order of the links and not of finishing, which keeps this PC's own engine
    // first for the tally.
    p->thread.join();
    std::string failure;
    if (!p->thread.started) failure = "spawnFailed";
    else if (p->thread.panicked || !p->thread.result) failure = "panicked";
    else if (!*p->thread.result) failure = p->thread.result->error();
    // The first dereference opens the unique_ptr, the second the expected; both hold a value once
    // no failure was noted.
    if (failure.empty()) engines.emplace_back(std::move(**p->thread.result));
    else engines.emplace_back("role=" + p->role + " reason=" + failure);
  }
  tmux.join();
  GateTmuxResult tmux_result{std::in_place};
  if (!tmux.started) tmux_result = std::unexpected(std::string("spawnFailed"));
  else if (tmux.panicked || !tmux.result) tmux_result = std::unexpected(std::string("panicked"));
  else tmux_result = std::move(*tmux.result);

  auto tally = restart_gate_tally(tmux_result, engines);
  // Logged here and not in the tally, which therefore only computes and can be tested by its
  // return value.
  for (const auto& w : tally.warnings) log::write_line(w);
  return tally;
}

}  // namespace quorrin::agents
