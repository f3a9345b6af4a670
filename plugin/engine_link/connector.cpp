/*
 * Keeps a client's engine link alive from a background thread: a cycle makes sure an engine runs,
 * connects, says hello, runs the I/O loop until the connection ends, and is followed by a wait
 * that grows with repeated failures. This PC's link and a host's link share that loop and differ
 * in how the engine is found and what is reported. The client object holds the state shared with
 * other threads: the stop flag, whose engine answers, and the lock and signal behind the wait. A
 * host's client is built on first use and kept in a registry, so later requests get the same one.
 */
#include "plugin/engine_link/connector.h"

#include <cstdlib>
#include <filesystem>
#include <thread>


#include "kit/log.h"
#include "kit/spawn_gate.h"
#include "plugin/engine_link/port_owner.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/status.h"
#include "plugin/engine_link/texts.h"
#include "plugin/vuvudazid/instances.h"

namespace quorrin::engine_link {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds engine_backoff_delay(uint32_t attempt, const ConnectorTimings& t) {
  // With the default timings attempt 0 gives 250 ms, 1 gives 500 ms, 5 gives 8000 ms, and 6 would
  // give 16000 ms but is cut to 15000. The exponent stops at 16 so the shift stays valid however
  // long the engine is away.
  uint32_t e = std::min<uint32_t>(attempt, 16);
  auto d = t.backoff_base * (int64_t(1) << e);
  return std::min(d, t.backoff_max);
}

namespace {

bool gate_closed() {
  auto& g = kit::spawn_gate();
  // The probe runs only when the gate is not already held.
  return g.held() || g.probe();
}

// Connect, attach, hello, I/O loop, lost uploads. Failure: "connectFailed".
std::optional<CycleFailure> connect_and_run(LinkServices& svc, const ClientRef& c, const EngineSite& site,
                                            const ConnectorTimings& t, bool remote,
                                            Clock::time_point cycle_start = Clock::now()) {
  ConnectContext ctx{t.connect, [&svc](const RemoteEndpoint& ep) { return svc.relay_connect(ep); }};
  c->auto_swap_pending.store(false);
  // Cleared before the attempt; the loop sets it again if this cycle fails because of a foreign
  // engine.
  if (std::holds_alternative<LocalEndpoint>(site.endpoint)) c->foreign_engine.store(false);
  auto since = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - cycle_start).count(); };
  auto conn = engine_link_connect(site.endpoint, site.token, ctx);
  if (!conn) {
    if (!remote) kit::warn("engine.connect").kv("outcome", "failed").kv("dur_ms", since());
    return CycleFailure{"connectFailed", conn.error()};
  }
  // A stop can arrive while the connect blocks. The connection is not attached to the client yet,
  // so it is closed here by hand, and the empty result keeps the stop from being reported as a
  // failure.
  if (c->stop_flag.load()) {
    engine_conn_close(*(*conn)->io, (*conn)->socket);
    return std::nullopt;
  }
  if (const auto* local = std::get_if<LocalEndpoint>(&site.endpoint)) {
    c->port.set(local->port);
    // This PC's engine runs with owner claims over the owners folder every
    // app instance of this PC uses: it is shared, and holds its agents'
    // leases itself.
    if (c->role.load() == ClientRole::Primary) c->shared_engine.store(true);
  }
  engine_link_attach_connection(*c, *conn);
  // The hello goes out through the client, so the connection has to be attached first. When the
  // send fails, the loop detaches the connection again.
  if (auto err = engine_link_send(*c, std::nullopt, engine_link_hello_main())) {
    return CycleFailure{"connectFailed", *err};
  }
  if (!remote) kit::info("engine.connect").kv("outcome", "ok").kv("dur_ms", since());
  // The store handoff starts once the hello is out and is stopped as soon as the I/O loop returns.
  // Uploads are given up after that, when this connection can bring no more answers.
  if (remote) svc.store_handoff_spawn(c, site.token);
  (void)engine_link_io_run(svc, c, *conn, t.io);
  if (remote) svc.store_handoff_stop(c);
  engine_link_uploads_lost(svc, *c);
  // A connection that ends after its hello is no failure: the empty result resets the attempt
  // count, so the next cycle follows after the base delay.
  return std::nullopt;
}

// The engine on this PC's port is another install's or another user's:
// it refused this app's token, both ports answer for another flavour, or
// another user listens on the port.
bool cycle_failure_foreign(const CycleFailure& f) {
  // The message is compared as well as the reason, because a failed connect carries the reason
  // "connectFailed" and keeps its cause in the error.
  return f.reason == "enginePortsForeign" || f.reason == kPortTaken ||
         f.error.message == kPortTaken;
}

