// What the engine reads out of a Rere Doru journal: the mirror's
// notifications from appended lines, the hydrate's scans over whole
// journals written as fixtures, and the enrichment of a served transcript.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "engine/harness/muse/enrich.h"
#include "engine/harness/muse/journal.h"
#include "engine/harness/muse/mirror.h"
#include "engine/harness/muse/scans.h"

namespace quorrin::muse {
namespace {

using test_support::TempDir;

// A "runtime.session" record line.
std::string rt(std::string_view run, std::string_view event, uint64_t at = 1'700'000'000'123'456,
               std::string_view extra_payload = R"("kind":"run")", std::string_view id = "rec-1") {
  std::string s = R"({"id":")" + std::string(id) + R"(","payload_type":"runtime.session","recorded_at":)" +
                  std::to_string(at) + R"(,"payload":{)" + std::string(extra_payload) + R"(,"run_id":")" +
                  std::string(run) + R"(","event":)" + std::string(event) + "}}";
  return s;
}

std::string text_of(const bj::value& v) { return bj::serialize(v); }

std::vector<std::string> texts(const std::vector<bj::value>& v) {
  std::vector<std::string> out;
  for (auto& x : v) out.push_back(text_of(x));
  return out;
}

// ---- mirror

TEST(MuseMirror, TurnLinesBecomeTurnNotifications) {
  MuseMirrorState st{"s-1", {}};
  std::string chunk = rt("r1", R"({"kind":"started","prompt":"hi"})") + "\n" +
                      rt("r1", R"({"kind":"started"})") + "\n" +  // no prompt: nothing
                      rt("r1", R"({"kind":"terminal","terminal":"failed","reason":"boom","task_id":"t"})") + "\n" +
                      rt("r1", R"({"kind":"terminal","terminal":"failed","reason":"boom"})") + "\n" +
                      rt("r2", R"({"kind":"terminal","terminal":"completed","reason":"x","turn_duration_ms":12})") + "\n" +
                      rt("r3", R"({"kind":"terminal","terminal":{"a":1},"reason":"y"})") + "\n";
  auto frames = muse_mirror_frames(chunk, st);
  EXPECT_EQ(texts(frames), (std::vector<std::string>{
                               R"({"jsonrpc":"2.0","method":"turn/started","params":{"turnId":"r1","sessionId":"s-1"}})",
                               R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"r1","terminal":"failed","error":{"message":"boom"},"sessionId":"s-1"}})",
                               R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"r2","terminal":"completed","durationMs":12,"sessionId":"s-1"}})",
                               R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"r3","terminal":{"a":1},"error":{"message":"y"},"sessionId":"s-1"}})"}));
}

TEST(MuseMirror, AssistantMessagesAndSkippedLines) {
  MuseMirrorState st{"s-1", {}};
  std::string no_time = R"({"payload_type":"runtime.session","payload":{"run_id":"r1","event":{"kind":"assistant_message_committed","message_id":"m2","text":"late"}}})";
  std::string chunk =
      rt("r1", R"({"kind":"assistant_message_committed","message_id":"m1","text":"hello","phase":"final"})") + "\n" +
      rt("r1", R"({"kind":"assistant_message_committed","message_id":"m3","text":" \t\u3000"})") + "\n" + no_time +
      "\n" +
      // "runtime.session" without any kind marker is never parsed (and is not JSON here)
      R"({"payload_type":"runtime.session", broken)" + "\n" + "{\"payload_type\":\"runtime.session\",\"x\":\"\xff\",\"started\"}\n" +
      R"({"payload_type":"other","payload":{"run_id":"r","event":{"kind":"started","prompt":"p"}}})" + "\n";
  // Nesting far past the parser's depth limit is a line that does not parse.
  chunk += R"({"payload_type":"runtime.session","event":"\"started\"","deep":)" + std::string(200000, '[') +
           std::string(200000, ']') + "}\n";
  auto frames = muse_mirror_frames(chunk, st);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(scan_rule_record(kItemRule, chunk.substr(chunk.rfind("{\"payload_type"))));
  EXPECT_EQ(text_of(frames[0]),
            R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"itemId":"m1","kind":"agentMessage","turnId":"r1","revision":1,"status":"completed","recordedAt":"2023-11-14T22:13:20.123456Z","text":"hello","phase":"final"},"sessionId":"s-1"}})");
  EXPECT_EQ(frames[1].at("params").at("item").at("recordedAt"), "");
}

