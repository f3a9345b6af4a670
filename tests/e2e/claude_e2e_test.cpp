// A chat turn with Claude Code through the real tillerd: a client spawns a
// claudeStreamJson agent, subscribes and talks to it. The real Claude Code
// CLI runs offline against the fake model server; what the CLI cannot be
// made to do on demand (usage limits, re-mint, background tasks) is played
// by the fake harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"
#include "tests/e2e/agent_session.h"

namespace quorrin::test_support {
namespace {

namespace bj = boost::json;

// ---- The real Claude Code CLI

constexpr std::string_view kModelScenario = R"({"rules":[
  {"when":{"lastUserText":"make a file","tools":true},"times":1,
   "reply":{"toolUse":{"name":"Bash","input":{"command":"touch allowed-by-user.txt","description":"make a file"}}}},
  {"when":{"lastUserText":"remove a file","tools":true},"times":1,
   "reply":{"toolUse":{"name":"Bash","input":{"command":"touch denied-by-user.txt","description":"remove a file"}}}},
  {"when":{"lastUserText":"use the browser","tools":true},"times":1,
   "reply":{"toolUse":{"name":"mcp__quorrin-browser__browser_tabs","input":{}}}},
  {"when":{"toolResult":true},"reply":{"text":"the tool is done"}},
  {"when":{"lastUserText":"take your time"},"reply":{"text":"a long answer that never ends","stallMs":60000}},
  {"when":{"lastUserText":"second"},"reply":{"text":"second answer"}}],
  "default":{"text":"first answer"}})";

