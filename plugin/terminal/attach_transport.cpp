/*
 * Walks a fixed order of checks for one attach, the first match deciding, and returns the mosh
 * server's path and locale, or nothing for ssh. When a fact about the host is missing, a job goes
 * out through the services' spawn while this attach takes ssh. The jobs and the chooser meet in
 * HostState: sets of host ids limit detection and reprobing to one start per host, and the round
 * trip store is filled by one job and read by a later attach.
 */
#include "plugin/terminal/attach_transport.h"

#include <system_error>
#include <thread>

#include "kit/env.h"
#include "kit/log.h"
#include "kit/path_lookup.h"
#include "kit/subprocess.h"
#include "plugin/transport/mosh.h"
#include "plugin/hosts/host_state.h"

namespace quorrin::agents {

namespace tp = transport;

namespace {

// Only the presence of a value counts; its content is not read here.
bool choice_env_set(std::string_view bare) { return kit::kit_env_var_os(bare).has_value(); }

std::string reach_debug(const std::optional<bool>& r) {
  if (!r) return "None";
  return *r ? "Some(true)" : "Some(false)";
}

// Nobody joins the thread, so the body must own all it uses. If no thread can be started, the job
// is dropped with a warning and the attach goes on.
void start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    kit::warn("agent_attach.transport").text(std::string(" could not start a probe thread: ") + e.what());
  }
}

// Inserts the host into the set; false when it was there (or the set is
// unusable).
bool first_time(Poisonable<std::unordered_set<std::string>>& set, const std::string& host_id) {
  // An unusable set answers like a known host, so no job is started: for a fresh "h1" the first
  // call gives true, the second false.
  auto g = set.lock();
  if (g.poisoned()) return false;
  return g->insert(host_id).second;
}

}  // namespace

bool mosh_local_client_present() {
  if (auto distro = tp::transport_ssh_distro()) {
    // "command -v" is built into the shell, hence sh -c. Its output is thrown away and the exit
    // code is the answer; a run that fails or times out counts as no client.
    auto cmd = tp::transport_wsl_command(*distro, {"sh", "-c", "command -v mosh >/dev/null"});
    kit::SubprocessOptions opts{.timeout = std::chrono::seconds(30),
                                .grace = std::chrono::seconds(1),
                                .stdout_cap = 1 << 12,
                                .stderr_cap = 1 << 12,
                                .stderr_keep_tail = true,
                                .stop_on_stdout_overflow = false};
    auto r = kit::subprocess_run(cmd, std::nullopt, opts);
    return r && r->exit_code == 0;
  }
  return kit::kit_program_on_path("mosh");
}

TransportChoiceServices TransportChoiceServices::system() {
  TransportChoiceServices s;
  s.local_client = [] { return mosh_local_client_present(); };
  s.preflight = [](const tp::HostTransport& t, const MoshParams& p) {
    return tp::host_mosh_preflight(t, p.server_path, p.locale);
  };
  s.spawn = start_detached;
  return s;
}

void mosh_reprobe_spawn(AppState& st, const tp::HostTarget& target, const tp::HostTransport& t,
                        const TransportChoiceServices& svc) {
  if (!first_time(st.get<HostState>().mosh_reprobe_hosts, target.host_id)) return;
  if (!target.mosh_server_path) return;
  // Everything is captured by value, since the job can outlive the attach and the target it refers
  // to.
  svc.spawn([ctx = st.vuvudazid_context(), folders = st.folders, id = target.host_id, t,
             path = *target.mosh_server_path] { tp::mosh_reprobe(ctx, id, t, path); });
}

void mosh_detect_spawn(AppState& st, const std::string& host_id, const tp::HostTransport& t,
                       const TransportChoiceServices& svc) {
  if (!first_time(st.get<HostState>().mosh_detect_hosts, host_id)) return;
  svc.spawn([ctx = st.vuvudazid_context(), folders = st.folders, host_id, t] { tp::mosh_server_detect(ctx, host_id, t); });
}

