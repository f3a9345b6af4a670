// The engine's side of owner claims and of the children ledger: taking an
// agent's claim before its spawn (waiting a little while another owner
// holds it), giving it back once nothing in the engine stands for the agent
// (at once when an agent leaves the registry, on a short-lived thread when a
// spawn attempt or a release ends, and on every reaper pass), and keeping
// the ledger of harness children in step with the spawns and exits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/registry/registry.h"

namespace quorrin::server {

struct ServerState;

// The agent's owner claim before a spawn. Without owner claims every claim
// is taken: no other owner is being coordinated with.
enum class OwnerClaim : uint8_t { taken, heldElsewhere, unavailable };
struct OwnerClaimOutcome {
  OwnerClaim kind = OwnerClaim::taken;
  std::optional<std::string> holder;  // heldElsewhere: the holder's label
};
inline constexpr std::chrono::milliseconds kOwnerClaimWait{2'000};
// Tries every 50 ms up to the limit while another owner holds the claim;
// logs INFO tillerd.owner_claim with the final outcome.
boost::asio::awaitable<OwnerClaimOutcome> owner_claim_take(ServerState& state, std::string agent_id,
                                                           std::chrono::milliseconds limit = kOwnerClaimWait);

// Start-up with --owner-claims: the claims over the owners folder of the
// engine folder (logs tillerd.owner_claims), and the registry's hooks.
void owner_claims_setup(ServerState& state, const std::optional<std::filesystem::path>& engine_dir);
// Drops the agent's claim unless the registry still stands for it.
void owner_release(ServerState& state, const std::string& agent_id);
// The same on a thread "tillerd-owner-reconcile" of its own.
void owner_reconcile_start(ServerState& state, const std::string& agent_id);
// owner_release for every claim held (the reaper's pass).
void owner_claims_sweep(ServerState& state);

// Start-up with --owner-claims and an engine folder: sweeps the orphans the
// ledger of the same endpoint names (on the blocking pool, awaited), then
// keeps the ledger for this engine's children.
boost::asio::awaitable<void> child_ledger_setup(ServerState& state, std::filesystem::path ledger_path);
// A newly registered child: its start time goes into the ledger, and out
// again once its exit is known. Does nothing without a ledger.
void ledger_child_track(ServerState& state, const registry::AgentRef& agent);

}  // namespace quorrin::server
