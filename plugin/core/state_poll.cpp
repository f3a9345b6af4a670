#include "plugin/core/state_poll.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/core/dispatcher.h"
#include "plugin/core/poll_merge.h"
#include "plugin/core/vornix.h"
#include "plugin/transport/master.h"
#include "plugin/transport/tmux_control.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
using namespace std::chrono_literals;

namespace {

constexpr size_t kRemoteCap = 8u << 20;
constexpr auto kRemoteTimeout = 8000ms;
// The local listing has no time-out of its own in the design; a wedged tmux
// server must still not hold the poll for ever.
constexpr auto kLocalBound = 60s;

bool option_true(std::string_view v) { return v == "1" || v == "true" || v == "on"; }

std::vector<std::string> list_words() {
  return {"-L", std::string(kTmuxSocketName), "list-windows", "-a", "-F", tmux_list_windows_format()};
}

kit::SubprocessOptions run_options(std::chrono::nanoseconds timeout, size_t cap) {
  return kit::SubprocessOptions{.timeout = timeout,
                                .grace = 2s,
                                .stdout_cap = cap,
                                .stderr_cap = cap,
                                .stderr_keep_tail = true,
                                .stop_on_stdout_overflow = false};
}

}  // namespace

std::string tmux_list_windows_format() {
  return "#{session_name} #{@quorrin_claude_state} #{@quorrin_claude_bg_running} #{session_activity} "
         "#{session_attached} #{@quorrin_claude_monitor} #{@quorrin_claude_session_id}";
}

std::vector<PolledSession> tmux_list_windows_parse(std::string_view out) {
  std::vector<PolledSession> rows;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The six fields after the name hold no blanks; the name is what is left.
    std::string_view f[6];
    bool whole = true;
    for (int i = 5; i >= 0; --i) {
      size_t sp = line.rfind(' ');
      if (sp == std::string_view::npos) {
        whole = false;
        break;
      }
      f[i] = line.substr(sp + 1);
      line = line.substr(0, sp);
    }
    if (!whole || !line.starts_with("quorrin-")) continue;
    PolledSession p;
    p.name = std::string(line);
    p.state = std::string(f[0]);
    p.bg_running = option_true(f[1]);
    int64_t epoch = 0;
    if (auto [ptr, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), epoch);
        !f[2].empty() && ec == std::errc() && ptr == f[2].data() + f[2].size())
      p.activity_epoch = epoch;
    p.attached = !f[3].empty() && f[3] != "0";
    p.monitor = option_true(f[4]);
    if (!f[5].empty()) p.claude_session_id = std::string(f[5]);
    rows.push_back(std::move(p));
  }
  return rows;
}

std::expected<std::vector<PolledSession>, std::string> tmux_list_windows() {
  // This PC's dedicated server is the one in its distribution, where agent
  // sessions live.
  auto cmd = transport::transport_tmux_command(transport::transport_this_pc_wsl(), list_words());
  auto run = kit::subprocess_run(cmd, std::nullopt, run_options(kLocalBound, kRemoteCap));
  if (!run) {
    if (run.error().kind == kit::RunError::Kind::Spawn) return std::unexpected(std::string("invoke tmux list-windows"));
    return std::vector<PolledSession>{};
  }
  if (run->exit_code != 0) return std::vector<PolledSession>{};
  return tmux_list_windows_parse(text::utf8_lossy(run->out.bytes));
}

std::expected<HostRows, std::string> tmux_list_windows_remote(const transport::HostTarget& target,
                                                              std::chrono::milliseconds timeout) {
  auto cmd = transport::transport_tmux_command(transport::HostTransport{target.ssh}, list_words());
  auto run = kit::subprocess_run(cmd, std::nullopt, run_options(timeout, kRemoteCap));
  if (!run) return std::unexpected(std::string("tmux list-windows timed out or failed to start"));
  HostRows r;
  r.master_degraded = transport::ssh_output_master_degraded(run->err.bytes);
  if (run->exit_code == 255) return std::unexpected(std::string("ssh transport failure reaching host (exit 255)"));
  if (run->exit_code == 0) r.rows = tmux_list_windows_parse(text::utf8_lossy(run->out.bytes));
  return r;
}

