// What the agent requests ask of services this engine does not run yet:
// the owner-claims ledger (the
// harness adapters that are still to come plug into engine/harness). Each answers the way the requests expect when the service is
// absent, so the requests around them work in full; the services replace
// these bodies when they come.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/child/agent_child.h"
#include "engine/server/connection.h"

namespace quorrin::server {

struct ServerState;

// The agent's owner claim before a spawn. Without a ledger every claim is
// taken: no other app can be holding it here.
enum class OwnerClaim : uint8_t { taken, heldElsewhere, unavailable };
struct OwnerClaimOutcome {
  OwnerClaim kind = OwnerClaim::taken;
  std::optional<std::string> holder;  // heldElsewhere: the holder's label
};
boost::asio::awaitable<OwnerClaimOutcome> owner_claim_take(ServerState& state, std::string agent_id);


}  // namespace quorrin::server
