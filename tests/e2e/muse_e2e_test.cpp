// Rere Doru agents over the real tillerd, with the fake harness in its
// muse serve mode: the handshake and the session (its journal found by the
// id the engine proposed), a chat turn's events in order, an approval held
// for a client that subscribes late and answered once, the model list and
// usage, a workflow started and cancelled, the idle probe ending a silent
// turn, the session closed on release, the command gate's refusals, the
// faults of one child that leave the engine and other agents alone, and a
// journal the harness cannot load, repaired and resumed.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "engine/harness/muse/journal.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace quorrin::test_support {
namespace {

namespace bj = boost::json;

const std::string kToken = "muse-e2e-token-0123456789";

std::string payload_method(const bj::value& env) {
  const bj::object* p = payload_of(env);
  if (!p || !p->contains("method") || !p->at("method").is_string()) return "";
  return std::string(p->at("method").as_string());
}

auto is_method(std::string m) {
  return [m = std::move(m)](const bj::value& v) { return payload_method(v) == m; };
}

using Engine = EngineE2e;
EngineBuilder engine() { return EngineBuilder(kToken).prefix("quorrin-muse-e2e").client({.label = "muse-e2e"}); }

// The harness's home in the engine's root (made when first asked for).
std::filesystem::path home(const Engine& e) {
  auto h = e.root() / "home";
  std::filesystem::create_directories(h);
  return h;
}

// A museMsp spawn of the fake harness in serve mode playing `scenario`.
std::string muse_spawn(Engine& e, const std::string& agent, std::string_view scenario, bj::object env = {}) {
  auto path = e.scenario_file(scenario, agent);
  env["HOME"] = home(e).string();
  // Rere Doru takes XDG_DATA_HOME before HOME: the runner's own would put
  // the journal where every test's is.
  env["XDG_DATA_HOME"] = "";
  bj::object wire{{"kind", "museMsp"},      {"modelId", "muse-large"},      {"reasoningEffort", "medium"},
                  {"approvalMode", "ask"}, {"vuvudazidRoot", home(e).string()}, {"houseRules", ""}};
  bj::object m{{"type", "spawn"},
               {"argv", bj::array{QUORRIN_FAKE_HARNESS, "serve", "--scenario", path.string()}},
               {"cwd", e.root().string()},
               {"env", std::move(env)},
               {"wire", std::move(wire)}};
  return envelope(bj::serialize(m), agent);
}

bool follow(WsClient& c, const std::string& agent) {
  return c.send_text(envelope(R"({"type":"subscribe"})", agent)) && c.read_type("turnIdle").has_value();
}

// Follows the agent, spawns it and reads up to its established session; the session id.
std::string start(Engine& e, WsClient& c, const std::string& agent, std::string_view scenario, bj::object env = {}) {
  EXPECT_TRUE(follow(c, agent));
  EXPECT_TRUE(c.send_text(muse_spawn(e, agent, scenario, std::move(env))));
  auto session = c.read_type("session", 10s);
  if (!session) {
    ADD_FAILURE() << "no session\n" << e.out();
    return "";
  }
  EXPECT_TRUE(c.read_until(is_method("vuvudazid/sessionStarted")));
  return msg_field(*session, "sessionId");
}

std::string say(const std::string& agent, std::string_view text) {
  return envelope(bj::serialize(bj::object{{"type", "userMessage"}, {"content", text}}), agent);
}

constexpr std::string_view kScenario = R"(
once json method=turn/start params.displayText=ask
  muse
  emit {"jsonrpc":"2.0","id":"srv-1","method":"approval/request","params":{"approvalId":"a1","tool":"shell"}}
once json method=turn/start params.displayText=flow
  muse
  emit {"jsonrpc":"2.0","method":"item/started","params":{"sessionId":${@session},"item":{"kind":"workflow","workflowRunId":"w1","status":"inProgress","children":[{"childId":"c1","label":"build"}]}}}
)";

