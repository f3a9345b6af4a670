/*
 * Speaks the DevTools protocol over two descriptors with one reader thread and one event thread. A
 * command is stored in pending_ under a fresh id and then written by the calling thread; the
 * reader cuts the incoming bytes at NULs, matches replies by id and queues events and
 * continuations for the event thread. close can come from either side: it marks the client closed,
 * fails what is pending and queues the closed handler. pending_mu_, queue_mu_ and write_mu_ guard
 * separate state, and callbacks run with none of them held.
 */
#include "platform/shell/devtools_pipe.h"

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/json/fields.h"
#include "base/json/read.h"
#include "base/json/write.h"

namespace quorrin::platform::shell {

namespace {

// One frame from the browser: a reply (id with result or error) or an event.
struct CdpErrorBody {
  int64_t code = 0;
  std::string message;
};
struct CdpFrame {
  // Decides what the frame is: with an id it is a reply, otherwise a method makes it an event, and
  // a frame with neither is dropped.
  std::optional<uint64_t> id;
  std::optional<std::string> method;
  std::optional<std::string> session_id;
  std::optional<boost::json::value> params;
  std::optional<boost::json::value> result;
  std::optional<CdpErrorBody> error;
};

constexpr auto json_record(std::type_identity<CdpErrorBody>) {
  using namespace quorrin::json;
  return record<CdpErrorBody>("struct CdpErrorBody", field("code", &CdpErrorBody::code, defaulted),
                              field("message", &CdpErrorBody::message, defaulted));
}
constexpr auto json_record(std::type_identity<CdpFrame>) {
  using namespace quorrin::json;
  return record<CdpFrame>("struct CdpFrame", field("id", &CdpFrame::id, optional),
                          field("method", &CdpFrame::method, optional),
                          field("sessionId", &CdpFrame::session_id, optional),
                          field("params", &CdpFrame::params, optional),
                          field("result", &CdpFrame::result, optional),
                          field("error", &CdpFrame::error, optional));
}

// The id a reply starts with, for a frame the reader refused (too deep, a
// key given twice): its command then fails instead of waiting for ever.
std::optional<uint64_t> leading_id(std::string_view text) {
  // Matches only when the id is the first key and no space is written: {"id":7,"result":{}} gives
  // 7, while {"result":{},"id":7} gives none.
  constexpr std::string_view head = "{\"id\":";
  if (!text.starts_with(head)) return std::nullopt;
  uint64_t id = 0;
  const char* b = text.data() + head.size();
  auto [p, ec] = std::from_chars(b, text.data() + text.size(), id);
  if (ec != std::errc() || p == b) return std::nullopt;
  return id;
}

}  // namespace

DevToolsPipe::DevToolsPipe(int to_browser, int from_browser, DevToolsLimits limits)
    : to_browser_(to_browser), from_browser_(from_browser), limits_(limits) {
  // The wake pipe lets close interrupt the reader's endless poll; if it cannot be made, -1 marks
  // it absent. The command descriptor is made non-blocking next, because write_frame can keep its
  // deadline only if write does not block.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  ::fcntl(to_browser_, F_SETFL, ::fcntl(to_browser_, F_GETFL) | O_NONBLOCK);
}

DevToolsPipe::~DevToolsPipe() {
  shutdown();
  for (int fd : {to_browser_, from_browser_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void DevToolsPipe::shutdown() {
  // Must come before queue_stop_ is set: post drops work after that, and the closed handler queued
  // by close would be lost.
  close("closed");
  {
    std::lock_guard lk(queue_mu_);
    queue_stop_ = true;
  }
  queue_cv_.notify_all();
  if (reader_.joinable()) {
    // A thread cannot join itself, so a handler that calls shutdown detaches its own thread
    // instead.
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
  }
  if (events_.joinable()) {
    if (events_.get_id() == std::this_thread::get_id()) events_.detach();
    else events_.join();
  }
}

void DevToolsPipe::start(EventHandler on_event, ClosedHandler on_closed,
                         std::function<bool(DevToolsEvent&)> inline_handler) {
  // The handlers are stored before the threads start, which is why the threads read them without a
  // lock.
  on_event_ = std::move(on_event);
  inline_handler_ = std::move(inline_handler);
  on_closed_ = std::move(on_closed);
  events_ = std::thread([this] { event_loop(); });
  reader_ = std::thread([this] { read_loop(); });
}

void DevToolsPipe::post(std::function<void()> fn) {
  {
    std::lock_guard lk(queue_mu_);
    if (queue_stop_) return;
    queue_.push_back(std::move(fn));
  }
  queue_cv_.notify_one();
}

void DevToolsPipe::event_loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(queue_mu_);
      queue_cv_.wait(lk, [&] { return queue_stop_ || !queue_.empty(); });
      // Stopping does not discard work: the thread leaves only once the queue is empty, so what
      // was queued before the stop still runs.
      if (queue_.empty()) return;
      // Taken out under the lock but run after its release, so that fn may itself call post.
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception&) {
      // A handler's fault must not end the browser's other pages.
    }
  }
}

// Must run before the command is written, since the reply can reach the reader before the write
// returns. Ids start at 1 and rise by one under the lock.
uint64_t DevToolsPipe::register_pending(Pending p) {
  std::lock_guard lk(pending_mu_);
  uint64_t id = next_id_++;
  pending_.emplace(id, std::move(p));
  return id;
}

void DevToolsPipe::send_with(uint64_t id, std::string_view method, boost::json::object params,
                             std::string_view session) {
  boost::json::object msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = json::to_text(boost::json::value(std::move(msg)));
  // closed_ is checked after registering. A command registered too late for close to collect is
  // failed here; one that close did collect is gone from pending_, and complete then does nothing.
  if (closed_.load() || !write_frame(text)) {
    std::string why = "write failed";
    {
      // close_reason_ is written under this mutex, so it is read under it too.
      std::lock_guard lk(pending_mu_);
      if (closed_.load()) why = close_reason_;
    }
    complete(id, std::unexpected(why));
  }
}

void DevToolsPipe::send(std::string_view method, boost::json::object params, std::string_view session,
                        std::function<void(DevToolsReply)> then) {
  // Without a `then`, the entry holds no receiver and complete drops the reply.
  uint64_t id = register_pending(Pending{std::nullopt, std::move(then), {}});
  send_with(id, method, std::move(params), session);
}

void DevToolsPipe::send_inline(std::string_view method, boost::json::object params, std::string_view session,
                               std::function<void(DevToolsReply)> on_reader) {
  uint64_t id = register_pending(Pending{std::nullopt, {}, std::move(on_reader)});
  send_with(id, method, std::move(params), session);
}

std::future<DevToolsReply> DevToolsPipe::call(std::string_view method, boost::json::object params,
                                              std::string_view session) {
  std::promise<DevToolsReply> p;
  // The future is taken before the promise moves into the pending entry.
  auto f = p.get_future();
  uint64_t id = register_pending(Pending{std::move(p), {}, {}});
  send_with(id, method, std::move(params), session);
  return f;
}

// Not for use in an inline handler or an on_reader callback: the reply would have to be read by
// the very thread that waits, so the call could only time out or fail.
DevToolsReply DevToolsPipe::call_wait(std::string_view method, boost::json::object params, std::string_view session,
                                      std::chrono::milliseconds limit) {
  auto f = call(method, std::move(params), session);
  // The entry stays pending after a timeout; a late reply fulfils a promise that no one reads any
  // more.
  if (f.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string("timeout"));
  return f.get();
}

bool DevToolsPipe::write_frame(const std::string& text) {
  // Held for the whole frame, so frames from several threads do not mix. The deadline is set after
  // the lock is taken, so waiting for another writer does not use it up.
  std::lock_guard lk(write_mu_);
  platform::PipeSignalHeld no_sigpipe;  // a browser that ended must not end the app
  auto deadline = std::chrono::steady_clock::now() + limits_.write_timeout;
  std::string buf = text;
  // The NUL ends the frame. It cannot be confused with content, because JSON writes that character
  // inside a string as an escape.
  buf.push_back('\0');
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(to_browser_, buf.data() + off, buf.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // The pipe is full. The wait is for room, in steps of at most 1000 ms, and the loop then tries
    // the write again until the deadline; a partial write resumes at `off`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{to_browser_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
  return true;
}

void DevToolsPipe::complete(uint64_t id, DevToolsReply r) {
  Pending p;
  {
    std::lock_guard lk(pending_mu_);
    auto it = pending_.find(id);
    // An unknown or already completed id is ignored. Because the entry is removed under the lock,
    // a reply racing with close or a failed write completes a command only once.
    if (it == pending_.end()) return;
    p = std::move(it->second);
    pending_.erase(it);
  }
  if (p.promise) {
    p.promise->set_value(std::move(r));
  } else if (p.on_reader) {
    // Runs on whichever thread called complete: the reader for a reply, the sender when the write
    // failed.
    p.on_reader(std::move(r));
  } else if (p.then) {
    // Queued rather than run here, which keeps continuations in arrival order with the events.
    post([then = std::move(p.then), r = std::move(r)]() mutable { then(std::move(r)); });
  }
}

void DevToolsPipe::dispatch_frame(std::string_view text) {
  json::ParseOptions opts;
  opts.max_depth = 1000;
  auto frame = json::from_text<CdpFrame>(text, opts);
  if (!frame) {
    if (auto id = leading_id(text)) complete(*id, std::unexpected("unreadable reply: " + frame.error().text()));
    return;
  }
  if (frame->id) {
    // An error wins over a result, and only its message is passed on. A reply with neither counts
    // as success with an empty object.
    if (frame->error) complete(*frame->id, std::unexpected(frame->error->message));
    else complete(*frame->id, frame->result ? std::move(*frame->result) : boost::json::value(boost::json::object{}));
    return;
  }
  if (!frame->method) return;
  // Shared, so that the inline handler and the event handler see the same object: a change made by
  // the first is visible to the second.
  auto ev = std::make_shared<DevToolsEvent>(DevToolsEvent{
      std::move(*frame->method), frame->session_id.value_or(""),
      frame->params ? std::move(*frame->params) : boost::json::value(boost::json::object{})});
  if (inline_handler_ && inline_handler_(*ev)) return;
  post([this, ev] {
    if (on_event_) on_event_(*ev);
  });
}

void DevToolsPipe::read_loop() {
  std::string buf;
  std::string reason = "browser closed the pipe";
  char chunk[65536];
  for (;;) {
    pollfd p[2] = {{from_browser_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Without a wake pipe only the first entry is polled, and p[1].revents keeps its initial 0.
    int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      reason = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (p[1].revents) return;  // close() has run
    ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file and a failed read both end the loop with the default reason.
    if (n <= 0) break;
    // Bytes kept from earlier rounds hold no NUL, so the scan starts at the new ones. With "ab"
    // kept and "c", NUL, "de" read, the scan starts at 2, finds the NUL at 3, dispatches "abc" and
    // keeps "de".
    size_t start = buf.size();
    buf.append(chunk, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t i = start; i < buf.size(); ++i) {
      if (buf[i] != '\0') continue;
      if (i - from > limits_.max_frame) {
        close("frame too large");
        return;
      }
      // The view points into buf and is valid only during this call; buf is not changed until the
      // scan is over.
      dispatch_frame(std::string_view(buf).substr(from, i - from));
      from = i + 1;
    }
    buf.erase(0, from);
    // Checks the unfinished frame too, or a browser that sends no NUL could make buf grow without
    // bound.
    if (buf.size() > limits_.max_frame) {
      reason = "frame too large";
      break;
    }
  }
  close(reason);
}

void DevToolsPipe::close(const std::string& reason) {
  {
    // The first caller wins and its reason stands. The reason is stored before closed_ is set, so
    // whoever sees the flag and takes this lock finds it filled in.
    std::lock_guard lk(pending_mu_);
    if (closed_.load()) return;
    close_reason_ = reason;
    closed_.store(true);
  }
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
  // Swapped out so that the callbacks run without the lock; an on_reader callback may send again,
  // which takes pending_mu_.
  std::map<uint64_t, Pending> pending;
  {
    std::lock_guard lk(pending_mu_);
    pending.swap(pending_);
  }
  for (auto& [id, p] : pending) {
    if (p.promise) p.promise->set_value(std::unexpected(reason));
    else if (p.on_reader) p.on_reader(std::unexpected(reason));
    else if (p.then) post([then = std::move(p.then), reason] { then(std::unexpected(reason)); });
  }
  // Queued last, so the closed handler runs after the failed continuations queued above.
  post([this, reason] {
    if (on_closed_) on_closed_(reason);
  });
}

}  // namespace quorrin::platform::shell
