/*
 * Speaks HTTP and WebSocket to a server on loopback TCP or a Unix socket, turning Asio's
 * asynchronous operations into calls that block up to a deadline. Each operation's handler sets a
 * flag, and run_until drives the io_context on the calling thread until that flag is set. The
 * WsClient calls share the one context in Impl, so a write may also finish a read left pending
 * earlier. Once ended_ is set, nothing more is sent or read. The JSON readers build on read_frame,
 * and the free functions at the end make and take apart the envelope around a message.
 */
#include "tests/support/ws_client.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace quorrin::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the context until `done` or the deadline; false at the deadline.
bool run_until(asio::io_context& ioc, const bool& done, Clock::time_point deadline) {
  // The flag is looked at before the clock, so an operation that has already completed counts as
  // done even when the deadline has passed.
  while (!done) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    // A context that ran out of work stays stopped, and run_one_for would then return at once
    // without running the handlers of newly started operations.
    ioc.restart();
    if (ioc.run_one_for(deadline - now) == 0 && !done && Clock::now() >= deadline) return false;
  }
  return true;
}

// The generic socket lets one type carry both TCP and Unix connections. After a timeout the
// aborted handler still refers to this frame's locals, so a caller that gets an error must drop
// the context without running it again, as both callers here do.
std::expected<void, std::string> open_and_connect(asio::io_context& ioc, Socket& s, const Endpoint& ep,
                                                  std::optional<int> rcvbuf, Clock::time_point deadline) {
  error_code ec;
  bool done = false;
  auto on_connect = [&](error_code e) {
    ec = e;
    done = true;
  };
  if (ep.socket_path.empty()) {
    asio::ip::tcp::endpoint tep(asio::ip::make_address_v4("127.0.0.1"), ep.port);
    s.open(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), ec);
    // The receive buffer has to be set between open and connect, because TCP settles its window
    // scaling during the connection handshake.
    if (!ec && rcvbuf) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &*rcvbuf, sizeof(int));
    if (ec) return std::unexpected(ec.message());
    s.async_connect(asio::generic::stream_protocol::endpoint(tep), on_connect);
  } else {
    asio::local::stream_protocol::endpoint lep(ep.socket_path);
    s.open(asio::generic::stream_protocol(AF_UNIX, 0), ec);
    if (!ec && rcvbuf) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &*rcvbuf, sizeof(int));
    if (ec) return std::unexpected(ec.message());
    s.async_connect(asio::generic::stream_protocol::endpoint(lep), on_connect);
  }
  if (!run_until(ioc, done, deadline)) {
    s.close(ec);
    return std::unexpected("connect timed out");
  }
  if (ec) return std::unexpected("connect: " + ec.message());
  return {};
}

}  // namespace

