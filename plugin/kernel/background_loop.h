// The pieces every long-lived loop of the state shares: a kick (no data,
// only that something changed) and a thread's place among the state's
// background threads, which the state's teardown stops and waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/watch.h"

namespace quorrin::agents {

struct Kicks {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;

  void kick() {
    {
      std::lock_guard lk(mu);
      ++count;
    }
    cv.notify_all();
  }
  // Waits up to `d` for a kick and takes every kick pending.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    bool got = cv.wait_for(lk, d, [&] { return count > 0; });
    count = 0;
    return got;
  }
};

// Counts the calling thread among the state's background threads for as
// long as it lives, with `waker` to cut its waits short at teardown. Holds
// no place (false) when the state was stopping already: the thread leaves
// at once.
class BackgroundPlace {
 public:
  BackgroundPlace(BackgroundThreads& bg, std::function<void()> waker) : bg_(bg) {
    std::lock_guard lk(bg_.mu);
    if (bg_.stop) return;
    ++bg_.live;
    bg_.wakers.push_back(std::move(waker));
    held_ = true;
  }
  ~BackgroundPlace() {
    if (!held_) return;
    std::lock_guard lk(bg_.mu);
    --bg_.live;
    bg_.cv.notify_all();
  }
  BackgroundPlace(const BackgroundPlace&) = delete;
  BackgroundPlace& operator=(const BackgroundPlace&) = delete;
  explicit operator bool() const { return held_; }

 private:
  BackgroundThreads& bg_;
  bool held_ = false;
};

// The channel of a running folder watch, so the state's teardown can end
// it, also when the teardown comes before the watch has started; and a
// wait the teardown cuts short.
class WatchStop {
 public:
  void set(const std::shared_ptr<vuvudazid::WatchChannel>& ch) {
    std::lock_guard lk(mu_);
    channel_ = ch;
    if (stopped_) ch->close_sender();
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      if (channel_) channel_->close_sender();
    }
    cv_.notify_all();
  }
  // Waits `d`; true when the teardown came first.
  bool wait_stopped(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<vuvudazid::WatchChannel> channel_;
  bool stopped_ = false;
};

}  // namespace quorrin::agents
