// The Claude adapter on real child processes: the fake harness plays the
// CLI's stream-json side from a scenario.
#include "engine/harness/claude/adapter.h"

#include <gtest/gtest.h>

#include "base/json/tape.h"
#include "engine/child/child_test_support.h"
#include "engine/harness/claude/stream_json.h"
#include "engine/harness/claude/requests.h"

namespace quorrin::claude {
namespace {

using namespace child::testing;
namespace bj = boost::json;
using protocol::ServerMsg;

// The Claude side every scenario shares: initialize (with models and the
// remote-control bridge), rename, remote control on and off, MCP status.
constexpr std::string_view kCli = R"(
once json type=control_request request.subtype=initialize
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[{"resolvedModel":"claude-opus-4-1"},{"resolvedModel":"claude-sonnet-4-5"}],"remote_control_auto_enable":true}}}
on json type=control_request request.subtype=remote_control request.enabled=true
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"bridge_session_id":"br-${@seq}"}}}
on json type=control_request request.subtype=remote_control
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
on json type=control_request request.subtype=rename_session
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
on json type=control_request request.subtype=mcp_status
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"mcpServers":[{"name":"fs","status":"connected","config":{"type":"http","url":"https://u:p@h.example/x?q"},"tools":[1,2]}]}}}
on json type=control_request request.subtype=set_model
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"model":${request.model}}}}
on json type=control_response
  emit {"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu-1","content":${response.response.behavior}}]}}
  emit {"type":"result","subtype":"success","session_id":"s-1"}
)";

// Engine messages published for the agent, in order.
struct Published {
  // Guards msgs, because the callable from publish() may run on an io thread while the test body
  // polls. Each reader copies what it needs under the lock, so no caller holds it while waiting.
  std::mutex mu;
  std::condition_variable cv;
  // Entries are appended and not removed, so an index a test has checked once still names the same
  // message later.
  std::vector<ServerMsg> msgs;

