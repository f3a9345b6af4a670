// Codex agents through the real tillerd: a client spawns a codexAppServer
// agent, subscribes and talks to it. The real Codex CLI (`codex
// app-server`) runs offline against the fake model server's responses API;
// what the CLI cannot be made to do on demand (too old a version, a
// handshake that never answers) is played by the fake harness.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "tests/e2e/agent_session.h"
#include "tests/fakes/fake_model.h"

namespace quorrin::test_support {
namespace {

namespace bj = boost::json;

bj::object codex_wire(const std::filesystem::path& cwd) {
  return bj::object{{"kind", "codexAppServer"}, {"approvalPolicy", "on-request"}, {"sandbox", "workspace-write"},
                    {"writableRoots", bj::array{}}, {"networkAccess", false}, {"houseRules", "answer briefly"},
                    {"cwd", cwd.string()}, {"config", bj::object{}}};
}

// An event whose payload is a notification or request of this method.
auto method_is(std::string method) {
  return [method](const bj::value& env) {
    const bj::object* p = payload_of(env);
    return p && member_is(*p, "method", method);
  };
}
auto msg_type_is(std::string type) {
  return [type](const bj::value& env) {
    const bj::object* m = msg_of(env);
    return m && member_is(*m, "type", type);
  };
}
auto control_response_for(std::string request_id) {
  return [request_id](const bj::value& env) {
    const bj::object* p = payload_of(env);
    if (!p || !member_is(*p, "type", "control_response")) return false;
    const bj::value* r = p->if_contains("response");
    return r && r->is_object() && member_is(r->as_object(), "request_id", request_id);
  };
}

size_t index_of(const std::vector<bj::value>& seen, const std::function<bool(const bj::value&)>& pred) {
  for (size_t i = 0; i < seen.size(); ++i)
    if (pred(seen[i])) return i;
  return seen.size();
}

// ---- The real Codex CLI

constexpr std::string_view kModelScenario = R"({"rules":[
  {"when":{"lastUserText":"make a file"},"times":1,
   "reply":{"toolUse":{"name":"exec_command","input":{"cmd":"touch allowed-by-user.txt","sandbox_permissions":"require_escalated","justification":"make a file"}}}},
  {"when":{"lastUserText":"remove a file"},"times":1,
   "reply":{"toolUse":{"name":"exec_command","input":{"cmd":"touch denied-by-user.txt","sandbox_permissions":"require_escalated","justification":"remove a file"}}}},
  {"when":{"toolResult":true},"reply":{"text":"the tool is done"}},
  {"when":{"lastUserText":"take your time"},"times":1,"reply":{"text":"a long answer that never ends","stallMs":60000}},
  {"when":{"lastUserText":"over the limit"},"reply":{"status":429,
   "body":{"error":{"type":"usage_limit_reached","message":"You have hit your usage limit.","plan_type":"plus","resets_in_seconds":3600}}}},
  {"when":{"lastUserText":"second"},"reply":{"text":"second answer"}}],
  "default":{"text":"first answer"}})";

class CodexCliE2e : public ::testing::Test {
 protected:
  // The engine ends its CLI before the folders go: killed, it would
  // leave the CLI writing in its home as it ends.
  void TearDown() override { engine_.retire(10s); }
  void SetUp() override {
    if (!codex_cli_available()) GTEST_SKIP() << "the Codex CLI is not installed (scripts/setup.sh)";
    model_.emplace(std::string(kModelScenario));
    ASSERT_TRUE(model_->ok());
    env_ = codex_cli_env(home_.path(), *model_);
  }
  std::unique_ptr<Agent> spawn(std::optional<std::string> resume = std::nullopt) {
    return spawn_agent(engine_, "run-a", "codex-1", {codex_cli_path(), "app-server"}, proj_.path(), env_,
                       codex_wire(proj_.path()), std::move(resume));
  }
  // Says `text` and reads until its turn completes; the turn/completed event.
  std::optional<bj::value> turn(Agent& a, std::string_view text, std::string_view id) {
    a.say(text, id);
    return a.until(method_is("turn/completed"));
  }

  // The folders are declared first, so they go last: the engine ends its
  // CLI (which writes in its home as it ends) before they are removed.
  TempDir home_{"codex-home"}, proj_{"codex-proj"};
  Engine engine_{session_engine()};
  std::optional<FakeModelServer> model_;
  Env env_;
};

