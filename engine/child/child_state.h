// The value types of the per-child state cells (see agent_child.h).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace quorrin::child {

// A permission request of the CLI awaiting the user's answer.
struct PendingPermission {
  std::string request_id;
  boost::json::value record;
};

struct ModelChoice {
  std::string family;
  std::string resolved;
  bool operator==(const ModelChoice&) const = default;
};

}  // namespace quorrin::child
