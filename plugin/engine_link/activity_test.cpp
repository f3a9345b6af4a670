// Agent activity from engine events: event sequences and the words and
// background changes the page is shown, the status word rules, the update
// status (decided, combined, written), the supervision's settle and retire
// duties, and the cleanup after a connection ends.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/testing/log_capture.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/requests.h"
#include "plugin/engine_link/status.h"
#include "plugin/engine_link/subscriptions.h"
#include "plugin/engine_link/supervise.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/tillerd_io/line_decoder.h"

namespace quorrin::engine_link {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::RecordingServices;

// One event and what the page must see after it. Both expected values use "-" for nothing. For
// `shown` that covers two cases: the event gave no word, or the word rules held the word back.
struct Step {
  const char* payload;
  const char* shown;       // the word the page is shown, "-" for none
  const char* background;  // "running", "running+awaited", "idle", "-"
};
// The steps of a case run in order on one client, so each expectation depends on the state the
// earlier steps left. Adding or moving a step can change what the later ones should show.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// The payload as the link's decoder hands it to the dispatcher: a member
// none of the rules reads is added, so the record's head lacks it and a
// rule reading a member the decoder does not keep reads nothing.
protocol::Payload as_decoded(std::string_view payload) {
  std::string p(payload);
  // The member goes right after the opening brace, so `{"type":"result"}` becomes
  // `{"unread":{"pad":[1,2,3]},"type":"result"}`. An empty object is left out because the inserted
  // comma would have nothing after it and the text would no longer be JSON. Arrays and strings
  // pass through unchanged.
  if (p.size() > 2 && p.front() == '{') p.insert(1, R"("unread":{"pad":[1,2,3]},)");
  // The payload is spliced in as raw text, so a step whose payload is not valid JSON fails here,
  // in the decoder, and not in the activity rules.
  auto env = tillerd_io::codec_decode_engine_line(R"({"v":1,"agentId":"a","msg":{"type":"event","payload":)" + p + "}}");
  EXPECT_TRUE(env) << payload;
  // EXPECT only records a failure and carries on, so the return is needed before `env` is
  // dereferenced below.
  if (!env) return nullptr;
  const auto* ev = std::get_if<protocol::server::Event>(&env->msg);
  // The payload must keep its text exactly as sent, added member included, although the head drops
  // that member. The two checks together show that text and head are kept separately.
  EXPECT_TRUE(ev && ev->payload.text() == p) << payload;
  if (!ev) return nullptr;
  // The "not an object" case sends an array and a string, and `as_object` throws on those, so the
  // head is looked into only when it is an object.
  if (ev->payload.head().is_object()) {
    EXPECT_FALSE(ev->payload.head().as_object().contains("unread")) << payload;
  }
  return ev->payload;
}

// What the dispatcher does with one event, as the page sees it.
std::pair<std::string, std::string> feed(EngineClient& c, std::string_view payload) {
  protocol::Payload decoded = as_decoded(payload);
  // "<undecoded>" equals no word in the tables, so a payload that fails to decode also fails its
  // step by name.
  if (!decoded) return {"<undecoded>", "-"};
  AgentEventOutcome out = engine_link_agent_event(c, "a", decoded.head());
  std::string shown = "-";
  if (out.status_word) {
    // The event's word is only a proposal. `engine_link_status_word` decides whether the page
    // changes and remembers what it shows, so this call must run for every proposed word, or the
    // later steps would be compared against an outdated one.
    if (auto w = engine_link_status_word(c, "a", *out.status_word)) shown = *w;
  }
  // `awaited` is read only for a running background. An unchanged background stays "-" whatever
  // the flag says, so a step cannot check the flag on its own.
  std::string bg = out.background == BackgroundChange::unchanged ? "-"
                   : out.background == BackgroundChange::idle   ? "idle"
                                                                : (out.awaited ? "running+awaited" : "running");
  return {shown, bg};
}

// Drives the whole path from the encoded line through decoder, event handler and word filter, so a
// rule that reads a member the decoder drops fails here even if the rule itself is right.
TEST(Activity, EventSequencesGiveTheWordsAndBackgroundThePageSees) {
  // Two of the cases show how tasks hold back "done". Task k1 is only started, never listed: the
  // first result shows nothing and the second shows "done". Task k2 was named by a list: the
  // result shows nothing, and "done" comes from the later list with no tasks. In the permission
  // case, a tool result for "other" leaves the prompt open, and the one for "u1" closes it and
  // brings "busy" back.
  const std::vector<Case> cases = {
      {"turn",
       {{R"({"type":"system","subtype":"init"})", "-", "-"},
        {R"({"type":"assistant","message":{"content":[]}})", "busy", "-"},
        {R"({"type":"assistant","message":{"content":[]}})", "-", "-"},
        {R"({"type":"result","subtype":"success"})", "done", "-"},
        {R"({"type":"system","subtype":"init"})", "-", "-"}}},
      {"usage limit by rate_limit, cleared by the next assistant record",
       {{R"({"type":"assistant","error":"rate_limit"})", "limited", "-"},
        {R"({"type":"result"})", "-", "-"},
        {R"({"type":"system","subtype":"init"})", "-", "-"},
        {R"({"type":"assistant"})", "busy", "-"},
        {R"({"type":"result"})", "done", "-"}}},
      {"auto-continue armed, then disarmed without sending",
       {{R"({"type":"vuvudazid_auto_continue","state":"armed"})", "limited", "-"},
        {R"({"type":"vuvudazid_auto_continue","state":"cancelled"})", "done", "-"}}},
      {"auto-continue sent: limited until the resumed turn speaks",
       {{R"({"type":"vuvudazid_auto_continue","state":"armed"})", "limited", "-"},
        {R"({"type":"vuvudazid_auto_continue","state":"fired","sent":true})", "-", "-"},
        {R"({"type":"stream_event"})", "busy", "-"}}},
      {"permission prompt, answered by its tool result",
       {{R"({"type":"assistant"})", "busy", "-"},
        {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_use_id":"u1"}})",
         "attention", "-"},
        {R"({"type":"assistant"})", "-", "-"},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"other"}]}})", "-", "-"},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"u1"}]}})", "busy", "-"},
        {R"({"type":"result"})", "done", "-"}}},
      {"permission prompt while limited, closed by its cancel",
       {{R"({"type":"assistant","error":"rate_limit"})", "limited", "-"},
        {R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool"}})", "attention", "-"},
        {R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool"}})", "-", "-"},
        {R"({"type":"control_cancel_request","request_id":"r2"})", "-", "-"},
        {R"({"type":"assistant","error":"rate_limit"})", "limited", "-"}}},
      {"background shell: running, then its notification",
       {{R"({"type":"system","subtype":"task_started","task_id":"t1","task_type":"local_bash"})", "busy", "running"},
        {R"({"type":"system","subtype":"task_started","task_id":"t2","task_type":"local_bash","ambient":true})", "done",
         "-"},
        {R"({"type":"system","subtype":"task_notification","task_id":"t1"})", "-", "idle"}}},
      {"a task list names the shells; one without tasks drops them",
       {{R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"s1","task_type":"local_bash"},{"task_id":"s2","task_type":"local_bash","skip_transcript":true}]})",
         "-", "running"},
        {R"({"type":"system","subtype":"background_tasks_changed"})", "-", "idle"}}},
      {"watcher tool use makes its shell awaited",
       {{R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu1","name":"Monitor","input":{}}]}})",
         "busy", "-"},
        {R"({"type":"system","subtype":"task_started","task_id":"t9","tool_use_id":"tu1","task_type":"local_bash"})", "-",
         "running+awaited"},
        {R"({"type":"system","subtype":"task_notification","task_id":"t9"})", "-", "idle"}}},
      {"unlisted background task outlives one result",
       {{R"({"type":"system","subtype":"task_started","task_id":"k1"})", "busy", "-"},
        {R"({"type":"result"})", "-", "-"},
        {R"({"type":"result"})", "done", "-"}}},
      {"listed task ends when a later list leaves it out",
       {{R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"k2"}]})", "-", "-"},
        {R"({"type":"assistant"})", "busy", "-"},
        {R"({"type":"result"})", "-", "-"},
        {R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})", "done", "-"}}},
      {"workflow item: busy on its first start only, done when completed",
       {{R"({"method":"item/started","params":{"item":{"type":"workflow","workflowRunId":"w1","status":"inProgress"}}})",
         "busy", "-"},
        {R"({"method":"turn/completed"})", "-", "-"},
        {R"({"method":"item/completed","params":{"item":{"type":"workflow","workflowRunId":"w1"}}})", "done", "-"}}},
      {"workflow task kept by a pending status, ended without one",
       {{R"({"type":"system","subtype":"task_started","task_id":"wf","task_type":"local_workflow"})", "busy", "-"},
        {R"({"type":"system","subtype":"task_notification","task_id":"wf","patch":{"status":"pending"}})", "-", "-"},
        {R"({"type":"system","subtype":"task_updated","task_id":"wf"})", "-", "-"},
        {R"({"type":"system","subtype":"task_notification","task_id":"wf"})", "done", "-"}}},
      {"JSON-RPC turns",
       {{R"({"method":"turn/started","params":{}})", "busy", "-"},
        {R"({"method":"turn/completed","params":{}})", "done", "-"}}},
      {"not an object", {{R"([1,2])", "-", "-"}, {R"("text")", "-", "-"}}},
  };
  for (const auto& tc : cases) {
    // A new client for each case, because turns, tasks, prompts and the shown word all live in it
    // and would otherwise leak into the next case.
    EngineClient c;
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      auto [shown, bg] = feed(c, tc.steps[i].payload);
      // The message counts steps from 1, so "step 3" is the third entry of the case. EXPECT lets
      // the remaining steps run, and one wrong step can therefore cause failures in those after
      // it.
      EXPECT_EQ(shown, tc.steps[i].shown) << tc.name << ", step " << i + 1;
      EXPECT_EQ(bg, tc.steps[i].background) << tc.name << ", step " << i + 1;
    }
  }
}

