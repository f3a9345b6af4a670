// The browser's holds against the real engine's turns: the fake harness runs
// two turns, the engine's turn start and turn end reach the browser through
// the engine link, and a tab acted on again while the first end's release
// waited for the agent's lock stays held until the next end.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/browser/holds.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/kernel/app_state.h"
#include "tests/e2e/link_e2e_support.h"
#include "tests/support/engine_e2e.h"

namespace quorrin::engine_link {
namespace {

namespace br = agents::browser;

const std::string kTurnToken = "browser-turn-e2e-token";

constexpr std::string_view kTwoTurns = R"(
once json type=control_request request.subtype=initialize
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[{"resolvedModel":"claude-opus-4-1"}]}}}
on json type=control_request
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
on json type=user
  emit {"type":"system","subtype":"init","session_id":"s-turns"}
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}}
  emit {"type":"result","subtype":"success","session_id":"s-turns"}
)";

// The link's services with the browser's turn route of the app.
class BrowserTurnServices : public RecordingServices {
 public:
  explicit BrowserTurnServices(agents::AppState& st) : st_(st) {}
  void chat_event_browser_turn(std::string_view agent_id, bool started) override {
    if (started) br::browser_turn_start(st_, agent_id);
    else br::browser_turn_end(st_, agent_id);
  }

 private:
  agents::AppState& st_;
};

template <class F>
bool turn_eventually(F&& f, std::chrono::milliseconds limit = 15s) {
  for (auto end = std::chrono::steady_clock::now() + limit; !f();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(BrowserTurnE2E, ATabActedOnInTheNextTurnStaysHeldThroughTheLateRelease) {
  test_support::LogCapture logs;
  EngineE2e e(EngineBuilder(kTurnToken).binary(TILLERD_BIN).prefix("quorrin-browser-turn").engine_dir("engine"));
  agents::AppState st;
  auto& b = st.get<agents::BrowserState>();
  const std::string agent = "agent-turns";
  {
    br::BrowserTab t;
    t.agent_id = agent;
    t.tab_id = "x";
    *b.offscreen.lock() = t;
  }
  auto turn_count = [&] {
    auto g = b.turn_holds.lock();
    auto it = g->find(agent);
    return it == g->end() ? uint64_t{0} : it->second.turn;
  };

  BrowserTurnServices svc(st);
  svc.local_site = [&]() -> std::expected<EngineSite, CycleFailure> { return EngineSite{LocalEndpoint{e.port()}, kTurnToken}; };
  auto c = engine_client_new();
  std::thread run([&] { engine_connector_run(svc, c, testing::quick_timings()); });
  struct Stop {
    ClientRef c;
    std::thread& t;
    ~Stop() {
      engine_link_shutdown(*c);
      t.join();
    }
  } stop{c, run};
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << e.proc().output();
  engine_link_ui_follow(*c, agent, true);
  c->engine_subscriptions.with([&](auto& s) { s.insert(agent); });
  ASSERT_FALSE(engine_link_send(*c, agent, protocol::client::Subscribe{}));
  ASSERT_FALSE(engine_link_send(*c, agent, fake_spawn(e, kTwoTurns)));
  ASSERT_NE(svc.wait_note("forward agent-turns {\"type\":\"spawned\""), "") << e.proc().output();
  br::browser_tab_hold_for_agent(st, agent, "x");
  ASSERT_EQ(br::browser_held_tabs_of_agent(b, agent), std::vector<std::string>{"x"});

  // A tool call of the agent runs while its turn ends: the release waits
  // for the agent's lock, and the call acts on the tab in the next turn.
  const uint64_t before = turn_count();
  std::promise<void> locked, go;
  std::thread call([&] {
    std::lock_guard busy(*br::browser_agent_lock(st, agent));
    locked.set_value();
    go.get_future().wait();
    br::browser_tab_hold_for_agent(st, agent, "x");
  });
  locked.get_future().wait();
  ASSERT_FALSE(engine_link_send_user_message(*c, agent, boost::json::value("first"), std::string("m-1")));
  const bool ended = turn_eventually([&] { return turn_count() > before; });
  go.set_value();
  call.join();
  ASSERT_TRUE(ended) << [&] {
    std::string all;
    for (auto& n : svc.notes()) all += n.substr(0, 200) + "\n";
    return all;
  }() << e.proc().output();
  ASSERT_TRUE(turn_eventually([&] { return logs.has("INFO browser.hold agent=agent-turns outcome=kept reason=newerTurn count=1"); }));
  EXPECT_FALSE(logs.has("tab=x outcome=released"));
  EXPECT_EQ(br::browser_held_tabs_of_agent(b, agent), std::vector<std::string>{"x"});

  // The next turn's start ends the user's take-over of the tab, and its end
  // lets the hold go.
  b.taken_over.lock()->insert(br::browser_tab_key(agent, "y"));
  ASSERT_FALSE(engine_link_send_user_message(*c, agent, boost::json::value("second"), std::string("m-2")));
  EXPECT_TRUE(turn_eventually([&] { return logs.has("INFO browser.hold agent=agent-turns tab=x outcome=released reason=turnEnded"); }))
      << e.proc().output();
  EXPECT_TRUE(br::browser_held_tabs_of_agent(b, agent).empty());
  EXPECT_TRUE(turn_eventually([&] { return b.taken_over.lock()->empty(); }));
}

}  // namespace
}  // namespace quorrin::engine_link
