#include "plugin/loopback/http_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/net/http.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "base/text/digits.h"

namespace quorrin::agents::loopback {

using namespace std::chrono;

namespace {

constexpr size_t kHeadLimit = 65536;
constexpr uint64_t kDeclaredLimit = 1'049'600;
constexpr size_t kQueueCap = 32;
constexpr std::string_view k503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

HttpResponse error_answer(uint16_t status, std::string_view word) {
  return HttpResponse{status, {}, "{\"error\":\"" + std::string(word) + "\"}"};
}
HttpResponse bad_request() { return error_answer(400, "badRequest"); }
HttpResponse timed_out() { return error_answer(408, "requestTimeout"); }

timeval timeval_of(milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// Rounded up, at most `cap`.
milliseconds slice_of(MonoClock::duration remaining, milliseconds cap = 10s) {
  auto ms = duration_cast<milliseconds>(remaining);
  if (ms < remaining) ms += 1ms;
  return std::min<milliseconds>(ms, cap);
}

// One receive of at most 4096 bytes against the deadline: the bytes (none
// at the peer's end), or the error answer.
std::expected<std::string, HttpResponse> receive_step(int fd, MonoClock::time_point deadline, milliseconds slice) {
  auto remaining = deadline - MonoClock::now();
  if (remaining <= MonoClock::duration::zero()) return std::unexpected(timed_out());
  timeval tv = timeval_of(slice_of(remaining, slice));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(bad_request());
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
      if (deadline - MonoClock::now() <= MonoClock::duration::zero()) return std::unexpected(timed_out());
      return std::unexpected(bad_request());
    }
    return std::unexpected(bad_request());
  }
}

// Unsigned decimal of 64 bits with an optional "+"; 0 when absent. Any
// other value is none: a length the reader cannot take is no empty body.
std::optional<uint64_t> content_length(const std::map<std::string, std::string>& h) {
  auto it = h.find("content-length");
  if (it == h.end()) return 0;
  return text::decimal_value(it->second);
}

void thread_named(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// A connection whose head has come whole, with what was read of it.
struct Accepted {
  os::Fd fd;
  std::string received;
};

// The connections whose head has come whole, waiting for a worker.
struct ConnQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Accepted> q;
  bool closed = false;  // the accept thread has ended
  int workers = 0;      // workers still taking

  enum Offer { taken, full, disconnected };
  Offer offer(Accepted& a) {
    std::lock_guard lk(mu);
    if (workers == 0) return disconnected;
    if (q.size() >= kQueueCap) return full;
    q.push_back(std::move(a));
    cv.notify_one();
    return taken;
  }
  std::optional<Accepted> take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !q.empty() || closed; });
    if (q.empty()) return std::nullopt;
    Accepted a = std::move(q.front());
    q.pop_front();
    return a;
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  void worker_gone() {
    std::lock_guard lk(mu);
    --workers;
  }
  bool workers_left() {
    std::lock_guard lk(mu);
    return workers > 0;
  }
};

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

void overflow(os::Fd fd, ListenerShared& shared) {
  set_blocking(fd.get(), false);
  (void)!::send(fd.get(), k503.data(), k503.size(), MSG_NOSIGNAL);
  fd.reset();
  uint64_t total = shared.dropped.fetch_add(1) + 1;
  if (total == 1 || total % 100 == 0) kit::warn("listener.overflow").kv("pool", shared.name).kv("dropped_total", total);
}

// A connection on the accept thread: waiting for its head, or answered
// there and lingering (what it still sends is read and dropped, so closing
// it does not reset the answer away).
struct Waiting {
  os::Fd fd;
  std::string got;
  MonoClock::time_point until;  // the head's deadline, or the linger's end
  bool lingering = false;
  size_t drained = 0;
};

// What a refused peer may still send, and for how long, before it is closed.
constexpr size_t kLingerBytes = kDeclaredLimit + kHeadLimit;
constexpr milliseconds kLinger{500};

// The accept thread: accepts, and reads each connection's head itself (no
// worker and no queue place is taken by a peer that sends nothing, or
// whose head the listener's check refuses); a whole head goes to the queue
// with its bytes. Past `head_waiters` connections waiting for a head, the
// oldest goes; one whose head has not come by `head_deadline` is answered
// 408 (closed, when it sent nothing).
class HeadStage {
 public:
  HeadStage(ListenerShared& shared, ConnQueue& queue, const ListenerOptions& opt) : shared_(shared), queue_(queue), opt_(opt) {}