// A send shows "busy" before the CLI says anything; its "init" that opens
// the reply is not the turn settling, so a prompt that follows is the
// first notice of the turn.
TEST(Activity, ASendOpensTheTurnSoTheCliInitIsNotADone) {
  EngineClient c;
  engine_link_turn_open_by_send(c, "a");
  // Stores "busy" as the shown word, as a send would. From here on, a "done" from the "init" would
  // be a visible change, which the next check rules out.
  ASSERT_EQ(engine_link_status_word(c, "a", "busy"), std::optional<std::string>("busy"));
  EXPECT_EQ(feed(c, R"({"type":"system","subtype":"init"})").first, "-");
  EXPECT_EQ(feed(c, R"({"type":"system","subtype":"status","status":"requesting"})").first, "-");
  EXPECT_EQ(feed(c, R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool"}})").first,
            "attention");
  // The result shows "done" although prompt r1 was neither answered nor cancelled, so an open
  // prompt does not outlast the turn's result on the page.
  EXPECT_EQ(feed(c, R"({"type":"result"})").first, "done");
  EXPECT_FALSE(engine_link_agent_turn_open(c, "a"));
}

TEST(Activity, WatchListKeepsTheNewest32AndTurnMessagesFollowTheRules) {
  EngineClient c;
  // Each of the 33 rounds sends one message with two tool uses under the same id, a background
  // Bash command and a Monitor. The limit is thus passed by exactly one id, w0.
  for (int i = 0; i < 33; ++i) {
    std::string p = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w)" + std::to_string(i) +
                    R"(","name":"Bash","input":{"run_in_background":true,"command":"tail -f /tmp/tasks/x)" +
                    std::to_string(i) + R"(.output /tasks/.output"}},{"type":"tool_use","id":"w)" +
                    std::to_string(i) + R"(","name":"Monitor"}]}})";
    // Goes through the decoder so that the test also proves the tool name, its id and the command
    // survive in the head, which the watch list is built from.
    engine_link_agent_event(c, "a", as_decoded(p).head());
  }
  // The lambda returns by value, so the record is a copy that can be read after the lock is
  // released. `at` throws if the agent has no record, which fails the test instead of creating an
  // empty one.
  auto rec = c.tool_watches.with([](auto& m) { return m.at("a"); });
  // 32 entries starting at w1 show that a repeated id takes one place. If both blocks of a message
  // were kept, the last 32 of 66 entries would start at w17. ASSERT is needed because `front` and
  // `back` on an empty list are undefined.
  ASSERT_EQ(rec.recent.size(), 32u);
  EXPECT_EQ(rec.recent.front().tool_use_id, "w1");
  // The command names two paths. `/tmp/tasks/x32.output` gives the id x32, while `/tasks/.output`
  // has nothing before the suffix and gives none. The Monitor block with the same id came second
  // and did not wipe the ids found in the command.
  EXPECT_EQ(rec.recent.back().referenced_ids, std::vector<std::string>{"x32"});

  // turnStarted while a prompt is open is "attention" even when limited;
  // turnIdle gives "limited" while limited, nothing while a task runs.
  EngineClient t;
  // These events are parsed directly and skip the decoder, since only the turn rules are under
  // test from here on.
  engine_link_agent_event(t, "a", bj::parse(R"({"type":"assistant","error":"rate_limit"})"));
  EXPECT_EQ(engine_link_turn_status(t, "a", true), "limited");
  engine_link_agent_event(t, "a", bj::parse(R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool"}})"));
  EXPECT_EQ(engine_link_turn_status(t, "a", true), "attention");
  // Prompt r is still open, yet the idle message gives "limited": an open prompt decides the word
  // only when a turn starts.
  EXPECT_EQ(engine_link_turn_status(t, "a", false), "limited");
  EngineClient u;
  EXPECT_EQ(engine_link_turn_status(u, "a", true), "busy");
  (void)engine_link_status_word(u, "a", "busy");
  // Task k is what holds the word back on the next line. Once `engine_link_tasks_drop` removes it,
  // the same idle message gives "done".
  engine_link_agent_event(u, "a", bj::parse(R"({"type":"system","subtype":"task_started","task_id":"k"})"));
  EXPECT_EQ(engine_link_turn_status(u, "a", false), std::nullopt);
  engine_link_tasks_drop(u, "a");
  EXPECT_EQ(engine_link_turn_status(u, "a", false), "done");
}

