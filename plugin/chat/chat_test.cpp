#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/plugin.h"
#include "plugin/chat/attachments.h"
#include "plugin/chat/chat_commands.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/chat/side_commands.h"
#include "plugin/chat/mode_switch.h"
#include "plugin/agent_place/send_outcome.h"
#include "plugin/chat/set_model.h"
#include "plugin/chat/claude_settings.h"
#include "plugin/chat/event_handlers.h"
#include "plugin/agent_place/port_slot_guard.h"
#include "plugin/chat/owner_handover.h"
#include "plugin/chat/harness_change.h"
#include "plugin/chat/owner_ops.h"
#include "plugin/chat/session_release.h"
#include "plugin/chat/spawn_timeline.h"
#include "plugin/chat/update_continue.h"
#include "plugin/chat/change_record.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/harness/descriptor.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/engine_link/launch.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/chat/set_model.h"
#include "plugin/chat/settle.h"
#include "plugin/chat/take_thread.h"
#include "plugin/chat/engine_ops.h"
#include "plugin/chat/muse_config.h"
#include "base/fs/fs.h"
#include <sys/file.h>
#include <fcntl.h>
#include "plugin/engine_link/conn_io.h"
#include "base/net/ws_frame.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/chat/chat_state.h"
#include "plugin/vuvudazid/find.h"
#include "plugin/command_run/command_runs.h"
#include "base/testing/log_capture.h"
#include "plugin/vuvudazid/record_ops.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace quorrin::agents::chat {
namespace {

namespace bj = boost::json;
using platform::shell::Invocation;
using platform::shell::IpcAnswer;
using platform::shell::Responder;

vz::Agent agent_of(std::string id, vz::HarnessKind kind, vz::UiMode mode, bool bare, std::optional<std::string> host) {
  vz::Agent a;
  a.id = std::move(id);
  a.kind = kind;
  a.ui_mode = mode;
  a.bare = bare;
  a.host_id = std::move(host);
  return a;
}

struct ChatFixture : testing::Test {
  AppState st;
  CommandRuns runs;
  test_support::TempDir dir{"gui-test"};
  std::vector<std::function<void()>> async_q, blocking_q;
  Dispatcher d{Dispatcher::Hooks{[this] { return &st; }, [this] { return &runs; },
                                 [this](std::function<void()> f) { async_q.push_back(std::move(f)); },
                                 [this](std::function<void()> f) { blocking_q.push_back(std::move(f)); }}};

  void SetUp() override {
    chat_timings().engine_ready = std::chrono::milliseconds(20);
    chat_timings().poll = std::chrono::milliseconds(5);
    vz::Project p;
    p.id = "p1";
    p.path = dir.path() / "missing-project";
    p.agents = {agent_of("robot", vz::HarnessKind::unknown, vz::UiMode::gui, true, "h1"),
                agent_of("codex-term", vz::HarnessKind::codex, vz::UiMode::terminal, false, std::nullopt),
                agent_of("bare-remote", vz::HarnessKind::claude, vz::UiMode::gui, true, "h1"),
                agent_of("remote", vz::HarnessKind::claude, vz::UiMode::gui, false, "h1"),
                agent_of("claude-term", vz::HarnessKind::claude, vz::UiMode::terminal, true, std::nullopt),
                agent_of("in-clone", vz::HarnessKind::claude, vz::UiMode::gui, false, std::nullopt)};
    p.agents[4].port_slot = 3;  // goes on to its engine without a slot to store
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(std::move(p));
  }

  // The bare "claude-term" without a slot, its project folder there and the
  // document stored in the test's folders: its spawn goes on to store a slot.
  void slotless_bare_spawn_ready() {
    st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "missing-project");
    std::lock_guard lk(st.vuvudazid->document.mutex);
    for (auto& a : st.vuvudazid->document.doc.projects[0].agents)
      if (a.id == "claude-term") a.port_slot.reset();
  }

  // Runs the queued tasks in turn; the answer as (ok, body).
  std::pair<bool, std::string> call(std::string name, bj::object args) {
    auto answer = std::make_shared<std::optional<IpcAnswer>>();
    Invocation inv;
    inv.cmd = "plugin:agents|" + name;
    inv.args = std::move(args);
    inv.responder = Responder([answer](IpcAnswer a) { *answer = std::move(a); });
    EXPECT_TRUE(d.invoke(name, inv));
    while (!async_q.empty() || !blocking_q.empty()) {
      auto& q = async_q.empty() ? blocking_q : async_q;
      auto f = std::move(q.front());
      q.erase(q.begin());
      f();
    }
    if (!answer->has_value()) return {false, "<no answer>"};
    return {(*answer)->ok, (*answer)->body};
  }
  static std::string q(std::string_view s) { return bj::serialize(bj::value(bj::string_view(s.data(), s.size()))); }
};

// A harness change waits for what holds the agent: a send in progress (the
// lifecycle lock shared and the session lock), or work on its session alone.
TEST_F(ChatFixture, AHarnessChangeStartsOnlyOnceASendOrSessionWorkLetsGo) {
  struct Ops : ChatOwnerOps {
    std::atomic<bool> begun{false};
    void harness_change_begin() override { begun = true; }
    std::expected<bool, std::string> owner_claim(std::string_view) override { return false; }
    bool owner_release(std::string_view) override { return true; }
    engine_link::ReleaseOutcome session_release_wait(std::string_view) override {
      return engine_link::ReleaseOutcome::NotRunning;
    }
    std::expected<ThisPcHarnessHome, std::string> harness_home() override { return std::unexpected(std::string("none")); }
    void log_line(std::string_view) override {}
  };
  for (bool whole_send : {true, false}) {
    Ops ops;
    auto life = st.get<PlaceState>().lifecycle_locks.get("remote");
    std::shared_lock sending(*life, std::defer_lock);
    if (whole_send) sending.lock();
    std::unique_lock sess(*st.get<PlaceState>().session_locks.get("remote"));
    std::atomic<bool> returned{false};
    std::thread change([&] {
      (void)chat_set_harness_execute(st, ops, "remote", "codex", std::nullopt);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ops.begun) << whole_send;
    EXPECT_FALSE(returned) << whole_send;
    sess.unlock();
    if (whole_send) sending.unlock();
    change.join();
    EXPECT_TRUE(ops.begun) << whole_send;
  }
}

TEST_F(ChatFixture, WaitingBodiesRunOnTheBlockingPoolAndAThrowIsAJoinFailure) {
  test_support::LogCapture logs;
  bool ran = false;
  d.declare(
      *std::ranges::find(command_table(), std::string_view("gui_spawn"), &CommandSpec::name),
      [&](const Call&) -> CommandResult {
        ran = true;
        throw std::runtime_error("boom");
      },
      Dispatcher::Body::Blocking);
  auto answer = std::make_shared<std::optional<IpcAnswer>>();
  Invocation inv;
  inv.args = bj::object{{"projectId", "p1"}, {"agentId", "a"}};
  inv.responder = Responder([answer](IpcAnswer a) { *answer = std::move(a); });
  ASSERT_TRUE(d.invoke("gui_spawn", inv));
  // The async worker only hands the body on.
  ASSERT_EQ(async_q.size(), 1u);
  async_q.front()();
  async_q.clear();
  EXPECT_FALSE(answer->has_value());
  EXPECT_FALSE(ran);
  ASSERT_EQ(blocking_q.size(), 1u);
  blocking_q.front()();
  blocking_q.clear();
  ASSERT_TRUE(answer->has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ((*answer)->body, q("gui_spawn task failed to join: boom"));
  // The answer says it; the frame writes no line of its own.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();

  // A join failure injected by name, before the body runs; a workflow
  // cancel's is its text alone.
  chat_commands_install(d);
  struct Joined {
    const char* name;
    bj::object args;
    std::string text;
  };
  for (const auto& j : {Joined{"gui_hydrate", {{"projectId", "p1"}, {"agentId", "in-clone"}},
                               "gui_hydrate task failed to join: task cancelled"},
                        Joined{"gui_workflow_cancel", {{"agentId", "in-clone"}, {"runId", "r1"}}, "task cancelled"}}) {
    ::setenv("QUORRIN_TEST_TASK_JOIN_FAIL", j.name, 1);
    EXPECT_EQ(call(j.name, j.args), (std::pair<bool, std::string>{false, q(j.text)})) << j.name;
  }
  ::unsetenv("QUORRIN_TEST_TASK_JOIN_FAIL");
}

TEST_F(ChatFixture, SpawnRefusalsInTheirOrderLeaveNoGuardOrLockTaken) {
  chat_commands_install(d);
  // Where the owner leases live.
  st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  struct Case {
    std::string agent, error;
  };
  const Case cases[] = {
      {"robot", "unknownAgentKind"},            // before bare and host
      {"codex-term", "harnessTerminalUnsupported"},
      {"bare-remote", "bareIsLocalOnly"},       // before the host's readiness
      {"remote", "remoteHostNotReady"},
      {"claude-term", "projectFolderMissing"},  // a Claude Code terminal agent goes on
      {"in-clone", "projectFolderMissing"},
      {"nobody", "agent not found"},
  };
  test_support::LogCapture refusal_lines;
  for (const auto& c : cases) {
    EXPECT_EQ(call("gui_spawn", {{"projectId", "p1"}, {"agentId", c.agent}}), (std::pair<bool, std::string>{false, q(c.error)}))
        << c.agent;
    EXPECT_EQ(engine_link::launch_guard_count(*st.launch_guards, c.agent), 0u) << c.agent;
    EXPECT_TRUE(st.get<PlaceState>().session_locks.get(c.agent)->try_lock()) << c.agent;
    st.get<PlaceState>().session_locks.get(c.agent)->unlock();
    EXPECT_TRUE(st.get<PlaceState>().lifecycle_locks.get(c.agent)->try_lock()) << c.agent;
    st.get<PlaceState>().lifecycle_locks.get(c.agent)->unlock();
  }
  EXPECT_EQ(call("gui_spawn", {{"projectId", "p9"}, {"agentId", "robot"}}), (std::pair<bool, std::string>{false, q("project not found")}));
  // A working folder refused before the launch is planned is said by the
  // refusal alone; only a bare agent's folder checked after its plan logs.
  EXPECT_FALSE(refusal_lines.has("gui.spawn_refused agent_id=")) << refusal_lines.matching("gui.spawn_refused").size();

  // With the project folder there, an agent whose clone is not made yet.
  std::filesystem::create_directories(dir.path() / "missing-project");
  EXPECT_EQ(call("gui_spawn", {{"projectId", "p1"}, {"agentId", "in-clone"}}), (std::pair<bool, std::string>{false, q("cloneNotReady")}));
  // A bare one goes on to its engine, which this test does not run.
  EXPECT_EQ(call("gui_spawn", {{"projectId", "p1"}, {"agentId", "claude-term"}}),
            (std::pair<bool, std::string>{false, q("tillerd not connected")}));
  // A read-only document refuses before the agent is looked at, and its line
  // says why the document is read-only.
  test_support::LogCapture logs;
  st.vuvudazid->set_read_only_reason("engineUnreachable");
  EXPECT_EQ(call("gui_spawn", {{"projectId", "p1"}, {"agentId", "nobody"}}),
            (std::pair<bool, std::string>{false, q("vuvudazidReadOnly")}));
  EXPECT_TRUE(logs.has("INFO gui.spawn_refused agent=nobody reason=vuvudazidReadOnly read_only=engineUnreachable"));
  st.vuvudazid->set_read_only_reason(std::nullopt);
}

// A spawn whose new slot cannot be stored gives back the ownership it
// claimed, so no other instance finds the agent held by one that runs nothing.
TEST_F(ChatFixture, ASlotThatCannotBeStoredGivesBackTheSpawnsClaim) {
  chat_commands_install(d);
  slotless_bare_spawn_ready();
  // Nothing can be written where the document lives.
  std::filesystem::create_directories(dir.path() / "config/apps");
  std::ofstream(dir.path() / "config/apps/agents") << "not a folder";
  test_support::LogCapture logs;
  auto r = call("gui_spawn", {{"projectId", "p1"}, {"agentId", "claude-term"}});
  EXPECT_FALSE(r.first) << r.second;
  EXPECT_EQ(logs.matching("WARN gui.spawn_refused agent=claude-term reason=slotReserve").size(), 1u) << r.second;
  EXPECT_FALSE(agent_owner_lease_held(st, "claude-term"));
}

// An agent of this PC working in a clone has its new slot stored, marked
// "pending", before its clone is prepared: the preparation that follows is
// the one that completes it.
TEST_F(ChatFixture, ANewSlotIsStoredPendingBeforeTheClonesPreparation) {
  chat_commands_install(d);
  slotless_bare_spawn_ready();
  const auto project = dir.path() / "missing-project";
  ASSERT_EQ(std::system(("cd '" + project.string() +
                         "' && git init -q && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m i")
                            .c_str()),
            0);
  {
    // Its clone is to be made in the test's own folder.
    std::lock_guard lk(st.vuvudazid->document.mutex);
    for (auto& a : st.vuvudazid->document.doc.projects[0].agents)
      if (a.id == "in-clone") a.clone_path = dir.path() / "clones" / "in-clone";
  }
  test_support::LogCapture logs;
  EXPECT_EQ(call("gui_spawn", {{"projectId", "p1"}, {"agentId", "in-clone"}}),
            (std::pair<bool, std::string>{false, q("tillerd not connected")}));
  auto lines = logs.lines();
  auto at = [&](std::string_view needle) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }) -
           lines.begin();
  };
  const auto reserved = at("INFO gui.slot_reserved agent=in-clone slot=0 prepare=true");
  const auto prepared = at("INFO clone_prepared agent=in-clone first_launch=true");
  ASSERT_LT(reserved, static_cast<long>(lines.size())) << testing::PrintToString(lines);
  ASSERT_LT(prepared, static_cast<long>(lines.size())) << testing::PrintToString(lines);
  EXPECT_LT(reserved, prepared);
}

