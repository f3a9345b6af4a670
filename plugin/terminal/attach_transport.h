// Whether an agent's terminal on an SSH host runs over plain ssh or over
// mosh, decided once per attach from the environment's overrides, the
// hosts whose mosh terminal hung in this run, the host's stored mosh facts
// and its last ssh round trip. What the choice lacks it learns in the
// background (the server's path, its reachability, a round trip), so the
// next attach knows more; the attach itself waits only for a preflight of a
// slow host whose reachability nobody knows yet.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/kernel/app_state.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

struct MoshParams {
  std::string server_path;
  std::string locale = "C.UTF-8";
  bool operator==(const MoshParams&) const = default;
};

// A round trip of this many milliseconds or more makes mosh worth it.
inline constexpr uint64_t kMoshRttThresholdMs = 200;

// What the choice asks of the machine; tests replace the client check, the
// preflight and the thread start.
struct TransportChoiceServices {
  std::function<bool()> local_client;
  std::function<bool(const transport::HostTransport&, const MoshParams&)> preflight;
  std::function<void(std::function<void()>)> spawn;
  static TransportChoiceServices system();
};

// Whether this PC's side has a mosh client: looked up in the distribution
// ssh runs in, else on the program search path.
bool mosh_local_client_present();

// None: ssh (or no host at all). Never fails; every remote path logs its
// reason.
std::optional<MoshParams> agent_attach_choose_transport(AppState& st, std::string_view agent_id, const SessionHost& h,
                                                        const transport::HostTransport& t,
                                                        const TransportChoiceServices& svc = TransportChoiceServices::system());

// Each starts its background work at most once per host per run.
void mosh_reprobe_spawn(AppState& st, const transport::HostTarget& target, const transport::HostTransport& t,
                        const TransportChoiceServices& svc);
void mosh_detect_spawn(AppState& st, const std::string& host_id, const transport::HostTransport& t,
                       const TransportChoiceServices& svc);

}  // namespace quorrin::agents
