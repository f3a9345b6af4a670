// The I/O threads that follow the work: they grow under work that keeps
// them busy, go back to the least when it ends, run every handler once
// through both, and never end a thread a child was forked from. (That one
// busy chain of handlers does not grow the set holds only on an idle
// machine, where its threads never wait to run; fanout_bench shows it.)
#include "engine/runtime/io_threads.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorrin::runtime {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void spin_for(std::chrono::microseconds d) {
  auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

struct Rig {
  explicit Rig(IoThreadsOptions o) : work(asio::make_work_guard(io)), threads(io, o) {}
  ~Rig() {
    work.reset();
    io.stop();
    threads.join();
  }
  // Keeps `chains` handlers queued, each spinning for `slice` and posting
  // its successor, until `until`; counts every slice run.
  void load(int chains, std::chrono::microseconds slice, Clock::time_point until) {
    for (int i = 0; i < chains; ++i) post_slice(slice, until);
  }
  void post_slice(std::chrono::microseconds slice, Clock::time_point until) {
    posted.fetch_add(1);
    asio::post(io, [this, slice, until] {
      spin_for(slice);
      ran.fetch_add(1);
      if (Clock::now() < until) post_slice(slice, until);
    });
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  IoThreads threads;
  std::atomic<uint64_t> posted{0}, ran{0};
};

TEST(IoThreads, GrowUnderBusyWorkAndGoBackToTheLeastWhenItEnds) {
  Rig rig({.min = 2, .max = 8});
  EXPECT_EQ(rig.threads.running(), 2u);
  rig.load(32, 1ms, Clock::now() + 400ms);
  ASSERT_TRUE(eventually([&] { return rig.threads.running() > 2; })) << "never grew";
  ASSERT_TRUE(eventually([&] { return rig.ran.load() == rig.posted.load() && rig.threads.running() == 2; }))
      << "running " << rig.threads.running() << ", ran " << rig.ran.load() << " of " << rig.posted.load();
  EXPECT_GT(rig.threads.peak(), 2u);
  EXPECT_LE(rig.threads.peak(), 8u);

  // A second burst takes the parked threads back before it makes new
  // ones: no more threads were ever made than ran at once.
  rig.load(32, 1ms, Clock::now() + 300ms);
  ASSERT_TRUE(eventually([&] { return rig.ran.load() == rig.posted.load() && rig.threads.running() == 2; }));
  EXPECT_EQ(rig.threads.started(), rig.threads.peak());
}

TEST(IoThreads, AFixedSetNeitherGrowsNorShrinks) {
  Rig rig({.min = 3, .max = 3});
  rig.load(16, 1ms, Clock::now() + 200ms);
  ASSERT_TRUE(eventually([&] { return rig.ran.load() == rig.posted.load(); }));
  EXPECT_EQ(rig.threads.peak(), 3u);
  EXPECT_EQ(rig.threads.running(), 3u);
}

// A child may ask to be killed when its parent ends, and for that its
// parent is the thread that forked it. Children forked from every thread of
// a grown set must outlive the set's shrinking back.
TEST(IoThreads, ChildrenForkedFromALetGoThreadLive) {
  Rig rig({.min = 1, .max = 6});
  std::mutex mu;
  std::vector<pid_t> children;
  std::set<std::thread::id> forkers;
  auto until = Clock::now() + 400ms;
  std::function<void()> slice = [&] {
    spin_for(1ms);
    bool fork_here = false;
    {
      std::lock_guard lk(mu);
      fork_here = forkers.insert(std::this_thread::get_id()).second;
    }
    if (fork_here) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::pause();
        ::_exit(0);
      }
      std::lock_guard lk(mu);
      children.push_back(pid);
    }
    if (Clock::now() < until) asio::post(rig.io, slice);
  };
  for (int i = 0; i < 24; ++i) asio::post(rig.io, slice);
  ASSERT_TRUE(eventually([&] { return rig.threads.peak() > 1; }));
  ASSERT_TRUE(eventually([&] { return Clock::now() > until && rig.threads.running() == 1; }));
  std::this_thread::sleep_for(50ms);  // a death signal would have come by now
  std::lock_guard lk(mu);
  EXPECT_GT(children.size(), 1u);
  for (pid_t pid : children) {
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "child " << pid << " ended with status " << st;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
}

}  // namespace
}  // namespace quorrin::runtime
