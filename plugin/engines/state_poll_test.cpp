// State polling on a clock and hosts the test steers: the listing's rows,
// which hosts are contacted and how often, the degraded-master repair, the
// merge into the document (written only past its step) and the lease sweep,
// and the vornix tick's memory.
#include "plugin/engines/state_poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "plugin/engines/poll_merge.h"
#include "plugin/engines/vornix.h"
#include "plugin/vuvudazid/save.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {
namespace {

namespace vz = quorrin::vuvudazid;
using namespace std::chrono_literals;
using vz::testing::any_line;

PolledSession row(std::string name, std::string state = "", std::optional<int64_t> epoch = std::nullopt,
                  std::optional<std::string> sid = std::nullopt) {
  PolledSession p;
  p.session = std::move(name);
  p.claude_state = std::move(state);
  p.activity = epoch;
  p.claude_session_id = std::move(sid);
  return p;
}

// Runs state_poll_hosts on a clock that moves only when a test adds to now, with hosts that reply
// through answer. The local listing holds one row, so a poll's size is one plus the rows of the
// hosts.
struct Poll : testing::Test {
  vz::testing::TestApp app;
  AppState st;
  vz::testing::LogCapture logs;
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::vector<std::string> contacted;
  // Host threads append to contacted at the same time; tests read it without the lock because a
  // poll joins its threads before it returns.
  std::mutex mu;
  std::function<HostPollOutcome(const std::string&)> answer = [](const std::string& h) {
    return HostPollOutcome{h, 2ms, HostRows{{row("quorrin-p1-" + h + "-agent")}, false}};
  };
  std::vector<PolledSession> local{row("quorrin-p1-local", "busy")};
  int reaps = 0;

  void SetUp() override {
    st.vuvudazid = app.state;
    st.notifier = app.notifier;
    st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                       app.dir.path() / "home");
  }
  // Writes the same document to disk and to memory, so a later difference on disk comes from the
  // code under test. The save comes first because the document is then moved from. A failed ASSERT
  // leaves this helper, not the test.
  void install(vz::Vuvudazid doc) {
    ASSERT_TRUE(vz::vuvudazid_save(app.location(), doc));
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc = std::move(doc);
  }
  static vz::Agent agent(std::string id, std::optional<std::string> host = std::nullopt) {
    vz::Agent a;
    a.id = std::move(id);
    a.host_id = std::move(host);
    return a;
  }
  static vz::Host host(std::string id) {
    vz::Host h;
    h.id = id;
    h.alias = id;
    return h;
  }
  // The hooks read the fixture through this, so a test may change now, local or answer between
  // polls. A host with the alias bad does not resolve.
  PollServices svc() {
    PollServices s;
    s.now = [this] { return now; };
    s.list_local = [this] { return local; };
    s.resolve = [](const vz::Host& h) -> std::expected<transport::HostTarget, std::string> {
      if (h.alias == "bad") return std::unexpected(std::string("no"));
      transport::HostTarget t;
      t.host_id = h.id;
      t.ssh = transport::Ssh{h.alias, "/nonexistent/" + h.alias + ".sock"};
      return t;
    };
    s.poll_host = [this](const std::string& h, const transport::HostTarget&) {
      {
        std::lock_guard lk(mu);
        contacted.push_back(h);
      }
      return answer(h);
    };
    s.master_reap = [this](const transport::HostTarget&) { ++reaps; };
    // Runs the repair at once on the caller's thread, so reaps is up to date when poll returns.
    s.spawn_detached = [](std::function<void()> f) {
      f();
      return true;
    };
    return s;
  }
  std::vector<PolledSession> poll() {
    auto r = state_poll_hosts(st, svc());
    // The message is evaluated only on failure, so error() is not called on a result that holds
    // rows.
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<PolledSession>{};
  }
};