// The agent id contains a quote character, so the expected events also prove that ids are escaped
// when the page's JSON is built.
TEST(StatusWords, AttentionLeftIsLoggedAndTheEventsCarryTheirPayloads) {
  test_support::LogCapture log;
  RecordingServices svc;
  EngineClient c;
  // The prompt is put straight into the table, with a request id and no tool use id, so no event
  // has to be fed and the word rules are tested alone.
  c.permission_requests.with([](auto& m) { m["a\"1"].push_back({"r", std::nullopt}); });
  // Three identical calls with different results. The first is turned into "attention" by the open
  // prompt, the second changes nothing and emits nothing, and the third, with the prompt gone,
  // emits "busy" and logs that attention was left.
  engine_link_status_show(svc, c, "a\"1", "busy");
  engine_link_status_show(svc, c, "a\"1", "busy");
  c.permission_requests.with([](auto& m) { m.clear(); });
  engine_link_status_show(svc, c, "a\"1", "busy");
  engine_link_background_emit(svc, "a1", true, false);
  engine_link_send_outcome_emit(svc, "a1", "m1", "refused");
  std::vector<std::string> emits;
  // The recorder may hold other notes besides emits, so only those that begin with "emit " are
  // compared. `rfind` with position 0 tests the start of the string only.
  for (auto& n : svc.notes()) {
    if (n.rfind("emit ", 0) == 0) emits.push_back(n);
  }
  EXPECT_EQ(emits, (std::vector<std::string>{
                       R"(emit gui:status {"agentId":"a\"1","status":"attention"})",
                       R"(emit gui:status {"agentId":"a\"1","status":"busy"})",
                       R"(emit gui:background {"agentId":"a1","running":true,"awaited":false})",
                       R"(emit gui:send-outcome {"agentId":"a1","messageId":"m1","outcome":"refused"})",
                   }));
  // Exactly one record, from the third call. The first call entered attention and the second
  // stayed in it, and neither of those counts as leaving.
  EXPECT_EQ(log.matching("tillerd.status_attention_left").size(), 1u);
  EXPECT_TRUE(log.has("to=busy"));
  // A failed emit is logged and the table keeps the word.
  svc.emit_failure = [](std::string_view) { return std::optional<std::string>("no window"); };
  engine_link_status_show(svc, c, "b", "done");
  EXPECT_TRUE(log.has("tillerd.status_emit_failed agent=b err=\"no window\"") ||
              log.has("tillerd.status_emit_failed agent=b err=no window"));
  // The word is stored even though the emit failed, so the table tells what the agent's status is,
  // not what the page is known to have received.
  EXPECT_EQ(engine_link_agent_status(c, "b"), "done");
}