std::expected<HttpAnswer, std::string> http_exchange(const Endpoint& ep, std::string_view request,
                                                     std::chrono::milliseconds timeout,
                                                     const std::function<void()>& written) {
  asio::io_context ioc;
  Socket s(ioc);
  // One deadline covers connecting, writing, the `written` callback and reading together; time
  // spent in the callback is taken from what is left for the answer.
  auto deadline = Clock::now() + timeout;
  if (auto c = open_and_connect(ioc, s, ep, std::nullopt, deadline); !c) return std::unexpected(c.error());
  std::string req(request);
  bool done = false;
  error_code ec;
  asio::async_write(s, asio::buffer(req), [&](error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!run_until(ioc, done, deadline)) return std::unexpected("write timed out");
  if (ec) return std::unexpected("write: " + ec.message());
  if (written) written();
  std::string raw;
  done = false;
  // Reads until the stream ends, so the server must close the connection or this times out. End of
  // file arrives as an error too, which is why `ec` is not looked at here: whatever came before it
  // is the answer.
  asio::async_read(s, asio::dynamic_buffer(raw), [&](error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!run_until(ioc, done, deadline)) return std::unexpected("read timed out");
  HttpAnswer a;
  a.raw = raw;
  size_t sp = raw.find(' ');
  if (sp == std::string::npos) return std::unexpected("no status line: " + raw);
  // In "HTTP/1.1 404 Not Found" the first space is at 8, so the number starts at 9 and the reason
  // at 13, which is sp + 5. With the line end at 22 the reason is 22 - 8 - 5 = 9 characters. A
  // status line without a reason leaves it unset.
  a.status = std::atoi(raw.c_str() + sp + 1);
  size_t eol = raw.find("\r\n");
  if (eol != std::string::npos && eol > sp + 5) a.reason = raw.substr(sp + 5, eol - sp - 5);
  size_t body = raw.find("\r\n\r\n");
  // The body is the bytes as they came after the first blank line; a chunked answer keeps its
  // chunk sizes.
  if (body != std::string::npos) a.body = raw.substr(body + 4);
  return a;
}

std::expected<HttpAnswer, std::string> http_get(const Endpoint& ep, std::string_view path,
                                                std::chrono::milliseconds timeout) {
  // The Connection: close header makes the server end the stream, which http_exchange waits for.
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return http_exchange(ep, req, timeout);
}

struct WsClient::Impl {
  // Declared first so that it is destroyed last: the stream refers to it.
  asio::io_context ioc;
  websocket::stream<Socket> ws{ioc};
  beast::flat_buffer buf;
  // Pending means a read was started and its result not yet handed out; done means its handler has
  // run. Both can be true when a write or close drove the context while a read was waiting.
  bool read_pending = false;
  bool read_done = false;
  error_code read_ec;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() {
  error_code ec;
  // Drops the connection without a closing handshake; a test that wants one calls close() first.
  beast::get_lowest_layer(impl_->ws).close(ec);
}

std::expected<std::unique_ptr<WsClient>, std::string> WsClient::connect(const Endpoint& ep, Options opts) {
  auto impl = std::make_unique<Impl>();
  auto deadline = Clock::now() + opts.timeout;
  if (auto c = open_and_connect(impl->ioc, beast::get_lowest_layer(impl->ws), ep, opts.receive_buffer, deadline); !c) {
    return std::unexpected(c.error());
  }
  // The stream keeps the decorator, so it holds its own copy of the options. Headers other than
  // Host are added, not replaced: a name given twice is sent twice.
  impl->ws.set_option(websocket::stream_base::decorator([opts](websocket::request_type& req) {
    if (opts.token) req.set(http::field::authorization, "Bearer " + *opts.token);
    for (const auto& [k, v] : opts.headers) {
      // A Host of the caller's replaces the one the handshake wrote.
      if (beast::iequals(k, "host")) req.set(http::field::host, v);
      else req.insert(k, v);
    }
  }));
  // A message above 64 MiB fails the read, and that ends the client.
  impl->ws.read_message_max(64ull * 1024 * 1024);
  websocket::response_type res;
  error_code ec;
  bool done = false;
  impl->ws.async_handshake(res, "127.0.0.1", opts.path, [&](error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(impl->ioc, done, deadline)) return std::unexpected("handshake timed out");
  if (ec) {
    // A refused upgrade is told by its HTTP status, such as "status 401"; a 101 whose handshake
    // still failed is told by the error's message.
    if (res.result_int() != 0 && res.result_int() != 101) return std::unexpected("status " + std::to_string(res.result_int()));
    return std::unexpected("handshake: " + ec.message());
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::write(std::string_view data, bool binary, std::chrono::milliseconds timeout) {
  if (ended_) return false;
  impl_->ws.binary(binary);
  error_code ec;
  bool done = false;
  impl_->ws.async_write(asio::buffer(data.data(), data.size()), [&](error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!run_until(impl_->ioc, done, Clock::now() + timeout)) {
    // A write that cannot finish leaves the stream unusable.
    error_code ignored;
    beast::get_lowest_layer(impl_->ws).close(ignored);
    // The handler writes to this frame's `ec` and `done`, so the aborted write is given up to a
    // second to complete before they go.
    run_until(impl_->ioc, done, Clock::now() + 1s);
    ended_ = true;
    return false;
  }
  if (ec) ended_ = true;
  return !ec;
}

bool WsClient::send_text(std::string_view text, std::chrono::milliseconds timeout) { return write(text, false, timeout); }
bool WsClient::send_binary(std::string_view bytes, std::chrono::milliseconds timeout) {
  return write(bytes, true, timeout);
}

std::optional<std::string> WsClient::read_frame(std::chrono::milliseconds timeout) {
  if (ended_) return std::nullopt;
  Impl& im = *impl_;
  // A read that timed out stays pending in Impl, and the next call waits for that same one. A
  // stream allows one read at a time, and starting over would clear a buffer still being filled.
  if (!im.read_pending) {
    im.read_pending = true;
    im.read_done = false;
    im.buf.clear();
    im.ws.async_read(im.buf, [&im](error_code e, size_t) {
      im.read_ec = e;
      im.read_done = true;
    });
  }
  if (!run_until(im.ioc, im.read_done, Clock::now() + timeout)) return std::nullopt;
  im.read_pending = false;
  // The peer's close arrives here as an error as well, so it sets ended_; a timeout above does
  // not.
  if (im.read_ec) {
    ended_ = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(im.buf.data());
}

// A timeout, an ended connection and a frame that is not JSON all give nullopt; in the last case
// the frame is used up.
std::optional<boost::json::value> WsClient::read_json(std::chrono::milliseconds timeout) {
  auto f = read_frame(timeout);
  if (!f) return std::nullopt;
  error_code ec;
  auto v = boost::json::parse(*f, ec);
  if (ec) return std::nullopt;
  return v;
}

// Frames that `pred` refuses are dropped, so a later call cannot find them. The first frame that
// is not JSON ends the wait early.
std::optional<boost::json::value> WsClient::read_until(const std::function<bool(const boost::json::value&)>& pred,
                                                       std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto v = read_json(left);
    if (!v) return std::nullopt;
    if (pred(*v)) return v;
  }
}

std::optional<boost::json::value> WsClient::read_type(std::string_view type, std::chrono::milliseconds timeout) {
  return read_until([type](const boost::json::value& v) { return msg_type(v) == type; }, timeout);
}

// Frames that come before the "welcome" are dropped. An empty `run_id` leaves clientRunId out of
// the message altogether.
std::optional<boost::json::value> WsClient::hello(std::string_view label, std::string_view run_id,
                                                  std::vector<std::string> capabilities) {
  boost::json::object msg;
  msg["type"] = "hello";
  msg["protocolVersion"] = 2;
  msg["clientVersion"] = "test";
  if (!run_id.empty()) msg["clientRunId"] = run_id;
  msg["clientLabel"] = label;
  boost::json::array caps;
  for (auto& c : capabilities) caps.emplace_back(c);
  msg["capabilities"] = std::move(caps);
  if (!send_text(envelope(boost::json::serialize(msg)))) return std::nullopt;
  return read_type("welcome");
}

bool WsClient::wait_ended(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The end shows only through a read, so frames are read and thrown away until one fails.
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    (void)read_frame(left);
  }
  return true;
}

void WsClient::close() {
  if (ended_) return;
  bool done = false;
  impl_->ws.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
  run_until(impl_->ioc, done, Clock::now() + 2s);
  // Set even when the handshake timed out: its handler refers to the local `done`, and ended_
  // keeps later calls from running the context.
  ended_ = true;
}

// Both parts are pasted in unescaped, so `msg_json` must be valid JSON and the id must need no
// escaping. The id "a1" with {"type":"x"} gives {"v":2,"agentId":"a1","msg":{"type":"x"}}.
std::string envelope(std::string_view msg_json, std::optional<std::string_view> agent_id) {
  std::string out = "{\"v\":2,";
  if (agent_id) out += "\"agentId\":\"" + std::string(*agent_id) + "\",";
  out += "\"msg\":";
  out += msg_json;
  out += "}";
  return out;
}

std::string msg_type(const boost::json::value& env) {
  if (!env.is_object()) return "";
  const auto* msg = env.get_object().if_contains("msg");
  if (!msg || !msg->is_object()) return "";
  const auto* t = msg->get_object().if_contains("type");
  if (!t || !t->is_string()) return "";
  return std::string(t->get_string());
}

namespace {

const boost::json::object* msg_of(const boost::json::value& env) {
  if (!env.is_object()) return nullptr;
  const auto* msg = env.get_object().if_contains("msg");
  return msg && msg->is_object() ? &msg->get_object() : nullptr;
}

}  // namespace

// A string comes back without quotes and other values as JSON text, so 7 gives "7" and null gives
// "null". A missing field and an empty string both give "".
std::string msg_field(const boost::json::value& env, std::string_view key) {
  const auto* msg = msg_of(env);
  const auto* v = msg ? msg->if_contains(key) : nullptr;
  if (!v) return "";
  return v->is_string() ? std::string(v->get_string()) : boost::json::serialize(*v);
}

// The result points into `env`, which must outlive it. msg_of cannot be null after the type check,
// since msg_type gives "event" only when msg is an object.
const boost::json::object* payload_of(const boost::json::value& env) {
  if (msg_type(env) != "event") return nullptr;
  const auto* p = msg_of(env)->if_contains("payload");
  return p && p->is_object() ? &p->get_object() : nullptr;
}

}  // namespace quorrin::test_support