std::string wf(std::string_view event) {
  return R"({"payload_type":"runtime.session","recorded_at":1700000000000000,"payload":{"run_id":"r1","event":)" +
         std::string(event) + "}}\n";
}

TEST(MuseMirror, WorkflowRunFromLaunchToReconcile) {
  MuseMirrorState st{"s-1", {}};
  std::string chunk =
      wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w0","child_id":"c"})") +  // not open: ignored
      wf(R"({"kind":"workflow_run_launched","workflow_run_id":"w1","workflow_task_id":"task-1","name_identity":{"name":"build"}})") +
      wf(R"({"kind":"workflow_script_fact","workflow_run_id":"w1","fact_kind":"phase","text":"compile"})") +
      wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w1","child_id":"c","status":"running","label":"Compile"})") +
      wf(R"({"kind":"workflow_script_fact","workflow_run_id":"w1","fact_kind":"phase","text":"link"})") +
      wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w1","child_id":"c","attempt":1,"terminal":"ok","duration_ms":5,"usage":{"input_tokens":3}})") +
      wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w1","child_id":"c","attempt":2,"usage":7})") +
      wf(R"({"kind":"workflow_launch_reconciled","workflow_run_id":"w1","message":"{\"launch_admitted\":false}"})") +
      wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w1","child_id":"c"})");
  auto frames = muse_mirror_frames(chunk, st);
  ASSERT_EQ(frames.size(), 5u);
  std::vector<std::string> methods;
  for (auto& f : frames) methods.push_back(std::string(f.at("method").as_string()));
  EXPECT_EQ(methods, (std::vector<std::string>{"item/started", "item/updated", "item/updated", "item/updated", "item/completed"}));
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].at("params").at("item").at("revision"), i + 1);
  const auto& last = frames[4].at("params").at("item");
  EXPECT_EQ(last.at("status"), "failed");
  EXPECT_EQ(last.at("itemId"), "task-1");
  EXPECT_EQ(last.at("entryId"), "build");
  EXPECT_EQ(text_of(last.at("children")),
            R"([{"childId":"c","attempt":1,"phase":"compile","status":"running","label":"Compile","terminal":"ok","durationMs":5,"usage":{"inputTokens":3,"outputTokens":0}},)"
            R"({"childId":"c","attempt":2,"phase":"link","usage":{"inputTokens":0,"outputTokens":0}}])");
  EXPECT_TRUE(st.runs.empty());
  // A second launch of the same id starts afresh; a reconcile without a message completes.
  auto again = muse_mirror_frames(
      wf(R"({"kind":"workflow_run_launched","workflow_run_id":"w1"})") +
          wf(R"({"kind":"workflow_launch_reconciled","workflow_run_id":"w1"})"),
      st);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].at("params").at("item").at("itemId"), "w1");
  EXPECT_EQ(again[1].at("params").at("item").at("status"), "completed");
  EXPECT_EQ(again[1].at("params").at("item").at("revision"), 2);
}

// ---- one-record judges

std::optional<bj::object> rec(const JournalScanRules& rule, const std::string& line) { return scan_rule_record(rule, line); }