// TearDown also runs when SetUp skips or fails, so it touches engine_ alone and does not rely on
// model_ holding a server.
class ClaudeCliE2e : public ::testing::Test {
 protected:
  // The engine ends its CLI before the folders go: killed, it would
  // leave the CLI writing in its home as it ends.
  void TearDown() override { engine_.retire(10s); }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so model_ may stay
    // empty: spawn, which dereferences it, is then not reached.
    if (!claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed (scripts/setup.sh)";
    model_.emplace(std::string(kModelScenario));
    ASSERT_TRUE(model_->ok());
    // spawn hands this folder to the CLI as its working directory, so the relative touch commands
    // in kModelScenario make their files here.
    std::filesystem::create_directories(proj_.path());
  }
  // Starts the CLI as agent claude-1, the name the awaited log lines carry. The stdio prompt tool
  // turns a permission question into a control_request in the JSON stream, which the permission
  // test answers, and partial messages let the interrupt step see text of a reply that has not
  // ended. The extra arguments go last.
  std::unique_ptr<Agent> spawn(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{claude_cli_path(), "--input-format", "stream-json", "--output-format", "stream-json",
                                  "--verbose", "--permission-prompt-tool", "stdio", "--include-partial-messages"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return spawn_agent(engine_, "run-a", "claude-1", std::move(argv), proj_.path(),
                       claude_cli_env(home_.path(), *model_));
  }

  // The folders are declared first, so they go last: the engine ends its
  // CLI (which writes in its home as it ends) before they are removed.
  TempDir home_{"claude-home"}, proj_{"claude-proj"};
  Engine engine_{session_engine()};
  std::optional<FakeModelServer> model_;
};

// All steps share one child, and their order counts: several of them end in the same kinds of
// record (result, control_response), so each step's record is awaited before the next step that
// would produce a like one.
TEST_F(ClaudeCliE2e, TurnsInterruptSettingsAndMcpStatus) {
  // One MCP server the CLI cannot reach, with credentials in its URL.
  auto a = spawn({"--mcp-config", R"({"mcpServers":{"docs":{"type":"http","url":"http://user:pw@127.0.0.1:9/mcp?k=v"}}})"});
  a->send(R"({"type":"subscribe"})");
  a->say("hello", "m-1");
  ASSERT_TRUE(a->until(event_is("result"))) << engine_.proc().output();
  // init, the assistant's answer and the result, in that order.
  int init = -1, answer = -1, result = -1;
  // The first init is kept, while answer and result move on to the last match. An index that stays
  // at -1 makes a comparison below fail: with init 0 and no answer, 0 < -1 is false.
  for (size_t i = 0; i < a->seen.size(); ++i) {
    const bj::object* p = payload_of(a->seen[i]);
    if (!p) continue;
    if (member_is(*p, "type", "system") && member_is(*p, "subtype", "init") && init < 0) init = static_cast<int>(i);
    if (member_is(*p, "type", "assistant") && text_of(*p).find("first answer") != std::string::npos) answer = static_cast<int>(i);
    if (member_is(*p, "type", "result")) result = static_cast<int>(i);
  }
  // Checked first, because a missing init (-1) would pass the less-than check that follows.
  ASSERT_GE(init, 0);
  EXPECT_LT(init, answer);
  EXPECT_LT(answer, result);

  // A second turn in the same child.
  a->say("second", "m-2");
  auto second = a->until(event_is("result"));
  ASSERT_TRUE(second);
  EXPECT_NE(text_of(*second).find("second answer"), std::string::npos);

  // Live settings: the CLI acknowledges each control request.
  a->send(R"({"type":"setModel","model":"sonnet"})");
  ASSERT_TRUE(engine_.proc().wait_output("tillerd.child_model agent=claude-1"));
  a->send(R"({"type":"setPermissionMode","mode":"acceptEdits"})");
  ASSERT_TRUE(engine_.proc().wait_output("tillerd.child_permission_mode agent=claude-1"));
  ASSERT_TRUE(a->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    // This accepts the answer to either setting, as it looks only for success and the id prefix.
    // The next turn tells the two apart: its init shows the permission mode and the model server's
    // last request shows the model.
    return p && member_is(*p, "type", "control_response") && text_of(*p).find("\"success\"") != std::string::npos &&
           text_of(*p).find("vuvudazid-") != std::string::npos;
  }));

  // The next turn runs with both.
  a->say("second", "m-2b");
  auto next_init = a->until(event_is("system", "init"));
  ASSERT_TRUE(next_init);
  EXPECT_TRUE(member_is(*payload_of(*next_init), "permissionMode", "acceptEdits")) << text_of(*next_init);
  ASSERT_TRUE(a->until(event_is("result")));
  auto asked = model_->requests();
  ASSERT_FALSE(asked.empty());
  // A substring is enough: the setting was the short name sonnet, and the request may carry a
  // longer model name that contains it.
  EXPECT_NE(text_of(asked.back().at("model")).find("sonnet"), std::string::npos) << text_of(asked.back());

  // MCP status comes back as the compact list.
  a->send(R"({"type":"mcp","requestId":"mcp-1","op":{"kind":"status"}})");
  auto status = a->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    // The settings above were answered with control_response records too, so the request id is
    // what singles out this answer.
    return p && member_is(*p, "type", "control_response") && text_of(*p).find("\"mcp-1\"") != std::string::npos;
  });
  ASSERT_TRUE(status);
  // The outer response holds the subtype and the request id, the inner one the answer's body.
  // servers refers into status, which must stay alive and unchanged while it is used.
  const bj::value& servers = payload_of(*status)->at("response").at("response").at("mcpServers");
  ASSERT_EQ(servers.as_array().size(), 1u) << text_of(*status);
  const bj::object& docs = servers.at(0).as_object();
  EXPECT_EQ(docs.at("name"), "docs");
  EXPECT_EQ(docs.at("transport"), "http");
  EXPECT_EQ(docs.at("host"), "http://127.0.0.1:9");
  EXPECT_TRUE(docs.contains("status"));
  EXPECT_EQ(text_of(*status).find("pw"), std::string::npos);  // no credentials, path or query leave

  // An interrupt mid-turn ends the turn.
  a->say("take your time", "m-3");
  // The interrupt has to meet a running turn, so the first text of the stalled answer is awaited
  // before it is sent.
  ASSERT_TRUE(a->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    return p && text_of(*p).find("a long answer") != std::string::npos;
  }));
  a->send(R"({"type":"interrupt","cancelQueued":false})");
  // The limit lies well under the 60000 ms stall in kModelScenario, so a result that arrives in
  // time was brought about by the interrupt and not by the reply running to its end.
  auto ended = a->until(event_is("result"), 20s);
  ASSERT_TRUE(ended) << engine_.proc().output();
  EXPECT_TRUE(engine_.proc().wait_output("tillerd.child_interrupt agent=claude-1"));
}

