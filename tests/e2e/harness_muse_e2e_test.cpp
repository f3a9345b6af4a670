// A Rere Doru chat spawn made from its descriptor, sent through the app's
// engine link to the real engine, played by the fake harness's muse serve:
// the serve records the argv, environment and session parameters it got,
// and a workflow run is cancelled through the link's workflow control.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/json/write.h"
#include "base/testing/temp_dir.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/workflow_control.h"
#include "tests/e2e/link_e2e_support.h"
#include "tests/support/engine_e2e.h"

namespace quorrin::engine_link {
namespace {

using namespace std::chrono_literals;
namespace h = quorrin::harness;
namespace bj = boost::json;
const std::string kToken = "harness-muse-e2e-token";

constexpr std::string_view kServe = R"(
on json method=session/start
  muse
  journal {"quorrin_record":{"argv":${@argv},"messaging":${@env:MUSE_EXPERIMENTAL_LOCAL_SESSION_MESSAGING},"ingress":${@env:MUSE_EXPERIMENTAL_EXTERNAL_AGENT_INGRESS},"params":${params}}}
on json method=turn/start
  journal {"quorrin_turn":${params}}
  muse
on json method=workflow/cancel
  journal {"quorrin_cancel":${params}}
  muse
)";

// Every line of every session journal under `home`.
std::string journals(const std::filesystem::path& home) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (it->path().filename() == "session.jsonl") all += fs::read_file(it->path()).value_or("");
  return all;
}

TEST(HarnessMuseE2e, SpawnFromTheDescriptorAndCancelAWorkflow) {
  test_support::TempDir dir("harness-muse");
  auto home = dir / "home";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir / "work");
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token = kToken;
  o.root = dir.path();
  o.engine_dir = "engine";
  // Rere Doru takes XDG_DATA_HOME before HOME: the runner's own would put
  // the journal where every test's is.
  o.env = {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}};
  test_support::EngineE2e engine(std::move(o));
  const uint16_t port = engine.port();

  testing::RecordingServices svc;
  svc.local_site = [&]() -> std::expected<EngineSite, CycleFailure> { return EngineSite{LocalEndpoint{port}, kToken}; };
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
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << engine.out();

  const auto& d = h::descriptor_for(vuvudazid::HarnessKind::muse);
  h::LaunchContext ctx;
  ctx.agent_id = "muse-1";
  ctx.project_id = "p1";
  ctx.model = "muse-spark-1.3-contributor";
  ctx.effort = "default";
  ctx.permission_mode = "unrestricted";
  ctx.port_base = 4200;
  ctx.chat_mode = true;
  auto plan = d.launch_plan(ctx);
  ASSERT_EQ(plan.args[0], d.binary());
  auto script = dir / "serve.scenario";
  std::ofstream(script) << kServe;
  protocol::client::Spawn spawn;
  spawn.argv = plan.args;
  spawn.argv[0] = QUORRIN_FAKE_HARNESS;
  spawn.argv.insert(spawn.argv.end(), {"--scenario", script.string()});
  spawn.cwd = (dir / "work").string();
  for (const auto& [k, v] : plan.env) spawn.env[k] = v;
  spawn.env["HOME"] = home.string();
  auto wire = std::get<protocol::WireMuseMsp>(plan.wire);
  wire.vuvudazid_root = spawn.cwd;  // what the spawn builder fills in
  spawn.wire = wire;

  const std::string agent = "muse-1";
  engine_link_ui_follow(*c, agent, true);
  c->engine_subscriptions.with([&](auto& s) { s.insert(agent); });
  ASSERT_FALSE(engine_link_send(*c, agent, protocol::client::Subscribe{}));
  ASSERT_FALSE(engine_link_spawn_send(*c, agent, spawn, std::nullopt));
  ASSERT_FALSE(svc.wait_note("forward muse-1 {\"type\":\"spawned\"", 15s).empty()) << engine.out();

  std::string record;
  for (int i = 0; i < 200 && record.empty(); ++i) {
    std::string all = journals(home);
    if (auto at = all.find("{\"quorrin_record\""); at != std::string::npos) record = all.substr(at, all.find('\n', at) - at);
    else std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(record.empty()) << engine.out();
  auto v = bj::parse(record).at("quorrin_record");
  EXPECT_EQ(v.at("argv"), (bj::array{"serve", "--trust-vuvudazid", "--disable-sandbox", "--scenario", script.string()}));
  EXPECT_EQ(v.at("messaging"), "1");
  EXPECT_EQ(v.at("ingress"), "on");
  std::string params = bj::serialize(v.at("params"));
  EXPECT_NE(params.find("muse-spark-1.3\""), std::string::npos) << params;  // the contributor edition's plain id
  EXPECT_EQ(params.find("contributor"), std::string::npos) << params;
  EXPECT_NE(params.find(":unrestricted"), std::string::npos) << params;
  // A turn carries the effort the descriptor chose for the model.
  ASSERT_FALSE(engine_link_send_user_message(*c, agent, bj::value("hello"), std::string("m-1")));
  std::string turn;
  for (int i = 0; i < 200 && turn.empty(); ++i) {
    std::string all = journals(home);
    if (auto at = all.find("{\"quorrin_turn\""); at != std::string::npos) turn = all.substr(at, all.find('\n', at) - at);
    else std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(turn.empty()) << engine.out();
  EXPECT_EQ(bj::parse(turn).at("quorrin_turn").at("reasoningEffort"), "max") << turn;
  // The session is new: its first turn begins with the house rules.
  ASSERT_FALSE(wire.house_rules.empty());
  std::string first(bj::parse(turn).at("quorrin_turn").at("input").at(0).at("text").as_string());
  EXPECT_EQ(first, wire.house_rules + "\n\nhello") << turn;

  // The link's own engine announced workflow control and serves the agent.
  h::EngineLinkMuseWorkflowControl control(*c, agent);
  EXPECT_TRUE(control.supported());
  EXPECT_TRUE(control.served(agent));
  EXPECT_FALSE(control.served("nobody"));
  auto cancelled = control.cancel(agent, "run-7");
  EXPECT_EQ(cancelled, std::nullopt) << *cancelled;
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = journals(home).find(R"("quorrin_cancel":)") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(seen) << engine.out();
  EXPECT_NE(journals(home).find("run-7"), std::string::npos);
}

}  // namespace
}  // namespace quorrin::engine_link