TEST(MuseScans, CommentaryTurnEndsAndItems) {
  auto commentary = [](const std::string& line) {
    auto r = rec(kCommentaryRule, line);
    return r ? muse_journal_commentary(*r) : std::nullopt;
  };
  auto c = commentary(rt("r1", R"({"kind":"assistant_message_committed","message_id":"m1","text":"thinking","phase":"commentary"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->item_id, "m1");
  EXPECT_EQ(c->turn_id, "r1");
  EXPECT_EQ(c->recorded_at, 1'700'000'000'123'456u);
  EXPECT_FALSE(commentary(rt("r1", R"({"kind":"assistant_message_committed","message_id":"m1","text":"x"})")));
  EXPECT_FALSE(commentary(rt("r1", R"({"kind":"assistant_message_committed","message_id":"m1","text":"  ","phase":"commentary"})")));

  auto end = [](const std::string& line) {
    auto r = rec(kTurnEndRule, line);
    return r ? muse_journal_turn_end(*r) : std::nullopt;
  };
  auto e = end(rt("r1", R"({"kind":"terminal","terminal":"failed","reason":" out of tokens "})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->terminal, "failed");
  EXPECT_EQ(e->reason, " out of tokens ");
  EXPECT_FALSE(end(rt("r1", R"({"kind":"terminal","terminal":"completed"})")));
  EXPECT_FALSE(end(rt("r1", R"({"kind":"terminal","terminal":"failed","task_id":"t"})")));
  auto blank = end(rt("r1", R"({"kind":"terminal","terminal":"cancelled","reason":"   "})"));
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->reason);

  const std::string rules = "RULES";
  auto item = [&](const std::string& line) -> std::string {
    auto r = rec(kItemRule, line);
    auto i = r ? muse_journal_item(*r, rules) : std::nullopt;
    return i ? bj::serialize(*i) : "none";
  };
  struct Case {
    std::string line, want;
  } cases[] = {
      {rt("r1", R"({"kind":"started","prompt":"RULES\n\nhello"})"),
       R"({"itemId":"rec-1","kind":"userMessage","turnId":"r1","revision":1,"status":"completed","recordedAt":"2023-11-14T22:13:20.123456Z","text":"RULES\n\nhello","displayText":"hello"})"},
      {rt("r1", R"({"kind":"started","prompt":"RULES\n\n"})"), R"(RULES\n\n","displayText":"")"},
      {rt("r1", R"({"kind":"started","prompt":"RULES"})"), R"("text":"RULES","displayText":"RULES"})"},
      {rt("r1", R"({"kind":"started","prompt":" "})"), "none"},
      {rt("r1", R"({"kind":"started","prompt":"x"})", 1, R"("kind":"task")"), "none"},
      {rt("r1", R"({"kind":"inbox_item_queued","source":{"source":"user_steer"},"payload":{"prompt":" "}})"),
       R"("text":" ","displayText":" ","steered":true})"},
      {rt("r1", R"({"kind":"inbox_item_queued","source":{"source":"user_steer"},"payload":{"prompt":"p","display_prompt":"d"}})"),
       R"("displayText":"d","steered":true})"},
      {rt("r1", R"({"kind":"inbox_item_queued","source":{"source":"agent"},"payload":{"prompt":"p"}})"), "none"},
      {rt("r1", R"({"kind":"assistant_message_committed","message_id":"m9","text":"done"})"),
       R"({"itemId":"m9","kind":"agentMessage","turnId":"r1","revision":1,"status":"completed","recordedAt":"2023-11-14T22:13:20.123456Z","text":"done"})"},
      {rt("r1", R"({"kind":"assistant_message_committed","message_id":"m9","text":"c","phase":"commentary"})"), "none"},
  };
  for (const auto& k : cases) {
    std::string got = item(k.line);
    if (k.want == "none") {
      EXPECT_EQ(got, "none") << k.line;
    } else {
      EXPECT_NE(got.find(k.want), std::string::npos) << got;
    }
  }
}

// ---- whole journals on disk

class Journal {
 public:
  Journal() : dir_("quorrin-muse-scan") { path_ = muse_journal_candidates(dir_.path(), kSession)[0]; }
  static constexpr std::string_view kSession = "0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b";
  void write(const std::vector<std::string>& lines, bool final_newline = true) {
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < lines.size(); ++i) f << lines[i] << (i + 1 < lines.size() || final_newline ? "\n" : "");
  }
  const std::filesystem::path& data() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

std::string approval(std::string_view type, std::string_view action, std::string_view tool, uint64_t ms) {
  std::string r = R"({"payload_type":"approval_wait.effect.)" + std::string(type) + R"(","recorded_at":)" +
                  std::to_string(ms * 1000 + 7) + R"(,"payload":{"record":{)";
  if (!action.empty()) r += R"("pending_action_id":")" + std::string(action) + R"(",)";
  return r + R"("tool_call_id":")" + std::string(tool) + R"("}}})";
}
std::string prompt(std::string_view kind, std::string_view id, uint64_t ms) {
  return R"({"payload_type":"runtime.session","recorded_at":)" + std::to_string(ms * 1000) +
         R"(,"payload":{"run_id":"r","event":{"kind":"user_input_prompt_)" + std::string(kind) + R"(","prompt_id":")" +
         std::string(id) + R"(","tool_call_id":"call-q"}}})";
}