// The reason is cleared because a default status starts as "unknown" with the reason "connecting",
// which does not belong to a waiting status.
EngineUpdateStatus waiting(std::vector<UpdateBlocker> b) {
  EngineUpdateStatus s;
  s.kind = "waiting";
  s.reason.clear();
  s.blockers = std::move(b);
  return s;
}
// Overwrites the default reason as well, so a status made without one has an empty reason and not
// "connecting".
EngineUpdateStatus kind(std::string k, std::string reason = {}, uint32_t remaining = 0) {
  EngineUpdateStatus s;
  s.kind = std::move(k);
  s.reason = std::move(reason);
  s.remaining = remaining;
  return s;
}

TEST(UpdateStatus, CombinesThisPcWithItsHosts) {
  auto json = [](const EngineUpdateStatus& s) { return bj::serialize(engine_update_status_to_json(s)); };
  EngineUpdateStatus current = kind("current");
  current.commit = "abc";
  // Counts of engines being stopped add up over the hosts, 2 + 3 = 5, and the current engine on
  // this PC adds nothing. The next check includes this PC's own count: 1 + 2 + 3 = 6.
  EXPECT_EQ(json(engine_update_status_combine(current, {kind("stopping", {}, 2), kind("stopping", {}, 3)})),
            R"({"kind":"stopping","remaining":5})");
  EXPECT_EQ(json(engine_update_status_combine(kind("stopping", {}, 1), {kind("stopping", {}, 2), kind("stopping", {}, 3)})),
            R"({"kind":"stopping","remaining":6})");
  auto manual = kind("manual", "versionSkew");
  manual.blockers = {{"a", "turn"}, {"c", "shell"}};
  // A host that waits outranks one that needs manual action, but the blockers of both are kept.
  // They come out ordered by agent id across hosts: a and c from the first, b from the second,
  // listed as a, b, c.
  EXPECT_EQ(json(engine_update_status_combine(current, {manual, waiting({{"b", "workflow"}})})),
            R"({"kind":"waiting","blockers":[{"agentId":"a","work":"turn"},{"agentId":"b","work":"workflow"},)"
            R"({"agentId":"c","work":"shell"}],"moved":null,"total":null,"canStop":true})");
  auto host_manual = kind("manual", "gaveUp");
  host_manual.blockers = {{"a", "subagent"}};
  // This PC's own blockers stay in front and only the hosts' are ordered among themselves, so z
  // precedes a and b. A plain sort of the whole list would move z to the end.
  EXPECT_EQ(json(engine_update_status_combine(waiting({{"z", "turn"}}), {waiting({{"b", "turn"}}), host_manual})),
            R"({"kind":"waiting","blockers":[{"agentId":"z","work":"turn"},{"agentId":"a","work":"subagent"},)"
            R"({"agentId":"b","work":"turn"}],"moved":null,"total":null,"canStop":true})");
  // The host's status has no commit, so the "abc" shown is the one from this PC's engine.
  EXPECT_EQ(json(engine_update_status_combine(current, {kind("updated")})), R"({"kind":"updated","commit":"abc"})");
  // While this PC's own state is unknown, a host's "updated" must not replace it.
  EXPECT_EQ(json(engine_update_status_combine(kind("unknown", "connecting"), {kind("updated")})),
            R"({"kind":"unknown","reason":"connecting"})");
  EXPECT_EQ(json(EngineUpdateStatus{}), R"({"kind":"unknown","reason":"connecting"})");
  // A current engine whose commit is not known says so with a null.
  EXPECT_EQ(json(kind("current")), R"({"kind":"current","commit":null})");
  // Optional members are left out of the JSON and not written as null: an idle status has only its
  // kind. This differs from the update status above, where an unknown commit is written as null.
  EXPECT_EQ(bj::serialize(engine_status_to_json(EngineStatus{})), R"({"kind":"idle"})");
  EXPECT_EQ(bj::serialize(engine_status_to_json(EngineStatus::stale("d", "a"))),
            R"({"kind":"staleBinary","daemonBuild":"d","appBuild":"a","autoSwap":true})");
  // "unavailable" carries its reason alone.
  EXPECT_EQ(bj::serialize(engine_status_to_json(EngineStatus::of("unavailable", "connectFailed"))),
            R"({"kind":"unavailable","reason":"connectFailed"})");
}

