/*
 * Wraps client messages in envelopes and hands them as WebSocket frames to the connection's
 * writer; an empty result means success. Chat messages and uploads also pass the writer a
 * callback, which uses the number of frames written or the outcome to decide whether to add to
 * pending_barriers or uploads_sent. A spawn leaves its requested effort in spawn_effort, which
 * engine_link_effort_reconcile later consumes to update effort_unpinned.
 */
#include "plugin/engine_link/send.h"

#include <boost/json.hpp>

#include "base/crypto/crypto.h"
#include "kit/log.h"
#include "plugin/engine_link/conn_io.h"
#include "plugin/tillerd_io/writers.h"

namespace quorrin::engine_link {

namespace pc = protocol::client;

namespace {

std::expected<std::string, Failure> encode(std::optional<std::string_view> agent_id, protocol::ClientMsg msg) {
  protocol::ClientEnvelope env{2, agent_id ? std::optional<std::string>(*agent_id) : std::nullopt, std::move(msg)};
  auto text = tillerd_io::engine_envelope_agent_serialize(env);
  if (!text) return std::unexpected(link_error("encode tillerd envelope", text.error().text()));
  return std::move(*text);
}

// The error's text up to its first colon.
std::string short_text(const Failure& e) { return e.message.substr(0, e.message.find(':')); }

}  // namespace

std::optional<Failure> engine_link_send(EngineClient& c, std::optional<std::string_view> agent_id,
                                          const protocol::ClientMsg& msg) {
  auto conn = engine_link_current_connection(c);
  if (!conn) return link_error("tillerd not connected");
  // Noted before the frame goes out, so the entry exists before the engine can answer the spawn. A
  // missing variable is stored as none, which engine_link_effort_reconcile tells apart from an
  // empty string.
  if (const auto* spawn = std::get_if<pc::Spawn>(&msg); spawn && agent_id) {
    std::optional<std::string> effort;
    if (auto it = spawn->env.find("CLAUDE_CODE_EFFORT_LEVEL"); it != spawn->env.end()) effort = it->second;
    c.spawn_effort.with([&](auto& m) { m[std::string(*agent_id)] = effort; });
  }
  auto text = encode(agent_id, msg);
  if (!text) return text.error();
  std::vector<WsFrame> frames;
  frames.push_back(WsFrame{false, std::move(*text)});
  return engine_link_writer_send(*conn, std::move(frames));
}

std::optional<Failure> engine_link_send_user_message(EngineClient& c, std::string_view agent_id,
                                                       boost::json::value content,
                                                       std::optional<std::string> message_id) {
  std::shared_ptr<EngineConnection> conn;
  uint64_t generation = 0;
  {
    // One lock covers both reads, so the connection cannot be swapped between them and the barrier
    // entry gets the generation read alongside its connection.
    std::lock_guard g(c.connection.mu);
    conn = c.connection.v;
    generation = c.generation.load();
  }
  if (!conn) return link_error("tillerd not connected");
  auto text = encode(agent_id, pc::UserMessage{std::move(content), message_id});
  if (!text) return text.error();
  // The cap applies to the encoded envelope, not the bare content; exactly 16777216 bytes still
  // passes.
  if (text->size() > kChatEnvelopeMax) {
    kit::warn("tillerd.send_refused")
        .kv("agent", agent_id)
        .kv("reason", "messageTooLarge")
        .kv("bytes", text->size())
        .kv("cap", kChatEnvelopeMax);
    return link_error("messageTooLarge");
  }
  // Encoded before anything is queued, so a failure here sends nothing.
  auto ping = encode(agent_id, pc::Ping{});
  if (!ping) return ping.error();
  std::vector<WsFrame> frames;
  frames.push_back(WsFrame{false, std::move(*text)});
  if (!message_id) return engine_link_writer_send(*conn, std::move(frames));

  size_t pending = c.pending_barriers->with([](const auto& q) { return q.size(); });
  // With 256 barriers pending the message still goes out, but without a ping or an entry.
  if (pending >= kPendingBarriersMax) {
    auto err = engine_link_writer_send(*conn, std::move(frames));
    if (!err) kit::warn("tillerd.send_barrier_skipped").kv("agent", agent_id).kv("reason", "full");
    return err;
  }
  // The ping must follow the message in the same batch: that order is what lets frames_written ==
  // 1 mean that the message left and the ping did not.
  frames.push_back(WsFrame{false, std::move(*ping)});
  auto barriers = c.pending_barriers;
  std::string agent(agent_id), mid = *message_id;
  auto record = [barriers, agent, mid, generation](const SendOutcome& o) {
    // With no frame written the message never left, so there is nothing to track. One frame
    // written still gets an entry, with its fourth field true.
    if (o.frames_written == 0) return;
    if (o.kind != SendOutcome::ok) {
      kit::warn("tillerd.send_barrier_unsent").kv("agent", agent).kv("err", short_text(engine_link_send_error(o)));
    }
    barriers->with([&](auto& q) { q.push_back(BarrierEntry{agent, mid, generation, o.frames_written == 1, false}); });
  };
  SendOutcome o = engine_link_writer_enqueue(*conn, std::move(frames), record);
  // One written frame is the chat message itself, so a lost ping is not reported as a failure; a
  // caller that retried on it would send the message twice.
  if (o.kind == SendOutcome::ok || o.frames_written >= 1) return std::nullopt;
  return engine_link_send_error(o);
}

void engine_link_upload_forget(EngineClient& c, std::string_view upload_id) {
  c.uploads_sent->with([&](auto& list) {
    std::erase_if(list, [&](const SentUpload& u) { return u.upload_id == upload_id; });
  });
}

std::optional<Failure> engine_link_upload(EngineClient& c, std::string_view agent_id, std::string filename,
                                            std::string body, std::optional<std::string> upload_id) {
  // Earlier records of this id are dropped here and on the peers before routing, because a
  // previous attempt may have been recorded on another link.
  if (upload_id) {
    engine_link_upload_forget(c, *upload_id);
    for (auto& p : engine_link_peer_clients(c)) engine_link_upload_forget(*p, *upload_id);
  }
  if (auto owner = engine_link_find_peer_owner(c, agent_id)) {
    return engine_link_upload(*owner, agent_id, std::move(filename), std::move(body), std::move(upload_id));
  }
  auto conn = engine_link_current_connection(c);
  if (!conn) return link_error("tillerd not connected");
  // The size is read before body is moved into the second frame; after the move it could announce
  // the wrong length.
  auto text = encode(agent_id, pc::UploadBegin{std::move(filename), body.size(), upload_id});
  if (!text) return text.error();
  std::vector<WsFrame> frames;
  frames.push_back(WsFrame{false, std::move(*text)});
  frames.push_back(WsFrame{true, std::move(body)});
  auto sent = c.uploads_sent;
  std::string agent(agent_id);
  auto record = [sent, agent, upload_id](const SendOutcome& o) {
    if (o.kind == SendOutcome::ok && upload_id) {
      sent->with([&](auto& l) { l.push_back(SentUpload{agent, *upload_id}); });
    }
  };
  SendOutcome o = engine_link_writer_enqueue(*conn, std::move(frames), record);
  if (o.kind == SendOutcome::ok) return std::nullopt;
  Failure e = engine_link_send_error(o);
  // The announcement went out but the body did not, so the error names the binary step and keeps
  // the cause.
  if (o.frames_written >= 1) return link_error("tillerd send binary", e.chain());
  return e;
}

void engine_link_effort_reconcile(EngineClient& c, std::string_view agent_id, bool reused,
                                  const std::map<std::string, std::string>& env) {
  // The outer optional says whether a spawn was noted, the inner one whether it set the variable.
  // Only a value that is set and empty means unpinned: "" does, "high" or none does not. A reused
  // agent is judged by env instead, though its noted entry is still consumed.
  std::optional<std::optional<std::string>> removed;
  c.spawn_effort.with([&](auto& m) {
    if (auto it = m.find(std::string(agent_id)); it != m.end()) {
      removed = it->second;
      m.erase(it);
    }
  });
  bool unpinned;
  if (reused) {
    auto it = env.find("CLAUDE_CODE_EFFORT_LEVEL");
    unpinned = it != env.end() && it->second.empty();
  } else {
    unpinned = removed && *removed && (*removed)->empty();
  }
  // Erasing in the other case clears a mark left by an earlier spawn of the same agent.
  c.effort_unpinned.with([&](auto& s) {
    if (unpinned) s.insert(std::string(agent_id));
    else s.erase(std::string(agent_id));
  });
}

const std::string& engine_link_run_id() {
  // A function-local static is initialised once even when threads race, so every hello of this
  // process carries the same id.
  static const std::string id = crypto::uuid_v4();
  return id;
}

protocol::ClientMsg engine_link_hello(std::vector<std::string> capabilities) {
  return pc::Hello{2, std::string("0.1.0"), engine_link_run_id(), std::string(kClientLabel), std::move(capabilities)};
}

protocol::ClientMsg engine_link_hello_main() { return engine_link_hello({"browserRelay"}); }

boost::json::value engine_link_browser_unavailable(const boost::json::value& request, bool routed) {
  // The id is copied with its type, so 7 stays a number and "7" a string.
  const boost::json::value* id = request.is_object() ? request.get_object().if_contains("id") : nullptr;
  boost::json::object error{{"code", -32000},
                            {"message", routed ? "the app's browser is not available"
                                               : "this agent's browser is not driven through this engine"}};
  return boost::json::object{{"jsonrpc", "2.0"}, {"id", id ? *id : boost::json::value(nullptr)}, {"error", std::move(error)}};
}

}  // namespace quorrin::engine_link
