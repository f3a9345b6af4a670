// The page-side operations of the tool host (slots 10 to 16): calls of the
// page agent in a tab (the expression built from the method table, the
// reply's stale and error answers turned into texts), the two presence
// probes, the wrapped evaluation, the console and network queries with
// their per-tab cursors, and the screenshot (checked, fitted to the wanted
// width, refused when blank, halved once past 3 MiB, base64). A browser
// gives them five things: whether the tab has a live webview, the page
// agent's nonce of that webview, a script run there with the 10 s limit,
// an activity note, and the picture of the tab.
#pragma once

#include <map>
#include <mutex>
#include <tuple>

#include "plugin/browser_mcp/tool_host.h"

namespace quorrin::agents::browser_mcp {

inline constexpr size_t kScreenshotCap = 3'145'728;

// The call expression of one page agent method (none for a method the
// table does not know): window["zadovuvazAradOveri_<nonce>"].m(args...).
std::optional<std::string> page_call_expression(std::string_view nonce, std::string_view method, const boost::json::object& args);
// The script `evaluate` runs around an expression.
std::string evaluate_script(std::string_view expression);

// Fits w × h into the box: kept when the box is its size, else both sides
// times the smaller ratio, rounded half away from zero, at least 1.
std::pair<uint32_t, uint32_t> fit_into_box(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh);
// The capture's PNG made ready for the tool: the picture (fitted to
// `max_width` when wider), or "captureFailed" for one that does not decode,
// is blank or fully transparent. The cap is applied apart.
std::expected<std::pair<std::string, std::pair<uint32_t, uint32_t>>, std::string> screenshot_prepare(const std::string& png,
                                                                                                     uint32_t max_width);
// One halving of a PNG past the cap; "Screenshot too large" when it fails
// or is still past it.
std::expected<std::pair<std::string, std::pair<uint32_t, uint32_t>>, std::string> screenshot_cap(std::string png, uint32_t w,
                                                                                                 uint32_t h, size_t cap = kScreenshotCap);

class PageToolHost : public BrowserToolHost {
 public:
  Or<boost::json::value> page_call(const std::string& agent, Tab tab, const std::string& method,
                                   const boost::json::object& args) override;
  bool wait_text(const std::string& agent, Tab tab, const std::string& text) override;
  bool wait_selector(const std::string& agent, Tab tab, const std::string& selector) override;
  Or<EvalText> evaluate(const std::string& agent, Tab tab, const std::string& expression) override;
  Or<Screenshot> screenshot(const std::string& agent, Tab tab, uint32_t max_width) override;
  Or<std::string> console(const std::string& agent, Tab tab, const std::optional<std::string>& level,
                          const std::optional<std::string>& pattern, bool since_last_call) override;
  Or<std::string> network(const std::string& agent, Tab tab, const std::optional<std::string>& status,
                          const std::optional<std::string>& host_pattern, bool since_last_call) override;

 protected:
  // Success (with whether the webview had to be made again), or the
  // browser's reason ("notLiveWebview", or its own text).
  virtual Or<bool> page_live(const std::string& agent, Tab tab) = 0;
  virtual std::optional<std::string> page_agent_nonce(const std::string& agent, Tab tab) = 0;
  // The script's completion value as JSON text; "Unknown tab" when no
  // webview has the tab, "Page did not respond within 10 s" past the limit.
  virtual Or<std::string> page_eval(const std::string& agent, Tab tab, const std::string& script) = 0;
  virtual void page_touch(const std::string& agent, Tab tab) = 0;
  // The tab's picture as PNG bytes, or why not: "notLiveWebview",
  // "captureTimeout", or the capture's own error text.
  virtual Or<std::string> page_capture(const std::string& agent, Tab tab) = 0;
  // The (generation, next sequence) kept for the tab's console or network.
  virtual std::pair<std::string, uint64_t> log_cursor_get(const std::string& agent, Tab tab, std::string_view kind);
  virtual void log_cursor_set(const std::string& agent, Tab tab, std::string_view kind, std::pair<std::string, uint64_t> c);

 private:
  Or<std::string> log_query(const std::string& agent, Tab tab, std::string_view kind, const std::optional<std::string>& filter,
                            const std::optional<std::string>& pattern, bool since);
  std::mutex cursors_mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::string, uint64_t>> cursors_;
};

}  // namespace quorrin::agents::browser_mcp
