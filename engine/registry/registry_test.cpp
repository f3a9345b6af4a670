// The registry, the hub, the activity queries and the release task, with
// real children: the fake harness plays the agents' CLI.
#include "engine/registry/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <future>

#include "base/json/tape.h"
#include "engine/child/child_test_support.h"
#include "engine/registry/activity.h"
#include "engine/runtime/runtime.h"
#include "engine/registry/hub.h"
#include "engine/runtime/wake_batch.h"
#include "engine/registry/paths.h"
#include "engine/registry/release.h"
#include "engine/registry/replay.h"

namespace quorrin::registry {

namespace asio = boost::asio;
using boost::system::error_code;
using runtime::Clock;
using runtime::run_blocking;
using runtime::use_tuple;
using runtime::Wakeup;
namespace {

using namespace child::testing;
namespace srv = protocol::server;

// An adapter whose busy reason and pending work the test sets.
struct Activity : child::Harness {
  std::shared_ptr<child::Cell<std::optional<std::string_view>>> reason =
      std::make_shared<child::Cell<std::optional<std::string_view>>>();
  std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string_view> busy_reason(const child::AgentChild&, uint64_t) const override {
    return reason->get();
  }
  bool pending_work(const child::AgentChild&) const override { return pending->load(); }
};

struct Agents : ::testing::Test {
  IoThreads io;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<Registry> reg = std::make_shared<Registry>(io.io, pool);
  LogCapture logs;
  TempDir dir;
  std::vector<AgentRef> started;

  ~Agents() override {
    for (auto& a : started) {
      child::child_signal(*a->child, SIGKILL);
      a->child->exit_watch.wait_blocking(kWait);
    }
    pool.join();
  }

