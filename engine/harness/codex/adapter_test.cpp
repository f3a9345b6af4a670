// The Codex adapter's state machine, fed answers by hand over a stdin queue
// no writer drains (what the engine wrote is read back from the queue), and
// on real child processes: the fake harness plays the app-server's side.
#include "engine/harness/codex/adapter.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "engine/child/child_test_support.h"
#include "engine/harness/codex/hydrate.h"
#include "engine/harness/provider.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace quorrin::codex {
namespace {

using namespace child::testing;
namespace bj = boost::json;
using protocol::ServerMsg;
namespace srv = protocol::server;

// What the adapter published for the agent, in order.
struct Hub {
  // Guards msgs. In the tests on real children the adapter publishes from other threads while the
  // test thread reads, and cv wakes a test blocked in wait_for.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ServerMsg> msgs;
  // The returned callable keeps a pointer to this Hub, so the Hub must outlive the harness it is
  // given to. Both fixtures declare their hub ahead of the members that hold the harness, which
  // makes it the later one destroyed.
  child::Publish publish() {
    return [this](ServerMsg m) {
      std::lock_guard lk(mu);
      msgs.push_back(std::move(m));
      cv.notify_all();
    };
  }
  // Serializes the payloads of the published events in order and skips every other kind of
  // message. The texts are copies, so the caller can compare them without the lock.
  std::vector<std::string> events() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& m : msgs)
      if (auto* e = std::get_if<srv::Event>(&m)) out.push_back(json::to_text(*e->payload));
    return out;
  }
  // Plain substring search over the serialized payloads: a needle must match the serializer's key
  // order and spacing exactly. It takes mu through events(), so it must not be called with mu
  // held.
  bool has_event(std::string_view needle) {
    for (const auto& e : events())
      if (e.find(needle) != std::string::npos) return true;
    return false;
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lk(mu);
    std::vector<T> out;
    for (const auto& m : msgs)
      if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
    return out;
  }
  // The count covers everything still in msgs, not just what arrives after the call, so a message
  // published before the wait satisfies it at once, and n is a total rather than an increment.
  template <class T>
  bool wait_for(size_t n = 1) {
    return wait_until(mu, cv, [&] {
      size_t k = 0;
      for (auto& m : msgs) k += std::holds_alternative<T>(m);
      return k >= n;
    });
  }
};

// The settings each test thread starts with. The config object is empty, and the handshake test
// shows that the thread/start params then carry no config key at all.
protocol::CodexWireSpawn wire_spawn() {
  protocol::CodexWireSpawn w;
  w.approval_policy = "on-request";
  w.sandbox = "workspace-write";
  w.cwd = "/work/p";
  w.config = bj::object{};
  return w;
}

// ---- the state machine over a queue nobody drains

struct CodexState : ::testing::Test {
  // The order of the members matters: c and h both own the harness, which publishes into hub, so
  // hub stands before them and is destroyed after them.
  Hub hub;
  LogCapture logs;
  child::AgentChild c;
  std::shared_ptr<CodexHarness> h;