// A look at an agent without a slot (its branch, its commands) reserves and
// stores nothing: a sibling is still proposed the lowest slot, and the next
// launch stores that one.
TEST_F(ChatFixture, AReadOnlyLookReservesNoSlotAndTheNextLaunchStoresTheLowest) {
  chat_commands_install(d);
  side_reads_install(d);
  slotless_bare_spawn_ready();
  for (const char* look : {"gui_branch", "gui_local_commands"})
    (void)call(look, {{"projectId", "p1"}, {"agentId", "in-clone"}});
  EXPECT_TRUE(st.get<PlaceState>().port_slots.lock()->empty());
  auto sibling = chat_agent_context_load(st, "p1", "codex-term");
  ASSERT_TRUE(sibling) << sibling.error();
  EXPECT_EQ(sibling->port_slot, 0u);
  EXPECT_TRUE(sibling->slot_missing);
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    for (const auto& a : st.vuvudazid->document.doc.projects[0].agents) EXPECT_FALSE(a.port_slot) << a.id;
  }
  // The spawn stores slot 0 (and gives it back: the engine is not there).
  test_support::LogCapture logs;
  EXPECT_EQ(call("gui_spawn", {{"projectId", "p1"}, {"agentId", "claude-term"}}),
            (std::pair<bool, std::string>{false, q("tillerd not connected")}));
  EXPECT_EQ(logs.matching("INFO gui.slot_reserved agent=claude-term slot=0 prepare=false").size(), 1u);
}

// A launch that did not go out gives back only its own reservation: one the
// agent got since for another project, with the same slot, stays.
TEST_F(ChatFixture, ASlotReleaseLeavesANewerReservationOfAnotherProject) {
  auto table = [&] { return *st.get<PlaceState>().port_slots.lock(); };
  st.get<PlaceState>().port_slots.lock()->insert_or_assign("claude-term", PortSlotReservation{"p2", 7});
  { auto g = port_slot_release_guard_new(st, "p1", "claude-term", 7); }
  ASSERT_TRUE(table().contains("claude-term"));
  EXPECT_EQ(table().at("claude-term").project_id, "p2");
  port_slot_reservation_release(st, "p2", "claude-term", 8);
  EXPECT_TRUE(table().contains("claude-term"));
  port_slot_reservation_release(st, "p2", "claude-term", 7);
  EXPECT_FALSE(table().contains("claude-term"));
  // The agent's reservation is its slot wherever it was made, while no
  // agent here stores that slot; one that is taken here is replaced.
  st.get<PlaceState>().port_slots.lock()->insert_or_assign("n1", PortSlotReservation{"p2", 5});
  vz::Project p;
  p.id = "p1";
  vz::Agent a;
  a.id = "n1";
  p.agents.push_back(a);
  EXPECT_EQ(agent_port_slot_assign(st, p, p.agents[0]), 5u);
  EXPECT_EQ(table().at("n1").project_id, "p2");
  vz::Agent b;
  b.id = "s5";
  b.port_slot = 5;
  p.agents.push_back(b);
  EXPECT_EQ(agent_port_slot_assign(st, p, p.agents[0]), 0u);
  EXPECT_EQ(table().at("n1").project_id, "p1");
}

// A document that cannot be found (this state has no folders) is answered
// before the agent is claimed or its session released.
TEST_F(ChatFixture, AHarnessChangeWithNowhereToStoreItTouchesNothing) {
  struct Ops : ChatOwnerOps {
    int claims = 0, releases = 0;
    void harness_change_begin() override {}
    std::expected<bool, std::string> owner_claim(std::string_view) override { return ++claims, false; }
    bool owner_release(std::string_view) override { return true; }
    engine_link::ReleaseOutcome session_release_wait(std::string_view) override {
      ++releases;
      return engine_link::ReleaseOutcome::Released;
    }
    std::expected<ThisPcHarnessHome, std::string> harness_home() override { return std::unexpected(std::string("none")); }
    void log_line(std::string_view) override {}
  } ops;
  auto r = chat_set_harness_execute(st, ops, "remote", "codex", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "resolve vuvudazid path");
  EXPECT_EQ(ops.claims, 0);
  EXPECT_EQ(ops.releases, 0);
}

// A chat agent of a harness that runs only on the chat surface is not
// moved to a terminal: refused before its child is touched, its record as
// it was.
TEST_F(ChatFixture, OnlyAClaudeCodeConversationContinuesInATerminal) {
  chat_commands_install(d);
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    auto& agents = st.vuvudazid->document.doc.projects[0].agents;
    agents.push_back(agent_of("codex-chat", vz::HarnessKind::codex, vz::UiMode::gui, false, std::nullopt));
    agents.push_back(agent_of("muse-chat", vz::HarnessKind::muse, vz::UiMode::gui, false, std::nullopt));
  }
  for (const char* id : {"codex-chat", "muse-chat"}) {
    test_support::LogCapture logs;
    EXPECT_EQ(call("gui_switch_to_terminal", {{"projectId", "p1"}, {"agentId", id}}),
              (std::pair<bool, std::string>{false, q("harnessTerminalUnsupported")}));
    EXPECT_EQ(logs.matching(std::string("WARN gui.switch_refused agent=") + id + " reason=harnessTerminalUnsupported").size(), 1u);
    std::lock_guard lk(st.vuvudazid->document.mutex);
    EXPECT_EQ(vuvudazid::agent_find(st.vuvudazid->document.doc, id)->ui_mode, vz::UiMode::gui) << id;
  }
}

