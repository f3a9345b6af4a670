/*
 * Tracks which tabs an agent is working in and decides whether a tab that leaves its place is
 * closed or kept alive out of sight. A tool call marks the tab's copies held and stamps them with
 * the agent's turn count; turn end, agent close and view close end the hold. Tabs taken from
 * `shown` or `offscreen` pass through one decision that closes them or appends them to `detained`,
 * from which warm eviction and the capacity check draw. Unloads, the idle pass and the clean-up
 * after a lease hold `view_lock` throughout, while the slot and map locks are held briefly. Slow
 * or waiting work runs on counted threads.
 */
#include "plugin/browser/holds.h"

#include "plugin/browser/downloads.h"
#include "plugin/browser/page_events.h"
#include "plugin/browser/popups.h"
#include "plugin/browser/tab_open.h"
#include "plugin/browser/shield.h"

#include <pthread.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "kit/env.h"
#include "kit/log.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents::browser {

namespace {

bool hold_is_tab(const BrowserTab& t, std::string_view agent_id, std::string_view tab_id) {
  return t.agent_id == agent_id && t.tab_id == tab_id;
}

// Clamps to 0 when `to` lies before `from`, so a log never shows a negative age; fractions of a
// millisecond are cut off.
int64_t hold_ms_between(Instant from, Instant to) {
  auto d = to - from;
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The thread is detached, so `background.live` is the only record that it still runs: it goes up
// before the start and down when the body returns or the start fails. `name` is captured as a bare
// pointer and must outlive the call, as a string literal does.
bool browser_thread_start(AppState& st, const char* name, std::function<void()> body) {
  auto& bg = st.background;
  {
    std::lock_guard lk(bg.mu);
    // The stop flag is read under the same lock that raises `live`, so whoever sets it under `mu`
    // sees either the new thread counted or no thread at all.
    if (bg.stop) return false;
    ++bg.live;
  }
  try {
    std::thread([s = &st, name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name);
      body();
      // The count drops and the waiters are notified with `mu` still held, so a thread waiting for
      // `live` to fall cannot go on before the notify is done.
      std::lock_guard lk(s->background.mu);
      --s->background.live;
      s->background.cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread came up, so the count taken above is given back; otherwise a wait for `live` to
    // reach zero would not end.
    std::lock_guard lk(bg.mu);
    --bg.live;
    bg.cv.notify_all();
    return false;
  }
  return true;
}

// ---- memory -------------------------------------------------------------------

std::optional<int> browser_memory_load_read() {
  if (auto f = kit::kit_env_var("TEST_MEMORY_LOAD_FILE")) {
    std::ifstream in(*f);
    int v = -1;
    // A missing file, text that is no number, and values outside 0 to 100 all count as unreadable.
    if (!(in >> v) || v < 0 || v > 100) return std::nullopt;
    return v;
  }
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0, total = 0, avail = 0;
  std::string unit;
  bool has_total = false, has_avail = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    // Lines that are not a word followed by a number are skipped; the unit after the number is
    // left unread.
    if (!(ls >> key >> value)) continue;
    if (key == "MemTotal:") total = value, has_total = true;
    if (key == "MemAvailable:") avail = value, has_avail = true;
  }
  // Both rows must have been seen. A zero total would divide by zero, and an `avail` above `total`
  // would wrap the unsigned subtraction below.
  if (!has_total || !has_avail || total == 0 || avail > total) return std::nullopt;
  // Multiplying before dividing keeps the precision, and the result is rounded down: total 16000
  // and available 1700 give 1430000 / 16000 = 89, which is still warn, not critical.
  return static_cast<int>(((total - avail) * 100) / total);
}

// Tested from the top down, so each bound belongs to the higher level: 79 is normal, 80 is warn,
// 90 is critical.
MemoryPressure browser_memory_pressure_level(int load_percent) {
  if (load_percent >= 90) return MemoryPressure::critical;
  if (load_percent >= 80) return MemoryPressure::warn;
  return MemoryPressure::normal;
}

std::string_view browser_memory_pressure_word(MemoryPressure p) {
  switch (p) {
    case MemoryPressure::normal: return "normal";
    case MemoryPressure::warn: return "warn";
    case MemoryPressure::critical: return "critical";
  }
  // Reached only by a value outside the enum, which is reported as the strictest level.
  return "critical";
}

bool browser_memory_pressure_check(AppState& st) {
  auto& h = st.get<BrowserHolds>();
  // A `memory_load` function set in the state replaces the system reading.
  std::optional<int> load = h.memory_load ? h.memory_load() : browser_memory_load_read();
  // Unreadable: no room for warm tabs, and nothing to say.
  if (!load) return false;
  const MemoryPressure level = browser_memory_pressure_level(*load);
  // The exchange stores the new level and yields the old one in one atomic step, so two threads
  // measuring the same change do not both log it. The enum starts at 1, so the initial 0 differs
  // from every level and the first measurement is logged.
  if (h.memory_level.exchange(static_cast<uint8_t>(level)) != static_cast<uint8_t>(level))
    kit::info("browser.memory_pressure").kv("level", browser_memory_pressure_word(level)).kv("source", "globalMemoryStatus");
  return level != MemoryPressure::critical;
}

namespace {
// Set by the composition root's command install, which has no state at
// hand; every state of the process shares it.
std::atomic<AgentMcpLeave> g_agent_mcp_leave{nullptr};
}  // namespace

// A null pointer leaves the hook unset; browser_agent_unload tests for that before calling it.
void browser_agent_mcp_leave_set(AgentMcpLeave f) { g_agent_mcp_leave.store(f); }

// ---- the lease and the agents' locks --------------------------------------------

bool browser_mcp_lease_held_by(AppState& st, std::string_view agent_id) {
  return st.get<BrowserHolds>().lease.held_by(agent_id);
}

std::optional<uint64_t> browser_mcp_lease_take(AppState& st, std::string_view agent_id) {
  auto waited = st.get<BrowserHolds>().lease.take(agent_id);
  if (waited) kit::debug("browser.mcp.lease").kv("agent", agent_id).kv("waited_ms", *waited);
  return waited;
}

// The lease is released without being told an agent, so the caller must be the one holding it;
// `agent_id` only picks whose warm tabs may go. Releasing comes first because eviction spares the
// lease holder, and the agent's own tabs would otherwise be passed over.
void browser_mcp_lease_release(AppState& st, std::string_view agent_id) {
  st.get<BrowserHolds>().lease.release();
  std::lock_guard view(st.get<BrowserState>().view_lock);
  // An unreadable load also gives false here, so it evicts just as a critical one does.
  if (!browser_memory_pressure_check(st)) browser_warm_evict(st, "memoryPressure", std::string(agent_id));
  browser_warm_cap_enforce(st);
}

// Handed out as a shared pointer so that a caller still holding or waiting for the mutex keeps it
// alive after browser_agent_unload erases the row.
std::shared_ptr<std::mutex> browser_agent_lock(AppState& st, std::string_view agent_id) {
  auto g = st.get<BrowserHolds>().agent_locks.lock();
  auto& slot = (*g)[std::string(agent_id)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// ---- holds -------------------------------------------------------------------------

void browser_emit_hold(AppState& st, std::string_view agent_id, std::string_view tab_id, bool held,
                       const std::optional<std::string>& message) {
  boost::json::object o;
  o["agentId"] = agent_id;
  o["tabId"] = tab_id;
  o["held"] = held;
  if (message) o["message"] = *message;
  else o["message"] = nullptr;
  // Starts out as an error, so a state without an event sink is logged in the same way as a failed
  // emit.
  std::expected<void, std::string> r = std::unexpected(std::string("no page"));
  if (st.events) r = st.events->emit("browser:hold", boost::json::serialize(o));
  if (!r) kit::warn("browser.emit_failed").kv("agent", agent_id).kv("err", r.error());
}

// Safe to repeat within a turn: a copy already held keeps its time stamp and causes no second
// event, while the turn stamp is renewed on each call.
void browser_tab_hold_for_agent(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  auto& b = st.get<BrowserState>();
  const Instant now = st.get<BrowserHolds>().now();
  bool newly = false;
  auto hold = [&](BrowserTab& t) {
    if (!hold_is_tab(t, agent_id, tab_id)) return;
    if (!t.held) {
      newly = true;
      t.held = true;
      t.hold_changed_at = now;
    }
  };
  // Each place is locked and let go before the next, so no two of these locks are held together.
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (*g) hold(**g);
  }
  {
    auto g = b.detained.lock();
    for (auto& d : *g) hold(d.tab);
  }
  {
    auto g = b.turn_holds.lock();
    auto& e = (*g)[std::string(agent_id)];
    // Written even when the tab was already held. This renewal is what lets a late release from
    // the previous turn see that the tab has been used again.
    e.tabs[std::string(tab_id)] = e.turn;
  }
  browser_agent_idle_sweeper_start(st);
  if (newly) {
    // A note left by an earlier release describes a hold that is over, so a fresh hold drops it
    // before the event goes out.
    b.hold_notes.lock()->erase(browser_tab_key(agent_id, tab_id));
    kit::info("browser.hold").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "held");
    browser_emit_hold(st, agent_id, tab_id, true, std::nullopt);
  }
  // The pane's tab is covered at once when the pane has bounds; a tab the
  // pane does not show tells the page its state instead.
  if (browser_tab_is_shown(b, agent_id, tab_id)) browser_shield_sync(st, agent_id, tab_id, false);
  else if (auto s = browser_offscreen_state(st, agent_id, tab_id)) browser_emit_state(st, *s);
}

bool browser_hold_release_record(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                 const std::optional<std::string>& note) {
  auto& b = st.get<BrowserState>();
  const Instant now = st.get<BrowserHolds>().now();
  bool found = false;
  // Copies that are not held are left alone, so their `hold_changed_at` keeps the time of the real
  // release and a repeated call does not restart the idle count. A second call therefore returns
  // false.
  auto release = [&](BrowserTab& t) {
    if (!hold_is_tab(t, agent_id, tab_id) || !t.held) return;
    t.held = false;
    t.hold_changed_at = now;
    t.shield_nonce.reset();
    found = true;
  };
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (*g) release(**g);
  }
  {
    auto g = b.detained.lock();
    for (auto& d : *g) release(d.tab);
  }
  {
    auto g = b.hold_notes.lock();
    const std::string key = browser_tab_key(agent_id, tab_id);
    // The note is stored or erased whether or not a held copy was found.
    if (note) (*g)[key] = *note;
    else g->erase(key);
  }
  // Every end of a hold ends its shield, whoever released it.
  if (found) browser_shield_close(st, agent_id, tab_id);
  return found;
}

std::vector<std::string> browser_held_tabs_of_agent(BrowserState& b, std::string_view agent_id) {
  std::vector<std::string> out;
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (*g && (*g)->agent_id == agent_id && (*g)->held) out.push_back((*g)->tab_id);
  }
  auto g = b.detained.lock();
  for (const auto& d : *g)
    if (d.tab.agent_id == agent_id && d.tab.held) out.push_back(d.tab.tab_id);
  return out;
}

