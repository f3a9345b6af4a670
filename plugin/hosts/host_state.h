// The SSH hosts' state in this run: their ssh masters and the agents' port
// forwards on them, each host's last ssh round trip, which hosts' mosh is to
// be detected or probed again, the hosts whose mosh terminal failed (their
// attaches stay on ssh until the app restarts), and the per-host queues that
// write pasted pictures onto them.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "plugin/kernel/poison.h"
#include "plugin/transport/host_workers.h"
#include "plugin/transport/master.h"
#include "plugin/transport/mosh.h"

namespace quorrin::agents {

struct HostState {
  // The hosts' ssh masters and forwards (an agent's attach opens its port
  // forwards on them).
  std::shared_ptr<transport::MasterState> masters = std::make_shared<transport::MasterState>();
  // Host id -> the last plausible ssh round trip, for the mosh choice.
  std::shared_ptr<transport::MoshRttSamples> mosh_rtt = std::make_shared<transport::MoshRttSamples>();
  Poisonable<std::unordered_set<std::string>> mosh_detect_hosts;
  Poisonable<std::unordered_set<std::string>> mosh_reprobe_hosts;
  // Hosts whose mosh terminal hung or gave up in this run: their attaches
  // stay on ssh until the app restarts.
  Poisonable<std::unordered_set<std::string>> mosh_watchdog_hosts;
  // Pasted pictures written onto hosts, one queue per host: a host that
  // hangs holds up only its own pastes.
  transport::HostWorkers host_workers;
};

}  // namespace quorrin::agents