// With no host id on the agents, a poll leaves the backoff and the cache empty. In the second
// document h1 is named by three agents in two projects and contacted once; ghost has no host
// record and hb does not resolve, so neither is contacted.
TEST_F(Poll, OnlyThisMachineWithoutHostsAndOneThreadPerHost) {
  vz::Vuvudazid doc = vz::testing::doc_with("p1");
  doc.projects[0].agents = {agent("a1")};
  install(doc);
  EXPECT_EQ(poll(), local);
  EXPECT_TRUE(contacted.empty());
  EXPECT_TRUE(st.get<EnginesState>().poll_backoff.lock()->empty());
  EXPECT_TRUE(st.get<EnginesState>().poll_cache.lock()->empty());

  doc.projects[0].agents = {agent("a1", "h1"), agent("a2", "h1"), agent("a3", "ghost"), agent("a4", "hb")};
  doc.projects.push_back(doc.projects[0]);
  doc.projects[1].id = "p2";
  doc.projects[1].agents = {agent("b1", "h2"), agent("b2", "h1")};
  doc.hosts = {host("h1"), host("h2"), [] { auto h = host("hb"); h.alias = "bad"; return h; }()};
  install(doc);
  auto rows = poll();
  // Threads append in no fixed order, hence the sort. The rows need none: the outcomes keep the
  // order of the due ids, h1 before h2.
  std::sort(contacted.begin(), contacted.end());
  EXPECT_EQ(contacted, (std::vector<std::string>{"h1", "h2"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].session, "quorrin-p1-local");
  EXPECT_EQ(rows[1].session, "quorrin-p1-h1-agent");
  EXPECT_EQ(rows[2].session, "quorrin-p1-h2-agent");
}

TEST_F(Poll, ADeadHostRestsAndServesItsLastRowsAndAnEmptyOneRestsFromItsFifthPoll) {
  vz::Vuvudazid doc = vz::testing::doc_with("p1");
  doc.projects[0].agents = {agent("a1", "h1")};
  doc.hosts = {host("h1")};
  install(doc);
  EXPECT_EQ(poll().size(), 2u);
  answer = [](const std::string& h) {
    return HostPollOutcome{h, 7ms, std::string("ssh transport failure reaching host (exit 255)")};
  };
  // Rests double from 5 s and stop growing at 30 s. Each round polls when the host is due, looks
  // again 1 ms before the rest ends, then steps that last millisecond so the next round finds the
  // host due.
  for (auto [failures, secs] : {std::pair{1, 5}, {2, 10}, {3, 20}, {4, 30}, {5, 30}}) {
    contacted.clear();
    auto rows = poll();
    EXPECT_EQ(contacted.size(), 1u);
    ASSERT_EQ(rows.size(), 2u);  // the last good rows stand in
    EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN state_poll host_id=h1 poll failed, using last-known cache "
                                      "stale_count=1 failures=" + std::to_string(failures) + " dur_ms=7 backoff_ms=" +
                                      std::to_string(secs * 1000) +
                                      " err=ssh transport failure reaching host (exit 255)"));
    // Resting: not contacted, no line, the cached rows served.
    now += std::chrono::seconds(secs) - 1ms;
    contacted.clear();
    EXPECT_EQ(poll().size(), 2u);
    EXPECT_TRUE(contacted.empty());
    EXPECT_TRUE(logs.take().empty());
    now += 1ms;
  }
  // An empty listing is a success: it replaces the cached row, so just the local one is left, and
  // failures goes back to 0.
  answer = [](const std::string& h) { return HostPollOutcome{h, 1ms, HostRows{}}; };
  ::setenv("QUORRIN_LOG_POLL", "", 1);
  // The clock stands still in this loop, so five contacts show that the first four empty polls
  // start no rest.
  for (int i = 1; i <= 5; ++i) {
    contacted.clear();
    EXPECT_EQ(poll().size(), 1u);
    EXPECT_EQ(contacted.size(), 1u) << i;
    EXPECT_EQ(st.get<EnginesState>().poll_backoff.lock()->at("h1").failures, 0u);
  }
  ::unsetenv("QUORRIN_LOG_POLL");
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO state_poll host_id=h1 sessions=0 dur_ms=1 (one ssh per host per tick)"));
  contacted.clear();
  // The fifth empty poll began a rest: 29 s later the host is still left alone, at 30 s it is
  // contacted.
  now += 29s;
  poll();
  EXPECT_TRUE(contacted.empty());
  now += 1s;
  poll();
  EXPECT_EQ(contacted.size(), 1u);
}