TEST_F(CodexCliE2e, TurnsSteerInterruptApprovalsLimitsRequestsAndResume) {
  auto a = spawn();
  // The spawn is answered once the thread exists: its session before spawned.
  size_t session = index_of(a->seen, msg_type_is("session"));
  size_t spawned = index_of(a->seen, msg_type_is("spawned"));
  ASSERT_LT(session, a->seen.size()) << text_of(a->seen.back()) << engine_.proc().output();
  EXPECT_LT(session, spawned);
  std::string thread(msg_of(a->seen[session])->at("sessionId").as_string());
  EXPECT_FALSE(msg_of(a->seen[spawned])->at("resumed").as_bool());
  ASSERT_TRUE(engine_.proc().wait_output("tillerd.codex_session agent=codex-1 thread=" + thread));

  a->send(R"({"type":"subscribe"})");
  // The late subscriber's catch-up carries the session-started event.
  ASSERT_TRUE(a->until(method_is("vuvudazid/sessionStarted")));

  // A turn's text streams as events, then a second turn in the same thread.
  auto done = turn(*a, "hello", "m-1");
  ASSERT_TRUE(done) << engine_.proc().output();
  EXPECT_LT(index_of(a->seen, method_is("item/agentMessage/delta")), a->seen.size());
  EXPECT_NE(text_of(*done).find("first answer"), std::string::npos);
  auto second = turn(*a, "second", "m-2");
  ASSERT_TRUE(second);
  EXPECT_NE(text_of(*second).find("second answer"), std::string::npos);

  // A steer and an interrupt while the model stalls mid-answer.
  a->say("take your time", "m-3");
  ASSERT_TRUE(a->until(method_is("item/agentMessage/delta")));
  size_t before_steer = a->seen.size();
  a->say("and one more thing", "m-4");
  a->send(R"({"type":"interrupt"})");
  ASSERT_TRUE(engine_.proc().wait_output("tillerd.child_interrupt agent=codex-1"));
  auto interrupted = a->until(method_is("turn/completed"));
  ASSERT_TRUE(interrupted);
  EXPECT_NE(text_of(*interrupted).find("interrupted"), std::string::npos);
  for (size_t i = before_steer; i < a->seen.size(); ++i) {
    const bj::object* p = payload_of(a->seen[i]);
    EXPECT_FALSE(p && p->contains("error") && p->contains("id")) << text_of(a->seen[i]);  // the steer was taken
  }

  // A command approval: held for a late subscriber, replayed, answered once.
  a->say("make a file", "m-5");
  auto asked = a->until(method_is("item/commandExecution/requestApproval"));
  ASSERT_TRUE(asked) << engine_.proc().output();
  bj::value request_id = payload_of(*asked)->at("id");
  auto late = subscriber(engine_, "run-b", "codex-1");
  auto replayed = late->until(method_is("item/commandExecution/requestApproval"));
  ASSERT_TRUE(replayed);
  EXPECT_EQ(payload_of(*replayed)->at("id"), request_id);
  std::string accept = R"({"type":"controlResponse","payload":{"id":)" + text_of(request_id) +
                       R"(,"result":{"decision":"accept"}}})";
  late->send(accept);
  a->send(accept);  // the second answer is dropped
  ASSERT_TRUE(engine_.proc().wait_output("tillerd.codex_answer_stale agent=codex-1"));
  ASSERT_TRUE(a->until(method_is("turn/completed")));
  EXPECT_TRUE(std::filesystem::exists(proj_.path() / "allowed-by-user.txt"));

  // A denied approval: the command does not run.
  a->say("remove a file", "m-6");
  auto asked2 = a->until(method_is("item/commandExecution/requestApproval"));
  ASSERT_TRUE(asked2);
  a->send(R"({"type":"controlResponse","payload":{"id":)" + text_of(payload_of(*asked2)->at("id")) +
          R"(,"result":{"decision":"decline"}}})");
  ASSERT_TRUE(a->until(method_is("turn/completed")));
  EXPECT_FALSE(std::filesystem::exists(proj_.path() / "denied-by-user.txt"));

  // A usage limit fails the turn; the app sees the harness's error.
  size_t before_limit = a->seen.size();
  auto limited = turn(*a, "over the limit", "m-7");
  ASSERT_TRUE(limited);
  bool error_seen = false;
  for (size_t i = before_limit; i < a->seen.size(); ++i)
    error_seen = error_seen || text_of(a->seen[i]).find("usage limit") != std::string::npos;
  EXPECT_TRUE(error_seen);

  // MCP status and the Codex configuration requests answer as control responses.
  a->send(R"({"type":"mcp","requestId":"mcp-1","op":{"kind":"status"}})");
  auto mcp = a->until(control_response_for("mcp-1"));
  ASSERT_TRUE(mcp);
  EXPECT_NE(text_of(*mcp).find(R"("subtype":"mcp_status")"), std::string::npos);
  EXPECT_NE(text_of(*mcp).find(R"("mcpServers":[])"), std::string::npos);
  a->send(R"({"type":"codexConfig","requestId":"cfg-1","op":{"kind":"list"}})");
  auto list = a->until(control_response_for("cfg-1"));
  ASSERT_TRUE(list);
  EXPECT_NE(text_of(*list).find(R"("subtype":"codex_config_list")"), std::string::npos);
  a->send(R"({"type":"codexConfig","requestId":"cfg-2","op":{"kind":"set","key":"features.quorrin_probe","enabled":false}})");
  ASSERT_TRUE(a->until(control_response_for("cfg-2")));
  ASSERT_TRUE(engine_.proc().wait_output("tillerd.codex_app_answer agent=codex-1 kind=codex_config_set"));
  a->send(R"({"type":"codexConfig","requestId":"vuvudazid-1","op":{"kind":"list"}})");
  auto bad = a->until(msg_type_is("error"));
  ASSERT_TRUE(bad);
  EXPECT_NE(text_of(*bad).find("invalid codex config request id"), std::string::npos);
  // The auto-continue choice is taken as for any agent: logged, not answered.
  size_t before_choice = a->seen.size();
  a->send(R"({"type":"setAutoResume","enabled":false})");
  ASSERT_TRUE(engine_.proc().wait_output("tillerd.auto_continue_setting agent=codex-1 setting=Some(false) resumes=false"));
  a->send(R"({"type":"ping"})");
  ASSERT_TRUE(a->until(msg_type_is("pong")));
  for (size_t i = before_choice; i < a->seen.size(); ++i) EXPECT_FALSE(msg_type_is("error")(a->seen[i])) << text_of(a->seen[i]);

  // Released, then resumed in a new child: the same thread, resumed.
  a->send(R"({"type":"release"})");
  ASSERT_TRUE(a->until(msg_type_is("released")));
  auto b = spawn(thread);
  size_t resumed = index_of(b->seen, msg_type_is("spawned"));
  ASSERT_LT(resumed, b->seen.size());
  EXPECT_TRUE(msg_of(b->seen[resumed])->at("resumed").as_bool());
  ASSERT_TRUE(engine_.proc().wait_output("tillerd.codex_session agent=codex-1 thread=" + thread + " resumed=true"));
  b->send(R"({"type":"subscribe"})");
  auto again = turn(*b, "second", "m-8");
  ASSERT_TRUE(again);
  EXPECT_NE(text_of(*again).find("second answer"), std::string::npos);
}

