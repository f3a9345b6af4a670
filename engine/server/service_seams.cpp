#include "engine/server/service_seams.h"

#include "engine/server/out_queue.h"

namespace quorrin::server {

asio::awaitable<OwnerClaimOutcome> owner_claim_take(ServerState&, std::string) { co_return OwnerClaimOutcome{}; }


}  // namespace quorrin::server
