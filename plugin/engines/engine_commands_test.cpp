// The engine commands through the plugin's dispatcher: the status and update
// status reads, and the runtime probe against a port where nothing answers.
#include "base/testing/scoped_path.h"
#include "plugin/engines/engine_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json.hpp>

#include "plugin/plugin.h"
#include "plugin/engine_link/status.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/command_run/command_runs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/cli_converge/device.h"
#include "plugin/engines/cli_sync.h"
#include "plugin/harness/descriptor.h"
#include <fstream>
#include <sys/stat.h>

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
using platform::shell::IpcAnswer;
using platform::shell::Invocation;
using platform::shell::Responder;

struct Rig {
  Plugin plugin{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  Rig() {
    plugin.manage(state);
    plugin.manage(std::make_shared<CommandRuns>());
  }
  std::pair<bool, std::string> call(std::string name, bj::object args = {}) {
    std::optional<IpcAnswer> answer;
    Invocation inv;
    inv.cmd = "plugin:agents|" + name;
    inv.args = std::move(args);
    inv.responder = Responder([&answer](IpcAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(plugin.invoke(inv));
    EXPECT_TRUE(answer) << name;
    return answer ? std::pair{answer->ok, answer->body} : std::pair{false, std::string()};
  }
};

TEST(EngineCommands, StatusAndUpdateStatusAreTheLinksValues) {
  Rig r;
  EXPECT_EQ(r.call("gui_tillerd_status"), (std::pair{true, std::string(R"({"kind":"idle"})")}));
  EXPECT_EQ(r.call("gui_tillerd_update"), (std::pair{true, std::string(R"({"kind":"unknown","reason":"connecting"})")}));
  r.state->engine->status.set(engine_link::EngineStatus::skew(3, 2));
  engine_link::EngineUpdateStatus waiting;
  waiting.kind = "waiting";
  waiting.blockers = {{"a1", "turn"}, {"a2", "shell"}};
  r.state->engine->update_status.set(waiting);
  EXPECT_EQ(r.call("gui_tillerd_status").second, R"({"kind":"versionSkew","daemonProtocol":3,"appProtocol":2})");
  EXPECT_EQ(r.call("gui_tillerd_update").second,
            bj::serialize(engine_link::engine_update_status_to_json(waiting)));
}

TEST(EngineCommands, RuntimeProbeWithoutAnAnsweringEngine) {
  Rig r;
  // PowerShell there: the release build's keeper is the scheduled task,
  // here the stand-in's.
  test_support::ScopedPath path({"powershell.exe"});
  // No port yet and the link connecting: the engine is starting, and what
  // only its answer tells is left out.
  r.state->engine->status.set(engine_link::EngineStatus::of("connecting"));
  EXPECT_EQ(r.call("gui_engine_status"), (std::pair{true, std::string(R"({"state":"starting","keeper":"task","keeperStandin":true})")}));
  // A port where nothing listens, the link unavailable: down.
  r.state->engine->port.set(uint16_t{1});
  r.state->engine->status.set(engine_link::EngineStatus::of("unavailable", "connectFailed"));
  EXPECT_EQ(r.call("gui_engine_status"), (std::pair{true, std::string(R"({"state":"down","keeper":"task","keeperStandin":true})")}));
}

TEST(EngineCommands, UpdateAndKeeperWithoutAConnectedEngine) {
  Rig r;
  // No link services at all, then a link that is not connected: the same word.
  EXPECT_EQ(r.call("gui_tillerd_update_now"), (std::pair{false, std::string(R"("notConnected")")}));
  engine_link::testing::RecordingServices svc;
  r.state->link_services = std::shared_ptr<engine_link::LinkServices>(&svc, [](auto*) {});
  EXPECT_EQ(r.call("gui_tillerd_update_now"), (std::pair{false, std::string(R"("notConnected")")}));
  auto keeper = r.call("gui_engine_keeper_stop");
  EXPECT_FALSE(keeper.first);
  EXPECT_TRUE(keeper.second.starts_with(R"("keeperRemoveFailed: )")) << keeper.second;
}

// A body the blocking pool never completed: the engine commands answer
// "failed"; the history commands name the join failure.
TEST(EngineCommands, ABodyThatNeverCompletedIsTheCommandsFailure) {
  Rig r;
  struct Case {
    const char* name;
    bj::object args;
    std::string answer;
  };
  const Case cases[] = {
      {"gui_tillerd_update_now", {}, R"("failed")"},
      {"gui_engine_status", {}, R"("failed")"},
      {"gui_engine_keeper_stop", {}, R"("failed")"},
      {"history_query", {{"query", "x"}}, R"("history_query task failed to join: task cancelled")"},
      {"history_reopen", {{"sessionId", "s"}, {"projectId", "p"}},
       R"("history_reopen task failed to join: task cancelled")"},
  };
  for (const auto& c : cases) {
    ::setenv("QUORRIN_TEST_TASK_JOIN_FAIL", c.name, 1);
    EXPECT_EQ(r.call(c.name, c.args), (std::pair{false, c.answer})) << c.name;
  }
  ::unsetenv("QUORRIN_TEST_TASK_JOIN_FAIL");
}

// A host of the document without an engine link is not asked, nor listed.
TEST(EngineCommands, HistoryWithoutAConnectedEngineListsThisPcOffline) {
  Rig r;
  {
    std::lock_guard lk(r.state->vuvudazid->document.mutex);
    vuvudazid::Host h;
    h.id = "h1";
    r.state->vuvudazid->document.doc.hosts.push_back(h);
  }
  EXPECT_EQ(r.call("history_query", {{"query", "x"}}).second,
            R"({"rows":[],"hosts":[{"hostId":null,"state":"offline","indexedFiles":0,"totalFiles":0}]})");
  for (auto bad : {bj::value(-1), bj::value(1.5), bj::value(uint64_t{4294967296})}) {
    auto a = r.call("history_query", {{"query", "x"}, {"limit", bad}});
    EXPECT_FALSE(a.first);
    EXPECT_NE(a.second.find("limit"), std::string::npos) << a.second;
  }
  // The project is looked for before the host.
  EXPECT_EQ(r.call("history_reopen", {{"sessionId", "s"}, {"projectId", "p"}, {"hostId", "h1"}}).second,
            R"("historyProjectRemoved")");
  EXPECT_EQ(r.call("history_reopen", {{"sessionId", "s"}, {"projectId", "p"}}).second, R"("historyProjectRemoved")");
}

// Without the app's distribution This PC is not set up for the CLI sync:
// its row reads not installed, whatever CLI the app's own PATH holds.
TEST(CliSyncLocalSide, WithoutADistributionThisPcReadsNotInstalled) {
  test_support::TempDir bin{"qr-cli-path"};
  std::ofstream(bin / "codex") << "#!/bin/sh\necho \"codex-cli 0.50.0\"\n";
  ::chmod((bin / "codex").c_str(), 0755);
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old).c_str(), 1);
  AppState st;
  test_support::LogCapture logs;
  const auto side = cli_sync_local_side(st);
  const auto read = cli_converge::cli_read_version(harness::descriptor_for(vuvudazid::HarnessKind::codex).install_spec(),
                                                   side, cli_converge::CliDevice{std::nullopt, "", "This PC", std::nullopt},
                                                   cli_converge::CliTimings{});
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(side.wsl) << "this test runs with no distribution";
  EXPECT_EQ(cli_converge::cli_presence_text(read), "notInstalled");
  EXPECT_TRUE(logs.has("INFO claude_cli.local_side side=notSetUp"));
}

}  // namespace
}  // namespace quorrin::agents