// A harness change judges the kind and the model before it looks for the
// agent.
TEST_F(ChatFixture, AHarnessChangeJudgesTheKindBeforeItFindsTheAgent) {
  chat_commands_install(d);
  struct Case {
    std::string agent, kind;
    std::optional<std::string> model;
    std::string error;
  };
  const Case cases[] = {
      {"nobody", "gemini", std::nullopt, "harnessInvalidValue"},
      {"nobody", "codex", std::string("no-such-model"), "harnessInvalidValue"},
      {"nobody", "codex", std::nullopt, "agent not found"},
      {"claude-term", "gemini", std::nullopt, "harnessInvalidValue"},
      {"claude-term", "codex", std::string("no-such-model"), "harnessInvalidValue"},
  };
  for (const auto& c : cases) {
    bj::object args{{"agentId", c.agent}, {"kind", c.kind}};
    if (c.model) args["model"] = *c.model;
    EXPECT_EQ(call("gui_set_harness", args), (std::pair<bool, std::string>{false, q(c.error)})) << c.agent << " " << c.kind;
  }
}

TEST_F(ChatFixture, CommandsWithoutAnEngineSayItAndMessageIdsFollowTheClientIdRule) {
  chat_commands_install(d);
  const std::pair<bool, std::string> down{false, q("tillerd not connected")};
  {
    // The send waited for the link in vain, and says so; its delivery
    // finds the link down (the agent's run target is bound already).
    {
      std::lock_guard lk(st.vuvudazid->document.mutex);
      for (auto& a : st.vuvudazid->document.doc.projects[0].agents)
        if (a.id == "in-clone") a.target_locked = true;
    }
    test_support::LogCapture logs;
    EXPECT_EQ(call("gui_send", {{"agentId", "in-clone"}, {"content", "x"}, {"messageId", "m"}}), down);
    EXPECT_EQ(logs.matching("INFO gui.send_engine_wait agent=in-clone outcome=timeout dur_ms=").size(), 1u);
    // A bare agent's send does not wait: its delivery finds the link down.
    EXPECT_EQ(call("gui_send", {{"agentId", "claude-term"}, {"content", "x"}, {"messageId", "m"}}), down);
    EXPECT_TRUE(logs.matching("gui.send_engine_wait agent=claude-term").empty());
  }
  EXPECT_EQ(call("gui_interrupt", {{"agentId", "in-clone"}}), down);
  EXPECT_EQ(call("gui_control_response", {{"agentId", "in-clone"}, {"payload", bj::object{}}}), down);
  EXPECT_TRUE(st.get<PlaceState>().pending_sends.lock()->empty());  // a failed send leaves nothing in flight
  // The host has no link yet: nothing is made for these.
  EXPECT_EQ(call("gui_interrupt", {{"agentId", "remote"}}), down);
  // An MCP operation is read whole before the link is asked for.
  EXPECT_EQ(call("gui_mcp", {{"agentId", "in-clone"}, {"requestId", "r1"}, {"op", {{"kind", "status"}}}}), down);
  EXPECT_EQ(call("gui_mcp", {{"agentId", "a"}, {"requestId", "r1"}, {"op", {{"kind", "toggle"}, {"serverName", "x"}}}}),
            (std::pair<bool, std::string>{false, q("invalid args `op` for command `gui_mcp`: missing field `enabled`")}));

  for (auto [id, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false}, {"a b", false},
           {"a.b", false}, {"A-z_09", true}})
    EXPECT_EQ(client_id_valid(id), ok) << id;
  // Slots: gaps first, a reservation kept for its agent and skipped by others.
  vz::Project p;
  p.id = "px";
  for (auto [id, slot] : std::initializer_list<std::pair<const char*, std::optional<uint32_t>>>{
           {"s0", 0}, {"s1", 1}, {"s3", 3}, {"n1", std::nullopt}, {"n2", std::nullopt}}) {
    vz::Agent a;
    a.id = id;
    a.port_slot = slot;
    p.agents.push_back(a);
  }
  EXPECT_EQ(agent_port_slot_assign(st, p, p.agents[3]), 2u);
  EXPECT_EQ(agent_port_slot_assign(st, p, p.agents[4]), 4u);
  EXPECT_EQ(agent_port_slot_assign(st, p, p.agents[3]), 2u);
  EXPECT_EQ(agent_port_slot_assign(st, p, p.agents[0]), 0u);
  p.agents[3].port_slot = 2;  // stored by its launch: its reservation goes
  EXPECT_EQ(agent_port_slot_assign(st, p, p.agents[4]), 4u);
  EXPECT_FALSE(st.get<PlaceState>().port_slots.lock()->contains("n1"));
  EXPECT_EQ(port_base_of(7), 5700);
  EXPECT_EQ(port_base_of(655), 65535);
}

// An agent an older engine of this PC still serves is left to it: the
// answer says so and nothing of the agent is claimed or stored. The older
// engine is one retiring after an update, or the other install's engine
// attached as a peer.
TEST_F(ChatFixture, ASpawnOfAnAgentARetiringEngineServesIsHeldByThePeer) {
  chat_commands_install(d);
  st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  for (bool as_peer : {false, true}) {
    SCOPED_TRACE(as_peer ? "the other install's engine" : "a retiring engine");
    auto older = el::engine_client_new();
    older->known_agents.with([](auto& s) { s.insert("claude-term"); });
    if (as_peer) {
      older->role.store(el::ClientRole::Peer);
      st.engine->retiring_clients.set({});
      st.engine->peer_clients.set({older});
    } else {
      st.engine->retiring_clients.set({older});
    }
    test_support::LogCapture logs;
    EXPECT_EQ(call("gui_spawn", {{"projectId", "p1"}, {"agentId", "claude-term"}}),
              (std::pair<bool, std::string>{true, R"({"cwd":"","resuming":false,"bare":false,"heldByPeer":true,"settling":false,"peerTitle":"Quorrin"})"}));
    EXPECT_TRUE(logs.has("INFO gui.spawn_held_by_peer agent=claude-term peer=Quorrin"));
    EXPECT_FALSE(agent_owner_lease_held(st, "claude-term"));
    EXPECT_EQ(engine_link::launch_guard_count(*st.launch_guards, "claude-term"), 0u);
  }
  st.engine->peer_clients.set({});
}

// A retiring engine still serving "in-clone": its connection's other end
// is the test's, which answers the take-over's question in each way.
TEST_F(ChatFixture, TakingOverFromARetiringEngineGivesEachOutcome) {
  using namespace std::chrono_literals;
  chat_timings().release_wait = 300ms;
  chat_timings().take_claim = 200ms;
  test_support::LogCapture logs;
  st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  auto retiring = el::engine_client_new();
  retiring->known_agents.with([](auto& s) { s.insert("in-clone"); });
  retiring->port.set(uint16_t{7719});
  st.engine->retiring_clients.set({retiring});

  // Not connected: the question cannot go out.
  auto r = chat_take_thread_execute(st, "in-clone");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, TakeOutcome::peerUnreachable);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto io = std::make_shared<el::EngineConnIo>();
  io->pump_idle = true;
  el::engine_link_attach_connection(*retiring, std::make_shared<el::EngineConnection>("retiring", io, sv[0]));
  struct Row {
    std::string answer;  // "", "busy", "released"
    TakeOutcome outcome;
    std::optional<std::string> reason;
    std::string line;
  } rows[] = {
      {"", TakeOutcome::timeout, std::nullopt, "outcome=timeout peer=7719 hadChild=false reason=-"},
      {"busy", TakeOutcome::peerBusy, "turnActive", "outcome=peerBusy peer=7719 hadChild=false reason=turnActive"},
      {"released", TakeOutcome::taken, std::nullopt, "outcome=taken peer=7719 hadChild=true reason=-"},
  };
  for (const auto& row : rows) {
    std::thread engine([&] {
      char buf[4096];
      ASSERT_GT(::read(sv[1], buf, sizeof buf), 0);  // the question was written
      if (row.answer.empty()) return;
      auto fill = [&](auto& table, auto v) {
        for (int i = 0; i < 200; ++i) {
          bool done = table.with([&](auto& t) {
            auto it = t.find("in-clone");
            if (it == t.end()) return false;
            it->second->set(v);
            return true;
          });
          if (done) return;
          std::this_thread::sleep_for(5ms);
        }
      };
      if (row.answer == "busy") fill(retiring->busy_waiters, std::string("turnActive"));
      else fill(retiring->release_waiters, true);
    });
    auto got = chat_take_thread_execute(st, "in-clone");
    engine.join();
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->outcome, row.outcome) << row.line;
    EXPECT_EQ(got->reason, row.reason);
    EXPECT_EQ(got->peer_title, "Quorrin");
    EXPECT_EQ(logs.matching("gui.take agent=in-clone " + row.line).size(), 1u) << row.line;
    // Nothing is left waiting for a later answer.
    EXPECT_EQ(retiring->busy_waiters.with([](auto& t) { return t.size(); }), 0u);
    EXPECT_EQ(retiring->release_waiters.with([](auto& t) { return t.size(); }), 0u);
  }
  // Released, but the lease is still held elsewhere when the claims end:
  // taken all the same (the engine let go; the connect after it meets the lease).
  {
    retiring->known_agents.with([](auto& s) { s.insert("claude-term"); });
    const auto lock = dir.path() / "data/runtime/owners/claude-term.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(fd, "Quorrin Elsewhere", 17), 17);
    std::thread engine([&] {
      char buf[4096];
      ASSERT_GT(::read(sv[1], buf, sizeof buf), 0);
      for (int i = 0; i < 200; ++i) {
        bool done = retiring->release_waiters.with([&](auto& t) {
          auto it = t.find("claude-term");
          if (it == t.end()) return false;
          it->second->set(true);
          return true;
        });
        if (done) return;
        std::this_thread::sleep_for(5ms);
      }
    });
    auto got = chat_take_thread_execute(st, "claude-term");
    engine.join();
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->outcome, TakeOutcome::taken);
    EXPECT_EQ(logs.matching("gui.take agent=claude-term outcome=taken peer=").size(), 1u);
    EXPECT_TRUE(logs.matching("gui.take_refused").empty());
    ::close(fd);
  }
  ::close(sv[1]);

  // An agent on a host whose engine is not linked; one nobody has.
  EXPECT_EQ(chat_take_thread_execute(st, "remote").error(), Failure("tillerd not connected"));
  EXPECT_EQ(chat_take_thread_execute(st, "nobody").error(), Failure("agent not found"));
  chat_timings().release_wait = std::chrono::milliseconds(15000);
  chat_timings().take_claim = std::chrono::milliseconds(2000);
}

