// The two facts the listener takes from a request head before it decides
// what a connection is (the request path, and whether it asks for a
// WebSocket upgrade), and the paths of the MCP endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorrin::server {

struct RequestRoute {
  std::string path;  // the request target up to its first "?", undecoded
  bool upgrade = false;
};

// None when the request line has no space.
std::optional<RequestRoute> http_head_route(std::string_view head);
bool is_mcp_path(std::string_view path);

// The length of the head (through the first CR LF CR LF), or none.
std::optional<size_t> http_head_end(std::string_view bytes);

}  // namespace quorrin::server
