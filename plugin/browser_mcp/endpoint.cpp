/*
 * Serves the browser tools over a loopback HTTP listener, with one slot per port that counts the
 * agents using it. browser_mcp_listen fills the slot and starts the listener; its accept side runs
 * browser_mcp_check_head, and a worker then runs serve_connection, which reads the rest and calls
 * browser_mcp_handle_request for the full check and the dispatch. The slots are guarded by
 * mcp_listeners_mu. Connections reach the app only through the shared EndpointContext, whose app
 * pointer is cleared on teardown.
 */
#include "plugin/browser_mcp/endpoint.h"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <thread>

#include "base/json/write.h"
#include "base/net/http.h"
#include "engine/mcp/http.h"
#include "kit/env.h"
#include "kit/log.h"
#include "plugin/browser/holds.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents::browser_mcp {

namespace bj = boost::json;
using namespace std::chrono;

// The registry refers to st, so it must not outlive it. It owns no locks of its own here, which is
// why a new registry for each request still serialises an agent's calls.
AgentLockRegistry browser_mcp_agent_locks(AppState& st) {
  return AgentLockRegistry([&st](const std::string& agent) { return browser::browser_agent_lock(st, agent); });
}

BrowserMcpState::BrowserMcpState() {
  if (auto v = kit::kit_env_var("TEST_BROWSER_MCP_PORT")) {
    uint16_t p = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), p);
    // The whole value must be a number that fits 16 bits: "5030" is taken, while "5030x" and
    // "70000" leave the default port. "0" is taken too and lets the system choose a port.
    if (r.ec == std::errc() && r.ptr == v->data() + v->size()) port = p;
  }
}

BrowserMcpState::~BrowserMcpState() {
  {
    // Listeners are stopped first, each for at most stop_wait. A connection that outlasts this
    // still holds the context, not this object.
    std::lock_guard lk(mcp_listeners_mu);
    for (auto& [p, slot] : mcp_listeners)
      if (slot.listener) slot.listener->stop(timings.stop_wait);
    mcp_listeners.clear();
  }
  // The exclusive lock waits for requests that hold the shared one. Whoever takes the context
  // afterwards finds no app and answers 503.
  std::unique_lock lk(context->mu);
  context->app = nullptr;
}

// Until a host is set, callers get an UnavailableToolHost made on first use. The returned
// shared_ptr keeps a request's host alive when tool_host_set replaces it meanwhile.
std::shared_ptr<BrowserToolHost> BrowserMcpState::tool_host() {
  std::lock_guard lk(host_mu_);
  if (!host_) host_ = std::make_shared<UnavailableToolHost>(lease);
  return host_;
}

void BrowserMcpState::tool_host_set(std::shared_ptr<BrowserToolHost> h) {
  std::lock_guard lk(host_mu_);
  host_ = std::move(h);
}