// A live agent's hydrate reads its thread through the child: one record per
// turn, under the thread's id. An older window does not exist for a thread;
// a released agent's hydrate is the empty window.
TEST_F(CodexCliE2e, HydrateOfALiveAgentReadsItsThread) {
  auto a = spawn();
  size_t session = index_of(a->seen, msg_type_is("session"));
  ASSERT_LT(session, a->seen.size()) << engine_.proc().output();
  std::string thread(msg_of(a->seen[session])->at("sessionId").as_string());
  a->send(R"({"type":"subscribe"})");
  ASSERT_TRUE(turn(*a, "hello", "m-1")) << engine_.proc().output();
  ASSERT_TRUE(turn(*a, "second", "m-2"));

  a->send(R"({"type":"hydrate","cwd":"/","attributedOnly":false})");
  auto h = a->until(msg_type_is("hydrated"));
  ASSERT_TRUE(h) << engine_.proc().output();
  const bj::object& m = *msg_of(*h);
  EXPECT_EQ(m.at("sessionId").as_string(), thread);
  ASSERT_EQ(m.at("records").as_array().size(), 2u) << text_of(*h);
  EXPECT_NE(text_of(m.at("records").as_array()[0]).find("hello"), std::string::npos) << text_of(*h);
  EXPECT_NE(text_of(m.at("records").as_array()[1]).find("second answer"), std::string::npos) << text_of(*h);
  EXPECT_TRUE(m.contains("corr"));
  EXPECT_TRUE(engine_.proc().wait_output("INFO tillerd.codex_hydrate agent=codex-1 turns=2"));

  a->send(R"({"type":"hydrate","cwd":"/","attributedOnly":false,"beforeByte":10})");
  auto older = a->until(msg_type_is("hydrated"));
  ASSERT_TRUE(older);
  EXPECT_EQ(msg_of(*older)->at("sessionId").as_string(), thread);
  EXPECT_TRUE(msg_of(*older)->at("records").as_array().empty());

  a->send(R"({"type":"release"})");
  ASSERT_TRUE(a->until(msg_type_is("released")));
  a->send(R"({"type":"hydrate","cwd":"/","attributedOnly":false})");
  auto gone = a->until(msg_type_is("hydrated"));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(msg_of(*gone)->at("records").as_array().empty());
  EXPECT_TRUE(engine_.proc().wait_output("INFO tillerd.codex_hydrate agent=codex-1 items=0 reason=noChild"));
}

