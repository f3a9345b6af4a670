// Host work run off the caller's thread, so the caller bounds its wait (the
// write of a pasted file onto an agent's host), and the reader of a
// sign-in terminal's output up to its sign-in URL. Jobs for one host run one
// after another in the order given; hosts do not wait for one another, so
// a host that hangs holds up only its own queue.
//
// Host work that must not hold its caller (`transport/host_workers`) runs in
// one queue per host, each drained by a thread of its own while it has work:
// jobs of one host keep their order, and a host that hangs holds up only its
// own queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sys/types.h>

#include "plugin/transport/transport.h"

namespace quorrin::transport {

class HostWorkers {
 public:
  HostWorkers() = default;
  HostWorkers(const HostWorkers&) = delete;
  HostWorkers& operator=(const HostWorkers&) = delete;
  // Waits for every queued job.
  ~HostWorkers();

  // Runs `f` after the jobs already queued for `host`; its answer, or what
  // it threw, comes back through the future.
  template <class F>
  auto run(std::string host, F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    submit(std::move(host), [task] { (*task)(); });
    return fut;
  }

  // Hosts whose queue is not empty or whose job runs.
  size_t busy_hosts() const;

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    bool running = false;
  };
  void submit(std::string host, std::function<void()> job);
  void drain(std::string host);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Queue> queues_;
  size_t workers_ = 0;
};

// Where the sign-in URL stands in `text` (UTF-8, ill-formed sequences
// already replaced): its offset and length. The run from the first
// "https://" up to a white space (Unicode's) or a control character counts
// once something ends it, or, when `ended`, at the end of the output (a URL
// still being written is not taken cut), and only when it is longer than
// "https://". A URL on a line that reports an error or a failed sign-in
// ("Login failed:") before it is the address that failed, and is passed
// over.
std::optional<std::pair<size_t, size_t>> signin_url_find(std::string_view text, bool ended);
// The sign-in URL of a terminal's output, found as above in the output
// decoded as UTF-8 (invalid bytes as U+FFFD).
std::optional<std::string> signin_url_of(std::string_view output, bool ended);

// What a sign-in's output showed up to its URL: the URL and every byte read.
struct SigninUrlFound {
  std::string url;
  std::string output;
};
inline constexpr size_t kSigninUrlScanCap = 131072;
// Reads a sign-in program's output 4096 bytes at a time (`read` as read(2);
// a terminal whose program ended reads as EIO, which is its end) until it
// shows a sign-in URL (`signin_url_of` over all of it). Errors: "no
// sign-in URL from the host's Claude" at the end of the output or once more
// than 131072 bytes hold none, "reading login PTY: " and the cause.
std::expected<SigninUrlFound, std::string> host_signin_url_extract(const std::function<ssize_t(char*, size_t)>& read);

// Writes the pasted bytes to `path` on the host (its folder made when
// missing, mode 644), in the host's queue. The bytes are the task's.
std::future<std::expected<void, std::string>> remote_paste_write_task(HostWorkers& workers, std::string host,
                                                                      HostTransport t, std::string path,
                                                                      std::string content);
// The task's answer; a task that threw is a join failure.
std::expected<void, std::string> remote_paste_await(std::future<std::expected<void, std::string>> task);

}  // namespace quorrin::transport
