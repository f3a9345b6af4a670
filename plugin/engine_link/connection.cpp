/*
 * Opens the link to an engine in two stages: a stream socket with its timeouts set, then an HTTP
 * upgrade to WebSocket that carries the bearer token. From there the socket goes one of two ways.
 * The shared link splits it into three descriptors, for the connection object, a reader thread and
 * a pump thread, which meet in one `EngineConnIo`. The blocking variant keeps one descriptor and
 * does its reads and writes on the caller's thread. In both, the frame decoder starts with the
 * bytes that arrived behind the upgrade answer, so none are lost between the stages.
 */
#include "plugin/engine_link/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/crypto/crypto.h"
#include "plugin/engine_link/port_owner.h"
#include "plugin/tillerd_io/writers.h"

namespace quorrin::engine_link {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace detail {

// Linux takes at most 15 bytes and a terminating zero and refuses a longer name, so the name is
// cut first. "tillerd-io-read" has exactly 15 and fits whole.
void set_thread_name(std::string_view name) {
  char buf[16];
  size_t n = std::min<size_t>(name.size(), 15);
  std::memcpy(buf, name.data(), n);
  buf[n] = 0;
  pthread_setname_np(pthread_self(), buf);
}

namespace {
std::string base64(const unsigned char* p, size_t n) {
  // `EVP_EncodeBlock` also writes a terminating zero, hence the extra byte, which the resize to
  // its returned length drops. For a 20-byte digest: 4 * (22 / 3) + 1 = 29 bytes of room, 28 kept.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}
}  // namespace

// The accept value a WebSocket server must return for `key`. The hash runs over the base64 text of
// the key as sent in the header, not over its 16 raw bytes.
std::string ws_accept_of(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base64(md, len);
}

}  // namespace detail

namespace {

// Splits into whole seconds and the remainder in microseconds: 1500 ms gives 1 s and 500000 us.
// Zero stays zero, which the socket timeout options take as no timeout.
timeval to_timeval(milliseconds ms) {
  timeval tv{};
  tv.tv_sec = ms.count() / 1000;
  tv.tv_usec = (ms.count() % 1000) * 1000;
  return tv;
}

bool set_timeout(int fd, int opt, milliseconds ms) {
  timeval tv = to_timeval(ms);
  return ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

std::string errno_text(int e) { return std::strerror(e); }

// Beast's synchronous stream concept over a plain socket descriptor.
struct FdStream {
  // Borrowed: the stream never closes it, so the handshake's caller or its `fail` path does.
  int fd;
  template <class Buffers>
  size_t read_some(const Buffers& bufs, error_code& ec) {
    // Fills the first buffer of the sequence only. A short read is allowed here, and the parser
    // asks again until it has the whole head.
    auto b = *boost::asio::buffer_sequence_begin(bufs);
    for (;;) {
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      // An expired receive timeout lands here too, as EAGAIN, and ends the handshake.
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  // The throwing forms the stream concept asks for.
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    return or_throw([&](error_code& ec) { return read_some(bufs, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs, error_code& ec) {
    // The whole sequence in one call: the serializer hands a request head
    // over as one buffer per line, and a head sent line by line reaches the
    // engine in pieces, which it takes only after a pause between peeks.
    iovec iov[64];
    size_t count = 0;
    // Buffers past the 64th are left out of this call. The returned count covers only what was
    // sent, so the writer comes back with the rest, as it does after a short send.
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs) && count < 64;
         ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) {
      ec = {};
      return 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE could
      // end the whole process.
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    return or_throw([&](error_code& ec) { return write_some(bufs, ec); });
  }
  template <class F>
  static size_t or_throw(F f) {
    error_code ec;
    size_t n = f(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// The word for a failed handshake read or write.
std::string handshake_word(const error_code& ec) {
  // An end of stream is matched ahead of the category test, so an engine that hangs up in
  // mid-answer gives "connectionClosed". A timeout carries a system error code and becomes "io";
  // what no test matches, such as a malformed head, is "httpFormat".
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return "connectionClosed";
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow || ec == http::error::body_limit) {
    return "capacity";
  }
  if (ec.category() == boost::system::system_category() || ec.category() == boost::asio::error::get_system_category()) {
    return "io";
  }
  return "httpFormat";
}

bool header_has_token(std::string_view value, std::string_view token) {
  // A comma-separated list, compared without regard to case.
  size_t i = 0;
  // `<=` lets the last part through even when it is empty; after it `i` is size + 1 and the loop
  // ends. For "keep-alive, Upgrade" the parts are "keep-alive" and, once trimmed, "Upgrade", which
  // matches the token "upgrade".
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view part = value.substr(i, j - i);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() == token.size() &&
        std::equal(part.begin(), part.end(), token.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      return true;
    }
    i = j + 1;
  }
  return false;
}

// Steps 2 to 5 of the connect: the upgrade with the token over `fd`. The
// decoder comes back holding whatever the engine sent past its answer.
std::expected<WsClientDecoder, Failure> ws_handshake(int fd, const EngineEndpoint& ep, std::string_view token,
                                                       const ConnectTimings& t) {
  // Every failure closes `fd`, so a caller must not close it again after an error. On success the
  // descriptor is still the caller's.
  auto fail = [&](Failure e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  // On this PC's port the token goes only to a socket of this user.
  if (std::holds_alternative<LocalEndpoint>(ep)) {
    // Has to come before the first write, since the request carries the token. An owner that
    // cannot be determined is refused just as a foreign one is, with its own error text.
    PeerOwnerCheck owner = engine_link_peer_owner(fd, t.handshake);
    if (owner.owner == PeerOwner::foreign) return fail(link_error(std::string(kPortTaken), owner.detail));
    if (owner.owner == PeerOwner::gone) return fail(link_error("tillerd handshake: connectionClosed"));
    if (owner.owner == PeerOwner::unknown) return fail(link_error("tillerd handshake: owner unknown", owner.detail));
  }
  std::string host = std::holds_alternative<LocalEndpoint>(ep)
                         ? "127.0.0.1:" + std::to_string(std::get<LocalEndpoint>(ep).port)
                         : std::string("localhost");
  auto auth = bearer_header_value(token);
  if (!auth) return fail(link_error("tillerd token is not a valid header value"));
  uint8_t raw_key[16];
  crypto::random_bytes(raw_key);
  std::string key(26, '\0');
  // 16 random bytes encode to 24 characters and the terminating zero, within the 26 reserved; the
  // resize keeps the 24. The same text is needed again below to check the engine's accept value.
  key.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key.data()), raw_key, 16)));

  http::request<http::empty_body> req{http::verb::get, "/ws", 11};
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);
  req.set("authorization", *auth);
  FdStream s{fd};
  error_code ec;
  http::write(s, req, ec);
  if (ec) return fail(link_error("tillerd handshake: " + handshake_word(ec)));

  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  // Reads the head only. After a 101 the stream is WebSocket frames, not an HTTP body, and some
  // may already sit in `buf` behind the head.
  http::read_header(s, buf, parser, ec);
  if (ec) return fail(link_error("tillerd handshake: " + handshake_word(ec)));
  const auto& res = parser.get();
  if (res.result_int() != 101)
    return fail(link_error("tillerd handshake: http"));
  // The first two are token lists compared without case, so "Upgrade" and "upgrade" both pass. The
  // accept value must match exactly, which ties the answer to the key of this request.
  if (!header_has_token(res[http::field::upgrade], "websocket") ||
      !header_has_token(res[http::field::connection], "upgrade") ||
      res[http::field::sec_websocket_accept] != detail::ws_accept_of(key)) {
    return fail(link_error("tillerd handshake: protocol"));
  }
  WsClientDecoder dec;
  // The parser has consumed the head, so what remains in `buf` is the start of the frame stream.
  // It will not be received from the socket again and has to go into the decoder here.
  auto rest = buf.data();
  dec.feed(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  return dec;
}

// The thread is detached and nobody joins it, so `body` must own all it uses: the callers capture
// a shared `EngineConnIo` and a descriptor of the thread's own. Throws `std::system_error` when
// the thread cannot be started.
void start_thread(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    detail::set_thread_name(name);
    body();
  }).detach();
}

}  // namespace

// None when the value holds a control byte other than tab, or DEL. A token read with its line end,
// such as "abc" and a newline, is therefore refused, as the newline would otherwise break the
// header line.
std::optional<std::string> bearer_header_value(std::string_view token) {
  std::string v = "Bearer ";
  v.append(token);
  for (unsigned char b : v) {
    if (b == 9 || (b >= 32 && b <= 126) || b >= 128) continue;
    return std::nullopt;
  }
  return v;
}

// Returns a blocking descriptor that the caller owns, with the handshake's receive timeout and the
// send timeout set. On failure nothing stays open.
std::expected<int, Failure> engine_link_tcp_connect(const EngineEndpoint& ep, const ConnectContext& ctx) {
  int fd = -1;
  if (const auto* local = std::get_if<LocalEndpoint>(&ep)) {
    // Non-blocking just for the connect, so that the poll below can bound the wait. The flag is
    // cleared afterwards, because the later reads and writes rely on blocking calls with socket
    // timeouts.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(link_error("connect tillerd", errno_text(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(local->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return std::unexpected(link_error("connect tillerd", errno_text(e)));
    }
    if (rc != 0) {
      pollfd p{fd, POLLOUT, 0};
      int pr;
      do pr = ::poll(&p, 1, static_cast<int>(ctx.timings.connect.count()));
      while (pr < 0 && errno == EINTR);
      int err = 0;
      socklen_t len = sizeof err;
      // Writability alone does not mean success: a refused connect also wakes the poll. SO_ERROR
      // holds the real result, 0 when connected.
      if (pr == 0) err = ETIMEDOUT;
      else if (pr < 0) err = errno;
      else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ::close(fd);
        return std::unexpected(link_error("connect tillerd", errno_text(err)));
      }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  } else {
    // A remote endpoint is reached only through the relay callback, whose descriptor then gets the
    // same timeouts as a local one.
    if (!ctx.relay) return std::unexpected(link_error("connect tillerd", "no relay forward"));
    auto r = ctx.relay(std::get<RemoteEndpoint>(ep));
    if (!r) return std::unexpected(link_error("connect tillerd", r.error()));
    fd = *r;
  }
  if (!set_timeout(fd, SO_RCVTIMEO, ctx.timings.handshake)) {
    // Kept before the close, which may overwrite `errno`.
    int e = errno;
    ::close(fd);
    return std::unexpected(link_error("set tillerd handshake timeout", errno_text(e)));
  }
  if (!set_timeout(fd, SO_SNDTIMEO, ctx.timings.send)) {
    int e = errno;
    ::close(fd);
    return std::unexpected(link_error("set tillerd write timeout", errno_text(e)));
  }
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails on a unix stream: ignored
  return fd;
}

std::expected<std::shared_ptr<EngineConnection>, Failure> engine_link_connect(const EngineEndpoint& ep,
                                                                                std::string_view token,
                                                                                const ConnectContext& ctx) {
  auto fd = engine_link_tcp_connect(ep, ctx);
  if (!fd) return std::unexpected(fd.error());
  auto dec = ws_handshake(*fd, ep, token, ctx.timings);
  if (!dec) return std::unexpected(dec.error());
  std::string label = endpoint_label(ep);

  // Connection, reader and pump each get a duplicate to close on their own, so none can close a
  // number another still uses. All refer to one socket: a shutdown or a socket option through one
  // acts on all.
  int handle = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  int reader = handle >= 0 ? ::fcntl(*fd, F_DUPFD_CLOEXEC, 0) : -1;
  timeval none{};
  // Clears the handshake's receive timeout. The reader treats an expired timeout as a read error,
  // so a quiet link would end after that time. The send timeout stays.
  bool cleared = reader >= 0 && ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) == 0;
  int pump = cleared ? ::fcntl(handle, F_DUPFD_CLOEXEC, 0) : -1;
  // The steps above stop at the first failure, so `errno` is still that step's; it is read before
  // the close can change it.
  int err = errno;
  ::close(*fd);
  if (pump < 0) {
    for (int h : {handle, reader}) {
      if (h >= 0) ::close(h);
    }
    return std::unexpected(link_error("start tillerd io", errno_text(err)));
  }
  auto io = std::make_shared<EngineConnIo>();
  // A thread that cannot be started is this connect's failure, not the
  // app's end.
  try {
    start_thread("tillerd-io-read", [io, reader] { detail::engine_conn_reader_run(io, reader); });
  } catch (const std::system_error& e) {
    for (int h : {handle, reader, pump}) ::close(h);
    return std::unexpected(link_error("start tillerd io", e.what()));
  }
  auto conn = std::make_shared<EngineConnection>(label, io, handle);
  try {
    start_thread("tillerd-io", [io, pump, d = std::move(*dec), label]() mutable {
      detail::engine_link_ws_pump(io, pump, std::move(d), label);
    });
  } catch (const std::system_error& e) {
    // The shutdown ends the reader, which closes its own handle; the
    // connection's release closes the handle it holds.
    engine_conn_close(*io, handle);
    ::close(pump);
    return std::unexpected(link_error("start tillerd io", e.what()));
  }
  return conn;
}

