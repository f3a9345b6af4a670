// The engine link's decoder of one text frame, with the fast paths for
// harness records (an `event` keeps its payload's text, from which the rest
// of a value read only by its head is made) and transcript batches: a `hydrated` message is read straight from the text
// and each record kept as its own JSON text (`HydratedRecords` in raw form)
// instead of being parsed into a tree. The fast path never refuses: when it
// does not apply or does not succeed, the general reader decides.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.h"
#include "plugin/tillerd_io/server_reader.h"

namespace quorrin::tillerd_io {

// The root members of a harness record that the link's own rules read (its
// activity, status words, prompts, workflow and control answers). A record
// read by the fast path keeps only these as its payload's head; the rest is
// made from its text when somebody asks for the whole value. A rule that
// reads the head must read no member outside this list.
inline constexpr std::array<std::string_view, 20> kEventHeadKeys = {
    "type",    "subtype",   "message", "method", "params", "id",     "request", "request_id", "response", "task_id",
    "tool_use_id", "task_type", "tasks", "patch", "status", "state", "sent", "error", "ambient", "skip_transcript"};

// One frame from an engine. Pure: no state, no log lines.
std::expected<Envelope, json::Error> codec_decode_engine_line(std::string_view text);

// Whether `text` is one JSON value (blanks around allowed, at most 127
// levels deep) in which some object holds the key "__proto__" twice or more.
bool json_has_duplicate_proto_key(std::string_view text);

namespace detail {

// Whether the hydrated marker ends within the first 256 bytes.
bool hydrated_marker_in_head(std::string_view text);

// The fast read alone: the envelope with raw records, or none whenever the
// frame is not a well-formed hydrated envelope it can read.
std::optional<Envelope> decode_hydrated_fast(std::string_view text);

// Whether `"type":"event"` stands within the first 256 bytes.
bool event_marker_in_head(std::string_view text);
// An event envelope whose payload keeps its own text (when it names no key
// twice), or none whenever the frame is not one it can read.
std::optional<Envelope> decode_event_fast(std::string_view text);

}  // namespace detail

}  // namespace quorrin::tillerd_io