namespace {

// An empty word means the refusal is answered but not logged.
std::string_view refusal_log_reason(mcp::McpRefusal r) {
  switch (r) {
    case mcp::McpRefusal::methodNotAllowed: return "method";
    case mcp::McpRefusal::unauthorized: return "badToken";
    case mcp::McpRefusal::badOrigin: return "badOrigin";
    default: return {};
  }
}

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A port of 0 in got means nothing is bound yet, or that getsockname failed, and never fits. With
// wanted 0 any bound port fits; otherwise they must match, so 5030 does not fit 5029.
bool port_fits(uint16_t got, uint16_t wanted) { return got != 0 && (wanted == 0 || got == wanted); }

std::string io_kind_text(const std::error_code& ec) {
  if (ec == std::errc::address_in_use) return "address in use";
  if (ec == std::errc::permission_denied) return "permission denied";
  return ec.message();
}

// The bind after a failed first one: tries again every `retry` until it
// binds or the listener stops (looked at every 100 ms).
BindStep retrying_bind(uint16_t port, milliseconds retry) {
  // The step tries at once when it starts and only then waits between attempts. The wait is cut
  // into short naps so that stopping does not have to sit out a whole retry interval.
  return [port, retry](const std::atomic<bool>& stop) -> std::optional<os::Fd> {
    for (;;) {
      if (stop) return std::nullopt;
      auto fd = loopback_bind(port);
      if (fd) {
        kit::info("browser.mcp.listen").kv("port", port).kv("outcome", "bound");
        return std::move(*fd);
      }
      kit::info("browser.mcp.listen").kv("port", port).kv("outcome", "failed").kv("err", io_kind_text(fd.error()));
      auto until = steady_clock::now() + retry;
      while (steady_clock::now() < until) {
        if (stop) return std::nullopt;
        std::this_thread::sleep_for(100ms);
      }
    }
  };
}

HttpResponse refusal_answer(mcp::McpRefusal refusal) {
  if (auto why = refusal_log_reason(refusal); !why.empty())
    kit::info("browser.mcp.auth").kv("outcome", "refused").kv("reason", why);
  HttpResponse r{mcp::mcp_refusal_status(refusal), {}, mcp::mcp_refusal_body(refusal)};
  if (refusal == mcp::McpRefusal::methodNotAllowed) r.headers.emplace_back("Allow", "POST");
  return r;
}

// A launch's token counts from its spawn request: a fresh child may call
// (its MCP start-up does at once) before the engine's report of it has
// made the token the agent's.
std::optional<std::string> token_of(AppState& st, const mcp::McpHead& head, std::string_view agent) {
  // A pending token is returned only when the request presents it; otherwise the agent's current
  // token is what the check compares with. Until the pending entry is removed, both tokens are
  // therefore admitted. The pending table's lock ends with this block, before agent_mcp_token
  // locks the other table.
  if (auto auth = head.headers.find("authorization"); auth != head.headers.end()) {
    auto pending = st.get<BrowserMcpState>().browser_pending_mcp_tokens.lock();
    if (auto t = pending->find(std::string(agent)); t != pending->end() && net::bearer_ok(auth->second, t->second))
      return t->second;
  }
  return agent_mcp_token(st, std::string(agent));
}

void serve_connection(const std::shared_ptr<EndpointContext>& ctx, const EndpointTimings& t, os::Fd fd,
                      std::string received) {
  const milliseconds budget = t.budget;
  HttpResponse resp;
  // received holds the bytes already read before the worker took over, so parsing continues from
  // them. The deadline covers the whole request, however slowly its pieces arrive.
  auto req = http_read_request(fd.get(), steady_clock::now() + budget, t.receive_slice, std::move(received));
  if (!req) {
    resp = std::move(req.error());
    if (resp.status == 408) kit::info("browser.mcp.request").kv("outcome", "timedOut");
  } else {
    // The shared lock is held for the entire request, so the app cannot be torn down under a
    // running tool. It is released before the response is written, so a slow reader does not delay
    // teardown.
    std::shared_lock lk(ctx->mu);
    if (!ctx->app) resp = HttpResponse{503, {}, ""};
    else resp = browser_mcp_handle_request(*ctx->app, *req);
  }
  (void)http_write_response(fd.get(), http_response_text(resp), budget);
}

}  // namespace

std::optional<HttpResponse> browser_mcp_check_head(AppState& st, const HttpRequest& head) {
  mcp::McpHead h{head.method, head.target, head.headers};
  if (auto refusal = mcp::mcp_http_check_head(h, [&st, &h](std::string_view a) { return token_of(st, h, a); }))
    return refusal_answer(*refusal);
  return std::nullopt;
}

// Repeats the head's checks and adds those that need the body. The token is looked up again, so
// one replaced while the body was arriving is refused here.
HttpResponse browser_mcp_handle_request(AppState& st, const HttpRequest& req) {
  mcp::McpHead head{req.method, req.target, req.headers};
  auto checked = mcp::mcp_http_check(head, req.body, [&st, &head](std::string_view a) { return token_of(st, head, a); });
  if (auto* refusal = std::get_if<mcp::McpRefusal>(&checked)) return refusal_answer(*refusal);
  auto& admitted = std::get<mcp::McpAdmitted>(checked);
  // The app's endpoint takes one request object; the engine's shared check
  // admits any JSON value.
  if (!admitted.body.is_object()) return refusal_answer(mcp::McpRefusal::badRequest);
  auto& ms = st.get<BrowserMcpState>();
  auto host = ms.tool_host();
  AgentLockRegistry locks = browser_mcp_agent_locks(st);
  RpcReply reply = browser_mcp_rpc_dispatch(*host, locks, admitted.agent_id, admitted.body, ms.own_origin_text());
  if (reply.status == 202 || !reply.body) return HttpResponse{202, {}, ""};
  return HttpResponse{reply.status, {}, json::to_text(*reply.body)};
}

