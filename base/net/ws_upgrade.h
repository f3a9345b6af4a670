// The server's side of the WebSocket upgrade, on a head already read by
// http_parse_request_head: whether it is an upgrade Beast would accept,
// and Beast's answer to it (101, or Beast's own refusal), written on the
// stream. The frames after it are ws_frame.h's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "base/net/http.h"

namespace quorrin::net {

using StreamSocket = boost::asio::generic::stream_protocol::socket;

// A GET upgrade to "websocket" over HTTP/1.1, with a key and version 13.
bool ws_upgrade_valid(const RequestHead& head);

// Answers the upgrade (the head's bytes must have been consumed already).
boost::asio::awaitable<boost::system::error_code> ws_accept(StreamSocket& sock, const RequestHead& head);

}  // namespace quorrin::net
