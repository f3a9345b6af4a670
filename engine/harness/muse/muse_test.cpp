// The muse adapter in process: a record built by hand (its stdin queue is
// read back, nothing runs), frames handed to the dispatcher as the stdout
// reader would, and what it writes and publishes.
#include "engine/harness/muse/muse.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/harness/muse/hydrate.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "engine/child/stdin_queue.h"
#include "engine/harness/muse/journal.h"
#include "engine/harness/muse/scans.h"
#include "base/time/clock.h"
#include "engine/registry/replay.h"

namespace quorrin::muse {
namespace {

namespace srv = protocol::server;
using test_support::LogCapture;
using test_support::TempDir;
namespace client = protocol::client;

// One adapter over a record nobody runs. The child counts as reaped, so a
// failed handshake signals no process.
struct Rig {
  // Builds the child record first, then the harness, then launches and attaches. The publish
  // callback captures this, so a Rig has to stay where it was built and outlive any thread that
  // still publishes. The initialize request does not show up in written(); tests answer it by its
  // id, vuvudazid-0.
  explicit Rig(MuseSettings s = defaults(), child::EnvMap env = {}, std::optional<std::string> resume = {}) {
    c.wire = child::WireKind::museMsp;
    c.agent_id = "agent-m";
    c.pid = 4242;
    c.env = std::move(env);
    // The gate holds at most this many commands; the queue itself takes more.
    c.options.stdin_max_lines = 4;
    c.stdin_queue = std::make_shared<child::StdinQueue>(1024, c.options.stdin_max_bytes);
    c.session_id = child::make_cell<std::optional<std::string>>();
    c.models = child::make_cell<std::vector<child::ModelChoice>>();
    c.turn_clock = child::make_cell<std::optional<uint64_t>>();
    c.exited = child::make_cell<bool>(true);
    c.releasing = std::make_shared<std::atomic<bool>>(false);
    c.request_counter = std::make_shared<std::atomic<uint64_t>>(0);
    c.last_output_ms = std::make_shared<std::atomic<uint64_t>>(0);
    // Messages can come from other threads, such as the context seed's or the repair's, so the
    // list is filled and emptied under the mutex.
    h = std::make_shared<MuseHarness>(nullptr, [this](protocol::ServerMsg m) {
      std::lock_guard lk(mu);
      published.push_back(std::move(m));
    }, std::move(s));
    c.harness = h;
    child::LaunchPlan plan;
    // The resume id has to be in the plan before launch: it decides whether the answer to
    // initialize is followed by session/resume or by session/start.
    plan.resume_session = std::move(resume);
    h->launch(plan);
    h->attach(c);
  }
  static MuseSettings defaults() {
    MuseSettings s;
    s.model_id = "muse-large";
    s.reasoning_effort = "medium";
    s.approval_mode = "ask";
    s.vuvudazid_root = "/root/v";
    return s;
  }
  // The lines written since the last call.
  std::vector<bj::value> written() {
    // Drains the stdin queue in place of a writer. The counters are zeroed together with the lines
    // so that they agree with the emptied queue. Each line has to be one complete JSON text,
    // otherwise the parse throws and the test fails.
    std::vector<bj::value> out;
    auto s = c.stdin_queue->shared();
    std::lock_guard lk(s->mu);
    for (auto& l : s->lines) out.push_back(bj::parse(l));
    s->lines.clear();
    s->queued_lines = s->queued_bytes = 0;
    return out;
  }
  std::vector<protocol::ServerMsg> take() {
    // The exchange leaves an empty list behind, so an assertion sees what was published since the
    // previous take() or events() and nothing older.
    std::lock_guard lk(mu);
    return std::exchange(published, {});
  }
  // The event payloads among what was published since the last take.
  std::vector<bj::value> events() {
    // Goes through take(), so messages of other kinds are thrown away with it: a TurnIdle
    // published before this call cannot be found by a later take(). Tests that check such messages
    // call take() directly.
    std::vector<bj::value> out;
    for (auto& m : take())
      if (auto* e = std::get_if<srv::Event>(&m)) out.push_back(*e->payload);
    return out;
  }
  // As the stdout reader: the output stamp, then the dispatcher.
  void in(std::string_view frame) {
    // The stamp comes before the dispatch, so the harness already counts this frame as output
    // while handling it. It uses the real clock, which is why the probe tests pass times relative
    // to unix_ms_now().
    c.last_output_ms->store(time::unix_ms_now());
    h->handle_inbound(bj::parse(frame), false);
  }
  void answer(const bj::value& req, std::string_view result) {
    // The id is copied as JSON, so a string id keeps its quotes and a number stays a number. The
    // result is pasted in unchecked and must itself be valid JSON text.
    in(R"({"jsonrpc":"2.0","id":)" + bj::serialize(req.at("id")) + R"(,"result":)" + std::string(result) + "}");
  }
  // initialize and session/start answered; what it wrote and published is dropped.
  void establish(std::string_view start_result = R"({"session":{"status":"idle"}})") {
    // The first line written after this answer is the initialized notification, so the session
    // request is lines.at(1). The default start result names no session id, in which case the id
    // the harness proposed stays in force; tests that need a known id pass their own result. The
    // last two calls discard the model/list and usage/read requests and the session's first
    // messages.
    in(R"({"jsonrpc":"2.0","id":"vuvudazid-0","result":{"schema":{"version":1}}})");
    auto lines = written();
    answer(lines.at(1), start_result);
    written();
    take();
  }

  child::AgentChild c;
  std::shared_ptr<MuseHarness> h;
  std::mutex mu;
  // Guarded by mu.
  std::vector<protocol::ServerMsg> published;
};

// A harness whose data lies under `home`. The runner's own XDG_DATA_HOME,
// which Rere Doru takes before HOME, is set aside: it is every test's.
child::EnvMap home_env(const std::filesystem::path& home) { return {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}}; }

// Gives an empty string for a frame without a method, such as an answer, so that a comparison
// fails instead of the lookup throwing.
std::string method(const bj::value& v) { return v.is_object() && v.as_object().contains("method") ? std::string(v.at("method").as_string()) : ""; }

TEST(MuseJournal, DatesTheSessionByTheTimeInItsId) {
  // The first twelve hex digits are milliseconds since the epoch: 0190f2a83c4d is 1722058030157,
  // which falls on 2024-07-27 in UTC. The candidates are that day, then the day before, then the
  // day after, and the order matters because the search takes the first that fits.
  const std::string id = "0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(muse_session_id_time(id), 1722058030157u);
  auto c = muse_journal_candidates("/d", id);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "/d/sessions/2024/07/27/" + id + "/session.jsonl");
  EXPECT_EQ(c[1], "/d/sessions/2024/07/26/" + id + "/session.jsonl");
  EXPECT_EQ(c[2], "/d/sessions/2024/07/28/" + id + "/session.jsonl");
  // The first id has the right length of 36 but a digit where the fourth dash belongs, the second
  // ends in a letter that is not hex, and the third is too short. A malformed id gives no
  // candidates at all rather than a path built from a wrong date.
  for (std::string bad : {"0190f2a8-3c4d-7e5f-8a9b00c1d2e3f4a5b", "0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5g", "short"})
    EXPECT_TRUE(muse_journal_candidates("/d", bad).empty()) << bad;

  // A folder named like the journal at the first candidate, the file at the third.
  TempDir dir("muse-journal");
  std::filesystem::create_directories(dir.path() / "sessions/2024/07/27" / id / "session.jsonl");
  std::filesystem::create_directories(dir.path() / "sessions/2024/07/28" / id);
  std::ofstream(dir.path() / "sessions/2024/07/28" / id / "session.jsonl") << "{}\n";
  // A mere existence check would stop at the folder under 07/27. The search has to ask for a
  // regular file and go on to the third candidate.
  EXPECT_EQ(muse_journal_find(dir.path(), id), dir.path() / "sessions/2024/07/28" / id / "session.jsonl");

  // The data folder: an empty override counts as unset.
  EXPECT_EQ(muse_data_dir({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}), std::filesystem::path("/h/.local/share/muse"));
  // An override is the data root itself, so only muse is added to it, whereas HOME gets
  // .local/share/muse. With neither usable there is no data folder, and the result is empty
  // instead of a relative path.
  EXPECT_EQ(muse_data_dir({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}), std::filesystem::path("/x/muse"));
  EXPECT_EQ(muse_data_dir({{"HOME", ""}}), std::nullopt);
  // The empty value is kept in the child's environment, not removed from it.
  EXPECT_EQ(muse_child_env({{"XDG_DATA_HOME", ""}}).at("XDG_DATA_HOME"), "");
}

TEST(MuseJournal, VersionSevenIdsHoldTheirTime) {
  // Two ids made for the same millisecond share their first twelve hex digits and must still
  // differ, so the time alone does not make an id unique.
  std::string a = uuid_v7(1722058030157), b = uuid_v7(1722058030157);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a.substr(0, 13), "0190f2a8-3c4d");
  // Index 14 is the first digit of the third group and holds the version. Index 19 is the first
  // digit of the fourth group, whose top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ(a[14], '7');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(muse_session_id_time(a), 1722058030157u);
}