// Reports the end of the hold but does not change `t`. The note goes first, because it must be
// dropped for a tab that is not held as well.
void browser_tab_view_closed(AppState& st, const BrowserTab& t) {
  st.get<BrowserState>().hold_notes.lock()->erase(browser_tab_key(t.agent_id, t.tab_id));
  if (!t.held) return;
  browser_shield_close(st, t.agent_id, t.tab_id);
  kit::info("browser.hold").kv("agent", t.agent_id).kv("tab", t.tab_id).kv("outcome", "released").kv("reason", "viewClosed");
  browser_emit_hold(st, t.agent_id, t.tab_id, false, std::nullopt);
}

// With `ended` 4 and held tabs A stamped 4 and B stamped 5, A is released and B stays. A held tab
// with no stamp is released too, since nothing ties it to a newer turn.
void browser_holds_release_for_turn(AppState& st, uint64_t ended, std::string_view agent_id) {
  auto& b = st.get<BrowserState>();
  const std::vector<std::string> held = browser_held_tabs_of_agent(b, agent_id);
  std::vector<std::string> release;
  {
    // This lock covers only the choice and the pruning of stamps; the releases and events below
    // run after it is dropped.
    auto g = b.turn_holds.lock();
    auto it = g->find(std::string(agent_id));
    if (it == g->end()) {
      release = held;
    } else {
      auto& tabs = it->second.tabs;
      auto newer = [&](const std::string& tab) {
        auto t = tabs.find(tab);
        return t != tabs.end() && t->second > ended;
      };
      for (const auto& tab : held)
        if (!newer(tab)) release.push_back(tab);
      for (auto t = tabs.begin(); t != tabs.end();) {
        const bool in_release = std::find(release.begin(), release.end(), t->first) != release.end();
        const bool in_held = std::find(held.begin(), held.end(), t->first) != held.end();
        // Drops the stamps of released tabs and old stamps of tabs no longer held, so the map does
        // not grow turn by turn. With `ended` 4, an unheld tab stamped 3 goes and one stamped 5
        // stays.
        if (in_release || (!in_held && t->second <= ended)) t = tabs.erase(t);
        else ++t;
      }
    }
  }
  for (const auto& tab : release) {
    // False means no held copy was left, for example when the same id was listed twice; skipping
    // it avoids a second released event.
    if (!browser_hold_release_record(st, agent_id, tab, std::nullopt)) continue;
    kit::info("browser.hold").kv("agent", agent_id).kv("tab", tab).kv("outcome", "released").kv("reason", "turnEnded");
    browser_emit_hold(st, agent_id, tab, false, std::nullopt);
  }
  if (held.size() > release.size())
    kit::info("browser.hold").kv("agent", agent_id).kv("outcome", "kept").kv("reason", "newerTurn").kv("count", held.size() - release.size());
}

