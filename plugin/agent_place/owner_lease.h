// This instance's owner leases on agents: one lock file per agent in the
// owners folder; only one app instance (or its engine, on its behalf) may
// drive an agent. Ownership is the exclusive flock on "<id>.lock", the lock
// kind the engine's own claims take, so the two exclude each other.
//
// Owner leases: one exclusive, non-waiting `flock` per agent on
// "runtime/owners/<id>.lock" (folder 0700, file 0600, opened `O_NOFOLLOW`;
// ids outside ASCII letters, digits, "-" and "_" are refused before they
// become file names), the lock kind the engine's own claims take, so an app
// and any engine exclude each other. Claims hold, delegate (check the file is
// free, leave the lock to this app's engine) or keep; entries count their
// uses, and `OwnerUseGuard` gives back what a multi-agent operation claimed
// when it is refused. A file locked under this app's engine's label ("Quorrin
// engine (<slot>)", recorded when the link ensures its engine) counts as this
// app's. The link's `procExit` and `released` (routed agents only) call
// `LinkServices::owner_lease_child_gone`. The engine keeps its own claim
// while it still stands for the agent (a subscription, a registry entry).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

// The name an instance writes into the lease files it holds.
inline constexpr std::string_view kInstanceDisplayName = "Quorrin Daruziz";

// hold: take the lock and keep it. delegate: check that nobody holds the
// file and leave it to this instance's engine. keep: delegate when the
// registry already has a delegated entry, else hold.
enum class ClaimMode : uint8_t { Hold = 0, Delegate = 1, Keep = 2 };

struct ClaimOutcome {
  enum class Kind : uint8_t { Held, Unavailable, Refused } kind = Kind::Held;
  std::optional<std::string> holder;  // who holds it, when refused and known
};

// The owners folder of the state's app folders, or why there is none.
std::expected<std::filesystem::path, std::string> agent_owners_dir(AppState& st);

bool agent_owner_lease_held(AppState& st, std::string_view agent_id);
ClaimOutcome agent_owner_claim(AppState& st, const std::expected<std::filesystem::path, std::string>& owners_dir,
                               std::string_view agent_id, ClaimMode mode = ClaimMode::Hold);
// Raises the entry's use count (saturating); false when there is no entry.
bool agent_owner_lease_acquire(AppState& st, std::string_view agent_id);
// Lowers the use count, not below 0; never removes the entry.
void agent_owner_lease_drop_use(AppState& st, std::string_view agent_id);
// Lowers the use count; the last use (or none) removes the entry. True when
// the entry went.
bool agent_owner_lease_release_use(AppState& st, std::string_view agent_id);
// Removes the entry when nothing uses it; true when one went.
bool agent_owner_lease_remove(AppState& st, std::string_view agent_id);
// The engine's child of the agent is gone: a lease left to the engine goes
// (when unused), logged with reason=childGone; one whose file this app
// holds stays.
bool agent_owner_lease_child_gone(AppState& st, std::string_view agent_id);
// The claim as the page reads it: none when held.
std::optional<std::string> agent_check_owner(const ClaimOutcome& o);

// The leases a multi-agent operation raised and claimed. Finish it with
// close (success) or release (refusal); dropped unfinished it only lowers
// the uses it raised.
class OwnerUseGuard {
 public:
  explicit OwnerUseGuard(AppState& st) : st_(&st) {}
  OwnerUseGuard(const OwnerUseGuard&) = delete;
  OwnerUseGuard& operator=(const OwnerUseGuard&) = delete;
  ~OwnerUseGuard();
  // Claims one agent in hold mode and raises its use: none, or the refusal
  // text ("agentOwnedElsewhere:<holder>", "ownershipUnavailable").
  std::optional<std::string> take(std::string_view agent_id);
  void close();
  void release();
  const std::vector<std::string>& used() const { return used_; }
  const std::vector<std::string>& claimed() const { return claimed_; }

 private:
  AppState* st_;
  std::vector<std::string> used_;
  std::vector<std::string> claimed_;
  bool finished_ = false;
};

}  // namespace quorrin::agents