  // Takes the harness through the seam in the order a spawn does: launch, attach, first_requests.
  // The id of a thread to resume travels in the launch plan. On return the stdin queue holds one
  // line, the "initialize" request, and the next move belongs to the test.
  void make(protocol::CodexWireSpawn w = wire_spawn(), std::optional<std::string> resume = std::nullopt,
            uint64_t max_lines = 8) {
    h = std::make_shared<CodexHarness>(nullptr, hub.publish(), w);
    child::LaunchPlan plan;
    plan.cwd = "/tmp";
    plan.resume_session = resume;
    h->launch(plan);
    c.agent_id = "agent-c";
    c.pid = 0x7ffffff0;  // no such process: the kill of a failure reaches nobody
    c.harness = h;
    c.session_id = child::make_cell<std::optional<std::string>>();
    c.pending_permissions = child::make_cell<std::vector<child::PendingPermission>>();
    c.turn_clock = child::make_cell<std::optional<uint64_t>>();
    c.exited = child::make_cell<bool>(true);  // reaped already: no signal is sent
    c.request_counter = std::make_shared<std::atomic<uint64_t>>(0);
    // max_lines is more than the size of this queue: the adapter also takes it as the bound on
    // commands held while the thread starts. The byte limit is 1 << 20, or 1048576, far above what
    // these tests write.
    c.stdin_queue = std::make_shared<child::StdinQueue>(max_lines, 1 << 20);
    // The harness takes its handles from the record here, so every cell and the queue must be in
    // place first. The tests then see its work through the same cells, for example the thread id
    // in c.session_id.
    h->attach(c);
    auto first = h->first_requests(c);
    child::child_stdin_enqueue_lines(*c.stdin_queue, std::move(first), false);
  }
  // The lines written since the last call, parsed.
  std::vector<bj::value> written() {
    auto s = c.stdin_queue->shared();
    std::lock_guard lk(s->mu);
    std::vector<bj::value> out;
    for (auto& l : s->lines) out.push_back(bj::parse(l));
    // The counters are reset together with the lines. Left alone, they would go on charging the
    // removed lines against the limits, and with 8 lines allowed a longer test would soon be
    // refused as busy.
    s->lines.clear();
    s->queued_lines = 0;
    s->queued_bytes = 0;
    return out;
  }
  static std::string method(const bj::value& v) { return std::string(v.at("method").as_string()); }
  static std::string id(const bj::value& v) { return std::string(v.at("id").as_string()); }
  // Echoes the request's own id, which is how the harness finds what the answer belongs to.
  // handle_inbound runs on the calling thread, so whatever the answer causes to be written is
  // already in the queue when this returns.
  void answer(const bj::value& request, std::string_view result) {
    bj::object a;
    a["id"] = request.at("id");
    a["result"] = bj::parse(result);
    h->handle_inbound(std::move(a));
  }
  // The same path as answer(), with an error object in place of the result.
  void fail(const bj::value& request, int code, std::string_view message) {
    bj::object a;
    a["id"] = request.at("id");
    a["error"] = bj::object{{"code", code}, {"message", message}};
    h->handle_inbound(std::move(a));
  }
  // initialize answered and the thread request written; gives that request.
  bj::value handshake(std::string_view ua = "codex_cli_rs/0.177.3 (Linux)") {
    // Draining the queue here also proves that "initialize" is the sole line sent so far; commands
    // submitted before the handshake must not show up. The helper therefore needs a fresh make()
    // with nothing else written.
    auto init = written();
    EXPECT_EQ(init.size(), 1u);
    EXPECT_EQ(method(init[0]), "initialize");
    answer(init[0], std::string(R"({"userAgent":")") + std::string(ua) + "\"}");
    auto next = written();
    // The answer to "initialize" releases two lines at once: the "initialized" notification, which
    // has no id, and then the thread request. Index 1 is the one that needs an answer.
    EXPECT_EQ(next.size(), 2u);
    EXPECT_EQ(json::to_text(next[0]), R"({"method":"initialized"})");
    return next[1];
  }
  // Leaves the thread "thr-1" started and the queue drained. The rate-limit read is sent last,
  // after any held commands, and stays unanswered, so it is still pending in the tests that begin
  // here.
  void start_thread() {
    bj::value start = handshake();
    answer(start, R"({"thread":{"id":"thr-1"}})");
    auto after = written();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(method(after.back()), "account/rateLimits/read");
  }
  // The turn id the harness steers and interrupts with comes from this notification, so a test has
  // to send it before either can reach the wire.
  void turn_started(std::string_view turn) {
    h->handle_inbound(bj::parse(std::string(R"({"method":"turn/started","params":{"turn":{"id":")") + std::string(turn) + "\"}}}"));
  }
};

// Covers the whole normal path: commands held during the handshake, their release in order, the
// messages published for the new thread, and what a later subscriber is given.
TEST_F(CodexState, HandshakeStartsTheThreadThenRunsTheQueuedCommandsInOrder) {
  make();
  // Submitted while the thread starts: a turn, a model change, a rename.
  EXPECT_EQ(h->submit(command::Turn{bj::parse(R"([{"type":"text","text":"a"}])").as_array()}), "queued");
  EXPECT_EQ(h->submit(command::SetModel{"gpt-x"}), "queued");
  EXPECT_EQ(h->submit(command::Rename{"title"}), "queued");
  bj::value start = handshake();
  EXPECT_EQ(method(start), "thread/start");
  // The model change is already held at this point, yet it does not leak into the thread's params:
  // it belongs to a turn, not to the thread request.
  EXPECT_EQ(json::to_text(start.at("params")),
            R"({"cwd":"/work/p","approvalPolicy":"on-request","sandbox":"workspace-write"})");
  // An empty optional here means the handshake is undecided. After the thread's answer it holds
  // false, a fresh thread, so callers must tell "no value" from "false".
  EXPECT_FALSE(h->handshake_resumed());
  answer(start, R"({"thread":{"id":"thr-1"},"model":"m"})");
  EXPECT_EQ(h->thread_state(), ThreadState::started);
  EXPECT_EQ(h->handshake_resumed(), false);
  EXPECT_TRUE(h->handshake_wait()->settled.raised());
  EXPECT_EQ(c.session_id->get(), "thr-1");

  auto after = written();
  // Three commands were held but just two of them produce a line: the model change writes nothing
  // and waits for a turn. The rate-limit read makes the third line.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(method(after[0]), "turn/start");
  EXPECT_FALSE(after[0].at("params").as_object().contains("model"));  // the model came after the turn
  EXPECT_EQ(method(after[1]), "thread/name/set");
  EXPECT_EQ(method(after[2]), "account/rateLimits/read");
  // Session, spawned, then the session-started event, in that order.
  {
    // msgs is read directly here, not through the Hub's helpers, so the lock has to be taken by
    // hand.
    std::lock_guard lk(hub.mu);
    ASSERT_GE(hub.msgs.size(), 3u);
    EXPECT_EQ(std::get<srv::Session>(hub.msgs[0]).session_id, "thr-1");
    EXPECT_FALSE(std::get<srv::Spawned>(hub.msgs[1]).resumed);
    EXPECT_EQ(json::to_text(*std::get<srv::Event>(hub.msgs[2]).payload),
              R"({"jsonrpc":"2.0","method":"vuvudazid/sessionStarted","params":{"thread":{"id":"thr-1"},"model":"m"}})");
  }
  // The model rides the next turn/start, once.
  answer(after[0], "{}");
  // A first letter of 'v' tells a request id from the words "queued", "pending" and "idle", so
  // this turn really was sent and not held back.
  EXPECT_EQ(*h->submit(command::Turn{bj::parse(R"(["x",{"type":"text","text":"b"}])").as_array()}).value().data(), 'v');
  auto t2 = written();
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t2[0].at("params").at("model"), "gpt-x");
  h->submit(command::Turn{bj::parse(R"([{"type":"text","text":"c"}])").as_array()});
  // A setting is used up by the turn that carries it: "gpt-x" went with the previous turn/start,
  // so this one must not name a model again.
  EXPECT_FALSE(written()[0].at("params").as_object().contains("model"));
  // The rate-limit answer becomes the rate-limit notification's shape and is kept for late subscribers.
  answer(after[2], R"({"rateLimits":{"primary":{"usedPercent":12}}})");
  EXPECT_TRUE(hub.has_event(R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"primary":{"usedPercent":12}}}})"));
  auto replay = h->replay(c, child::ReplayPart::status, "x", false);
  // No token usage was ever reported, so the status part holds just the rate limits. The
  // session-started event is kept apart and comes with the opening part.
  ASSERT_EQ(replay.size(), 1u);
  auto opening = h->replay(c, child::ReplayPart::opening, "x", false);
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_NE(json::to_text(*std::get<srv::Event>(opening[0]).payload).find("vuvudazid/sessionStarted"), std::string::npos);
}

