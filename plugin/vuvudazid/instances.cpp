/*
 * Builds the runtime folder paths, the refusal texts for an ownership claim and the socket name of
 * a remote host, keeping no state of its own.
 */
#include "plugin/vuvudazid/instances.h"

#include <cstdio>

#include "base/crypto/crypto.h"

namespace quorrin::vuvudazid {

namespace {

std::expected<std::filesystem::path, Failure> runtime_dir(AppFolders& folders, std::string_view leaf) {
  auto data = folders.data_dir();
  if (!data) return std::unexpected(data.error().within("resolve data dir"));
  return *data / "runtime" / std::string(leaf);
}

}  // namespace

std::expected<std::filesystem::path, Failure> vuvudazid_owners_dir(AppFolders& folders) {
  return runtime_dir(folders, "owners");
}
std::expected<std::filesystem::path, Failure> vuvudazid_instances_dir(AppFolders& folders) {
  return runtime_dir(folders, "instances");
}

std::string vuvudazid_owned_elsewhere_error(const std::optional<std::string>& holder) {
  return holder ? "agentOwnedElsewhere:" + *holder : std::string("agentOwnedElsewhere");
}

std::optional<std::string> agent_check_owner(const OwnerClaimOutcome& outcome) {
  if (std::holds_alternative<OwnerClaimed>(outcome)) return std::nullopt;
  if (std::holds_alternative<OwnerUnavailable>(outcome)) return std::string("ownershipUnavailable");
  // The other two outcomes have returned above, so the get cannot throw.
  return vuvudazid_owned_elsewhere_error(std::get<OwnerHeldElsewhere>(outcome).holder);
}

std::string engine_socket_file_name(std::string_view host) {
  std::string input = "com.quorrin.nightly";
  // Pushed as a character because a zero inside a literal would end the text; it marks where the
  // fixed prefix stops and the host begins.
  input.push_back('\0');
  input.append(host);
  // Holds 16 digits and the closing zero. Padding keeps the width fixed: a hash of 0xabc prints as
  // 0000000000000abc, and the file name has 29 characters for any host.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(crypto::fnv1a64(input)));
  return "tillerd-" + std::string(hex) + ".sock";
}

}  // namespace quorrin::vuvudazid
