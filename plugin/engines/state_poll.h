// State polling of terminal-mode agents: this machine's tmux server first,
// then every SSH host some agent lives on, each host in a thread of its own,
// with the per-host cache and rests of poll_rest; then the merge into the
// document and the `state_poll` command that also feeds the vornix tick.
//
// State polling (`state_poll`, `poll_rest`, `poll_merge`): this PC's tmux
// server, the one in its distribution ("tmux -L quorrin list-windows -a -F …"
// through `wsl.exe`), first, then one plain thread per due SSH host (8 s
// bound, 8 MiB caps), joined before any map is touched; `poll_rest` decides
// which hosts rest and for how long on the caller's clock (`PollServices`
// carries the clock, the listing, the host poll and the repair, so tests
// steer them). The merge writes the document only when a session id changed
// or `lastActiveAt` moved by an hour, then sweeps this instance's owner
// leases: three non-empty polls in a row that find an agent undriven (no
// engine link serves it, its session not polled) free its lease. Whether a
// link serves an agent is `AppState::engine_link_serves`, which the engine
// link installs.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"
#include "plugin/kernel/app_state.h"
#include "plugin/engines/poll_rest.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/tmux/window_list.h"
#include "plugin/transport/transport.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {

class Dispatcher;

// The app's dedicated tmux server.
inline constexpr std::string_view kTmuxSocketName = tmux::kServerSocket;

// This PC's listing: its distribution's server, where its agents live
// (bounded at 60 s).
std::expected<std::vector<PolledSession>, std::string> this_pc_list_windows();

// What polling needs from outside, so tests can steer the clock, the host
// threads and the repair.
struct PollServices {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::expected<std::vector<PolledSession>, std::string>()> list_local = this_pc_list_windows;
  std::function<std::expected<transport::HostTarget, std::string>(const vuvudazid::Host&)> resolve =
      transport::host_target_resolve;
  std::function<HostPollOutcome(const std::string& host_id, const transport::HostTarget&)> poll_host;
  // Body of the detached repair thread of a host whose master degraded.
  std::function<void(const transport::HostTarget&)> master_reap;
  // Runs a detached thread; false when it could not be made.
  std::function<bool(std::function<void()>)> spawn_detached;
  static PollServices system();
};

// One host thread's body: the remote listing with its 8 s bound, timed.
HostPollOutcome state_poll_host_windows(const std::string& host_id, const transport::HostTarget& target);

// Whether the restart gate's tmux thread reads this PC's sessions at all.
enum class GateTmuxRead : uint8_t { Skip, Read };
// The budget the restart gate gives its tmux thread.
inline constexpr std::chrono::milliseconds kRestartGateTmuxBudget{1500};
// The restart gate's tmux thread: asked to skip, an empty listing at once;
// asked to read, this PC's listing within `budget`.
std::expected<tmux::WindowListing, std::string> restart_gate_windows_read(std::chrono::milliseconds budget,
                                                                         GateTmuxRead mode);

std::expected<std::vector<PolledSession>, std::string> state_poll_hosts(AppState& st, const PollServices& svc);

// The rows as the UI reads them (the record below).
boost::json::value polled_sessions_to_json(const std::vector<PolledSession>& rows);

// Installs `state_poll`: the hosts, the vornix tick on success, the rows.
// Both hooks are the hosts room's, handed down by the composition root:
// `watched` runs first on every poll (the page is watching: the tailnet
// refresh runs while it does); `master_repair` makes, for a state, the
// repair of a host whose master degraded, where `services` gives none.
using MasterRepairOf = std::function<std::function<void(const transport::HostTarget&)>(AppState&)>;
void state_poll_install(Dispatcher& d, std::function<void()> watched, MasterRepairOf master_repair,
                        std::function<PollServices()> services = PollServices::system);

}  // namespace quorrin::agents

namespace quorrin::tmux {
// A polled session as the page reads it.
constexpr auto json_record(std::type_identity<TmuxWindowRow>) {
  using namespace json;
  using R = TmuxWindowRow;
  return record<R>("polled session", field("name", &R::session), field("state", &R::claude_state),
                   field("bgRunning", &R::bg_running), field("activityEpoch", &R::activity, optional, null_absent),
                   field("attached", &R::attached), field("monitor", &R::monitor),
                   field("claudeSessionId", &R::claude_session_id, optional, null_absent));
}
}  // namespace quorrin::tmux
