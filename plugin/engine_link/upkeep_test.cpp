// The background upkeep: the activity tally's counts and notices, the
// hand-off of shown words to the notification queue, the inventory's
// pacing and summary, and the progress throttle.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/engine_link/upkeep.h"

namespace quorrin::engine_link {
namespace {

using namespace std::chrono_literals;
using testing::RecordingServices;
using Agg = TallyAggregate;
using Kind = NoticeKind;

struct Step {
  std::string agent, word;
  Agg aggregate;
  uint64_t busy, attention;  // read only when the aggregate changed
  Kind kind;
};

void play(ActivityTally& t, const std::vector<Step>& steps, const TallyView& view = {}) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    TallyOutcome o = activity_tally_update(t, s.agent, s.word, view);
    EXPECT_EQ(o.aggregate, s.aggregate) << i << " " << s.agent << " " << s.word;
    if (s.aggregate != Agg::unchanged) {
      EXPECT_EQ(o.busy, s.busy) << i;
      EXPECT_EQ(o.attention, s.attention) << i;
    }
    EXPECT_EQ(o.kind, s.kind) << i << " " << s.agent << " " << s.word;
  }
}

TEST(ActivityTally, CountsAggregateAndRaisesEachNoticeOncePerChange) {
  ActivityTally t;
  play(t, {
              {"a", "done", Agg::unchanged, 0, 0, Kind::none},  // first word, nothing before it
              {"a", "busy", Agg::busy, 1, 0, Kind::none},       // the process's first busy
              {"a", "done", Agg::idle, 0, 0, Kind::done},
              {"a", "done", Agg::unchanged, 0, 0, Kind::none},  // a repeat
              {"a", "busy", Agg::busy, 1, 0, Kind::none},
              {"a", "done", Agg::idle, 0, 0, Kind::done},  // busy let it notify again
              {"b", "idle", Agg::unchanged, 0, 0, Kind::none},
              {"b", "done", Agg::unchanged, 0, 0, Kind::none},  // done after idle
              {"b", "attention", Agg::attention, 0, 1, Kind::attention},
              {"b", "attention", Agg::unchanged, 0, 0, Kind::none},
              {"b", "busy", Agg::busy, 1, 0, Kind::none},
              {"b", "attention", Agg::attention, 0, 1, Kind::attention},  // again after busy
              {"c", "busy", Agg::attention, 1, 1, Kind::none},  // attention still wins
              {"a", "busy", Agg::attention, 2, 1, Kind::none},
              {"c", "limited", Agg::attention, 1, 1, Kind::none},
              {"c", "done", Agg::unchanged, 0, 0, Kind::done},  // done after limited
          });
  // One agent in attention and two busy.
  ActivityTally u;
  play(u, {{"x", "busy", Agg::busy, 1, 0, Kind::none},
           {"y", "busy", Agg::busy, 2, 0, Kind::none},  // the count moved
           {"z", "attention", Agg::attention, 2, 1, Kind::attention}});
  EXPECT_EQ(u.busy, 2u);
  EXPECT_EQ(u.attention, 1u);
  // The thread removes a deleted agent, then recounts.
  u.statuses.erase("z");
  u.notified.erase("z");
  TallyOutcome r = activity_tally_recount(u);
  EXPECT_EQ(r.aggregate, Agg::busy);
  EXPECT_EQ(r.busy, 2u);
  EXPECT_EQ(r.kind, Kind::none);
  EXPECT_EQ(activity_tally_recount(u).aggregate, Agg::unchanged);
  EXPECT_EQ(tally_aggregate_word(Agg::attention), "attention");
}

TEST(ActivityTally, TheViewDecidesToastAndFlash) {
  struct Case {
    TallyView view;
    std::string word;
    ToastMode toast;
    bool flash;
  };
  const std::vector<Case> cases = {
      {{true, true, true}, "attention", ToastMode::focused, false},
      {{true, false, true}, "attention", ToastMode::show, true},  // in view, not in front
      {{false, true, false}, "attention", ToastMode::installed_only, false},
      {{false, false, false}, "attention", ToastMode::installed_only, true},
      {{false, false, true}, "done", ToastMode::show, false},  // only attention flashes
      {{true, true, false}, "done", ToastMode::focused, false},
  };
  for (const auto& k : cases) {
    ActivityTally t;
    (void)activity_tally_update(t, "a", "busy", k.view);
    TallyOutcome o = activity_tally_update(t, "a", k.word, k.view);
    EXPECT_NE(o.kind, Kind::none) << k.word;
    EXPECT_EQ(o.toast, k.toast) << k.word << k.view.agent_in_view << k.view.window_in_front << k.view.toasts_available;
    EXPECT_EQ(o.flash, k.flash) << k.word;
  }
}