  void run(int listen_fd) {
    set_blocking(listen_fd, false);
    std::vector<pollfd> fds;
    while (!shared_.stop) {
      fds.clear();
      fds.push_back(pollfd{listen_fd, POLLIN, 0});
      auto now = MonoClock::now();
      auto next = now + 100ms;  // the stop flag is looked at this often
      for (auto& w : waiting_) {
        fds.push_back(pollfd{w.fd.get(), static_cast<short>(POLLIN | POLLRDHUP), 0});
        next = std::min(next, w.until);
      }
      int wait_ms = static_cast<int>(std::max<int64_t>(0, duration_cast<milliseconds>(next - now).count() + 1));
      int n = ::poll(fds.data(), fds.size(), wait_ms);
      if (shared_.stop) break;
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(20ms);
      // The waiting ones first: the indexes of `fds` are theirs until the
      // accepts below add to the list.
      std::vector<bool> gone(waiting_.size(), false);
      for (size_t i = 0; n > 0 && i < waiting_.size(); ++i)
        if (fds[i + 1].revents) gone[i] = !step(waiting_[i]);
      now = MonoClock::now();
      for (size_t i = 0; i < waiting_.size(); ++i)
        if (!gone[i] && now >= waiting_[i].until) {
          expire(waiting_[i]);
          gone[i] = true;
        }
      size_t k = 0;
      std::erase_if(waiting_, [&](const Waiting&) { return gone[k++]; });
      if (n > 0 && fds[0].revents) accept_all(listen_fd);
      if (!queue_.workers_left()) break;
    }
    waiting_.clear();
  }

 private:
  void accept_all(int listen_fd) {
    for (;;) {
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::this_thread::sleep_for(20ms);
        return;
      }
      if (shared_.stop) {
        ::close(c);
        return;
      }
      // Silent peers cannot fill the thread's list: the oldest waiting for
      // its head makes room.
      size_t heads = 0;
      for (const auto& w : waiting_) heads += !w.lingering;
      if (heads >= opt_.head_waiters) {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
          if (!it->lingering) {
            waiting_.erase(it);
            break;
          }
        if (evicted_++ == 0) kit::warn("listener.head_wait_given_up").kv("pool", shared_.name).kv("reason", "tooManyWaiting");
      }
      waiting_.push_back(Waiting{os::Fd(c), {}, MonoClock::now() + opt_.head_deadline});
      Waiting& w = waiting_.back();
      // The head usually came with the connection.
      if (!step(w)) waiting_.pop_back();
    }
  }

  // Reads what the socket has; false when the connection leaves the list.
  bool step(Waiting& w) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(w.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        // The peer's end (or an error): a whole head goes on, else nothing
        // is left to answer.
        if (!w.lingering && w.got.find("\r\n\r\n") != std::string::npos) hand_on(w);
        return false;
      }
      if (w.lingering) {
        w.drained += static_cast<size_t>(n);
        if (w.drained > kLingerBytes) return false;
        continue;
      }
      const size_t from = w.got.size() >= 3 ? w.got.size() - 3 : 0;
      w.got.append(buf, static_cast<size_t>(n));
      const size_t end = w.got.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        if (w.got.size() > kHeadLimit) return answer(w, bad_request());
        continue;
      }
      auto head = http_parse_head(w.got);
      if (!head) return answer(w, bad_request());
      if (opt_.head_check) {
        if (auto refused = opt_.head_check(*head)) return answer(w, *refused);
      }
      hand_on(w);
      return false;
    }
  }

  void hand_on(Waiting& w) {
    set_blocking(w.fd.get(), true);
    Accepted a{std::move(w.fd), std::move(w.got)};
    if (queue_.offer(a) == ConnQueue::full) overflow(std::move(a.fd), shared_);
  }

  // Answers on this thread (a small answer the socket takes at once), then
  // lingers; true: it stays in the list.
  std::string text_of(const HttpResponse& r) const { return opt_.answer_text ? opt_.answer_text(r) : http_response_text(r); }

  bool answer(Waiting& w, const HttpResponse& r) {
    const std::string text = text_of(r);
    (void)!::send(w.fd.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(w.fd.get(), SHUT_WR);
    w.lingering = true;
    w.got.clear();
    w.until = MonoClock::now() + kLinger;
    return true;
  }

  // A peer that sent nothing is closed without a word: a browser's
  // connection opened ahead of its request must not read an answer to a
  // request it sends later.
  void expire(Waiting& w) {
    if (w.lingering || w.got.empty()) return;
    if (opt_.head_timed_out) opt_.head_timed_out();
    const std::string text = text_of(timed_out());
    (void)!::send(w.fd.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  ListenerShared& shared_;
  ConnQueue& queue_;
  const ListenerOptions& opt_;
  std::deque<Waiting> waiting_;  // accept order, oldest first
  uint64_t evicted_ = 0;
};

void accept_loop(std::shared_ptr<ListenerShared> shared, std::shared_ptr<ConnQueue> queue, BindStep bind,
                 ListenerOptions options) {
  thread_named(shared->name);
  std::optional<os::Fd> sock = bind(shared->stop);
  if (sock) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock->get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      if (a.ss_family == AF_INET) shared->port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
      else if (a.ss_family == AF_INET6) shared->port = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    }
    HeadStage(*shared, *queue, options).run(sock->get());
  }
  sock.reset();
  queue->close();
  shared->accept_ended = true;
  shared->live_threads.fetch_sub(1);
}