  // The callable keeps a bare pointer to this object, so the object must outlive the harness that
  // holds the callable. In the fixture pub is declared before c, so the fixture's own hold on the
  // child goes first.
  Publish publish() {
    return [this](ServerMsg m) {
      std::lock_guard lk(mu);
      msgs.push_back(std::move(m));
      cv.notify_all();
    };
  }
  // The event payloads as text.
  std::vector<std::string> events() {
    // Other kinds of message, such as Models and Session, are skipped, so an index into this list
    // is not an index into msgs.
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& m : msgs)
      if (auto* e = std::get_if<protocol::server::Event>(&m)) out.push_back(json::to_text(*e->payload));
    return out;
  }
  // Applies the same filter as events() but returns the payloads themselves, so that a test can
  // look at the text and head they carry, which a fresh serialization would hide.
  std::vector<protocol::Payload> payloads() {
    std::lock_guard lk(mu);
    std::vector<protocol::Payload> out;
    for (const auto& m : msgs)
      if (auto* e = std::get_if<protocol::server::Event>(&m)) out.push_back(e->payload);
    return out;
  }
  // Each poll searches from the first event, so an event published before the call also counts. To
  // wait for a second turn use a needle the first turn cannot match, or wait for a count of
  // events.
  bool wait_event(std::string_view needle) {
    return eventually([&] {
      for (const auto& e : events())
        if (e.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lk(mu);
    std::vector<T> out;
    for (const auto& m : msgs)
      if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
    return out;
  }
};

// Runs one fake child per test. A test that needs other timings must change the timings member
// before start(), which hands the harness a copy.
struct ClaudeChild : ::testing::Test {
  IoThreads io;
  EventLog log;
  Published pub;
  LogCapture logs;
  DebugLines debug;
  TempDir dir;
  ClaudeTimings timings;
  std::shared_ptr<child::AgentChild> c;

  ClaudeChild() {
    // The path lies in the test's own directory, so a managed settings file on the machine cannot
    // change the outcome.
    timings.auto_continue.managed_settings = dir.path() / "managed-settings.json";
    timings.auto_continue.check_slice = 10ms;
  }
  ~ClaudeChild() override {
    // c stays null when start() failed to spawn. Otherwise the child is ended by closing its
    // input, and the waits keep the log, the publisher and the io threads alive until its exit has
    // been reported.
    if (c) {
      child::child_stdin_close_request(*c->stdin_queue);
      c->exit_watch.wait_blocking(kWait);
      log.wait_exit();  // the event is the watcher's last step, after the flag
    }
  }

  // A failed ASSERT in this helper returns from the helper alone, so the test body would go on,
  // possibly with a null c.
  void start(std::string_view turn_rules, child::EnvMap env = {}, child::ChildOptions opts = {}) {
    // The shared rules come before the test's own. The arguments hold the adjacent pair
    // "--input-format" "stream-json", which is the condition for claude_argv_with_replay to add
    // the replay flag.
    child::ChildSpawn s = fake_spawn("agent-1", std::string(kCli) + std::string(turn_rules),
                                     {"--input-format", "stream-json", "--output-format", "stream-json"});
    s.cwd = dir.path().string();
    s.env = std::move(env);
    // Set after the caller's environment is moved in, so it wins over a HOME given there. Without
    // CLAUDE_CONFIG_DIR the config directory then resolves to .claude inside the temporary
    // directory.
    s.env["HOME"] = dir.path().string();
    // Replaces the caller's drain timeout; the other options, such as stdin_max_bytes, are kept.
    opts.drain_timeout = 2s;
    s.options = opts;
    child::ChildHooks hooks;
    hooks.events = log.sender();
    hooks.harness = std::make_shared<ClaudeHarness>(&io.io, pub.publish(), timings);
    auto r = child::child_spawn(io.io, std::move(s), std::move(hooks));
    ASSERT_TRUE(r) << r.error().text();
    c = *r;
    // The initialize answer asks for remote control, and the request that follows is answered with
    // a bridge id. Waiting for that line puts the whole handshake behind the test, so later checks
    // need not allow for it.
    ASSERT_TRUE(wait_for_line(logs, "outcome=bridged bridge=br-"));
  }
  // The message id is derived from the text, so "hello" is sent as "m-hello" and a test can
  // predict the id it will find in the cells.
  void send(std::string_view text, std::string label = "run-1") {
    auto r = claude_user_message_route(*c, bj::string(text), label, std::string("m-") + std::string(text));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Returns a copy. Changing it does not touch the child; a test that wants to alter the state
  // goes through the cell's with().
  AutoContinueState ac() { return claude_of(*c)->auto_continue->get(); }
  ClaudeHarness* w() const { return claude_of(*c); }
};

// "hello" yields four records (echo, init, assistant, result) and any other text yields two. The
// rule for "hello" stands first because the general one would match it as well.
constexpr std::string_view kTurn = R"(
on json type=user message.content=hello
  emit {"type":"user","isReplay":true,"uuid":${uuid},"message":${message},"session_id":"s-1"}
  emit {"type":"system","subtype":"init","session_id":"s-1","tools":[]}
  emit {"type":"assistant","session_id":"s-1","message":{"content":[{"type":"text","text":"hi there"}]}}
  emit {"type":"result","subtype":"success","session_id":"s-1","result":"hi there"}
on json type=user
  emit {"type":"assistant","session_id":"s-1","message":{"content":[{"type":"text","text":${message.content}}]}}
  emit {"type":"result","subtype":"success","session_id":"s-1"}
)";

TEST_F(ClaudeChild, TurnRecordsReachTheHubInOrderAndTheEngineAnswersStayInside) {
  start(kTurn);
  // Read without waiting: the models come with the initialize answer, and start() returned only
  // after the later bridge answer.
  auto models = pub.all<protocol::server::Models>();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].models.size(), 2u);
  EXPECT_EQ(c->models->get().size(), 2u);
  EXPECT_TRUE(logs.has("tillerd.child_remote_control agent=agent-1 auto_enable=true"));
  EXPECT_TRUE(w()->remote_control->get().bridged);

  send("hello");
  ASSERT_TRUE(pub.wait_event("\"type\":\"result\""));
  auto ev = pub.events();
  ASSERT_EQ(ev.size(), 4u);  // nothing of initialize or remote control leaks
  EXPECT_NE(ev[0].find("\"isReplay\":true"), std::string::npos);
  EXPECT_NE(ev[1].find("\"subtype\":\"init\""), std::string::npos);
  EXPECT_NE(ev[2].find("hi there"), std::string::npos);
  EXPECT_NE(ev[3].find("\"type\":\"result\""), std::string::npos);
  // All four records carry session_id "s-1", yet one Session message goes out, so a repeated id is
  // not announced again.
  EXPECT_EQ(pub.all<protocol::server::Session>().size(), 1u);
  // The cell checks from here do not poll after the result event, so they rely on the adapter
  // updating its cells before it publishes the record.
  EXPECT_EQ(c->session_id->get(), "s-1");
  EXPECT_TRUE(w()->init_record->get().has_value());
  // The echo found its sender; the turn is over.
  auto slot = w()->replay_slot->get();
  EXPECT_FALSE(slot.has_value());  // cleared by the result
  EXPECT_FALSE(c->turn_clock->get().has_value());
  EXPECT_EQ(w()->last_message_id->get(), "m-hello");

  // A second turn in the same child.
  send("again");
  // The first turn's result would satisfy wait_event at once, so the total is awaited instead: 4
  // events from "hello" plus 2 from "again".
  ASSERT_TRUE(eventually([&] { return pub.events().size() == 6; }));
  EXPECT_NE(pub.events()[4].find("again"), std::string::npos);
}