HostPollOutcome state_poll_host_thread(const std::string& host_id, const transport::HostTarget& target) {
  auto t0 = Clock::now();
  HostPollOutcome o{host_id, {}, std::string()};
  try {
    auto r = tmux_list_windows_remote(target, kRemoteTimeout);
    if (r) o.result = std::move(*r);
    else o.result = std::move(r.error());
  } catch (...) {
    o.result = std::string("host poll thread panicked");
  }
  o.took = Clock::now() - t0;
  return o;
}

PollServices PollServices::system() {
  PollServices s;
  s.poll_host = state_poll_host_thread;
  s.spawn_detached = [](std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  return s;
}

std::expected<std::vector<PolledSession>, std::string> state_poll_hosts(AppState& st, const PollServices& svc) {
  auto local = svc.list_local();
  if (!local) return std::unexpected(local.error());
  std::vector<PolledSession> out = std::move(*local);

  std::vector<transport::HostTarget> targets;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string("vuvudazid mutex poisoned"));
    std::set<std::string> met;
    for (const auto& p : cell.doc.projects)
      for (const auto& a : p.agents) {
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
    auto due_ids = poll_partition(st, ids, svc.now(), out);
    if (!due_ids.empty()) {
      std::map<std::string, transport::HostTarget> due;
      for (const auto& t : targets) due.emplace(t.host_id, t);
      std::vector<HostPollOutcome> outcomes(due_ids.size());
      {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < due_ids.size(); ++i) {
          auto fill = [&svc, &outcomes, i, id = due_ids[i], target = due.at(due_ids[i])] {
            try {
              outcomes[i] = svc.poll_host(id, target);
            } catch (...) {
              outcomes[i] = HostPollOutcome{id, {}, std::string("host poll thread panicked")};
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
          auto reap = st.master_reap_at.lock();
          auto it = reap->find(h);
          if (it != reap->end() && now < it->second + 60s) continue;
          (*reap)[h] = now;
        }
        kit::warn("master_degraded")
            .kv("host_id", h)
            .text(" ssh fell back off the ControlMaster (re-authenticating per op); reaping so the next op opens a "
                  "fresh one");
        if (svc.master_reap && svc.spawn_detached)
          (void)svc.spawn_detached([reap = svc.master_reap, target = due.at(h)] { reap(target); });
      }
    }
  }
  state_poll_merge(st, out);
  return out;
}

bj::value polled_sessions_to_json(const std::vector<PolledSession>& rows) {
  bj::array a;
  a.reserve(rows.size());
  for (const auto& r : rows) {
    bj::object o;
    o["name"] = r.name;
    o["state"] = r.state;
    o["bgRunning"] = r.bg_running;
    o["activityEpoch"] = r.activity_epoch ? bj::value(*r.activity_epoch) : bj::value(nullptr);
    o["attached"] = r.attached;
    o["monitor"] = r.monitor;
    o["claudeSessionId"] = r.claude_session_id ? bj::value(*r.claude_session_id) : bj::value(nullptr);
    a.push_back(std::move(o));
  }
  return a;
}

void state_poll_install(Dispatcher& d, std::function<PollServices()> services) {
  d.set_handler("state_poll", [services = std::move(services)](const Call& c) -> CommandResult {
    auto tick = Clock::now();
    auto svc = services();
    if (!svc.master_reap) {
      auto masters = c.state.masters;
      auto doc = c.state.vuvudazid;
      svc.master_reap = [masters, doc](const transport::HostTarget& target) {
        transport::MasterRecoverHooks hooks;
        hooks.agent_port_slot = [doc](const std::string& agent_id) -> std::optional<uint32_t> {
          std::lock_guard lk(doc->document.mutex);
          for (const auto& p : doc->document.doc.projects)
            for (const auto& a : p.agents)
              if (a.id == agent_id) return a.port_slot;
          return std::nullopt;
        };
        hooks.port_forward_open = [masters](const std::string& id, uint16_t port, const transport::HostTarget& t) {
          transport::agent_port_forward_open(*masters, id, port, t);
        };
        transport::master_degraded_recover(*masters, target, hooks);
      };
    }
    auto rows = state_poll_hosts(c.state, svc);
    if (!rows) return std::unexpected(rows.error());
    vornix_tick(c.state, *rows, tick);
    return polled_sessions_to_json(*rows);
  });
}

}  // namespace quorrin::agents