  // A child of the fake harness with short release steps, and an adapter
  // whose busy reason and pending work the test sets.
  AgentRef spawn(const std::string& agent, std::string script, std::shared_ptr<const child::SignalHook> hook = {}) {
    child::ChildSpawn s = fake_spawn(agent, std::move(script));
    s.cwd = dir.path().string();
    s.options.release_stdin_grace = 200ms;
    s.options.release_sigint_grace = 200ms;
    s.options.release_sigkill_grace = 200ms;
    s.options.drain_timeout = 500ms;
    s.options.signal_hook = std::move(hook);
    auto hub = std::make_shared<AgentHub>(agent);
    child::ChildHooks hooks;
    hooks.events = hub_event_sender(hub);
    hooks.harness = std::make_shared<Activity>();
    auto c = child::child_spawn(io.io, std::move(s), std::move(hooks));
    if (!c) throw std::runtime_error(c.error().text());
    auto a = std::make_shared<AgentEntry>(AgentEntry{std::move(*c), std::move(hub)});
    started.push_back(a);
    return a;
  }
  // Spawned and committed.
  AgentRef registered(const std::string& agent, std::string script = "eof\n  exit 0\n") {
    auto g = reg->spawn_gate(agent, dir.path().string());
    auto* go = std::get_if<gate::Proceed>(&g);
    if (!go) throw std::runtime_error("no reservation");
    AgentRef a = spawn(agent, std::move(script));
    EXPECT_TRUE(reg->commit(std::move(go->reservation), a));
    return a;
  }
  bool wait_release(const ReleaseWatch& w) {
    std::promise<bool> p;
    auto f = p.get_future();
    auto task = [](ReleaseWatch w, std::promise<bool>* p) -> asio::awaitable<void> {
      p->set_value(co_await release_wait(std::move(w), Clock::now() + std::chrono::seconds(10)));
    };
    asio::co_spawn(io.io, task(w, &p), asio::detached);
    return f.get();
  }
};

TEST(Hub, BroadcastLagAndClose) {
  auto hub = std::make_shared<AgentHub>("a-1");
  hub->publish(srv::Pong{});  // nobody listens: gone
  int woken = 0;
  auto slow = hub->subscribe([&] { ++woken; });
  auto fast = hub->subscribe([] {});
  std::vector<HubItemPtr> got;
  EXPECT_EQ(slow->recv(got, 10).kind, HubRecv::Kind::empty);
  EXPECT_EQ(fast->recv(got, 10).kind, HubRecv::Kind::empty);
  for (uint64_t i = 0; i < 2100; ++i) hub->publish(srv::StoreChanged{i});
  EXPECT_EQ(woken, 1);  // one wake per wait

  // The slow one lost the oldest 52 and goes on with the oldest kept.
  HubRecv r = slow->recv(got, 10);
  EXPECT_EQ(r.kind, HubRecv::Kind::lagged);
  EXPECT_EQ(r.skipped, 52u);
  ASSERT_EQ(slow->recv(got, 10).kind, HubRecv::Kind::items);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(std::get<srv::StoreChanged>(got[0]->msg).revision, 52u);
  EXPECT_EQ(got[0]->frame, R"({"v":2,"agentId":"a-1","msg":{"type":"storeChanged","revision":52}})");

  // Each receiver has its own position; after the close, what is held is
  // still read, then the close is seen.
  got.clear();
  fast.reset();
  auto late = hub->subscribe([] {});
  hub->publish(srv::StoreChanged{9000});
  hub->close();
  hub->publish(srv::StoreChanged{9001});
  ASSERT_EQ(late->recv(got, 10).kind, HubRecv::Kind::items);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<srv::StoreChanged>(got[0]->msg).revision, 9000u);
  EXPECT_EQ(late->recv(got, 10).kind, HubRecv::Kind::closed);
  EXPECT_EQ(hub->receivers(), 2u);
}

// A child's record goes out written from its value, compact, in its
// members' order, whatever its line looked like (a key named twice keeps
// its last value); subscribers see the same messages as the frame.
TEST(Hub, ChildRecordsGoOutWrittenFromTheirValue) {
  IoThreads io;
  auto hub = std::make_shared<AgentHub>("a-1");
  auto sub = hub->subscribe([] {});
  auto spawn = fake_spawn("a-1",
                          "start\n"
                          "  raw  {\"b\":1, \"a\":[1.10,-0,1E2],\"s\":\"\\\\u00e9\\xc3\\xa9\"}\\t\\r\\n\n"
                          "  raw {\"k\":1,\"k\":2}\\n\n"
                          "  raw {\"bad\":\"\\xff\"}\\n\n"
                          "  raw [1]\\n\n"
                          "  exit 0\n");
  child::ChildHooks hooks;
  hooks.events = hub_event_sender(hub);
  auto c = child::child_spawn(io.io, std::move(spawn), std::move(hooks));
  ASSERT_TRUE(c) << c.error().text();
  std::vector<HubItemPtr> got;
  ASSERT_TRUE(eventually([&] {
    HubRecv r = sub->recv(got, 100);
    return r.kind == HubRecv::Kind::closed;
  }));
  ASSERT_EQ(got.size(), 5u);
  const std::string prefix = R"({"v":2,"agentId":"a-1","msg":{"type":"event","payload":)";
  EXPECT_EQ(got[0]->frame, prefix + "{\"b\":1,\"a\":[1.1,-0.0,100.0],\"s\":\"\xc3\xa9\xc3\xa9\"}}}");
  EXPECT_EQ(json::to_text(*std::get<srv::Event>(got[0]->msg).payload), "{\"b\":1,\"a\":[1.1,-0.0,100.0],\"s\":\"\xc3\xa9\xc3\xa9\"}");
  EXPECT_FALSE(std::get<srv::Event>(got[0]->msg).payload.text()) << "let go once the frame was written";
  EXPECT_EQ(got[1]->frame, prefix + R"({"k":2}}})");
  // An invalid byte was replaced as the line was read.
  EXPECT_EQ(got[2]->frame, prefix + "{\"bad\":\"\xef\xbf\xbd\"}}}");
  EXPECT_EQ(got[3]->frame, R"({"v":2,"agentId":"a-1","msg":{"type":"unparsedLine","len":3}})");
  EXPECT_TRUE(std::holds_alternative<srv::ProcExit>(got[4]->msg));
  for (const auto& item : got) {
    protocol::ServerMsg plain = item->msg;
    if (auto* e = std::get_if<srv::Event>(&plain)) e->payload = protocol::make_payload(boost::json::value(*e->payload));
    auto v = json::parse_value(item->frame);
    auto w = json::parse_value(protocol::protocol_encode_envelope("a-1", plain));
    ASSERT_TRUE(v) << item->frame;
    ASSERT_TRUE(w);
    EXPECT_EQ(*v, *w) << item->frame;
  }
  c.value()->exit_watch.wait_blocking(kWait);
}

// The ring is room for the slowest receiver's backlog: nothing is held for
// an agent nobody follows or everybody has caught up with, and what a
// receiver still needs is kept however the ring grew in between.
TEST(Hub, RingGrowsWithTheBacklogAndShrinksWhenRead) {
  auto hub = std::make_shared<AgentHub>("a-1");
  EXPECT_EQ(hub->ring_capacity(), 0u);
  auto a = hub->subscribe([] {});
  auto b = hub->subscribe([] {});
  EXPECT_EQ(hub->ring_capacity(), 0u) << "allocated before anything is published";
  for (uint64_t i = 0; i < 1000; ++i) hub->publish(srv::StoreChanged{i});
  EXPECT_EQ(hub->ring_capacity(), 1024u);

  std::vector<HubItemPtr> got;
  ASSERT_EQ(a->recv(got, 2000).kind, HubRecv::Kind::items);
  ASSERT_EQ(got.size(), 1000u);
  std::weak_ptr<const HubItem> first = got.front();
  got.clear();
  EXPECT_FALSE(first.expired()) << "b has not read it yet";
  // b reads in steps while more comes: order and numbering hold across the
  // release of what both have read.
  for (uint64_t i = 1000; i < 1100; ++i) hub->publish(srv::StoreChanged{i});
  uint64_t want = 0;
  for (;;) {
    got.clear();
    HubRecv r = b->recv(got, 7);
    if (r.kind != HubRecv::Kind::items) {
      EXPECT_EQ(r.kind, HubRecv::Kind::empty);
      break;
    }
    for (const auto& it : got) EXPECT_EQ(std::get<srv::StoreChanged>(it->msg).revision, want++);
  }
  EXPECT_EQ(want, 1100u);
  EXPECT_TRUE(first.expired()) << "read by everyone: let go";
  got.clear();
  ASSERT_EQ(a->recv(got, 200).kind, HubRecv::Kind::items);
  EXPECT_EQ(got.size(), 100u);
  got.clear();
  EXPECT_EQ(hub->ring_capacity(), 16u) << "nobody behind: back to its first size";

  // The last receiver going frees the ring.
  a.reset();
  b.reset();
  EXPECT_EQ(hub->ring_capacity(), 0u);
}

// While a batch is open, a publication's wake-up waits for its end, and a
// receiver is woken once for everything published in it.
TEST(Hub, WakeUpsWaitForTheEndOfABatch) {
  auto hub = std::make_shared<AgentHub>("a-1");
  int woken = 0;
  auto r = hub->subscribe([&] { ++woken; });
  std::vector<HubItemPtr> got;
  EXPECT_EQ(r->recv(got, 10).kind, HubRecv::Kind::empty);
  {
    runtime::WakeBatch batch;
    for (uint64_t i = 0; i < 5; ++i) hub->publish(srv::StoreChanged{i});
    EXPECT_EQ(woken, 0);
  }
  EXPECT_EQ(woken, 1);
  ASSERT_EQ(r->recv(got, 10).kind, HubRecv::Kind::items);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(r->recv(got, 10).kind, HubRecv::Kind::empty);
  hub->publish(srv::StoreChanged{5});  // no batch open: at once
  EXPECT_EQ(woken, 2);
}

TEST_F(Agents, RemovalHoldsAndDepartedMemory) {
  AgentRef old = registered("a");
  old->child->session_id->set(std::string("sess-1"));
  EXPECT_TRUE(std::holds_alternative<gate::Reuse>(reg->spawn_gate("a", std::nullopt)));
  EXPECT_TRUE(reg->remove_agent(old, false));
  EXPECT_EQ(reg->session_id("a"), "sess-1");  // remembered after it left
  EXPECT_EQ(reg->departed_kind("a"), std::nullopt);  // a Claude child leaves no kind behind

  // A newer child under the same id: the old handle cannot remove it.
  AgentRef newer = registered("a");
  EXPECT_FALSE(reg->remove_agent(old, true));
  EXPECT_EQ(logs.matching("WARN tillerd.child_retire_skipped agent=a reason=replaced").size(), 1u);
  EXPECT_EQ(reg->get_agent("a"), newer);

  // Held twice: listed once; another handle of the same agent is listed too.
  reg->hold_releasing(old);
  reg->hold_releasing(newer);
  EXPECT_EQ(reg->releasing_snapshot().size(), 2u);
  EXPECT_EQ(reg->take_unconfirmed("a"), old);
  EXPECT_EQ(reg->take_unconfirmed("a"), newer);
  EXPECT_EQ(reg->take_unconfirmed("a"), nullptr);

  // A child that has gone is cleaned out by the first live lookup, quietly.
  child::child_signal(*newer->child, SIGKILL);
  ASSERT_TRUE(newer->child->exit_watch.wait_blocking(kWait));
  ASSERT_TRUE(eventually([&] { return !newer->alive(); }));
  size_t lines = logs.lines().size();
  EXPECT_EQ(reg->get_live_agent("a"), nullptr);
  EXPECT_EQ(reg->get_agent("a"), nullptr);
  EXPECT_EQ(reg->get_live_agent("a"), nullptr);
  EXPECT_EQ(logs.lines().size(), lines);
}

TEST_F(Agents, SpawnGateWaitsAndCapacityCounts) {
  auto first = reg->spawn_gate("s", std::nullopt);
  auto* res = std::get_if<gate::Proceed>(&first);
  ASSERT_TRUE(res);
  // A second spawn of the agent waits; a release of it too, and a
  // release-if-idle finds nothing yet.
  auto second = reg->spawn_gate("s", std::nullopt);
  auto* wait = std::get_if<gate::WaitForSpawn>(&second);
  ASSERT_TRUE(wait);
  EXPECT_TRUE(std::holds_alternative<begin::WaitForSpawn>(reg->begin_release("s")));
  EXPECT_TRUE(std::holds_alternative<begin::NothingToRelease>(reg->begin_release_if_idle("s")));
  std::shared_ptr<runtime::OnceFlag> changed = wait->changed;

  // In order: the last admission counts the reservation as a process.
  struct Case {
    std::optional<uint64_t> machine;
    std::optional<uint32_t> mem;
    uint64_t max;
    uint8_t floor;
    std::string outcome;
  } cases[] = {
      {30, 50, 24, 12, "capacity 30"},  // other engines' processes count
      {std::nullopt, 11, 24, 12, "pressure"},
      {std::nullopt, 11, 24, 0, "admitted"},  // floor 0: no memory test
      {std::nullopt, std::nullopt, 1, 12, "capacity 1"},  // this reservation, counted now
      {0, std::nullopt, 2, 12, "admitted"},
  };
  for (const auto& c : cases) {
    Capacity cap = reg->capacity_check(res->reservation, c.machine, c.mem, c.max, c.floor);
    std::string got = "admitted";
    if (auto* r = std::get_if<capacity::Refused>(&cap)) {
      got = r->reason;
      if (r->reason == "capacity") got += " " + std::to_string(r->measured);
    }
    EXPECT_EQ(got, c.outcome);
  }
  EXPECT_FALSE(changed->raised());
  first = gate::Retiring{};  // the reservation goes: its waiters wake
  EXPECT_TRUE(changed->raised());
  EXPECT_TRUE(reg->spawns_empty());

  reg->retiring.store(true);
  EXPECT_TRUE(std::holds_alternative<gate::Retiring>(reg->spawn_gate("z", std::nullopt)));
}

TEST_F(Agents, ActivityRules) {
  AgentRef a = registered("act");
  const child::AgentChild& c = *a->child;
  auto& h = dynamic_cast<Activity&>(*c.harness);
  const uint64_t now = 1'000'000'000;
  EXPECT_EQ(agent_busy_reason(c, now), std::nullopt);
  EXPECT_FALSE(agent_busy_for_retire(c));
  h.reason->set("workflow");
  EXPECT_EQ(agent_busy_reason(c, now), "workflow") << "the adapter's reason";
  h.reason->set(std::nullopt);
  h.pending->store(true);
  EXPECT_TRUE(agent_busy_for_retire(c)) << "work the adapter will start keeps a retire waiting";
  EXPECT_FALSE(agent_busy(c));
  h.pending->store(false);
  h.reason->set("task");
  c.turn_clock->set(now);
  EXPECT_EQ(agent_busy_reason(c, now), "turn") << "a running turn comes first";
  EXPECT_EQ(reg->busy_count(), 1u);
  auto busy = reg->begin_release_if_idle("act");
  ASSERT_TRUE(std::holds_alternative<begin::Busy>(busy));
  EXPECT_EQ(std::get<begin::Busy>(busy).reason, "turn");
  EXPECT_EQ(reg->live_count(), 1u);

  // The replay of a running turn, with its session first.
  c.session_id->set(std::string("s-7"));
  MsgList replay = replay_build(c, "conn:1");
  ASSERT_GE(replay.size(), 2u);
  EXPECT_EQ(std::get<srv::Session>(replay.front()).session_id, "s-7");
  EXPECT_EQ(std::get<srv::TurnStarted>(replay_turn_state(c)).at_ms, now);
}

TEST_F(Agents, ReleaseConfirmsAndJoins) {
  AgentRef a = registered("r");
  auto b = reg->begin_release("r");
  auto* start = std::get_if<begin::Start>(&b);
  ASSERT_TRUE(start);
  EXPECT_TRUE(a->releasing());
  ReleaseWatch watch = start->guard.watch();
  // A second release joins the one in flight.
  auto j = reg->begin_release("r");
  auto* join = std::get_if<begin::Join>(&j);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->pid, a->pid());
  EXPECT_EQ(join->watch, watch);
  auto children = reg->children_by_path(dir.path().string());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].state, "retiring");
  release_task_start(std::move(start->guard));
  EXPECT_TRUE(wait_release(watch));
  EXPECT_TRUE(a->exited());
  EXPECT_EQ(reg->release_tasks(), 0u);
  EXPECT_EQ(reg->unconfirmed_count(), 0u);
  EXPECT_TRUE(std::holds_alternative<begin::NothingToRelease>(reg->begin_release("r")));
  EXPECT_TRUE(logs.has("INFO tillerd.child_release agent=r pid=" + std::to_string(a->pid()) + " step=stdin"));
  EXPECT_FALSE(logs.has("step=sigint"));
}

