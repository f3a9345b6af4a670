#include "platform/shell/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <deque>
#include <set>

#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "platform/shell/app.h"
#include "platform/shell/assets.h"

namespace quorrin::platform::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

struct EventConn {
  explicit EventConn(beast::tcp_stream&& s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> queue;
  bool open = false;  // the upgrade's answer is written
  bool writing = false;
  bool closed = false;
};

}  // namespace

struct Server::Impl {
  Impl(App& a, ServerLimits l) : app(a), lim(l) {}
  App& app;
  ServerLimits lim;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> keys;  // key, window label
  std::atomic<size_t> conns{0};
  std::string host;
  std::string origin;
  std::set<std::shared_ptr<EventConn>> events;  // touched on the server thread only

  // The window whose key this is; none for a wrong or missing key. Every
  // key is compared in full, in constant time.
  std::optional<std::string> label_for(std::string_view key) {
    if (key.empty()) return std::nullopt;
    std::lock_guard lk(mu);
    std::optional<std::string> found;
    for (const auto& [k, label] : keys) {
      if (crypto::constant_time_equal(k, key)) found = label;
    }
    return found;
  }

  awaitable<void> accept_loop();
  awaitable<void> session(tcp::socket sock);
  awaitable<void> event_session(beast::tcp_stream stream, http::request<http::string_body> req);
  void start_write(const std::shared_ptr<EventConn>& c);
};

namespace {

template <class Stream>
awaitable<void> send_plain(Stream& stream, unsigned version, http::status st, std::string_view text, bool keep) {
  http::response<http::string_body> res{st, version};
  res.set(http::field::content_type, "text/plain");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep);
  res.body() = std::string(text);
  res.prepare_payload();
  co_await http::async_write(stream, res, tuple_awaitable);
}

}  // namespace

awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // A flood of connections costs each one a close, nothing more.
    if (conns.load() >= lim.max_connections) {
      boost::system::error_code ig;
      sock.close(ig);
      continue;
    }
    ++conns;
    // Answers are small and written whole: no reason to hold them back.
    boost::system::error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
  }
}

awaitable<void> Server::Impl::session(tcp::socket sock) {
  struct Count {
    std::atomic<size_t>& n;
    ~Count() { --n; }
  } count{conns};
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(lim.max_body);
    parser.header_limit(16 * 1024);
    stream.expires_after(lim.idle);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, tuple_awaitable);
    (void)n;
    if (ec) {
      if (ec == http::error::body_limit) co_await send_plain(stream, 11, http::status::payload_too_large, "too large", false);
      co_return;
    }
    auto req = parser.release();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view req_host(req[http::field::host].data(), req[http::field::host].size());
    std::string_view req_origin(req[http::field::origin].data(), req[http::field::origin].size());
    stream.expires_never();

    if (req_host != host) {
      co_await send_plain(stream, req.version(), http::status::forbidden, "forbidden", false);
      co_return;
    }

    if (websocket::is_upgrade(req)) {
      if (path != "/events" || req_origin != origin) {
        co_await send_plain(stream, req.version(), http::status::forbidden, "forbidden", false);
        co_return;
      }
      co_await event_session(std::move(stream), std::move(req));
      co_return;
    }

    if (req.method() == http::verb::post && path.starts_with("/ipc/")) {
      std::string_view key(req["x-quorrin-key"].data(), req["x-quorrin-key"].size());
      auto label = req_origin == origin ? label_for(key) : std::nullopt;
      if (!label) {
        co_await send_plain(stream, req.version(), http::status::forbidden, "forbidden", false);
        co_return;
      }
      Invocation inv;
      inv.cmd = percent_decode(path.substr(5));
      inv.window_label = *label;
      inv.local_origin = true;
      std::string_view ctype(req[http::field::content_type].data(), req[http::field::content_type].size());
      if (ctype.starts_with("application/json")) {
        boost::system::error_code jec;
        inv.args = boost::json::parse(req.body(), jec);
        if (jec) {
          co_await send_plain(stream, req.version(), http::status::bad_request, "body is not JSON", req.keep_alive());
          if (!req.keep_alive()) co_return;
          continue;
        }
      } else {
        inv.raw_body = true;
        inv.bytes = std::move(req.body());
      }
      for (const auto& f : req) {
        std::string name = lower(std::string_view(f.name_string().data(), f.name_string().size()));
        if (name == "x-quorrin-key" || name == "cookie") continue;
        inv.headers[name] = std::string(f.value());
      }
      using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, IpcAnswer)>;
      auto ch = std::make_shared<Chan>(ioc, 1);
      inv.responder = Responder([ch](IpcAnswer a) { ch->try_send(boost::system::error_code{}, std::move(a)); });
      app.invoke(std::move(inv));
      auto [rec, answer] = co_await ch->async_receive(tuple_awaitable);
      if (rec) co_return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, answer.raw ? "application/octet-stream" : "application/json");
      res.set(http::field::cache_control, "no-store");
      res.set("x-quorrin-ipc", answer.ok ? "ok" : "error");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(answer.body);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
      (void)wn;
      if (wec || !req.keep_alive()) co_return;
      continue;
    }

    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      AssetResponse a = app.asset_for(path);
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      res.set(http::field::content_type, a.content_type);
      res.set("x-content-type-options", "nosniff");
      res.set(http::field::cache_control, "no-cache");
      if (a.csp) res.set("content-security-policy", *a.csp);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(a.body);
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();
      auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
      (void)wn;
      if (wec || !req.keep_alive()) co_return;
      continue;
    }

    co_await send_plain(stream, req.version(), http::status::method_not_allowed, "method not allowed", false);
    co_return;
  }
}

