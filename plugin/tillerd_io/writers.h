// The app's writers of engine messages: every client message as one compact
// envelope text for an engine, and decoded server messages as the JSON the
// web UI receives. Both use the one compact writer and the field tables of
// the engine protocol, so the app writes what the engine reads and the UI
// gets what the engine wrote.
#pragma once

#include <expected>
#include <string>

#include "base/json/error.h"
#include "base/json/write.h"
#include "engine/protocol/client_msg.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::tillerd_io {

// The whole text of one frame to an engine: {"v":…,"agentId":…,"msg":…},
// "agentId" only when given. Fails, with nothing written, when a text in
// the message is not UTF-8 (the engine would refuse the frame).
std::expected<std::string, json::Error> engine_envelope_agent_serialize(const protocol::ClientEnvelope& env);

// Writes the "msg" member (comma, key, colon, message) into the envelope
// object that engine_envelope_agent_serialize has opened.
void codec_client_msg_to_json(json::BufferSink& sink, const protocol::ClientMsg& msg);

// Appends the message object, without its envelope, as the payload of the
// UI event "gui:event:<agentId>". Raw hydrated records are copied byte for
// byte. On failure (a text that is not UTF-8) `out` is left as it was.
std::expected<void, json::Error> codec_server_msg_to_json(const protocol::ServerMsg& msg, std::string& out);

}  // namespace quorrin::tillerd_io
