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
#include "base/time/clock.h"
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

void relay_log(const CallContext& c, std::string_view outcome, const std::optional<std::string>& driver) {
  log::info("tillerd.browser_relay")
      .kv("agent", c.agent)
      .kv("tool", c.tool)
      .kv("outcome", outcome)
      .kv("driver", driver ? std::string_view(*driver) : std::string_view("-"))
      .kv("took_ms", time::ms_since(c.start));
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
    fallback = a->child->routed_sender->get();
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
        .kv("took_ms", time::ms_since(ctx.start));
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

// A request whose body is in: its answer, or the call to relay.
struct Routed {
  std::optional<EndpointAnswer> answer;
  std::optional<mcp::McpAdmitted> relay;
};

Routed endpoint_route(const mcp::McpHead& parsed, std::string_view body, ServerState& state) {
  auto checked = mcp::mcp_http_check(parsed, body, [&state](std::string_view a) { return token_lookup(state, a); });
  if (auto* refusal = std::get_if<McpRefusal>(&checked)) return {refused(*refusal), std::nullopt};
  auto& admitted = std::get<mcp::McpAdmitted>(checked);
  mcp::McpRpcOutcome out = mcp::mcp_http_rpc(admitted.body);
  if (out.kind == mcp::McpRpcOutcome::Accepted) return {EndpointAnswer{202, {}}, std::nullopt};
  if (out.kind == mcp::McpRpcOutcome::Answered) return {rpc_answer(out.body), std::nullopt};
  return {std::nullopt, std::move(admitted)};
}

uint64_t declared_length(const mcp::McpHead& parsed) {
  if (auto it = parsed.headers.find("content-length"); it != parsed.headers.end())
    return mcp::mcp_decimal(it->second).value_or(0);
  return 0;
}

const EndpointAnswer kRequestTimedOut{408, R"({"error":"requestTimeout"})"};

// `body` holds what of the body was read already.
asio::awaitable<EndpointAnswer> endpoint_handle(Clock::time_point deadline, ConnSocket& sock, const mcp::McpHead& parsed,
                                                std::string body, ServerState& state) {
  uint64_t declared = declared_length(parsed);
  if (declared > mcp::kMcpDeclaredLimit) co_return fixed(McpRefusal::tooLarge);
  body.reserve(std::min<uint64_t>(declared, 65'536));
  ReadEnd r = co_await read_some_by(sock, body, declared, deadline);
  if (r == ReadEnd::timedOut) {
    log::info("tillerd.browser_mcp_request").kv("outcome", "timedOut");
    co_return kRequestTimedOut;
  }
  if (r == ReadEnd::failed) co_return fixed(McpRefusal::badRequest);
  Routed routed = endpoint_route(parsed, body, state);
  if (routed.answer) co_return std::move(*routed.answer);
  co_return co_await relay_call(state, routed.relay->agent_id, routed.relay->body);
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

// One of the endpoint's permits, given back when its holder goes.
class McpPermit {
 public:
  explicit McpPermit(mcp::BrowserRelay& r) : r_(&r) {}
  McpPermit(McpPermit&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  McpPermit& operator=(McpPermit&&) = delete;
  ~McpPermit() {
    if (r_) r_->permit_release();
  }

 private:
  mcp::BrowserRelay* r_;
};

// An admitted request, with its permit, past its head.
struct McpStage {
  Clock::time_point deadline;
  mcp::McpHead parsed;
  std::string body;  // what of it was read
  McpPermit permit;
  std::optional<mcp::McpAdmitted> relay;  // the body is in, and it is a call to relay
  std::string answer;                     // else, when set, the answer the socket did not take at once
  size_t answer_sent = 0;
};

// The rest of an admitted request in the event loop, from where the
// accepting thread had to leave it.
asio::awaitable<void> mcp_continue(ConnSocket sock, McpStage st, std::shared_ptr<ServerState> state) {
  mcp::BrowserRelay& relay = *state->browser_relay;
  error_code ignored;
  std::string text;
  if (!st.answer.empty()) {
    text = st.answer.substr(st.answer_sent);
  } else {
    // Each await is a statement of its own (g++ 12 mishandles an await
    // inside a conditional expression).
    std::optional<EndpointAnswer> answer;
    if (st.relay) {
      answer = co_await relay_call(*state, st.relay->agent_id, st.relay->body);
    } else {
      answer = co_await endpoint_handle(st.deadline, sock, st.parsed, std::move(st.body), *state);
    }
    text = net::http_answer_text(*answer);
  }
  // A peer that never read its answer is dropped without the shutdown.
  if (co_await write_answer(sock, std::move(text), relay.request_deadline()))
    sock.shutdown(asio::socket_base::shutdown_send, ignored);
  sock.close(ignored);
}

// The fixed 503 of a request that found every permit taken; what the peer
// still sends is drained.
asio::awaitable<void> mcp_overflow(ConnSocket sock, std::shared_ptr<ServerState> state) {
  uint64_t total = state->browser_relay->refusal_count_next();
  if (total == 1 || total % 100 == 0) log::warn("tillerd.browser_mcp_overflow").kv("dropped_total", total);
  const std::string overflow = net::http_answer_text(kMcpOverflow);
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(overflow), use_tuple);
  (void)wec;
  (void)wn;
  error_code ignored;
  sock.shutdown(asio::socket_base::shutdown_send, ignored);
  co_await drain(sock);
  sock.close(ignored);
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
  const std::optional<mcp::McpHead> parsed = mcp::mcp_http_parse_head(head.text);
  std::optional<EndpointAnswer> early;
  if (!parsed) {
    early = fixed(McpRefusal::badRequest);
  } else if (auto r = mcp::mcp_http_check_head(*parsed, [&](std::string_view a) { return token_lookup(*state, a); })) {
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
    co_await mcp_overflow(std::move(sock), state);
    co_return;
  }
  McpPermit permit(relay);
  EndpointAnswer answer = co_await endpoint_handle(deadline, sock, *parsed, std::string(), *state);
  // A peer that never read its answer is dropped without the shutdown.
  if (co_await write_answer(sock, net::http_answer_text(answer), relay.request_deadline()))
    sock.shutdown(asio::socket_base::shutdown_send, ignored);
  sock.close(ignored);
}

// The accepting thread reads and parses a body up to this size itself; a
// larger one would hold up the connections behind it.
constexpr uint64_t kFrontBodyLimit = 64 * 1024;

void mcp_front(int fd, bool tcp, RequestHead head, std::shared_ptr<ServerState> state, const FrontWait& wait) {
  mcp::BrowserRelay& relay = *state->browser_relay;
  const Clock::time_point deadline = Clock::now() + relay.request_deadline();
  auto adopt = [&] { return conn_adopt(fd, tcp, *state); };
  const std::optional<mcp::McpHead> head_fields = mcp::mcp_http_parse_head(head.text);
  // What the head alone refuses is answered in the event loop, which also
  // drains what such a peer still sends.
  if (!head_fields ||
      mcp::mcp_http_check_head(*head_fields, [&](std::string_view a) { return token_lookup(*state, a); })) {
    ConnSocket sock = adopt();
    if (!sock.is_open()) return;
    auto ex = sock.get_executor();
    asio::co_spawn(ex, mcp_admit(std::move(sock), std::move(head), state), asio::detached);
    return;
  }
  const mcp::McpHead& parsed = *head_fields;
  if (head_consume_now(fd, head.byte_len()) != head.byte_len()) {
    ::close(fd);
    return;
  }
  if (!relay.permit_try_take()) {
    ConnSocket sock = adopt();
    if (!sock.is_open()) return;
    auto ex = sock.get_executor();
    asio::co_spawn(ex, mcp_overflow(std::move(sock), state), asio::detached);
    return;
  }
  McpStage st{deadline, parsed, std::string(), McpPermit(relay), std::nullopt, std::string(), 0};
  // Hands the rest to the event loop, from where this thread leaves it.
  auto go_on = [&] {
    ConnSocket sock = adopt();
    if (!sock.is_open()) return;
    auto ex = sock.get_executor();
    asio::co_spawn(ex, mcp_continue(std::move(sock), std::move(st), state), asio::detached);
  };
  const uint64_t declared = declared_length(parsed);
  std::optional<EndpointAnswer> answer;
  if (declared > mcp::kMcpDeclaredLimit) {
    answer = fixed(McpRefusal::tooLarge);
  } else if (declared > kFrontBodyLimit) {
    return go_on();  // a large body is read and parsed in the event loop, beside other work
  } else {
    // The body usually came with the head: what is there is taken now.
    st.body.reserve(std::min<uint64_t>(declared, 65'536));
    bool ended = false, failed = false;
    char scratch[8192];
    while (st.body.size() < declared) {
      ssize_t got = ::recv(fd, scratch, std::min<uint64_t>(sizeof scratch, declared - st.body.size()), MSG_DONTWAIT);
      if (got > 0) {
        st.body.append(scratch, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait.readable(fd)) continue;
      if (got == 0) ended = true;
      else if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
      break;
    }
    if (failed) {
      answer = fixed(McpRefusal::badRequest);
    } else if (!ended && st.body.size() < declared) {
      return go_on();  // the rest of the body is read by the deadline there
    } else {
      Routed routed = endpoint_route(parsed, st.body, *state);
      if (!routed.answer) {
        st.relay = std::move(routed.relay);
        return go_on();
      }
      answer = std::move(routed.answer);
    }
  }
  std::string text = net::http_answer_text(*answer);
  std::string_view left(text);
  if (!send_now(fd, left) && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    st.answer_sent = text.size() - left.size();
    st.answer = std::move(text);
    return go_on();
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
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