std::optional<MoshParams> agent_attach_choose_transport(AppState& st, std::string_view agent_id, const SessionHost& h,
                                                        const tp::HostTransport& t, const TransportChoiceServices& svc) {
  if (!h.remote) return std::nullopt;
  const auto& target = *h.remote;
  auto line = [](bool warn) { return warn ? kit::warn("agent_attach.transport") : kit::info("agent_attach.transport"); };
  if (choice_env_set("FORCE_SSH")) {
    line(false).kv("agent_id", agent_id).kv("transport", "ssh").kv("reason", "force-ssh-env");
    return std::nullopt;
  }
  {
    // Checked before FORCE_MOSH, so a host whose watchdog tripped stays on ssh even then. The
    // inner block releases the lock before the slower checks below.
    auto g = st.get<HostState>().mosh_watchdog_hosts.lock();
    if (!g.poisoned() && g->contains(target.host_id)) {
      line(false).kv("agent_id", agent_id).kv("transport", "ssh").kv("reason", "watchdog-tripped");
      return std::nullopt;
    }
  }
  // Forcing skips the reachability, round trip and preflight checks, but mosh still needs a
  // program at both ends.
  if (choice_env_set("FORCE_MOSH")) {
    if (!svc.local_client()) {
      line(true).kv("agent_id", agent_id).kv("transport", "ssh").kv("reason", "force-mosh-no-local-client");
      return std::nullopt;
    }
    if (!target.mosh_server_path) {
      mosh_detect_spawn(st, target.host_id, t, svc);
      line(true).kv("agent_id", agent_id).kv("transport", "ssh").kv("reason", "force-mosh-no-server-path");
      return std::nullopt;
    }
    line(false).kv("agent_id", agent_id).kv("transport", "mosh").kv("reason", "force-mosh-env");
    return MoshParams{*target.mosh_server_path};
  }
  // Asked once and kept, because the check may run a subprocess.
  bool client = svc.local_client();
  if (!client || !target.mosh_server_path) {
    if (client) mosh_detect_spawn(st, target.host_id, t, svc);
    line(false).kv("agent_id", agent_id).kv("transport", "ssh").text(" mosh_reachable=" + reach_debug(target.mosh_reachable) +
                                            (target.mosh_server_path && !client ? " reason=no-local-client" : ""));
    return std::nullopt;
  }
  MoshParams params{*target.mosh_server_path};
  // True only for a stored false; an unknown value goes on to the round trip check.
  if (target.mosh_reachable == false) {
    mosh_reprobe_spawn(st, target, t, svc);
    line(false).kv("agent_id", agent_id).kv("transport", "ssh").text(" mosh_reachable=Some(false)");
    return std::nullopt;
  }
  auto sample = st.get<HostState>().mosh_rtt->get(target.host_id);
  if (!sample) {
    svc.spawn([rtt = st.get<HostState>().mosh_rtt, id = target.host_id, t] { tp::mosh_rtt_probe(*rtt, id, t); });
    line(false).kv("agent_id", agent_id).kv("transport", "ssh").kv("reason", "no-rtt-sample").kv("rtt_ms", -1);
    return std::nullopt;
  }
  // 199 ms stays on ssh, 200 ms goes on.
  if (*sample < kMoshRttThresholdMs) {
    line(false).kv("agent_id", agent_id).kv("transport", "ssh").kv("reason", "low-rtt").kv("rtt_ms", *sample);
    return std::nullopt;
  }
  bool reachable = true;
  // Reached only by slow hosts, so fast ones never wait for a preflight. The outcome is stored for
  // later attaches, good or bad.
  if (!target.mosh_reachable) {
    reachable = svc.preflight(t, params);
    tp::transport_mosh_persist_reachable(st.vuvudazid_context(), target.host_id, reachable);
  }
  line(false).kv("agent_id", agent_id).kv("transport", reachable ? "mosh" : "ssh").text(std::string(" mosh_reachable=") +
                                                              (reachable ? "Some(true)" : "Some(false)"));
  if (!reachable) return std::nullopt;
  return params;
}

}  // namespace quorrin::agents
