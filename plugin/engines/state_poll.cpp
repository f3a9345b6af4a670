/*
 * Gathers the tmux sessions of this PC and of the SSH hosts that agents name into one list of
 * rows. The targets are copied out of the document under its mutex, so that lock is not held while
 * hosts are contacted. Host threads write into separate slots and are joined before the outcomes
 * are applied to the shared cache and backoff. The rows then go to the merge, and on success the
 * command hands them to the vornix tick with the time the poll began.
 */
#include "plugin/engines/state_poll.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "base/json/write.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/errors.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/engines/poll_merge.h"
#include "plugin/engines/vornix.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kRemoteTimeout = 8000ms;
constexpr auto kLocalBound = std::chrono::milliseconds(60000);

}  // namespace

std::expected<std::vector<PolledSession>, std::string> this_pc_list_windows() {
  // This PC's dedicated server is the one in its distribution, where agent
  // sessions live. A wedged server must not hold the poll (or the reaper)
  // for ever: the listing is bounded, though generously.
  auto l = tmux::tmux_list_windows_bounded(transport::transport_this_pc_wsl(), kLocalBound);
  if (!l) return std::unexpected(l.error());
  return std::move(l->rows);
}

HostPollOutcome state_poll_host_windows(const std::string& host_id, const transport::HostTarget& target) {
  auto t0 = Clock::now();
  HostPollOutcome o{host_id, {}, std::string()};
  try {
    auto r = tmux::tmux_list_windows_bounded(transport::HostTransport{target.ssh}, kRemoteTimeout);
    if (r) o.result = std::move(*r);
    else o.result = std::move(r.error());
  } catch (...) {
    // A throw becomes an error text like a failed listing's, so the caller sees one kind of
    // failure.
    o.result = agents::host_poll_panicked_error().message;
  }
  o.took = Clock::now() - t0;
  return o;
}

std::expected<tmux::WindowListing, std::string> restart_gate_windows_read(std::chrono::milliseconds budget,
                                                                         GateTmuxRead mode) {
  if (mode == GateTmuxRead::Skip) return tmux::WindowListing{};
  try {
    return tmux::tmux_list_windows_bounded(transport::transport_this_pc_wsl(), budget);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// master_reap stays empty here; the command fills it from master_repair.
PollServices PollServices::system() {
  PollServices s;
  s.poll_host = state_poll_host_windows;
  s.spawn_detached = [](std::function<void()> body) {
    try {
      // The body must not throw: an exception that leaves a thread's function ends the process.
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  return s;
}

// Fails when the local listing fails or the document is poisoned; a host that fails does not end
// the call.
std::expected<std::vector<PolledSession>, std::string> state_poll_hosts(AppState& st, const PollServices& svc) {
  auto local = svc.list_local();
  if (!local) return std::unexpected(local.error());
  std::vector<PolledSession> out = std::move(*local);

  std::vector<transport::HostTarget> targets;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    std::set<std::string> met;
    for (const auto& p : cell.doc.projects)
      for (const auto& a : p.agents) {
        // The id enters met before it is resolved, so a host shared by three agents is looked up
        // once, and one that is unknown or does not resolve is passed over for this poll.
        if (!a.host_id || !met.insert(*a.host_id).second) continue;
        for (const auto& h : cell.doc.hosts) {
          if (h.id != *a.host_id) continue;
          if (auto t = svc.resolve(h)) targets.push_back(std::move(*t));
          break;
        }
      }
  }
  if (!targets.empty()) {
    std::vector<std::string> ids;
    for (const auto& t : targets) ids.push_back(t.host_id);
    // Rows of resting hosts are added to out here; the ids returned are those to contact now.
    auto due_ids = poll_partition(st, ids, svc.now(), out);
    if (!due_ids.empty()) {
      std::map<std::string, transport::HostTarget> due;
      for (const auto& t : targets) due.emplace(t.host_id, t);
      // Sized before the threads start and not resized while they run: each writes its own index,
      // which needs no lock.
      std::vector<HostPollOutcome> outcomes(due_ids.size());
      {
        // Leaving this scope joins the threads, which keeps their references to svc and outcomes
        // valid and fills the slots before poll_apply reads them.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < due_ids.size(); ++i) {
          auto fill = [&svc, &outcomes, i, id = due_ids[i], target = due.at(due_ids[i])] {
            try {
              outcomes[i] = svc.poll_host(id, target);
            } catch (...) {
              outcomes[i] = HostPollOutcome{id, {}, agents::host_poll_panicked_error().message};
            }
          };
          try {
            threads.emplace_back(fill);
          } catch (const std::system_error&) {
            // No thread to be had: this host is polled on the caller's
            // thread, late but not lost.
            fill();
          }
        }
      }
      const bool log_poll = std::getenv("QUORRIN_LOG_POLL") != nullptr;
      std::vector<std::string> degraded;
      {
        // poll_apply takes poll_cache then poll_backoff; the repair rule
        // runs after with master_reap_at alone.
        degraded = poll_apply(st, outcomes, svc.now(), log_poll, out);
      }
      for (const auto& h : degraded) {
        auto now = svc.now();
        {
          auto reap = st.get<EnginesState>().master_reap_at.lock();
          auto it = reap->find(h);
          // With a repair stamped at 1000 s, a poll at 1010 s is skipped and one at 1060 s repairs
          // again. The stamp is set before the thread is made, so a failed start waits out the
          // minute too.
          if (it != reap->end() && now < it->second + 60s) continue;
          (*reap)[h] = now;
        }
        kit::warn("master_degraded")
            .kv("host_id", h)
            .text(" ssh fell back off the ControlMaster (re-authenticating per op); reaping so the next op opens a "
                  "fresh one");
        // The detached thread may outlive this call, so it gets copies of the repair and the
        // target, not references.
        if (svc.master_reap && svc.spawn_detached)
          (void)svc.spawn_detached([reap = svc.master_reap, target = due.at(h)] { reap(target); });
      }
    }
  }
  state_poll_merge(st, out);
  return out;
}

bj::value polled_sessions_to_json(const std::vector<PolledSession>& rows) { return json::written_value(rows); }

void state_poll_install(Dispatcher& d, std::function<void()> watched, MasterRepairOf master_repair,
                        std::function<PollServices()> services) {
  d.declare("state_poll", RunOn::Async, {},
            [watched = std::move(watched), master_repair = std::move(master_repair),
             services = std::move(services)](const Call& c) -> CommandResult {
    // Taken before the polling: if a slow poll ends after a newer one, its older tick makes
    // vornix_tick drop its rows.
    auto tick = Clock::now();
    if (watched) watched();
    auto svc = services();
    if (!svc.master_reap && master_repair) svc.master_reap = master_repair(c.state);
    auto rows = state_poll_hosts(c.state, svc);
    // An error returns before the tick, so a failed listing is not mistaken for agents that are
    // gone.
    if (!rows) return std::unexpected(rows.error());
    vornix_tick(c.state, *rows, tick);
    return polled_sessions_to_json(*rows);
  }).returns<std::vector<PolledSession>>();
}

}  // namespace quorrin::agents
