// History through the real tillerd on transcripts the real Claude Code CLI
// wrote (offline, against the fake model server): the index pass and its
// progress, search, hydrate, uploads into the clone, prepare-reopen in
// another folder and a resumed spawn of the CLI there, and a respawn whose
// remembered session has lost its transcript.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/ws_client.h"

namespace quorrin::test_support {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// The engine is started with this token and the client connects with it, so both must use the same
// value.
const std::string kToken = "history-e2e-token-0123456789";

// Gives the whole value as JSON text, so a test can search it by substring without knowing where
// in the message a word sits. Strings keep their quotes in it.
std::string text_of(const bj::value& v) { return bj::serialize(v); }

// Each test gets its own engine, model server and folders, and talks to the engine over one
// connection. The helpers send a request and read on until its answer, so requests are made one
// after another and never overlap.
class HistoryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from here and the test body does not run. TearDown still does, with engine_
    // and ws_ empty.
    if (!claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed (scripts/setup.sh)";
    // The model's answer tells which turn was asked: "second" as the last user text gets "second
    // answer", and a text without a rule gets "first answer".
    model_.emplace(R"({"rules":[{"when":{"lastUserText":"second"},"reply":{"text":"second answer"}}],
                       "default":{"text":"first answer"}})");
    ASSERT_TRUE(model_->ok());
    for (const auto& p : {proj_.path(), other_.path()}) {
      fsys::create_directories(p);
      // The folders must be git repositories: the upload test expects its files under .git of the
      // agent's folder.
      ASSERT_EQ(std::system(("git init -q " + p.string()).c_str()), 0);
    }
    EngineE2eOptions o;
    o.binary = TILLERD_BIN;
    o.token = kToken;
    o.root = dir_.path();
    o.engine_dir = "engine";
    // The engine gets the same HOME as the CLI in spawn(), so it looks for transcripts where the
    // CLI writes them. The cache lies in the test's own folder, so no index of another run is
    // found.
    o.env = {{"HOME", home_.path().string()}, {"QUORRIN_TILLERD_CACHE_DIR", (dir_ / "cache").string()}};
    engine_.emplace(std::move(o));
    auto c = WsClient::connect(engine_->ep(), kToken);
    ASSERT_TRUE(c) << c.error();
    ws_ = std::move(*c);
    auto welcome = ws_->hello("e2e", "run-h");
    ASSERT_TRUE(welcome);
    // The quotes belong to the search, so a longer name that merely begins with history does not
    // satisfy it.
    ASSERT_NE(text_of(*welcome).find("\"history\""), std::string::npos) << text_of(*welcome);
  }

  void TearDown() override {
    // The engine's output is printed for a failed test only. engine_ can be empty here, when SetUp
    // failed before starting it.
    if (!HasFailure()) return;
    std::printf("---- engine output\n%s\n", engine_ ? engine_->out().c_str() : "");
  }
  // Sends one message and returns the first answer of the wanted type or an error, so a refusal
  // ends the wait at once instead of running into the time limit. The caller must therefore check
  // msg_type. The requestId is not compared, which is why a second request must wait for the first
  // one's answer.
  std::optional<bj::value> ask(std::string_view msg, std::optional<std::string_view> agent, std::string_view type,
                               std::chrono::milliseconds t = 10s) {
    EXPECT_TRUE(ws_->send_text(envelope(msg, agent)));
    return ws_->read_until([&](const bj::value& e) { return msg_type(e) == type || msg_type(e) == "error"; }, t);
  }
  // Starts the real CLI for the agent, with the environment that points it at home_ and the fake
  // model.
  std::optional<bj::value> spawn(const std::string& agent, const fsys::path& cwd,
                                 std::optional<std::string> resume = std::nullopt) {
    bj::array argv{bj::string(claude_cli_path()), "--input-format", "stream-json", "--output-format", "stream-json",
                   "--verbose"};
    bj::object envo;
    for (const auto& [k, v] : claude_cli_env(home_.path(), *model_)) envo[k] = v;
    bj::object m{{"type", "spawn"}, {"cwd", cwd.string()}, {"argv", argv}, {"env", envo},
                 {"wire", bj::object{{"kind", "claudeStreamJson"}}}};
    // The field is left out when no session is given, so the later respawns of a1 show what the
    // engine remembers by itself.
    if (resume) m["resumeSessionId"] = *resume;
    return ask(text_of(m), agent, "spawned", 30s);
  }
  // One turn; the session id from the result.
  std::string turn(const std::string& agent, std::string_view text) {
    // Subscribing comes before the message, so the connection already follows the agent when its
    // result is produced.
    EXPECT_TRUE(ws_->send_text(envelope(R"({"type":"subscribe"})", agent)));
    bj::object m{{"type", "userMessage"}, {"content", text}, {"messageId", "m"}};
    EXPECT_TRUE(ws_->send_text(envelope(text_of(m), agent)));
    // Only the CLI's own result event ends this wait. Unlike in ask(), an error from the engine
    // does not, so a refused message shows up after the full 60 seconds.
    auto r = ws_->read_until(
        [&](const bj::value& e) {
          const bj::object* p = payload_of(e);
          return p && p->contains("type") && p->at("type") == "result";
        },
        60s);
    if (!r) {
      // The failure is recorded without ending the test. The empty string tells the caller that
      // there is no session id.
      ADD_FAILURE() << "no result: " << engine_->out();
      return {};
    }
    return std::string(payload_of(*r)->at("session_id").as_string());
  }
  // Waits until the engine confirms the release, so the next step does not meet an agent that is
  // still ending. A failed assertion leaves this helper only, and the test goes on.
  void release(const std::string& agent) {
    auto r = ask(R"({"type":"release"})", agent, "released", 30s);
    ASSERT_TRUE(r);
    ASSERT_EQ(msg_type(*r), "released") << text_of(*r);
  }
  // The CLI keeps a folder for each working directory here, with one <session>.jsonl per session.
  fsys::path projects() const { return home_.path() / ".claude" / "projects"; }

  // Members are destroyed in reverse order: the connection first, then the engine, then the model
  // server, and the folders last. Moving the folders below engine_ would delete them under a
  // running engine.
  TempDir dir_{"history-e2e"}, home_{"history-home"}, proj_{"history-proj"}, other_{"history-other"};
  std::optional<FakeModelServer> model_;
  std::optional<EngineE2e> engine_;
  std::unique_ptr<WsClient> ws_;
};