// A deprecation notice while thread reads wait is logged once for those
// reads; once they are answered the next read's notice is logged again,
// and a notice with no read waiting is not logged at all.
TEST_F(CodexState, DeprecationNoticesAreLoggedOncePerBatchOfThreadReads) {
  make();
  // The thread request is left unanswered on purpose. Thread reads do not wait for the handshake,
  // so they can be sent and answered while the thread is still starting.
  handshake();
  written();
  const bj::value notice = bj::parse(R"({"method":"deprecationNotice","params":{"summary":"old"}})");
  h->handle_inbound(notice);
  EXPECT_FALSE(logs.has("tillerd.codex_deprecation"));
  auto read = [&] {
    // The waiter's local pointer ends with the lambda; the harness's own shared pointer keeps it
    // alive until the answer arrives.
    auto w = std::make_shared<ThreadReadWaiter>();
    EXPECT_TRUE(h->thread_read_send("thr-1", w));
    auto lines = written();
    EXPECT_EQ(lines.size(), 1u);
    return lines.at(0);
  };
  auto first = read();
  auto second = read();
  h->handle_inbound(notice);
  h->handle_inbound(notice);
  EXPECT_EQ(logs.matching("INFO tillerd.codex_deprecation agent=agent-c").size(), 1u);
  answer(first, R"({"thread":{"turns":[]}})");
  h->handle_inbound(notice);  // the second read still waits
  EXPECT_EQ(logs.matching("INFO tillerd.codex_deprecation agent=agent-c").size(), 1u);
  // This was the last waiting read, so the batch ends and the logged mark is cleared. The third
  // read opens a new batch, and its notice brings the count from 1 to 2.
  answer(second, R"({"thread":{"turns":[]}})");
  auto third = read();
  h->handle_inbound(notice);
  EXPECT_EQ(logs.matching("INFO tillerd.codex_deprecation agent=agent-c").size(), 2u);
  answer(third, R"({"thread":{"turns":[]}})");
}