TEST_F(ClaudeChild, PermissionPromptIsHeldUntilAnsweredOnce) {
  start(R"(
on json type=user
  emit {"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"tu-1","input":{"command":"ls"}}}
  emit {"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"tu-1","input":{"command":"ls"}}}
)");
  send("run ls");
  // The fake sends the same prompt twice. Both records reach the hub, which gives 2 events, but
  // the repeated request id is logged and held as pending once.
  ASSERT_TRUE(eventually([&] { return logs.matching("child_request_pending").size() == 1 && pub.events().size() == 2; }));
  ASSERT_EQ(c->pending_permissions->get().size(), 1u);

  // The request_id ties this answer to the held prompt. The fake replies to any control_response
  // with a tool result and a result record, which makes each delivered answer visible as two
  // events.
  auto payload = *json::parse_value(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-1","response":{"behavior":"allow","updatedInput":{}}}})");
  auto first = control_response_handle(*c, payload);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, ControlResponseOutcome::Delivered);
  EXPECT_TRUE(c->pending_permissions->get().empty());
  // The prompt is no longer pending, but its id is remembered as answered, so the repeat is
  // reported as Duplicate rather than written to the child again.
  EXPECT_EQ(*control_response_handle(*c, payload), ControlResponseOutcome::Duplicate);
  ASSERT_TRUE(pub.wait_event("\"type\":\"result\""));
  // The child got exactly one answer.
  EXPECT_EQ(pub.events().size(), 4u);
}

TEST(AnsweredControlResponses, KeepsTheLastSixtyFour) {
  AnsweredControlResponses a;
  int calls = 0;
  // Stands in for the write to the child and counts how often it is really called.
  auto count = [&](const bj::value&) -> std::expected<void, ChildError> {
    ++calls;
    return {};
  };
  bj::value p;
  // The ids r0 to r64 are 65 entries, so storing r64 drops r0 and leaves r1 to r64.
  for (int i = 0; i < 65; ++i) EXPECT_TRUE(*a.deliver_once("r" + std::to_string(i), p, count));
  EXPECT_EQ(calls, 65);
  EXPECT_TRUE(*a.deliver_once("r0", p, count));  // pushed out by the 65th
  // Delivering r0 again dropped r1, the oldest by then, so r64 is still remembered and the call
  // returns false without delivering.
  EXPECT_FALSE(*a.deliver_once("r64", p, count));
  // A failed delivery is not remembered.
  auto fail = [](const bj::value&) -> std::expected<void, ChildError> { return std::unexpected(ChildError::closed()); };
  // There is no dereference here: this checks that the call returned an error. The lines with *
  // check the bool inside a successful result, true for delivered and false for already answered.
  EXPECT_FALSE(a.deliver_once("r100", p, fail));
  EXPECT_TRUE(*a.deliver_once("r100", p, count));
}

// The text "first" ends in a usage limit, and any other text is echoed back as a normal turn. The
// echo lets a test see what the adapter wrote, including a "continue" of its own.
constexpr std::string_view kLimitTurn = R"(
on json type=user message.content=first
  emit {"type":"assistant","error":"rate_limit","message":{"content":[{"type":"text","text":"limit reached"}]}}
  emit {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1000}}
  emit {"type":"result","subtype":"success","is_error":true}
