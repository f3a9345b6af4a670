// The WebSocket session of one admitted connection: the socket reader
// (frames checked by base/net/ws_frame, pings answered through the out-queue), the
// writer (every queued frame in one socket write), and the loop that
// dispatches the peer's messages until the connection ends.
#include "engine/server/network/ws_session.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <deque>

#include "base/log/log.h"
#include "engine/protocol/handshake.h"
#include "engine/server/handlers/dispatch.h"
#include "engine/server/network/out_queue.h"
#include "engine/server/handlers/payloads.h"
#include "base/net/ws_frame.h"

namespace quorrin::server {

namespace {

constexpr size_t kMessageMax = 33ull * 1024 * 1024;  // 34,603,008 bytes
constexpr int64_t kInboundBudget = 4 * 1024 * 1024;

struct Inbound {
  bool binary = false;
  std::string data;
  int64_t units = 1;
};

// What the loop, the reader and the writer of one connection share. All
// three run on the connection's strand, so nothing here needs a lock.
struct ConnIo {
  explicit ConnIo(ConnSocket s) : sock(std::move(s)) {}
  ConnSocket sock;
  std::shared_ptr<OutQueue> queue;  // for the answers to the peer's pings
  std::deque<Inbound> inbound;
  int64_t budget = kInboundBudget;
  bool budget_closed = false;
  bool reader_done = false;
  bool writer_done = false;
  // The code of the closing frame: the peer's own, echoed, or the rule the
  // peer broke; 0 for none.
  uint16_t close_code = 0;
  std::shared_ptr<Wakeup> loop_wake;
  std::shared_ptr<Wakeup> reader_wake;

