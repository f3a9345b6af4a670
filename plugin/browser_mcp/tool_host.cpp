#include "plugin/browser_mcp/tool_host.h"

#include <boost/json.hpp>

#include <chrono>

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

std::optional<uint64_t> McpLease::take(const std::string& agent) {
  auto start = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  const uint64_t ticket = next_++;
  const bool at_once = serving_ == ticket;
  cv_.wait(lk, [&] { return serving_ == ticket; });
  holder_ = agent;
  if (at_once) return std::nullopt;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void McpLease::release() {
  {
    std::lock_guard lk(mu_);
    holder_.reset();
    ++serving_;
  }
  cv_.notify_all();
}

bool McpLease::held_by(const std::string& agent) const {
  std::lock_guard lk(mu_);
  return holder_ && *holder_ == agent;
}

std::optional<std::string> McpLease::holder() const {
  std::lock_guard lk(mu_);
  return holder_;
}

uint64_t McpLease::drawn() const {
  std::lock_guard lk(mu_);
  return next_;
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
