// The app's reader of engine frames: an `Envelope` whose `msg` is a
// `ServerMsg`, read by the same field tables the engine writes with.
//
// Both roads that read engine frames come through here: the line decoder
// of the engine link (line_decoder.h, which tries a fast path for
// transcript batches first) and the store link's envelope decoder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/cursor.h"
#include "base/json/error.h"
#include "base/json/tape.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::tillerd_io {

using protocol::ServerMsg;

// One text frame from an engine.
struct Envelope {
  uint32_t v = 0;  // kept as read; the decoder does not compare it
  std::optional<std::string> agent_id;
  ServerMsg msg;
};

// Reads the message value at `c` (the "msg" value of an envelope). A field
// error carries no position of its own: the envelope reader attaches the
// one where it stopped.
std::expected<ServerMsg, json::Error> codec_server_msg_from_json(const json::TapeCursor& c);

// Parse options for a frame whose "msg" member is a server message: a
// repeated, mistyped or unknown tag is reported where it stands, before any
// later syntax fault.
const json::ParseOptions& server_envelope_parse_options();

// The general reading of one frame: the whole text, object or array form,
// nothing but blanks after it. Every error text ends with its position.
std::expected<Envelope, json::Error> codec_read_envelope(std::string_view text);

}  // namespace quorrin::tillerd_io