// Every word the page is shown goes to the notification queue first, once
// per change; a failed page emit still hands it over.
TEST(StatusWords, EachShownWordIsHandedToTheNotificationQueueBeforeThePage) {
  test_support::LogCapture logs;
  RecordingServices svc;
  auto c = engine_client_new();
  for (const char* w : {"busy", "busy", "done", "done", "idle"}) engine_link_status_show(svc, *c, "a\"1", w);
  svc.emit_failure = [](std::string_view) { return std::optional<std::string>("no window"); };
  engine_link_status_show(svc, *c, "a\"1", "busy");
  std::vector<std::string> seen;
  for (const auto& n : svc.notes()) {
    if (n.rfind("notify ", 0) == 0 || n.rfind("emit gui:status ", 0) == 0) seen.push_back(n);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "notify a\"1 busy",
                      R"(emit gui:status {"agentId":"a\"1","status":"busy"})",
                      "notify a\"1 done",
                      R"(emit gui:status {"agentId":"a\"1","status":"done"})",
                      "notify a\"1 idle",
                      R"(emit gui:status {"agentId":"a\"1","status":"idle"})",
                      "notify a\"1 busy",
                  }));
  EXPECT_TRUE(logs.has("tillerd.status_emit_failed agent=a\"1 err=no window"));
}

// A spawner that holds each job until the test lets it run.
struct HeldJobs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> jobs;
  bool refuse = false;
  bool spawn(std::function<void()> job) {
    std::lock_guard g(mu);
    if (refuse) return false;
    jobs.push_back(std::move(job));
    return true;
  }
  size_t count() {
    std::lock_guard g(mu);
    return jobs.size();
  }
  void run(size_t i) {
    std::function<void()> job;
    {
      std::lock_guard g(mu);
      job = jobs.at(i);
    }
    job();
  }
};

TEST(Inventory, OneJobPerIntervalNeverTwoAtATimeAndTheLineOnlyWhenItChanged) {
  using Clock = std::chrono::steady_clock;
  HeldJobs held;
  std::string summary = "flavor=nightly daemons=1";
  std::vector<std::string> logged;
  auto t0 = Clock::now();
  EngineInventory inv(600s, {[&] { return summary; }, [&](const std::string& s) { logged.push_back(s); },
                             [&](std::function<void()> j) { return held.spawn(std::move(j)); }},
                      t0);
  EXPECT_FALSE(inv.pass(t0 + 599s));  // the first comes 600 s after the state was made
  EXPECT_TRUE(inv.pass(t0 + 600s));
  EXPECT_TRUE(inv.running());
  EXPECT_FALSE(inv.pass(t0 + 1200s));  // the slow job still runs
  held.run(0);
  EXPECT_FALSE(inv.running());
  EXPECT_TRUE(inv.pass(t0 + 1201s));  // the last start did not move while it ran
  held.run(1);                        // same summary: not logged again
  EXPECT_FALSE(inv.pass(t0 + 1700s));
  summary = "flavor=nightly daemons=2";
  EXPECT_TRUE(inv.pass(t0 + 1801s));
  held.run(2);
  EXPECT_EQ(logged, (std::vector<std::string>{"flavor=nightly daemons=1", "flavor=nightly daemons=2"}));
  EXPECT_EQ(inv.last_summary(), std::optional<std::string>("flavor=nightly daemons=2"));
  // A job whose thread would not start leaves the flag clear; the next
  // interval tries again.
  held.refuse = true;
  EXPECT_FALSE(inv.pass(t0 + 2401s));
  EXPECT_FALSE(inv.running());
  EXPECT_FALSE(inv.pass(t0 + 2402s));
  held.refuse = false;
  EXPECT_TRUE(inv.pass(t0 + 3001s));
  EXPECT_EQ(held.count(), 4u);

  // The real spawner runs the job on its own thread.
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  ASSERT_TRUE(engine_inventory_spawn([&] {
    std::lock_guard g(mu);
    ran = true;
    cv.notify_all();
  }));
  std::unique_lock g(mu);
  EXPECT_TRUE(cv.wait_for(g, 10s, [&] { return ran; }));
}

