// The engine commands through the plugin's dispatcher: the status and update
// status reads, and the runtime probe against a port where nothing answers.
#include "plugin/core/engine_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "plugin/core/plugin.h"
#include "plugin/engine_link/status.h"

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
  std::pair<bool, std::string> call(std::string name) {
    std::optional<IpcAnswer> answer;
    Invocation inv;
    inv.cmd = "plugin:agents|" + name;
    inv.args = bj::object{};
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
  // No port yet and the link connecting: the engine is starting, and what
  // only its answer tells is left out.
  r.state->engine->status.set(engine_link::EngineStatus::of("connecting"));
  EXPECT_EQ(r.call("gui_engine_status"), (std::pair{true, std::string(R"({"state":"starting","keeper":"unsupported"})")}));
  // A port where nothing listens, the link unavailable: down.
  r.state->engine->port.set(uint16_t{1});
  r.state->engine->status.set(engine_link::EngineStatus::of("unavailable", "connectFailed"));
  EXPECT_EQ(r.call("gui_engine_status"), (std::pair{true, std::string(R"({"state":"down","keeper":"unsupported"})")}));
  // Commands this build cannot carry out still say so.
  EXPECT_EQ(r.call("gui_engine_keeper_stop"), (std::pair{false, std::string(R"("notAvailable")")}));
}

}  // namespace
}  // namespace quorrin::agents