// `closed` is set under `mu` so that a thread between testing its condition and going to sleep
// cannot miss it. The shutdown is what ends a `recv` in progress, which no condition variable
// reaches.
void engine_conn_close(EngineConnIo& io, int socket_fd) {
  {
    std::lock_guard g(io.mu);
    io.closed = true;
  }
  if (socket_fd >= 0) ::shutdown(socket_fd, SHUT_RDWR);
  io.pump_wake.notify_all();
  io.reader_resume.notify_all();
  io.inbound_ready.notify_all();
}

EngineConnection::~EngineConnection() {
  // Closing this descriptor alone would leave the socket alive through the reader's and pump's
  // duplicates; the shutdown ends it for them too.
  engine_conn_close(*io, socket);
  ::close(socket);
}

namespace detail {

void engine_conn_reader_run(std::shared_ptr<EngineConnIo> io, int fd) {
  std::string buf(kReadChunk, '\0');
  for (;;) {
    {
      std::unique_lock g(io->mu);
      // The bound is tested before a read, so one read may pass it: from 1048575 waiting bytes a
      // full chunk of 65536 leads to 1114111, and then the reader pauses.
      io->reader_resume.wait(g, [&] { return io->closed || io->end_reason || io->raw_bytes < kRawPause; });
      if (io->closed || io->end_reason) {
        if (io->read_end == ReadEnd::reading) io->read_end = ReadEnd::clean;
        break;
      }
    }
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    std::unique_lock g(io->mu);
    // The pump has nothing to do and the inbound queue has room: decode
    // here, no hand-off. A full queue leaves the bytes to the pump, so they
    // count against the raw bound and the reader pauses as before.
    if (n > 0 && io->pump_idle && io->raw_chunks.empty() && !io->decoded_end &&
        io->inbound.size() < kInboundMax && io->inbound_bytes < kInboundBytesMax && io->write_mu.try_lock()) {
      // `write_mu` normally comes before `mu`, which is held here, so it is only tried: waiting
      // for it could deadlock with a thread taking both in order. When it is taken, the bytes go
      // to the pump's queue below. The test for empty `raw_chunks` keeps these bytes from
      // overtaking earlier ones.
      std::unique_lock w(io->write_mu, std::adopt_lock);
      g.unlock();
      io->reader_decoding = true;
      std::optional<ConnEnd> end =
          io->decode_here ? io->decode_here(std::string_view(buf.data(), static_cast<size_t>(n))) : std::nullopt;
      io->reader_decoding = false;
      // Released before any dispatch, because `dispatch_mu` comes ahead of `write_mu` in the lock
      // order.
      w.unlock();
      // A decode that stopped at the inbound bound is the pump's to go on
      // with: the I/O loop wakes it when it takes from the full queue.
      if (end) {
        {
          std::lock_guard e(io->mu);
          // From now on the direct path is shut, and later bytes go to the pump's queue. The
          // reader itself leaves at the wait above, once `end_reason` or `closed` is set.
          io->decoded_end = std::move(end);
        }
        io->inbound_ready.notify_one();
        io->pump_wake.notify_one();
        continue;
      }
      // A few messages, nothing more arrived yet and the loop waiting:
      // handled here, so a reply reaches its waiter without a second
      // thread's wake-up. A loop busy with earlier messages takes these
      // after them; a burst, or a stream still coming, stays the loop's, so
      // reading goes on while it is handled.
      bool few;
      {
        std::lock_guard q(io->mu);
        few = !io->inbound.empty() && io->inbound.size() <= kReaderDispatchMost;
      }
      int waiting = 0;
      if (few && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) few = false;
      bool handled = false;
      // Only tried: when the loop is handling messages, the reader goes back to the socket and the
      // loop is notified below.
      if (few && io->dispatch_mu.try_lock()) {
        std::lock_guard d(io->dispatch_mu, std::adopt_lock);
        if (io->dispatch_here) {
          io->dispatch_here();
          handled = true;
        }
      }
      if (!handled) io->inbound_ready.notify_one();
      continue;
    }
    if (n > 0) {
      // Still under `mu` from the lock taken after the read. The bytes are copied, since `buf` is
      // reused by the next read.
      io->raw_chunks.emplace_back(buf.data(), static_cast<size_t>(n));
      io->raw_bytes += static_cast<uint64_t>(n);
      g.unlock();
      io->pump_wake.notify_one();
      continue;
    }
    if (n == 0) {
      io->read_end = ReadEnd::clean;
    } else {
      io->read_end = ReadEnd::error;
      io->read_errno = errno;
    }
    break;
  }
  // Reached on every way out, so that a sleeping pump sees `read_end`.
  io->pump_wake.notify_one();
  ::close(fd);
}

}  // namespace detail