TEST(Inventory, TheSummaryNamesEachEngineInOrder) {
  EXPECT_EQ(engine_inventory_summary("nightly", {}),
            "flavor=nightly daemons=0 live_children=0 ports=- machine_claude=- mem_free_pct=- launchd=0 engines=-");
  ChannelDetails full;
  full.machine_claude_procs = 3;
  full.mem_free_pct = 41;
  full.build_number = 1793084113;
  full.live_agents = 2;
  full.engine_id = "0123456789abcdef";
  ChannelDetails bare;
  bare.build_number = 0;
  bare.live_agents = 5;
  bare.mem_free_pct = 7;
  std::vector<ChannelEntry> entries = {{3045, "tmux", bare}, {3044, "launchd", full}, {3046, "tmux", std::nullopt}};
  EXPECT_EQ(engine_inventory_summary("nightly", entries),
            "flavor=nightly daemons=3 live_children=7 ports=3045,3044,3046 machine_claude=3 mem_free_pct=7 launchd=1 "
            "engines=3045:tmux:-:-,3044:launchd:1793084113:01234567,3046:tmux:-:-");
  // Nothing listens on port 1 of the loopback: a port alone finds no engine
  // there, while an engine session naming it is listed without an answer.
  EXPECT_TRUE(engine_status_channels_probe({1, 1, 0}).empty());
  auto listed = engine_status_channels_probe({1}, {"qr-eng-1", "qr-eng-1"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].port, 1);
  EXPECT_EQ(listed[0].keeper, "tmux");
  EXPECT_FALSE(listed[0].details);
}

TEST(Inventory, AReadyAnswerIsUsableOnlyWithItsStatusAndLiveAgents) {
  auto read = [](std::string_view text) { return engine_channel_details(boost::json::parse(text)); };
  // Not usable: another status, no live count, a count that is no whole number.
  for (const char* text : {R"({"status":"ok","liveAgents":1})", R"({"status":"ready"})",
                           R"({"status":"ready","liveAgents":-1})", R"({"status":"ready","liveAgents":1.5})",
                           R"({"liveAgents":1})", R"([1])", R"("ready")"})
    EXPECT_FALSE(read(text)) << text;

  auto full = read(R"({"status":"retiring","liveAgents":2,"uptimeSeconds":77,"machineClaudeProcs":3,)"
                   R"("memFreePct":40,"buildNumber":1793084113,"engineId":"0123456789abcdef",)"
                   R"("children":[7,{"cwdPresent":false,"turnOpen":false,"backgroundShells":2},)"
                   R"({"cwdPresent":"no","backgroundShells":-3}]})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->retiring);
  EXPECT_EQ(full->live_agents, 2u);
  EXPECT_EQ(full->uptime_seconds, 77u);
  EXPECT_EQ(full->machine_claude_procs, 3u);
  EXPECT_EQ(full->mem_free_pct, 40u);
  EXPECT_EQ(full->build_number, 1793084113u);
  EXPECT_EQ(full->engine_id, "0123456789abcdef");
  // A child that is no object, or a field of another type, takes the defaults.
  EXPECT_EQ(full->children, (std::vector<ChannelChild>{{true, true, 0}, {false, false, 2}, {true, true, 0}}));

  auto bare = read(R"({"status":"ready","liveAgents":0,"uptimeSeconds":1e3,"engineId":"","children":{}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->retiring);
  EXPECT_EQ(bare->uptime_seconds, 0u);
  EXPECT_TRUE(bare->children.empty());
  EXPECT_FALSE(bare->engine_id);
  EXPECT_FALSE(bare->build_number);
}

TEST(Inventory, EngineSessionsGiveTheirPorts) {
  // The engine launch's session names; a bare prefix, letters after the
  // digits and a port past 65535 give nothing; "+" is read.
  const std::vector<std::string> names = {" qr-eng-3045 ", "qr-eng-3044", "qr-eng-", "qr-eng-30x", "qr-eng-65536",
                                          "qr-eng-+5000", "qr-eng-3044", "quorrin-engine-nightly-3046", "other"};
  EXPECT_EQ(engine_session_ports(names, "qr-eng-"), (std::vector<uint16_t>{3044, 3045, 5000}));
  EXPECT_TRUE(engine_session_ports({}, "qr-eng-").empty());
}

TEST(ProgressThrottle, RepeatsPassOncePerIntervalAndNewStepsAtOnce) {
  ProgressThrottle t;
  auto t0 = std::chrono::steady_clock::now();
  struct Case {
    std::string step;
    std::chrono::milliseconds at;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"a", 0ms, true},   {"a", 100ms, false}, {"b", 120ms, true}, {"b", 369ms, false},
      {"b", 370ms, true}, {"a", 371ms, true},  {"a", 50ms, false},  // a clock that went back: no time passed
      {"a", 621ms, true},
  };
  for (const auto& k : cases) EXPECT_EQ(progress_throttle_pass(t, k.step, t0 + k.at), k.pass) << k.step << k.at.count();
}

}  // namespace
}  // namespace quorrin::engine_link
