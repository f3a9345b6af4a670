#include "engine/server/network/mcp_endpoint.h"

#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "base/fs/fs.h"
#include "base/json/pointer.h"
#include "base/json/write.h"
#include "base/text/utf8.h"
#include "base/log/log.h"
#include "engine/mcp/http.h"
#include "engine/mcp/relay.h"
#include "engine/mcp/tools.h"
#include "engine/server/network/connection.h"
#include "engine/server/network/out_queue.h"

namespace quorrin::server {

namespace bj = boost::json;
namespace srv = protocol::server;
using mcp::McpRefusal;

namespace {

using EndpointAnswer = net::HttpAnswer;

// The fixed answer of a permit refused: no body, no content type.
const net::HttpAnswer kMcpOverflow{503, "", std::nullopt, true};

EndpointAnswer fixed(McpRefusal r) {
  EndpointAnswer a{mcp::mcp_refusal_status(r), mcp::mcp_refusal_body(r)};
  if (r == McpRefusal::methodNotAllowed) a.fields.emplace_back("Allow", "POST");
  return a;
}

// A refusal's answer; the refusals of the caller's own credentials are logged.
EndpointAnswer refused(McpRefusal r) {
  std::string_view reason = r == McpRefusal::methodNotAllowed ? "method"
                            : r == McpRefusal::unauthorized   ? "badToken"
                            : r == McpRefusal::badOrigin      ? "badOrigin"
                                                              : "";
  if (!reason.empty()) log::info("tillerd.browser_mcp_auth").kv("outcome", "refused").kv("reason", reason);
  return fixed(r);
}

EndpointAnswer rpc_answer(const bj::value& v) { return EndpointAnswer{200, json::to_text(v)}; }

// Reads up to `want` bytes before the deadline; the result is what came
// (short at the peer's end), or none for a read error, or "timedOut".
enum class ReadEnd : uint8_t { done, failed, timedOut };

asio::awaitable<ReadEnd> read_some_by(ConnSocket& sock, std::string& buf, size_t want, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  char scratch[8192];
  while (buf.size() < want) {
    if (Clock::now() >= deadline) co_return ReadEnd::timedOut;
    // What has arrived already is taken without a trip through the scheduler
    // (and without switching the descriptor's mode for it).
    ssize_t got = ::recv(sock.native_handle(), scratch, std::min(sizeof scratch, want - buf.size()), MSG_DONTWAIT);
    if (got > 0) {
      buf.append(scratch, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) co_return ReadEnd::done;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ReadEnd::failed;
    DeadlineCancel limit(ex, deadline - Clock::now());
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch, std::min(sizeof scratch, want - buf.size())),
                                                 asio::bind_cancellation_slot(limit.slot(), use_tuple));
    if (limit.expired()) co_return ReadEnd::timedOut;
    if (ec == asio::error::eof) co_return ReadEnd::done;
    if (ec) co_return ReadEnd::failed;
    if (n == 0) co_return ReadEnd::done;
    buf.append(scratch, n);
  }
  co_return ReadEnd::done;
}

struct CallContext {
  Clock::time_point start;
  std::string agent;
  std::string tool;
};

uint64_t took_ms(const CallContext& c) {
  auto d = Clock::now() - c.start;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void relay_log(const CallContext& c, std::string_view outcome, const std::optional<std::string>& driver) {
  log::info("tillerd.browser_relay")
      .kv("agent", c.agent)
      .kv("tool", c.tool)
      .kv("outcome", outcome)
      .kv("driver", driver ? std::string_view(*driver) : std::string_view("-"))
      .kv("took_ms", took_ms(c));
}

std::optional<std::string> token_lookup(ServerState& state, std::string_view agent) {
  registry::AgentRef a = state.registry->get_agent(agent);
  std::optional<uint32_t> pid;
  if (a && a->alive()) pid = a->pid();
  return state.browser_relay->token_for_agent(std::string(agent), pid);
}

std::vector<mcp::BrowserConnRecord> browser_snapshot(ServerState& state) {
  std::vector<mcp::BrowserConnRecord> out;
  for (auto& s : conn_snapshot(state)) out.push_back({s.id, s.label, s.connection_id, s.browser_relay});
  return out;
}

asio::awaitable<EndpointAnswer> relay_call(ServerState& state, const std::string& agent, const bj::value& body) {
  mcp::BrowserRelay& relay = *state.browser_relay;
  const bj::object& req = body.as_object();
  const bj::value* idp = req.if_contains("id");
  bj::value id = idp ? *idp : bj::value(nullptr);
  CallContext ctx{Clock::now(), agent, "unknown"};
  if (auto name = json::find_string(body, "/params/name"); name && mcp::is_browser_tool_name(*name)) ctx.tool = std::string(*name);
  auto detached = [&] { return rpc_answer(mcp::mcp_http_rpc_error(id, -32000, "browser detached")); };

  mcp::AsyncLock::Guard turn = co_await mcp::AsyncLock::acquire(relay.call_lock(agent));

  registry::AgentRef a = state.registry->get_agent(agent);
  std::optional<std::string> preferred, fallback;
  std::optional<mcp::DriverNote> note;
  if (a && a->alive()) {
    preferred = a->child->harness->user_record_sender(*a->child);
    fallback = relay.routed_sender(agent);
    std::optional<uint64_t> turn_start = a->child->turn_clock->get();
    note = mcp::DriverNote{turn_start.has_value(), turn_start.value_or(0), 0};
  }
  auto picked = mcp::browser_relay_pick_driver(preferred, fallback, browser_snapshot(state));
  if (auto* err = std::get_if<std::string>(&picked)) {
    std::string_view outcome = *err == "no browser attached" ? "noDriver"
                               : *err == "browser detached"  ? "detached"
                                                             : "unavailable";
    relay_log(ctx, outcome, std::nullopt);
    co_return rpc_answer(mcp::mcp_http_rpc_error(id, -32000, *err));
  }
  const uint64_t driver_id = std::get<uint64_t>(picked);
  std::optional<ConnLookup> driver = conn_lookup(state, driver_id);
  if (!driver || !driver->handle) {
    relay_log(ctx, "detached", std::nullopt);
    co_return detached();
  }
  const std::string label = driver->label.value_or("another window");
  if (note) {
    note->driver = driver_id;
    if (relay.driver_note(agent, *note)) {
      a->hub->publish(srv::BrowserDriver{agent, label});
    }
  }
  auto [call_id, reply] = relay.register_call(agent, ctx.tool, driver_id);
  protocol::ServerMsg call = srv::BrowserCall{call_id, agent, body};
  if (!co_await conn_send_msg_now(*driver->handle, std::string_view(agent), call)) {
    relay.call_finish(call_id, false);
    relay_log(ctx, "detached", label);
    co_return detached();
  }
  const Clock::time_point until = Clock::now() + relay.call_timeout();
  ConnWait w = co_await conn_wait_flag(*driver->handle, reply->done, until);
  std::optional<bj::value> v = w == ConnWait::raised ? reply->take() : std::nullopt;
  if (v) {
    if (v->is_object()) {
      const bj::object& o = v->as_object();
      const bj::value* is_error = json::find(*v, "/result/isError");
      bool error = o.contains("error") || (is_error && is_error->is_bool() && is_error->as_bool());
      relay_log(ctx, error ? "error" : "ok", label);
      co_return rpc_answer(*v);
    }
    log::info("tillerd.browser_relay")
        .kv("agent", ctx.agent)
        .kv("tool", ctx.tool)
        .text(" outcome=error reason=invalidResult")
        .kv("driver", label)
        .kv("took_ms", took_ms(ctx));
    co_return rpc_answer(mcp::mcp_http_rpc_error(id, -32603, "browser result invalid"));
  }
  if (w == ConnWait::timeout) {
    relay.call_finish(call_id, true);
    relay_log(ctx, "timeout", label);
    co_return rpc_answer(mcp::mcp_http_rpc_error(id, -32000, "browser call timed out"));
  }
  relay.call_finish(call_id, false);
  relay_log(ctx, "detached", label);
  co_return detached();
}

asio::awaitable<EndpointAnswer> endpoint_handle(Clock::time_point deadline, ConnSocket& sock, const mcp::McpHead& parsed,
                                                ServerState& state) {
  uint64_t declared = 0;
  if (auto it = parsed.headers.find("content-length"); it != parsed.headers.end())
    declared = mcp::mcp_decimal(it->second).value_or(0);
  if (declared > mcp::kMcpDeclaredLimit) co_return fixed(McpRefusal::tooLarge);
  std::string body;
  body.reserve(std::min<uint64_t>(declared, 65'536));
  ReadEnd r = co_await read_some_by(sock, body, declared, deadline);
  if (r == ReadEnd::timedOut) {
    log::info("tillerd.browser_mcp_request").kv("outcome", "timedOut");
    co_return EndpointAnswer{408, R"({"error":"requestTimeout"})"};
  }
  if (r == ReadEnd::failed) co_return fixed(McpRefusal::badRequest);
  auto checked = mcp::mcp_http_check(parsed, body, [&state](std::string_view a) { return token_lookup(state, a); });
  if (auto* refusal = std::get_if<McpRefusal>(&checked)) co_return refused(*refusal);
  auto& admitted = std::get<mcp::McpAdmitted>(checked);
  mcp::McpRpcOutcome out = mcp::mcp_http_rpc(admitted.body);
  if (out.kind == mcp::McpRpcOutcome::Accepted) co_return EndpointAnswer{202, {}};
  if (out.kind == mcp::McpRpcOutcome::Answered) co_return rpc_answer(out.body);
  co_return co_await relay_call(state, admitted.agent_id, admitted.body);
}

// Reads and drops what a refused peer still sends: 1 MiB and 1 KiB or 500 ms at most.
asio::awaitable<void> drain(ConnSocket& sock) {
  auto ex = co_await asio::this_coro::executor;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(500);
  size_t total = 0;
  char scratch[8192];
  while (total < mcp::kMcpDeclaredLimit && Clock::now() < until) {
    DeadlineCancel limit(ex, until - Clock::now());
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), asio::bind_cancellation_slot(limit.slot(), use_tuple));
    if (ec || n == 0) break;
    total += n;
  }
}

// Writes an answer: at once when it fits the socket, else within `limit`.
// False when the peer did not take it in time (the write is abandoned).
asio::awaitable<bool> write_answer(ConnSocket& sock, std::string text, std::chrono::milliseconds limit_after) {
  auto ex = co_await asio::this_coro::executor;
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(sock.native_handle(), text.data() + sent, text.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return true;  // the peer is gone: nothing to wait for
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (sent >= text.size()) co_return true;
  DeadlineCancel limit(ex, limit_after);
  auto [aec, an] = co_await asio::async_write(sock, asio::buffer(text.data() + sent, text.size() - sent),
                                              asio::bind_cancellation_slot(limit.slot(), use_tuple));
  (void)an;
  co_return !(limit.expired() && aec);
}

}  // namespace

asio::awaitable<void> mcp_admit(ConnSocket sock, RequestHead head, std::shared_ptr<ServerState> state) {
  mcp::BrowserRelay& relay = *state->browser_relay;
  const Clock::time_point deadline = Clock::now() + relay.request_deadline();
  error_code ignored;
  {
    std::string consumed;
    ReadEnd r = co_await read_some_by(sock, consumed, head.byte_len(), deadline);
    if (r != ReadEnd::done || consumed.size() != head.byte_len()) co_return;
  }
  // What the head alone refuses (no agent, no token or a wrong one, a wrong
  // method, a length past the limit) is answered before any body is read and
  // without a permit: a peer without the agent's token cannot hold one, and
  // so cannot keep the agents' own requests out while it sends nothing.
  const mcp::McpHead parsed = mcp::mcp_http_head_of(head);
  std::optional<EndpointAnswer> early;
  if (head.target().empty()) {
    early = fixed(McpRefusal::badRequest);
  } else if (auto r = mcp::mcp_http_check_head(parsed, [&](std::string_view a) { return token_lookup(*state, a); })) {
    early = refused(*r);
  }
  if (early) {
    if (co_await write_answer(sock, net::http_answer_text(*early), relay.request_deadline())) {
      sock.shutdown(asio::socket_base::shutdown_send, ignored);
      co_await drain(sock);
    }
    sock.close(ignored);
    co_return;
  }
  if (!relay.permit_try_take()) {
    uint64_t total = relay.refusal_count_next();
    if (total == 1 || total % 100 == 0) log::warn("tillerd.browser_mcp_overflow").kv("dropped_total", total);
    const std::string overflow = net::http_answer_text(kMcpOverflow);
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(overflow), use_tuple);
    (void)wec;
    (void)wn;
    sock.shutdown(asio::socket_base::shutdown_send, ignored);
    co_await drain(sock);
    sock.close(ignored);
    co_return;
  }
  struct Permit {
    mcp::BrowserRelay& r;
    ~Permit() { r.permit_release(); }
  } permit{relay};
  EndpointAnswer answer = co_await endpoint_handle(deadline, sock, parsed, *state);
  // A peer that never read its answer is dropped without the shutdown.
  if (co_await write_answer(sock, net::http_answer_text(answer), relay.request_deadline()))
    sock.shutdown(asio::socket_base::shutdown_send, ignored);
  sock.close(ignored);
}

void browser_result_handle(ServerState& state, uint64_t conn_id, const std::string& call_id, bj::value response) {
  auto r = state.browser_relay->deliver(conn_id, call_id, std::move(response));
  if (auto* nd = std::get_if<mcp::BrowserRelay::NotDriver>(&r)) {
    log::warn("tillerd.browser_relay").kv("agent", nd->agent_id).kv("tool", nd->tool).text(" outcome=error reason=notDriver");
  } else if (auto* late = std::get_if<mcp::BrowserRelay::Late>(&r)) {
    log::info("tillerd.browser_relay")
        .kv("agent", late->agent_id.value_or("-"))
        .kv("tool", late->tool.value_or("-"))
        .text(" outcome=lateResult");
  }
}

void browser_relay_note_sender(ServerState& state, const std::string& agent_id, const std::string& sender_label) {
  state.browser_relay->set_routed_sender(agent_id, sender_label);
}

}  // namespace quorrin::server

