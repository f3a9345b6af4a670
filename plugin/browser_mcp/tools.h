// The thirteen tool handlers that act through the tool host: their
// arguments (read by one set of rules: a wrong JSON kind counts as absent,
// unsigned and ref integers exact, pass-through values copied), their
// refusals and their result texts. Page text comes back inside the
// page-content envelope.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/browser_mcp/tool_host.h"

namespace quorrin::agents::browser_mcp {

struct ToolCall {
  BrowserToolHost& host;
  const std::string& agent;
  const std::string& tab;
  const boost::json::object& args;
  // Waits between two probes of browser_wait_for; the dispatcher gives the
  // lease back for the wait, so other agents' calls run meanwhile.
  std::function<void(std::chrono::milliseconds)> pause;
};

// The handler of one of the thirteen tools; none for browser_tabs,
// browser_navigate and a name that is no tool.
std::optional<ToolResult> tool_run(std::string_view name, const ToolCall& call);

// Argument readers (a key of another JSON kind counts as absent).
std::optional<std::string> arg_text(const boost::json::object& args, std::string_view key);
std::optional<uint64_t> arg_unsigned(const boost::json::object& args, std::string_view key);
std::optional<int64_t> arg_ref(const boost::json::object& args, std::string_view key);
bool arg_true(const boost::json::object& args, std::string_view key);

}  // namespace quorrin::agents::browser_mcp
