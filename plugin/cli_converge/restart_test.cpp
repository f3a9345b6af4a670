#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "plugin/cli_converge/restart.h"

namespace quorrin::cli_converge {
namespace {

using namespace std::chrono_literals;

// A device whose agents' children the test scripts pass by pass.
struct RestartFleet {
  std::optional<CliVersion> pending;
  std::vector<std::string> agents;
  // Each agent's harness: `harness`, unless `kinds` names another.
  std::string harness;
  std::map<std::string, std::string> kinds;
  // Per pass (the last one repeats): agent -> (busy, version).
  std::vector<std::map<std::string, RestartChild>> passes;
  std::vector<std::string> released, respawned;
  size_t pass = 0;
  std::function<void()> on_sleep;
  bool unreadable = false;

  RestartServices services() {
    RestartServices s;
    s.target = [this] { return pending; };
    s.finish = [this](const CliVersion& t, bool force) {
      if (!force && (!pending || !(*pending == t))) return false;
      pending.reset();
      return true;
    };
    s.served = [this] {
      std::vector<RestartAgent> out;
      for (const auto& a : agents) out.push_back({"p1", a, kinds.contains(a) ? kinds.at(a) : harness});
      return out;
    };
    s.children = [this](const RestartAgent&) -> std::optional<std::map<std::string, RestartChild>> {
      if (unreadable) return std::nullopt;
      auto m = passes[std::min(pass, passes.size() - 1)];
      ++pass;
      return m;
    };
    s.blocking = [](const RestartAgent&) -> std::optional<std::string> { return std::nullopt; };
    s.release = [this](const RestartAgent& a) {
      released.push_back(a.agent_id);
      return std::string("released");
    };
    s.respawn = [this](const RestartAgent& a, const std::string&) { respawned.push_back(a.agent_id); };
    s.sleep = [this](std::chrono::milliseconds) {
      if (on_sleep) on_sleep();
    };
    return s;
  }
};

CliVersion restart_v(const char* t) { return *cli_version_parse(t); }
RestartChild restart_idle(const char* ver) { return {false, std::string(ver)}; }
RestartChild restart_busy(const char* ver) { return {true, std::string(ver)}; }

TEST(CliRestart, IdleAgentsGoOnceBusyOnesAreWaitedForAndAnIneffectiveRestartIsSaidOnce) {
  test_support::LogCapture logs;
  RestartFleet d;
  d.pending = restart_v("0.50.0");
  d.harness = "codex";
  d.agents = {"a", "b", "c", "d", "e"};
  // e is a Claude Code agent of the device: its child's version is its
  // own CLI's, older than Codex's target by number, and never restarted.
  d.kinds["e"] = "claude";
  // a stays on the old CLI after its restart; b is busy for two passes; c
  // reports no version; d is already current.
  d.passes = {{{"a", restart_idle("0.44.0")}, {"b", restart_busy("0.44.0")}, {"c", {false, std::nullopt}}, {"d", restart_idle("0.50.0")}, {"e", restart_idle("0.2.1")}},
              {{"a", restart_idle("0.44.0")}, {"b", restart_busy("0.44.0")}, {"d", restart_idle("0.50.0")}, {"e", restart_busy("0.2.1")}},
              {{"a", restart_idle("0.44.0")}, {"b", restart_idle("0.44.0")}, {"d", restart_idle("0.50.0")}, {"e", restart_idle("0.2.1")}},
              {{"a", restart_idle("0.44.0")}, {"b", restart_idle("0.50.0")}, {"d", restart_idle("0.50.0")}, {"e", restart_idle("0.2.1")}}};
  RestartTimings t{1h, 1ms};
  cli_restart_worker("codex", "h1", d.services(), t);
  EXPECT_EQ(d.released, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.respawned, d.released);
  EXPECT_FALSE(d.pending);
  EXPECT_EQ(logs.matching("[vuvudazid] WARN cli_converge.restart_ineffective harness=codex device=h1 agent=a "
                          "running=0.44.0 target=0.50.0")
                .size(),
            1u);
  EXPECT_EQ(logs.matching("cli_converge.restart_deferred harness=codex device=h1 busy=1 restarted=1").size(), 2u);
  EXPECT_EQ(logs.matching("cli_converge.restart harness=codex device=h1 agent=b from=0.44.0 to=0.50.0 release=released")
                .size(),
            1u);
  EXPECT_EQ(logs.matching("[vuvudazid] INFO cli_converge.restart_done harness=codex device=h1 version=0.50.0 restarted=2")
                .size(),
            1u);
}

TEST(CliRestart, ADeadlineEndsTheWaitAndANewerTargetRestartsAgain) {
  test_support::LogCapture logs;
  RestartFleet busy_dev;
  busy_dev.harness = "claude";
  busy_dev.pending = restart_v("2.1.5");
  busy_dev.agents = {"a", "b"};
  busy_dev.passes = {{{"a", restart_busy("2.1.4")}, {"b", restart_busy("2.1.5-beta")}}};
  cli_restart_worker("claude", "local", busy_dev.services(), RestartTimings{0ms, 1ms});
  EXPECT_TRUE(busy_dev.released.empty());
  EXPECT_FALSE(busy_dev.pending);
  EXPECT_EQ(logs.matching("[vuvudazid] WARN claude_cli.restart_gave_up device=local busy=2 restarted=0").size(), 1u);
  EXPECT_EQ(logs.matching("DEBUG claude_cli.restart_wait device=local agent=b reason=daemon").size(), 1u);

  // A pre-release of the target's numbers is behind it; the target's own
  // pre-release is not behind the release.
  RestartFleet d;
  d.harness = "claude";
  d.pending = restart_v("2.1.5");
  d.agents = {"a", "b"};
  d.passes = {{{"a", restart_idle("2.1.5-beta")}, {"b", restart_busy("2.1.4")}}, {{"a", restart_idle("2.1.5")}, {"b", restart_idle("3.0.0")}}};
  // While the worker waits, a newer target comes: a is restarted again.
  d.on_sleep = [&] { d.pending = restart_v("2.2.0"); };
  d.passes.push_back({{"a", restart_idle("2.1.5")}, {"b", restart_idle("3.0.0")}});
  cli_restart_worker("claude", "local", d.services(), RestartTimings{1h, 1ms});
  EXPECT_EQ(d.released, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(logs.matching("claude_cli.restart device=local agent=a from=2.1.5 to=2.2.0 release=released").size(), 1u);

  RestartFleet gone;  // no entry: the worker ends at once, silently
  size_t before = logs.lines().size();
  cli_restart_worker("muse", "h1", gone.services(), RestartTimings{1h, 1ms});
  EXPECT_EQ(logs.lines().size(), before);
  RestartFleet unreadable;
  unreadable.harness = "muse";
  unreadable.pending = restart_v("1.0.0");
  unreadable.agents = {"a"};
  unreadable.unreadable = true;
  cli_restart_worker("muse", "h1", unreadable.services(), RestartTimings{0ms, 1ms});
  EXPECT_EQ(logs.matching("[vuvudazid] WARN cli_converge.restart_wait harness=muse device=h1 agents=1 "
                          "reason=ready_unreadable")
                .size(),
            1u);
}

}  // namespace
}  // namespace quorrin::cli_converge
