// Small helpers the command handlers and background tasks share: the fixed
// error texts the UI sees, the rule that turns any other error into its
// display text, the spawn-timeline marks of an attach, and lookups under
// AppState's locks. Each holds at most one lock of AppState, briefly; a
// poisoned lock is handled as each helper says, never as a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/json/write.h"
#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/failure.h"

namespace quorrin::agents {

inline constexpr std::string_view kProjectNotFound = "project not found";
inline constexpr std::string_view kSessionsPoisoned = "sessions mutex poisoned";
inline constexpr std::string_view kAgentNotAttached = "agent not attached";
inline constexpr std::string_view kHostHomeUnresolved = "could not resolve remote $HOME on the host";

std::string project_not_found_error();
std::string sessions_poisoned_error();
std::string agent_not_attached_error();
std::string host_home_unresolved_error();

// The display text of an error: its outermost message, without causes.
std::string error_to_text(const vuvudazid::Failure& e);
// A record as the page receives it: written by its field table, then read
// back as a value for the answer.
template <class T>
boost::json::value to_value(const T& v) {
  boost::system::error_code ec;
  return boost::json::parse(json::to_text(v), ec);
}

enum class Readiness : uint8_t { ready, not_ready, unknown };
struct ProbeReadiness {
  bool muse_authed = false;
  Readiness claude = Readiness::unknown;
  bool codex_authed = false;
  bool operator==(const ProbeReadiness&) const = default;
};
// From a readiness probe's output, or its failure (none).
ProbeReadiness probe_readiness(const std::optional<std::string>& output);
// Whether a line of `output` is `marker` followed by `value` ("=1").
bool host_output_has_marker(std::string_view output, std::string_view marker, std::string_view value);

// `first`, else `second`.
std::optional<std::string> first_of_two_texts(const std::optional<std::string>& first,
                                              const std::optional<std::string>& second);
// The path only when nothing exists there.
std::optional<std::filesystem::path> missing_path(const std::optional<std::filesystem::path>& p);
// Whether the project is available and the host lists it as seeded; a
// poisoned document lock gives false.
bool seeded_on_host(vuvudazid::VuvudazidState& v, std::string_view project_id, std::string_view host_id);
// "[vuvudazid] <UTC time> INFO tillerd.inventory <message>".
void inventory_log(std::string_view message);
// The word after "kind=" when the declaration fails: the I/O kind's name,
// else "unknown".
std::string declaration_failure_kind(const std::optional<std::error_code>& io);

}  // namespace quorrin::agents