TEST(MuseAgent, SessionTurnApprovalModelsUsageWorkflowAndRelease) {
  Engine e(engine());
  auto a = e.client();
  const std::string session = start(e, *a, "muse-1", kScenario);
  ASSERT_FALSE(session.empty());
  // The engine proposed a version-7 id; the harness kept it and filed its
  // journal under the id's date, where the engine looks for it.
  EXPECT_EQ(session[14], '7');
  auto journal = muse::muse_journal_find(home(e) / ".local/share/muse", session);
  ASSERT_TRUE(journal) << session;
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.muse_session agent=muse-1 session=" + session + " resumed=false reload=false"));

  // The model list and the usage of the established session.
  auto models = a->read_type("models");
  ASSERT_TRUE(models);
  EXPECT_EQ(bj::serialize(models->at("msg").at("models")),
            R"([{"family":"muse-large","resolved":"Muse Large"},{"family":"muse-small","resolved":"muse-small"}])");
  ASSERT_TRUE(a->read_until(is_method("vuvudazid/modelList")));
  auto usage = a->read_until(is_method("vuvudazid/usage"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(payload_of(*usage)->at("params").at("usage").at("weekly").at("usedPct"), 3);

  // A chat turn: its updates in the order the harness sent them.
  ASSERT_TRUE(a->send_text(say("muse-1", "hello")));
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto ev = a->read_type("event");
    ASSERT_TRUE(ev) << e.out();
    seen.push_back(payload_method(*ev));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"turn/started", "item/started", "item/delta", "item/completed", "turn/completed"}));

  // An approval: acknowledged, held for a client that subscribes later.
  ASSERT_TRUE(a->send_text(say("muse-1", "ask")));
  ASSERT_TRUE(a->read_until(is_method("approval/request")));
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.muse_request_acked agent=muse-1 method=approval/request id=\"srv-1\""));
  auto late = e.client();
  ASSERT_TRUE(late->send_text(envelope(R"({"type":"subscribe"})", "muse-1")));
  // Its catch-up ends with the requests that wait: after the turn state.
  ASSERT_TRUE(late->read_type("turnIdle"));
  auto held = late->read_until(is_method("approval/request"));
  ASSERT_TRUE(held);
  EXPECT_EQ(payload_of(*held)->at("params").at("approvalId"), "a1");

  // The late client answers, twice: the harness gets it once.
  const std::string answer = envelope(
      R"({"type":"controlResponse","payload":{"jsonrpc":"2.0","method":"approval/respond","params":{"approvalId":"a1","decision":"allow"}}})",
      std::string("muse-1"));
  ASSERT_TRUE(late->send_text(answer));
  ASSERT_TRUE(late->send_text(answer));
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.control_response_dropped agent=muse-1 reason=alreadyAnswered"));
  ASSERT_TRUE(a->send_text(say("muse-1", "after")));
  int resolved = 0;
  ASSERT_TRUE(a->read_until([&](const bj::value& v) {
    if (payload_method(v) == "approval/resolved") ++resolved;
    return payload_method(v) == "turn/completed";
  }));
  EXPECT_EQ(resolved, 1);
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.muse_request_resolved agent=muse-1 id=approval/a1"));

  // A workflow, started by a turn and cancelled by the client.
  ASSERT_TRUE(a->send_text(say("muse-1", "flow")));
  ASSERT_TRUE(a->read_until([](const bj::value& v) {
    const bj::object* p = payload_of(v);
    return p && payload_method(v) == "item/started" && p->at("params").at("item").at("kind") == "workflow";
  }));
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.muse_workflow_seen agent=muse-1 run=w1"));
  ASSERT_TRUE(a->send_text(envelope(R"({"type":"workflowCancel","runId":"w1"})", std::string("muse-1"))));
  auto cancel = a->read_until(is_method("vuvudazid/workflowCancel"));
  ASSERT_TRUE(cancel) << e.out();
  EXPECT_EQ(bj::serialize(payload_of(*cancel)->at("params")), R"({"workflowRunId":"w1","status":"accepted"})");
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.muse_workflow_ended agent=muse-1 run=w1 status=cancelled"));

  // Released: the harness closes its session on the way out.
  ASSERT_TRUE(a->send_text(envelope(R"({"type":"release"})", std::string("muse-1"))));
  ASSERT_TRUE(a->read_until(is_method("session/closed"), 10s));
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.muse_session_closed agent=muse-1"));
  ASSERT_TRUE(a->read_type("released", 10s));
}

