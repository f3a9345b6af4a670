#include "plugin/engine_link/readiness.h"

#include <boost/json.hpp>

#include <thread>

#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/probe.h"

namespace quorrin::engine_link {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<EngineHealthBuild> engine_health_build(uint16_t port) {
  auto reply = engine_link_http_get(LocalEndpoint{port}, "/health", 1500ms);
  if (!reply) return std::nullopt;
  boost::system::error_code ec;
  bj::value doc = bj::parse(reply->body, ec);
  if (ec) return std::nullopt;
  EngineHealthBuild out;
  if (const auto* o = doc.if_object()) {
    if (const auto* id = o->if_contains("buildId"); id && id->is_string()) out.build_id = std::string(id->get_string());
    if (const auto* up = o->if_contains("uptimeSeconds")) {
      if (up->is_uint64()) out.uptime_seconds = up->get_uint64();
      if (up->is_int64() && up->get_int64() >= 0) out.uptime_seconds = static_cast<uint64_t>(up->get_int64());
    }
  }
  return out;
}

namespace {

bool replaced(const EngineHealthBuild& now, const HealthExpectation& was) {
  if (now.uptime_seconds && was.uptime) {
    auto elapsed = Clock::now() - was.seen_at;
    uint64_t secs = elapsed.count() < 0
                        ? 0
                        : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    // A younger engine than the one seen, by more than a second of slack.
    return *now.uptime_seconds + 1 < *was.uptime + secs;
  }
  return now.build_id != was.build_id;
}

}  // namespace

bool engine_link_health_poll(uint16_t port, const std::optional<HealthExpectation>& expect,
                             Clock::time_point deadline) {
  for (;;) {
    auto health = engine_health_build(port);
    if (!health) return true;
    if (expect && replaced(*health, *expect)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(250ms);
  }
}

void engine_link_agent_refresh(LinkServices& svc, EngineClient& c) {
  // An engine started on another port since the last peer pass joins the
  // link's peers first, so the thread it holds is seen. Then each ready
  // peer is asked at the port it is known by. The link's own engine is not
  // asked: its children reach the link on its stream, and on a shared
  // engine its report also lists other instances'. A retiring client is
  // not asked either: the thread-moved handler follows those itself.
  svc.engine_probe(c);
  for (const auto& peer : engine_link_peer_clients(c)) {
    if (!peer || !engine_link_is_ready(*peer)) continue;
    if (auto port = peer->port.copy()) (void)engine_link_children_reconcile(*peer, *port);
  }
}

bool engine_ready_within_budget(EngineReadyBudget& b, const EngineClient& c) {
  using namespace std::chrono;
  const auto start = b.clock();
  const auto remaining = b.spent < b.budget ? b.budget - b.spent : steady_clock::duration::zero();
  const auto deadline = steady_clock::now() + remaining;
  bool ready = false;
  for (;;) {
    if (engine_link_is_ready(c)) {
      ready = true;
      break;
    }
    if (steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  const auto end = b.clock();
  const auto took = end > start ? end - start : steady_clock::duration::zero();
  if (b.spent > steady_clock::duration::max() - took) std::abort();  // overflow of the charge
  b.spent += took;
  return ready;
}

void engine_ready_wait_charged(EngineReadyBudget& b, const EngineClient& c) { (void)engine_ready_within_budget(b, c); }

std::optional<std::string> spawned_env_browser_token(const std::map<std::string, std::string>& env) {
  auto it = env.find("QUORRIN_BROWSER_MCP_TOKEN");
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorrin::engine_link