TEST_F(ClaudeCliE2e, PermissionPromptReachesALateSubscriberAndItsAnswersReachTheCli) {
  auto a = spawn();
  a->send(R"({"type":"subscribe"})");
  a->say("make a file", "m-1");
  auto prompt = a->until(event_is("control_request"));
  ASSERT_TRUE(prompt) << engine_.proc().output();
  std::string request_id(payload_of(*prompt)->at("request_id").as_string());
  // A copy, sent back unchanged as updatedInput when the prompt is allowed, so the tool runs with
  // the input it asked for.
  bj::value input = payload_of(*prompt)->at("request").at("input");

  // A window that subscribes now gets the prompt replayed.
  auto late = subscriber(engine_, "run-b", "claude-1");
  auto replayed = late->until([&](const bj::value& env) {
    const bj::object* p = payload_of(env);
    return p && member_is(*p, "type", "control_request") && member_is(*p, "request_id", request_id);
  });
  ASSERT_TRUE(replayed);

  // Captures by reference, so request_id is read at each call: once it is reassigned for the
  // second prompt, the same lambda answers that one. input still belongs to the first prompt by
  // then, but the deny branch does not use it.
  auto answer = [&](std::string_view behavior) {
    bj::object inner{{"behavior", behavior}};
    if (behavior == "allow") {
      inner["updatedInput"] = input;
    } else {
      inner["message"] = "the user said no";
    }
    bj::object payload{{"type", "control_response"},
                       {"response", bj::object{{"subtype", "success"}, {"request_id", request_id}, {"response", inner}}}};
    return text_of(bj::object{{"type", "controlResponse"}, {"payload", payload}});
  };
  late->send(answer("allow"));
  // Both windows send the same answer, so the checks hold whichever the engine reads first: one
  // lets the tool run and the other is logged as already answered.
  a->send(answer("allow"));  // the second window answers too: dropped
  ASSERT_TRUE(a->until(event_is("result")));
  EXPECT_TRUE(std::filesystem::exists(proj_.path() / "allowed-by-user.txt"));
  EXPECT_TRUE(engine_.proc().wait_output("tillerd.control_response_dropped agent=claude-1 reason=alreadyAnswered"));

  // Denied: the tool does not run and the model hears why.
  a->say("remove a file", "m-2");
  prompt = a->until(event_is("control_request"));
  ASSERT_TRUE(prompt);
  // Must come before answer("deny"), which would otherwise carry the id of the prompt that is
  // already settled.
  request_id = std::string(payload_of(*prompt)->at("request_id").as_string());
  a->send(answer("deny"));
  ASSERT_TRUE(a->until(event_is("result")));
  // Looked up only after the turn's result: by then a tool that was going to run would have run.
  EXPECT_FALSE(std::filesystem::exists(proj_.path() / "denied-by-user.txt"));
  bool heard = false;
  for (const auto& r : model_->requests()) {
    // Not every request carries a tool result, and at() throws on a missing member, hence the
    // contains check. The text searched for is the message that answer() puts into a denial.
    if (r.as_object().contains("toolResultText") &&
        text_of(r.at("toolResultText")).find("the user said no") != std::string::npos)
      heard = true;
  }
  EXPECT_TRUE(heard);
}

// ---- The fake harness, for what the real CLI cannot be made to do

constexpr std::string_view kFakeCli = R"(
once json type=control_request request.subtype=initialize
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[{"resolvedModel":"claude-opus-4-1"}],"remote_control_auto_enable":true}}}
on json type=control_request request.subtype=remote_control request.enabled=true
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"bridge_session_id":"bridge-${@seq}"}}}
on json type=control_request request.subtype=remote_control
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
on json type=control_request request.subtype=rename_session
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
on json type=user message.content=limit
  emit {"type":"system","subtype":"init","session_id":"fake-s"}
  emit {"type":"assistant","error":"rate_limit","message":{"content":[{"type":"text","text":"usage limit reached"}]}}
  emit {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1000}}
  emit {"type":"result","subtype":"success","is_error":true}
on json type=user message.content=background
  emit {"type":"system","subtype":"task_started","task_id":"bg-1","task_type":"local_bash","description":"server"}
  emit {"type":"result","subtype":"success"}