// Follows one CLI session through its life, and the order matters: the turn writes the transcript
// that the index, hydrate and reopen steps read, the uploads need a1's folder, and the transcripts
// are deleted only at the end.
TEST_F(HistoryE2e, IndexSearchHydrateUploadReopenAndResume) {
  EXPECT_TRUE(engine_->proc().wait_output("INFO tillerd.history_enabled")) << "the start-up says history is on";
  auto s = spawn("a1", proj_.path());
  ASSERT_TRUE(s && msg_type(*s) == "spawned") << (s ? text_of(*s) : "no answer");
  // The word zebra is in the prompt but not in the model's answer, so a match on it can only come
  // from the prompt.
  const std::string session = turn("a1", "please index the zebra words");
  ASSERT_FALSE(session.empty());

  // A pass reads the CLI's transcript; the search finds it by a prompt word.
  auto ack = ask(R"({"type":"historyRefresh","requestId":"r1"})", std::nullopt, "historyAck");
  ASSERT_TRUE(ack);
  // An error field that is missing and one that is null both mean success.
  EXPECT_FALSE(ack->at("msg").as_object().contains("error") && !ack->at("msg").at("error").is_null()) << text_of(*ack);
  bj::value found;
  // The acknowledgement does not show that the pass is over, so the query is repeated, up to 100
  // times with 100 ms between. Rows that arrive while the index is still building are passed over.
  for (int i = 0; i < 100; ++i) {
    // The upper-case query must find the lower-case word of the prompt.
    bj::object q{{"type", "historyQuery"}, {"requestId", "q1"}, {"query", "ZEBRA"}, {"limit", 10},
                 {"cwdPrefixes", bj::array{bj::string(proj_.path().string())}}};
    auto r = ask(text_of(q), std::nullopt, "historyResults");
    ASSERT_TRUE(r);
    const auto& m = r->at("msg").as_object();
    if (!m.at("sessions").as_array().empty() && !m.at("progress").at("building").as_bool()) {
      found = *r;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(found.is_null()) << engine_->out();
  const auto& row = found.at("msg").at("sessions").at(0).as_object();
  EXPECT_EQ(row.at("sessionId").as_string(), session);
  EXPECT_EQ(row.at("cwd").as_string(), proj_.path().string());
  EXPECT_EQ(row.at("matchedIn"), "prompt");
  EXPECT_NE(text_of(row.at("snippet")).find("zebra"), std::string::npos);
  EXPECT_GE(found.at("msg").at("progress").at("totalFiles").as_int64(), 1);
  EXPECT_TRUE(engine_->proc().wait_output("tillerd.history_index_pass files="));

  // Hydrate: the records the CLI wrote, from the live session.
  bj::object h{{"type", "hydrate"}, {"cwd", proj_.path().string()}, {"attributedOnly", false}};
  // The request names no session: the engine must know a1's, which the sessionId in the answer
  // proves.
  auto hy = ask(text_of(h), "a1", "hydrated");
  ASSERT_TRUE(hy) << engine_->out();
  ASSERT_EQ(msg_type(*hy), "hydrated") << text_of(*hy);
  EXPECT_EQ(hy->at("msg").at("sessionId").as_string(), session);
  // At least the prompt and the answer; the CLI may write further records around them.
  EXPECT_GE(hy->at("msg").at("records").as_array().size(), 2u);
  EXPECT_NE(text_of(hy->at("msg").at("records")).find("zebra"), std::string::npos);
  EXPECT_TRUE(engine_->proc().wait_output("tillerd.hydrate agent=a1 records="));

  // Paging backwards through a long transcript: the CLI's records followed
  // by 12 MiB more, read in 4 MiB windows until the start.
  fsys::path real;
  // The CLI derives the folder's name from the working directory. Looking for the session's file
  // in each folder spares the test from repeating that rule.
  for (const auto& d : fsys::directory_iterator(projects())) {
    if (fsys::exists(d.path() / (session + ".jsonl"))) real = d.path() / (session + ".jsonl");
  }
  ASSERT_FALSE(real.empty());
  const std::string long_id = "11111111-2222-4333-8444-555555555555";
  fsys::path long_file = real.parent_path() / (long_id + ".jsonl");
  fsys::copy_file(real, long_file);
  size_t total = 0;
  {
    // Counts the copied records first, as the CLI decides how many there are. The block also
    // closes both streams before the first page is read, so no appended line is still in a buffer.
    std::ifstream in(long_file);
    std::string line;
    while (std::getline(in, line)) total += !line.empty();
    std::ofstream out(long_file, std::ios::app);
    // A line has about 1040 bytes, so 12000 of them make some 12.5 million bytes.
    for (int i = 0; i < 12000; ++i, ++total)
      out << R"({"type":"assistant","n":)" << i << R"(,"pad":")" << std::string(1000, 'p') << "\"}\n";
  }
  std::optional<uint64_t> before;
  size_t records = 0, pages = 0;
  // The first page has to account for the whole file, so the count starts at the total.
  uint64_t last_elided = total;
  for (; pages < 10; ++pages) {
    bj::object page{{"type", "hydrate"}, {"cwd", proj_.path().string()}, {"sessionId", long_id},
                    {"attributedOnly", false}};
    if (before) page["beforeByte"] = *before;
    auto w = ask(text_of(page), "a1", "hydrated");
    ASSERT_TRUE(w);
    ASSERT_EQ(msg_type(*w), "hydrated") << text_of(*w);
    const auto& m = w->at("msg").as_object();
    size_t n = m.at("records").as_array().size();
    // A page's records, those it skipped and those still before it must add up to what the
    // previous page left. With 12010 records, for example, a first page of 4000 leaves 8010, and
    // the second must add up to 8010.
    EXPECT_EQ(m.at("elided").as_int64() + n + m.at("skipped").as_int64(), last_elided) << pages;
    last_elided = m.at("elided").as_int64();
    records += n;
    if (m.at("windowStart").as_int64() == 0) break;
    // The start of this window is the end of the next one, further back in the file.
    before = m.at("windowStart").as_int64();
  }
  // Equal only if the windows skipped no record and the last one left none before it.
  EXPECT_EQ(records, total);
  // The break skips the increment, so pages is one less than the windows read: 2 stands for three
  // windows.
  EXPECT_GE(pages, 2u);
  EXPECT_TRUE(engine_->proc().wait_output("tillerd.hydrate_capped agent=a1 elided="));
  fsys::remove(long_file);

  // An upload lands in the clone's git folder; a second one does not overwrite it.
  for (std::string want : {"shot.png", "shot-1.png"}) {
    // The name carries a parent folder, which must be dropped: the file has to land in the image
    // folder under its bare name.
    ASSERT_TRUE(ws_->send_text(envelope(R"({"type":"uploadBegin","filename":"../shot.png","len":4,"uploadId":"u"})", "a1")));
    // Four bytes, as announced: the escape \x89 ends before the P, which is no hex digit.
    ASSERT_TRUE(ws_->send_binary("\x89PNG"));
    auto up = ws_->read_until([](const bj::value& e) { return msg_type(e) == "uploaded" || msg_type(e) == "error"; });
    ASSERT_TRUE(up);
    ASSERT_EQ(msg_type(*up), "uploaded") << text_of(*up);
    EXPECT_EQ(up->at("msg").at("path").as_string(), (proj_.path() / ".git" / "quorrin-pasted-images" / want).string());
  }
  // The frame follows without waiting for a refusal, and the first error read must be about the
  // name.
  ASSERT_TRUE(ws_->send_text(envelope(R"({"type":"uploadBegin","filename":".env","len":1})", "a1")));
  ASSERT_TRUE(ws_->send_binary("x"));
  auto bad = ws_->read_type("error");
  ASSERT_TRUE(bad);
  EXPECT_EQ(msg_field(*bad, "message"), "unusable filename");
  release("a1");

  // Reopen in another folder, then resume the CLI there on the copy.
  bj::object pr{{"type", "historyPrepareReopen"}, {"requestId", "p1"}, {"sessionId", session},
                {"targetCwd", other_.path().string()}};
  auto ready = ask(text_of(pr), std::nullopt, "historyReopenReady");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(!ready->at("msg").as_object().contains("error") || ready->at("msg").at("error").is_null())
      << text_of(*ready);
  fsys::path copy;
  for (const auto& d : fsys::directory_iterator(projects())) {
    // The session now lies in two project folders. The copy is the one whose folder name contains
    // the prefix of other_'s temporary directory.
    if (fsys::exists(d.path() / (session + ".jsonl")) && d.path().filename().string().find("history-other") != std::string::npos)
      copy = d.path() / (session + ".jsonl");
  }
  ASSERT_FALSE(copy.empty());
  auto resumed = spawn("a2", other_.path(), session);
  ASSERT_TRUE(resumed && msg_type(*resumed) == "spawned") << (resumed ? text_of(*resumed) : "none");
  EXPECT_TRUE(resumed->at("msg").at("resumed").as_bool());
  // A resumed turn keeps the session id, so the CLI went on with the copy instead of starting a
  // new session.
  EXPECT_EQ(turn("a2", "second"), session);
  release("a2");

  // A respawn of a1 remembers its session: resumed while the transcript is
  // there, started fresh once it is gone.
  auto again = spawn("a1", proj_.path());
  ASSERT_TRUE(again && msg_type(*again) == "spawned");
  EXPECT_TRUE(again->at("msg").at("resumed").as_bool()) << text_of(*again);
  EXPECT_FALSE(turn("a1", "second").empty());
  release("a1");
  // Removes the original and the copy, so no project folder still has the transcript. Removing a
  // file that is not there is no error, so folders without it need no check.
  for (const auto& d : fsys::directory_iterator(projects())) fsys::remove(d.path() / (session + ".jsonl"));
  auto fresh = spawn("a1", proj_.path());
  ASSERT_TRUE(fresh && msg_type(*fresh) == "spawned");
  EXPECT_FALSE(fresh->at("msg").at("resumed").as_bool()) << text_of(*fresh);
  std::string next = turn("a1", "second");
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, session);
  release("a1");
}

