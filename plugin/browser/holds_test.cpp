// Holds, detaining and unloading tabs in real Chromium against the loopback
// page server: the unload reasons against the lease and the memory load,
// the idle minute on a clock moved by hand, tab switches across agents
// leaving no more live pages than the holders keep, and turn ends that keep
// a tab acted on in the next turn held.
#include "plugin/browser/holds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/browser/tab_open.h"
#include "plugin/kernel/app_state.h"
#include "tests/support/page_server.h"

namespace quorrin::agents::browser {
namespace {

namespace sh = platform::shell;
using namespace std::chrono_literals;
using test_support::PageServer;

template <class F>
bool holds_eventually(F&& f, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class HoldEvents : public vuvudazid::AppEvents {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lk(mu);
    if (event == "browser:hold") holds.emplace_back(payload);
    if (event == "browser:state") states.emplace_back(payload);
    return {};
  }
  std::vector<std::string> hold_events() {
    std::lock_guard lk(mu);
    return holds;
  }
  std::vector<std::string> state_events() {
    std::lock_guard lk(mu);
    return states;
  }
  std::mutex mu;
  std::vector<std::string> holds, states;
};

class HoldsChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    st.events = events;
    st.folders = std::make_shared<vuvudazid::FixedAppFolders>(tmp.path() / "config", tmp.path() / "data", std::nullopt);
    vuvudazid::Project p;
    p.id = "p1";
    for (int i = 0; i < 10; ++i) {
      vuvudazid::Agent a;
      a.id = "a" + std::to_string(i);
      p.agents.push_back(a);
    }
    st.vuvudazid->document.doc.projects.push_back(p);
    sh::WebviewHostConfig c;
    c.default_user_data_dir = tmp.path() / "default";
    host = sh::make_chromium_webview_host(std::move(c));
    auto shell = std::make_shared<BrowserShell>();
    shell->webviews = host.get();
    shell->main_window = [] { return true; };
    shell->ui_origin = [] { return std::string("http://127.0.0.1:1"); };
    b.shell = shell;
    pages.put_html("/p", "<title>p</title>page");
    h.now = [this] { return now; };
    memory_load(50);
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : logs.lines()) std::fprintf(stderr, "%s\n", l.c_str());
    host->close_all();
    b.shell.reset();
    host.reset();
    ::unsetenv("QUORRIN_TEST_MEMORY_LOAD_FILE");
  }
  // Through the file the reader takes in place of /proc/meminfo.
  void memory_load(int percent) {
    const auto f = tmp.path() / "memory-load";
    std::ofstream(f) << percent << "\n";
    ::setenv("QUORRIN_TEST_MEMORY_LOAD_FILE", f.c_str(), 1);
  }
  // A live webview for the tab, made offscreen from its remembered URL.
  void open_offscreen(const std::string& agent, const std::string& tab) {
    (*b.urls_by_label.lock())[browser_tab_key(agent, tab)] = pages.url("/p");
    auto r = browser_tab_resolve_live(st, agent, tab);
    ASSERT_TRUE(r) << r.error();
  }
  // What the pane does when it shows a tab: the live one moves to `shown`.
  void show(const std::string& agent, const std::string& tab) {
    open_offscreen(agent, tab);
    std::lock_guard view(b.view_lock);
    auto t = std::exchange(*b.offscreen.lock(), std::nullopt);
    ASSERT_TRUE(t && t->tab_id == tab);
    *b.shown.lock() = std::move(*t);
  }
  bool live(const std::string& agent, const std::string& tab) { return host->find(browser_webview_key(agent, tab)) != nullptr; }
  std::optional<bool> detained_warm(const std::string& agent, const std::string& tab) {
    auto g = b.detained.lock();
    for (const auto& d : *g)
      if (d.tab.agent_id == agent && d.tab.tab_id == tab) return d.kept_warm;
    return std::nullopt;
  }
  size_t warm_count() {
    size_t n = 0;
    auto g = b.detained.lock();
    for (const auto& d : *g) n += d.kept_warm ? 1 : 0;
    return n;
  }
  size_t records() {
    size_t n = b.detained.lock()->size();
    n += b.shown.lock()->has_value() ? 1 : 0;
    n += b.offscreen.lock()->has_value() ? 1 : 0;
    return n;
  }
  void lease_drop() {
    if (h.lease.holder()) h.lease.release();
  }

  test_support::LogCapture logs;
  test_support::TempDir tmp{"quorrin-browser-holds"};
  PageServer pages;
  AppState st;
  BrowserState& b = st.get<BrowserState>();
  BrowserHolds& h = st.get<BrowserHolds>();
  Instant now = std::chrono::steady_clock::now();
  std::shared_ptr<HoldEvents> events = std::make_shared<HoldEvents>();
  std::unique_ptr<sh::WebviewHost> host;
};