// The count goes up at once, before the agent's lock is tried, so calls from here on carry the
// next number. If turn 4 ends while a call has the lock, `ended` is 4 and a new call stamps 5,
// which the delayed release then leaves held.
void browser_turn_end(AppState& st, std::string_view agent_id) {
  uint64_t ended = 0;
  {
    auto g = st.get<BrowserState>().turn_holds.lock();
    auto& e = (*g)[std::string(agent_id)];
    ended = e.turn;
    // Stays at the maximum instead of wrapping to 0, where new stamps would look older than the
    // ended turn.
    if (e.turn != std::numeric_limits<uint64_t>::max()) ++e.turn;
  }
  auto lock = browser_agent_lock(st, agent_id);
  if (lock->try_lock()) {
    // try_lock already took the mutex; adopting it makes the guard responsible only for the
    // unlock.
    std::lock_guard g(*lock, std::adopt_lock);
    browser_holds_release_for_turn(st, ended, agent_id);
    return;
  }
  // Owns a copy of the agent id and a share of the mutex, because the caller's string view and the
  // lock's map row may both be gone when the thread runs.
  auto body = [s = &st, lock, ended, agent = std::string(agent_id)] {
    std::lock_guard g(*lock);
    browser_holds_release_for_turn(*s, ended, agent);
  };
  // Starting a thread copies `body` into the function object, so it is still whole here. When no
  // thread can start or the state is stopping, the release runs on the calling thread and waits
  // for the lock there.
  if (!browser_thread_start(st, "browser-turn-end", body)) body();
}