TEST(MuseScans, DialogWaitsCloseInOrderAndDropTheImpossible) {
  Journal j;
  j.write({approval("started", "", "call-x", 100),  // no action id: opens nothing
           approval("terminal", "", "call-x", 150), approval("started", "a1", "call-a", 1000),
           prompt("requested", "p1", 2000), prompt("requested", "p1", 2500),  // replaces the first start
           approval("terminal", "a1", "", 1000),                              // same ms: zero length
           prompt("settled", "p1", 3000), approval("started", "a2", "call-b", 5000),
           approval("terminal", "a2", "", 4000),  // ends before it started: dropped
           approval("started", "a3", "call-c", 6000)});  // never closed
  auto waits = muse_journal_dialog_waits(j.data(), Journal::kSession);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].tool_call_id, "call-a");
  EXPECT_EQ(waits[0].started_ms, 1000u);
  EXPECT_EQ(waits[0].ended_ms, 1000u);
  EXPECT_EQ(waits[1].tool_call_id, "call-q");
  EXPECT_EQ(waits[1].started_ms, 2500u);
  EXPECT_EQ(waits[1].ended_ms, 3000u);
}

TEST(MuseScans, UsageAndWorkflowChildren) {
  Journal j;
  auto usage = [](std::string_view u) { return rt("r", R"({"kind":"model_completed","usage":)" + std::string(u) + "}"); };
  j.write({usage(R"({"input_tokens":100,"output_tokens":20})"), usage(R"({"input_tokens":300,"output_tokens":40})"),
           rt("r", R"({"kind":"model_completed"})"), usage(R"({"input_tokens":5.0})"), usage(R"({"input_tokens":-1})"),
           wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w","child_id":""})"),
           wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w","child_id":"a","label":"First"})"),
           wf(R"({"kind":"workflow_script_fact","workflow_run_id":"w","fact_kind":"phase","text":"two"})"),
           wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w","child_id":"a","attempt":1,"label":"Renamed"})"),
           wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w","child_id":"b","attempt":3})")});
  auto u = muse_journal_last_usage(j.data(), Journal::kSession);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->input_tokens, 300u);
  EXPECT_EQ(u->output_tokens, 40u);
  j.write({usage(R"({"input_tokens":7})")});
  u = muse_journal_last_usage(j.data(), Journal::kSession);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->output_tokens, 0u);

  j.write({wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w","child_id":""})"),
           wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w","child_id":"a","label":"First"})"),
           wf(R"({"kind":"workflow_script_fact","workflow_run_id":"w","fact_kind":"phase","text":"two"})"),
           wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w","child_id":"a","attempt":1,"label":"Renamed"})"),
           wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w","child_id":"b","attempt":3})")});
  auto names = muse_journal_workflow_children(j.data(), Journal::kSession);
  ASSERT_EQ(names.size(), 1u);
  const auto& w = names.at("w");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w.at({"a", 1}).first, "Renamed");
  EXPECT_FALSE(w.at({"a", 1}).second);
  EXPECT_EQ(w.at({"b", 3}).second, "two");
  EXPECT_FALSE(w.at({"b", 3}).first);
}