TEST_F(CodexState, SteerWhileATurnRunsInterruptAndTheSteerFallback) {
  make();
  start_thread();
  bj::array input = bj::parse(R"([{"type":"text","text":"more"}])").as_array();
  // No turn yet: an interrupt is idle and sends nothing, but takes a number.
  EXPECT_EQ(h->submit(command::Interrupt{}), "idle");
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(logs.has("tillerd.codex_interrupt_idle"));
  turn_started("turn-1");
  // The turn clock holds a value exactly while the turn runs: turn/started sets it here and
  // turn/completed empties it further down.
  EXPECT_TRUE(c.turn_clock->get().has_value());
  // The same Turn command becomes turn/steer because a turn is active. It names the turn it
  // expects, so input meant for turn-1 cannot land in a later one.
  auto steer_id = h->submit(command::Turn{input});
  ASSERT_TRUE(steer_id);
  auto steer = written();
  ASSERT_EQ(steer.size(), 1u);
  EXPECT_EQ(method(steer[0]), "turn/steer");
  EXPECT_EQ(steer[0].at("params").at("expectedTurnId"), "turn-1");
  // Ten characters are the length of the prefix with its dash. The number behind it depends on how
  // many ids were taken before, so it is not compared.
  EXPECT_EQ(h->submit(command::Interrupt{}).value().substr(0, 10), "vuvudazid-");
  auto intr = written();
  ASSERT_EQ(intr.size(), 1u);
  EXPECT_EQ(json::to_text(intr[0].at("params")), R"({"threadId":"thr-1","turnId":"turn-1"})");
  h->handle_inbound(bj::parse(R"({"method":"turn/completed","params":{"turn":{"id":"turn-1"}}})"));
  EXPECT_FALSE(c.turn_clock->get().has_value());
  // The steer arrived after the turn ended: it is sent again as a turn/start with the same input.
  h->submit(command::SetEffort{"low"});
  fail(steer[0], -32600, "no active turn to steer");
  auto retry = written();
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(method(retry[0]), "turn/start");
  EXPECT_EQ(retry[0].at("params").at("input"), bj::value(input));
  EXPECT_EQ(retry[0].at("params").at("effort"), "low");
  EXPECT_TRUE(logs.has("tillerd.codex_steer_fallback"));
  // A failed interrupt is shown; a failed rename is only logged.
  fail(intr[0], -32000, "cannot interrupt");
  EXPECT_TRUE(hub.has_event("cannot interrupt"));
  h->submit(command::Rename{"n"});
  // The list written() returns lives until the end of the full statement, so a reference to its
  // first element can be passed on directly.
  fail(written()[0], -32000, "rename refused");
  EXPECT_FALSE(hub.has_event("rename refused"));
  EXPECT_TRUE(logs.has("method=thread/name/set code=-32000 shown=false"));
  // A message with a numeric id equal to a pending number is not an answer of ours.
  h->handle_inbound(bj::parse(R"({"id":3,"result":{}})"));
  // The engine's own ids are prefixed strings, so the bare number 3 matches no pending request and
  // the message is passed to the app like any other output.
  EXPECT_TRUE(hub.has_event(R"({"id":3,"result":{}})"));
}

TEST_F(CodexState, PostureOverridesReplaceEachOther) {
  make();
  start_thread();
  // std::get throws when the parse yields an error instead of a posture, so a mistyped posture
  // stops the test rather than being submitted.
  auto posture = [](const char* t) { return std::get<Posture>(codex_posture_parse(t)); };
  EXPECT_EQ(h->submit(command::SetPosture{posture(R"({"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"},"approvalsReviewer":"user"})")}),
            "pending");
  // A posture is replaced as a whole, not merged field by field. The first one set
  // approvalsReviewer and this one does not; a merge would carry the old "user" into the turn.
  h->submit(command::SetPosture{posture(R"({"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite"}})")});
  h->submit(command::Turn{bj::parse(R"([{"type":"text","text":"go"}])").as_array()});
  auto t = written();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].at("params").at("approvalPolicy"), "on-request");
  EXPECT_FALSE(t[0].at("params").as_object().contains("approvalsReviewer"));
}

TEST_F(CodexState, ResumeFallsBackToAFreshThreadWhenTheRolloutIsGone) {
  make(wire_spawn(), "thr-old");
  bj::value resume = handshake();
  EXPECT_EQ(method(resume), "thread/resume");
  EXPECT_EQ(resume.at("params").at("threadId"), "thr-old");
  // This error on a resume does not end the handshake. The harness sends a thread/start in its
  // place and stays in the starting phase, so held commands keep waiting for the new thread.
  fail(resume, -32600, "no rollout found for thread id thr-old");
  EXPECT_TRUE(logs.has("tillerd.codex_resume_missing agent=agent-c thread=thr-old"));
  auto start = written();
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(method(start[0]), "thread/start");
  EXPECT_EQ(h->thread_state(), ThreadState::starting);
  answer(start[0], R"({"thread":{"id":"thr-new"}})");
  // A resume was asked for, but the thread that came out of it is new, so the outcome reported is
  // "not resumed" and the session id becomes the new one.
  EXPECT_EQ(h->handshake_resumed(), false);
  EXPECT_EQ(c.session_id->get(), "thr-new");
}

TEST_F(CodexState, ResumeWithoutAThreadInTheAnswerKeepsTheResumeId) {
  make(wire_spawn(), "thr-old");
  // An empty result is enough for a resume, because the harness already knows which thread it
  // asked for. A thread/start answered without an id is a failure instead, as the refusal cases
  // show.
  answer(handshake(), "{}");
  EXPECT_EQ(h->handshake_resumed(), true);
  EXPECT_EQ(c.session_id->get(), "thr-old");
  EXPECT_TRUE(hub.all<srv::Spawned>().at(0).resumed);
}

