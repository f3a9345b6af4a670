// The tool host of the running app: the seventeen operations over the
// built-in browser's state (`BrowserState`) and the tab webviews the shell
// gives it. It keeps no state of its own beyond the app it acts on: the
// lease, the holds and their release are the browser's own (holds.h), so a
// lease given back runs the browser's eviction passes, and a hold carries
// the agent's turn for the turn end's release.
//
// Holding: a tab an agent opened or took control of is held
// (`browser_tab_hold_for_agent`); an explicit release clears the mark,
// keeps or drops the agent's note and always emits "browser:hold".
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "plugin/browser/browser_state.h"
#include "plugin/browser_mcp/page_host.h"

namespace quorrin::agents::browser_mcp {

// The script a page call runs in the tab: the given expression's value (a
// promise awaited) as {"v": value}, and null when it throws, so that a
// page's thrown text reaches neither the agent nor the log.
std::string page_eval_script(std::string_view expression);
// The answer of that script within `limit`: the JSON text of its value
// ("null" when it threw or had none). A script that could not be sent to
// the page (`kWebviewClosed`: the webview went away, its browser or pipe
// failed) logs WARN "browser.mcp.eval_failed err=<quoted error>"; it, the
// browser's error answer, an answer past the limit and one dropped unsent
// give "Page did not respond within 10 s".
PageToolHost::Or<std::string> page_eval_answer(std::future<std::expected<boost::json::value, std::string>> answer,
                                               std::chrono::milliseconds limit);

class AppToolHost : public PageToolHost {
 public:
  explicit AppToolHost(AppState& st) : st_(st) {}

  LeaseRelease mcp_lease(const std::string& agent) override;
  Or<bool> resolve_tab(const std::string& agent, Tab tab) override;
  std::vector<ToolTab> list_tabs(const std::string& agent) override;
  Or<std::string> open(const std::string& agent, const std::optional<std::string>& tab, const std::string& url,
                       bool new_tab) override;
  LoadOutcome wait_load(const std::string& agent, Tab tab, uint64_t limit_ms) override;
  std::string tab_title(const std::string& agent, Tab tab) override;
  std::string tab_host(const std::string& agent, Tab tab) override;
  Or<void> check_control(const std::string& agent, Tab tab) override;
  ReleaseOutcome release_hold(const std::string& agent, const std::optional<std::string>& tab,
                              const std::optional<std::string>& message) override;
  bool is_taken_over(const std::string& agent, Tab tab) override;
  // One call into the browser (browser_tool_call_begin).
  ToolStart tool_start(const std::string& agent, const std::optional<std::string>& wanted, ToolCallKind kind,
                       bool new_tab) override;

 protected:
  Or<bool> page_live(const std::string& agent, Tab tab) override;
  std::optional<std::string> page_agent_nonce(const std::string& agent, Tab tab) override;
  Or<std::string> page_eval(const std::string& agent, Tab tab, const std::string& script) override;
  void page_touch(const std::string& agent, Tab tab) override;
  Or<std::string> page_capture(const std::string& agent, Tab tab) override;
  std::pair<std::string, uint64_t> log_cursor_get(const std::string& agent, Tab tab, std::string_view kind) override;
  void log_cursor_set(const std::string& agent, Tab tab, std::string_view kind, std::pair<std::string, uint64_t> c) override;

 private:
  LeaseRelease lease_release(const std::string& agent);
  std::shared_ptr<platform::shell::Webview> webview(const std::string& agent, const std::string& tab);
  // The loaded page's own title into the tab's record, as its title hook
  // would have put it (within a second; left as it was otherwise).
  void title_settle(const std::string& agent, Tab tab);

  AppState& st_;
};

}  // namespace quorrin::agents::browser_mcp
