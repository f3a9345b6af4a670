#include "plugin/browser_mcp/relay.h"

#include <boost/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>

#include "engine/mcp/tools.h"
#include "kit/log.h"
#include "plugin/browser/relay_reply.h"
#include "plugin/browser_mcp/dispatch.h"
#include "plugin/browser_mcp/mcp_state.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents::browser_mcp {

namespace bj = boost::json;
using namespace std::chrono;

namespace {

std::string_view tool_of(const bj::value& request) {
  const bj::object* o = request.if_object();
  const bj::value* p = o ? o->if_contains("params") : nullptr;
  const bj::value* n = p && p->is_object() ? p->get_object().if_contains("name") : nullptr;
  if (n && n->is_string() && mcp::is_browser_tool_name(n->get_string())) return n->get_string();
  return "-";
}

bool failed(const bj::value& response) {
  const bj::object& o = response.get_object();
  if (o.contains("error")) return true;
  const bj::value* r = o.if_contains("result");
  const bj::value* e = r && r->is_object() ? r->get_object().if_contains("isError") : nullptr;
  return e && e->is_bool() && e->get_bool();
}

}  // namespace

void browser_relay_call(RelayCallJob job) {
  const auto start = steady_clock::now();
  const bj::object* o = job.request.if_object();
  const bj::value* idp = o ? o->if_contains("id") : nullptr;
  const bj::value id = idp ? *idp : bj::value(nullptr);
  bj::value response;
  if (!o) {
    response = browser_mcp_rpc_response(id, -32600, "invalid request");
  } else {
    try {
      auto& ms = job.app->get<BrowserMcpState>();
      auto host = ms.tool_host();
      AgentLockRegistry locks = browser_mcp_agent_locks(*job.app);
      RpcReply r = browser_mcp_rpc_dispatch(*host, locks, job.agent_id, job.request, ms.own_origin_text());
      if (r.body) response = std::move(*r.body);
      else response = bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", bj::object()}};
    } catch (...) {
      response = browser_mcp_rpc_response(id, -32603, "internal error");
    }
  }
  kit::info("browser.relay.call")
      .kv("agent", job.agent_id)
      .kv("tool", tool_of(job.request))
      .kv("outcome", failed(response) ? "error" : "ok")
      .kv("took_ms", duration_cast<milliseconds>(steady_clock::now() - start).count());
  auto reply = std::move(job.reply);
  if (reply) reply(protocol::client::BrowserResult{std::move(job.call_id), std::move(response)});
}

void browser_relay_call_start(const ThreadSeam& seam, RelayCallJob job) {
  // The job is taken out of the slot once: by the thread, or here.
  auto slot = std::make_shared<std::pair<std::mutex, std::optional<RelayCallJob>>>();
  slot->second = std::move(job);
  auto take = [slot]() -> std::optional<RelayCallJob> {
    std::lock_guard lk(slot->first);
    return std::exchange(slot->second, std::nullopt);
  };
  if (seam.spawn("browser-relay-call", [take] {
        if (auto j = take()) browser_relay_call(std::move(*j));
      }))
    return;
  kit::warn("browser.relay.call").kv("outcome", "error").kv("reason", "threadSpawn");
  if (auto j = take()) browser_relay_call(std::move(*j));
}

bool browser_event_relay_call(const EngineEventContext& ctx, const engine_link::ClientRef& c,
                              const protocol::server::BrowserCall& call) {
  if (!ctx.app) return false;
  RelayCallJob job{ctx.app, call.call_id, call.agent_id, call.request, {}};
  // One reply per call; the job's copies of the function share it.
  auto reply = std::make_shared<browser::BrowserRelayReply>(call.agent_id, c);
  job.reply = [reply](protocol::client::BrowserResult result) { (*reply)(protocol::ClientMsg(std::move(result))); };
  browser_relay_call_start(ThreadSeam::system(), std::move(job));
  return true;
}

}  // namespace quorrin::agents::browser_mcp