void browser_turn_start_body(AppState& st, std::string_view agent_id) {
  auto lock = browser_agent_lock(st, agent_id);
  std::lock_guard g(*lock);
  // The closing NUL is part of the prefix, so agent "a1" does not match the keys of agent "a10".
  const std::string prefix = std::string(agent_id) + '\0';
  auto t = st.get<BrowserState>().taken_over.lock();
  // The keys are sorted, so those with the prefix lie side by side: the loop starts at the first
  // and stops at the first that differs.
  for (auto it = t->lower_bound(prefix); it != t->end() && it->starts_with(prefix);) it = t->erase(it);
}

void browser_turn_start(AppState& st, std::string_view agent_id) {
  // Waiting for the agent's lock may take as long as a running tool call that holds it, so it is
  // moved off the caller's thread where possible.
  auto body = [s = &st, agent = std::string(agent_id)] { browser_turn_start_body(*s, agent); };
  if (!browser_thread_start(st, "browser-turn-start", body)) body();
}

// ---- detain, close, unload ---------------------------------------------------------

void browser_view_close(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  auto& b = st.get<BrowserState>();
  const std::string key = browser_webview_key(agent_id, tab_id);
  if (!b.shell || !b.shell->webviews || !b.shell->webviews->find(key)) {
    kit::debug("browser.close").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "absent");
    return;
  }
  if (auto r = b.shell->webviews->close(key); !r) {
    kit::warn("browser.close_failed").kv("agent", agent_id).kv("tab", tab_id).kv("err", r.error());
    return;
  }
  // The close call can succeed while the key still resolves; a second lookup tells the two
  // outcomes apart in the log.
  if (b.shell->webviews->find(key))
    kit::warn("browser.close_pending").kv("agent", agent_id).kv("tab", tab_id).kv("detail", "label_still_resolves");
  else
    kit::debug("browser.close").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "closed");
}