TEST(MuseHandshake, RefusalsAndSchemaVersions) {
  // The answer is the part of the frame after the id. A version counts when it is a non-negative
  // JSON integer: the string "1" and the number -1 are both reported as none. An error without a
  // message is not reported as a refusal either; having no schema, it ends up as the same
  // mismatch.
  struct Case {
    std::string answer, code, text;
  } cases[] = {
      {R"("error":{"code":-1,"message":"no"})", "museHandshakeFailed", "muse serve refused initialize: no"},
      {R"("result":{"schema":{"version":2}})", "museSchemaMismatch", "muse serve reports schema version 2, expected 1"},
      {R"("result":{})", "museSchemaMismatch", "muse serve reports schema version none, expected 1"},
      {R"("result":{"schema":{"version":"1"}})", "museSchemaMismatch", "muse serve reports schema version none, expected 1"},
      {R"("result":{"schema":{"version":-1}})", "museSchemaMismatch", "muse serve reports schema version none, expected 1"},
      {R"("error":{"code":5})", "museSchemaMismatch", "muse serve reports schema version none, expected 1"},
  };
  for (const auto& k : cases) {
    // A fresh rig for each case, because a failed handshake is final for its harness.
    Rig r;
    LogCapture logs;
    r.in(R"({"jsonrpc":"2.0","id":"vuvudazid-0",)" + k.answer + "}");
    auto out = r.take();
    ASSERT_EQ(out.size(), 1u) << k.answer;
    auto* e = std::get_if<srv::Error>(&out[0]);
    ASSERT_TRUE(e) << k.answer;
    EXPECT_EQ(e->code, k.code);
    EXPECT_EQ(e->message, k.text);
    EXPECT_TRUE(logs.has("WARN tillerd.muse_handshake_failed agent=agent-m pid=4242 code=" + k.code));
    EXPECT_TRUE(r.written().empty());
    // A failed session refuses every command, and the spawn's answer is an error.
    EXPECT_EQ(r.h->submit(request::Interrupt{}).error().message, kNeverStarted);
    // The flag is raised on failure too, so whoever waits for the handshake wakes either way and
    // has to look at the outcome afterwards.
    EXPECT_TRUE(r.h->handshake_wait()->settled.raised());
    EXPECT_FALSE(r.h->handshake_resumed());
  }
}

TEST(MuseHandshake, StartsASessionUnderAVersionSevenIdAndSendsWhatWaited) {
  MuseSettings s = Rig::defaults();
  // Set so that the start request carries a profile the harness can refuse further down.
  s.permission_profile = "strict";
  Rig r(s);
  LogCapture logs;
  // Held while the session starts, in arrival order.
  EXPECT_EQ(*r.h->submit(request::SetModel{"m2"}), "queued");
  EXPECT_EQ(*r.h->submit(request::Turn{bj::array{bj::object{{"type", "text"}, {"text", "hi"}}}, "hi"}), "queued");
  r.in(R"({"jsonrpc":"2.0","id":"vuvudazid-0","result":{"schema":{"version":1}}})");
  EXPECT_TRUE(logs.has("INFO tillerd.muse_handshake agent=agent-m pid=4242 schema=1 durability=-"));
  auto lines = r.written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(bj::serialize(lines[0]), R"({"jsonrpc":"2.0","method":"initialized"})");
  EXPECT_EQ(method(lines[1]), "session/start");
  const auto& p = lines[1].at("params").as_object();
  // Boost.JSON objects keep insertion order, so this checks the order of the parameters as well as
  // their names. The reasoning effort is not among them although the settings have one; it travels
  // with turn/start.
  std::vector<std::string> keys;
  for (auto& kv : p) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "commandId", "vuvudazidRoot", "modelId", "approvalMode",
                                            "permissionProfile"}));
  std::string proposed(p.at("sessionId").as_string());
  ASSERT_TRUE(muse_session_id_time(proposed));
  EXPECT_EQ(proposed[14], '7');

  // The profile refused once: retried without it, under a new id.
  r.in(R"({"jsonrpc":"2.0","id":)" + bj::serialize(lines[1].at("id")) + R"(,"error":{"code":-32602,"message":"bad profile"}})");
  EXPECT_TRUE(logs.has("INFO tillerd.muse_start_profile_refused agent=agent-m profile=strict action=retry_without"));
  lines = r.written();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].at("params").as_object().contains("permissionProfile"));
  // The retry may not reuse the first id. From here on the second proposal is the one that the
  // session has to end up with.
  EXPECT_NE(lines[0].at("params").at("sessionId").as_string(), proposed);
  proposed = std::string(lines[0].at("params").at("sessionId").as_string());

  // An answer without a session id: the proposed one is the session's.
  EXPECT_FALSE(r.h->handshake_wait()->settled.raised());
  r.answer(lines[0], R"({"viewCursor":"c"})");
  EXPECT_TRUE(r.h->handshake_wait()->settled.raised());
  EXPECT_EQ(r.h->handshake_resumed(), false);
  EXPECT_EQ(r.c.session_id->get(), proposed);
  // Clients learn the session id first, then that the child was spawned, and then receive the
  // sessionStarted event.
  auto out = r.take();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<srv::Session>(out[0]).session_id, proposed);
  EXPECT_EQ(std::get<srv::Spawned>(out[1]).pid, 4242u);
  EXPECT_EQ(method(*std::get<srv::Event>(out[2]).payload), "vuvudazid/sessionStarted");
  lines = r.written();
  // The held commands go out in the order they were submitted, ahead of the harness's own model
  // and usage requests.
  std::vector<std::string> methods;
  for (auto& l : lines) methods.push_back(method(l));
  EXPECT_EQ(methods, (std::vector<std::string>{"session/setModel", "turn/start", "model/list", "usage/read"}));
  EXPECT_EQ(lines[1].at("params").at("reasoningEffort"), "medium");
  EXPECT_EQ(lines[1].at("params").at("ifBusy"), "steer");
  EXPECT_EQ(lines[0].at("params").at("model"), (bj::object{{"modelId", "m2"}}));
}

// A plan with a session id to resume. Being told that the session is gone does not fail the
// handshake: the harness falls back to starting a new one on the same child.
TEST(MuseHandshake, ResumesTheNamedSessionAndRetiresTheModeAnswer) {
  Rig r(Rig::defaults(), {}, "sess-old");
  r.in(R"({"jsonrpc":"2.0","id":"vuvudazid-0","result":{"schema":{"version":1},"sessionDurability":"journal"}})");
  auto lines = r.written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(method(lines[1]), "session/resume");
  EXPECT_EQ(lines[1].at("params").at("sessionId"), "sess-old");
  // The resume asks for no items. The history is fetched separately by the hydrate, whose
  // session/read sends excludeItems as false.
  EXPECT_EQ(lines[1].at("params").at("excludeItems"), true);
  // Gone on the harness's side: a fresh start.
  r.in(R"({"jsonrpc":"2.0","id":)" + bj::serialize(lines[1].at("id")) + R"(,"error":{"code":-32020,"message":"gone"}})");
  lines = r.written();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(method(lines[0]), "session/start");
}

TEST(MuseGate, HeldUpToTheQueueAndUnloadedSessionsResumeFirst) {
  Rig r;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*r.h->submit(request::Rename{"n"}), "queued");
  // With stdin_max_lines at 4, four commands are held while the session has not started and the
  // fifth is refused at once as childBusy, so a slow start cannot pile up commands without bound.
  auto full = r.h->submit(request::Rename{"n"});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), "childBusy");

  Rig u;
  u.establish(R"({"session":{"sessionId":"s-1"}})");
  {
    // Sets the unloaded state by hand, under the harness's mutex like other direct access to its
    // state in these tests. An interrupt then has nothing to stop and is answered without writing
    // a line, while a turn makes the harness resume the session and waits for that.
    std::lock_guard lk(u.h->mu);
    u.h->st.unloaded = true;
  }
  LogCapture logs;
  EXPECT_EQ(*u.h->submit(request::Interrupt{}), "unloaded");
  EXPECT_TRUE(logs.has("INFO tillerd.muse_interrupt_skipped agent=agent-m reason=unloaded"));
  EXPECT_TRUE(u.written().empty());
  EXPECT_EQ(*u.h->submit(request::Turn{bj::array{}, "x"}), "queued");
  EXPECT_TRUE(logs.has("INFO tillerd.muse_session_reload agent=agent-m session=s-1"));
  auto lines = u.written();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(method(lines[0]), "session/resume");
  // The reload tells nobody again, and the held turn goes out.
  u.answer(lines[0], R"({"session":{"sessionId":"s-1"}})");
  EXPECT_TRUE(u.events().empty());
  // After a resume the approval mode is sent as a command of its own, where session/start carries
  // it as a parameter. It goes before the held turn so that the turn is preceded by the configured
  // mode.
  std::vector<std::string> methods;
  for (auto& l : u.written()) methods.push_back(method(l));
  EXPECT_EQ(methods, (std::vector<std::string>{"session/setApprovalMode", "turn/start", "model/list", "usage/read"}));
}

