// Update now against the real tillerd: an engine that announces retireNow
// is told so and goes ("retired"), a second call while it goes is a
// duplicate, and the retire wait ends an engine that outstays its time
// ("killed"), or gives up when it cannot ("failed").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/engines/engine_update.h"
#include "tests/support/engine_e2e.h"

namespace quorrin::agents {
namespace {

namespace el = engine_link;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kToken = "update-now-e2e-token";

test_support::EngineE2eOptions engine_options() {
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token = kToken;
  o.temp_prefix = "quorrin-update-now-e2e";
  o.engine_dir = "engine";
  return o;
}

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (f()) return true;
  return f();
}

el::ConnectorTimings quick_connector() {
  el::ConnectorTimings t;
  t.backoff_base = 50ms;
  t.backoff_max = 400ms;
  t.io.tick = 200ms;
  return t;
}

UpdateTimings quick_update() {
  UpdateTimings t;
  t.release_all_wait = 600ms;
  t.retire_now_wait = 10s;
  t.kill_grace = 3s;
  return t;
}

TEST(UpdateNowE2e, ARealEngineIsToldToRetireAndGoesAndASecondCallIsADuplicate) {
  test_support::EngineE2e engine(engine_options());
  const uint16_t port = engine.port();
  auto svc_ref = std::make_shared<el::testing::RecordingServices>();
  el::testing::RecordingServices& svc = *svc_ref;
  svc.local_site = [port]() -> std::expected<el::EngineSite, el::CycleFailure> {
    return el::EngineSite{el::LocalEndpoint{port}, kToken};
  };
  auto c = el::engine_client_new();
  std::thread connector([&] { el::engine_connector_run(svc, c, quick_connector()); });
  ASSERT_TRUE(wait_until([&] { return el::engine_link_is_ready(*c); }, 10s)) << engine.proc().output();

  test_support::LogCapture logs;
  // The wait outlives this call: what it is handed, it shares.
  auto killed = std::make_shared<std::atomic<bool>>(false);
  auto r = engine_update_run(svc_ref, c, quick_update(), [killed](uint16_t) { return *killed = true; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(logs.has("INFO tillerd.update_now_start plan=retireNow port=" + std::to_string(port) +
                       " remaining=0 sent=true"))
      << testing::PrintToString(logs.lines());
  EXPECT_EQ(el::engine_update_status_snapshot(*c).kind, "stopping");
  // While it goes, another call sends nothing.
  ASSERT_TRUE(engine_update_run(svc_ref, c, quick_update()));
  EXPECT_EQ(logs.matching("tillerd.update_now outcome=duplicate").size(), 1u);
  const std::string done = "INFO tillerd.update_now outcome=retired port=" + std::to_string(port) + " plan=retireNow";
  EXPECT_TRUE(wait_until([&] { return logs.has(done); }, 15s)) << testing::PrintToString(logs.lines());
  EXPECT_FALSE(killed->load());
  EXPECT_TRUE(wait_until([&] { return !c->stopping_count.copy().has_value(); }, 2s));
  el::engine_link_shutdown(*c);
  connector.join();

  // A link without an engine is refused.
  auto lone = el::engine_client_new();
  EXPECT_EQ(engine_update_run(svc_ref, lone, quick_update()).error(), "notConnected");
}

TEST(UpdateNowE2e, TheRetireWaitEndsAnEngineThatStaysOrGivesUp) {
  el::testing::RecordingServices svc;
  auto c = el::engine_client_new();
  {
    // It stays past its time: its session is ended, and then it is gone.
    test_support::EngineE2e engine(engine_options());
    LocalRetireWait w{engine.port(), "releaseAllThenKill", engine_health_baseline(engine.port()), nullptr, false};
    ASSERT_TRUE(w.baseline.answered);
    ASSERT_TRUE(w.baseline.uptime_seconds);
    test_support::LogCapture logs;
    EXPECT_EQ(engine_update_local_wait(svc, *c, w, quick_update(), [&](uint16_t p) {
                EXPECT_EQ(p, engine.port());
                engine.kill();
                return true;
              }),
              "killed");
    EXPECT_TRUE(logs.has("INFO tillerd.update_now outcome=killed port=" + std::to_string(w.port) +
                         " plan=releaseAllThenKill"));
  }
  {
    // The session cannot be ended: failed, and the update may be asked again.
    test_support::EngineE2e engine(engine_options());
    LocalRetireWait w{engine.port(), "releaseAllThenKill", engine_health_baseline(engine.port()), nullptr, false};
    c->swap_requested.store(true);
    c->stopping_count.set(0);
    EXPECT_EQ(engine_update_local_wait(svc, *c, w, quick_update(), [](uint16_t) { return false; }), "failed");
    EXPECT_FALSE(c->swap_requested.load());
    EXPECT_FALSE(c->stopping_count.copy());
    // Without an uptime in the baseline nothing is ended.
    w.baseline.uptime_seconds.reset();
    bool asked = false;
    EXPECT_EQ(engine_update_local_wait(svc, *c, w, quick_update(), [&](uint16_t) { return asked = true; }), "failed");
    EXPECT_FALSE(asked);
    // No baseline: gone as soon as the port stops answering.
    w.baseline = EngineHealthBaseline{};
    const uint16_t port = w.port;
    std::thread later([&] {
      std::this_thread::sleep_for(200ms);
      engine.kill();
    });
    EXPECT_EQ(engine_update_local_wait(svc, *c, w, quick_update(), {}), "retired");
    later.join();
    (void)port;
  }
}

}  // namespace
}  // namespace quorrin::agents