TEST(MuseScans, HydrateScanOfAMissingJournalIsEmptyAndATornTailIsSkipped) {
  Journal j;
  auto d = muse_hydrate_scan(j.data(), Journal::kSession, "", true);
  EXPECT_TRUE(d.commentary.empty());
  ASSERT_TRUE(d.fallback_items);
  EXPECT_TRUE(d.fallback_items->empty());
  std::string torn = rt("r1", R"({"kind":"assistant_message_committed","message_id":"m2","text":"b"})");
  torn.resize(torn.size() / 2);
  j.write({rt("r1", R"({"kind":"started","prompt":"q"})"),
           rt("r1", R"({"kind":"assistant_message_committed","message_id":"m1","text":"a"})"), torn},
          false);
  d = muse_hydrate_scan(j.data(), Journal::kSession, "", true);
  ASSERT_TRUE(d.fallback_items);
  EXPECT_EQ(d.fallback_items->size(), 2u);
  EXPECT_FALSE(muse_hydrate_scan(j.data(), Journal::kSession, "", false).fallback_items);
}

// The hydrate's facts as one text, to look for what the journal holds.
std::string scan_text(const MuseHydrateScan& d) {
  std::string out;
  for (auto& w : d.dialog_waits)
    out += "wait " + w.tool_call_id + " " + std::to_string(w.started_ms) + "-" + std::to_string(w.ended_ms) + "\n";
  for (auto& c : d.commentary)
    out += "comment " + c.item_id + " " + c.turn_id + " " + c.text + " " + std::to_string(c.recorded_at) + "\n";
  for (auto& t : d.turn_ends) out += "end " + t.run_id + " " + t.terminal + " " + t.reason.value_or("-") + "\n";
  for (auto& [run, kids] : d.workflows)
    for (auto& [k, v] : kids)
      out += "child " + run + " " + k.first + "/" + std::to_string(k.second) + " " + v.first.value_or("-") + " " +
             v.second.value_or("-") + "\n";
  if (d.fallback_items)
    for (auto& i : *d.fallback_items) out += "item " + bj::serialize(i) + "\n";
  return out;
}

