/*
 * Routes each decoded client message to the code that serves it and sends the short replies
 * itself. Messages that address an agent are checked for an agentId first and then split between
 * agent_request and dispatch_agent; the rest are matched one kind at a time. An upload takes two
 * steps: uploadBegin leaves a note in the session, and the next binary frame uses it up in
 * upload_frame. Work that touches the disk for path queries and uploads goes to the thread pool,
 * so the connection's coroutine waits without blocking its thread.
 */
#include "engine/server/dispatch.h"

#include "engine/server/mcp_endpoint.h"

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "engine/protocol/handshake.h"
#include "engine/server/agent_lifecycle.h"
#include "engine/server/agent_requests.h"
#include "engine/server/history_requests.h"
#include "engine/server/payloads.h"
#include "engine/server/retire.h"
#include "engine/server/out_queue.h"
#include "engine/server/store_requests.h"
#include "engine/server/upload.h"

namespace quorrin::server {

namespace {

using protocol::ServerMsg;
namespace client = protocol::client;
namespace srv = protocol::server;

// The kinds that address one agent: they need the envelope's agentId
// before anything else is looked at.
bool needs_agent(const protocol::ClientMsg& m) {
  // A new kind that addresses one agent must be listed here and get a branch in dispatch_agent,
  // unless agent_request_kind covers it. Left out here, it would skip the agentId check and reach
  // the second chain, which has no branch for it.
  return agent_request_kind(m) || std::holds_alternative<client::Spawn>(m) ||
         std::holds_alternative<client::Subscribe>(m) || std::holds_alternative<client::Unsubscribe>(m) ||
         std::holds_alternative<client::Hydrate>(m) || std::holds_alternative<client::UploadBegin>(m) ||
         std::holds_alternative<client::Release>(m) || std::holds_alternative<client::ReleaseIfIdle>(m);
}

// Neither the agent view nor the message is copied here, so both must stay alive in the caller
// until the co_await is done.
asio::awaitable<void> send(ConnSession& s, std::optional<std::string_view> agent, const ServerMsg& msg) {
  co_await conn_send_msg(*s.conn, agent, msg);
}

// The kinds that address one agent and that the dispatcher serves itself.
asio::awaitable<void> dispatch_agent(ConnSession& s, const std::string& agent, protocol::ClientMsg& msg) {
  if (auto* m = std::get_if<client::Spawn>(&msg)) {
    co_await spawn_request(s, agent, *m);
  } else if (std::holds_alternative<client::Subscribe>(msg)) {
    co_await subscribe_request(s, agent);
  } else if (std::holds_alternative<client::Unsubscribe>(msg)) {
    unsubscribe_request(s, agent);
  } else if (auto* m = std::get_if<client::Hydrate>(&msg)) {
    co_await hydrate_request(s, agent, *m);
  } else if (auto* m = std::get_if<client::UploadBegin>(&msg)) {
    // The announced length is refused before any bytes arrive, and pending_upload is left as it
    // was. If no earlier begin is waiting, a frame sent anyway is answered with badRequest.
    if (m->len > kUploadLimit) {
      ServerMsg e = protocol::error_msg("uploadFailed", "upload exceeds " + std::to_string(kUploadLimit) + " bytes",
                                        m->upload_id);
      co_await send(s, agent, e);
      co_return;
    }
    // No reply yet: the client hears the outcome after its binary frame. A second uploadBegin
    // before that frame replaces the first.
    s.pending_upload = PendingUpload{agent, m->upload_id, m->filename, m->len};
  } else if (std::holds_alternative<client::Release>(msg)) {
    co_await release_request(s, agent);
  } else if (std::holds_alternative<client::ReleaseIfIdle>(msg)) {
    co_await release_if_idle_request(s, agent);
  }
}

}  // namespace

// The envelope is taken by value so that it lives in the coroutine's frame; `msg` and the pointers
// from get_if refer into it across every suspension. A kind that no branch matches ends without a
// reply.
asio::awaitable<void> dispatch_client_message(ConnSession& s, protocol::ClientEnvelope env) {
  ServerState& state = *s.state;
  protocol::ClientMsg& msg = env.msg;
  if (needs_agent(msg)) {
    if (!env.agent_id) {
      // The error goes out with no agent in its envelope, as there is none to name.
      ServerMsg e = protocol::error_msg("noAgentId", std::string(kNoAgentIdMessage));
      co_await send(s, std::nullopt, e);
      co_return;
    }
    if (agent_request_kind(msg)) {
      co_await agent_request(s, *env.agent_id, msg);
    } else {
      co_await dispatch_agent(s, *env.agent_id, msg);
    }
    co_return;
  }

  if (std::holds_alternative<client::Hello>(msg)) {
    ServerMsg w = welcome_build(state);
    co_await send(s, std::nullopt, w);
  } else if (std::holds_alternative<client::Ping>(msg)) {
    ServerMsg pong = srv::Pong{};
    // A pong carries the agentId of its ping when there was one, and none otherwise.
    std::optional<std::string_view> agent;
    if (env.agent_id) agent = *env.agent_id;
    co_await send(s, agent, pong);
  } else if (auto* m = std::get_if<client::StoreSnapshot>(&msg)) {
    co_await store_snapshot_request(s, *m);
  } else if (auto* m = std::get_if<client::StoreApply>(&msg)) {
    co_await store_apply_request(s, *m);
  } else if (auto* m = std::get_if<client::StoreMigrate>(&msg)) {
    co_await store_migrate_request(s, *m);
  } else if (std::holds_alternative<client::StoreSubscribe>(msg)) {
    co_await store_subscribe_request(s);
  } else if (std::holds_alternative<client::ShutdownWhenIdle>(msg)) {
    // Retirement starts before the reply is sent, so the client reads shuttingDown once the
    // request has taken effect.
    server_begin_retire(state);
    ServerMsg r = srv::ShuttingDown{};
    co_await send(s, std::nullopt, r);
  } else if (std::holds_alternative<client::RetireNow>(msg)) {
    // False means that a retire-now was already under way. Just the log line differs; the client
    // gets the same shuttingDown either way.
    if (!server_retire_now(state)) log::info("tillerd.retire_now_duplicate — already stopping");
    ServerMsg r = srv::ShuttingDown{};
    co_await send(s, std::nullopt, r);
  } else if (auto* m = std::get_if<client::ChildrenByPath>(&msg)) {
    std::string path = m->path;
    // The job owns its copy of the path and a share of the registry, so it needs nothing from this
    // coroutine's frame while it runs on a pool thread.
    auto job = [reg = state.registry, path]() { return reg->children_by_path(path); };
    auto children = co_await run_blocking(state.pool, std::move(job));  // the folder tests touch the disk
    // A job that yields no result is answered as an empty list, the same as a path without
    // children.
    srv::ChildrenInPath r{m->path, children ? std::move(*children) : std::vector<protocol::PathChild>{}};
    // Logged before `r` is moved into the message, while its children can still be counted.
    log::info("tillerd.children_by_path").kv("count", r.children.size());
    ServerMsg rm = std::move(r);
    co_await send(s, std::nullopt, rm);
  } else if (auto* m = std::get_if<client::HistoryQuery>(&msg)) {
    co_await history_query_request(s, *m);
  } else if (auto* m = std::get_if<client::HistoryRefresh>(&msg)) {
    co_await history_refresh_request(s, *m);
  } else if (auto* m = std::get_if<client::HistoryPrepareReopen>(&msg)) {
    co_await history_reopen_request(s, *m);
  } else if (auto* m = std::get_if<client::BrowserResult>(&msg)) {
    // Passes on the connection id with the call id, and moves the response out of the envelope.
    // Nothing is sent back from here.
    browser_result_handle(*s.state, s.conn->id, m->call_id, std::move(m->response));
  }
}

asio::awaitable<void> upload_frame(ConnSession& s, std::string bytes) {
  // The note is taken and cleared before any check, so every outcome uses it up: after a failure
  // the client has to send a new uploadBegin. `pending` stays in this frame, which keeps the agent
  // reference below valid to the end.
  std::optional<PendingUpload> pending = std::exchange(s.pending_upload, std::nullopt);
  if (!pending) {
    ServerMsg e = protocol::error_msg("badRequest", "binary frame without an uploadBegin");
    co_await send(s, std::nullopt, e);
    co_return;
  }
  const std::string& agent = pending->agent_id;
  auto fail = [&](std::string text) { return protocol::error_msg("uploadFailed", std::move(text), pending->upload_id); };
  // The frame must be exactly as long as announced: a begin with 10 and a frame of 9 bytes is
  // refused, and so is one of 11.
  if (bytes.size() > kUploadLimit || bytes.size() != pending->len) {
    ServerMsg e = fail("upload length mismatch");
    co_await send(s, agent, e);
    co_return;
  }
  // The folder is looked up when the frame arrives, not at uploadBegin, so an agent that has gone
  // in between is answered with noChild.
  auto cwd = registry_agent_cwd(*s.state, agent);
  if (!cwd) {
    ServerMsg e = protocol::error_msg("noChild", "no clone known for this agent", pending->upload_id);
    co_await send(s, agent, e);
    co_return;
  }
  std::optional<std::string> filename = upload_file_name(pending->filename);
  if (!filename) {
    ServerMsg e = fail("unusable filename");
    co_await send(s, agent, e);
    co_return;
  }
  // The job owns copies of the folder and name and takes over the bytes without copying them.
  // `bytes` must not be read after this line.
  auto job = [clone = *cwd, name = *filename, bytes = std::move(bytes)]() {
    return upload_write_file(clone, name, bytes);
  };
  auto r = co_await run_blocking(s.state->pool, std::move(job));
  // Two layers of failure: an empty `r` means that the job gave no result, while a filled one may
  // still hold an UploadError from the write, handled next.
  if (!r) {
    ServerMsg e = fail("upload task failed");
    co_await send(s, agent, e);
    co_return;
  }
  if (!*r) {
    const UploadError& err = r->error();
    log::warn("tillerd.upload_failed")
        .kv("agent", agent)
        .kv("err", err.message.empty() ? fs::error_kind_text(err.code) : err.message);
    // A link out of the clone is refused in words the user can act on.
    ServerMsg e = fail(err.message == kUploadSymlinkText ? err.message : "could not write upload");
    co_await send(s, agent, e);
    co_return;
  }
  // Uses the announced length, which the check above proved equal to the frame's size, because the
  // bytes themselves have been moved away.
  log::info("tillerd.upload").kv("agent", agent).kv("bytes", pending->len);
  ServerMsg ok = srv::Uploaded{(*r)->string(), pending->upload_id};
  co_await send(s, agent, ok);
}

}  // namespace quorrin::server