TEST(MuseAgent, TheIdleProbeEndsATurnThatWentSilent) {
  // A turn counts as running from its hand-over on, so one whose start the
  // harness never announced is ended the same way.
  struct Case {
    const char* agent;
    std::string_view scenario;
    bool announced;
  } cases[] = {
      {"muse-idle", R"(
once json method=turn/start
  emit {"jsonrpc":"2.0","id":${id},"result":{"turnId":"t-silent"}}
  emit {"jsonrpc":"2.0","method":"turn/started","params":{"sessionId":${@session},"turnId":"t-silent"}}
)",
       true},
      {"muse-unannounced", R"(
once json method=turn/start
  emit {"jsonrpc":"2.0","id":${id},"result":{"turnId":"t-lost"}}
)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    Engine e(engine());
    auto a = e.client();
    ASSERT_FALSE(start(e, *a, c.agent, c.scenario,
                       bj::object{{"QUORRIN_TILLERD_MUSE_PROBE_TICK_MS", "100"}, {"QUORRIN_TILLERD_MUSE_PROBE_SILENCE_MS", "300"}})
                     .empty());
    ASSERT_TRUE(a->send_text(say(c.agent, "hello")));
    if (c.announced) {
      ASSERT_TRUE(a->read_until(is_method("turn/started")));
    }
    auto done = a->read_until(is_method("turn/completed"), 10s);
    ASSERT_TRUE(done) << e.out();
    EXPECT_EQ(payload_of(*done)->at("params").at("quorrinReconciled"), "host_idle");
    auto idle = a->read_type("turnIdle");
    ASSERT_TRUE(idle);
    EXPECT_TRUE(e.proc().wait_output(std::string("INFO tillerd.muse_turn_probe agent=") + c.agent + " silent_ms="));
    EXPECT_TRUE(e.proc().wait_output(std::string("WARN tillerd.muse_turn_reconciled agent=") + c.agent + " reason=host_idle"));
  }
}

