// The Claude adapter's launch: the flags and environment it adds, its
// resume rule, its first request, and the cells it builds from the record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json/write.h"
#include "engine/child/child_test_support.h"
#include "engine/harness/claude/adapter.h"
#include "engine/harness/claude/auto_continue.h"

namespace quorrin::claude {
namespace {

using namespace child::testing;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

TEST(ClaudeLaunch, ReplayFlag) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  } cases[] = {
      {{"claude", "--input-format", "stream-json", "-p"}, {"claude", "--input-format", "stream-json", "-p", "--replay-user-messages"}},
      {{"claude", "--replay-user-messages", "--input-format", "stream-json"}, {"claude", "--replay-user-messages", "--input-format", "stream-json"}},
      {{"claude", "-p", "--input-format"}, {"claude", "-p", "--input-format"}},
      {{"claude", "--input-format", "-x", "stream-json"}, {"claude", "--input-format", "-x", "stream-json"}},
      {{"--input-format", "stream-json"}, {"--input-format", "stream-json", "--replay-user-messages"}},
      {{"claude"}, {"claude"}},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_argv_with_replay(c.in), c.want) << c.in.size();
}

TEST(ClaudeLaunch, ConfigDirAndResumeArguments) {
  EXPECT_EQ(claude_config_dir_of({{"CLAUDE_CONFIG_DIR", "/c"}, {"HOME", "/h"}}), stdfs::path("/c"));
  EXPECT_EQ(claude_config_dir_of({{"CLAUDE_CONFIG_DIR", ""}, {"HOME", "/h"}}), stdfs::path("/h/.claude"));

  std::vector<std::string> args{"--print"};
  EXPECT_FALSE(resume_args_ensure(args, std::nullopt));
  EXPECT_EQ(args.size(), 1u);
  EXPECT_TRUE(resume_args_ensure(args, std::string("s1")));
  EXPECT_EQ(args, (std::vector<std::string>{"--print", "--resume", "s1"}));
  EXPECT_TRUE(resume_args_ensure(args, std::string("s2")));  // asked already: the new id is dropped
  EXPECT_EQ(args.size(), 3u);

  // The request's session wins over the one the agent had.
  ClaudeHarness h(nullptr, {});
  child::LaunchPlan plan{{"claude"}, {}, "/", std::string("old"), std::string("asked")};
  h.launch(plan);
  EXPECT_TRUE(plan.resumed);
  EXPECT_EQ(plan.argv, (std::vector<std::string>{"claude", "--resume", "asked"}));
  child::LaunchPlan fresh{{"claude"}, {}, "/", std::nullopt, std::nullopt};
  h.launch(fresh);
  EXPECT_FALSE(fresh.resumed);
  EXPECT_FALSE(fresh.bypass_permissions);
}

// The adapter's events for the agent, as text.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  Publish publish() {
    return [this](protocol::ServerMsg m) {
      auto* e = std::get_if<protocol::server::Event>(&m);
      if (!e) return;
      std::lock_guard lk(mu);
      texts.push_back(json::to_text(*e->payload));
      cv.notify_all();
    };
  }
  std::vector<std::string> wait(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kWait, [&] { return texts.size() >= n; });
    return texts;
  }
};

TEST(ClaudeLaunch, EnvironmentArgumentsAndFirstRequest) {
  IoThreads io;
  EventLog ev;
  LogCapture logs;
  ::unsetenv("CLAUDE_CODE_ARTIFACT");
  auto spawn = fake_spawn("env",
                          "start\n"
                          "  emit {\"argv\":${@argv},\"artifact\":${@env:CLAUDE_CODE_ARTIFACT}}\n"
                          "on json type=control_request request.subtype=initialize\n"
                          "  emit {\"init\":${request_id}}\n",
                          {"--input-format", "stream-json", "--dangerously-skip-permissions"});
  spawn.env = {{"MINE", "mine"}};
  Events out;
  child::ChildHooks hooks{.events = ev.sender()};
  hooks.harness = std::make_shared<ClaudeHarness>(&io.io, out.publish());
  auto child = child::child_spawn(io.io, spawn, std::move(hooks));
  ASSERT_TRUE(child) << child.error().text();
  const child::AgentChild& c = **child;
  auto recs = out.wait(2);
  ASSERT_EQ(recs.size(), 2u);
  const auto o = boost::json::parse(recs[0]).as_object();
  EXPECT_EQ(o.at("artifact"), "1");
  EXPECT_EQ(o.at("argv").as_array().back(), "--replay-user-messages");
  EXPECT_EQ(recs[1], "{\"init\":\"vuvudazid-init-" + std::to_string(c.pid) + "\"}");

  EXPECT_TRUE(c.bypass_launch);
  EXPECT_EQ(c.env.at("CLAUDE_CODE_ARTIFACT"), "1");
  ASSERT_NE(claude_of(c), nullptr);
  EXPECT_EQ(claude_of(c)->rc_request_id, "vuvudazid-rc-" + std::to_string(c.pid));
  auto spawned = logs.matching("tillerd.child_spawn");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_THAT(spawned[0], HasSubstr("INFO tillerd.child_spawn agent=env pid=" + std::to_string(c.pid) +
                                    " argv_len=7 env_overrides=2 cli_version=unknown"));
  child::child_stdin_close_request(*c.stdin_queue);
  ASSERT_TRUE(ev.wait_exit());
}