// Rere Doru's settings: this build's side refuses every local agent; on the
// native side (named by the caller) the key list, the merge into a real
// file, its lock and its schema.
TEST_F(ChatFixture, MuseSettingsAreWrittenOnlyOnTheNativeSideAndOnlyListedKeys) {
  test_support::LogCapture logs;
  const auto cfg = dir.path() / "cfg";
  ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  const auto file = cfg / "muse/settings.json";
  auto native = [] { return LocalSide::native; };
  auto set = [&](bj::object changes, std::function<LocalSide()> side) {
    auto r = muse_config_set_execute(st, "p1", "in-clone", changes, side);
    return r ? std::string() : r.error().chain();
  };
  EXPECT_EQ(set({{"model", "x"}}, [] { return LocalSide::thisPc; }), "thisPcOnly");
  EXPECT_EQ(set({{"model", "x"}}, [] { return LocalSide::notSetUp; }), "thisPcOnly");
  EXPECT_EQ(logs.matching("claude_cli.local_side side=thisPc").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(muse_config_set_execute(st, "p1", "remote", {{"model", "x"}}, native).error(), Failure("museSettingsRemote"));

  // A file Rere Doru wrote: its own members stay, in their places; new ones
  // follow in key order.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"schema_version":1,"theme":"dark","tools":{"web_search":{"mode":"auto"},"web_fetch":{"enabled":true}}})";
  EXPECT_EQ(set({{"tui.verbose_output", true}, {"model", "sol"}, {"tools.web_fetch.enabled", nullptr}}, native), "");
  EXPECT_EQ(fs::read_file(file).value_or(""),
            "{\n  \"schema_version\": 1,\n  \"theme\": \"dark\",\n  \"tools\": {\n    \"web_search\": {\n      \"mode\": \"auto\"\n"
            "    },\n    \"web_fetch\": {}\n  },\n  \"model\": \"sol\",\n  \"tui\": {\n    \"verbose_output\": true\n  }\n}\n");
  EXPECT_EQ(logs.matching("muse_config.write keys=model,tools.web_fetch.enabled,tui.verbose_output created=false").size(), 1u);
  // A removal keeps the members after it in their order.
  {
    auto other = cfg / "muse-order";
    std::filesystem::create_directories(other);
    std::ofstream(other / "settings.json") << R"({"schema_version":1,"provider":"p","model":"a","theme":"t","x":1})";
    ASSERT_TRUE(muse_config_write(other, bj::object{{"provider", nullptr}}));
    EXPECT_EQ(bj::serialize(bj::parse(fs::read_file(other / "settings.json").value_or(""))),
              R"({"schema_version":1,"model":"a","theme":"t","x":1})");
  }
  const std::string before = fs::read_file(file).value_or("");
  // Anything outside the list, or a value that is not a scalar, writes nothing.
  EXPECT_EQ(set({{"model", "luna"}, {"permissions.default_profile", ":unrestricted"}}, native), "harnessInvalidValue");
  EXPECT_EQ(set({{"tui.editor_mode", bj::array{1}}}, native), "harnessInvalidValue");
  EXPECT_EQ(set({{"Model", "luna"}}, native), "harnessInvalidValue");
  bj::object many;
  for (int i = 0; i < 501; ++i) many["k" + std::to_string(i)] = 1;
  EXPECT_EQ(set(many, native), "harnessInvalidValue");
  EXPECT_EQ(fs::read_file(file).value_or(""), before);

  // Another writer holds the lock: busy after the wait, the file as it was.
  int fd = ::open((file.parent_path() / ".settings.json.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(muse_config_write(file.parent_path(), {{"model", "luna"}}, std::chrono::milliseconds(200)).error(),
            Failure("museSettingsBusy"));
  ::close(fd);
  EXPECT_EQ(fs::read_file(file).value_or(""), before);
  EXPECT_EQ(logs.matching("WARN muse_config.write_refused file=settings.json reason=museSettingsBusy").size(), 1u);
  // Nothing to change: no folder, lock or file is made.
  EXPECT_TRUE(muse_config_write(cfg / "never", {}));
  EXPECT_FALSE(std::filesystem::exists(cfg / "never"));
  // A newer schema, a level that is not an object, a file that is no JSON.
  struct Case {
    std::string text, key, error;
  } cases[] = {{R"({"schema_version":2})", "model", "museSettingsSchema"},
               {R"({"schema_version":1.0})", "model", "museSettingsSchema"},
               {R"({"tui":"flat"})", "tui.verbose_output", "museSettingsCorrupt"},
               {"[1]", "model", "museSettingsCorrupt"},
               {"{", "model", "museSettingsCorrupt"}};
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(set({{c.key, true}}, native), c.error) << c.text;
    EXPECT_EQ(fs::read_file(file).value_or(""), c.text);
  }
  // Every refusal said once on the log.
  EXPECT_EQ(logs.matching("WARN muse_config.write_refused file=settings.json reason=museSettingsSchema").size(), 2u);
  EXPECT_EQ(logs.matching("WARN muse_config.write_refused file=settings.json reason=museSettingsCorrupt").size(), 3u);
  // None there yet: made with its schema first.
  std::filesystem::remove(file);
  EXPECT_EQ(set({{"provider", "meta"}}, native), "");
  EXPECT_EQ(fs::read_file(file).value_or(""), "{\n  \"schema_version\": 1,\n  \"provider\": \"meta\"\n}\n");
  // Replaced whole like every harness file the app writes: this user's alone.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  EXPECT_EQ(set({{"provider", "sol"}}, native), "");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ::unsetenv("XDG_CONFIG_HOME");
}

// The refusals in their order, nothing sent before the cancel itself.
TEST(WorkflowCancel, RefusalsInOrderAndTheCancelsOwnAnswer) {
  struct Control : harness::MuseWorkflowControl {
    bool sup = true, has = true;
    std::optional<std::string> answer;
    mutable int sent = 0;
    bool supported() const override { return sup; }
    bool served(std::string_view) const override { return has; }
    std::optional<std::string> cancel(std::string_view, std::string) const override {
      ++sent;
      return answer;
    }
  };
  test_support::LogCapture logs;
  struct Row {
    vz::HarnessKind kind;
    bool sup, has;
    std::optional<std::string> answer;
    std::optional<Failure> want;
    int sent;
  } rows[] = {
      {vz::HarnessKind::codex, false, false, std::nullopt, Failure("notAMuseAgent"), 0},
      {vz::HarnessKind::claude, true, true, std::nullopt, Failure("notAMuseAgent"), 0},
      {vz::HarnessKind::muse, false, true, std::nullopt, Failure("museWorkflowUnsupported"), 0},
      {vz::HarnessKind::muse, true, false, std::nullopt, Failure("noChild"), 0},
      {vz::HarnessKind::muse, true, true, "workflowCancelTimeout", Failure("workflowCancelTimeout"), 1},
      {vz::HarnessKind::muse, true, true, std::nullopt, std::nullopt, 1},
  };
  for (const auto& r : rows) {
    Control c;
    c.sup = r.sup;
    c.has = r.has;
    c.answer = r.answer;
    EXPECT_EQ(chat_workflow_cancel_execute(r.kind, c, "m1", "run-7"), r.want);
    EXPECT_EQ(c.sent, r.sent);
  }
  EXPECT_EQ(logs.matching("INFO gui.workflow_cancel agent=m1 run=run-7 sent=false outcome=noChild").size(), 1u);
  EXPECT_EQ(logs.matching("WARN gui.workflow_cancel agent=m1 run=run-7 sent=true outcome=workflowCancelTimeout").size(), 1u);
  EXPECT_EQ(logs.matching("INFO gui.workflow_cancel agent=m1 run=run-7 sent=true").size(), 1u);
}

TEST(SendOutcome, ABatchEndsOnAnAcceptanceAndIsUndoneOnlyWhenItsLastMessageIsRefused) {
  AppState st;
  chat_pending_send_record(st, "a", "m1", std::nullopt, true);
  chat_pending_send_record(st, "a", "m2", "busy", false);
  {
    auto t = st.get<PlaceState>().pending_sends.lock();
    ASSERT_EQ(t->at("a").message_ids, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_FALSE(t->at("a").previous_word);  // the batch's first send's word
    EXPECT_TRUE(t->at("a").unbind_on_refusal);
  }
  chat_send_accepted(st, "a", "m9");  // not in flight: nothing changes
  EXPECT_EQ(st.get<PlaceState>().pending_sends.lock()->size(), 1u);
  chat_send_accepted(st, "a", "m2");
  EXPECT_TRUE(st.get<PlaceState>().pending_sends.lock()->empty());
  // 64 in flight: the 65th drops the record.
  for (int i = 0; i < 64; ++i) chat_pending_send_record(st, "b", "m" + std::to_string(i), std::nullopt, false);
  EXPECT_EQ(st.get<PlaceState>().pending_sends.lock()->at("b").message_ids.size(), 64u);
  chat_pending_send_record(st, "b", "m64", std::nullopt, false);
  EXPECT_FALSE(st.get<PlaceState>().pending_sends.lock()->contains("b"));
}

TEST(SendActivity, StampedAtMostOnceAnHour) {
  const int64_t now = 1'800'000'000;
  struct Case {
    std::optional<int64_t> stored;
    bool due;
  } cases[] = {{std::nullopt, true}, {now - 3599, false}, {now - 3600, true}, {now, false}, {now + 50, false}, {0, true}};
  for (const auto& c : cases) EXPECT_EQ(chat_activity_stamp_due(c.stored, now), c.due) << c.stored.value_or(-1);
}

TEST(SetModel, ClaudeCodeChangeKinds) {
  using K = ModelChangeKind;
  struct Case {
    std::string_view om, oe, nm, ne;
    K kind;
  };
  const Case cases[] = {
      {"opus", "high", "sonnet", "high", K::none},         // one level, another model
      {"opus", "default", "opus", "unknown-x", K::none},   // no levels, one family
      {"opus", "default", "sonnet", "default", K::relaunch},
      {"opus", "high", "opus", "low", K::live_effort},
      {"opus", "default", "sonnet", "high", K::relaunch},
      {"opus", "high", "opus", "default", K::relaunch},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_model_change_kind(c.om, c.oe, c.nm, c.ne), c.kind) << c.om << c.oe << c.nm << c.ne;
}

// Refusals of a Claude Code change in their order: nothing stored, and the
// agent is not taken as one whose model the user chose.
TEST_F(ChatFixture, AClaudeCodeModelChangeRefusedLeavesNoChoiceBehind) {
  struct Case {
    std::optional<std::string> model, effort;
    std::string error;
  };
  const Case cases[] = {{"unknown", std::nullopt, "unknownValue"},   {"opus", "unknown", "unknownValue"},
                        {"Opus", std::nullopt, "harnessInvalidValue"}, {"Fable", "high", "harnessInvalidValue"},
                        {"opus", "auto", "harnessInvalidValue"},     {std::nullopt, "ultra", "harnessInvalidValue"},
                        {"sonnet", "minimal", "harnessInvalidValue"}};
  for (const auto& c : cases) {
    auto r = chat_set_model_run(st, "p1", "in-clone", c.model, c.effort);
    ASSERT_FALSE(r) << c.model.value_or("-") << " " << c.effort.value_or("-");
    EXPECT_EQ(r.error(), Failure(c.error)) << c.model.value_or("-") << " " << c.effort.value_or("-");
  }
  EXPECT_FALSE(st.get<ChatState>().model_choices.lock()->contains("in-clone"));
  EXPECT_EQ(chat_set_model_run(st, "p1", "nobody", "opus", std::nullopt).error(), Failure("agent not found"));
  EXPECT_EQ(chat_set_model_run(st, "p9", "in-clone", "opus", std::nullopt).error(), Failure("project not found"));
  // An accepted one is a choice, whatever happens after it is stored.
  (void)chat_set_model_run(st, "p1", "in-clone", "sonnet", "default");
  EXPECT_TRUE(st.get<ChatState>().model_choices.lock()->contains("in-clone"));
}

// A child that runs on one of the link's per-host clients is served: the
// change goes to it, not only into the record.
TEST_F(ChatFixture, AModelChangeReachesAChildOnAPerHostClientOfTheLink) {
  st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    auto& agents = st.vuvudazid->document.doc.projects[0].agents;
    for (auto& a : agents)
      if (a.id == "in-clone") a.model = "opus", a.effort = "high";
    auto muse = agent_of("muse-1", vz::HarnessKind::muse, vz::UiMode::gui, true, std::nullopt);
    muse.model = "muse-spark-1.3";
    muse.effort = "high";
    agents.push_back(muse);
  }
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto io = std::make_shared<el::EngineConnIo>();
  io->pump_idle = true;
  auto hosted = el::engine_client_new();
  el::engine_link_attach_connection(*hosted, std::make_shared<el::EngineConnection>("host:h9", io, sv[0]));
  hosted->known_agents.with([](auto& s) { s.insert({"in-clone", "muse-1"}); });
  st.engine->peer_clients.set({hosted});
  struct Case {
    std::string agent, model, effort, sent, line;
  } cases[] = {
      {"in-clone", "sonnet", "high", R"("model":"sonnet")", "INFO gui.set_model agent=in-clone model=sonnet effort=high env_level= live=true"},
      {"muse-1", "muse-wonder-1.0", "high", R"("model":"muse-wonder-1.0")", "INFO gui.set_model agent=muse-1 harness=muse model=muse-wonder-1.0 effort=high live=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    test_support::LogCapture logs;
    auto r = chat_set_model_run(st, "p1", c.agent, c.model, c.effort);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->model, c.model);
    EXPECT_TRUE(logs.has(c.line)) << testing::PrintToString(logs.lines());
    // What reached the host's engine: the change, for this agent.
    net::WsFrameReader reader(net::WsRole::server, 1 << 20);
    char buf[65536];
    for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) reader.append({buf, size_t(n)});
    std::string got;
    for (;;) {
      auto step = reader.next();
      auto* m = std::get_if<net::WsMessage>(&step);
      if (!m) break;
      got += m->data + "\n";
    }
    EXPECT_NE(got.find(R"("type":"setModel")"), std::string::npos) << got;
    EXPECT_NE(got.find(c.sent), std::string::npos) << got;
    EXPECT_NE(got.find(c.agent), std::string::npos) << got;
  }
  st.engine->peer_clients.set({});
  el::engine_link_attach_connection(*hosted, nullptr);
  ::close(sv[1]);
}

