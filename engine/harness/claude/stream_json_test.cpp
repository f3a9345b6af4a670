/*
 * Pins down the exact bytes the encoders write, the strictness of the record readers, and the
 * state changes of the task tracker, the pending prompts and the remint steps. Records are written
 * as JSON literals and parsed by J, then fed to the functions under test. The encoder and reader
 * cases are independent of each other, but the tracker, prompt and remint tests each run one
 * growing scenario, so their steps depend on the order in which they stand. Inserting a step in
 * the middle changes what later expectations see.
 */
#include "engine/harness/claude/stream_json.h"

#include <gtest/gtest.h>

#include "base/json/tape.h"
#include "base/json/write.h"
#include "engine/harness/claude/adapter.h"
#include "engine/harness/claude/tasks.h"
#include "engine/harness/claude/remint.h"

namespace quorrin::claude {
namespace {

namespace bj = boost::json;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
bj::value J(std::string_view t) { return *json::parse_value(t); }

TEST(ClaudeRecords, EncodersWriteTheirMembersInOrder) {
  struct Case {
    std::string got, want;
  };
  // Results are compared as whole texts, so a changed member order or an added space fails. The
  // set_model case shows that an empty id and an empty model are still written as "" and not left
  // out.
  Case cases[] = {
      {claude_encode_user_message(J(R"([{"type":"text","text":"a\"b\nc"}])"), "u-1"),
       R"({"type":"user","uuid":"u-1","message":{"role":"user","content":[{"type":"text","text":"a\"b\nc"}]}})"},
      {claude_encode_user_message(bj::string("say \"hi\"\n"), "u-2"),
       R"({"type":"user","uuid":"u-2","message":{"role":"user","content":"say \"hi\"\n"}})"},
      {claude_encode_interrupt("r1", false), R"({"type":"control_request","request_id":"r1","request":{"subtype":"interrupt"}})"},
      {claude_encode_interrupt("r1", true),
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"interrupt","cancel_queued":true}})"},
      {claude_encode_apply_flag_settings("r2", "high"),
       R"({"type":"control_request","request_id":"r2","request":{"subtype":"apply_flag_settings","settings":{"effortLevel":"high"}}})"},
      {claude_encode_set_model("", ""), R"({"type":"control_request","request_id":"","request":{"subtype":"set_model","model":""}})"},
      {claude_encode_set_permission_mode("r3", "plan"),
       R"({"type":"control_request","request_id":"r3","request":{"subtype":"set_permission_mode","mode":"plan"}})"},
      {claude_encode_rename_session("r4", "T"),
       R"({"type":"control_request","request_id":"r4","request":{"subtype":"rename_session","title":"T"}})"},
      {claude_encode_remote_control("r5", false),
       R"({"type":"control_request","request_id":"r5","request":{"subtype":"remote_control","enabled":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ClaudeRecords, ReadersAreExact) {
  EXPECT_TRUE(claude_record_is_system_init(J(R"({"type":"system","subtype":"init"})")));
  EXPECT_FALSE(claude_record_is_system_init(J(R"({"type":"system","subtype":"Init"})")));
  // Neither case nor trailing spaces are normalised, and a record that is not an object is simply
  // no match.
  EXPECT_FALSE(claude_record_is_system_init(J(R"({"type":"system","subtype":"init "})")));
  EXPECT_FALSE(claude_record_is_system_init(J(R"({"type":"system","subtype":1})")));
  EXPECT_FALSE(claude_record_is_system_init(J("[1]")));

  EXPECT_EQ(claude_control_response_error(J(R"({"response":{"subtype":"error","error":"no"}})")), "no");
  EXPECT_FALSE(claude_control_response_error(J(R"({"response":{"subtype":"success","error":"no"}})")));
  // An error that is an object, or is absent, gives no text even though the subtype says error.
  EXPECT_FALSE(claude_control_response_error(J(R"({"response":{"subtype":"error","error":{}}})")));
  EXPECT_FALSE(claude_control_response_error(J(R"({"response":{"subtype":"error"}})")));

  EXPECT_EQ(claude_permission_request_id(
                J(R"({"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool"}})")),
            "p1");
  EXPECT_FALSE(claude_permission_request_id(
      J(R"({"type":"control_request","request_id":"p1","request":{"subtype":"hook_callback"}})")));
  EXPECT_EQ(claude_replayed_user_uuid(J(R"({"type":"user","isReplay":true,"uuid":"u"})")), "u");
  // The string "true" does not mark a replay; only the JSON bool does.
  EXPECT_FALSE(claude_replayed_user_uuid(J(R"({"type":"user","isReplay":"true","uuid":"u"})")));
}

