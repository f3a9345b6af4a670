/*
 * Scans a raw request head in place, without a full HTTP parse: the request line gives the path,
 * then the header lines are walked one CR LF at a time for an Upgrade header.
 */
#include "engine/server/http_head.h"

#include "base/text/ascii.h"

namespace quorrin::server {

std::optional<RequestRoute> http_head_route(std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(sp + 1);
  // With no second space the rest of the line is kept, so "POST /health" still gives "/health".
  target = target.substr(0, target.find(' '));
  RequestRoute r;
  r.path = std::string(target.substr(0, target.find('?')));
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::ascii_iequals(h.substr(0, colon), "upgrade")) continue;
    // Another value, such as h2c, does not end the search: a later Upgrade header can still match.
    if (text::ascii_iequals(text::trim_ascii(h.substr(colon + 1)), "websocket")) {
      r.upgrade = true;
      break;
    }
  }
  return r;
}

bool is_mcp_path(std::string_view path) { return path == "/mcp" || path.starts_with("/mcp/"); }

std::optional<size_t> http_head_end(std::string_view bytes) {
  size_t p = bytes.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p + 4;
}

}  // namespace quorrin::server
