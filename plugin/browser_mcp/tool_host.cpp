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
  return LeaseRelease([lease, after = std::move(after)] {
    lease->release();
    if (after) after();
  });
}

LeaseRelease UnavailableToolHost::mcp_lease(const std::string& agent) { return mcp_lease_take(lease_, agent); }

}  // namespace quorrin::agents::browser_mcp