// A relaunch of an agent without a child still spawns it: the change
// needs a harness started with it.
TEST_F(ChatFixture, AClaudeCodeRelaunchWithoutAChildSpawnsTheAgentAnyway) {
  st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    for (auto& a : st.vuvudazid->document.doc.projects[0].agents)
      if (a.id == "in-clone") a.model = "opus", a.effort = "high";
  }
  test_support::LogCapture logs;
  auto r = chat_set_model_run(st, "p1", "in-clone", std::nullopt, "default");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(logs.has("INFO gui.effort_relaunch agent=in-clone effort=default env_level=auto release=not-running"))
      << testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.has("gui.relaunch_respawn agent=in-clone reason=effort outcome=")) << testing::PrintToString(logs.lines());
}

// An agent whose host record is gone: its Claude Code settings can be
// neither read nor changed, and both say the host cannot be reached.
TEST_F(ChatFixture, ClaudeSettingsOfAnAgentWhoseHostIsGoneAreUnreachable) {
  const Failure unreachable("host is unreachable over SSH");
  auto read = chat_claude_config_read(st, "p1", "remote", {"tips"}, {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), unreachable);
  auto applied = chat_claude_config_apply_execute(st, "p1", "remote", {{"tips", "true"}});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), unreachable);
}

TEST(Uploads, HeadersStoredNamesAndReadablePaths) {
  const std::string h = "x-vuvudazid-filename";
  struct Header {
    std::string value;
    std::expected<std::string, std::string> decoded;
  };
  const Header headers[] = {
      {"C%3A%5Cshots%5C..a.png..", "C:\\shots\\..a.png.."},
      {"%C3%A9t%c3%a9", "\xc3\xa9t\xc3\xa9"},  // either case of hex digits
      {"a\tb", "a\tb"},
      {"caf\xc3\xa9", std::unexpected(h + " header is not ASCII")},
      {"a%zz", std::unexpected(h + " header is not valid percent-encoded UTF-8")},
      {"a%4", std::unexpected(h + " header is not valid percent-encoded UTF-8")},
      {"%ff", std::unexpected(h + " header is not valid percent-encoded UTF-8")},
  };
  for (const auto& c : headers) EXPECT_EQ(upload_header({{h, c.value}}, h), c.decoded) << c.value;
  EXPECT_EQ(upload_header({}, h), std::unexpected("missing " + h + " header"));

  for (auto [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"C:\\shots\\..a.png..", "a.png"}, {"...", "pasted"}, {"  ", "pasted"}, {"a\tb.png", "a_b.png"},
           {"dir/x\xc2\x85y", "x_y"}, {" . name . ", ". name ."}, {"\xc2\xa0shot.png\xe3\x80\x80", "shot.png"}})
    EXPECT_EQ(upload_stored_name(in), out) << in;

  const std::string_view root = "/w/clone";
  for (auto [path, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"/w/clone/.git/quorrin-pasted-images/a.png", true},
           {"/w/clone/.git/quorrin-pasted-images/../a.png", false},
           {"/w/clone/.git/quorrin-pasted-images/.a", false},
           {"/w/clone/.git/quorrin-pasted-images/", false},
           {"/w/clone/.git/quorrin-pasted-images/a/b", false},
           {"/w/clone/.git/quorrin-pasted-images/a\\b", false},
           {"/w/clone/.git/quorrin-pasted-images/a\nb", false},
           {"/w/clone/.git/quorrin-pasted-images/c:x", false},
           {"/w/clone/.git/quorrin-pasted-images/x:y.png", false},
           {"/w/clone/.git/quorrin-pasted-images/ab:c.png", true},
           {"/w/clone/.git/quorrin-pasted-images/caf\xc3\xa9 1.png", true},
           {"/w/clone/.git/quorrin-pasted-images/a\xc2\x85", false},
           {"/w/clone2/.git/quorrin-pasted-images/a.png", false},
           {"/w/clone//.git/quorrin-pasted-images/a.png", false}})
    EXPECT_EQ(attachment_path_readable(root, path), ok) << path;
  EXPECT_TRUE(attachment_path_readable("/w/clone/", "/w/clone/.git/quorrin-pasted-images/a.png"));
  EXPECT_TRUE(attachment_path_readable(root, "/w/clone/.git/quorrin-pasted-images/" + std::string(128, 'n')));
  EXPECT_FALSE(attachment_path_readable(root, "/w/clone/.git/quorrin-pasted-images/" + std::string(129, 'n')));
}

