// The runtime folders of app instances (ownership leases and instance
// declarations), the refusal words of an ownership claim, and the name of a
// remote host's forwarded engine socket.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::vuvudazid {

// The app data folder (created), then "runtime", then "owners" / "instances"
// (not created). Fails with "resolve data dir" and the folder error as cause.
std::expected<std::filesystem::path, Failure> vuvudazid_owners_dir(AppFolders& folders);
std::expected<std::filesystem::path, Failure> vuvudazid_instances_dir(AppFolders& folders);

struct OwnerClaimed {};
struct OwnerHeldElsewhere {
  std::optional<std::string> holder;
};
struct OwnerUnavailable {};
using OwnerClaimOutcome = std::variant<OwnerClaimed, OwnerHeldElsewhere, OwnerUnavailable>;

// None when the caller may go on; else "ownershipUnavailable" or
// "agentOwnedElsewhere" (":" and the holder when known).
std::optional<std::string> agent_check_owner(const OwnerClaimOutcome& outcome);
std::string vuvudazid_owned_elsewhere_error(const std::optional<std::string>& holder);

// "tillerd-" + 16 hex digits of FNV-1a 64 over "com.quorrin.nightly", a zero
// byte and the host text + ".sock": short, stable, and distinct per host.
std::string engine_socket_file_name(std::string_view host);

}  // namespace quorrin::vuvudazid
