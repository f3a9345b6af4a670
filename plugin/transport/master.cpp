#include "plugin/transport/master.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/forward.h"
#include "plugin/transport/redact.h"

namespace quorrin::transport {

using namespace quorrin::text;

namespace {

kit::SubprocessOptions master_options(std::chrono::seconds timeout) {
  return {.timeout = timeout,
          .grace = kGrace,
          .stdout_cap = 65536,
          .stderr_cap = 65536,
          .stderr_keep_tail = true,
          .stop_on_stdout_overflow = false};
}

std::vector<std::string> with_options(const Ssh& s, std::initializer_list<const char*> tail) {
  std::vector<std::string> w = transport_ssh_options(s.control_path);
  for (const char* t : tail) w.emplace_back(t);
  w.push_back(s.target);
  return w;
}

std::string_view open_master(const Ssh& s) {
  auto run = kit::subprocess_run(transport_ssh_program(with_options(s, {"-M", "-N", "-f"})), std::nullopt,
                                 master_options(std::chrono::seconds(60)));
  if (!run) {
    if (run.error().kind == kit::RunError::Kind::Stopped) {
      kit::warn("remote.timed_out").kv("op", "ssh master open").kv("budget_ms", 60000);
      return "unreachable";
    }
    return "other";
  }
  if (run->exit_code == 0) return "ok";
  return ssh_failure_classify(utf8_lossy(run->err.bytes));
}

}  // namespace

void transport_master_ensure(MasterState& st, const HostTarget& target) {
  SshMasterSlot slot;
  {
    std::lock_guard lk(st.masters_mu);
    auto it = st.ssh_masters.find(target.host_id);
    if (it == st.ssh_masters.end()) it = st.ssh_masters.emplace(target.host_id, SshMasterSlot{target.ssh}).first;
    slot = it->second;
  }
  {
    // A host whose polls fail keeps its back-off; a clean entry is dropped
    // so the next poll comes at once.
    std::lock_guard lk(st.backoff_mu);
    auto it = st.poll_backoff.find(target.host_id);
    if (it != st.poll_backoff.end() && it->second.failures == 0) st.poll_backoff.erase(it);
  }
  // Held through the check and the open: a second ensure of the host waits
  // here and then finds the attempt made.
  std::lock_guard attempt(slot.attempt->mu);
  if (slot.attempt->attempted) return;
  slot.attempt->attempted = true;
  std::string_view outcome;
  auto check = transport_run_bounded(transport_ssh_program(with_options(slot.ssh, {"-O", "check"})), std::nullopt,
                                     master_options(std::chrono::seconds(15)), "ssh master check");
  if (check && check->exit_code == 0)
    outcome = "ok";
  else
    outcome = open_master(slot.ssh);
  kit::warn("transport.master").kv("outcome", outcome);
  if (outcome == "ok") {
    kit::info("host.master_opened").kv("host_id", target.host_id);
  } else {
    kit::warn("ensure_host_master pre-warm failed")
        .kv("host_id", target.host_id)
        .text(" (auto-master will form on first op): connection failed (" + std::string(outcome) + ")");
  }
}

void transport_master_exit(const SshMasterSlot& slot) {
  std::lock_guard attempt(slot.attempt->mu);
  slot.attempt->attempted = true;
  std::vector<std::string> words{"-O", "exit", "-o", "ControlPath=" + ssh_option_path(slot.ssh.control_path), slot.ssh.target};
  (void)transport_run_bounded(transport_ssh_program(std::move(words)), std::nullopt,
                              master_options(std::chrono::seconds(15)), "ssh master exit");
}

void transport_master_reap(MasterState& st, std::string_view host_id) {
  std::optional<SshMasterSlot> slot;
  {
    std::lock_guard lk(st.masters_mu);
    auto it = st.ssh_masters.find(std::string(host_id));
    if (it != st.ssh_masters.end()) {
      slot = std::move(it->second);
      st.ssh_masters.erase(it);
    }
  }
  {
    // The forwards die with the master.
    std::lock_guard lk(st.forwards_mu);
    std::erase_if(st.port_forwards, [&](const auto& e) { return e.second == host_id; });
  }
  if (!slot) return;
  transport_master_exit(*slot);
  kit::info("host.master_reaped").kv("host_id", host_id);
}

void transport_masters_reap_all(MasterState& st) {
  std::vector<SshMasterSlot> slots;
  {
    std::lock_guard lk(st.masters_mu);
    for (auto& [id, s] : st.ssh_masters) slots.push_back(std::move(s));
    st.ssh_masters.clear();
  }
  {
    std::lock_guard lk(st.forwards_mu);
    st.port_forwards.clear();
  }
  for (const auto& s : slots) transport_master_exit(s);
  if (!slots.empty()) kit::info("host.masters_reaped").kv("count", slots.size());
}

uint16_t agent_slot_port(uint32_t slot) {
  uint64_t p = 5000 + 100 * uint64_t(slot);
  return p > 65535 ? 65535 : static_cast<uint16_t>(p);
}

std::vector<pid_t> unix_socket_holders(const std::string& path) {
  // The socket's inodes: /proc/net/unix lists each bound socket with its
  // path last.
  std::vector<std::string> inodes;
  {
    std::ifstream f("/proc/net/unix");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string num, refs, proto, flags, type, state, inode, where;
      if (!(in >> num >> refs >> proto >> flags >> type >> state >> inode)) continue;
      std::getline(in >> std::ws, where);
      // ssh binds the master at the path plus "." and 16 characters, then
      // links that to the path itself.
      const bool bound_here = where == path || (where.size() == path.size() + kMasterTempSuffix &&
                                                where.starts_with(path) && where[path.size()] == '.');
      if (bound_here) inodes.push_back("socket:[" + inode + "]");
    }
  }
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat sb {};
    if (::stat(e.path().c_str(), &sb) != 0 || sb.st_uid != ::geteuid()) continue;
    std::error_code fe;
    for (const auto& fd : std::filesystem::directory_iterator(e.path() / "fd", fe)) {
      std::error_code le;
      auto target = std::filesystem::read_symlink(fd.path(), le);
      if (!le && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return out;
}

namespace {

// The master that answers on `s`'s control socket: its pid, or none.
std::optional<pid_t> master_answering(const Ssh& s, std::chrono::milliseconds budget) {
  std::vector<std::string> words{"-O", "check", "-o", "ControlPath=" + ssh_option_path(s.control_path), s.target};
  auto opts = master_options(std::chrono::seconds(15));
  opts.timeout = budget;
  auto r = transport_run_bounded(transport_ssh_program(std::move(words)), std::nullopt, opts, "ssh master check");
  if (!r || r->exit_code != 0) return std::nullopt;
  const std::string err = utf8_lossy(r->err.bytes);
  auto at = err.find("(pid=");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  long pid = std::strtol(err.c_str() + at + 5, &end, 10);
  if (pid <= 1) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether a command runs through that master as it should.
bool master_carries(const Ssh& s, std::chrono::milliseconds budget) {
  std::vector<std::string> words = transport_ssh_options(s.control_path);
  words.insert(words.begin(), {"-o", "ControlMaster=no"});
  words.push_back(s.target);
  words.push_back("true");
  auto opts = master_options(std::chrono::seconds(15));
  opts.timeout = budget;
  auto r = transport_run_bounded(transport_ssh_program(std::move(words)), std::nullopt, opts, "ssh master trial");
  return r && r->exit_code == 0 && !ssh_output_master_degraded(utf8_lossy(r->err.bytes));
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ends the processes that held the master's socket, by their pids: TERM
// (and CONT, for one that is stopped), then KILL. Not `-O exit`, which would
// reach whichever master answers by then, a fresh one too.
void master_end(const std::vector<pid_t>& holders) {
  for (pid_t pid : holders) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    if (gone_within(pid, std::chrono::seconds(3))) continue;
    ::kill(pid, SIGKILL);
    (void)gone_within(pid, std::chrono::seconds(3));
  }
}

}  // namespace

void master_degraded_recover(MasterState& st, const HostTarget& target, const MasterRecoverHooks& hooks) {
  const std::string& path = target.ssh.control_path;
  // Whoever holds the socket before the check is the master being judged;
  // one that forms after it is another starter's, and stays.
  const std::vector<pid_t> holders = unix_socket_holders(path);
  if (auto pid = master_answering(target.ssh, hooks.check_budget); pid && master_carries(target.ssh, hooks.check_budget)) {
    kit::info("master_degraded")
        .kv("host_id", target.host_id)
        .kv("pid", *pid)
        .text(" the master on the control socket answers and carries commands: kept");
    return;
  }
  std::vector<std::string> agents;
  {
    std::lock_guard lk(st.forwards_mu);
    for (const auto& [agent, host] : st.port_forwards)
      if (host == target.host_id) agents.push_back(agent);
  }
  {
    // The slot and the forwards go with the master.
    std::lock_guard lk(st.masters_mu);
    st.ssh_masters.erase(target.host_id);
  }
  {
    std::lock_guard lk(st.forwards_mu);
    std::erase_if(st.port_forwards, [&](const auto& e) { return e.second == target.host_id; });
  }
  if (!holders.empty()) {
    master_end(holders);
    std::string pids;
    for (pid_t p : holders) pids += (pids.empty() ? "" : ",") + std::to_string(p);
    kit::info("master_degraded").kv("host_id", target.host_id).kv("pids", pids).text(" ended the master it replaces");
  }
  std::error_code ec;
  std::filesystem::path cp(path);
  if (std::filesystem::exists(std::filesystem::symlink_status(cp, ec))) {
    // A socket a process holds now is a master another op formed meanwhile:
    // it is the host's master from here on, and stays.
    if (!unix_socket_holders(path).empty()) {
      kit::info("master_degraded").kv("host_id", target.host_id).text(" a new master holds the control socket: kept");
    } else if (std::filesystem::remove(cp, ec)) {
      kit::info("master_degraded").kv("host_id", target.host_id).text(" removed orphaned control socket");
    } else {
      kit::warn("master_degraded")
          .kv("host_id", target.host_id)
          .text(" could not remove orphaned control socket: " + ec.message());
    }
  }
  if (agents.empty()) return;
  transport_master_ensure(st, target);
  size_t reopened = 0;
  for (const auto& a : agents) {
    auto slot = hooks.agent_port_slot ? hooks.agent_port_slot(a) : std::nullopt;
    if (!slot) continue;
    if (hooks.port_forward_open) hooks.port_forward_open(a, agent_slot_port(*slot), target);
    ++reopened;
  }
  kit::info("master_degraded")
      .kv("host_id", target.host_id)
      .text(" re-established port forwards agents=" + std::to_string(reopened) + "/" + std::to_string(agents.size()));
}

bool ssh_output_master_degraded(std::string_view text) {
  return text.find("mux_client_request_session") != std::string_view::npos ||
         text.find("disabling multiplexing") != std::string_view::npos;
}

bool master_degraded_maybe_start(const std::shared_ptr<MasterState>& st, const HostTarget& target,
                                 std::string_view ssh_output, std::chrono::steady_clock::time_point now,
                                 MasterRecoverHooks hooks) {
  if (!ssh_output_master_degraded(ssh_output)) return false;
  {
    std::lock_guard lk(st->recover_mu);
    auto it = st->last_recovery.find(target.host_id);
    if (it != st->last_recovery.end() && now - it->second < kRecoveryInterval) return false;
    st->last_recovery[target.host_id] = now;
  }
  kit::warn("master_degraded")
      .kv("host_id", target.host_id)
      .text(" ssh fell back off the ControlMaster (re-authenticating per op); reaping so the next op opens a fresh one");
  std::thread([st, target, hooks = std::move(hooks)] { master_degraded_recover(*st, target, hooks); }).detach();
  return true;
}

void agent_port_forward_open(MasterState& st, const std::string& agent_id, uint16_t port, const HostTarget& target) {
  {
    // An entry means the block is forwarded, or being forwarded by a racing
    // open: forwards are never stacked.
    std::lock_guard lk(st.forwards_mu);
    if (!st.port_forwards.emplace(agent_id, target.host_id).second) return;
  }
  auto r = transport_ssh_port_forward(HostTransport{target.ssh}, "forward", port);
  if (r) {
    kit::info("agent_port_forward_opened").kv("agent", agent_id).kv("host_id", target.host_id).kv("port_base", port);
    return;
  }
  kit::warn("agent_port_forward_open_failed")
      .kv("agent", agent_id)
      .kv("host_id", target.host_id)
      .kv("port_base", port)
      .text(": " + r.error().text());
  std::lock_guard lk(st.forwards_mu);
  st.port_forwards.erase(agent_id);
}

void agent_port_forward_close(MasterState& st, const std::string& agent_id, uint16_t port, const HostTarget& target) {
  {
    std::lock_guard lk(st.forwards_mu);
    if (st.port_forwards.erase(agent_id) == 0) return;
  }
  auto r = transport_ssh_port_forward(HostTransport{target.ssh}, "cancel", port);
  if (r)
    kit::info("agent_port_forward_closed").kv("agent", agent_id).kv("host_id", target.host_id).kv("port_base", port);
  else
    kit::warn("agent_port_forward_close_failed")
        .kv("agent", agent_id)
        .kv("host_id", target.host_id)
        .kv("port_base", port)
        .text(": " + r.error().text());
}

void agent_port_forward_invalidate(MasterState& st, const std::string& agent_id) {
  {
    std::lock_guard lk(st.forwards_mu);
    if (st.port_forwards.erase(agent_id) == 0) return;
  }
  kit::info("agent_port_forward_invalidated").kv("agent", agent_id).text(" (master lost; re-forwards on reattach)");
}

}  // namespace quorrin::transport