on json type=user
  emit {"type":"assistant","message":{"content":[{"type":"text","text":${message.content}}]}}
  emit {"type":"result","subtype":"success"}
)";

TEST_F(ClaudeChild, UsageLimitIsContinuedAfterTheDelay) {
  // The scenario's reset time is long past, so with a delay of 0 the armed timer is due at once.
  start(kLimitTurn, {{"QUORRIN_TILLERD_AUTO_CONTINUE_DELAY_MS", "0"}});
  send("first");
  ASSERT_TRUE(pub.wait_event("\"text\":\"continue\""));
  EXPECT_TRUE(wait_for_line(logs, "tillerd.auto_continue_sent agent=agent-1"));
  // resetsAt is in seconds and the engine's clock in milliseconds: 1000 becomes 1000000.
  EXPECT_TRUE(logs.has("tillerd.auto_continue_armed agent=agent-1 resets_at_ms=1000000"));
  // The armed needle stops after the state because more fields follow; the idle one includes the
  // closing brace, so it also checks that nothing follows.
  EXPECT_TRUE(pub.wait_event(R"({"type":"vuvudazid_auto_continue","state":"armed")"));
  EXPECT_TRUE(pub.wait_event(R"({"type":"vuvudazid_auto_continue","state":"idle"})"));
  // The continued turn ended normally. Its result is read after the echo
  // waited for above (and the idle status is published before the
  // "continue" is even written), so the count is waited for, not read once.
  EXPECT_TRUE(eventually([&] { return ac().consecutive == 0; })) << ac().consecutive;
}

TEST_F(ClaudeChild, MessagesWrittenWhileArmedAreSentInsteadOfContinue) {
  start(kLimitTurn);  // the default delay: armed for a minute
  send("first");
  ASSERT_TRUE(pub.wait_event("\"state\":\"armed\""));
  // The call succeeds although the message is held back: while the timer is armed, user messages
  // are queued in deferred in the order they were sent.
  send("one");
  send("two");
  EXPECT_TRUE(logs.has("tillerd.auto_continue_deferred agent=agent-1 count=2"));
  // This copy is taken before the timer fires, since the uuids are needed afterwards to check the
  // "sent" list.
  auto s = ac();
  ASSERT_EQ(s.deferred.size(), 2u);
  EXPECT_EQ(s.deferred[0].message_id, "m-one");
  // Fire now.
  claude_of(*c)->auto_continue->with([](AutoContinueState& st) { st.armed_timer->fire_at_ms = 1; });
  ASSERT_TRUE(wait_for_line(logs, "tillerd.auto_continue_sent_deferred agent=agent-1 count=2"));
  // "two" is written last, so once its reply is here the list copied next also holds the reply to
  // "one".
  ASSERT_TRUE(pub.wait_event(R"({"type":"assistant","message":{"content":[{"type":"text","text":"two"}]}})"));
  auto ev = pub.events();
  // The status names the messages by uuid in the order they were written, so the two ids are
  // compared as one ordered string.
  std::string sent = "\"sent\":[\"" + s.deferred[0].uuid + "\",\"" + s.deferred[1].uuid + "\"]";
  EXPECT_TRUE(pub.wait_event(sent));
  for (const auto& e : ev) EXPECT_EQ(e.find("\"text\":\"continue\""), std::string::npos);
  // "one" went before "two".
  size_t one = 0, two = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    // Looks at assistant replies alone, because the check is about the order in which the child
    // received the texts.
    if (ev[i].rfind(R"({"type":"assistant")", 0) != 0) continue;
    if (ev[i].find("\"text\":\"one\"") != std::string::npos) one = i;
    if (ev[i].find("\"text\":\"two\"") != std::string::npos) two = i;
  }
  EXPECT_LT(one, two);
}

