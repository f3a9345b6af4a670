#include "engine/runtime/io_threads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "engine/runtime/thread_cache.h"

namespace quorrin::runtime {

namespace {

int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Thrown by the handler that retires a thread: it leaves that thread's
// run() (Asio lets a handler's exception out of the run() that called it
// and keeps the context usable by the others), whichever thread takes it.
struct Retire {};

// A thread's time on a CPU (from its CPU clock, which the kernel brings up
// to date when read) plus its time waiting for one (from its "schedstat"
// file, whose run time lags by up to a scheduler tick for a thread that
// keeps running, but whose wait is counted as it ends); without the file
// (a kernel built without scheduler statistics), its CPU time alone.
int64_t wanted_ns(int stat_fd, clockid_t clock, bool has_clock) {
  timespec ts{};
  if (!has_clock || ::clock_gettime(clock, &ts) != 0) return -1;
  int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  if (stat_fd >= 0) {
    char buf[96];
    ssize_t n = ::pread(stat_fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      buf[n] = '\0';
      char* end = nullptr;
      (void)std::strtoull(buf, &end, 10);
      ns += static_cast<int64_t>(std::strtoull(end, nullptr, 10));
    }
  }
  return ns;
}

// Gives back the pages of this thread's stack below the current frame (less
// a margin for the calls that follow), as glibc does for a thread that ends.
void release_stack_below_here() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  int got = ::pthread_attr_getstack(&attr, &base, &size);
  ::pthread_attr_destroy(&attr);
  if (got != 0) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  constexpr uintptr_t kMargin = 8 * 1024;  // below the frame: only what the wait itself may need
  if (here < low + kMargin + page) return;
  const uintptr_t end = (here - kMargin) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

// The I/O threads allocate and free every record, so each keeps a cache of
// freed blocks while it works (runtime::thread_cache); the engine's other
// threads keep none but while they do such work themselves (the allocator's
// default, set in malloc_tune.cpp). A thread that parks gives its cache back.

}  // namespace

struct IoThreads::Slot {
  std::thread thread;
  clockid_t clock{};
  bool has_clock = false;
  std::atomic<int> stat_fd{-1};  // opened by the thread itself
  bool parked = false;
  bool wanted = false;  // told to leave its park
  int64_t wanted_ns = 0;  // at the watcher's last look
  std::condition_variable cv;
};

IoThreads::IoThreads(boost::asio::io_context& io, IoThreadsOptions options) : io_(io), options_([&] {
  options.max = std::max(1u, options.max);
  options.min = std::clamp(options.min, 1u, options.max);
  return options;
}()) {
  std::lock_guard lk(mu_);
  for (unsigned i = 0; i < options_.min; ++i) start_one();
  if (options_.max > options_.min) watcher_ = std::thread([this] { watch(); });
}

IoThreads::~IoThreads() { join(); }

void IoThreads::join() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& s : slots_) s->cv.notify_one();
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::vector<std::unique_ptr<Slot>> slots;
  {
    std::lock_guard lk(mu_);
    slots.swap(slots_);
  }
  for (auto& s : slots) {
    if (s->thread.joinable()) s->thread.join();
    if (int fd = s->stat_fd.load(); fd >= 0) ::close(fd);
  }
}

unsigned IoThreads::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

unsigned IoThreads::peak() const {
  std::lock_guard lk(mu_);
  return peak_;
}

unsigned IoThreads::started() const {
  std::lock_guard lk(mu_);
  return static_cast<unsigned>(slots_.size());
}

// Under mu_: a parked thread goes back to work, or a new one starts.
void IoThreads::start_one() {
  ++running_;
  peak_ = std::max(peak_, running_);
  for (auto& s : slots_) {
    if (s->parked && !s->wanted) {
      s->wanted = true;
      s->cv.notify_one();
      return;
    }
  }
  auto slot = std::make_unique<Slot>();
  Slot* s = slot.get();
  s->thread = std::thread([this, s] { thread_body(*s); });
  s->has_clock = ::pthread_getcpuclockid(s->thread.native_handle(), &s->clock) == 0;
  slots_.push_back(std::move(slot));
}

