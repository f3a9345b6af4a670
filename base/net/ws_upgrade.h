// The server's side of the WebSocket upgrade, on a head already read by
// http_parse_request_head: whether it is an upgrade Beast would accept,
// and Beast's answer to it (101, or Beast's own refusal), written on the
// stream. The frames after it are ws_frame.h's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

#include "base/net/http.h"

namespace quorrin::net {

using StreamSocket = boost::asio::generic::stream_protocol::socket;

// A GET upgrade to "websocket" over HTTP/1.1, with a key and version 13.
bool ws_upgrade_valid(const RequestHead& head);
// An upgrade request as Beast sees one (GET, HTTP/1.1, "upgrade" in
// Connection, "websocket" in Upgrade), whether its key and version are
// right or not: what a route answers, as a WebSocket route, before
// ws_accept judges the rest.
bool ws_is_upgrade(const RequestHead& head);

// Answers the upgrade (the head's bytes must have been consumed already),
// naming `protocol` as the one chosen from those offered when it is given.
boost::asio::awaitable<boost::system::error_code> ws_accept(StreamSocket& sock, const RequestHead& head,
                                                            std::string_view protocol = {});

}  // namespace quorrin::net
