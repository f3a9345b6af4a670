/*
 * Checks, opens and closes ssh masters by running the ssh program, and keeps a table of which
 * agents have ports forwarded through them. Ensuring a host makes or copies its slot and tries
 * once; reaping takes the slot and the host's forward entries out first and then tells ssh to
 * exit, so a later ensure starts with a fresh slot. Recovery chains these steps and reopens the
 * forwards through hooks. Table locks cover table work only, while a slot's attempt lock is held
 * across the ssh calls made for it.
 */
#include "plugin/transport/master.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/os/os.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/forward.h"
#include "plugin/transport/redact.h"

namespace quorrin::transport {

using namespace quorrin::text;

namespace {

// The tail of stderr is the part kept when it overflows, because `open_master` classifies a
// failure from that text.
kit::SubprocessOptions master_options(std::chrono::seconds timeout) {
  return {.timeout = timeout,
          .grace = kGrace,
          .stdout_cap = 65536,
          .stderr_cap = 65536,
          .stderr_keep_tail = true,
          .stop_on_stdout_overflow = false};
}

// The target goes last: ssh takes words after the host as a remote command, so options have to
// come before it.
std::vector<std::string> with_options(const Ssh& s, std::initializer_list<const char*> tail) {
  std::vector<std::string> w = transport_ssh_options(s.control_path);
  for (const char* t : tail) w.emplace_back(t);
  w.push_back(s.target);
  return w;
}

// With `-f` ssh goes to the background once it has authenticated, so exit code 0 here means the
// master is up, not that it has ended.
std::string_view open_master(const Ssh& s) {
  auto run = kit::subprocess_run(transport_ssh_program(with_options(s, {"-M", "-N", "-f"})), std::nullopt,
                                 master_options(std::chrono::seconds(60)));
  if (!run) {
    // Only a run that was stopped counts as "unreachable"; one that failed in another way, with no
    // ssh verdict to classify, is "other".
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
    // An existing slot wins over `target.ssh`, so changed ssh settings take effect only after the
    // host is reaped.
    if (it == st.ssh_masters.end()) it = st.ssh_masters.emplace(target.host_id, SshMasterSlot{target.ssh}).first;
    // The copy shares its `attempt` through the shared_ptr, so callers lock the same mutex, and it
    // stays alive even if the slot is erased from the table meanwhile.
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
  // Set before the outcome is known, so a failed open counts as the attempt too.
  slot.attempt->attempted = true;
  std::string_view outcome;
  auto check = transport_run_bounded(transport_ssh_program(with_options(slot.ssh, {"-O", "check"})), std::nullopt,
                                     master_options(std::chrono::seconds(15)), "ssh master check");
  // A master that already answers is used as it is. Any other result, a check that ran out of time
  // included, leads to an open.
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
  // Waits for a pre-warm in progress, so the exit reaches the master it may have just opened.
  std::lock_guard attempt(slot.attempt->mu);
  // An ensure that copied this slot before it left the table finds the attempt made and opens
  // nothing after the close.
  slot.attempt->attempted = true;
  // Built without `with_options`, since a control command needs just the socket's path and the
  // target. The result is dropped: a master that is already gone is no trouble.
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
      // Taken out under the lock, so of two reaps running at once one gets the slot and the other
      // closes nothing.
      slot = std::move(it->second);
      st.ssh_masters.erase(it);
    }
  }
  {
    // The forwards die with the master.
    std::lock_guard lk(st.forwards_mu);
    std::erase_if(st.port_forwards, [&](const auto& e) { return e.second == host_id; });
  }
  // The forward entries are dropped even when the host had no slot.
  if (!slot) return;
  transport_master_exit(*slot);
  kit::info("host.master_reaped").kv("host_id", host_id);
}

void transport_masters_reap_all(MasterState& st) {
  std::vector<SshMasterSlot> slots;
  {
    std::lock_guard lk(st.masters_mu);
    // Moved out first and closed later, one after another, so slow exits add up but do not hold
    // the table.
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
  // Computed in 64 bits, as a large slot times 100 would wrap in 32. Slot 605 gives 65500; slot
  // 606 would give 65600 and is held at 65535.
  uint64_t p = 5000 + 100 * uint64_t(slot);
  return p > 65535 ? 65535 : static_cast<uint16_t>(p);
}

namespace {

// Whether a process still listens on the unix socket at `path`: a master
// that is alive, not an orphan left by one that died.
bool socket_listened_on(const std::string& path) {
  sockaddr_un a{};
  // Leaves room for the terminating NUL that the zeroed struct supplies. A longer path counts as
  // not listened on.
  if (path.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  os::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int r;
  do r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  while (r != 0 && errno == EINTR);
  // A missing path and a socket file whose process has died both fail to connect, so both give
  // false.
  return r == 0;
}

}  // namespace

void master_degraded_recover(MasterState& st, const HostTarget& target, const MasterRecoverHooks& hooks) {
  std::vector<std::string> agents;
  {
    // Collected before the reap, which erases these entries.
    std::lock_guard lk(st.forwards_mu);
    for (const auto& [agent, host] : st.port_forwards)
      if (host == target.host_id) agents.push_back(agent);
  }
  transport_master_reap(st, target.host_id);
  std::error_code ec;
  const std::filesystem::path cp(target.ssh.control_path);
  // A socket a master still listens on is no orphan (a master no slot knew
  // of, formed by an ordinary call, or one formed since the reap): removed,
  // that master would run on unreachable and the next call would form a
  // second one for the host.
  if (std::filesystem::exists(std::filesystem::symlink_status(cp, ec)) && !socket_listened_on(cp.string())) {
    if (std::filesystem::remove(cp, ec))
      kit::info("master_degraded").kv("host_id", target.host_id).text(" removed orphaned control socket");
    else
      kit::warn("master_degraded")
          .kv("host_id", target.host_id)
          .text(" could not remove orphaned control socket: " + ec.message());
  }
  if (agents.empty()) return;
  // The reap removed the old slot, so this makes a new one whose attempt is still open, unless
  // another caller got there first.
  transport_master_ensure(st, target);
  size_t reopened = 0;
  for (const auto& a : agents) {
    auto slot = hooks.agent_port_slot ? hooks.agent_port_slot(a) : std::nullopt;
    // An agent without a port slot is passed over, and its forward entry stays dropped.
    if (!slot) continue;
    if (hooks.port_forward_open) hooks.port_forward_open(a, agent_slot_port(*slot), target);
    // Counts agents that had a slot, not forwards that succeeded: the hook returns nothing.
    ++reopened;
  }
  kit::info("master_degraded")
      .kv("host_id", target.host_id)
      .text(" re-established port forwards agents=" + std::to_string(reopened) + "/" + std::to_string(agents.size()));
}

bool ssh_output_master_degraded(std::string_view text, std::string_view control_path) {
  if (text.find("mux_client_request_session") != std::string_view::npos) return true;
  const size_t at = text.find("disabling multiplexing");
  if (at == std::string_view::npos) return false;
  const size_t line = text.rfind('\n', at);
  const size_t from = line == std::string_view::npos ? 0 : line + 1;
  // The part of that line before the phrase. "ControlSocket /x already exists, disabling
  // multiplexing" leaves "ControlSocket /x already exists, ".
  const std::string_view said = text.substr(from, at - from);
  // A second "disabling multiplexing" anywhere later means more than one fallback, so the text is
  // not excused as a single race.
  const bool raced = said.find("already exists") != std::string_view::npos &&
                     text.find("disabling multiplexing", at + 1) == std::string_view::npos;
  // Without a control path the listener cannot be checked, and the text counts as degraded.
  return !(raced && !control_path.empty() && socket_listened_on(std::string(control_path)));
}

void agent_port_forward_open(MasterState& st, const std::string& agent_id, uint16_t port, const HostTarget& target) {
  {
    // An entry means the block is forwarded, or being forwarded by a racing
    // open: forwards are never stacked.
    std::lock_guard lk(st.forwards_mu);
    // The entry is written before ssh runs, which reserves the agent for this call while the lock
    // is free.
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
  // Releases the reservation, so a later open can try again.
  std::lock_guard lk(st.forwards_mu);
  st.port_forwards.erase(agent_id);
}

void agent_port_forward_close(MasterState& st, const std::string& agent_id, uint16_t port, const HostTarget& target) {
  {
    std::lock_guard lk(st.forwards_mu);
    // Erasing first means that of two closes just one sends the cancel. If the cancel fails, the
    // entry stays gone.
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
    // No ssh call is made; the log line appears only when there was an entry to forget.
    if (st.port_forwards.erase(agent_id) == 0) return;
  }
  kit::info("agent_port_forward_invalidated").kv("agent", agent_id).text(" (master lost; re-forwards on reattach)");
}

}  // namespace quorrin::transport