TEST(SendOutcome, TheLinksThreadNeverWaitsForTheAgentsLock) {
  using namespace std::chrono_literals;
  auto st = std::make_shared<AppState>();
  chat_pending_send_record(*st, "a", "m1", std::nullopt, false);
  auto op = agent_gui_op_lock_for(*st, "a");
  std::unique_lock held(*op);  // a slow send holds the agent's lock
  auto t0 = std::chrono::steady_clock::now();
  chat_send_outcome_follow(st, *st->engine, "a", "m1", true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(st->get<PlaceState>().pending_sends.lock()->contains("a"));  // settled only once the lock is free
  held.unlock();
  for (int i = 0; i < 200 && st->get<PlaceState>().pending_sends.lock()->contains("a"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(st->get<PlaceState>().pending_sends.lock()->contains("a"));
}

TEST(SendOutcome, AnAcceptanceIsSettledAtOnceWhenTheLockIsFree) {
  auto st = std::make_shared<AppState>();
  chat_pending_send_record(*st, "a", "m1", std::nullopt, false);
  chat_pending_send_record(*st, "b", "m2", std::nullopt, false);
  chat_send_outcome_follow(st, *st->engine, "a", "m1", true);
  EXPECT_FALSE(st->get<PlaceState>().pending_sends.lock()->contains("a"));
  chat_send_outcome_follow(st, *st->engine, "b", "other", true);  // not a message of b's entry
  EXPECT_TRUE(st->get<PlaceState>().pending_sends.lock()->contains("b"));
}

TEST(EngineEvents, ForwardSessionAndPeerIdleEmitOnceAndLogWhatFails) {
  auto events = std::make_shared<vz::testing::RecordingEvents>();
  EngineEventContext ctx{nullptr, events};
  test_support::LogCapture logs;
  protocol::server::Hydrated h;
  h.records.items = std::vector<std::string>{R"({"type":"user"})"};
  chat_event_forward(ctx, "a", h);
  chat_event_forward(ctx, "a", protocol::server::Spawned{});
  chat_event_session(ctx, "a", "s1");
  chat_event_peer_idle(ctx, "a");
  auto got = events->take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].rfind("gui:event:a {\"type\":\"hydrated\"", 0), 0u) << got[0];
  EXPECT_EQ(got[2], R"(gui:session {"agentId":"a","sessionId":"s1"})");
  EXPECT_EQ(got[3], R"(gui:peer-idle {"agentId":"a"})");

  // A name the page cannot take and a page that is gone: logged, not retried.
  chat_event_forward(ctx, "a b", protocol::server::Spawned{});
  events->fail_next(true);
  chat_event_session(ctx, "a", "s1");
  chat_event_peer_idle(ctx, "a");
  EXPECT_EQ(logs.matching("tillerd.emit_failed agent=a b err=invalid event name").size(), 1u);
  EXPECT_EQ(logs.matching("tillerd.session_emit_failed agent=a err=webview gone").size(), 1u);
  EXPECT_EQ(logs.matching("tillerd.peer_idle_emit_failed agent=a err=webview gone").size(), 1u);
}

// Every transcript window says how long its decode and its hand-over took,
// with its correlation id or "-", whether or not the page took it; no other
// message says so.
TEST(EngineEvents, AHydratedWindowLogsItsDecodeAndEmitTimes) {
  auto events = std::make_shared<vz::testing::RecordingEvents>();
  EngineEventContext ctx{nullptr, events, std::chrono::microseconds(12346)};
  test_support::LogCapture logs;
  protocol::server::Hydrated h;
  h.records.items = std::vector<std::string>{R"({"type":"user"})"};
  h.corr = "c-7";
  chat_event_forward(ctx, "a", h);
  h.corr.reset();
  events->fail_next(true);
  chat_event_forward(ctx, "a", h);
  events->fail_next(false);
  chat_event_forward(ctx, "a", protocol::server::Spawned{});
  auto lines = logs.matching("tillerd.hydrate_delivered");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("INFO tillerd.hydrate_delivered corr=c-7 decode_ms=12.35 emit_ms="), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("INFO tillerd.hydrate_delivered corr=- decode_ms=12.35 emit_ms="), std::string::npos) << lines[1];
  EXPECT_EQ(logs.matching("tillerd.emit_failed agent=a").size(), 1u);
  // Milliseconds to two decimals, in the shortest form; a clock gone back is 0.
  EXPECT_EQ(event_ms_text(std::chrono::milliseconds(5)), "5");
  EXPECT_EQ(event_ms_text(std::chrono::nanoseconds(12345600)), "12.35");
  EXPECT_EQ(event_ms_text(std::chrono::microseconds(1500)), "1.5");
  EXPECT_EQ(event_ms_text(-std::chrono::milliseconds(3)), "0");
}

TEST(PortSlotGuard, AnArmedGuardRunsItsReleaseOnceAndSaysWhatItDid) {
  struct Case {
    std::expected<bool, std::string> outcome;
    bool disarm;
    std::string line;
  };
  const Case cases[] = {
      {true, false, "[vuvudazid] INFO gui.slot_released agent=a slot=7 outcome=released"},
      {false, false, "[vuvudazid] INFO gui.slot_released agent=a slot=7 outcome=kept"},
      {std::unexpected(std::string("disk full")), false,
       "[vuvudazid] WARN gui.slot_released agent=a slot=7 outcome=failed err=disk full"},
      {true, true, ""},
  };
  for (const auto& c : cases) {
    int runs = 0;
    // The line goes through the process's log sink.
    test_support::LogCapture logs;
    {
      PortSlotReleaseGuard g("a", 7, [&]() -> std::expected<bool, std::string> {
        ++runs;
        return c.outcome;
      });
      PortSlotReleaseGuard moved(std::move(g));  // the moved-from guard says nothing
      if (c.disarm) moved.disarm();
    }
    std::string said;
    for (const auto& l : logs.lines()) said += l;
    EXPECT_EQ(said, c.line);
    EXPECT_EQ(runs, c.disarm ? 0 : 1);
  }
}

// On an engine several instances share, a spawn leaves an agent no engine
// serves yet to the engine: this instance's lock on the lease file goes and
// its entry stays. A lease some operation holds, an agent a retiring engine
// already serves, or an engine of this instance alone keep the lock. A
// failed send leaves no pending spawn behind.
TEST(OwnerHandOver, TheLeaseFileIsLeftToASharedEngineOnlyForAnAgentNobodyServes) {
  test_support::TempDir dir{"gui-handover"};
  auto st = std::make_shared<AppState>();
  st->folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  auto owners = agent_owners_dir(*st);
  ASSERT_TRUE(owners) << owners.error();
  struct Case {
    std::string agent;
    bool shared;
    uint32_t holds;
    bool served_by_retiring;
    bool freed;
  };
  const Case cases[] = {
      {"free", true, 0, false, true},
      {"alone", false, 0, false, false},
      {"held", true, 1, false, false},
      {"retiring", true, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    ASSERT_EQ(agent_owner_claim(*st, owners, c.agent).kind, ClaimOutcome::Kind::Held);
    st->get<PlaceState>().owner_leases.lock()->at(c.agent).holds = c.holds;
    auto link = engine_link::engine_client_new();
    link->shared_engine = c.shared;
    auto old = engine_link::engine_client_new();
    if (c.served_by_retiring) {
      old->known_agents.with([&](auto& k) { k.insert(c.agent); });
      link->retiring_clients.with([&](auto& v) { v.push_back(old); });
    }
    protocol::client::Spawn spawn;
    spawn.argv = {"claude"};
    EXPECT_EQ(agent_owner_hand_over(*st, link, c.agent, spawn, true), std::optional<Failure>(Failure("tillerd not connected")));
    EXPECT_FALSE(engine_link::engine_link_pending_launch(*link, c.agent));
    EXPECT_FALSE(engine_link::engine_link_pending_launch(*old, c.agent));
    EXPECT_TRUE(agent_owner_lease_held(*st, c.agent));
    int fd = ::open((*owners / (c.agent + ".lock")).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB) == 0, c.freed);
    ::close(fd);
    st->get<PlaceState>().owner_leases.lock()->at(c.agent).holds = 0;
  }
}

// A refusal on an engine other instances share never stops the child: the
// other instance may be the one driving it. The wait that a harness change
// asks for still releases.
TEST(SessionRelease, ASharedEngineIsSkippedWithItsLine) {
  using namespace std::chrono_literals;
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    test_support::LogCapture logs;
    auto link = engine_link::engine_client_new();
    link->shared_engine = shared;
    link->known_agents.with([](auto& k) { k.insert("a1"); });
    chat_session_release(*link, "a1", 20ms);
    EXPECT_EQ(logs.has("gui.release_on_refusal agent=a1 outcome=skipped reason=sharedEngine"), shared);
    EXPECT_EQ(logs.has("gui.release_on_close agent=a1"), !shared);
  }
}