  void close_socket() {
    if (queue) queue->writer_fd = -1;
    error_code ignored;
    sock.close(ignored);
  }
};

constexpr size_t kReadChunk = 64 * 1024;
// One write carries at most this many queued frames, or about this many bytes.
constexpr size_t kBatchFrames = 256;
constexpr size_t kBatchBytes = 1024 * 1024;

asio::awaitable<void> conn_socket_reader(std::shared_ptr<ConnIo> io, std::shared_ptr<runtime::OnceFlag> finished) {
  net::WsFrameReader frames(net::WsRole::server, kMessageMax);
  // Left uninitialised: only the pages a read reaches become resident, so an
  // idle connection does not hold 64 KiB.
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  std::vector<net::WsEvent> events;
  bool ended = false;
  while (!ended) {
    auto [ec, n] = co_await io->sock.async_read_some(asio::buffer(chunk.get(), kReadChunk), use_tuple);
    if (ec) {
      bool quiet = ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
      if (!quiet && log::debug_enabled()) log::debug("tillerd.conn_read").kv("err", ec.message());
      break;
    }
    events.clear();
    uint16_t fault = frames.feed(std::string_view(chunk.get(), n), events);
    for (auto& ev : events) {
      if (auto* c = std::get_if<net::WsControl>(&ev)) {
        if (c->opcode == net::kWsPing) {
          // Answered in its turn among the queued frames; dropped when the
          // queue is full.
          OutItem pong{OutItem::Kind::pong, std::move(c->payload)};
          (void)io->queue->try_push(pong);
        } else if (c->opcode == net::kWsClose) {
          const auto* b = reinterpret_cast<const unsigned char*>(c->payload.data());
          io->close_code = c->payload.size() >= 2 ? static_cast<uint16_t>((b[0] << 8) | b[1]) : 0;
          ended = true;
          break;
        }
        continue;
      }
      auto& m = std::get<net::WsMessage>(ev);
      Inbound in{m.binary, std::move(m.data), 1};
      in.units = std::clamp<int64_t>(static_cast<int64_t>(in.data.size()), 1, kInboundBudget);
      while (io->budget < in.units && !io->budget_closed) co_await io->reader_wake->wait();
      if (io->budget_closed) {
        ended = true;
        break;
      }
      io->budget -= in.units;
      io->inbound.push_back(std::move(in));
      io->loop_wake->poke_here();
    }
    if (fault && !ended) {
      if (log::debug_enabled()) log::debug("tillerd.conn_read").kv("err", "frame rules broken").kv("close", fault);
      io->close_code = fault;
      ended = true;
    }
  }
  io->reader_done = true;
  finished->raise();
  io->loop_wake->poke_here();
}

// Takes the next item, waiting when none is queued. False when the queue
// is closed (or cancelled: then `cancelled` is set).
asio::awaitable<bool> out_next(OutQueue& q, OutItem& item, bool& cancelled) {
  error_code ec;
  bool taken = q.chan.try_receive([&](error_code e, OutItem it) {
    ec = e;
    item = std::move(it);
  });
  if (!taken) {
    q.writer_parked = q.tail.empty();
    std::tie(ec, item) = co_await q.chan.async_receive(use_tuple);
    q.writer_parked = false;
  }
  cancelled = ec == asio::experimental::error::channel_cancelled;
  co_return !ec;
}

bool is_flush_marker(const OutItem& it) { return it.kind == OutItem::Kind::ping && flush_marker_seq(it.bytes); }

// Sends every buffer from this thread while the socket takes them, as many
// per call as the system allows, and waits only when the socket's buffer is
// full. (Asio's composed write sends 64 buffers at a time and goes through
// the scheduler between them: a hand-off, often a thread woken, per 32
// frames.) The socket is non-blocking.
// `iov` is the caller's room for the system's vector, kept across calls.
asio::awaitable<error_code> send_gathered(ConnSocket& sock, std::vector<asio::const_buffer>& bufs,
                                          std::vector<iovec>& iov) {
  constexpr size_t kIovMax = IOV_MAX;
  size_t first = 0;
  for (;;) {
    while (first < bufs.size() && bufs[first].size() == 0) ++first;
    if (first == bufs.size()) co_return error_code{};
    size_t n = std::min(bufs.size() - first, kIovMax);
    iov.resize(n);
    for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<void*>(bufs[first + i].data()), bufs[first + i].size()};
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = n;
    ssize_t w = ::sendmsg(sock.native_handle(), &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return error_code(errno, boost::system::system_category());
      auto [ec] = co_await sock.async_wait(asio::socket_base::wait_write, use_tuple);
      if (ec) co_return ec;
      continue;
    }
    for (size_t left = static_cast<size_t>(w); left > 0;) {
      size_t take = std::min(left, bufs[first].size());
      bufs[first] += take;
      left -= take;
      if (bufs[first].size() == 0) ++first;
    }
  }
}

asio::awaitable<void> conn_socket_writer(std::shared_ptr<ConnIo> io, std::shared_ptr<OutQueue> q,
                                         std::shared_ptr<FlushRegistry> flush) {
  std::vector<OutItem> batch;
  std::string headers;
  std::vector<asio::const_buffer> bufs;
  std::vector<iovec> iov;
  bool failed = false;
  std::string tail;  // a sender's unsent end of a frame, first in the next write
  {
    error_code ec;
    io->sock.non_blocking(true, ec);
    if (!ec && io->sock.is_open()) q->writer_fd = io->sock.native_handle();
  }
  for (;;) {
    if (q->senders_gone.load() && !q->chan.ready()) break;
    batch.clear();
    batch.emplace_back();
    bool cancelled = false;
    if (!co_await out_next(*q, batch.back(), cancelled)) {
      if (cancelled) continue;  // the senders went: drain, then close
      break;
    }
    // Every frame queued behind it goes in the same write, up to a flush
    // marker: that one is resolved once what precedes it has been written.
    size_t bytes = batch.back().size();
    while (!is_flush_marker(batch.back()) && batch.size() < kBatchFrames && bytes < kBatchBytes) {
      OutItem next;
      error_code ec;
      bool taken = q->chan.try_receive([&](error_code e, OutItem it) {
        ec = e;
        next = std::move(it);
      });
      if (!taken || ec) break;
      bytes += next.size();
      batch.push_back(std::move(next));
    }
    q->taken(bytes, batch.size());
    headers.clear();
    headers.reserve(batch.size() * 10);  // no reallocation: the buffers point into it
    bufs.clear();
    if (!q->tail.empty()) {
      tail = std::move(q->tail);
      q->tail.clear();
      bufs.emplace_back(tail.data(), tail.size());
    }
    std::optional<uint64_t> marker;
    for (const OutItem& it : batch) {
      if (is_flush_marker(it)) {
        marker = flush_marker_seq(it.bytes);
        continue;
      }
      if (it.kind == OutItem::Kind::nudge) continue;
      uint8_t opcode = it.kind == OutItem::Kind::text  ? net::kWsText
                     : it.kind == OutItem::Kind::ping ? net::kWsPing
                                                      : net::kWsPong;
      std::string_view payload = it.text();
      if (opcode != net::kWsText) payload = payload.substr(0, 125);
      size_t at = headers.size();
      net::ws_frame_header(headers, opcode, payload.size());
      bufs.emplace_back(headers.data() + at, headers.size() - at);
      bufs.emplace_back(payload.data(), payload.size());
    }
    if (!bufs.empty()) {
      error_code wec = co_await send_gathered(io->sock, bufs, iov);
      if (wec) {
        failed = true;
        break;
      }
    }
    if (marker) flush->resolve(*marker);
  }
  q->writer_fd = -1;
  if (!failed && io->sock.is_open() && !q->tail.empty()) {
    tail = std::move(q->tail);
    q->tail.clear();
    bufs.assign(1, asio::const_buffer(tail.data(), tail.size()));
    failed = static_cast<bool>(co_await send_gathered(io->sock, bufs, iov));
  }
  if (!failed && io->sock.is_open()) {
    std::string close = net::ws_close_frame(io->close_code);
    auto [cec, cn] = co_await asio::async_write(io->sock, asio::buffer(close), use_tuple);
    (void)cec;
    (void)cn;
    error_code ignored;
    io->sock.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  flush->close();
  q->close();
  io->writer_done = true;
  io->loop_wake->poke_here();
}

asio::awaitable<void> handle_text(ConnSession& s, const std::string& text) {
  auto env = protocol::protocol_read_envelope(text);
  if (!env) {
    log::warn("tillerd.bad_envelope").kv("bytes", text.size()).kv("err_line", env.error().line());
    co_await conn_send_bad_envelope(*s.conn);
    co_return;
  }
  if (s.hello_done) {
    co_await dispatch_client_message(s, std::move(*env));
    co_return;
  }
  auto* hello = std::get_if<protocol::client::Hello>(&env->msg);
  if (!hello) {
    protocol::ServerMsg e = protocol::error_msg("badRequest", "hello must be the first message");
    co_await conn_send_msg(*s.conn, std::nullopt, e);
    co_return;
  }
  s.hello_done = true;
  conn_set_run_id(*s.conn, hello->client_run_id);
  conn_record_hello(*s.state, *s.conn, protocol::record_client(*hello));
  const auto& build = protocol::engine_build_id();
  log::info("tillerd.handshake")
      .kv("client_protocol", hello->protocol_version)
      .kv("daemon_protocol", protocol::kProtocolVersion)
      .kv("client_version", hello->client_version ? *hello->client_version : std::string("-"))
      .kv("build", build ? *build : std::string("-"))
      .kv("match", hello->protocol_version == protocol::kProtocolVersion);
  protocol::ServerMsg w = welcome_build(*s.state);
  co_await conn_send_msg(*s.conn, std::nullopt, w);
}

// The agents whose new child was committed, as the registry announces them;
// bounded: past the bound the loop re-attaches everything it follows.
class SpawnNotices {
 public:
  static constexpr size_t kBound = 256;
  void push(const std::string& agent_id) {
    std::lock_guard lk(mu_);
    if (ids_.size() >= kBound) {
      lost_ = true;
      ids_.clear();
      return;
    }
    ids_.push_back(agent_id);
  }
  // The ids announced since the last call; `lost` when some were dropped.
  std::vector<std::string> take(bool& lost) {
    std::lock_guard lk(mu_);
    lost = std::exchange(lost_, false);
    return std::exchange(ids_, {});
  }
  bool pending() {
    std::lock_guard lk(mu_);
    return lost_ || !ids_.empty();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
  bool lost_ = false;
};

// A child that is gone by now leaves the registry, whoever follows it.
void follow_spawned(ConnSession& s, const std::string& agent_id) {
  registry::AgentRef a = s.state->registry->get_agent(agent_id);
  if (!a) return;
  if (!a->alive()) {
    s.state->registry->remove_agent(a, false);
  } else if (s.subscriptions.count(agent_id)) {
    subscription_attach(s.conn, s.subscriptions, agent_id, a, s.state->followers->take(agent_id, s.conn->id));
  }
}

asio::awaitable<void> conn_serve(std::shared_ptr<ServerState> state, std::shared_ptr<ConnIo> io) {
  auto ex = co_await asio::this_coro::executor;
  io->loop_wake = Wakeup::make(ex);
  io->reader_wake = Wakeup::make(ex);
  auto queue = std::make_shared<OutQueue>(ex);
  io->queue = queue;
  ConnSession session{state, std::make_shared<Connection>(queue, state->timings.out_queue_stall), false, std::nullopt,
                      {}};
  ConnHandle& conn = session.conn;
  asio::co_spawn(ex, conn_socket_writer(io, queue, conn->flush), asio::detached);
  ConnRegistration reg = conn_register(state, conn);
  uint64_t teardown_watch = conn->teardown.watch(io->loop_wake->waker());
  asio::co_spawn(ex, conn_socket_reader(io, conn->reader_finished), asio::detached);
  auto notices = std::make_shared<SpawnNotices>();
  uint64_t notices_listen = state->registry->spawn_listen([notices, wake = io->loop_wake->waker()](const std::string& id) {
    notices->push(id);
    wake();
  });

  bool torn_down = false;
  for (;;) {
    if (conn->teardown.raised()) {
      log::warn("tillerd.conn_teardown").kv("reason", "outQueueStalled");
      torn_down = true;
      break;
    }
    if (notices->pending()) {
      bool lost = false;
      std::vector<std::string> ids = notices->take(lost);
      if (lost) {
        for (const auto& [id, e] : session.subscriptions) ids.push_back(id);
      }
      for (const auto& id : ids) follow_spawned(session, id);
      continue;
    }
    if (!io->inbound.empty()) {
      Inbound m = std::move(io->inbound.front());
      io->inbound.pop_front();
      io->budget += m.units;
      io->reader_wake->poke_here();
      if (m.binary) {
        co_await upload_frame(session, std::move(m.data));
      } else {
        co_await handle_text(session, m.data);
      }
      continue;
    }
    if (io->reader_done) break;
    co_await io->loop_wake->wait();
  }

  conn->closed.raise();
  io->budget_closed = true;
  io->reader_wake->poke_here();
  if (torn_down) io->close_socket();  // aborts the reader and the writer
  state->registry->spawn_unlisten(notices_listen);
  for (const auto& [id, e] : session.subscriptions) {
    state->followers->remove(id, conn->id);
    if (log::debug_enabled()) log::debug("tillerd.unsubscribe_on_close").kv("agent", id);
  }
  session.subscriptions.clear();  // aborts the fan-out tasks
  conn->teardown.unwatch(teardown_watch);
  conn_unregister(reg);
  if (torn_down) queue->close();
  conn.reset();  // the loop's hold on the out-queue's sender
  session.pending_upload.reset();

  // The writer sends what is still queued once every sender is gone; a
  // peer that stops reading gets the drain limit, then the socket closes.
  Clock::time_point drain_deadline = Clock::now() + state->timings.close_drain;
  while (!io->writer_done) {
    if (!co_await io->loop_wake->wait_until(drain_deadline) && !io->writer_done) {
      io->close_socket();
      queue->close();
      drain_deadline = Clock::time_point::max();
    }
  }
  while (!io->reader_done) {
    io->close_socket();
    co_await io->loop_wake->wait();
  }
}

}  // namespace

asio::awaitable<void> ws_session_run(std::shared_ptr<ServerState> state, ConnSocket sock) {
  auto io = std::make_shared<ConnIo>(std::move(sock));
  co_await conn_serve(std::move(state), std::move(io));
}

}  // namespace quorrin::server