TEST_F(Agents, AnUnconfirmedChildStaysHeldUntilAReleaseConfirmsIt) {
  // A child that ignores its closed stdin and SIGINT, and a hook that
  // keeps SIGKILL from it while `block` is up.
  auto block = std::make_shared<std::atomic<bool>>(true);
  auto hook = std::make_shared<const child::SignalHook>(
      [block](uint32_t, int32_t sig) { return !(sig == SIGKILL && block->load()); });
  auto g = reg->spawn_gate("u", dir.path().string());
  AgentRef a = spawn("u", "ignore INT\neof\n  sleep 60000\n", hook);
  ASSERT_TRUE(reg->commit(std::move(std::get<gate::Proceed>(g).reservation), a));

  auto b = reg->begin_release("u");
  ReleaseWatch watch = std::get<begin::Start>(b).guard.watch();
  release_task_start(std::move(std::get<begin::Start>(b).guard));
  EXPECT_FALSE(wait_release(watch));
  EXPECT_EQ(watch->outcome.load(), ReleaseOutcome::unconfirmed);
  EXPECT_TRUE(logs.has("WARN tillerd.child_release agent=u pid=" + std::to_string(a->pid()) + " step=sigkill"));
  EXPECT_TRUE(logs.has("WARN tillerd.child_release_unconfirmed agent=u"));
  ASSERT_EQ(reg->releasing_snapshot().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<gate::Unconfirmed>(reg->spawn_gate("u", std::nullopt)));
  auto listed = reg->children_by_path(dir.path().string());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, "retiring");

  // A retry stops at once when a retire-now has begun.
  reg->retire_now.store(true);
  std::promise<void> done;
  auto retry = [](std::shared_ptr<Registry> r, std::promise<void>* d) -> asio::awaitable<void> {
    co_await release_retry_unconfirmed(r, RetryMode::every_listed);
    d->set_value();
  };
  asio::co_spawn(io.io, retry(reg, &done), asio::detached);
  done.get_future().get();
  EXPECT_TRUE(logs.has("INFO tillerd.child_release_retry_stopped reason=retireNow left=1"));
  reg->retire_now.store(false);

  // The next release of the agent starts from the list, and confirms.
  block->store(false);
  auto again = reg->begin_release("u");
  auto* start = std::get_if<begin::Start>(&again);
  ASSERT_TRUE(start);
  ReleaseWatch w2 = start->guard.watch();
  release_task_start(std::move(start->guard));
  EXPECT_TRUE(wait_release(w2));
  EXPECT_EQ(reg->unconfirmed_count(), 0u);
  EXPECT_TRUE(reg->all_held_agents().empty());
}