// ---- The fake harness, for what the CLI cannot do on demand

class CodexFakeE2e : public ::testing::Test {
 protected:
  // How the spawner hears the agent: subscribed first, or not at all.
  enum class Hears { subscribed, bare };
  std::unique_ptr<Agent> spawn_raw(const std::string& agent, const std::string& script,
                                   Hears hears = Hears::subscribed) {
    auto a = std::make_unique<Agent>();
    a->ws = engine_.client("run-f");
    a->id = agent;
    bj::object spawn{{"type", "spawn"}, {"cwd", proj_.path().string()}, {"wire", codex_wire(proj_.path())}};
    spawn["argv"] = bj::array{bj::string(QUORRIN_FAKE_HARNESS), "--script", bj::string(script)};
    if (hears == Hears::subscribed) a->send(R"({"type":"subscribe"})");
    EXPECT_TRUE(a->ws->send_text(envelope(text_of(spawn), a->id)));
    return a;
  }
  Engine engine_{session_engine(Env{{"QUORRIN_TEST_CODEX_HANDSHAKE_MS", "500"}})};
  TempDir proj_{"codex-fake-proj"};
};

TEST_F(CodexFakeE2e, OldVersionsAndSilentHandshakesAreRefusedAndTheChildKilled) {
  struct Case {
    std::string agent, script, code, event_text;
  } cases[] = {
      {"old-1", "ignore TERM\neof\n  sleep 20000\nonce json method=initialize\n  emit {\"id\":${id},\"result\":{\"userAgent\":\"codex_cli_rs/0.160.0\"}}\n",
       "codexVersionUnsupported", "codex app-server 0.160.0 is older than 0.160.1"},
      {"mute-1", "ignore TERM\neof\n  sleep 20000\non any\n  sleep 1\n", "codexHandshakeFailed",
       "codex app-server did not start a thread within 0.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // A spawner that subscribed to the agent first hears the precise cause
    // from the hub and no second, vaguer answer. The child is killed.
    auto a = spawn_raw(c.agent, c.script);
    std::optional<bj::value> cause, exit;
    size_t vague = 0;
    auto note = [&](const bj::value& env) {
      const bj::object* m = msg_of(env);
      if (m && member_is(*m, "type", "error") && member_is(*m, "code", c.code) &&
          text_of(env).find(c.event_text) != std::string::npos)
        cause = env;
      if (m && member_is(*m, "type", "error") && member_is(*m, "code", "codexHandshakeFailed") &&
          text_of(env).find("did not start a thread\"") != std::string::npos)
        ++vague;
      if (m && member_is(*m, "type", "procExit")) exit = env;
    };
    a->until([&](const bj::value& env) {
      note(env);
      return cause && exit;
    });
    ASSERT_TRUE(cause) << engine_.proc().output();
    ASSERT_TRUE(exit);
    EXPECT_EQ(msg_of(*exit)->at("signal"), bj::value(9));
    // A fence: the pong is queued after anything the settled handshake
    // still had to say on this connection.
    a->send(R"({"type":"ping"})");
    a->until([&](const bj::value& env) {
      note(env);
      const bj::object* m = msg_of(env);
      return m && member_is(*m, "type", "pong");
    }, 10s);
    EXPECT_EQ(vague, 0u);

    // One that does not follow it is answered that no thread started.
    auto bare = spawn_raw(c.agent + "-bare", c.script, Hears::bare);
    auto answer = bare->until([&](const bj::value& env) {
      const bj::object* m = msg_of(env);
      return m && member_is(*m, "type", "error") && member_is(*m, "code", "codexHandshakeFailed") &&
             text_of(env).find("did not start a thread\"") != std::string::npos;
    });
    EXPECT_TRUE(answer) << engine_.proc().output();
  }
}

// A spawner that did not subscribe gets its answer alone: the session and
// `spawned` once, then nothing of the turns it starts. One that subscribed
// first gets the catch-up, `spawned` reused and the turn's events.
TEST_F(CodexFakeE2e, ASpawnerHearsTheChildOnlyWhenItSubscribedToTheAgent) {
  std::string script = R"S(
once json method=initialize
  emit {"id":${id},"result":{"userAgent":"codex_cli_rs/0.177.3"}}
on json method=thread/start
  emit {"id":${id},"result":{"thread":{"id":"thr-b"}}}
on json method=turn/start
  emit {"id":${id},"result":{"turn":{"id":"t-1"}}}
  emit {"method":"turn/started","params":{"turn":{"id":"t-1"}}}
  emit {"method":"item/agentMessage/delta","params":{"delta":"hello"}}
)S";
  auto a = spawn_raw("bare-1", script, Hears::bare);
  ASSERT_TRUE(a->until(msg_type_is("spawned"))) << engine_.proc().output();
  auto count = [](const Agent& x, std::string type) { return std::count_if(x.seen.begin(), x.seen.end(), msg_type_is(type)); };
  EXPECT_EQ(count(*a, "session"), 1);
  EXPECT_EQ(count(*a, "spawned"), 1);

  auto b = spawn_raw("bare-1", script);
  auto reused = b->until(msg_type_is("spawned"));
  ASSERT_TRUE(reused);
  EXPECT_TRUE(msg_of(*reused)->at("reused").as_bool());
  auto caught = std::find_if(b->seen.begin(), b->seen.end(), msg_type_is("session"));
  ASSERT_NE(caught, b->seen.end());
  EXPECT_EQ(msg_of(*caught)->at("sessionId").as_string(), "thr-b");

  a->say("go", "m-1");
  ASSERT_TRUE(b->until(method_is("item/agentMessage/delta"))) << engine_.proc().output();
  // A fence: the pong comes after anything queued for the bare spawner.
  size_t before = a->seen.size();
  a->send(R"({"type":"ping"})");
  ASSERT_TRUE(a->until(msg_type_is("pong")));
  for (size_t i = before; i + 1 < a->seen.size(); ++i) {
    // The message's own acceptance may come; nothing of the child does.
    EXPECT_EQ(payload_of(a->seen[i]), nullptr) << text_of(a->seen[i]);
  }
}