// ---- The blocking variant

std::expected<std::unique_ptr<BlockingWs>, Failure> engine_link_connect_blocking(const EngineEndpoint& ep,
                                                                                   std::string_view token,
                                                                                   const ConnectContext& ctx,
                                                                                   milliseconds read_timeout) {
  auto fd = engine_link_tcp_connect(ep, ctx);
  if (!fd) return std::unexpected(fd.error());
  auto dec = ws_handshake(*fd, ep, token, ctx.timings);
  if (!dec) return std::unexpected(dec.error());
  // Replaces the handshake's receive timeout with the caller's, which `BlockingWs::read` reports
  // as an empty result.
  if (!set_timeout(*fd, SO_RCVTIMEO, read_timeout)) {
    int e = errno;
    ::close(*fd);
    return std::unexpected(link_error("set tillerd read timeout", errno_text(e)));
  }
  return std::make_unique<BlockingWs>(*fd, std::move(*dec));
}

// Closes the descriptor without sending a close frame; a caller that wants one calls `close`
// first.
BlockingWs::~BlockingWs() { ::close(fd_); }

// Sends all the decoder's output buffer holds, its automatic answers and the caller's frames
// alike, in the order they were added.
std::optional<Failure> BlockingWs::flush() {
  std::string& out = dec_.output();
  size_t at = 0;
  while (at < out.size()) {
    ssize_t n = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string cause = n == 0 ? "Connection reset while sending" : errno_text(errno);
      // A frame may be half sent, an expired send timeout included, and nothing could follow it in
      // a valid stream. The rest is dropped and the link counts as closed.
      out.clear();
      closed_ = true;
      return link_error("tillerd send", cause);
    }
    at += static_cast<size_t>(n);
  }
  out.clear();
  return std::nullopt;
}