// Each reader of the hydrate's scan finds its lines among the others':
// ill-formed UTF-8, torn and carriage-returned lines, a marker deep in a
// line longer than one read, escaped marker texts.
TEST(MuseScans, TheHydrateScanFindsEachReadersLinesInAMixedJournal) {
  const std::string bad = "\xC3(\xFF";  // ill-formed UTF-8
  const std::string long_text(kJournalReadBuffer + 100, 'z');
  std::vector<std::string> lines{
      rt("r1", R"({"kind":"started","prompt":"first"})", 1'700'000'000'000'000, R"("kind":"run")", "u1"),
      approval("started", "a1", "call-a", 1000),
      // Ill-formed: the dialog reader decodes it, the others skip it.
      approval("terminal", "a1", bad, 1500),
      rt("r1", R"({"kind":"assistant_message_committed","message_id":"m1","text":"look)" + bad +
                   R"(","phase":"commentary"})"),
      prompt("requested", "p1", 2000),
      prompt("requested", "p9", 2100) + bad,  // not JSON past its end
      prompt("settled", "p1", 2600) + "\r",  // a carriage return stays on the line
      rt("r1", R"({"kind":"assistant_message_committed","message_id":"m2","text":"thinking","phase":"commentary"})"),
      // A marker deep in a line longer than one read.
      rt("r1", R"({"kind":"assistant_message_committed","message_id":"m3","text":")" + long_text + R"("})"),
      rt("r1", R"({"kind":"terminal","terminal":"failed","reason":"boom"})"),
      R"({"payload_type":"runtime.session","note":"\"terminal\" in a string only"})",
      // Escaped marker text: the same record, but the substring test
      // drops it for every reader alike.
      rt("r1", R"({"kind":"assistant_message\u005fcommitted","message_id":"m4","text":"hidden"})"),
      wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w","child_id":"a","label":"First"})"),
      wf(R"({"kind":"workflow_script_fact","workflow_run_id":"w","fact_kind":"phase","text":"two"})"),
      wf(R"({"kind":"workflow_child_lifecycle","workflow_run_id":"w","child_id":"b"})"),
      "not json assistant_message_committed user_steer",
      R"(["assistant_message_committed"])",
      "",
      rt("r2", R"({"kind":"inbox_item_queued","source":{"source":"user_steer"},"payload":{"prompt":"steer"}})",
         1'700'000'000'000'500, R"("kind":"run")", "u2"),
      rt("r2", R"({"kind":"terminal","terminal":"cancelled"})"),
      rt("r2", R"({"kind":"assistant_message_committed","message_id":"m5","text":"final words"})")};
  // Many plain lines between, so the wanted ones fall on every side of
  // the edges of the reads.
  std::vector<std::string> journal;
  std::string filler = rt("r1", R"({"kind":"tool_output_delta","chunk":")" + std::string(1000, 'x') + R"("})");
  for (int round = 0; round < 20; ++round)
    for (size_t i = 0; i < lines.size(); ++i) {
      if (round > 0 && lines[i].size() > kJournalReadBuffer) continue;  // the long line once
      journal.push_back(lines[i]);
      for (size_t k = 0; k < (i * 7 + static_cast<size_t>(round)) % 13; ++k) journal.push_back(filler);
    }
  journal.push_back(rt("r3", R"({"kind":"terminal","terminal":"failed"})"));  // last, no line feed
  Journal j;
  j.write(journal, false);

  for (bool fallback : {true, false}) {
    std::string want = scan_text(muse_hydrate_scan(j.data(), Journal::kSession, "", fallback));
    EXPECT_NE(want.find("wait call-a 1000-1500"), std::string::npos);
    EXPECT_NE(want.find("wait call-q 2000-2600"), std::string::npos);
    EXPECT_NE(want.find("comment m2 r1 thinking"), std::string::npos);
    EXPECT_NE(want.find("end r1 failed boom"), std::string::npos);
    EXPECT_NE(want.find("end r3 failed -"), std::string::npos);
    EXPECT_EQ(want.find("hidden"), std::string::npos);
    EXPECT_NE(want.find("child w a/1 First -"), std::string::npos);
    EXPECT_NE(want.find("child w b/1 - two"), std::string::npos);
    EXPECT_EQ(want.find("item ") != std::string::npos, fallback);
  }
  std::string items = scan_text(muse_hydrate_scan(j.data(), Journal::kSession, "", true));
  EXPECT_NE(items.find(R"("steered":true)"), std::string::npos);
  EXPECT_NE(items.find(long_text), std::string::npos);
}

// ---- enrichment

bj::value item(std::string_view id, std::string_view turn, std::string_view at, std::string_view kind = "agentMessage") {
  return bj::object{{"itemId", id}, {"kind", kind}, {"turnId", turn}, {"recordedAt", at}};
}
uint64_t us(std::string_view t) { return *muse_time_parse(t); }
JournalCommentary comment(std::string_view id, std::string_view turn, std::string_view at) {
  return {std::string(id), std::string(turn), "c", us(at)};
}
std::vector<std::string> ids(const std::vector<bj::value>& t) {
  std::vector<std::string> out;
  for (auto& v : t) out.push_back(std::string(v.at("itemId").as_string()));
  return out;
}

