// How a chat launch gives its harness the browser tools: through the
// engine's relay, through the app's own listener (a fresh token in the
// environment, the URL in the harness's own configuration form, never the
// token in argv or a file), or not at all, with the line that says which.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/harness/descriptor.h"

namespace quorrin::agents::chat {
namespace {

namespace vz = vuvudazid;

struct WireCase {
  vz::HarnessKind kind;
  bool host, bare, relay;
  std::optional<uint16_t> port;
  bool engine_relay;         // the spawn asks the engine for its relay
  std::string via;           // the wired line's via, "" for the listener-down warning
  std::string argv_has;      // a word the plan's argv carries ("" for none of the MCP's)
};

TEST(LaunchWiring, RouteTable) {
  test_support::TempDir dir("launch-wiring");
  for (const WireCase& c : std::vector<WireCase>{
           {vz::HarnessKind::claude, false, false, true, 5029, true, "engine", ""},
           {vz::HarnessKind::claude, true, false, true, 5029, true, "engine", ""},
           {vz::HarnessKind::claude, false, false, false, 5029, false, "none", ""},
           {vz::HarnessKind::claude, false, true, false, 47001, false, "app", "--mcp-config"},
           {vz::HarnessKind::codex, false, false, true, 47002, false, "app", "mcp_servers.quorrin-browser.url=\"http://127.0.0.1:47002/mcp/a1\""},
           {vz::HarnessKind::codex, false, false, true, std::nullopt, false, "", ""},
           {vz::HarnessKind::codex, true, false, true, 47002, false, "none", ""},
       }) {
    ChatAgentContext ctx;
    ctx.agent.id = "a1";
    ctx.agent.kind = c.kind;
    ctx.agent.bare = c.bare;
    if (c.host) ctx.agent.host_id = "h1";
    ctx.project_id = "p1";
    PlanInput in{ctx, dir.path().string(), std::nullopt, 5000, c.relay, c.relay ? "" : "engineWithoutRelay"};
    in.app_mcp_port = c.port;
    in.mcp_config_dir = dir / "mcp";
    test_support::LogCapture cap;
    LaunchPlan plan;
    auto wired = browser_tools_wire(in, harness::descriptor_for(c.kind), "default", plan);
    ASSERT_TRUE(wired) << wired.error();
    EXPECT_EQ(plan.browser_relay, c.engine_relay);
    std::string line = cap.lines().empty() ? "" : cap.lines().back();
    const std::string want = c.via.empty() ? "WARN browser.mcp.unregistered agent=a1 reason=listenerDown"
                                           : "browser.relay.wired agent=a1 via=" + c.via;
    EXPECT_NE(line.find(want), std::string::npos) << line;
    const bool direct = c.via == "app";
    EXPECT_EQ(plan.env.contains("QUORRIN_BROWSER_MCP_TOKEN"), direct);
    if (!c.argv_has.empty()) {
      EXPECT_NE(std::find(plan.argv.begin(), plan.argv.end(), c.argv_has), plan.argv.end()) << c.argv_has;
    }
    if (!direct) continue;
    const std::string& token = plan.env.at("QUORRIN_BROWSER_MCP_TOKEN");
    EXPECT_EQ(token.size(), 32u);
    for (const auto& w : plan.argv) EXPECT_EQ(w.find(token), std::string::npos) << w;
    if (c.kind == vz::HarnessKind::claude) {
      auto at = std::find(plan.argv.begin(), plan.argv.end(), "--mcp-config");
      ASSERT_NE(at + 1, plan.argv.end());
      std::ifstream f(*(at + 1));
      std::stringstream text;
      text << f.rdbuf();
      EXPECT_EQ(text.str(), "{\"mcpServers\":{\"quorrin-browser\":{\"type\":\"http\",\"url\":\"http://127.0.0.1:47001/mcp/a1\","
                            "\"headers\":{\"Authorization\":\"Bearer ${QUORRIN_BROWSER_MCP_TOKEN}\"}}}}");
      EXPECT_EQ(std::filesystem::status(*(at + 1)).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
  // Each launch its own token.
  ChatAgentContext ctx;
  ctx.agent.id = "a1";
  ctx.agent.kind = vz::HarnessKind::codex;
  PlanInput in{ctx, dir.path().string(), std::nullopt, 5000, true, ""};
  in.app_mcp_port = 47002;
  LaunchPlan one, two;
  ASSERT_TRUE(browser_tools_wire(in, harness::descriptor_for(vz::HarnessKind::codex), "default", one));
  ASSERT_TRUE(browser_tools_wire(in, harness::descriptor_for(vz::HarnessKind::codex), "default", two));
  EXPECT_NE(one.env.at("QUORRIN_BROWSER_MCP_TOKEN"), two.env.at("QUORRIN_BROWSER_MCP_TOKEN"));
}

TEST(LaunchWiring, CodexWithoutItsGitFolderWarnsOnce) {
  test_support::TempDir dir("codex-nogit");
  ChatAgentContext ctx;
  ctx.agent.id = "a1";
  ctx.agent.kind = vz::HarnessKind::codex;
  ctx.agent.permission_mode = "autonomous";
  ctx.project_id = "p1";
  PlanInput in{ctx, dir.path().string(), std::nullopt, 5000, false, "engineWithoutRelay"};
  test_support::LogCapture cap;
  auto plan = build_launch_plan(in);
  ASSERT_TRUE(plan) << plan.error();
  auto lines = cap.matching("codex.git_dir_unresolved");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[vuvudazid] WARN codex.git_dir_unresolved agent=a1");
}

// A Codex agent is started on the model this PC's Codex lists for its
// family (a stand-in codex on PATH answers the list); a family the list
// lacks, or an agent on a host, keeps the family word.
TEST(LaunchWiring, CodexIsStartedOnTheSlugOfThisPcsModelList) {
  test_support::TempDir dir("codex-slug");
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "codex") << "#!/bin/bash\n"
                                  "if [ \"$1\" = --version ]; then echo 'codex-cli 0.0.7-launch-wiring'; exit 0; fi\n"
                                  "read l1; read l2; read l3\necho '{\"id\":1,\"result\":{}}'\n"
                                  "echo '{\"id\":2,\"result\":{\"data\":[{\"model\":\"gpt-5.2-sol\"}]}}'\nread rest\n";
  std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  struct PathBack {
    std::string path;
    ~PathBack() { ::setenv("PATH", path.c_str(), 1); }
  } path_back{old_path};
  struct Case {
    std::string model;
    bool host;
    std::string wire, line;
  };
  const Case cases[] = {
      {"sol", false, "gpt-5.2-sol", "[vuvudazid] INFO codex.model_resolved agent=a1 family=sol slug=gpt-5.2-sol"},
      {"luna", false, "luna", "[vuvudazid] INFO codex.model_unresolved agent=a1 family=luna"},
      {"sol", true, "sol", "[vuvudazid] INFO codex.model_unresolved agent=a1 family=sol"},
  };
  for (const auto& c : cases) {
    ChatAgentContext ctx;
    ctx.agent.id = "a1";
    ctx.agent.kind = vz::HarnessKind::codex;
    ctx.agent.model = c.model;
    if (c.host) ctx.agent.host_id = "h1";
    ctx.project_id = "p1";
    PlanInput in{ctx, dir.path().string(), std::nullopt, 5000, false, "engineWithoutRelay"};
    test_support::LogCapture cap;
    auto plan = build_launch_plan(in);
    ASSERT_TRUE(plan) << plan.error();
    const auto* w = std::get_if<protocol::CodexWireSpawn>(&plan->wire);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->model, c.wire) << c.model << " " << c.host;
    auto lines = cap.matching("codex.model_");
    ASSERT_EQ(lines.size(), 1u) << c.model << " " << c.host;
    EXPECT_EQ(lines[0], c.line);
  }
}

// The session to resume goes to the engine only for a harness that does not
// resume by its own arguments: Claude Code's plan says "--resume" itself.
TEST(LaunchWiring, TheSpawnCarriesTheResumeIdOnlyForAHarnessThatDoesNotResumeByItsArguments) {
  LaunchPlan plan;
  plan.argv = {"prog", "--resume", "s1"};
  plan.cwd = "/w";
  plan.resume_session_id = "s1";
  const std::pair<vz::HarnessKind, std::optional<std::string>> cases[] = {
      {vz::HarnessKind::claude, std::nullopt}, {vz::HarnessKind::codex, "s1"}, {vz::HarnessKind::muse, "s1"}};
  for (const auto& [kind, want] : cases) {
    auto spawn = chat_spawn_request(plan, harness::descriptor_for(kind));
    EXPECT_EQ(spawn.resume_session_id, want) << static_cast<int>(kind);
    EXPECT_EQ(spawn.argv, plan.argv);
    EXPECT_EQ(spawn.cwd, "/w");
  }
}

}  // namespace
}  // namespace quorrin::agents::chat
