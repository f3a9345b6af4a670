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

// Unsigned decimal with an optional "+"; 0 for anything else.
uint64_t content_length(const std::map<std::string, std::string>& h) {
  auto it = h.find("content-length");
  if (it == h.end()) return 0;
  std::string_view v = it->second;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 0;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

void thread_named(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// The accepted sockets waiting for a worker.
struct ConnQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<os::Fd> q;
  bool closed = false;  // the accept thread has ended
  int workers = 0;      // workers still taking

  enum Offer { taken, full, disconnected };
  Offer offer(os::Fd& fd) {
    std::lock_guard lk(mu);
    if (workers == 0) return disconnected;
    if (q.size() >= kQueueCap) return full;
    q.push_back(std::move(fd));
    cv.notify_one();
    return taken;
  }
  std::optional<os::Fd> take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !q.empty() || closed; });
    if (q.empty()) return std::nullopt;
    os::Fd fd = std::move(q.front());
    q.pop_front();
    return fd;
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
};

void overflow(os::Fd fd, ListenerShared& shared) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  (void)!::send(fd.get(), k503.data(), k503.size(), MSG_NOSIGNAL);
  fd.reset();
  uint64_t total = shared.dropped.fetch_add(1) + 1;
  if (total == 1 || total % 100 == 0) kit::warn("listener.overflow").kv("pool", shared.name).kv("dropped_total", total);
}

void accept_loop(std::shared_ptr<ListenerShared> shared, std::shared_ptr<ConnQueue> queue, BindStep bind) {
  thread_named(shared->name);
  std::optional<os::Fd> sock = bind(shared->stop);
  if (sock) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock->get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      if (a.ss_family == AF_INET) shared->port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
      else if (a.ss_family == AF_INET6) shared->port = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    }
    while (!shared->stop) {
      int c = ::accept4(sock->get(), nullptr, nullptr, SOCK_CLOEXEC);
      os::Fd conn(c);
      if (shared->stop) break;
      if (c < 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      auto r = queue->offer(conn);
      if (r == ConnQueue::full) overflow(std::move(conn), *shared);
      else if (r == ConnQueue::disconnected) break;
    }
  }
  sock.reset();
  queue->close();
  shared->accept_ended = true;
  shared->live_threads.fetch_sub(1);
}

void worker_loop(std::shared_ptr<ListenerShared> shared, std::shared_ptr<ConnQueue> queue, ConnectionHandler handler, int index) {
  thread_named(shared->name + "-" + std::to_string(index));
  while (auto fd = queue->take()) {
    try {
      handler(std::move(*fd));
    } catch (const std::exception& e) {
      kit::warn("listener.handler_failed").kv("pool", shared->name).kv("err", e.what());
    }
  }
  queue->worker_gone();
  shared->live_threads.fetch_sub(1);
}

}  // namespace

std::expected<HttpRequest, HttpResponse> http_read_request(int fd, MonoClock::time_point deadline, milliseconds slice) {
  std::string buf;
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (buf.size() > kHeadLimit) return std::unexpected(bad_request());
    auto chunk = receive_step(fd, deadline, slice);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return std::unexpected(bad_request());
    size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf += *chunk;
    head_end = buf.find("\r\n\r\n", from);
  }
  std::string head = text::utf8_lossy(std::string_view(buf).substr(0, head_end + 4));
  HttpRequest req;
  size_t line_end = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, line_end);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return std::unexpected(bad_request());
  req.method = std::string(line.substr(0, sp));
  std::string_view rest = line.substr(sp + 1);
  req.target = std::string(rest.substr(0, rest.find(' ')));
  if (req.target.empty()) return std::unexpected(bad_request());
  for (size_t at = line_end + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string_view piece = std::string_view(head).substr(at, end - at);
    at = end + 2;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers[text::ascii_lower(text::trim_ascii(piece.substr(0, colon)))] = std::string(text::trim_ascii(piece.substr(colon + 1)));
  }
  const uint64_t length = content_length(req.headers);
  if (length > kDeclaredLimit) return std::unexpected(error_answer(413, "tooLarge"));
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
                                                                            ConnectionHandler handler) {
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
      std::thread(accept_loop, shared, queue, std::move(bind)).detach();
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
