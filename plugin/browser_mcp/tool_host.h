// The browser as the tools see it: `BrowserToolHost`, the seventeen
// operations every tool call goes through (slot order fixed: 0 mcp_lease
// ... 9 is_taken_over, 10 page_call ... 16 network) and the start of a call
// (`tool_start`: lease, tab and checks at once), the app-wide MCP lease
// that lets one tool call act at a time in arrival order, and the result a
// tool gives. The dispatcher and the handlers never touch the browser's
// state; a host implements these over it (the app's, or a test's own).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/browser/mcp_lease.h"
#include "plugin/browser/tool_call.h"

namespace quorrin::agents::browser_mcp {

struct ToolContent {
  enum Kind : uint8_t { text, image } kind = text;
  std::string body;       // the text, or the base64 data
  std::string mime_type;  // image only
};
struct ToolResult {
  std::vector<ToolContent> content;
  bool is_error = false;
};
ToolResult text_result(std::string text);
ToolResult error_result(std::string text);
// {"content": [...], "isError": b}
boost::json::value tool_result_json(const ToolResult& r);

struct ToolTab {
  std::string id, host, title;
  bool active = false, held = false;
};
enum class LoadOutcome : uint8_t { loaded = 0, failed = 1, timedOut = 2 };
struct ReleaseOutcome {
  std::optional<std::string> tab;
  bool released = false;
};
struct EvalText {
  std::string text;
  bool truncated = false;
};
struct Screenshot {
  std::string png_base64;
  uint32_t width = 0, height = 0;
};

// The one-shot end of a lease: runs its action once, when run or dropped.
class LeaseRelease {
 public:
  LeaseRelease() = default;
  explicit LeaseRelease(std::function<void()> action) : action_(std::move(action)) {}
  LeaseRelease(LeaseRelease&& o) noexcept : action_(std::exchange(o.action_, nullptr)) {}
  LeaseRelease& operator=(LeaseRelease&& o) noexcept {
    if (this != &o) {
      run();
      action_ = std::exchange(o.action_, nullptr);
    }
    return *this;
  }
  ~LeaseRelease() { run(); }
  void run() {
    if (auto a = std::exchange(action_, nullptr)) a();
  }
  explicit operator bool() const { return static_cast<bool>(action_); }

 private:
  std::function<void()> action_;
};

// The ticket lock of slot 0 is the browser's one (mcp_lease.h).
using browser::McpLease;
using browser::ToolCallKind;

// A tool call's start: the lease it holds from now on, and what
// browser_tool_call_begin (tool_call.h) answers.
struct ToolStart {
  LeaseRelease lease;
  browser::ToolCallStart start;
};

class BrowserToolHost {
 public:
  virtual ~BrowserToolHost() = default;
  using Tab = const std::string&;
  template <class T>
  using Or = std::expected<T, std::string>;

  virtual LeaseRelease mcp_lease(const std::string& agent) = 0;                                          // 0
  virtual Or<bool> resolve_tab(const std::string& agent, Tab tab) = 0;                                  // 1
  virtual std::vector<ToolTab> list_tabs(const std::string& agent) = 0;                                  // 2
  virtual Or<std::string> open(const std::string& agent, const std::optional<std::string>& tab,        // 3
                               const std::string& url, bool new_tab) = 0;
  // Loaded: the page's title is the one tab_title gives from then on.
  virtual LoadOutcome wait_load(const std::string& agent, Tab tab, uint64_t limit_ms) = 0;              // 4
  virtual std::string tab_title(const std::string& agent, Tab tab) = 0;                                  // 5
  virtual std::string tab_host(const std::string& agent, Tab tab) = 0;                                   // 6
  virtual Or<void> check_control(const std::string& agent, Tab tab) = 0;                                // 7
  virtual ReleaseOutcome release_hold(const std::string& agent, const std::optional<std::string>& tab,  // 8
                                      const std::optional<std::string>& message) = 0;
  virtual bool is_taken_over(const std::string& agent, Tab tab) = 0;                                     // 9
  virtual Or<boost::json::value> page_call(const std::string& agent, Tab tab, const std::string& method,  // 10
                                           const boost::json::object& args) = 0;
  virtual bool wait_text(const std::string& agent, Tab tab, const std::string& text) = 0;               // 11
  virtual bool wait_selector(const std::string& agent, Tab tab, const std::string& selector) = 0;       // 12
  virtual Or<EvalText> evaluate(const std::string& agent, Tab tab, const std::string& expression) = 0;  // 13
  virtual Or<Screenshot> screenshot(const std::string& agent, Tab tab, uint32_t max_width) = 0;         // 14
  virtual Or<std::string> console(const std::string& agent, Tab tab, const std::optional<std::string>& level,  // 15
                                  const std::optional<std::string>& pattern, bool since_last_call) = 0;
  virtual Or<std::string> network(const std::string& agent, Tab tab, const std::optional<std::string>& status,  // 16
                                  const std::optional<std::string>& host_pattern, bool since_last_call) = 0;