TEST_F(CodexState, HandshakeRefusals) {
  // The rows in turn: 0.160.0 is one step below the minimum 0.160.1; "initialize" itself is
  // refused; the missing-rollout text on a thread/start fails, since that fallback belongs to a
  // resume alone; a thread comes without an id; and "two/pieces 0.1" gives no readable version,
  // which is logged as unparsed and accepted.
  struct Case {
    const char* ua;        // null: initialize refused with an error
    const char* thread;    // the thread answer, when the handshake gets that far
    const char* code;      // null: accepted
    const char* message;
  } cases[] = {
      {"codex_cli_rs/0.160.0", nullptr, "codexVersionUnsupported", "codex app-server 0.160.0 is older than 0.160.1"},
      {nullptr, nullptr, "codexHandshakeFailed", "codex app-server refused initialize: bad client"},
      {"codex_cli_rs/0.160.1", R"({"error":{"code":-32600,"message":"no rollout found for thread id x but start"}})",
       "codexHandshakeFailed", "codex app-server refused thread/start: no rollout found for thread id x but start"},
      {"codex_cli_rs/0.161.0", R"({"result":{"thread":{}}})", "codexHandshakeFailed",
       "codex app-server started a thread without an id"},
      {"two/pieces 0.1", R"({"result":{"thread":{"id":"t"}}})", nullptr, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message ? k.message : "accepted");
    hub.msgs.clear();
    // Each case gets a new record, so the cells, the queue and the request counter of the case
    // before cannot influence it. The messages are cleared for the same reason: the error count
    // below must be 1 per case.
    c = child::AgentChild{};
    make();
    auto init = written();
    if (!k.ua) {
      fail(init[0], 1, "bad client");
    } else {
      answer(init[0], std::string(R"({"userAgent":")") + k.ua + "\"}");
      if (k.thread) {
        auto next = written();
        ASSERT_EQ(next.size(), 2u);
        bj::value a = bj::parse(k.thread);
        // The table's answers have no id, because it is known only once the request is written; it
        // is copied from the second line, the thread request.
        a.as_object()["id"] = next[1].at("id");
        h->handle_inbound(std::move(a));
      }
    }
    if (!k.code) {
      EXPECT_EQ(h->thread_state(), ThreadState::started);
      EXPECT_TRUE(logs.has("version=unparsed"));
      continue;
    }
    EXPECT_EQ(h->thread_state(), ThreadState::failed);
    auto errors = hub.all<srv::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, k.code);
    EXPECT_EQ(errors[0].message, k.message);
    EXPECT_TRUE(c.stdin_queue->shared()->close_requested);
    EXPECT_FALSE(h->handshake_resumed());
    // Every later command is refused and nothing is written.
    written();
    auto r = h->submit(command::Turn{bj::parse(R"([{"type":"text","text":"x"}])").as_array()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "codex thread never started");
    EXPECT_TRUE(written().empty());
    // The end of output also counts as a handshake failure when the handshake is still open. Here
    // it has already failed, so the error count has to stay at 1.
    h->on_output_end();  // reported once only
    EXPECT_EQ(hub.all<srv::Error>().size(), 1u);
  }
}

