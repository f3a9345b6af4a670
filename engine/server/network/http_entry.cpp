// The HTTP entry of a connection: the request head read by peeking, the
// routes (the probes, 404, the WebSocket upgrade), the plain answers, the
// bearer check and the upgrade itself, after which the WebSocket session
// (ws_session.h) runs the connection.
#include "engine/server/network/http_entry.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/net/ws_upgrade.h"
#include "engine/server/network/mcp_endpoint.h"
#include "engine/mcp/http.h"
#include "engine/protocol/handshake.h"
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

HeadRead request_head_read(std::string_view peeked) {
  peeked = peeked.substr(0, kRequestHeadLimit);
  const size_t end = peeked.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return {peeked.size() >= kRequestHeadLimit ? net::HeadStatus::tooLarge : net::HeadStatus::needMore, {}};
  std::string_view text = peeked.substr(0, end + 4);
  auto route = net::http_head_route(text);
  if (!route) return {net::HeadStatus::bad, {}};
  return {net::HeadStatus::complete, RequestHead{std::string(text), std::move(*route)}};
}

asio::awaitable<std::expected<RequestHead, EngineError>> read_request_head(ConnSocket& sock, const ServeTimings& t,
                                                                          HeadWaiters* waiters) {
  const Clock::time_point deadline = Clock::now() + t.head_deadline;
  // Not zero-filled: only what a peek wrote is ever read.
  std::unique_ptr<char[]> buf(new char[kRequestHeadLimit]);
  // A head that is already whole is read without waiting: the connection is
  // entered among those waiting for a head (and a timer armed) only once it
  // has to wait.
  auto parse_peeked = [&](size_t n) { return request_head_read(std::string_view(buf.get(), n)); };
  auto finished = [](HeadRead& parsed) -> std::optional<std::expected<RequestHead, EngineError>> {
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
      HeadRead parsed = parse_peeked(static_cast<size_t>(n));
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
    HeadRead parsed = parse_peeked(static_cast<size_t>(first));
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
    HeadRead parsed = parse_peeked(static_cast<size_t>(n));
    if (auto r = finished(parsed)) co_return std::move(*r);
    if (auto r = partial_and_closed(sock)) co_return std::move(*r);
    peeked = true;
  }
}

// ---- Plain answers

namespace {

const std::string kNotFound = R"({"status":"notFound"})";

// What is left of a plain answer once the socket had to wait: the rest of
// the head read and dropped, the rest of the answer written, the write half
// shut down. An early end of either still goes on to the next.
asio::awaitable<void> answer_finish(ConnSocket& sock, size_t unread, std::string_view answer) {
  if (unread > 0) {
    std::string rest(unread, '\0');
    auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(rest), use_tuple);  // an early end still gets the answer
    (void)rec;
    (void)rn;
  }
  if (!answer.empty()) {
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer.data(), answer.size()), use_tuple);
    (void)wec;
    (void)wn;
  }
  error_code ignored;
  sock.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

