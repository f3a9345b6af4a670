// Opening an engine connection: the TCP step (this PC's loopback port, or a
// host's relay stream), the WebSocket upgrade with the bearer token (on this
// PC's port only once the other end is known to be this user's), and
// the start of the connection's reader ("tillerd-io-read") and pump
// ("tillerd-io") threads; the blocking variant for side connections; and
// the token file.
//
// Beast does the upgrade (request, response parse, over a small synchronous
// stream on the socket descriptor); the frames after it are ours (masked
// client frames, pings answered, close replied to), because the pump must
// decode from chunks another thread received, which Beast's stream cannot,
// and the reader and pump each own a duplicate of the socket. Beast comes
// compiled from `quorrin_asio`; the SHA-1 of the accept key is OpenSSL's.
//
// Side connections (`BlockingWs`: the store's subscription and requests, a
// greeting to the other port's engine) have no read pump: they receive only
// inside `read()`, on the caller's thread, and only until one message is
// whole, so a stalled caller holds one receive at most (`held()`) and the
// rest waits in the socket, where the engine's writes are held back. The
// link's own connections pause their pump at 1 MiB.
//
// Every connection's hello declares only what this build can do:
// "browserRelay" is left out until the built-in browser runs relayed tool
// calls, so the engine answers an agent's browser tool at once ("… cannot run
// browser tools"). A `browserCall` that arrives all the same is answered on
// the spot with a `browserResult` holding the JSON-RPC error -32000 "the
// built-in browser is not available in this build" (the request's id, or
// null), and logged as "browser.relay.call … outcome=error
// reason=notAvailable"; a `browserDriver` is dropped.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/client_msg.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/conn_io.h"
#include "plugin/engine_link/errors.h"
#include "plugin/engine_link/ws_frames.h"

namespace quorrin::engine_link {

using std::chrono::milliseconds;

// Time-outs of one connect; tests set them short.
struct ConnectTimings {
  milliseconds connect{1500};
  milliseconds handshake{10000};  // every handshake read and write
  milliseconds send{10000};       // every later socket write
};

// A connected stream (a file descriptor) to a host's engine through its WSL
// relay forward, past the relay's own handshake; or the relay's error.
using RelayConnect = std::function<std::expected<int, std::string>(const RemoteEndpoint&)>;

struct ConnectContext {
  ConnectTimings timings;
  RelayConnect relay;  // needed for remote endpoints only
};

// A connected, configured TCP stream (receive and send time-outs set,
// Nagle off), or "connect tillerd" with the cause.
std::expected<int, Failure> engine_link_tcp_connect(const EngineEndpoint& ep, const ConnectContext& ctx);

std::expected<std::shared_ptr<EngineConnection>, Failure> engine_link_connect(const EngineEndpoint& ep,
                                                                                std::string_view token,
                                                                                const ConnectContext& ctx);

// "Bearer " and the token, when every byte may stand in a header value.
std::optional<std::string> bearer_header_value(std::string_view token);

// A handshake-completed WebSocket on one stream, without threads: reads
// give up after about `read_timeout` when nothing arrived.
//
// Side connections (the store's subscription and requests, a greeting to an
// engine on the other port) have no read pump: they receive only inside
// read(), on the caller's thread, and only until one message is whole. A
// caller that stops reading therefore holds at most one receive beyond the
// message it was given, and the rest waits in the socket, where the
// engine's own writes are held back; a pump would only move up to 1 MiB of
// it into this process and add a thread per connection.
class BlockingWs {
 public:
  explicit BlockingWs(int fd, WsClientDecoder dec) : fd_(fd), dec_(std::move(dec)) {}
  ~BlockingWs();
  BlockingWs(const BlockingWs&) = delete;
  BlockingWs& operator=(const BlockingWs&) = delete;
  int fd() const { return fd_; }
  bool open() const { return !closed_; }
  // The engine ended the stream with a close message.
  bool peer_closed() const { return peer_closed_; }
  // Bytes received and not yet handed to the caller.
  size_t held() const { return dec_.pending(); }
  // One text frame; "tillerd send" with the cause on failure.
  std::optional<Failure> send_text(std::string_view text);
  // A close frame without a code; the socket closes with the object.
  std::optional<Failure> close();
  // The next message; none at the time-out; an error once the stream ended.
  std::expected<std::optional<WsFrame>, Failure> read();

 private:
  std::optional<Failure> flush();
  int fd_;
  WsClientDecoder dec_;
  bool closed_ = false;
  bool peer_closed_ = false;
};

std::expected<std::unique_ptr<BlockingWs>, Failure> engine_link_connect_blocking(
    const EngineEndpoint& ep, std::string_view token, const ConnectContext& ctx,
    milliseconds read_timeout = milliseconds(15));

// Wraps a message in an envelope without agent id and sends it as one text
// frame on a blocking WebSocket.
std::optional<Failure> engine_link_send_frame(BlockingWs& ws, const protocol::ClientMsg& msg);

namespace detail {
// Sec-WebSocket-Accept of a key.
std::string ws_accept_of(std::string_view key);
// The pump's body; exposed for the pump's own tests.
void engine_link_ws_pump(std::shared_ptr<EngineConnIo> io, int fd, WsClientDecoder dec, std::string label);
void engine_conn_reader_run(std::shared_ptr<EngineConnIo> io, int fd);
void set_thread_name(std::string_view name);
}  // namespace detail

}  // namespace quorrin::engine_link
