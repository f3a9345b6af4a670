#include "engine/server/handlers/dispatch.h"

#include "engine/server/network/mcp_endpoint.h"

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "engine/protocol/handshake.h"
#include "engine/server/handlers/agent_lifecycle.h"
#include "engine/server/handlers/agent_requests.h"
#include "engine/server/handlers/history_requests.h"
#include "engine/server/handlers/payloads.h"
#include "engine/server/daemon/retire.h"
#include "engine/server/network/out_queue.h"
#include "engine/server/handlers/store_requests.h"
#include "engine/server/handlers/upload.h"

namespace quorrin::server {

namespace {

using protocol::ServerMsg;
namespace client = protocol::client;
namespace srv = protocol::server;

asio::awaitable<void> send(ConnSession& s, std::optional<std::string_view> agent, const ServerMsg& msg) {
  co_await conn_send_msg(*s.conn, agent, msg);
}

// Every kind has one handler below, and its first parameter says how it is
// routed: `ForAgent` for a kind that addresses one agent (the envelope's
// agentId is required before anything else is looked at), `ForEngine` for
// the others. `dispatch_client_message` visits the message and picks the
// handler by that parameter; a kind without a handler does not compile.
struct ForAgent {
  ConnSession& s;
  const std::string& agent;
  protocol::ClientMsg& msg;  // the whole message, for the child's adapter
};
struct ForEngine {
  ConnSession& s;
  const protocol::ClientEnvelope& env;
};

// ---- Addressed to one agent: its lifecycle, served here

asio::awaitable<void> serve(ForAgent a, client::Spawn& m) { return spawn_request(a.s, a.agent, m); }
asio::awaitable<void> serve(ForAgent a, client::Subscribe&) { return subscribe_request(a.s, a.agent); }
asio::awaitable<void> serve(ForAgent a, client::Unsubscribe&) {
  unsubscribe_request(a.s, a.agent);
  co_return;
}
asio::awaitable<void> serve(ForAgent a, client::Hydrate& m) { return hydrate_request(a.s, a.agent, m); }
asio::awaitable<void> serve(ForAgent a, client::UploadBegin& m) {
  if (m.len > kUploadLimit) {
    ServerMsg e =
        protocol::error_msg("uploadFailed", "upload exceeds " + std::to_string(kUploadLimit) + " bytes", m.upload_id);
    co_await send(a.s, a.agent, e);
    co_return;
  }
  a.s.pending_upload = PendingUpload{a.agent, m.upload_id, m.filename, m.len};
}
asio::awaitable<void> serve(ForAgent a, client::Release&) { return release_request(a.s, a.agent); }
asio::awaitable<void> serve(ForAgent a, client::ReleaseIfIdle&) { return release_if_idle_request(a.s, a.agent); }

// ---- Addressed to one agent: written to its live child by the adapter

asio::awaitable<void> to_child(ForAgent a) { return agent_request(a.s, a.agent, a.msg); }
asio::awaitable<void> serve(ForAgent a, client::UserMessage&) { return to_child(a); }
asio::awaitable<void> serve(ForAgent a, client::Interrupt&) { return to_child(a); }
asio::awaitable<void> serve(ForAgent a, client::ControlResponse&) { return to_child(a); }
asio::awaitable<void> serve(ForAgent a, client::SetPermissionMode&) { return to_child(a); }
asio::awaitable<void> serve(ForAgent a, client::SetModel&) { return to_child(a); }
asio::awaitable<void> serve(ForAgent a, client::SetEffort&) { return to_child(a); }
asio::awaitable<void> serve(ForAgent a, client::SetAutoResume&) { return to_child(a); }
asio::awaitable<void> serve(ForAgent a, client::RenameSession&) { return to_child(a); }
asio::awaitable<void> serve(ForAgent a, client::WorkflowCancel&) { return to_child(a); }
asio::awaitable<void> serve(ForAgent a, client::Mcp&) { return to_child(a); }
asio::awaitable<void> serve(ForAgent a, client::CodexConfig&) { return to_child(a); }

// ---- The engine's own

asio::awaitable<void> serve(ForEngine e, client::Hello&) {
  ServerMsg w = welcome_build(*e.s.state);
  co_await send(e.s, std::nullopt, w);
}
asio::awaitable<void> serve(ForEngine e, client::Ping&) {
  ServerMsg pong = srv::Pong{};
  std::optional<std::string_view> agent;
  if (e.env.agent_id) agent = *e.env.agent_id;
  co_await send(e.s, agent, pong);
}
asio::awaitable<void> serve(ForEngine e, client::StoreSnapshot& m) { return store_snapshot_request(e.s, m); }
asio::awaitable<void> serve(ForEngine e, client::StoreApply& m) { return store_apply_request(e.s, m); }
asio::awaitable<void> serve(ForEngine e, client::StoreMigrate& m) { return store_migrate_request(e.s, m); }
asio::awaitable<void> serve(ForEngine e, client::StoreSubscribe&) { return store_subscribe_request(e.s); }
asio::awaitable<void> serve(ForEngine e, client::ShutdownWhenIdle&) {
  server_begin_retire(*e.s.state);
  ServerMsg r = srv::ShuttingDown{};
  co_await send(e.s, std::nullopt, r);
}
asio::awaitable<void> serve(ForEngine e, client::RetireNow&) {
  if (!server_retire_now(*e.s.state)) log::info("tillerd.retire_now_duplicate — already stopping");
  ServerMsg r = srv::ShuttingDown{};
  co_await send(e.s, std::nullopt, r);
}
asio::awaitable<void> serve(ForEngine e, client::ChildrenByPath& m) {
  ServerState& state = *e.s.state;
  std::string path = m.path;
  auto job = [reg = state.registry, path]() { return reg->children_by_path(path); };
  auto children = co_await run_blocking(state.pool, std::move(job));  // the folder tests touch the disk
  srv::ChildrenInPath r{m.path, children ? std::move(*children) : std::vector<protocol::PathChild>{}};
  log::info("tillerd.children_by_path").kv("count", r.children.size());
  ServerMsg rm = std::move(r);
  co_await send(e.s, std::nullopt, rm);
}
asio::awaitable<void> serve(ForEngine e, client::HistoryQuery& m) { return history_query_request(e.s, m); }
asio::awaitable<void> serve(ForEngine e, client::HistoryRefresh& m) { return history_refresh_request(e.s, m); }
asio::awaitable<void> serve(ForEngine e, client::HistoryPrepareReopen& m) { return history_reopen_request(e.s, m); }
asio::awaitable<void> serve(ForEngine e, client::BrowserResult& m) {
  browser_result_handle(*e.s.state, e.s.conn->id, m.call_id, std::move(m.response));
  co_return;
}

template <class K>
concept AgentKind = requires(ForAgent a, K& m) { serve(a, m); };
template <class K>
concept EngineKind = requires(ForEngine e, K& m) { serve(e, m); };

template <class K>
asio::awaitable<void> route(ConnSession& s, protocol::ClientEnvelope& env, K& m) {
  static_assert(AgentKind<K> != EngineKind<K>, "every client message kind has exactly one handler");
  if constexpr (AgentKind<K>) {
    if (!env.agent_id) {
      ServerMsg e = protocol::error_msg("noAgentId", std::string(kNoAgentIdMessage));
      co_await send(s, std::nullopt, e);
      co_return;
    }
    co_await serve(ForAgent{s, *env.agent_id, env.msg}, m);
  } else {
    co_await serve(ForEngine{s, env}, m);
  }
}

}  // namespace

asio::awaitable<void> dispatch_client_message(ConnSession& s, protocol::ClientEnvelope env) {
  // Named before it is awaited (g++ 12 mishandles temporaries in a co_await).
  asio::awaitable<void> served =
      std::visit([&](auto& m) { return route(s, env, m); }, env.msg);
  co_await std::move(served);
}

asio::awaitable<void> upload_frame(ConnSession& s, std::string bytes) {
  std::optional<PendingUpload> pending = std::exchange(s.pending_upload, std::nullopt);
  if (!pending) {
    ServerMsg e = protocol::error_msg("badRequest", "binary frame without an uploadBegin");
    co_await send(s, std::nullopt, e);
    co_return;
  }
  const std::string& agent = pending->agent_id;
  auto fail = [&](std::string text) { return protocol::error_msg("uploadFailed", std::move(text), pending->upload_id); };
  if (bytes.size() > kUploadLimit || bytes.size() != pending->len) {
    ServerMsg e = fail("upload length mismatch");
    co_await send(s, agent, e);
    co_return;
  }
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
  auto job = [clone = *cwd, name = *filename, bytes = std::move(bytes)]() {
    return upload_write_file(clone, name, bytes);
  };
  auto r = co_await run_blocking(s.state->pool, std::move(job));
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
  log::info("tillerd.upload").kv("agent", agent).kv("bytes", pending->len);
  ServerMsg ok = srv::Uploaded{(*r)->string(), pending->upload_id};
  co_await send(s, agent, ok);
}

}  // namespace quorrin::server