std::optional<CycleFailure> run_cycle(LinkServices& svc, const ClientRef& c, const ConnectorTimings& t) {
  if (const auto* remote = std::get_if<RemoteEndpoint>(&c->endpoint)) {
    auto site = svc.remote_engine_ensure(*c, *remote);
    if (!site) return site.error();
    if (c->stop_flag.load()) return std::nullopt;
    return connect_and_run(svc, c, *site, t, true);
  }
  // Taken before the engine is ensured, so the logged dur_ms of a local connect includes the time
  // spent there.
  const auto cycle_start = Clock::now();
  auto site = svc.local_engine_ensure(*c);
  if (!site) return site.error();
  return connect_and_run(svc, c, *site, t, false, cycle_start);
}

}  // namespace

namespace {

void engine_connector_loop(LinkServices& svc, const ClientRef& c, const ConnectorTimings& t) {
  uint32_t attempt = 0;
  for (;;) {
    if (c->stop_flag.load()) return;
    std::string label = endpoint_label(c->endpoint);
    // No cycle starts while the session ends.
    uint64_t polls = 0;
    // The pause is logged on the first poll only. The time logged on resuming is polls times the
    // interval: 3 polls at 500 ms give 1500, without the time the probes took.
    while (gate_closed() && !c->stop_flag.load()) {
      if (polls == 0) kit::info("tillerd.reconnect_paused").kv("endpoint", label).kv("reason", "sessionEnding");
      std::this_thread::sleep_for(t.pause_poll);
      ++polls;
    }
    if (polls > 0) {
      kit::info("tillerd.reconnect_resumed").kv("endpoint", label).kv("waited_ms", polls * t.pause_poll.count());
    }
    EngineStatus connecting = EngineStatus::of("connecting");
    engine_status_set(svc, *c, connecting);
    auto failure = run_cycle(svc, c, t);
    if (failure) {
      auto line = kit::warn("tillerd.cycle_failed");
      line.kv("endpoint", label).kv("reason", failure->reason);
      if (!endpoint_host_id(c->endpoint)) line.kv("err", failure->error.chain());
      // A host's failure stores false here. The exchange returns the old value, so the refresh
      // below runs only when the flag flips.
      const bool foreign = !endpoint_host_id(c->endpoint) && cycle_failure_foreign(*failure);
      const bool foreign_changed = c->foreign_engine.exchange(foreign) != foreign;
      EngineStatus down = EngineStatus::of("unavailable", failure->reason);
      engine_status_set(svc, *c, down);
      // A failure of the same status may still change whose the engine is.
      if (foreign_changed) engine_update_status_refresh(svc, *c);
      // Stops at the maximum, since wrapping to 0 would bring back the shortest delay.
      if (attempt < UINT32_MAX) ++attempt;
    } else {
      attempt = 0;
      if (!c->stop_flag.load()) engine_status_set(svc, *c, connecting);
    }
    engine_link_attach_connection(*c, nullptr);
    if (c->stop_flag.load()) return;

    milliseconds delay = engine_backoff_delay(attempt, t);
    kit::info("tillerd.reconnect_wait")
        .kv("endpoint", label)
        .kv("attempt", attempt)
        .kv("delay_ms", delay.count())
        .kv("status", engine_link_status_snapshot(*c).kind);
    auto deadline = Clock::now() + delay;
    // A kick ends the wait early; the kick itself logs that it woke it.
    {
      // Clearing kicked under the lock means that only a kick made during this sleep shortens it.
      // A wake-up without a kick goes round again and checks the stop flag and the fixed deadline,
      // so it neither ends nor extends the wait.
      std::unique_lock g(c->wait_lock);
      c->sleeping = true;
      c->kicked = false;
      for (;;) {
        if (c->stop_flag.load()) break;
        auto now = Clock::now();
        if (now >= deadline) break;
        c->wait_signal.wait_until(g, deadline);
        if (c->kicked) break;
      }
      c->sleeping = false;
      c->kicked = false;
    }
  }
}

}  // namespace

void engine_connector_run(LinkServices& svc, const ClientRef& c, ConnectorTimings t) {
  engine_connector_loop(svc, c, t);
  // A host's link that stopped for good leaves no forward or relay behind.
  if (const auto* remote = std::get_if<RemoteEndpoint>(&c->endpoint)) svc.remote_forward_close(*remote);
}