TEST(MuseRequests, EffortRulesAnnounceAndNoSession) {
  MuseSettings s = Rig::defaults();
  s.rules = "RULES";
  Rig r(s);
  {
    // send_request works on the state passed in, so the caller holds the mutex. Without a session
    // id it fails before taking a request id, which is what the counter below shows.
    std::lock_guard lk(r.h->mu);
    auto none = r.h->send_request(r.h->st, request::Interrupt{});
    EXPECT_EQ(none.error().message, kNoSessionId);
  }
  EXPECT_EQ(r.c.request_counter->load(), 1u);  // only the initialize id was taken
  r.establish(R"({"session":{"sessionId":"s-2"}})");

  ASSERT_TRUE(r.h->submit(request::SetReasoningEffort{"high"}));
  ASSERT_TRUE(r.h->submit(request::Interrupt{}));
  ASSERT_TRUE(r.h->submit(request::Rename{"t"}));
  {
    std::lock_guard lk(r.h->mu);
    // The pending table also holds requests of other kinds, such as the model list, so those are
    // skipped in the count. No turn is running here, so a failed interrupt would not be worth
    // telling the clients about, and its entry is not marked for announcement; neither is a
    // rename.
    int commands = 0;
    for (auto& [id, p] : r.h->st.pending.entries()) {
      if (p.kind != PendingKind::command) continue;
      ++commands;
      if (p.method == "turn/interrupt" || p.method == "session/rename") {
        EXPECT_FALSE(p.announce) << p.method;
      }
    }
    EXPECT_EQ(commands, 3);
  }
  // A compaction puts the rules before the next turn's first text item.
  r.in(R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"kind":"compaction"}}})");
  // The image comes first to show that the rules go to the first text item, here index 1, and not
  // to the first item. The same items are sent twice because the rules are used up by one turn:
  // the second text must be plain "t".
  bj::array items{bj::object{{"type", "image"}, {"path", "/i.png"}}, bj::object{{"type", "text"}, {"text", "t"}}};
  ASSERT_TRUE(r.h->submit(request::Turn{items, "t"}));
  ASSERT_TRUE(r.h->submit(request::Turn{items, "t"}));
  auto lines = r.written();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].at("params").at("reasoningEffort"), "high");
  EXPECT_EQ(lines[3].at("params").at("reasoningEffort"), "high");
  EXPECT_EQ(lines[3].at("params").at("input").at(1).at("text"), "RULES\n\nt");
  EXPECT_EQ(lines[4].at("params").at("input").at(1).at("text"), "t");
  // Input without any text item gets a new text item holding the rules, placed at the front.
  EXPECT_EQ(muse_inject_rules(bj::array{bj::object{{"type", "image"}}}, "R").at(0), (bj::object{{"type", "text"}, {"text", "R"}}));
}

