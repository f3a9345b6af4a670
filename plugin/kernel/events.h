// The plugin's page events: one emitter per event, each building its
// payload with keys in a fixed order and handing it to the shell. No
// emitter logs or retries; the caller decides what a failure means.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::agents {

using Events = vuvudazid::AppEvents;
using EmitResult = std::expected<void, std::string>;

struct CliDevice {
  std::string id;
  std::string label;
  std::optional<std::string> version;
  std::string state;  // "current", "behind", "ahead", "updating", "failed", "notInstalled", "unreachable"
  std::optional<std::string> error;
};

struct CliStatus {
  std::optional<std::string> target;
  std::optional<std::string> target_source;  // "latest" or "newestDevice"
  bool syncing = false;
  std::optional<uint64_t> checked_at_ms;
  std::vector<CliDevice> devices;
};

constexpr auto json_record(std::type_identity<CliDevice>) {
  using namespace json;
  return record<CliDevice>("cli device", field("id", &CliDevice::id), field("label", &CliDevice::label),
                           field("version", &CliDevice::version, optional, null_absent),
                           field("state", &CliDevice::state), field("error", &CliDevice::error, optional, null_absent));
}
constexpr auto json_record(std::type_identity<CliStatus>) {
  using namespace json;
  return record<CliStatus>("cli status", field("target", &CliStatus::target, optional, null_absent),
                           field("targetSource", &CliStatus::target_source, optional, null_absent),
                           field("syncing", &CliStatus::syncing),
                           field("checkedAtMs", &CliStatus::checked_at_ms, optional, null_absent),
                           field("devices", &CliStatus::devices));
}

boost::json::value cli_status_to_json(const CliStatus& s);

// Letters and digits (any script) and "-", "/", ":", "_".
bool event_name_valid(std::string_view name);
// The shared emit: the name check, one serialisation, the hand-over.
EmitResult emit_event(Events& ev, std::string_view name, const boost::json::value& payload);

EmitResult emit_agent_reaped(Events& ev, std::string_view agent_id, int64_t idle_hours);
EmitResult emit_claude_login(Events& ev, std::string_view agent_id, bool authed, bool retryable);
EmitResult emit_effort_defaults_changed(Events& ev, const std::map<std::string, std::string>& models);
// `name` is "pty:data:" / "pty:exit:" followed by the terminal's key.
EmitResult emit_pty_data(Events& ev, std::string_view name, std::string_view chunk);
EmitResult emit_pty_exit(Events& ev, std::string_view name, std::optional<int32_t> code);
EmitResult emit_browser_passkey(Events& ev, std::string_view agent_id);
EmitResult emit_cli_status(Events& ev, std::string_view harness, const CliStatus& s);
EmitResult emit_browser_popup(Events& ev, std::string_view agent_id, std::string_view url);

}  // namespace quorrin::agents
