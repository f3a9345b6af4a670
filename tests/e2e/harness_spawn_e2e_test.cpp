// Chat spawns made from the harness descriptors, sent to the real engine:
// the pinned Claude Code CLI with the house rules and the browser MCP entry,
// and the pinned Codex app-server in each of its four postures, each
// answering a turn offline against the fake model server.
#include <gtest/gtest.h>

#include "base/json/write.h"
#include "plugin/harness/descriptor.h"
#include "tests/e2e/agent_session.h"
#include "tests/fakes/fake_model.h"

namespace quorrin::test_support {
namespace {

namespace h = quorrin::harness;
using vuvudazid::HarnessKind;

h::LaunchContext context(std::string agent, std::string model, std::string mode) {
  h::LaunchContext c;
  c.agent_id = std::move(agent);
  c.project_id = "p1";
  c.model = std::move(model);
  c.effort = "default";
  c.permission_mode = std::move(mode);
  c.port_base = 4100;
  c.isolated_clone = true;
  c.chat_mode = true;
  return c;
}

bj::object wire_of(const h::LaunchPlan& plan, const std::filesystem::path& cwd) {
  bj::object w = json::to_value(plan.wire).as_object();
  if (w.contains("cwd")) w["cwd"] = cwd.string();
  return w;
}

auto method_is(std::string method) {
  return [method](const bj::value& env) {
    const bj::object* p = payload_of(env);
    return p && member_is(*p, "method", method);
  };
}

TEST(HarnessSpawnE2e, ClaudeCodeFromItsDescriptorAnswersATurn) {
  if (!claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed (scripts/setup.sh)";
  FakeModelServer model(R"({"rules":[],"default":{"text":"claude answers"}})");
  ASSERT_TRUE(model.ok());
  TempDir home{"claude-home"}, proj{"claude-proj"};  // outlives the engine and its CLI
  Engine engine(session_engine());
  struct Retire { Engine& e; ~Retire() { e.retire(10s); } } retire{engine};  // its CLI ends before the folders go
  const auto& d = h::descriptor_for(HarnessKind::claude);
  auto ctx = context("claude-1", "sonnet", "auto");
  auto plan = d.launch_plan(ctx);
  ASSERT_EQ(plan.args[0], d.binary());
  plan.args[0] = claude_cli_path();
  auto mcp = d.mcp_config(h::McpServerEntry{std::string(h::kBrowserMcpName), "http://127.0.0.1:9/mcp/claude-1",
                                            std::string(h::kBrowserMcpTokenVar)},
                          ctx.permission_mode);
  ASSERT_TRUE(mcp.is_json());
  plan.args.insert(plan.args.end(), {"--mcp-config", mcp.json()});
  Env env = claude_cli_env(home.path(), model);
  for (const auto& [k, v] : plan.env) env[k] = v;
  env[std::string(h::kBrowserMcpTokenVar)] = "test-token-not-a-secret";
  auto a = spawn_agent(engine, "run-a", "claude-1", plan.args, proj.path(), env, wire_of(plan, proj.path()));
  a->send(R"({"type":"subscribe"})");
  a->say("hello", "m-1");
  auto result = a->until(event_is("result"));
  ASSERT_TRUE(result) << engine.proc().output();
  EXPECT_NE(text_of(*result).find("claude answers"), std::string::npos) << text_of(*result);
  // The house rules reached the model as part of the system prompt, and
  // the model the descriptor chose was asked for.
  bool rules = false, sonnet = false;
  for (const auto& r : model.requests()) {
    std::string t = r.as_object().contains("systemText") ? std::string(r.at("systemText").as_string()) : "";
    rules |= t.find("IDENTITY: You are agent `claude-1` on project `p1`") != std::string::npos;
    sonnet |= r.as_object().contains("model") && text_of(r.at("model")).find("sonnet") != std::string::npos;
  }
  EXPECT_TRUE(rules);
  EXPECT_TRUE(sonnet);
  // The browser server named in the MCP entry is known to the CLI.
  auto init = std::find_if(a->seen.begin(), a->seen.end(), event_is("system", "init"));
  ASSERT_NE(init, a->seen.end());
  EXPECT_NE(text_of(*init).find("quorrin-browser"), std::string::npos) << text_of(*init);
}

TEST(HarnessSpawnE2e, CodexInEachPostureAnswersATurn) {
  if (!codex_cli_available()) GTEST_SKIP() << "the Codex CLI is not installed (scripts/setup.sh)";
  FakeModelServer model(R"({"rules":[],"default":{"text":"codex answers"}})");
  ASSERT_TRUE(model.ok());
  TempDir home{"codex-home"};  // outlives the engine and its CLI
  Engine engine(session_engine());
  struct Retire { Engine& e; ~Retire() { e.retire(10s); } } retire{engine};  // its CLI ends before the folders go
  Env env = codex_cli_env(home.path(), model);
  const auto& d = h::descriptor_for(HarnessKind::codex);
  int n = 0;
  for (const auto& mode : d.permission_modes()) {
    SCOPED_TRACE(std::string(mode.id));
    TempDir proj{"codex-proj"};
    std::string agent = "codex-" + std::to_string(++n);
    auto ctx = context(agent, "sol", std::string(mode.id));
    auto plan = d.launch_plan(ctx);
    ASSERT_EQ(plan.args, (std::vector<std::string>{"codex", "app-server"}));
    plan.args[0] = codex_cli_path();
    auto wire = wire_of(plan, proj.path());
    // What the spawn builder adds: the autonomous posture's roots.
    bj::array roots;
    for (const auto& r : d.extra_writable_roots(mode.id, proj.path().string(), h::CloneLocation::native))
      roots.emplace_back(r);
    wire["writableRoots"] = std::move(roots);
    auto a = spawn_agent(engine, "run-" + agent, agent, plan.args, proj.path(), env, wire);
    a->send(R"({"type":"subscribe"})");
    a->say("hello", "m-1");
    auto done = a->until(method_is("turn/completed"));
    ASSERT_TRUE(done) << engine.proc().output();
    EXPECT_NE(text_of(*done).find("codex answers"), std::string::npos) << text_of(*done);
  }
  // Every turn's request carried the house rules.
  size_t with_rules = 0;
  for (const auto& r : model.requests())
    with_rules += r.as_object().contains("systemText") &&
                  std::string_view(r.at("systemText").as_string()).find("IDENTITY: You are agent `codex-") !=
                      std::string_view::npos;
  EXPECT_GE(with_rules, 4u);
}

}  // namespace
}  // namespace quorrin::test_support