namespace quorrin::server {

std::optional<mcp::BrowserMcpChildConfig> relay_token_prepare(ServerState& state, const std::string& agent_id,
                                                              std::vector<std::string>& argv) {
  auto r = mcp::browser_mcp_child_config(*state.browser_relay, agent_id);
  if (std::holds_alternative<mcp::NoListener>(r)) {
    log::info("tillerd.browser_relay_token").kv("agent", agent_id).text(" outcome=unavailable reason=noListener");
    return std::nullopt;
  }
  if (auto* ec = std::get_if<std::error_code>(&r)) {
    log::warn("tillerd.browser_relay_token")
        .kv("agent", agent_id)
        .text(" outcome=unavailable reason=configUnwritable")
        .kv("err", fs::io_kind_name(fs::io_kind_of(*ec)));
    return std::nullopt;
  }
  auto grant = std::get<mcp::BrowserMcpChildConfig>(std::move(r));
  argv.push_back("--mcp-config");
  argv.push_back(text::utf8_lossy(grant.config_path.string()));
  return grant;
}

namespace {

void remove_quietly(const std::optional<stdfs::path>& p) {
  if (!p) return;
  std::error_code ec;
  stdfs::remove(*p, ec);
}

void relay_token_revoke(mcp::BrowserRelay& relay, const std::string& agent_id, uint32_t pid) {
  std::optional<stdfs::path> file;
  if (!relay.token_revoke(agent_id, pid, file)) return;
  remove_quietly(file);
  log::info("tillerd.browser_relay_token").kv("agent", agent_id).kv("outcome", "dropped");
}

}  // namespace

void relay_token_adopt(ServerState& state, const std::string& agent_id, mcp::BrowserMcpChildConfig grant,
                       const std::shared_ptr<child::AgentChild>& c) {
  const uint32_t pid = c->pid;
  auto old = state.browser_relay->token_register(agent_id, mcp::RelayTokenEntry{grant.token, grant.config_path, pid});
  remove_quietly(old);
  log::info("tillerd.browser_relay_token").kv("agent", agent_id).kv("outcome", "minted");
  std::weak_ptr<mcp::BrowserRelay> weak = state.browser_relay;
  // The watcher only posts: the revoke touches a file.
  c->exit_watch.watch([weak, agent_id, pid, &io = state.io] {
    asio::post(io, [weak, agent_id, pid] {
      if (auto relay = weak.lock()) relay_token_revoke(*relay, agent_id, pid);
    });
  });
}

void relay_token_discard(const mcp::BrowserMcpChildConfig& grant) { remove_quietly(grant.config_path); }

}  // namespace quorrin::server