// The true in HostRows marks the master as degraded. Polls fall at 1000, 1010 and 1060 s: the
// second is inside the minute and neither repairs nor logs, the third is at its exact end and does
// both.
TEST_F(Poll, ADegradedMasterIsRepairedAtMostOnceAMinute) {
  vz::Vuvudazid doc = vz::testing::doc_with("p1");
  doc.projects[0].agents = {agent("a1", "h1")};
  doc.hosts = {host("h1")};
  install(doc);
  answer = [](const std::string& h) { return HostPollOutcome{h, 1ms, HostRows{{row("quorrin-p1-a1")}, true}}; };
  poll();
  now += 10s;
  poll();
  EXPECT_EQ(reaps, 1);
  now += 50s;
  poll();
  EXPECT_EQ(reaps, 2);
  auto lines = logs.take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("[vuvudazid] WARN master_degraded host_id=h1 ssh fell back off the "
                                          "ControlMaster (re-authenticating per op); reaping so the next op opens "
                                          "a fresh one") != std::string::npos;
                          }),
            2);
}

// The local listing is read before the document, so its error ends the call first; the second call
// lists well and stops at the poisoned flag.
TEST_F(Poll, ALocalFailureOrAPoisonedDocumentEndsTheCall) {
  auto s = svc();
  s.list_local = [] { return std::expected<std::vector<PolledSession>, std::string>(std::unexpected("invoke tmux list-windows")); };
  EXPECT_EQ(state_poll_hosts(st, s).error(), "invoke tmux list-windows");
  app.state->document.poisoned = true;
  EXPECT_EQ(state_poll_hosts(st, svc()).error(), "vuvudazid mutex poisoned");
}

// a1 starts with activity 1000 and session s0, a2 is given neither, and disk and memory agree.
struct Merge : Poll {
  void SetUp() override {
    Poll::SetUp();
    vz::Vuvudazid doc = vz::testing::doc_with("p1");
    auto a = agent("a1");
    a.last_active_at = 1000;
    a.claude_session_id = "s0";
    doc.projects[0].agents = {a, agent("a2")};
    install(doc);
  }
  std::string disk() { return app.read(app.document()); }
  vz::Agent stored(size_t i) {
    std::lock_guard lk(app.state->document.mutex);
    return app.state->document.doc.projects[0].agents[i];
  }
};

TEST_F(Merge, WritesOnlyARealChangeAndActivityInStepsOfAnHour) {
  auto before = disk();
  ::setenv("QUORRIN_LOG_POLL", "", 1);
  // 4599 is 3599 s past the stored 1000, one short of the hour; s0 is already stored, 100 is
  // older, and the last row matches no agent. Nothing is written, though the log counts all three
  // rows.
  state_poll_merge(st, {row("quorrin-p1-a1", "", 4599, "s0"), row("quorrin-p1-a1", "", 100), row("quorrin-x-y", "", 99999)});
  ::unsetenv("QUORRIN_LOG_POLL");
  EXPECT_EQ(disk(), before);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO state_poll.persist_skipped reason=no-change sessions=3"));
  state_poll_merge(st, {row("quorrin-p1-a1", "", 900)});
  EXPECT_EQ(disk(), before);
  EXPECT_TRUE(logs.take().empty());
  // 4600 is exactly 3600 s past 1000, so the step is reached even though the agent's other row is
  // older.
  state_poll_merge(st, {row("quorrin-p1-a1", "", 100), row("quorrin-p1-a1", "", 4600)});
  EXPECT_NE(disk(), before);
  EXPECT_EQ(stored(0).last_active_at, 4600);
  // A new session id: the old one goes to the history, the agent is named.
  state_poll_merge(st, {row("quorrin-p1-a1", "", std::nullopt, "s1"), row("quorrin-p1-a1", "", std::nullopt, "s2"),
                        row("quorrin-p1-a2", "", 5)});
  // Of two ids in one poll the last is kept, and the history gets the id the document held before,
  // so s1 ends up in neither. a2 had no activity, so 5 is stored without waiting for an hour's
  // step.
  EXPECT_EQ(stored(0).claude_session_id, "s2");
  EXPECT_EQ(stored(0).session_history, (std::vector<std::string>{"s0"}));
  EXPECT_EQ(stored(1).last_active_at, 5);
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO gui.session_stash_polled agent=a1"));
  EXPECT_FALSE(any_line(lines, "agent=a2"));
}

