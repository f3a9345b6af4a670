// This instance's owner leases on agents: one lock file per agent in the
// owners folder; only one app instance may drive an agent. What this build
// claims is the hold mode of an attach.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/core/app_state.h"

namespace quorrin::agents {

// The name an instance writes into the lease files it holds.
inline constexpr std::string_view kInstanceDisplayName = "Quorrin Daruziz";

struct ClaimOutcome {
  enum class Kind : uint8_t { Held, Unavailable, Refused } kind = Kind::Held;
  std::optional<std::string> holder;  // who holds it, when refused and known
};

bool agent_owner_lease_held(AppState& st, std::string_view agent_id);
ClaimOutcome agent_owner_claim(AppState& st, const std::expected<std::filesystem::path, std::string>& owners_dir,
                               std::string_view agent_id);
// Removes the entry when nothing uses it; true when one went.
bool agent_owner_lease_remove(AppState& st, std::string_view agent_id);
// The claim as the page reads it: none when held.
std::optional<std::string> agent_check_owner(const ClaimOutcome& o);

}  // namespace quorrin::agents