  // The lease, the tab and the checks before a tool runs. Here from the
  // slots above in the same order; the app's host asks its browser once.
  virtual ToolStart tool_start(const std::string& agent, const std::optional<std::string>& wanted, ToolCallKind kind,
                               bool new_tab);
};

// The host of a build whose browser cannot show pages: the agent has no
// tabs, and what needs a page says the browser is not available.
class UnavailableToolHost : public BrowserToolHost {
 public:
  explicit UnavailableToolHost(std::shared_ptr<McpLease> lease) : lease_(std::move(lease)) {}
  static constexpr std::string_view kNotAvailable = "The built-in browser is not available in this build";
  LeaseRelease mcp_lease(const std::string& agent) override;
  Or<bool> resolve_tab(const std::string&, Tab) override { return std::unexpected(std::string("Unknown tab")); }
  std::vector<ToolTab> list_tabs(const std::string&) override { return {}; }
  Or<std::string> open(const std::string&, const std::optional<std::string>&, const std::string&, bool) override {
    return std::unexpected(std::string(kNotAvailable));
  }
  LoadOutcome wait_load(const std::string&, Tab, uint64_t) override { return LoadOutcome::failed; }
  std::string tab_title(const std::string&, Tab) override { return {}; }
  std::string tab_host(const std::string&, Tab) override { return "-"; }
  Or<void> check_control(const std::string&, Tab) override { return std::unexpected(std::string(kNotAvailable)); }
  ReleaseOutcome release_hold(const std::string&, const std::optional<std::string>& tab,
                              const std::optional<std::string>&) override {
    return {tab, false};
  }
  bool is_taken_over(const std::string&, Tab) override { return false; }
  Or<boost::json::value> page_call(const std::string&, Tab, const std::string&, const boost::json::object&) override {
    return std::unexpected(std::string("Unknown tab"));
  }
  bool wait_text(const std::string&, Tab, const std::string&) override { return false; }
  bool wait_selector(const std::string&, Tab, const std::string&) override { return false; }
  Or<EvalText> evaluate(const std::string&, Tab, const std::string&) override {
    return std::unexpected(std::string("Unknown tab"));
  }
  Or<Screenshot> screenshot(const std::string&, Tab, uint32_t) override {
    return std::unexpected(std::string("Screenshot failed"));
  }
  Or<std::string> console(const std::string&, Tab, const std::optional<std::string>&, const std::optional<std::string>&,
                          bool) override {
    return std::unexpected(std::string("Unknown tab"));
  }
  Or<std::string> network(const std::string&, Tab, const std::optional<std::string>&, const std::optional<std::string>&,
                          bool) override {
    return std::unexpected(std::string("Unknown tab"));
  }

 private:
  std::shared_ptr<McpLease> lease_;
};

// The lease of slot 0 as every host takes it: waits its turn, logs the
// wait ("browser.mcp.lease agent= waited_ms=") when there was one, and
// gives back a release that runs `after` once the lease is free again.
LeaseRelease mcp_lease_take(const std::shared_ptr<McpLease>& lease, const std::string& agent,
                            std::function<void()> after = {});

}  // namespace quorrin::agents::browser_mcp