// A retired thread parks instead of ending: a child the engine started from
// it may have asked to be killed when its parent thread ends (the parent of
// a process, for that purpose, is the thread that forked it). Its stack's
// deeper pages are given back while it waits.
void IoThreads::thread_body(Slot& s) {
  s.stat_fd.store(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
  thread_cache(true);
  for (;;) {
    try {
      io_.run();
      return;  // the context stopped
    } catch (const Retire&) {
    }
    thread_cache(false);
    release_stack_below_here();
    std::unique_lock lk(mu_);
    --retiring_;
    --running_;
    s.parked = true;
    s.cv.wait(lk, [&] { return s.wanted || stopping_; });
    s.parked = false;
    s.wanted = false;
    if (stopping_) return;
    thread_cache(true);
    // Its time while parked is no work of the set's.
    s.wanted_ns = wanted_ns(s.stat_fd.load(), s.clock, s.has_clock);
  }
}

// Under mu_. The retiring handler may run on any thread; the one that takes
// it parks.
bool IoThreads::retire_one() {
  if (running_ - retiring_ <= options_.min) return false;
  ++retiring_;
  boost::asio::post(io_, [] { throw Retire{}; });
  return true;
}

void IoThreads::watch() {
  using std::chrono::nanoseconds;
  const int64_t shrink_after = std::chrono::duration_cast<nanoseconds>(options_.shrink_after).count();
  const int64_t probe_late = std::chrono::duration_cast<nanoseconds>(options_.grow_probe_wait).count();
  // When the probe last posted ran, or -1 while it waits; shared with the
  // handler, which the context may destroy unrun.
  auto probe_ran = std::make_shared<std::atomic<int64_t>>(0);
  int64_t probe_posted = -1;
  int64_t last = mono_ns();
  int64_t calm_since = last;
  auto tick = options_.tick_busy;
  // Threads' worth of work, smoothed over about 20 ms: one busy look does
  // not keep a set large, one quiet look does not shrink it.
  constexpr double kSmoothNs = 20e6;
  double smooth = 0;
  unsigned full_looks = 0;  // in a row, at grow_busy_alone or more

  std::unique_lock lk(mu_);
  while (!stopping_) {
    cv_.wait_for(lk, tick, [this] { return stopping_; });
    if (stopping_) break;
    const int64_t now = mono_ns();
    const int64_t dt = std::max<int64_t>(1, now - last);
    last = now;

    // A thread started since the last look counts from its start.
    int64_t wanted = 0;
    unsigned live = 0;
    for (auto& s : slots_) {
      if (s->parked) continue;
      int64_t w = wanted_ns(s->stat_fd.load(), s->clock, s->has_clock);
      if (w < 0) continue;
      wanted += std::max<int64_t>(0, w - s->wanted_ns);
      s->wanted_ns = w;
      ++live;
    }
    const double threads_busy = static_cast<double>(wanted) / static_cast<double>(dt);
    const double busy = live ? threads_busy / live : 0.0;

    // How long work posted now waits for a thread: the probe posted at the
    // last look, or still waiting.
    bool late = false;
    bool probe_done = true;
    if (probe_posted >= 0) {
      int64_t ran = probe_ran->load(std::memory_order_acquire);
      probe_done = ran >= 0;
      late = (probe_done ? ran : now) - probe_posted >= probe_late;
    }

    smooth += (threads_busy - smooth) * std::min(1.0, static_cast<double>(dt) / kSmoothNs);
    full_looks = busy >= options_.grow_busy_alone ? full_looks + 1 : 0;

    // Work waiting for busy threads: half as many again. Threads busy all
    // the time for two looks in a row (the backlog may be in the
    // connections' own queues, where the probe does not see it): twice as
    // many, since nothing tells how much more the work would take.
    const unsigned have = running_ - retiring_;
    unsigned add = 0;
    if (full_looks >= options_.full_looks_to_double) add = have;
    else if (busy >= options_.grow_busy && late) add = std::max(1u, have / 2);
    add = std::min(add, options_.max - std::min(have, options_.max));
    if (add > 0) {
      for (unsigned i = 0; i < add; ++i) start_one();
      full_looks = 0;
      calm_since = now;
    } else {
      unsigned want = std::max(options_.min, static_cast<unsigned>(std::ceil(smooth / options_.shrink_busy)));
      if (want >= have || late) {
        calm_since = now;
      } else if (now - calm_since >= shrink_after) {
        unsigned drop = std::max(1u, (have - want) / 2);
        for (unsigned i = 0; i < drop && retire_one(); ++i) {
        }
        calm_since = now;
      }
    }
    if (probe_done) {
      probe_posted = now;
      probe_ran->store(-1, std::memory_order_relaxed);
      boost::asio::post(io_, [probe_ran] { probe_ran->store(mono_ns(), std::memory_order_release); });
    }
    const bool idle = running_ - retiring_ <= options_.min && threads_busy < 0.02 * live;
    tick = idle ? options_.tick_idle : options_.tick_busy;
  }
}

}  // namespace quorrin::runtime
