// The browser's side of the start of one agent tool call, in one call: the
// app-wide MCP lease taken, the tab picked from the agent's strip, and the
// checks a tool passes before it touches the page (the user's take-over,
// the tab made live, the control check that holds it). The MCP server asks
// this once per call instead of walking the steps across the room's edge.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/browser/browser_state.h"

namespace quorrin::agents::browser {

// The tab a tool acts in: the named one ("Unknown tab" when the agent has no
// such tab), else the active one, else the first; with no tabs at all an
// empty id when `none_ok`, else "No tabs: navigate somewhere first".
template <class T>
std::expected<std::string, std::string> browser_tool_tab_pick(const std::vector<T>& tabs,
                                                              const std::optional<std::string>& wanted, bool none_ok) {
  if (wanted) {
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](const T& t) { return t.id == *wanted; });
    if (it == tabs.end()) return std::unexpected(std::string("Unknown tab"));
    return it->id;
  }
  if (!tabs.empty()) {
    auto it = std::find_if(tabs.begin(), tabs.end(), [](const T& t) { return t.active; });
    return (it == tabs.end() ? tabs.front() : *it).id;
  }
  if (none_ok) return std::string();
  return std::unexpected(std::string("No tabs: navigate somewhere first"));
}

enum class ToolCallKind : uint8_t {
  navigate,  // may have no tab yet; only a tab kept (not a new one) is checked for take-over
  page,      // acts in a live tab the agent controls
};

struct ToolCallStart {
  std::optional<std::string> tab;      // the tab picked (empty: none yet), unset when none could be
  std::optional<std::string> refusal;  // the tool's error text, when it must not go on
  // A page tab whose webview had to be made again: its load is to be waited
  // for, and the control check is still to come.
  bool rebuilt = false;
};

// Takes the MCP lease for the agent (the caller gives it back with
// browser_mcp_lease_release, refused or not), picks the tab and, for a page
// call, refuses a taken-over tab, makes the tab live and, unless it was
// rebuilt, passes the control check (take-over again, then the hold under
// `view_lock`).
ToolCallStart browser_tool_call_begin(AppState& st, std::string_view agent_id, const std::optional<std::string>& wanted,
                                      ToolCallKind kind, bool new_tab);

}  // namespace quorrin::agents::browser