std::optional<Failure> BlockingWs::send_text(std::string_view text) {
  if (closed_) return link_error("tillerd send", "Trying to work with closed connection");
  ws_client_frame(dec_.output(), 0x1, text);
  return flush();
}

std::optional<Failure> BlockingWs::close() {
  if (closed_) return std::nullopt;
  // An empty close frame, with no status code. The peer's answer is not awaited, and the link
  // counts as closed even when the send fails.
  ws_client_frame(dec_.output(), 0x8, {});
  auto err = flush();
  closed_ = true;
  return err;
}

// Gives a frame, an empty optional when the receive timeout passed, or a failure after which the
// link is closed. The timeout bounds each `recv`, not the call: data that completes no frame
// starts the wait anew.
std::expected<std::optional<WsFrame>, Failure> BlockingWs::read() {
  if (closed_) return std::unexpected(link_error("tillerd read", "Trying to work with closed connection"));
  for (;;) {
    auto step = dec_.next();
    // Sent before the step is looked at, so an answer the decoder made goes out even when that
    // step ends the link.
    if (!dec_.output().empty()) {
      if (auto e = flush()) return std::unexpected(*e);
    }
    if (auto* f = std::get_if<WsFrame>(&step)) return std::optional<WsFrame>(std::move(*f));
    if (std::holds_alternative<WsClientDecoder::PeerClose>(step)) {
      closed_ = peer_closed_ = true;
      return std::unexpected(link_error("tillerd read", "Connection closed normally"));
    }
    if (auto* f = std::get_if<WsClientDecoder::Failed>(&step)) {
      closed_ = true;
      return std::unexpected(link_error("tillerd read", f->error));
    }
    char buf[kReadChunk];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      dec_.feed(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) {
      // The decoder is told of the end and asked once more, so the result comes from its next
      // step.
      dec_.end_of_input();
      continue;
    }
    if (errno == EINTR) continue;
    // The link stays open and bytes of an unfinished frame stay in the decoder, so a later `read`
    // carries on from there.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<WsFrame>();
    closed_ = true;
    return std::unexpected(link_error("tillerd read", errno_text(errno)));
  }
}

std::optional<Failure> engine_link_send_frame(BlockingWs& ws, const protocol::ClientMsg& msg) {
  // Encoding comes first and touches no socket, so a message that cannot be encoded leaves the
  // link usable.
  auto text = tillerd_io::engine_envelope_agent_serialize(protocol::ClientEnvelope{2, std::nullopt, msg});
  if (!text) return link_error("encode tillerd envelope", text.error().text());
  if (!ws.open()) return link_error("tillerd send", "Trying to work with closed connection");
  return ws.send_text(*text);
}

}  // namespace quorrin::engine_link