TEST(MuseRequests, HouseRulesGoWithTheFirstTurnOfAStartedSessionOnly) {
  // Two equal turns are sent in each case, and the second must arrive as plain "hi" in all of
  // them. A resumed session gets no rules even with rules configured, and empty rules neither add
  // a blank prefix nor log an injection.
  struct Case {
    const char* name;
    std::optional<std::string> resume;
    std::string rules;
    std::string first_text;
  } cases[] = {
      {"started", std::nullopt, "RULES", "RULES\n\nhi"},
      {"resumed", std::string("sess-old"), "RULES", "hi"},
      {"no rules", std::nullopt, "", "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuseSettings s = Rig::defaults();
    s.rules = c.rules;
    LogCapture logs;
    // Built after the log capture, so lines logged during construction and launch are caught too.
    Rig r(s, {}, c.resume);
    r.establish(R"({"session":{"sessionId":"s-9"}})");
    bj::array items{bj::object{{"type", "text"}, {"text", "hi"}}};
    ASSERT_TRUE(r.h->submit(request::Turn{items, "hi"}));
    ASSERT_TRUE(r.h->submit(request::Turn{items, "hi"}));
    std::vector<std::string> texts;
    for (auto& l : r.written())
      if (method(l) == "turn/start") texts.emplace_back(l.at("params").at("input").at(0).at("text").as_string());
    EXPECT_EQ(texts, (std::vector<std::string>{c.first_text, "hi"}));
    EXPECT_EQ(logs.has("INFO tillerd.muse_rules_injected agent=agent-m reason=sessionStart"), c.first_text != "hi");
  }
}

TEST(MuseInbound, WhatIsPassedOnUnchanged) {
  Rig r;
  r.establish();
  // Four frames that match nothing: an answer with a numeric id, an answer to an id that is not
  // pending, a request whose method is not one the harness acknowledges, and an object that is no
  // message at all. Each must reach the clients once and unaltered.
  for (std::string f : {R"({"jsonrpc":"2.0","id":7,"result":{}})", R"({"jsonrpc":"2.0","id":"vuvudazid-999","result":{}})",
                        R"({"jsonrpc":"2.0","id":"q","method":"turn/completed","params":{}})", R"({"x":1})"}) {
    r.in(f);
    auto ev = r.events();
    ASSERT_EQ(ev.size(), 1u) << f;
    EXPECT_EQ(ev[0], bj::parse(f));
  }
  // An answer routed once; the same answer again is only passed on.
  ASSERT_TRUE(r.h->submit(request::SetModel{"m"}));
  // The first answer removes the pending entry and is consumed. When the same answer comes again
  // its id is unknown, so it is treated like the stray answers above.
  auto req = r.written().at(0);
  r.answer(req, R"({"status":"ok"})");
  EXPECT_TRUE(r.events().empty());
  r.answer(req, R"({"status":"ok"})");
  EXPECT_EQ(r.events().size(), 1u);
  // Once closed, nothing at all.
  {
    std::lock_guard lk(r.h->mu);
    r.h->st.closed = true;
  }
  r.in(R"({"jsonrpc":"2.0","method":"turn/started","params":{}})");
  EXPECT_TRUE(r.take().empty());
}

TEST(MuseServerRequests, AcknowledgedRememberedReplayedAndResolved) {
  Rig r;
  r.establish();
  LogCapture logs;
  r.in(R"({"jsonrpc":"2.0","id":7,"method":"approval/request","params":{"approvalId":"a1"}})");
  r.in(R"({"jsonrpc":"2.0","id":"u","method":"userInput/request","params":{"userInputId":"u1"}})");
  // A null id cannot be answered, so this request gets no acknowledgement and is not remembered
  // for replay, yet it is still published. That is why there are three events but two lines and
  // two replayed requests.
  r.in(R"({"jsonrpc":"2.0","id":null,"method":"approval/request","params":{"approvalId":"a2"}})");
  auto lines = r.written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(bj::serialize(lines[0]), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(bj::serialize(lines[1]), R"({"jsonrpc":"2.0","id":"u","result":{}})");
  EXPECT_TRUE(logs.has("INFO tillerd.muse_request_acked agent=agent-m method=approval/request id=7"));
  EXPECT_EQ(r.events().size(), 3u);
  EXPECT_TRUE(r.h->must_deliver(bj::parse(R"({"id":7,"method":"approval/request"})")));
  auto replay = r.h->replay(r.c, child::ReplayPart::requests, "late", true);
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(std::get<srv::Event>(replay[0]).payload->at("params").at("approvalId"), "a1");

  // The remembered request is found by the first part of its method and its own id, userInput/u1,
  // not by the JSON-RPC id "u" it arrived with.
  r.in(R"({"jsonrpc":"2.0","method":"userInput/settled","params":{"userInputId":"u1"}})");
  EXPECT_TRUE(logs.has("INFO tillerd.muse_request_resolved agent=agent-m id=userInput/u1"));
  EXPECT_EQ(r.h->replay(r.c, child::ReplayPart::requests, "late", false).size(), 1u);

  // A harness that never stops asking: the oldest are forgotten past the bound.
  for (size_t i = 0; i < kOpenRequestsKept + 1; ++i)
    r.in(R"({"jsonrpc":"2.0","id":1,"method":"approval/request","params":{"approvalId":"f)" + std::to_string(i) + R"("}})");
  r.written();
  r.events();
  // One request, a1, was still open when the loop added kOpenRequestsKept + 1 more, f0 onwards.
  // That is two over the bound, so a1 and f0 are dropped and the oldest kept is f1.
  auto kept = r.h->replay(r.c, child::ReplayPart::requests, "late", false);
  ASSERT_EQ(kept.size(), kOpenRequestsKept);
  EXPECT_EQ(std::get<srv::Event>(kept[0]).payload->at("params").at("approvalId"), "f1");
  EXPECT_TRUE(logs.has("WARN tillerd.muse_request_forgotten agent=agent-m id=approval/a1"));

  // The app's answer reaches the harness once.
  protocol::ClientMsg answer = client::ControlResponse{
      bj::parse(R"({"jsonrpc":"2.0","method":"approval/respond","params":{"approvalId":"a1","decision":"allow"}})")};
  // Both connections are told their answer was taken, but one line is written: the first answer
  // wins and the second is logged and dropped. The answer for a1 is still sent although a1 was
  // already dropped from the replay list.
  EXPECT_TRUE(r.h->request(r.c, answer, "conn:1"));
  EXPECT_TRUE(r.h->request(r.c, answer, "conn:2"));
  EXPECT_EQ(r.written().size(), 1u);
  EXPECT_TRUE(logs.has("INFO tillerd.control_response_dropped agent=agent-m reason=alreadyAnswered"));
}

TEST(MuseUsage, PollPublishesOnChangeAndModelsBecomeChoices) {
  Rig r;
  r.establish();
  // Puts a running workflow in place before each poll and gives the lock back before calling
  // poll_step. Exactly one line must come out, and it is returned so that the test can answer it
  // by its id.
  auto send_poll = [&] {
    {
      std::lock_guard lk(r.h->mu);
      r.h->st.workflow = CurrentWorkflow{"w", bj::object{}, 1};
    }
    r.h->poll_step();
    auto l = r.written();
    EXPECT_EQ(l.size(), 1u);
    return l.at(0);
  };
  r.answer(send_poll(), R"({"usage":{"window":{"p":1},"weekly":{"p":2}}})");
  EXPECT_EQ(r.events().size(), 1u);  // nothing stored yet: changed
  r.answer(send_poll(), R"({"usage":{"window":{"p":1},"weekly":{"p":2}}})");
  EXPECT_TRUE(r.events().empty());
  // An answer without usage is ignored and does not clear what is stored.
  r.answer(send_poll(), R"({"other":1})");
  EXPECT_TRUE(r.events().empty());
  r.in(R"({"jsonrpc":"2.0","method":"usage/changed","params":{"weekly":{"p":2}}})");
  r.events();
  // The window's value differs from the stored one (9 against 1), so this poll publishes again.
  // The replay below looks for this value to prove that the latest usage was kept.
  r.answer(send_poll(), R"({"usage":{"window":{"p":9},"weekly":{"p":2}}})");
  EXPECT_EQ(r.events().size(), 1u);

  // A late subscriber's catch-up carries the kept usage right after the
  // session and models, before the tasks and the turn state.
  {
    LogCapture logs;
    // The rig leaves this cell unset, and the full replay is built from the whole child record, so
    // it is filled in here, as is the session id.
    r.c.pending_permissions = child::make_cell<std::vector<child::PendingPermission>>();
    r.c.session_id->set(std::string("s-u"));
    auto replay = registry::replay_build(r.c, "late");
    ASSERT_GE(replay.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<srv::Session>(replay[0]));
    auto* usage = std::get_if<srv::Event>(&replay[1]);
    ASSERT_TRUE(usage);
    EXPECT_NE(bj::serialize(*usage->payload).find("\"p\":9"), std::string::npos) << bj::serialize(*usage->payload);
    // Looks for the turn state wherever it stands, since other frames may come between the usage
    // and it. Reaching the end of the list means it is absent.
    size_t turn = 0;
    while (turn < replay.size() && !std::holds_alternative<srv::TurnIdle>(replay[turn])) ++turn;
    EXPECT_LT(turn, replay.size());
    EXPECT_TRUE(logs.has("INFO tillerd.subscribe_replay_status agent=agent-m frames="));
  }

  auto models = muse_model_list(bj::parse(
      R"({"result":{"models":[{"modelId":"a","displayLabel":"A"},{"modelId":"b","displayLabel":""},{"modelId":3}]}})"));
  // An empty label falls back to the model id, so "b" is shown as "b". The entry whose id is a
  // number is left out, which leaves two of three.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].resolved, "A");
  EXPECT_EQ(models[1].resolved, "b");
}

TEST(MuseWorkflow, CarriesLabelsForwardAndCancels) {
  Rig r;
  r.establish(R"({"session":{"sessionId":"s-3"}})");
  LogCapture logs;
  // Builds a frame for run w1; the children argument is pasted in as JSON text.
  auto item = [](std::string m, std::string status, std::string children) {
    return R"({"jsonrpc":"2.0","method":")" + m + R"(","params":{"item":{"kind":"workflow","workflowRunId":"w1","status":")" +
           status + R"(","children":)" + children + "}}}";
  };
  r.in(item("item/started", "inProgress", R"([{"childId":"c1","label":"build","phase":"run"}])"));
  EXPECT_TRUE(logs.has("INFO tillerd.muse_workflow_seen agent=agent-m run=w1"));
  // Labels are carried over by child id and attempt. The first child names no attempt and inherits
  // from the earlier frame. Attempt 2 is another attempt, so it inherits nothing. Attempt -1 is
  // not valid, counts as none given, and therefore inherits as well.
  r.in(item("item/updated", "inProgress", R"([{"childId":"c1"},{"childId":"c1","attempt":2},{"childId":"c1","attempt":-1}])"));
  auto ev = r.events();
  EXPECT_FALSE(ev.back().at("params").at("item").at("children").at(0).as_object().contains("label"));  // published unchanged
  // The merged labels show up in the replay, while the live event above went out as received. A
  // client that joins late therefore sees "build" even though the latest frame no longer carried
  // it.
  auto replay = r.h->replay(r.c, child::ReplayPart::activity, "late", false);
  ASSERT_EQ(replay.size(), 1u);
  const auto& kids = std::get<srv::Event>(replay[0]).payload->at("params").at("item").at("children");
  EXPECT_EQ(kids.at(0).at("label"), "build");
  EXPECT_FALSE(kids.at(1).as_object().contains("label"));
  EXPECT_EQ(kids.at(2).at("phase"), "run");
  EXPECT_EQ(*r.h->busy_reason(r.c, 0), "workflow");

  ASSERT_TRUE(r.h->submit(request::WorkflowCancel{"w1"}));
  auto req = r.written().at(0);
  EXPECT_EQ(method(req), "workflow/cancel");
  EXPECT_EQ(req.at("params").at("workflowRunId"), "w1");
  // The harness's own word, cancelling, is logged, but clients are told accepted. A refusal
  // becomes the same event with status refused, so clients need to know one event with two
  // outcomes.
  r.answer(req, R"({"status":"cancelling"})");
  EXPECT_TRUE(logs.has("INFO tillerd.muse_command_ack agent=agent-m method=workflow/cancel status=cancelling"));
  ev = r.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], bj::parse(R"({"jsonrpc":"2.0","method":"vuvudazid/workflowCancel","params":{"workflowRunId":"w1","status":"accepted"}})"));
  ASSERT_TRUE(r.h->submit(request::WorkflowCancel{"w1"}));
  req = r.written().at(0);
  r.in(R"({"jsonrpc":"2.0","id":)" + bj::serialize(req.at("id")) +
       R"(,"error":{"code":-32000,"message":"no","data":{"kind":"NotFound"}}})");
  EXPECT_TRUE(logs.has("WARN tillerd.muse_workflow_cancel_failed agent=agent-m run=w1 code=-32000"));
  EXPECT_TRUE(logs.has("WARN tillerd.muse_command_failed agent=agent-m method=workflow/cancel code=-32000 shown=true reason=NotFound"));
  EXPECT_EQ(r.events().at(0).at("params").at("status"), "refused");

  // Cancelling alone does not end the workflow. It takes the completed item, and from then on the
  // agent is no longer busy.
  r.in(item("item/completed", "cancelled", "[]"));
  EXPECT_TRUE(logs.has("INFO tillerd.muse_workflow_ended agent=agent-m run=w1 status=cancelled"));
  EXPECT_FALSE(r.h->busy_reason(r.c, 0));
}

