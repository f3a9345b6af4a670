#include "plugin/browser_mcp/app_host.h"

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "base/json/write.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/agents/ids.h"
#include "plugin/browser/browser_tabs.h"
#include "plugin/browser/browser_url.h"
#include "plugin/browser/capture.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/page_events.h"
#include "plugin/browser/tab_open.h"
#include "plugin/browser_mcp/mcp_state.h"
#include "plugin/browser_mcp/texts.h"
#include "platform/shell/webview.h"

namespace quorrin::agents::browser_mcp {

namespace bj = boost::json;
namespace br = browser;
using namespace std::chrono;

namespace {

constexpr auto kPageLimit = 10s;
// How long a loaded page may take to say its title.
constexpr auto kTitleLimit = 1s;
// A script still running a little after its answer was given up is ended,
// so a page caught in an endless loop answers the next call.
constexpr auto kScriptEnd = kPageLimit + 500ms;

bool is_tab(const std::optional<br::BrowserTab>& t, std::string_view agent, std::string_view tab) {
  return t && t->agent_id == agent && t->tab_id == tab;
}

// Runs `fn` on the tab's record in the first holder that has it.
template <class F>
bool with_record(br::BrowserState& b, std::string_view agent, std::string_view tab, F&& fn) {
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (is_tab(*g, agent, tab)) {
      fn(**g);
      return true;
    }
  }
  auto g = b.detained.lock();
  for (auto& d : *g)
    if (d.tab.agent_id == agent && d.tab.tab_id == tab) {
      fn(d.tab);
      return true;
    }
  return false;
}

}  // namespace

std::shared_ptr<platform::shell::Webview> AppToolHost::webview(const std::string& agent, const std::string& tab) {
  auto& b = st_.get<BrowserState>();
  if (!b.shell || !b.shell->webviews) return nullptr;
  return b.shell->webviews->find(br::browser_webview_key(agent, tab));
}

LeaseRelease AppToolHost::lease_release(const std::string& agent) {
  return LeaseRelease([s = &st_, agent] { br::browser_mcp_lease_release(*s, agent); });
}

LeaseRelease AppToolHost::mcp_lease(const std::string& agent) {
  (void)br::browser_mcp_lease_take(st_, agent);
  return lease_release(agent);
}

ToolStart AppToolHost::tool_start(const std::string& agent, const std::optional<std::string>& wanted, ToolCallKind kind,
                                  bool new_tab) {
  auto start = br::browser_tool_call_begin(st_, agent, wanted, kind, new_tab);
  return ToolStart{lease_release(agent), std::move(start)};
}

BrowserToolHost::Or<bool> AppToolHost::resolve_tab(const std::string& agent, Tab tab) {
  auto r = br::browser_tab_resolve_live(st_, agent, tab);
  if (!r) return std::unexpected(r.error() == "notLiveWebview" ? std::string("Unknown tab") : r.error());
  return *r;
}

std::vector<ToolTab> AppToolHost::list_tabs(const std::string& agent) {
  auto held = br::browser_held_tab_set(st_, agent);
  std::vector<ToolTab> out;
  // The live document's title where the tab has a webview, else the recorded one.
  for (auto& e : br::browser_tabs_of_agent(st_.get<BrowserState>(), agent))
    out.push_back({e.id, e.host, br::browser_tab_webview_title(st_, agent, e.id).value_or(e.title), e.active,
                   held.contains(e.id)});
  return out;
}