TEST(MuseAgent, CommandGateRefusals) {
  Engine e(engine());
  auto a = e.client();
  // A harness that never answers initialize: every request is held.
  ASSERT_TRUE(follow(*a, "muse-mute"));
  // The spawn's answer waits for the session; the requests after it on this
  // connection are taken once the agent is registered.
  ASSERT_TRUE(a->send_text(muse_spawn(e, "muse-mute", "once json method=initialize\n  sleep 0\n")));
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(a->send_text(say("muse-mute", "held")));
  ASSERT_TRUE(a->send_text(say("muse-mute", "one too many")));
  auto busy = a->read_type("error");
  ASSERT_TRUE(busy) << e.out();
  EXPECT_EQ(msg_field(*busy, "code"), "childBusy");
  EXPECT_EQ(msg_field(*busy, "message"), "claude child is not reading its input; message not delivered");
  EXPECT_TRUE(e.proc().wait_output("WARN tillerd.user_message_refused agent=muse-mute reason=childBusy\n"));

  struct Case {
    std::string msg, code, text;
  } cases[] = {
      {R"({"type":"userMessage","content":5})", "noChild", "unsupported user message content for a muse child"},
      {R"({"type":"mcp","requestId":"r1","op":{"kind":"status"}})", "badRequest", "mcp is not available on a muse thread"},
      // A busy gate refuses an effort noChild, as for every harness.
      {R"({"type":"setModel","model":"m"})", "childBusy", "claude child is not reading its input; message not delivered"},
      {R"({"type":"setEffort","level":"high"})", "noChild", "claude child is not reading its input; message not delivered"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(a->send_text(envelope(k.msg, std::string("muse-mute"))));
    auto err = a->read_type("error");
    ASSERT_TRUE(err) << k.msg;
    EXPECT_EQ(msg_field(*err, "code"), k.code);
    EXPECT_EQ(msg_field(*err, "message"), k.text);
  }
  // The Codex settings of a Rere Doru agent: its subscribers hear why, as
  // the settings dialog reads it, and no error comes.
  ASSERT_TRUE(a->send_text(envelope(R"({"type":"codexConfig","requestId":"c1","op":{"kind":"list"}})",
                                    std::string("muse-mute"))));
  auto why = a->read_until([](const bj::value& v) {
    const bj::object* p = payload_of(v);
    return (p && p->contains("type") && p->at("type") == "control_response") || msg_type(v) == "error";
  });
  ASSERT_TRUE(why) << e.out();
  ASSERT_TRUE(payload_of(*why)) << bj::serialize(*why);
  EXPECT_EQ(bj::serialize(payload_of(*why)->at("response")),
            R"({"subtype":"error","request_id":"c1","error":"the Codex settings dialog needs a Codex thread"})");
  // The auto-continue choice is taken as for any agent.
  ASSERT_TRUE(a->send_text(envelope(R"({"type":"setAutoResume"})", std::string("muse-mute"))));
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.auto_continue_setting agent=muse-mute setting=None resumes=true"))
      << e.out();
}

TEST(MuseAgent, FaultsOfOneChildLeaveTheEngineAndOthersAlone) {
  Engine e(engine());
  auto a = e.client();
  constexpr std::string_view faulty = R"(
once json method=turn/start params.displayText=bad
  raw {"jsonrpc":"2.0","method":\n
  emit {"jsonrpc":"2.0","id":"vuvudazid-999","result":{"stray":true}}
once json method=turn/start params.displayText=big
  record 33554500
once json method=turn/start params.displayText=die
  emit {"jsonrpc":"2.0","method":"turn/started","params":{}}
  exit 3
)";
  ASSERT_FALSE(start(e, *a, "muse-bad", faulty).empty());
  ASSERT_FALSE(start(e, *a, "muse-good", "").empty());

  ASSERT_TRUE(a->send_text(say("muse-bad", "bad")));
  auto unparsed = a->read_type("unparsedLine");
  ASSERT_TRUE(unparsed);
  EXPECT_EQ(unparsed->at("agentId"), "muse-bad");
  auto stray = a->read_until([](const bj::value& v) {
    const bj::object* p = payload_of(v);
    return p && p->contains("id") && p->at("id") == "vuvudazid-999";
  });
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->at("agentId"), "muse-bad");

  ASSERT_TRUE(a->send_text(say("muse-bad", "big")));
  auto oversize = a->read_type("error", 20s);
  ASSERT_TRUE(oversize) << e.out();
  EXPECT_EQ(msg_field(*oversize, "code"), "oversizeRecord");

  ASSERT_TRUE(a->send_text(say("muse-bad", "die")));
  auto exit = a->read_until([](const bj::value& v) { return msg_type(v) == "procExit" && v.at("agentId") == "muse-bad"; }, 10s);
  ASSERT_TRUE(exit) << e.out();
  EXPECT_EQ(msg_field(*exit, "code"), "3");

  // The other agent and the engine go on.
  ASSERT_TRUE(a->send_text(say("muse-good", "hello")));
  auto done = a->read_until([](const bj::value& v) { return payload_method(v) == "turn/completed" && v.at("agentId") == "muse-good"; });
  ASSERT_TRUE(done) << e.out();
  auto ready = http_get(e.ep(), "/ready");
  ASSERT_TRUE(ready);
}


// ---- what the engine reads of the session journal