TEST(ClaudeRecords, ModelFamiliesFirstOfEachOnly) {
  // Of the eight entries two survive. The second opus repeats a family, "3" is not a word,
  // "claude-" leaves an empty family, "gpt-4" lacks the prefix, and the last two have no
  // resolvedModel string.
  auto models = claude_models_from_response(J(R"({"response":{"subtype":"success","request_id":"x","response":{
    "models":[{"resolvedModel":"claude-opus-4-1"},{"resolvedModel":"claude-opus-4-5"},
              {"resolvedModel":"claude-sonnet-4-5"},{"resolvedModel":"claude-3-5-haiku"},
              {"resolvedModel":"claude-"},{"resolvedModel":"gpt-4"},{"value":"x"},7]}}})"));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0], (child::ModelChoice{"opus", "claude-opus-4-1"}));
  EXPECT_EQ(models[1], (child::ModelChoice{"sonnet", "claude-sonnet-4-5"}));
  // The inner response is a string here, so it has no models member and the list stays empty.
  EXPECT_TRUE(claude_models_from_response(J(R"({"response":{"response":"x"}})")).empty());
}

TEST(ClaudeRecords, ContentPlainText) {
  // The image block adds neither text nor a line feed, so the two texts end up one line feed
  // apart.
  EXPECT_EQ(content_plain_text(J(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])")),
            "a\nb");
  EXPECT_EQ(content_plain_text(J("7")), "");
  EXPECT_EQ(content_plain_text(J(R"("x")")), "x");
}

TEST(ClaudeRecords, PendingPromptsSettledByToolResultsAndCancels) {
  // Each prompt has two keys: a cancel names its request_id, while a tool result names the
  // tool_use_id inside the stored record.
  auto prompt = [](std::string id, std::string tool_use) {
    return child::PendingPermission{
        id, J(R"({"type":"control_request","request_id":")" + id +
              R"(","request":{"subtype":"can_use_tool","tool_use_id":")" + tool_use + "\"}}")};
  };
  std::vector<child::PendingPermission> p{prompt("p1", "t1"), prompt("p2", "t2"), prompt("p3", "t3")};
  // Content that is a plain string settles nothing, even when it equals a tool_use_id.
  EXPECT_EQ(child_pending_resolve(p, J(R"({"type":"user","message":{"content":"t1"}})")), 0u);
  // Only the tool_result blocks count, so t1 and t3 settle p1 and p3. The text block saying "t2"
  // leaves p2 pending, and the return value is the number removed.
  EXPECT_EQ(child_pending_resolve(p, J(R"({"type":"user","message":{"content":[
      {"type":"tool_result","tool_use_id":"t1"},{"type":"text","text":"t2"},{"type":"tool_result","tool_use_id":"t3"}]}})")),
            2u);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].request_id, "p2");
  EXPECT_EQ(child_pending_resolve(p, J(R"({"type":"control_cancel_request","request_id":"nope"})")), 0u);
  EXPECT_EQ(child_pending_resolve(p, J(R"({"type":"control_cancel_request","request_id":"p2"})")), 1u);
  EXPECT_TRUE(p.empty());
}

