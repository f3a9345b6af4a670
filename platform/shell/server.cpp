#include "platform/shell/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/tape.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/text/ascii.h"
#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "base/net/http.h"
#include "base/net/ws_frame.h"
#include "base/net/ws_upgrade.h"
#include "platform/shell/app.h"
#include "platform/shell/assets.h"
#include "platform/shell/peer.h"
#include "base/text/digits.h"

namespace quorrin::platform::shell {


namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// A field of a request head, "" when it has none.
std::string_view field(const net::RequestHead& h, std::string_view name) { return h.field(name).value_or(""); }

std::string_view bytes_of(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}


std::string html_escape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

constexpr size_t kHeadLimit = 16 * 1024;
// The read buffer of one connection: a head and what follows it in one read.
constexpr size_t kReadBuffer = 128 * 1024;
// What a refused request may still send before its connection is closed.
constexpr size_t kLingerBytes = 8u << 20;

// One unmasked, unfragmented text frame of the server, header and payload,
// built once and shared by every page it goes to.
std::shared_ptr<const std::string> make_event_wire_frame(std::string_view payload) {
  auto f = std::make_shared<std::string>();
  f->reserve(payload.size() + 10);
  net::ws_frame_header(*f, net::kWsText, payload.size());
  f->append(payload);
  return f;
}

// The largest frame a page sends: a terminal's keys, or a paste of them.
constexpr uint64_t kPageMessageMax = 4096;
// A page's calls on its socket waiting for their answers at most: the main
// loop's queue stays bounded (a browser keeps six fetches in flight to one
// server; a page's start makes some thirty calls).
constexpr int kPageCallsOut = 256;
// One read of a page's socket.
constexpr size_t kPageRead = 4096 + 14;

// Frames of one gathered write at most (what one sendmsg takes here).
constexpr size_t kEventGather = 64;
// Bytes a gathering thread holds at most before they go out.
constexpr size_t kGatherBytes = 256 * 1024;

struct EventConn {
  explicit EventConn(net::StreamSocket&& s) : sock(std::move(s)), stall(sock.get_executor()) {}
  net::StreamSocket sock;
  net::WsFrameReader reader{net::WsRole::server, kPageMessageMax};
  asio::steady_timer stall;  // armed while writes go on; see arm_stall
  std::chrono::steady_clock::time_point write_began;
  bool stall_armed = false;
  std::deque<std::shared_ptr<const std::string>> queue;  // whole wire frames, events and answers to the page's own
  size_t front_sent = 0;   // bytes of queue.front() already written
  size_t queued_bytes = 0;
  bool open = false;       // the upgrade's answer is written
  bool writing = false;
  bool closed = false;
  bool ending = false;     // a close frame is queued: the socket ends once it is written
  // The last sign of life: the upgrade, a frame from the page, or bytes its
  // socket took. When the event sockets are all taken, the one idle the
  // longest makes room for a newcomer.
  std::chrono::steady_clock::time_point last_active = std::chrono::steady_clock::now();
  uint64_t seq = 0;        // upgrade order, for ties
  // The page answered the ping sent with the upgrade, so it reads its
  // socket: a page that never reads is never chosen over one that does.
  bool reads = false;
  // The page's calls on this socket not answered yet (see page_call).
  std::atomic<int> calls_out{0};
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  // The direct lane (see Server::broadcast). Under the server's pending_mu:
  // `idle` while the server thread has nothing queued or in flight for this
  // page, so another thread may write a whole frame to it itself; a frame
  // such a write left half sent, which the server thread takes first.
  int fd = -1;
  bool idle = false;
  std::deque<std::shared_ptr<const std::string>> partial;  // in order; the first has partial_sent bytes out
  size_t partial_sent = 0;
  // When a direct write last found the socket taking bytes (steady clock
  // ticks), a sign of life as good as the server thread's.
  std::atomic<int64_t> direct_at{0};
  std::chrono::steady_clock::time_point active() const {
    auto d = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(direct_at.load(std::memory_order_relaxed)));
    return std::max(last_active, d);
  }
};

// One accepted connection, as the slot bookkeeping sees it.
struct Slot {
  bool keyed = false;         // showed a window key: dropped for a newcomer only when every slot did
  bool waiting_head = true;   // between requests, or reading a head
  bool lingering = false;     // refused, its rest being read and dropped
  // While an answer is being written: since when. A keyed peer that never
  // reads its answers holds its slot until the write deadline unless a
  // newcomer needs it.
  std::optional<std::chrono::steady_clock::time_point> answering;
  bool dropped = false;
  // The connection, held here from its accept, so one whose session has
  // not begun yet can be dropped as well.
  std::optional<beast::tcp_stream> conn;
  beast::tcp_stream* stream = nullptr;  // null once the session has ended
};

// The way of a call's answer back into the server, shared with the call's
// responder, which may answer on any thread, at any time. The server's end
// closes it and waits for every answer already on its way in, so none of
// them touches the server (its connections, their timers, its io_context)
// after it has gone; an answer that comes later goes nowhere.
class AnswerGate {
 public:
  // Runs `f` unless the gate is closed; true when it ran.
  template <class F>
  bool through(F&& f) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      ++inside_;
    }
    struct Leave {
      AnswerGate& g;
      ~Leave() {
        std::lock_guard lk(g.mu_);
        if (--g.inside_ == 0) g.cv_.notify_all();
      }
    } leave{*this};
    std::forward<F>(f)();
    return true;
  }
  void close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.wait(lk, [&] { return inside_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int inside_ = 0;
};

struct Ticket {
  std::string ticket;
  std::string label;
  std::string path;
  std::chrono::steady_clock::time_point expires;
  bool used = false;
};

}  // namespace

struct Server::Impl {
  Impl(App& a, ServerLimits l) : app(a), lim(l) {}
  App& app;
  ServerLimits lim;
  // The HTTP connections (an event socket leaves this list once its key is
  // taken), in accept order, oldest first; server thread only. Declared
  // before the io_context, whose end destroys the sessions that leave it.
  std::list<std::shared_ptr<Slot>> slots;
  std::shared_ptr<AnswerGate> answers = std::make_shared<AnswerGate>();
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> keys;  // key, window label
  std::vector<Ticket> tickets;                            // under mu
  std::string address_file;                               // under mu
  std::string host;
  std::string origin;
  std::set<std::shared_ptr<EventConn>> events;  // touched on the server thread only
  // The content tag of each table file other than a page, made at its first
  // answer: the table does not change while the app runs, and the font is
  // megabytes to hash again at every load. Server thread only.
  std::map<std::string, std::string, std::less<>> file_tags;
  std::atomic<size_t> posted{0};                // broadcasts not yet on the server thread
  std::atomic<size_t> deepest{0};               // the longest page queue, set on the server thread
  void note_deepest() {
    size_t d = 0;
    for (const auto& c : events) d = std::max(d, c->queue.size());
    deepest.store(d);
  }
  uint64_t dropped = 0;                         // server thread only
  uint64_t open_refusals = 0;                   // server thread only
  uint64_t event_seq = 0;                       // server thread only
  uint64_t events_evicted = 0;                  // server thread only
  uint64_t events_refused = 0;                  // server thread only
  std::deque<uint64_t> event_waiters;           // server thread only: newcomers waiting for a socket, in order
  uint64_t event_waiter_seq = 0;                // server thread only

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
  std::optional<std::string> key_for(std::string_view label) {
    std::lock_guard lk(mu);
    for (const auto& [k, l] : keys) {
      if (l == label) return k;
    }
    return std::nullopt;
  }
  std::string new_ticket(std::string label, std::string path) {
    std::array<uint8_t, 32> b{};
    crypto::random_bytes(b);
    Ticket t{crypto::hex_lower(std::span<const uint8_t>(b)), std::move(label), std::move(path),
             std::chrono::steady_clock::now() + lim.timings.ticket_ttl, false};
    std::lock_guard lk(mu);
    // Spent and expired tickets are kept a while so a late use is told apart
    // from a made-up one.
    auto now = std::chrono::steady_clock::now();
    std::erase_if(tickets, [&](const Ticket& x) { return x.expires + 10 * lim.timings.ticket_ttl < now; });
    tickets.push_back(t);
    return t.ticket;
  }