TEST(ClaudeLaunch, ArtifactMarkerKeptAsGiven) {
  IoThreads io;
  EventLog ev;
  auto spawn = fake_spawn("art", "start\n  emit {\"artifact\":${@env:CLAUDE_CODE_ARTIFACT}}\n  exit 0\n",
                          {"--input-format", "stream-json"});
  spawn.env = {{"CLAUDE_CODE_ARTIFACT", ""}};
  Events out;
  child::ChildHooks hooks{.events = ev.sender()};
  hooks.harness = std::make_shared<ClaudeHarness>(&io.io, out.publish());
  auto child = child::child_spawn(io.io, spawn, std::move(hooks));
  ASSERT_TRUE(child);
  ASSERT_TRUE(ev.wait_exit());
  auto recs = out.wait(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], R"({"artifact":""})");
  EXPECT_EQ((*child)->env.size(), 1u);
}

TEST(ClaudeSend, SendStartsTheTurnOnce) {
  child::StdinQueue q(2, 1000);
  child::Cell<RemoteControl> rc;
  child::Cell<std::optional<uint64_t>> clock;
  ASSERT_TRUE(claude_stdin_send(rc, clock, q, "one"));
  auto started = clock.get();
  ASSERT_TRUE(started);
  EXPECT_TRUE(rc.get().turn_live);
  clock.set(uint64_t{5});
  ASSERT_TRUE(claude_stdin_send(rc, clock, q, "two"));
  EXPECT_EQ(clock.get(), uint64_t{5}) << "a running turn keeps its start";
  auto refused = claude_stdin_send(rc, clock, q, "three");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, child::ChildErrorKind::busy);
  EXPECT_EQ(refused.error().code(), "childBusy");
}

// The activity rules: a recent self-start counts as a turn for 30 s, the
// workflow rule comes before the tasks, plain background shells are not
// counted as tasks, and the status document's counts.
TEST(ClaudeActivity, BusyRulesAndCounts) {
  ClaudeHarness h(nullptr, {});
  child::AgentChild c;
  const uint64_t now = 1'000'000'000;
  EXPECT_EQ(h.busy_reason(c, now), std::nullopt);
  h.self_start->set(SelfStart{true, now - 29999});
  EXPECT_EQ(h.busy_reason(c, now), "turn");
  h.self_start->set(SelfStart{true, now - 30000});
  EXPECT_EQ(h.busy_reason(c, now), std::nullopt);
  h.self_start->set(SelfStart{true, now + 5});  // a clock behind the mark: no time passed
  EXPECT_EQ(h.busy_reason(c, now), "turn");
  h.self_start->set(SelfStart{});

  h.open_tasks->set({"a", "b"});
  h.workflow->set(Workflow{"w", boost::json::object{}, std::nullopt, now});
  EXPECT_EQ(h.busy_reason(c, now), "workflow");  // the workflow rule comes first
  EXPECT_TRUE(h.status(c).workflow);
  h.workflow->set(std::nullopt);
  EXPECT_EQ(h.busy_reason(c, now), "task");
  h.bg_shells->set(BgShells{{"a"}, {}});
  EXPECT_EQ(claude_open_task_count(h), 1u);
  EXPECT_EQ(h.status(c).background_shells, 1u);
  h.bg_shells->set(BgShells{{"a"}, {"a"}});
  EXPECT_EQ(h.status(c).open_tasks, 2u);
  EXPECT_FALSE(h.pending_work(c));
  EXPECT_FALSE(h.status(c).auto_continue_armed);
}

TEST(ClaudeFanout, PromptsAndEchoes) {
  namespace bj = boost::json;
  ClaudeHarness h(nullptr, {});
  bj::value prompt = bj::parse(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool"}})");
  bj::value approval = bj::parse(R"({"method":"approval/request","id":4})");
  bj::value answered = bj::parse(R"({"method":"approval/request","id":null})");
  bj::value ordinary = bj::parse(R"({"type":"assistant"})");
  EXPECT_TRUE(h.must_deliver(prompt));
  EXPECT_TRUE(h.must_deliver(approval));
  EXPECT_FALSE(h.must_deliver(answered));
  EXPECT_FALSE(h.must_deliver(ordinary));

  child::AgentChild c;
  h.uuid_map->set({{"u-1", "run-a"}});
  bj::value echo = bj::parse(R"({"type":"user","isReplay":true,"uuid":"u-1"})");
  EXPECT_FALSE(h.own_echo(c, "run-b", echo));  // another window sees it
  EXPECT_TRUE(h.own_echo(c, "run-a", echo));   // the sender does not, once
  EXPECT_FALSE(h.own_echo(c, "run-a", echo));
}

}  // namespace
}  // namespace quorrin::claude