TEST(ClaudeTasks, RecognisersAndTracker) {
  BackgroundTaskTracker t;
  // None of these three opens a record: the first is ambient, the second is a workflow, and the
  // third has a numeric task_id, for which its tool_use_id is not used as a substitute.
  bg_task_tracker_observe(t, J(R"({"type":"system","subtype":"task_started","task_id":"a","ambient":true})"), 1);
  bg_task_tracker_observe(t, J(R"({"type":"system","subtype":"task_started","task_id":"w","task_type":"local_workflow"})"), 1);
  bg_task_tracker_observe(t, J(R"({"type":"system","subtype":"task_started","task_id":7,"tool_use_id":"z"})"), 1);
  EXPECT_TRUE(t.records.empty());
  // With no task_id at all the tool_use_id becomes the key, here "t1", and skip_transcript set to
  // false does not hide the task.
  bg_task_tracker_observe(t, J(R"({"type":"system","subtype":"task_started","tool_use_id":"t1","skip_transcript":false})"), 5);
  bg_task_tracker_observe(t, J(R"({"type":"system","subtype":"task_started","task_id":"b1","n":1})"), 6);
  // A second start for the same id replaces the record and its time, so the count stays at two and
  // observed_at moves from 6 to 7.
  bg_task_tracker_observe(t, J(R"({"type":"system","subtype":"task_started","task_id":"b1","n":2})"), 7);
  ASSERT_EQ(t.records.size(), 2u);
  EXPECT_EQ(t.records["b1"].observed_at, 7u);
  // These states leave the task open, as does the non-string status after the loop.
  for (auto status : {"running", "pending", "queued"}) {
    bg_task_tracker_observe(
        t, J(std::string(R"({"type":"system","subtype":"task_updated","task_id":"b1","patch":{"status":")") + status +
             "\"}}"),
        8);
  }
  bg_task_tracker_observe(t, J(R"({"type":"system","subtype":"task_updated","task_id":"b1","patch":{"status":3}})"), 8);
  EXPECT_EQ(t.records.size(), 2u);
  // A notification for an id that is not tracked changes nothing.
  bg_task_tracker_observe(t, J(R"({"type":"system","subtype":"task_notification","task_id":"nope"})"), 8);
  EXPECT_EQ(t.records.size(), 2u);

  auto replay = store::replay_tasks(t);
  ASSERT_EQ(replay.size(), 2u);
  // b1 is replayed before t1 although it started later. Its record is the newer one, with n at 2,
  // and carries the observed time as an added last member.
  EXPECT_EQ(json::to_text(replay[0]),
            R"({"type":"system","subtype":"task_started","task_id":"b1","n":2,"quorrin_observed_at_ms":7})");

  // Without a tasks array the change is ignored: the records stay and no leading list is stored.
  bg_task_tracker_observe(t, J(R"({"type":"system","subtype":"background_tasks_changed"})"), 9);
  EXPECT_EQ(t.records.size(), 2u);
  EXPECT_FALSE(t.leading);
  // A real list prunes the records to the tasks it names, and b1 goes too because the list marks
  // it ambient.
  bg_task_tracker_observe(
      t, J(R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"t1"},{"task_id":"b1","ambient":true}]})"), 9);
  ASSERT_EQ(t.records.size(), 1u);
  EXPECT_TRUE(t.records.count("t1"));
  replay = store::replay_tasks(t);
  // Two entries for one open task: the stored list comes first, then the start record of t1.
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(json::to_text(replay[0]), json::to_text(*t.leading));
  bg_task_tracker_observe(t, J(R"({"type":"system","subtype":"task_updated","task_id":"t1","patch":{"status":"completed"}})"), 9);
  EXPECT_TRUE(t.records.empty());
  // With no task open the last list is not replayed either.
  EXPECT_TRUE(t.leading);
  EXPECT_TRUE(store::replay_tasks(t).empty());
}

TEST(ClaudeTasks, ShellEvents) {
  // The two readers differ on a list record without tasks: the shell reader reports an empty list,
  // while claude_task_list reports nothing.
  auto list = claude_shell_event(J(R"({"type":"system","subtype":"background_tasks_changed"})"));
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::get<ShellList>(*list).ids.empty());
  EXPECT_FALSE(claude_task_list(J(R"({"type":"system","subtype":"background_tasks_changed"})")));
  auto st = claude_shell_event(
      J(R"({"type":"system","subtype":"task_started","task_id":"s","task_type":"local_bash","owned_by_subagent":true})"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(std::get<ShellStarted>(*st).by_subagent);
  EXPECT_FALSE(claude_shell_event(
      J(R"({"type":"system","subtype":"task_started","task_id":"s","task_type":"local_bash","ambient":true})")));
  // Entry b is left out because it has no task_type. Entry c stays, since skip_transcript holds a
  // string and not the bool true.
  auto l = claude_shell_event(J(R"({"type":"system","subtype":"background_tasks_changed","tasks":[
      {"task_id":"a","task_type":"local_bash"},{"task_id":"b"},{"task_id":"c","task_type":"local_bash","skip_transcript":"x"}]})"));
  EXPECT_EQ(std::get<ShellList>(*l).ids, (std::vector<std::string>{"a", "c"}));
}