  // Makes room for one more HTTP connection: drops one that was refused
  // already, else the oldest that never showed a key, first among those
  // waiting for a head; then a keyed one waiting for its next call (a peer
  // that lost an idle connection asks again on a new one); then the keyed
  // one whose answer has been on its way the longest (a peer that does not
  // read it). A keyed call still being read or handled is never dropped.
  // False: none of them is left to drop.
  bool drop_one() {
    auto pick = slots.end();
    int rank = 5;  // of the pick: 0 refused, 1 waiting for a head, 2 other, 3 keyed and idle, 4 keyed answer
    std::chrono::steady_clock::time_point since{};
    for (auto it = slots.begin(); it != slots.end() && rank > 0; ++it) {
      const Slot& sl = **it;
      if (!sl.stream) continue;
      int r = sl.lingering ? 0 : !sl.keyed ? (sl.waiting_head ? 1 : 2) : sl.waiting_head ? 3 : sl.answering ? 4 : 5;
      if (r < rank || (r == 4 && rank == 4 && *sl.answering < since)) {
        rank = r;
        pick = it;
        if (r == 4) since = *sl.answering;
      }
    }
    if (pick == slots.end()) return false;
    auto s = *pick;
    slots.erase(pick);
    s->dropped = true;
    s->stream->close();
    if (dropped++ == 0) log::warn("shell.connection_dropped").kv("reason", "slotsFull");
    return true;
  }

  // Makes room for one more event socket. First to go: the page idle the
  // longest among those that left the ping sent with their upgrade
  // unanswered past `pong_wait`. A page still within that wait is never
  // pushed out (it may be a page that reads, not yet heard from), and one
  // that answered goes only when every page did (the idle longest); else
  // none goes (false) and the newcomer waits its turn. Keyed peers that
  // never read and reconnect at once then only push each other out, never
  // a page that reads.
  bool evict_event() {
    const auto now = std::chrono::steady_clock::now();
    auto older = [](const std::shared_ptr<EventConn>& a, const std::shared_ptr<EventConn>& b) {
      return !b || a->active() < b->active() || (a->active() == b->active() && a->seq < b->seq);
    };
    std::shared_ptr<EventConn> silent, reader;
    bool waiting = false;
    for (const auto& c : events) {
      if (c->closed) continue;
      if (c->reads) {
        if (older(c, reader)) reader = c;
      } else if (now - c->opened < lim.timings.pong_wait) {
        waiting = true;
      } else if (older(c, silent)) {
        silent = c;
      }
    }
    std::shared_ptr<EventConn> pick = silent ? silent : waiting ? nullptr : reader;
    if (!pick) return false;
    // A keyed peer that opens sockets in a loop must not fill the log.
    uint64_t n = ++events_evicted;
    drop_page(pick, "eventSlotsFull", n <= 64 || (n & (n - 1)) == 0);
    return true;
  }

  // When the first page still within its ping's wait passes it.
  std::optional<std::chrono::steady_clock::time_point> event_wait_ends() const {
    std::optional<std::chrono::steady_clock::time_point> at;
    for (const auto& c : events)
      if (!c->closed && !c->reads && (!at || c->opened + lim.timings.pong_wait < *at)) at = c->opened + lim.timings.pong_wait;
    return at;
  }

  // Every refused window address is logged, up to a point: past the first
  // 64, only every power of two, so a peer that tries addresses in a loop
  // cannot fill the log.
  void refused_open(std::string_view reason) {
    uint64_t n = ++open_refusals;
    if (n <= 64 || (n & (n - 1)) == 0) log::warn("shell.window_open_refused").kv("reason", reason).kv("count", n);
  }

  // The client of this connection runs as this process's user.
  bool peer_is_own_user(beast::tcp_stream& stream) {
    boost::system::error_code e1, e2;
    auto peer = stream.socket().remote_endpoint(e1);
    auto local = stream.socket().local_endpoint(e2);
    if (e1 || e2 || !peer.address().is_v4() || !local.address().is_v4()) return false;
    auto uid = loopback_peer_uid(peer.address().to_v4().to_bytes(), peer.port(), local.address().to_v4().to_bytes(),
                                 local.port());
    return uid && *uid == ::geteuid();
  }