TEST_F(HoldsChromium, UnloadReasonsAgainstLeaseAndMemoryLoad) {
  struct Case {
    const char* reason;
    bool leased;
    int load;
    bool warm;         // detained as a warm tab, else closed
    bool remembered;   // the tab's URL and title memories stay
  };
  const Case cases[] = {
      {"tabSwitch", false, 50, true, true},     {"tabSwitch", false, 95, false, true},
      {"tabSwitch", true, 95, true, true},      {"tabSwitch", true, 50, true, true},
      {"paneInactive", false, 50, true, true},  {"paneInactive", false, 95, false, true},
      {"paneInactive", true, 95, true, true},   {"agentClosed", true, 50, false, false},
      {"agentClosed", false, 50, false, false}, {"paneHidden", false, 50, false, false},
      {"paneHidden", true, 95, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + " leased=" + (c.leased ? "yes" : "no") + " load=" + std::to_string(c.load));
    const std::string tab = "t" + std::to_string(n++);
    show("a0", tab);
    (*b.titles_by_label.lock())[browser_tab_key("a0", tab)] = {pages.url("/p"), "p"};
    memory_load(c.load);
    if (c.leased) browser_mcp_lease_take(st, "a0");
    browser_agent_unload(st, "a0", c.reason);
    EXPECT_FALSE(b.shown.lock()->has_value());
    EXPECT_TRUE(logs.has(std::string("INFO browser.unload agent=a0 reason=") + c.reason));
    if (c.warm) {
      EXPECT_EQ(detained_warm("a0", tab), std::optional<bool>(true));
      EXPECT_TRUE(logs.has("INFO browser.detain agent=a0 tab=" + tab + " reason=warm"));
      EXPECT_TRUE(live("a0", tab));
    } else {
      EXPECT_EQ(detained_warm("a0", tab), std::nullopt);
      EXPECT_TRUE(holds_eventually([&] { return !live("a0", tab); }));
    }
    EXPECT_EQ(b.urls_by_label.lock()->contains(browser_tab_key("a0", tab)), c.remembered);
    EXPECT_EQ(b.titles_by_label.lock()->contains(browser_tab_key("a0", tab)), c.remembered);
    lease_drop();
    std::lock_guard view(b.view_lock);
    browser_warm_evict(st, "testEnd", std::nullopt);
  }
  EXPECT_EQ(records(), 0u);
  EXPECT_TRUE(holds_eventually([&] { return host->labels().empty(); }));
}

TEST_F(HoldsChromium, PaneInactiveEvictsTheAgentsEarlierWarmTabFirst) {
  // "new" is made first and kept aside: every tab that opens checks the
  // warm capacity, and two warm tabs are to be there when the pane goes.
  open_offscreen("a0", "new");
  std::optional<BrowserTab> fresh = std::exchange(*b.offscreen.lock(), std::nullopt);
  ASSERT_TRUE(fresh);
  show("a0", "old");
  browser_agent_unload(st, "a0", "tabSwitch");
  ASSERT_EQ(detained_warm("a0", "old"), std::optional<bool>(true));
  show("a1", "other");
  browser_agent_unload(st, "a1", "tabSwitch");
  ASSERT_EQ(warm_count(), 2u);
  *b.shown.lock() = std::move(*fresh);
  browser_agent_unload(st, "a0", "paneInactive");
  EXPECT_TRUE(logs.has("INFO browser.warm_evicted agent=a0 tab=old reason=paneInactive"));
  EXPECT_EQ(detained_warm("a0", "old"), std::nullopt);
  EXPECT_EQ(detained_warm("a0", "new"), std::optional<bool>(true));
  EXPECT_EQ(detained_warm("a1", "other"), std::optional<bool>(true));  // another agent's stays
  // The capacity check leaves one warm tab, the newest.
  browser_mcp_lease_take(st, "a2");
  browser_mcp_lease_release(st, "a2");
  EXPECT_EQ(detained_warm("a1", "other"), std::nullopt);
  EXPECT_EQ(detained_warm("a0", "new"), std::optional<bool>(true));
  EXPECT_TRUE(logs.has("INFO browser.warm_evicted agent=a1 tab=other reason=capacity"));
  // Memory short at a release: the releasing agent's warm tab goes.
  memory_load(95);
  browser_mcp_lease_take(st, "a0");
  browser_mcp_lease_release(st, "a0");
  EXPECT_TRUE(logs.has("INFO browser.warm_evicted agent=a0 tab=new reason=memoryPressure"));
  EXPECT_EQ(records(), 0u);
}