TEST_F(Agents, RetiringCommitReleasesTheNewChild) {
  auto g = reg->spawn_gate("late", std::nullopt);
  AgentRef a = spawn("late", "eof\n  exit 0\n");
  reg->retiring.store(true);
  EXPECT_FALSE(reg->commit(std::move(std::get<gate::Proceed>(g).reservation), a));
  EXPECT_EQ(reg->get_agent("late"), nullptr);
  ASSERT_TRUE(a->child->exit_watch.wait_blocking(kWait));
  EXPECT_TRUE(eventually([&] { return reg->release_tasks() == 0; }));
  EXPECT_TRUE(reg->spawns_empty());
}

TEST(Paths, UnderComponentsLinksAndMissingTails) {
  TempDir t;
  std::filesystem::create_directories(t / "base" / "clone");
  std::filesystem::create_directory_symlink(t / "base", t / "link");
  const std::string base = (t / "base").string();
  EXPECT_TRUE(path_is_under(base, base));
  EXPECT_TRUE(path_is_under(base + "/clone", base + "/"));
  EXPECT_FALSE(path_is_under(base + "-other", base));
  EXPECT_TRUE(path_is_under((t / "link" / "clone").string(), base));  // reached through the link
  EXPECT_TRUE(path_is_under(base + "/clone", (t / "link").string()));
  // A folder that does not exist: the existing part is resolved, the rest kept.
  EXPECT_EQ(path_resolve_existing((t / "link" / "gone" / "deeper").string()),
            std::filesystem::canonical(t.path()).string() + "/base/gone/deeper");
  EXPECT_TRUE(path_is_under((t / "link" / "gone").string(), base));
  EXPECT_EQ(path_resolve_existing((t / "nope" / "..").string()), std::nullopt);
  EXPECT_FALSE(path_is_under("relative/a", "/elsewhere"));
}

TEST(ProcTree, MergeKeepsEachProcessOnceInPidOrder) {
  using fleet::ProcRow;
  std::vector<ProcRow> list{{30, 1, 30, "t1"}, {10, 1, 10, "t1"}};
  fleet::proc_rows_merge(list, {{10, 1, 10, "t1"}, {10, 1, 10, "t2"}, {20, 10, 10, "t1"}});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].pid, 10u);
  EXPECT_EQ(list[0].lstart, "t1");
  EXPECT_EQ(list[1].lstart, "t2");  // a recycled pid is another process, kept after
  EXPECT_EQ(list[2].pid, 20u);
  EXPECT_EQ(list[3].pid, 30u);
  // Nothing left running: nothing is signalled.
  EXPECT_EQ(proctree_sweep({{999999, 1, 999999, "never"}}, 10ms).kind, SweepOutcome::Kind::nothing);
}

}  // namespace
}  // namespace quorrin::registry