TEST(UpdateStatus, DecidedFromTheClientsFactsAndPublishedOnChangeOnly) {
  test_support::LogCapture log;
  RecordingServices svc;
  auto c = engine_client_new();
  auto host = engine_client_for_host_target(RemoteEndpoint{"h1", "box", "", true, "", false});
  // The combined value is built from this PC's client and the live hosts, which the code finds
  // through the services, so both must be set before the first status change.
  svc.local = c;
  svc.hosts_live = {host};
  auto updates = [&] {
    std::vector<std::string> out;
    // The prefix "emit tillerd:update " is 20 characters long, so `substr(20)` leaves only the
    // JSON.
    for (auto& n : svc.notes()) {
      if (n.rfind("emit tillerd:update ", 0) == 0) out.push_back(n.substr(20));
    }
    return out;
  };
  // "connecting" equals the starting value: nothing is published.
  engine_status_set(svc, *c, EngineStatus::of("connecting"));
  EXPECT_TRUE(updates().empty());
  // The connection status and the update status are published separately: the first goes out here
  // even though the second did not change.
  EXPECT_EQ(svc.notes().back(), R"(emit tillerd:status {"kind":"connecting"})");
  // Stale with a blocker on this PC: an open turn.
  c->known_agents.with([](auto& s) { s.insert("a1"); });
  // An open turn alone is not the whole setup. The agent is also entered as known, since the
  // blocker list covers known agents.
  c->open_turns.with([](auto& s) { s.insert("a1"); });
  c->auto_swap_pending.store(true);
  engine_status_set(svc, *c, EngineStatus::stale("old", "new"));
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates().back(),
            R"({"kind":"waiting","blockers":[{"agentId":"a1","work":"turn"}],"moved":null,"total":null,"canStop":true})");
  // A report that cannot say whether it is busy: the user must act.
  c->ready_report.set(bj::parse(R"({"children":[]})"));
  engine_update_status_refresh(svc, *c);
  // Only the kind and the reason change. The open turn is still listed, so the user sees what a
  // manual step would interrupt.
  EXPECT_EQ(updates().back(), R"({"kind":"manual","reason":"legacyDaemon","blockers":[{"agentId":"a1","work":"turn"}]})");
  // A host's change reaches this PC's combined value; the host only logs.
  host->stopping_count.set(2u);
  engine_status_set(svc, *host, EngineStatus::ready("1"));
  EXPECT_EQ(updates().back(), R"({"kind":"stopping","remaining":2})");
  EXPECT_TRUE(log.has("tillerd.remote_status host_id=h1 kind=ready"));
  // The test gives the host no blockers, so the 2 after `blockers=` is its stopping count.
  EXPECT_TRUE(log.has("tillerd.update_state endpoint=host:h1 kind=stopping blockers=2 moved=- total=-"));
  size_t n = updates().size();
  engine_update_status_refresh(svc, *c);
  EXPECT_EQ(updates().size(), n);
  // "updated" for ten seconds after the mark, then "current".
  host->stopping_count.set(std::nullopt);
  engine_update_status_refresh(svc, *host);
  c->auto_swap_pending.store(false);
  c->engine_commit.set(std::string("c0ffee"));
  c->updated_at.set(std::chrono::steady_clock::now());
  engine_status_set(svc, *c, EngineStatus::ready("2"));
  EXPECT_EQ(updates().back(), R"({"kind":"updated","commit":"c0ffee"})");
  // Moving the mark back avoids a real wait. By the time of the refresh at least ten seconds have
  // passed, so the period is over.
  c->updated_at.set(std::chrono::steady_clock::now() - 10s);
  engine_update_status_refresh(svc, *c);
  EXPECT_EQ(updates().back(), R"({"kind":"current","commit":"c0ffee"})");
  // A peer client has no update status.
  auto peer = engine_client_new();
  peer->role.store(ClientRole::Peer);
  engine_status_set(svc, *peer, EngineStatus::ready("3"));
  // The peer's status was set to ready, but its update status must still equal the starting value,
  // which shows that peers are skipped before anything is decided.
  EXPECT_EQ(peer->update_status.copy(), EngineUpdateStatus{});
  EXPECT_TRUE(log.has("tillerd.peer_status port=- kind=ready"));
}