  template <class Res>
  awaitable<boost::system::error_code> write(beast::tcp_stream& stream, Res& res, Slot* slot = nullptr) {
    stream.expires_after(lim.timings.write_deadline);
    if (slot) slot->answering = std::chrono::steady_clock::now();
    auto [ec, n] = co_await http::async_write(stream, res, tuple_awaitable);
    (void)n;
    if (slot && !slot->dropped) slot->answering.reset();
    co_return ec;
  }
  awaitable<void> send_plain(beast::tcp_stream& stream, unsigned version, http::status st, std::string_view text,
                             bool keep) {
    http::response<http::string_body> res{st, version};
    res.set(http::field::content_type, "text/plain");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep);
    res.body() = std::string(text);
    res.prepare_payload();
    auto ec = co_await write(stream, res);
    if (!keep && !ec) co_await linger(stream);
  }
  // Before a connection whose request was not read to its end is closed:
  // a close with unread bytes resets it, and the peer would lose the answer
  // it is about to read. The rest is read and thrown away, for a bounded
  // time and amount, into one buffer of the server thread.
  awaitable<void> linger(beast::tcp_stream& stream) {
    for (auto& sl : slots) {
      if (sl->stream == &stream) sl->lingering = true;
    }
    boost::system::error_code ig;
    stream.socket().shutdown(tcp::socket::shutdown_send, ig);
    stream.expires_after(lim.timings.linger);
    static thread_local std::array<char, 16 * 1024> sink;
    size_t total = 0;
    while (total < kLingerBytes) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
      if (ec) break;
      total += n;
    }
  }

  // One read of a connection's bytes into its buffer; false when the peer
  // is gone, the deadline passed or the buffer is full.
  awaitable<bool> read_more(beast::tcp_stream& stream, beast::flat_buffer& buf) {
    const size_t room = buf.max_size() - buf.size();
    if (room == 0) co_return false;
    auto [ec, n] = co_await stream.async_read_some(buf.prepare(std::min<size_t>(room, 64 * 1024)), tuple_awaitable);
    if (ec) co_return false;
    buf.commit(n);
    co_return true;
  }

  awaitable<void> accept_loop();
  awaitable<void> session(std::shared_ptr<Slot> slot);
  awaitable<bool> open_window(beast::tcp_stream& stream, const net::RequestHead& req,
                              std::string_view ticket);
  awaitable<bool> fresh_window(beast::tcp_stream& stream, const net::RequestHead& req,
                               std::string_view label);
  awaitable<void> event_session(beast::tcp_stream stream, net::RequestHead req,
                                std::shared_ptr<Slot> slot);
  awaitable<bool> asset_file(beast::tcp_stream& stream, const net::RequestHead& req,
                             std::string_view encoded);
  void start_write(const std::shared_ptr<EventConn>& c);
  void page_input(const std::shared_ptr<EventConn>& c, const std::string& label, std::string_view text);
  void page_call(const std::shared_ptr<EventConn>& c, const std::string& label, const boost::json::object& o,
                 std::string_view text);
  void page_answer(const std::shared_ptr<EventConn>& c, std::shared_ptr<const std::string> wire);
  void queue_control(const std::shared_ptr<EventConn>& c, std::shared_ptr<const std::string> frame);
  void end_page(const std::shared_ptr<EventConn>& c, std::shared_ptr<const std::string> close_frame);
  void drop_page(const std::shared_ptr<EventConn>& c, std::string_view reason, bool logged = true);
  void arm_stall(const std::shared_ptr<EventConn>& c, std::chrono::steady_clock::duration after);
  // Frames broadcast and not yet taken by the server thread: one wake-up
  // takes all of them, so a fast source does not wake it once a frame.
  std::mutex pending_mu;
  std::vector<std::shared_ptr<const std::string>> pending;  // under pending_mu
  // Every page in `events`, under pending_mu, for the direct lane.
  std::vector<std::shared_ptr<EventConn>> lane;
  void lane_join(const std::shared_ptr<EventConn>& c) {
    std::lock_guard lk(pending_mu);
    lane.push_back(c);
  }
  void lane_leave(const std::shared_ptr<EventConn>& c) {
    std::lock_guard lk(pending_mu);
    c->idle = false;
    c->partial.clear();
    std::erase(lane, c);
  }
  // The server thread takes the page back before it queues or writes: no
  // other thread writes to it from here on, and the frames a direct write
  // left unsent (the first of them perhaps half sent) go first.
  void claim_locked(EventConn& c) {
    c.idle = false;
    if (c.partial.empty()) return;
    for (auto it = c.partial.rbegin(); it != c.partial.rend(); ++it) {
      c.queued_bytes += (*it)->size();
      c.queue.push_front(std::move(*it));
    }
    c.front_sent = c.partial_sent;
    c.partial.clear();
  }
  void claim(const std::shared_ptr<EventConn>& c) {
    std::lock_guard lk(pending_mu);
    claim_locked(*c);
  }
  void take_pending();
  // A thread that handles a burst of records gathers the frames it
  // broadcasts (Server::gather_begin), so the burst goes out in a few
  // writes instead of one per frame. Under pending_mu: the gathering
  // thread, and the frames held for it in broadcast order. A frame from any
  // other thread goes out at once behind them, so no frame waits for the
  // gatherer and none overtakes another.
  std::thread::id gatherer;
  std::vector<std::shared_ptr<const std::string>> gathered;
  size_t gathered_bytes = 0;
  // Hands `frames` on, in order, under pending_mu: written from the calling
  // thread when nothing waits for the server thread and every page is idle,
  // queued for the server thread otherwise. True when the server thread
  // must be woken for `pending`.
  bool hand_on_locked(std::vector<std::shared_ptr<const std::string>>& frames);
  void wake_for_pending() {
    asio::post(ioc, [this] { take_pending(); });
  }
};

awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // Full: a connection that never showed a key makes room, else an idle or
    // unread keyed one; when every slot holds a keyed call, the newcomer is
    // the one turned away. Event sockets have their own pool.
    if (slots.size() >= lim.max_connections && !drop_one()) {
      boost::system::error_code ig;
      sock.close(ig);
      continue;
    }
    // Answers are small and written whole: no reason to hold them back.
    boost::system::error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    auto slot = std::make_shared<Slot>();
    slot->conn.emplace(std::move(sock));
    slot->stream = &*slot->conn;
    slots.push_back(slot);
    asio::co_spawn(ioc, session(slot), asio::detached);
  }
}