TEST(MuseEnrich, CommentaryLandsByTurnAndTime) {
  const std::string d = "2024-06-01T10:00:";
  std::vector<bj::value> base{item("u", "T", d + "00Z", "userMessage"), item("a", "T", d + "05Z"),
                              item("u2", "U", d + "10Z", "userMessage"), item("z", "U", d + "20+02:00")};
  struct Case {
    std::vector<JournalCommentary> comments;
    std::vector<std::string> want;
    size_t count;
  } cases[] = {
      {{comment("c", "T", d + "03Z")}, {"u", "c", "a", "u2", "z"}, 1},
      {{comment("c2", "T", d + "02Z"), comment("c1", "T", d + "01Z")}, {"u", "c1", "c2", "a", "u2", "z"}, 2},
      {{comment("c", "T", d + "09Z")}, {"u", "a", "c", "u2", "z"}, 1},  // after T's last item
      {{comment("c", "V", d + "07Z")}, {"u", "a", "c", "u2", "z"}, 1},  // no item of V: before the first later one
      {{comment("c", "V", d + "30Z")}, {"u", "a", "u2", "z", "c"}, 1},  // "z" has no time: the end
      {{comment("a", "T", d + "01Z")}, {"u", "a", "u2", "z"}, 0},       // already an item
  };
  for (const auto& k : cases) {
    auto t = base;
    EXPECT_EQ(muse_merge_commentary(t, k.comments), k.count);
    EXPECT_EQ(ids(t), k.want);
  }
  auto t = base;
  muse_merge_commentary(t, {comment("c", "T", d + "03Z")});
  EXPECT_EQ(bj::serialize(t[1]),
            R"({"itemId":"c","kind":"agentMessage","turnId":"T","revision":1,"status":"completed","recordedAt":"2024-06-01T10:00:03.000000Z","text":"c","phase":"commentary"})");
  EXPECT_EQ(bj::serialize(muse_commentary_notification("s", comment("c", "T", d + "03Z"))).find(
                R"({"jsonrpc":"2.0","method":"item/completed","params":{"sessionId":"s","item":{"itemId":"c")"),
            0u);
}

TEST(MuseEnrich, TurnEndsDialogWaitsAndChildNames) {
  std::vector<bj::value> t{item("1", "F", "x"), item("2", "F", "x"), bj::value("not an object"), item("3", "F", "x"),
                           item("4", "G", "x")};
  size_t marked = muse_mark_turn_ends(t, {{"F", "failed", "first"}, {"NONE", "failed", {}}, {"F", "cancelled", {}}});
  EXPECT_EQ(marked, 1u);
  EXPECT_FALSE(t[1].as_object().contains("vuvudazid_turn_end"));
  EXPECT_EQ(bj::serialize(t[3].at("vuvudazid_turn_end")), R"({"terminal":"cancelled"})");
  EXPECT_EQ(muse_mark_turn_ends(t, {{"G", "failed", "why"}}), 1u);
  EXPECT_EQ(bj::serialize(t[4].at("vuvudazid_turn_end")), R"({"terminal":"failed","message":"why"})");

  std::vector<bj::value> calls{bj::object{{"kind", "toolCall"}, {"callId", "k"}},
                               bj::object{{"kind", "toolCall"}, {"callId", "k"}},
                               bj::object{{"kind", "agentMessage"}, {"callId", "j"}}};
  EXPECT_EQ(muse_apply_dialog_waits(calls, {{"k", 1, 2}, {"j", 3, 4}, {"k", 5, 9}}), 2u);
  EXPECT_EQ(bj::serialize(calls[0].at("vuvudazid_dialog_waits_ms")), "[[1,2],[5,9]]");
  EXPECT_FALSE(calls[1].as_object().contains("vuvudazid_dialog_waits_ms"));

  std::vector<bj::value> flows{bj::parse(
      R"({"kind":"workflow","workflowRunId":"w","children":[{"childId":"a","attempt":1,"label":""},{"childId":"b","label":"kept"}]})")};
  WorkflowChildNames names{{"w", {{{"a", 1}, {"Alpha", "p1"}}, {{"b", 1}, {"Beta", std::nullopt}}}}};
  EXPECT_EQ(muse_apply_child_names(flows, names), 1u);
  EXPECT_EQ(bj::serialize(flows[0].at("children")),
            R"([{"childId":"a","attempt":1,"label":"Alpha","phase":"p1"},{"childId":"b","label":"kept"}])");
}

}  // namespace
}  // namespace quorrin::muse