// Builds a supervision context with short periods: an agent may settle after 1 s of silence, and
// with a retire period of 0 ms the retire check is due on every pass, so the tests can call
// supervise repeatedly without waiting.
SupervisionContext context(RecordingServices& svc, const ClientRef& c) {
  auto now = std::chrono::steady_clock::now();
  SupervisionContext ctx{svc, c, LocalEndpoint{1}, nullptr, false, now, now, now, false, {}};
  ctx.timings.settle_idle = 1s;
  ctx.timings.retire_period = 0ms;
  return ctx;
}

TEST(Supervision, SettlesOnlyAgentsWithNothingOpenAndGivesUpRetiringAfterThreeRounds) {
  test_support::LogCapture log;
  RecordingServices svc;
  auto c = engine_client_new();
  // Two seconds ago is past the 1 s settle period set in the context, so silence alone would let
  // all three agents with this time settle.
  auto old = std::chrono::steady_clock::now() - 2s;
  // All five are shown as busy, so each could settle, and each of the four that must not has one
  // reason: an open turn, a listed task, a recent event, or no event time at all.
  for (const char* a : {"idle", "turn", "listed", "fresh", "noevent"}) (void)engine_link_status_word(*c, a, "busy");
  c->last_event_at.with([&](auto& m) {
    for (const char* a : {"idle", "turn", "listed"}) m[a] = old;
    m["fresh"] = std::chrono::steady_clock::now();
  });
  c->open_turns.with([](auto& s) { s.insert("turn"); });
  c->background_tasks.with([](auto& m) { m["listed"]["k"] = TaskMark{true, true}; });
  auto ctx = context(svc, c);
  engine_link_supervise(ctx);
  // The count matters as much as the name below it: one record means that the other four agents
  // were left alone, including "noevent", where a missing time must not be read as a very old one.
  EXPECT_EQ(log.matching("tillerd.status_settled").size(), 1u);
  EXPECT_TRUE(log.has("tillerd.status_settled agent=idle reason=idle"));
  EXPECT_EQ(engine_link_agent_status(*c, "idle"), "done");
  EXPECT_EQ(engine_link_agent_status(*c, "turn"), "busy");

  // A stale engine held by a turn: logged once however often it is checked.
  c->known_agents.with([](auto& s) { s.insert("turn"); });
  c->auto_swap_pending.store(true);
  c->retire_reason.set(std::string("staleBinary"));
  engine_status_set(svc, *c, EngineStatus::stale("d", "a"));
  // Both passes run the retire check and find the same turn holding the engine. The second must
  // stay quiet, or a long turn would log a line on every check.
  engine_link_supervise(ctx);
  engine_link_supervise(ctx);
  EXPECT_EQ(log.matching("tillerd.stale_drain_held scope=app reason=turn").size(), 1u);
  EXPECT_TRUE(log.has("reason=turn — keeping the superseded daemon until this finishes"));
  // Sets the round count at its limit directly. The next pass gives up and clears the pending
  // swap, although the turn is still open.
  c->retire_rounds.store(3);
  engine_link_supervise(ctx);
  EXPECT_TRUE(log.has("tillerd.stale_retire_giving_up rounds=3 reason=staleBinary"));
  EXPECT_FALSE(c->auto_swap_pending.load());
  // The status stays stale after giving up, and only its automatic swap is switched off, so the
  // page can still tell that the engine is out of date. The expected value is built in place by a
  // lambda called at once.
  EXPECT_EQ(engine_link_status_snapshot(*c), [] {
    auto s = EngineStatus::stale("d", "a");
    s.auto_swap = false;
    return s;
  }());
}