size_t head_consume_now(int fd, size_t head_len) {
  size_t consumed = 0;
  static thread_local char scratch[kRequestHeadLimit];
  while (consumed < head_len) {
    ssize_t n = ::recv(fd, scratch, std::min(head_len - consumed, sizeof scratch), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    consumed += static_cast<size_t>(n);
  }
  return consumed;
}

namespace {

// Consumes the peeked head, writes the answer and shuts the write half down.
// The head is there (it was peeked) and a short answer fits an empty socket
// buffer, so both are done at once where they can be, without handing the
// connection to another thread between the two; what is left waits as usual.
asio::awaitable<void> answer_and_close(ConnSocket& sock, size_t head_len, std::string answer) {
  const int fd = sock.native_handle();
  size_t consumed = head_consume_now(fd, head_len);
  std::string_view left(answer);
  if (consumed == head_len && (send_now(fd, left) || (errno != EAGAIN && errno != EWOULDBLOCK))) left = {};
  if (consumed < head_len || !left.empty()) {
    co_await answer_finish(sock, head_len - consumed, consumed < head_len ? std::string_view(answer) : left);
    co_return;
  }
  error_code ignored;
  sock.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

bool send_now(int fd, std::string_view& answer) {
  while (!answer.empty()) {
    ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    answer.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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
  // The handshake is Beast's, on the fields as its parser reads them: a
  // head it cannot read is no handshake it could answer.
  net::HeadParse fields = net::http_parse_request_head(head.text, head.text.size());
  if (fields.status != net::HeadStatus::complete) {
    debug_failed("unparsable upgrade request");
    close_socket();
    co_return;
  }
  const net::RequestHead& upgrade = *fields.head;
  // Only an upgrade the WebSocket layer would accept reaches the token check.
  if (net::ws_upgrade_valid(upgrade) && !net::bearer_ok(upgrade, token)) {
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
  if (error_code aec = co_await net::ws_accept(sock, upgrade)) {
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

namespace {

// Routes a stream whose head has been read (nothing of it consumed yet).
asio::awaitable<void> conn_route(ConnSocket sock, RequestHead head, std::string transport,
                                 std::shared_ptr<ServerState> state) {
  const std::string path(head.path());
  if (head.upgrade()) {
    if (path == "/ws") {
      co_await websocket_upgrade(std::move(sock), std::move(head), std::move(transport), state);
    } else {
      std::string body = kNotFound;
      co_await respond_plain(sock, head.byte_len(), 404, std::move(body));
    }
    co_return;
  }
  // Answers are named before they are handed to a coroutine (g++ 12 can
  // destroy a temporary argument of an awaited call twice).
  if (path == "/health") {
    std::string body = health_payload(*state);
    co_await respond_plain(sock, head.byte_len(), 200, std::move(body));
  } else if (path == "/ready") {
    StatusDocument doc = status_document(*state);
    co_await respond_plain(sock, head.byte_len(), doc.status, std::move(doc.body));
  } else if (mcp::mcp_http_is_path(path)) {
    co_await mcp_admit(std::move(sock), std::move(head), state);
  } else {
    std::string body = kNotFound;
    co_await respond_plain(sock, head.byte_len(), 404, std::move(body));
  }
}

asio::awaitable<void> answer_rest(ConnSocket sock, size_t unread, std::string answer, size_t sent) {
  co_await answer_finish(sock, unread, std::string_view(answer).substr(sent));
}

void conn_end_note(std::string_view err) {
  if (log::debug_enabled()) log::debug("tillerd.conn_end").kv("err", err);
}

// A plain answer on the accepting thread: the head consumed, the answer
// written and the write half shut down where the socket takes them at once;
// what it does not take is finished in the event loop.
void front_answer(int fd, bool tcp, ServerState& state, size_t head_len, uint16_t status, std::string body) {
  std::string answer = net::http_answer_text({status, std::move(body)});
  size_t consumed = head_consume_now(fd, head_len);
  std::string_view left(answer);
  bool whole = consumed == head_len && (send_now(fd, left) || (errno != EAGAIN && errno != EWOULDBLOCK));
  if (!whole) {
    ConnSocket sock = conn_adopt(fd, tcp, state);
    if (!sock.is_open()) return;
    auto ex = sock.get_executor();
    size_t sent = consumed < head_len ? 0 : answer.size() - left.size();
    asio::co_spawn(ex, answer_rest(std::move(sock), head_len - consumed, std::move(answer), sent), asio::detached);
    return;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

asio::awaitable<void> conn_task(ConnSocket sock, std::string transport, std::shared_ptr<ServerState> state) {
  auto head = co_await read_request_head(sock, state->timings, &state->head_waiters);
  if (!head) {
    conn_end_note(head.error().text());
    co_return;
  }
  co_await conn_route(std::move(sock), std::move(*head), std::move(transport), state);
}

ConnSocket conn_adopt(int fd, bool tcp, ServerState& state) {
  ConnSocket sock(asio::make_strand(state.io));
  error_code ec;
  sock.assign(tcp ? asio::generic::stream_protocol(AF_INET, IPPROTO_TCP) : asio::generic::stream_protocol(AF_UNIX, 0),
              fd, ec);
  if (ec) {
    log::warn("tillerd.accept").kv("err", fs::error_kind_text(ec));
    ::close(fd);
  }
  return sock;
}

bool FrontWait::readable(int fd) const {
  for (;;) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd p[3] = {{fd, POLLIN | POLLRDHUP, 0}, {listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::ppoll(p, 3, &ts, nullptr);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && p[0].revents != 0;
  }
}

void conn_front(int fd, bool tcp, std::shared_ptr<ServerState> state, const FrontWait& wait) {
  const char* transport = tcp ? "loopback" : "unix";
  auto hand_over = [&](std::optional<RequestHead> head) {
    ConnSocket sock = conn_adopt(fd, tcp, *state);
    if (!sock.is_open()) return;
    auto ex = sock.get_executor();
    if (head) {
      asio::co_spawn(ex, conn_route(std::move(sock), std::move(*head), transport, state), asio::detached);
    } else {
      asio::co_spawn(ex, conn_task(std::move(sock), transport, state), asio::detached);
    }
  };
  // Only this thread's peek writes it, and only what it wrote is read.
  static thread_local std::unique_ptr<char[]> buf(new char[kRequestHeadLimit]);
  ssize_t n;
  for (;;) {
    n = ::recv(fd, buf.get(), kRequestHeadLimit, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (!wait.readable(fd)) return hand_over(std::nullopt);  // it waits for its head in the event loop
  }
  if (n <= 0) {
    conn_end_note(n == 0 ? "peer closed before sending a request"
                         : std::error_code(errno, std::generic_category()).message());
    ::close(fd);
    return;
  }
  HeadRead parsed = request_head_read(std::string_view(buf.get(), static_cast<size_t>(n)));
  // The rest of a partial head is waited for in the event loop (what was
  // peeked keeps the socket readable, so a wait here could not tell).
  if (parsed.status == net::HeadStatus::needMore) return hand_over(std::nullopt);
  if (parsed.status != net::HeadStatus::complete) {
    conn_end_note(parsed.status == net::HeadStatus::bad
                      ? std::string("unparsable request head")
                      : "request head exceeds " + std::to_string(kRequestHeadLimit) + " bytes");
    ::close(fd);
    return;
  }
  RequestHead& head = *parsed.head;
  const std::string_view path = head.path();
  if (head.upgrade()) {
    if (path == "/ws") return hand_over(std::move(head));
    return front_answer(fd, tcp, *state, head.byte_len(), 404, kNotFound);
  }
  if (path == "/health") {
    // The build id may still be in the making just after the start: that
    // wait is the event loop's, never the accepting thread's.
    if (!protocol::engine_build_id_ready()) return hand_over(std::move(head));
    return front_answer(fd, tcp, *state, head.byte_len(), 200, health_payload(*state));
  }
  if (path == "/ready") return hand_over(std::move(head));  // it samples the machine's processes
  if (mcp::mcp_http_is_path(path)) return mcp_front(fd, tcp, std::move(head), state, wait);
  front_answer(fd, tcp, *state, head.byte_len(), 404, kNotFound);
}

}  // namespace quorrin::server