// The poll road keeps the history as every other road does: the newest 50,
// and an id that comes back after another is recorded again.
TEST_F(Merge, TheHistoryKeepsTheNewest50AndAnIdThatComesBack) {
  auto poll = [&](const std::string& sid) { state_poll_merge(st, {row("quorrin-p1-a1", "", std::nullopt, sid)}); };
  // The first poll pushes s0 and the last pushes s54, 55 ids in all; the oldest five, s0 to s4,
  // are dropped.
  for (int i = 1; i <= 55; ++i) poll("s" + std::to_string(i));
  auto h = stored(0).session_history;
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.front(), "s5");
  EXPECT_EQ(h.back(), "s54");
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] INFO gui.session_history agent=a1 kept=50"));
  // Polling s53 pushes s55, then polling s55 pushes s53, although s53 was recorded before.
  poll("s53");
  poll("s55");
  h = stored(0).session_history;
  EXPECT_EQ(std::vector<std::string>(h.end() - 3, h.end()), (std::vector<std::string>{"s54", "s55", "s53"}));
  EXPECT_EQ(stored(0).claude_session_id, "s55");
}

TEST_F(Merge, ALeaseIsFreedOnTheThirdUndrivenPoll) {
  {
    auto l = st.get<PlaceState>().owner_leases.lock();
    l->emplace("a1", OwnerLease("a1", -1));
    l->emplace("a2", OwnerLease("a2", -1));
    l->emplace("gone", OwnerLease("gone", -1));
    auto held = l->emplace("held", OwnerLease("held", -1));
    // The hold is what keeps this lease: the agent is in the document, unserved and unpolled like
    // a1.
    held.first->second.holds = 1;
  }
  {
    std::lock_guard lk(app.state->document.mutex);
    auto& agents = app.state->document.doc.projects[0].agents;
    agents.push_back(agent("held"));
  }
  std::atomic<bool> engine_serves_a2{true};
  st.engine_link_serves = [&](std::string_view id) { return id == "a2" && engine_serves_a2.load(); };
  const std::vector<PolledSession> other{row("quorrin-elsewhere")};
  state_poll_merge(st, other);
  state_poll_merge(st, {});  // an empty poll counts for nothing
  state_poll_merge(st, {row("quorrin-p1-a1")});  // seen: the count starts again
  // The count starts again at one here and reaches two with the next call, so a1 still has its
  // lease. Had the sighting not reset it, this pair would have made three.
  state_poll_merge(st, other);
  state_poll_merge(st, other);
  EXPECT_TRUE(st.get<PlaceState>().owner_leases.lock()->contains("a1"));
  state_poll_merge(st, other);
  auto lines = logs.take();
  EXPECT_FALSE(st.get<PlaceState>().owner_leases.lock()->contains("a1"));
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO agent.owner released agent=a1"));
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO agent.owner released agent=a1 reason=undriven"));
  auto l = st.get<PlaceState>().owner_leases.lock();
  EXPECT_TRUE(l->contains("a2"));    // an engine serves it
  EXPECT_TRUE(l->contains("gone"));  // not in the document: not ours to judge
  EXPECT_TRUE(l->contains("held"));  // held by an operation
}

TEST_F(Merge, APoisonedDocumentSkipsTheSweep) {
  st.get<PlaceState>().owner_leases.lock()->emplace("a1", OwnerLease("a1", -1));
  app.state->document.poisoned = true;
  // Four polls would be enough to free the lease if they counted; at() throws and so fails the
  // test should the lease be gone.
  for (int i = 0; i < 4; ++i) state_poll_merge(st, {row("quorrin-elsewhere")});
  EXPECT_EQ(st.get<PlaceState>().owner_leases.lock()->at("a1").undriven_polls, 0u);
}