BrowserToolHost::Or<std::string> AppToolHost::open(const std::string& agent, const std::optional<std::string>& given,
                                                    const std::string& url, bool new_tab) {
  auto& b = st_.get<BrowserState>();
  auto entries = br::browser_tabs_of_agent(b, agent);
  auto fresh = [] { return agents::uuid_v4_simple(); };
  std::string tab;
  if (given) {
    bool known = false;
    for (const auto& e : entries) known = known || e.id == *given;
    if (!known) return std::unexpected(std::string("Unknown tab"));
    tab = new_tab ? fresh() : *given;
  } else if (new_tab || entries.empty()) {
    tab = fresh();
  } else {
    for (const auto& e : entries)
      if (e.active) {
        tab = e.id;
        break;
      }
    if (tab.empty()) tab = fresh();
  }
  auto parsed = br::url_parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return std::unexpected(std::string("Refused: only http and https URLs"));
  const std::string host = parsed->host.value_or("");
  {
    auto g = b.tabs_by_agent.lock();
    auto& list = (*g)[agent];
    bool found = false;
    for (auto& e : list) {
      e.active = e.id == tab;
      if (e.id == tab) {
        found = true;
        e.url = url;
        e.host = host;
        e.title.clear();
      }
    }
    if (!found) list.push_back({tab, "", url, host, true});
  }
  if (!br::browser_agent_exists(st_, agent)) return std::unexpected(std::string("Unknown tab"));

  const std::string key = br::browser_tab_key(agent, tab);
  const auto start = steady_clock::now();
  std::unique_lock view(b.view_lock);
  // A live tab is navigated where it is, unless it shows the page already:
  // one whose last load failed shows an error page at the address it had
  // (or the one that failed), so it loads again.
  for (auto* holder : {&b.shown, &b.offscreen}) {
    std::optional<std::string> current;
    bool failed = false;
    {
      auto g = holder->lock();
      if (is_tab(*g, agent, tab)) {
        current = (*g)->url;
        failed = (*g)->load_failed || (*g)->crashed;
      }
    }
    if (!current) continue;
    if (br::browser_tab_taken_over(b, agent, tab)) return std::unexpected(std::string("Tab taken over by the user"));
    br::browser_tab_hold_for_agent(st_, agent, tab);
    if (*current != parsed->text || failed) {
      if (auto w = webview(agent, tab)) (void)w->navigate(parsed->text);
      std::optional<br::BrowserStatePayload> emit;
      {
        auto g = holder->lock();
        if (*g) {
          (*g)->title.clear();
          emit = br::browser_tab_navigate(**g, parsed->text);
        }
      }
      // Only the pane's tab reaches the page.
      if (emit && holder == &b.shown) br::browser_emit_state(st_, *emit);
    }
    if (holder == &b.shown)
      kit::info("browser.open")
          .kv("agent", agent)
          .kv("tab", tab)
          .kv("host", host.empty() ? std::string("unknown") : host)
          .kv("outcome", "reopened")
          .kv("took_ms", time::ms_since(start));
    view.unlock();
    br::browser_tab_touch_activity(b, agent, tab, steady_clock::now());
    return tab;
  }
  // Otherwise a detained view showing this page in the same profile comes
  // back; any other is closed and a fresh one opened.
  const std::string profile = br::browser_agent_profile(st_, agent);
  auto kept = br::browser_detained_take(b, agent, tab);
  if (kept && kept->url == parsed->text && kept->profile_id == profile) {
    kept->bounds.reset();
    br::browser_offscreen_install(st_, std::move(*kept));
  } else {
    if (kept) br::browser_tab_close(st_, *kept);
    auto opened = br::browser_tab_open_webview(st_, agent, tab, *parsed, profile, start);
    if (!opened) return std::unexpected(opened.error() == "unknownAgent" ? std::string("Unknown tab") : opened.error());
  }
  view.unlock();
  if (auto ok = check_control(agent, tab); !ok) return std::unexpected(ok.error());
  br::browser_tab_touch_activity(b, agent, tab, steady_clock::now());
  return tab;
}

LoadOutcome AppToolHost::wait_load(const std::string& agent, Tab tab, uint64_t limit_ms) {
  auto& b = st_.get<BrowserState>();
  const auto deadline = steady_clock::now() + milliseconds(limit_ms);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lk(b.load_mu);
      seen = b.load_changes;
    }
    bool loading = false, committed = false, failed = false;
    bool found = with_record(b, agent, tab, [&](br::BrowserTab& t) {
      loading = t.loading;
      committed = t.committed;
      failed = t.load_failed;
    });
    const bool past = steady_clock::now() >= deadline;
    if (found) {
      if (failed) return LoadOutcome::failed;
      if (committed && !loading) {
        title_settle(agent, tab);
        return LoadOutcome::loaded;
      }
      // At the limit, a page that committed and still loads is slow; one
      // whose navigation never committed did not load at all.
      if (past) return committed ? LoadOutcome::timedOut : LoadOutcome::failed;
    } else if (past) {
      return LoadOutcome::failed;
    }
    // Woken by the next change of the tabs' load flags (every load, paint
    // and failure signal counts one); a record that is gone is only
    // answered at the limit, so nothing else needs looking at before.
    std::unique_lock lk(b.load_mu);
    b.load_cv.wait_until(lk, deadline, [&] { return b.load_changes != seen; });
  }
}

void AppToolHost::title_settle(const std::string& agent, Tab tab) {
  // The webview tells its title only when it changed, so a page of the
  // title the last one had tells nothing: the loaded document is asked.
  auto w = webview(agent, tab);
  if (!w || w->closed()) return;
  auto title = page_eval_answer(w->evaluate(page_eval_script("document.title")), kTitleLimit);
  if (!title) return;
  boost::system::error_code ec;
  bj::value v = bj::parse(*title, ec);
  if (!ec && v.is_string()) br::browser_on_title_changed(st_, agent, tab, v.get_string());
}

std::string AppToolHost::tab_title(const std::string& agent, Tab tab) {
  if (auto t = br::browser_tab_live_title(st_, agent, tab)) return *t;
  for (const auto& e : br::browser_tabs_of_agent(st_.get<BrowserState>(), agent))
    if (e.id == tab) return e.title;
  return {};
}

std::string AppToolHost::tab_host(const std::string& agent, Tab tab) {
  for (const auto& e : br::browser_tabs_of_agent(st_.get<BrowserState>(), agent))
    if (e.id == tab) return e.host;
  return "-";
}

BrowserToolHost::Or<void> AppToolHost::check_control(const std::string& agent, Tab tab) {
  auto& b = st_.get<BrowserState>();
  if (br::browser_tab_taken_over(b, agent, tab)) return std::unexpected(std::string("Tab taken over by the user"));
  std::lock_guard view(b.view_lock);
  br::browser_tab_hold_for_agent(st_, agent, tab);
  return {};
}

