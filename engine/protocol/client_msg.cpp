#include "engine/protocol/client_msg.h"

namespace quorrin::protocol {

namespace {

// Only these envelope members are kept; the values of others are passed
// over without being kept or depth-checked.
constexpr std::string_view kEnvelopeKeys[] = {"v", "agentId", "msg"};

}  // namespace

std::expected<ClientEnvelope, json::Error> protocol_read_envelope(std::string_view text) {
  json::ParseOptions opts;
  opts.root_keys = kEnvelopeKeys;
  // Frames are read one after another on each thread: keep the tape's
  // buffers, but not a huge one.
  thread_local json::Tape tape;
  struct Trim {
    ~Trim() {
      if (tape.chars.capacity() > (1u << 20)) tape = json::Tape{};
    }
  } trim;
  if (auto parsed = json::parse_tape_into(tape, text, opts); !parsed) return std::unexpected(std::move(parsed.error()));
  auto env = json::read_as<ClientEnvelope>(json::TapeCursor(tape, 0));
  if (!env) env.error().at(json::position_of(text, text.size()));
  return env;
}

std::string_view client_msg_type(const ClientMsg& m) { return kClientMsgWords[m.index()]; }

}  // namespace quorrin::protocol