TEST_F(HistoryE2e, RefusalsInTheirExactWords) {
  // The limits are tested one step beyond: a requestId of 129 bytes, and an upload of 33554433
  // bytes where 33554432 (32 MiB) is the most. The id "nosuch" is well formed but unknown, so it
  // gets historyNotFound, while "a/b" and the relative folder "rel" are refused as badRequest.
  struct Case {
    std::string msg;
    std::optional<std::string> agent;
    std::string type, field, want;
  } cases[] = {
      {R"({"type":"historyQuery","requestId":"vuvudazid-1","query":"","limit":1,"cwdPrefixes":["/"]})", {},
       "historyResults", "error", "badRequest"},
      {R"({"type":"historyQuery","requestId":")" + std::string(129, 'r') + R"(","query":"","limit":1,"cwdPrefixes":["/"]})",
       {}, "historyResults", "error", "badRequest"},
      {R"({"type":"historyRefresh","requestId":""})", {}, "historyAck", "error", "badRequest"},
      {R"({"type":"historyPrepareReopen","requestId":"p","sessionId":"a/b","targetCwd":"/x"})", {},
       "historyReopenReady", "error", "badRequest"},
      {R"({"type":"historyPrepareReopen","requestId":"p","sessionId":"nosuch","targetCwd":"/x"})", {},
       "historyReopenReady", "error", "historyNotFound"},
      {R"({"type":"historyPrepareReopen","requestId":"p","sessionId":"s","targetCwd":"rel"})", {},
       "historyReopenReady", "error", "badRequest"},
      {R"({"type":"uploadBegin","filename":"x.png","len":33554433,"uploadId":"u"})", "a9", "error", "message",
       "upload exceeds 33554432 bytes"},
  };
  for (const auto& c : cases) {
    auto r = ask(c.msg, c.agent, c.type);
    ASSERT_TRUE(r) << c.msg;
    // ask() also returns on a plain error, so this checks that a history refusal comes in the
    // request's own answer type.
    EXPECT_EQ(msg_type(*r), c.type) << c.msg;
    EXPECT_EQ(msg_field(*r, c.field), c.want) << c.msg;
  }
  // A requestId of 128 bytes, and one of the nine bytes "vuvudazid", are accepted.
  for (std::string id : {std::string(128, 'r'), std::string("vuvudazid")}) {
    auto r = ask(R"({"type":"historyQuery","requestId":")" + id + R"(","query":"","limit":1,"cwdPrefixes":["/"]})", {},
                 "historyResults");
    ASSERT_TRUE(r);
    EXPECT_TRUE(!r->at("msg").as_object().contains("error") || r->at("msg").at("error").is_null()) << text_of(*r);
  }
  // Uploads: no announcement, a wrong length, no clone.
  ASSERT_TRUE(ws_->send_binary("abc"));
  auto r = ws_->read_type("error");
  ASSERT_TRUE(r);
  EXPECT_EQ(msg_field(*r, "message"), "binary frame without an uploadBegin");
  // Ten bytes are announced and nine are sent.
  ASSERT_TRUE(ws_->send_text(envelope(R"({"type":"uploadBegin","filename":"x.png","len":10})", "a9")));
  ASSERT_TRUE(ws_->send_binary("123456789"));
  r = ws_->read_type("error");
  ASSERT_TRUE(r);
  EXPECT_EQ(msg_field(*r, "message"), "upload length mismatch");
  // The failed upload used up its announcement, so a new one is needed. Its length is right, which
  // lets the upload get as far as the missing clone: a9 was never spawned.
  ASSERT_TRUE(ws_->send_text(envelope(R"({"type":"uploadBegin","filename":"x.png","len":3})", "a9")));
  ASSERT_TRUE(ws_->send_binary("123"));
  r = ws_->read_type("error");
  ASSERT_TRUE(r);
  EXPECT_EQ(msg_field(*r, "message"), "no clone known for this agent");
  // Hydrate of an agent that never ran, with attributedOnly: an empty window.
  auto h = ask(R"({"type":"hydrate","cwd":"/nowhere","attributedOnly":true})", "a9", "hydrated");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->at("msg").at("records").as_array().empty()) << text_of(*h);
}

}  // namespace
}  // namespace quorrin::test_support