ReleaseOutcome AppToolHost::release_hold(const std::string& agent, const std::optional<std::string>& given,
                                         const std::optional<std::string>& message) {
  auto& b = st_.get<BrowserState>();
  std::string tab;
  if (given) {
    tab = *given;
  } else {
    for (auto* holder : {&b.shown, &b.offscreen}) {
      auto g = holder->lock();
      if (*g && (*g)->agent_id == agent) {
        tab = (*g)->tab_id;
        break;
      }
    }
    if (tab.empty()) return {std::nullopt, false};
  }
  const bool released = br::browser_hold_release_record(st_, agent, tab, message);
  if (released) kit::info("browser.hold").kv("agent", agent).kv("tab", tab).kv("outcome", "released").kv("reason", "explicit");
  br::browser_emit_hold(st_, agent, tab, false, message);
  return {tab, released};
}

bool AppToolHost::is_taken_over(const std::string& agent, Tab tab) {
  return br::browser_tab_taken_over(st_.get<BrowserState>(), agent, tab);
}

BrowserToolHost::Or<bool> AppToolHost::page_live(const std::string& agent, Tab tab) {
  auto r = br::browser_tab_resolve_live(st_, agent, tab);
  if (!r) return std::unexpected(r.error());
  return *r;
}

std::optional<std::string> AppToolHost::page_agent_nonce(const std::string& agent, Tab tab) {
  std::optional<std::string> nonce;
  with_record(st_.get<BrowserState>(), agent, tab, [&](br::BrowserTab& t) {
    if (!t.agent_nonce.empty()) nonce = t.agent_nonce;
  });
  return nonce;
}

std::string page_eval_script(std::string_view expression) {
  // The line break ends a comment the expression may close with.
  return "(async()=>{try{return {v:await (" + std::string(expression) + "\n)};}catch(e){return null;}})()";
}

PageToolHost::Or<std::string> page_eval_answer(std::future<std::expected<bj::value, std::string>> answer,
                                               milliseconds limit) {
  if (answer.wait_for(limit) != std::future_status::ready)
    return std::unexpected(std::string("Page did not respond within 10 s"));
  std::expected<bj::value, std::string> r;
  try {
    r = answer.get();
  } catch (const std::future_error&) {  // dropped unanswered
    return std::unexpected(std::string("Page did not respond within 10 s"));
  }
  if (!r) {
    // A script the page never got is the one failure said in the log. The
    // browser's own answer to one it got (an expression that does not
    // parse, a script it ended) is no failure of the request: the script
    // answers null when it throws, so no text the page threw is here.
    if (r.error() == platform::shell::kWebviewClosed)
      kit::warn("browser.mcp.eval_failed").kv("err", log::quoted(r.error()));
    return std::unexpected(std::string("Page did not respond within 10 s"));
  }
  const bj::object* o = r->if_object();
  const bj::value* v = o ? o->if_contains("v") : nullptr;
  return v ? json::to_text(*v) : std::string("null");
}

BrowserToolHost::Or<std::string> AppToolHost::page_eval(const std::string& agent, Tab tab, const std::string& script) {
  auto w = webview(agent, tab);
  if (!w || w->closed()) return std::unexpected(std::string("Unknown tab"));
  return page_eval_answer(w->evaluate(page_eval_script(script), duration_cast<milliseconds>(kScriptEnd)), kPageLimit);
}

void AppToolHost::page_touch(const std::string& agent, Tab tab) {
  br::browser_tab_touch_activity(st_.get<BrowserState>(), agent, tab, steady_clock::now());
}

BrowserToolHost::Or<std::string> AppToolHost::page_capture(const std::string& agent, Tab tab) {
  auto w = webview(agent, tab);
  if (!w || w->closed()) return std::unexpected(std::string("notLiveWebview"));
  auto f = w->capture_png();
  if (f.wait_for(kPageLimit) != std::future_status::ready) return std::unexpected(std::string("captureTimeout"));
  auto r = f.get();
  if (!r) return std::unexpected(r.error());
  return std::string(r->begin(), r->end());
}

std::pair<std::string, uint64_t> AppToolHost::log_cursor_get(const std::string& agent, Tab tab, std::string_view kind) {
  return br::browser_capture_cursor_get(st_.get<BrowserState>(), agent, tab, kind);
}

void AppToolHost::log_cursor_set(const std::string& agent, Tab tab, std::string_view kind,
                                 std::pair<std::string, uint64_t> c) {
  br::browser_capture_cursor_set(st_.get<BrowserState>(), agent, tab, kind, std::move(c.first), c.second);
}

void browser_mcp_state_install(AppState& st, McpServices s) {
  auto& mcp = st.get<BrowserMcpState>();
  mcp.own_origin = std::move(s.own_origin);
  mcp.tool_host_set(std::make_shared<AppToolHost>(st));
}

}  // namespace quorrin::agents::browser_mcp
