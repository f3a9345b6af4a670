/*
 * The two fallible writers write first and check UTF-8 once over the finished text, so a bad byte
 * in any field, the agent id included, turns the whole result into an error.
 */
#include "plugin/tillerd_io/writers.h"

#include "base/text/utf8.h"

namespace quorrin::tillerd_io {

namespace {

json::Error not_utf8() { return json::Error::custom("text is not valid UTF-8"); }

}  // namespace

void codec_client_msg_to_json(json::BufferSink& sink, const protocol::ClientMsg& msg) {
  sink.append(",\"msg\":", 7);
  json::write(sink, msg);
}

std::expected<std::string, json::Error> engine_envelope_agent_serialize(const protocol::ClientEnvelope& env) {
  std::string out;
  {
    json::BufferSink s{out};
    s.append("{\"v\":", 5);
    json::write_u64(s, env.v);
    if (env.agent_id) {
      s.append(",\"agentId\":", 11);
      json::write_string(s, *env.agent_id);
    }
    codec_client_msg_to_json(s, env.msg);
    s.put('}');
  }
  if (!text::utf8_valid(out)) return std::unexpected(not_utf8());
  return out;
}

std::expected<void, json::Error> codec_server_msg_to_json(const protocol::ServerMsg& msg, std::string& out) {
  size_t start = out.size();
  json::append_json(out, msg);
  // Only the tail from `start` is checked and cut, so text the caller already had in `out` is
  // neither judged nor lost.
  if (!text::utf8_valid(std::string_view(out).substr(start))) {
    out.resize(start);
    return std::unexpected(not_utf8());
  }
  return {};
}

}  // namespace quorrin::tillerd_io