TEST_F(HoldsChromium, IdleSweepUnloadsOnlyPastTheMinuteAfterTheRelease) {
  open_offscreen("a0", "t");
  browser_agent_idle_pass(st);
  EXPECT_TRUE(logs.has("DEBUG browser.agent_idle_kept agent=a0 held=false leased=false since_ms=none"));
  browser_tab_hold_for_agent(st, "a0", "t");
  now += 10min;
  browser_agent_idle_pass(st);
  EXPECT_TRUE(logs.has("DEBUG browser.agent_idle_kept agent=a0 held=true leased=false"));
  const Instant released = now;
  ASSERT_TRUE(browser_hold_release_record(st, "a0", "t", std::nullopt));
  // A second release finds nothing held and leaves the stamp alone.
  now += 5s;
  EXPECT_FALSE(browser_hold_release_record(st, "a0", "t", std::string("note")));
  EXPECT_EQ(b.offscreen.lock()->value().hold_changed_at, released);
  EXPECT_EQ(b.hold_notes.lock()->at(browser_tab_key("a0", "t")), "note");

  now = released + 60s;
  browser_agent_idle_pass(st);
  EXPECT_TRUE(logs.has("DEBUG browser.agent_idle_kept agent=a0 held=false leased=false since_ms=60000"));
  EXPECT_TRUE(b.offscreen.lock()->has_value());
  // Leased, it stays however long it was idle.
  now = released + 60001ms;
  browser_mcp_lease_take(st, "a0");
  browser_agent_idle_pass(st);
  EXPECT_TRUE(b.offscreen.lock()->has_value());
  lease_drop();
  browser_agent_idle_pass(st);
  EXPECT_TRUE(logs.has("INFO browser.unload agent=a0 reason=agentIdle"));
  EXPECT_FALSE(b.offscreen.lock()->has_value());
  EXPECT_TRUE(holds_eventually([&] { return !live("a0", "t"); }));
  // Its note went with its webview.
  EXPECT_FALSE(b.hold_notes.lock()->contains(browser_tab_key("a0", "t")));
}

TEST_F(HoldsChromium, SwitchesAcrossTenAgentsLeaveOnlyWhatTheHoldersKeep) {
  for (int i = 0; i < 20; ++i) {
    const std::string agent = "a" + std::to_string(i % 10), tab = "t" + std::to_string(i / 10);
    // A tool call of the agent opens its working tab, then the pane shows
    // another tab of it and the one before is switched away.
    browser_mcp_lease_take(st, agent);
    open_offscreen(agent, "work");
    browser_mcp_lease_release(st, agent);
    EXPECT_LE(warm_count(), 1u) << "switch " << i;  // the capacity check
    if (auto s = *b.shown.lock()) browser_agent_unload(st, s->agent_id, "tabSwitch");
    show(agent, tab);
    // Since the check: the switched-away tab and the displaced working tab.
    EXPECT_LE(warm_count(), 3u) << "switch " << i;
    EXPECT_LE(records(), 4u) << "switch " << i;
    EXPECT_TRUE(holds_eventually([&] { return host->labels().size() == records(); }))
        << "switch " << i << ": " << host->labels().size() << " webviews for " << records() << " records";
  }
  // The last check leaves one warm tab.
  browser_mcp_lease_take(st, "a0");
  browser_mcp_lease_release(st, "a0");
  EXPECT_EQ(warm_count(), 1u);
  EXPECT_TRUE(holds_eventually([&] { return host->labels().size() == records(); }));
}

