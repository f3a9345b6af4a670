// Feeds arbitrary bytes to the request head router the way the listener
// does: find the end of the head, take its route, and for an upgrade parse
// the head as the upgrade step does. The route's path never holds the query
// and is a piece of the request line.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/server/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrin::server;
  namespace http = boost::beast::http;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto end = http_head_end(bytes);
  if (!end) return 0;
  if (*end > size || bytes.substr(*end - 4, 4) != "\r\n\r\n") std::abort();
  std::string_view head = bytes.substr(0, *end);
  auto route = http_head_route(head);
  if (!route) return 0;
  if (route->path.find('?') != std::string::npos || head.find(route->path) == std::string_view::npos) std::abort();
  (void)is_mcp_path(route->path);
  if (!route->upgrade) return 0;
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (!ec && parser.is_done()) (void)boost::beast::websocket::is_upgrade(parser.get());
  return 0;
}
