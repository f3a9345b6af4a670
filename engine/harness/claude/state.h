// The value types of a Claude child's own cells (see adapter.h).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace quorrin::claude {

// The workflow running in the child.
struct Workflow {
  std::string task_id;
  boost::json::value start;
  std::optional<boost::json::value> last_update;
  uint64_t started_at_ms = 0;
};

// Background shells the CLI reports open, and those owned by a subagent.
struct BgShells {
  std::set<std::string> open;
  std::set<std::string> subagent;
};

// A window in which the CLI may start a turn on its own.
struct SelfStart {
  bool armed = false;
  uint64_t at_ms = 0;
};

// Remote-control steps of a Claude child.
struct RcIdle {};
struct RcOffSent {
  std::string request_id;
};
struct RcOnSent {
  std::string request_id;
};
using RcStep = std::variant<RcIdle, RcOffSent, RcOnSent>;

struct RemoteControl {
  RcStep step;
  std::optional<std::string> remint_after;  // a rename to re-mint after
  std::set<std::string> outstanding;        // request ids still due
  bool bridged = false;
  bool turn_live = false;
};

// The last replayed user record and the client id found for its uuid.
struct ReplaySlot {
  std::optional<std::string> client_id;
  boost::json::value record;
};

}  // namespace quorrin::claude