TEST_F(CodexFakeE2e, AChildDyingMidTurnIsReportedAndTheAgentCanBeSpawnedAgain) {
  std::string script = R"S(
once json method=initialize
  emit {"id":${id},"result":{"userAgent":"codex_cli_rs/0.177.3"}}
on json method=thread/start
  emit {"id":${id},"result":{"thread":{"id":"thr-f"}}}
on json method=turn/start
  emit {"id":${id},"result":{"turn":{"id":"t-1"}}}
  emit {"method":"turn/started","params":{"turn":{"id":"t-1"}}}
  emit {"method":"item/agentMessage/delta","params":{"delta":"par"}}
  exit 7
)S";
  auto a = spawn_raw("die-1", script);
  ASSERT_TRUE(a->until(msg_type_is("spawned"))) << engine_.proc().output();
  a->say("go", "m-1");
  ASSERT_TRUE(a->until(method_is("item/agentMessage/delta")));
  // The spawner follows the agent: the hub told it the session and
  // `spawned` once, and the spawn's own answer added nothing.
  auto count = [&](std::string type) {
    return std::count_if(a->seen.begin(), a->seen.end(), msg_type_is(type));
  };
  EXPECT_EQ(count("session"), 1);
  EXPECT_EQ(count("spawned"), 1);
  auto exit = a->until(msg_type_is("procExit"));
  ASSERT_TRUE(exit);
  EXPECT_EQ(msg_of(*exit)->at("code"), bj::value(7));
  a->say("again", "m-2");
  auto refused = a->until(msg_type_is("error"));
  ASSERT_TRUE(refused);
  EXPECT_NE(text_of(*refused).find("noChild"), std::string::npos);
}