TEST_F(ClaudeChild, ArmedContinueIsCancelledWhenTheChildGoesOrTheSettingIsOff) {
  start(kLimitTurn);
  send("first");
  ASSERT_TRUE(pub.wait_event("\"state\":\"armed\""));
  send("later");
  // The uuid is saved while the message is still queued; at() throws, and so fails the test, if
  // nothing was deferred.
  std::string uuid = ac().deferred.at(0).uuid;
  child::child_stdin_close_request(*c->stdin_queue);  // the fake exits at end of input
  ASSERT_TRUE(log.wait_exit());
  ASSERT_TRUE(wait_for_line(logs, "tillerd.auto_continue_cancelled agent=agent-1 reason=child_gone deferred_dropped=1"));
  // The dropped message was accepted earlier but not written to the child, so its uuid is
  // published to tell clients that it will not be sent.
  EXPECT_TRUE(pub.wait_event("\"dropped\":[\"" + uuid + "\"]"));
  EXPECT_FALSE(ac().armed_timer);
}

TEST_F(ClaudeChild, SettingOffCancelsAtFireTime) {
  // The limit still arms the timer when resuming is off. The setting is checked when the timer
  // fires, and the delay of 0 makes that happen at once.
  start(kLimitTurn, {{"QUORRIN_TILLERD_AUTO_CONTINUE_DELAY_MS", "0"}, {"QUORRIN_TILLERD_AUTO_RESUME", "0"}});
  send("first");
  ASSERT_TRUE(wait_for_line(logs, "tillerd.auto_continue_cancelled agent=agent-1 reason=setting_off"));
  EXPECT_TRUE(logs.has("resumes=false"));
  EXPECT_FALSE(logs.has("tillerd.auto_continue_sent"));
  // The explicit setting goes back to the settings files, which say nothing: on.
  claude_set_auto_resume(*c, std::nullopt);
  // The child's environment still says 0, yet resumes is true: the variable gives the starting
  // value of the explicit setting and is not consulted again once that is cleared.
  EXPECT_TRUE(logs.has("tillerd.auto_continue_setting agent=agent-1 setting=None resumes=true"));
}

TEST_F(ClaudeChild, RenameWithRemintTurnsTheBridgeOffAndOn) {
  start(kTurn);
  ASSERT_TRUE(claude_rename(*c, "Ünïcödé tîtle", true));
  // title_len counts characters, not bytes: the title has 13 characters, but five of them take two
  // bytes in UTF-8, which makes 18 bytes.
  EXPECT_TRUE(logs.has("tillerd.child_rename agent=agent-1 pid=" + std::to_string(c->pid) + " title_len=13 remint=true"));
  // Turning the bridge on again is the last step, so once this line is logged the lines for the
  // rename and for turning it off can be checked without waiting.
  ASSERT_TRUE(wait_for_line(logs, "step=on outcome=bridged bridge=br-"));
  EXPECT_TRUE(logs.has("tillerd.child_rename agent=agent-1 pid=" + std::to_string(c->pid) + " outcome=ok"));
  EXPECT_TRUE(logs.has("step=off outcome=sent"));
  EXPECT_TRUE(pub.events().empty());  // every answer was the engine's own
  // Each request id leaves outstanding when its answer arrives; one left behind would mean an
  // answer was not recognized as the engine's own.
  EXPECT_TRUE(w()->remote_control->get().outstanding.empty());
}

