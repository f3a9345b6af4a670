// The shared ssh master connection of every SSH host: pre-warmed once
// before the first interactive use, closed when the host goes and at exit,
// and formed afresh when ssh reports that it fell off it. Outcomes are log
// lines only; a failed pre-warm is no error, since every later ssh call
// forms a master by itself.
//
// ssh binds a master's socket at the control path plus a 17-byte temporary
// suffix, and a unix socket path holds 107 bytes: control paths are kept at
// 90 bytes or less. The alias names the socket when it is a plain file name
// and fits; else ssh's own `%C` (40 hexadecimal characters); else, in a
// folder too deep even for that, 16 hexadecimal characters of the alias's
// SHA-256. Inside ssh's option syntax a path with white space or quotes is
// double-quoted and "%" doubled.
//
// Masters (`transport/master`): one slot per host; concurrent pre-warms of a
// host wait on the slot's attempt lock and find the attempt made, so one `-O
// check` (and at most one open) runs however many ask; a failed pre-warm is
// not retried until the slot is reaped, since every ssh call forms a master
// by itself. Recovery of a master ssh fell off is started at most once a
// minute per host. The plugin's shared state is not built yet: the masters,
// port-forward table and poll back-off table live in `MasterState`, which
// `AppState` will hold; what recovery needs of the document comes in through
// hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugin/transport/transport.h"

namespace quorrin::transport {

// Guards `attempted`: false when the slot is made, true once a pre-warm
// started or the master was closed, never false again.
struct MasterAttempt {
  std::mutex mu;
  bool attempted = false;
};

struct SshMasterSlot {
  Ssh ssh;  // as the host was when the slot was made
  std::shared_ptr<MasterAttempt> attempt = std::make_shared<MasterAttempt>();
};

struct PollBackoff {
  std::chrono::steady_clock::time_point next_poll{};
  uint32_t failures = 0;
  uint32_t second = 0;
};

// The members of the plugin's shared state that this module reads and
// writes, each behind its own lock; they are taken one after another,
// never nested, and none is held while ssh runs.
struct MasterState {
  std::mutex masters_mu;
  std::unordered_map<std::string, SshMasterSlot> ssh_masters;
  std::mutex forwards_mu;
  std::map<std::string, std::string> port_forwards;  // agent id -> host id
  std::mutex backoff_mu;
  std::unordered_map<std::string, PollBackoff> poll_backoff;  // owned by the state poll
};

// Blocks up to about 75 s (15 s check, 60 s open).
void transport_master_ensure(MasterState& st, const HostTarget& target);
void transport_master_exit(const SshMasterSlot& slot);
void transport_master_reap(MasterState& st, std::string_view host_id);
// The plugin's exit: every slot taken out and closed.
void transport_masters_reap_all(MasterState& st);

// What recovery needs of the rest of the plugin: an agent's port slot from
// the document (none when the agent is gone or has none), and the opener of
// an agent's port forward.
struct MasterRecoverHooks {
  std::function<std::optional<uint32_t>(const std::string& agent_id)> agent_port_slot;
  std::function<void(const std::string& agent_id, uint16_t port, const HostTarget& target)> port_forward_open;
};

// 5000 + 100 × slot, saturating, at most 65535.
uint16_t agent_slot_port(uint32_t slot);

// The host's master reaped (`-O exit` to the one its slot knew), its
// control socket removed when it is an orphan (no process listens on it:
// one a master still holds stays, so the host never has two), then, when
// the host had forwards, a fresh master ensured and they are forwarded
// again.
void master_degraded_recover(MasterState& st, const HostTarget& target, const MasterRecoverHooks& hooks);

// ssh fell back off the shared master when it printed one of these. One
// that met the master being made at `control_path` ("ControlSocket ...
// already exists, disabling multiplexing" while a master listens there)
// went without it this once only: the master is there for the next call.
bool ssh_output_master_degraded(std::string_view text, std::string_view control_path = {});

// Records the forward in the port-forward table and asks the host's master
// to forward the agent's port block.
// Does nothing while the agent has an entry; a failed forward drops it.
void agent_port_forward_open(MasterState& st, const std::string& agent_id, uint16_t port, const HostTarget& target);
// Cancels the block when the agent had an entry; nothing otherwise.
void agent_port_forward_close(MasterState& st, const std::string& agent_id, uint16_t port, const HostTarget& target);
// Forgets the entry of a forward that died with its master.
void agent_port_forward_invalidate(MasterState& st, const std::string& agent_id);

}  // namespace quorrin::transport
