/*
 * Decides how one agent tool call may start and reports it in a ToolCallStart. The picked tab is
 * stored before the take-over checks, so a call refused there still names its tab; only a failed
 * pick leaves it unset. A navigate call ends after one check, while a page call goes on to the
 * live and hold steps.
 */
#include "plugin/browser/tool_call.h"

#include <mutex>

#include "plugin/browser/holds.h"
#include "plugin/browser/tab_open.h"

namespace quorrin::agents::browser {

ToolCallStart browser_tool_call_begin(AppState& st, std::string_view agent_id, const std::optional<std::string>& wanted,
                                      ToolCallKind kind, bool new_tab) {
  auto& b = st.get<BrowserState>();
  (void)browser_mcp_lease_take(st, agent_id);
  ToolCallStart out;
  auto picked = browser_tool_tab_pick(browser_tabs_of_agent(b, agent_id), wanted, kind == ToolCallKind::navigate);
  if (!picked) {
    out.refusal = std::move(picked.error());
    return out;
  }
  const std::string& tab = *picked;
  out.tab = tab;
  constexpr std::string_view kTaken = "Tab taken over by the user";
  if (kind == ToolCallKind::navigate) {
    if (!tab.empty() && !new_tab && browser_tab_taken_over(b, agent_id, tab)) out.refusal = std::string(kTaken);
    return out;
  }
  if (browser_tab_taken_over(b, agent_id, tab)) {
    out.refusal = std::string(kTaken);
    return out;
  }
  // A tab that cannot be made live goes on to the tool, which says so.
  if (auto live = browser_tab_resolve_live(st, agent_id, tab); live && *live) {
    out.rebuilt = true;
    return out;
  }
  // Asked again after the resolve, since the user may take over while it runs.
  if (browser_tab_taken_over(b, agent_id, tab)) {
    out.refusal = std::string(kTaken);
    return out;
  }
  std::lock_guard view(b.view_lock);
  browser_tab_hold_for_agent(st, agent_id, tab);
  return out;
}

}  // namespace quorrin::agents::browser