TEST_F(ClaudeChild, McpStatusAnswerIsRewrittenAndSettingsAnswersPassOn) {
  start(kTurn);
  ASSERT_TRUE(claude_mcp_handle(*c, "mcp-1", protocol::mcp_op::Status{}));
  ASSERT_TRUE(pub.wait_event("mcpServers"));
  // The rewrite reduces the config to what a client may see: type becomes transport, the URL loses
  // its user, password, path and query, and the tools list [1,2] becomes toolCount 2.
  EXPECT_EQ(pub.events()[0],
            R"({"type":"control_response","response":{"subtype":"success","request_id":"mcp-1","response":{"mcpServers":[{"name":"fs","status":"connected","transport":"http","host":"https://h.example","toolCount":2}]}}})");
  // The id is kept just until its answer has been rewritten; it is what marks a control_response
  // as an MCP answer.
  EXPECT_TRUE(w()->mcp_requests->get().empty());
  // An id with the engine's own prefix is refused from a caller, since it could be confused with a
  // request the engine made itself.
  EXPECT_FALSE(claude_mcp_handle(*c, "vuvudazid-1", protocol::mcp_op::Status{}));

  auto id = claude_set_model(*c, "opus");
  ASSERT_TRUE(id);
  // The id holds the counter's value before it was advanced, hence the minus one. This works as
  // long as no other request is minted between the two calls.
  EXPECT_EQ(*id, "vuvudazid-" + std::to_string(c->pid) + "-" + std::to_string(c->request_counter->load() - 1));
  ASSERT_TRUE(pub.wait_event("\"model\":\"opus\""));
  EXPECT_TRUE(logs.has("tillerd.child_model agent=agent-1 pid=" + std::to_string(c->pid) + " model=opus"));
}

// Records the adapter passes on unchanged keep the child's line as their
// text; the MCP status answer it rewrites goes out as the rewritten value.
TEST_F(ClaudeChild, UnchangedRecordsKeepTheirLineAndRewrittenOnesLoseIt) {
  start(kTurn);
  ASSERT_TRUE(claude_mcp_handle(*c, "mcp-1", protocol::mcp_op::Status{}));
  ASSERT_TRUE(pub.wait_event("mcpServers"));
  send("hello");
  ASSERT_TRUE(pub.wait_event("\"type\":\"result\""));
  auto all = pub.payloads();
  // One MCP answer plus the four records for "hello". The MCP answer was awaited before the
  // message was sent, so it is at index 0.
  ASSERT_EQ(all.size(), 5u);
  // With no text kept, the encoder has to serialize the rewritten value. Keeping the child's line
  // here would send out the URL with its user and password.
  EXPECT_FALSE(all[0].text()) << "the rewritten MCP answer";
  std::string envelope = protocol::protocol_encode_envelope("agent-1", protocol::server::Event{all[0]});
  EXPECT_NE(envelope.find("\"toolCount\":2"), std::string::npos) << envelope;
  EXPECT_EQ(envelope.find("u:p@"), std::string::npos) << envelope;
  for (size_t i = 1; i < all.size(); ++i) {
    auto text = all[i].text();
    ASSERT_TRUE(text) << json::to_text(*all[i]);
    auto back = json::parse_value(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *all[i]);
    // The child's line goes into the envelope byte for byte, so key order and spacing survive
    // without serializing the record again.
    EXPECT_EQ(protocol::protocol_encode_envelope("agent-1", protocol::server::Event{all[i]}),
              R"({"v":2,"agentId":"agent-1","msg":{"type":"event","payload":)" + std::string(*text) + "}}");
  }
  // Only the reply streaming by is read for its head; the records the
  // adapter keeps or reads deeply are whole.
  for (const auto& p : all) {
    if (p->as_object().at("type") == "assistant") {
      // The head of an assistant record leaves out the message body, while access through the
      // payload itself still gives the whole record.
      EXPECT_FALSE(p.head().as_object().contains("message"));
      EXPECT_TRUE(p->as_object().contains("message"));
    } else {
      EXPECT_EQ(p.head(), *p);
    }
  }
}

TEST_F(ClaudeChild, ChildThatDoesNotReadIsRefusedWithoutTrace) {
  child::ChildOptions opts;
  // Enough for the handshake in start(), yet less than the 300 characters sent below, so that
  // message is refused by its size alone.
  opts.stdin_max_bytes = 256;
  start(kTurn, {}, opts);
  auto r = claude_user_message_route(*c, bj::string(std::string(300, 'x')), "run-1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "childBusy");
  // A refused message must leave no mark: a stale uuid would wait for an echo that cannot come,
  // and a running turn clock would make the child look busy.
  EXPECT_TRUE(w()->uuid_map->get().empty());
  EXPECT_FALSE(c->turn_clock->get().has_value());
  EXPECT_FALSE(claude_rename(*c, std::string(10, 'x'), false));  // no 1024 bytes of room
  auto e = claude_set_effort(*c, std::string(300, 'e'));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, child::kChildBusyText);
}

// A shell started in one turn ends between turns; then the CLI sends init.
constexpr std::string_view kBackground = R"(
on json type=user message.content=bg
  emit {"type":"system","subtype":"task_started","task_id":"sh-1","task_type":"local_bash"}
  emit {"type":"result","subtype":"success"}
on json type=control_request request.subtype=interrupt
  emit {"type":"system","subtype":"task_notification","task_id":"sh-1"}
  emit {"type":"system","subtype":"init","session_id":"s-1"}
  emit {"type":"result","subtype":"success"}
)";