bool browser_mcp_listen(AppState& st, const std::string& agent_id) {
  auto& ms = st.get<BrowserMcpState>();
  std::lock_guard lk(ms.mcp_listeners_mu);
  const uint16_t port = ms.port;
  McpListenerSlot& slot = ms.mcp_listeners[port];
  // The agent is registered even if the start below fails. The slot then has no listener, and the
  // next call for this port tries again.
  slot.agents.insert(agent_id);
  if (!slot.listener) {
    {
      // The app must be in the context before the listener starts, or the first connections would
      // be answered 503.
      std::unique_lock ctx_lk(ms.context->mu);
      ms.context->app = &st;
    }
    BindStep bind;
    uint16_t bound = 0;
    if (auto fd = loopback_bind(port)) {
      kit::info("browser.mcp.listen").kv("port", port).kv("outcome", "bound");
      // The real port is read before the descriptor is moved away; it differs from the configured
      // one when that is 0.
      bound = local_port(fd->get());
      // The shared_ptr keeps the lambda copyable. The step gives the descriptor away, so it is
      // good for one call only.
      auto held = std::make_shared<os::Fd>(std::move(*fd));
      bind = [held](const std::atomic<bool>&) -> std::optional<os::Fd> { return std::move(*held); };
    } else {
      bind = retrying_bind(port, ms.timings.bind_retry);
    }
    // The callbacks run on other threads and may outlast this state, so they capture copies of the
    // context pointer and the timings instead of ms.
    auto ctx = ms.context;
    auto timings = ms.timings;
    // The method, the declared length, the agent and its bearer token are
    // checked on the head alone, before the connection takes a worker: a
    // peer without the agent's token cannot keep the agents' own requests
    // out, whether it sends nothing or a head of its own.
    ListenerOptions opts;
    opts.head_deadline = timings.head_deadline;
    opts.head_timed_out = [] { kit::info("browser.mcp.request").kv("outcome", "timedOut"); };
    opts.head_check = [ctx](const HttpRequest& head) -> std::optional<HttpResponse> {
      std::shared_lock ctx_lk(ctx->mu);
      if (!ctx->app) return HttpResponse{503, {}, ""};
      return browser_mcp_check_head(*ctx->app, head);
    };
    auto started = loopback_http_listener_start(
        "browser-mcp-" + std::to_string(port), std::move(bind),
        [ctx, timings](os::Fd fd, std::string received) { serve_connection(ctx, timings, std::move(fd), std::move(received)); },
        std::move(opts));
    if (!started) {
      kit::warn("browser.mcp.listen").kv("port", port).kv("outcome", "failed").kv("err", io_kind_text(started.error()));
    } else {
      slot.listener = *started;
      if (bound) slot.listener->shared->port = bound;
    }
  }
  // False while the bind is still being retried. Calling again later starts no second listener and
  // returns true once the port is bound.
  return slot.listener && port_fits(slot.listener->shared->port, port);
}

std::optional<uint16_t> browser_mcp_listening_port(AppState& st) {
  auto& ms = st.get<BrowserMcpState>();
  std::lock_guard lk(ms.mcp_listeners_mu);
  auto it = ms.mcp_listeners.find(ms.port);
  if (it == ms.mcp_listeners.end() || !it->second.listener) return std::nullopt;
  uint16_t p = it->second.listener->shared->port;
  if (!port_fits(p, ms.port)) return std::nullopt;
  return p;
}

// Returns a copy, so the table's lock is not held while the token is compared.
std::optional<std::string> agent_mcp_token(AppState& st, const std::string& agent_id) {
  auto t = st.get<BrowserMcpState>().browser_mcp_tokens.lock();
  auto it = t->find(agent_id);
  if (it == t->end()) return std::nullopt;
  return it->second;
}

void agent_mcp_tokens_drop(AppState& st, const std::string& agent_id) {
  auto& ms = st.get<BrowserMcpState>();
  // Each table is locked for its own statement only, so no two of these locks are held together.
  ms.browser_pending_mcp_tokens.lock()->erase(agent_id);
  ms.browser_tokenless_spawns.lock()->erase(agent_id);
  ms.browser_mcp_tokens.lock()->erase(agent_id);
}

void browser_mcp_unregister(AppState& st, const std::string& agent_id) {
  auto& ms = st.get<BrowserMcpState>();
  // Under the registry's lock to the end, so no listener of a later
  // registration binds the port before the retired one let it go.
  std::lock_guard lk(ms.mcp_listeners_mu);
  // Walks every port, not just the current one, since ms.port may have changed after the agent
  // registered. The agent's tokens are left alone.
  for (auto it = ms.mcp_listeners.begin(); it != ms.mcp_listeners.end();) {
    it->second.agents.erase(agent_id);
    if (!it->second.agents.empty()) {
      ++it;
      continue;
    }
    // The handle is copied out because erasing the slot destroys the slot's own.
    const std::optional<ListenerHandle> stopping = it->second.listener;
    const uint16_t port = it->first;
    it = ms.mcp_listeners.erase(it);
    if (!stopping) continue;
    kit::info("browser.mcp.listen").kv("port", port).kv("outcome", "retired").kv("agent", agent_id);
    // The wait is bounded, and running out of time is only logged: the slot is gone either way.
    const bool stopped = stopping->stop(ms.timings.stop_wait);
    kit::info("listener.stop").kv("pool", stopping->shared->name).kv("port", port).kv("outcome", stopped ? "stopped" : "timedOut");
  }
}

}  // namespace quorrin::agents::browser_mcp