TEST(OwnerOps, ClaimReleaseAndTheirRefusals) {
  test_support::TempDir dir{"gui-owner-ops"};
  auto st = std::make_shared<AppState>();
  st->folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  auto owners = agent_owners_dir(*st);
  ASSERT_TRUE(owners) << owners.error();
  AppOwnerOps ops(*st, nullptr);

  using Claim = std::expected<bool, std::string>;
  EXPECT_EQ(ops.owner_claim("mine"), Claim(false));
  EXPECT_EQ(ops.owner_claim("mine"), Claim(true));  // held before
  // Another instance holds "theirs" and wrote its name into the file.
  int fd = ::open((*owners / "theirs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::write(fd, "Other Box", 9), 9);
  EXPECT_EQ(ops.owner_claim("theirs"), Claim(std::unexpected("agentOwnedElsewhere:Other Box")));
  ::close(fd);

  // A lease an operation holds stays; a free one goes, said once.
  st->get<PlaceState>().owner_leases.lock()->at("mine").holds = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ops.owner_release("mine"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  st->get<PlaceState>().owner_leases.lock()->at("mine").holds = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ops.owner_release("mine"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[vuvudazid] INFO agent.owner released agent=mine reason=refused\n"),
            std::string::npos);
  EXPECT_FALSE(agent_owner_lease_held(*st, "mine"));

  EXPECT_EQ(ops.session_release_wait("mine"), engine_link::ReleaseOutcome::NotRunning);  // no link: nothing runs
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  // Beside the app (no distribution here): HOME's transcripts folder.
  auto at = ops.harness_home();
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->claude_projects(), std::filesystem::path(".claude") / "projects");
  ::setenv("HOME", home.c_str(), 1);
}

TEST(SpawnTimeline, TheLineNamesEachStepAndDashesWhatIsUnknown) {
  using namespace std::chrono_literals;
  Clock::time_point t0{};
  SpawnTimeline partial;
  partial.created_at = t0;
  partial.attach_begin_at = t0 + 30ms;
  EXPECT_EQ(spawn_timeline_log("a", partial, t0 + 100ms),
            "[vuvudazid] INFO spawn_timeline agent=a remote=false first_launch=false create_to_attach_ms=30 "
            "clone_wait_ms=- spawn_ms=- pty_first_output_ms=- total_ms=70 remote_io_ms=- transport=- plan=- plan_ms=-");
  SpawnTimeline full = partial;
  full.prepared_at = t0 + 40ms;
  full.session_up_at = t0 + 45ms;
  full.remote = full.first_launch = true;
  full.transport = "ssh";
  full.via = "relay";
  full.plan = "resume";
  full.plan_ms = 3;
  full.remote_io_ms = 12;
  EXPECT_EQ(spawn_timeline_log("a", full, t0 + 50ms),
            "[vuvudazid] INFO spawn_timeline agent=a remote=true first_launch=true create_to_attach_ms=30 "
            "clone_wait_ms=10 spawn_ms=5 pty_first_output_ms=5 total_ms=20 remote_io_ms=12 transport=ssh via=relay "
            "plan=resume plan_ms=3");
  EXPECT_NE(spawn_timeline_log("a", SpawnTimeline{}, t0).find(" total_ms=0 "), std::string::npos);
}

// The continue after an engine update waits for the swap: a status that
// never lands, or stays stalled, touches no agent; once landed, each entry
// is handled in turn and what it could not do is said.
TEST_F(ChatFixture, UpdateContinueWaitsForTheSwapAndSaysWhatEachAgentGot) {
  using namespace std::chrono_literals;
  auto sp = std::shared_ptr<AppState>(&st, [](AppState*) {});
  st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  auto events = std::make_shared<vz::testing::RecordingEvents>();
  st.events = events;
  const UpdateContinueTimings t{5ms, 300ms, 40ms};
  const ContinuePlan plan{{"gone", "continue", 0}, {"in-clone", "resume the runs", 2}};
  struct Case {
    const char* kind;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"stopping", {"tillerd.update_continue outcome=skipped reason=swapNotLanded agents=2 wait_ms="}},
      {"waiting", {"tillerd.update_continue outcome=skipped reason=swapNotLanded agents=2 wait_ms="}},
      {"current",
       {"tillerd.update_continue agent=gone outcome=skipped reason=closed",
        "tillerd.update_continue agent=in-clone outcome=failed reason=projectFolderMissing",
        "tillerd.update_continue outcome=done sent=0 of=2 wait_ms="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    st.engine->update_status.with([&](auto& u) { u.kind = c.kind; });
    test_support::LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    engine_update_continue(sp, plan, t);
    auto took = std::chrono::steady_clock::now() - t0;
    std::string all;
    for (const auto& l : logs.lines()) all += l + "\n";
    for (const auto& l : c.lines) EXPECT_TRUE(logs.has(l)) << l << "\n" << all;
    if (std::string_view(c.kind) == "waiting") {
      EXPECT_LT(took, 250ms);  // the stall ends the wait, not the overall bound
    }
    if (std::string_view(c.kind) == "stopping") {
      EXPECT_GE(took, 300ms);
    }
  }
  EXPECT_TRUE(events->take().empty());  // no turn went out
}

// What an update tells the agents it cuts off: one entry per busy agent of
// this PC's status (a shell alone is no lost work), a Rere Doru agent the
// workflow runs recorded on its link and the link's peers, checked; any
// other agent, or one whose runs all fail the check, "continue".
TEST_F(ChatFixture, UpdateContinuePlansNameTheRunsARereDoruAgentLost) {
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    auto& agents = st.vuvudazid->document.doc.projects[0].agents;
    for (const char* id : {"muse-2", "muse-1", "muse-bad"})
      agents.push_back(agent_of(id, vz::HarnessKind::muse, vz::UiMode::gui, true, std::nullopt));
  }
  auto peer = std::make_shared<el::EngineClient>();
  st.engine->peer_clients.set({peer});
  st.engine->workflows.with([](auto& m) {
    m["muse-2"] = {"run-b", "run-a"};
    m["muse-1"] = {"wf.1_x"};
    m["muse-bad"] = {std::string(201, 'r'), "has space", "a/b"};
    m["in-clone"] = {"run-c"};
  });
  peer->workflows.with([](auto& m) { m["muse-2"] = {"run-a"}; });
  auto status = [&](std::string kind, std::vector<el::UpdateBlocker> b) {
    st.engine->update_status.with([&](auto& u) {
      u.kind = std::move(kind);
      u.blockers = std::move(b);
    });
  };
  status("waiting", {{"muse-2", "workflow"}, {"in-clone", "turn"}, {"muse-2", "turn"}, {"codex-term", "shell"},
                     {"muse-1", "subagent"}, {"muse-bad", "workflow"}, {"gone", "turn"}});
  test_support::LogCapture logs;
  const ContinuePlan plan = continue_plans_build(st);
  std::vector<std::string> got;
  for (const auto& e : plan) got.push_back(e.agent_id + " " + std::to_string(e.runs) + " " + e.prompt);
  const std::string dash = "continue \u2014 the daemon update stopped your workflow ";
  EXPECT_EQ(got, (std::vector<std::string>{
                     "muse-2 2 " + dash +
                         "runs run-a, run-b. They are not running now. Resume each with muse.workflow and "
                         "resumeFromRunId \"run-a\", then \"run-b\" (same script, same args). Do not launch fresh "
                         "runs. If one had already finished, report its result instead.",
                     "in-clone 0 continue",
                     "muse-1 1 " + dash +
                         "run wf.1_x. It is not running now. Resume it with muse.workflow and resumeFromRunId "
                         "\"wf.1_x\" (same script, same args). Do not launch a fresh run. If it had already finished, "
                         "report its result instead.",
                     "muse-bad 0 continue", "gone 0 continue"}));
  EXPECT_TRUE(logs.has("WARN tillerd.update_continue_run_id_rejected agent=muse-bad dropped=3"));
  // Nothing is cut off unless the engine is waiting on its agents.
  for (const char* kind : {"stopping", "current", "unknown"}) {
    status(kind, {{"muse-2", "turn"}});
    EXPECT_TRUE(continue_plans_build(st).empty()) << kind;
  }
  status("manual", {{"codex-term", "shell"}});
  EXPECT_TRUE(continue_plans_build(st).empty());
}

// A harness or target change is stored with the new defaults and the old
// place forgotten; the last session joins a history that keeps 50.
TEST(ChangeRecord, HarnessAndTargetChangesStoreTheirEditsAndTheSessionHistory) {
  vz::testing::TestApp app;
  vz::VuvudazidContext ctx{&app.folders, app.state, app.notifier, nullptr};
  auto access = vz::vuvudazid_locate(ctx);
  ASSERT_TRUE(access);
  {
    auto edit = access->read_locked();
    ASSERT_TRUE(edit);
    edit->document() = vz::testing::doc_with("p1");
    vz::Agent a = agent_of("a", vz::HarnessKind::claude, vz::UiMode::gui, true, std::string("h1"));
    a.claude_session_id = "s-now";
    for (int i = 0; i < 50; ++i) a.session_history.push_back("s" + std::to_string(i));
    a.clone_path = "/c/a";
    a.port_slot = 4;
    edit->document().projects[0].agents.push_back(a);
    ASSERT_TRUE(vz::vuvudazid_commit(*edit));
  }
  const auto& codex = harness::descriptor_for(vz::HarnessKind::codex);
  auto moved = chat_harness_change_persist(*access, "p1", "a", vz::HarnessKind::codex, std::nullopt, {}, codex);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->kind, vz::HarnessKind::codex);
  EXPECT_EQ(moved->model, "sol");
  EXPECT_EQ(moved->effort, "high");
  EXPECT_EQ(moved->permission_mode, "autonomous");
  EXPECT_FALSE(moved->bare);
  EXPECT_FALSE(moved->claude_session_id);
  ASSERT_EQ(moved->session_history.size(), 50u);
  EXPECT_EQ(moved->session_history.front(), "s1");
  EXPECT_EQ(moved->session_history.back(), "s-now");
  EXPECT_NE(app.read(app.document()).find("\"codex\""), std::string::npos) << app.read(app.document());  // on disk

  auto placed = chat_target_change_persist(*access, "p1", "a", std::nullopt, false);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_FALSE(placed->host_id);
  EXPECT_FALSE(placed->clone_path);
  EXPECT_FALSE(placed->port_slot);
  EXPECT_EQ(placed->session_history.size(), 50u);  // no session: the history stays

  EXPECT_EQ(chat_target_change_persist(*access, "p9", "a", std::nullopt, false).error(), "project not found");
  EXPECT_EQ(chat_target_change_persist(*access, "p1", "b", std::nullopt, false).error(), "agent not found");

  vz::Agent x;
  x.claude_session_id = "s1";
  x.session_history = {"s1"};
  vz::chat_session_history_push(x, std::string("s2"));
  EXPECT_EQ(x.session_history, std::vector<std::string>{"s1"});  // never twice in a row
  EXPECT_EQ(x.claude_session_id, std::optional<std::string>("s2"));
}

// An exit the page follows: a retiring engine with a port that serves the
// agent makes the page follow the thread there, once; one without a port,
// or an agent the page does not follow, starts nothing.
TEST(EngineEvents, AThreadMovedToARetiringEngineIsFollowedOnce) {
  using namespace std::chrono_literals;
  thread_moved_timings() = {5, 10ms};
  auto events = std::make_shared<vz::testing::RecordingEvents>();
  EngineEventContext ctx{nullptr, events, {}};
  engine_link::testing::RecordingServices svc;
  auto link = engine_link::engine_client_new();
  auto old = engine_link::engine_client_new();
  old->known_agents.with([](auto& k) { k.insert("a"); });
  link->retiring_clients.with([&](auto& v) { v.push_back(old); });

  chat_event_thread_moved(ctx, svc, link, "a");  // not followed
  engine_link::engine_link_ui_follow(*link, "a", true);
  chat_event_thread_moved(ctx, svc, link, "a");  // the retiring engine has no port
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(events->take().empty());

  old->port.with([](auto& p) { p = uint16_t(1); });  // nothing answers there: the known agents stay
  test_support::LogCapture logs;
  chat_event_thread_moved(ctx, svc, link, "a");
  std::vector<std::string> got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    got = events->take();
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"(gui:event:a {"type":"error","code":"noChild","message":"thread moved to the peer install"})");
  EXPECT_TRUE(logs.has("tillerd.take_follow agent=a"));
  thread_moved_timings() = {};
}