std::string hydrate(const std::string& agent) {
  return envelope(R"({"type":"hydrate","cwd":"/","attributedOnly":false})", agent);
}

std::vector<std::string> record_ids(const bj::value& hydrated) {
  std::vector<std::string> out;
  for (const auto& r : hydrated.at("msg").at("records").as_array()) out.push_back(std::string(r.at("itemId").as_string()));
  return out;
}

// Written by the scenario after the harness's own records of turn 1, whose
// items the serve dates 10:01:00 (prompt), :02 (tool call "call-1") and
// :05 (reply) on 2024-06-01: a commentary message at :03, an approval wait
// of the tool call, and the turn's failed end.
constexpr std::string_view kJournalFacts = R"(
once json method=turn/start
  muse
  journal {"payload_type":"runtime.session","recorded_at":1717236063000000,"payload":{"kind":"run","run_id":"turn-1","event":{"kind":"assistant_message_committed","message_id":"c-1","text":"thinking it over","phase":"commentary"}}}
  journal {"payload_type":"approval_wait.effect.started","recorded_at":1717236062000000,"payload":{"record":{"pending_action_id":"pa-1","tool_call_id":"call-1"}}}
  journal {"payload_type":"approval_wait.effect.terminal","recorded_at":1717236062750000,"payload":{"record":{"pending_action_id":"pa-1"}}}
  journal {"payload_type":"runtime.session","recorded_at":1717236070000000,"payload":{"kind":"run","run_id":"turn-1","event":{"kind":"terminal","terminal":"failed","reason":"model overloaded"}}}
once json method=session/setModel
  muse
  emit {"jsonrpc":"2.0","method":"session/modelChanged","params":{"sessionId":${@session}}}
)";

TEST(MuseJournal, HydrateOfALiveAgentIsEnrichedFromItsJournal) {
  Engine e(engine());
  auto a = e.client();
  ASSERT_FALSE(start(e, *a, "muse-h", kJournalFacts).empty());
  ASSERT_TRUE(a->send_text(say("muse-h", "hello")));
  // The commentary reaches live clients too, with a later frame of the child
  // (the model change makes sure there is one).
  ASSERT_TRUE(a->send_text(envelope(R"({"type":"setModel","model":"muse-small"})", std::string("muse-h"))));
  // The serve's own items name themselves "id"; either may come first.
  auto live = a->read_until([](const bj::value& v) {
    const bj::object* p = payload_of(v);
    if (!p || payload_method(v) != "item/completed") return false;
    const bj::value* item_id = nullptr;
    if (const auto* params = p->if_contains("params"); params && params->is_object())
      if (const auto* item = params->as_object().if_contains("item"); item && item->is_object())
        item_id = item->as_object().if_contains("itemId");
    return item_id && *item_id == "c-1";
  });
  ASSERT_TRUE(live) << e.out();
  EXPECT_EQ(payload_of(*live)->at("params").at("item").at("phase"), "commentary");

  ASSERT_TRUE(a->send_text(hydrate("muse-h")));
  auto h = a->read_type("hydrated", 20s);
  ASSERT_TRUE(h) << e.out();
  EXPECT_EQ(record_ids(*h), (std::vector<std::string>{"u-1", "tool-1", "c-1", "msg-1"}));
  const auto& records = h->at("msg").at("records").as_array();
  EXPECT_EQ(bj::serialize(records[1].at("vuvudazid_dialog_waits_ms")), "[[1717236062000,1717236062750]]");
  EXPECT_EQ(bj::serialize(records[3].at("vuvudazid_turn_end")), R"({"terminal":"failed","message":"model overloaded"})");
  EXPECT_EQ(records[2].at("recordedAt"), "2024-06-01T10:01:03.000000Z");
  EXPECT_TRUE(e.proc().wait_output(
      "INFO tillerd.muse_hydrate agent=muse-h items=4 dialog_waits=1/1 commentary=1/1 turn_ends=1/1 workflow_child_names=0"));
  EXPECT_EQ(e.out().find("muse_hydrate_fallback"), std::string::npos);
}