TEST(MuseTurns, ProbeReconcileRefusedTurnAndSessionEnd) {
  Rig r;
  r.establish(R"({"session":{"sessionId":"s-4"}})");
  LogCapture logs;
  r.in(R"({"jsonrpc":"2.0","method":"turn/started","params":{}})");
  // The clock marks the beginning of the turn, so a second turn/started while one is running must
  // not move it.
  uint64_t first = *r.c.turn_clock->get();
  r.in(R"({"jsonrpc":"2.0","method":"turn/started","params":{}})");
  EXPECT_EQ(*r.c.turn_clock->get(), first);
  r.events();

  // Silent past the threshold: one probe at a time.
  r.h->probe_step(*r.c.turn_clock->get() + 59'000);
  EXPECT_TRUE(r.written().empty());
  // The time is passed in, so nothing has to sleep. Silence of 59 seconds sends no probe and 61
  // seconds does. The call at 62 seconds adds none, because the first probe is still unanswered.
  r.h->probe_step(time::unix_ms_now() + 61'000);
  r.h->probe_step(time::unix_ms_now() + 62'000);
  auto probe = r.written();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(method(probe[0]), "session/read");
  EXPECT_TRUE(logs.has("INFO tillerd.muse_turn_probe agent=agent-m silent_ms="));
  // Idle, but a frame came since the probe: not acted on.
  r.in(R"({"jsonrpc":"2.0","method":"item/delta","params":{}})");
  r.events();
  // The probe said idle about a moment that the delta has since overtaken. Ending the turn on it
  // would cut off a turn that is still producing output.
  r.answer(probe[0], R"({"session":{"status":"idle"}})");
  EXPECT_TRUE(r.take().empty());
  // Idle and quiet: the turn is ended for the clients.
  r.h->probe_step(time::unix_ms_now() + 61'000);
  probe = r.written();
  ASSERT_EQ(probe.size(), 1u);
  r.answer(probe[0], R"({"session":{"status":"idle","activeTurnId":null}})");
  auto out = r.take();
  // The clients get a turn/completed made by the adapter, marked with quorrinReconciled, and then
  // the idle state. no_child is false because the child is still there; only the turn ended.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*std::get<srv::Event>(out[0]).payload,
            bj::parse(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"sessionId":"s-4","terminal":"completed","quorrinReconciled":"host_idle"}})"));
  EXPECT_FALSE(std::get<srv::TurnIdle>(out[1]).no_child);
  EXPECT_TRUE(logs.has("WARN tillerd.muse_turn_reconciled agent=agent-m reason=host_idle"));
  EXPECT_FALSE(r.c.turn_clock->get());

  // A refused turn while idle: the error, then the turn is idle.
  // The agent is busy from the hand-over on: an interrupt before the
  // harness says the turn started is announced.
  ASSERT_TRUE(r.h->submit(request::Turn{bj::array{}, "x"}));
  // The clock is set by the submit itself, before the harness has said anything. This is what
  // makes the interrupt below count as sent during a turn.
  EXPECT_TRUE(r.c.turn_clock->get());
  auto interrupt = r.h->submit(request::Interrupt{});
  ASSERT_TRUE(interrupt);
  {
    std::lock_guard lk(r.h->mu);
    // submit returned the interrupt's request id, which is also its key in the pending table. The
    // entry is erased by hand, so the refused turn is the one command left to answer.
    const PendingMuseRequest* p = r.h->st.pending.find(*interrupt);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->announce);
    r.h->st.pending.erase(*interrupt);
  }
  auto turn = r.written().at(0);
  r.in(R"({"jsonrpc":"2.0","id":)" + bj::serialize(turn.at("id")) + R"(,"error":{"code":-32001,"message":"busy"}})");
  out = r.take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<srv::Event>(out[0]));
  EXPECT_TRUE(std::holds_alternative<srv::TurnIdle>(out[1]));
  EXPECT_TRUE(logs.has("WARN tillerd.muse_turn_refused agent=agent-m"));
  EXPECT_FALSE(r.c.turn_clock->get());

  // The session's end, once, whichever way it is told.
  r.in(R"({"jsonrpc":"2.0","method":"turn/started","params":{}})");
  // The probe is sent so that its error answer can report the session as closed. The notification
  // that follows reports the same end and must not log or end the turn a second time.
  r.h->probe_step(time::unix_ms_now() + 61'000);
  r.in(R"({"jsonrpc":"2.0","id":)" + bj::serialize(r.written().at(0).at("id")) + R"(,"error":{"code":-32024,"message":"closed"}})");
  r.in(R"({"jsonrpc":"2.0","method":"session/closed","params":{}})");
  EXPECT_EQ(logs.matching("INFO tillerd.muse_session_closed agent=agent-m").size(), 1u);
  EXPECT_EQ(logs.matching("WARN tillerd.muse_turn_reconciled agent=agent-m reason=session_closed").size(), 1u);
}

TEST(MuseReaders, FailureReasonAndClearMismatch) {
  // A message that contains UnsafeMode, with other text around it, takes precedence over the
  // error's kind. A kind with a hyphen is not logged and becomes "-", while NotFound passes as it
  // is.
  EXPECT_EQ(muse_failure_reason(bj::parse(R"({"error":{"message":"xUnsafeModex","data":{"kind":"Other"}}})")), "unsafeMode");
  EXPECT_EQ(muse_failure_reason(bj::parse(R"({"error":{"data":{"kind":"not-found"}}})")), "-");
  EXPECT_EQ(muse_failure_reason(bj::parse(R"({"error":{"data":{"kind":"NotFound"}}})")), "NotFound");
  auto m = tool_result_clear_mismatch(bj::parse(
      R"({"error":{"message":"tool-result clear entry did not match exactly one source result: sequence=17 call_id=toolu_01-A rest"}})"));
  ASSERT_TRUE(m);
  // The call id ends at the first space, so "rest" is not part of it. The sequence must be plain
  // digits: +17 is rejected and the whole message then counts as no mismatch.
  EXPECT_EQ(m->sequence, 17u);
  EXPECT_EQ(m->call_id, "toolu_01-A");
  EXPECT_FALSE(tool_result_clear_mismatch(bj::parse(
      R"({"error":{"message":"tool-result clear entry did not match exactly one source result: sequence=+17 call_id=x"}})")));
  // There are three results, not two. Status idle with an active turn is a firm no, while an
  // answer without a session says nothing and gives an empty result, which callers must not read
  // as busy or idle.
  EXPECT_EQ(muse_probe_says_idle(bj::parse(R"({"result":{"session":{"status":"idle","activeTurnId":"t"}}})")), false);
  EXPECT_EQ(muse_probe_says_idle(bj::parse(R"({"result":{}})")), std::nullopt);
}


// ---- the session journal beside the live child

std::string runtime_line(std::string_view run, std::string_view event) {
  // recorded_at is in microseconds: 1717236063000000 is 2024-06-01T10:01:03Z, the time the
  // commentary test expects in its item. The newline belongs to the line, since a line without one
  // counts as still being written.
  return R"({"payload_type":"runtime.session","recorded_at":1717236063000000,"payload":{"kind":"run","run_id":")" +
         std::string(run) + R"(","event":)" + std::string(event) + "}}\n";
}