struct Remint : ::testing::Test {
  // The minter is given the counter's address, so the counter is declared before it and outlives
  // it. Each test gets a fresh fixture, so minted ids start again at 0.
  std::atomic<uint64_t> counter{0};
  RequestMinter mint{42, &counter};
  RemoteControl rc;
  // Flattens the actions to comparable strings, a written line as "line ..." and a log event as
  // its name and text. Other kinds of action are skipped, so these expectations say nothing about
  // them.
  static std::vector<std::string> texts(const std::vector<ChildAction>& a) {
    std::vector<std::string> out;
    for (const auto& x : a) {
      if (auto* l = std::get_if<ActionLine>(&x)) out.push_back("line " + l->text);
      if (auto* e = std::get_if<LogEvent>(&x)) out.push_back(e->name + " " + e->text);
    }
    return out;
  }
};

TEST_F(Remint, WaitsForBridgeThenTurnsOffAndOn) {
  // The rename is still unanswered here and stays so until the end; the off step does not wait for
  // its answer.
  rc.remint_after = "ren";
  rc.outstanding.insert("ren");
  std::vector<ChildAction> a;
  remint_try_start(rc, mint, a);
  EXPECT_EQ(texts(a), (std::vector<std::string>{"remint step=off outcome=deferred reason=notBridged"}));
  // With the bridge up, a live turn is the next thing that holds the remint back, and the deferral
  // leaves it ready for another try.
  rc.bridged = rc.turn_live = true;
  a.clear();
  remint_try_start(rc, mint, a);
  EXPECT_EQ(texts(a), (std::vector<std::string>{"remint step=off outcome=deferred reason=turnLive"}));
  rc.turn_live = false;
  a.clear();
  remint_try_start(rc, mint, a);
  // The id ends in the minter's 42 and the counter value 0, so the on request sent next has the id
  // ending in 42-1.
  EXPECT_EQ(texts(a),
            (std::vector<std::string>{
                R"(line {"type":"control_request","request_id":"vuvudazid-42-0","request":{"subtype":"remote_control","enabled":false}})",
                "remint step=off outcome=sent"}));
  auto on = remint_on_response(rc, "vuvudazid-42-0", true, std::nullopt, mint);
  ASSERT_TRUE(on);
  EXPECT_EQ(texts(*on).back(), "remint step=on outcome=sent");
  EXPECT_TRUE(std::holds_alternative<RcOnSent>(rc.step));
  // The on step succeeds because the answer brings a bridge id.
  auto done = remint_on_response(rc, "vuvudazid-42-1", true, std::string("B"), mint);
  EXPECT_EQ(texts(*done), (std::vector<std::string>{"remint step=on outcome=bridged bridge=B"}));
  EXPECT_TRUE(rc.bridged);
  // The rename's own answer, and an answer nobody waits for.
  EXPECT_EQ(texts(*remint_on_response(rc, "ren", true, std::nullopt, mint)),
            (std::vector<std::string>{"rename outcome=ok"}));
  // The first answer took "ren" out of the outstanding set, so a repeat is not recognised and
  // yields nothing.
  EXPECT_FALSE(remint_on_response(rc, "ren", true, std::nullopt, mint));
}

TEST_F(Remint, RefusalsEndTheRemint) {
  // Starts in the middle of the exchange, with the off request sent and both answers due.
  rc.bridged = true;
  rc.step = RcOffSent{"off"};
  rc.outstanding = {"off", "ren"};
  rc.remint_after = "ren";
  // A refused rename drops the remint still waiting for it.
  EXPECT_EQ(texts(*remint_on_response(rc, "ren", false, std::nullopt, mint)),
            (std::vector<std::string>{"rename outcome=error", "remint step=off outcome=dropped reason=renameRefused"}));
  // A refused off step returns to idle and does not go on to send the on request.
  EXPECT_EQ(texts(*remint_on_response(rc, "off", false, std::nullopt, mint)),
            (std::vector<std::string>{"remint step=off outcome=error"}));
  EXPECT_TRUE(std::holds_alternative<RcIdle>(rc.step));
  rc.step = RcOnSent{"on"};
  rc.outstanding = {"on"};
  // The answer reports success but has no bridge id, which counts as a refusal and clears bridged.
  EXPECT_EQ(texts(*remint_on_response(rc, "on", true, std::nullopt, mint)),
            (std::vector<std::string>{"remint step=on outcome=refused"}));
  EXPECT_FALSE(rc.bridged);
  // No id was minted, so none of these refusals led to a further request.
  EXPECT_EQ(counter.load(), 0u);
}

}  // namespace
}  // namespace quorrin::claude
