// Taking a chat agent's thread over from an older engine of this PC that a
// real tillerd plays: the link holds it as a retiring client, its children
// are the agents it still serves, and it answers the take-over's question
// itself.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/kernel/app_state.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/permission_mode.h"
#include "plugin/chat/take_thread.h"
#include "tests/support/engine_e2e.h"

namespace quorrin::agents::chat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken = "take-e2e-token-0123";

// The CLI of an idle agent, and of one whose turn runs until it is told.
constexpr std::string_view kIdle = "eof\n  exit 0\n";
constexpr std::string_view kMidTurn =
    "start\n  emit {\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[]}}\n"
    "signal USR1\n  emit {\"type\":\"result\",\"subtype\":\"success\"}\n"
    "eof\n  exit 0\n";
// One that ends with code 7 when a turn reaches it.
constexpr std::string_view kEndsOnTurn = "on contains hello-there\n  exit 7\neof\n  exit 0\n";

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (f()) return true;
  return f();
}

TEST(TakeThreadE2e, ARetiringEngineLetsAnIdleAgentGoKeepsOneMidTurnAndAStoppedOneTimesOut) {
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token = kToken;
  o.temp_prefix = "quorrin-take-e2e";
  o.engine_dir = "engine";
  test_support::EngineE2e old_engine(std::move(o));
  test_support::TempDir dir{"take-e2e-app"};

  AppState st;
  st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  {
    vz::Project p;
    p.id = "p1";
    p.path = dir.path();
    for (const char* id : {"idle-1", "busy-1", "talk-1"}) {
      vz::Agent a;
      a.id = id;
      a.kind = vz::HarnessKind::claude;
      a.ui_mode = vz::UiMode::gui;
      p.agents.push_back(a);
    }
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(std::move(p));
  }
  chat_timings().release_wait = 3000ms;

  // The older engine, held by this PC's link as a retiring client.
  el::testing::RecordingServices svc;
  svc.engine_token_value = kToken;
  auto old_link = el::engine_client_new();
  old_link->role.store(el::ClientRole::Peer);
  st.engine->retiring_clients.with([&](auto& l) { l.push_back(old_link); });
  const uint16_t port = old_engine.port();
  el::PeerTimings t;
  t.backoff_base = 50ms;
  t.io.tick = 200ms;
  std::thread link([&] { el::engine_peer_link_run(svc, st.engine, old_link, port, t); });
  ASSERT_TRUE(wait_until([&] { return el::engine_link_is_ready(*old_link); }, 10s)) << old_engine.proc().output();
  for (auto [agent, scenario] : {std::pair{"idle-1", kIdle}, std::pair{"busy-1", kMidTurn}, std::pair{"talk-1", kEndsOnTurn}}) {
    protocol::client::Spawn s;
    s.argv = {QUORRIN_FAKE_HARNESS, "--scenario", old_engine.scenario_file(scenario, agent).string()};
    s.cwd = old_engine.work().string();
    ASSERT_FALSE(el::engine_link_send(*old_link, agent, protocol::client::Subscribe{}));
    ASSERT_FALSE(el::engine_link_send(*old_link, agent, s));
  }
  ASSERT_TRUE(wait_until([&] { return el::engine_link_has_agent(*old_link, "idle-1") && el::engine_link_has_agent(*old_link, "busy-1"); }, 10s));
  ASSERT_TRUE(old_engine.proc().wait_output("tillerd.child_spawn agent=busy-1", 10s));
  std::this_thread::sleep_for(200ms);  // the busy child's turn has begun

  test_support::LogCapture logs;
  const std::string peer = " peer=" + std::to_string(port) + " ";
  // Mid-turn: the old engine keeps it and says why; no lease is taken.
  auto busy = chat_take_thread_execute(st, "busy-1");
  ASSERT_TRUE(busy) << busy.error().chain();
  EXPECT_EQ(busy->outcome, TakeOutcome::peerBusy);
  EXPECT_EQ(busy->reason, std::optional<std::string>("turn"));
  EXPECT_EQ(busy->peer_title, "Quorrin");
  EXPECT_TRUE(logs.has("INFO gui.take agent=busy-1 outcome=peerBusy" + peer + "hadChild=false reason=turn waited_ms="));
  EXPECT_FALSE(agent_owner_lease_held(st, "busy-1"));
  // A turn goes to the old engine that serves the agent, not to this PC's
  // own link (which has no engine here): its child gets it.
  {
    ChatHost host(st);
    ASSERT_TRUE(wait_until([&] { return el::engine_link_has_agent(*old_link, "talk-1"); }, 10s));
    auto sent = host.deliver(*st.engine, "talk-1", boost::json::value("hello-there"), std::string("m-1"));
    EXPECT_FALSE(sent) << sent->chain();
    EXPECT_TRUE(old_engine.proc().wait_output("tillerd.child_exit agent=talk-1 code=7", 10s)) << old_engine.proc().output();
  }
  // A permission relaunch never counts a child the old engine still runs as
  // released.
  EXPECT_NE(chat_permission_retire(*st.engine, "busy-1"), "released");

  // Idle: the old engine ends its child, and this instance holds the agent.
  auto taken = chat_take_thread_execute(st, "idle-1");
  ASSERT_TRUE(taken) << taken.error().chain();
  EXPECT_EQ(taken->outcome, TakeOutcome::taken);
  EXPECT_FALSE(taken->reason);
  EXPECT_TRUE(logs.has("INFO gui.take agent=idle-1 outcome=taken" + peer + "hadChild=true reason=- waited_ms="));
  EXPECT_TRUE(agent_owner_lease_held(st, "idle-1"));
  EXPECT_TRUE(old_engine.proc().wait_output("tillerd.release_if_idle agent=idle-1 outcome=released", 10s));

  // The old engine gone quiet (stopped, its socket still open): the
  // question is never answered, and the wait ends at its bound.
  ASSERT_TRUE(old_engine.pause());
  auto quiet = chat_take_thread_execute(st, "busy-1");
  old_engine.proc().signal(SIGCONT);
  ASSERT_TRUE(quiet) << quiet.error().chain();
  EXPECT_EQ(quiet->outcome, TakeOutcome::timeout);
  EXPECT_FALSE(agent_owner_lease_held(st, "busy-1"));

  el::engine_link_shutdown(*old_link);
  link.join();
}

}  // namespace
}  // namespace quorrin::agents::chat
