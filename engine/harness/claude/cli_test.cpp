// The Claude adapter on the real Claude Code CLI, run offline against the
// fake model server, through the child layer alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/child/child_test_support.h"
#include "engine/harness/claude/adapter.h"
#include "engine/harness/claude/requests.h"
#include "tests/fakes/fake_model.h"

namespace quorrin::claude {
namespace {

using namespace child::testing;
namespace bj = boost::json;

// One CLI process serves three messages in a row, so session state and event counts carry over
// from turn to turn.
TEST(ClaudeCli, TwoTurnsAndAToolPromptThroughTheChildLayer) {
  if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed (scripts/setup.sh)";
  // The message "hello" matches none of the rules and gets the default reply. "make a file" gets a
  // tool call, and the request that carries the tool's result back gets "the tool is done".
  test_support::FakeModelServer model(R"({"rules":[
    {"when":{"lastUserText":"make a file","tools":true},"times":1,
     "reply":{"toolUse":{"name":"Bash","input":{"command":"touch made-by-tool.txt","description":"make a file"}}}},
    {"when":{"toolResult":true},"reply":{"text":"the tool is done"}},
    {"when":{"lastUserText":"second"},"reply":{"text":"second answer"}}],
    "default":{"text":"first answer"}})");
  ASSERT_TRUE(model.ok());
  IoThreads io;
  EventLog log;
  TempDir home, proj;
  // Guards msgs, which the harness callback appends to while the test body polls it through
  // events().
  std::mutex mu;
  std::vector<protocol::ServerMsg> msgs;
  // Copies the event payloads out as text under the lock, so callers can search them without
  // holding it. Other kinds of message are left out.
  auto events = [&] {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& m : msgs)
      if (auto* e = std::get_if<protocol::server::Event>(&m)) out.push_back(json::to_text(*e->payload));
    return out;
  };
  // A turn ends with a result event, so this is the number of turns finished since the spawn. It
  // is never reset: the waits below look for 1, 2 and then 3.
  auto count_results = [&] {
    size_t n = 0;
    for (const auto& e : events()) n += e.find("\"type\":\"result\"") != std::string::npos;
    return n;
  };

  child::ChildSpawn s;
  s.agent_id = "cli-agent";
  // With stdio as the permission prompt tool, the CLI sends its permission requests over the same
  // stream as its events and reads the answers from its input. The third turn depends on this.
  s.argv = {test_support::claude_cli_path(), "--input-format", "stream-json", "--output-format", "stream-json",
            "--verbose", "--permission-prompt-tool", "stdio"};
  // The tool's command names a relative path, so its file lands here, where the test looks for it.
  s.cwd = proj.path().string();
  for (auto& [k, v] : test_support::claude_cli_env(home.path(), model)) s.env[k] = v;
  child::ChildHooks hooks;
  hooks.events = log.sender();
  hooks.harness = std::make_shared<ClaudeHarness>(&io.io, [&](protocol::ServerMsg m) {
    std::lock_guard lk(mu);
    msgs.push_back(std::move(m));
  });
  auto spawned = child::child_spawn(io.io, std::move(s), std::move(hooks));
  ASSERT_TRUE(spawned) << spawned.error().text();
  auto c = *spawned;

  // The initialize answer gives the model list and never reaches the hub.
  ASSERT_TRUE(eventually([&] { return !c->models->get().empty(); }));
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(claude_user_message_route(*c, bj::string("hello"), "run-1", std::string("m1")));
  ASSERT_TRUE(eventually([&] { return count_results() == 1; }));
  // Taken after the result has arrived, so the copy holds the turn up to its end.
  auto ev = events();
  auto pos = [&](std::string_view needle) {
    for (size_t i = 0; i < ev.size(); ++i)
      if (ev[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  int init = pos("\"subtype\":\"init\""), replay = pos("\"isReplay\":true"), answer = pos("first answer"),
      result = pos("\"type\":\"result\"");
  // pos gives -1 for text it does not find, which would pass as "before the answer". With init
  // known to be 0 or more, a missing answer or result fails the order checks too.
  ASSERT_GE(init, 0);
  EXPECT_LT(init, answer);
  EXPECT_LT(replay, answer);
  EXPECT_LT(answer, result);
  EXPECT_TRUE(c->session_id->get().has_value());
  EXPECT_FALSE(c->turn_clock->get().has_value());

  ASSERT_TRUE(claude_user_message_route(*c, bj::string("second"), "run-1", std::string("m2")));
  ASSERT_TRUE(eventually([&] { return count_results() == 2; }));
  ev = events();
  // Both texts must be in one event: the answer has to come as an assistant message, not just be
  // repeated in some other event.
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](const std::string& e) {
    return e.find("\"type\":\"assistant\"") != std::string::npos && e.find("second answer") != std::string::npos;
  }));

  // A tool that needs permission: the prompt is held until answered.
  ASSERT_TRUE(claude_user_message_route(*c, bj::string("make a file"), "run-1", std::string("m3")));
  ASSERT_TRUE(eventually([&] { return !c->pending_permissions->get().empty(); }));
  std::string id = c->pending_permissions->get()[0].request_id;
  // The answer is matched to its prompt by request_id. updatedInput hands back the input from the
  // held record, so the command runs unchanged.
  bj::value allow = bj::object{{"type", "control_response"},
                               {"response", bj::object{{"subtype", "success"},
                                                       {"request_id", id},
                                                       {"response", bj::object{{"behavior", "allow"},
                                                                               {"updatedInput", c->pending_permissions->get()[0].record.at("request").at("input")}}}}}};
  ASSERT_TRUE(control_response_deliver(*c, allow));
  // The turn can finish only after the prompt is answered, so the checks for the file and the
  // emptied list need no wait of their own.
  ASSERT_TRUE(eventually([&] { return count_results() == 3; }));
  EXPECT_TRUE(std::filesystem::exists(proj.path() / "made-by-tool.txt"));
  EXPECT_TRUE(c->pending_permissions->get().empty());

  child::child_stdin_close_request(*c->stdin_queue);
  EXPECT_TRUE(log.wait_exit());
}

}  // namespace
}  // namespace quorrin::claude