TEST_F(Poll, VornixTickClassifiesRemembersAndFreezesUnreachableHosts) {
  vz::Vuvudazid doc = vz::testing::doc_with("p1");
  doc.projects[0].agents = {agent("a1", "h1"), agent("a2", "h1"), agent("local")};
  install(doc);
  auto t = Clock::time_point{} + 500s;
  // Two agents count, since local has no host id. a2 is done at first sight, with no earlier
  // status, so it is cleared but not finished.
  auto lists = vornix_tick(st, {row("quorrin-p1-a1", "busy"), row("quorrin-p1-a2", "done")}, t);
  EXPECT_EQ(lists.agents, 2u);
  EXPECT_EQ(lists.active, (std::vector<std::string>{"quorrin-nightly-a1"}));
  EXPECT_EQ(lists.cleared, (std::vector<std::string>{"quorrin-nightly-a2"}));
  EXPECT_TRUE(lists.finished.empty());
  // a1 goes from busy to done and so is finished; a2 has no row now and is absent.
  lists = vornix_tick(st, {row("quorrin-p1-a1", "done")}, t + 1s);
  EXPECT_EQ(lists.finished, (std::vector<std::string>{"quorrin-nightly-a1"}));
  lists = vornix_tick(st, {row("quorrin-p1-a1", "attention")}, t + 2s);
  EXPECT_EQ(lists.attention, (std::vector<std::string>{"quorrin-nightly-a1"}));
  // An older tick changes nothing.
  lists = vornix_tick(st, {row("quorrin-p1-a1", "done")}, t);
  // The tick passed was t, before the last one at t + 2 s, so its rows were dropped.
  EXPECT_TRUE(lists.empty());
  // The host fails: frozen from 120 s after the first failing tick.
  (*st.get<EnginesState>().poll_backoff.lock())["h1"] = PollBackoff{t, 1, 0};
  // This is the first tick that sees h1 fail, so the 120 s run from t + 10 s: 119 s have passed at
  // t + 129 s and the full 120 at t + 130 s.
  lists = vornix_tick(st, {}, t + 10s);
  EXPECT_TRUE(lists.unreachable.empty());
  lists = vornix_tick(st, {}, t + 129s);
  EXPECT_TRUE(lists.unreachable.empty());
  lists = vornix_tick(st, {}, t + 130s);
  EXPECT_EQ(lists.unreachable.size(), 2u);
  EXPECT_EQ(st.get<EnginesState>().vornix_state.lock()->last_status.at("a1"), AgentActivity::absent);
  // Without a backoff entry the host counts as reachable again, so the next tick can mark a1 busy.
  st.get<EnginesState>().poll_backoff.lock()->erase("h1");
  // Removed from the document while marked: cleared once, then forgotten.
  lists = vornix_tick(st, {row("quorrin-p1-a1", "busy")}, t + 131s);
  {
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc.projects[0].agents.erase(app.state->document.doc.projects[0].agents.begin());
  }
  lists = vornix_tick(st, {}, t + 132s);
  // a1 was last busy, so its key is cleared though the document no longer holds the agent.
  EXPECT_NE(std::find(lists.cleared.begin(), lists.cleared.end(), "quorrin-nightly-a1"), lists.cleared.end());
  EXPECT_FALSE(st.get<EnginesState>().vornix_state.lock()->last_status.contains("a1"));
  auto lines = logs.take();
  // Once per process, whoever comes first.
  EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("vornix.disabled reason=windows") != std::string::npos; }),
            1);
}

TEST(VornixDir, TheVariableOrTheDefaultAndNoneOnWindowsWithOneNotice) {
  // A missing var leaves the variable unset, which is tried apart from the empty text; on linux
  // both give the default folder.
  struct Case {
    std::optional<std::string> var;
    std::string_view system;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {std::nullopt, "linux", "/tmp/vornix"},
      {"", "linux", "/tmp/vornix"},
      {"/srv/vx", "linux", "/srv/vx"},
      {"rel/\xff", "linux", "rel/\xff"},  // the raw value, text or not
      {"/srv/vx", "windows", std::nullopt},
      {std::nullopt, "windows", std::nullopt},
  };
  vz::testing::LogCapture logs;
  for (const auto& c : cases) {
    platform::MapEnvironment env;
    if (c.var) env.set("QUORRIN_VORNIX_DIR", *c.var);
    EXPECT_EQ(vornix_dir_of(env, c.system), c.want) << c.var.value_or("(unset)") << " " << c.system;
  }
  // This build's system is Windows: the process's lookup yields none too.
  EXPECT_EQ(platform::kDesktopSystem, "windows");
  EXPECT_FALSE(vornix_dir());
  EXPECT_FALSE(vornix_dir());
  auto lines = logs.take();
  auto notices = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("DEBUG vornix.disabled reason=windows") != std::string::npos;
  });
  EXPECT_LE(notices, 1);  // once per process: an earlier test's may have been it
}

}  // namespace
}  // namespace quorrin::agents