void append(const std::filesystem::path& p, std::string_view bytes) {
  // The stream is closed at the end of the statement, so the bytes are in the file before the next
  // step looks. Binary mode writes them as they are, which keeps file sizes and cut positions
  // exact.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

std::vector<std::string> methods(const std::vector<bj::value>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(method(e));
  return out;
}

TEST(MuseJournalReading, MirrorRunsWhileTheServeCannotProjectAndStopsOnLiveEvents) {
  TempDir home("muse-mirror");
  Rig r(Rig::defaults(), home_env(home.path()));
  // The id holds the current time, and the first candidate path is derived from it, so the file
  // the test writes is the one the harness looks for.
  const std::string session = uuid_v7(time::unix_ms_now());
  const auto journal = muse_journal_candidates(home.path() / ".local/share/muse", session)[0];
  LogCapture logs;
  r.in(R"({"jsonrpc":"2.0","id":"vuvudazid-0","result":{"schema":{"version":1}}})");
  auto lines = r.written();
  // The view cursor is present but empty, and that is what turns the mirror on. The commentary
  // test leaves the cursor out and is not mirrored.
  r.answer(lines.at(1), R"({"session":{"sessionId":")" + session + R"(","status":"idle"},"viewCursor":""})");
  auto ev = r.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(bj::serialize(ev.back()), R"({"jsonrpc":"2.0","method":"vuvudazid/mirrored","params":{"reason":"projectionUnavailable"}})");
  EXPECT_TRUE(logs.has("WARN tillerd.muse_mirror_on agent=agent-m session=" + session + " reason=projectionUnavailable"));
  ASSERT_TRUE(r.h->mirrored());

  // The journal appears after the session came up; a line still being written waits.
  EXPECT_EQ(r.h->mirror_step(1), 0u);
  // The third line is cut after 30 bytes. The mirror takes the two complete lines and leaves the
  // fragment, and once the rest is appended the line is read whole, exactly once.
  std::string half = runtime_line("run-1", R"({"kind":"terminal","terminal":"completed"})");
  append(journal, runtime_line("run-1", R"({"kind":"started","prompt":"hi"})") +
                      runtime_line("run-1", R"({"kind":"assistant_message_committed","message_id":"m1","text":"ok"})") +
                      half.substr(0, 30));
  EXPECT_EQ(r.h->mirror_step(1234), 2u);
  // The time given to the step is stored as the child's last output when lines were read, so a
  // mirrored turn is not taken for a silent one.
  EXPECT_EQ(r.c.last_output_ms->load(), 1234u);
  EXPECT_EQ(methods(r.events()), (std::vector<std::string>{"turn/started", "item/completed"}));
  EXPECT_TRUE(r.h->busy_reason(r.c, 0));  // the mirrored turn is a turn like any
  append(journal, half.substr(30));
  EXPECT_EQ(r.h->mirror_step(1), 1u);
  EXPECT_EQ(methods(r.events()), (std::vector<std::string>{"turn/completed"}));
  EXPECT_FALSE(r.h->busy_reason(r.c, 0));

  // Deltas do not say the child projects again; an item does.
  r.in(R"({"jsonrpc":"2.0","method":"item/delta","params":{"delta":"x"}})");
  EXPECT_TRUE(r.h->mirrored());
  r.in(R"({"jsonrpc":"2.0","method":"item/started","params":{"item":{"kind":"agentMessage"}}})");
  EXPECT_FALSE(r.h->mirrored());
  EXPECT_TRUE(logs.has("INFO tillerd.muse_mirror_off agent=agent-m reason=live method=item/started"));
  ASSERT_TRUE(r.h->last_tail->get());
  // Switching the mirror off keeps its place at the end of the journal. What was already shown
  // from the file is therefore not read again, and later lines no longer come through the mirror.
  EXPECT_EQ(r.h->last_tail->get()->offset, std::filesystem::file_size(journal));
  append(journal, runtime_line("run-2", R"({"kind":"started","prompt":"hi"})"));
  EXPECT_EQ(r.h->mirror_step(1), 0u);
}

TEST(MuseJournalReading, CommentaryTailPublishesOnlyWhatWasAppendedSinceTheSessionCameUp) {
  TempDir home("muse-commentary");
  Rig r(Rig::defaults(), home_env(home.path()));
  const std::string session = uuid_v7(time::unix_ms_now());
  const auto journal = muse_journal_candidates(home.path() / ".local/share/muse", session)[0];
  auto commentary = [](std::string_view id) {
    return runtime_line("run-1", R"({"kind":"assistant_message_committed","message_id":")" + std::string(id) +
                                     R"(","text":"thinking","phase":"commentary"})");
  };
  // Written before the session comes up, so it lies before the tail's starting point and must not
  // appear in any later check.
  append(journal, commentary("old"));
  r.establish(R"({"session":{"sessionId":")" + session + R"(","status":"idle"}})");
  EXPECT_FALSE(r.h->mirrored());
  LogCapture logs;
  std::string next = commentary("c2");
  // One whole line and the first 20 bytes of another. Only c1 may be published, and the count in
  // the log is 1.
  append(journal, commentary("c1") + next.substr(0, 20));
  r.in(R"({"jsonrpc":"2.0","method":"item/delta","params":{}})");  // never flushes
  EXPECT_EQ(methods(r.events()), (std::vector<std::string>{"item/delta"}));
  r.in(R"({"jsonrpc":"2.0","method":"turn/started","params":{"turnId":"run-1"}})");
  auto ev = r.events();
  // The commentary goes out before the frame that triggered the look, which keeps it ahead of the
  // turn's next step.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(bj::serialize(ev[0]),
            R"({"jsonrpc":"2.0","method":"item/completed","params":{"sessionId":")" + session +
                R"(","item":{"itemId":"c1","kind":"agentMessage","turnId":"run-1","revision":1,"status":"completed","recordedAt":"2024-06-01T10:01:03.000000Z","text":"thinking","phase":"commentary"}}})");
  EXPECT_TRUE(logs.has("INFO tillerd.muse_commentary agent=agent-m lines=1"));
  // A journal cut shorter is read again from its new end: nothing old comes twice.
  std::filesystem::resize_file(journal, 10);
  r.in(R"({"jsonrpc":"2.0","method":"session/tokenUsage","params":{}})");
  EXPECT_EQ(methods(r.events()), (std::vector<std::string>{"session/tokenUsage"}));
  // After the cut the tail stands at byte 10. The leading newline ends the leftover stump, so that
  // c3 is a line of its own; without it c3 would be glued to the broken text. The approval request
  // shows that requests from the child also trigger a look.
  append(journal, "\n" + commentary("c3"));
  r.in(R"({"jsonrpc":"2.0","id":"srv-9","method":"approval/request","params":{"approvalId":"a9"}})");
  EXPECT_EQ(methods(r.events()), (std::vector<std::string>{"item/completed", "approval/request"}));

  // Frames of one read of the child's stdout: once a look found nothing new,
  // what is appended later in that read waits for the next read, and comes
  // then, before that read's first frame; nothing is lost or shown twice.
  auto out = r.h->stdout_handler(r.c);
  child::StdoutContext ctx;
  // Marks the start of a read. The look at turn/started finds nothing, so turn/completed in the
  // same read does not look again and c4 stays in the file until the next on_read.
  out->on_read(ctx);
  r.in(R"({"jsonrpc":"2.0","method":"turn/started","params":{"turnId":"run-2"}})");
  append(journal, "\n" + commentary("c4"));
  r.in(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"run-2"}})");
  EXPECT_EQ(methods(r.events()), (std::vector<std::string>{"turn/started", "turn/completed"}));
  out->on_read(ctx);
  r.in(R"({"jsonrpc":"2.0","method":"turn/started","params":{"turnId":"run-3"}})");
  ev = r.events();
  ASSERT_EQ(methods(ev), (std::vector<std::string>{"item/completed", "turn/started"}));
  EXPECT_EQ(ev[0].at("params").at("item").at("itemId"), "c4");
  // A look that found a line leaves the read's next look in place.
  out->on_read(ctx);
  append(journal, "\n" + commentary("c5"));
  r.in(R"({"jsonrpc":"2.0","method":"item/started","params":{"item":{"kind":"agentMessage"}}})");
  append(journal, "\n" + commentary("c6"));
  r.in(R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"kind":"agentMessage"}}})");
  // The first completed item is c5, found at item/started. Because that look found something, the
  // next frame looks again and finds c6. The last entry is the live frame itself.
  EXPECT_EQ(methods(r.events()), (std::vector<std::string>{"item/completed", "item/started", "item/completed", "item/completed"}));
}