TEST(Disconnect, ReportsLostUploadsOnceAndSettlesWhatTheStreamNoLongerBacks) {
  test_support::LogCapture log;
  RecordingServices svc;
  EngineClient c;
  // The uploads of b are deliberately split by one of a. The expected events show one event per
  // agent, agents in order of id, and each agent's uploads in the order they were sent.
  c.uploads_sent->set({{"b", "u1"}, {"a", "u2"}, {"b", "u3"}});
  // Only b is known to this client. Agent a is shown as "attention" but is not known here, and the
  // last check of the test relies on that word being left alone.
  c.known_agents.with([](auto& s) { s.insert("b"); });
  (void)engine_link_status_word(c, "b", "busy");
  (void)engine_link_status_word(c, "a", "attention");
  c.open_turns.with([](auto& s) { s.insert("b"); });
  engine_link_shell_add(c, "b", "t1");
  engine_link_uploads_lost(svc, c);
  std::vector<std::string> emits;
  for (auto& n : svc.notes()) {
    if (n.rfind("emit ", 0) == 0) emits.push_back(n);
  }
  // The order is part of the check: lost uploads first, then the ended background, then the
  // settled word.
  EXPECT_EQ(emits, (std::vector<std::string>{
                       R"(emit gui:uploads-lost {"agentId":"a","uploadIds":["u2"]})",
                       R"(emit gui:uploads-lost {"agentId":"b","uploadIds":["u1","u3"]})",
                       R"(emit gui:background {"agentId":"b","running":false,"awaited":false})",
                       R"(emit gui:status {"agentId":"b","status":"done"})",
                   }));
  EXPECT_TRUE(log.has("tillerd.uploads_lost agent=a count=1 role=Primary reason=stream_gap"));
  EXPECT_TRUE(log.has("tillerd.status_settled agent=b reason=stream_gap"));
  auto snap = c.lost_uploads_snapshot.copy();
  // The snapshot still has b's flags set although the events above report its shell and turn as
  // ended, so it must be taken before the activity is cleared.
  EXPECT_EQ(snap.agents, (std::vector<AgentActivity>{{"b", true, false, true}}));
  // The first call used up the sent uploads and the open activity, so a second one for the same
  // loss finds nothing to report.
  size_t n = svc.note_count();
  engine_link_uploads_lost(svc, c);
  EXPECT_EQ(svc.note_count(), n);
  EXPECT_EQ(engine_link_agent_status(c, "a"), "attention");
}

