/*
 * Runs agent_defaults_set and its two reading commands through a real Dispatcher, backed by a test
 * app whose document is saved to disk first. The harness catalogue is replaced by a fixed one, so
 * the accepted values are known here. Each test sends several patches in a row to one document,
 * and a later step depends on what the earlier ones stored. Results are checked in three places:
 * the answer, the settings read back from disk and the captured log lines.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "plugin/kernel/app_state.h"
#include "plugin/projects/project_commands.h"
#include "plugin/vuvudazid/save.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/command_run/command_runs.h"

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
using platform::shell::Invocation;
using platform::shell::IpcAnswer;
using platform::shell::Responder;

// The catalogue's lists as the descriptors give them.
std::optional<HarnessFacts> facts(vz::HarnessKind k) {
  // The tests lean on the differences between these lists: "ultra" is an effort of codex alone,
  // and "sol" is a model of codex alone. A kind without an entry gives nullopt.
  switch (k) {
    case vz::HarnessKind::claude:
      return HarnessFacts{"claude", {"fable", "opus", "sonnet"}, "opus", {"low", "medium", "high", "xhigh", "max"}, "auto", true};
    case vz::HarnessKind::codex:
      return HarnessFacts{"codex", {"sol", "luna", "astra", "terra"}, "sol",
                          {"low", "medium", "high", "xhigh", "max", "ultra"}, "auto", false};
    case vz::HarnessKind::muse:
      return HarnessFacts{"muse", {"muse-spark-1.3", "muse-wonder-1.0"}, "muse-spark-1.3",
                          {"minimal", "low", "medium", "high", "xhigh", "max"}, "auto", false};
    default: return std::nullopt;
  }
}

struct Defaults : testing::Test {
  vz::testing::TestApp app;
  AppState state;
  CommandRuns runs;
  // The hooks return addresses of fixture members and are not called during construction, so state
  // may still be filled in by SetUp.
  Dispatcher d{Dispatcher::Hooks{[this] { return &state; }, [this] { return &runs; }, nullptr, nullptr}};
  vz::testing::LogCapture logs;

  void SetUp() override {
    state.vuvudazid = app.state;
    state.notifier = app.notifier;
    state.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                          app.dir.path() / "home");
    ProjectServices svc;
    svc.harness_facts = &facts;
    project_commands_install(d, std::move(svc));
    ASSERT_TRUE(vz::vuvudazid_save(app.location(), vz::testing::doc_with("p1")));
  }
  // Returns whether the command succeeded and its parsed body. The answer is read as soon as
  // invoke returns, so the command has to respond before that. A refusal's body is JSON too, a
  // plain string such as "harnessInvalidValue".
  std::pair<bool, bj::value> call(std::string name, bj::object body) {
    auto answer = std::make_shared<std::optional<IpcAnswer>>();
    Invocation inv;
    inv.cmd = name;
    inv.args = std::move(body);
    inv.responder = Responder([answer](IpcAnswer a) { *answer = std::move(a); });
    EXPECT_TRUE(d.invoke(name, inv));
    return {(*answer)->ok, bj::parse((*answer)->body)};
  }
  // Fills in effort "default" when a case leaves it out, so that cases name just the values they
  // are about.
  std::pair<bool, bj::value> set(bj::object defaults) {
    if (!defaults.contains("effort")) defaults["effort"] = "default";
    return call("agent_defaults_set", {{"defaults", std::move(defaults)}});
  }
  bj::value stored() { return bj::parse(app.read(app.document())).at("settings"); }
};

TEST_F(Defaults, ChangedValuesAreCheckedAgainstTheCatalogueAndUnchangedOnesPass) {
  struct Case {
    std::string name;
    bj::object defaults;
    bool ok;
  } cases[] = {
      {"claude model for codex", {{"model", "sol"}}, false},
      {"codex with its model", {{"model", "sol"}, {"harness", "codex"}}, true},
      {"unchanged unknown model", {{"model", "sol"}, {"harness", "codex"}}, true},
      {"effort default anywhere", {{"model", "sol"}, {"harness", "codex"}, {"effort", "default"}}, true},
      {"muse effort ultra", {{"model", "sol"}, {"harness", "codex"}, {"museEffort", "ultra"}}, false},
      {"ultra under any key", {{"model", "sol"}, {"harness", "codex"}, {"defaultEfforts", bj::object{{"opus", "ultra"}}}}, true},
      {"unknown harness key", {{"model", "sol"}, {"harness", "codex"}, {"defaultModels", bj::object{{"other", "x"}}}}, false},
      {"model of another harness", {{"model", "sol"}, {"harness", "codex"}, {"defaultModels", bj::object{{"codex", "opus"}}}}, false},
      {"unknown harness", {{"model", "sol"}, {"harness", "nope"}}, false},
  };
  // The order of the cases matters. The second one stores codex with sol, and the third sends the
  // same pair again as an unchanged value.
  for (const auto& c : cases) {
    auto [ok, v] = set(c.defaults);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << v;
    if (!ok) {
      EXPECT_EQ(v, "harnessInvalidValue") << c.name;
    }
  }
  // This is the line of the first case: no harness was sent, so the stored claude is reported, and
  // effort=default comes from set().
  EXPECT_TRUE(vz::testing::any_line(
      logs.take(), "[vuvudazid] WARN agent_defaults_set.refused harness=claude model=sol effort=default reason=harnessInvalidValue"));
  // Three refused cases ran after the one that stored this entry, so a refusal leaves the stored
  // settings as they were.
  EXPECT_EQ(stored().at("defaultEfforts"), (bj::object{{"opus", "ultra"}}));
}

TEST_F(Defaults, TheMergeKeepsItsRulesAndExtrasAndTheSwitchIsPushedOnlyWhenItChanges) {
  // The top-level model is opus, but defaultModels names sonnet for claude, and that entry wins.
  // The effort then follows sonnet's entry, giving "high" over the "default" added by set(). In
  // the same way museEffort becomes "low" through muse-spark-1.3.
  ASSERT_TRUE(set({{"model", "opus"},
                   {"defaultModels", bj::object{{"claude", "sonnet"}}},
                   {"defaultEfforts", bj::object{{"sonnet", "high"}, {"muse-spark-1.3", "low"}}},
                   {"zz", 7},
                   {"_preserved", bj::object{{"x", 1}}}})
                  .first);
  auto s = stored();
  EXPECT_EQ(s.at("model"), "sonnet");
  EXPECT_EQ(s.at("effort"), "high");
  EXPECT_EQ(s.at("museEffort"), "low");
  EXPECT_EQ(s.at("zz"), 7);
  EXPECT_FALSE(s.as_object().contains("_preserved"));
  // Entries left out stay; the extra sits between effort and uiMode.
  ASSERT_TRUE(set({{"model", "sonnet"}, {"effort", "high"}}).first);
  auto [gok, got] = call("agent_defaults_get", {});
  ASSERT_TRUE(gok);
  EXPECT_EQ(got.at("defaultModels"), (bj::object{{"claude", "sonnet"}}));
  // The keys are collected in sequence because comparing two JSON objects ignores their order.
  std::vector<std::string> keys;
  for (auto& kv : got.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys[2], "zz");
  EXPECT_EQ(keys[3], "uiMode");
  (void)logs.take();

  // A null switch counts as no change and pushes nothing. Setting true pushes once, and sending
  // true again stays silent.
  ASSERT_TRUE(set({{"model", "sonnet"}, {"effort", "high"}, {"autoResumeAtUsageLimit", nullptr}}).first);
  EXPECT_FALSE(vz::testing::any_line(logs.take(), "auto_resume_set"));
  ASSERT_TRUE(set({{"model", "sonnet"}, {"effort", "high"}, {"autoResumeAtUsageLimit", true}}).first);
  EXPECT_TRUE(vz::testing::any_line(logs.take(), "[vuvudazid] INFO auto_resume_set enabled=Some(true) live_agents=0"));
  ASSERT_TRUE(set({{"model", "sonnet"}, {"effort", "high"}, {"autoResumeAtUsageLimit", true}}).first);
  EXPECT_FALSE(vz::testing::any_line(logs.take(), "auto_resume_set"));

  EXPECT_EQ(call("effort_defaults_get", {}).second, (bj::object{{"models", bj::object{}}}));
  // Goes through call() directly, since set() would add the missing effort and hide the refusal.
  auto [bok, bad] = call("agent_defaults_set", {{"defaults", bj::object{{"model", "opus"}}}});
  EXPECT_FALSE(bok);
  EXPECT_NE(bad.as_string().find("defaults"), std::string::npos) << bad;
}

}  // namespace
}  // namespace quorrin::agents
