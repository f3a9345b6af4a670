// The restart gate's reading of a real engine: its /ready children merged
// with the link's own record, then, once the engine is gone, what the link
// saw last.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/restart_gate_read.h"
#include "plugin/engine_link/test_services.h"
#include "tests/e2e/link_e2e_support.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/refusing_port.h"

namespace quorrin::engine_link {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kToken = "restart-gate-e2e-token";

constexpr std::string_view kIdle = R"(
on json type=control_request
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
eof
  exit 0
)";

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (f()) return true;
  return f();
}

TEST(RestartGateE2E, ARealEnginesChildrenAndThenWhatTheLinkSawLast) {
  TempDir base("quorrin-gate-e2e");
  auto e = std::make_unique<EngineE2e>(EngineBuilder(kToken).root(base.path()).engine_dir("engine"));
  const uint16_t port = e->port();
  RecordingServices svc;
  svc.local_site = [port]() -> std::expected<EngineSite, CycleFailure> {
    return EngineSite{LocalEndpoint{port}, kToken};
  };
  auto c = engine_client_new();
  std::thread connector([&] { engine_connector_run(svc, c, testing::quick_timings()); });
  struct Stop {
    ClientRef c;
    std::thread& t;
    ~Stop() {
      engine_link_shutdown(*c);
      t.join();
    }
  } stop{c, connector};
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << e->output();

  // No agents yet: an empty list, not "unreadable".
  auto none = engine_restart_gate_watch({c});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // Two idle children; the link's table says one of them waits for the user.
  ASSERT_FALSE(engine_link_spawn_send(*c, "waits", fake_spawn(*e, kIdle), false));
  ASSERT_FALSE(engine_link_spawn_send(*c, "quiet", fake_spawn(*e, kIdle), false));
  ASSERT_TRUE(eventually([&] {
    auto r = engine_restart_gate_watch({c});
    return r && r->size() == 2;
  })) << e->output();
  c->status_table.with([](auto& t) { t["waits"] = "attention"; });
  auto two = engine_restart_gate_watch({c});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(std::count_if(two->begin(), two->end(), gate_state_holds), 1);
  for (const auto& s : *two) EXPECT_TRUE(s.alive);
  // All engines at once on one thread, as the gate asks them, beside a port
  // where nothing listens: the same judgement, and none for the dead port.
  test_support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  auto many = engine_link_http_get_many({port, refusing.port()}, "/ready", 1500ms);
  ASSERT_EQ(many.size(), 2u);
  ASSERT_TRUE(many[0]);
  EXPECT_FALSE(many[1]);
  auto judged = engine_restart_gate_judge({c}, many[0]->body);
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->size(), 2u);
  EXPECT_EQ(std::count_if(judged->begin(), judged->end(), gate_state_holds), 1);

  // The engine goes: the link records what it saw, and that is the answer
  // while it is fresh enough.
  e->kill();
  ASSERT_TRUE(eventually([&] { return !engine_link_is_ready(*c); }));
  test_support::LogCapture logs;
  auto seen = engine_restart_gate_watch({c});
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(std::count_if(seen->begin(), seen->end(), gate_state_holds), 1);
  EXPECT_EQ(logs.matching("WARN restart_gate.daemon_last_seen role=primary age_ms=").size(), 1u);
  // Older than an accepted age of none at all: the age is counted in whole
  // milliseconds, so at least one passes first.
  std::this_thread::sleep_for(5ms);
  auto stale = engine_restart_gate_watch({c, 1500ms, 0ms});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "unreadable");
}

}  // namespace
}  // namespace quorrin::engine_link