// Its downloads are cut off before the webview closes and reported after;
// the popups it opened go with it (nothing else would close them).
void browser_tab_close(AppState& st, const BrowserTab& t) {
  // Nothing here removes the tab from `shown`, `offscreen` or `detained`; the callers in this file
  // have taken it out before they call.
  browser_downloads_tab_closing(st, t.agent_id, t.tab_id);
  browser_tab_view_closed(st, t);
  browser_popups_close_of(st, t.agent_id, t.tab_id, "tabClosed");
  browser_view_close(st, t.agent_id, t.tab_id);
  browser_downloads_report_interrupted(st, t.agent_id);
}

// The first match decides: a forced close, then a running download, then warmth. The caller gives
// up the tab by value, and it ends either closed or at the back of `detained`.
void browser_tab_detain_or_close(AppState& st, BrowserTab t, bool force_close, bool warm) {
  auto& b = st.get<BrowserState>();
  const bool leased = browser_mcp_lease_held_by(st, t.agent_id);
  if (force_close) return browser_tab_close(st, t);
  std::string_view reason;
  bool kept_warm = false;
  // A running download keeps the tab even when `warm` is false. `kept_warm` stays false for it, so
  // warm eviction and the capacity check pass it over.
  if (browser_downloads_in_flight(b, t.agent_id, t.tab_id)) {
    reason = "downloadInFlight";
  } else if (!warm) {
    // For the lease holder the load is not measured at all; its tab stays warm even when memory is
    // critical.
    return browser_tab_close(st, t);
  } else if (leased || browser_memory_pressure_check(st)) {
    reason = "warm";
    kept_warm = true;
  } else {
    return browser_tab_close(st, t);
  }
  if (b.shell && b.shell->webviews)
    if (auto w = b.shell->webviews->find(browser_webview_key(t.agent_id, t.tab_id))) {
      (void)w->set_bounds(Bounds{0, 0, 0, 0});
      (void)w->hide();
    }
  t.bounds.reset();
  // Logged before the push, because the move below empties the strings of `t`.
  kit::info("browser.detain").kv("agent", t.agent_id).kv("tab", t.tab_id).kv("reason", reason).kv("loading", t.loading);
  // Appending keeps the list in order of age, which the capacity check relies on to drop the
  // oldest first.
  b.detained.lock()->push_back(DetainedTab{std::move(t), kept_warm});
}

