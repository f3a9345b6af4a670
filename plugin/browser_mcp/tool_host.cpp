/*
 * Shapes tool results and their JSON, hands out the app-wide lease, and decides whether a call may
 * start. tool_start takes the lease before it lists tabs, so the tab pick and the checks after it
 * run under that lease. A refusal travels back in the same ToolStart as the lease, which is freed
 * when the caller runs or drops it.
 */
#include "plugin/browser_mcp/tool_host.h"

#include <boost/json.hpp>

#include "kit/log.h"

namespace quorrin::agents::browser_mcp {

namespace bj = boost::json;

ToolResult text_result(std::string text) { return ToolResult{{ToolContent{ToolContent::text, std::move(text), {}}}, false}; }
ToolResult error_result(std::string text) { return ToolResult{{ToolContent{ToolContent::text, std::move(text), {}}}, true}; }

bj::value tool_result_json(const ToolResult& r) {
  bj::array items;
  for (const ToolContent& c : r.content) {
    bj::object o;
    if (c.kind == ToolContent::image) {
      o["type"] = "image";
      o["data"] = c.body;
      o["mimeType"] = c.mime_type;
    } else {
      o["type"] = "text";
      o["text"] = c.body;
    }
    items.push_back(std::move(o));
  }
  bj::object out;
  out["content"] = std::move(items);
  out["isError"] = r.is_error;
  return out;
}

LeaseRelease mcp_lease_take(const std::shared_ptr<McpLease>& lease, const std::string& agent, std::function<void()> after) {
  if (auto waited = lease->take(agent)) kit::debug("browser.mcp.lease").kv("agent", agent).kv("waited_ms", *waited);
  // The lambda holds its own shared_ptr, so the lease object lives until the release has run, even
  // if the host is gone by then.
  return LeaseRelease([lease, after = std::move(after)] {
    lease->release();
    if (after) after();
  });
}

ToolStart BrowserToolHost::tool_start(const std::string& agent, const std::optional<std::string>& wanted, ToolCallKind kind,
                                      bool new_tab) {
  ToolStart s{mcp_lease(agent), {}};
  auto picked = browser::browser_tool_tab_pick(list_tabs(agent), wanted, kind == ToolCallKind::navigate);
  if (!picked) {
    s.start.refusal = std::move(picked.error());
    return s;
  }
  const std::string& tab = *picked;
  s.start.tab = tab;
  const std::string taken = "Tab taken over by the user";
  if (kind == ToolCallKind::navigate) {
    // An empty tab means there is none yet, and a new tab leaves the picked one alone, so a
    // takeover blocks a navigation only when it would reuse that tab.
    if (!tab.empty() && !new_tab && is_taken_over(agent, tab)) s.start.refusal = taken;
    return s;
  }
  if (is_taken_over(agent, tab)) {
    s.start.refusal = taken;
    return s;
  }
  // Only a true answer skips check_control; false and an error both fall through to it, and its
  // error becomes the refusal.
  if (auto rebuilt = resolve_tab(agent, tab); rebuilt && *rebuilt) {
    s.start.rebuilt = true;
    return s;
  }
  if (auto ok = check_control(agent, tab); !ok) s.start.refusal = ok.error();
  return s;
}

LeaseRelease UnavailableToolHost::mcp_lease(const std::string& agent) { return mcp_lease_take(lease_, agent); }

}  // namespace quorrin::agents::browser_mcp