TEST_F(HoldsChromium, AgentClosedReleasesItsHoldsAndClosesItsTabs) {
  open_offscreen("a0", "work");
  browser_tab_hold_for_agent(st, "a0", "work");
  show("a0", "seen");
  browser_tab_hold_for_agent(st, "a0", "seen");
  (*b.downloads_in_flight.lock())[(tmp.path() / "x.pdf").string()] = browser_tab_key("a0", "seen");
  ASSERT_EQ(browser_held_tabs_of_agent(b, "a0").size(), 2u);
  // The hold of the tab the pane does not show told the page its state
  // (the shown one's page tells its own).
  std::vector<std::string> work_states;
  for (const auto& e : events->state_events())
    if (e.find(R"("tabId":"work")") != std::string::npos) work_states.push_back(e);
  ASSERT_EQ(work_states.size(), 1u);
  EXPECT_EQ(work_states[0].rfind(R"({"agentId":"a0","tabId":"work","url":")" + pages.url("/p") + "\"", 0), 0u)
      << work_states[0];
  // Its place on the listener goes with it (the root's hook also drops its
  // MCP tokens).
  static std::vector<std::string> left;
  left.clear();
  browser_agent_mcp_leave_set([](AppState&, std::string_view agent) { left.emplace_back(agent); });
  browser_agent_unload(st, "a0", "agentClosed");
  browser_agent_mcp_leave_set(nullptr);
  EXPECT_EQ(left, std::vector<std::string>{"a0"});
  for (const char* t : {"work", "seen"}) {
    EXPECT_TRUE(logs.has(std::string("INFO browser.hold agent=a0 tab=") + t + " outcome=released reason=agentClosed"));
    EXPECT_TRUE(holds_eventually([&] { return !live("a0", t); })) << t;
  }
  EXPECT_EQ(records(), 0u);  // forced, despite the download
  EXPECT_FALSE(b.turn_holds.lock()->contains("a0"));
  // Each release told once, never again as a closed view.
  EXPECT_EQ(events->hold_events().size(), 4u);
  EXPECT_FALSE(logs.has("reason=viewClosed"));
}

TEST_F(HoldsChromium, ADownloadKeepsADisplacedTabThatWarmthWouldNot) {
  show("a0", "dl");
  (*b.downloads_in_flight.lock())[(tmp.path() / "a.pdf").string()] = browser_tab_key("a0", "dl");
  memory_load(95);
  browser_agent_unload(st, "a0", "paneHidden");
  EXPECT_EQ(detained_warm("a0", "dl"), std::optional<bool>(false));
  EXPECT_TRUE(logs.has("INFO browser.detain agent=a0 tab=dl reason=downloadInFlight"));
  std::lock_guard view(b.view_lock);
  browser_warm_evict(st, "x", std::nullopt);
  browser_warm_cap_enforce(st);
  EXPECT_EQ(detained_warm("a0", "dl"), std::optional<bool>(false));
  EXPECT_TRUE(live("a0", "dl"));
}

// Closed while the pane shows no tab of it: its kept tabs are left to
// eviction, and no unload is told.
TEST_F(HoldsChromium, AnAgentClosedOutOfThePaneLeavesItsKeptTabsToEviction) {
  show("a0", "dl");
  (*b.downloads_in_flight.lock())[(tmp.path() / "a.pdf").string()] = browser_tab_key("a0", "dl");
  browser_agent_unload(st, "a0", "paneHidden");
  ASSERT_EQ(detained_warm("a0", "dl"), std::optional<bool>(false));
  browser_agent_unload(st, "a0", "agentClosed");
  EXPECT_EQ(detained_warm("a0", "dl"), std::optional<bool>(false));
  EXPECT_TRUE(live("a0", "dl"));
  EXPECT_FALSE(logs.has("INFO browser.unload agent=a0 reason=agentClosed"));
}

TEST_F(HoldsChromium, AHeldTabClosedAsAViewIsReleasedOnceAsViewClosed) {
  show("a0", "t");
  browser_tab_hold_for_agent(st, "a0", "t");
  browser_agent_unload(st, "a0", "paneHidden");
  EXPECT_TRUE(logs.has("INFO browser.hold agent=a0 tab=t outcome=released reason=viewClosed"));
  auto ev = events->hold_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], R"({"agentId":"a0","tabId":"t","held":true,"message":null})");
  EXPECT_EQ(ev[1], R"({"agentId":"a0","tabId":"t","held":false,"message":null})");
  browser_turn_end(st, "a0");
  EXPECT_EQ(events->hold_events().size(), 2u);
}