// A thread read that fails is answered "hydrateFailed" with the step that
// failed, never an empty window; a server without turn listing reads as a
// thread without turns.
TEST_F(CodexFakeE2e, AThreadReadThatFailsSaysWhy) {
  const std::string start = R"S(
once json method=initialize
  emit {"id":${id},"result":{"userAgent":"codex_cli_rs/0.177.3"}}
on json method=thread/start
  emit {"id":${id},"result":{"thread":{"id":"thr-r"}}}
on json method=thread/read
)S";
  struct Case {
    std::string agent, answer, type, message;
  } cases[] = {
      {"read-err", R"(  emit {"id":${id},"error":{"code":-32000,"message":"rollout is gone"}})", "error",
       "codex app-server could not read the thread: rollout is gone"},
      {"read-bare", R"(  emit {"id":${id},"error":{"code":-32000}})", "error",
       "codex app-server could not read the thread: an error without a message"},
      {"read-gone", "  exit 3", "error", "codex child went away"},
      {"read-old", R"(  emit {"id":${id},"error":{"code":-32601,"message":"list_turns is not supported"}})",
       "hydrated", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    auto a = spawn_raw(c.agent, start + c.answer + "\n");
    ASSERT_TRUE(a->until(msg_type_is("spawned"))) << engine_.proc().output();
    a->send(R"({"type":"hydrate","cwd":"/","attributedOnly":false})");
    auto h = a->until([](const bj::value& env) {
      const bj::object* m = msg_of(env);
      return m && (member_is(*m, "type", "hydrated") || member_is(*m, "type", "error"));
    });
    ASSERT_TRUE(h) << engine_.proc().output();
    const bj::object& m = *msg_of(*h);
    EXPECT_EQ(m.at("type").as_string(), c.type) << text_of(*h);
    if (c.type == "error") {
      EXPECT_EQ(m.at("code").as_string(), "hydrateFailed");
      EXPECT_EQ(m.at("message").as_string(), c.message);
      EXPECT_TRUE(engine_.proc().wait_output("WARN tillerd.hydrate_failed agent=" + c.agent + " reason=codex detail="));
    } else {
      EXPECT_TRUE(m.at("records").as_array().empty());
      EXPECT_EQ(m.at("sessionId").as_string(), "thr-r");
      EXPECT_TRUE(engine_.proc().wait_output("INFO tillerd.codex_hydrate agent=" + c.agent + " turns=0"));
    }
  }
}

// The app switches auto-resume on every running agent: a Codex agent takes
// it without an answer (an error would make the app forget its child).
TEST_F(CodexFakeE2e, TheAutoResumeSwitchIsTakenWithoutAnAnswer) {
  std::string script = R"S(
once json method=initialize
  emit {"id":${id},"result":{"userAgent":"codex_cli_rs/0.177.3"}}
on json method=thread/start
  emit {"id":${id},"result":{"thread":{"id":"thr-a"}}}
)S";
  auto a = spawn_raw("resume-1", script);
  ASSERT_TRUE(a->until(msg_type_is("spawned"))) << engine_.proc().output();
  size_t before = a->seen.size();
  a->send(R"({"type":"setAutoResume","enabled":false})");
  a->send(R"({"type":"ping"})");
  ASSERT_TRUE(a->until(msg_type_is("pong")));
  for (size_t i = before; i < a->seen.size(); ++i) EXPECT_FALSE(msg_type_is("error")(a->seen[i])) << text_of(a->seen[i]);
  EXPECT_TRUE(engine_.proc().wait_output(
      "INFO tillerd.auto_continue_setting agent=resume-1 setting=Some(false) resumes=false"));
}

// An MCP request the child's full input cannot take is answered noChild,
// as an effort change is, whichever harness: never childBusy.
TEST_F(CodexFakeE2e, AnMcpRequestTheChildCannotTakeIsAnsweredNoChild) {
  std::string script = R"S(
once json method=initialize
  emit {"id":${id},"result":{"userAgent":"codex_cli_rs/0.177.3"}}
on json method=thread/start
  emit {"id":${id},"result":{"thread":{"id":"thr-m"}}}
  stop-reading
)S";
  auto a = spawn_raw("mcp-full", script);
  ASSERT_TRUE(a->until(msg_type_is("spawned"))) << engine_.proc().output();
  // The child reads nothing more: its input fills until a request is refused.
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(a->ws->send_text(envelope(
        R"({"type":"mcp","requestId":"m-)" + std::to_string(i) + R"(","op":{"kind":"status"}})", a->id)));
  auto refused = a->until(msg_type_is("error"), 20s);
  ASSERT_TRUE(refused) << engine_.proc().output();
  EXPECT_EQ(msg_of(*refused)->at("code").as_string(), "noChild") << text_of(*refused);
  EXPECT_EQ(msg_of(*refused)->at("message").as_string(), "claude child is not reading its input; message not delivered");
}

}  // namespace
}  // namespace quorrin::test_support
