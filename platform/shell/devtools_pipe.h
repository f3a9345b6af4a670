// The app's own DevTools client over a pipe pair: messages are JSON texts
// each ended by one NUL byte, written to the browser's fd 3 and read from its
// fd 4 (`--remote-debugging-pipe`). Replies are matched to commands by id;
// events (and replies to commands sent with a continuation) are handed, in
// arrival order, to one event thread, so handlers may send and even wait for
// further replies.
//
// Every frame is read with the strict JSON reader; a frame past the size
// limit, or a pipe that breaks, ends the client: every pending command fails
// with the reason and the closed handler runs once.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorrin::platform::shell {

struct DevToolsEvent {
  std::string method;
  std::string session;  // empty: the browser's own
  boost::json::value params;
};

// The command's result object, or the browser's error message.
using DevToolsReply = std::expected<boost::json::value, std::string>;

struct DevToolsLimits {
  // A frame longer than this ends the client (screenshots are the largest).
  std::size_t max_frame = 64u << 20;
  // A write the browser does not take within this ends the client.
  std::chrono::milliseconds write_timeout{10000};
};

class DevToolsPipe {
 public:
  using EventHandler = std::function<void(DevToolsEvent&)>;
  using ClosedHandler = std::function<void(const std::string& reason)>;

  // Takes both descriptors (closed on destruction).
  DevToolsPipe(int to_browser, int from_browser, DevToolsLimits limits = {});
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Starts the reader and the event thread. Handlers run on the event
  // thread; `inline_handler`, when given, sees each event first on the
  // reader thread and keeps it from the event thread by answering true (for
  // bookkeeping that a waiting command depends on; it must not block).
  void start(EventHandler on_event, ClosedHandler on_closed,
             std::function<bool(DevToolsEvent&)> inline_handler = {});

  // Sends a command; `then` runs on the event thread with its reply.
  void send(std::string_view method, boost::json::object params, std::string_view session,
            std::function<void(DevToolsReply)> then = {});
  // Sends a command; `on_reader` runs on the reader thread with its reply
  // (it must be quick and must not wait for the browser).
  void send_inline(std::string_view method, boost::json::object params, std::string_view session,
                   std::function<void(DevToolsReply)> on_reader);
  // Sends a command and answers its reply through a future fulfilled on the
  // reader thread (safe to wait for on the event thread).
  std::future<DevToolsReply> call(std::string_view method, boost::json::object params = {},
                                  std::string_view session = {});
  // call() and wait at most `limit`; "timeout" after that.
  DevToolsReply call_wait(std::string_view method, boost::json::object params, std::string_view session,
                          std::chrono::milliseconds limit);

  // Runs fn on the event thread after what is queued there.
  void post(std::function<void()> fn);

  bool closed() const { return closed_.load(); }
  // close(), then waits for both threads (unless called on one of them);
  // the object stays usable: sends fail at once.
  void shutdown();
  // Ends the client: fails what is pending, runs the closed handler once.
  void close(const std::string& reason);

 private:
  struct Pending {
    std::optional<std::promise<DevToolsReply>> promise;
    std::function<void(DevToolsReply)> then;
    std::function<void(DevToolsReply)> on_reader;
  };
  void read_loop();
  void event_loop();
  void dispatch_frame(std::string_view text);
  void complete(uint64_t id, DevToolsReply r);
  bool write_frame(const std::string& text);
  uint64_t register_pending(Pending p);
  void send_with(uint64_t id, std::string_view method, boost::json::object params, std::string_view session);

  int to_browser_;
  int from_browser_;
  int wake_[2] = {-1, -1};
  DevToolsLimits limits_;
  std::atomic<bool> closed_{false};
  std::string close_reason_;

  std::mutex write_mu_;
  std::mutex pending_mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Pending> pending_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool queue_stop_ = false;

  EventHandler on_event_;
  std::function<bool(DevToolsEvent&)> inline_handler_;
  ClosedHandler on_closed_;
  std::thread reader_;
  std::thread events_;
};

}  // namespace quorrin::platform::shell
