#include "plugin/harness/mcp_entry.h"

#include <boost/json/object.hpp>

#include "base/json/write.h"

namespace quorrin::harness {

namespace {

// A Codex posture that never asks gets the browser tools pre-approved, or
// every click would stop for an approval nobody is asked for.
bool never_asks(std::string_view mode) { return mode == "fullAccess" || mode == "autonomous"; }

}  // namespace

std::string harness_mcp_server_entry(const McpServerEntry& entry) {
  boost::json::object headers;
  headers["Authorization"] = "Bearer ${" + entry.token_var + "}";
  boost::json::object server;
  server["type"] = "http";
  server["url"] = entry.url;
  server["headers"] = std::move(headers);
  boost::json::object servers;
  servers[entry.name] = std::move(server);
  boost::json::object root;
  root["mcpServers"] = std::move(servers);
  return json::to_text(boost::json::value(std::move(root)));
}

std::vector<std::string> harness_codex_mcp_config(const McpServerEntry& entry, std::string_view mode) {
  std::string prefix = "mcp_servers." + entry.name;
  std::vector<std::string> out = {"-c", prefix + ".url=\"" + entry.url + "\"", "-c",
                                  prefix + ".bearer_token_env_var=\"" + entry.token_var + "\""};
  if (never_asks(mode)) {
    out.emplace_back("-c");
    out.push_back(prefix + ".default_tools_approval_mode=\"approve\"");
  }
  return out;
}

}  // namespace quorrin::harness