// An engine that announced its features without Codex's wire refuses a
// Codex spawn before anything is sent, and the slot it reserved goes back.
TEST_F(ChatFixture, ACodexSpawnOnAnEngineWithoutItsWireIsRefusedAsTooOld) {
  chat_commands_install(d);
  st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "missing-project");
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    auto a = agent_of("codex-gui", vz::HarnessKind::codex, vz::UiMode::gui, false, std::nullopt);
    a.in_place = true;
    st.vuvudazid->document.doc.projects[0].agents.push_back(a);
    a.id = "codex-early";
    st.vuvudazid->document.doc.projects[0].agents.push_back(a);
  }
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto io = std::make_shared<el::EngineConnIo>();
  io->pump_idle = true;
  el::engine_link_attach_connection(*st.engine, std::make_shared<el::EngineConnection>("old", io, sv[0]));
  st.engine->status.with([](auto& s) { s.kind = "ready"; });
  st.engine->features.set({"setEffort", "mcp"});
  // Codex installed and signed in on this PC: the check before the spawn passes.
  std::filesystem::create_directories(dir.path() / "bin");
  std::filesystem::create_directories(dir.path() / "codex-home");
  std::ofstream(dir.path() / "bin/codex") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(dir.path() / "bin/codex", std::filesystem::perms::owner_all);
  std::ofstream(dir.path() / "codex-home/auth.json") << "{}";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* old_home = std::getenv("CODEX_HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("PATH", ((dir.path() / "bin").string() + ":" + old_path).c_str(), 1);
  ::setenv("CODEX_HOME", (dir.path() / "codex-home").c_str(), 1);
  ::testing::internal::CaptureStderr();
  // An engine not ready yet has announced nothing: that is not an engine
  // too old for Codex (the page would offer its update).
  st.engine->status.with([](auto& s) { s.kind = "connecting"; });
  auto early = call("gui_spawn", {{"projectId", "p1"}, {"agentId", "codex-early"}});
  EXPECT_NE(early.second, q("harnessDaemonTooOld"));
  st.engine->status.with([](auto& s) { s.kind = "ready"; });
  auto r = call("gui_spawn", {{"projectId", "p1"}, {"agentId", "codex-gui"}});
  ::setenv("PATH", old_path.c_str(), 1);
  if (old_home) ::setenv("CODEX_HOME", saved_home.c_str(), 1);
  else ::unsetenv("CODEX_HOME");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, (std::pair<bool, std::string>{false, q("harnessDaemonTooOld")})) << err;
  EXPECT_NE(err.find("gui.harness_daemon_too_old agent=codex-gui host=local harness=codex"), std::string::npos) << err;
  EXPECT_EQ(err.find("gui.harness_daemon_too_old agent=codex-early"), std::string::npos) << err;
  EXPECT_FALSE(el::engine_link_pending_launch(*st.engine, "codex-gui"));
  el::engine_link_attach_connection(*st.engine, nullptr);
  ::close(sv[1]);
}

TEST(Transcripts, TheNewestSessionOfTheWorkingFolder) {
  test_support::TempDir dir("gui-transcripts");
  auto cwd = dir.path() / "w_1";
  std::filesystem::create_directories(cwd);
  EXPECT_FALSE(chat_transcript_session_find(dir.path() / "projects", cwd));
  std::string name = cwd.string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  auto folder = dir.path() / "projects" / name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "old.jsonl") << "{}\n";
  std::ofstream(folder / "new.jsonl") << "{}\n";
  std::ofstream(folder / "notes.txt") << "x";
  auto t = std::filesystem::last_write_time(folder / "new.jsonl");
  std::filesystem::last_write_time(folder / "old.jsonl", t - std::chrono::hours(1));
  EXPECT_EQ(chat_transcript_session_find(dir.path() / "projects", cwd), std::optional<std::string>("new"));
}

TEST(AwaitSettled, NothingAtOnceWorkThatEndsAndWorkThatOutlastsTheBound) {
  using namespace std::chrono_literals;
  AppState st;
  test_support::LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(chat_await_settled_run(st, "a", 5s), SettleOutcome::nothing);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Nothing to wait for is not logged.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("gui.await_settled"), std::string::npos) << l;

  // Work that ends after about two seconds: settled, with the time waited.
  {
    auto slow = settle_begin(st, "b");
    std::thread ender([&] {
      std::this_thread::sleep_for(2s);
      settle_end(st, "b", slow);
    });
    EXPECT_EQ(chat_await_settled_run(st, "b", 10s), SettleOutcome::settled);
    ender.join();
    std::optional<long> waited;
    for (const auto& l : logs.lines())
      if (auto at = l.find("INFO gui.await_settled agent=b outcome=settled waited_ms="); at != std::string::npos)
        waited = std::atol(l.c_str() + at + std::string_view("INFO gui.await_settled agent=b outcome=settled waited_ms=").size());
    ASSERT_TRUE(waited);
    EXPECT_GE(*waited, 1900);
    EXPECT_LT(*waited, 4000);
  }

  // Two waiters of one piece of work both return when it ends; work
  // registered meanwhile does not disturb them.
  auto work = settle_begin(st, "a");
  std::vector<std::thread> waiters;
  std::atomic<int> settled{0};
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (chat_await_settled_run(st, "a", 10s) == SettleOutcome::settled) ++settled;
    });
  // Both waiters hold the work's signal (beside the registry and `work`)
  // before the later work takes its place: a loaded machine may start a
  // thread late.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       work.use_count() < 4 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  auto later = settle_begin(st, "a");
  settle_end(st, "a", work);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(settled.load(), 2);
  EXPECT_TRUE(settle_running(st, "a"));  // the later work is still there
  EXPECT_EQ(chat_await_settled_run(st, "a", 100ms), SettleOutcome::timed_out);
  bool timed_out_logged = false;
  for (const auto& l : logs.lines())
    timed_out_logged = timed_out_logged || l.find("INFO gui.await_settled agent=a outcome=timedOut waited_ms=1") != std::string::npos;
  EXPECT_TRUE(timed_out_logged);
  settle_end(st, "a", later);
  EXPECT_FALSE(settle_running(st, "a"));
}

TEST(Capabilities, WithoutAnEngineOnlyClaudeCodeIsReady) {
  AppState st;
  auto c = answer_value(chat_capabilities_build(st)).as_object();
  EXPECT_EQ(bj::serialize(c.at("harnesses").at(0)),
            R"({"kind":"claude","installed":true,"daemonReady":true,"workflowControl":false})");
  EXPECT_EQ(c.at("harnesses").at(1).at("kind"), "muse");
  EXPECT_EQ(c.at("harnesses").at(1).at("daemonReady"), false);
  EXPECT_EQ(c.at("harnesses").at(2).at("kind"), "codex");
  EXPECT_EQ(c.at("harnesses").at(2).at("daemonReady"), false);
  std::string head = bj::serialize(c);
  EXPECT_TRUE(head.starts_with(
      R"({"flavor":"nightly","terminalSurface":false,"windowTitle":"Quorrin Daruziz","peerTitle":"Quorrin","browserProfilesIsolated":true,"harnesses":[)"))
      << head;
  EXPECT_EQ(c.size(), 6u) << head;
}

}  // namespace
}  // namespace quorrin::agents::chat

namespace quorrin::agents::chat {
namespace {

TEST(ModelDefaults, TheSnapshotCopiesTheDefaultsAndTheBypassLineIsTheHarnesssOwn) {
  AppState st;
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.settings.default_efforts["opus"] = "high";
  }
  auto snap = agent_defaults_snapshot(st);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->default_efforts.at("opus"), "high");
  st.vuvudazid->document.poisoned.store(true);
  EXPECT_EQ(agent_defaults_snapshot(st).error(), Failure("vuvudazid mutex poisoned"));

  struct Case {
    vz::HarnessKind kind;
    std::string mode;
    bool across;
  };
  const Case cases[] = {
      {vz::HarnessKind::claude, "bypassPermissions", true}, {vz::HarnessKind::claude, "auto", false},
      {vz::HarnessKind::claude, "default", false},          {vz::HarnessKind::claude, "Bypass", false},
      {vz::HarnessKind::codex, "autonomous", false},        {vz::HarnessKind::codex, "nonsense", false},
  };
  for (const auto& c : cases) EXPECT_EQ(harness_mode_relaunch_vs_autonomous(c.kind, c.mode), c.across) << c.mode;
}

}  // namespace
}  // namespace quorrin::agents::chat