TEST_F(ClaudeChild, InitAfterTheSelfStartWindowIsNoTurn) {
  // Must come before start(), which copies the timings. With a window of 0 the init after the
  // task's end is already too late to count as a self-started turn.
  timings.self_start_window_ms = 0;
  start(kBackground);
  send("bg");
  ASSERT_TRUE(pub.wait_event("\"type\":\"result\""));
  // The interrupt serves as a trigger: the fake answers it with the end of the task, an init and a
  // result, without a user message.
  ASSERT_TRUE(claude_interrupt(*c, false));
  // Two events from "bg" and three from the interrupt. Waiting for the last of them ensures the
  // init was handled before the log is checked for a missing line.
  ASSERT_TRUE(eventually([&] { return pub.events().size() == 5; }));
  EXPECT_TRUE(logs.has("tillerd.child_task_ended agent=agent-1 task=sh-1"));
  EXPECT_FALSE(logs.has("tillerd.child_turn_self_started"));
}

TEST_F(ClaudeChild, BackgroundTasksAndSelfStartedTurns) {
  start(kBackground);
  send("bg");
  ASSERT_TRUE(wait_for_line(logs, "tillerd.child_task_started agent=agent-1 task=sh-1"));
  ASSERT_TRUE(pub.wait_event("\"type\":\"result\""));
  // The turn's result does not close the task: a background shell outlives the turn that started
  // it, and both cells keep it until its notification.
  EXPECT_EQ(w()->open_tasks->get().size(), 1u);
  EXPECT_EQ(w()->bg_shells->get().open.size(), 1u);
  // A client that joins now gets the open task's record again, with the time the engine observed
  // it added.
  auto replay = w()->replay(*c, child::ReplayPart::activity, {}, false);
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_NE(json::to_text(*std::get<protocol::server::Event>(replay[0]).payload).find("quorrin_observed_at_ms"), std::string::npos);
  // The task ends between turns; the CLI's next init is a turn it started by itself.
  ASSERT_TRUE(claude_interrupt(*c, false));
  ASSERT_TRUE(wait_for_line(logs, "tillerd.child_turn_self_started agent=agent-1"));
  EXPECT_TRUE(logs.has("tillerd.child_task_ended agent=agent-1 task=sh-1"));
  // Once the task has ended there is nothing to replay, so a client joining later is not shown a
  // finished shell as running.
  EXPECT_TRUE(eventually([&] { return w()->open_tasks->get().empty() && w()->replay(*c, child::ReplayPart::activity, {}, false).empty(); }));
  EXPECT_TRUE(logs.has("tillerd.child_background_shells agent=agent-1 count=0"));
}

}  // namespace
}  // namespace quorrin::claude