TEST(MuseJournalReading, ContextSeedOfAResumedSessionUnlessTheHarnessSpokeFirst) {
  TempDir home("muse-seed");
  const std::string session = uuid_v7(1'722'058'030'157);
  // The second candidate, the day before the id's own date, so the seed has to search past the
  // first path.
  const auto journal = muse_journal_candidates(home.path() / ".local/share/muse", session)[1];
  // The input count is the largest 64-bit unsigned value. It must survive parsing and printing
  // without passing through a signed or floating type, and the reported total is the same number:
  // adding the one output token in 64 bits would wrap to 0.
  append(journal, runtime_line("r", R"({"kind":"model_completed","usage":{"input_tokens":18446744073709551615,"output_tokens":1}})"));
  for (bool harness_first : {false, true}) {
    LogCapture logs;
    Rig r(Rig::defaults(), home_env(home.path()), session);
    // Fills the token slot before the session is up, as if the harness had already reported usage.
    // A seed read from the journal must not override that.
    if (harness_first) r.h->usage->with([](MuseUsageState& u) { u.token = bj::value("harness"); });
    r.in(R"({"jsonrpc":"2.0","id":"vuvudazid-0","result":{"schema":{"version":1}}})");
    auto lines = r.written();
    ASSERT_EQ(method(lines.at(1)), "session/resume");
    r.answer(lines.at(1), R"({"session":{"status":"idle"}})");
    const std::string want = "INFO tillerd.muse_context_seed agent=agent-m found=true tokens=18446744073709551615";
    if (!harness_first) {
      // The seed runs on a thread of its own, so the line is polled for, up to 500 times 10 ms,
      // instead of being expected at once.
      for (int i = 0; i < 500 && !logs.has(want); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(logs.has(want));
      // The event follows the line: the seed's thread is done with the rig
      // once it has been published.
      bool seeded = false;
      for (int i = 0; i < 500 && !seeded; ++i) {
        for (const auto& e : r.events()) seeded = seeded || bj::serialize(e).find("usedTokens") != std::string::npos;
        if (!seeded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(seeded);
      auto ctx = r.h->usage->get().context;
      ASSERT_TRUE(ctx);
      EXPECT_EQ(bj::serialize(ctx->at("params")), R"({"sessionId":")" + session + R"(","usedTokens":18446744073709551615})");
    } else {
      // The seed looks at the slots and gives up; nothing tells when, so wait
      // for its thread to have had every chance, then check nothing came.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(logs.has("tillerd.muse_context_seed"));
      EXPECT_FALSE(r.h->usage->get().context);
    }
  }
  // The line comes before the event: whoever gets the event can find it.
  LogCapture logs;
  auto usage = std::make_shared<child::Cell<MuseUsageState>>();
  int events = 0;
  // Called directly, the seed runs on this thread and has published by the time it returns. That
  // makes it possible to check inside the callback that the log line is already there.
  muse_context_seed(home.path() / ".local/share/muse", session, "agent-o", usage, [&](protocol::ServerMsg) {
    ++events;
    EXPECT_TRUE(logs.has("INFO tillerd.muse_context_seed agent=agent-o found=true"));
  });
  EXPECT_EQ(events, 1);
}

// ---- the journal repair a clear mismatch asks for

const char* kMismatch =
    "tool-result clear entry did not match exactly one source result: sequence=17 call_id=toolu_01-A";

// An empty argument gives a line with an empty list, which is also what a repaired line has to
// look like.
std::string cleared_line(std::string_view entries) {
  return R"({"payload_type":"runtime.session","payload":{"run_id":"r","event":{"kind":"tool_results_cleared","cleared":[)" +
         std::string(entries) + "]}}}\n";
}

// A rig whose session has a journal under a data folder of its own, a turn
// sent, and a child that has not exited yet.
struct RepairRig {
  // Declared before the rig and so destroyed after it, which keeps the folder in place while the
  // rig goes away.
  TempDir data{"muse-repair-data"};
  std::unique_ptr<Rig> r;
  std::filesystem::path journal;
  std::string turn_id;
  explicit RepairRig(std::string_view journal_text) {
    r = std::make_unique<Rig>(Rig::defaults(), child::EnvMap{{"XDG_DATA_HOME", data.path().string()}});
    r->establish();
    // The harness picks the session id itself during the start, so the journal's path is known
    // only after establish(). The turn is sent last, and its serialized id, quotes included, is
    // what refuse() answers.
    auto session = r->c.session_id->get();
    EXPECT_TRUE(session);
    journal = muse_journal_candidates(data.path() / "muse", *session).at(0);
    std::filesystem::create_directories(journal.parent_path());
    std::ofstream(journal, std::ios::binary) << journal_text;
    EXPECT_TRUE(r->h->submit(request::Turn{bj::array{}, "x"}));
    turn_id = bj::serialize(r->written().at(0).at("id"));
  }
  void refuse() {
    r->in(R"({"jsonrpc":"2.0","id":)" + turn_id + R"(,"error":{"code":-32000,"message":")" + kMismatch + R"("}})");
  }
  // Waits (boundedly) until `n` messages were published.
  std::vector<protocol::ServerMsg> wait_published(size_t n) {
    // Gives up after about 20 seconds and returns what it has. It may return fewer messages than
    // asked for, or more if several arrive together, so callers check the size.
    std::vector<protocol::ServerMsg> out;
    for (int i = 0; i < 2000 && out.size() < n; ++i) {
      for (auto& m : r->take()) out.push_back(std::move(m));
      if (out.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
};

TEST(MuseRepairTask, AChildThatEndsIsRepairedAndTheClientToldToRestart) {
  const std::string before = "{\"a\":1}\n" + cleared_line(R"({"sequence":17,"call_id":"toolu_01-A"})");
  RepairRig rig(before);
  LogCapture logs;
  rig.refuse();
  rig.refuse();  // a second answer while the repair runs is taken over silently
  EXPECT_EQ(logs.matching("WARN tillerd.muse_clear_repair agent=agent-m sequence=17 step=stopping").size(), 1u);
  // The child is asked to stop by closing its stdin, and the record is marked as releasing so that
  // its end counts as intended.
  EXPECT_TRUE(rig.r->c.releasing->load());
  EXPECT_TRUE(rig.r->c.stdin_queue->shared()->close_requested);
  // What the stopping child still says is dropped unread.
  rig.r->in(R"({"jsonrpc":"2.0","method":"turn/started","params":{}})");
  EXPECT_TRUE(rig.r->take().empty());
  // The journal is untouched until the child has gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream f(rig.journal, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), before);
  // The end of the child's events waits for the outcome, which follows the
  // exit event.
  auto hold = rig.r->h->exit_hold();
  ASSERT_TRUE(hold);
  EXPECT_FALSE(hold->raised());
  rig.r->c.exit_watch.raise();
  auto out = rig.wait_published(1);
  // The hold is raised once the outcome has been published, so a reader of the child's events sees
  // the repair's message before the end.
  EXPECT_TRUE(hold->wait_blocking(std::chrono::seconds(20)));
  ASSERT_EQ(out.size(), 1u);
  auto* e = std::get_if<srv::Error>(&out[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "noChild");
  EXPECT_EQ(e->message, "Muse could not load this session; repaired it, restarting");
  EXPECT_FALSE(e->message_id);
  EXPECT_FALSE(e->upload_id);
  EXPECT_TRUE(logs.has("INFO tillerd.muse_clear_repair agent=agent-m sequence=17 outcome=dropped"));
  std::ifstream g(rig.journal, std::ios::binary);
  // The matching entry is taken out of its list, but its line stays, with an empty list, and the
  // other line is unchanged byte for byte. The original text is kept in one backup beside the
  // journal.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(g), {}), "{\"a\":1}\n" + cleared_line(""));
  size_t backups = 0;
  for (auto& d : std::filesystem::directory_iterator(rig.journal.parent_path()))
    backups += d.path().filename().string().starts_with("session.jsonl.vuvudazid-repair-");
  EXPECT_EQ(backups, 1u);
}

TEST(MuseRepairTask, NothingToRepairHandsTheRefusalOn) {
  // Same call id but sequence 16, where the refusal names 17. Both must match for an entry to be
  // dropped.
  RepairRig rig(cleared_line(R"({"sequence":16,"call_id":"toolu_01-A"})"));
  LogCapture logs;
  rig.refuse();
  rig.r->c.exit_watch.raise();
  auto out = rig.wait_published(2);
  // With nothing changed in the journal, the clients get the original refusal and then the idle
  // state, as they would for an ordinary refused turn.
  ASSERT_EQ(out.size(), 2u);
  auto* ev = std::get_if<srv::Event>(&out[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ(bj::value_to<std::string>(ev->payload->at("error").at("message")), kMismatch);
  EXPECT_FALSE(std::get<srv::TurnIdle>(out[1]).no_child);
  EXPECT_TRUE(logs.has("WARN tillerd.muse_clear_repair agent=agent-m sequence=17 outcome=not_found"));
}

TEST(MuseRepairTask, NoJournalLeavesTheRefusalToTheAdapter) {
  RepairRig rig(cleared_line(R"({"sequence":17,"call_id":"toolu_01-A"})"));
  std::filesystem::remove(rig.journal);
  LogCapture logs;
  rig.refuse();
  // No wait is needed. Without a journal no repair starts, so the refusal is handled on this
  // thread, the child is left running, and there is no hold on its exit.
  auto out = rig.r->take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<srv::Event>(out[0]));
  EXPECT_TRUE(std::holds_alternative<srv::TurnIdle>(out[1]));
  EXPECT_TRUE(logs.has("WARN tillerd.muse_clear_repair agent=agent-m sequence=17 outcome=no_journal"));
  EXPECT_TRUE(logs.has("WARN tillerd.muse_turn_refused agent=agent-m"));
  EXPECT_FALSE(rig.r->c.releasing->load());
  EXPECT_FALSE(rig.r->h->exit_hold());
}

TEST(MuseRepairTask, AHangingChildIsKilledAndOneThatSurvivesIsNotRepaired) {
  TempDir dir("muse-repair-task");
  auto journal = dir / "session.jsonl";
  const std::string before = cleared_line(R"({"sequence":17,"call_id":"toolu_01-A"})");
  for (bool dies : {true, false}) {
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << before;
    LogCapture logs;
    std::vector<protocol::ServerMsg> out;
    std::vector<int32_t> signals;
    runtime::OnceFlag exit_watch;
    MuseRepairJob job;
    job.agent_id = "agent-h";
    job.pid = 4243;
    job.exited = child::make_cell<bool>(false);
    // The hook takes the signal in place of the system, so no process with that pid is touched.
    // Raising the flag inside it plays a child that dies from the kill; leaving it down plays one
    // that survives.
    job.signal_hook = std::make_shared<const child::SignalHook>([&](uint32_t, int32_t sig) {
      signals.push_back(sig);
      if (dies) exit_watch.raise();
      return true;
    });
    // The copy shares its state with the local flag, so a raise from the hook is seen by the
    // waiting task.
    job.exit_watch = exit_watch;
    job.publish = [&](protocol::ServerMsg m) { out.push_back(std::move(m)); };
    job.sequence = 17;
    job.journal = journal;
    job.call_id = "toolu_01-A";
    job.origin_event = bj::parse(R"({"error":{"message":"x"}})");
    job.exit_wait = std::chrono::milliseconds(20);
    // Runs to its end on this thread, so the plain vectors can be read afterwards without a lock.
    muse_repair_task(std::move(job));
    EXPECT_EQ(signals, std::vector<int32_t>{SIGKILL});
    std::ifstream f(journal, std::ios::binary);
    std::string now(std::istreambuf_iterator<char>(f), {});
    if (dies) {
      EXPECT_EQ(now, cleared_line(""));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<srv::Error>(out[0]));
    } else {
      // A child that may still be writing must not have its journal changed under it. The file
      // stays as it was and the original refusal is handed on.
      EXPECT_EQ(now, before);
      EXPECT_TRUE(logs.has("WARN tillerd.muse_clear_repair agent=agent-h sequence=17 outcome=failed kind=Other"));
      ASSERT_EQ(out.size(), 2u);
      EXPECT_TRUE(std::holds_alternative<srv::Event>(out[0]));
      EXPECT_TRUE(std::holds_alternative<srv::TurnIdle>(out[1]));
    }
  }
  // A journal gone by then: the kind of the error.
  LogCapture logs;
  MuseRepairJob job;
  job.agent_id = "agent-g";
  // Raised beforehand, so the task does not wait for an exit and goes straight to the file.
  job.exit_watch.raise();
  job.sequence = 17;
  job.journal = dir / "gone.jsonl";
  job.call_id = "toolu_01-A";
  muse_repair_task(std::move(job));
  EXPECT_TRUE(logs.has("WARN tillerd.muse_clear_repair agent=agent-g sequence=17 outcome=failed kind=NotFound"));
}


// The hydrate through the live child, its answer fed as the stdout reader would.
struct HydrateRun {
  explicit HydrateRun(Rig& r, bool before = false, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The first short run lets the coroutine get as far as writing its request and waiting, so
    // that a test can read the line and answer it between construction and finish(). The
    // completion handler stores the result through this, so the object must not move.
    boost::asio::co_spawn(io, muse_hydrate(r.h, pool, before, limit),
                          [this](std::exception_ptr, protocol::ServerMsg m) { out = std::move(m); });
    io.run_for(std::chrono::milliseconds(20));
  }
  protocol::ServerMsg finish() {
    for (int i = 0; i < 500 && !out; ++i) {
      // An io_context that ran out of work stays stopped until it is restarted, and a further run
      // would return at once. The loop ends after about five seconds if no answer comes.
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(out);
    return out ? *out : protocol::ServerMsg{};
  }
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  std::optional<protocol::ServerMsg> out;
};

std::string error_text(const protocol::ServerMsg& m) {
  auto* e = std::get_if<srv::Error>(&m);
  return e ? e->code + ": " + e->message : "not an error";
}

TEST(MuseHydrate, EveryFailureIsOneHydrateFailedAnswer) {
  Rig r;
  r.establish();
  {
    // With this flag set the hydrate answers at once with the session id and asks the child for
    // nothing.
    HydrateRun run(r, /*before=*/true);
    auto m = run.finish();
    auto* h = std::get_if<srv::Hydrated>(&m);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->session_id, r.c.session_id->get());
    EXPECT_TRUE(r.written().empty());
  }
  {
    HydrateRun run(r);
    auto lines = r.written();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(bj::serialize(lines[0].at("params")), R"({"sessionId":")" + *r.c.session_id->get() + R"(","excludeItems":false})");
    r.in(R"({"jsonrpc":"2.0","id":)" + bj::serialize(lines[0].at("id")) + R"(,"error":{"code":-1,"message":"no such session"}})");
    EXPECT_EQ(error_text(run.finish()), "hydrateFailed: muse serve could not read the session: no such session");
    EXPECT_TRUE(r.events().empty());  // the answer went to the waiter only
  }
  {
    // The short limit keeps the test quick. Running out of time also removes the waiter, which is
    // why the late answer below is passed on to the clients like any unknown one.
    HydrateRun run(r, false, std::chrono::milliseconds(100));
    auto lines = r.written();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(error_text(run.finish()), "hydrateFailed: muse session read timed out");
    // A late answer finds no waiter and goes to the clients as it came.
    r.in(R"({"jsonrpc":"2.0","id":)" + bj::serialize(lines[0].at("id")) + R"(,"result":{}})");
    EXPECT_EQ(r.events().size(), 1u);
  }
  {
    HydrateRun run(r);
    ASSERT_EQ(r.written().size(), 1u);
    r.h->drop_history_waiters(std::nullopt);  // the child's output ended
    EXPECT_EQ(error_text(run.finish()), "hydrateFailed: muse child went away");
  }
  {
    HydrateRun run(r);
    ASSERT_EQ(r.written().size(), 1u);
    // An empty argument above meant that the child went away. A page marked oversize gives the
    // waiters a different failure, so the two cases can be told apart by the client.
    MuseHistoryPage big;
    big.oversize = true;
    r.h->drop_history_waiters(big);
    EXPECT_EQ(error_text(run.finish()), "hydrateFailed: muse history is too large to read");
  }
  {
    {
      auto q = r.c.stdin_queue->shared();
      std::lock_guard lk(q->mu);
      // Closing the queue cannot be undone here, so this case comes last for this rig. The failed
      // write has to take its waiter back out, otherwise the entry would stay in the table without
      // a request to answer it.
      q->closed = true;  // the writer has gone
    }
    HydrateRun run(r);
    EXPECT_EQ(error_text(run.finish()), "hydrateFailed: muse child is not reading");
    std::lock_guard lk(r.h->mu);
    EXPECT_TRUE(r.h->st.history_waiters.empty());
  }
  // This rig's initialize is left unanswered. A hydrate then waits for the handshake first, and
  // either runs out of time or fails as soon as the handshake does.
  Rig starting;
  {
    HydrateRun run(starting, false, std::chrono::milliseconds(100));
    EXPECT_EQ(error_text(run.finish()), "hydrateFailed: muse session did not start in time");
  }
  {
    HydrateRun run(starting);
    starting.h->fail_handshake("museHandshakeFailed", "x");
    EXPECT_EQ(error_text(run.finish()), "hydrateFailed: muse session never started");
  }
}

// A record past the cap while a hydrate waits is that hydrate's answer:
// the read fails as too large, warned once, and no subscriber gets an
// error event; with no read waiting the record is the base reader's drop.
TEST(MuseHydrate, ARecordPastTheCapIsTheWaitingReadsAnswerNotAnEvent) {
  Rig r;
  r.establish();
  std::vector<child::ChildEvent> sent;
  std::mutex sent_mu;
  child::StdoutContext ctx;
  ctx.agent_id = r.c.agent_id;
  ctx.record_cap = 4096;
  ctx.events = child::EventSender([&](child::ChildEvent e) {
    std::lock_guard lk(sent_mu);
    sent.push_back(std::move(e));
  });
  auto reader = r.h->stdout_handler(r.c);
  {
    LogCapture logs;
    HydrateRun run(r);
    ASSERT_EQ(r.written().size(), 1u);
    // The record is over the cap and cannot be parsed, so it cannot be matched to a request by its
    // id. That a read is waiting is enough to make it the answer.
    reader->on_oversize(ctx, 5000);
    EXPECT_EQ(error_text(run.finish()), "hydrateFailed: muse history is too large to read");
    EXPECT_TRUE(logs.has("WARN tillerd.muse_hydrate_oversize agent=agent-m cap=4096 len=5000"));
    EXPECT_FALSE(logs.has("tillerd.child_oversize_record"));
    std::lock_guard lk(sent_mu);
    EXPECT_TRUE(sent.empty()) << "no oversizeRecord error for the agent";
  }
  {
    LogCapture logs;
    // The waiter was used up by the first record, so this one takes the ordinary path and becomes
    // an error event.
    reader->on_oversize(ctx, 6000);
    EXPECT_TRUE(logs.has("WARN tillerd.child_oversize_record agent=agent-m stream=stdout len=6000 cap=4096"));
    EXPECT_FALSE(logs.has("tillerd.muse_hydrate_oversize"));
    std::lock_guard lk(sent_mu);
    ASSERT_EQ(sent.size(), 1u);
    auto* e = std::get_if<child::ChildErrorEvent>(&sent[0]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "oversizeRecord");
  }
}

TEST(MuseHydrate, ServedItemsAreEnrichedAndNoneServedFallsBackToTheJournal) {
  TempDir home("muse-hydrate");
  Rig r(Rig::defaults(), home_env(home.path()));
  const std::string session = uuid_v7(time::unix_ms_now());
  r.establish(R"({"session":{"sessionId":")" + session + R"(","status":"idle"}})");
  // The substr(1) drops the opening brace so that an id can be put in front of the other keys. The
  // journal holds one failed run, whose prompt makes the single journal item counted in the
  // fallback logs below.
  append(muse_journal_candidates(home.path() / ".local/share/muse", session)[0],
         "{\"id\":\"rec-1\"," + runtime_line("run-1", R"({"kind":"started","prompt":"hi"})").substr(1) +
             runtime_line("run-1", R"({"kind":"terminal","terminal":"failed","reason":"boom"})"));
  LogCapture logs;
  // The mode is compared exactly, so "Inline" is not inline and is logged as a fallback, and an
  // unknown reason is logged as "-". Items that were served are still used there: two served give
  // two records, not the journal's one. The journal's item takes over when none were served.
  struct Case {
    std::string history;
    size_t records;
    std::string log;
  } cases[] = {
      {R"({"mode":"inline","items":[{"itemId":"a","turnId":"run-1"}]})", 1,
       "INFO tillerd.muse_hydrate agent=agent-m items=1 dialog_waits=0/0 commentary=0/0 turn_ends=1/1 workflow_child_names=0"},
      {R"({"mode":"Inline","noneReason":"no-such","items":[{"itemId":"a"},{"itemId":"b"}]})", 2,
       "WARN tillerd.muse_hydrate_fallback agent=agent-m mode=Inline reason=- served=2 journal_items=1"},
      {R"({"mode":"none","noneReason":"projectionUnavailable"})", 1,
       "WARN tillerd.muse_hydrate_fallback agent=agent-m mode=none reason=projectionUnavailable served=0 journal_items=1"},
  };
  for (const auto& k : cases) {
    HydrateRun run(r);
    auto lines = r.written();
    ASSERT_EQ(lines.size(), 1u);
    r.in(R"({"jsonrpc":"2.0","id":)" + bj::serialize(lines[0].at("id")) + R"(,"result":{"history":)" + k.history + "}}");
    auto m = run.finish();
    auto* h = std::get_if<srv::Hydrated>(&m);
    ASSERT_TRUE(h) << error_text(m);
    auto& records = std::get<std::vector<bj::value>>(h->records.items);
    EXPECT_EQ(records.size(), k.records) << k.history;
    EXPECT_TRUE(logs.has(k.log)) << k.log;
  }
}

}  // namespace
}  // namespace quorrin::muse