on json type=user message.content=tasks-open
  emit {"type":"system","subtype":"task_started","task_id":"bg-2","description":"watch"}
  emit {"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"bg-2"}]}
  emit {"type":"result","subtype":"success"}
on json type=user message.content=tasks-closed
  emit {"type":"system","subtype":"task_notification","task_id":"bg-2","status":"completed"}
  emit {"type":"system","subtype":"background_tasks_changed","tasks":[]}
  emit {"type":"result","subtype":"success"}
on json type=user
  emit {"type":"assistant","message":{"content":[{"type":"text","text":${message.content}}]}}
  emit {"type":"result","subtype":"success"}
)";

// Needs neither the CLI nor a model server, so nothing here skips. The words a test says pick a
// rule of kFakeCli: limit, background, tasks-open and tasks-closed play fixed records, and other
// text comes back as an assistant message followed by a result.
class ClaudeFakeE2e : public ::testing::Test {
 protected:
  // HOME is set last and replaces one the caller passed. The auto-continue delay the tests set
  // travels in this same child environment.
  std::unique_ptr<Agent> spawn(Env env = {}) {
    std::filesystem::create_directories(proj_.path());
    env["HOME"] = proj_.path().string();
    return spawn_agent(engine_, "run-a", "fake-1",
                       {QUORRIN_FAKE_HARNESS, "--script", std::string(kFakeCli), "--input-format", "stream-json",
                        "--output-format", "stream-json"},
                       proj_.path(), env);
  }
  Engine engine_{session_engine()};
  TempDir proj_{"claude-fake-proj"};
};

TEST_F(ClaudeFakeE2e, UsageLimitIsContinuedAfterTheReset) {
  // With no delay the engine goes on at once; the next test takes 3000 ms instead, to have time to
  // send messages while the state is armed.
  auto a = spawn({{"QUORRIN_TILLERD_AUTO_CONTINUE_DELAY_MS", "0"}});
  a->send(R"({"type":"subscribe"})");
  a->say("limit");
  ASSERT_TRUE(a->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    return p && member_is(*p, "type", "vuvudazid_auto_continue") && member_is(*p, "state", "armed");
  })) << engine_.proc().output();
  // The engine's own "continue" reaches the CLI, which answers it.
  ASSERT_TRUE(a->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    // The harness echoes a user message as its whole text, so the quotes on both sides mean that
    // the message was exactly continue.
    return p && member_is(*p, "type", "assistant") && text_of(*p).find("\"continue\"") != std::string::npos;
  }));
  EXPECT_TRUE(engine_.proc().wait_output("tillerd.auto_continue_sent agent=fake-1"));
}

TEST_F(ClaudeFakeE2e, MessagesWhileArmedAreDeferredAndSentInOrder) {
  auto a = spawn({{"QUORRIN_TILLERD_AUTO_CONTINUE_DELAY_MS", "3000"}});
  a->send(R"({"type":"subscribe"})");
  a->say("limit");
  ASSERT_TRUE(a->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    return p && member_is(*p, "type", "vuvudazid_auto_continue") && member_is(*p, "state", "armed");
  }));
  a->say("first deferred", "d-1");
  a->say("second deferred", "d-2");
  auto deferred = a->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    // Waits for the state that lists both messages, as a record sent after the first one may list
    // it alone. Index 1 must then be d-2, the order of sending.
    return p && member_is(*p, "type", "vuvudazid_auto_continue") && p->contains("deferred") &&
           p->at("deferred").as_array().size() == 2;
  });
  ASSERT_TRUE(deferred);
  EXPECT_EQ(payload_of(*deferred)->at("deferred").at(1).at("messageId"), "d-2");
  // A late subscriber sees the armed state with both messages.
  auto late = subscriber(engine_, "run-b", "fake-1");
  ASSERT_TRUE(late->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    return p && member_is(*p, "type", "vuvudazid_auto_continue") && member_is(*p, "state", "armed");
  }));
  ASSERT_TRUE(a->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    // The type check picks the harness's echo, which shows that the deferred message reached the
    // child and was not merely listed as waiting.
    return p && text_of(*p).find("second deferred") != std::string::npos && member_is(*p, "type", "assistant");
  }));
  // The engine logs the sends once both are queued, which may be after the
  // harness already answered them.
  EXPECT_TRUE(engine_.proc().wait_output("tillerd.auto_continue_sent_deferred agent=fake-1 count=2"))
      << engine_.proc().output();
  // The space before agent= matters: auto_continue_sent_deferred has an underscore at that place
  // and does not match. So the deferred messages went out in place of the engine's own continue.
  EXPECT_EQ(engine_.proc().output().find("tillerd.auto_continue_sent agent=fake-1"), std::string::npos);
}

