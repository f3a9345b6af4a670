#include "plugin/engines/engine_update.h"

#include "kit/log.h"
#include "plugin/engine_link/release.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/status.h"

namespace quorrin::agents {

namespace el = engine_link;

std::expected<void, std::string> engine_update_run(el::LinkServices& svc, el::EngineClient& c, UpdateTimings t) {
  if (!el::engine_link_current_connection(c) || !el::engine_link_is_ready(c)) {
    kit::info("tillerd.update_now").kv("outcome", "refused").kv("reason", "notConnected");
    return std::unexpected(std::string("notConnected"));
  }
  // Without the shipped engine nothing could take the old one's place.
  if (!svc.bundled_local().computed_build_id) {
    kit::info("tillerd.update_now").kv("outcome", "refused").kv("reason", "noBinary");
    return std::unexpected(std::string("noBinary"));
  }
  // The update guards itself against a second start.
  bool started = c.stopping_count.with([](std::optional<uint32_t>& n) {
    if (n) return false;
    n = 0;
    return true;
  });
  if (!started) {
    kit::info("tillerd.update_now").kv("outcome", "duplicate");
    return {};
  }
  el::EngineUpdateStatus before = el::engine_update_status_snapshot(c);
  if (before.kind == "current" || before.kind == "updated") {
    c.stopping_count.set(std::nullopt);
    kit::info("tillerd.update_now").kv("outcome", "current").kv("plan", "none");
    return {};
  }
  std::vector<std::string> agents = el::engine_link_agent_ids(c);
  kit::info("tillerd.update_now_start").kv("plan", "releaseAll").kv("agents", agents.size());
  uint32_t remaining = static_cast<uint32_t>(agents.size());
  c.stopping_count.set(remaining);
  el::engine_update_status_refresh(svc, c);
  size_t timed_out = 0;
  for (const auto& a : agents) {
    if (el::engine_link_agent_release(c, a, t.release_wait) == el::ReleaseOutcome::Timeout) ++timed_out;
    c.stopping_count.set(--remaining);
    el::engine_update_status_refresh(svc, c);
  }
  // The old engine ends once idle; the connector then starts the shipped one.
  auto err = el::engine_link_send(c, std::nullopt, protocol::client::ShutdownWhenIdle{});
  if (!err) c.swap_requested.store(true);
  c.stopping_count.set(std::nullopt);
  el::engine_update_status_refresh(svc, c);
  auto line = kit::info("tillerd.update_now");
  line.kv("outcome", err ? "failed" : "retiring").kv("plan", "releaseAll").kv("timed_out", timed_out);
  if (err) {
    line.kv("err", err->chain());
    return std::unexpected(err->message);
  }
  return {};
}

}  // namespace quorrin::agents