awaitable<void> Server::Impl::session(std::shared_ptr<Slot> slot) {
  struct Leave {
    Impl& impl;
    std::shared_ptr<Slot> slot;
    ~Leave() {
      slot->stream = nullptr;
      if (!slot->dropped) impl.slots.remove(slot);
    }
  } leave{*this, slot};
  beast::tcp_stream& stream = *slot->conn;
  beast::flat_buffer buf(kReadBuffer);
  const auto& t = lim.timings;
  for (;;) {
    slot->waiting_head = true;
    // One deadline for the wait and the whole head: a head trickled in a
    // byte at a time does not push it back.
    stream.expires_after(t.head_deadline);
    std::optional<net::RequestHead> parsed;
    for (;;) {
      net::HeadParse hp = net::http_parse_request_head(bytes_of(buf), kHeadLimit);
      if (hp.status == net::HeadStatus::complete) {
        parsed = std::move(hp.head);
        break;
      }
      if (hp.status != net::HeadStatus::needMore || !co_await read_more(stream, buf)) co_return;
    }
    slot->waiting_head = false;
    const net::RequestHead& head = *parsed;
    std::string path(head.path());
    std::string_view req_host = field(head, "host");
    std::string_view req_origin = field(head, "origin");
    const unsigned version = head.version();
    const std::string_view method = head.method();
    // Everything below is decided from the head; only a keyed call's body
    // is ever read.
    const bool has_body = head.body_follows();

    if (req_host != host) {
      co_await send_plain(stream, version, http::status::forbidden, "forbidden", false);
      co_return;
    }

    if (net::ws_is_upgrade(head)) {
      if (path != "/events" || req_origin != origin || has_body) {
        co_await send_plain(stream, version, http::status::forbidden, "forbidden", false);
        co_return;
      }
      buf.consume(head.byte_len());
      co_await event_session(std::move(stream), head, slot);
      co_return;
    }

    if (method == "POST" && path.starts_with("/ipc/")) {
      auto label = req_origin == origin ? label_for(field(head, "x-quorrin-key")) : std::nullopt;
      if (!label) {
        co_await send_plain(stream, version, http::status::forbidden, "forbidden", false);
        co_return;
      }
      slot->keyed = true;
      if (auto cl = head.content_length(); cl && *cl > lim.max_body) {
        co_await send_plain(stream, version, http::status::payload_too_large, "too large", false);
        co_return;
      }
      std::string body;
      if (has_body) {
        net::RequestBodyReader reader(bytes_of(buf).substr(0, head.byte_len()), lim.max_body);
        buf.consume(head.byte_len());
        if (text::ascii_lower(field(head, "expect")) == "100-continue") {
          http::response<http::empty_body> cont{http::status::continue_, version};
          if (co_await write(stream, cont)) co_return;
        }
        stream.expires_after(t.body_deadline);
        for (;;) {
          buf.consume(reader.put(bytes_of(buf)));
          if (reader.status() == net::RequestBodyReader::Status::done) break;
          if (reader.status() == net::RequestBodyReader::Status::tooLarge) {
            co_await send_plain(stream, version, http::status::payload_too_large, "too large", false);
            co_return;
          }
          if (reader.status() == net::RequestBodyReader::Status::bad || !co_await read_more(stream, buf)) co_return;
        }
        body = reader.take();
      } else {
        buf.consume(head.byte_len());
      }
      // The handler takes its time; the page waits for it on a keyed socket.
      stream.expires_never();
      Invocation inv;
      inv.cmd = percent_decode(std::string_view(path).substr(5));
      inv.window_label = *label;
      inv.local_origin = true;
      std::string_view ctype = field(head, "content-type");
      if (ctype.starts_with("application/json")) {
        // A picture's bytes as an array of numbers: read into one string, not
        // a JSON value of tens of bytes per byte.
        std::string member = app.byte_member(inv.cmd);
        if (!member.empty() && ipc_byte_array_member(body, member, inv.bytes)) {
          inv.args = boost::json::object{};
          inv.byte_member = std::move(member);
        } else {
          boost::system::error_code jec;
          inv.args = boost::json::parse(body, jec);
          if (jec) {
            co_await send_plain(stream, version, http::status::bad_request, "body is not JSON", head.keep_alive());
            if (!head.keep_alive()) co_return;
            continue;
          }
          if (json::text_repeats_a_key(body)) inv.repeated_keys_text = body;
        }
        // The text is read: a large one is given back before the call runs.
        std::string().swap(body);
      } else {
        inv.raw_body = true;
        inv.bytes = std::move(body);
      }
      for (const auto& [fname, fvalue] : head.fields()) {
        std::string name = text::ascii_lower(fname);
        if (name == "x-quorrin-key" || name == "cookie") continue;
        inv.headers[name] = std::string(fvalue);
      }
      const bool keep = head.keep_alive();
      using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, IpcAnswer)>;
      auto ch = std::make_shared<Chan>(ioc, 1);
      // The answer may come after this session, or the whole server, has
      // gone (a call still queued when the app ends): then it goes nowhere.
      inv.responder = Responder([gate = answers, weak = std::weak_ptr<Chan>(ch)](IpcAnswer a) {
        gate->through([&] {
          if (auto live = weak.lock()) live->try_send(boost::system::error_code{}, std::move(a));
        });
      });
      app.invoke(std::move(inv));
      auto [rec, answer] = co_await ch->async_receive(tuple_awaitable);
      if (rec) co_return;
      http::response<http::string_body> res{http::status::ok, version};
      res.set(http::field::content_type, answer.raw ? "application/octet-stream" : "application/json");
      res.set(http::field::cache_control, "no-store");
      res.set("x-quorrin-ipc", answer.ok ? "ok" : "error");
      res.keep_alive(keep);
      res.body() = std::move(answer.body);
      res.prepare_payload();
      if (co_await write(stream, res, slot.get()) || !keep) co_return;
      continue;
    }

    // Past this point nothing carries a body: one that comes is not read.
    if (has_body) {
      co_await send_plain(stream, version, http::status::payload_too_large, "a request here has no body", false);
      co_return;
    }
    buf.consume(head.byte_len());

    if (method == "POST" && path.starts_with("/open/fresh/")) {
      if (!co_await fresh_window(stream, head, std::string_view(path).substr(12))) co_return;
      continue;
    }

    if (method == "GET" && path.starts_with("/open/")) {
      if (!co_await open_window(stream, head, std::string_view(path).substr(6))) co_return;
      continue;
    }

    if ((method == "GET" || method == "HEAD") && path.starts_with("/asset/")) {
      if (!co_await asset_file(stream, head, std::string_view(path).substr(7))) co_return;
      continue;
    }

    if (method == "GET" && path == "/window-address-file") {
      std::string file;
      {
        std::lock_guard lk(mu);
        file = address_file;
      }
      if (file.empty()) {
        co_await send_plain(stream, version, http::status::not_found, "not found", head.keep_alive());
      } else {
        co_await send_plain(stream, version, http::status::ok, file, head.keep_alive());
      }
      if (!head.keep_alive()) co_return;
      continue;
    }

    if (method == "GET" || method == "HEAD") {
      AssetResponse a = app.asset_for(path);
      http::response<http::string_body> res{static_cast<http::status>(a.status), version};
      res.set(http::field::content_type, a.content_type);
      res.set("x-content-type-options", "nosniff");
      // A hashed build file is kept by the browser, which then neither asks
      // for it nor compiles it again at the next load; everything else is
      // asked for again each time, and what it kept of it (the font, the
      // page when its text is the same) is confirmed by its content's tag
      // rather than sent again.
      res.set(http::field::cache_control, a.immutable ? "public, max-age=31536000, immutable" : "no-cache");
      if (a.csp) res.set("content-security-policy", *a.csp);
      res.keep_alive(head.keep_alive());
      bool unchanged = false;
      if (!a.immutable && a.status == 200) {
        // A page's text depends on its sections and policy: tagged afresh.
        auto make = [&] { return "\"" + crypto::hex_lower(crypto::sha256(a.body)).substr(0, 32) + "\""; };
        std::string tag;
        if (a.content_type == "text/html" || a.key.empty()) {
          tag = make();
        } else {
          auto [it, fresh] = file_tags.try_emplace(a.key);
          if (fresh) it->second = make();
          tag = it->second;
        }
        unchanged = field(head, "if-none-match") == tag;
        res.set(http::field::etag, tag);
      }
      if (unchanged) {
        res.result(http::status::not_modified);
      } else {
        res.body() = std::move(a.body);
        res.prepare_payload();
      }
      if (method == "HEAD") res.body().clear();
      if (co_await write(stream, res) || !head.keep_alive()) co_return;
      continue;
    }

    co_await send_plain(stream, version, http::status::method_not_allowed, "method not allowed", false);
    co_return;
  }
}

