// The Codex app-server wire: JSON-RPC lines without the "jsonrpc" member
// ({"id","method","params"} requests, {"id","result"|"error"} answers,
// {"method","params"} notifications). The builders and readers here are pure
// functions over JSON values; the adapter (adapter.h) keeps the state.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorrin::codex {

// ---- requests
std::string codex_encode_request(std::string_view id, std::string_view method, const boost::json::value& params);
// {"method":"initialized"}
std::string codex_encode_initialized();
// "initialize" with clientInfo {name "quorrin", title "Quorrin", version}.
std::string codex_initialize_request(std::string_view id, std::string_view version);
inline constexpr std::string_view kEngineVersion = "0.1.0";

// What thread/start and thread/resume carry besides the thread id.
struct ThreadParams {
  std::string cwd;
  std::string approval_policy;
  std::string sandbox;
  std::string developer_instructions;  // sent when non-empty
  boost::json::value config;           // sent when a non-empty object
  std::optional<std::string> model;    // sent when present, empty included
};
std::string codex_encode_thread_start(std::string_view id, const ThreadParams& p);
std::string codex_encode_thread_resume(std::string_view id, std::string_view thread_id, const ThreadParams& p);

// The settings the next turn/start carries, each once.
struct TurnOverrides {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<boost::json::value> approval_policy;
  std::optional<boost::json::value> sandbox_policy;
  std::optional<boost::json::value> approvals_reviewer;
};
std::string codex_encode_turn_start(std::string_view id, std::string_view thread_id, const boost::json::array& input,
                                    const TurnOverrides& o);
std::string codex_encode_turn_steer(std::string_view id, std::string_view thread_id, std::string_view expected_turn,
                                    const boost::json::array& input);
std::string codex_encode_turn_interrupt(std::string_view id, std::string_view thread_id, std::string_view turn_id);
std::string codex_encode_thread_name_set(std::string_view id, std::string_view thread_id, std::string_view name);

// ---- the handshake
using Version = std::array<uint64_t, 3>;
// The version after the first "/" of a user agent ("codex_cli_rs/0.161.0 (Linux)").
std::optional<Version> codex_parse_version(std::string_view user_agent);
inline constexpr Version kMinVersion{0, 160, 1};
bool codex_version_supported(const Version& v);
std::string codex_version_text(const Version& v);

// error.message of an answer when error is an object with a string message.
std::optional<std::string> codex_error_message(const boost::json::value& answer);
// A thread/resume refused because the thread's rollout file is gone.
bool codex_is_rollout_missing(const boost::json::value& answer);
// A turn/steer refused because the turn had ended.
bool codex_reports_no_active_turn(const boost::json::value& answer);
bool codex_is_list_turns_unsupported(const boost::json::value& answer);

// ---- server requests and notifications
// The interactive requests the app answers.
bool codex_is_app_request(const boost::json::value& msg);
// "request/<id>" of such a request.
std::optional<std::string> codex_app_request_key(const boost::json::value& msg);
// "request/<params.requestId>" of a serverRequest/resolved notice.
std::optional<std::string> codex_resolved_request_key(const boost::json::value& msg);
// {"id":id,"error":{"code":-32601,"message":"not supported by Quorrin"}}, the id as it came.
std::string codex_encode_unsupported_reply(const boost::json::value& id);

// ---- replies for the app
// The control_response shape the app reads for MCP and configuration answers.
using ControlResult = std::variant<boost::json::value, std::string>;  // result, or a failure text
boost::json::object codex_control_response_value(std::string_view request_id, std::string_view subtype,
                                                 ControlResult result);
// {"method":"account/rateLimits/updated","params":{"rateLimits":…}} from a read's result.
std::optional<boost::json::object> codex_rate_limits_event(const boost::json::value& result);
boost::json::object codex_mcp_status_value(const boost::json::value& result);

inline constexpr std::string_view kTokenUsageMethod = "thread/tokenUsage/updated";
inline constexpr std::string_view kRateLimitsMethod = "account/rateLimits/updated";

// A posture (the permission mode text of a Codex agent).
struct Posture {
  boost::json::value approval_policy;
  boost::json::value sandbox_policy;
  std::optional<boost::json::value> approvals_reviewer;
};
// The posture, or the failure text.
std::variant<Posture, std::string> codex_posture_parse(std::string_view text);

}  // namespace quorrin::codex
