// The text the harness's pane shell runs: every environment value and
// argument arrives unchanged, whatever it holds, and the session it kills
// afterwards is named exactly.
#include "plugin/core/terminal_commands.h"

#include <gtest/gtest.h>

#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"

namespace quorrin::agents {
namespace {

// Two real shells run the built text: the first checks the arguments and what is left after the
// command, the second checks the environment from inside it. Comparing output rather than the
// quoted text leaves the quoting style free to change.
TEST(TerminalCommands, TheHarnessCommandTextKeepsEveryWord) {
  // Each entry breaks under a different mistake: splitting on spaces, ending a quote early,
  // expanding a variable or backquotes, ending the command at ";" or a newline, reading a tmux
  // format, or dropping an empty word.
  const std::vector<std::string> hostile = {"plain", "two words", "it's", "say \"hi\"", "$HOME", "`id`", "a;b", "x\ny",
                                            "#{pane_id}", "back\\slash", ""};
  // printf repeats its format for each argument, so the brackets show where every word begins and
  // ends: "two words" prints as "[two words]", split it would print as "[two][words]", and the
  // empty word still prints "[]".
  std::vector<std::string> argv{"printf", "[%s]"};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  auto env = tmux_session_env("a'1", "p;1", 5100, true);
  env.emplace_back("ODD", "v $x 'q' \"d\"\nl");
  // tmux puts its socket under TMUX_TMPDIR, so the kill-session at the end of the text can't reach
  // a server the developer is running.
  test_support::TempDir tmux_dir{"quorrin-cmdtext"};
  std::string text = attach_command_text(env, argv, "quorrin-p-a");
  // The "=" makes tmux match the whole name. Without it a target also matches as a prefix, and
  // "quorrin-p-a" could end a session called "quorrin-p-ab".
  EXPECT_TRUE(text.ends_with(" ; tmux -L quorrin kill-session -t '=quorrin-p-a'")) << text;
  auto r = test_support::run_program({"/bin/bash", "-c", text + "; printf '|%s|%s|%s' \"$QUORRIN_AGENT_ID\" \"$ODD\" \"$QUORRIN_PORT_BASE\""},
                                     {{"TMUX_TMPDIR", tmux_dir.path().string()}});
  std::string want;
  for (const auto& h : hostile) want += "[" + h + "]";
  // The environment pairs are the harness's own: the shell after it does not see them.
  EXPECT_EQ(r.out, want + "|||") << r.out;
  auto seen = test_support::run_program(
      {"/bin/bash", "-c", attach_command_text(env, {"sh", "-c", "printf '%s|%s|%s|%s' \"$QUORRIN_AGENT_ID\" \"$QUORRIN_PROJECT_ID\" \"$ODD\" \"$COLORFGBG\""}, "quorrin-p-a")},
      {{"TMUX_TMPDIR", tmux_dir.path().string()}});
  EXPECT_EQ(seen.out, "a'1|p;1|v $x 'q' \"d\"\nl|15;0");
  EXPECT_EQ(argv_value_after({"claude", "--model", "sonnet", "--effort"}, "--model"), "sonnet");
  EXPECT_EQ(argv_value_after({"claude", "--model", "sonnet", "--effort"}, "--effort"), "-");
  EXPECT_EQ(spawn_session_error_text("spawn tmux session: No such file or directory"),
            "tmux is not installed (install it via your package manager)");
  EXPECT_EQ(spawn_session_error_text("build three-pane tmux layout: boom"), "build three-pane tmux layout: boom");
}

}  // namespace
}  // namespace quorrin::agents

#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents {
namespace {

namespace vz = vuvudazid;

TEST(SessionHost, PortBasesSiblingsAndTheStoredSlotRule) {
  // A base is 5000 + 100 * slot, held at 65535: slot 605 gives 65500, slot 606 would give 65600
  // and is held. The largest slot checks that the product doesn't wrap round to a low port.
  for (auto [slot, base] : std::vector<std::pair<uint32_t, uint16_t>>{
           {0, 5000}, {1, 5100}, {600, 65000}, {605, 65500}, {606, 65535}, {700, 65535}, {4294967295u, 65535}})
    EXPECT_EQ(port_base_for_slot(slot), base) << slot;

  vz::testing::TestApp app;
  AppState st;
  st.vuvudazid = app.state;
  auto agent = [](std::string id, int64_t created, bool preserved, bool clone) {
    vz::Agent a;
    a.id = std::move(id);
    a.created_at = created;
    a.preserved = preserved;
    if (clone) a.clone_path = "/clones/" + a.id;
    return a;
  };
  vz::Vuvudazid doc;
  doc.projects.resize(2);
  doc.projects[0].id = "p0";
  doc.projects[1].id = "p1";
  doc.projects[1].name = "Second";
  doc.projects[1].path = "/src/second";
  doc.projects[1].baseline_globs = {".env*", "*.local"};
  // The siblings expected below are the agents with a clone, unpreserved ones first and newest
  // first: D (9), C (5), then the preserved B although it is the newest. E has no clone and is
  // left out.
  doc.projects[1].agents = {agent("A", 1, false, false), agent("B", 10, true, true), agent("C", 5, false, true),
                            agent("D", 9, false, true), agent("E", 20, false, false)};
  // This refers to the local document, not the app's. A change made through it counts only once
  // the document is copied into the app's under the lock, as each round below does.
  auto& a = doc.projects[1].agents[0];
  a.port_slot = 3;
  a.host_id = "gone";
  {
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc = doc;
  }
  EXPECT_EQ(agent_resolve_session_host(st, "A").error(), "host not found for remote agent");
  EXPECT_EQ(agent_resolve_pane_host(st, "quorrin-p1-A").error(), "host not found for remote agent");
  EXPECT_EQ(agent_resolve_session_host(st, "nobody").error(), "agent not found");
  // A session name that fits no agent falls back to this PC, while an unknown agent id is an
  // error.
  EXPECT_EQ(agent_resolve_pane_host(st, "quorrin-p9-nobody").value(), transport::transport_this_pc_wsl());
  a.host_id.reset();
  struct Case {
    std::optional<std::string> preparation;
    bool target_locked;
    bool persisted;
  };
  // Only a pending preparation with an unlocked target counts as not launched before; no
  // preparation, a locked target or "ready" all count as launched.
  for (const Case& c : std::vector<Case>{{std::nullopt, false, true}, {"pending", false, false}, {"pending", true, true},
                                         {"ready", false, true}}) {
    a.preparation = c.preparation;
    a.target_locked = c.target_locked;
    {
      std::lock_guard lk(app.state->document.mutex);
      app.state->document.doc = doc;
    }
    auto h = agent_resolve_session_host(st, "A");
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->launched_before, c.persisted) << c.preparation.value_or("-") << c.target_locked;
    EXPECT_EQ(h->port_slot, 3u);
    EXPECT_EQ(h->project_id, "p1");
    EXPECT_EQ(h->project_name, "Second");
    EXPECT_EQ(h->session, "quorrin-p1-A");
    EXPECT_EQ(h->baseline_globs, (std::vector<std::string>{".env*", "*.local"}));
    EXPECT_EQ(h->sibling_clones, (std::vector<std::filesystem::path>{"/clones/D", "/clones/C", "/clones/B"}));
  }
}

}  // namespace
}  // namespace quorrin::agents