TEST(MuseJournal, MirrorFollowsTheJournalWhileTheServeCannotProject) {
  Engine e(engine());
  auto a = e.client();
  const std::string session = start(e, *a, "muse-m", "projection-unavailable\n");
  ASSERT_FALSE(session.empty());
  auto notice = a->read_until(is_method("vuvudazid/mirrored"));
  ASSERT_TRUE(notice) << e.out();
  EXPECT_EQ(bj::serialize(payload_of(*notice)->at("params")), R"({"reason":"projectionUnavailable"})");
  EXPECT_TRUE(e.proc().wait_output("WARN tillerd.muse_mirror_on agent=muse-m session=" + session +
                                   " reason=projectionUnavailable"));

  // The serve only answers the turn; its events come from the journal.
  ASSERT_TRUE(a->send_text(say("muse-m", "hello")));
  std::vector<bj::value> seen;
  ASSERT_TRUE(a->read_until([&](const bj::value& v) {
    if (msg_type(v) == "event" && payload_method(v) != "vuvudazid/usage" && payload_method(v) != "vuvudazid/modelList")
      seen.push_back(*payload_of(v));
    return payload_method(v) == "turn/completed";
  }, 10s)) << e.out();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(bj::serialize(seen[0]), R"({"jsonrpc":"2.0","method":"turn/started","params":{"turnId":"turn-1","sessionId":")" + session + R"("}})");
  EXPECT_EQ(seen[1].at("params").at("item").at("text"), "ok");
  EXPECT_EQ(seen[1].at("params").at("item").at("turnId"), "turn-1");
  EXPECT_EQ(bj::serialize(seen[2].at("params")),
            R"({"turnId":"turn-1","terminal":"completed","durationMs":5,"sessionId":")" + session + R"("})");

  // No items served: the transcript is rebuilt from the journal.
  ASSERT_TRUE(a->send_text(hydrate("muse-m")));
  auto h = a->read_type("hydrated", 20s);
  ASSERT_TRUE(h) << e.out();
  EXPECT_EQ(record_ids(*h), (std::vector<std::string>{"rec-turn-1-a", "msg-1"}));
  EXPECT_EQ(h->at("msg").at("records").at(0).at("displayText"), "hello");
  EXPECT_TRUE(e.proc().wait_output(
      "WARN tillerd.muse_hydrate_fallback agent=muse-m mode=none reason=projectionUnavailable served=0 journal_items=2"));
}