awaitable<void> Server::Impl::event_session(beast::tcp_stream stream, http::request<http::string_body> req) {
  // The key travels as a subprotocol: a page's WebSocket cannot set headers.
  std::string_view offered(req[http::field::sec_websocket_protocol].data(),
                           req[http::field::sec_websocket_protocol].size());
  std::string chosen;
  std::optional<std::string> label;
  size_t at = 0;
  while (at <= offered.size()) {
    size_t comma = offered.find(',', at);
    std::string_view item = offered.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.starts_with("quorrin-key.")) {
      label = label_for(item.substr(12));
      chosen = std::string(item);
      break;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (!label) {
    co_await send_plain(stream, req.version(), http::status::forbidden, "forbidden", false);
    co_return;
  }
  auto conn = std::make_shared<EventConn>(std::move(stream));
  conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  conn->ws.set_option(websocket::stream_base::decorator(
      [chosen](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, chosen); }));
  conn->ws.read_message_max(4096);
  // Registered before the answer goes out: a page that sees its socket open
  // misses no event sent after that. Frames wait until the upgrade is done.
  events.insert(conn);
  auto [aec] = co_await conn->ws.async_accept(req, tuple_awaitable);
  if (aec) {
    conn->closed = true;
    events.erase(conn);
    co_return;
  }
  conn->open = true;
  start_write(conn);
  // The page sends nothing; reading only notices the close.
  beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await conn->ws.async_read(buf, tuple_awaitable);
    (void)n;
    if (rec) break;
    buf.consume(buf.size());
  }
  conn->closed = true;
  events.erase(conn);
}

void Server::Impl::start_write(const std::shared_ptr<EventConn>& c) {
  if (!c->open || c->writing || c->closed || c->queue.empty()) return;
  c->writing = true;
  c->ws.text(true);
  c->ws.async_write(asio::buffer(c->queue.front()), [this, c](boost::system::error_code ec, size_t) {
    c->writing = false;
    if (ec) {
      c->closed = true;
      events.erase(c);
      return;
    }
    c->queue.pop_front();
    start_write(c);
  });
}

Server::Server(App& app, ServerLimits limits) : impl_(std::make_unique<Impl>(app, limits)) {}

Server::~Server() { stop(); }

std::expected<uint16_t, std::string> Server::start() {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen on 127.0.0.1: " + ec.message());
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->host = "127.0.0.1:" + std::to_string(port_);
  impl_->origin = "http://" + impl_->host;
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "shell-http");
    impl_->ioc.run();
  });
  return port_;
}

void Server::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ig;
    impl_->acceptor.close(ig);
    for (auto& c : impl_->events) beast::get_lowest_layer(c->ws).close();
    impl_->ioc.stop();
  });
  impl_->thread.join();
}

void Server::add_key(std::string key, std::string window_label) {
  std::lock_guard lk(impl_->mu);
  impl_->keys.emplace_back(std::move(key), std::move(window_label));
}

void Server::broadcast(std::string frame) {
  auto shared = std::make_shared<std::string>(std::move(frame));
  asio::post(impl_->ioc, [this, shared] {
    std::vector<std::shared_ptr<EventConn>> stalled;
    for (auto& c : impl_->events) {
      // A page that stops reading loses its socket, not the app its memory.
      if (c->queue.size() >= impl_->lim.event_queue) {
        stalled.push_back(c);
        continue;
      }
      c->queue.push_back(*shared);
      impl_->start_write(c);
    }
    for (auto& c : stalled) {
      c->closed = true;
      beast::get_lowest_layer(c->ws).close();
      impl_->events.erase(c);
      log::warn("shell.events_dropped").kv("reason", "pageNotReading");
    }
  });
}

}  // namespace quorrin::platform::shell
