/*
 * Judges a parsed request head by Beast's own upgrade test, and answers it through a Beast stream
 * that lives only for the handshake.
 */
#include "base/net/ws_upgrade.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "base/net/head_impl.h"

namespace quorrin::net {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

bool ws_upgrade_valid(const RequestHead& head) {
  const auto& req = head.impl().req;
  // An absent version reads as an empty string, so it fails the comparison as "8" would.
  return websocket::is_upgrade(req) && req.find(http::field::sec_websocket_key) != req.end() &&
         req[http::field::sec_websocket_version] == "13";
}

bool ws_is_upgrade(const RequestHead& head) { return websocket::is_upgrade(head.impl().req); }

boost::asio::awaitable<boost::system::error_code> ws_accept(StreamSocket& sock, const RequestHead& head,
                                                            std::string_view protocol) {
  // Holds the socket by reference, so the caller still owns it when `ws` goes.
  websocket::stream<StreamSocket&> ws(sock);
  if (!protocol.empty()) {
    ws.set_option(websocket::stream_base::decorator([p = std::string(protocol)](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, p);
    }));
  }
  // as_tuple hands a failure back in `ec` instead of throwing.
  auto [ec] = co_await ws.async_accept(head.impl().req, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

}  // namespace quorrin::net
