// A tool host of the tests' own: tabs, take-overs and page replies held in
// memory, every operation recorded in order, so the dispatcher and the
// handlers run for real against a browser the test describes.
#pragma once

#include <boost/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json/write.h"
#include "plugin/browser_mcp/tool_host.h"

namespace quorrin::agents::browser_mcp {

class TestToolHost : public BrowserToolHost {
 public:
  using PageFn = std::function<Or<boost::json::value>(const std::string& agent, const std::string& method,
                                                      const boost::json::object& args)>;
  explicit TestToolHost(std::shared_ptr<McpLease> l = std::make_shared<McpLease>()) : lease(std::move(l)) {}

  std::shared_ptr<McpLease> lease;
  std::map<std::string, std::vector<ToolTab>> tabs;
  std::set<std::string> taken;  // agent + NUL + tab
  bool rebuilt = false;
  LoadOutcome load = LoadOutcome::loaded;
  PageFn page = [](const std::string&, const std::string&, const boost::json::object&) -> Or<boost::json::value> {
    return boost::json::object();
  };

  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  void note(std::string s) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(s));
  }

  LeaseRelease mcp_lease(const std::string& agent) override {
    note("lease " + agent);
    return mcp_lease_take(lease, agent, [this, agent] { note("unlease " + agent); });
  }
  Or<bool> resolve_tab(const std::string& agent, Tab tab) override {
    note("resolve " + agent + " " + tab);
    return rebuilt;
  }
  std::vector<ToolTab> list_tabs(const std::string& agent) override {
    std::lock_guard lk(mu_);
    auto it = tabs.find(agent);
    return it == tabs.end() ? std::vector<ToolTab>{} : it->second;
  }
  Or<std::string> open(const std::string& agent, const std::optional<std::string>& tab, const std::string& url,
                       bool new_tab) override {
    note("open " + agent + " " + tab.value_or("-") + " " + url + (new_tab ? " new" : ""));
    std::string id = tab && !new_tab ? *tab : "t" + std::to_string(list_tabs(agent).size() + 1);
    std::lock_guard lk(mu_);
    auto& list = tabs[agent];
    for (auto& t : list) t.active = t.id == id;
    if (std::none_of(list.begin(), list.end(), [&](const ToolTab& t) { return t.id == id; }))
      list.push_back(ToolTab{id, "example.test", "Example", true, false});
    return id;
  }
  LoadOutcome wait_load(const std::string& agent, Tab tab, uint64_t ms) override {
    note("wait_load " + agent + " " + tab + " " + std::to_string(ms));
    return load;
  }
  std::string tab_title(const std::string& agent, Tab tab) override {
    for (const auto& t : list_tabs(agent))
      if (t.id == tab) return t.title;
    return {};
  }
  std::string tab_host(const std::string& agent, Tab tab) override {
    for (const auto& t : list_tabs(agent))
      if (t.id == tab) return t.host;
    return "-";
  }
  Or<void> check_control(const std::string& agent, Tab tab) override {
    note("control " + agent + " " + tab);
    if (is_taken_over(agent, tab)) return std::unexpected(std::string("Tab taken over by the user"));
    return {};
  }
  ReleaseOutcome release_hold(const std::string& agent, const std::optional<std::string>& tab,
                              const std::optional<std::string>& message) override {
    note("release " + agent + " " + tab.value_or("-") + " " + message.value_or("-"));
    return {tab, tab.has_value()};
  }
  bool is_taken_over(const std::string& agent, Tab tab) override {
    std::lock_guard lk(mu_);
    return taken.contains(agent + std::string(1, '\0') + tab);
  }
  Or<boost::json::value> page_call(const std::string& agent, Tab tab, const std::string& method,
                                   const boost::json::object& args) override {
    note("page " + agent + " " + tab + " " + method + " " + json::to_text(boost::json::value(args)));
    return page(agent, method, args);
  }
  bool wait_text(const std::string& agent, Tab tab, const std::string& text) override {
    auto r = page_call(agent, tab, "text_present", {{"text", text}});
    return r && r->is_object() && r->get_object().contains("present") && r->get_object().at("present") == true;
  }
  bool wait_selector(const std::string& agent, Tab tab, const std::string& selector) override {
    auto r = page_call(agent, tab, "selector_present", {{"selector", selector}});
    return r && r->is_object() && r->get_object().contains("present") && r->get_object().at("present") == true;
  }
  Or<EvalText> evaluate(const std::string& agent, Tab tab, const std::string& expression) override {
    note("evaluate " + agent + " " + tab + " " + expression);
    if (expression == "throw") throw std::runtime_error("host failed");
    return EvalText{"value of " + expression, expression == "long"};
  }
  Or<Screenshot> screenshot(const std::string& agent, Tab tab, uint32_t max_width) override {
    note("screenshot " + agent + " " + tab + " " + std::to_string(max_width));
    return Screenshot{"iVBO", max_width, max_width / 2};
  }
  Or<std::string> console(const std::string& agent, Tab tab, const std::optional<std::string>& level,
                          const std::optional<std::string>& pattern, bool since) override {
    note("console " + agent + " " + tab + " " + level.value_or("-") + " " + pattern.value_or("-") + (since ? " since" : ""));
    return std::string("[log] hi (page:1)");
  }
  Or<std::string> network(const std::string& agent, Tab tab, const std::optional<std::string>& status,
                          const std::optional<std::string>& pattern, bool since) override {
    note("network " + agent + " " + tab + " " + status.value_or("-") + " " + pattern.value_or("-") + (since ? " since" : ""));
    return std::string("(no network entries)");
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace quorrin::agents::browser_mcp