// Turn numbers, without webviews: the records alone.
TEST(BrowserTurnHolds, ATabActedOnInTheNextTurnStaysHeldThroughALateRelease) {
  test_support::LogCapture logs;
  AppState st;
  auto& b = st.get<BrowserState>();
  BrowserTab t1, t2;
  t1.agent_id = t2.agent_id = "a";
  t1.tab_id = "one";
  t2.tab_id = "two";
  *b.offscreen.lock() = t1;
  b.detained.lock()->push_back(DetainedTab{t2, true});
  browser_tab_hold_for_agent(st, "a", "one");
  browser_tab_hold_for_agent(st, "a", "two");
  {
    // A tool call of the agent runs while its turn ends: the release waits
    // for it, and the call acts on "two" in the next turn.
    std::promise<void> locked, go;
    std::thread call([&] {
      std::lock_guard busy(*browser_agent_lock(st, "a"));
      locked.set_value();
      go.get_future().wait();
      browser_tab_hold_for_agent(st, "a", "two");
    });
    locked.get_future().wait();
    browser_turn_end(st, "a");
    EXPECT_EQ(b.turn_holds.lock()->at("a").turn, 1u);
    go.set_value();
    call.join();
  }
  ASSERT_TRUE(holds_eventually([&] { return logs.has("outcome=kept reason=newerTurn count=1"); }));
  EXPECT_TRUE(logs.has("INFO browser.hold agent=a tab=one outcome=released reason=turnEnded"));
  EXPECT_FALSE(logs.has("tab=two outcome=released"));
  EXPECT_EQ(browser_held_tabs_of_agent(b, "a"), std::vector<std::string>{"two"});
  // The next end releases it; a turn with nothing held says nothing more.
  browser_turn_end(st, "a");
  EXPECT_TRUE(logs.has("INFO browser.hold agent=a tab=two outcome=released reason=turnEnded"));
  EXPECT_TRUE(b.turn_holds.lock()->at("a").tabs.empty());
  const size_t lines = logs.lines().size();
  browser_turn_end(st, "a");
  EXPECT_EQ(logs.lines().size(), lines);
  EXPECT_EQ(b.turn_holds.lock()->at("a").turn, 3u);
  // The counter saturates, and still releases what it stamped.
  b.turn_holds.lock()->at("a").turn = UINT64_MAX;
  browser_tab_hold_for_agent(st, "a", "one");
  browser_turn_end(st, "a");
  EXPECT_EQ(b.turn_holds.lock()->at("a").turn, UINT64_MAX);
  EXPECT_TRUE(browser_held_tabs_of_agent(b, "a").empty());
  // A turn start ends the user's take-overs of that agent only.
  b.taken_over.lock()->insert({browser_tab_key("a", "one"), browser_tab_key("ab", "x")});
  browser_turn_start_body(st, "a");
  EXPECT_EQ(*b.taken_over.lock(), std::set<std::string>{browser_tab_key("ab", "x")});
}

// The level of each load, and the line that tells each change of level.
TEST(BrowserMemoryLoad, LevelsAndTheirChangesAreLogged) {
  test_support::LogCapture logs;
  AppState st;
  std::optional<int> load;
  st.get<BrowserHolds>().memory_load = [&] { return load; };
  struct Case {
    std::optional<int> load;
    bool allows;        // warm tabs may be kept
    const char* logged;  // the level line written, none when the level stays
  };
  const Case cases[] = {
      {50, true, "normal"},       // the first reading always says its level
      {79, true, nullptr},        {80, true, "warn"}, {89, true, nullptr},
      {90, false, "critical"},    {std::nullopt, false, nullptr},  // unreadable: nothing said, level kept
      {95, false, nullptr},       {0, true, "normal"},      {100, false, "critical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load ? std::to_string(*c.load) : std::string("unreadable"));
    load = c.load;
    logs.clear();
    EXPECT_EQ(browser_memory_pressure_check(st), c.allows);
    auto lines = logs.matching("browser.memory_pressure");
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string("INFO browser.memory_pressure level=") + c.logged + " source=globalMemoryStatus"),
                std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST(BrowserMemoryLoad, TheMachinesLoadIsAPercent) {
  ::unsetenv("QUORRIN_TEST_MEMORY_LOAD_FILE");
  auto v = browser_memory_load_read();
  ASSERT_TRUE(v);
  EXPECT_GE(*v, 0);
  EXPECT_LE(*v, 100);
}

}  // namespace
}  // namespace quorrin::agents::browser