TEST_F(ClaudeFakeE2e, RenameWithRemintAndBackgroundTasksForLateSubscribers) {
  auto a = spawn();
  a->send(R"({"type":"subscribe"})");
  // The harness's answer to initialize asks for remote control, and its answer to the enabling
  // request names a bridge. The rename with remint is sent only once that first bridge stands.
  ASSERT_TRUE(engine_.proc().wait_output("outcome=bridged bridge=bridge-"));
  a->send(R"({"type":"renameSession","title":"New name","remint":true})");
  ASSERT_TRUE(engine_.proc().wait_output("step=on outcome=bridged bridge=bridge-", 10s)) << engine_.proc().output();
  EXPECT_TRUE(engine_.proc().wait_output("tillerd.child_rename agent=fake-1"));

  a->say("background");
  // The harness emits task_started before the result, so once the result is here the engine has
  // already seen the task and a later subscriber can be told of it.
  ASSERT_TRUE(a->until(event_is("result")));
  auto late = subscriber(engine_, "run-b", "fake-1");
  auto task = late->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    // The script's task_started has no quorrin_observed_at_ms, so its presence shows that the
    // engine added it.
    return p && member_is(*p, "subtype", "task_started") && p->contains("quorrin_observed_at_ms");
  });
  ASSERT_TRUE(task);
  EXPECT_TRUE(member_is(*payload_of(*task), "task_id", "bg-1"));
}

// A late subscriber is given the last task list and the open tasks while a
// task runs, and nothing of them once none is open.
TEST_F(ClaudeFakeE2e, TheTaskListIsReplayedOnlyWhileATaskIsOpen) {
  auto a = spawn();
  a->send(R"({"type":"subscribe"})");
  auto list_or_task = [](const bj::value& env) {
    const bj::object* p = payload_of(env);
    return p && (member_is(*p, "subtype", "background_tasks_changed") || member_is(*p, "subtype", "task_started"));
  };
  // The replay ends with the auto-continue state, which every subscriber gets.
  auto replayed = [&](const char* run) {
    // Each call uses a fresh subscriber under its own run name and counts what it was sent up to
    // the auto-continue state. EXPECT is used because an ASSERT cannot return from a lambda that
    // yields a value.
    auto late = subscriber(engine_, run, "fake-1");
    EXPECT_TRUE(late->until([](const bj::value& env) {
      const bj::object* p = payload_of(env);
      return p && member_is(*p, "type", "vuvudazid_auto_continue");
    })) << engine_.proc().output();
    return std::count_if(late->seen.begin(), late->seen.end(), list_or_task);
  };

  a->say("tasks-open");
  ASSERT_TRUE(a->until(event_is("result")));
  // The two records are the task_started of bg-2 and the background_tasks_changed that lists it.
  EXPECT_EQ(replayed("run-b"), 2);
  EXPECT_TRUE(engine_.proc().wait_output("tillerd.subscribe_replay_tasks agent=fake-1 records=2"));

  a->say("tasks-closed");
  ASSERT_TRUE(a->until(event_is("result")));
  EXPECT_EQ(replayed("run-c"), 0);
}