TEST(Subscriptions, KeptWithoutAConnectionAndCountedPerView) {
  auto c = engine_client_new();
  auto peer = engine_client_new();
  c->peer_clients.with([&](auto& l) { l.push_back(peer); });
  // Subscriptions are a set and not a count: subscribing twice leaves one entry, and the single
  // unsubscribe further down removes it. Both calls also reach the peers attached to the client.
  engine_link_agent_subscribe(*c, "a");
  engine_link_agent_subscribe(*c, "a");
  EXPECT_EQ(c->engine_subscriptions.copy(), std::set<std::string>{"a"});
  EXPECT_EQ(peer->engine_subscriptions.copy(), std::set<std::string>{"a"});
  // Views are counted, unlike subscriptions. Two views open and one closes, which leaves 1, so the
  // agent is still followed. The next close reaches 0, and one more close at 0 must still read as
  // not followed.
  engine_link_ui_subscribe_count(*c, "a");
  engine_link_ui_subscribe_count(*c, "a");
  engine_link_ui_unsubscribe_count(*c, "a");
  EXPECT_TRUE(engine_link_agent_followed(*c, "a"));
  engine_link_ui_unsubscribe_count(*c, "a");
  engine_link_ui_unsubscribe_count(*c, "a");
  EXPECT_FALSE(engine_link_agent_followed(*c, "a"));
  // The view is counted on the peer, but the unsubscribe is called on its parent. It must clear
  // the peer's subscription and its view count too, or the peer would go on following the agent.
  engine_link_ui_subscribe_count(*peer, "a");
  engine_link_agent_unsubscribe(*c, "a");
  EXPECT_TRUE(c->engine_subscriptions.copy().empty());
  EXPECT_TRUE(peer->engine_subscriptions.copy().empty());
  EXPECT_FALSE(engine_link_agent_followed(*peer, "a"));

  // A peer attached later follows what its parent already follows.
  engine_link_agent_subscribe(*c, "b");
  engine_link_ui_subscribe_count(*c, "b");
  auto late = engine_client_new();
  // Copies from the first client to the second, and takes both the subscriptions and the followed
  // views, as the two checks below show.
  engine_link_subscriptions_copy(*c, *late);
  EXPECT_EQ(late->engine_subscriptions.copy(), std::set<std::string>{"b"});
  EXPECT_TRUE(engine_link_agent_followed(*late, "b"));
}

TEST(CodexConfig, WithoutAConnectionFailsAtOnceAndLeavesNothingPending) {
  EngineClient c;
  auto t0 = std::chrono::steady_clock::now();
  auto r = engine_link_codex_config(c, "a", protocol::codex_config_op::List{});
  // ASSERT, because `error()` may be read only when the call has failed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tillerd not connected");
  // With no connection the call must return at once and not wait for a reply to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(c.pending_codex_config.copy().empty());
  // The counter has moved although nothing was sent, so a failed request still uses up its number.
  EXPECT_EQ(c.codex_config_counter.load(), 1u);
}

TEST(ActivityQueries, BlockerReportsComeFromTheServingClient) {
  auto c = engine_client_new();
  // An agent that no client knows gives the default report: not known, nothing held and no idle
  // time.
  EXPECT_EQ(engine_link_agent_blockers(*c, "a"), BlockerReport{});
  auto peer = engine_client_new();
  c->peer_clients.with([&](auto& l) { l.push_back(peer); });
  peer->known_agents.with([](auto& s) { s.insert("a"); });
  engine_link_shell_add(*peer, "a", "t");
  engine_link_last_event_touch(*peer, "a");
  c->open_turns.with([](auto& s) { s.insert("a"); });  // stale here: the peer holds it
  BlockerReport r = engine_link_agent_blockers(*c, "a");
  EXPECT_TRUE(r.known && r.shells);
  EXPECT_FALSE(r.in_flight);
  // Whole seconds since the event time set just before, so a fraction of a second reads as 0. The
  // optional is filled, which keeps "just now" apart from "no event seen".
  EXPECT_EQ(r.idle_secs, std::optional<uint64_t>(0));
  c->usage_limited.with([](auto& s) { s.insert("a"); });
  // "attention" passes without a replacement, so a prompt is still noticed while the agent is
  // limited. Even "done" is replaced, because a limited agent has stopped without finishing.
  EXPECT_EQ(engine_link_limited_word(*c, "a", "attention"), std::nullopt);
  EXPECT_EQ(engine_link_limited_word(*c, "a", "done"), "limited");
  // The note returns true only when the blocker differs from the one noted last. The sequence
  // turn, turn, none, none therefore gives true, false, true, false, and the change to no blocker
  // counts as a change as well.
  EXPECT_TRUE(engine_link_retire_blocker_note(*c, std::string("turn")));
  EXPECT_FALSE(engine_link_retire_blocker_note(*c, std::string("turn")));
  EXPECT_TRUE(engine_link_retire_blocker_note(*c, std::nullopt));
  EXPECT_FALSE(engine_link_retire_blocker_note(*c, std::nullopt));
}

}  // namespace
}  // namespace quorrin::engine_link