void engine_link_spawn_connection(LinkServices& svc, const ClientRef& c, ConnectorTimings t) {
  // The exchange lets one of several concurrent callers through.
  if (c->connector_started.exchange(true)) return;
  std::string label = endpoint_label(c->endpoint);
  try {
    // The thread is detached and holds svc by reference, so svc must outlive it; the client
    // reference and the timings are copied.
    std::thread([&svc, c, t, name = "vuvudazid-tillerd-supervisor-" + label] {
      detail::set_thread_name(name);
      engine_connector_run(svc, c, t);
    }).detach();
  } catch (const std::system_error& e) {
    kit::warn("tillerd.supervisor_spawn_failed").kv("err", e.what());
  }
  try {
    std::thread([&svc, c, t, name = "vuvudazid-tillerd-peer-retry-" + label] {
      detail::set_thread_name(name);
      while (!c->stop_flag.load()) {
        svc.engine_probe(*c);
        // The lock is taken after the probe, so a slow probe does not hold it. The predicate looks
        // at the stop flag alone, so a kick does not bring the next probe forward.
        std::unique_lock g(c->wait_lock);
        c->wait_signal.wait_for(g, t.peer_retry, [&] { return c->stop_flag.load(); });
      }
    }).detach();
  } catch (const std::system_error& e) {
    kit::warn("tillerd.peer_retry_spawn_failed").kv("err", e.what());
  }
}

}  // namespace quorrin::engine_link

namespace quorrin::engine_link {

std::string engine_socket_name(std::string_view alias) { return vuvudazid::engine_socket_file_name(alias); }

ClientRef engine_link_lookup_host(HostRegistry& reg, const ClientRef& this_pc, std::optional<std::string_view> host_id) {
  if (!host_id) return this_pc;
  std::lock_guard g(reg.mu);
  auto it = reg.clients.find(std::string(*host_id));
  return it == reg.clients.end() ? nullptr : it->second;
}

namespace {

// The local end of the host's forwarded engine socket; none when it cannot
// be made (no home, no folder, a path over 100 bytes).
std::optional<std::string> local_socket_for(LinkServices& svc, const std::string& alias) {
  const std::string name = engine_socket_name(alias);
  std::string path;
  if (auto distro = svc.ssh_distro()) {
    auto dir = svc.wsl_socket_dir(*distro);
    if (!dir) return std::nullopt;
    path = *dir + "/" + name;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    std::filesystem::path dir = std::filesystem::path(home) / ".quorrin" / "ssh";
    path = (dir / name).string();
    // The length is checked before the folder is made, so a path that will be refused leaves no
    // folder behind. With the 29-character name described in the header, a HOME of up to 57
    // characters fits in the 100.
    if (path.size() <= kSocketPathMax) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return std::nullopt;
    }
  }
  if (path.size() > kSocketPathMax) return std::nullopt;
  return path;
}

}  // namespace

std::expected<ClientRef, std::string> engine_link_for_host(LinkServices& svc, HostRegistry& reg,
                                                          const ClientRef& this_pc,
                                                          std::optional<std::string_view> host_id,
                                                          ConnectorTimings t) {
  if (!host_id) return this_pc;
  // Asked before the lookup, so even a host that already has a client gets the refusal.
  if (auto refusal = svc.wsl_ready()) return std::unexpected(*refusal);
  if (auto c = engine_link_lookup_host(reg, this_pc, host_id)) return c;
  auto rec = svc.host_record(*host_id);
  if (!rec || !rec->remote_base_root) return std::unexpected(remote_host_not_ready_error());
  auto socket = local_socket_for(svc, rec->alias);
  if (!socket) return std::unexpected(remote_host_not_ready_error());
  RemoteEndpoint ep;
  ep.host_id = rec->id;
  ep.alias = rec->alias;
  ep.local_socket = *socket;
  ep.forwarded = true;
  ep.base_root = *rec->remote_base_root;
  ep.host_flag = rec->flag;
  ClientRef fresh = engine_client_for_host_target(std::move(ep));
  ClientRef chosen;
  {
    // The lock was not held while the record and socket path were fetched, so two callers may both
    // have built a client. The emplace keeps the first, and the second caller drops its own and
    // takes the stored one.
    std::lock_guard g(reg.mu);
    auto [it, inserted] = reg.clients.emplace(std::string(*host_id), fresh);
    chosen = it->second;
  }
  // Both callers of such a race get here, and the client's started flag keeps the second from
  // starting more threads.
  engine_link_spawn_connection(svc, chosen, t);
  return chosen;
}

}  // namespace quorrin::engine_link