TEST_F(CodexState, CommandsWhileStartingAreBoundedByTheStdinLineLimit) {
  make(wire_spawn(), std::nullopt, 2);
  // The held commands are counted apart from the lines already queued. With a limit of 2,
  // "initialize" occupies one line and "a" and "b" are still both accepted; "c" is the third held
  // command and is refused.
  EXPECT_EQ(h->submit(command::SetModel{"a"}), "queued");
  EXPECT_EQ(h->submit(command::SetModel{"b"}), "queued");
  auto r = h->submit(command::SetModel{"c"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "childBusy");
  // An MCP status request that finds the stdin queue full is refused
  // noChild, and leaves no request waiting for an answer.
  while (child::child_stdin_send_line(*c.stdin_queue, "{}")) {
  }
  auto mcp = protocol::ClientMsg{protocol::client::Mcp{"m-1", protocol::mcp_op::Status{}}};
  auto refused = h->request(c, mcp, "run-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "noChild");
  EXPECT_EQ(refused.error().message, child::kChildBusyText);
  // An answer under the refused request's id. If its entry had been left behind, this would be
  // published as an mcp_status response.
  h->handle_inbound(bj::parse(R"({"id":"m-1","result":{"data":[]}})"));
  EXPECT_FALSE(hub.has_event("mcp_status"));
}

TEST_F(CodexState, ServerRequestsHeldUntilAnsweredOnceAndOthersRefused) {
  make();
  start_thread();
  const char* approval = R"({"id":5,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}})";
  h->handle_inbound(bj::parse(approval));
  h->handle_inbound(bj::parse(approval));
  // The repeated request is held once but published both times, which gives the 3 events counted
  // below. The held id is "request/" plus the child's id, so the number 5 becomes "request/5".
  ASSERT_EQ(c.pending_permissions->get().size(), 1u);
  EXPECT_EQ(c.pending_permissions->get()[0].request_id, "request/5");
  EXPECT_TRUE(h->must_deliver(bj::parse(approval)));
  EXPECT_EQ(hub.events().size(), 3u);  // sessionStarted and the request twice
  // The app's answer is written once; a second answer is stale.
  protocol::ClientMsg answer_msg = protocol::client::ControlResponse{bj::parse(R"({"id":5,"result":{"decision":"accept"}})")};
  ASSERT_TRUE(h->request(c, answer_msg, "run-1"));
  // The child gets its id back in its own type, the number 5 and not the held "request/5", since
  // it matches the answer by that id.
  EXPECT_EQ(json::to_text(written().at(0)), R"({"id":5,"result":{"decision":"accept"}})");
  EXPECT_TRUE(c.pending_permissions->get().empty());
  // A late answer, say from a second window, is not an error for its sender: the request succeeds,
  // nothing is written, and just the log tells of it.
  ASSERT_TRUE(h->request(c, answer_msg, "run-2"));
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(logs.has("tillerd.codex_answer_stale agent=agent-c id=5"));
  // A resolved notice retires a held request.
  h->handle_inbound(bj::parse(R"({"id":"u-1","method":"item/tool/requestUserInput","params":{}})"));
  h->handle_inbound(bj::parse(R"({"method":"serverRequest/resolved","params":{"requestId":"u-1"}})"));
  EXPECT_TRUE(c.pending_permissions->get().empty());
  EXPECT_TRUE(logs.has("tillerd.codex_request_resolved agent=agent-c id=request/u-1"));
  // Anything else the child asks is refused at once and not shown.
  size_t before = hub.events().size();
  // An unanswered request could leave the child waiting, so a method the engine does not handle
  // gets an error answer at once. The app is shown nothing, hence the unchanged event count.
  h->handle_inbound(bj::parse(R"({"id":"q","method":"account/chatgptAuthTokens/refresh","params":{}})"));
  EXPECT_EQ(json::to_text(written().at(0)), R"({"id":"q","error":{"code":-32601,"message":"not supported by Quorrin"}})");
  EXPECT_EQ(hub.events().size(), before);
}

TEST_F(CodexState, AppRequestsUseTheAppsIdAndAnswerAsControlResponses) {
  make();
  auto list = protocol::ClientMsg{protocol::client::CodexConfig{"cfg-1", protocol::codex_config_op::List{}}};
  ASSERT_TRUE(h->request(c, list, "run-1"));
  auto sent = written();
  ASSERT_EQ(sent.size(), 2u);  // initialize, then the list before the thread exists
  EXPECT_EQ(json::to_text(sent[1]), R"({"id":"cfg-1","method":"experimentalFeature/list","params":{}})");
  // The list is answered while "initialize" is still open. App requests are tracked by the app's
  // id, apart from the engine's own pending requests, so the order of the two does not matter.
  answer(sent[1], R"({"data":[{"name":"f"}]})");
  EXPECT_TRUE(hub.has_event(
      R"({"type":"control_response","response":{"subtype":"codex_config_list","request_id":"cfg-1","response":{"data":[{"name":"f"}]}}})"));
  answer(sent[0], R"({"userAgent":"codex_cli_rs/0.177.3"})");
  // Index 0 is the "initialized" notification and index 1 the thread request. The next line throws
  // away the rate-limit read, so the following at(0) is the app's own request.
  answer(written().at(1), R"({"thread":{"id":"thr-1"}})");
  written();
  auto set = protocol::ClientMsg{protocol::client::CodexConfig{"cfg-2", protocol::codex_config_op::Set{"features.x", false}}};
  ASSERT_TRUE(h->request(c, set, "run-1"));
  auto w = written().at(0);
  EXPECT_EQ(json::to_text(w.at("params")), R"({"keyPath":"features.x","value":false,"mergeStrategy":"replace"})");
  fail(w, -32602, "no such key");
  EXPECT_TRUE(hub.has_event(R"({"subtype":"error","request_id":"cfg-2","error":"no such key"})"));
  EXPECT_TRUE(logs.has("tillerd.codex_app_answer agent=agent-c kind=codex_config_set ok=false"));
  auto mcp = protocol::ClientMsg{protocol::client::Mcp{"m-1", protocol::mcp_op::Status{}}};
  ASSERT_TRUE(h->request(c, mcp, "run-1"));
  // The child's list is reshaped for the app: runtimeStatus becomes status, and the tools object
  // is reduced to its number of keys, here 1.
  answer(written().at(0), R"({"data":[{"name":"fs","runtimeStatus":"connected","tools":{"a":{}}}]})");
  EXPECT_TRUE(hub.has_event(R"("subtype":"mcp_status","request_id":"m-1","response":{"mcpServers":[{"name":"fs","status":"connected","toolCount":1}]})"));
  // Other MCP operations are not there for Codex, and the list once the thread exists names it.
  auto toggle = protocol::ClientMsg{protocol::client::Mcp{"m-2", protocol::mcp_op::Toggle{"fs", true}}};
  // The call itself succeeds although the operation is unavailable: the refusal travels to the app
  // as an event, and the child is never asked.
  ASSERT_TRUE(h->request(c, toggle, "run-1"));
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(hub.has_event("this action is not available on a Codex thread"));
  ASSERT_TRUE(h->request(c, list, "run-1"));
  EXPECT_EQ(json::to_text(written().at(0).at("params")), R"({"threadId":"thr-1"})");
  // A write that fails answers the requester only.
  child::child_stdin_close_request(*c.stdin_queue);
  // With no writer to finish the close, the closed state is set by hand.
  c.stdin_queue->shared()->closed = true;
  auto r = h->request(c, set, "run-1");
  // Two layers are checked: the call did not fail, and it carries a message. That message is the
  // error reply for this requester and is returned, not published through the hub.
  ASSERT_TRUE(r && *r);
  EXPECT_NE(json::to_text(*std::get<srv::Event>(**r).payload).find("child stdin is closed"), std::string::npos);
}

TEST_F(CodexState, UserMessagesAndPosturesRefusedWhereTheyCannotBeExpressed) {
  make();
  start_thread();
  auto um = protocol::ClientMsg{protocol::client::UserMessage{bj::parse(R"([{"type":"image"}])"), std::nullopt}};
  auto r = h->request(c, um, "run-1");
  // Content that is only an image leaves nothing to send as a turn, so the message is refused as a
  // whole. The final check confirms that neither refusal wrote a line.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "noChild");
  EXPECT_EQ(r.error().message, "unsupported user message content for a codex child");
  auto pm = protocol::ClientMsg{protocol::client::SetPermissionMode{R"({"approvalPolicy":"never"})"}};
  r = h->request(c, pm, "run-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "codex posture needs approvalPolicy and sandboxPolicy");
  EXPECT_TRUE(written().empty());
}

// ---- on real child processes

constexpr std::string_view kServer = R"S(
once json method=initialize
  emit {"id":${id},"result":{"userAgent":"codex_cli_rs/0.177.3 (Linux)"}}
on json method=thread/start
  emit {"id":${id},"result":{"thread":{"id":"thr-1"}}}
on json method=account/rateLimits/read
  emit {"id":${id},"result":{"rateLimits":{}}}
)S";

struct CodexChild : ::testing::Test {
  IoThreads io;
  EventLog log;
  Hub hub;
  LogCapture logs;
  std::shared_ptr<child::AgentChild> c;

  ~CodexChild() override {
    // A test that has already seen its child exit resets c, which skips this. Otherwise closing
    // stdin lets the scenario end by itself, and the waits keep the log and the hub alive until
    // the child's last reports are in.
    if (c) {
      child::child_stdin_close_request(*c->stdin_queue);
      c->exit_watch.wait_blocking(kWait);
      log.wait_exit();
    }
  }
  void start(std::string script, CodexTimings t = {}, child::ChildOptions opts = {}) {
    child::ChildSpawn s = fake_spawn("agent-1", std::move(script));
    s.wire = child::WireKind::codexAppServer;
    // Set after the caller's options are copied in, so it replaces any drain timeout a test
    // passes.
    opts.drain_timeout = 2s;
    s.options = opts;
    child::ChildHooks hooks;
    hooks.events = log.sender();
    protocol::WireSpawn w = wire_spawn();
    hooks.harness = codex_harness_factory(t)(child::HarnessSetup{&io.io, hub.publish(), &w});
    auto r = child::child_spawn(io.io, std::move(s), std::move(hooks));
    ASSERT_TRUE(r) << r.error().text();
    c = *r;
  }
  // The record knows its harness only through the seam, so the tests cast back to reach the Codex
  // steps.
  CodexHarness* h() { return dynamic_cast<CodexHarness*>(c->harness.get()); }
  // The exit of a child the adapter killed (the scenarios outlive the end
  // of their input, so only the kill ends them).
  void expect_killed() {
    ASSERT_TRUE(log.wait_exit());
    auto exits = log.all<child::ChildExit>();
    EXPECT_EQ(exits.at(0).signal, 9);
  }
};

TEST_F(CodexChild, RegisteredForTheCodexWire) {
  child::HarnessSetup setup{&io.io, hub.publish(), nullptr};
  // Goes through the provider registry and not the factory directly, so it fails if the wire is
  // registered to a different harness. No spawn settings are given, and a harness must still be
  // made.
  auto made = harness::provider_for(child::WireKind::codexAppServer)->make(setup);
  EXPECT_NE(dynamic_cast<CodexHarness*>(made.get()), nullptr);
}

TEST_F(CodexChild, ATurnStreamsAndTheChildDyingMidTurnIsReportedAsItsExit) {
  start(std::string(kServer) + R"(
on json method=turn/start
  emit {"id":${id},"result":{"turn":{"id":"turn-1"}}}
  emit {"method":"turn/started","params":{"turn":{"id":"turn-1"}}}
  emit {"method":"item/agentMessage/delta","params":{"delta":"hel"}}
  exit 3
)");
  ASSERT_TRUE(hub.wait_for<srv::Spawned>());
  // Spawned is published just before the thread state is set.
  ASSERT_TRUE(h()->handshake_wait()->settled.wait_blocking(kWait));
  EXPECT_EQ(h()->handshake_resumed(), false);
  EXPECT_TRUE(logs.has("tillerd.codex_handshake agent=agent-1"));
  EXPECT_TRUE(logs.has("version=0.177.3"));
  // A bare string is accepted as message content, unlike the image-only array refused above.
  protocol::ClientMsg um = protocol::client::UserMessage{bj::value("hi"), std::nullopt};
  ASSERT_TRUE(h()->request(*c, um, "run-1"));
  ASSERT_TRUE(log.wait_exit());
  EXPECT_EQ(log.all<child::ChildExit>().at(0).code, 3);
  EXPECT_TRUE(hub.has_event(R"("delta":"hel")"));
  EXPECT_TRUE(log.all<child::ChildErrorEvent>().empty()) << "no oversizeRecord error for the agent";  // not a handshake failure
  // The exit has been seen and checked, so the teardown has nothing left to close or wait for.
  c.reset();
}

TEST_F(CodexChild, TooOldAVersionIsRefusedAndTheChildKilled) {
  start(R"(
ignore TERM
eof
  sleep 20000
once json method=initialize
  emit {"id":${id},"result":{"userAgent":"codex_cli_rs/0.159.0"}}
)");
  // The scenario ignores TERM and sleeps on after its input ends, so the error must come from the
  // version gate (0.159.0 is below 0.160.1) and the end of the child from the kill.
  ASSERT_TRUE(hub.wait_for<srv::Error>());
  EXPECT_EQ(hub.all<srv::Error>()[0].code, "codexVersionUnsupported");
  expect_killed();
  EXPECT_TRUE(logs.has("tillerd.codex_handshake_failed agent=agent-1"));
  c.reset();
}

TEST_F(CodexChild, AHandshakeThatNeverAnswersIsCutAtItsDeadline) {
  CodexTimings t;
  t.handshake_deadline = 300ms;
  // The child reads every line and answers none, so nothing but the deadline can settle the
  // handshake. The 300 ms reappear in the message as 0.3 s.
  start("ignore TERM\neof\n  sleep 20000\non any\n  sleep 1\n", t);
  ASSERT_TRUE(hub.wait_for<srv::Error>());
  auto e = hub.all<srv::Error>()[0];
  EXPECT_EQ(e.code, "codexHandshakeFailed");
  EXPECT_EQ(e.message, "codex app-server did not start a thread within 0.3 s");
  expect_killed();
  EXPECT_EQ(h()->thread_state(), ThreadState::failed);
  c.reset();
}

TEST_F(CodexChild, ExitDuringTheHandshakeFailsItOnce) {
  start("once json method=initialize\n  exit 0\n");
  ASSERT_TRUE(hub.wait_for<srv::Error>());
  EXPECT_EQ(hub.all<srv::Error>()[0].message, "codex app-server exited during the handshake");
  // The exit is awaited before counting, so that a second report made on the way out would be
  // seen. Even exit code 0 fails a handshake that is still open.
  ASSERT_TRUE(log.wait_exit());
  EXPECT_EQ(hub.all<srv::Error>().size(), 1u);
  c.reset();
}

TEST_F(CodexChild, ARecordOverTheCapIsDroppedAndReported) {
  child::ChildOptions opts;
  opts.record_cap = 4096;
  start(std::string(kServer) + R"(
on json method=turn/start
  record 5000
  emit {"method":"turn/completed","params":{}}
)", {}, opts);
  ASSERT_TRUE(hub.wait_for<srv::Spawned>());
  protocol::ClientMsg um = protocol::client::UserMessage{bj::value("hi"), std::nullopt};
  ASSERT_TRUE(h()->request(*c, um, "run-1"));
  // The 5000-byte record is over the 4096 cap and is dropped alone: the smaller one behind it
  // still arrives, so the reader finds the next record boundary and goes on.
  ASSERT_TRUE(eventually([&] { return hub.has_event("turn/completed"); }));
  EXPECT_TRUE(logs.has("tillerd.child_oversize_record agent=agent-1"));
}

// The hydrate's thread read on a real child: an answer past the record cap
// is the read's oversize outcome (no error event for the agent), and a read
// nobody answers ends at its deadline, its waiter gone.
TEST_F(CodexChild, AThreadReadPastTheCapOrUnansweredFailsByItsStep) {
  child::ChildOptions opts;
  opts.record_cap = 4096;
  start(std::string(kServer) + R"(
once json method=thread/read
  record 5000
)", {}, opts);
  ASSERT_TRUE(hub.wait_for<srv::Spawned>());
  auto harness = std::dynamic_pointer_cast<CodexHarness>(c->harness);
  // Blocks the test thread until the coroutine ends; that works because the coroutine runs on the
  // fixture's io threads and not on this one.
  auto read = [&](std::chrono::milliseconds limit) {
    auto f = boost::asio::co_spawn(io.io, codex_hydrate(c, harness, false, limit), boost::asio::use_future);
    return f.get();
  };
  // The limit of 10 s is long enough that the oversize record, not the deadline, has to end this
  // read.
  ServerMsg big = read(10s);
  auto* e = std::get_if<srv::Error>(&big);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "hydrateFailed");
  EXPECT_EQ(e->message, "codex history is too large to read");
  // The reader thread logs just after it woke the read, so the line may
  // come a moment after the answer.
  EXPECT_TRUE(eventually([&] { return logs.has("WARN tillerd.codex_hydrate_oversize agent=agent-1 cap=4096 len="); }));
  // While a read is waiting, the oversize record is taken as its answer and stays out of the
  // general oversize report that the previous test relies on.
  EXPECT_FALSE(logs.has("tillerd.child_oversize_record"));
  EXPECT_TRUE(log.all<child::ChildErrorEvent>().empty()) << "no oversizeRecord error for the agent";

  ServerMsg late = read(300ms);  // the scenario answers the first read only
  e = std::get_if<srv::Error>(&late);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "codex thread read timed out");
  // The return value is the number of reads still waiting. Zero shows that the timed-out read
  // removed its own waiter, so a late answer would find none.
  EXPECT_EQ(harness->thread_reads_drop(std::nullopt), 0u);
}

}  // namespace
}  // namespace quorrin::codex
