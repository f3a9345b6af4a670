// The threads that run the engine's io_context, as many as its work needs.
//
// A fixed thread per core is wrong at both ends: with one busy child and one
// client, every hand-off between the reader and the writer wakes a sleeping
// thread on another core (fifteen threads were slower than two), while
// thirty-two clients of that child need the cores for their writes (four
// threads lost most of their events through lag notices).
//
// So a small watcher samples each thread's time since its last look: time
// on a CPU plus time it waited for one (on a loaded machine, threads that
// wait to run need company as much as busy ones), and how long a probe it
// posts waits for a thread. A set that wanted nearly all its time while work
// waited for it grows by half at once, one that wanted all of it twice in a
// row doubles; one whose work (smoothed) would fit in fewer threads, each
// still below the shrink share, halves the difference after a calm spell. A
// thread blocked on a lock or waiting for work counts as idle: more threads
// would not help there, and more contending threads make the run queue's
// wait longer. The watcher looks often while there is work and seldom while
// there is none.
//
// A thread let go parks (it never ends while the set runs) and is the first
// to be taken back. Each thread keeps an allocator cache while it works and
// gives it back when it parks.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorrin::runtime {

struct IoThreadsOptions {
  unsigned min = 2;
  unsigned max = 2;
  // How often the watcher looks while any thread works, and while the set
  // is at its least and idle.
  std::chrono::microseconds tick_busy{2000};
  std::chrono::microseconds tick_idle{20000};
  // Grow when the threads wanted this share of their time on average and
  // work posted to the context waited this long for one of them.
  double grow_busy = 0.8;
  std::chrono::microseconds grow_probe_wait{500};
  // Double at this share, this many looks in a row, even with nothing
  // waiting in the context: the backlog may be in the connections' own
  // queues.
  double grow_busy_alone = 0.9;
  unsigned full_looks_to_double = 2;
  // Shrink when the work would keep fewer threads below this share, without
  // a break for this long.
  double shrink_busy = 0.5;
  std::chrono::milliseconds shrink_after{50};
};

class IoThreads {
 public:
  // Starts `min` threads running `io` and the watcher. The caller keeps
  // `io` alive, with work, until join().
  IoThreads(boost::asio::io_context& io, IoThreadsOptions options);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Ends the watcher and waits for every thread; the caller stops `io`
  // first (or lets it run out of work).
  void join();

  unsigned running() const;
  // The most threads run at once so far.
  unsigned peak() const;
  // Threads made so far; a retired one parks and is the first to go back
  // to work, so this is the most ever needed at once.
  unsigned started() const;

 private:
  struct Slot;
  void start_one();
  void thread_body(Slot& s);
  void watch();
  bool retire_one();

  boost::asio::io_context& io_;
  const IoThreadsOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Slot>> slots_;
  unsigned running_ = 0;
  unsigned retiring_ = 0;
  unsigned peak_ = 0;
  std::thread watcher_;
};

}  // namespace quorrin::runtime
