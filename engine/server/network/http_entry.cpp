// The HTTP entry of a connection: the request head read by peeking, the
// routes (the probes, 404, the WebSocket upgrade), the plain answers, the
// bearer check and the upgrade itself, after which the WebSocket session
// (ws_session.h) runs the connection.
#include "engine/server/network/http_entry.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/log/log.h"
#include "base/net/ws_upgrade.h"
#include "engine/server/network/mcp_endpoint.h"
#include "engine/mcp/http.h"
#include "engine/server/network/out_queue.h"
#include "engine/server/handlers/payloads.h"
#include "engine/server/network/ws_session.h"

namespace quorrin::server {

// ---- Request head

namespace {

// A peek that never blocks and leaves the socket's mode alone: the head
// usually arrived with the connection, and switching the descriptor to
// non-blocking and back cost two system calls per connection.
ssize_t head_peek(ConnSocket& sock, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(sock.native_handle(), buf, n, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool peer_sending_closed(ConnSocket& sock) {
  pollfd p{sock.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

asio::awaitable<std::expected<RequestHead, EngineError>> read_request_head(ConnSocket& sock, const ServeTimings& t,
                                                                          HeadWaiters* waiters) {
  const Clock::time_point deadline = Clock::now() + t.head_deadline;
  // Not zero-filled: only what a peek wrote is ever read.
  std::unique_ptr<char[]> buf(new char[kRequestHeadLimit]);
  // A head that is already whole is read without waiting: the connection is
  // entered among those waiting for a head (and a timer armed) only once it
  // has to wait.
  auto parse_peeked = [&](size_t n) { return net::http_parse_request_head(std::string_view(buf.get(), n), kRequestHeadLimit); };
  auto finished = [](net::HeadParse& parsed) -> std::optional<std::expected<RequestHead, EngineError>> {
    if (parsed.status == net::HeadStatus::complete) return std::move(*parsed.head);
    if (parsed.status == net::HeadStatus::bad) return std::unexpected(EngineError("unparsable request head"));
    if (parsed.status == net::HeadStatus::tooLarge) {
      return std::unexpected(EngineError("request head exceeds " + std::to_string(kRequestHeadLimit) + " bytes"));
    }
    return std::nullopt;
  };
  // A peek sees the same partial bytes after the peer's end as before it: a
  // peer whose sending half is closed can never finish its head, so it gives
  // its place up now, not at the deadline. The end may have come with the
  // last bytes just after the peek, so they are looked at once more.
  auto partial_and_closed = [&](ConnSocket& s) -> std::optional<std::expected<RequestHead, EngineError>> {
    if (!peer_sending_closed(s)) return std::nullopt;
    ssize_t n = head_peek(s, buf.get(), kRequestHeadLimit);
    if (n > 0) {
      net::HeadParse parsed = parse_peeked(static_cast<size_t>(n));
      if (auto r = finished(parsed)) return r;
    }
    return std::unexpected(EngineError("peer closed before finishing its request head"));
  };
  ssize_t first = head_peek(sock, buf.get(), kRequestHeadLimit);
  if (first == 0) co_return std::unexpected(EngineError("peer closed before sending a request"));
  if (first < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    co_return std::unexpected(EngineError(std::error_code(errno, std::generic_category()).message()));
  }
  if (first > 0) {
    net::HeadParse parsed = parse_peeked(static_cast<size_t>(first));
    if (auto r = finished(parsed)) co_return std::move(*r);
    if (auto r = partial_and_closed(sock)) co_return std::move(*r);
  }

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  // Ends every wait below, at the deadline or when a newer connection takes
  // this one's place among those waiting for a head.
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  struct Leave {
    HeadWaiters* w;
    uint64_t id;
    ~Leave() {
      if (w) w->remove(id);
    }
  } leave{waiters, waiters ? waiters->add([ex, sig, evicted] {
                     asio::post(ex, [sig, evicted] {
                       evicted->store(true);
                       sig->emit(asio::cancellation_type::terminal);
                     });
                   })
                           : 0};
  const EngineError given_up("request head wait given up: too many connections waiting");
  bool peeked = first > 0;  // the first peek above was partial: wait before the next
  for (;;) {
    if (evicted->load()) co_return std::unexpected(given_up);
    if (Clock::now() >= deadline) co_return std::unexpected(EngineError("request head timed out"));
    if (peeked) {
      peeked = false;
      pause.expires_after(std::min<Clock::duration>(t.head_repeek, deadline - Clock::now()));
      co_await pause.async_wait(asio::bind_cancellation_slot(sig->slot(), use_tuple));
      continue;
    }
    ssize_t n = head_peek(sock, buf.get(), kRequestHeadLimit);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      DeadlineCancel limit(ex, deadline - Clock::now(), sig);
      auto [wec] = co_await sock.async_wait(asio::socket_base::wait_read,
                                            asio::bind_cancellation_slot(limit.slot(), use_tuple));
      if (evicted->load()) co_return std::unexpected(given_up);
      if (wec && limit.expired()) co_return std::unexpected(EngineError("request head timed out"));
      if (wec) co_return std::unexpected(EngineError(wec.message()));
      continue;
    }
    if (n < 0) co_return std::unexpected(EngineError(std::error_code(errno, std::generic_category()).message()));
    if (n == 0) co_return std::unexpected(EngineError("peer closed before sending a request"));
    // What was peeked so far goes to the parser whole; nothing is consumed
    // until the route is known.
    net::HeadParse parsed = parse_peeked(static_cast<size_t>(n));
    if (auto r = finished(parsed)) co_return std::move(*r);
    if (auto r = partial_and_closed(sock)) co_return std::move(*r);
    peeked = true;
  }
}

// ---- Plain answers

namespace {

const std::string kNotFound = R"({"status":"notFound"})";

// Consumes the peeked head, writes the answer and shuts the write half down.
// The head is there (it was peeked) and a short answer fits an empty socket
// buffer, so both are done at once where they can be, without handing the
// connection to another thread between the two; what is left waits as usual.
asio::awaitable<void> answer_and_close(ConnSocket& sock, size_t head_len, std::string answer) {
  const int fd = sock.native_handle();
  size_t consumed = 0;
  static thread_local char scratch[kRequestHeadLimit];
  while (consumed < head_len) {
    ssize_t n = ::recv(fd, scratch, std::min(head_len - consumed, sizeof scratch), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    consumed += static_cast<size_t>(n);
  }
  if (consumed < head_len) {
    std::string rest(head_len - consumed, '\0');
    auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(rest), use_tuple);  // an early end still gets the answer
    (void)rec;
    (void)rn;
  }
  size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (sent < answer.size() && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer.data() + sent, answer.size() - sent), use_tuple);
    (void)wec;
    (void)wn;
  }
  error_code ignored;
  sock.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> respond_plain(ConnSocket& sock, size_t head_len, uint16_t status, std::string body) {
  std::string answer = net::http_answer_text({status, std::move(body)});
  co_await answer_and_close(sock, head_len, std::move(answer));
}

// ---- The upgrade

namespace {

asio::awaitable<void> websocket_upgrade(ConnSocket sock, RequestHead head, std::string transport,
                                        std::shared_ptr<ServerState> state) {
  const std::string token = state->token;
  std::string consumed(head.byte_len(), '\0');
  auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(consumed), use_tuple);
  (void)rn;
  auto debug_failed = [](std::string_view err) {
    if (log::debug_enabled()) log::debug("tillerd.handshake_failed").kv("err", err);
  };
  if (rec) {
    debug_failed(rec.message());
    co_return;
  }
  auto close_socket = [&sock] {
    error_code ignored;
    sock.close(ignored);
  };
  // Only an upgrade the WebSocket layer would accept reaches the token check.
  if (net::ws_upgrade_valid(head) && !net::bearer_ok(head, token)) {
    log::warn("tillerd.auth_rejected").kv("reason", "bad_or_missing_bearer");
    std::string answer = net::http_answer_text({401, "unauthorized", std::nullopt, false});
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer), use_tuple);
    (void)wec;
    (void)wn;
    debug_failed("upgrade declined");
    close_socket();
    co_return;
  }
  // Beast answers the upgrade; the frames that follow are the connection's own.
  if (error_code aec = co_await net::ws_accept(sock, head)) {
    debug_failed(aec.message());
    close_socket();
    co_return;
  }
  uint64_t count = state->connections.fetch_add(1) + 1;
  state->note_conn_opened();
  log::info("tillerd.conn_open").kv("connections", count).kv("transport", transport);
  co_await ws_session_run(state, std::move(sock));
  uint64_t remaining = state->connections.fetch_sub(1) - 1;
  state->note_conn_closed(remaining);
  log::info("tillerd.conn_close").kv("connections", remaining).kv("live_agents", registry_live_count(*state));
}

}  // namespace

asio::awaitable<void> conn_task(ConnSocket sock, std::string transport, std::shared_ptr<ServerState> state) {
  auto head = co_await read_request_head(sock, state->timings, &state->head_waiters);
  if (!head) {
    if (log::debug_enabled()) log::debug("tillerd.conn_end").kv("err", head.error().text());
    co_return;
  }
  const std::string path(head->path());
  if (head->upgrade()) {
    if (path == "/ws") {
      co_await websocket_upgrade(std::move(sock), std::move(*head), std::move(transport), state);
    } else {
      std::string body = kNotFound;
      co_await respond_plain(sock, head->byte_len(), 404, std::move(body));
    }
    co_return;
  }
  // Answers are named before they are handed to a coroutine (g++ 12 can
  // destroy a temporary argument of an awaited call twice).
  if (path == "/health") {
    std::string body = health_payload(*state);
    co_await respond_plain(sock, head->byte_len(), 200, std::move(body));
  } else if (path == "/ready") {
    StatusDocument doc = status_document(*state);
    co_await respond_plain(sock, head->byte_len(), doc.status, std::move(doc.body));
  } else if (mcp::mcp_http_is_path(path)) {
    co_await mcp_admit(std::move(sock), std::move(*head), state);
  } else {
    std::string body = kNotFound;
    co_await respond_plain(sock, head->byte_len(), 404, std::move(body));
  }
}

}  // namespace quorrin::server