namespace {

// Takes out the warm entries `pick` chooses, front to back.
std::vector<BrowserTab> hold_detained_take_if(AppState& st, const std::function<bool(const DetainedTab&)>& pick) {
  std::vector<BrowserTab> out;
  auto g = st.get<BrowserState>().detained.lock();
  for (auto it = g->begin(); it != g->end();) {
    if (pick(*it)) {
      out.push_back(std::move(it->tab));
      it = g->erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void hold_warm_close(AppState& st, std::vector<BrowserTab> tabs, std::string_view reason) {
  for (auto& t : tabs) {
    kit::info("browser.warm_evicted").kv("agent", t.agent_id).kv("tab", t.tab_id).kv("reason", reason);
    browser_tab_close(st, t);
  }
}

}  // namespace

// A lease holder's tabs are skipped even when the call names that agent.
void browser_warm_evict(AppState& st, std::string_view reason, const std::optional<std::string>& agent_id) {
  auto taken = hold_detained_take_if(st, [&](const DetainedTab& d) {
    return d.kept_warm && (!agent_id || d.tab.agent_id == *agent_id) && !browser_mcp_lease_held_by(st, d.tab.agent_id);
  });
  hold_warm_close(st, std::move(taken), reason);
}

// For warm tabs A, B, C from oldest to newest, `left` starts at 2: A and B go and C stays. If A
// belongs to the lease holder it is skipped, and B and C go instead.
void browser_warm_cap_enforce(AppState& st) {
  size_t warm = 0;
  {
    auto g = st.get<BrowserState>().detained.lock();
    for (const auto& d : *g) warm += d.kept_warm ? 1 : 0;
  }
  // Also keeps `warm - 1` from wrapping when there are no warm tabs.
  if (warm < 2) return;
  size_t left = warm - 1;
  auto taken = hold_detained_take_if(st, [&](const DetainedTab& d) {
    // `left` counts down across calls, so the choice depends on entries being offered front to
    // back, once each.
    if (left == 0 || !d.kept_warm || browser_mcp_lease_held_by(st, d.tab.agent_id)) return false;
    --left;
    return true;
  });
  hold_warm_close(st, std::move(taken), "capacity");
}

// Three paths share this body: "agentClosed" forces everything shut, the two switching reasons let
// the shown tab stay warm, and any other word closes it unless a download is running.
void browser_agent_unload(AppState& st, std::string_view agent_id, std::string_view reason) {
  auto& b = st.get<BrowserState>();
  std::lock_guard view(b.view_lock);
  const bool closing = reason == "agentClosed";
  const bool switching = reason == "tabSwitch" || reason == "paneInactive";
  if (closing) {
    const auto held = browser_held_tabs_of_agent(b, agent_id);
    // All holds are cleared before the first event is sent. The copies closed further down are
    // then no longer held, so browser_tab_view_closed does not report the same release again.
    for (const auto& tab : held) browser_hold_release_record(st, agent_id, tab, std::nullopt);
    for (const auto& tab : held) {
      kit::info("browser.hold").kv("agent", agent_id).kv("tab", tab).kv("outcome", "released").kv("reason", "agentClosed");
      browser_emit_hold(st, agent_id, tab, false, std::nullopt);
    }
    const std::string agent(agent_id);
    b.tabs_by_agent.lock()->erase(agent);
    b.project_by_agent.lock()->erase(agent);
    st.get<BrowserHolds>().agent_locks.lock()->erase(agent);
    {
      auto g = b.capture_cursors.lock();
      std::erase_if(*g, [&](const auto& e) { return std::get<0>(e.first) == agent; });
    }
    b.turn_holds.lock()->erase(agent);
    // It leaves the MCP listener; the last agent to leave stops it.
    if (auto leave = g_agent_mcp_leave.load()) leave(st, agent_id);
    std::optional<BrowserTab> off;
    {
      auto g = b.offscreen.lock();
      // The exchange empties the slot under its lock; the tab is closed only after the lock is let
      // go.
      if (*g && (*g)->agent_id == agent_id) off = std::exchange(*g, std::nullopt);
    }
    if (off) browser_tab_detain_or_close(st, std::move(*off), true, false);
  }
  std::optional<BrowserTab> shown;
  {
    auto g = b.shown.lock();
    if (*g && (*g)->agent_id == agent_id) shown = std::exchange(*g, std::nullopt);
  }
  // An agent closed for good also loses every popup its tabs opened; its
  // kept tabs go with the pane's tab, else they are left to eviction.
  const bool had_shown = shown.has_value();
  // A closing agent with no shown tab still goes on, because its popups have to be closed.
  if (!had_shown && !closing) return;
  if (had_shown) {
    // The shield covers only the pane's tab.
    shown->shield_nonce.reset();
    browser_shield_close(st, shown->agent_id, shown->tab_id);
    browser_download_marks_clear(b);
    if (!switching) {
      const std::string key = browser_tab_key(shown->agent_id, shown->tab_id);
      // A switch keeps the remembered title and address; the other reasons forget them.
      b.titles_by_label.lock()->erase(key);
      b.urls_by_label.lock()->erase(key);
    }
    // Runs before the shown tab is detained, so it clears the agent's older warm tabs and not the
    // one about to be kept.
    if (reason == "paneInactive") browser_warm_evict(st, "paneInactive", std::string(agent_id));
    browser_tab_detain_or_close(st, std::move(*shown), closing, switching);
  }
  if (closing) {
    if (had_shown) {
      // Takes every detained entry of the agent, including those kept for a download, not just the
      // warm ones.
      auto taken = hold_detained_take_if(st, [&](const DetainedTab& d) { return d.tab.agent_id == agent_id; });
      for (auto& t : taken) browser_tab_close(st, t);
    }
    browser_popups_close_of(st, agent_id, std::nullopt, "agentClosed");
  }
  if (!had_shown) return;
  // Leaving the browser other than by a switch ends warmth for all agents but the lease holder.
  if (!switching) browser_warm_evict(st, reason, std::nullopt);
  kit::info("browser.unload").kv("agent", agent_id).kv("reason", reason);
}

void browser_unload_orphan(AppState& st) {
  auto& b = st.get<BrowserState>();
  std::lock_guard view(b.view_lock);
  auto t = browser_shown_take(b);
  if (!t) return;
  // Copied now because `*t` is moved away before the log line.
  const std::string agent = t->agent_id;
  t->shield_nonce.reset();
  browser_shield_close(st, t->agent_id, t->tab_id);
  // Neither forced nor warm, so the tab survives only while a download is running.
  browser_tab_detain_or_close(st, std::move(*t), false, false);
  kit::info("browser.unload").kv("agent", agent).kv("reason", "frontendReloaded");
}

// ---- the idle sweeper --------------------------------------------------------------

void browser_agent_idle_pass(AppState& st) {
  auto& b = st.get<BrowserState>();
  auto& h = st.get<BrowserHolds>();
  std::lock_guard view(b.view_lock);
  const Instant now = h.now();
  std::optional<BrowserTab> idle;
  std::optional<std::tuple<std::string, bool, bool, std::optional<Instant>>> kept;
  {
    auto g = b.offscreen.lock();
    if (*g) {
      const BrowserTab& t = **g;
      const bool leased = browser_mcp_lease_held_by(st, t.agent_id);
      // A tab with no recorded hold change is never idle. The test is strict: with the default
      // timings, a tab released exactly 60000 ms ago stays until the next pass 30000 ms later.
      if (!t.held && !leased && t.hold_changed_at && now - *t.hold_changed_at > h.timings.idle_after)
        idle = std::exchange(*g, std::nullopt);
      else
        kept.emplace(t.agent_id, t.held, leased, t.hold_changed_at);
    }
  }
  if (idle) {
    const std::string agent = idle->agent_id;
    browser_tab_detain_or_close(st, std::move(*idle), false, false);
    kit::info("browser.unload").kv("agent", agent).kv("reason", "agentIdle");
  } else if (kept) {
    const auto& [agent, held, leased, since] = *kept;
    auto l = kit::debug("browser.agent_idle_kept");
    l.kv("agent", agent).kv("held", held).kv("leased", leased);
    if (since) l.kv("since_ms", hold_ms_between(*since, now));
    else l.kv("since_ms", "none");
  }
}

void browser_agent_idle_sweeper_start(AppState& st) {
  std::call_once(st.get<BrowserState>().idle_sweeper_once, [&] {
    kit::debug("browser.agent_idle_sweeper").kv("outcome", "started");
    {
      // The state's end wakes the sweeper's wait.
      std::lock_guard lk(st.background.mu);
      st.background.wakers.push_back([bg = &st.background] { bg->cv.notify_all(); });
    }
    (void)browser_thread_start(st, "browser-agent-idle", [s = &st] {
      auto& bg = s->background;
      for (;;) {
        {
          std::unique_lock lk(bg.mu);
          // Returns true once stop is set, which ends the thread, and false on a timeout, which
          // leads to a pass. The predicate also covers a stop set before the wait began and
          // wake-ups meant for others.
          if (bg.cv.wait_for(lk, s->get<BrowserHolds>().timings.idle_pass, [&] { return bg.stop.load(); })) return;
        }
        // Runs with `mu` released, so a slow close does not hold up threads that start or finish
        // meanwhile.
        browser_agent_idle_pass(*s);
      }
    });
  });
}

}  // namespace quorrin::agents::browser