awaitable<bool> Server::Impl::open_window(beast::tcp_stream& stream, const net::RequestHead& req,
                                          std::string_view ticket) {
  std::string reason = "unknown";
  std::string label = "main";
  bool live = false;
  auto find = [&](bool take) {
    std::lock_guard lk(mu);
    auto now = std::chrono::steady_clock::now();
    std::optional<Ticket> found;
    for (auto& tk : tickets) {
      if (!crypto::constant_time_equal(tk.ticket, ticket)) continue;
      label = tk.label;
      if (tk.used) reason = "used";
      else if (now >= tk.expires) reason = "expired";
      else {
        if (take) tk.used = true;
        found = tk;
      }
    }
    return found;
  };
  live = find(false).has_value();
  // Another user may read the ticket in the browser's command line and try
  // it before the browser does: only a client of our own user is heard, and
  // the ticket is left for the browser. (Asked only for a live ticket: the
  // socket table is not read for every made-up address.)
  if (live && !peer_is_own_user(stream)) {
    refused_open("foreignPeer");
    co_await send_plain(stream, req.version(), http::status::forbidden, "forbidden", false);
    co_return false;
  }
  std::optional<Ticket> granted = live ? find(true) : std::nullopt;
  std::optional<std::string> key = granted ? key_for(granted->label) : std::nullopt;
  if (granted && !key) reason = "windowGone";
  if (granted && key) {
    log::info("shell.window_opened").kv("window", granted->label);
    app.window_page_opened(granted->label);
    http::response<http::empty_body> res{http::status::see_other, req.version()};
    res.set(http::field::location, granted->path + "#key=" + *key);
    res.set(http::field::cache_control, "no-store");
    res.set("referrer-policy", "no-referrer");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_return !co_await write(stream, res) && req.keep_alive();
  }
  refused_open(reason);
  std::string name = html_escape(app.config().product_name.empty() ? "Quorrin" : app.config().product_name);
  http::response<http::string_body> res{http::status::forbidden, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("content-security-policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  res.set("x-content-type-options", "nosniff");
  res.keep_alive(false);
  res.body() = "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>" + name +
               "</title><body style=\"font:15px system-ui,sans-serif;margin:3em;max-width:40em\">"
               "<h1 style=\"font-size:1.3em\">This window address cannot be used again</h1>"
               "<p>Each " + name + " window opens on an address that works once, for a few seconds. "
               "This one was used already or has expired.</p>"
               "<form method=\"post\" action=\"/open/fresh/" + percent_encode(label) +
               "\"><button type=\"submit\">Open a fresh window</button></form></body></html>";
  res.prepare_payload();
  if (!co_await write(stream, res)) co_await linger(stream);
  co_return false;
}

namespace {

std::string_view asset_content_type(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = text::ascii_lower(dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1));
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "ogv") return "video/ogg";
  if (ext == "webm") return "video/webm";
  return "application/octet-stream";
}

// One range "bytes=a-b", "bytes=a-" or "bytes=-n" of a file of `size`
// bytes: [first, last], or none when it is not one satisfiable range.
std::optional<std::pair<uint64_t, uint64_t>> asset_range(std::string_view h, uint64_t size) {
  if (!h.starts_with("bytes=") || size == 0) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t) -> std::optional<uint64_t> {
    if (t.size() > 19) return std::nullopt;
    return text::digits_value(t);
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  if (a.empty()) {
    auto n = num(b);
    if (!n || *n == 0) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{*n >= size ? 0 : size - *n, size - 1};
  }
  auto first = num(a);
  if (!first || *first >= size) return std::nullopt;
  uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = num(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  return std::pair<uint64_t, uint64_t>{*first, last};
}

}  // namespace

// A granted local file for the page's media elements. Only the page itself
// asks (a client of this user, a same-origin request), only its media
// element (what a grant is for: the page's scripts cannot read the file),
// only for a path granted one by one, and only while the path still leads
// where it led when granted.
awaitable<bool> Server::Impl::asset_file(beast::tcp_stream& stream, const net::RequestHead& req,
                                         std::string_view encoded) {
  const unsigned version = req.version();
  const std::string_view dest = field(req, "sec-fetch-dest");
  if (field(req, "sec-fetch-site") != "same-origin" || (dest != "video" && dest != "audio") ||
      !peer_is_own_user(stream)) {
    co_await send_plain(stream, version, http::status::forbidden, "forbidden", false);
    co_return false;
  }
  // "<token>/<path>": the grant's token, then the file it was given for.
  auto slash = encoded.find('/');
  std::string_view token = slash == std::string_view::npos ? std::string_view() : encoded.substr(0, slash);
  std::string path = slash == std::string_view::npos ? std::string() : percent_decode(encoded.substr(slash + 1));
  char* real = path.empty() ? nullptr : ::realpath(path.c_str(), nullptr);
  std::string resolved = real ? std::string(real) : std::string();
  std::free(real);
  if (token.empty() || !app.asset_granted(token, path) || resolved != path) {
    co_await send_plain(stream, version, http::status::not_found, "not found", req.keep_alive());
    co_return req.keep_alive();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat sb {};
  if (fd < 0 || ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    if (fd >= 0) ::close(fd);
    co_await send_plain(stream, version, http::status::not_found, "not found", req.keep_alive());
    co_return req.keep_alive();
  }
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  // A media element asks for pieces; each answer carries at most 8 MiB, so
  // one request never holds a large file in memory.
  constexpr uint64_t kSlice = 8u << 20;
  std::string_view range = field(req, "range");
  std::optional<std::pair<uint64_t, uint64_t>> r;
  if (!range.empty()) {
    r = asset_range(range, size);
    if (!r) {
      ::close(fd);
      http::response<http::string_body> res{http::status::range_not_satisfiable, version};
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_return !co_await write(stream, res) && req.keep_alive();
    }
  } else {
    r = std::pair<uint64_t, uint64_t>{0, size == 0 ? 0 : size - 1};
  }
  uint64_t first = r->first, last = std::min(r->second, r->first + kSlice - 1);
  const bool partial = !range.empty() || size > kSlice;
  std::string body;
  if (size > 0) {
    body.resize(static_cast<size_t>(last - first + 1));
    size_t got = 0;
    while (got < body.size()) {
      ssize_t n = ::pread(fd, body.data() + got, body.size() - got, static_cast<off_t>(first + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    body.resize(got);
    if (got == 0) last = first;
    else last = first + got - 1;
  }
  ::close(fd);
  http::response<http::string_body> res{partial ? http::status::partial_content : http::status::ok, version};
  res.set(http::field::content_type, asset_content_type(path));
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::cache_control, "no-store");
  res.set("x-content-type-options", "nosniff");
  if (partial && size > 0)
    res.set(http::field::content_range,
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  if (req.method() == "HEAD") res.body().clear();
  co_return !co_await write(stream, res) && req.keep_alive();
}

awaitable<bool> Server::Impl::fresh_window(beast::tcp_stream& stream, const net::RequestHead& req,
                                           std::string_view label_enc) {
  // Only the refusal page of this server, in a browser of this user, asks.
  std::string label = percent_decode(label_enc);
  if (field(req, "origin") != origin || !peer_is_own_user(stream) || !key_for(label)) {
    refused_open("freshRefused");
    co_await send_plain(stream, req.version(), http::status::forbidden, "forbidden", false);
    co_return false;
  }
  // The fresh address opens the same window's own page: a picker window
  // whose first address was spent must not become a second main page.
  std::string path = app.window_page_path(label);
  if (path.empty()) path = "/";
  std::string ticket = new_ticket(label, path);
  http::response<http::empty_body> res{http::status::see_other, req.version()};
  res.set(http::field::location, "/open/" + ticket);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  co_return !co_await write(stream, res) && req.keep_alive();
}

awaitable<void> Server::Impl::event_session(beast::tcp_stream stream, net::RequestHead req,
                                            std::shared_ptr<Slot> slot) {
  slot->stream = &stream;  // the session's own was moved here
  // The key travels as a subprotocol: a page's WebSocket cannot set headers.
  std::string_view offered = field(req, "sec-websocket-protocol");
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
  // A page with its key leaves the HTTP connections for the event sockets,
  // so pages that hold their sockets never keep a call or a page load out;
  // when the event sockets are all taken, the one idle the longest goes.
  // The WebSocket keeps its own timeouts from here on.
  slot->keyed = true;
  slot->stream = nullptr;
  slots.remove(slot);
  stream.expires_never();
  // Every socket taken and none to push out yet: the newcomer waits its
  // turn, first come first served, until a page that never answered its
  // ping is past its wait (or a socket closes), so peers that reconnect at
  // once queue behind a page that came before them instead of racing it.
  // At most four times as many wait as there are event sockets, so the
  // pages ahead of one are served within five of those waits; each waits
  // six at most, and the rest are answered 503 and the page asks again.
  if (!event_waiters.empty() || (events.size() >= lim.max_event_connections && !evict_event())) {
    const uint64_t me = ++event_waiter_seq;
    const auto give_up = std::chrono::steady_clock::now() + 6 * lim.timings.pong_wait;
    bool admitted = false;
    if (event_waiters.size() < 4 * lim.max_event_connections) {
      event_waiters.push_back(me);
      asio::steady_timer turn(ioc);
      for (;;) {
        const bool first = event_waiters.front() == me;
        if (first && (events.size() < lim.max_event_connections || evict_event())) {
          admitted = true;
          break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= give_up) break;
        // The next page to pass its wait, or a look again soon behind
        // another waiter or for a socket that closed meanwhile.
        auto next = std::min(give_up, now + std::chrono::milliseconds(50));
        if (first) next = std::min(next, event_wait_ends().value_or(next));
        turn.expires_at(next);
        (void)co_await turn.async_wait(tuple_awaitable);
      }
      std::erase(event_waiters, me);
    }
    if (!admitted) {
      uint64_t n = ++events_refused;
      if (n <= 64 || (n & (n - 1)) == 0) log::warn("shell.events_refused").kv("reason", "eventSlotsWaiting").kv("count", n);
      co_await send_plain(stream, req.version(), http::status::service_unavailable, "busy", false);
      co_return;
    }
  }
  auto conn = std::make_shared<EventConn>(net::StreamSocket(stream.release_socket()));
  conn->seq = ++event_seq;
  conn->fd = conn->sock.native_handle();
  // Registered before the answer goes out: a page that sees its socket open
  // misses no event sent after that. Frames wait until the upgrade is done.
  events.insert(conn);
  lane_join(conn);
  // The upgrade is answered with the key's subprotocol; the frames after it
  // are written here, so each event goes out as one frame of a gathered
  // write, never split into pieces or interleaved with anything else.
  if (auto aec = co_await net::ws_accept(conn->sock, req, chosen)) {
    conn->closed = true;
    events.erase(conn);
    lane_leave(conn);
    note_deepest();
    co_return;
  }
  conn->open = true;
  {
    // The one frame of the server's own, ahead of every event: a page that
    // reads its socket answers it at once (a browser does so by itself).
    auto ping = std::make_shared<std::string>();
    net::ws_frame(*ping, net::kWsPing, "r", net::WsRole::server);
    claim(conn);
    conn->queued_bytes += ping->size();
    // Nothing is written before the upgrade's answer, so it goes first.
    conn->queue.insert(conn->queue.begin() + (conn->front_sent ? 1 : 0), std::move(ping));
  }
  start_write(conn);
  // The page sends its calls and its terminal's keys (see page_input and
  // page_call); reading also notices the close. Bytes are read straight into the frame reader.
  for (;;) {
    auto room = conn->reader.prepare(kPageRead);
    auto [rec, n] = co_await conn->sock.async_read_some(asio::buffer(room.data(), room.size()), tuple_awaitable);
    conn->reader.commit(rec ? 0 : n);
    if (rec || conn->closed) break;
    bool end = false;
    for (;;) {
      auto step = conn->reader.next();
      if (auto* m = std::get_if<net::WsMessage>(&step)) {
        conn->last_active = std::chrono::steady_clock::now();
        if (!m->binary) page_input(conn, *label, m->data);
      } else if (auto* c = std::get_if<net::WsControl>(&step)) {
        conn->last_active = std::chrono::steady_clock::now();
        if (c->opcode == net::kWsPing) {
          auto pong = std::make_shared<std::string>();
          net::ws_frame(*pong, net::kWsPong, c->payload, net::WsRole::server);
          queue_control(conn, std::move(pong));
        } else if (c->opcode == net::kWsPong) {
          conn->reads = true;
        } else if (c->opcode == net::kWsClose) {
          // The page's close is answered with its own code, then the socket ends.
          std::string_view code = std::string_view(c->payload).substr(0, 2);
          auto answer = std::make_shared<std::string>();
          net::ws_frame(*answer, net::kWsClose, code, net::WsRole::server);
          end_page(conn, std::move(answer));
          end = true;
          break;
        }
      } else if (auto* f = std::get_if<net::WsFault>(&step)) {
        end_page(conn, std::make_shared<std::string>(net::ws_close_frame(net::ws_fault_close_code(*f))));
        end = true;
        break;
      } else {
        break;
      }
    }
    if (end) break;
  }
  if (!conn->ending && !conn->closed) {
    conn->closed = true;
    events.erase(conn);
    lane_leave(conn);
    note_deepest();
  }
  // The page is gone or loads again: the files granted to its window go.
  app.asset_withdraw(*label);
}

// A frame that answers the page's own (a pong) goes out after whole frames
// already queued, never between the bytes of one.
void Server::Impl::queue_control(const std::shared_ptr<EventConn>& c, std::shared_ptr<const std::string> frame) {
  if (c->closed || c->ending) return;
  claim(c);
  if (c->queued_bytes + frame->size() > lim.event_queue_bytes) return drop_page(c, "pageTooFarBehind");
  c->queued_bytes += frame->size();
  c->queue.push_back(std::move(frame));
  start_write(c);
}

// The page closed or broke the framing rules: the close frame goes out
// after what is queued (with a stall it is dropped with the rest) and the
// socket ends once it is written.
void Server::Impl::end_page(const std::shared_ptr<EventConn>& c, std::shared_ptr<const std::string> close_frame) {
  if (c->closed || c->ending) return;
  claim(c);
  c->queued_bytes += close_frame->size();
  c->queue.push_back(std::move(close_frame));
  c->ending = true;
  start_write(c);
}

// Everything queued goes out in one write of many frames; the write ends
// as soon as the socket took any bytes, so progress is seen at once and a
// page that reads at all is never judged stalled. Answers to the page's
// ping or close are frames of the same queue, so none ever lands between
// the bytes of another.
void Server::Impl::start_write(const std::shared_ptr<EventConn>& c) {
  if (!c->open || c->writing || c->closed || c->queue.empty()) {
    // Nothing queued or in flight: other threads may write to it directly.
    if (c->open && !c->writing && !c->closed && !c->ending && c->queue.empty()) {
      std::lock_guard lk(pending_mu);
      if (c->partial.empty()) c->idle = true;
    }
    return;
  }
  c->writing = true;
  c->write_began = std::chrono::steady_clock::now();
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(std::min(c->queue.size(), kEventGather));
  for (const auto& f : c->queue) {
    if (bufs.size() == kEventGather) break;
    const size_t skip = bufs.empty() ? c->front_sent : 0;
    bufs.emplace_back(f->data() + skip, f->size() - skip);
  }
  if (!c->stall_armed) arm_stall(c, lim.timings.event_stall);
  c->sock.async_write_some(bufs, [this, c](boost::system::error_code ec, size_t n) {
    c->writing = false;
    if (ec) {
      if (!c->closed) {
        c->closed = true;
        events.erase(c);
        lane_leave(c);
        note_deepest();
      }
      return;
    }
    // Bytes a socket took count as a sign of life only from a page known to
    // read: a page that never answered its ping has a kernel buffer taking
    // them, not a reader, and must not look less idle for being written to
    // later than another.
    if (n > 0 && c->reads) c->last_active = std::chrono::steady_clock::now();
    while (n > 0 && !c->queue.empty()) {
      const size_t rest = c->queue.front()->size() - c->front_sent;
      if (n < rest) {
        c->front_sent += n;
        break;
      }
      n -= rest;
      c->queued_bytes -= c->queue.front()->size();
      c->queue.pop_front();
      c->front_sent = 0;
    }
    note_deepest();
    if (c->ending && c->queue.empty()) return drop_page(c, "pageClosed", false);
    start_write(c);
  });
}

// A terminal's keys from the page: a fetch per key costs the browser a
// millisecond or more, a frame on this open socket a small part of that.
// Only {"input": n, "agentId", "data"} is taken, as the page's own call of
// the app's page-input command (its window label, its permission set, in
// the order the frames came). A write that failed is answered to this page
// alone as the event "pty:input-answer" {input: n, ok: false, error}; one
// that went through is not answered (the page's frames keep their order on
// the socket, so it need not wait for one before sending the next) unless
// the frame asks with "answer": true, as the page does before input that
// goes by fetch, to know every frame before it was taken.
// Anything else is dropped with a line that shows no content.
void Server::Impl::page_input(const std::shared_ptr<EventConn>& c, const std::string& label, std::string_view text) {
  boost::system::error_code jec;
  boost::json::value v = boost::json::parse(text, jec);
  const boost::json::object* o = jec ? nullptr : v.if_object();
  if (o && o->contains("call")) return page_call(c, label, *o, text);
  const boost::json::value* seq = o ? o->if_contains("input") : nullptr;
  const boost::json::value* agent = o ? o->if_contains("agentId") : nullptr;
  const boost::json::value* data = o ? o->if_contains("data") : nullptr;
  const std::string& route = app.config().page_input_cmd;
  if (route.empty() || !seq || !seq->is_int64() || !agent || !agent->is_string() || !data || !data->is_string()) {
    log::warn("shell.page_input_dropped").kv("bytes", text.size());
    return;
  }
  Invocation inv;
  inv.cmd = route;
  inv.window_label = label;
  inv.local_origin = true;
  inv.args = boost::json::object{{"agentId", *agent}, {"data", *data}};
  const boost::json::value* ask = o->if_contains("answer");
  const bool always = ask && ask->is_bool() && ask->as_bool();
  inv.responder = Responder([this, gate = answers, w = std::weak_ptr<EventConn>(c), n = seq->as_int64(), always](IpcAnswer a) {
    if (a.ok && !always) return;
    gate->through([&] {
      auto conn = w.lock();
      if (!conn) return;
      boost::json::object payload{{"input", n}, {"ok", a.ok}};
      if (!a.ok) {
        boost::system::error_code ec;
        boost::json::value err = boost::json::parse(a.body, ec);
        payload["error"] = ec ? boost::json::value(a.body) : std::move(err);
      }
      page_answer(conn, make_event_wire_frame(boost::json::serialize(boost::json::object{{"event", "pty:input-answer"}, {"payload", std::move(payload)}})));
    });
  });
  // Handled here, on the socket's thread: a key waits for nothing else the
  // main loop is doing, and the app's input command writes the bytes to the
  // terminal without waiting (or hands them to the terminal's own writer),
  // so it never blocks this thread. Frames are still taken one at a time,
  // in the order they came.
  app.dispatch(inv);
}

// A call of the page on its open socket: {"call": n, "cmd", "args"}, the
// page's own POST /ipc/<cmd> of those JSON arguments (its window label, its
// permission set, queued to the main loop as that call is), answered to
// this page alone as the event "ipc:answer" {call: n, ok, value} (a raw
// answer as {call: n, ok, raw: <base64>}). A fetch costs the browser about
// a millisecond of its main thread, a frame a few hundredths; a page's start
// makes some thirty calls. A frame of another shape is dropped with a line
// that shows no content.
void Server::Impl::page_call(const std::shared_ptr<EventConn>& c, const std::string& label, const boost::json::object& o,
                             std::string_view text) {
  const boost::json::value* seq = o.if_contains("call");
  const boost::json::value* cmd = o.if_contains("cmd");
  const boost::json::value* args = o.if_contains("args");
  if (!seq || !seq->is_int64() || !cmd || !cmd->is_string() || cmd->as_string().empty() || !args || !args->is_object()) {
    log::warn("shell.page_call_dropped").kv("fields", o.size());
    return;
  }
  const int64_t n = seq->as_int64();
  if (c->calls_out.fetch_add(1) >= kPageCallsOut) {
    c->calls_out.fetch_sub(1);
    log::warn("shell.page_call_refused").kv("reason", "tooManyCalls");
    return page_answer(c, make_event_wire_frame(R"({"event":"ipc:answer","payload":{"call":)" + std::to_string(n) +
                                                R"(,"ok":false,"value":"too many calls waiting for their answers"}})"));
  }
  Invocation inv;
  inv.cmd = std::string(cmd->as_string());
  inv.window_label = label;
  inv.local_origin = true;
  inv.headers["content-type"] = "application/json";
  // A byte-array member reaches its handler as it does from a fetch.
  std::string member = app.byte_member(inv.cmd);
  if (!member.empty() && ipc_byte_array_member(boost::json::serialize(*args), member, inv.bytes)) {
    inv.args = boost::json::object{};
    inv.byte_member = std::move(member);
  } else {
    inv.args = *args;
    if (json::text_repeats_a_key(text)) {
      inv.repeated_keys_text = std::string(text);
      inv.repeated_keys_under = "args";
    }
  }
  inv.responder = Responder([this, gate = answers, w = std::weak_ptr<EventConn>(c), n](IpcAnswer a) {
    gate->through([&] {
      auto conn = w.lock();
      if (!conn) return;
      conn->calls_out.fetch_sub(1);
      // The answer's text is spliced in as it stands (it is the app's own
      // JSON, as a fetch's body would be), not parsed and written again.
      std::string frame = R"({"event":"ipc:answer","payload":{"call":)" + std::to_string(n) + R"(,"ok":)" + (a.ok ? "true" : "false");
      if (a.raw) frame += R"(,"raw":")" + crypto::base64_encode(a.body) + "\"}}";
      else frame += R"(,"value":)" + (a.body.empty() ? std::string("null") : a.body) + "}}";
      // One answer larger than a page's whole queue would end its socket:
      // the call is refused instead, and the socket lives.
      if (frame.size() + 16 > lim.event_queue_bytes) {
        log::warn("shell.page_call_answer_too_large").kv("bytes", a.body.size());
        frame = R"({"event":"ipc:answer","payload":{"call":)" + std::to_string(n) + R"(,"ok":false,"value":"answer too large for the event socket"}})";
      }
      page_answer(conn, make_event_wire_frame(frame));
    });
  });
  app.invoke(std::move(inv));
}

// An answer to one page, on the server's thread, held to the same queue as
// its events: a page that asks and never reads is dropped as one that
// never reads its events.
void Server::Impl::page_answer(const std::shared_ptr<EventConn>& c, std::shared_ptr<const std::string> wire) {
  asio::post(c->sock.get_executor(), [this, conn = c, wire = std::move(wire)] {
    if (conn->closed || conn->ending) return;
    claim(conn);
    if (conn->queued_bytes + wire->size() > lim.event_queue_bytes) return drop_page(conn, "pageTooFarBehind");
    conn->queue.push_back(wire);
    conn->queued_bytes += wire->size();
    start_write(conn);
  });
}

// One timer per page, not one per write: when it runs out it looks at how
// long the write in flight has waited, and waits again for the rest.
void Server::Impl::arm_stall(const std::shared_ptr<EventConn>& c, std::chrono::steady_clock::duration after) {
  c->stall_armed = true;
  c->stall.expires_after(after);
  c->stall.async_wait([this, w = std::weak_ptr<EventConn>(c)](boost::system::error_code ec) {
    auto conn = w.lock();
    if (!conn) return;
    conn->stall_armed = false;
    if (ec || conn->closed || !conn->writing) return;
    const auto waited = std::chrono::steady_clock::now() - conn->write_began;
    if (waited >= lim.timings.event_stall)
      drop_page(conn, "pageNotReading");
    else
      arm_stall(conn, lim.timings.event_stall - waited);
  });
}

void Server::Impl::take_pending() {
  std::vector<std::shared_ptr<const std::string>> batch;
  {
    // Every page is taken back in the same step, so no direct write can
    // overtake the frames of this batch.
    std::lock_guard lk(pending_mu);
    batch.swap(pending);
    for (auto& c : lane) claim_locked(*c);
    posted -= batch.size();
  }
  std::vector<std::shared_ptr<EventConn>> behind;
  for (auto& c : events) {
    if (c->closed || c->ending) continue;
    for (const auto& wire : batch) {
      // A page that falls this far behind loses its socket, not the app
      // its memory.
      if (c->queued_bytes + wire->size() > lim.event_queue_bytes) {
        behind.push_back(c);
        break;
      }
      c->queue.push_back(wire);
      c->queued_bytes += wire->size();
    }
  }
  for (auto& c : behind) drop_page(c, "pageTooFarBehind");
  for (auto& c : events) start_write(c);
  note_deepest();
}

void Server::Impl::drop_page(const std::shared_ptr<EventConn>& c, std::string_view reason, bool logged) {
  if (c->closed) return;
  c->closed = true;
  lane_leave(c);
  c->stall.cancel();
  boost::system::error_code ig;
  c->sock.close(ig);
  events.erase(c);
  note_deepest();
  if (logged) log::warn("shell.events_dropped").kv("reason", reason).kv("queuedBytes", c->queued_bytes);
}

Server::Server(App& app, ServerLimits limits) : impl_(std::make_unique<Impl>(app, limits)) {}

Server::~Server() {
  stop();
  // Answers still on their way in (a call answered on another thread just
  // now) are waited for; later ones go nowhere.
  impl_->answers->close();
  // A page event broadcast from another thread just before the end has
  // left its frames under this lock: taking it orders that before the
  // members go.
  std::lock_guard lk(impl_->pending_mu);
}

std::expected<uint16_t, std::string> Server::start(uint16_t preferred) {
  // The address may be reused while connections of the last start on that
  // port wait out their TIME_WAIT (this server closes them); a port some
  // other socket listens on is still refused, by the bind or the listen.
  auto listen_on = [this](uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ig;
      impl_->acceptor.close(ig);
    }
    return ec;
  };
  boost::system::error_code ec;
  if (preferred != 0) ec = listen_on(preferred);
  if (preferred == 0 || ec) ec = listen_on(0);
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
    {
      std::lock_guard lk(impl_->pending_mu);
      for (auto& c : impl_->lane) impl_->claim_locked(*c);
      impl_->lane.clear();
    }
    boost::system::error_code ig;
    impl_->acceptor.close(ig);
    for (auto& c : impl_->events) {
      boost::system::error_code cig;
      c->sock.close(cig);
    }
    impl_->ioc.stop();
  });
  impl_->thread.join();
}

void Server::add_key(std::string key, std::string window_label) {
  std::lock_guard lk(impl_->mu);
  impl_->keys.emplace_back(std::move(key), std::move(window_label));
}

std::string Server::open_ticket(std::string window_label, std::string path) {
  return impl_->new_ticket(std::move(window_label), std::move(path));
}

void Server::set_address_file(std::string path) {
  std::lock_guard lk(impl_->mu);
  impl_->address_file = std::move(path);
}

bool Server::Impl::hand_on_locked(std::vector<std::shared_ptr<const std::string>>& frames) {
  // The direct lane: when nothing waits for the server thread and every
  // page is idle, the frames are written from here, so a terminal's output
  // reaches the page without waking that thread. A page whose socket does
  // not take them all is handed back to the server thread with the rest,
  // which goes out before anything else it writes there.
  if (pending.empty() && std::all_of(lane.begin(), lane.end(), [](const auto& c) { return c->idle; })) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    iovec iov[kEventGather];
    for (auto& c : lane) {
      for (size_t at = 0; at < frames.size();) {
        const size_t count = std::min(frames.size() - at, kEventGather);
        size_t total = 0;
        for (size_t k = 0; k < count; ++k) {
          iov[k] = {const_cast<char*>(frames[at + k]->data()), frames[at + k]->size()};
          total += frames[at + k]->size();
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = count;
        ssize_t n;
        do {
          n = ::sendmsg(c->fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n > 0) c->direct_at.store(now, std::memory_order_relaxed);
        if (n == static_cast<ssize_t>(total)) {
          at += count;
          continue;
        }
        // Taken back by the server thread, which then also meets any error
        // of this socket on its own write.
        size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
        while (sent >= frames[at]->size()) sent -= frames[at++]->size();
        c->idle = false;
        c->partial.assign(frames.begin() + static_cast<std::ptrdiff_t>(at), frames.end());
        c->partial_sent = sent;
        asio::post(ioc, [this, c] {
          if (c->closed) return;
          claim(c);
          start_write(c);
          note_deepest();
        });
        break;
      }
    }
    frames.clear();
    return false;
  }
  const bool wake = pending.empty();
  posted += frames.size();
  for (auto& f : frames) pending.push_back(std::move(f));
  frames.clear();
  return wake;
}

void Server::broadcast(std::string frame) {
  // Framed here, on the caller's thread, once for every page.
  auto wire = make_event_wire_frame(frame);
  frame = {};
  bool wake;
  {
    std::lock_guard lk(impl_->pending_mu);
    auto& held = impl_->gathered;
    impl_->gathered_bytes += wire->size();
    held.push_back(std::move(wire));
    // The gatherer's own frame waits for the rest of its burst, up to one
    // gathered write's worth.
    if (impl_->gatherer == std::this_thread::get_id() && held.size() < kEventGather &&
        impl_->gathered_bytes < kGatherBytes)
      return;
    impl_->gathered_bytes = 0;
    wake = impl_->hand_on_locked(held);
  }
  if (wake) impl_->wake_for_pending();
}

bool Server::gather_begin() {
  std::lock_guard lk(impl_->pending_mu);
  if (impl_->gatherer != std::thread::id{}) return impl_->gatherer == std::this_thread::get_id();
  impl_->gatherer = std::this_thread::get_id();
  return true;
}

void Server::gather_end() {
  bool wake = false;
  {
    std::lock_guard lk(impl_->pending_mu);
    if (impl_->gatherer != std::this_thread::get_id()) return;
    impl_->gatherer = std::thread::id{};
    impl_->gathered_bytes = 0;
    if (!impl_->gathered.empty()) wake = impl_->hand_on_locked(impl_->gathered);
  }
  if (wake) impl_->wake_for_pending();
}

size_t Server::event_backlog() const { return impl_->posted.load() + impl_->deepest.load(); }

}  // namespace quorrin::platform::shell