void worker_loop(std::shared_ptr<ListenerShared> shared, std::shared_ptr<ConnQueue> queue, ConnectionHandler handler, int index) {
  thread_named(shared->name + "-" + std::to_string(index));
  while (auto a = queue->take()) {
    try {
      handler(std::move(a->fd), std::move(a->received));
    } catch (const std::exception& e) {
      kit::warn("listener.handler_failed").kv("pool", shared->name).kv("err", e.what());
    }
  }
  queue->worker_gone();
  shared->live_threads.fetch_sub(1);
}

}  // namespace

std::optional<HttpRequest> http_parse_head(std::string_view bytes) {
  const size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string head = text::utf8_lossy(bytes.substr(0, head_end + 4));
  HttpRequest req;
  size_t line_end = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, line_end);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return std::nullopt;
  req.method = std::string(line.substr(0, sp));
  std::string_view rest = line.substr(sp + 1);
  req.target = std::string(rest.substr(0, rest.find(' ')));
  if (req.target.empty()) return std::nullopt;
  for (size_t at = line_end + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string_view piece = std::string_view(head).substr(at, end - at);
    at = end + 2;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers[text::ascii_lower(text::trim_ascii(piece.substr(0, colon)))] = std::string(text::trim_ascii(piece.substr(colon + 1)));
  }
  return req;
}

std::optional<HttpResponse> http_declared_length_check(const HttpRequest& head) {
  const auto length = content_length(head.headers);
  if (!length) return bad_request();
  if (*length > kDeclaredLimit) return error_answer(413, "tooLarge");
  return std::nullopt;
}

std::expected<HttpRequest, HttpResponse> http_read_request(int fd, MonoClock::time_point deadline, milliseconds slice,
                                                           std::string received) {
  std::string buf = std::move(received);
  size_t head_end = buf.find("\r\n\r\n");
  while (head_end == std::string::npos) {
    if (buf.size() > kHeadLimit) return std::unexpected(bad_request());
    auto chunk = receive_step(fd, deadline, slice);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return std::unexpected(bad_request());
    size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf += *chunk;
    head_end = buf.find("\r\n\r\n", from);
  }
  auto parsed = http_parse_head(buf);
  if (!parsed) return std::unexpected(bad_request());
  HttpRequest req = std::move(*parsed);
  if (auto refused = http_declared_length_check(req)) return std::unexpected(std::move(*refused));
  const uint64_t length = content_length(req.headers).value_or(0);  // checked above
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < length) {
    auto chunk = receive_step(fd, deadline, slice);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return req;  // the peer ended early: the shorter body
    req.body += *chunk;
  }
  req.body.resize(length);
  return req;
}

std::string http_response_text(const HttpResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(net::http_reason(r.status)) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

std::optional<std::error_code> http_write_response(int fd, std::string_view bytes, milliseconds budget) {
  const auto deadline = MonoClock::now() + budget;
  while (!bytes.empty()) {
    auto remaining = deadline - MonoClock::now();
    if (remaining <= MonoClock::duration::zero()) return std::make_error_code(std::errc::timed_out);
    timeval tv = timeval_of(slice_of(remaining));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return os::errno_code();
    ssize_t n = ::send(fd, bytes.data(), std::min<size_t>(bytes.size(), 2147483647), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os::errno_code();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

std::expected<os::Fd, std::error_code> loopback_bind(uint16_t port) {
  os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os::errno_code());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::unexpected(os::errno_code());
  if (::listen(fd.get(), 128) != 0) return std::unexpected(os::errno_code());
  return fd;
}

bool ListenerHandle::stop(milliseconds wait) const {
  shared->stop = true;
  if (uint16_t port = shared->port.load()) {
    os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS) {
        pollfd p{fd.get(), POLLOUT, 0};
        (void)::poll(&p, 1, 500);
      }
    }
  }
  const auto until = MonoClock::now() + wait;
  while (!shared->accept_ended && MonoClock::now() < until) std::this_thread::sleep_for(5ms);
  return shared->accept_ended;
}

std::expected<ListenerHandle, std::error_code> loopback_http_listener_start(std::string name, BindStep bind,
                                                                            ConnectionHandler handler,
                                                                            ListenerOptions options) {
  auto shared = std::make_shared<ListenerShared>();
  shared->name = std::move(name);
  auto queue = std::make_shared<ConnQueue>();
  try {
    for (int i = 0; i < 4; ++i) {
      {
        std::lock_guard lk(queue->mu);
        ++queue->workers;
      }
      shared->live_threads.fetch_add(1);
      try {
        std::thread(worker_loop, shared, queue, handler, i).detach();
      } catch (...) {
        shared->live_threads.fetch_sub(1);
        queue->worker_gone();
        throw;
      }
    }
    shared->live_threads.fetch_add(1);
    try {
      std::thread(accept_loop, shared, queue, std::move(bind), std::move(options)).detach();
    } catch (...) {
      shared->live_threads.fetch_sub(1);
      throw;
    }
  } catch (const std::system_error& e) {
    queue->close();
    return std::unexpected(e.code());
  }
  return ListenerHandle{shared};
}

}  // namespace quorrin::agents::loopback
