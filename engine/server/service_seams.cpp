#include "engine/server/service_seams.h"

#include "engine/server/out_queue.h"

namespace quorrin::server {

asio::awaitable<OwnerClaimOutcome> owner_claim_take(ServerState&, std::string) { co_return OwnerClaimOutcome{}; }

std::map<std::string, std::string> browser_relay_extra_env(ServerState&, const std::string&) { return {}; }


}  // namespace quorrin::server