TEST(MuseJournal, AResumedSessionIsSeededWithTheJournalsLastUsage) {
  Engine e(engine());
  const std::string session = muse::uuid_v7(1'722'058'030'157);
  auto path = muse::muse_journal_candidates(home(e) / ".local/share/muse", session)[0];
  std::filesystem::create_directories(path.parent_path());
  auto usage = [](int in, int out) {
    return R"({"payload_type":"runtime.session","recorded_at":1,"payload":{"run_id":"r","event":{"kind":"model_completed","usage":{"input_tokens":)" +
           std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) + "}}}}\n";
  };
  std::ofstream(path) << usage(100, 20) << usage(300, 40) << R"({"payload_type":"runtime.session","payload":{"event":{"kind":"model_completed"}}})" << "\n";
  auto a = e.client();
  ASSERT_TRUE(follow(*a, "muse-s"));
  bj::value spawn = bj::parse(muse_spawn(e, "muse-s", ""));
  spawn.at("msg").as_object()["resumeSessionId"] = session;
  ASSERT_TRUE(a->send_text(bj::serialize(spawn)));
  auto seeded = a->read_until(is_method("session/contextUsage"), 10s);
  ASSERT_TRUE(seeded) << e.out();
  EXPECT_EQ(bj::serialize(payload_of(*seeded)->at("params")), R"({"sessionId":")" + session + R"(","usedTokens":340})");
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.muse_context_seed agent=muse-s found=true tokens=340"));
  // A late subscriber gets it in its catch-up.
  auto late = e.client();
  ASSERT_TRUE(late->send_text(envelope(R"({"type":"subscribe"})", "muse-s")));
  ASSERT_TRUE(late->read_until(is_method("session/contextUsage")));
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(MuseAgent, AJournalMuseCannotLoadIsRepairedAndTheNextSpawnWorks) {
  Engine e(engine());
  auto a = e.client();
  // The harness files a clear whose entry matches no tool result, then
  // refuses every turn while its journal holds that entry.
  constexpr std::string_view scenario = R"(
once json method=session/start
  muse
  journal {"id":"r-clear","payload_type":"runtime.session","recorded_at":1700000000000000,"payload":{"run_id":"run-0","event":{"kind":"tool_results_cleared","cleared":[{"sequence":17,"call_id":"toolu_01-A"},{"sequence":18,"call_id":"toolu_02"}]}}}
on json method=turn/start
  clear-check 17 toolu_01-A
)";
  const std::string session = start(e, *a, "muse-fix", scenario);
  ASSERT_FALSE(session.empty());
  auto journal = muse::muse_journal_find(home(e) / ".local/share/muse", session);
  ASSERT_TRUE(journal);

  ASSERT_TRUE(a->send_text(say("muse-fix", "hello")));
  // The child's exit is told first, then the repair's outcome.
  auto exit = a->read_until([](const bj::value& v) { return msg_type(v) == "procExit" || msg_type(v) == "error"; }, 20s);
  ASSERT_TRUE(exit) << e.out();
  EXPECT_EQ(msg_type(*exit), "procExit");
  auto err = a->read_until([](const bj::value& v) { return msg_type(v) == "error"; }, 20s);
  ASSERT_TRUE(err) << e.out();
  EXPECT_EQ(msg_field(*err, "code"), "noChild");
  EXPECT_EQ(msg_field(*err, "message"), "Muse could not load this session; repaired it, restarting");
  EXPECT_TRUE(e.proc().wait_output("WARN tillerd.muse_clear_repair agent=muse-fix sequence=17 step=stopping"));
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.muse_clear_repair agent=muse-fix sequence=17 outcome=dropped"));
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.child_exit agent=muse-fix code=0 signal=- expected=true"));

  // The backup holds the journal as it was, up to the harness's last line;
  // the journal lost only the one entry.
  std::vector<std::filesystem::path> backups;
  for (auto& d : std::filesystem::directory_iterator(journal->parent_path()))
    if (d.path().filename().string().starts_with("session.jsonl.vuvudazid-repair-")) backups.push_back(d.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].string().ends_with(".bak"));
  const std::string before = slurp(backups[0]), after = slurp(*journal);
  EXPECT_NE(before.find(R"({"sequence":17,"call_id":"toolu_01-A"})"), std::string::npos);
  EXPECT_EQ(after.find("toolu_01-A"), std::string::npos);
  EXPECT_NE(after.find(R"("cleared":[{"sequence":18,"call_id":"toolu_02"}])"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(journal->parent_path() / "session.jsonl.vuvudazid-repair.tmp"));

  // The next spawn resumes the session on the repaired journal and works.
  auto spawn = bj::parse(muse_spawn(e, "muse-fix", scenario));
  spawn.at("msg").as_object()["resumeSessionId"] = session;
  ASSERT_TRUE(a->send_text(bj::serialize(spawn)));
  auto again = a->read_type("session", 10s);
  ASSERT_TRUE(again) << e.out();
  EXPECT_EQ(msg_field(*again, "sessionId"), session);
  ASSERT_TRUE(a->send_text(say("muse-fix", "hello again")));
  auto done = a->read_until(is_method("turn/completed"), 10s);
  ASSERT_TRUE(done) << e.out();
  EXPECT_EQ(payload_of(*done)->at("params").at("terminal"), "completed");
}

}  // namespace
}  // namespace quorrin::test_support
