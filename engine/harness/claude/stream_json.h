// Claude Code stream-json: the records the engine writes to a Claude child
// (the user turn and the engine's own control requests) and the small
// readers of what the child writes back. Every builder is pure and returns
// one compact JSON text without a line end (the stdin writer adds it).
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/pointer.h"
#include "engine/child/child_state.h"

namespace quorrin::claude {

// {"type":"user","uuid":…,"message":{"role":"user","content":…}}
std::string claude_encode_user_message(const boost::json::value& content, std::string_view uuid);

// {"type":"control_request","request_id":…,"request":{"subtype":…,…}}
std::string claude_encode_set_permission_mode(std::string_view request_id, std::string_view mode);
std::string claude_encode_set_model(std::string_view request_id, std::string_view model);
std::string claude_encode_apply_flag_settings(std::string_view request_id, std::string_view effort_level);
std::string claude_encode_rename_session(std::string_view request_id, std::string_view title);
// "cancel_queued": true only when asked; never written as false.
std::string claude_encode_interrupt(std::string_view request_id, bool cancel_queued);
std::string claude_encode_remote_control(std::string_view request_id, bool enabled);

// type "system" and subtype "init", compared exactly.
bool claude_record_is_system_init(const boost::json::value& record);
// response.error when response.subtype is "error" and the error is a string.
std::optional<std::string> claude_control_response_error(const boost::json::value& record);
// response.request_id when response is an object and the id a string.
std::optional<std::string> claude_response_id(const boost::json::value& record);
// The request_id of a can_use_tool control request.
std::optional<std::string> claude_permission_request_id(const boost::json::value& record);
// The uuid of a replayed user record (isReplay true).
std::optional<std::string> claude_replayed_user_uuid(const boost::json::value& record);

// The model families of an initialize answer: {family, resolvedModel} for
// each "claude-<family>-…" entry, first of each family only.
std::vector<child::ModelChoice> claude_models_from_response(const boost::json::value& record);

// The plain text of a user message's content: a string as is; the "text"
// blocks of an array joined by line feeds; anything else empty.
std::string content_plain_text(const boost::json::value& content);

// Exact member tests: the member exists and has the type asked for (the
// look-ups themselves are base's json::member and json::member_string).
bool json_is(const boost::json::value& v, std::string_view key, std::string_view text);
bool json_true(const boost::json::value& v, std::string_view key);

}  // namespace quorrin::claude