TEST_F(ClaudeFakeE2e, RequestsAClaudeChildCannotServeAreAnsweredClearly) {
  auto a = spawn();
  a->send(R"({"type":"subscribe"})");
  auto error_is = [](std::string code) {
    // code is captured by value, because the returned predicate outlives the call whose parameter
    // it came from.
    return [code](const bj::value& env) {
      const bj::object* m = msg_of(env);
      return m && member_is(*m, "type", "error") && member_is(*m, "code", code);
    };
  };
  a->send(R"({"type":"codexConfig","requestId":"cc-1","op":{"kind":"list"}})");
  auto cc = a->until([](const bj::value& env) {
    const bj::object* p = payload_of(env);
    return p && member_is(*p, "type", "control_response") && text_of(*p).find("\"cc-1\"") != std::string::npos;
  });
  ASSERT_TRUE(cc);
  // Compares serialized text, so the order of the members counts as well as their values.
  EXPECT_EQ(text_of(payload_of(*cc)->at("response")),
            R"({"subtype":"error","request_id":"cc-1","error":"the Codex settings dialog needs a Codex thread"})");

  a->send(R"({"type":"workflowCancel","runId":"r"})");
  auto wf = a->until(error_is("notAMuseAgent"));
  ASSERT_TRUE(wf);
  EXPECT_EQ(msg_of(*wf)->at("message"), "workflow cancel is only for a muse thread");

  // The id has the prefix that the acknowledgement of the live settings carried in the CLI test; a
  // client's own request with it is refused.
  a->send(R"({"type":"mcp","requestId":"vuvudazid-7","op":{"kind":"status"}})");
  auto bad = a->until(error_is("badRequest"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(msg_of(*bad)->at("message"), "invalid mcp request id");

  a->send(R"({"type":"setAutoResume","enabled":false})");
  EXPECT_TRUE(engine_.proc().wait_output("tillerd.auto_continue_setting agent=fake-1 setting=Some(false) resumes=false"));

  // Another agent has no child at all.
  ASSERT_TRUE(a->ws->send_text(envelope(R"({"type":"userMessage","content":"hi","messageId":"x-1"})", "ghost")));
  // The refusal for agent ghost arrives on the connection that sent the message, and the echoed
  // messageId tells the client which message it is about.
  auto ghost = a->until(error_is("noChild"));
  ASSERT_TRUE(ghost);
  EXPECT_EQ(msg_of(*ghost)->at("messageId"), "x-1");
  EXPECT_EQ(msg_of(*ghost)->at("message"), "no live claude child for this agent");
}

// The CLI as an MCP client of the engine's browser endpoint: directly over
// HTTP (engine on a loopback port) and through `tillerd mcp-bridge` as its
// stdio MCP server (engine on a unix socket). The app's window answers the
// relayed browserCall; the CLI gets the tool result and the turn completes.
TEST(ClaudeCliBrowser, ToolCallRelayedToTheAppOverHttpAndThroughTheBridge) {
  if (!claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed (scripts/setup.sh)";
  // Each pass builds its own model server, folders, engine and client, so nothing of the HTTP pass
  // is left for the bridge pass.
  for (bool bridge : {false, true}) {
    SCOPED_TRACE(bridge ? "mcp-bridge" : "http");
    FakeModelServer model{std::string(kModelScenario)};
    ASSERT_TRUE(model.ok());
    TempDir home("claude-home"), proj("claude-proj");
    Engine engine(session_engine({}, bridge ? std::optional<std::string>("engine.sock") : std::nullopt));
    // Declared after the engine and the folders, so it is destroyed before them, also when an
    // ASSERT leaves the test early.
    struct Retire { Engine& e; ~Retire() { e.retire(10s); } } retire{engine};  // its CLI ends before the folders go
    auto app = std::make_unique<Agent>();
    app->ws = engine.client("run-app", std::vector<std::string>{"browserRelay"});
    app->id = "claude-b";
    // The browser tool is allowed up front, since this test answers no permission prompt and the
    // turn would wait on one.
    std::vector<std::string> argv{claude_cli_path(), "--input-format", "stream-json", "--output-format", "stream-json",
                                  "--verbose", "--permission-prompt-tool", "stdio",
                                  "--allowedTools", "mcp__quorrin-browser__browser_tabs"};
    bj::object spawn{{"type", "spawn"}, {"cwd", proj.path().string()}, {"browserRelay", true}};
    bj::array args;
    for (auto& s : argv) args.push_back(bj::string(s));
    spawn["argv"] = std::move(args);
    bj::object envo;
    for (const auto& [k, v] : claude_cli_env(home.path(), model)) envo[k] = v;
    spawn["env"] = std::move(envo);
    app->send(R"({"type":"subscribe"})");
    app->send(text_of(spawn));
    auto spawned = app->until([](const bj::value& env) {
      auto* m = msg_of(env);
      return m && member_is(*m, "type", "spawned");
    });
    ASSERT_TRUE(spawned) << engine.proc().output();
    // The pid leads to the child's /proc entries further down, where its token and its
    // configuration path are read.
    const int64_t pid = msg_of(*spawned)->at("pid").to_number<int64_t>();
    app->say("use the browser", "m-1");
    auto call = app->until([](const bj::value& env) {
      auto* m = msg_of(env);
      return m && member_is(*m, "type", "browserCall");
    }, 60s);
    ASSERT_TRUE(call) << engine.proc().output();
    const bj::object& m = *msg_of(*call);
    EXPECT_EQ(m.at("request").at("params").at("name"), "browser_tabs");
    bj::object text{{"type", "text"}, {"text", "tab 1: the answering page"}};
    // Two ids must come back unchanged: the JSON-RPC id pairs the response with the tool call, and
    // callId pairs the browserResult with the relayed browserCall.
    bj::object response{{"jsonrpc", "2.0"}, {"id", m.at("request").at("id")},
                        {"result", bj::object{{"content", bj::array{text}}}}};
    bj::object result{{"type", "browserResult"}, {"callId", m.at("callId")}, {"response", response}};
    ASSERT_TRUE(app->ws->send_text(envelope(text_of(result))));
    auto done = app->until(event_is("result"), 60s);
    ASSERT_TRUE(done) << engine.proc().output();
    EXPECT_NE(text_of(*done).find("the tool is done"), std::string::npos) << text_of(*done);
    // The model saw the app's answer as the tool's result.
    bool answered = false;
    for (const auto& r : model.requests())
      if (r.as_object().contains("toolResultText") &&
          text_of(r.at("toolResultText")).find("tab 1: the answering page") != std::string::npos)
        answered = true;
    EXPECT_TRUE(answered);
    // The CLI defers MCP tools behind its tool search, so the model's
    // requests do not list them: ask the server its configuration names, with
    // the token the CLI was given, for its tools.
    std::string token, config;
    {
      std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
      // Entries in environ end with a zero byte, hence the delimiter. The name and its equals sign
      // are 26 characters long, so substr(26) is the value.
      for (std::string kv; std::getline(environ, kv, '\0');)
        if (kv.starts_with("QUORRIN_BROWSER_MCP_TOKEN=")) token = kv.substr(26);
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::vector<std::string> words;
      for (std::string w; std::getline(cmdline, w, '\0');) words.push_back(w);
      // Stops one short of the end, so a flag in last place is not followed by a read past the
      // words.
      for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--mcp-config") config = words[i + 1];
    }
    // A token that was not found has size 0 and ends the test here, before it goes into a command
    // line.
    ASSERT_EQ(token.size(), 32u);
    std::ifstream cf(config);
    bj::value server = bj::parse(std::string(std::istreambuf_iterator<char>(cf), {})).at("mcpServers").at("quorrin-browser");
    // The configuration file must not hold the token; the child has it from its environment.
    EXPECT_EQ(text_of(server).find(token), std::string::npos);
    std::string list_answer;
    if (bridge) {
      const bj::array& a = server.at("args").as_array();
      ASSERT_EQ(a.size(), 5u);
      // The assignment stands after the pipe, so it applies to the bridge and not to printf.
      // printf adds the line feed that ends a message on a stdio MCP server, and standard error is
      // dropped because the output is parsed as one JSON document.
      std::string cmd = "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}' | QUORRIN_BROWSER_MCP_TOKEN=" +
                        token + " '" + std::string(server.at("command").as_string()) + "'";
      for (const auto& w : a) cmd += " '" + std::string(w.as_string()) + "'";
      cmd += " 2>/dev/null";
      FILE* f = ::popen(cmd.c_str(), "r");
      ASSERT_TRUE(f);
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) list_answer.append(buf, n);
      ::pclose(f);
    } else {
      std::string url(server.at("url").as_string());
      std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
      std::string cmd = "curl -s -X POST -H 'Accept: application/json' -H 'Authorization: Bearer " + token +
                        "' --data '" + body + "' '" + url + "'";
      FILE* f = ::popen(cmd.c_str(), "r");
      ASSERT_TRUE(f);
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) list_answer.append(buf, n);
      ::pclose(f);
    }
    // Both ways must offer the same 15 tools; the number changes with the engine's browser tool
    // list.
    EXPECT_EQ(bj::parse(list_answer).at("result").at("tools").as_array().size(), 15u) << list_answer;
    EXPECT_TRUE(engine.proc().wait_output("tillerd.browser_relay agent=claude-b tool=browser_tabs outcome=ok"));
  }
}

}  // namespace
}  // namespace quorrin::test_support
